/*
 * Manages the output devices, a linked list of end points where bus mixes are played and, on
 * request, captured to files. Create builds a device around a sink, sets its angles, appends it
 * and assigns its listeners; the main device has to come first, because the head of the list is
 * taken for it. During a frame TakeMix passes bus mixes to the capture block and the sink, then
 * EndFrame writes the block, ends the sink's frame and carries the gain over. The list and the
 * capture name are file-wide state without a lock, so calls must not overlap.
 */
#include "engine/soundengine/lowerengine/output_device.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/listener.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/lowerengine/downmix.h"
#include "engine/soundengine/lowerengine/lower_engine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

namespace NZyrEngine
{
namespace
{
CAuOutputDevice* g_head = nullptr;
CAuOutputDevice* g_tail = nullptr;
u32 g_count = 0;

// The capture name while capture runs (default pool), where device numbers go, and the last number given.
char* g_captureName = nullptr;
// Index in g_captureName of its last '.', or 0 without one; the device number is inserted there.
u32 g_captureDigitIndex = 0;
u32 g_captureLastNumber = 0;
constexpr u32 kMaxCaptureName = 4096;

// name with number written before the remembered index (the main device's name is the unchanged one).
bool NumberedCaptureName(u32 number, char* out, u32 size)
{
    const char* name = g_captureName;
    // With the name mix.wav the index is 3, so number 2 gives mix2.wav. A name without a dot gets
    // the number in front.
    const int written = std::snprintf(out, size, "%.*s%u%s", static_cast<int>(g_captureDigitIndex), name, number,
                                      name + g_captureDigitIndex);
    // snprintf returns the length without the terminator, so a result equal to size already means
    // the name was cut.
    return written > 0 && static_cast<u32>(written) < size;
}

// Saturating 16-bit sum, for a second bus mixed into one captured frame.
void AddSaturating(i16* dst, const i16* src, u32 count)
{
    for (u32 i = 0; i < count; ++i)
    {
        // The sum is formed in 32 bits, where two 16-bit values can't overflow: 30000 + 10000
        // gives 40000, stored as 32767.
        const i32 sum = i32{dst[i]} + i32{src[i]};
        dst[i] = static_cast<i16>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
    }
}
} // namespace

CAuOutputDevice::~CAuOutputDevice()
{
    StopOwnCapture();
    if (m_sink)
    {
        // The lower engine must not keep waiting on a sink that is about to end. The pointer is
        // cleared only if it still names this device's sink.
        if (m_main && CAuLowerEngine::WaitSink() == m_sink)
            CAuLowerEngine::SetWaitSink(nullptr);
        m_sink->Term(AuPluginAllocator());
        m_sink = nullptr;
    }
    m_layout = AuMakeLayout(0, kAuLayoutKindStandard, 0);
    if (m_panner)
    {
        // The panner was built by placement new in pool memory, so its destructor and the free are
        // separate steps.
        m_panner->~CAuSpeakerPanner();
        AU::MemoryMgr::Free(AuDefaultPool(), m_panner);
    }
}

AuResult CAuOutputDevice::CreateMain(const AuDeviceSettings& settings, u32 outputFlags, u32 listenerMask, void* context)
{
    return Create(kAuMainOutputKey, settings, outputFlags | 0x20, listenerMask, context, true);
}

AuResult CAuOutputDevice::AddSecondary(const AuDeviceSettings& settings, u32 type, u32 deviceId, u32 listenerMask,
                                       void* context)
{
    // The device id fills the upper 32 bits and the type the lower ones: id 1 with type 128 gives
    // 0x100000080.
    const u64 key = (u64{deviceId} << 32) | type;
    if (key == kAuMainOutputKey)
        return kAuFail;
    if (Find(key))
        return kAuSuccess;
    // The output type doubles as the sink's flags: API bits, 8 for a dummy device, 128 for a per-player output.
    return Create(key, settings, type, listenerMask, context, false);
}

AuResult CAuOutputDevice::Create(u64 key, const AuDeviceSettings& settings, u32 outputFlags, u32 listenerMask,
                                 void* context, bool main)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuOutputDevice));
    // Both blocks are obtained before anything is constructed, so running out of memory only means
    // returning the first block.
    void* pannerMemory = memory ? AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuSpeakerPanner)) : nullptr;
    if (!pannerMemory)
    {
        if (memory)
            AU::MemoryMgr::Free(AuDefaultPool(), memory);
        return kAuInsufficientMemory;
    }
    auto* device = new (memory) CAuOutputDevice();
    device->m_panner = new (pannerMemory) CAuSpeakerPanner();
    device->m_key = key;
    device->m_settings = settings;
    device->m_panningRule = settings.panningRule;
    // Only the low byte of the flags is kept, and a byte of exactly 16 is turned into 8, the dummy
    // flag.
    device->m_outputFlags = (outputFlags & 0xFF) == 16 ? 8 : (outputFlags & 0xFF);
    device->m_main = main;
    device->m_state = EAuDeviceState::Lost;
    const auto destroy = [device] {
        device->~CAuOutputDevice();
        AU::MemoryMgr::Free(AuDefaultPool(), device);
    };
    // The device's own sink is made without being started, which is left to StartSink or Recreate.
    // The dummy that replaces a failed one is already running, since UseDummySink resets it before
    // installing it.
    if (device->CreateSink(false) != kAuSuccess && device->UseDummySink(true) != kAuSuccess)
    {
        destroy();
        return kAuInsufficientMemory;
    }
    // The default angles depend on the layout, which is known only once a sink is installed.
    const AuSpeakerAnglesDegrees defaults = GetDefaultSpeakerAngles(device->m_layout);
    const f32 angles[3] = {defaults.front, defaults.side, defaults.back};
    if (device->SetSpeakerAngles(angles, 3, defaults.height) != kAuSuccess)
    {
        // The device isn't linked into the list yet, so it can be destroyed without unlinking.
        destroy();
        return kAuFail;
    }
    if (g_tail)
        g_tail->m_next = device;
    else
        g_head = device;
    g_tail = device;
    ++g_count;
    device->m_context = context;
    device->m_listenerMask = listenerMask;
    if ((key & 0xFFFFFFFFu) != kAuOutputTypePerPlayer && listenerMask != 0)
    {
        // A secondary device takes its listeners away from the head: if the head has mask 3 and
        // the new device asks for 2, the head keeps 1.
        if (!main && g_head)
            g_head->m_listenerMask &= ~listenerMask;
        AuListenerRecord* listeners = AuListeners();
        for (u32 i = 0; i < kAuListenerCount; ++i)
        {
            if (listenerMask & (1u << i))
                listeners[i].outputKey = key;
        }
    }
    // A device added while capturing gets the next number of the running capture's name.
    if (g_captureName)
    {
        // The 16 spare bytes hold the number, at most 10 digits for a u32, and the terminator
        // after a name of the longest length allowed.
        char name[kMaxCaptureName + 16];
        if (main)
            device->StartCaptureAs(g_captureName);
        else if (NumberedCaptureName(++g_captureLastNumber, name, sizeof(name)))
            device->StartCaptureAs(name);
    }
    return kAuSuccess;
}

AuResult CAuOutputDevice::Remove(u64 key)
{
    CAuOutputDevice* previous = nullptr;
    for (CAuOutputDevice* device = g_head; device; previous = device, device = device->m_next)
    {
        if (device->m_key != key)
            continue;
        if (previous)
            previous->m_next = device->m_next;
        else
            g_head = device->m_next;
        // Removing the last device moves the tail back to its predecessor, or to null when the
        // list becomes empty, so the next Create appends correctly.
        if (g_tail == device)
            g_tail = previous;
        --g_count;
        device->~CAuOutputDevice();
        AU::MemoryMgr::Free(AuDefaultPool(), device);
        return kAuSuccess;
    }
    return kAuFail;
}

void CAuOutputDevice::DestroyAll()
{
    while (g_head)
    {
        CAuOutputDevice* device = g_head;
        // The head moves on before the device is freed, because m_next goes with it.
        g_head = device->m_next;
        device->~CAuOutputDevice();
        AU::MemoryMgr::Free(AuDefaultPool(), device);
    }
    g_tail = nullptr;
    g_count = 0;
    // Each destructor has already closed its own capture file, so with the list empty this only
    // releases the capture name.
    StopCapture();
}

CAuOutputDevice* CAuOutputDevice::Find(u64 key)
{
    for (CAuOutputDevice* device = g_head; device; device = device->m_next)
    {
        if (device->m_key == key)
            return device;
    }
    return nullptr;
}

CAuOutputDevice* CAuOutputDevice::Head() { return g_head; }
u32 CAuOutputDevice::Count() { return g_count; }

CAuOutputSink* CAuOutputDevice::MakeSink(bool start, AuChannelLayout* layout)
{
    CAuOutputSink* sink = nullptr;
    *layout = m_settings.channelConfig;
    if (m_settings.sinkFactory)
        sink = CreateSinkFromFactory(m_settings.sinkFactory, layout, m_settings.factoryContext);
    else
    {
        sink = CreateSinkForDevice(m_settings.channelConfig, m_outputFlags, static_cast<u32>(m_key >> 32));
        if (sink)
        {
            *layout = sink->Layout();
            if (AuLayoutKind(*layout) == kAuLayoutKindStandard)
                *layout = AuStandardLayout(AuLayoutMask(NormalizeRearPair(*layout)));
        }
    }
    if (!sink)
        return nullptr;
    // The layout actually obtained replaces the requested one, so a later Recreate asks for the
    // same layout again.
    m_settings.channelConfig = *layout;
    if (start && sink->Reset() != kAuSuccess)
    {
        // A sink that doesn't start is ended here and never reaches InstallSink, so the device
        // keeps the one it had.
        sink->Term(AuPluginAllocator());
        return nullptr;
    }
    return sink;
}

void CAuOutputDevice::InstallSink(CAuOutputSink* sink, AuChannelLayout layout)
{
    // The new sink and the wait sink are in place before the old sink is ended, so neither pointer
    // is left naming an ended sink.
    CAuOutputSink* old = m_sink;
    m_sink = sink;
    m_layout = layout;
    // A sink from an outside factory isn't waited on, so the wait sink becomes null for it.
    // Built-in sinks and dummies are waited on, even when the device has a factory.
    if (m_main)
        CAuLowerEngine::SetWaitSink(m_settings.sinkFactory && sink->Kind() != kAuSinkDummy ? nullptr : sink);
    if (old)
        old->Term(AuPluginAllocator());
}

AuResult CAuOutputDevice::CreateSink(bool start)
{
    AuChannelLayout layout = 0;
    CAuOutputSink* sink = MakeSink(start, &layout);
    if (!sink)
        return kAuFail;
    InstallSink(sink, layout);
    // A device whose flags ask for a dummy is in the Dummy state even though its sink came through
    // the normal path; a factory sink counts as Real whatever the flags say.
    m_state = !m_settings.sinkFactory && (m_outputFlags & kAuSinkFlagDummy) ? EAuDeviceState::Dummy
                                                                             : EAuDeviceState::Real;
    return kAuSuccess;
}

AuResult CAuOutputDevice::UseDummySink(bool checkState)
{
    if (checkState && m_state == EAuDeviceState::Dummy)
        return kAuSuccess;
    // The dummy takes the device's current layout. It is made and started before the swap, so a
    // failure at either step leaves the old sink and state alone.
    CAuOutputSink* sink = CreateSinkForDevice(m_layout, kAuSinkFlagDummy, 0);
    if (!sink)
        return kAuInsufficientMemory;
    const AuResult started = sink->Reset();
    if (started != kAuSuccess)
    {
        sink->Term(AuPluginAllocator());
        return started;
    }
    InstallSink(sink, sink->Layout());
    m_state = EAuDeviceState::Dummy;
    return kAuSuccess;
}

AuResult CAuOutputDevice::Recreate()
{
    if (CreateSink(true) == kAuSuccess)
        return kAuSuccess;
    if (m_state != EAuDeviceState::Dummy)
        UseDummySink(false);
    // The result is a failure even when a dummy has taken over, which tells the caller that the
    // device's own sink isn't back.
    return kAuFail;
}

AuResult CAuOutputDevice::StartSink() { return m_sink ? m_sink->Reset() : kAuFail; }

AuResult CAuOutputDevice::SetSpeakerAngles(const f32* degrees, u32 count, f32 height)
{
    // The range test is written as a negation so that a NaN height, for which both comparisons are
    // false, is refused too.
    if (!(height >= -90.0f && height <= 90.0f) || !degrees || count == 0 || count > 3)
        return kAuInvalidParameter;
    f32 merged[3];
    // The first call starts from the layout's defaults, later ones from the stored angles. With
    // 45, 90 and 135 stored, passing the single angle 30 gives 30, 90 and 135.
    if (m_angleCount == 3)
        SpeakerAnglesToDegrees(m_angleUnits, 3, merged);
    else
    {
        const AuSpeakerAnglesDegrees defaults = GetDefaultSpeakerAngles(m_layout);
        merged[0] = defaults.front;
        merged[1] = defaults.side;
        merged[2] = defaults.back;
    }
    std::memcpy(merged, degrees, count * sizeof(f32));
    u32 units[3];
    u32 gap = 0;
    // The conversion goes into local variables, so angles that don't convert leave the stored ones
    // and the panner unchanged.
    if (ConvertSpeakerAngles(merged, 3, units, &gap) != kAuSuccess)
        return kAuFail;
    std::memcpy(m_angleUnits, units, sizeof(units));
    m_angleCount = 3;
    m_height = height;
    m_panner->SetAngles(m_angleUnits, gap, m_panningRule);
    return kAuSuccess;
}

AuResult CAuOutputDevice::GetSpeakerAngles(f32* degrees, u32* count, f32* height) const
{
    if (!m_sink || AuLayoutKind(m_layout) != kAuLayoutKindStandard)
        return kAuFail;
    f32 all[3];
    SpeakerAnglesToDegrees(m_angleUnits, 3, all);
    // Angles are copied only when both pointers are given, and *count is read as the room
    // available before it is overwritten with 3. A null degrees pointer just asks for the count.
    if (degrees && count)
        std::memcpy(degrees, all, (*count < 3 ? *count : 3) * sizeof(f32));
    if (count)
        *count = 3;
    if (height)
        *height = m_height;
    return kAuSuccess;
}

void CAuOutputDevice::SetPanningRule(u64 key, u32 rule)
{
    if (CAuOutputDevice* device = Find(key))
    {
        device->m_panningRule = rule;
        device->m_settings.panningRule = rule;
        // The gap isn't stored with the angles, so they are turned back into degrees and converted
        // again to obtain it for the panner.
        f32 degrees[3];
        SpeakerAnglesToDegrees(device->m_angleUnits, 3, degrees);
        u32 units[3];
        u32 gap = 0;
        if (ConvertSpeakerAngles(degrees, 3, units, &gap) == kAuSuccess)
            device->m_panner->SetAngles(units, gap, rule);
    }
    // Listeners are marked changed even when no device has the key.
    for (u32 i = 0; i < kAuListenerCount; ++i)
        AuListeners()[i].changed = 1;
}

AuResult CAuOutputDevice::EnsurePanner(AuChannelLayout layout)
{
    if (AuLayoutKind(layout) != kAuLayoutKindStandard)
        return kAuSuccess;
    return m_panner->Prepare(layout);
}

void CAuOutputDevice::TakeMix(const AuPluginBuffer& buffer, AuGainPair gains)
{
    // The ramp starts at the gain the last frame ended on and ends at the current one, so a gain
    // change slides over one frame instead of jumping. With gains of 0.8 at both ends, a previous
    // gain of 1.0 and an output gain of 0.5, the mix ramps from 0.8 to 0.4.
    const AuGainPair scaled{gains.start * m_previousGain, gains.end * m_outputGain};
    // A mix with fewer channels than the capture file is left out of the capture but still reaches
    // the sink.
    if (m_captureWriter && buffer.validFrames && buffer.Channels() >= m_captureChannels && m_captureChannels)
    {
        AuPluginBuffer source = buffer;
        source.layout = AuMakeLayout(m_captureChannels, AuLayoutKind(m_layout), AuLayoutMask(m_layout));
        // The capture blocks hold m_captureFrames frames, so a longer mix is cut to stay inside
        // them.
        if (source.validFrames > m_captureFrames)
            source.validFrames = static_cast<u16>(m_captureFrames);
        // No frames captured yet means this is the frame's first bus, which is written straight
        // into the block.
        if (m_captureHasData == 0)
            AuInterleaveRampedToInt16(source, m_captureSamples, scaled);
        else
        {
            // A second bus into one frame is summed, not written over the first.
            std::memset(m_captureScratch, 0, u64{m_captureChannels} * m_captureFrames * sizeof(i16));
            AuInterleaveRampedToInt16(source, m_captureScratch, scaled);
            AddSaturating(m_captureSamples, m_captureScratch, source.validFrames * m_captureChannels);
        }
        if (source.validFrames > m_captureHasData)
            m_captureHasData = source.validFrames;
    }
    if (m_sink)
        m_sink->MixIn(buffer, scaled);
}

void CAuOutputDevice::EndFrame()
{
    if (m_captureWriter)
    {
        const u32 total = m_captureChannels * m_captureFrames;
        const u32 filled = m_captureHasData * m_captureChannels;
        // The file gets a whole frame whatever arrived. For 2 channels of 512 frames with 480
        // filled, total is 1024 and filled 960, so the last 64 samples become silence; with no mix
        // at all the whole block does.
        std::memset(m_captureSamples + filled, 0, u64{total - filled} * sizeof(i16));
        m_captureWriter->Write(m_captureSamples, total * static_cast<u32>(sizeof(i16)));
        // Back at 0, the next frame's first bus overwrites the block instead of being added to it.
        m_captureHasData = 0;
    }
    if (m_sink)
        m_sink->EndFrame();
    // This must come after the frame's last TakeMix, since all buses of one frame have to share
    // the same starting gain.
    m_previousGain = m_outputGain;
}

AuResult CAuOutputDevice::StartCaptureAs(const char* name)
{
    if (m_captureWriter || m_captureSamples)
        return kAuSuccess;
    // Channel and frame counts are fixed here for the whole capture, as they size both blocks: 2
    // channels of 512 frames need 2048 bytes each.
    const u32 channels = AuLayoutChannels(m_layout);
    const u32 frames = AuEngine().samplesPerFrame;
    if (channels == 0 || frames == 0)
        return kAuFail;
    const u64 bytes = u64{channels} * frames * sizeof(i16);
    m_captureSamples = static_cast<i16*>(AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, bytes, 16));
    m_captureScratch = static_cast<i16*>(AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, bytes, 16));
    if (m_captureSamples && m_captureScratch)
        m_captureWriter = CAuCaptureFileWriter::Create(name, channels, AuEngine().sampleRate, 16, 1);
    // A missing writer stands for a failure of either block or of the file itself; StopOwnCapture
    // then frees whichever blocks were obtained.
    if (!m_captureWriter)
    {
        StopOwnCapture();
        return kAuFail;
    }
    m_captureChannels = channels;
    m_captureFrames = frames;
    m_captureHasData = 0;
    return kAuSuccess;
}

void CAuOutputDevice::StopOwnCapture()
{
    if (m_captureWriter)
        m_captureWriter->Close();
    m_captureWriter = nullptr;
    // Clearing the pointers lets StartCaptureAs run again and makes a repeated stop do nothing.
    for (i16** block : {&m_captureSamples, &m_captureScratch})
    {
        if (*block)
            AU::MemoryMgr::Free(g_auLowerEnginePool, *block);
        *block = nullptr;
    }
    m_captureChannels = 0;
    m_captureHasData = 0;
}

void CAuOutputDevice::StartCapture(const char* name)
{
    // A non-null g_captureName is what marks capture as running, so a second start is ignored
    // until StopCapture clears it.
    if (g_captureName || !name || name[0] == '\0')
        return;
    const u64 length = std::strlen(name);
    if (length > kMaxCaptureName)
        return;
    g_captureName = static_cast<char*>(AU::MemoryMgr::Malloc(AuDefaultPool(), length + 1));
    if (!g_captureName)
        return;
    std::memcpy(g_captureName, name, length + 1);
    const char* dot = std::strrchr(name, '.');
    g_captureDigitIndex = dot ? static_cast<u32>(dot - name) : 0;
    g_captureLastNumber = 0;
    char numbered[kMaxCaptureName + 16];
    // Numbers follow the list order: with mix.wav and two secondary devices the files are mix.wav,
    // mix1.wav and mix2.wav. A device that Create adds later continues with 3.
    for (CAuOutputDevice* device = g_head; device; device = device->m_next)
    {
        if (device->m_key == kAuMainOutputKey)
            device->StartCaptureAs(g_captureName);
        else if (NumberedCaptureName(++g_captureLastNumber, numbered, sizeof(numbered)))
            device->StartCaptureAs(numbered);
    }
}

void CAuOutputDevice::StopCapture()
{
    for (CAuOutputDevice* device = g_head; device; device = device->m_next)
        device->StopOwnCapture();
    if (g_captureName)
        AU::MemoryMgr::Free(AuDefaultPool(), g_captureName);
    g_captureName = nullptr;
}

void CAuOutputDevice::AddCaptureMarker(const char* name)
{
    for (CAuOutputDevice* device = g_head; device; device = device->m_next)
    {
        // A device whose capture couldn't start has no writer and is passed over.
        if (device->m_captureWriter)
            device->m_captureWriter->AddMarker(name);
    }
}

// This follows the capture name and not the writers, so it is true even if no device managed to
// open its file.
bool CAuOutputDevice::Capturing() { return g_captureName != nullptr; }
} // namespace NZyrEngine
