// The round's disasters. The server sets "platform", "roundlength", "roundtotal", "executed" (0) and
// "schedule_reset" when a match is configured or reset; "roundnumber", "time" and "schedule" when a round's play
// begins; and "time" (seconds played) every step. On "schedule" the round gets "per_round" disasters at times
// spread evenly over it, the kinds taken in turn from "kinds" starting at the round number; each is announced
// "warning" seconds before it strikes and lasts "duration" seconds. A disaster begins once, through
// server.senddisasterbegin(kind, warning, duration), when the round time reaches its announcement; "executed"
// counts the disasters begun in the match. A round too short for the warning gets none.
// The server's values may arrive before the first run: only missing ones get their defaults.
foreach (name, value in {platform = 0, roundlength = 0.0, roundtotal = 0, roundnumber = 0, executed = 0,
                         schedule_reset = false, schedule = false, time = 0.0, time_ = 0.0})
    if (!(name in this))
        this[name] <- value;

kinds <- ["quake", "gale", "meteors"];
per_round <- 2;
warning <- 3.0;
duration <- 5.0;
pending <- [];

function plan_round()
{
    pending = [];
    if (!(roundlength > warning + duration))
        return;
    for (local i = 0; i < per_round; i += 1)
    {
        local strike = roundlength * (i + 1) / (per_round + 1);
        local announce = strike - warning;
        if (announce < time_)
            continue;
        pending.append({at = announce, kind = kinds[(roundnumber + i) % kinds.len()]});
    }
}

while (true)
{
    if (schedule_reset)
    {
        schedule_reset = false;
        pending = [];
    }
    if (schedule)
    {
        schedule = false;
        plan_round();
    }
    while (pending.len() > 0 && time >= pending[0].at)
    {
        local next = pending.remove(0);
        server.senddisasterbegin(next.kind, warning, duration);
        executed += 1;
    }
    suspend();
}
