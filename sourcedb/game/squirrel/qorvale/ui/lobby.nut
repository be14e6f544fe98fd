// The lobby: the entrants with their readiness, the lobby's settings, and the host's start. The front end writes
// the entrant lists by player slot ("inlobby" names, "inready", "inlocal", "inpid" lobby slots, "invmute",
// "inlevel", "inprestige"), "lobby_server" and "iamowner", "readytostart" (the host, when every entrant is
// ready), "readypercent", "closed_lobby", "gametype", "platform", "lobby_gameon", "lobby_round",
// "lobby_roundcount", "lobby_roundtime" and "dispname"; it takes "command_start" (the host starts the match) and
// "command_back" (leave the lobby).
// "press" as on the title screen ("press_to_start"): "ok" or "start" starts when ready, "back" leaves.
foreach (name, value in {inlobby = [], inready = [], inlocal = [], inpid = [], invmute = [], inlevel = [],
                         inprestige = [], lobby_server = false, iamowner = false, readytostart = false,
                         readypercent = 0.0, closed_lobby = false, lobby_gameon = 0, lobby_round = 0,
                         lobby_roundcount = 0, lobby_roundtime = 0.0, dispname = "", command_start = false,
                         command_back = false, press = ""})
    if (!(name in this))
        this[name] <- value;

screen_name <- "lobby";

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
    }
    return chosen;
}

// The text of an element of a list the front end may have emptied (a null list) or left short.
function entry(list, i)
{
    return list != null && i < list.len() && list[i] != null ? "" + list[i] : "";
}

function flag(list, i)
{
    return list != null && i < list.len() && list[i] == true;
}

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        gui.text(dispname);
        local count = inlobby != null ? inlobby.len() : 0;
        for (local i = 0; i < count; i += 1)
            if (entry(inlobby, i) != "")
                gui.text(entry(inlobby, i) + (flag(inready, i) ? "  READY" : ""));
        if (readytostart && gui.button("Start"))
            press = "start";
        if (gui.button("Leave"))
            press = "back";
    }
    gui.end();
}

while (true)
{
    local chosen = take_press();
    if ((chosen == "ok" || chosen == "start") && readytostart)
        command_start = true;
    else if (chosen == "back")
        command_back = true;
    draw();
    suspend();
}
