// The match screen: what the client shows during a round. The client writes "inround", the team scores "score",
// the round's seconds left "timeleft", the running disaster ("disaster_data": its "type" and "duration") and,
// while an instant replay plays, "replenabled", "replcam" (its seconds left), "titleset" and "replayseq_0"'s text;
// "replduration" and "reploffset" give an instant replay's length and how far behind the match clock it plays.
// The options panel ("options_panel|data") opens with "show"; its "command_resume" and "command_leave" are the
// player's choices.
// "press": "resume" or "leave" while the options panel shows.
foreach (name, value in {inround = false, score = [-1, -1], timeleft = -1, roundnum = 0,
                         disaster_data = {type = "", duration = 0}, replenabled = false, replcam = 0.0,
                         replduration = 5.0, reploffset = 5.0, titleset = 0, replayseq_0 = {text = ""},
                         options_panel = {data = {show = false, age = 0.0, command_resume = false,
                                                  command_leave = false}},
                         press = ""})
    if (!(name in this))
        this[name] <- value;

screen_name <- "ingame";

function shown()
{
    local data = "ui_data" in global.scripts ? global.scripts.ui_data.self : {};
    local master = "ui_master" in global.scripts ? global.scripts.ui_master.self : {};
    return "ui_enabled" in data && data.ui_enabled && "active" in master && master.active == screen_name;
}

function clock(seconds)
{
    if (seconds < 0)
        return "";
    local whole = seconds.tointeger();
    local tens = whole % 60 < 10 ? "0" : "";
    return (whole / 60) + ":" + tens + (whole % 60);
}

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        if (inround)
            gui.text(clock(timeleft));
        if (replenabled)
            gui.text(replayseq_0.text);
        if (options_panel.data.show)
        {
            if (gui.button("Resume"))
                press = "resume";
            if (gui.button("Leave"))
                press = "leave";
        }
    }
    gui.end();
}

while (true)
{
    local chosen = press;
    press = "";
    if (options_panel.data.show)
    {
        if (chosen == "resume")
            options_panel.data.command_resume = true;
        else if (chosen == "leave")
            options_panel.data.command_leave = true;
    }
    draw();
    suspend();
}
