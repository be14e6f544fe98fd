// The pads over SDL's game-controller API, read as three families by device index (the gamepad rows): 0-3 XInput
// pads (Xbox types), 4-7 DualShock pads (PlayStation 4/5 types; row 4 + i holds pad i while it is connected), 8-11
// DirectInput pads (two USB models); touch pads 0 and 1 are the touch pads of DualShock pads 0 and 1. The
// enumeration thread lists the joysticks; each new list is merged once, on the main thread: pads no longer listed
// leave their rows (and are closed), new pads are opened into the lowest free row of their family. A row keeps its
// pad for as long as the pad stays attached. Every read goes through a raw record of the family (pad_records.h).
#pragma once

#include "base/types.h"
#include "engine/input_devices.h"
#include "input/input_report.h"
#include "input/pad_enumerator.h"
#include "input/pad_records.h"

struct _SDL_GameController;

namespace NZyrEngine
{
constexpr u32 kGamepadRowCount = 12;
constexpr u32 kFamilyRowCount = 4;
constexpr u32 kDualShockTouchPadCount = 2;

class CSdlPads
{
public:
    CSdlPads() = default;
    ~CSdlPads();
    CSdlPads(const CSdlPads&) = delete;
    CSdlPads& operator=(const CSdlPads&) = delete;

    // Starts SDL's game-controller subsystem and the enumeration thread (period in milliseconds), waits for its
    // first list and merges it. False when SDL cannot start (no pad ever connects then).
    bool Start(u32 enumerationPeriod);
    // Stops the thread, closes every pad and gives SDL's subsystem back.
    void Stop();
    // Poll-time refresh: SDL's pad state, the latest list (once) and the DualShock connection states.
    void Refresh();

    // Bit r while gamepad row r is connected, as of the last refresh.
    u32 GetGamepadMask() const { return m_connectedMask; }
    bool IsConnected(i64 row) const { return row >= 0 && row < kGamepadRowCount && (m_connectedMask >> row & 1u) != 0; }
    // Reads row and reports its 36 values (change code 0); a device update result.
    i32 Update(i64 row);
    // Motor requests 0 to 1 (clamped). XInput rows send at most once per 1/60 s (the latest request of a burst goes
    // out); DualShock and DirectInput rows send at once.
    void SetVibration(i64 row, f32 low, f32 high);
    // XInput: the connection flag its updates keep; DualShock: connected; DirectInput: true.
    bool IsPresent(i64 row);
    // EGamepadFamily of a row whose pad is seen, else kGamepadFamilyOther.
    u32 GetFamily(i64 row);
    void SetConnectionCallback(GamepadConnectionCallback callback, void* context);

    // Touch pads: connection refresh, mask, state and update (change code 3).
    void RefreshTouchPads();
    u32 GetTouchPadMask();
    bool IsTouchPadConnected(i64 index);
    i32 UpdateTouchPad(i64 index);

    // The enumeration thread (tests wait on its sequence).
    CPadEnumerator& GetEnumerator() { return m_enumerator; }
    // Takes the next posted list at once, if any (tests).
    void MergeLatest();
    // The constant force last set on a DirectInput row.
    SDirectInputForce GetDirectInputForce(i64 row) const;
    // The tick counter and its ticks per second that time the XInput rumble (null: SDL's performance counter).
    void SetClock(u64 (*counter)(), u64 frequency);

    // Raw records of an SDL pad (false when it cannot be read).
    static bool ReadXInput(_SDL_GameController* pad, SXInputRecord& out);
    static bool ReadDualShock(_SDL_GameController* pad, SDualShockRecord& out);
    static bool ReadDirectInput(_SDL_GameController* pad, SDirectInputRecord& out);

private:
    struct SRow
    {
        _SDL_GameController* pad = nullptr;
        i32 instance = -1;
    };
    struct SXInputState
    {
        u32 wasConnected = 0;
        u32 isConnected = 0;
        bool rumblePending = false;
        bool rumbleSent = false;
        f32 low = 0.0f;
        f32 high = 0.0f;
        u64 lastSend = 0;
    };
    struct SDualShockState
    {
        u32 wasConnected = 0;
        u32 isConnected = 0;
        u32 connectionCount = 0;
    };

    void Merge(const SPadList& list);
    // Reads which rows are connected now: XInput rows whose pad is attached, DualShock rows of connected pads,
    // DirectInput rows that hold a pad.
    void UpdateConnectedMask();
    bool Holds(i32 instance) const;
    void CloseRow(SRow& row);
    bool OpenRow(SRow& row, i32 instance);
    i32 UpdateXInput(u32 row);
    i32 UpdateDualShock(u32 row);
    i32 UpdateDirectInput(u32 row);
    void SendXInputRumble(u32 row);
    u64 Now() const;
    bool DualShockOpen(u32 pad) const { return m_dualShock[pad].pad != nullptr; }
    void Notify(u32 pad, u32 connected);

    bool m_started = false;
    CPadEnumerator m_enumerator;
    u64 m_lastSequence = 0;
    SPadList m_taken;
    SRow m_xinput[kFamilyRowCount];
    SRow m_dualShock[kFamilyRowCount];
    SRow m_direct[kFamilyRowCount];
    SXInputState m_xinputState[kFamilyRowCount];
    SDualShockState m_dualShockState[kFamilyRowCount];
    // Row 4 + i: the pad number while pad i is connected, else -1.
    i32 m_dualShockRows[kFamilyRowCount] = {-1, -1, -1, -1};
    bool m_touchOpen[kDualShockTouchPadCount] = {};
    u32 m_connectedMask = 0;
    SDirectInputForce m_forces[kFamilyRowCount] = {};
    SInputValueCache<kGamepadRowCount, kGamepadControlCount> m_cache;
    SInputValueCache<kDualShockTouchPadCount, kTouchPadControlCount> m_touchCache;
    GamepadConnectionCallback m_callback = nullptr;
    void* m_callbackContext = nullptr;
    u64 (*m_counter)() = nullptr;
    u64 m_frequency = 0;
};
} // namespace NZyrEngine
