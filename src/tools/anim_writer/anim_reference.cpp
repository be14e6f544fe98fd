/*
 * Computes the expected pose of a clip in double precision, reading the SClip description instead
 * of its written image. ReferenceSample walks the usage groups of one rig to match pose slots with
 * channels, then decodes each channel as curves, quantised bytes or raw frames according to the
 * clip flags. The curve path looks up r.curveFrame, the other two read r.frame and r.nextFrame,
 * and r.fraction is the position in between. Nothing is kept between calls. Indices and offsets in
 * the clip are followed without range checks, apart from the rig index, so the description has to
 * be consistent.
 */
#include "tools/anim_writer/anim_reference.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine::NAnimWriter
{
namespace
{
using TQuat = std::array<f64, 4>;

// Interpolates along the arc with the angle taken from atan2(s, d). With orthogonal inputs and t =
// 0.5, d is 0, s is 1 and the angle is pi/2, so both weights are sin(pi/4), about 0.707.
TQuat Slerp(const TQuat& a, const TQuat& b, f64 t)
{
    f64 d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    // q and -q are the same rotation, so a negative dot product flips b's weight to take the
    // shorter arc.
    const f64 sign = d < 0.0 ? -1.0 : 1.0;
    d = std::fabs(d);
    // Rounding can push d slightly above 1; fabs keeps the square root from turning that into a
    // NaN.
    const f64 s = std::sqrt(std::fabs(1.0 - d * d));
    // Nearly equal (or opposite) inputs make s vanish, and both weights divide by s, so a is
    // returned whatever t is.
    if (s < std::ldexp(1.0, -21))
        return a;
    const f64 angle = std::atan2(s, d);
    const f64 ka = std::sin((1.0 - t) * angle) / s;
    const f64 kb = sign * std::sin(t * angle) / s;
    return {ka * a[0] + kb * b[0], ka * a[1] + kb * b[1], ka * a[2] + kb * b[2], ka * a[3] + kb * b[3]};
}

// Scales q to unit length. A quaternion of almost zero length has no direction to keep and becomes
// the identity.
TQuat Normalised(const TQuat& q)
{
    const f64 n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (n < 1e-15)
        return {0, 0, 0, 1};
    return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

f64 Hermite(f64 frame, f64 fraction, f64 t0, f64 t1, f64 y0, f64 y1, f64 m0, f64 m1)
{
    const f64 d = t1 - t0;
    // The position inside the key interval, from 0 to 1: keys at 10 and 14, frame 11 and fraction
    // 0.5 give (1 + 0.5) / 4 = 0.375.
    const f64 t = (frame - t0 + fraction) / d;
    // Tangents are slopes per frame, so each is multiplied by the interval length d to suit the 0
    // to 1 parameter.
    return (2 * t * t * t - 3 * t * t + 1) * y0 + (t * t * t - 2 * t * t + t) * d * m0 + (3 * t * t - 2 * t * t * t) * y1 +
           (t * t * t - t * t) * d * m1;
}

// A key as doubles.
struct SKeyD
{
    f64 value;
    f64 tangent;
    u32 time;
};

// Expands one curve. vreals[index] gives the start and count of its run in the key pool that
// keys16 selects, and half floats are widened here so that later code handles one key type.
std::vector<SKeyD> CurveKeys(const SClip& c, u32 index, bool keys16)
{
    std::vector<SKeyD> keys;
    const auto [start, count] = c.vreals[index];
    for (u32 k = start; k < start + count; ++k)
    {
        if (keys16)
            keys.push_back({HalfValue(c.keys16[k].value), HalfValue(c.keys16[k].tangent), c.keys16[k].time});
        else
            keys.push_back({c.keys32[k].value, c.keys32[k].tangent, c.keys32[k].time});
    }
    return keys;
}

// The interval index e with time[e] <= frame < time[e + 1], or -1 before the first key, -2 at or after the last.
int Interval(const std::vector<SKeyD>& keys, u32 frame)
{
    // Testing the end first means a single-key curve gives -2 from its time on and -1 before it,
    // and callers hold the only key in both cases. The curve needs at least one key, as back() and
    // front() are taken unconditionally.
    if (frame >= keys.back().time)
        return -2;
    if (frame < keys.front().time)
        return -1;
    for (size_t e = 0; e + 1 < keys.size(); ++e)
        if (keys[e].time <= frame && frame < keys[e + 1].time)
            return static_cast<int>(e);
    return -1;
}

// Evaluates one curve, holding the first key's value before the curve starts and the last one's
// from its time on. The fraction has no effect in those held ranges.
f64 CurveValue(const SClip& c, u32 index, bool keys16, const SReferenceRequest& r)
{
    const std::vector<SKeyD> keys = CurveKeys(c, index, keys16);
    const int e = Interval(keys, r.curveFrame);
    if (e == -2)
        return keys.back().value;
    if (e == -1)
        return keys.front().value;
    const SKeyD& a = keys[static_cast<size_t>(e)];
    const SKeyD& b = keys[static_cast<size_t>(e) + 1];
    return Hermite(r.curveFrame, r.fraction, a.time, b.time, a.value, b.value, a.tangent, b.tangent);
}

// The same index addresses constReals or vreals depending on the constant flag, so flag and index
// must be changed together.
f64 Component(const SClip& c, u32 index, bool constant, bool keys16, const SReferenceRequest& r)
{
    return constant ? c.constReals[index] : CurveValue(c, index, keys16, r);
}

// Builds rotation, translation and scale in the 10-value order from indices stored as translation,
// rotation, scale. That is why index[0] lands in out[4] and index[3] in out[0].
std::array<f64, 10> CurveTransform(const SClip& c, u32 channel, const SReferenceRequest& r)
{
    const STransformSource& s = c.transforms[channel];
    const u32 f = s.flags;
    const bool k16 = (f & 0x8000) != 0;
    std::array<f64, 10> out = {};
    out[4] = Component(c, s.index[0], (f & 1) != 0, k16, r);
    // Flag 0x400 copies the x translation to y and z, so index[1] and index[2] are not looked at
    // then; 0x800 does the same for scale further down.
    out[5] = (f & 0x400) ? out[4] : Component(c, s.index[1], (f & 2) != 0, k16, r);
    out[6] = (f & 0x400) ? out[4] : Component(c, s.index[2], (f & 4) != 0, k16, r);
    TQuat q;
    // The rotation is constant only when all four bits are set. With just some of them set, all
    // four components are read as curves.
    if ((f & 0x78) == 0x78)
        q = {c.constReals[s.index[3]], c.constReals[s.index[4]], c.constReals[s.index[5]], c.constReals[s.index[6]]};
    else
    {
        std::vector<SKeyD> curves[4];
        for (int i = 0; i < 4; ++i)
            curves[i] = CurveKeys(c, s.index[3 + i], k16);
        // The interval found in the first rotation curve is applied to all four, so the four must
        // have the same number of keys at the same times.
        const int e = Interval(curves[0], r.curveFrame);
        if (e < 0)
        {
            for (int i = 0; i < 4; ++i)
                q[i] = e == -2 ? curves[i][curves[0].size() - 1].value : curves[i][0].value;
        }
        else
        {
            const size_t a = static_cast<size_t>(e);
            const u32 t0 = curves[0][a].time;
            const u32 t1 = curves[0][a + 1].time;
            // Keys one frame apart are slerped and their tangents ignored. The curve frame then
            // equals t0, so r.fraction is already the position in the interval.
            if (t1 - t0 == 1)
                q = Slerp({curves[0][a].value, curves[1][a].value, curves[2][a].value, curves[3][a].value},
                          {curves[0][a + 1].value, curves[1][a + 1].value, curves[2][a + 1].value,
                           curves[3][a + 1].value},
                          r.fraction);
            else
                for (int i = 0; i < 4; ++i)
                    q[i] = Hermite(r.curveFrame, r.fraction, t0, t1, curves[i][a].value, curves[i][a + 1].value,
                                   curves[i][a].tangent, curves[i][a + 1].tangent);
        }
    }
    // Hermite interpolation of each component on its own does not preserve unit length, so the
    // result is normalised; constant and held rotations pass through here too.
    q = Normalised(q);
    for (int i = 0; i < 4; ++i)
        out[i] = q[i];
    out[7] = Component(c, s.index[7], (f & 0x80) != 0, k16, r);
    out[8] = (f & 0x800) ? out[7] : Component(c, s.index[8], (f & 0x100) != 0, k16, r);
    out[9] = (f & 0x800) ? out[7] : Component(c, s.index[9], (f & 0x200) != 0, k16, r);
    return out;
}

f32 FloatAt(const std::string& bytes, size_t at)
{
    // Copied with memcpy because the offset need not be aligned for a float. The caller must leave
    // four bytes available at that position.
    f32 v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Rotation x, y, z, w, translation, scale (1 or 3) as the 10-value form, from the stored order (translation,
// rotation, scale) of the parts present.
void RawParts(const SClip& c, u32 offset, u32 frame, u32 flags, int scales, std::array<f64, 10>* t)
{
    // The frame is widened before the multiplication so that a large frame offset does not wrap at
    // 32 bits.
    size_t at = offset + size_t{frame} * c.frameSize;
    // A set bit (4, 8 or 0x10) means the part is not stored in the frame: its values in t are left
    // alone and the read position does not advance. With flags 4 the rotation starts at the offset
    // itself; with flags 0 and one scale, 12 + 16 + 4 = 32 bytes are read.
    if ((flags & 4) == 0)
    {
        for (int i = 0; i < 3; ++i, at += 4)
            (*t)[4 + i] = FloatAt(c.data, at);
    }
    if ((flags & 8) == 0)
    {
        for (int i = 0; i < 4; ++i, at += 4)
            (*t)[i] = FloatAt(c.data, at);
    }
    if ((flags & 0x10) == 0)
    {
        for (int i = 0; i < scales; ++i, at += 4)
            (*t)[7 + i] = FloatAt(c.data, at);
        if (scales == 1)
            (*t)[8] = (*t)[9] = (*t)[7];
    }
}

// Slerps the rotation and interpolates translation and scale linearly, with x = 0 giving a and x =
// 1 giving b.
std::array<f64, 10> Blend(const std::array<f64, 10>& a, const std::array<f64, 10>& b, f64 x)
{
    std::array<f64, 10> out;
    const TQuat q = Slerp({a[0], a[1], a[2], a[3]}, {b[0], b[1], b[2], b[3]}, x);
    for (int i = 0; i < 4; ++i)
        out[i] = q[i];
    for (int i = 4; i < 10; ++i)
        out[i] = (1 - x) * a[i] + x * b[i];
    return out;
}

std::array<f64, 10> RawTransform(const SClip& c, const SRawTransform& t, bool nonUniform, const SReferenceRequest& r)
{
    // The constants go in first and RawParts overwrites only the stored parts, so the others keep
    // them on both sides of the blend. The constant vector needs 8 values, or 10 when nonUniform.
    std::array<f64, 10> a = {};
    for (int i = 0; i < 7; ++i)
        a[i] = t.constant[i];
    a[7] = t.constant[7];
    a[8] = nonUniform ? t.constant[8] : t.constant[7];
    a[9] = nonUniform ? t.constant[9] : t.constant[7];
    std::array<f64, 10> b = a;
    RawParts(c, t.offset, r.frame, t.flags, nonUniform ? 3 : 1, &a);
    // Blending needs mode 1, two different frames and flag 1 clear; otherwise the pose at r.frame
    // is held.
    if (!(r.mode == 1 && r.nextFrame != r.frame && (t.flags & 1) == 0))
        return a;
    RawParts(c, t.offset, r.nextFrame, t.flags, nonUniform ? 3 : 1, &b);
    return Blend(a, b, r.fraction);
}

// Component k of a quantised record at frame p.
f64 QuantValue(const SClip& c, const SQuantised& q, int components, int k, u32 p)
{
    // Component streams follow one another from q.offset, so the sizes of those before k are added
    // up. A blocked stream (bit 9 + i) takes its list's blockMem, a constant one (bit i) nothing,
    // and a plain one a byte per frame. With a blocked first component of blockMem 12 and a
    // constant second, the third starts at offset + 12.
    size_t position = q.offset;
    u32 blocked = 0;
    for (int i = 0; i < k; ++i)
    {
        if (components == 9 && i >= 7 && (q.flags & 0x40000) != 0)
            continue;
        if (q.flags & (1u << (9 + i)))
            position += c.qblockLists[q.blockStart + blocked++].blockMem;
        else if ((q.flags & (1u << i)) == 0)
            position += c.frameCount;
    }
    u8 byte;
    if (q.flags & (1u << (9 + k)))
    {
        const SBlockList& l = c.qblockLists[q.blockStart + blocked];
        // A negative entry is a block holding one value throughout, in its low eight bits: -56
        // means byte 200. Other entries are the block's position within the component's stream.
        // With blocks of 8 frames, frame 19 is byte 3 of block 2.
        const i32 b = c.qblocks[l.firstBlock + p / l.blockSize];
        byte = b < 0 ? static_cast<u8>(b & 0xFF) : static_cast<u8>(c.qdata[position + size_t(b) + p % l.blockSize]);
    }
    else if (q.flags & (1u << k))
        return q.base[size_t(k)];
    else
        byte = static_cast<u8>(c.qdata[position + p]);
    // Byte 0 gives the base, 255 gives base + delta, and 51 gives base + 0.2 * delta.
    return byte / 255.0 * q.delta[size_t(k)] + q.base[size_t(k)];
}

// Decodes both frames in full and then blends them. Neither r.mode nor equality of the frames is
// tested, so holding a pose takes equal frames or a fraction of 0.
std::array<f64, 10> QuantTransform(const SClip& c, const SQuantised& q, bool nonUniform, const SReferenceRequest& r)
{
    const int n = nonUniform ? 9 : 7;
    std::array<f64, 10> side[2];
    const u32 frames[2] = {r.frame, r.nextFrame};
    for (int s = 0; s < 2; ++s)
    {
        f64 v[9] = {};
        // With flag 0x40000 the y and z scales reuse v[6], which works because the components are
        // filled in ascending order.
        for (int k = 0; k < n; ++k)
            v[k] = (nonUniform && k >= 7 && (q.flags & 0x40000)) ? v[6] : QuantValue(c, q, n, k, frames[s]);
        // Only x, y and z are stored, and w is rebuilt as the non-negative root: x = 0.6 with y =
        // z = 0 gives w = 0.8. If the sum exceeds 1 there is no real root, so the vector is
        // rescaled to unit length with w = 0.
        const f64 sum = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        if (sum <= 1.0)
            side[s] = {v[0], v[1], v[2], std::sqrt(1.0 - sum)};
        else
        {
            const f64 k = 1.0 / std::sqrt(sum);
            side[s] = {v[0] * k, v[1] * k, v[2] * k, 0.0};
        }
        side[s][4] = v[3];
        side[s][5] = v[4];
        side[s][6] = v[5];
        side[s][7] = v[6];
        side[s][8] = nonUniform ? v[7] : v[6];
        side[s][9] = nonUniform ? v[8] : v[6];
    }
    return Blend(side[0], side[1], r.fraction);
}
} // namespace

// Normal numbers are (1024 + fraction) * 2^(exponent - 25): 0x3C00 has exponent 15 and fraction 0,
// giving 1024 / 1024 = 1. Exponent 0 has no implicit leading bit and counts steps of 2^-24.
f64 HalfValue(u16 half)
{
    const int exponent = (half >> 10) & 0x1F;
    const int fraction = half & 0x3FF;
    const f64 sign = (half & 0x8000) ? -1.0 : 1.0;
    if (exponent == 0)
        return sign * std::ldexp(fraction, -24);
    return sign * std::ldexp(1024 + fraction, exponent - 25);
}

SReferencePose ReferenceSample(const SClip& c, const SReferenceRequest& r, size_t reals, size_t transforms,
                               size_t transformNUs, size_t symbols)
{
    SReferencePose pose;
    pose.reals.resize(reals);
    pose.transforms.resize(transforms);
    pose.transformNUs.resize(transformNUs);
    pose.symbols.resize(symbols);
    // Slots that no channel reaches keep a false flag, which lets a caller tell an untouched slot
    // from one sampled as zero.
    pose.realWritten.assign(reals, false);
    pose.transformWritten.assign(transforms, false);
    pose.transformNUWritten.assign(transformNUs, false);
    pose.symbolWritten.assign(symbols, false);
    const bool curves = (c.flags & 4) != 0;
    // The curve flag wins if both encoding flags are set; with neither, the clip is read as raw
    // frames.
    const bool quantised = !curves && (c.flags & 8) != 0;
    // An out-of-range rig throws std::out_of_range.
    const SClipRig& rig = c.rigs.at(r.rig);
    // The types are 0 for reals, 1 for transforms, 2 for non-uniform transforms and 3 for symbols,
    // each with slots counted from 0.
    for (u32 type = 0; type < 4; ++type)
    {
        size_t slot = 0;
        for (u32 g = rig.first[type]; g < rig.first[type] + rig.count[type]; ++g)
        {
            const SUsageGroup& group = c.usageGroups[g];
            for (u32 j = 0; j < group.count; ++j, ++slot)
            {
                const u16 ch = c.chnlIndices[group.first + j];
                // 0xFFFF marks a gap: nothing is written, but the loop still advances slot, so
                // later channels stay aligned.
                if (ch == 0xFFFF)
                    continue;
                if (type == 0 && slot < reals)
                {
                    f64 v;
                    if (curves)
                        v = Component(c, c.channels[ch].index, (c.channels[ch].flags & 0x20000) != 0,
                                      (c.channels[ch].flags & 0x8000) != 0, r);
                    else if (quantised)
                        v = (1 - r.fraction) * QuantValue(c, c.qreals[ch], 1, 0, r.frame) +
                            r.fraction * QuantValue(c, c.qreals[ch], 1, 0, r.nextFrame);
                    else
                    {
                        const SRawReal& rr = c.realChannels[ch];
                        // Flag 2 means the constant is the value and no frame data is read; flag 1
                        // keeps the value from being blended.
                        if (rr.flags & 2)
                            v = rr.constant;
                        else
                        {
                            v = FloatAt(c.data, rr.offset + size_t{r.frame} * c.frameSize);
                            if (r.mode == 1 && r.nextFrame != r.frame && (rr.flags & 1) == 0)
                                v = (1 - r.fraction) * v +
                                    r.fraction * FloatAt(c.data, rr.offset + size_t{r.nextFrame} * c.frameSize);
                        }
                    }
                    pose.reals[slot] = v;
                    pose.realWritten[slot] = true;
                }
                else if ((type == 1 && slot < transforms) || (type == 2 && slot < transformNUs))
                {
                    const bool nu = type == 2;
                    std::array<f64, 10> t;
                    if (curves)
                        t = CurveTransform(c, ch, r);
                    else if (quantised)
                        t = QuantTransform(c, nu ? c.qnuTransforms[ch] : c.qtransforms[ch], nu, r);
                    else
                        t = RawTransform(c, nu ? c.transformNUChannels[ch] : c.transformChannels[ch], nu, r);
                    if (nu)
                    {
                        pose.transformNUs[slot] = t;
                        pose.transformNUWritten[slot] = true;
                    }
                    else
                    {
                        // A uniform transform keeps eight values; the decoders' y and z scales
                        // merely repeat x.
                        for (int i = 0; i < 8; ++i)
                            pose.transforms[slot][size_t(i)] = t[size_t(i)];
                        pose.transformWritten[slot] = true;
                    }
                }
                else if (type == 3 && slot < symbols)
                {
                    const SRawSymbol& s = c.symbolChannels[ch];
                    u64 v = s.constant;
                    // Symbols come from the constant or the raw frame data in all three encodings,
                    // and always from r.frame, since identifiers cannot be blended.
                    if ((s.flags & 2) == 0)
                        std::memcpy(&v, c.data.data() + s.offset + size_t{r.frame} * c.frameSize, 8);
                    pose.symbols[slot] = v;
                    pose.symbolWritten[slot] = true;
                }
            }
            // The pose can have extra slots after a group, by usage. A group of 3 starting at slot
            // 0 with a skip of 1 puts the next group at slot 4.
            slot += r.skips[group.usage];
        }
    }
    return pose;
}
} // namespace NZyrEngine::NAnimWriter
