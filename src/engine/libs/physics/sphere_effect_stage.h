#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/vector.h"
#include "physics/dop18.h"
#include "physics/sphere_effect_pair.h"

#include <atomic>

namespace NZyrEngine
{
struct CPhBody;

// One touch that the sphere-effect stage reports to the zone's contact pass: the effect body, the body it touched,
// the weighted sums of the contact points, normals (from A toward B) and relative velocities, their weight and the
// triangle of B last touched (-1 none).
struct SPhHitRecord
{
    CPhBody* bodyA = nullptr;
    CPhBody* bodyB = nullptr;
    CVector3 point = {0.0f, 0.0f, 0.0f};
    CVector3 normal = {0.0f, 0.0f, 0.0f};
    CVector3 velocity = {0.0f, 0.0f, 0.0f};
    f32 weight = 0.0f;
    i32 triangle = -1;
};

// The zone's state of its sphere-effect stage: the pairs of the frame in 64 colours (no two pairs of one colour
// share a moving body) and one overflow list, the sub-step being run, and the hit records that wait for the
// frame's contact pass. Pairs are rebuilt every frame; their addresses stay put from the end of the colouring to
// the end of the stage, which is what lets them link to each other.
struct SPhSphereEffectStage
{
    static constexpr u32 kColours = 64;
    static constexpr u32 kOverflow = 64;
    static constexpr u32 kBuckets = 65;
    // Contacts a body may take part in before its pairs go to the overflow list.
    CArray<SPhSphereEffectPair> buckets[kBuckets];
    // One more than the highest bucket used (0: none).
    u64 bucketCount = 0;
    // The sub-step being run (0 .. count; count is the closing step) and the number of sub-steps.
    u64 substepIndex = 0;
    u64 substepCount = 1;
    // Pairs evaluated and projected since construction (a count for tests and statistics).
    u64 pairsEvaluated = 0;
    u64 pairsProjected = 0;
    CArray<SPhHitRecord> hitRecords{32};
    // Raised by every body whose partner cells changed; a body walks the grids again when its cells changed or
    // when the count moved since its last walk (frameEpoch: the count at the start of the stage), so a body that
    // stays in its cells still finds the bodies that moved into them, a frame later.
    std::atomic<u64> cellEpoch{0};
    u64 frameEpoch = 0;
    // The reach of the kinematic contacts: the union of the bounds of every listed sphere-effect body among the
    // kinematic grid's items as the marking of kinematic contacts starts (empty when none). A body whose bounds
    // miss it can queue itself with none of them, so its marking looks into no grid cell. Off
    // (reachTest false): every body looks, as tests compare.
    SPhDop18 kinematicReach;
    bool reachTest = true;
    // The claim cursors of the evaluation loops, one per colour.
    std::atomic<i32> cursors[kColours] = {};

    // Empties every bucket (their pairs' lists are given back).
    void ClearBuckets()
    {
        for (CArray<SPhSphereEffectPair>& bucket : buckets)
            bucket.Clear();
        bucketCount = 0;
    }
    // Gives every array back.
    void Free()
    {
        for (CArray<SPhSphereEffectPair>& bucket : buckets)
            bucket.Free();
        hitRecords.Free();
        bucketCount = 0;
    }
};
} // namespace NZyrEngine
