/*
 * Plays the engine's mix through an SDL audio device. Output devices that share a sink add their
 * buffers to one planar mix; when the last of them ends its frame, the mix is resampled if the
 * device's rate differs, interleaved and written to a ring of frames. SDL's callback copies frames
 * out of the ring and wakes the audio thread. The two sides share the ring without a lock: Push
 * advances m_written, Drain advances m_read, and both counters keep growing, with the modulo
 * applied only when a slot is addressed.
 */
#include "engine/soundengine/lowerengine/sdl_sink.h"

#include "engine/soundengine/core/device_notify.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/lowerengine/downmix.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/lowerengine/output_device.h"

#include <SDL.h>

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Float planar samples, the pipeline's format word.
constexpr u32 kFloatPlanar = 32;

u32 OutputBufferCount()
{
    const u16 count = AuEngine().platform.refillCount;
    return count >= 2 ? count : 4;
}

// The sink already playing endpoint for another output device (built-in sinks only), or null.
CAuSdlSink* FindSharedSink(u32 endpoint)
{
    for (CAuOutputDevice* device = CAuOutputDevice::Head(); device; device = device->Next())
    {
        CAuOutputSink* sink = device->Sink();
        // The cast relies on the tests before it: the sink is not factory-made and reports the
        // kind this class goes by.
        if (!device->FromFactory() && device->State() == EAuDeviceState::Real && sink &&
            sink->Kind() == kAuSinkWasapi && static_cast<CAuSdlSink*>(sink)->Endpoint() == endpoint)
            return static_cast<CAuSdlSink*>(sink);
    }
    return nullptr;
}
} // namespace

// Each mask has as many bits set as there are channels: 0x60F has 2 + 4 = 6. Other counts, such as
// 1 or 3, get a layout that carries only the count.
AuChannelLayout AuLayoutForChannelCount(u32 channels)
{
    switch (channels)
    {
    case 8: return AuStandardLayout(0x63F);
    case 6: return AuStandardLayout(0x60F);
    case 4: return AuStandardLayout(0x603);
    case 2: return AuStandardLayout(0x3);
    default: return AuMakeLayout(channels, 0, 0);
    }
}

CAuSdlSink::~CAuSdlSink()
{
    // Closing the device first ends the callbacks, so Drain can't read m_fifo after it is freed.
    if (m_device)
        SDL_CloseAudioDevice(m_device);
    CAuPluginAllocator& allocator = AuPluginAllocator();
    allocator.Free(m_fifo);
    allocator.Free(m_converted.data);
    allocator.Free(m_interleaved);
    if (m_subsystem)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// On failure, what was acquired so far stays in the members for the destructor to release.
AuResult CAuSdlSink::Open(const char* name, u32 endpoint, AuChannelLayout requested, u32 rate)
{
    // SDL keeps per-thread data (its error text) for every thread that calls it; the audio thread is not one of
    // SDL's, so that data is given back when the thread ends.
    static thread_local struct SThreadData
    {
        ~SThreadData() { SDL_TLSCleanup(); }
    } threadData;
    static_cast<void>(&threadData);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return kAuFail;
    m_subsystem = true;
    m_endpoint = endpoint;
    const AuEngineState& engine = AuEngine();
    const u32 frames = engine.samplesPerFrame ? engine.samplesPerFrame : 1024;
    u32 channels = AuLayoutChannels(requested);
    // A requested layout without channels means that the device decides.
    if (channels == 0)
    {
        // The device's own channel count, when SDL knows it.
        SDL_AudioSpec own{};
        char* defaultName = nullptr;
        const bool known = name ? false : SDL_GetDefaultAudioInfo(&defaultName, &own, 0) == 0;
        SDL_free(defaultName);
        for (int i = 0; name && i < SDL_GetNumAudioDevices(0); ++i)
        {
            const char* candidate = SDL_GetAudioDeviceName(i, 0);
            if (candidate && std::strcmp(candidate, name) == 0 && SDL_GetAudioDeviceSpec(i, 0, &own) == 0)
                break;
        }
        // own stays zeroed when no listed device matches the name, so that case ends up as stereo
        // too, like a count above 8.
        channels = (known || name) && own.channels >= 1 && own.channels <= 8 ? own.channels : 2;
    }
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate);
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<u8>(channels);
    want.samples = static_cast<u16>(frames);
    want.callback = &CAuSdlSink::Drain;
    want.userdata = this;
    SDL_AudioSpec have{};
    // Rate and channel count may come back changed, but not the sample format, so Drain can count
    // on floats. SDL opens the device paused: no callback runs before Reset, which is why the ring
    // can be allocated after this call.
    m_device = SDL_OpenAudioDevice(name, 0, &want, &have,
                                   SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (m_device == 0 || have.channels == 0 || have.freq <= 0)
        return kAuFail;
    m_channels = have.channels;
    m_deviceRate = static_cast<u32>(have.freq);
    // The requested layout holds only if the device took its exact channel count. Asking for 6 and
    // getting 2 gives the stereo layout instead.
    m_layout = have.channels == channels && AuLayoutChannels(requested) == channels ? requested
                                                                                   : AuLayoutForChannelCount(m_channels);
    // The FIFO holds the platform's output buffers, counted at the device's rate.
    const u32 engineRate = engine.sampleRate ? engine.sampleRate : 48000;
    // With 4 buffers of 1024 frames, an engine at 48000 Hz and a device at 44100 Hz, the ring
    // holds 3763 frames.
    m_fifoFrames = static_cast<u32>(u64{OutputBufferCount()} * frames * m_deviceRate / engineRate);
    CAuPluginAllocator& allocator = AuPluginAllocator();
    m_fifo = static_cast<f32*>(allocator.Malloc(u64{m_fifoFrames} * m_channels * sizeof(f32)));
    // Large enough for either thing Push is given: an engine frame or a converted chunk of half
    // the ring.
    m_interleavedFrames = frames > m_fifoFrames / 2 ? frames : m_fifoFrames / 2;
    m_interleaved = static_cast<f32*>(allocator.Malloc(u64{m_interleavedFrames} * m_channels * sizeof(f32)));
    if (!m_fifo || !m_interleaved || AllocMixBuffer(allocator) != kAuSuccess)
        return kAuInsufficientMemory;
    // The mix buffer is summed into planar; each device's mix restarts it after a submission.
    std::memset(m_mix.data, 0, u64{m_channels} * m_mix.maxFrames * sizeof(f32));
    m_interleaver.Setup(m_interleavedFrames);
    return SetUpRateConversion();
}

AuResult CAuSdlSink::SetUpRateConversion()
{
    // With equal rates m_converted.data stays null, which is how SubmitMix knows to push the mix
    // unconverted.
    if (m_deviceRate == AuEngine().sampleRate)
        return kAuSuccess;
    const AuSourceFormat format{AuEngine().sampleRate, m_layout, kFloatPlanar};
    if (m_converter.Init(format, m_deviceRate) != kAuSuccess)
        return kAuFail;
    m_converter.SetPitch(0.0f, false);
    const u32 chunk = m_fifoFrames / 2 ? m_fifoFrames / 2 : 1;
    auto* data = static_cast<f32*>(AuPluginAllocator().Malloc(u64{chunk} * m_channels * sizeof(f32)));
    if (!data)
    {
        m_converter.Term();
        return kAuInsufficientMemory;
    }
    std::memset(data, 0, u64{chunk} * m_channels * sizeof(f32));
    // The frame count field has 16 bits, so a larger chunk is capped, not wrapped.
    m_converted = {data, m_layout, kAuNeedsMore, static_cast<u16>(chunk < 0xFFFF ? chunk : 0xFFFF), 0};
    return kAuSuccess;
}

AuResult CAuSdlSink::Term(CAuPluginAllocator& allocator)
{
    if (--m_users > 0)
    {
        // With two users and no frame ended yet, the countdown drops from 2 to 1. Otherwise the
        // round would wait for an EndFrame the departed device no longer sends.
        if (m_countdown > m_users)
            m_countdown = m_users;
        return kAuSuccess;
    }
    AuPluginDelete(allocator, this);
    return kAuSuccess;
}

void CAuSdlSink::AddUser()
{
    ++m_users;
    // The round in progress now waits for the new device as well.
    ++m_countdown;
}

AuResult CAuSdlSink::Reset()
{
    // 0 unpauses the device; from here on SDL calls Drain.
    SDL_PauseAudioDevice(m_device, 0);
    return kAuSuccess;
}

u32 CAuSdlSink::QueuedFrames() const
{
    // The acquire pairs with the release in Drain: a slot counted as free has already been copied
    // out. m_written needs no ordering because Push, on this same side, is what stores it.
    return static_cast<u32>(m_written.load(std::memory_order_relaxed) - m_read.load(std::memory_order_acquire));
}

AuResult CAuSdlSink::CountFreeBuffers(u32* count)
{
    // A paused device passes this test; one that has been lost reports stopped.
    if (SDL_GetAudioDeviceStatus(m_device) == SDL_AUDIO_STOPPED)
        return kAuFail;
    const u32 queued = QueuedFrames();
    // Only whole buffers count. With a ring of 4096, 1500 frames queued and a unit of 1024, 2 are
    // free. With a converter the unit is its chunk, half the ring, so an empty ring counts as 2.
    const u32 unit = m_converted.maxFrames ? m_converted.maxFrames : AuEngine().samplesPerFrame;
    *count = unit && queued < m_fifoFrames ? (m_fifoFrames - queued) / unit : 0;
    return kAuSuccess;
}

void CAuSdlSink::MixIn(const AuPluginBuffer& buffer, AuSinkVolumes volumes)
{
    if (buffer.validFrames == 0 || !m_mix.data || buffer.Channels() > 8)
        return;
    // The same downmix as start and end matrix: only the volumes ramp.
    ComputeDownmixMatrix(buffer.layout, m_layout, 0.0f, m_matrix);
    const u16 frames = buffer.validFrames < m_mix.maxFrames ? buffer.validFrames : m_mix.maxFrames;
    AuPluginBuffer planar = m_mix;
    AuMixChannelsRamped(buffer, planar, volumes, m_matrix, m_matrix, 1.0f / m_mix.maxFrames, frames);
    // Keeps the longest input's length: 512 frames followed by 1024 leaves 1024.
    m_mix.validFrames = frames > m_mix.validFrames ? frames : m_mix.validFrames;
    m_frameHasData = true;
}

void CAuSdlSink::EndFrame()
{
    // With two users the first call takes the countdown from 2 to 1 and returns; the second
    // reaches 0 and submits what both have mixed.
    if (--m_countdown > 0)
        return;
    if (m_frameHasData)
        SubmitMix();
    else
        SubmitSilence();
    m_frameHasData = false;
    m_countdown = m_users;
}

void CAuSdlSink::Push(const AuPluginBuffer& planar)
{
    u32 frames = planar.validFrames;
    const u32 queued = QueuedFrames();
    const u32 room = queued < m_fifoFrames ? m_fifoFrames - queued : 0;
    // Frames that don't fit are dropped: with room for 300, a buffer of 1024 loses its last 724.
    // CountFreeBuffers tells beforehand how much the ring can take.
    frames = frames < room ? frames : room;
    frames = frames < m_interleavedFrames ? frames : m_interleavedFrames;
    if (frames == 0)
        return;
    // Only the copy is shortened. Its maxFrames stays, since that sets the distance between the
    // planes.
    AuPluginBuffer source = planar;
    source.validFrames = static_cast<u16>(frames);
    AuPluginBuffer interleaved{m_interleaved, m_layout, kAuDataReady, static_cast<u16>(m_interleavedFrames), 0};
    m_interleaver.Interleave(source, interleaved, {1.0f, 1.0f});
    // In a ring of 4096 with 4000 frames written so far, frame 96 of this push lands in slot 0.
    const u64 written = m_written.load(std::memory_order_relaxed);
    for (u32 i = 0; i < frames; ++i)
        std::memcpy(m_fifo + ((written + i) % m_fifoFrames) * m_channels, m_interleaved + u64{i} * m_channels,
                    m_channels * sizeof(f32));
    // Stored after the copy and with release, so Drain never sees a count whose samples are not in
    // the ring yet.
    m_written.store(written + frames, std::memory_order_release);
}

void CAuSdlSink::SubmitMix()
{
    // The mix is a whole frame (zeros after its valid frames, planes maxFrames apart): the device takes all of it,
    // so a frame whose last voice stopped inside it keeps the frames after in time.
    AuPluginBuffer input = m_mix;
    input.validFrames = input.maxFrames;
    if (!m_converted.data)
        Push(input);
    else
    {
        // Each call brings a new mix, so reading starts at its first frame. Output that doesn't
        // fill a chunk is not pushed: m_converted keeps it and the next call goes on from there.
        m_converter.ResetInputOffset();
        while (m_converter.Execute(input, m_converted) == kAuDataReady)
        {
            Push(m_converted);
            m_converted.validFrames = 0;
            m_converter.SetOutputOffset(0);
        }
    }
    // MixIn adds to what is there, and the whole frame is sent whatever its valid length, so old
    // samples would be heard again.
    std::memset(m_mix.data, 0, u64{m_channels} * m_mix.maxFrames * sizeof(f32));
    m_mix.validFrames = 0;
}

// The mix is already all zeros, cleared by Open or the last SubmitMix. Sending it the usual way
// keeps the converter and the ring running in step with time.
void CAuSdlSink::SubmitSilence()
{
    m_mix.validFrames = m_mix.maxFrames;
    SubmitMix();
}

u32 CAuSdlSink::GetWaitMs()
{
    const AuEngineState& engine = AuEngine();
    // Twice the length of an engine frame, in whole milliseconds: 1024 frames at 48000 Hz give 21,
    // doubled to 42.
    return engine.sampleRate ? engine.samplesPerFrame * 1000 / engine.sampleRate * 2 : 1;
}

// SDL calls this on its own thread. It takes no lock and never waits for the engine.
void CAuSdlSink::Drain(void* self, u8* stream, int bytes)
{
    auto* sink = static_cast<CAuSdlSink*>(self);
    const u32 frameBytes = sink->m_channels * sizeof(f32);
    const u32 wanted = static_cast<u32>(bytes) / frameBytes;
    const u64 read = sink->m_read.load(std::memory_order_relaxed);
    const u64 written = sink->m_written.load(std::memory_order_acquire);
    const u32 available = static_cast<u32>(written - read);
    const u32 frames = available < wanted ? available : wanted;
    for (u32 i = 0; i < frames; ++i)
        std::memcpy(stream + u64{i} * frameBytes, sink->m_fifo + ((read + i) % sink->m_fifoFrames) * sink->m_channels,
                    frameBytes);
    // SDL expects the whole stream to be written, so what the ring can't supply becomes silence.
    std::memset(stream + u64{frames} * frameBytes, 0, static_cast<u64>(bytes) - u64{frames} * frameBytes);
    // Running dry once something was played is starvation.
    if (frames < wanted && written > 0)
        sink->m_starved.store(true, std::memory_order_relaxed);
    // Only now may Push reuse these slots; released any earlier, they could be overwritten during
    // the copy.
    sink->m_read.store(read + frames, std::memory_order_release);
    CAuLowerEngine::WakeAudioThread();
}

CAuOutputSink* CreateSdlSink(AuChannelLayout layout, u32 flags, u32 endpoint)
{
    // Holds the subsystem for the device queries below. Open takes a reference of its own, so the
    // SDL_QuitSubSystem at the end doesn't stop a sink that was opened.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return nullptr;
    // The default endpoint's id: SDL's default device, or its first output device when the driver can't say.
    char* defaultName = nullptr;
    SDL_AudioSpec defaultFormat{};
    u32 defaultId = 0xFFFFFFFFu;
    if (SDL_GetDefaultAudioInfo(&defaultName, &defaultFormat, 0) == 0 && defaultName)
        defaultId = AuDeviceIdFromDeviceName(defaultName);
    else if (SDL_GetNumAudioDevices(0) > 0 && SDL_GetAudioDeviceName(0, 0))
        defaultId = AuDeviceIdFromDeviceName(SDL_GetAudioDeviceName(0, 0));
    SDL_free(defaultName);
    const bool wantsDefault = (flags & kAuSinkFlagEndpointOverride) && endpoint == 0;
    const u32 target = wantsDefault ? defaultId : endpoint;
    // A null name makes SDL open its default device, so the default request skips the search.
    const char* name = nullptr;
    for (int i = 0; !wantsDefault && i < SDL_GetNumAudioDevices(0); ++i)
    {
        const char* candidate = SDL_GetAudioDeviceName(i, 0);
        if (candidate && AuDeviceIdFromDeviceName(candidate) == target)
        {
            name = candidate;
            break;
        }
    }
    CAuSdlSink* sink = nullptr;
    // The default request opens SDL's default device; another endpoint must be listed.
    if (name || wantsDefault)
    {
        // Looked up by the resolved id, so a default request and an explicit request for that same
        // device share one sink.
        sink = FindSharedSink(target);
        if (sink)
            sink->AddUser();
        else if ((sink = AuPluginNew<CAuSdlSink>(AuPluginAllocator())) != nullptr &&
                 sink->Open(name, target, layout) != kAuSuccess)
        {
            sink->Term(AuPluginAllocator());
            sink = nullptr;
        }
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (sink)
        AuSetPreferredSinkApi(kAuSinkWasapi);
    return sink;
}
} // namespace NZyrEngine
