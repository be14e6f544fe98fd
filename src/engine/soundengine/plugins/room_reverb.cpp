/*
 * Stores reverb parameters and builds, retunes and frees the processing stages that depend on
 * them. SetParameter and SetParameterBlock convert incoming values and raise flags that tell
 * Process whether stages need rebuilding or can be adjusted in place. Init copies the values into
 * m_current, and the stage builders read that copy, not the parameter object. The reflection
 * channel count must be set before the filter slots, reflection stages and rear delays are built,
 * because each of them depends on it.
 */
#include "engine/soundengine/plugins/room_reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace AuDsp
{
// Sample i uses start + i / frames x (end - start), so the end gain is not reached within the
// call: over 256 samples a ramp from 0 to 1 stops at 255/256. A following call that starts at the
// end value continues without a step.
void Mix3Ramped(f32* output, const f32* a, const f32* b, f32 outStart, f32 outEnd, f32 aStart, f32 aEnd, f32 bStart,
                f32 bEnd, u32 frames)
{
    if (outStart == outEnd && aStart == aEnd && bStart == bEnd)
    {
        for (u32 i = 0; i < frames; ++i)
            output[i] = output[i] * outStart + a[i] * aStart + b[i] * bStart;
        return;
    }
    if (frames == 0)
        return;
    const f32 inverse = 1.0f / static_cast<f32>(frames);
    const f32 outStep = (outEnd - outStart) * inverse, aStep = (aEnd - aStart) * inverse,
              bStep = (bEnd - bStart) * inverse;
    for (u32 i = 0; i < frames; ++i)
    {
        const f32 k = static_cast<f32>(i);
        output[i] = output[i] * (outStart + k * outStep) + a[i] * (aStart + k * aStep) + b[i] * (bStart + k * bStep);
    }
}
} // namespace AuDsp

namespace
{

f32 ReverbDbToGain(f32 db)
{
    return std::pow(10.0f, db * 0.05f);
}

// Samples of a delay in ms: false when it is not finite or longer than the longest stage; negative is none.
bool StageFrames(f32 ms, f32 sampleRate, u32* frames)
{
    const f32 n = std::trunc(ms * 0.001f * sampleRate);
    // Written as a negated comparison so that NaN, for which the comparison is false, is refused
    // along with lengths that are too long. At 48000 Hz, 25 ms gives 1200 samples.
    if (!(n <= AuRoomReverb::kLongestStageSeconds * sampleRate))
        return false;
    *frames = n > 0.0f ? static_cast<u32>(n) : 0u;
    return true;
}

void ReadFilter(const u8* p, AuRoomReverbToneFilter& f)
{
    f.gainDb = AuReadBlockF32(p);
    f.frequency = AuReadBlockF32(p + 4);
    f.q = AuReadBlockF32(p + 8);
}

} // namespace

void CAuRoomReverbFXParams::SetDefaults()
{
    values = {};
    values.decayTime = 1.2f;
    values.dampingRatio = 2.25f;
    values.diffusion = 100.0f;
    values.width = 180.0f;
    values.filters[0] = {0.0f, 100.0f, 1.0f, 3, 0};
    values.filters[1] = {0.0f, 1000.0f, 1.0f, 3, 1};
    values.filters[2] = {0.0f, 10000.0f, 1.0f, 3, 2};
    values.frontLevel = values.rearLevel = values.centreLevel = 1.0f;
    values.lfeLevel = std::pow(10.0f, -4.8f);
    values.dryLevel = 1.0f;
    values.erLevel = 0.1f;
    // This is -20 dB plus the further -3 dB that the setters put on the reverb level: -20 x 0.05 -
    // 0.15 = -1.15.
    values.reverbLevel = std::pow(10.0f, -1.15f);
    values.pattern = 23;
    values.reverbDelayMs = 25.0f;
    values.timeScale = 0.0f;
    values.rearDelayMs = 40.0f;
    values.roomSize = 80.0f;
    values.roomShape = 100.0f;
    values.units = 8;
    values.inputCentreLevel = 1.0f;
    values.inputLfeLevel = std::pow(10.0f, -4.8f);
    values.filtersOn = 0;
    values.reflectionsOn = 1;
    const f32 tuning[11] = {8.0f, 50.0f, 2.0f, 0.1f, 0.8f, 66.0f, 15.0f, 5.0f, 40.0f, 0.5f, 50.0f};
    std::memcpy(values.tuning, tuning, sizeof(tuning));
    MarkChanged();
}

AuResult CAuRoomReverbFXParams::SetParameter(u16 id, const void* value, u32 size)
{
    if (!value)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(value);
    Values& v = values;
    // These two switches are one byte wide, so they are handled before the four-byte size check
    // that would refuse them.
    if (id == 4 || id == 20)
    {
        if (size < 1)
            return kAuInvalidParameter;
        (id == 4 ? v.reflectionsOn : v.filtersOn) = p[0] != 0;
        v.structureChanged = 1;
        return kAuSuccess;
    }
    if (size < 4)
        return kAuInvalidParameter;
    const f32 f = AuReadBlockF32(p);
    u32 n;
    std::memcpy(&n, p, 4);
    u8* flag = &v.reverbChanged;
    switch (id)
    {
    case 10:
        v.decayTime = f;
        break;
    case 11:
        v.dampingRatio = f;
        break;
    case 15:
        v.diffusion = f;
        break;
    case 16:
        v.width = f;
        break;
    case 23:
    case 28:
    case 33:
        // A filter's ids lie five apart from the next one's, so the division gives its index: id
        // 28 gives (28 - 23) / 5 = 1.
        v.filters[(id - 23) / 5].gainDb = f;
        break;
    case 24:
    case 29:
    case 34:
        v.filters[(id - 24) / 5].frequency = f;
        break;
    case 25:
    case 30:
    case 35:
        v.filters[(id - 25) / 5].q = f;
        break;
    case 50:
        v.frontLevel = ReverbDbToGain(f);
        break;
    case 51:
        v.rearLevel = ReverbDbToGain(f);
        break;
    case 52:
        v.centreLevel = ReverbDbToGain(f);
        break;
    case 53:
        v.lfeLevel = ReverbDbToGain(f);
        break;
    case 60:
        v.dryLevel = ReverbDbToGain(f);
        break;
    case 61:
        v.erLevel = ReverbDbToGain(f);
        break;
    case 62:
        // The extra -0.15 in the exponent lowers the level by 3 dB, so 0 dB is stored as about
        // 0.708.
        v.reverbLevel = std::pow(10.0f, f * 0.05f - 0.15f);
        break;
    default:
        flag = &v.structureChanged;
        switch (id)
        {
        case 0:
            v.pattern = n;
            break;
        case 1:
            v.reverbDelayMs = f;
            break;
        case 2:
            v.timeScale = f;
            break;
        case 3:
            v.rearDelayMs = f;
            break;
        case 12:
            v.roomSize = f;
            break;
        case 13:
            v.roomShape = f;
            break;
        case 14:
            v.units = n;
            break;
        case 40:
            v.inputCentreLevel = ReverbDbToGain(f);
            break;
        case 41:
            v.inputLfeLevel = ReverbDbToGain(f);
            break;
        case 21:
        case 26:
        case 31:
            v.filters[(id - 21) / 5].position = n;
            break;
        case 22:
        case 27:
        case 32:
            v.filters[(id - 22) / 5].curve = n;
            break;
        default:
            // Tuning values are stored without raising a flag, so on their own they start no
            // rebuild; a stage reads them when it is next built.
            if (id >= 100 && id <= 110)
            {
                v.tuning[id - 100] = f;
                return kAuSuccess;
            }
            return kAuSuccess;
        }
    }
    *flag = 1;
    return kAuSuccess;
}

// Reads a packed layout of 186 bytes in which single-byte flags at 80 and 109 leave later fields
// unaligned, hence memcpy for the integers. A longer block is accepted and its excess ignored; a
// shorter one changes nothing.
AuResult CAuRoomReverbFXParams::SetParameterBlock(const void* block, u32 size)
{
    if (!block || size < kAuRoomReverbBlockBytes)
        return kAuInvalidParameter;
    const u8* p = static_cast<const u8*>(block);
    Values& v = values;
    v.decayTime = AuReadBlockF32(p);
    v.dampingRatio = AuReadBlockF32(p + 4);
    v.diffusion = AuReadBlockF32(p + 8);
    v.width = AuReadBlockF32(p + 12);
    for (u32 k = 0; k < 3; ++k)
        ReadFilter(p + 16 + 12 * k, v.filters[k]);
    // The order must match the block, where level i is at 52 + 4 x i. The last, at 76, is the
    // reverb level and is written again after the loop with its 3 dB offset.
    f32* levels[7] = {&v.frontLevel, &v.rearLevel, &v.centreLevel, &v.lfeLevel,
                      &v.dryLevel,   &v.erLevel,   &v.reverbLevel};
    for (u32 i = 0; i < 7; ++i)
        *levels[i] = ReverbDbToGain(AuReadBlockF32(p + 52 + 4 * i));
    v.reverbLevel = std::pow(10.0f, AuReadBlockF32(p + 76) * 0.05f - 0.15f);
    v.reflectionsOn = p[80] != 0;
    std::memcpy(&v.pattern, p + 81, 4);
    v.reverbDelayMs = AuReadBlockF32(p + 85);
    v.timeScale = AuReadBlockF32(p + 89);
    v.rearDelayMs = AuReadBlockF32(p + 93);
    v.roomSize = AuReadBlockF32(p + 97);
    v.roomShape = AuReadBlockF32(p + 101);
    std::memcpy(&v.units, p + 105, 4);
    v.filtersOn = p[109] != 0;
    for (u32 k = 0; k < 3; ++k)
    {
        std::memcpy(&v.filters[k].position, p + 110 + 8 * k, 4);
        std::memcpy(&v.filters[k].curve, p + 114 + 8 * k, 4);
    }
    v.inputCentreLevel = ReverbDbToGain(AuReadBlockF32(p + 134));
    v.inputLfeLevel = ReverbDbToGain(AuReadBlockF32(p + 138));
    for (u32 i = 0; i < 11; ++i)
        v.tuning[i] = AuReadBlockF32(p + 142 + 4 * i);
    MarkChanged();
    return kAuSuccess;
}

void AuRoomReverbHoldLevels(CAuRoomReverbFXParams::Values& v)
{
    for (f32* level : {&v.frontLevel, &v.rearLevel, &v.centreLevel, &v.lfeLevel, &v.dryLevel, &v.erLevel,
                       &v.reverbLevel, &v.inputCentreLevel, &v.inputLfeLevel})
        *level = AuMath::HeldOutputGain(*level);
    v.width = v.width >= 0.0f ? std::min(v.width, 180.0f) : 0.0f;
}

CAuEffectPlugin* CreateRoomReverbFX(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuRoomReverbFX>(allocator);
}

CAuPluginParams* CreateRoomReverbFXParams(CAuPluginAllocator& allocator)
{
    CAuRoomReverbFXParams* params = AuPluginNew<CAuRoomReverbFXParams>(allocator);
    if (params)
        params->SetDefaults();
    return params;
}

// At 180 degrees w is 1 and w' is 0, so each side keeps to its own signal; at 0 both are about
// 0.707 and the sides get the same mix. The squares add up to 1, which holds the power of two
// unrelated signals steady across widths.
void CAuRoomReverbFX::WidthGains(f32 width, f32* w, f32* wPrime)
{
    *w = width / 180.0f * 0.292894f + 0.707106f;
    // Rounding may bring w squared slightly above 1 at full width, where the square root would
    // give NaN.
    const f32 rest = 1.0f - *w * *w;
    *wPrime = rest > 0.0f ? std::sqrt(rest) : 0.0f;
}

// Expects no units to be present, since it overwrites m_units without freeing it;
// ApplyStructureChanges calls FreeUnits first. On failure the units made so far are left for
// FreeUnits.
AuResult CAuRoomReverbFX::InitUnits()
{
    const u32 units = m_current.units;
    if (units == 0 || units > kAuRoomReverbMaxUnits)
        return kAuFail;
    const f32* t = m_current.tuning;
    f32 ms[4 * kAuRoomReverbMaxUnits];
    u32 lengths[4 * kAuRoomReverbMaxUnits];
    u32 delays[kAuRoomReverbMaxUnits];
    AuRoomReverb::ComputeUnitLineLengths(units, m_current.roomSize, m_current.roomShape, t[0], t[1], t[2], t[3], t[4],
                                         ms);
    if (!AuRoomReverb::ToPrimeLengths(ms, 4 * units, m_sampleRate, lengths))
        return kAuFail;
    AuRoomReverb::ComputeUnitInputDelays(units, t[9], t[10], m_sampleRate, delays);
    m_units = static_cast<CAuRoomReverbUnit*>(m_allocator->Malloc(sizeof(CAuRoomReverbUnit) * units));
    if (!m_units)
        return kAuInsufficientMemory;
    // Constructs the units and sets the count before the first one is initialised, so that
    // FreeUnits can walk the whole array if an Init fails midway.
    for (u32 k = 0; k < units; ++k)
        new (&m_units[k]) CAuRoomReverbUnit();
    m_unitCount = units;
    // ProcessPath multiplies this by 1.4142, because even and odd units go to separate sides: 8
    // units give 0.354 x 1.414 = 0.5, which is 1 / sqrt(4) for the four units on a side.
    m_unitGain = units > 1 ? 1.0f / std::sqrt(static_cast<f32>(units)) : 1.0f;
    for (u32 k = 0; k < units; ++k)
    {
        // The lengths are grouped by line, not by unit: with 8 units, unit 3 takes entries 3, 11,
        // 19 and 27.
        const u32 unitLines[4] = {lengths[k], lengths[units + k], lengths[2 * units + k], lengths[3 * units + k]};
        if (m_units[k].Init(*m_allocator, unitLines, m_current.decayTime, m_current.dampingRatio, m_sampleRate) !=
                kAuSuccess ||
            m_units[k].inputDelay.Init(*m_allocator, delays[k]) != kAuSuccess)
            return kAuInsufficientMemory;
    }
    return kAuSuccess;
}

void CAuRoomReverbFX::FreeUnits()
{
    for (u32 k = 0; k < m_unitCount; ++k)
        m_units[k].Term(*m_allocator);
    m_allocator->Free(m_units);
    m_units = nullptr;
    m_unitCount = 0;
}

// Lays the slots out filter by filter: one at the late-reverb or mono input, two on the
// reflections if these are on, none otherwise. Positions 3, 1, 2 with reflections on give first
// slots 0, 1 and 3, four slots in total.
AuResult CAuRoomReverbFX::InitFilterSlots()
{
    m_slotCount = 0;
    if (!m_current.filtersOn)
        return kAuSuccess;
    for (u32 k = 0; k < 3; ++k)
    {
        m_firstSlot[k] = m_slotCount;
        const u32 position = m_current.filters[k].position;
        m_slotCount += position == 1 ? m_erChannels : (position == 2 || position == 3 ? 1u : 0u);
    }
    if (m_slotCount == 0)
        return kAuSuccess;
    m_slots = static_cast<Slot*>(m_allocator->Malloc(sizeof(Slot) * m_slotCount));
    if (!m_slots)
    {
        m_slotCount = 0;
        return kAuInsufficientMemory;
    }
    // Slots start at position 0, which FilterAt is never asked for; DesignFilter then gives them
    // their real position.
    for (u32 i = 0; i < m_slotCount; ++i)
        new (&m_slots[i]) Slot{CAuBiquadFilter(), 0};
    for (u32 k = 0; k < 3; ++k)
        DesignFilter(k);
    return kAuSuccess;
}

void CAuRoomReverbFX::FreeFilterSlots()
{
    m_allocator->Free(m_slots);
    m_slots = nullptr;
    m_slotCount = 0;
}

void CAuRoomReverbFX::DesignFilter(u32 k)
{
    const AuRoomReverbToneFilter& f = m_current.filters[k];
    // A filter that owns no slot still has a first index, which may be the next filter's slot;
    // returning here keeps that one from being overwritten.
    if (!m_current.filtersOn || !m_slots || f.position == 0 || f.position > 3 || (f.position == 1 && m_erChannels == 0))
        return;
    const u32 first = m_firstSlot[k];
    const u32 count = f.position == 1 ? 2u : 1u;
    for (u32 i = first; i < first + count && i < m_slotCount; ++i)
    {
        m_slots[i].filter.ComputeCoefficients(f.curve, m_sampleRate, f.frequency, f.gainDb, f.q);
        m_slots[i].position = f.position;
    }
}

AuResult CAuRoomReverbFX::InitErPreDelay()
{
    if (m_erChannels == 0)
        return kAuSuccess;
    const AuRoomReverbErPattern* pattern = AuRoomReverbPattern(m_current.pattern);
    if (!pattern)
        return kAuFail;
    // A time scale of 100 doubles the delay and -100 halves it; the earlier of the two sides'
    // first taps is the one scaled.
    const f32 t0 =
        std::exp2(m_current.timeScale * 0.01f) * std::fmin(pattern->left[0].timeMs, pattern->right[0].timeMs);
    u32 frames = 0;
    if (!StageFrames(t0, m_sampleRate, &frames))
        return kAuFail;
    return frames ? m_erPreDelay.Init(*m_allocator, frames) : kAuSuccess;
}

AuResult CAuRoomReverbFX::InitReflections()
{
    if (m_erChannels == 0)
        return kAuSuccess;
    const AuRoomReverbErPattern* pattern = AuRoomReverbPattern(m_current.pattern);
    if (!pattern)
        return kAuFail;
    return m_reflections.Init(*m_allocator, m_current.timeScale, pattern->left, pattern->right, pattern->leftCount,
                              pattern->rightCount, m_sampleRate);
}

AuResult CAuRoomReverbFX::InitRearDelays(u32 mask)
{
    u32 frames = 0;
    // The length is checked before the layout, so a delay that is too long fails even where no
    // rear delay would be built.
    if (!StageFrames(m_current.rearDelayMs, m_sampleRate, &frames))
        return kAuFail;
    if (m_erChannels == 0 || frames == 0 || !(mask & (kAuSpeakerSideLeft | kAuSpeakerBackLeft)))
        return kAuSuccess;
    // Both sides are built together, because ProcessPath tests just the left one before using the
    // pair.
    if (m_rearLeft.Init(*m_allocator, frames) != kAuSuccess || m_rearRight.Init(*m_allocator, frames) != kAuSuccess)
        return kAuInsufficientMemory;
    return kAuSuccess;
}

AuResult CAuRoomReverbFX::InitReverbPreDelay()
{
    u32 frames = 0;
    if (!StageFrames(m_current.reverbDelayMs, m_sampleRate, &frames))
        return kAuFail;
    return frames ? m_reverbPreDelay.Init(*m_allocator, frames) : kAuSuccess;
}

AuResult CAuRoomReverbFX::InitDiffusers()
{
    f32 ms[4];
    u32 lengths[4];
    AuRoomReverb::ComputeDiffuserLengths(m_current.tuning[6], m_current.tuning[5], m_current.tuning[7], ms);
    if (!AuRoomReverb::ToPrimeLengths(ms, 4, m_sampleRate, lengths))
        return kAuFail;
    for (u32 i = 0; i < 4; ++i)
        if (m_diffusers[i].Init(*m_allocator, lengths[i], 0.0f) != kAuSuccess)
            return kAuInsufficientMemory;
    UpdateDiffusion();
    return kAuSuccess;
}

void CAuRoomReverbFX::UpdateDiffusion()
{
    for (u32 i = 0; i < 4; ++i)
    {
        // Raises the four coefficients one after another, each over a quarter of the range, from
        // the last diffuser to the first. At 60 % the last two are held at 0.618, the second gets
        // 0.4 x 0.618 = 0.247 and the first 0; at 100 % all four are at 0.618.
        const f32 g = m_current.diffusion * 0.01f * 0.61803f * 4.0f - static_cast<f32>(3 - i) * 0.61803f;
        m_diffusers[i].coefficient = g >= 0.0f ? std::min(g, 0.61803f) : 0.0f;
    }
}

void CAuRoomReverbFX::UpdateUnitsDecay()
{
    for (u32 k = 0; k < m_unitCount; ++k)
        m_units[k].SetDecay(m_current.decayTime, m_current.dampingRatio, m_sampleRate);
}

void CAuRoomReverbFX::ComputeTail()
{
    const f32 frames = std::trunc((m_current.reverbDelayMs * 0.001f + m_current.decayTime) * m_sampleRate);
    // The cap stays below the largest u32, so the cast is defined; a negative or NaN length gives
    // 0.
    m_tailFrames = frames > 0.0f ? static_cast<u32>(std::min(frames, 4.0e9f)) : 0u;
}

AuResult CAuRoomReverbFX::Init(CAuPluginAllocator& allocator, CAuEffectPluginContext* context, CAuPluginParams* params,
                               AuPcmFormat* format)
{
    m_params = static_cast<CAuRoomReverbFXParams*>(params);
    m_allocator = &allocator;
    m_sampleRate = static_cast<f32>(format->sampleRate ? format->sampleRate : 48000);
    m_onAuxBus = context && context->IsOnAuxBus();
    // On an auxiliary bus the dry signal is removed by writing 0 to the parameter object itself,
    // so the copy taken below picks it up.
    if (m_onAuxBus)
        m_params->values.dryLevel = 0.0f;
    m_current = m_params->values;
    AuRoomReverbHoldLevels(m_current);
    // With equal copies the first buffer starts without a gain ramp, unless a parameter changes in
    // between.
    m_previous = m_current;
    const u32 mask = AuLayoutMask(format->layout);
    m_erChannels = m_current.reflectionsOn && mask != kAuSpeakerLfe ? 2u : 0u;
    // A cut-off that would put the pole outside [0, 1) is held there (NaN: no blocking).
    const f32 pole = 1.0f - 6.2831855f * m_current.tuning[8] / m_sampleRate;
    // The default 40 at 48000 Hz gives a pole of about 0.9948; a cut-off above about 7639 Hz would
    // make it negative and is held at 0.
    for (CAuDcFilter& dc : m_dcFilters)
        dc = CAuDcFilter{0.0f, 0.0f, pole >= 0.0f ? std::min(pole, 0.99999f) : 0.0f};
    if (m_current.pattern >= kAuRoomReverbPatternCount)
        return kAuFail;
    // Once a step fails the later ones are skipped; what was built up to then is kept for Term to
    // free.
    AuResult result = InitFilterSlots();
    for (auto step : {&CAuRoomReverbFX::InitUnits, &CAuRoomReverbFX::InitErPreDelay,
                      &CAuRoomReverbFX::InitReverbPreDelay, &CAuRoomReverbFX::InitReflections})
        if (result == kAuSuccess)
            result = (this->*step)();
    if (result == kAuSuccess)
        result = InitRearDelays(mask);
    if (result == kAuSuccess)
        result = InitDiffusers();
    ComputeTail();
    m_params->values.reverbChanged = 0;
    m_params->values.structureChanged = 0;
    return result;
}

AuResult CAuRoomReverbFX::Term(CAuPluginAllocator& allocator)
{
    FreeUnits();
    FreeFilterSlots();
    for (CAuAllpassFilter& d : m_diffusers)
        d.Term(allocator);
    for (CAuSampleDelay* d : {&m_erPreDelay, &m_reverbPreDelay, &m_rearLeft, &m_rearRight})
        d->Term(allocator);
    m_reflections.Term(allocator);
    // Destroys the object itself, so no member may be touched after this.
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuRoomReverbFX::Reset()
{
    for (CAuAllpassFilter& d : m_diffusers)
        d.Reset();
    for (CAuDcFilter& dc : m_dcFilters)
        dc.Reset();
    for (CAuSampleDelay* d : {&m_erPreDelay, &m_reverbPreDelay, &m_rearLeft, &m_rearRight})
        d->Reset();
    m_reflections.Reset();
    for (u32 k = 0; k < m_unitCount; ++k)
        m_units[k].Reset();
    for (u32 i = 0; i < m_slotCount; ++i)
        m_slots[i].filter.ResetStates();
    return kAuSuccess;
}

AuResult CAuRoomReverbFX::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeEffect, 1, 0};
    return kAuSuccess;
}
} // namespace NZyrEngine
