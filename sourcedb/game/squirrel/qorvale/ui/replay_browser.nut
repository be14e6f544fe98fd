// The replay browser: the saved replays the front end lists ("replays" names, "repdat1" game type and platform,
// "repdat2" date and time); it takes "command_view" (the index of the replay to open, -1 none) and
// "command_back" (return to the main menu).
// "press" as on the title screen ("press_to_start"): "up" and "down" move the selection, "ok" opens the selected
// replay, "back" returns.
foreach (name, value in {replays = [], repdat1 = [], repdat2 = [], command_view = -1, command_back = false,
                         press = "", selected = 0})
    if (!(name in this))
        this[name] <- value;

screen_name <- "replay_browser";

function shown()
{
    local data = "ui_data" in global.scripts ? global.scripts.ui_data.self : {};
    local master = "ui_master" in global.scripts ? global.scripts.ui_master.self : {};
    return "ui_enabled" in data && data.ui_enabled && "active" in master && master.active == screen_name;
}

function take_press()
{
    local chosen = press;
    press = "";
    if (chosen == "" && shown())
    {
        if (gui.input_ok())
            chosen = "ok";
        else if (gui.input_cancel())
            chosen = "back";
        else if (gui.input_menu_navigate_up())
            chosen = "up";
        else if (gui.input_menu_navigate_down())
            chosen = "down";
    }
    return chosen;
}

function entry(list, i)
{
    return list != null && i < list.len() && list[i] != null ? "" + list[i] : "";
}

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        local count = replays != null ? replays.len() : 0;
        for (local i = 0; i < count; i += 1)
            if (gui.button(entry(replays, i) + "  " + entry(repdat1, i) + "  " + entry(repdat2, i)))
            {
                selected = i;
                press = "ok";
            }
        if (gui.button("Back"))
            press = "back";
    }
    gui.end();
}

while (true)
{
    local count = replays != null ? replays.len() : 0;
    if (selected >= count)
        selected = count > 0 ? count - 1 : 0;
    local chosen = take_press();
    if (chosen == "up" && count > 0)
        selected = selected > 0 ? selected - 1 : count - 1;
    else if (chosen == "down" && count > 0)
        selected = selected + 1 < count ? selected + 1 : 0;
    else if (chosen == "ok" && count > 0)
        command_view = selected;
    else if (chosen == "back")
        command_back = true;
    draw();
    suspend();
}
