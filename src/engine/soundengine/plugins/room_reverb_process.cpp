// RoomReverb's per-buffer work: applying parameter changes, the signal flow of one block and the output mixing.
#include "engine/soundengine/plugins/room_reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kReverbHalfRoot2 = 0.707106f;
// Longest run handled at once. It sizes the scratch signals and is also the longest a gain ramp
// lasts, about 5.3 ms at 48000 Hz.
constexpr u32 kReverbBlock = 256;
constexpr u32 kSpeakerBackRight = 0x20, kSpeakerSideRight = 0x400;

// Compares bit patterns, so a NaN parameter equals itself and does not cause a rebuild whenever
// some other value changes; 0 and -0 count as different.
bool SameBits(f32 a, f32 b)
{
    return std::memcmp(&a, &b, 4) == 0;
}

// The signals of one block.
struct ReverbSignals
{
    // Mono downmix, later delayed in place for the reflections.
    f32* m;
    // Late-reverb input, which the diffusers and the units' input delays then work on in place.
    f32* g;
    f32* el;
    f32* er;
    // Delayed copies of the reflections, filled just when the rear delays exist.
    f32* elRear;
    f32* erRear;
    // Unit outputs as left and right pairs: 0-1 for the front, 2-3 for centre and LFE (or the
    // surrounds when there are four outputs), 4-5 for the surrounds.
    f32* r[6];
};

// One output plane's terms: the reverb pair and the reflection pair with their gains.
struct PlaneTerms
{
    const f32* ra;
    const f32* rb;
    f32 ga, gb;
    // Null for a plane that gets no reflections.
    const f32* ea;
    const f32* eb;
    f32 gea, geb;
};
} // namespace

// Rebuilds the stages whose settings differ between m_current and m_previous, freeing each before
// its builder runs. On failure it returns before m_previous is updated and Process leaves the flag
// up, so the next buffer finds the same differences and tries again.
AuResult CAuRoomReverbFX::ApplyStructureChanges(u32 mask)
{
    CAuRoomReverbFXParams::Values& c = m_current;
    const CAuRoomReverbFXParams::Values& p = m_previous;
    AuResult result = kAuSuccess;
    if (c.units != p.units || !SameBits(c.roomShape, p.roomShape) || !SameBits(c.roomSize, p.roomSize))
    {
        FreeUnits();
        result = InitUnits();
        if (result != kAuSuccess)
            return result;
    }
    bool slotsRebuilt = false;
    // Switching reflections changes m_erChannels, on which the rear delays, the reflection stages
    // and the slot layout depend, so these are rebuilt together.
    if (c.reflectionsOn != p.reflectionsOn)
    {
        for (CAuSampleDelay* d : {&m_rearLeft, &m_rearRight, &m_erPreDelay})
            d->Term(*m_allocator);
        m_reflections.Term(*m_allocator);
        FreeFilterSlots();
        m_erChannels = c.reflectionsOn && mask != kAuSpeakerLfe ? 2u : 0u;
        if ((result = InitRearDelays(mask)) != kAuSuccess || (result = InitErPreDelay()) != kAuSuccess ||
            (result = InitReflections()) != kAuSuccess || (result = InitFilterSlots()) != kAuSuccess)
            return result;
        slotsRebuilt = true;
    }
    else
    {
        if (!SameBits(c.rearDelayMs, p.rearDelayMs))
        {
            m_rearLeft.Term(*m_allocator);
            m_rearRight.Term(*m_allocator);
            if ((result = InitRearDelays(mask)) != kAuSuccess)
                return result;
        }
        if (c.pattern != p.pattern || !SameBits(c.timeScale, p.timeScale))
        {
            m_erPreDelay.Term(*m_allocator);
            m_reflections.Term(*m_allocator);
            if (c.pattern >= kAuRoomReverbPatternCount)
                return kAuFail;
            if ((result = InitErPreDelay()) != kAuSuccess || (result = InitReflections()) != kAuSuccess)
                return result;
        }
    }
    if (!SameBits(c.reverbDelayMs, p.reverbDelayMs))
    {
        m_reverbPreDelay.Term(*m_allocator);
        if ((result = InitReverbPreDelay()) != kAuSuccess)
            return result;
        ComputeTail();
    }
    // Positions decide how many slots there are and where each filter's begin, so a change needs a
    // new layout, while a new curve needs just new coefficients.
    bool positions = c.filtersOn != p.filtersOn;
    for (u32 k = 0; k < 3; ++k)
        positions = positions || c.filters[k].position != p.filters[k].position;
    if (positions && !slotsRebuilt)
    {
        FreeFilterSlots();
        if ((result = InitFilterSlots()) != kAuSuccess)
            return result;
    }
    for (u32 k = 0; k < 3; ++k)
        if (c.filters[k].curve != p.filters[k].curve)
            DesignFilter(k);
    // The structure part of the previous copy follows; its levels stay for this buffer's ramps.
    CAuRoomReverbFXParams::Values next = c;
    // Decay, damping, diffusion and the filter values also keep their old state, so that
    // ApplyReverbChanges, which runs after this, still sees what differs.
    next.decayTime = p.decayTime;
    next.dampingRatio = p.dampingRatio;
    next.diffusion = p.diffusion;
    next.width = p.width;
    for (u32 k = 0; k < 3; ++k)
    {
        next.filters[k].gainDb = p.filters[k].gainDb;
        next.filters[k].frequency = p.filters[k].frequency;
        next.filters[k].q = p.filters[k].q;
    }
    next.frontLevel = p.frontLevel;
    next.rearLevel = p.rearLevel;
    next.centreLevel = p.centreLevel;
    next.lfeLevel = p.lfeLevel;
    next.dryLevel = p.dryLevel;
    next.erLevel = p.erLevel;
    next.reverbLevel = p.reverbLevel;
    m_previous = next;
    return kAuSuccess;
}

// Retunes stages that are already built. Levels and width need no work here, because ProcessPath
// reads them from m_previous and m_current and ramps between the two.
void CAuRoomReverbFX::ApplyReverbChanges()
{
    const CAuRoomReverbFXParams::Values& c = m_current;
    const CAuRoomReverbFXParams::Values& p = m_previous;
    if (!SameBits(c.decayTime, p.decayTime) || !SameBits(c.dampingRatio, p.dampingRatio))
    {
        UpdateUnitsDecay();
        ComputeTail();
    }
    if (!SameBits(c.diffusion, p.diffusion))
        UpdateDiffusion();
    for (u32 k = 0; k < 3; ++k)
        if (!SameBits(c.filters[k].gainDb, p.filters[k].gainDb) ||
            !SameBits(c.filters[k].frequency, p.filters[k].frequency) || !SameBits(c.filters[k].q, p.filters[k].q))
            DesignFilter(k);
    // Process has already silenced the dry level in m_current; this makes the parameter object
    // read 0 as well.
    if (m_onAuxBus)
        m_params->values.dryLevel = 0.0f;
}

// Runs the slots of one position in place and in slot order, so several filters at the same
// position act in series.
void CAuRoomReverbFX::FilterAt(u32 position, f32* a, f32* b, u32 n)
{
    for (u32 i = 0; i < m_slotCount; ++i)
    {
        if (m_slots[i].position != position)
            continue;
        m_slots[i].filter.Process(a, n);
        // A reflection filter's next slot serves the right side.
        if (position == 1 && b && i + 1 < m_slotCount)
            m_slots[++i].filter.Process(b, n);
    }
}

void CAuRoomReverbFX::Process(AuPluginBuffer& buffer)
{
    const u32 mask = AuLayoutMask(buffer.layout);
    m_current = m_params->values;
    if (m_onAuxBus)
        m_current.dryLevel = 0.0f;
    AuRoomReverbHoldLevels(m_current);
    if (m_params->values.structureChanged)
    {
        if (ApplyStructureChanges(mask) != kAuSuccess)
            return;
        m_params->values.structureChanged = 0;
    }
    if (m_params->values.reverbChanged)
    {
        ApplyReverbChanges();
        m_params->values.reverbChanged = 0;
    }
    // Comes after both kinds of change, since either may have recomputed m_tailFrames.
    m_tail.Update(buffer, m_tailFrames);
    // Returning here leaves the levels in m_previous alone, so a level change still waiting is
    // ramped in the next buffer that is processed.
    if (buffer.validFrames == 0 || AuLayoutKind(buffer.layout) != kAuLayoutKindStandard)
        return;
    // Keeps bits 0-5, 9 and 10; other speaker bits have no say in the path. A combination not
    // listed passes through untouched.
    switch (mask & 0x63F)
    {
    case 0x3:
    case 0x4:
    case 0x8:
    case 0xB:
    case 0xC:
        ProcessPath(buffer, kStereo, false);
        break;
    case 0x7:
    case 0xF:
        // 3.x layouts have no surrounds: the front and rear levels read back as 0 dB.
        m_params->values.frontLevel = m_params->values.rearLevel = 1.0f;
        m_current.frontLevel = m_current.rearLevel = 1.0f;
        // The path with four outputs is used although there are no surrounds, so that centre and
        // LFE get a second unit pair instead of sharing the front one.
        ProcessPath(buffer, kQuad, false);
        break;
    case 0x603:
        ProcessPath(buffer, kQuad, true);
        break;
    case 0x607:
    case 0x60B:
    case 0x60F:
        ProcessPath(buffer, kFive, true);
        break;
    case 0x633:
    case 0x637:
    case 0x63B:
    case 0x63F:
        ProcessPath(buffer, kSeven, true);
        break;
    default:
        break;
    }
    m_previous = m_current;
}

// Works in blocks: downmix, reflections, late reverb, then the mix back into the same planes. A
// block's input is read before its output is written, and later blocks lie beyond it, so the
// output does not leak into the downmix.
void CAuRoomReverbFX::ProcessPath(AuPluginBuffer& buffer, Path path, bool /*surrounds*/)
{
    if (!m_units)
        return;
    // Twelve signals of 256 floats: six named ones and six unit outputs. If memory runs out the
    // buffer stays as it came.
    f32* work = static_cast<f32*>(m_allocator->Malloc(sizeof(f32) * kReverbBlock * 12));
    if (!work)
        return;
    ReverbSignals s{work,
                    work + kReverbBlock,
                    work + 2 * kReverbBlock,
                    work + 3 * kReverbBlock,
                    work + 4 * kReverbBlock,
                    work + 5 * kReverbBlock,
                    {}};
    for (u32 i = 0; i < 6; ++i)
        s.r[i] = work + (6 + i) * kReverbBlock;
    const u32 mask = AuLayoutMask(buffer.layout);
    const u32 outputs = path == kStereo ? 2u : (path == kQuad ? 4u : 6u);
    const bool reflections = m_erChannels != 0 && m_reflections.ring;

    // The downmix weights: every present channel of the ring, the centre and the LFE at their input levels.
    const f32 cIn = std::min(m_current.inputCentreLevel, 1.0f), lIn = std::min(m_current.inputLfeLevel, 1.0f);
    static constexpr u32 kRing[6] = {kAuSpeakerFrontLeft, kAuSpeakerFrontRight, kAuSpeakerBackLeft,
                                     kSpeakerBackRight,   kAuSpeakerSideLeft,   kSpeakerSideRight};
    u32 n = 0;
    for (u32 speaker : kRing)
        n += (mask & speaker) ? 1u : 0u;
    const f32 sum = static_cast<f32>(n) + ((mask & kAuSpeakerCentre) ? cIn * cIn : 0.0f) +
                    ((mask & kAuSpeakerLfe) ? lIn * lIn : 0.0f);
    // Dividing by the root of the summed squares keeps the power of unrelated channels: stereo
    // gives 1 / sqrt(2) = 0.707. A lone centre at input level 0 sums to 0 and yields silence
    // instead of a division by zero.
    const f32 k = sum > 0.0f ? 1.0f / std::sqrt(sum) : 0.0f;

    // The gains of each plane at the previous buffer and now.
    struct Levels
    {
        f32 d, rv, ev, f, b, c, l, w, wp;
    };
    auto levels = [](const CAuRoomReverbFXParams::Values& v)
    {
        Levels x{v.dryLevel, v.reverbLevel, v.erLevel, v.frontLevel, v.rearLevel, v.centreLevel, v.lfeLevel, 0, 0};
        WidthGains(v.width, &x.w, &x.wp);
        return x;
    };
    const Levels before = levels(m_previous), now = levels(m_current);
    const f32* el = s.el;
    const f32* er = s.er;
    const f32* elRear = s.elRear;
    const f32* erRear = s.erRear;
    // Gives the sources and gains of one speaker for one set of levels. It captures by reference,
    // so it follows elRear and erRear as each block repoints them.
    auto terms = [&](const Levels& v, u32 speaker) -> PlaneTerms
    {
        const f32* const* r = s.r;
        const bool stereo = path == kStereo;
        switch (speaker)
        {
        case kAuSpeakerFrontLeft:
        case kAuSpeakerFrontRight:
        {
            const f32 f = stereo ? 1.0f : v.f;
            const bool left = speaker == kAuSpeakerFrontLeft;
            // Right mirrors left: with w = 1 and w' = 0 the left plane takes r[0] alone and the
            // right one r[1].
            return {r[0], r[1], f * v.rv * (left ? v.w : v.wp), f * v.rv * (left ? v.wp : v.w),
                    el,   er,   f * v.ev * (left ? v.w : v.wp), f * v.ev * (left ? v.wp : v.w)};
        }
        case kAuSpeakerCentre:
            // The stereo path has no second pair, so the centre folds both front sides together at
            // 0.707, and here it gets the reflections too.
            if (stereo)
                return {r[0], r[1], kReverbHalfRoot2 * v.rv, kReverbHalfRoot2 * v.rv,
                        el,   er,   kReverbHalfRoot2 * v.ev, kReverbHalfRoot2 * v.ev};
            return {r[2], r[3], kReverbHalfRoot2 * v.c * v.rv, kReverbHalfRoot2 * v.c * v.rv, nullptr, nullptr, 0, 0};
        case kAuSpeakerLfe:
            return {stereo ? r[0] : r[2],
                    stereo ? r[1] : r[3],
                    kReverbHalfRoot2 * v.l * v.rv,
                    kReverbHalfRoot2 * v.l * v.rv,
                    nullptr,
                    nullptr,
                    0,
                    0};
        default:
        {
            const bool left = speaker == kAuSpeakerSideLeft || speaker == kAuSpeakerBackLeft;
            // With four outputs the surrounds take the second pair; mask 0x603, which uses them,
            // has no centre or LFE to share it with.
            const f32* a = path == kQuad ? r[2] : r[4];
            const f32* b = path == kQuad ? r[3] : r[5];
            return {a,      b,      v.b * v.rv * (left ? v.w : v.wp), v.b * v.rv * (left ? v.wp : v.w),
                    elRear, erRear, v.b * v.ev * (left ? v.w : v.wp), v.b * v.ev * (left ? v.wp : v.w)};
        }
        }
    };

    const u32 total = buffer.validFrames;
    for (u32 start = 0; start < total; start += kReverbBlock)
    {
        const u32 count = std::min(kReverbBlock, total - start);
        // 1. The mono downmix, filtered by the input's tone filters.
        std::memset(s.m, 0, sizeof(f32) * count);
        for (u32 bit = 0; bit < 11; ++bit)
        {
            const u32 speaker = 1u << bit;
            const i32 plane = AuPlaneOfSpeaker(mask, speaker);
            if (plane < 0)
                continue;
            const f32 weight = k * (speaker == kAuSpeakerCentre ? cIn : speaker == kAuSpeakerLfe ? lIn : 1.0f);
            const f32* x = buffer.Plane(static_cast<u32>(plane)) + start;
            for (u32 i = 0; i < count; ++i)
                s.m[i] += weight * x[i];
        }
        FilterAt(3, s.m, nullptr, count);
        // 2-3. The late reverb's pre-delayed input, and the reflections' pre-delay in place.
        if (m_reverbPreDelay.Exists())
            m_reverbPreDelay.Process(s.m, s.g, count);
        else
            std::memcpy(s.g, s.m, sizeof(f32) * count);
        if (m_erPreDelay.Exists())
            m_erPreDelay.ProcessInPlace(s.m, count);
        // 4. The reflections and their rear copies.
        elRear = s.el;
        // Without rear delays the surrounds use the front reflections directly.
        erRear = s.er;
        if (reflections)
        {
            m_reflections.Process(s.m, s.el, s.er, count);
            // Filtered before the rear delays, so the rear copies carry the same tone.
            FilterAt(1, s.el, s.er, count);
            if (path != kStereo && m_rearLeft.Exists())
            {
                m_rearLeft.Process(s.el, s.elRear, count);
                m_rearRight.Process(s.er, s.erRear, count);
                elRear = s.elRear;
                erRear = s.erRear;
            }
        }
        // 5. Diffusion.
        for (CAuAllpassFilter& d : m_diffusers)
            d.ProcessInPlace(s.g, count);
        FilterAt(2, s.g, nullptr, count);
        // 6. The units, each behind the input delays of those before it.
        for (u32 i = 0; i < outputs; ++i)
            std::memset(s.r[i], 0, sizeof(f32) * count);
        for (u32 u = 0; u < m_unitCount; ++u)
        {
            m_units[u].inputDelay.ProcessInPlace(s.g, count);
            // Even units feed the left of each pair and odd ones the right; a single unit leaves
            // the right outputs silent.
            const u32 side = u & 1;
            if (outputs == 2)
                m_units[u].ProcessOne(s.g, s.r[side], count);
            else if (outputs == 4)
                m_units[u].ProcessTwo(s.g, s.r[side], s.r[2 + side], count);
            else
                m_units[u].ProcessThree(s.g, s.r[side], s.r[2 + side], s.r[4 + side], count);
        }
        // 7. DC blocking.
        for (u32 i = 0; i < outputs; ++i)
            m_dcFilters[i].Process(s.r[i], count, 1.4142135f * m_unitGain);
        // 8. The mix: gains ramp over the first block only.
        const Levels& from = start == 0 ? before : now;
        for (u32 bit = 0; bit < 11; ++bit)
        {
            const u32 speaker = 1u << bit;
            const i32 plane = AuPlaneOfSpeaker(mask, speaker);
            if (plane < 0)
                continue;
            f32* out = buffer.Plane(static_cast<u32>(plane)) + start;
            const PlaneTerms a = terms(from, speaker), b = terms(now, speaker);
            // The dry gain is applied in this call alone; the reflections are added below with an
            // output gain of 1, so the dry signal is not scaled twice.
            AuDsp::Mix3Ramped(out, a.ra, a.rb, from.d, now.d, a.ga, b.ga, a.gb, b.gb, count);
            if (reflections && a.ea)
                AuDsp::Mix3Ramped(out, a.ea, a.eb, 1.0f, 1.0f, a.gea, b.gea, a.geb, b.geb, count);
        }
    }
    m_allocator->Free(work);
}
} // namespace NZyrEngine
