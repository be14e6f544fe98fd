#pragma once

#include "engine/soundengine/lowerengine/output_sink.h"
#include "engine/soundengine/lowerengine/pitch_resampler.h"

#include <atomic>

namespace NZyrEngine
{
// The layout a device of channels channels plays: 8 is 7.1 (0x63F), 6 is 5.1 (0x60F), 4 is 4.0 (0x603), 2 stereo;
// any other count an anonymous layout of that many channels.
AuChannelLayout AuLayoutForChannelCount(u32 channels);

// The system sink: plays a device's mix through an SDL audio device (PulseAudio, PipeWire, ALSA, or SDL's disk and
// dummy drivers). Endpoints are SDL's output devices, their ids the device-name ids of the device notices. Each
// frame the devices using the sink sum their mixes into its planar mix buffer; the last of them to end its frame
// interleaves the sum into a FIFO of whole output buffers, from which SDL's callback (on SDL's thread) takes what
// the device needs and wakes the audio thread. The FIFO is written only by the audio thread and read only by the
// callback: each side owns one 64-bit frame counter, published with release and read with acquire. When the device
// runs at another rate, the sink converts with a pitch resampler into chunks of half the FIFO. A device that SDL
// reports stopped (removed) makes CountFreeBuffers fail, so the output device falls to the dummy sink.
class CAuSdlSink : public CAuOutputSink
{
public:
    CAuSdlSink() : CAuOutputSink(kAuSinkWasapi) {}
    ~CAuSdlSink() override;

    // Removes one user; the last one closes the device and frees the sink: 1.
    AuResult Term(CAuPluginAllocator& allocator) override;
    // Starts playback: 1.
    AuResult Reset() override;
    // Whole buffers (or conversion chunks) the FIFO has room for: 1, or 2 when the device stopped.
    AuResult CountFreeBuffers(u32* count) override;
    // Adds the buffer, downmixed to the sink's layout, into the planar mix with the volume ramp.
    void MixIn(const AuPluginBuffer& buffer, AuSinkVolumes volumes) override;
    // Submits once every user has ended its frame.
    void EndFrame() override;
    // Whether the callback found the FIFO empty after playback began.
    bool HasStarved() override { return m_starved.load(std::memory_order_relaxed); }
    void ClearStarved() override { m_starved.store(false, std::memory_order_relaxed); }
    void SubmitMix() override;
    void SubmitSilence() override;
    // Twice a buffer's duration in ms.
    u32 GetWaitMs() override;

    // One more output device plays through this sink.
    void AddUser();
    u32 Users() const { return static_cast<u32>(m_users); }
    u32 Endpoint() const { return m_endpoint; }
    u32 DeviceRate() const { return m_deviceRate; }
    // The FIFO's size in device frames, and the frames queued in it.
    u32 FifoFrames() const { return m_fifoFrames; }
    u32 QueuedFrames() const;
    // Frames submitted since the sink opened.
    u64 FramesWritten() const { return m_written.load(std::memory_order_relaxed); }
    // Frames of a conversion chunk (0 when the device runs at the engine's rate).
    u32 ChunkFrames() const { return m_converted.maxFrames; }

    // Opens SDL's output device name (null: the default) for the requested layout (0 channels: the device's own),
    // asking for rate Hz and taking what the device gives.
    AuResult Open(const char* name, u32 endpoint, AuChannelLayout requested, u32 rate = 48000);

private:
    AuResult SetUpRateConversion();
    // Interleaves a planar buffer's valid frames into the FIFO (frames it has no room for are dropped).
    void Push(const AuPluginBuffer& planar);
    static void Drain(void* self, u8* stream, int bytes);

    u32 m_device = 0;
    u32 m_endpoint = 0;
    u32 m_deviceRate = 0;
    u32 m_channels = 0;
    i32 m_users = 1;
    i32 m_countdown = 1;
    bool m_subsystem = false;
    f32* m_fifo = nullptr;
    u32 m_fifoFrames = 0;
    std::atomic<u64> m_written{0};
    std::atomic<u64> m_read{0};
    std::atomic<bool> m_starved{false};
    CAuPitchResampler m_converter;
    AuPluginBuffer m_converted{nullptr, 0, kAuNeedsMore, 0, 0};
    f32* m_interleaved = nullptr;
    u32 m_interleavedFrames = 0;
    f32 m_matrix[64]{};
};

// The system sink for an endpoint id (with kAuSinkFlagEndpointOverride and id 0: the default endpoint), shared with
// an output device already playing on that endpoint; null when SDL's audio can't start or no such device opens.
CAuOutputSink* CreateSdlSink(AuChannelLayout layout, u32 flags, u32 endpoint);
} // namespace NZyrEngine
