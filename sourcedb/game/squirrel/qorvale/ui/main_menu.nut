// The main menu: play online, the lab, the credits, the tutorials, or log out. The front end takes the command of
// the chosen item ("command_play", "command_lab", "command_credits", "command_tutorials", "command_logout") and
// writes "loggedinas", "loggedincount", "availgamepads" and "justaslave" (a party member who does not lead it: the
// leader chooses the lobby, so this menu offers no play).
// "press" as on the title screen ("press_to_start"): "up" and "down" move the selection, "ok" takes it, an item's
// name takes that item.
foreach (name, value in {command_play = false, command_lab = false, command_credits = false,
                         command_tutorials = false, command_logout = false, loggedinas = "", loggedincount = 0,
                         availgamepads = 0, justaslave = false, press = "", selected = 0, join_hint = false})
    if (!(name in this))
        this[name] <- value;

screen_name <- "main_menu";
items <- [];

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
        else if (gui.input_menu_navigate_up())
            chosen = "up";
        else if (gui.input_menu_navigate_down())
            chosen = "down";
    }
    return chosen;
}

function list_items()
{
    local list = [];
    if (!justaslave)
        list.append("play");
    foreach (item in ["lab", "credits", "tutorials", "logout"])
        list.append(item);
    return list;
}

function choose(item)
{
    foreach (known in items)
        if (known == item)
            this["command_" + item] = true;
}

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        gui.text(loggedinas);
        foreach (i, item in items)
            if (gui.button(item))
                press = item;
        if (join_hint)
            gui.text("press_start_to_join");
    }
    gui.end();
}

while (true)
{
    items = list_items();
    if (selected >= items.len())
        selected = items.len() - 1;
    if (selected < 0)
        selected = 0;
    join_hint = availgamepads > 0;
    local chosen = take_press();
    if (chosen == "up")
        selected = selected > 0 ? selected - 1 : items.len() - 1;
    else if (chosen == "down")
        selected = selected + 1 < items.len() ? selected + 1 : 0;
    else if (chosen == "ok")
        choose(items[selected]);
    else if (chosen != "")
        choose(chosen);
    draw();
    suspend();
}
