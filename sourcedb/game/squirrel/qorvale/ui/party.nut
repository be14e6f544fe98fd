// The party and its guests: the front end writes "party|members[n]" ("accountid", "localid", "name", "primary",
// "leader", "islocal", "guest", "level", "prestige"); names past the last member are empty. "count" is the number
// of members shown and "leader_name" the leader's. Choosing a member shows its profile ("view_profile") through
// general.set_view_profile_for: a local player's platform index when offline, else the member's account id.
// "press" as on the title screen ("press_to_start"): "up" and "down" move the selection, "ok" shows the profile.
foreach (name, value in {party = {members = []}, press = "", selected = 0, count = 0, leader_name = "",
                         viewing = -1})
    if (!(name in this))
        this[name] <- value;

screen_name <- "party";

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
        if (gui.input_view())
            chosen = "ok";
        else if (gui.input_menu_navigate_up())
            chosen = "up";
        else if (gui.input_menu_navigate_down())
            chosen = "down";
    }
    return chosen;
}

// A member's value, or the fallback when the front end left it out.
function field(member, key, fallback)
{
    return member != null && key in member && member[key] != null ? member[key] : fallback;
}

function members()
{
    return party != null && "members" in party && party.members != null ? party.members : [];
}

// Members named by the front end, in order (a null or empty name ends the list).
function count_members()
{
    local n = 0;
    foreach (member in members())
    {
        if (field(member, "name", "") == "")
            break;
        n += 1;
    }
    return n;
}

function draw()
{
    if (!shown())
        return;
    if (gui.begin(screen_name, 0))
    {
        local list = members();
        for (local i = 0; i < count; i += 1)
            gui.text(field(list[i], "name", "") + (field(list[i], "leader", false) ? " *" : "") + " " +
                     field(list[i], "level", 0));
    }
    gui.end();
}

while (true)
{
    count = count_members();
    leader_name = "";
    local list = members();
    for (local i = 0; i < count; i += 1)
        if (field(list[i], "leader", false))
            leader_name = field(list[i], "name", "");
    if (selected >= count)
        selected = count > 0 ? count - 1 : 0;
    local chosen = take_press();
    if (chosen == "up" && count > 0)
        selected = selected > 0 ? selected - 1 : count - 1;
    else if (chosen == "down" && count > 0)
        selected = selected + 1 < count ? selected + 1 : 0;
    else if (chosen == "ok" && count > 0)
    {
        local member = list[selected];
        viewing = general.offline() ? field(member, "localid", -1) : field(member, "accountid", -1);
        general.set_view_profile_for(viewing);
    }
    draw();
    suspend();
}
