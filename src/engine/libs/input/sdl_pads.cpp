/*
 * Reads game controllers through SDL, reports their changed control values and drives their
 * rumble. Start brings up SDL's controller subsystem and the enumeration thread; after that
 * Refresh pumps SDL, merges the newest pad list into the rows of each family and works out which
 * rows are connected. Update picks the family by row number, reads the pad into that family's raw
 * record, converts it and reports it against the cached values. The enumeration thread only lists
 * pads, while opening and closing them happens here, in Merge and Stop. Rumble for XInput rows is
 * stored and sent by a later Update; the other families get theirs at once.
 */
#include "input/sdl_pads.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// Rows 0 to 3 are XInput, 4 to 7 DualShock and those from 8 on DirectInput. The index within a
// family is the row less its base, so row 9 is DirectInput pad 1.
constexpr u32 kDualShockRowBase = 4;
constexpr u32 kDirectInputRowBase = 8;
// Rumble lasts until the next request (SDL needs a duration; this is its longest).
constexpr u32 kRumbleDuration = 0xFFFF;
// The first list may take a while when SDL starts its device back-ends.
constexpr u32 kFirstListTimeout = 5000;
// New DirectInput pads one merge takes.
constexpr u32 kDirectInputPerList = 4;

// A request as a byte 0 to 255 (truncated; nothing that is not above 0 moves a motor).
u32 MotorByte(f32 request)
{
    // A request of 0.5 gives 127, from 127.5 cut down. A NaN fails the comparison and gives 0.
    return request > 0.0f ? static_cast<u32>(std::min(request, 1.0f) * 255.0f) : 0u;
}

u16 MotorSpeed(f32 request)
{
    // Capping at 1 before scaling keeps the product within 16 bits; 0.5 gives 32767.
    return request > 0.0f ? static_cast<u16>(std::min(request, 1.0f) * 65535.0f) : u16{0};
}

i16 ReadAxis(SDL_GameController* pad, SDL_GameControllerAxis axis)
{
    return SDL_GameControllerGetAxis(pad, axis);
}

bool Down(SDL_GameController* pad, SDL_GameControllerButton button)
{
    return SDL_GameControllerGetButton(pad, button) != 0;
}

// An SDL trigger (0 to 32767) as a byte, 32767 giving 255.
u8 TriggerByte(i16 value)
{
    // Negative values become 0, and the product is worked out in 32 bits before the division;
    // 16383 gives 127.
    return static_cast<u8>(std::clamp<i32>(value, 0, 32767) * 255 / 32767);
}

// An SDL axis as a DirectInput axis in [-1000, 1000].
i32 DirectAxis(i16 value)
{
    // The division cuts towards zero, so 16384 gives 500 and -32768 gives -1000.
    return std::clamp<i32>(value * 1000 / 32767, -1000, 1000);
}

u64 SdlCounter()
{
    return SDL_GetPerformanceCounter();
}
} // namespace

CSdlPads::~CSdlPads()
{
    Stop();
}

bool CSdlPads::Start(u32 enumerationPeriod)
{
    // A second call while running changes nothing, not even the enumeration period.
    if (m_started)
        return true;
    // SDL's own signal handlers stay off, so that SIGTERM still reaches the program; pads are read whatever window
    // has the focus.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    // The hints must be set before this call, since SDL looks at the signal handler hint while it
    // initialises.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0)
        return false;
    m_started = true;
    // Values cached in an earlier run must not be what the first reports of this run are compared
    // with.
    m_cache.Clear();
    m_touchCache.Clear();
    m_enumerator.SetPeriod(enumerationPeriod);
    // Without the thread the start still counts as a success: SDL is up and Stop will shut it
    // down, but no new pad list arrives.
    if (!m_enumerator.Start())
        return true;
    m_enumerator.SetLowestPriority();
    // Waiting here lets pads that are already attached have their rows when Start returns. After a
    // time-out the merge finds nothing new, and a later Refresh takes the list once it is posted.
    m_enumerator.WaitForSequence(1, kFirstListTimeout);
    MergeLatest();
    return true;
}

void CSdlPads::Stop()
{
    if (!m_started)
        return;
    // The thread goes first because it calls SDL's joystick functions, which need the subsystem
    // that is shut down below.
    m_enumerator.Stop(true);
    for (u32 i = 0; i < kFamilyRowCount; ++i)
    {
        // The pads are closed while the controller subsystem still runs, since their handles
        // belong to it.
        CloseRow(m_xinput[i]);
        CloseRow(m_dualShock[i]);
        CloseRow(m_direct[i]);
        m_dualShockRows[i] = -1;
    }
    std::fill(std::begin(m_touchOpen), std::end(m_touchOpen), false);
    m_connectedMask = 0;
    m_started = false;
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    // SDL as a whole is shut down only when no subsystem is left running, so that video or audio
    // used elsewhere in the program survives this call.
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
        SDL_Quit();
}

void CSdlPads::CloseRow(SRow& row)
{
    if (row.pad != nullptr)
        SDL_GameControllerClose(row.pad);
    // Resetting the row drops the closed handle together with the instance id, so Merge can treat
    // the row as free and Holds no longer matches the old pad.
    row = SRow();
}

// Lists carry SDL's instance id, which stays with a pad while it is attached, but SDL opens by
// device index, which shifts as pads come and go. The index is therefore looked up afresh. A pad
// that has left since the list was made is not found, and the row stays as it was.
bool CSdlPads::OpenRow(SRow& row, i32 instance)
{
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == instance)
        {
            row.pad = SDL_GameControllerOpen(i);
            row.instance = row.pad != nullptr ? instance : -1;
            return row.pad != nullptr;
        }
    return false;
}

// Searches the rows of all three families, so that a pad already open in one of them is not opened
// a second time.
bool CSdlPads::Holds(i32 instance) const
{
    for (u32 i = 0; i < kFamilyRowCount; ++i)
        if (m_xinput[i].instance == instance || m_dualShock[i].instance == instance || m_direct[i].instance == instance)
            return true;
    return false;
}

// A row whose pad the list no longer holds is closed and freed; each listed pad that no row holds is opened into
// the lowest free row of its family (a pad that fails to open is tried again with the next list).
void CSdlPads::Merge(const SPadList& list)
{
    const auto listed = [&list](i32 instance)
    {
        for (u32 i = 0; i < list.count; ++i)
            if (list.pads[i].instance == instance)
                return true;
        return false;
    };
    // Closing comes before opening, so a row freed by a pad that has left can go to a new pad of
    // the same list.
    for (SRow* rows : {m_xinput, m_dualShock, m_direct})
        for (u32 i = 0; i < kFamilyRowCount; ++i)
            if (rows[i].pad != nullptr && !listed(rows[i].instance))
                CloseRow(rows[i]);
    // Counts only DirectInput pads that did open; a failed attempt does not use up the limit of
    // four.
    u32 directTaken = 0;
    for (u32 i = 0; i < list.count; ++i)
    {
        const SFoundPad& found = list.pads[i];
        if (Holds(found.instance))
            continue;
        SRow* rows = found.family == kPadXInput        ? m_xinput
                     : found.family == kPadDualShock   ? m_dualShock
                     : found.family == kPadDirectInput ? m_direct
                                                       : nullptr;
        if (rows == nullptr || (rows == m_direct && directTaken >= kDirectInputPerList))
            continue;
        // Tries only the lowest free row and stops there whether or not the pad opened. When the
        // family has no free row the pad is left out, and a later list can bring it in once a row
        // is free.
        for (u32 r = 0; r < kFamilyRowCount; ++r)
            if (rows[r].pad == nullptr)
            {
                if (OpenRow(rows[r], found.instance) && rows == m_direct)
                    ++directTaken;
                break;
            }
    }
}

void CSdlPads::MergeLatest()
{
    if (m_enumerator.Take(m_lastSequence, m_taken))
    {
        m_lastSequence = m_taken.sequence;
        Merge(m_taken);
    }
}

void CSdlPads::Refresh()
{
    if (!m_started)
        return;
    // SDL's state is brought up to date before the attached tests below, and the merge comes
    // before the row table because it may open or close the pads the table points to.
    SDL_GameControllerUpdate();
    MergeLatest();
    for (u32 i = 0; i < kFamilyRowCount; ++i)
    {
        SDL_GameController* pad = m_dualShock[i].pad;
        // A DualShock row refers to the pad of the same index while that pad is attached, and
        // holds -1 otherwise. Updates and vibration reach DualShock pads through this table, so
        // they follow the state of the last Refresh.
        m_dualShockRows[i] = pad != nullptr && SDL_GameControllerGetAttached(pad) ? static_cast<i32>(i) : -1;
    }
    UpdateConnectedMask();
}

// Builds one bit per public row from three different tests: an XInput pad must be open and
// attached, a DualShock row must refer to an open pad, and a DirectInput pad need only be open.
// DirectInput pad 1 sets bit 9. Must run after the row table is rebuilt.
void CSdlPads::UpdateConnectedMask()
{
    u32 mask = 0;
    for (u32 i = 0; i < kFamilyRowCount; ++i)
    {
        if (m_xinput[i].pad != nullptr && SDL_GameControllerGetAttached(m_xinput[i].pad))
            mask |= 1u << i;
        const i32 pad = m_dualShockRows[i];
        if (pad >= 0 && DualShockOpen(static_cast<u32>(pad)))
            mask |= 1u << (kDualShockRowBase + i);
        if (m_direct[i].pad != nullptr)
            mask |= 1u << (kDirectInputRowBase + i);
    }
    m_connectedMask = mask;
}

// The range is tested on the signed 64-bit row before it is narrowed, so a negative or huge row is
// refused and cannot wrap round to a valid one.
i32 CSdlPads::Update(i64 row)
{
    if (row >= 0 && row < kDualShockRowBase)
        return UpdateXInput(static_cast<u32>(row));
    if (row >= kDualShockRowBase && row < kDirectInputRowBase)
        return UpdateDualShock(static_cast<u32>(row));
    if (row >= kDirectInputRowBase && row < kGamepadRowCount)
        return UpdateDirectInput(static_cast<u32>(row));
    return kInputUpdateOutOfRange;
}

u64 CSdlPads::Now() const
{
    return m_counter != nullptr ? m_counter() : SdlCounter();
}

// Replaces the clock that spaces out the XInput rumble. With a null counter SDL's own counter and
// frequency are used and the frequency given here is ignored.
void CSdlPads::SetClock(u64 (*counter)(), u64 frequency)
{
    m_counter = counter;
    m_frequency = frequency;
}

// Sends the request that SetVibration stored, at most about 60 times a second for each row. A
// request that comes too soon stays pending for a later update, and a newer one overwrites it, so
// the pad ends up with the latest values.
void CSdlPads::SendXInputRumble(u32 row)
{
    SXInputState& state = m_xinputState[row];
    if (!state.rumblePending)
        return;
    const u64 frequency = m_counter != nullptr ? m_frequency : SDL_GetPerformanceFrequency();
    const u64 now = Now();
    // The first request of a row goes out without a wait. With a clock of 1000000 ticks a second,
    // later ones need 16666 ticks between them.
    if (state.rumbleSent && now - state.lastSend < std::max<u64>(frequency, 1) / 60)
        return;
    // The request is used up even when the row has no pad, so it is not played on a pad that
    // connects later.
    state.rumblePending = false;
    state.rumbleSent = true;
    state.lastSend = now;
    if (m_xinput[row].pad != nullptr)
        SDL_GameControllerRumble(m_xinput[row].pad, MotorSpeed(state.low), MotorSpeed(state.high), kRumbleDuration);
}

// The pad number counts within its own family: callers pass the XInput row or the DualShock pad
// index, not the public row.
void CSdlPads::Notify(u32 pad, u32 connected)
{
    if (m_callback != nullptr)
        m_callback(pad, connected, m_callbackContext);
}

i32 CSdlPads::UpdateXInput(u32 row)
{
    // Runs before the connection test, so a pending request is handled on every update, with or
    // without a pad.
    SendXInputRumble(row);
    SXInputState& state = m_xinputState[row];
    state.wasConnected = state.isConnected;
    SXInputRecord record{};
    if (m_xinput[row].pad == nullptr || !ReadXInput(m_xinput[row].pad, record))
    {
        // The callback runs only on the change from connected to gone. Nothing is reported for a
        // lost pad, so its last control values stay in the cache.
        state.isConnected = 0;
        if (state.wasConnected != 0)
            Notify(row, 0);
        return kInputUpdateGone;
    }
    // Only the change to connected needs work; otherwise isConnected is already 1.
    if (state.wasConnected == 0)
    {
        state.isConnected = 1;
        Notify(row, 1);
    }
    f32 values[kGamepadControlCount];
    ConvertXInputRecord(record, values);
    ReportInputChanges(kInputChangeGamepad, row, values, m_cache.values[row], kGamepadControlCount);
    return kInputUpdateRead;
}

i32 CSdlPads::UpdateDualShock(u32 row)
{
    const i32 pad = m_dualShockRows[row - kDualShockRowBase];
    // A row without an open pad returns before the connection state is touched, so no callback
    // comes from here for it.
    if (pad < 0 || !DualShockOpen(static_cast<u32>(pad)))
        return kInputUpdateGone;
    SDualShockState& state = m_dualShockState[pad];
    SDL_GameController* controller = m_dualShock[pad].pad;
    state.wasConnected = state.isConnected;
    state.isConnected = SDL_GameControllerGetAttached(controller) ? 1u : 0u;
    if (state.isConnected != 0 && state.wasConnected == 0)
        ++state.connectionCount;
    // The first connection of a pad is not announced, because connectionCount is then 1. A loss
    // seen here and any later return are announced.
    if (state.isConnected != state.wasConnected && (state.connectionCount > 1 || state.isConnected == 0))
        Notify(static_cast<u32>(pad), state.isConnected);
    // The zeros stand when the read fails, so a pad that drops out between Refresh and this call
    // is reported with its controls released.
    f32 values[kGamepadControlCount] = {};
    SDualShockRecord record{};
    if (ReadDualShock(controller, record))
        ConvertDualShockRecord(record, values);
    ReportInputChanges(kInputChangeGamepad, row, values, m_cache.values[row], kGamepadControlCount);
    return kInputUpdateRead;
}

i32 CSdlPads::UpdateDirectInput(u32 row)
{
    SDL_GameController* pad = m_direct[row - kDirectInputRowBase].pad;
    if (pad == nullptr)
        return kInputUpdateGone;
    SDirectInputRecord record{};
    // This family keeps no connection state and makes no callback. A pad that is open but cannot
    // be read gives a result of its own, different from that of an empty row.
    if (!ReadDirectInput(pad, record))
        return kInputUpdateNotRead;
    f32 values[kGamepadControlCount];
    ConvertDirectInputRecord(record, values);
    ReportInputChanges(kInputChangeGamepad, row, values, m_cache.values[row], kGamepadControlCount);
    return kInputUpdateRead;
}

// Each family takes its own way: XInput requests are only stored for SendXInputRumble, while
// DualShock and DirectInput requests go to SDL at once. A row out of range is ignored, as is a
// DualShock or DirectInput row without a pad.
void CSdlPads::SetVibration(i64 row, f32 low, f32 high)
{
    if (row >= 0 && row < kDualShockRowBase)
    {
        SXInputState& state = m_xinputState[row];
        state.low = low;
        state.high = high;
        state.rumblePending = true;
        return;
    }
    if (row >= kDualShockRowBase && row < kDirectInputRowBase)
    {
        const i32 pad = m_dualShockRows[row - kDualShockRowBase];
        // Multiplying by 257 spreads a byte over the full 16 bits, so 255 gives 65535; a request
        // of 0.5 gives 127 and then 32639.
        if (pad >= 0 && DualShockOpen(static_cast<u32>(pad)))
            SDL_GameControllerRumble(m_dualShock[pad].pad, static_cast<u16>(MotorByte(low) * 257),
                                     static_cast<u16>(MotorByte(high) * 257), kRumbleDuration);
        return;
    }
    if (row >= kDirectInputRowBase && row < kGamepadRowCount)
    {
        const u32 index = static_cast<u32>(row - kDirectInputRowBase);
        if (m_direct[index].pad == nullptr)
            return;
        // The force is kept for GetDirectInputForce. Its two directions are the strengths of the
        // motors, 0 to 10000, and are scaled to SDL's range: a request of 0.5 gives 5965 and then
        // 39091.
        m_forces[index] = DirectInputForce(low, high);
        const auto speed = [](i32 c) { return static_cast<u16>(static_cast<i64>(c) * 65535 / 10000); };
        SDL_GameControllerRumble(m_direct[index].pad, speed(m_forces[index].direction[0]),
                                 speed(m_forces[index].direction[1]), kRumbleDuration);
    }
}

// The answer differs by family. An XInput row goes by what its last update found, so it turns true
// only after an Update has read the pad. A DirectInput row is present whenever its number is in
// range, whether or not a pad is open.
bool CSdlPads::IsPresent(i64 row)
{
    if (row >= 0 && row < kDualShockRowBase)
        return m_xinputState[row].isConnected != 0;
    if (row >= kDualShockRowBase && row < kDirectInputRowBase)
        return IsConnected(row);
    return row >= kDirectInputRowBase && row < kGamepadRowCount;
}

// DirectInput rows, rows without a connected pad and rows out of range all give
// kGamepadFamilyOther.
u32 CSdlPads::GetFamily(i64 row)
{
    if (row >= 0 && row < kDualShockRowBase && IsConnected(row))
        return kGamepadFamilyXInput;
    if (row >= kDualShockRowBase && row < kDirectInputRowBase && IsConnected(row))
        return kGamepadFamilyDualShock;
    return kGamepadFamilyOther;
}

void CSdlPads::SetConnectionCallback(GamepadConnectionCallback callback, void* context)
{
    m_callback = callback;
    m_callbackContext = context;
}

// Takes a snapshot of which touch pads are open. The mask and the connection query answer from it
// until the next call, so they stay steady in between.
void CSdlPads::RefreshTouchPads()
{
    for (u32 i = 0; i < kDualShockTouchPadCount; ++i)
        m_touchOpen[i] = DualShockOpen(i);
}

u32 CSdlPads::GetTouchPadMask()
{
    u32 mask = 0;
    for (u32 i = 0; i < kDualShockTouchPadCount; ++i)
        mask |= m_touchOpen[i] ? 1u << i : 0u;
    return mask;
}

bool CSdlPads::IsTouchPadConnected(i64 index)
{
    return index >= 0 && index < kDualShockTouchPadCount && m_touchOpen[index];
}

i32 CSdlPads::UpdateTouchPad(i64 index)
{
    // Both the snapshot and the present state must agree, since the pad may have been closed after
    // the snapshot was taken.
    if (!IsTouchPadConnected(index) || !DualShockOpen(static_cast<u32>(index)))
        return kInputUpdateGone;
    f32* cache = m_touchCache.values[index];
    f32 values[kTouchPadControlCount] = {};
    SDualShockRecord record{};
    if (ReadDualShock(m_dualShock[index].pad, record))
    {
        // X and Y sit at places 1 and 2 of each touch's block, the layout ConvertDualShockTouch
        // writes. They are copied before the cache is handed to ReportInputChanges.
        const f32 previous[4] = {cache[1], cache[2], cache[kTouchPadControlsPerTouch + 1],
                                 cache[kTouchPadControlsPerTouch + 2]};
        ConvertDualShockTouch(record, kDualShockTouchResolution, previous, values);
    }
    ReportInputChanges(kInputChangeTouchPad, static_cast<u64>(index), values, cache, kTouchPadControlCount);
    return kInputUpdateRead;
}

SDirectInputForce CSdlPads::GetDirectInputForce(i64 row) const
{
    if (row < kDirectInputRowBase || row >= kGamepadRowCount)
        return SDirectInputForce{};
    return m_forces[row - kDirectInputRowBase];
}

bool CSdlPads::ReadXInput(SDL_GameController* pad, SXInputRecord& out)
{
    // On failure the record is left as it was, so the caller must not convert it.
    if (pad == nullptr || !SDL_GameControllerGetAttached(pad))
        return false;
    struct SMap
    {
        SDL_GameControllerButton button;
        u16 bit;
    };
    static constexpr SMap kButtons[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, kXInputDPadUp},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kXInputDPadDown},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kXInputDPadLeft},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kXInputDPadRight},
        {SDL_CONTROLLER_BUTTON_START, kXInputStart},
        {SDL_CONTROLLER_BUTTON_BACK, kXInputBack},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, kXInputLeftThumb},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kXInputRightThumb},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kXInputLeftShoulder},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kXInputRightShoulder},
        {SDL_CONTROLLER_BUTTON_A, kXInputA},
        {SDL_CONTROLLER_BUTTON_B, kXInputB},
        {SDL_CONTROLLER_BUTTON_X, kXInputX},
        {SDL_CONTROLLER_BUTTON_Y, kXInputY},
    };
    // The record is cleared first because the loop only adds bits to the button word.
    out = SXInputRecord{};
    for (const SMap& map : kButtons)
        out.buttons = static_cast<u16>(out.buttons | (Down(pad, map.button) ? map.bit : 0));
    out.leftTrigger = TriggerByte(ReadAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    out.rightTrigger = TriggerByte(ReadAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    // SDL's y grows downwards; the record's up is positive (-(-32768) does not fit and is clamped).
    const auto up = [](i16 y) { return static_cast<i16>(std::min<i32>(-static_cast<i32>(y), 32767)); };
    out.thumbLX = ReadAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
    out.thumbLY = up(ReadAxis(pad, SDL_CONTROLLER_AXIS_LEFTY));
    out.thumbRX = ReadAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX);
    out.thumbRY = up(ReadAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY));
    return true;
}

bool CSdlPads::ReadDualShock(SDL_GameController* pad, SDualShockRecord& out)
{
    if (pad == nullptr || !SDL_GameControllerGetAttached(pad))
        return false;
    struct SMap
    {
        SDL_GameControllerButton button;
        u32 bit;
    };
    static constexpr SMap kButtons[] = {
        {SDL_CONTROLLER_BUTTON_A, kDualShockCross},          {SDL_CONTROLLER_BUTTON_B, kDualShockCircle},
        {SDL_CONTROLLER_BUTTON_X, kDualShockSquare},         {SDL_CONTROLLER_BUTTON_Y, kDualShockTriangle},
        {SDL_CONTROLLER_BUTTON_START, kDualShockOptions},    {SDL_CONTROLLER_BUTTON_LEFTSTICK, kDualShockL3},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kDualShockR3},    {SDL_CONTROLLER_BUTTON_DPAD_UP, kDualShockUp},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kDualShockRight}, {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kDualShockDown},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kDualShockLeft},   {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kDualShockL1},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kDualShockR1}, {SDL_CONTROLLER_BUTTON_TOUCHPAD, kDualShockTouchPadClick},
    };
    out = SDualShockRecord{};
    for (const SMap& map : kButtons)
        out.buttons |= Down(pad, map.button) ? map.bit : 0u;
    // Shifts the signed axis to 0 to 65535 and keeps the high byte: -32768 gives 0, 0 gives 128
    // and 32767 gives 255. The y axes still grow downwards here, as ConvertDualShockRecord does
    // the flip.
    const auto stick = [](i16 v) { return static_cast<u8>((static_cast<i32>(v) + 32768) >> 8); };
    out.leftX = stick(ReadAxis(pad, SDL_CONTROLLER_AXIS_LEFTX));
    out.leftY = stick(ReadAxis(pad, SDL_CONTROLLER_AXIS_LEFTY));
    out.rightX = stick(ReadAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX));
    out.rightY = stick(ReadAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY));
    out.l2 = TriggerByte(ReadAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    out.r2 = TriggerByte(ReadAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    out.connected = 1;
    // The first two fingers of the first touch pad, in pad units; a finger's id is its number + 1 while down.
    if (SDL_GameControllerGetNumTouchpads(pad) > 0)
        for (int finger = 0; finger < 2 && finger < SDL_GameControllerGetNumTouchpadFingers(pad, 0); ++finger)
        {
            Uint8 state = 0;
            float x = 0.0f;
            float y = 0.0f;
            float pressure = 0.0f;
            // A failed query or a lifted finger leaves its touch zeroed, with id 0, and uncounted.
            if (SDL_GameControllerGetTouchpadFinger(pad, 0, finger, &state, &x, &y, &pressure) != 0 || state == 0)
                continue;
            SDualShockTouch& touch = out.touches[finger];
            // The factors are one below the resolution of 1920 by 943, so the far edge at 1.0
            // gives the last coordinate, 1919 or 942.
            touch.x = static_cast<u16>(std::clamp(x, 0.0f, 1.0f) * 1919.0f);
            touch.y = static_cast<u16>(std::clamp(y, 0.0f, 1.0f) * 942.0f);
            touch.id = static_cast<u8>(finger + 1);
            ++out.touchCount;
        }
    return true;
}

bool CSdlPads::ReadDirectInput(SDL_GameController* pad, SDirectInputRecord& out)
{
    if (pad == nullptr || !SDL_GameControllerGetAttached(pad))
        return false;
    out = SDirectInputRecord{};
    out.lX = DirectAxis(ReadAxis(pad, SDL_CONTROLLER_AXIS_LEFTX));
    out.lY = DirectAxis(ReadAxis(pad, SDL_CONTROLLER_AXIS_LEFTY));
    // The right stick goes into lRz and lZ because ConvertDirectInputRecord takes it from there.
    // Both y axes keep SDL's downward direction, which the conversion turns round.
    out.lRz = DirectAxis(ReadAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX));
    out.lZ = DirectAxis(ReadAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY));
    const bool up = Down(pad, SDL_CONTROLLER_BUTTON_DPAD_UP);
    const bool down = Down(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    const bool left = Down(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    const bool right = Down(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    // The hat in hundredths of a degree clockwise from up; opposite directions cancel.
    const i32 dx = (right ? 1 : 0) - (left ? 1 : 0);
    const i32 dy = (up ? 1 : 0) - (down ? 1 : 0);
    // The rows stand for down, centre and up, the columns for left, centre and right. Up with
    // right gives dy 1 and dx 1, so kHat[2][2], which is 4500. Each angle must equal one in the
    // conversion's hat table, as that match is exact.
    static constexpr u32 kHat[3][3] = {{22500, 18000, 13500}, {27000, kHatCentred, 9000}, {31500, 0, 4500}};
    out.hats[0] = kHat[dy + 1][dx + 1];
    out.hats[1] = out.hats[2] = out.hats[3] = kHatCentred;
    struct SMap
    {
        SDL_GameControllerButton button;
        u32 index;
    };
    // The indexes must agree with kDirectInputButtons, which turns the bytes into controls: SDL's
    // A goes to byte 2 and from there to face button 1.
    static constexpr SMap kButtons[] = {
        {SDL_CONTROLLER_BUTTON_Y, 0},
        {SDL_CONTROLLER_BUTTON_B, 1},
        {SDL_CONTROLLER_BUTTON_A, 2},
        {SDL_CONTROLLER_BUTTON_X, 3},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 6},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 7},
        {SDL_CONTROLLER_BUTTON_BACK, 8},
        {SDL_CONTROLLER_BUTTON_START, 9},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, 10},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 11},
    };
    for (const SMap& map : kButtons)
        out.buttons[map.index] = Down(pad, map.button) ? 0x80 : 0x00;
    // The triggers are buttons 4 and 5, down past half travel.
    out.buttons[4] = ReadAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT) > 16383 ? 0x80 : 0x00;
    out.buttons[5] = ReadAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) > 16383 ? 0x80 : 0x00;
    return true;
}
} // namespace NZyrEngine
