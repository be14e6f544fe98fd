// A lumpy character: its bodies are pulled toward their rest shapes displaced by a smooth random field, a cube
// grid of N^3 random offsets (each of length "|maxdeform", smoothed "|smoothiters" times toward the mean of its
// present face neighbours by "|smoothrate") laid over the rest-space box of the bodies and sampled trilinearly.
// The net rotation and shift the field gives the root body are taken out, so the lumps neither turn nor move the
// character. A level in [0, 1] sets how strongly the shape applies; it relaxes toward its target (0) with a
// critically damped spring of time "|rampin" below the target and "|rampout" otherwise.
//
// Settings come from players' form text: N is clamped to [2, 64] and the passes to [0, 64], so a bad value can
// neither read outside the grid, loop for ever nor allocate a huge grid.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
struct SQorEntity;
struct SQorEnvironment;
struct CPhBody;
class CJson;

struct SQorRandomShape
{
    static constexpr u64 kMinDivisions = 2;
    static constexpr u64 kMaxDivisions = 64;
    static constexpr i64 kMaxSmoothPasses = 64;
    // A level at most this is off.
    static constexpr f32 kLevelOff = 0.001f;

    // Builds the field from configuration under path; inert (environment null) without a root body.
    SQorRandomShape(SQorEntity& entity, const CJson& configuration, const char* path);

    // Moves the level toward the target level over dt seconds.
    void Update(f32 dt);
    // level := x clamped to [0, 1] (the spring's velocity is kept).
    void SetLevel(f32 x);
    // The shape pass (runs while the level is above kLevelOff and the root body is awake).
    void ApplyShape();
    // The field's offset at rest position p.
    CVector3 SampleOffset(const CVector3& p) const;
    // current (1 - weight) + ((rest + offset) x world transform) weight.
    CVector3 DeformPoint(const CVector3& current, const CVector3& rest) const;
    bool IsOn() const { return environment != nullptr && level > kLevelOff; }
    bool IsFull() const { return IsOn() && level == 1.0f; }
    // One smoothing pass with rate over the grid (drops the memo of sampled rest positions).
    void Smooth(f32 rate);
    // rest[i] + SampleOffset(rest[i]) for body's n rest positions, kept between passes: only particles whose rest
    // position changed since the last pass are sampled again. Null when there is no room for the memo.
    const CVector3* SampledRest(const CPhBody& body, const CVector3* rest, u64 n);

    SQorEnvironment* environment = nullptr;
    u64 entityId = ~0ull;
    u64 divisions = kMinDivisions;
    CVector3 boundsMin = {0.0f, 0.0f, 0.0f};
    CVector3 boundsMax = {0.0f, 0.0f, 0.0f};
    // N^3 offsets, index x + N (y + N z).
    CArray<CVector3> offsets{32};
    CMatrix34 recentre = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    CMatrix34 world = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    f32 weight = 0.0f;
    f32 level = 0.0f;
    f32 targetLevel = 0.0f;
    f32 levelVelocity = 0.0f;
    f32 rampIn = 0.0f;
    f32 rampOut = 0.0f;

private:
    // Where a body's memo lies in memoRest and memoSampled.
    struct SMemoBody
    {
        u64 key;
        u64 first;
        u64 count;
    };
    // The memo stops growing at this many particles (it is then started again).
    static constexpr u64 kMaxMemo = 1u << 16;
    CArray<SMemoBody> m_memoBodies{4};
    CArray<CVector3> m_memoRest{32};
    CArray<CVector3> m_memoSampled{32};
};
} // namespace NZyrEngine
