// The tutorials: each is an offline match on this machine with its own settings; choosing one starts it through
// general.offline_match, and the front end comes back here when it ends. The front end takes "command_back".
// "press" as on the title screen ("press_to_start"): "up" and "down" move the selection, "ok" starts the
// tutorial, "back" returns to the main menu.
foreach (name, value in {command_back = false, press = "", selected = 0, started = ""})
    if (!(name in this))
        this[name] <- value;

screen_name <- "learn";
// Offline matches without a lobby screen, one player, bots from the "dummies" list.
tutorials <- [
    {title = "learn_moving", settings = {no_lobby = true, no_secondary = true, gametype = "deathmatch", dummies = []}},
    {title = "learn_fighting", settings = {no_lobby = true, no_secondary = true, gametype = "deathmatch",
                                           dummies = [0]}},
    {title = "learn_formball", settings = {no_lobby = true, no_secondary = true, gametype = "formball",
                                           dummies = [0, 1, 2]}},
];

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

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        foreach (i, tutorial in tutorials)
            if (gui.button(tutorial.title))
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
    local count = tutorials.len();
    if (selected >= count || selected < 0)
        selected = 0;
    local chosen = take_press();
    if (chosen == "up")
        selected = selected > 0 ? selected - 1 : count - 1;
    else if (chosen == "down")
        selected = selected + 1 < count ? selected + 1 : 0;
    else if (chosen == "ok")
    {
        // The front end refuses while it is busy; the tutorial then is not started.
        local tutorial = tutorials[selected];
        if (general.offline_match(tutorial.settings))
            started = tutorial.title;
    }
    else if (chosen == "back")
        command_back = true;
    draw();
    suspend();
}
