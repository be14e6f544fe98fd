// The carry from both sides on the server: the release (uncarry) that every caller uses to end a carry, the end of
// a grab, the struggle of a carried player toward its escape, and the carrier's motion passed on to what it holds.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorPlayerRecord;

// Ends the carry the player takes part in, as carrier (carriedId) or as carried player (carrierId). Both sides
// lose their link, the no-collision pair of the two root bodies becomes a separation pair ("uncarry_excl_dist"),
// the carry records go and SQorPlayerCarryEvent kind 2 (escape) or 3 is sent; with escape the carried body is
// pushed away from the carrier by its separate speed. A partner that no longer exists is let go silently.
void ReleaseCarry(CQorServer& server, SQorPlayerRecord& record, bool escape);
// Ends the grab of a grabbing player: grabbing, slam falling and pending cleared, the regrab delay counted from
// now and the grab's squish stopped; nothing for a player that is not grabbing.
void EndGrab(CQorServer& server, SQorPlayerRecord& record);
// The struggle of a carried player over dt seconds: presses of the struggle buttons and wiggles of the movement
// stick keep it active, its points grow at the active or idle rate, its carry record wobbles; at
// "grab|carried|escapepoints" it escapes.
void StepStruggle(CQorServer& server, SQorPlayerRecord& record, f32 dt);
// Passes the carrier's motion to what it carries: a share of the velocity difference, and its spin along the line
// between them (mirrored across it otherwise).
void TransferCarryMotion(CQorServer& server, SQorPlayerRecord& record, f32 dt);
} // namespace NZyrEngine
