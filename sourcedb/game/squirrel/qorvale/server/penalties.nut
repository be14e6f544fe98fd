// Disconnections and their penalties.
//
// process_disconnect(slot, level): a player left a match. The penalty is "disconnect_penalty", twice that when
// the player's previous disconnection is less than "repeat_minutes" old; it goes back to the server through
// server.record_disconnection(slot, penalty), which adds it to the stored "PenaltyLevel".
//
// process_awards(slot, changes, level, xp, prestige, gold): a player's end-of-match changes. Each whole level of
// penalty withholds "cut_per_level" of the experience, prestige experience and gold (all of them at most), and
// a match played to its end works off "decay_per_match" of the level; the changes go back through
// server.modify_awards(slot, changes, level change, xp change, prestige change, gold change).
disconnect_penalty <- 1.0;
repeat_minutes <- 30.0;
cut_per_level <- 0.25;
decay_per_match <- 0.1;

function process_disconnect(slot, level)
{
    local penalty = disconnect_penalty;
    local since = server.time_since_disconnect(slot);
    if (since != null && since < repeat_minutes)
        penalty *= 2.0;
    server.record_disconnection(slot, penalty);
}

function process_awards(slot, changes, level, xp, prestige, gold)
{
    local cut = level.tointeger() * cut_per_level;
    if (cut > 1.0)
        cut = 1.0;
    local decay = level < decay_per_match ? -level : -decay_per_match;
    server.modify_awards(slot, changes, decay, -xp * cut, -prestige * cut, -gold * cut);
}
