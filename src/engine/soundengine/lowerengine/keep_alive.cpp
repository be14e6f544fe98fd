#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/lowerengine/lower_engine_state.h"
#include "os/thread.h"

namespace NZyrEngine
{
namespace
{
// The "AU Suspended" thread: while keep-alive mode is on it wakes the audio thread once per buffer period of the
// tick clock, so time moves on without a device. It polls the clock each millisecond; a clock that jumps by
// several periods gives one wake per period passed, counted from the tick its starter took (the thread may first run
// well after it was created). It ends as soon as it finds the mode off.
u32 KeepAliveBody(void* /*parameter*/)
{
    AuLowerEngineModule& module = AuLowerModule();
    const u32 period = AuEngine().msPerFrame ? AuEngine().msPerFrame : 1;
    u32 last = module.keepAliveStartMs;
    while (module.keepAlive.load(std::memory_order_acquire))
    {
        if (AuTickMs() - last < period)
        {
            CThread::Sleep(1);
            continue;
        }
        last += period;
        if (g_auAudioManager)
            CAuLowerEngine::WakeAudioThread();
        module.keepAliveWakes.fetch_add(1, std::memory_order_acq_rel);
    }
    return 0;
}
} // namespace

bool CAuLowerEngine::KeepAliveOn() { return AuLowerModule().keepAlive.load(std::memory_order_acquire); }
u64 CAuLowerEngine::KeepAliveWakes() { return AuLowerModule().keepAliveWakes.load(std::memory_order_acquire); }

AuResult CAuLowerEngine::StartKeepAlive(bool withThread)
{
    AuLowerEngineModule& module = AuLowerModule();
    const bool wasOn = KeepAliveOn();
    if (withThread && module.keepAliveThread == 0)
    {
        module.keepAlive.store(true, std::memory_order_release);
        module.keepAliveStartMs = AuTickMs(); // published to the thread by its creation
        const AuEnginePlatformSettings& platform = AuEngine().platform;
        u64 threadId = 0;
        if (!CSysThread::CreateThread(&module.keepAliveThread, &threadId, &KeepAliveBody, nullptr, "AU Suspended",
                                      platform.audioThreadStackSize))
        {
            module.keepAliveThread = 0;
            return kAuFail;
        }
        if (platform.audioThreadAffinity != 0)
            CSysThread::SetAffinity(&module.keepAliveThread, platform.audioThreadAffinity);
    }
    if (wasOn)
        return kAuSuccess;
    AuResult first = kAuSuccess;
    for (CAuOutputDevice* device = CAuOutputDevice::Head(); device; device = device->Next())
    {
        if (device->State() == EAuDeviceState::Dummy)
            continue;
        const AuResult result = device->UseDummySink(false);
        if (result != kAuSuccess && first == kAuSuccess)
            first = result;
    }
    module.keepAlive.store(first == kAuSuccess, std::memory_order_release);
    if (first != kAuSuccess)
        return first;
    WakeAudioThread();
    return kAuSuccess;
}

AuResult CAuLowerEngine::StopKeepAlive()
{
    bool anyReal = false;
    bool countingBack = false;
    for (CAuOutputDevice* device = CAuOutputDevice::Head(); device; device = device->Next())
    {
        if (device->State() == EAuDeviceState::Real)
        {
            anyReal = true;
            continue;
        }
        if (device->Recreate() == kAuSuccess && (device->OutputFlags() & kAuOutputFlagsNotCounting) == 0)
            countingBack = true;
    }
    if (!anyReal && !countingBack)
    {
        StartKeepAlive(true);
        return kAuFail;
    }
    StopKeepAliveThread();
    WakeAudioThread();
    return kAuSuccess;
}

void CAuLowerEngine::StopKeepAliveThread()
{
    AuLowerEngineModule& module = AuLowerModule();
    module.keepAlive.store(false, std::memory_order_release);
    if (module.keepAliveThread != 0)
        CSysThread::Join(&module.keepAliveThread);
    module.keepAliveThread = 0;
}
} // namespace NZyrEngine
