#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The sum of a body's contacts against one kind of partner over a frame: point, normal and relative velocity
// sums and their weight.
struct SPhContactAccumulator
{
    CVector3 pointSum = {0.0f, 0.0f, 0.0f};
    CVector3 normalSum = {0.0f, 0.0f, 0.0f};
    CVector3 velocitySum = {0.0f, 0.0f, 0.0f};
    f32 weightSum = 0.0f;
};

// What the zone frame keeps of a body beside its simulation state: level of
// detail, the stuck check, the field and mass-property gates, contact damping,
// hit counting and the frame's contact accumulators.
struct SPhBodyZoneState
{
    // Level-of-detail weight of distant effect bodies: -0.2 (reduced) to 1 (full).
    f32 detailWeight = 1.0f;
    // The frame number of the body's last stuck check (0 = never).
    u64 lastStuckCheck = 0;
    // The body takes part in the collision-field pass only in the last lateFieldIterations passes (0: every one).
    u32 lateFieldIterations = 0;
    // Contact damping against fixed and against other bodies (fractions), and the stamp of the last damping.
    f32 dampingFixed = 0.0f;
    f32 dampingMoving = 0.0f;
    u32 dampingStamp = 0;
    // Hits counted against the limit of hit detection, and the early-effect contacts counted against it.
    u32 hitCounter = 0;
    u32 effectCounter = 0;
    u32 hitLimit = 0;
    // The category and mask tested instead of the body's own when both bodies share a collision layer.
    u32 layerCategory = 0;
    u32 layerMask = 0;
    // Which partners' contacts are summed (category/mask rule; 0 admits all), and the sums of the frame.
    u32 contactMaskFixed = 0;
    u32 contactMaskMoving = 0;
    SPhContactAccumulator contactsFixed;
    SPhContactAccumulator contactsMoving;
    // The view-coverage blend range (coverage x 100) of level of detail.
    f32 coverageLow = 0.0f;
    f32 coverageHigh = 1.0f;
    // Force fields: the body's response (unless the field ignores it), scale of the field's magnitude and gain of
    // every velocity change; shape options (kShapeGrowFields: the field's spheres grow by the particle radius).
    static constexpr u32 kShapeGrowFields = 0x4;
    f32 fieldResponse = 1.0f;
    f32 fieldScale = 1.0f;
    f32 fieldGain = 1.0f;
    u32 shapeOptions = 0;
    // The members every step reads come last.
    // Steps left before the next refresh of script volumes and view coverage, the upper bound of the random
    // restart, and the zone's script stamp at the last refresh.
    i32 refreshCountdown = 0;
    u32 refreshInterval = 0;
    u64 scriptStamp = 0;
    // Mass properties are refreshed per pass only with a non-zero weight.
    f32 massWeight = 0.0f;
};
} // namespace NZyrEngine
