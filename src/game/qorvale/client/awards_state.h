// The client's end of a match: the post-match screens each frame of phase 7, the awards state (phase 8) with its
// award pages and frames, and the server's progression and reward results. Main thread only.
#pragma once

#include "game/qorvale/client/post_match_pages.h"

namespace NZyrEngine
{
struct SQorServerMessageView;

// Writes both award pages for the client's local players: reset and viewports, each player's level and
// prestige values from its profile statistics before and after the match, cleared stat rows, then by game type
// the badges and award rows from the slot's awards ("deathmatch", "team_deathmatch", "form_ball"; others none),
// and starts the level page ("io|state" 2).
void FillAwardPages(CQorClient& client, IQorScriptValues& level, IQorScriptValues& prestige);

// SQorAwardsState: phase 8, the awards timer from "awards|timer" of the common configuration, the scoreboard's
// lists to be written again, both award pages written when both screens exist and there is a local player, the
// pages marked fresh and the UI faded in.
void OnAwardsState(CQorClient* client, const SQorServerMessageView& view);

// Phase 7: the cosmetic debris culled; with graphics the scoreboard screen shown and its lists written once, and
// the post-match countdown from the last SQorPostMatchServer's timer drawn on the client's HUD canvas.
void UpdatePostMatchScreens(CQorClient* client);

// Phase 8: the awards countdown (with graphics), then the page of the moment: the level page while the awards
// timer is at least "awards|prestige_time", the prestige page below it (its animation started once). Returns the
// page shown.
EQorAwardsPage UpdateAwards(CQorClient* client);

// The server's progression and reward results (JSON text in the tail) merged into the client's databases;
// malformed text is reported and changes nothing. The progression also goes to the "prestige" screen.
void OnPlayerProgressionFromServer(CQorClient* client, const SQorServerMessageView& view);
void OnPlayerRewardsFromServer(CQorClient* client, const SQorServerMessageView& view);
} // namespace NZyrEngine
