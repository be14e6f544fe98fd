#pragma once

#include "engine/soundengine/lowerengine/biquad_filter.h"

namespace NZyrEngine
{
// The meter of a bus context: per channel the peak, the RMS value and the true peak (four times oversampled by the
// interpolation filter of ITU-R BS.1770-4, 12 taps a phase, with 12 samples of history kept between frames), and
// the loudness power of a standard layout (its non-LFE channels of mask 0x637 through the two BS.1770 weighting
// stages, surround channels weighted +1.5 dB). Every figure is scaled by the bus's gain x 1.0009619. Only what its
// flags ask for is measured (an unasked array is null). From the lower engine's pool.
class CAuBusMeter
{
public:
    static constexpr u32 kPeak = 1;
    static constexpr u32 kTruePeak = 2;
    static constexpr u32 kRms = 4;
    static constexpr u32 kLoudness = 16;
    static constexpr u32 kAllFlags = kPeak | kTruePeak | kRms | kLoudness;

    // A meter for flags (0: none) over buffers of frames frames of layout at sampleRate: null without memory.
    static CAuBusMeter* Create(u32 flags, AuChannelLayout layout, u32 sampleRate, u32 frames);
    static void Destroy(CAuBusMeter* meter);

    // Measures the mix (its whole length; a mix without valid frames measures as silence) at gain.
    void Measure(const AuPluginBuffer& mix, f32 gain);

    u32 Flags() const { return m_flags; }
    const f32* Peaks() const { return m_peaks; }
    const f32* TruePeaks() const { return m_truePeaks; }
    const f32* RmsValues() const { return m_rms; }
    f32 LoudnessPower() const { return m_loudness; }

private:
    CAuBusMeter() = default;
    ~CAuBusMeter();
    f32 TruePeak(u32 channel, const f32* samples, u32 frames);

    u32 m_flags = 0;
    u32 m_channels = 0;
    AuChannelLayout m_layout = 0;
    f32* m_peaks = nullptr;
    f32* m_truePeaks = nullptr;
    f32* m_rms = nullptr;
    f32* m_history = nullptr; // 12 per channel, the newest last
    f32* m_scratch = nullptr; // one channel's frames, for the weighting
    f32 m_loudness = 0.0f;
    CAuBiquadFilter m_shelf;
    CAuBiquadFilter m_highPass;
};

// The metering callbacks of buses, by bus id, with the figures each asks for (the meter's flags). Called after the
// bus context has measured its frame. Audio thread only.
using AuBusMeteringCallback = void (*)(u32 busId, const CAuBusMeter& meter, AuChannelLayout layout, void* cookie);
namespace AuBusMetering
{
// Registers (or with a null callback or flags 0 removes) the callback of a bus: 1, or 52 when the table is full
// (64 buses).
AuResult Register(u32 busId, AuBusMeteringCallback callback, u32 flags, void* cookie);
// The flags registered for a bus (0 for none).
u32 Flags(u32 busId);
// Calls the bus's callback with its meter, when one is registered.
void Call(u32 busId, const CAuBusMeter& meter, AuChannelLayout layout);
// Forgets every callback.
void Clear();
} // namespace AuBusMetering
} // namespace NZyrEngine
