/*
 * Feeds a voice with audio the game supplies through process-wide callbacks and scales it by a
 * smoothed gain. Registration fills one shared callback set that the sources read when they need
 * it, so it has to come before a voice can produce anything. Init lets the game settle the format
 * and starts the gain; Produce then retargets the gain, has the game fill the buffer and scales
 * the valid frames in place, as float planes or interleaved integers. The parameter object only
 * holds the dB value.
 */
#include "engine/soundengine/plugins/audio_input_source.h"

#include "engine/soundengine/plugins/dsp_blocks.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
struct AudioInputCallbacks
{
    AuAudioInputExecuteCallback execute = nullptr;
    AuAudioInputFormatCallback format = nullptr;
    AuAudioInputGainCallback gain = nullptr;
};

// Built on first use with null pointers, then shared by every audio input source in the process.
AudioInputCallbacks& Callbacks()
{
    static AudioInputCallbacks callbacks;
    return callbacks;
}
} // namespace

void RegisterAudioInputCallbacks(AuAudioInputExecuteCallback execute, AuAudioInputFormatCallback format,
                                 AuAudioInputGainCallback gain)
{
    if (!execute || !format)
        return;
    // The three are replaced together, so registering with a null gain also drops an earlier gain
    // callback.
    Callbacks() = {execute, format, gain};
}

namespace AU::SoundEngine
{
void SetAudioInputCallbacks(AuAudioInputExecuteCallback execute, AuAudioInputFormatCallback format,
                            AuAudioInputGainCallback gain)
{
    RegisterAudioInputCallbacks(execute, format, gain);
}
} // namespace AU::SoundEngine

AuResult CAuAudioInputSourceParams::SetParameter(u16 id, const void* value, u32 size)
{
    // Only the first four bytes are read; a longer value is accepted, and a refused call keeps the
    // old gain.
    if (!value || id != 1 || size < 4)
        return kAuInvalidParameter;
    gain = AuReadBlockF32(static_cast<const u8*>(value));
    return kAuSuccess;
}

AuResult CAuAudioInputSourceParams::SetParameterBlock(const void* block, u32 size)
{
    if (!block || size < 4)
        return kAuInvalidParameter;
    gain = AuReadBlockF32(static_cast<const u8*>(block));
    return kAuSuccess;
}

u32 CAuAudioInputSource::PlayingId() const
{
    CAuVoiceInfo* voice = m_context ? m_context->GetVoiceInfo() : nullptr;
    return voice ? voice->GetPlayingId() : 0;
}

f32 CAuAudioInputSource::ComputeGain() const
{
    f32 g = 1.0f;
    if (m_params)
        g = AuDbToGain(m_params->gain);
    // The factors multiply: a callback returning 0.5 halves whatever the dB value gives.
    if (Callbacks().gain)
        g *= Callbacks().gain(PlayingId());
    return g;
}

AuResult CAuAudioInputSource::Init(CAuPluginAllocator& /*allocator*/, CAuSourcePluginContext* context,
                                   CAuPluginParams* params, AuPcmFormat* format)
{
    m_context = context;
    m_params = static_cast<CAuAudioInputSourceParams*>(params);
    // PlayingId reads m_context, so that is set first; m_format is copied afterwards to keep what
    // the game wrote.
    if (Callbacks().format)
        Callbacks().format(PlayingId(), format);
    m_format = *format;
    m_gain.Start(m_format.sampleRate, ComputeGain());
    return kAuSuccess;
}

AuResult CAuAudioInputSource::Term(CAuPluginAllocator& allocator)
{
    // Destroys this object: no member may be touched afterwards.
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuAudioInputSource::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeSource, 1, 0};
    return kAuSuccess;
}

void CAuAudioInputSource::ApplyGainFloat(AuPluginBuffer& buffer)
{
    // Each channel replays the ramp from the same starting state, so channels stay level with each
    // other; the last pass leaves m_gain advanced by validFrames once.
    const AuGainSmoother start = m_gain;
    for (u32 c = 0; c < buffer.Channels(); ++c)
    {
        m_gain = start;
        f32* plane = buffer.Plane(c);
        for (u32 i = 0; i < buffer.validFrames; ++i)
            plane[i] *= m_gain.Next();
    }
}

template <typename T> void CAuAudioInputSource::ApplyGainInteger(AuPluginBuffer& buffer)
{
    // Interleaved samples of T; products beyond T's range saturate.
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double highest = static_cast<double>(std::numeric_limits<T>::max());
    u8* bytes = reinterpret_cast<u8*>(buffer.data);
    const u32 channels = buffer.Channels();
    for (u32 i = 0; i < buffer.validFrames; ++i)
    {
        // One step per frame, shared by its channels.
        const double g = m_gain.Next();
        for (u32 c = 0; c < channels; ++c)
        {
            T sample;
            u8* at = bytes + (static_cast<u64>(i) * channels + c) * sizeof(T);
            std::memcpy(&sample, at, sizeof(T));
            double scaled = std::trunc(static_cast<double>(sample) * g);
            scaled = scaled < lowest ? lowest : scaled > highest ? highest : scaled;
            // A NaN passes both comparisons of the clamp and equals nothing, itself included, so
            // it becomes 0 here. For i16, 20000 at gain 2 is clamped from 40000 to 32767.
            sample = static_cast<T>(scaled == scaled ? scaled : 0.0);
            std::memcpy(at, &sample, sizeof(T));
        }
    }
}

void CAuAudioInputSource::Produce(AuPluginBuffer& buffer)
{
    const AudioInputCallbacks& callbacks = Callbacks();
    if (!callbacks.execute)
    {
        buffer.state = kAuFail;
        buffer.validFrames = 0;
        return;
    }
    m_gain.Retarget(ComputeGain());
    callbacks.execute(PlayingId(), &buffer);
    // The callback writes validFrames itself; the clamp keeps the gain loops within maxFrames.
    if (buffer.validFrames > buffer.maxFrames)
        buffer.validFrames = buffer.maxFrames;
    const u32 channels = AuLayoutChannels(m_format.layout);
    if (channels == 0 || m_format.sampleRate == 0)
    {
        // A format without channels or rate has nothing to play: the voice hears silence.
        buffer.validFrames = 0;
        return;
    }
    if (AuFormatSampleType(m_format.sampleBits) == 1)
        return ApplyGainFloat(buffer);
    // Bytes per sample: a block of 4 over 2 channels selects i16. Other widths stay unscaled.
    switch (AuFormatBlockAlign(m_format.sampleBits) / channels)
    {
    case 1: return ApplyGainInteger<i8>(buffer);
    case 2: return ApplyGainInteger<i16>(buffer);
    case 4: return ApplyGainInteger<i32>(buffer);
    default: return;
    }
}

CAuSourcePlugin* CreateAudioInputSource(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuAudioInputSource>(allocator);
}

CAuPluginParams* CreateAudioInputSourceParams(CAuPluginAllocator& allocator)
{
    return AuPluginNew<CAuAudioInputSourceParams>(allocator);
}
} // namespace NZyrEngine
