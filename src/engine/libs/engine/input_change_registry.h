// The process's change registry: listeners for the change records that the input back-ends send when a control
// value moves. One list per change code; a listener hears only the changes of the device index it registered for.
#pragma once

#include "base/types.h"
#include "engine/input_controls.h"

#include <vector>

namespace NZyrEngine
{
// One changed control value.
struct SInputChange
{
    i32 code;
    f32 value;
    u64 deviceIndex;
    u64 control;
    // The listener's own pointer, set by Dispatch before each call.
    void* user;
};

using InputChangeCallback = void (*)(const SInputChange& change);

class CInputChangeRegistry
{
public:
    // Appends {callback, user, deviceIndex} to the list of code; false for a code outside 0-5 or a null callback.
    bool Register(InputChangeCallback callback, void* user, u64 deviceIndex, i32 code);
    // Removes every entry of code's list with that callback, user and device index.
    void Unregister(InputChangeCallback callback, void* user, u64 deviceIndex, i32 code);
    // Calls, in list order, every listener of the change's code registered for its device index.
    void Dispatch(SInputChange change) const;
    // Number of entries in code's list (0 for a code outside 0-5).
    u64 CountListeners(i32 code) const;

private:
    struct SListener
    {
        InputChangeCallback callback;
        void* user;
        u64 deviceIndex;
    };
    std::vector<SListener> m_lists[kInputChangeCodeCount];
};

// A pointer event for listeners outside the device set: the mouse control that changed (4 and 5 the cursor's x and
// y, 6 to 10 the buttons, 0 to 3 motion and wheels) and its new value.
struct SInputEvent
{
    f32 value;
    u64 kind;
};
using InputEventHandler = void (*)(const SInputEvent& event, void* context);

// Lets handler hear every change of the system mouse (mouse device index 0) with context; false without a
// registry or handler. Registering the same pair twice is one registration.
bool RegisterInputListener(InputEventHandler handler, void* context);
// Stops handler hearing the mouse with context.
void UnregisterInputListener(InputEventHandler handler, void* context);

// The process's registry, null when none exists.
CInputChangeRegistry* GetInputChangeRegistry();
// Publishes registry (null withdraws it).
void SetInputChangeRegistry(CInputChangeRegistry* registry);
} // namespace NZyrEngine
