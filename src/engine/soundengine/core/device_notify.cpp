/*
 * Counts output-device changes and passes them on to the audio side. SDL hands device events to
 * DeviceWatch, which calls AuReportDeviceChange; that function can also be called directly. The
 * name functions turn a device name into an id and do not depend on the watch being registered.
 */
#include "engine/soundengine/core/device_notify.h"

#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/sound_engine.h"

#include <SDL.h>

#include <atomic>
#include <cstring>

namespace NZyrEngine
{
namespace
{
std::atomic<u64> g_changes{0};
bool g_watching = false;

// SDL may call an event watch from another thread, so the change counter is atomic. SDL ignores
// the value a watch returns.
int DeviceWatch(void*, SDL_Event* event)
{
    if ((event->type == SDL_AUDIODEVICEADDED || event->type == SDL_AUDIODEVICEREMOVED) && event->adevice.iscapture == 0)
        AuReportDeviceChange();
    return 1;
}
} // namespace

bool AuRegisterDeviceNotifications()
{
    if (g_watching)
        return true;
    if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0)
        return false;
    // Device arrivals come from the audio subsystem; without one only pushed events are seen.
    SDL_InitSubSystem(SDL_INIT_AUDIO);
    SDL_AddEventWatch(&DeviceWatch, nullptr);
    g_watching = true;
    return true;
}

void AuUnregisterDeviceNotifications()
{
    if (!g_watching)
        return;
    // The watch goes before the subsystems it depends on are released.
    SDL_DelEventWatch(&DeviceWatch, nullptr);
    if (SDL_WasInit(SDL_INIT_AUDIO))
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    g_watching = false;
}

void AuReportDeviceChange()
{
    // Counted before the manager check, so changes without an audio manager still show in
    // AuDeviceChangeCount. Further down the flag is set before the wake, so the woken render step
    // finds it.
    g_changes.fetch_add(1, std::memory_order_acq_rel);
    CAuAudioManager* manager = g_auAudioManager;
    if (!manager)
        return;
    if (const SAuLowerEngineTable* lower = AuLowerEngine())
        lower->deviceChanged();
    manager->Wake();
}

u64 AuDeviceChangeCount() { return g_changes.load(std::memory_order_acquire); }

u32 AuDeviceIdFromDeviceName(const char* deviceName)
{
    // Room for 258 characters and the terminator; longer names are cut.
    char buffer[259];
    size_t length = 0;
    while (deviceName[length] && length < 258)
    {
        buffer[length] = deviceName[length];
        ++length;
    }
    buffer[length] = 0;
    return AU::SoundEngine::GetIDFromString(buffer);
}

namespace AU
{
u32 GetDeviceIdFromName(const char* name)
{
    if (!name || SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return ~0u;
    u32 id = ~0u;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i)
    {
        const char* deviceName = SDL_GetAudioDeviceName(i, 0);
        if (deviceName && std::strstr(deviceName, name))
        {
            // The id is taken from the device's full name, not from the search text, and before
            // the audio subsystem that supplied the string is released.
            id = AuDeviceIdFromDeviceName(deviceName);
            break;
        }
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return id;
}
} // namespace AU
} // namespace NZyrEngine
