/*
 * Turns a direction into a share of energy per speaker, by looking up tables made for one device's
 * speaker angles. SetAngles drops the old tables, Prepare makes those a layout needs, and
 * AddPointEnergy reads them for one point, so Prepare has to succeed before points are added.
 * ComputeDirectionGains places one point, while Compute3DPanMatrix places a cluster of points per
 * spread input channel. Both sum energies first and take square roots at the end, so overlapping
 * points add up in power. Angles are in 512ths of a turn, positive to the left.
 */
#include "engine/soundengine/lowerengine/speaker_panner.h"

#include "engine/soundengine/lowerengine/downmix.h"
#include "engine/soundengine/lowerengine/mix_kernels.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f64 kUnit = 3.141592653589793 / 256.0;
using namespace AuSpeakerBits;

bool HasSide(u32 mask) { return (mask & 0x600) != 0; }
bool HasBack(u32 mask) { return (mask & 0x30) != 0; }

// The angles (units) of the mask's speaker pairs, front first: returns the pair count.
u32 PairAngles(u32 mask, const u32* angles, u32* out)
{
    // Centre (0x4) and LFE (0x8) don't count towards the pairs. Mask 0x33 has four speakers left,
    // so two pairs; with back bits (0x30) and no side bits (0x600) its second angle is angles[2].
    const u32 speakers = mask & ~0xCu;
    const u32 pairs = static_cast<u32>(__builtin_popcount(speakers)) / 2;
    if (pairs == 0)
        return 0;
    out[0] = angles[0];
    if (pairs == 2)
        out[1] = HasBack(mask) && !HasSide(mask) ? angles[2] : angles[1];
    if (pairs >= 3)
    {
        out[1] = angles[1];
        out[2] = angles[2];
    }
    return pairs > 3 ? 3 : pairs;
}

// Writes a sine-law segment over entries from..to, both included, where middle and half are its
// centre and half width in radians. At the lower edge theta is -half, so e is 0 and the entry is
// {1, 0}; in the middle both shares are 0.5; the upper edge gives {0, 1}. Dividing by sum makes
// the shares add up to 1. A segment of no width has a sum of 0 and gets equal shares instead of a
// division by zero.
void FillSegment(AuPannerEntry* table, i32 from, i32 to, f64 middle, f64 half)
{
    for (i32 i = from < 0 ? 0 : from; i <= to && i <= 256; ++i)
    {
        const f64 theta = i * kUnit - middle;
        const f64 e = std::sin(theta + half), f = std::sin(half - theta);
        const f64 sum = e * e + f * f;
        table[i] = sum > 0.0 ? AuPannerEntry{static_cast<f32>(f * f / sum), static_cast<f32>(e * e / sum)}
                             : AuPannerEntry{0.5f, 0.5f};
    }
}

i32 Wrap512(i64 angle)
{
    // The remainder of a negative number is negative in C++: -10 stays -10 here and becomes 502.
    const i64 r = angle % 512;
    return static_cast<i32>(r < 0 ? r + 512 : r);
}

void AddTo(f32* energies, AuChannelLayout out, u32 bit, f32 e)
{
    const i32 o = AuSpeakerOutputIndex(out, bit);
    if (o >= 0)
        energies[o] += e;
}

// Row n - 1 serves n input channels: entry j is the matrix row of the j-th cluster counted from
// the left. With three channels, {0, 2, 1} puts channel 0 leftmost, channel 2 in the middle and
// channel 1 on the right.
constexpr u16 kSpreadOrder[7][7] = {
    {0}, {0, 1}, {0, 2, 1}, {2, 0, 1, 3}, {3, 0, 2, 1, 4}, {2, 4, 0, 1, 5, 3}, {3, 5, 0, 2, 1, 6, 4},
};
} // namespace

f32 AuSineSquared(u32 index)
{
    // Built once, at the first call. Indices above 128 read the last entry, which is 1.
    static const auto table = [] {
        struct Table
        {
            f32 v[129];
        } t{};
        for (u32 i = 0; i < 129; ++i)
        {
            const f64 s = std::sin(i * kUnit);
            t.v[i] = static_cast<f32>(s * s);
        }
        return t;
    }();
    return table.v[index > 128 ? 128 : index];
}

void BuildPannerTable(u32 mask, const u32* angles, AuPannerEntry* table)
{
    for (u32 i = 0; i < kAuPannerEntries; ++i)
        table[i] = {1.0f, 0.0f};
    u32 pair[3] = {0, 0, 0};
    const u32 pairs = PairAngles(mask, angles, pair);
    if (pairs == 0)
        return;
    const f64 a0 = pair[0] * kUnit;
    // With a centre speaker the front segment runs from it (angle 0) to the front pair, and lower
    // is the centre's share. Without one the segment spans the front from one speaker to the other
    // around 0, so entry 0 is {0.5, 0.5} and lower is the far speaker's share.
    if (mask & 0x4)
        FillSegment(table, 0, static_cast<i32>(pair[0]), a0 / 2, a0 / 2);
    else
        FillSegment(table, 0, static_cast<i32>(pair[0]), 0.0, a0);
    // Neighbouring segments share an entry and the later one overwrites it, so entry pair[j - 1]
    // ends up as {1, 0}. AddPointEnergy has to pick its speakers with the same boundaries.
    for (u32 j = 1; j < pairs; ++j)
        FillSegment(table, static_cast<i32>(pair[j - 1]), static_cast<i32>(pair[j]), (pair[j - 1] + pair[j]) * kUnit / 2,
                    (static_cast<f64>(pair[j]) - pair[j - 1]) * kUnit / 2);
    const u32 g = pair[pairs - 1];
    if (g > 128)
    {
        // One more segment joins the last pair across the rear. It is centred on 256 and its near
        // half is stored: with g = 203 it goes from {1, 0} at 203 to {0.5, 0.5} at 256.
        FillSegment(table, static_cast<i32>(g), 256, 3.141592653589793, (256.0 - g) * kUnit);
        return;
    }
    // Nothing beyond 90 degrees: full to the last speaker from its own angle on (each boundary entry belongs to
    // the segment after it), then the mirror of the front half.
    AuPannerEntry front[129];
    // Copied first because entry g is overwritten next, while the mirror still needs its old value
    // {0, 1}. With g = 43, entry 213 becomes front[43] swapped, {1, 0}, and entry 256 becomes
    // front[0] swapped.
    std::memcpy(front, table, sizeof(AuPannerEntry) * (g + 1));
    for (u32 i = g; i < 256 - g; ++i)
        table[i] = {1.0f, 0.0f};
    for (u32 t = 0; t <= g; ++t)
        table[256 - g + t] = {front[g - t].upper, front[g - t].lower};
}

void CAuSpeakerPanner::SetAngles(const u32* units, u32 smallestGap, u32 rule)
{
    std::memcpy(m_angles, units, sizeof m_angles);
    m_reciprocalGap = smallestGap ? 1.0f / static_cast<f32>(smallestGap) : 1.0f;
    m_rule = rule;
    // Clearing the flags is enough, since Table rebuilds a slot before handing it out again. Table
    // pointers taken earlier must not be used after that.
    for (bool& used : m_used)
        used = false;
}

const AuPannerEntry* CAuSpeakerPanner::Table(u32 mask)
{
    for (u32 s = 0; s < kSlots; ++s)
        if (m_used[s] && m_masks[s] == mask)
            return m_tables[s];
    // Slots are not evicted. A layout with a centre speaker needs two, so new masks can be refused
    // until SetAngles frees the slots.
    for (u32 s = 0; s < kSlots; ++s)
        if (!m_used[s])
        {
            BuildPannerTable(mask, m_angles, m_tables[s]);
            m_masks[s] = mask;
            m_used[s] = true;
            return m_tables[s];
        }
    return nullptr;
}

AuResult CAuSpeakerPanner::Prepare(AuChannelLayout layout)
{
    // The LFE bit isn't in 0x637, so layouts that differ only by it share tables. The table
    // without the centre is needed even for layouts that have one, because AddPointEnergy blends
    // between the two by x.
    const u32 o = AuLayoutMask(layout) & 0x637;
    if (!Table(o & ~0x4u))
        return kAuFail;
    if ((o & 0x4) && !Table(o))
        return kAuFail;
    return kAuSuccess;
}

void AddPointEnergy(i32 angle, f32 x, AuChannelLayout out, CAuSpeakerPanner& panner, f32* energies)
{
    const u32 mask = AuLayoutMask(out) & 0x637;
    if ((AuLayoutMask(out) & ~0x3u) == 0 && panner.Rule() == 1)
    {
        // c is the angle from the far right, folded into 0 to 256. Straight ahead gives c = 128
        // and entry 64, which is 0.5 for both outputs; 128 units to the left gives c = 256 and
        // puts everything on the first output.
        i32 c = Wrap512(i64{angle} + 128);
        if (c >= 256)
            c = 512 - c;
        const f32 d = AuSineSquared(static_cast<u32>(c) / 2);
        if (AuLayoutChannels(out) >= 1)
            energies[0] += d;
        if (AuLayoutChannels(out) >= 2)
            energies[1] += 1.0f - d;
        return;
    }
    const AuPannerEntry* plain = panner.Table(mask & ~0x4u);
    if (!plain)
        return;
    // The tables cover the left half, so a point on the right is looked up at its mirrored angle
    // with near and far swapped: -10 wraps to 502 and gives d = 10, with the right front speaker
    // as the near one.
    const i32 a = Wrap512(angle);
    const bool left = a <= 256;
    const u32 d = static_cast<u32>(left ? a : 512 - a);
    const u32 nearFront = left ? kFL : kFR, farFront = left ? kFR : kFL;
    u32 pair[3] = {0, 0, 0};
    const u32 pairs = PairAngles(mask, panner.Angles(), pair);
    if (pairs == 0)
    {
        // A lone speaker (centre only) takes everything.
        if (AuLayoutChannels(out))
            energies[0] += 1.0f;
        return;
    }
    const AuPannerEntry e = plain[d];
    // A boundary entry belongs to the segment after it.
    if (d < pair[0])
    {
        // x splits the energy between the two front tables and the parts still add up to 1:
        // straight ahead with x = 0.5, the centre gets 0.5 and the front speakers 0.25 each.
        const AuPannerEntry* withCentre = (mask & 0x4) && x > 0.0f ? panner.Table(mask) : nullptr;
        if (withCentre)
        {
            const AuPannerEntry c = withCentre[d];
            AddTo(energies, out, kFC, x * c.lower);
            AddTo(energies, out, farFront, (1.0f - x) * e.lower);
            AddTo(energies, out, nearFront, (1.0f - x) * e.upper + x * c.upper);
            return;
        }
        AddTo(energies, out, farFront, e.lower);
        AddTo(energies, out, nearFront, e.upper);
        return;
    }
    // The rear speakers of each pair after the front, on the point's side.
    u32 rear[2] = {nearFront, nearFront};
    u32 rearCount = 0;
    if (pairs >= 3)
    {
        rear[rearCount++] = left ? kSL : kSR;
        rear[rearCount++] = left ? kBL : kBR;
    }
    else if (pairs == 2)
        rear[rearCount++] = HasSide(mask) ? (left ? kSL : kSR) : (left ? kBL : kBR);
    const u32 last = pair[pairs - 1];
    if (d < last)
    {
        // Between two speakers on the point's side.
        u32 lowerBit = nearFront, upperBit = rear[0];
        if (pairs >= 3 && d >= pair[1])
        {
            lowerBit = rear[0];
            upperBit = rear[1];
        }
        AddTo(energies, out, lowerBit, e.lower);
        AddTo(energies, out, upperBit, e.upper);
        return;
    }
    // Behind the last pair: its two speakers, this side's below.
    const u32 lastNear = rearCount ? rear[rearCount - 1] : nearFront;
    // The far speaker is the other one of the same pair. Entry 256 has equal shares, so a point
    // crossing the rear doesn't jump when near and far swap.
    const u32 lastFar = rearCount ? (lastNear == kSL ? kSR : lastNear == kSR ? kSL : lastNear == kBL ? kBR : kBL) : farFront;
    AddTo(energies, out, lastNear, e.lower);
    AddTo(energies, out, lastFar, e.upper);
}

AuResult ComputeDirectionGains(f32 azimuth, AuChannelLayout out, f32 x, CAuSpeakerPanner& panner, f32* gains)
{
    if (panner.Prepare(out) != kAuSuccess)
        return kAuFail;
    const u32 n = AuLayoutChannels(out);
    for (u32 o = 0; o < n; ++o)
        gains[o] = 0.0f;
    // 0.15915494 is 1 / (2 pi), and the minus sign turns positive-right radians into positive-left
    // units: pi / 2 gives -128. The fmod keeps huge azimuths within the range of the cast.
    f64 units = f64{azimuth} * -512.0 * 0.15915494;
    if (!std::isfinite(units))
        units = 0.0;
    const i32 angle = static_cast<i32>(std::fmod(std::round(units), 512.0));
    AddPointEnergy(angle, x, out, panner, gains);
    for (u32 o = 0; o < n; ++o)
        gains[o] = std::sqrt(gains[o]);
    return kAuSuccess;
}

AuResult Compute3DPanMatrix(f32 azimuth, f32 x, f32 spread, f32 focus, AuChannelLayout in, AuChannelLayout out,
                            CAuSpeakerPanner& panner, f32* matrix)
{
    if (panner.Prepare(out) != kAuSuccess)
        return kAuFail;
    const u32 rowFloats = AuMatrixRowFloats(out);
    const u32 inChannels = AuLayoutChannels(in);
    std::memset(matrix, 0, sizeof(f32) * inChannels * rowFloats);
    const bool inLfe = AuLayoutHasLfe(in) && inChannels;
    const u32 n = inLfe ? inChannels - 1 : inChannels;
    const u32 o = AuLayoutMask(out) & 0x637;
    if (n > 0 && __builtin_popcount(o) <= 1)
    {
        for (u32 i = 0; i < n; ++i)
            matrix[i * rowFloats] = 1.0f;
    }
    else if (n > 0)
    {
        auto clampPercent = [](f32 v) { return v == v ? (v < 0.0f ? 0.0f : (v > 100.0f ? 100.0f : v)) : 0.0f; };
        spread = clampPercent(spread);
        focus = clampPercent(focus);
        if (!std::isfinite(azimuth))
            azimuth = 0.0f;
        azimuth = std::remainder(azimuth, 6.2831855f);
        // c is how far the spread reaches to each side: 100 % is 256 units. Each channel gets a
        // slice 2 * arc wide, so two channels at 100 % have an arc of 128 and sit 128 units to the
        // left and right of the azimuth.
        const f32 c = spread * 2.56f;
        const f32 arc = c / static_cast<f32>(n);
        // At least two points, and more as the slice grows against the smallest speaker gap: an
        // arc of 64 with a gap of 43 gives 2.49, cut to 2, plus 1 = 3. At focus 100 the spacing u
        // is 0 and they coincide.
        const u32 points = static_cast<u32>(arc * panner.ReciprocalGap() + 1.0f) + 1;
        const f32 d = (1.0f - focus * 0.01f) * arc / static_cast<f32>(points);
        const f32 u = 2.0f * d;
        const f32 v = 1.0f / static_cast<f32>(n * points);
        // The added 512 is a full turn that Wrap512 takes off again. It keeps b from going
        // negative, where adding 0.5 and truncating would not round to nearest.
        const f32 start = static_cast<f32>(points / 2) * u + 512.0f;
        f32 a = c * (1.0f - 1.0f / static_cast<f32>(n)) - azimuth * 512.0f / 6.2831855f;
        // An even number of points has no middle one, so the cluster shifts by half a spacing: two
        // points land at +d and -d.
        if ((points - 1) & 1)
            a -= d;
        for (u32 j = 0; j < n; ++j)
        {
            f32 b = start + a;
            const u32 row = n <= 7 ? kSpreadOrder[n - 1][j] : j;
            f32* r = matrix + row * rowFloats;
            for (u32 p = 0; p < points; ++p)
            {
                AddPointEnergy(static_cast<i32>(b + 0.5f), x, out, panner, r);
                b -= u;
            }
            // v divides the energy over the n * points points, so the squared gains of one row add
            // up to 1 / n.
            for (u32 k = 0; k < AuLayoutChannels(out); ++k)
                r[k] = std::sqrt(r[k] * v);
            a -= 2.0f * arc;
        }
    }
    if (inLfe && AuLayoutHasLfe(out) && AuLayoutChannels(out))
        matrix[(inChannels - 1) * rowFloats + AuLayoutChannels(out) - 1] = 1.0f;
    return kAuSuccess;
}
} // namespace NZyrEngine
