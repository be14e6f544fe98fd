/*
 * Fills volume matrices that say how loudly each input channel plays on each output channel, as a
 * fixed downmix or as a pan across a left-right and front-rear plane. Both paths settle the layout
 * kinds, clear the matrix, add gains speaker by speaker and finish with the LFE row. For
 * multichannel input the panner works out gains for a set of virtual speakers and folds them
 * through the same table as the downmix. Speakers are handled as mask bits and become columns only
 * when a gain is added. A separate group of functions converts speaker angles between degrees and
 * integer units.
 */
#include "engine/soundengine/lowerengine/downmix.h"

#include "engine/soundengine/lowerengine/mix_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kHalfRoot2 = 0.70710677f;
using namespace AuSpeakerBits;
// Gains per speaker bit (0-10).
using SpeakerGains = f32[11];

u32 MaskNoLfe(AuChannelLayout layout) { return AuLayoutMask(layout) & ~kAuSpeakerLfe; }
// Channels without the LFE. The test on c keeps an empty layout at 0 instead of wrapping to a huge
// unsigned count.
u32 WorkingCount(AuChannelLayout layout)
{
    const u32 c = AuLayoutChannels(layout);
    return AuLayoutHasLfe(layout) && c ? c - 1 : c;
}
bool Has(u32 mask, u32 bit) { return (mask >> bit) & 1u; }

// Gains accumulate, so several speakers may fold into one column, which is why rows must be
// cleared first. A speaker the output lacks is dropped without an error.
void Add(f32* row, AuChannelLayout out, u32 bit, f32 gain)
{
    const i32 o = AuSpeakerOutputIndex(out, bit);
    if (o >= 0)
        row[o] += gain;
}

// Adds gain x the downmix-table row of input speaker inBit for the output set (out's mask & 0x737) into row.
void AddTableRow(f32* row, AuChannelLayout out, u32 inBit, f32 gain)
{
    // Dropping the bits outside 0x737 lets an output with extra speakers from bit 11 up still
    // match one of the cases.
    const u32 set = MaskNoLfe(out) & 0x737;
    const f32 h = kHalfRoot2 * gain;
    auto frontPair = [&](f32 g) {
        Add(row, out, kFL, g);
        Add(row, out, kFR, g);
    };
    switch (set)
    {
    case 0x4:
    {
        const f32 g = inBit == kFC ? 1.0f : (inBit <= kFR ? kHalfRoot2 : 0.5f);
        Add(row, out, kFC, g * gain);
        break;
    }
    case 0x3:
    case 0x7:
    {
        // Without a centre speaker, a centre input goes to both fronts at 0.7071 each, which keeps
        // its power: 0.5 + 0.5 = 1.
        const bool centre = set == 0x7;
        switch (inBit)
        {
        case kFL: Add(row, out, kFL, gain); break;
        case kFR: Add(row, out, kFR, gain); break;
        case kFC: centre ? Add(row, out, kFC, gain) : frontPair(h); break;
        case kBL: case kSL: Add(row, out, kFL, h); break;
        case kBR: case kSR: Add(row, out, kFR, h); break;
        case kBC: centre ? Add(row, out, kFC, h) : frontPair(h); break;
        default: break;
        }
        break;
    }
    case 0x603:
    case 0x607:
    case 0x633:
    case 0x637:
    {
        const bool centre = Has(set, kFC);
        const bool back = Has(set, kBL);
        switch (inBit)
        {
        case kFL: Add(row, out, kFL, gain); break;
        case kFR: Add(row, out, kFR, gain); break;
        case kFC: centre ? Add(row, out, kFC, gain) : frontPair(h); break;
        // With no back pair in the output, a back speaker moves to the side at full gain and adds
        // to whatever a side input puts there.
        case kBL: Add(row, out, back ? kBL : kSL, gain); break;
        case kBR: Add(row, out, back ? kBR : kSR, gain); break;
        case kSL: Add(row, out, kSL, gain); break;
        case kSR: Add(row, out, kSR, gain); break;
        case kBC:
            if (set == 0x607)
            {
                Add(row, out, kFC, h);
                Add(row, out, kSL, gain);
            }
            else if (centre)
                Add(row, out, kFC, h);
            else
                frontPair(h);
            break;
        default: break;
        }
        break;
    }
    // Other sets leave the row silent. A quad output with only a back pair (0x33) lands here
    // unless NormalizeRearPair has turned it into 0x603 first.
    default:
        break;
    }
}

void ZeroMatrix(AuChannelLayout in, AuChannelLayout out, f32* matrix)
{
    // Covers the LFE row and the padding columns too, so the caller's buffer must hold input
    // channels times the padded row length.
    std::memset(matrix, 0, sizeof(f32) * AuLayoutChannels(in) * AuMatrixRowFloats(out));
}

void Identity(AuChannelLayout in, AuChannelLayout out, f32* matrix)
{
    ZeroMatrix(in, out, matrix);
    const u32 rowFloats = AuMatrixRowFloats(out);
    // With unequal counts, surplus inputs stay silent and surplus outputs receive nothing.
    const u32 n = std::min(AuLayoutChannels(in), AuLayoutChannels(out));
    for (u32 i = 0; i < n; ++i)
        matrix[i * rowFloats + i] = 1.0f;
}

// The kinds' rules before any speaker rule: different kinds are silence, anonymous layouts the identity, other kinds
// leave the matrix alone. True when both layouts are standard speakers and the speaker rules apply.
bool StandardKinds(AuChannelLayout in, AuChannelLayout out, f32* matrix)
{
    if (AuLayoutKind(in) != AuLayoutKind(out))
    {
        ZeroMatrix(in, out, matrix);
        return false;
    }
    if (AuLayoutKind(in) == 0)
    {
        Identity(in, out, matrix);
        return false;
    }
    return AuLayoutKind(in) == kAuLayoutKindStandard;
}

// Rows of the input's speakers from bit 11 up, after the ear-level rows: each to the same speaker.
void ExtraSpeakerRows(AuChannelLayout in, AuChannelLayout out, u32 firstRow, f32* matrix)
{
    const u32 rowFloats = AuMatrixRowFloats(out);
    u32 row = firstRow;
    // The row bound matters when the mask names more speakers than the layout has channels: it
    // keeps writes off the LFE row and inside the matrix.
    for (u32 bit = 11; bit < 20 && row < WorkingCount(in); ++bit)
    {
        if (!Has(AuLayoutMask(in), bit))
            continue;
        Add(matrix + row * rowFloats, out, bit, 1.0f);
        ++row;
    }
}

// The LFE is the last row and last column whatever its mask bit, and its row is rewritten from
// zero. If the output has no LFE, the channel is silent and is not folded into other speakers.
void LfeRule(AuChannelLayout in, AuChannelLayout out, f32* matrix)
{
    if (!AuLayoutHasLfe(in) || AuLayoutChannels(in) == 0)
        return;
    const u32 rowFloats = AuMatrixRowFloats(out);
    f32* row = matrix + (AuLayoutChannels(in) - 1) * rowFloats;
    std::memset(row, 0, sizeof(f32) * rowFloats);
    if (AuLayoutHasLfe(out) && AuLayoutChannels(out))
        row[AuLayoutChannels(out) - 1] = 1.0f;
}

// Left-right split of the front with a centre percentage: r to the right, k to the centre, the rest to the left.
void CentreSplit(f32 a, f32 c, f32& r, f32& k)
{
    // The results are power shares adding up to 1 with the left's 1 - r - k. With c = 1 and a =
    // 0.75, r = 0.5 and k = 0.5, leaving the left 0; with c = 0 the centre gets nothing and r = a.
    // Both branches agree at a = 0.5.
    if (a > 0.5f)
    {
        r = (a - 1.0f) * c + a;
        k = (1.0f - a) * 2.0f * c;
    }
    else
    {
        r = (1.0f - c) * a;
        k = 2.0f * c * a;
    }
}

// Turns a power share into a gain. Shares such as 1 - r - k can round to just below zero, where a
// plain square root would give NaN.
f32 Root(f32 v) { return std::sqrt(v > 0.0f ? v : 0.0f); }

// The mono speaker laws of the 2-D panner, as gains per speaker bit; a = x, b = y, c = centre percentage.
void Law3(f32 a, f32 c, SpeakerGains& g)
{
    f32 r, k;
    CentreSplit(a, c, r, k);
    g[kFL] = Root(1.0f - r - k);
    g[kFR] = Root(r);
    g[kFC] = Root(k);
}
// The four shares are products of the left-right and front-rear fractions, so the squared gains
// add up to 1. At a = b = 0.5 each speaker gets 0.5.
void Law4(f32 a, f32 b, u32 rearLeft, u32 rearRight, SpeakerGains& g)
{
    g[kFL] = Root((1.0f - a) * b);
    g[kFR] = Root(a * b);
    g[rearLeft] = Root((1.0f - b) * (1.0f - a));
    g[rearRight] = Root((1.0f - b) * a);
}
void Law5(f32 a, f32 b, f32 c, SpeakerGains& g)
{
    f32 r, k;
    CentreSplit(a, c, r, k);
    g[kFL] = Root((1.0f - r - k) * b);
    g[kFR] = Root(r * b);
    g[kFC] = Root(k * b);
    g[kSL] = Root((1.0f - a) * (1.0f - b));
    g[kSR] = Root((1.0f - b) * a);
}
void Law5NoCentre(f32 a, f32 b, SpeakerGains& g)
{
    // q is the power share of the side pair, and the two slopes meet at 0.4 for b = 0.5. With a =
    // 0.5 too, the front's 0.6 splits in thirds, so all five speakers get an equal 0.2. The
    // centre's third is fixed; no centre percentage enters.
    const f32 q = b >= 0.5f ? (4.0f - 4.0f * b) * 0.2f : 1.0f - 6.0f * b * 0.2f;
    g[kFL] = Root((2.0f - 2.0f * a) / 3.0f * (1.0f - q));
    g[kFR] = Root(2.0f * a / 3.0f * (1.0f - q));
    g[kFC] = Root((1.0f - q) / 3.0f);
    g[kSL] = Root(q * (1.0f - a));
    g[kSR] = Root(q * a);
}
// Splits power between the front, back and side pairs. At b = 0.5 each gets 1/3, and the sides
// hold that third from b = 0.25 to 0.75. At b = 1 all of it is in front, at b = 0 all at the back.
// The clamps keep the three shares non-negative with a sum of 1.
void SixWayShares(f32 b, f32& f, f32& back, f32& s)
{
    f = std::max(0.0f, (4.0f * b - 1.0f) / 3.0f);
    back = std::max(0.0f, (3.0f - 4.0f * b) / 3.0f);
    s = 1.0f - f - back;
}
void RearPairs(f32 a, f32 back, f32 s, SpeakerGains& g)
{
    g[kBL] = Root(back * (1.0f - a));
    g[kBR] = Root(back * a);
    g[kSL] = Root(s * (1.0f - a));
    g[kSR] = Root(s * a);
}
void Law6(f32 a, f32 b, SpeakerGains& g)
{
    f32 f, back, s;
    SixWayShares(b, f, back, s);
    g[kFL] = Root(f * (1.0f - a));
    g[kFR] = Root(f * a);
    RearPairs(a, back, s, g);
}
void Law7NoCentre(f32 a, f32 b, SpeakerGains& g)
{
    // These slopes give seven equal speakers in the middle: at a = b = 0.5 the shares are f = 3/7,
    // back = 2/7 and s = 2/7, thus 1/7 per speaker. The centre takes a fixed third of f.
    const f32 f = std::max(0.0f, (8.0f * b - 1.0f) / 7.0f);
    const f32 back = std::max(0.0f, (7.0f - 10.0f * b) / 7.0f);
    const f32 s = 1.0f - f - back;
    const f32 e = (2.0f - 2.0f * a) / 3.0f;
    g[kFL] = Root(f * e);
    g[kFR] = Root(f * (1.0f - (e + 1.0f / 3.0f)));
    g[kFC] = Root(f / 3.0f);
    RearPairs(a, back, s, g);
}
void Law7(f32 a, f32 b, f32 c, SpeakerGains& g)
{
    f32 f, back, s, r, k;
    SixWayShares(b, f, back, s);
    CentreSplit(a, c, r, k);
    g[kFL] = Root(f * (1.0f - r - k));
    g[kFR] = Root(f * r);
    g[kFC] = Root(f * k);
    RearPairs(a, back, s, g);
}

// Speaker gains of a mono source for output set v.
void MonoLaw(f32 x, f32 y, f32 c, u32 v, SpeakerGains& g)
{
    switch (v)
    {
    case 0x7: Law3(x, c, g); break;
    case 0x603: Law4(x, y, kSL, kSR, g); break;
    case 0x607: Law5(x, y, c, g); break;
    case 0x633: Law6(x, y, g); break;
    case 0x637: Law7(x, y, c, g); break;
    // Plain left-right panning for stereo and for sets not listed above; y and the centre
    // percentage have no effect.
    default:
        g[kFL] = Root(1.0f - x);
        g[kFR] = Root(x);
        break;
    }
}

f32 Unit(f32 v)
{
    // Only NaN differs from itself. It becomes the midpoint, since it would pass through the
    // comparisons below unchanged.
    if (!(v == v))
        return 0.5f;
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}
} // namespace

i32 AuSpeakerOutputIndex(AuChannelLayout layout, u32 bit)
{
    const u32 mask = MaskNoLfe(layout);
    // The range test comes first so that the shift in Has stays within the width of the mask.
    if (bit >= 20 || !Has(mask, bit))
        return -1;
    // Counts the speakers below this one. For bit 9 in mask 0x607 the lower bits are 0x7, so the
    // index is 3.
    return __builtin_popcount(mask & ((1u << bit) - 1u));
}

AuChannelLayout NormalizeRearPair(AuChannelLayout layout)
{
    const u32 mask = AuLayoutMask(layout);
    // Layouts with both pairs or neither are returned unchanged, as there is no single rear pair
    // to rename.
    if (AuLayoutKind(layout) != kAuLayoutKindStandard || Has(mask, kBL) == Has(mask, kSL))
        return layout;
    // Mask 0x33 becomes 0x603. The channel count stays the same and the pair still follows the
    // fronts, so the channel order holds for full pairs.
    const u32 normal = (mask & ~0x30u) | 0x600u;
    return AuMakeLayout(AuLayoutChannels(layout), kAuLayoutKindStandard, normal);
}

void ComputeDownmixMatrix(AuChannelLayout in, AuChannelLayout out, f32 centre, f32* matrix)
{
    if (!StandardKinds(in, out, matrix))
        return;
    ZeroMatrix(in, out, matrix);
    const u32 rowFloats = AuMatrixRowFloats(out);
    const f32 c = Unit(centre);
    u32 nextRow = 0;
    // A lone channel is treated as mono whichever speaker its mask names.
    if (WorkingCount(in) == 1)
    {
        const u32 outMask = MaskNoLfe(out);
        if (WorkingCount(out) < 2)
            matrix[0] = 1.0f;
        else if ((outMask & 0x7) == 0x7)
        {
            // The squares add up to 1 for any c: at c = 0 the fronts get 0.7071 each, at c = 1
            // only the centre plays.
            Add(matrix, out, kFL, std::sqrt((1.0f - c) / 2.0f));
            Add(matrix, out, kFR, std::sqrt((1.0f - c) / 2.0f));
            Add(matrix, out, kFC, std::sqrt(c));
        }
        else
        {
            Add(matrix, out, kFL, kHalfRoot2);
            Add(matrix, out, kFR, kHalfRoot2);
        }
        nextRow = 1;
    }
    else
    {
        const u32 inSet = MaskNoLfe(in) & 0x737;
        // Rows are handed out in ascending bit order, the same order AuSpeakerOutputIndex uses for
        // columns.
        for (u32 bit = 0; bit < 11 && nextRow < WorkingCount(in); ++bit)
            if (Has(inSet, bit))
                AddTableRow(matrix + rowFloats * nextRow++, out, bit, 1.0f);
    }
    ExtraSpeakerRows(in, out, nextRow, matrix);
    LfeRule(in, out, matrix);
}

void Compute2DPanMatrix(f32 x, f32 y, f32 centre, bool enabled, AuChannelLayout in, AuChannelLayout out, f32* matrix)
{
    // Clearing before the kind check means that a kind StandardKinds leaves alone ends up as
    // silence here, unlike in ComputeDownmixMatrix.
    ZeroMatrix(in, out, matrix);
    if (!StandardKinds(in, out, matrix))
        return;
    if (!enabled || WorkingCount(out) == 1)
    {
        ComputeDownmixMatrix(in, out, centre, matrix);
        return;
    }
    x = Unit(x);
    y = Unit(y);
    const f32 c = Unit(centre);
    const u32 rowFloats = AuMatrixRowFloats(out);
    // Back centre is left out of the set, as the panning laws give it no gain.
    const u32 v = MaskNoLfe(out) & 0x637;
    const u32 inMask = MaskNoLfe(in);
    if (WorkingCount(in) == 1)
    {
        SpeakerGains g{};
        MonoLaw(x, y, c, v, g);
        for (u32 bit = 0; bit < 11; ++bit)
            if (g[bit] != 0.0f)
                Add(matrix, out, bit, g[bit]);
        LfeRule(in, out, matrix);
        return;
    }
    // The input's speakers as the panner sees them. A single rear pair counts as the side pair,
    // matching the sets tested below.
    u32 a = inMask & 0x637;
    if (Has(inMask, kBL) != Has(inMask, kSL))
        a = (inMask & 0x7u) | 0x600u;
    if (a != 0)
    {
        // The virtual set holds the speakers of both sides: stereo into 0x607 pans over 0x607, and
        // 0x603 into stereo pans over 0x603 before folding down.
        const u32 vs = v | a;
        const bool flag = vs == 0x633 || vs == 0x637;
        const bool flag2 = vs == 0x603 || vs == 0x607;
        const bool inCentre = Has(a, kFC);
        SpeakerGains g{};
        // The choice depends on whether the input has a centre, not the output. The centre
        // percentage plays no part for multichannel input.
        if (flag)
            inCentre ? Law7NoCentre(x, y, g) : Law6(x, y, g);
        else if (flag2)
            inCentre ? Law5NoCentre(x, y, g) : Law4(x, y, kSL, kSR, g);
        else if (a == 0x7)
        {
            // No rear speakers on either side, so y has no effect. At x = 0.5 all three gains are
            // 0.577, a third of the power each.
            g[kFL] = Root((2.0f - 2.0f * x) / 3.0f);
            g[kFR] = Root(2.0f * x / 3.0f);
            g[kFC] = 0.57735026f;
        }
        else
        {
            g[kFL] = Root(1.0f - x);
            g[kFR] = Root(x);
        }
        u32 row = 0;
        for (u32 bit = 0; bit < 11; ++bit)
        {
            if (!Has(a, bit))
                continue;
            // Where this input speaker sits among the virtual speakers.
            SpeakerGains place{};
            // A front-only input also sits at the rear of its own side, so that y can move it
            // there. For stereo into 0x603 at x = y = 0.5, the left row gets 0.5 on front left and
            // 0.5 on side left.
            place[bit] = 1.0f;
            const bool front = a == 0x3 || a == 0x7;
            if (flag)
            {
                if (front && bit == kFL)
                    place[kBL] = place[kSL] = 1.0f;
                else if (front && bit == kFR)
                    place[kBR] = place[kSR] = 1.0f;
                else if (a == 0x7 && bit == kFC)
                    place[kBL] = place[kBR] = place[kSL] = place[kSR] = 0.5f;
                else if ((a == 0x603 || a == 0x607) && bit == kSL)
                    place[kBL] = 1.0f;
                else if ((a == 0x603 || a == 0x607) && bit == kSR)
                    place[kBR] = 1.0f;
            }
            else if (flag2)
            {
                if (front && bit == kFL)
                    place[kSL] = 1.0f;
                else if (front && bit == kFR)
                    place[kSR] = 1.0f;
                else if (a == 0x7 && bit == kFC)
                    place[kSL] = place[kSR] = 0.5f;
            }
            f32* target = matrix + rowFloats * row++;
            // Each virtual speaker goes through the downmix table, so one that the output lacks is
            // folded into its neighbours at the table's gain.
            for (u32 s = 0; s < 11; ++s)
                if (Has(vs, s) && place[s] != 0.0f && g[s] != 0.0f)
                    AddTableRow(target, out, s, place[s] * g[s]);
            // The mask can hold more speakers than there are channels: three channels with mask
            // 0x13 give a = 0x603, which has four bits. Stopping here keeps writes within the
            // input's rows.
            if (row >= WorkingCount(in))
                break;
        }
    }
    LfeRule(in, out, matrix);
}

void ComputeMixerPanMatrix(f32 x, f32 y, f32 centre, bool enabled, AuChannelLayout in, AuChannelLayout out,
                           f32* matrix)
{
    // NaN becomes 0 and so the middle, 0.5; -1 maps to 0 and 1 to 1.
    auto map = [](f32 v) {
        if (!(v == v))
            v = 0.0f;
        v = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
        return (v + 1.0f) * 0.5f;
    };
    // Normalising both layouts lets back-pair quads and 5.1 match the 0x603 and 0x607 cases, which
    // the tables and laws recognise.
    Compute2DPanMatrix(map(x), map(y), centre, enabled, NormalizeRearPair(in), NormalizeRearPair(out), matrix);
}

AuSpeakerAnglesDegrees GetDefaultSpeakerAngles(AuChannelLayout layout)
{
    AuSpeakerAnglesDegrees angles{30.0f, 110.0f, 142.5f, 45.0f};
    if (AuLayoutKind(layout) == kAuLayoutKindStandard)
    {
        const u32 mask = AuLayoutMask(layout);
        // With separate back speakers present, the side pair moves forward from 110 to 100
        // degrees.
        if ((mask & 0x30) && (mask & 0x600))
            angles.side = 100.0f;
        // A mask below 8 has no speaker beyond front left, front right and centre, so the front
        // pair is set wider.
        if (mask < 8)
            angles.front = 45.0f;
    }
    return angles;
}

AuResult ConvertSpeakerAngles(const f32* degrees, u32 count, u32* units, u32* smallestGap)
{
    if (count == 0 || !degrees)
        return kAuFail;
    // Results are collected here and copied out only after every angle passes, so a failure leaves
    // the outputs untouched.
    u32 converted[16];
    if (count > 16)
        return kAuFail;
    u32 gap = 0;
    for (u32 k = 0; k < count; ++k)
    {
        // Adding 0.5 before truncating rounds to the nearest unit: 30 degrees is 42.67 units and
        // becomes 43.
        const f64 u = std::trunc(f64{degrees[k]} * 512.0 * (1.0 / 360.0) + 0.5);
        // Written as a negated range so that NaN fails as well, before the cast to an integer.
        if (!(u >= 0.0 && u < 256.0))
            return kAuFail;
        converted[k] = static_cast<u32>(u);
        if (k == 0)
        {
            if (converted[0] >= 128 || converted[0] == 0)
                return kAuFail;
            gap = converted[0];
        }
        else
        {
            // The order of the tests matters: once the angles are known to rise, the unsigned
            // difference cannot wrap.
            if (converted[k] <= converted[k - 1] || converted[k] - converted[k - 1] > 255)
                return kAuFail;
            gap = std::min(gap, converted[k] - converted[k - 1]);
        }
    }
    // For 30, 110 and 142.5 degrees the units are 43, 156 and 203. The candidates are 43, 113, 47
    // and 2 * 53 = 106, so the gap is 43.
    gap = std::min(gap, 2 * (256 - converted[count - 1]));
    std::memcpy(units, converted, sizeof(u32) * count);
    *smallestGap = gap;
    return kAuSuccess;
}

// The round trip is not exact because the units were rounded: 30 degrees is stored as 43 and comes
// back as about 30.23.
void SpeakerAnglesToDegrees(const u32* units, u32 count, f32* degrees)
{
    for (u32 k = 0; k < count; ++k)
        degrees[k] = static_cast<f32>(units[k]) * 360.0f / 512.0f;
}
} // namespace NZyrEngine
