// The title screen: the first player presses start (or confirms) and the front end starts the network and the
// sign-in. The front end takes "command_start".
//
// Every screen reads what the player chose this frame from "press" ("start", "ok", "back", "up", "down", "left",
// "right" or an item's name) and clears it; a caller that has no pad (a test, another script) writes it, and while
// the game draws this screen the menu actions of the active pad and the screen's buttons give it.
foreach (name, value in {command_start = false, press = "", hint = "press_start"})
    if (!(name in this))
        this[name] <- value;

screen_name <- "press_to_start";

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
        if (gui.input_start())
            chosen = "start";
        else if (gui.input_ok())
            chosen = "ok";
    }
    return chosen;
}

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        gui.text(hint);
        if (gui.button("Start"))
            press = "start";
    }
    gui.end();
}

while (true)
{
    local chosen = take_press();
    if (chosen == "start" || chosen == "ok")
        command_start = true;
    draw();
    suspend();
}
