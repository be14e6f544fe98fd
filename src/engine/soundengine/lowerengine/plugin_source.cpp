/*
 * Runs a generator plug-in as a media source: Prepare creates the instance, its parameters and one
 * sample buffer, and FetchFrames has the plug-in fill that buffer and hands out a pointer to it.
 * The buffer is reused, so a fetch overwrites the samples of the one before. m_ended latches once
 * the plug-in reports its end, and later fetches and skips return at once until a seek or a
 * restart from the beginning clears it.
 */
#include "engine/soundengine/lowerengine/plugin_source.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/plugin_registry.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
CAuPluginSource::CAuPluginSource(AuSourcePlayback* playback, u32 key, CAuPluginParams* params, u32 playingId,
                                 u64 gameObject)
    : CAuMediaSource(playback), m_key(key), m_nodeParams(params), m_playingId(playingId), m_gameObject(gameObject)
{
}

// The plug-in goes before m_params, which its Init was given. m_nodeParams belongs to the sound
// and is left alone.
CAuPluginSource::~CAuPluginSource()
{
    CAuPluginAllocator& allocator = AuPluginAllocator();
    if (m_plugin)
        m_plugin->Term(allocator);
    if (m_params)
        m_params->Term(allocator);
    allocator.Free(m_samples);
}

AuResult CAuPluginSource::Prepare()
{
    if (m_plugin)
        return kAuSuccess;
    CAuPluginAllocator& allocator = AuPluginAllocator();
    void* plugin = nullptr;
    if (AuPluginRegistry::CreatePluginInstance(&allocator, m_key, &plugin) != kAuSuccess || !plugin)
        return kAuFail;
    m_plugin = static_cast<CAuSourcePlugin*>(plugin);
    if (m_nodeParams)
        m_params = m_nodeParams->Clone(allocator);
    else
    {
        void* params = nullptr;
        if (AuPluginRegistry::CreatePluginParams(&allocator, m_key, &params) == kAuSuccess && params)
        {
            m_params = static_cast<CAuPluginParams*>(params);
            m_params->Init(allocator, nullptr, 0);
        }
    }
    // Only a failed clone is an error. A plug-in without default parameters goes on with a null
    // m_params.
    if (m_nodeParams && !m_params)
        return kAuFail;
    const AuEngineState& engine = AuEngine();
    m_sampleRate = engine.sampleRate ? engine.sampleRate : 48000;
    m_format = {m_sampleRate, AuStandardLayout(kAuSpeakerCentre), kAuFormatFloatPlanar};
    AuPluginInfoRecord info{};
    m_plugin->QueryInfo(&info);
    // Init may rewrite m_format, so the layout is checked, and the buffer below sized, only after
    // it.
    if (m_plugin->Init(allocator, this, m_params, &m_format) != kAuSuccess || !AuSourceLayoutAccepted(m_format.layout) ||
        AuLayoutChannels(m_format.layout) == 0)
        return kAuFail;
    m_maxFrames = static_cast<u16>(engine.samplesPerFrame ? engine.samplesPerFrame : 1024);
    m_samples = static_cast<f32*>(
        allocator.Malloc(u64{AuLayoutChannels(m_format.layout)} * m_maxFrames * sizeof(f32)));
    if (!m_samples)
        return kAuInsufficientMemory;
    m_plugin->Reset();
    // What the pipeline reads: planar floats at the plug-in's rate and layout.
    m_playback->format = {m_format.sampleRate, m_format.layout, 32};
    m_loopsRemaining = m_playback->loopCount;
    const f32 ms = m_plugin->DurationMs();
    // 1500 ms at 48000 Hz gives 72000 frames; 0 stands for no known length.
    m_totalFrames = ms > 0.0f ? static_cast<u32>(static_cast<f64>(ms) * m_format.sampleRate / 1000.0) : 0;
    return kAuSuccess;
}

void CAuPluginSource::FetchFrames(u32 frames, AuSourceBuffer& buffer)
{
    buffer = {};
    buffer.layout = m_format.layout;
    buffer.sampleRate = m_format.sampleRate;
    if (m_ended || !m_plugin)
    {
        buffer.state = kAuNoMoreData;
        return;
    }
    // A request of 0, or of more than the buffer holds, becomes a whole buffer.
    const u16 max = static_cast<u16>(frames && frames < m_maxFrames ? frames : m_maxFrames);
    // Planes start max samples apart here. If a stereo plug-in makes 600 of 1024 frames, plane 1
    // moves down from sample 1024 to 600; source and target overlap, hence memmove.
    AuPluginBuffer produced{m_samples, m_format.layout, kAuNeedsMore, max, 0};
    m_plugin->Produce(produced);
    if (produced.validFrames > max)
        produced.validFrames = max;
    // The pipeline reads planes validFrames apart.
    for (u32 c = 1; c < produced.Channels() && produced.validFrames < max; ++c)
        std::memmove(m_samples + u64{c} * produced.validFrames, produced.Plane(c), produced.validFrames * sizeof(f32));
    buffer.data = m_samples;
    buffer.validFrames = produced.validFrames;
    buffer.position = m_position;
    buffer.totalFrames = m_totalFrames;
    // The last buffer can carry frames together with kAuNoMoreData; m_ended stops the fetch after
    // it, not this one.
    buffer.state = produced.state == kAuNoMoreData || produced.state == kAuFail ? produced.state
                   : produced.validFrames ? kAuDataReady
                                          : kAuNoDataReady;
    m_ended = buffer.state == kAuNoMoreData;
    m_position += produced.validFrames;
}

AuResult CAuPluginSource::JumpToSourceOffset()
{
    if (!m_playback->seekPending || !m_plugin)
        return kAuSuccess;
    // Cleared before the plug-in answers, so a failed seek is not tried again.
    m_playback->seekPending = false;
    m_ended = false;
    return m_plugin->SeekFrame(m_playback->seekFrames) == kAuSuccess ? kAuSuccess : kAuFail;
}

AuResult CAuPluginSource::LeaveVirtual(EAuVirtualBehaviour behaviour)
{
    if (behaviour == EAuVirtualBehaviour::FromStart && m_plugin)
    {
        m_plugin->Reset();
        m_position = 0;
        m_ended = false;
    }
    return kAuSuccess;
}

AuResult CAuPluginSource::SkipFrames(u32* frames)
{
    if (!m_plugin || m_ended)
    {
        *frames = 0;
        return kAuNoMoreData;
    }
    u32 left = *frames;
    AuResult result = m_plugin->SkipTime(&left);
    if (result == 0)
    {
        // The plug-in keeps no time: a buffer is made and dropped.
        AuSourceBuffer dropped{};
        // FetchFrames advances m_position itself and caps the count at m_maxFrames, so fewer
        // frames than asked may be skipped; *frames reports how many.
        FetchFrames(*frames, dropped);
        *frames = dropped.validFrames;
        return dropped.state == kAuNoMoreData ? kAuNoMoreData : kAuDataReady;
    }
    *frames = left;
    m_position += left;
    m_ended = result == kAuNoMoreData;
    return result == kAuNoMoreData ? kAuNoMoreData : kAuDataReady;
}

f32 CAuPluginSource::EnvelopeDb() const
{
    const f32 gain = m_plugin ? m_plugin->EnvelopeGain() : 1.0f;
    // A gain of 0.5 gives about -6 dB. Zero has no finite logarithm, so it gets a fixed floor.
    return gain > 0.0f ? 20.0f * std::log10(gain) : -4096.0f;
}
} // namespace NZyrEngine
