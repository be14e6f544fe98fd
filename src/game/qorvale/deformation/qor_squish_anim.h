// A squish: a short keyframed change of a character's proportions. The root body's rest shape, turned into the
// world orientation it had at the start, is split along the entity's up vector into a vertical and a horizontal
// part; the horizontal part is scaled by one factor and the vertical part by a factor that runs from "vertical
// high" at the centre to "vertical low" at one radius out (an indent curve, so the top can dent in), while points
// below the centre always take "vertical low". The result is blended in by a keyframed strength. A keyframe with
// the pin flag (sticky for every later keyframe) pins the particles at the bottom to their vertical lines.
//
// Settings under "squish_animations|<name>": "|indent|curve|p", "|indent|curve|s" and "|keyframes" with, per
// element, "duration", "pin", "p", "s", "scale|strength", "scale|horizontal", "scale|vertical[0]" (low) and
// "scale|vertical[1]" (high); a missing key repeats the previous keyframe's value (first: p 0.5, s 0, scales 1).
// While a squish runs the root body's stretch limit is raised to 10; it comes back once, however the squish ends.
#pragma once

#include "base/types.h"
#include "game/qorvale/blend_curve.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/environment/qor_spring.h"
#include "containers/array.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

#include <cmath>

namespace NZyrEngine
{
struct SQorEntity;
struct SQorEnvironment;
class CJson;

// A particle held by an animation: its index in the root body and the position it was pinned at.
struct SQorDeformPin
{
    u32 index;
    CVector3 position;
};

struct SQorSquishKey
{
    static constexpr u32 kPin = 1u;
    u32 flags;
    // Running sum of the durations up to and including this keyframe (seconds).
    f32 endTime;
    f32 p;
    // Centre of the blend curve from the previous keyframe to this one.
    f32 s;
    f32 strength;
    f32 horizontal;
    f32 verticalLow;
    f32 verticalHigh;
};

struct SQorSquishAnim
{
    static constexpr u32 kStretchRaised = 1u;
    static constexpr u32 kPinsTaken = 4u;
    // The root body's stretch limit (in reference radii) while a squish runs.
    static constexpr f32 kStretchLimit = 10.0f;

    explicit SQorSquishAnim(SQorEntity& entity);

    // Ends the running squish, then starts the one under path of configuration; serial is kept for the caller.
    void Start(const CJson& configuration, const char* path, i32 serial);
    // Advances by dt seconds (clamped at the total) and interpolates the keyframe values; ends at the total.
    void Update(f32 dt);
    // The shape pass (custom-shape job): every body toward the squished shape, then the pins.
    void ApplyShape();
    // The particle position for current position current and placed rest position rest.
    CVector3 DeformPoint(const CVector3& current, const CVector3& rest) const;
    // DeformPoint with the indent curve about indentS given by the caller as indent(x) (CQorBlend2Ex, or one that
    // remembers its values): the same positions.
    template <class TIndent>
    CVector3 DeformPointWith(const TIndent& indent, const CVector3& current, const CVector3& rest) const
    {
        const CVector3 q = QorPlacePoint(rest, restToWorld);
        const f32 f = Dot(q, up);
        f32 m = verticalLow;
        if (f >= 0.0f)
        {
            const f32 x = QorClamp(std::sqrt(q.x * q.x + q.z * q.z) * inverseRadius, 0.0f, 1.0f);
            const f32 g = indent(x);
            m = g * verticalLow + (1.0f - g) * verticalHigh;
        }
        // (q - up f) horizontal + up f m, scaled: q scaled by horizontal and up by f (m - horizontal).
        const f32 scale = bodyScale * weight;
        return current * (1.0f - weight) + q * (horizontal * scale) + up * (f * ((m - horizontal) * scale));
    }
    // Pins the root body's particles within the lowest tenth along up (only when there are none).
    void CapturePins();
    void ClearPins() { pins.Clear(); }
    // Ends the squish: pins dropped, elapsed := total, the stretch limit restored once.
    void Finish();
    bool IsRunning() const { return totalDuration > elapsed && !keyframes.IsEmpty(); }

    SQorEnvironment* environment = nullptr;
    u64 entityId = ~0ull;
    CArray<SQorSquishKey> keyframes{32};
    CArray<SQorDeformPin> pins{32};
    f32 indentP = 0.0f;
    f32 indentS = 0.0f;
    f32 totalDuration = 0.0f;
    f32 elapsed = 0.0f;
    f32 radius = 0.0f;
    f32 inverseRadius = 0.0f;
    f32 bodyScale = 1.0f;
    u32 flags = 0;
    i32 serial = 0;
    f32 strength = 0.0f;
    f32 weight = 0.0f;
    // weight from the strength and the zone's iteration count, kept while both stay.
    SQorWeightMemo weightMemo;
    f32 verticalLow = 1.0f;
    f32 horizontal = 1.0f;
    f32 verticalHigh = 1.0f;
    // Rest space to world orientation at the start, the reference point taken to the origin.
    CMatrix34 restToWorld = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    CVector3 up = {0.0f, 0.0f, 0.0f};
    // The indent curve's values by the bits of their distance (kIndentEmpty: free), for the curve indentMemoS:
    // distances repeat from pass to pass, so each is evaluated once. Open-addressed, at most half full.
    struct SIndentEntry
    {
        u32 key;
        f32 value;
    };
    static constexpr u32 kIndentEmpty = 0xFFFFFFFFu;
    CArray<SIndentEntry> indentMemo{32};
    u64 indentMemoUsed = 0;
    f32 indentMemoS = 0.0f;
    // What each particle of the last pass took from its rest position, four particles a block of 32 floats (the
    // rest positions as stored, the four placed points packed as positions are, then four lanes each of the
    // heights along up and the indents), by the particle's place in the pass, for the placement, up, radius and
    // curve of particleStamp: a particle whose rest bits are those of its block reads the rest with vector loads.
    CArray<f32> particleIndents{32};
    f32 particleStamp[17] = {};
};

// Pins of the particles of body (current positions) whose height along up lies in the lowest tenth of the range.
void QorCaptureLowPins(const struct CPhBody& body, const CVector3& up, CArray<SQorDeformPin>& pins);
} // namespace NZyrEngine
