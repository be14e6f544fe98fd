/*
 * Measures the signal of one bus and holds the table of callbacks that receive the figures. Create
 * allocates arrays according to the flags, and Measure then takes a null array as a sign to skip
 * that figure. True-peak history and the loudness filters' states carry over between calls, so one
 * meter must see one bus's frames in order. The callback table is a packed array searched from the
 * front, shared by the functions of AuBusMetering without a lock.
 */
#include "engine/soundengine/lowerengine/bus_meter.h"

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <cmath>
#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr f32 kMeterScale = 1.0009619f;
constexpr u32 kTaps = 12;

// ITU-R BS.1770-4 Annex 2: the four phases of the 48-tap interpolation filter.
constexpr f32 kPhases[4][kTaps] = {
    {0.0017089843750f, 0.0109863281250f, -0.0196533203125f, 0.0332031250000f, -0.0594482421875f, 0.1373291015625f,
     0.9721679687500f, -0.1022949218750f, 0.0476074218750f, -0.0266113281250f, 0.0148925781250f, -0.0083007812500f},
    {-0.0291748046875f, 0.0292968750000f, -0.0517578125000f, 0.0891113281250f, -0.1665039062500f, 0.4650878906250f,
     0.7797851562500f, -0.2003173828125f, 0.1015625000000f, -0.0582275390625f, 0.0330810546875f, -0.0189208984375f},
    {-0.0189208984375f, 0.0330810546875f, -0.0582275390625f, 0.1015625000000f, -0.2003173828125f, 0.7797851562500f,
     0.4650878906250f, -0.1665039062500f, 0.0891113281250f, -0.0517578125000f, 0.0292968750000f, -0.0291748046875f},
    {-0.0083007812500f, 0.0148925781250f, -0.0266113281250f, 0.0476074218750f, -0.1022949218750f, 0.9721679687500f,
     0.1373291015625f, -0.0594482421875f, 0.0332031250000f, -0.0196533203125f, 0.0109863281250f, 0.0017089843750f},
};

// Asks for at least one float, so a count of 0 still gives a pointer and null means out of memory.
// The zero fill makes the history start as silence.
f32* Floats(u32 count)
{
    auto* p = static_cast<f32*>(AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{count ? count : 1} * 4, 16));
    if (p)
        std::memset(p, 0, u64{count ? count : 1} * 4);
    return p;
}

// The speaker bit of each plane of a standard layout (the LFE plane last).
u32 PlaneSpeaker(u32 mask, u32 plane)
{
    // For mask 0x3F, planes 0 to 4 give 0x1, 0x2, 0x4, 0x10 and 0x20, and plane 5 runs out of
    // other bits and gives 0x8.
    const u32 lfe = 0x8;
    const u32 others = mask & ~lfe;
    u32 index = 0;
    for (u32 bit = 0; bit < 32; ++bit)
    {
        if (!(others & (1u << bit)))
            continue;
        if (index++ == plane)
            return 1u << bit;
    }
    return (mask & lfe) ? lfe : 0;
}
} // namespace

CAuBusMeter* CAuBusMeter::Create(u32 flags, AuChannelLayout layout, u32 sampleRate, u32 frames)
{
    flags &= kAllFlags;
    if (!flags)
        return nullptr;
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuBusMeter));
    if (!memory)
        return nullptr;
    auto* meter = new (memory) CAuBusMeter();
    meter->m_flags = flags;
    meter->m_layout = layout;
    meter->m_channels = AuLayoutChannels(layout);
    const u32 n = meter->m_channels;
    // After one failure the && chains skip the remaining allocations. Unset pointers stay null, so
    // Destroy can take the half-built meter.
    bool ok = true;
    if (flags & kPeak)
        ok = ok && (meter->m_peaks = Floats(n)) != nullptr;
    if (flags & kRms)
        ok = ok && (meter->m_rms = Floats(n)) != nullptr;
    if (flags & kTruePeak)
        ok = ok && (meter->m_truePeaks = Floats(n)) != nullptr && (meter->m_history = Floats(n * kTaps)) != nullptr;
    if (flags & kLoudness)
    {
        // The two weighting stages: a +4 dB high shelf at 9443 / rate rad (1 / 2Q = 0.70422536) and a high-pass at
        // 238.76105 / rate rad (Q 0.5).
        const f32 rate = static_cast<f32>(sampleRate);
        // The design takes Hz, hence the division by 2 pi: about 1502.9 Hz here and 38 Hz below.
        // The amplitude 10^0.1 is 10^(4 / 40), the +4 dB of the shelf.
        meter->m_shelf.ComputeCoefficientsWithAmplitude(kAuBiquadHighShelf, rate, 9443.0f / 6.2831853f,
                                                        std::pow(10.0f, 0.1f), 1.0f / (2.0f * 0.70422536f));
        meter->m_highPass.ComputeCoefficients(kAuBiquadHighPass, rate, 238.76105f / 6.2831853f, 0.0f, 0.5f);
        // The scratch holds exactly frames samples, so a loudness meter must not be given a longer
        // mix than it was created for.
        ok = ok && (meter->m_scratch = Floats(frames)) != nullptr &&
             meter->m_shelf.AllocChannelStates(AuPluginAllocator(), n) == kAuSuccess &&
             meter->m_highPass.AllocChannelStates(AuPluginAllocator(), n) == kAuSuccess;
    }
    if (!ok)
    {
        Destroy(meter);
        return nullptr;
    }
    return meter;
}

void CAuBusMeter::Destroy(CAuBusMeter* meter)
{
    if (!meter)
        return;
    // The object was built by placement new in pool memory, so its destructor is run by hand
    // before the memory goes back.
    meter->~CAuBusMeter();
    AU::MemoryMgr::Free(g_auLowerEnginePool, meter);
}

CAuBusMeter::~CAuBusMeter()
{
    for (f32* block : {m_peaks, m_truePeaks, m_rms, m_history, m_scratch})
        if (block)
            AU::MemoryMgr::Free(g_auLowerEnginePool, block);
    m_shelf.FreeChannelStates(AuPluginAllocator());
    m_highPass.FreeChannelStates(AuPluginAllocator());
}

// Returns the unscaled peak of the interpolated signal; Measure applies the gain. Because the
// history outlives the call, a peak between two frames is found too.
f32 CAuBusMeter::TruePeak(u32 channel, const f32* samples, u32 frames)
{
    // history[0..11] holds the last 12 inputs, oldest first; each new input gives four interpolated outputs.
    f32* history = m_history + channel * kTaps;
    f32 peak = 0.0f;
    for (u32 i = 0; i < frames; ++i)
    {
        std::memmove(history, history + 1, (kTaps - 1) * sizeof(f32));
        history[kTaps - 1] = samples[i];
        for (const f32* phase : kPhases)
        {
            f32 y = 0.0f;
            // Tap 0 meets the newest sample. The largest taps are numbers 5 and 6, so a peak shows
            // up five or six samples late, and one at the very end of a frame counts in the next.
            for (u32 k = 0; k < kTaps; ++k)
                y += phase[k] * history[kTaps - 1 - k];
            peak = std::fabs(y) > peak ? std::fabs(y) : peak;
        }
    }
    return peak;
}

void CAuBusMeter::Measure(const AuPluginBuffer& mix, f32 gain)
{
    // A zero scale is what silences a mix without valid frames: the loops below still read all
    // maxFrames samples, and the history and filter states still advance.
    const f32 x = (mix.validFrames ? gain : 0.0f) * kMeterScale;
    const u32 frames = mix.maxFrames;
    // When the mix has fewer channels than the meter, the figures of the remaining channels keep
    // their values from the previous call.
    const u32 channels = m_channels < mix.Channels() ? m_channels : mix.Channels();
    f32 front = 0.0f, surround = 0.0f;
    const bool loudness = (m_flags & kLoudness) && AuLayoutKind(m_layout) == kAuLayoutKindStandard;
    for (u32 c = 0; c < channels; ++c)
    {
        const f32* samples = mix.Plane(c);
        if (m_peaks)
        {
            f32 peak = 0.0f;
            for (u32 i = 0; i < frames; ++i)
                peak = std::fabs(samples[i]) > peak ? std::fabs(samples[i]) : peak;
            m_peaks[c] = x > 0.0f ? x * peak : 0.0f;
        }
        if (m_rms)
        {
            // Summed in double so small squares aren't lost against a large running total.
            f64 sum = 0.0;
            for (u32 i = 0; i < frames; ++i)
                sum += static_cast<f64>(samples[i]) * samples[i];
            m_rms[c] = x * static_cast<f32>(std::sqrt(sum / (frames ? frames : 1)));
        }
        if (m_truePeaks)
            m_truePeaks[c] = x * TruePeak(c, samples, frames);
        const u32 speaker = loudness ? PlaneSpeaker(AuLayoutMask(m_layout), c) : 0;
        // The mask admits bits 0x1, 0x2, 0x4, 0x10, 0x20, 0x200 and 0x400; a plane at 0x100, for
        // example, adds nothing. The speaker is 0 unless loudness was asked for, so the scratch
        // buffer exists in this branch.
        if (speaker & 0x637 & ~0x8u)
        {
            // The filters work in place, so they get a copy and the mix stays as it was. Both use
            // channel c's own state.
            std::memcpy(m_scratch, samples, frames * sizeof(f32));
            m_shelf.ProcessChannel(m_scratch, frames, c);
            m_highPass.ProcessChannel(m_scratch, frames, c);
            f64 sum = 0.0;
            for (u32 i = 0; i < frames; ++i)
                sum += static_cast<f64>(m_scratch[i]) * m_scratch[i];
            (speaker & 0x7 ? front : surround) += static_cast<f32>(sum);
        }
    }
    // The scale is squared because this is a power, and 1.4125375 is 10^0.15, or +1.5 dB. A front
    // channel with a weighted constant of 0.5 over 256 frames sums to 64, which gives 0.25 at
    // scale 1. A layout that isn't standard reports 0.
    if (m_flags & kLoudness)
        m_loudness = loudness ? (surround * 1.4125375f + front) * x * x / static_cast<f32>(frames ? frames : 1) : 0.0f;
}

namespace AuBusMetering
{
namespace
{
// The first g_count entries are live, with at most one per bus id.
struct SEntry
{
    u32 busId;
    AuBusMeteringCallback callback;
    u32 flags;
    void* cookie;
};
constexpr u32 kCapacity = 64;
SEntry g_entries[kCapacity] = {};
u32 g_count = 0;

SEntry* Find(u32 busId)
{
    for (u32 i = 0; i < g_count; ++i)
        if (g_entries[i].busId == busId)
            return &g_entries[i];
    return nullptr;
}
} // namespace

AuResult Register(u32 busId, AuBusMeteringCallback callback, u32 flags, void* cookie)
{
    SEntry* entry = Find(busId);
    if (!callback || (flags & CAuBusMeter::kAllFlags) == 0)
    {
        // The last entry fills the gap, so order isn't kept: removing entry 0 of 3 moves entry 2
        // there and leaves a count of 2.
        if (entry)
            *entry = g_entries[--g_count];
        return kAuSuccess;
    }
    // A bus already in the table is overwritten in place, which works even when the table is full.
    if (!entry)
    {
        if (g_count == kCapacity)
            return kAuInsufficientMemory;
        entry = &g_entries[g_count++];
    }
    *entry = {busId, callback, flags & CAuBusMeter::kAllFlags, cookie};
    return kAuSuccess;
}

u32 Flags(u32 busId)
{
    const SEntry* entry = Find(busId);
    return entry ? entry->flags : 0;
}

void Call(u32 busId, const CAuBusMeter& meter, AuChannelLayout layout)
{
    if (const SEntry* entry = Find(busId))
        entry->callback(busId, meter, layout, entry->cookie);
}

void Clear() { g_count = 0; }
} // namespace AuBusMetering
} // namespace NZyrEngine
