// A player's statistics: the front end writes "profile_data" (counts, ratios, minutes played, and the indices
// "best_at" and "vulnerable_to" (1-5 a kind of kill, 0 none) and "fav_class", "dm_fav_class", "tdm_fav_class",
// "fb_fav_class" (0-4)). The screen names them: "summary" holds the kind and class names and the time as text.
// "press" as on the title screen ("press_to_start"): "back" closes the view ("visible" false); the front end's
// next profile opens it again.
foreach (name, value in {profile_data = {}, press = "", visible = false, summary = {}})
    if (!(name in this))
        this[name] <- value;

screen_name <- "view_profile";
kinds <- ["charge", "shoot", "throw", "power", "spawn"];
classes <- ["guardian", "striker", "ranger", "marksman", "speedster"];
last_data <- "";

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

function value(key, fallback)
{
    return profile_data != null && key in profile_data && profile_data[key] != null ? profile_data[key] : fallback;
}

function kind_name(index)
{
    return index >= 1 && index <= kinds.len() ? kinds[index - 1] : "";
}

function class_name(index)
{
    return index >= 0 && index < classes.len() ? classes[index] : "";
}

// A text that changes whenever the front end writes another profile.
function fingerprint()
{
    local text = "";
    if (profile_data != null)
        foreach (key, v in profile_data)
            text += key + "=" + v + ";";
    return text;
}

function summarize()
{
    local minutes = value("time_in_matches", 0.0).tointeger();
    summary = {
        best_at = kind_name(value("best_at", 0)),
        vulnerable_to = kind_name(value("vulnerable_to", 0)),
        fav_class = class_name(value("fav_class", 0)),
        dm_fav_class = class_name(value("dm_fav_class", 0)),
        tdm_fav_class = class_name(value("tdm_fav_class", 0)),
        fb_fav_class = class_name(value("fb_fav_class", 0)),
        time_played = (minutes / 60) + "h " + (minutes % 60) + "m",
        level = value("pl_level", 0),
        prestige = value("pl_prestige", 0),
    };
}

function draw()
{
    if (!shown() || !visible)
        return;
    if (gui.begin(screen_name, 0))
    {
        foreach (key, text in summary)
            gui.labeltext(key, "" + text);
    }
    gui.end();
}

while (true)
{
    local seen = fingerprint();
    if (seen != last_data)
    {
        last_data = seen;
        summarize();
        visible = seen != "";
    }
    if (take_press() == "back")
        visible = false;
    draw();
    suspend();
}
