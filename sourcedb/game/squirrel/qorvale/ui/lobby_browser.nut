// The lobby browser: the hosted lobbies the matchmaker lists. The front end writes the lists "lobbyguids" (lobby
// ids), "lobbydispnames", "lobbypeernames", "lobbyinlobby" ("3 players") and "lobbysettings", with a null where a
// lobby is full; it takes "command_join" (the lobby id to join, -1 none) and "command_back". "rows" are the list
// indices shown, in order.
// "press" as on the title screen ("press_to_start"): "up" and "down" move the selection over the rows, "ok" joins
// the selected lobby, "back" returns to the lobby find screen.
foreach (name, value in {lobbyguids = [], lobbydispnames = [], lobbypeernames = [], lobbyinlobby = [],
                         lobbysettings = [], command_join = -1, command_back = false, press = "", selected = 0,
                         rows = []})
    if (!(name in this))
        this[name] <- value;

screen_name <- "lobby_browser";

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

// The text of an element of a list the front end may have emptied (a null list) or left short.
function entry(list, i)
{
    return list != null && i < list.len() && list[i] != null ? "" + list[i] : "";
}

function list_rows()
{
    local shown_rows = [];
    local count = lobbyguids != null ? lobbyguids.len() : 0;
    for (local i = 0; i < count; i += 1)
        if (lobbyguids[i] != null)
            shown_rows.append(i);
    return shown_rows;
}

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        foreach (row, i in rows)
            if (gui.button(entry(lobbydispnames, i) + "  " + entry(lobbyinlobby, i)))
            {
                selected = row;
                press = "ok";
            }
        if (gui.button("Back"))
            press = "back";
    }
    gui.end();
}

while (true)
{
    rows = list_rows();
    if (selected >= rows.len())
        selected = rows.len() > 0 ? rows.len() - 1 : 0;
    local chosen = take_press();
    if (chosen == "up" && rows.len() > 0)
        selected = selected > 0 ? selected - 1 : rows.len() - 1;
    else if (chosen == "down" && rows.len() > 0)
        selected = selected + 1 < rows.len() ? selected + 1 : 0;
    else if (chosen == "ok" && rows.len() > 0)
        command_join = lobbyguids[rows[selected]];
    else if (chosen == "back")
        command_back = true;
    draw();
    suspend();
}
