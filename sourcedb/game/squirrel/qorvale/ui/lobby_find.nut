// Finding a lobby: quick play joins any open lobby the matchmaker finds, a private lobby is made closed for the
// party, and hosting registers this machine as a lobby host. The front end reads "settings" (the search settings:
// "develop|cloud" false hosts here, "options|closedlobby" makes a closed session) and "player_limit" (4, 6 or 8)
// when it takes "command_find", and takes "command_back"; it writes "servers_pool" and "developer_panel_active".
// "press" as on the title screen ("press_to_start"): "up" and "down" move the selection, "left" and "right" change
// the player limit, "ok" takes the selected way, its name ("quick", "private", "host") takes that one, "back"
// returns to the main menu.
foreach (name, value in {settings = {develop = {cloud = true}, options = {closedlobby = false},
                                     gametype = "deathmatch"},
                         player_limit = 8, servers_pool = 0, developer_panel_active = false, command_find = false,
                         command_back = false, press = "", selected = 0})
    if (!(name in this))
        this[name] <- value;

screen_name <- "lobby_find";
ways <- ["quick", "private", "host"];
limits <- [4, 6, 8];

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
        else if (gui.input_menu_navigate_left())
            chosen = "left";
        else if (gui.input_menu_navigate_right())
            chosen = "right";
    }
    return chosen;
}

// The settings of a way (the front end may have replaced the tables: they are made again when missing).
function find_by(way)
{
    if (!("develop" in settings) || settings.develop == null)
        settings.develop <- {};
    if (!("options" in settings) || settings.options == null)
        settings.options <- {};
    settings.develop.cloud <- way != "host";
    settings.options.closedlobby <- way == "private";
    command_find = true;
}

function step_limit(direction)
{
    local at = limits.len() - 1;
    foreach (i, limit in limits)
        if (limit == player_limit)
            at = i;
    at = (at + direction + limits.len()) % limits.len();
    player_limit = limits[at];
}

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        foreach (way in ways)
            if (gui.button(way))
                press = way;
        gui.text("players: " + player_limit);
        if (gui.button("Back"))
            press = "back";
    }
    gui.end();
}

while (true)
{
    if (selected >= ways.len() || selected < 0)
        selected = 0;
    local chosen = take_press();
    if (chosen == "up")
        selected = selected > 0 ? selected - 1 : ways.len() - 1;
    else if (chosen == "down")
        selected = selected + 1 < ways.len() ? selected + 1 : 0;
    else if (chosen == "left")
        step_limit(-1);
    else if (chosen == "right")
        step_limit(1);
    else if (chosen == "ok")
        find_by(ways[selected]);
    else if (chosen == "quick" || chosen == "private" || chosen == "host")
        find_by(chosen);
    else if (chosen == "back")
        command_back = true;
    draw();
    suspend();
}
