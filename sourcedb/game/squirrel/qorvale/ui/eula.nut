// The licence agreement of one player ("user", its platform index): the front end writes the text ("eula_text"),
// its version ("eula_version") and how far it scrolls ("scroll_lim", in lines); the player reads down to the end
// and accepts, or declines, which signs that player out. The front end takes "command_accept" and "command_back".
// "press" as on the title screen ("press_to_start"): "down" and "up" scroll a page, "ok" or "accept" accepts once
// the end was reached, "back" declines.
foreach (name, value in {user = -1, eula_text = "", eula_version = 0, scroll_lim = 0.0, scroll = 0.0,
                         command_accept = false, command_back = false, press = "", can_accept = false})
    if (!(name in this))
        this[name] <- value;

screen_name <- "eula";
page_lines <- 20.0;
shown_version <- -1;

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
        else if (gui.input_menu_navigate_down())
            chosen = "down";
        else if (gui.input_menu_navigate_up())
            chosen = "up";
    }
    return chosen;
}

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        gui.textwrapped(eula_text);
        if (can_accept && gui.button("Accept"))
            press = "accept";
        if (gui.button("Decline"))
            press = "back";
    }
    gui.end();
}

while (true)
{
    // A new licence is read from its start.
    if (eula_version != shown_version)
    {
        shown_version = eula_version;
        scroll = 0.0;
    }
    local limit = scroll_lim > 0.0 ? scroll_lim : 0.0;
    local chosen = take_press();
    if (chosen == "down")
        scroll = scroll + page_lines < limit ? scroll + page_lines : limit;
    else if (chosen == "up")
        scroll = scroll > page_lines ? scroll - page_lines : 0.0;
    can_accept = scroll >= limit;
    if ((chosen == "ok" || chosen == "accept") && can_accept)
        command_accept = true;
    else if (chosen == "back")
        command_back = true;
    draw();
    suspend();
}
