// Ripples running through a character: each is a wave front travelling along an axis through the body; near the
// front the body's cross-section is scaled toward or away from the axis inside a cosine window of half the
// configured thickness. The factor at the front starts at the configured magnitude and fades to 1 over the
// ripple's duration (by the power falloff); the front slows by the power velocity falloff of the time left.
//
// The component writes no particles: the shape passes apply it to each body's rest shape and the entity applies
// it to its bodies' rest copies every frame. A new ripple needs the newest one to be older than its cooldown.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
struct SQorEntity;
struct SQorEnvironment;
class CJson;

struct SQorRipple
{
    CVector3 axis;
    // The axis in the root body's rest space, refreshed by every update.
    CVector3 localAxis;
    f32 front;
    f32 velocity;
    f32 magnitude;
    f32 halfThickness;
    f32 elapsed;
    f32 duration;
    f32 falloff;
    f32 velocityFalloff;
    f32 factor;
};
static_assert(sizeof(SQorRipple) == 15 * sizeof(f32));

struct SQorRippleAnim
{
    explicit SQorRippleAnim(SQorEntity& entity);

    // Starts a ripple along axis (world space) from "<path>|cooldown", "|duration", "|velocity", "|magnitude",
    // "|thickness", "|falloff", "|velocity_falloff" of configuration.
    void Start(const CJson& configuration, const char* path, const CVector3& axis);
    // Advances every ripple by dt seconds and drops those whose duration has passed.
    void Update(f32 dt);
    bool IsEmpty() const { return ripples.IsEmpty(); }
    // Scales p's part across the ripple's local axis by the ripple's factor inside its window.
    static void DisplacePoint(CVector3& p, const SQorRipple& ripple);
    // Every ripple in turn on every position.
    void ApplyToPositions(CVector3* positions, u64 count) const;
    // The same about centre.
    void ApplyAroundCentre(const CVector3& centre, CVector3* positions, u64 count) const;

    SQorEnvironment* environment = nullptr;
    u64 entityId = ~0ull;
    CArray<SQorRipple> ripples{32};
    f32 timeSinceStart = 0.0f;
    // World directions to the root body's rest space.
    CMatrix33 localFrame = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    // Set while the bodies' rest copies carry a ripple, so that the entity restores them once it has ended.
    bool restDeformed = false;
};
} // namespace NZyrEngine
