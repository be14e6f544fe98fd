#pragma once

#include "engine/soundengine/lowerengine/mix_kernels.h"

namespace NZyrEngine
{
// Sink kinds.
constexpr u32 kAuSinkXAudio2 = 1;
constexpr u32 kAuSinkDirectSound = 2;
constexpr u32 kAuSinkWasapi = 4;
constexpr u32 kAuSinkDummy = 8;

// Creation flags of CreateSinkForDevice: the APIs allowed (0 = all), the dummy sink, the endpoint override.
constexpr u32 kAuSinkFlagApis = 0x7;
constexpr u32 kAuSinkFlagDummy = 0x8;
constexpr u32 kAuSinkFlagEndpointOverride = 0x20;

// The ramp a device's final buffer is mixed in with.
using AuSinkVolumes = AuGainPair;

// Takes one output device's final mix each audio frame and hands it on: it says how many buffers the device can
// take, how long the audio thread may sleep, and whether the device starved. The mix buffer holds the frame
// interleaved.
class CAuOutputSink : public CAuPlugin
{
public:
    explicit CAuOutputSink(u32 kind) : m_kind(kind) {}
    ~CAuOutputSink() override;

    AuResult Term(CAuPluginAllocator& allocator) override;
    AuResult Reset() override { return kAuSuccess; }
    AuResult QueryInfo(AuPluginInfoRecord* info) override;
    // Plug-in initialisation of a factory-made sink with the engine's format (it may write its own layout choice
    // back into format): 1 or a failure. The built-in sinks are opened by their creation code and answer 0.
    virtual AuResult Init(CAuPluginAllocator& allocator, void* context, AuPcmFormat* format);
    // Whole buffers the device can take now: 1, or 2 when the device is lost.
    virtual AuResult CountFreeBuffers(u32* count) = 0;
    // Interleaves one final buffer into the mix buffer with the volume ramp; a buffer without valid frames is
    // ignored.
    virtual void MixIn(const AuPluginBuffer& buffer, AuSinkVolumes volumes);
    // Submits the frame's mix, or silence when nothing was mixed in.
    virtual void EndFrame();
    virtual bool HasStarved() { return false; }
    virtual void ClearStarved() {}
    // The mix buffer, its valid frames reset.
    virtual AuPluginBuffer& GetMixBuffer();
    virtual void SubmitMix() {}
    virtual void SubmitSilence() {}
    // How long the audio thread may wait for the device, in ms.
    virtual u32 GetWaitMs() = 0;

    // A zeroed interleaved mix buffer of the layout's channels x the engine's frames per buffer: 1 or 52.
    AuResult AllocMixBuffer(CAuPluginAllocator& allocator);
    u32 Kind() const { return m_kind; }
    AuChannelLayout Layout() const { return m_layout; }
    bool FrameHasData() const { return m_frameHasData; }

protected:
    bool m_frameHasData = false;
    AuChannelLayout m_layout = 0;
    AuPluginBuffer m_mix{nullptr, 0, kAuNeedsMore, 0, 0};
    u32 m_kind;
    CAuOutputInterleaver m_interleaver;
    CAuPluginAllocator* m_mixAllocator = nullptr;
};

// The dummy sink: no device, only time. It counts the buffers that real time allows from a millisecond tick
// counter (kept in double precision, so the pace holds over days) and restarts its time base when the counter
// wraps.
class CAuTimerSink : public CAuOutputSink
{
public:
    CAuTimerSink() : CAuOutputSink(kAuSinkDummy) {}
    // Starts the time base now with the layout and the engine's buffer duration.
    void OpenDummy(AuChannelLayout layout);
    AuResult CountFreeBuffers(u32* count) override;
    u32 GetWaitMs() override;
    f64 BufferDurationMs() const { return m_bufferMs; }

private:
    u32 m_startTick = 0;
    f64 m_bufferMs = 0.0;
    f64 m_accountedMs = 0.0;
};

// The millisecond tick counter the dummy sink reads (a wrapping 32-bit count of CLOCK_MONOTONIC by default).
using AuTickSource = u32 (*)();
// Replaces the tick counter (null restores the default); tests drive time with it.
void AuSetTickSource(AuTickSource source);
// The current tick in ms.
u32 AuTickMs();

// A dummy sink for layout (a zero-channel layout plays stereo), or null when out of memory.
CAuOutputSink* CreateDummySink(AuChannelLayout layout);

// An outside factory of sinks: it gets the allocator, the requested layout and a context.
using AuSinkFactory = CAuOutputSink* (*)(CAuPluginAllocator& allocator, AuChannelLayout layout, void* context);
// Creates and initialises a sink through factory with the engine's format; on success *layout becomes the sink's
// own choice. A sink whose Init fails is terminated; null then or when the factory gives nothing.
CAuOutputSink* CreateSinkFromFactory(AuSinkFactory factory, AuChannelLayout* layout, void* context);

// The sink for a device: the dummy sink when flag 8 is set (stereo when the layout has no channels), otherwise the
// system sink over SDL for the endpoint (null when it doesn't open); the process-wide preferred API is kept as the
// APIs would set it.
CAuOutputSink* CreateSinkForDevice(AuChannelLayout layout, u32 flags, u32 endpoint);
// The API later all-API requests are narrowed to (8 until one opened); tests reset it with 8.
u32 AuPreferredSinkApi();
void AuSetPreferredSinkApi(u32 api);
} // namespace NZyrEngine
