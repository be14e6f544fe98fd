// The throw bend: the body's vertical spine is replaced by a curve in the character's forward-up plane. Each
// horizontal slice of the rest shape follows the curve at its height (in units of the body's height range), turns
// with the curve's direction and widens or narrows by the curve's flare. Keyframes each hold a sampled spine; the
// spine of keyframe k lives over times [2k, 2k + 1] of one key spline, closed by a break key, and every keyframe
// blends from the previous one's spine at the same heights along an S-shaped curve. A pin keyframe (sticky for
// every later keyframe) holds the lowest tenth of the particles where they were.
//
// Settings under "bend_animations|<name>": "|keyframes" with, per element, "duration", "pin", "p", "s",
// "strength" (missing keys repeat the previous keyframe; first p 0.5, s 0.5, strength 0) and "samples", each
// [t, {"offset": [forward, height], "flare": f}]. A keyframe without samples holds the unbent spine.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_squish_anim.h"
#include "game/qorvale/environment/qor_curve_table.h"
#include "game/qorvale/environment/qor_spring.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
struct SQorEntity;
struct SQorEnvironment;
class CJson;

struct SQorBendKey
{
    static constexpr u32 kPin = 1u;
    u32 flags;
    f32 endTime;
    f32 strength;
    f32 p;
    f32 s;
};

struct SQorBendAnim
{
    explicit SQorBendAnim(SQorEntity& entity);

    // Replaces the keyframes and the spine with those under path of configuration and starts from 0.
    void Start(const CJson& configuration, const char* path, i32 serial);
    // While running: elapsed += dt (seconds) and the bodies are marked changed.
    void Update(f32 dt);
    // The shape pass: current keyframes, blend, weight, pins, every body toward the bent shape, then the pins.
    void ApplyShape();
    // The bent position for current position current and rest position rest.
    CVector3 DeformPoint(const CVector3& current, const CVector3& rest) const;
    // The spine searches after the previous and the current keyframe's first times (2k), and DeformPoint resuming
    // from them: the same positions without searching the spine from its first key for every particle.
    struct SSpineCursors
    {
        SQorKeySpline::SCursor previous;
        SQorKeySpline::SCursor current;
    };
    SSpineCursors SeekSpines() const;
    CVector3 DeformPointFrom(const SSpineCursors& cursors, const CVector3& current, const CVector3& rest) const;
    // DeformPointFrom in its two halves. A slice is everything the bent position takes from the spine at one
    // height: the spine's point (forward, height, flare) and its unit direction in the forward-up plane. Particles
    // of one slice (the same u) share it, so a pass may evaluate each slice once.
    struct SSlice
    {
        CVector3 point;
        f32 dx;
        f32 dy;
    };
    // What every particle of a pass shares: the entity's side, up and forward rows, the height range, the two
    // blend factors (1 - weight and body scale x weight), and the three rows taken back into rest space (so that a
    // rest position's coordinates along them are one dot product each).
    struct SFrame
    {
        CVector3 side;
        CVector3 up;
        CVector3 forward;
        f32 height;
        f32 keep;
        f32 scale;
        CVector3 restSide;
        CVector3 restUp;
        CVector3 restForward;
        // 1 / height (+inf for a flat body, whose heights then all read 0 or 1 as a division would give them).
        f32 inverseHeight;
    };
    SFrame PassFrame() const
    {
        const CVector3 side = QorMatrixRow(entityFrame, 0);
        const CVector3 up = QorMatrixRow(entityFrame, 1);
        const CVector3 forward = QorMatrixRow(entityFrame, 2);
        SFrame f = {side, up, forward, maxHeight - minHeight, 1.0f - weight, bodyScale * weight, {}, {}, {}, 0.0f};
        f.inverseHeight = 1.0f / f.height;
        f.restSide = RestAxis(side);
        f.restUp = RestAxis(up);
        f.restForward = RestAxis(forward);
        return f;
    }
    // The rest-space axis whose dot product with a rest position equals that of the position turned by the body's
    // rotation with axis.
    CVector3 RestAxis(const CVector3& axis) const
    {
        return {Dot(QorMatrixRow(bodyRotation, 0), axis), Dot(QorMatrixRow(bodyRotation, 1), axis),
                Dot(QorMatrixRow(bodyRotation, 2), axis)};
    }
    // The rest position's height u in [0, 1] over the body's height range, with its side (a) and forward (c)
    // coordinates.
    f32 SliceHeight(const SFrame& f, const CVector3& rest, f32* a, f32* c) const
    {
        *a = Dot(rest, f.restSide);
        *c = Dot(rest, f.restForward);
        return QorClamp((Dot(rest, f.restUp) - minHeight) * f.inverseHeight, 0.0f, 1.0f);
    }
    SSlice SliceAt(const SSpineCursors& cursors, f32 u) const;
    // The position of a particle at current whose rest position has side a and forward c in slice: the slice's
    // side scaled by the flare, its forward offset laid along the spine's normal.
    CVector3 Bend(const SFrame& f, const SSlice& slice, f32 a, f32 c, const CVector3& current) const
    {
        const CVector3& v0 = slice.point;
        const f32 flaredSide = a * v0.z;
        const f32 flaredForward = c * v0.z;
        const f32 height = minHeight + v0.y * f.height - slice.dx * flaredForward;
        const f32 ahead = v0.x * f.height + slice.dy * flaredForward;
        const CVector3 bent = f.side * flaredSide + f.up * height + f.forward * ahead;
        return current * f.keep + bent * f.scale;
    }
    // Pins the root body's lowest tenth along the entity's up (only when there are none).
    void CapturePins();
    bool IsFinished() const { return !(totalDuration > elapsed) || keyframes.IsEmpty(); }
    void Finish()
    {
        pins.Clear();
        elapsed = totalDuration;
    }

    SQorEnvironment* environment = nullptr;
    u64 entityId = ~0ull;
    CArray<SQorBendKey> keyframes{32};
    SQorKeySpline spine;
    CArray<SQorDeformPin> pins{32};
    f32 totalDuration = 0.0f;
    f32 elapsed = 0.0f;
    f32 minHeight = 0.0f;
    f32 maxHeight = 0.0f;
    // Rows side, up, forward.
    CMatrix33 entityFrame = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CMatrix33 bodyRotation = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    i32 serial = 0;
    u16 previousKey = 0;
    u16 currentKey = 0;
    f32 curve = 0.0f;
    // The bits of the last keyframe position and S value curve was taken for (passes of a step share them).
    u32 curveInput[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    f32 weight = 0.0f;
    // weight from the strength and the zone's iteration count, kept while both stay.
    SQorWeightMemo weightMemo;
    f32 bodyScale = 1.0f;
    // Slices by the bits of their height (kSliceEmpty: free) naming entries of sliceMemoSlices, kept across
    // passes while the keyframe pair and curve stay those of sliceMemoState (a start drops them): the heights of
    // one bend repeat from pass to pass. Open-addressed, at most half full.
    struct SSliceEntry
    {
        u32 key;
        u32 slot;
    };
    static constexpr u32 kSliceEmpty = 0xFFFFFFFFu;
    CArray<SSliceEntry> sliceMemo{32};
    CArray<SSlice> sliceMemoSlices{32};
    u32 sliceMemoState[2] = {0, 0};
    // Bumped whenever the memo starts again (its slices then differ for the same height).
    u32 sliceMemoGeneration = 0;
    // The bent point each particle of the last pass took from its rest position (before the blend), four
    // particles a block of 24 floats (the rest positions as stored, then the four bent points packed as positions
    // are), by the particle's place in the pass: a particle whose rest bits are those of its block reads it with
    // vector loads and blends it in without turning positions into lanes and back.
    // Valid for the memo generation and the frames and height range of particleStamp it was filled in.
    CArray<f32> particleSlices{32};
    u32 particleSlicesGeneration = 0;
    f32 particleStamp[20] = {};
};
} // namespace NZyrEngine
