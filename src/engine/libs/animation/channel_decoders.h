#pragma once

#include "base/types.h"
#include "numerics/transform.h"

namespace NZyrEngine
{
struct SSkeletonData;

// Validity masks of a pose, in this order.
enum EPoseMask : u32
{
    kMaskReal = 0,
    kMaskTranslation = 1,
    kMaskRotation = 2,
    kMaskScale = 3,
    kMaskTransformNU = 4,
    kMaskSymbol = 5,
    kPoseMaskCount = 6,
};

// Sampling restricted to channel slots: active when the filter and its leading word are non-null; bit i of
// bits[mask] (word i / 32, bit i % 32) selects slot i.
struct SChannelFilter
{
    const void* active = nullptr;
    const SSkeletonData* skeleton = nullptr;
    const u32* bits[kPoseMaskCount] = {};
};

// One clip sample: the clip and rig, the time as frames (raw and quantised encodings: frame, next frame and the
// fraction between them, with mode 1 to interpolate raw frames; curves: the u16 frame and the fraction), the
// skip counts per usage that advance the output slot after each usage group, the key cursors (one per curve of
// the clip, kept by the caller between samples) and an optional filter.
struct SClipSampleRequest
{
    u32 rig = 0;
    const u32* skipCounts = nullptr;
    u16* cursors = nullptr;
    u32 mode = 0;
    u32 frame = 0;
    u32 nextFrame = 0;
    u16 curveFrame = 0;
    f32 fraction = 0.0f;
    const u8* clip = nullptr;
    const SChannelFilter* filter = nullptr;
};

// The channel arrays and validity masks that a sample writes: element counts bound the slots written.
struct SPoseTarget
{
    u8* reals = nullptr;
    u64 realCount = 0;
    u8* transforms = nullptr;
    u64 transformCount = 0;
    u8* transformnus = nullptr;
    u64 transformNUCount = 0;
    u8* symbols = nullptr;
    u64 symbolCount = 0;
    u32* masks[kPoseMaskCount] = {};
};

// Samples request.clip (an attached, checked clip record) into target: each animated slot of the request's rig
// is decoded from the clip's encoding (curves, quantised or raw; symbols always raw) and its validity bits are
// set; slots the clip does not animate keep their values and bits. A rig or frame outside the clip writes
// nothing; a slot past the target's counts is skipped.
void SampleClip(const SClipSampleRequest& request, const SPoseTarget& target);

// The f32 of a 16-bit float by bit rebiasing: no special cases (0x7C00 gives 65536, subnormals decode as normals).
f32 DecodeHalf(u16 half);
// Cubic Hermite value at frame + fraction between keys (t0, y0, m0) and (t1, y1, m1); tangents per frame.
inline f32 EvaluateHermite(u32 frame, f32 fraction, u32 t0, u32 t1, f32 y0, f32 y1, f32 m0, f32 m1)
{
    const f32 d = static_cast<f32>(static_cast<i32>(t1 - t0));
    const f32 t = (static_cast<f32>(static_cast<i32>(frame - t0)) + fraction) / d;
    const f32 t2 = t * t;
    const f32 t3 = t2 * t;
    return (2.0f * t3 - 3.0f * t2 + 1.0f) * y0 + (t3 - 2.0f * t2 + t) * d * m0 + (3.0f * t2 - 2.0f * t3) * y1 +
           (t3 - t2) * d * m1;
}
// A curve of count >= 1 keys of 16-bit (6-byte) keys at keys, sampled at frame + fraction. *cursor is the
// interval where the search starts (restarted at 0 when past the curve) and receives the interval found, 0
// outside the keys; of keys that share a time the later interval is used.
f32 EvaluateCurveKey16(const u8* keys, u32 count, u16 frame, f32 fraction, u16* cursor);
// The same over 32-bit (10-byte) keys.
f32 EvaluateCurveKey32(const u8* keys, u32 count, u16 frame, f32 fraction, u16* cursor);
} // namespace NZyrEngine
