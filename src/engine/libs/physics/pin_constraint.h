#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"
#include "numerics/vector.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
struct CPhBody;
struct SPhPinDesc;

// The share of the way to its goal a pinned particle moves in one iteration that is stepFraction of a step, for a
// per-step share x: 1 when x >= 1, else 1 - (1 - x)^stepFraction.
f32 PhPinResponse(f32 x, f32 stepFraction);

// Pins particles of body A to a point of the world, or to particles of body B.
//
// Each iteration the pin pulls the pinned particles of every body it may
// move toward goals built from offsets stored per particle: around the world
// anchor (no rotation), or around a target point c turned by a fitted
// rotation q when there is a second body. A body is held (not moved) when it
// is fixed, lacks feature flag 0x40 or has a zero pinResponse, or when the
// other body has the higher dominance. The pulls go into the particles'
// contact records (sum and count under each record's spin lock), which the
// zone's accumulator phase applies; pins may therefore run in parallel.
//
// A breakable pin compares the mean relative displacement rate of its two
// particle sets with its break extents (a box or an axis) and breaks at the
// hard limit, or once the strain built up beyond the soft limit passes the
// strain limit. A broken pin unlinks its bodies and notifies A's listeners
// (kind 4) and B's (kind 3): at once, waking both, outside the solve; while
// the zone solves through its deferred list, delivered by the post-frame.
struct CPhPinConstraint : CPhItem
{
    // pinFlags bits.
    static constexpr u32 kPinBroken = 1u << 0;
    static constexpr u32 kPinBreakTest = 1u << 1;
    static constexpr u32 kPinTwoBodies = 1u << 2;
    // Descriptor flag bits: the axis break test instead of the box test; the break test is enabled.
    static constexpr u32 kDescAxisTest = 1u << 0;
    static constexpr u32 kDescBreakTest = 1u << 2;
    // The B index of a pin to the world.
    static constexpr u32 kNoBody = 0xFFFFFFFFu;
    // Event kinds of a break: to the listeners of A, and of B.
    static constexpr u32 kEventBrokenA = 4;
    static constexpr u32 kEventBrokenB = 3;

    // A pin to nothing: empty bodies, identity fit basis, break test enabled, no strain.
    CPhPinConstraint();

    // Takes the pin's bodies from handles (handleCount of them), its anchor, extents and offsets from desc turned
    // and placed by transform, and links the bodies (a pin to the world lists itself on A alone). A descriptor
    // whose body index, attachment run or offset arrays do not fit the bodies is reported once as
    // "ZYR:DATA ERROR": the pin stays broken and unlinked.
    ErrCode Setup(const SPhPinDesc* desc, const SPhItemHandle* handles, u32 handleCount, const CTransform& transform);
    // One solver iteration that is stepFraction (0..1] of the zone's step.
    void Solve(f32 stepFraction);
    // True when the break test is enabled and some break extent is non-zero.
    bool IsBreakable() const;
    // The break test for relative velocity v (units per second); true when the pin broke.
    bool TestBreak(const CVector3& v, f32 stepFraction);
    // Breaks the pin (nothing when broken or when A is gone).
    void Break();
    // Unlinks an unbroken pin and frees the offset arrays.
    void Release();
    bool IsBroken() const { return (pinFlags & kPinBroken) != 0; }

    const SPhPinDesc* descriptor = nullptr;
    SPhItemHandle bodyB = kPhNullHandle;
    SPhItemHandle bodyA = kPhNullHandle;
    CMatrix44d fitBasis = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    u32 pinFlags = kPinBreakTest;
    f32 strain = 0.0f;
    CVector3 anchor = {0.0f, 0.0f, 0.0f};
    CVector3 breakExtents = {0.0f, 0.0f, 0.0f};
    CArray<CVector3> offsetsA{32};
    CArray<CVector3> offsetsAToB{32};
    CArray<CVector3> offsetsB{32};
    CArray<CVector3> offsetsBToA{32};

private:
    struct SPinned;
    // The pinned particles of body with the run of the anchor set (first attachment, count).
    static SPinned PinnedOf(const CPhBody* body, u32 first, u32 count);
    ErrCode CheckBody(const CPhBody* body, u32 first, u32 count, bool checkRest, const char* which) const;
    CVector3 MeanRelativeDisplacement(const CPhBody* a, const CPhBody* b) const;
    CVector3 ComputeTarget(const CPhBody* a, const CPhBody* b, bool heldA, bool heldB) const;
    CVector4 FitRotation(const CVector3& c, const CPhBody* a, const CPhBody* b, bool heldA, bool heldB);
    f32 FitWeight(const CPhBody* body, u32 runCount) const;
};
} // namespace NZyrEngine
