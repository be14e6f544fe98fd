// The status screen of every state that has no menu of its own: shows the front end's "message" (a text key) and
// offers the way back while "back_button_allowed" is set. The front end takes "command_back".
// "press" as on the title screen ("press_to_start").
foreach (name, value in {message = "", back_button_allowed = true, command_back = false, press = "", show_back = true})
    if (!(name in this))
        this[name] <- value;

screen_name <- "main_info";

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
    if (chosen == "" && shown() && gui.input_cancel())
        chosen = "back";
    return chosen;
}

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        gui.text(message);
        if (show_back && gui.button("Back"))
            press = "back";
    }
    gui.end();
}

while (true)
{
    show_back = back_button_allowed == true;
    local chosen = take_press();
    if (chosen == "back" && show_back)
        command_back = true;
    draw();
    suspend();
}
