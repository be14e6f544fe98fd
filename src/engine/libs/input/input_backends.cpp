#include "input/input_backends.h"

#include "containers/error.h"
#include "containers/logging.h"

#include <SDL.h>

#include <memory>

namespace NZyrEngine
{
namespace
{
struct SInputLayer
{
    std::unique_ptr<CInputChangeRegistry> registry;
    std::unique_ptr<CInputDeviceSet> set;
    std::unique_ptr<CSdlInputBackends> backends;
};
SInputLayer g_layer;
SInputOptions g_linkOptions;

bool CreateFromLink()
{
    return CreateInputDevices(g_linkOptions);
}

const SInputDeviceLink kLink = {&CreateFromLink, &DestroyInputDevices};
} // namespace

void CSdlInputBackends::RefreshGamepads()
{
    m_pads.Refresh();
}

void CSdlInputBackends::RefreshTouchPads()
{
    m_pads.RefreshTouchPads();
}

u32 CSdlInputBackends::GetConnectedMask(i32 kind)
{
    switch (kind)
    {
    case kInputChangeGamepad: return m_pads.GetGamepadMask();
    case kInputChangeKeyboard: return m_keyboardMouse.GetKeyboardMask();
    case kInputChangeMouse: return m_keyboardMouse.GetMouseMask();
    case kInputChangeTouchPad: return m_pads.GetTouchPadMask();
    // Only hand controller 0 is ever offered, and it is always there.
    case kInputChangeMotionController: return 1u;
    default: return 0u;
    }
}

bool CSdlInputBackends::IsConnected(i32 kind, i64 index)
{
    switch (kind)
    {
    case kInputChangeGamepad: return m_pads.IsConnected(index);
    case kInputChangeKeyboard: return index >= 0 && index < 32 && (m_keyboardMouse.GetKeyboardMask() >> index & 1u);
    case kInputChangeMouse: return index >= 0 && index < 32 && (m_keyboardMouse.GetMouseMask() >> index & 1u);
    case kInputChangeTouchPad: return m_pads.IsTouchPadConnected(index);
    case kInputChangeMotionController: return index == 0;
    default: return false;
    }
}

i32 CSdlInputBackends::UpdateHandControllers(i64 index)
{
    if (index != 0)
        return kInputUpdateOutOfRange;
    f32 values[kMotionControllerControlCount];
    ConvertHandControllerRecord(m_hands, values);
    ReportInputChanges(kInputChangeMotionController, 0, values, m_handCache.values[0], kMotionControllerControlCount);
    return kInputUpdateRead;
}

i32 CSdlInputBackends::Update(i32 kind, i64 index, void* window)
{
    switch (kind)
    {
    case kInputChangeGamepad: return m_pads.Update(index);
    case kInputChangeMouse: return m_keyboardMouse.UpdateMouse(index, window);
    case kInputChangeTouchPad: return m_pads.UpdateTouchPad(index);
    case kInputChangeMotionController: return UpdateHandControllers(index);
    default: return kInputUpdateNotRead;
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
    SetInputBackends(layer.backends.get());
    SetInputDeviceSet(layer.set.get());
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
    SetInputDeviceSet(nullptr);
    SetInputBackends(nullptr);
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
    g_linkOptions = options;
    SetInputDeviceLink(&kLink);
}
} // namespace NZyrEngine
