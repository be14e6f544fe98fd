// Handlers of the game-state, simulation and timestamp streams (see client_snapshots.cpp).
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorClient;
struct SQorServerMessageView;

// Bytes of the simulation message's fixed part.
constexpr u64 kQorUpdateSimBytes = 164;
// Seconds per server tick.
constexpr f32 kQorTickSeconds = 0.008333334f;
// Two team totals this close are equal (both teams win).
constexpr f32 kQorWinningTolerance = 0.00000047683716f;

// Unpacks a game-state update into the current block (the old one becomes the previous block) and derives the
// script values and the winning teams; a tail shorter than its masks announce is dropped whole.
void OnGameStateUpdate(CQorClient* client, const SQorServerMessageView& view);
// Takes the server's simulation: the clock's first resynchronisation of the frame, time scales, the world frame
// (smoothed and exact) and the gravity; a message with a non-finite scale, offset, quaternion or gravity is
// dropped whole.
void OnUpdateSim(CQorClient* client, const SQorServerMessageView& view);
// The frame's first timestamp becomes the round timestamp and resynchronises the clock.
void OnUpdateTimestamp(CQorClient* client, const SQorServerMessageView& view);
} // namespace NZyrEngine
