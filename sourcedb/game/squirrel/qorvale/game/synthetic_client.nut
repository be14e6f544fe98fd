// The synthetic run's player: signs in on the login screen (offline when the login service cannot be reached or
// refuses the login, as this machine's stand-in does), hosts an offline match
// in a closed lobby, adds two bots, readies and starts; the match is played and recorded, and once it is over the
// lobby's viewer plays the recording to its end. Before the round the player picks its form and marks ready on the
// chooser screen. Then the player leaves the lobby and the run idles until it is
// stopped. Each step is printed as it is reached ("synthetic_client: <step>").
// Steps wait at most "step_limit" frames before the run gives up with a printed "synthetic_client: failed at ...".
step_limit <- 60 * 120;
bots_wanted <- 2;

function say(text)
{
    print("synthetic_client: " + text);
}

function login_screen_loaded()
{
    return "login" in global.scripts && "profile" in global.scripts.login.self;
}

function chooser_screen()
{
    return "chooser" in global.scripts ? global.scripts.chooser.self : null;
}

function lobby_screen()
{
    return "lobby" in global.scripts ? global.scripts.lobby.self : null;
}

// Waits (a frame at a time) until check() holds; false when the step limit passed first.
function wait_for(what, check)
{
    for (local frame = 0; frame < step_limit; frame += 1)
    {
        if (check())
            return true;
        suspend();
    }
    say("failed at " + what + " (user status " + synthetic.user_status() + ")");
    return false;
}

function play()
{
    say("loaded");
    // Signed in: the main menu (1). The login screen asks for a name and a password: typed once, as a player would;
    // the front end takes the press when it shows the screen.
    // An unreachable login service ends in a notice (-2) first: recover from it.
    synthetic.login();
    local login_typed = {done = false};
    if (!wait_for("sign-in", function() {
            local status = synthetic.user_status();
            if (status == -2)
                synthetic.recover_error();
            if (!login_typed.done && login_screen_loaded())
            {
                local login = global.scripts.login.self;
                login.profile = "synthetic";
                login.textpass = "synthetic";
                login.press = "login";
                login_typed.done = true;
            }
            return status == 1;
        }))
        return;
    say("signed in" + (general.offline() ? " offline" : ""));

    // The player's form comes in an archive of its own, loaded before the match.
    archive.load("t_player");
    if (!wait_for("the form's archive", function() { return archive.loadcompleted("t_player"); }))
        return;
    // The lobby's level and game type are symbols.
    local settings = {options = {closedlobby = true}, platform = general.calculatesymbol("t_arena"),
                      gametype = general.calculatesymbol("t_brawl")};
    if (!general.offline_match(settings))
    {
        say("failed at the offline match");
        return;
    }
    if (!wait_for("the lobby", function() { return synthetic.user_status() == 2 && lobby.insession(); }))
        return;
    say("in the lobby");
    for (local bot = 0; bot < bots_wanted; bot += 1)
    {
        lobby.add_dummy();
        local wanted = bot + 1;
        if (!wait_for("bot " + wanted, function() {
                local bots = 0;
                for (local slot = 0; slot < 8; slot += 1)
                    if (lobby.isdummy(slot))
                        bots += 1;
                return bots >= wanted;
            }))
            return;
    }
    say("bots added");
    synthetic.ready_up();
    if (!wait_for("ready", function() { local screen = lobby_screen(); return screen != null && screen.readytostart; }))
        return;
    lobby_screen().command_start = true;
    // The chooser takes one press a frame once its forms stand: the first picks the form, the next marks ready.
    if (!wait_for("the choice", function() {
            local screen = chooser_screen();
            if (screen == null)
                return false;
            if (!screen.ready)
                screen.press = "choose";
            return screen.ready;
        }))
        return;
    say("chosen and ready");
    if (!wait_for("the match start", function() { return synthetic.user_status() == 3; }))
        return;
    say("match started");
    if (!wait_for("the match end", function() { return synthetic.user_status() == 2; }))
        return;
    say("match over");
    if (!wait_for("the recording", function() { return lobby.viewer_available(); }))
        return;
    lobby.viewer_play();
    say("viewer playing");
    if (!wait_for("the recording's end", function() { return !lobby.viewer_playing(); }))
        return;
    say("recording played");
    synthetic.leave_lobby();
    if (!wait_for("leaving", function() { return synthetic.user_status() == 1; }))
        return;
    say("done");
}

play();
while (true)
    suspend();
