/*
 * Collects one device's final mix per audio frame, hands it on, and picks the kind of sink a
 * device gets. MixIn interleaves buffers into the mix and raises m_frameHasData; EndFrame reads
 * that flag to submit the mix or silence, then clears it for the next frame. The timer sink works
 * out its free buffers from elapsed ticks instead of asking a device. The creation functions
 * return null on failure, and CreateSinkForDevice also records a process-wide preferred API.
 */
#include "engine/soundengine/lowerengine/output_sink.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/lowerengine/sdl_sink.h"

#include <atomic>
#include <cstring>
#include <time.h>

namespace NZyrEngine
{
namespace
{
u32 MonotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The sum is made in 64 bits and then cut to 32, so the tick wraps after about 49.7 days;
    // CountFreeBuffers handles the jump back.
    return static_cast<u32>(static_cast<u64>(now.tv_sec) * 1000u + static_cast<u64>(now.tv_nsec) / 1000000u);
}

std::atomic<AuTickSource> g_tickSource{&MonotonicMs};
// Written only by sink creation (start-up or the audio thread); relaxed is enough for a value read by the same.
std::atomic<u32> g_preferredApi{kAuSinkDummy};

constexpr AuChannelLayout kStereo = AuMakeLayout(2, kAuLayoutKindStandard, 0x3);

// Sample layout bits of the pipeline's format: 32-bit float samples, one plane per channel.
u32 FloatPlanarBits(AuChannelLayout layout)
{
    // Stereo gives 32 | (8 << 6) | 0x50000 = 0x50220; mono gives 0x50120, the value of
    // kAuFormatFloatPlanar.
    return 32u | ((AuLayoutChannels(layout) * 4u) << 6) | (1u << 16) | (1u << 18);
}
} // namespace

CAuOutputSink::~CAuOutputSink()
{
    // Null until AllocMixBuffer succeeds, so a sink without a mix buffer frees nothing. The
    // allocator must outlive the sink.
    if (m_mixAllocator)
        m_mixAllocator->Free(m_mix.data);
}

AuResult CAuOutputSink::Term(CAuPluginAllocator& allocator)
{
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

AuResult CAuOutputSink::QueryInfo(AuPluginInfoRecord* info)
{
    *info = {kAuPluginTypeOutput, 0, 0};
    return kAuSuccess;
}

// 0 is not kAuSuccess, so CreateSinkFromFactory terminates a sink that keeps this default.
AuResult CAuOutputSink::Init(CAuPluginAllocator& /*allocator*/, void* /*context*/, AuPcmFormat* /*format*/) { return 0; }

AuResult CAuOutputSink::AllocMixBuffer(CAuPluginAllocator& allocator)
{
    const u32 frames = AuEngine().samplesPerFrame;
    const u64 bytes = u64{AuLayoutChannels(m_layout)} * frames * sizeof(f32);
    // Stereo at 512 frames needs 2 x 512 x 4 = 4096 bytes. A size of 0 still asks for 16, so null
    // can only mean that memory ran out.
    auto* data = static_cast<f32*>(allocator.Malloc(bytes ? bytes : 16));
    if (!data)
        return kAuInsufficientMemory;
    std::memset(data, 0, bytes);
    // The old block goes only after the new one exists, so a failed call leaves the previous mix
    // usable.
    if (m_mixAllocator)
        m_mixAllocator->Free(m_mix.data);
    m_mixAllocator = &allocator;
    m_mix = {data, m_layout, kAuNeedsMore, static_cast<u16>(frames), 0};
    m_interleaver.Setup(frames);
    return kAuSuccess;
}

void CAuOutputSink::MixIn(const AuPluginBuffer& buffer, AuSinkVolumes volumes)
{
    if (buffer.validFrames == 0 || !m_mix.data)
        return;
    // Never write more channels than the mix buffer holds.
    AuPluginBuffer source = buffer;
    if (source.Channels() > AuLayoutChannels(m_layout))
        source.layout = m_layout;
    // Only validFrames is lowered: maxFrames is the distance between the source's planes, and
    // changing it would move them.
    if (source.validFrames > m_mix.maxFrames)
        source.validFrames = m_mix.maxFrames;
    m_interleaver.Interleave(source, m_mix, volumes);
    m_frameHasData = true;
}

void CAuOutputSink::EndFrame()
{
    if (m_frameHasData)
        SubmitMix();
    else
    {
        // Called for its side effect of zeroing validFrames.
        GetMixBuffer();
        SubmitSilence();
    }
    m_frameHasData = false;
}

AuPluginBuffer& CAuOutputSink::GetMixBuffer()
{
    m_mix.validFrames = 0;
    return m_mix;
}

void CAuTimerSink::OpenDummy(AuChannelLayout layout)
{
    m_startTick = AuTickMs();
    m_layout = layout;
    m_accountedMs = 0.0;
    const AuEngineState& engine = AuEngine();
    // 48000 Hz with 1024 frames gives 1000 / 46.875 = 21.33 ms. The 1000 ms fallback keeps the
    // divisor in CountFreeBuffers above zero.
    m_bufferMs = engine.sampleRate && engine.samplesPerFrame
                     ? 1000.0 / (static_cast<f64>(engine.sampleRate) / engine.samplesPerFrame)
                     : 1000.0;
}

AuResult CAuTimerSink::CountFreeBuffers(u32* count)
{
    const u32 now = AuTickMs();
    if (now < m_startTick)
    {
        m_startTick = now;
        m_accountedMs = 0.0;
        *count = 1;
        return kAuSuccess;
    }
    const f64 elapsed = static_cast<f64>(now - m_startTick) - m_accountedMs;
    // Below one whole buffer the count is 0; huge quotients are capped first, because converting
    // an out-of-range double to u32 is undefined.
    const f64 buffers = elapsed / m_bufferMs;
    *count = buffers >= 1.0 ? (buffers < 4294967295.0 ? static_cast<u32>(buffers) : 0xFFFFFFFFu) : 0u;
    // Only whole buffers are charged, so the remainder carries over: 50 ms at 21.33 ms reports 2,
    // charges 42.67 and leaves 7.33 for the next call.
    if (*count >= 1)
        m_accountedMs += *count * m_bufferMs;
    return kAuSuccess;
}

u32 CAuTimerSink::GetWaitMs() { return AuEngine().quarterFrameTime; }

void AuSetTickSource(AuTickSource source) { g_tickSource.store(source ? source : &MonotonicMs); }

u32 AuTickMs() { return g_tickSource.load()(); }

CAuOutputSink* CreateDummySink(AuChannelLayout layout)
{
    auto* sink = AuPluginNew<CAuTimerSink>(AuPluginAllocator());
    if (!sink)
        return nullptr;
    // No mix buffer is allocated here, so MixIn returns early and EndFrame takes the silence path.
    sink->OpenDummy(AuLayoutChannels(layout) ? layout : kStereo);
    return sink;
}

CAuOutputSink* CreateSinkFromFactory(AuSinkFactory factory, AuChannelLayout* layout, void* context)
{
    if (!factory || !layout)
        return nullptr;
    CAuPluginAllocator& allocator = AuPluginAllocator();
    CAuOutputSink* sink = factory(allocator, *layout, context);
    if (!sink)
        return nullptr;
    // Init works on this copy, so the caller's layout stays untouched when it fails.
    AuPcmFormat format{AuEngine().sampleRate, *layout, FloatPlanarBits(*layout)};
    if (sink->Init(allocator, context, &format) != kAuSuccess)
    {
        sink->Term(allocator);
        return nullptr;
    }
    *layout = format.layout;
    return sink;
}

CAuOutputSink* CreateSinkForDevice(AuChannelLayout layout, u32 flags, u32 endpoint)
{
    u32 requested = flags & kAuSinkFlagApis;
    if (requested == 0)
        requested = kAuSinkFlagApis;
    const u32 preferred = g_preferredApi.load(std::memory_order_relaxed);
    // Only the first request that names some but not all APIs is recorded: flags 4 stores 4, while
    // flags 0 widens to 7 and stores nothing.
    if (preferred == kAuSinkDummy && requested != kAuSinkFlagApis)
        g_preferredApi.store(requested, std::memory_order_relaxed);
    if (flags & kAuSinkFlagDummy)
        return CreateDummySink(layout);
    // Every system API opens the one system sink over SDL.
    return CreateSdlSink(layout, flags, endpoint);
}

u32 AuPreferredSinkApi() { return g_preferredApi.load(std::memory_order_relaxed); }
void AuSetPreferredSinkApi(u32 api) { g_preferredApi.store(api, std::memory_order_relaxed); }
} // namespace NZyrEngine
