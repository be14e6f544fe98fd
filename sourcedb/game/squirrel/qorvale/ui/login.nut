// The login screen: the player types a profile name and a password ("profile", "textpass") and logs in, or quits
// the game. A remembered password shows as "********" with "savedpass" set; typing another one clears "savedpass"
// so that the typed text is used. "savelogin" asks the front end to remember the login. The front end takes
// "command_login" (only offered with a name and a password) and "command_quit".
// "press" as on the title screen ("press_to_start"): "ok" or "login" logs in, "back" or "quit" quits.
foreach (name, value in {profile = "", textpass = "", savedpass = false, savelogin = false, command_login = false,
                         command_quit = false, press = "", can_login = false, error = ""})
    if (!(name in this))
        this[name] <- value;

screen_name <- "login";
masked_password <- "********";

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

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        gui.text(profile);
        gui.text(savedpass ? masked_password : "");
        if (error != "")
            gui.text(error);
        if (gui.button("Login"))
            press = "login";
        if (gui.button("Quit"))
            press = "quit";
    }
    gui.end();
}

while (true)
{
    if (savedpass && textpass != masked_password && textpass != "")
        savedpass = false;
    can_login = profile != "" && (textpass != "" || savedpass);
    local chosen = take_press();
    if (chosen == "ok" || chosen == "login")
    {
        if (can_login)
        {
            error = "";
            command_login = true;
        }
        else
            error = "login_missing_fields";
    }
    else if (chosen == "back" || chosen == "quit")
        command_quit = true;
    draw();
    suspend();
}
