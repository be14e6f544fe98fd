/*
 * Sets up the lower engine, decides how many frames to render, and renders them.
 * CountBuffersToRender asks the devices for free buffers, tries to revive those that don't answer,
 * and switches keep-alive mode on or off by the result. RenderFrame then runs queued commands,
 * settles the HDR gains, renders or drops each active voice, and passes the bus mixes to the
 * devices. The state sits in one module record, whose atomic members are the ones other threads
 * touch. Init comes before all this; Term leaves the pool, which DestroyPool frees separately.
 */
#include "engine/soundengine/lowerengine/lower_engine.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/listener.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/hierarchy/fx_object.h"
#include "engine/soundengine/lowerengine/bus_chain.h"
#include "engine/soundengine/lowerengine/lower_engine_state.h"
#include "engine/soundengine/lowerengine/plugin_interface.h"
#include "engine/soundengine/lowerengine/voice_commands.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "os/thread.h"

namespace NZyrEngine
{
namespace
{
constexpr u32 kDefaultPoolSize = 16777216;
// One bit per listener: 8 listeners give (1 << 8) - 1 = 0xFF.
constexpr u32 kAllListeners = (1u << kAuListenerCount) - 1;

// The hierarchy's effect objects make their parameter objects through the registry with the plug-in allocator and
// read their bank blocks through these, which know the objects' type.
AuResult InitFxParams(void* allocator, void* params, const void* block, u32 size)
{
    // The casts hold because fxParamHooks hands over the plug-in allocator, and the registry's
    // parameter objects are taken as CAuPluginParams throughout.
    return static_cast<CAuPluginParams*>(params)->Init(*static_cast<CAuPluginAllocator*>(allocator), block, size);
}
void TermFxParams(void* allocator, void* params)
{
    static_cast<CAuPluginParams*>(params)->Term(*static_cast<CAuPluginAllocator*>(allocator));
}
} // namespace

AuLowerEngineModule& AuLowerModule()
{
    // Made on the first call and kept until the program ends, so callers may hold the reference.
    static AuLowerEngineModule module;
    return module;
}

AuResult CAuLowerEngine::Init()
{
    AuLowerEngineModule& module = AuLowerModule();
    // Zero means no thread: StartKeepAlive creates one only then, and StopKeepAliveThread joins
    // only a non-zero handle.
    module.keepAliveThread = 0;
    if (!AU::MemoryMgr::IsInitialized() || !CAuStreamMgr::Instance())
        return kAuFail;
    AuEngineState& engine = AuEngine();
    // The pool outlives Term, so an Init after Term finds it here and uses it again.
    if (g_auLowerEnginePool == kAuNoPool)
    {
        const u32 size = engine.platform.lowerEnginePoolSize > 64 ? engine.platform.lowerEnginePoolSize : kDefaultPoolSize;
        g_auLowerEnginePool = AU::MemoryMgr::CreatePool(nullptr, size, 64, kAuPoolMemoryFromAlloc, 16);
        if (g_auLowerEnginePool == kAuNoPool)
            return kAuInsufficientMemory;
    }
    AuResetListeners();
    const AuDeviceSettings settings{engine.settings.mainOutput.panningRule, engine.settings.mainOutput.channelConfig,
                                    module.mainFactory, module.mainFactoryContext};
    // The main-output kind bits are the sinks' API bits (and 8 for the timer-driven dummy).
    if (CAuOutputDevice::CreateMain(settings, engine.settings.mainOutputKind & 0xFF, kAllListeners, nullptr) !=
        kAuSuccess)
        return kAuFail;
    // The device may open with another layout than was asked for, so the real one is written back
    // to the settings.
    module.mainLayout = CAuOutputDevice::Head()->Layout();
    engine.settings.mainOutput.channelConfig = module.mainLayout;
    const AuResult commands = AuVoiceLists::Commands().Init();
    if (commands != kAuSuccess)
        return commands;
    module.lastStarvationFrame = 0;
    module.keepAlive.store(false, std::memory_order_release);
    module.deviceChanged.store(false, std::memory_order_release);
    // Static because AuSetFxParamHooks is given its address, which has to stay valid after Init
    // returns.
    static const AuFxParamHooks fxParamHooks{&AuPluginAllocator(), &InitFxParams, &TermFxParams};
    AuSetFxParamHooks(&fxParamHooks);
    return kAuSuccess;
}

void CAuLowerEngine::Term()
{
    AuLowerEngineModule& module = AuLowerModule();
    // The keep-alive thread goes first, as it sets the wake event that is cleared at the end.
    // Voices go before the buses they mix into, and buses before the devices that take their
    // mixes.
    StopKeepAliveThread();
    AuVoiceLists::Commands().Term();
    ReleaseAllVoices();
    CAuOutputDevice::DestroyAll();
    module.waitSink = nullptr;
    for (u32 i = 0; i < kAuListenerCount; ++i)
    {
        AuListenerRecord& listener = AuListeners()[i];
        if (listener.offsetBlock && g_auLowerEnginePool != kAuNoPool)
            AU::MemoryMgr::Free(g_auLowerEnginePool, listener.offsetBlock);
        listener.offsetBlock = nullptr;
    }
    module.wakeEvent = nullptr;
}

void CAuLowerEngine::DestroyPool()
{
    // Without the memory manager the pool can't be destroyed, yet the id is still cleared so that
    // a later Init makes a new one.
    if (g_auLowerEnginePool != kAuNoPool && AU::MemoryMgr::IsInitialized())
        AU::MemoryMgr::DestroyPool(g_auLowerEnginePool);
    g_auLowerEnginePool = kAuNoPool;
}

u32 CAuLowerEngine::CountBuffersToRender()
{
    AuLowerEngineModule& module = AuLowerModule();
    const AuEngineState& engine = AuEngine();
    CAuOutputDevice* main = CAuOutputDevice::Head();
    // The exchange takes the notice whether or not the main device can be marked, so one notice
    // acts once. A device marked Lost fails the Real test below and so goes the way of Recreate.
    if (module.deviceChanged.exchange(false, std::memory_order_acq_rel) && main &&
        main->State() != EAuDeviceState::Lost)
    {
        main->SetState(EAuDeviceState::Lost);
        WakeAudioThread();
    }
    // With a refillCount of 4, frames 0 to 3, 32 to 35, 64 to 67 and so on allow a retry; this
    // keeps Recreate from being tried at every count.
    const bool retry = (engine.frameCount & 31u) < engine.platform.refillCount;
    u32 minimum = 0xFFFFFFFFu;
    bool allIgnored = true;
    for (CAuOutputDevice* device = main; device; device = device->Next())
    {
        u32 free = 0;
        bool counts = false;
        if (device->Sink() && device->State() == EAuDeviceState::Real)
            counts = device->Sink()->CountFreeBuffers(&free) == kAuSuccess;
        // A device without a sink, lost, or on a dummy sink tries to get its own sink back in the retry window.
        if (!counts && retry && device->Recreate() == kAuSuccess)
            counts = device->Sink()->CountFreeBuffers(&free) == kAuSuccess;
        // The slowest counting device sets the pace: free counts of 3 and 1 give 1, so no device
        // is handed more than it can take.
        if (counts && (device->OutputFlags() & kAuOutputFlagsNotCounting) == 0)
        {
            minimum = free < minimum ? free : minimum;
            allIgnored = false;
        }
    }
    if (!allIgnored)
    {
        if (KeepAliveOn())
            StopKeepAlive();
        return minimum;
    }
    // No device counts, so in keep-alive mode the main device's sink paces the rendering; if there
    // is no sink, minimum keeps its starting value.
    if (main && main->Sink())
        main->Sink()->CountFreeBuffers(&minimum);
    if (KeepAliveOn())
        return minimum;
    StartKeepAlive(true);
    return 0;
}

void CAuLowerEngine::CheckSinkStarvation()
{
    AuLowerEngineModule& module = AuLowerModule();
    // Counting from 1 keeps 0 free to mean that no starvation was recorded: one in frame 0 is
    // stored as 1.
    const u32 frame = AuEngine().frameCount + 1;
    for (CAuOutputDevice* device = CAuOutputDevice::Head(); device; device = device->Next())
    {
        CAuOutputSink* sink = device->Sink();
        if (!sink || !sink->HasStarved())
            continue;
        sink->ClearStarved();
        // After a record at 100, frame 108 is too soon (difference 8) and 109 is recorded. While
        // it is too soon the loop goes on and clears the other starved sinks; a new record ends it
        // and leaves theirs for the next frame.
        if (module.lastStarvationFrame == 0 || frame - module.lastStarvationFrame > 8)
        {
            module.lastStarvationFrame = frame;
            break;
        }
    }
}

void CAuLowerEngine::RenderFrame()
{
    CheckSinkStarvation();
    AuLowerEngineModule& module = AuLowerModule();
    // Commands and pending voices come before the voice loops, so what they change is heard in
    // this frame.
    AuVoiceLists::Commands().Process();
    AuVoiceLists::PendingVoicesPass(AuEngine().samplesPerFrame);
    // HDR: the playing voices' peaks go to their HDR contexts, the windows take them, and each voice learns its
    // attenuation before it renders.
    for (CAuVoice* voice = module.voices; voice; voice = voice->next)
    {
        if (!voice->Bus())
            voice->ConnectTo(AuOutputBusContext(voice->Instance() ? voice->Instance()->OutputBus() : nullptr,
                                                kAuMainOutputKey));
        CAuMixBus* hdr = voice->Bus() ? voice->Bus()->HdrContext() : nullptr;
        const bool stopping = voice->Instance() && voice->Instance()->IsStopped();
        if (hdr && voice->State() == EAuVoiceState::Playing && !stopping)
            hdr->Hdr()->RaisePeak(voice->PeakDb());
    }
    // This must stand between the two loops: the windows need the peaks of all voices, and
    // VoiceAttenuation needs the updated windows. Without an HDR context a voice gets a gain of 1.
    CAuMixBus::UpdateHdrWindows();
    for (CAuVoice* voice = module.voices; voice; voice = voice->next)
    {
        CAuMixBus* hdr = voice->Bus() ? voice->Bus()->HdrContext() : nullptr;
        voice->SetHdrGain(hdr ? hdr->Hdr()->VoiceAttenuation(voice->PeakDb(), hdr->VolumeDb()) : 1.0f);
    }
    // Playing voices mix into their bus contexts; one that has ended, failed or whose instance was stopped is
    // unlinked and destroyed. Voices waiting for their play command, and paused ones, keep still.
    CAuVoice* previous = nullptr;
    // previous is the last voice kept, null while the head is being dropped; next is read early
    // because the voice may be destroyed below.
    for (CAuVoice* voice = module.voices; voice;)
    {
        CAuVoice* next = voice->next;
        if (!voice->Bus())
            voice->ConnectTo(AuOutputBusContext(voice->Instance() ? voice->Instance()->OutputBus() : nullptr,
                                                kAuMainOutputKey));
        // Counting a voice without a bus as stopped also guards the Bus()->Mix() call below.
        const bool stopped = voice->State() == EAuVoiceState::Stopped ||
                             (voice->Instance() && voice->Instance()->IsStopped()) || !voice->Bus();
        const bool still = voice->State() == EAuVoiceState::Created || voice->State() == EAuVoiceState::Paused;
        // An instance below the threshold with the virtual behaviour skips time instead of being heard.
        CAuVoiceInstance* instance = voice->Instance();
        const bool goesVirtual = instance && instance->BelowThresholdBehaviour() == EAuBelowThreshold::Virtual &&
                                 instance->IsBelowThreshold();
        // Rendering happens inside the condition: a stopped or still voice is not rendered, and a
        // render that returns false drops the voice in this same frame.
        if (!stopped && (still || (goesVirtual ? voice->RenderVirtual() : voice->RenderFrame(voice->Bus()->Mix()))))
            previous = voice;
        else
        {
            (previous ? previous->next : module.voices) = next;
            // The instance is told while the voice still exists, since OnEnded needs its
            // LastState; Destroy therefore comes last.
            --module.voiceCount;
            if (CAuVoiceInstance* instance = voice->Instance())
            {
                AuVoiceLists::Commands().RemoveInstance(instance);
                instance->OnEnded(voice->LastState() == kAuFail);
            }
            CAuVoice::Destroy(voice);
        }
        voice = next;
    }
    if (module.frameHook)
        module.frameHook(module.frameHookUser);
    // Bus contexts pass their mixes on, deepest first, into the devices, which then end their frames.
    CAuMixBus::MixAndPassAll();
    for (CAuOutputDevice* device = CAuOutputDevice::Head(); device; device = device->Next())
        device->EndFrame();
}

void CAuLowerEngine::ReleaseAllVoices()
{
    AuLowerEngineModule& module = AuLowerModule();
    // Both lists are emptied before the mix buses go, because voices point to their bus.
    AuVoiceLists::DestroyPendingVoices();
    while (module.voices)
    {
        CAuVoice* voice = module.voices;
        module.voices = voice->next;
        CAuVoice::Destroy(voice);
    }
    module.voiceCount = 0;
    CAuMixBus::DestroyAll();
}

void CAuLowerEngine::AddVoice(CAuVoice* voice)
{
    AuLowerEngineModule& module = AuLowerModule();
    // New voices go to the head, so the list runs from newest to oldest.
    voice->next = module.voices;
    module.voices = voice;
    ++module.voiceCount;
}

void CAuLowerEngine::RemoveVoice(CAuVoice* voice)
{
    AuLowerEngineModule& module = AuLowerModule();
    // A voice found in the pending list is not looked for among the active ones, and voiceCount,
    // which counts active voices only, stays the same.
    if (!AuVoiceLists::Unpend(voice))
    {
        // link points to the pointer that leads to the voice, so the head needs no case of its
        // own.
        for (CAuVoice** link = &module.voices; *link; link = &(*link)->next)
        {
            if (*link == voice)
            {
                *link = voice->next;
                --module.voiceCount;
                break;
            }
        }
    }
    CAuVoice::Destroy(voice);
}

u32 CAuLowerEngine::VoiceCount() { return AuLowerModule().voiceCount; }

void CAuLowerEngine::StartSinks()
{
    for (CAuOutputDevice* device = CAuOutputDevice::Head(); device; device = device->Next())
        device->StartSink();
}

// The flag waits until CountBuffersToRender takes it; several notices before then act as one.
void CAuLowerEngine::SignalDeviceChanged() { AuLowerModule().deviceChanged.store(true, std::memory_order_release); }

void CAuLowerEngine::WakeAudioThread()
{
    // The event is null until the core gives it and again after Term; a wake then does nothing.
    if (SysEventHandle* event = AuLowerModule().wakeEvent)
        CSysEvent::Set(event);
}

CAuOutputSink* CAuLowerEngine::WaitSink() { return AuLowerModule().waitSink; }
void CAuLowerEngine::SetWaitSink(CAuOutputSink* sink) { AuLowerModule().waitSink = sink; }

void CAuLowerEngine::SetMainSinkFactory(AuSinkFactory factory, void* context)
{
    // Init reads these when it makes the main device, so they must be set before it.
    AuLowerModule().mainFactory = factory;
    AuLowerModule().mainFactoryContext = context;
}

AuChannelLayout CAuLowerEngine::MainLayout() { return AuLowerModule().mainLayout; }
u32 CAuLowerEngine::LastStarvationFrame() { return AuLowerModule().lastStarvationFrame; }

void CAuLowerEngine::SetFrameHook(void (*hook)(void*), void* user)
{
    // RenderFrame calls the hook after the voices have rendered and before the buses pass on their
    // mixes.
    AuLowerModule().frameHook = hook;
    AuLowerModule().frameHookUser = user;
}
} // namespace NZyrEngine
