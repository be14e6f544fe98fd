/*
 * Decodes one moment of an animation clip, read straight from its bytes, into a caller's pose
 * arrays. SampleClip builds a CClipSampler, whose constructor finds the clip's tables and picks
 * curves, quantised streams or raw frames; Run then walks the rig's groups and hands each animated
 * slot to Decode, which filters, decodes, stores and marks it valid. Slots that are not decoded
 * keep what the caller had there. Curve positions live in the caller's cursors between calls and
 * are hints that are checked again at each search, so a stale one costs time but does not change
 * the result.
 */
#include "animation/channel_decoders.h"

#include "animation/anim_pose.h"
#include "animation/anim_set_format.h"
#include "numerics/interpolation.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The f32 nearest 1/255, by its bits.
const f32 kByteScale = [] {
    // The bits go through memcpy because reading a u32 as an f32 through a cast pointer would
    // break the language's aliasing rules.
    const u32 bits = 0x3B808081u;
    f32 value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}();

// Key reading of the two key widths: value, tangent, time.
struct SKey16
{
    // A narrow key holds a half-float value at byte 0, a half-float tangent at byte 2 and its time
    // at byte 4.
    static constexpr u64 kBytes = kKey16Bytes;
    static f32 Value(const u8* k) { return DecodeHalf(LoadAt<u16>(k)); }
    static f32 Tangent(const u8* k) { return DecodeHalf(LoadAt<u16>(k, 2)); }
    static u16 Time(const u8* k) { return LoadAt<u16>(k, 4); }
};
struct SKey32
{
    static constexpr u64 kBytes = kKey32Bytes;
    static f32 Value(const u8* k) { return LoadAt<f32>(k); }
    static f32 Tangent(const u8* k) { return LoadAt<f32>(k, 4); }
    // The time is read as 16 bits from byte 8 in the wide key too, so both widths compare with a
    // u16 frame in the same way.
    static u16 Time(const u8* k) { return LoadAt<u16>(k, 8); }
};

// The interval e (relative) with time[e] <= frame < time[e + 1] of count >= 2 ascending keys whose first time is
// at or below frame and whose last is above it; the scan starts at the cursor and wraps. Of keys sharing a time
// the later interval is taken, since only it can satisfy frame < time[e + 1].
template <class K> u32 FindInterval(const u8* keys, u32 count, u16 frame, u16 cursor)
{
    // count keys form count - 1 intervals, so 5 keys allow cursors 0 to 3. A larger cursor, for
    // example one left by a longer curve, restarts at 0 instead of reading past the last key.
    u32 e = cursor < count - 1 ? cursor : 0;
    // count steps are enough to visit each interval once from any starting point, and the bound
    // also ends the scan when the keys break the precondition, in which case interval 0 is
    // returned.
    for (u32 steps = 0; steps < count; ++steps)
    {
        if (K::Time(keys + e * K::kBytes) <= frame && frame < K::Time(keys + (e + 1) * K::kBytes))
            return e;
        e = e + 1 < count - 1 ? e + 1 : 0;
    }
    return 0;
}

// Evaluates one curve at frame + fraction, holding the end values outside the key range. count has
// to be at least 1, as the last key is read at once. A single key never reaches the search,
// because a frame is either before it or not.
template <class K> f32 EvaluateCurve(const u8* keys, u32 count, u16 frame, f32 fraction, u16* cursor)
{
    const u8* last = keys + (count - 1) * K::kBytes;
    // At the last key's time the fraction no longer counts: with keys at 0, 10 and 20, frame 20
    // with fraction 0.5 gives the value of the key at 20.
    if (frame >= K::Time(last))
    {
        *cursor = 0;
        return K::Value(last);
    }
    if (frame < K::Time(keys))
    {
        *cursor = 0;
        return K::Value(keys);
    }
    const u32 e = FindInterval<K>(keys, count, frame, *cursor);
    *cursor = static_cast<u16>(e);
    const u8* a = keys + e * K::kBytes;
    const u8* b = a + K::kBytes;
    // The interval satisfies time a <= frame < time b, so the two times differ and the span cannot
    // be zero.
    return EvaluateHermite(frame, fraction, K::Time(a), K::Time(b), K::Value(a), K::Value(b), K::Tangent(a),
                           K::Tangent(b));
}

// Multiplies q by 1/|q|; a rotation of (near) zero length becomes the identity.
CVector4 NormalizedRotation(CVector4 q)
{
    const f32 n = Dot4(q, q);
    // Written as a negated comparison so that a NaN length also ends in the identity; n <= 1e-30f
    // would let NaN through. A normal case: (0, 0, 0, 2) has n = 4 and k = 0.5, giving w = 1.
    if (!(n > 1e-30f))
        return kQuatIdentity;
    const f32 k = 1.0f / std::sqrt(n);
    return {q.x * k, q.y * k, q.z * k, q.w * k};
}

bool TestBit(const u32* bits, u64 i)
{
    // Bits are packed 32 to a word, lowest first: slot 37 is bit 5 of word 1. A null array reads
    // as all bits clear.
    return bits != nullptr && ((bits[i >> 5] >> (i & 31)) & 1u) != 0;
}

void SetBit(u32* bits, u64 i)
{
    // A target may leave out a mask by passing null; its values are still stored, just not marked.
    if (bits != nullptr)
        bits[i >> 5] |= 1u << (i & 31);
}

CVector3 Lerp3(const CVector3& a, const CVector3& b, f32 x)
{
    return a * (1.0f - x) + b * x;
}

// The clip's tables as the sampler reads them.
class CClipSampler
{
public:
    // Reads the clip's header without a null check, so the clip pointer has to be valid here;
    // SampleClip tests it first. The request and target are kept by reference and must outlive the
    // sampler.
    CClipSampler(const SClipSampleRequest& request, const SPoseTarget& target)
        : m_request(request), m_target(target), m_clip(request.clip)
    {
        m_frameCount = LoadAt<u32>(m_clip, kClipFrameCount);
        m_frameSize = LoadAt<u32>(m_clip, kClipFrameSize);
        const u32 flags = LoadAt<u32>(m_clip, kClipFlags);
        // The curve flag wins when both flags are set, and a clip with neither is read as raw
        // frames.
        m_encoding = (flags & kClipCurves) != 0 ? kCurves : ((flags & kClipQuantised) != 0 ? kQuantised : kRaw);
        m_data = BlockData(m_clip + kClipData);
        m_vreals = ArrayData(m_clip + kClipVReals);
        m_keys16 = ArrayData(m_clip + kClipKeys16);
        m_keys32 = ArrayData(m_clip + kClipKeys32);
        m_constReals = ArrayData(m_clip + kClipConstReals);
        m_qdata = BlockData(m_clip + kClipQData);
        // The filter counts as present only when its active pointer is set. That pointer's
        // contents are not read here; the per-mask bit arrays decide slot by slot.
        m_filtered = request.filter != nullptr && request.filter->active != nullptr;
    }

    // Walks the channel types in turn. Within a type, the rig names a run of groups and each group
    // a run of entries in the slot table, where an entry gives the channel that feeds the next
    // pose slot.
    void Run()
    {
        // A rig number past the clip's table leaves the target untouched.
        if (m_request.rig >= ArrayCount(m_clip + kClipRigs))
            return;
        // The frame checks are made once for the whole clip. Raw data needs the next frame only if
        // it will be blended: with 30 frames, frame 29 and next 30 fail in mode 1 but pass in a
        // mode without interpolation. Quantised data always reads both frames, so both must exist.
        // Curves hold their end keys and need no check.
        const u32 f = m_request.frame;
        const u32 n = m_request.nextFrame;
        if (m_encoding == kRaw)
            m_framesOk = f < m_frameCount && (!RawInterpolates(0) || n < m_frameCount);
        else if (m_encoding == kQuantised)
            m_framesOk = f < m_frameCount && n < m_frameCount;
        else
            m_framesOk = true;
        // Symbols read just the current frame, in any encoding, so they have a check of their own
        // and can still be decoded when the next frame is out of range.
        m_symbolFrameOk = f < m_frameCount;
        // Widening to u64 before multiplying keeps large table indexes from overflowing 32 bits,
        // here and in the other table lookups.
        const u8* rig = ArrayData(m_clip + kClipRigs) + u64{m_request.rig} * kRigBytes;
        const u8* groups = ArrayData(m_clip + kClipUsageGroups);
        const u8* slots = ArrayData(m_clip + kClipChnlIndices);
        for (u32 type = 0; type < kChannelTypeCount; ++type)
        {
            const u32 first = LoadAt<u32>(rig, kRigFirst + 4 * type);
            const u32 count = LoadAt<u32>(rig, kRigCount + 4 * type);
            // The slot number starts at 0 for each type and runs on across that type's groups.
            u64 slot = 0;
            for (u32 g = first; g < first + count; ++g)
            {
                const u8* group = groups + u64{g} * kUsageGroupBytes;
                const u32 groupFirst = LoadAt<u32>(group, 0);
                const u32 groupCount = LoadAt<u32>(group, 4);
                for (u32 j = 0; j < groupCount; ++j, ++slot)
                {
                    // An unanimated entry decodes nothing but still uses up its slot, so the
                    // entries after it keep their places in the pose.
                    const u16 channel = LoadAt<u16>(slots + 2 * (u64{groupFirst} + j));
                    if (channel != kUnanimatedSlot)
                        Decode(type, channel, slot);
                }
                // The group's third word selects how many pose slots to leave out after it. With
                // groups of 4 and 3 entries and a skip of 2 after the first, the second group
                // fills slots 6 to 8. The table has to cover each number the clip uses.
                if (m_request.skipCounts != nullptr)
                    slot += m_request.skipCounts[LoadAt<u32>(group, 8)];
            }
        }
    }

private:
    enum EEncoding
    {
        kCurves,
        kQuantised,
        kRaw,
    };

    bool RawInterpolates(u32 flags) const
    {
        // Equal frames return false as well, which saves a second read and a blend of identical
        // values. Run passes flags of 0 to ask the question for the clip as a whole, before any
        // channel's step flag is known.
        return m_request.mode == 1 && m_request.nextFrame != m_request.frame && (flags & kRawStep) == 0;
    }

    // Which validity masks a slot of a type may receive under the filter; 0 when it is not decoded.
    u32 AllowedMasks(u32 type, u64 slot) const
    {
        // Indexed by channel type. A uniform transform carries three separate validity bits, one
        // per part, while the other types have one each.
        static constexpr u32 kTypeMasks[] = {1u << kMaskReal,
                                             (1u << kMaskTranslation) | (1u << kMaskRotation) | (1u << kMaskScale),
                                             1u << kMaskTransformNU, 1u << kMaskSymbol};
        if (!m_filtered)
            return kTypeMasks[type];
        // Keeps those of the type's masks whose filter bit is set for this slot. A null bit array
        // in the filter counts as clear and so rejects the slot for that mask.
        u32 allowed = 0;
        for (u32 m = 0; m < kPoseMaskCount; ++m)
            if ((kTypeMasks[type] >> m & 1u) != 0 && TestBit(m_request.filter->bits[m], slot))
                allowed |= 1u << m;
        return allowed;
    }

    // Decodes one channel into one pose slot. The order matters: size and filter are tested before
    // any data is read, and the validity bits are set after the value has been stored, so each
    // early return leaves both the slot and its bits as they were.
    void Decode(u32 type, u16 channel, u64 slot)
    {
        const u64 counts[] = {m_target.realCount, m_target.transformCount, m_target.transformNUCount,
                              m_target.symbolCount};
        // A clip may name more slots than the pose has; the surplus is dropped here, which keeps
        // the stores and the mask writes below inside the target's arrays.
        if (slot >= counts[type])
            return;
        const u32 allowed = AllowedMasks(type, slot);
        if (allowed == 0)
            return;
        // Symbols are handled ahead of the general frame check because they depend on
        // m_symbolFrameOk instead.
        if (type == kChannelSymbol)
        {
            if (!DecodeSymbol(channel, slot))
                return;
        }
        else if (!m_framesOk)
            return;
        else if (type == kChannelReal)
            StoreAt(m_target.reals + slot * kRealBytes, DecodeReal(channel));
        else
        {
            const CTransformRTS t = DecodeTransform(type, channel);
            // Pose blocks keep their transforms at 4-byte boundaries and take them as objects; other targets get
            // byte copies.
            if (type == kChannelTransform)
            {
                // The decoders return three scales for either kind of transform, and the uniform
                // kind keeps x alone.
                const CTransform uniform = {t.rotation, t.translation, t.scale.x};
                u8* to = m_target.transforms + slot * kTransformBytes;
                if (reinterpret_cast<uintptr_t>(to) % alignof(CTransform) == 0)
                    *reinterpret_cast<CTransform*>(to) = uniform;
                else
                    StoreTransform(to, uniform);
            }
            else
            {
                u8* to = m_target.transformnus + slot * kTransformNUBytes;
                if (reinterpret_cast<uintptr_t>(to) % alignof(CTransformRTS) == 0)
                    *reinterpret_cast<CTransformRTS*>(to) = t;
                else
                    StoreTransformNU(to, t);
            }
        }
        // A transform is stored whole even if the filter allows just some parts. If only rotation
        // is allowed, translation and scale are written too, but only the rotation bit is set, so
        // readers have to go by the masks. Bits are added and never cleared here; clearing them is
        // up to the caller.
        for (u32 m = 0; m < kPoseMaskCount; ++m)
            if ((allowed >> m & 1u) != 0)
                SetBit(m_target.masks[m], slot);
    }

    bool DecodeSymbol(u16 channel, u64 slot)
    {
        // A record holds flags, an offset into the frame and a 64-bit constant at byte 8. Without
        // the constant flag the value comes from the frame data: offset 24, frame 3 and a frame
        // size of 100 give byte 324. Symbols are not interpolated.
        const u8* record = ArrayData(m_clip + kClipSymbolChannels) + u64{channel} * kRawSymbolBytes;
        u64 value = LoadAt<u64>(record, 8);
        if ((LoadAt<u32>(record) & kRawConstant) == 0)
        {
            // Returning false tells Decode to leave the slot's validity bit alone.
            if (!m_symbolFrameOk)
                return false;
            value = LoadAt<u64>(m_data + LoadAt<u32>(record, 4) + u64{m_request.frame} * m_frameSize);
        }
        StoreAt(m_target.symbols + slot * kSymbolBytes, value);
        return true;
    }

    // ---- curves ----
    f32 Curve(u32 index, bool keys16)
    {
        // A curve is a range in the shared key table: its first key and its number of keys.
        const u8* range = m_vreals + u64{index} * kKeyRangeBytes;
        const u32 start = LoadAt<u32>(range);
        const u32 count = LoadAt<u32>(range, 4);
        // Cursors are indexed by curve number, so the caller's array needs an entry for each curve
        // of the clip. Without an array, one scratch cursor is shared by the curves; the values
        // come out the same, with longer scans.
        u16* cursor = m_request.cursors != nullptr ? &m_request.cursors[index] : &m_scratchCursor;
        if (keys16)
            return EvaluateCurveKey16(m_keys16 + u64{start} * kKey16Bytes, count,
                                      m_request.curveFrame, m_request.fraction, cursor);
        return EvaluateCurveKey32(m_keys32 + u64{start} * kKey32Bytes, count,
                                  m_request.curveFrame, m_request.fraction, cursor);
    }
    f32 Component(u32 index, bool constant, bool keys16)
    {
        // The same index field means a place in the constants table or a curve number, depending
        // on the flag.
        return constant ? LoadAt<f32>(m_constReals + 4 * u64{index}) : Curve(index, keys16);
    }

    // Evaluates the four rotation components together, taking the key count, the times and the
    // cursor from the x curve alone. The other three curves must therefore have the same number of
    // keys at the same times. The result may not be of unit length; CurveTransform normalises it.
    template <class K> CVector4 RotationCurves(const u32 (&index)[4])
    {
        const u8* keys = K::kBytes == kKey16Bytes ? m_keys16 : m_keys32;
        const u8* ranges = m_vreals;
        const u8* curve[4];
        for (u32 c = 0; c < 4; ++c)
            curve[c] = keys + u64{LoadAt<u32>(ranges + u64{index[c]} * kKeyRangeBytes)} * K::kBytes;
        const u32 count = LoadAt<u32>(ranges + u64{index[0]} * kKeyRangeBytes, 4);
        u16* cursor = m_request.cursors != nullptr ? &m_request.cursors[index[0]] : &m_scratchCursor;
        const u16 frame = m_request.curveFrame;
        f32 out[4];
        u32 at = 0;
        // Outside the key range the first or last key is held and the cursor reset, as for single
        // curves.
        if (frame >= K::Time(curve[0] + (count - 1) * K::kBytes) || frame < K::Time(curve[0]))
        {
            *cursor = 0;
            at = frame >= K::Time(curve[0] + (count - 1) * K::kBytes) ? count - 1 : 0;
            for (u32 c = 0; c < 4; ++c)
                out[c] = K::Value(curve[c] + at * K::kBytes);
            return {out[0], out[1], out[2], out[3]};
        }
        const u32 e = FindInterval<K>(curve[0], count, frame, *cursor);
        *cursor = static_cast<u16>(e);
        const u16 t0 = K::Time(curve[0] + e * K::kBytes);
        const u16 t1 = K::Time(curve[0] + (e + 1) * K::kBytes);
        // Over a span of one frame the fraction is itself the position between the keys, so the
        // two rotations are slerped and the tangents are not used. Longer spans evaluate each
        // component as a Hermite curve below.
        if (t1 - t0 == 1)
        {
            CVector4 q[2];
            for (u32 side = 0; side < 2; ++side)
            {
                const u64 k = (e + side) * K::kBytes;
                q[side] = {K::Value(curve[0] + k), K::Value(curve[1] + k), K::Value(curve[2] + k),
                           K::Value(curve[3] + k)};
            }
            CVector4 r;
            QuatSlerp(&r, m_request.fraction, q[0], q[1]);
            return r;
        }
        for (u32 c = 0; c < 4; ++c)
        {
            const u8* a = curve[c] + e * K::kBytes;
            const u8* b = a + K::kBytes;
            out[c] = EvaluateHermite(frame, m_request.fraction, t0, t1, K::Value(a), K::Value(b), K::Tangent(a),
                                     K::Tangent(b));
        }
        return {out[0], out[1], out[2], out[3]};
    }

    // Builds a transform from a source record of flags and ten 16-bit indexes. It serves both
    // transform types, since the record always describes three scales; Decode drops y and z for
    // the uniform type.
    CTransformRTS CurveTransform(u16 channel)
    {
        const u8* source = ArrayData(m_clip + kClipTransforms) + u64{channel} * kTransformSourceBytes;
        const u32 flags = LoadAt<u32>(source);
        const bool keys16 = (flags & kCurveKeys16) != 0;
        u32 index[10];
        for (u32 i = 0; i < 10; ++i)
            index[i] = LoadAt<u16>(source, kSourceIndexes + 2 * i);
        CTransformRTS t;
        t.translation.x = Component(index[kSourcePx], (flags & kSourceConstTx) != 0, keys16);
        // With the uniform flag the y and z entries are not looked up at all, so their indexes
        // need not be meaningful. The scale below follows the same rule.
        if ((flags & kSourceUniformTranslation) != 0)
            t.translation.y = t.translation.z = t.translation.x;
        else
        {
            t.translation.y = Component(index[kSourcePy], (flags & kSourceConstTy) != 0, keys16);
            t.translation.z = Component(index[kSourcePz], (flags & kSourceConstTz) != 0, keys16);
        }
        const u32 rotation[4] = {index[kSourceRx], index[kSourceRy], index[kSourceRz], index[kSourceRw]};
        // The rotation is constant only if every bit of kSourceConstRotation is set. With some
        // bits set, all four indexes are still taken as curve numbers.
        if ((flags & kSourceConstRotation) == kSourceConstRotation)
            t.rotation = {Component(rotation[0], true, false), Component(rotation[1], true, false),
                          Component(rotation[2], true, false), Component(rotation[3], true, false)};
        else
            t.rotation = keys16 ? RotationCurves<SKey16>(rotation) : RotationCurves<SKey32>(rotation);
        // Constant rotations pass through here as well, so a stored quaternion of zero length
        // becomes the identity.
        t.rotation = NormalizedRotation(t.rotation);
        t.scale.x = Component(index[kSourceSx], (flags & kSourceConstSx) != 0, keys16);
        if ((flags & kSourceUniformScale) != 0)
            t.scale.y = t.scale.z = t.scale.x;
        else
        {
            t.scale.y = Component(index[kSourceSy], (flags & kSourceConstSy) != 0, keys16);
            t.scale.z = Component(index[kSourceSz], (flags & kSourceConstSz) != 0, keys16);
        }
        return t;
    }

    // ---- raw frames ----
    const u8* RawFrame(u32 offset, u32 frame) const { return m_data + offset + u64{frame} * m_frameSize; }

    // Overwrites the stored parts of t from the frame at p: translation, rotation, then scaleCount floats.
    void ReadRawParts(const u8* p, u32 flags, u32 scaleCount, CTransformRTS* t) const
    {
        // A part that is not stored takes no bytes, so p moves on only past stored ones. With all
        // parts present the scale lies at byte 28; without rotation it lies at byte 12.
        if ((flags & kRawNoTranslation) == 0)
        {
            t->translation = LoadAt<CVector3>(p);
            p += 12;
        }
        if ((flags & kRawNoRotation) == 0)
        {
            t->rotation = LoadAt<CVector4>(p);
            p += 16;
        }
        if ((flags & kRawNoScale) == 0)
        {
            // The uniform type stores one float and sets just x; y and z keep the record's
            // constant, which does no harm because Decode reads x alone for that type.
            if (scaleCount == 1)
                t->scale.x = LoadAt<f32>(p);
            else
                t->scale = LoadAt<CVector3>(p);
        }
    }

    CTransformRTS RawTransform(u32 type, u16 channel) const
    {
        const bool nonUniform = type == kChannelTransformNU;
        const u8* record = nonUniform ? ArrayData(m_clip + kClipTransformNUChannels) + u64{channel} * kRawTransformNUBytes
                                      : ArrayData(m_clip + kClipTransformChannels) + u64{channel} * kRawTransformBytes;
        const u32 flags = LoadAt<u32>(record);
        const u32 offset = LoadAt<u32>(record, 4);
        // The record's constant transform fills both a and b first, and the stored parts then
        // overwrite it. A part missing from the frames is thus equal on both sides, and the blend
        // returns the constant.
        CTransformRTS a;
        if (nonUniform)
            a = LoadTransformNU(record + 8);
        else
        {
            const CTransform constant = LoadTransform(record + 8);
            a.rotation = constant.rotation;
            a.translation = constant.translation;
            a.scale = {constant.scale, constant.scale, constant.scale};
        }
        CTransformRTS b = a;
        const u32 scaleCount = nonUniform ? 3 : 1;
        ReadRawParts(RawFrame(offset, m_request.frame), flags, scaleCount, &a);
        // Stepped channels and requests without interpolation stop here, before the next frame is
        // touched; Run has not checked that frame when the mode rules out blending.
        if (!RawInterpolates(flags))
            return a;
        ReadRawParts(RawFrame(offset, m_request.nextFrame), flags, scaleCount, &b);
        const f32 x = m_request.fraction;
        CTransformRTS t;
        t.translation = Lerp3(a.translation, b.translation, x);
        t.scale = Lerp3(a.scale, b.scale, x);
        QuatSlerp(&t.rotation, x, a.rotation, b.rotation);
        return t;
    }

    f32 RawReal(u16 channel) const
    {
        // A record holds flags, an offset into the frame and, at byte 8, the constant used when
        // the channel does not vary.
        const u8* record = ArrayData(m_clip + kClipRealChannels) + u64{channel} * kRawRealBytes;
        const u32 flags = LoadAt<u32>(record);
        if ((flags & kRawConstant) != 0)
            return LoadAt<f32>(record, 8);
        const u32 offset = LoadAt<u32>(record, 4);
        const f32 a = LoadAt<f32>(RawFrame(offset, m_request.frame));
        if (!RawInterpolates(flags))
            return a;
        const f32 b = LoadAt<f32>(RawFrame(offset, m_request.nextFrame));
        const f32 x = m_request.fraction;
        return (1.0f - x) * a + x * b;
    }

    // ---- quantised streams ----
    // The values of components 0 .. count - 1 of a quantised record at frames f (out[0]) and n (out[1]).
    void QuantisedComponents(const u8* record, u32 count, bool uniformScale, f32 (*out)[9]) const
    {
        const u8* qdata = m_qdata;
        const u8* lists = ArrayData(m_clip + kClipQBlockLists);
        const u8* blocks = ArrayData(m_clip + kClipQBlocks);
        const u32 flags = LoadAt<u32>(record);
        // The read position in the byte data. It moves on by what each component really takes up,
        // so the components have to be walked in order.
        u64 position = LoadAt<u32>(record, 4);
        const u32 blockStart = LoadAt<u32>(record, 8);
        u32 blocked = 0;
        const u32 frames[2] = {m_request.frame, m_request.nextFrame};
        // Streams only, back to back: the common case without per-component tests.
        if ((flags & ((1u << (kQuantBlockedShift + count)) - 1)) == 0 && !uniformScale)
        {
            // Each stream has one byte per frame, so with 30 frames component 2 at frame 5 is at
            // position + 2 * 30 + 5 = 65.
            const u8* stream = qdata + position;
            for (u32 k = 0; k < count; ++k, stream += m_frameCount)
            {
                // After 12 bytes of header come count bases and then count deltas. With 7
                // components, the base of component k is at byte 12 + 4k and its delta at 40 + 4k.
                const f32 base = LoadAt<f32>(record, 12 + 4 * u64{k});
                const f32 delta = LoadAt<f32>(record, 12 + 4 * u64{count} + 4 * u64{k});
                out[0][k] = static_cast<f32>(stream[frames[0]]) * kByteScale * delta + base;
                out[1][k] = static_cast<f32>(stream[frames[1]]) * kByteScale * delta + base;
            }
            return;
        }
        for (u32 k = 0; k < count; ++k)
        {
            const f32 base = LoadAt<f32>(record, 12 + 4 * u64{k});
            const f32 delta = LoadAt<f32>(record, 12 + 4 * u64{count} + 4 * u64{k});
            // Under uniform scale, components 7 and 8 repeat component 6, which has already been
            // decoded, and use neither stream bytes nor a block list.
            if (uniformScale && k >= 7)
            {
                out[0][k] = out[0][6];
                out[1][k] = out[1][6];
                continue;
            }
            if ((flags & (1u << (kQuantBlockedShift + k))) != 0)
            {
                // Block lists exist only for blocked components, so they are counted by blocked
                // and not by k: if components 1 and 4 are blocked, they use lists 0 and 1 of the
                // record.
                const u8* list = lists + u64{blockStart + blocked++} * kQBlockListBytes;
                const u32 blockSize = LoadAt<u32>(list, 0);
                const u32 firstBlock = LoadAt<u32>(list, 4);
                for (u32 side = 0; side < 2; ++side)
                {
                    // Frames are grouped into blocks of blockSize, which has to be above zero:
                    // with size 16, frame 37 is byte 5 of block 2. A negative entry means the
                    // whole block has one value, kept in its low 8 bits, so -56 stands for byte
                    // 200. Otherwise the entry is the block's offset from position.
                    const i32 entry = LoadAt<i32>(blocks + 4 * (u64{firstBlock} + frames[side] / blockSize));
                    const u8 byte = entry < 0 ? static_cast<u8>(entry & 0xFF)
                                              : qdata[position + static_cast<u64>(entry) + frames[side] % blockSize];
                    out[side][k] = static_cast<f32>(byte) * kByteScale * delta + base;
                }
                // The space used is stored in the list, because blocks of one value take no bytes
                // and the size cannot be worked out from the frame count.
                position += LoadAt<u32>(list, 8);
            }
            else if ((flags & (1u << k)) != 0)
                out[0][k] = out[1][k] = base;
            else
            {
                for (u32 side = 0; side < 2; ++side)
                    out[side][k] = static_cast<f32>(qdata[position + frames[side]]) * kByteScale * delta + base;
                // Only components with a stream advance the position; a constant component takes
                // its base and leaves the position where it is.
                position += m_frameCount;
            }
        }
    }

    // Restores the w that was left out of a unit quaternion, always as zero or above: (0.6, 0, 0)
    // gives w = 0.8. If rounding has made the three parts longer than 1, they are scaled back to
    // unit length with w = 0, so (0, 0, 1.25) becomes (0, 0, 1, 0).
    static CVector4 CompleteRotation(f32 x, f32 y, f32 z)
    {
        const f32 s = x * x + y * y + z * z;
        if (s <= 1.0f)
            return {x, y, z, std::sqrt(1.0f - s)};
        const f32 k = 1.0f / std::sqrt(s);
        return {x * k, y * k, z * k, 0.0f};
    }

    CTransformRTS QuantisedTransform(u32 type, u16 channel) const
    {
        const bool nonUniform = type == kChannelTransformNU;
        const u8* record = nonUniform ? ArrayData(m_clip + kClipQNUTransforms) + u64{channel} * kQNUTransformBytes
                                      : ArrayData(m_clip + kClipQTransforms) + u64{channel} * kQTransformBytes;
        // Row 0 is the current frame and row 1 the next. Columns 0 to 2 are the rotation's x, y
        // and z, 3 to 5 the translation and 6 to 8 the scale, of which the uniform type fills just
        // column 6.
        f32 v[2][9] = {};
        const bool uniform = nonUniform && (LoadAt<u32>(record) & kQuantUniformScale) != 0;
        QuantisedComponents(record, nonUniform ? 9 : 7, uniform, v);
        const f32 x = m_request.fraction;
        CTransformRTS t;
        // The w components are restored before the slerp, as it needs two complete rotations.
        QuatSlerp(&t.rotation, x, CompleteRotation(v[0][0], v[0][1], v[0][2]), CompleteRotation(v[1][0], v[1][1], v[1][2]));
        t.translation = Lerp3({v[0][3], v[0][4], v[0][5]}, {v[1][3], v[1][4], v[1][5]}, x);
        if (nonUniform)
            t.scale = Lerp3({v[0][6], v[0][7], v[0][8]}, {v[1][6], v[1][7], v[1][8]}, x);
        else
        {
            const f32 s = (1.0f - x) * v[0][6] + x * v[1][6];
            t.scale = {s, s, s};
        }
        return t;
    }

    f32 QuantisedReal(u16 channel) const
    {
        f32 v[2][9] = {};
        // A real is a quantised record with a single component, so it shares the stream and block
        // reading with the transforms and uses column 0 only.
        QuantisedComponents(ArrayData(m_clip + kClipQReals) + u64{channel} * kQRealBytes, 1, false, v);
        const f32 x = m_request.fraction;
        return (1.0f - x) * v[0][0] + x * v[1][0];
    }

    f32 DecodeReal(u16 channel)
    {
        if (m_encoding == kRaw)
            return RawReal(channel);
        if (m_encoding == kQuantised)
            return QuantisedReal(channel);
        const u8* record = ArrayData(m_clip + kClipChannels) + u64{channel} * kCurveChannelBytes;
        const u32 flags = LoadAt<u32>(record);
        return Component(LoadAt<u16>(record, 4), (flags & kCurveConstant) != 0, (flags & kCurveKeys16) != 0);
    }

    CTransformRTS DecodeTransform(u32 type, u16 channel)
    {
        if (m_encoding == kRaw)
            return RawTransform(type, channel);
        if (m_encoding == kQuantised)
            return QuantisedTransform(type, channel);
        return CurveTransform(channel);
    }

    // Both are references to the caller's objects, which suits a sampler that lives for the length
    // of one SampleClip call.
    const SClipSampleRequest& m_request;
    const SPoseTarget& m_target;
    const u8* m_clip;
    const u8* m_data = nullptr;
    const u8* m_vreals = nullptr;
    const u8* m_keys16 = nullptr;
    const u8* m_keys32 = nullptr;
    const u8* m_constReals = nullptr;
    const u8* m_qdata = nullptr;
    u32 m_frameCount = 0;
    u32 m_frameSize = 0;
    EEncoding m_encoding = kRaw;
    bool m_filtered = false;
    // Both frame flags start out false and are set by Run, so Decode must not be called before Run
    // has got that far.
    bool m_framesOk = false;
    bool m_symbolFrameOk = false;
    // Stands in for the caller's cursors when there are none. It is shared by different curves,
    // which works because FindInterval checks the times wherever it starts.
    u16 m_scratchCursor = 0;
};
} // namespace

// Expands a 16-bit float by moving bits. The shift brings exponent and mantissa to their f32
// places but leaves the sign at bit 28.
f32 DecodeHalf(u16 half)
{
    const u32 v = static_cast<u32>(half) << 13;
    // Adding 0x70000000 carries the sign from bit 28 to bit 31, and the mask clears the bits in
    // between. Adding 0x38000000 raises the exponent by 112, the difference of the two biases (127
    // - 15); zero is left out so that it stays zero and keeps its sign. For 0x3C00 the steps give
    // 0x07800000, then 0x3F800000, which is 1. Other exponents get no special treatment, so 0x7C00
    // gives 65536.
    const u32 bits = ((v + 0x70000000u) & 0x8FFFFFFFu) + ((half & 0x7FFFu) != 0 ? 0x38000000u : 0u);
    f32 value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

f32 EvaluateCurveKey16(const u8* keys, u32 count, u16 frame, f32 fraction, u16* cursor)
{
    return EvaluateCurve<SKey16>(keys, count, frame, fraction, cursor);
}

f32 EvaluateCurveKey32(const u8* keys, u32 count, u16 frame, f32 fraction, u16* cursor)
{
    return EvaluateCurve<SKey32>(keys, count, frame, fraction, cursor);
}

// Entry point for one clip and one target. A null clip leaves the target as it is, and the target
// is not cleared first, so what an earlier call stored and marked stays in the slots this clip
// does not drive.
void SampleClip(const SClipSampleRequest& request, const SPoseTarget& target)
{
    if (request.clip == nullptr)
        return;
    CClipSampler sampler(request, target);
    sampler.Run();
}
} // namespace NZyrEngine
