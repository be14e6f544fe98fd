/*
 * Builds the process's input devices over SDL and routes the engine's device calls to them.
 * CreateInputDevices fills one SInputLayer, publishes its parts through global setters and polls
 * once; DestroyInputDevices withdraws those pointers before it frees the objects.
 * CSdlInputBackends mostly forwards to its pad and keyboard-mouse members and converts the hand
 * controllers itself. The engine can also run both functions through kLink, with the options kept
 * at install time.
 */
#include "input/input_backends.h"

#include "containers/error.h"
#include "containers/logging.h"

#include <SDL.h>

#include <memory>

namespace NZyrEngine
{
namespace
{
// Members are destroyed in reverse order: back-ends, set, registry. DestroyInputDevices follows
// the same order.
struct SInputLayer
{
    std::unique_ptr<CInputChangeRegistry> registry;
    std::unique_ptr<CInputDeviceSet> set;
    std::unique_ptr<CSdlInputBackends> backends;
};
SInputLayer g_layer;
// The link's create callback takes no arguments, so its options wait here.
SInputOptions g_linkOptions;

bool CreateFromLink()
{
    return CreateInputDevices(g_linkOptions);
}

const SInputDeviceLink kLink = {&CreateFromLink, &DestroyInputDevices};
} // namespace

// The pads refresh first because their mask is read from the result. Keyboard and mouse masks are
// renewed here too, while touch pads have their own refresh.
void CSdlInputBackends::RefreshGamepads()
{
    m_pads.Refresh();
    SetConnectedMask(kInputChangeGamepad, m_pads.GetGamepadMask());
    SetConnectedMask(kInputChangeKeyboard, m_keyboardMouse.GetKeyboardMask());
    SetConnectedMask(kInputChangeMouse, m_keyboardMouse.GetMouseMask());
}

void CSdlInputBackends::RefreshTouchPads()
{
    m_pads.RefreshTouchPads();
    SetConnectedMask(kInputChangeTouchPad, m_pads.GetTouchPadMask());
}

// Reads the last record set, so an unchanged record sends nothing. Only index 0 is served.
i32 CSdlInputBackends::UpdateHandControllers(i64 index)
{
    if (index != 0)
        return kInputUpdateOutOfRange;
    f32 values[kMotionControllerControlCount];
    ConvertHandControllerRecord(m_hands, values);
    ReportInputChanges(kInputChangeMotionController, 0, values, m_handCache.values[0], kMotionControllerControlCount);
    return kInputUpdateRead;
}

// The keyboard has no case because its state goes through UpdateKeyboard as key bits; here it gets
// kInputUpdateNotRead, like an unknown kind.
i32 CSdlInputBackends::Update(i32 kind, i64 index, void* window)
{
    switch (kind)
    {
    case kInputChangeGamepad:
        return m_pads.Update(index);
    case kInputChangeMouse:
        return m_keyboardMouse.UpdateMouse(index, window);
    case kInputChangeTouchPad:
        return m_pads.UpdateTouchPad(index);
    case kInputChangeMotionController:
        return UpdateHandControllers(index);
    default:
        return kInputUpdateNotRead;
    }
}

i32 CSdlInputBackends::UpdateKeyboard(i64 index, u64 (&keys)[2], void* window)
{
    return m_keyboardMouse.UpdateKeyboard(index, keys, window);
}

void CSdlInputBackends::SetCooperativeWindow(i32 kind, i64 index, void* window, bool exclusive)
{
    if (kind == kInputChangeKeyboard)
        m_keyboardMouse.SetKeyboardWindow(index, window, exclusive);
    else if (kind == kInputChangeMouse)
        m_keyboardMouse.SetMouseWindow(index, window, exclusive);
}

void CSdlInputBackends::SetGamepadVibration(i64 index, f32 low, f32 high)
{
    m_pads.SetVibration(index, low, high);
}

bool CSdlInputBackends::IsGamepadPresent(i64 index)
{
    return m_pads.IsPresent(index);
}

u32 CSdlInputBackends::GetGamepadFamily(i64 index)
{
    return m_pads.GetFamily(index);
}

void CSdlInputBackends::SetGamepadConnectionCallback(GamepadConnectionCallback callback, void* context)
{
    m_pads.SetConnectionCallback(callback, context);
}

bool CreateInputDevices(const SInputOptions& options)
{
    // A repeated call keeps the existing devices and ignores the new options.
    if (g_layer.set != nullptr)
        return true;
    SInputLayer layer;
    layer.registry = std::make_unique<CInputChangeRegistry>();
    layer.set = std::make_unique<CInputDeviceSet>();
    layer.backends = std::make_unique<CSdlInputBackends>();
    SetInputChangeRegistry(layer.registry.get());
    if (!layer.backends->GetPads().Start(options.enumerationPeriod))
        LogLevel(kLogWarning, "Input devices: SDL's game controllers are not available (%s); no pad will connect",
                 SDL_GetError());
    // Comes after the pads' Start, since it adds its event watch only if SDL's event subsystem is
    // already running.
    layer.backends->GetKeyboardMouse().Start();
    SetInputBackends(layer.backends.get());
    SetInputDeviceSet(layer.set.get());
    // Moving the unique_ptrs leaves the objects in place, so the raw pointers published above stay
    // valid.
    g_layer = std::move(layer);
    g_layer.set->PollInputDevices();
    LogLevel(kLogInfo, "Input devices: SDL back-ends installed (%llu devices connected at start-up)",
             static_cast<unsigned long long>(g_layer.set->GetActiveDevices().size()));
    return true;
}

void DestroyInputDevices()
{
    if (g_layer.set == nullptr)
        return;
    // The global pointers are cleared first, so they never point at objects already freed.
    SetInputDeviceSet(nullptr);
    SetInputBackends(nullptr);
    // The event watch goes before the pads give SDL back (which may end SDL altogether).
    g_layer.backends->GetKeyboardMouse().Stop();
    g_layer.backends->GetPads().Stop();
    g_layer.backends.reset();
    // Devices unregister from the registry as they go, so it goes last.
    g_layer.set.reset();
    SetInputChangeRegistry(nullptr);
    g_layer.registry.reset();
}

CSdlInputBackends* GetSdlInputBackends()
{
    return g_layer.backends.get();
}

void InstallInputDeviceLink(const SInputOptions& options)
{
    // Stored before the link is published, since its callback reads them.
    g_linkOptions = options;
    SetInputDeviceLink(&kLink);
}
} // namespace NZyrEngine
