// The per-entity pass at the end of the play sub-step: loose tribs count their pick-up delay down, trib
// projectiles fly on (and burst), armed bombs check their proximity, thrown objects that came to rest on the ground
// forget their thrower; then, when more loose collectables lie around than "cleanup|limit", the one every player is
// weighted farthest from goes (one per pass).
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorServer;

// What the cleanup weighs a collectable by: its kind's weight and the front, side and back weights of its
// direction from each player.
struct SQorCleanupWeights
{
    f32 gib = 0.0f;
    f32 trib = 0.0f;
    f32 debris = 0.0f;
    f32 front = 0.0f;
    f32 side = 0.0f;
    f32 back = 0.0f;
};

// A collectable's cleanup score from one player at centre looking along forward (unit): its distance weighted by
// where it lies (front, side or back, blended by the cosine) and by its kind weight.
f32 CleanupScore(const CVector3& at, f32 kindWeight, const CVector3& centre, const CVector3& forward,
                 const SQorCleanupWeights& weights);
// Runs the per-entity pass and the cleanup over dt seconds.
void RunEntityPass(CQorServer& server, f32 dt);
// The collectable the cleanup removes: among ids (the listed collectables) the one with the highest score, its
// lowest over the players (the first on ties); -1 when ids is empty or no score exceeds -infinity.
u64 ChooseCleanupVictim(CQorServer& server, const CArray<u64>& ids, const SQorCleanupWeights& weights);
} // namespace NZyrEngine
