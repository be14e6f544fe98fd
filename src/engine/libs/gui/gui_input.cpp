/*
 * Gathers keyboard, mouse, gamepad and demon pointer state and feeds it to the GUI library.
 * FeedInput takes a new key block, finds presses by comparing it with the previous one, and fills
 * the library's IO fields. Update reads the platform cursor and decides whether it is shown and
 * whether the mouse is captured exclusively. Both share g_pointer and SGuiState, and both ask
 * MouseActive whether the real mouse counts. CreateInputState must run before FeedInput, which
 * relies on the mouse map; DestroyInputState withdraws the hook through which the players' action
 * maps reach this state.
 */
#include "gui/gui_input.h"

#include "engine/input_action_map.h"
#include "engine/input_action_sync.h"
#include "engine/input_device_set.h"
#include "gui/gui_state.h"
#include "gui/ui_pointer.h"
#include "nodes/node_ui.h"

#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace NZyrGui
{
namespace
{
// Pointer and device state of one GUI lifetime. CreateInputState and DestroyInputState assign a
// fresh object, so a new field needs a default value to be reset with the others.
struct SPointerState
{
    std::unique_ptr<SGuiCursor> cursor;
    // The pointer the GUI shows: its cursor sprite follows the mouse through the input system's events.
    std::unique_ptr<CUIPointer> uiPointer;
    bool cursorEnabled = false;
    bool overrideCursor = false;
    // Open Begin/End override pairs; the mouse stays active until the last one ends.
    u64 overrideCount = 0;
    // The caller's request. exclusiveLast is the request as Update last saw it, without the demon
    // pointer's share, and exclusiveNow is the capture state Update settled on.
    bool hiddenExclusive = false;
    bool exclusiveLast = false;
    // Updates left before mouse movement may take over from the demon pointer.
    u64 exclusiveCountdown = 0;
    bool exclusiveNow = false;
    bool demonEnabled = false;
    SVec2 demonPosition;
    bool demonButton0 = false;
    bool demonButton1 = false;
    f32 demonWheel = 0.0f;
    bool autoDemon = false;
    // Cursor position at the last Update, against which movement is measured.
    SVec2 autoDemonReference;
    std::unique_ptr<NZyrEngine::CInputActionMap> slots[kInputSlotCount];
    std::unique_ptr<NZyrEngine::CInputActionMap> mouseMap;
    SVec2 mouseAnalogDelta;
    // Slot used when a caller passes an index outside the slot range.
    u64 activeInput = 0;
};

// Never destroyed at process exit: a run that ends through exit() (the X server going away) would otherwise
// destroy the pointer after the input system's listener registry, which the pointer unregisters from.
// DestroyInputState empties it at the GUI's shutdown.
SPointerState& g_pointer = *new SPointerState();

// Word 0 of a block holds no keys, hence the 1 added to the index: key 85 is bit 21 of word 2.
// Keys from kKeyCount up read as not down.
bool Bit(const u64 (&block)[3], u32 key)
{
    return key < kKeyCount && (block[1 + key / 64] >> (key % 64) & 1u) != 0;
}

bool Pressed(u32 key)
{
    const SGuiState& s = GetState();
    return Bit(s.keyState, key) && !Bit(s.keyStatePrevious, key);
}

// Calls visit(key) for every key pressed this frame (down now, up the frame before) in ascending order, until visit
// returns true: only the set bits are visited, as every frame asks.
template <class TVisit> void ForEachPressed(const SGuiState& s, TVisit visit)
{
    for (u32 word = 0; word < 2; ++word)
    {
        u64 bits = s.keyState[1 + word] & ~s.keyStatePrevious[1 + word];
        while (bits != 0)
        {
            // Takes the lowest set bit, and the next line clears it: bits 0b10100 in word 0 give
            // key 2, then key 4.
            const u32 key = word * 64 + static_cast<u32>(__builtin_ctzll(bits));
            bits &= bits - 1;
            if (key >= kKeyCount || visit(key))
                return;
        }
    }
}

// True when the real mouse drives the GUI: a cursor exists and it is enabled, overridden by flag
// or count, or the GUI is not hidden. While this holds, the demon pointer is ignored and exclusive
// capture is off.
bool MouseActive()
{
    return g_pointer.cursor != nullptr && (g_pointer.cursorEnabled || g_pointer.overrideCursor ||
                                           g_pointer.overrideCount > 0 || !GetState().hidden);
}

// Library key slots fed from engine keys (slots 5 and 6, the page keys, stay unmapped).
struct SKeySlot
{
    ImGuiKey libraryKey;
    u32 key;
};
constexpr SKeySlot kKeySlots[] = {{ImGuiKey_Tab, 64},       {ImGuiKey_LeftArrow, 85}, {ImGuiKey_RightArrow, 86},
                                  {ImGuiKey_UpArrow, 83},   {ImGuiKey_DownArrow, 84}, {ImGuiKey_Home, 79},
                                  {ImGuiKey_End, 80},       {ImGuiKey_Delete, 78},    {ImGuiKey_Backspace, 63},
                                  {ImGuiKey_Escape, 44},    {ImGuiKey_A, 8},          {ImGuiKey_C, 10},
                                  {ImGuiKey_V, 29},         {ImGuiKey_X, 31},         {ImGuiKey_Y, 32},
                                  {ImGuiKey_Z, 33}};
// The cursor from the window under the mouse (y from the bottom), while the platform's video system runs.
void ReadPlatformCursor(SGuiCursor& c)
{
    // Without the video system the cursor keeps whatever was last written to it.
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0)
        return;
    SDL_Window* window = SDL_GetMouseFocus();
    if (window == nullptr)
    {
        // Only the inside flag changes here; position and buttons keep their last values.
        c.insideClient = false;
        return;
    }
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    const Uint32 buttons = SDL_GetMouseState(&x, &y);
    SDL_GetWindowSize(window, &width, &height);
    c.x = static_cast<f32>(x);
    // The platform counts y from the top: in a window 720 high, y 100 becomes 620. FeedInput turns
    // it back.
    c.y = static_cast<f32>(height - y);
    // This order, left, middle, right, then the two extra buttons, is the one FeedInput relies on
    // when it maps them to the library's.
    const Uint32 masks[5] = {SDL_BUTTON_LMASK, SDL_BUTTON_MMASK, SDL_BUTTON_RMASK, SDL_BUTTON_X1MASK,
                             SDL_BUTTON_X2MASK};
    for (int i = 0; i < 5; ++i)
        c.buttons[i] = (buttons & masks[i]) != 0;
    c.insideClient = x >= 0 && y >= 0 && x < width && y < height;
}

// The window's frame and client rectangles in the window's own coordinates (the frame around the client area at
// the origin); zeros without a window.
void ReadWindowRects(i32 window[4], i32 client[4])
{
    for (u32 i = 0; i < 4; ++i)
        window[i] = client[i] = 0;
    SDL_Window* focus = SDL_WasInit(SDL_INIT_VIDEO) != 0 ? SDL_GetKeyboardFocus() : nullptr;
    if (focus == nullptr)
        return;
    int width = 0, height = 0, top = 0, left = 0, bottom = 0, right = 0;
    SDL_GetWindowSize(focus, &width, &height);
    // A platform that cannot tell the border sizes gives a frame equal to the client area.
    if (SDL_GetWindowBordersSize(focus, &top, &left, &bottom, &right) != 0)
        top = left = bottom = right = 0;
    // A 1280 x 720 client area with a 30-pixel top and 8-pixel other borders gives the frame {-8,
    // -30, 1288, 728}.
    const i32 frame[4] = {-left, -top, width + right, height + bottom};
    const i32 area[4] = {0, 0, width, height};
    for (u32 i = 0; i < 4; ++i)
    {
        window[i] = frame[i];
        client[i] = area[i];
    }
}

// What the players' action maps borrow from the GUI: its per-player maps and its mouse flag.
NZyrEngine::CInputActionMap* HookMap(u64 number)
{
    return GetInputActionMap(number);
}

bool HookMouseEnabled()
{
    return MouseActive();
}

// Its address also serves as identity: DestroyInputState compares against it before withdrawing
// the hook.
const NZyrEngine::SInputGuiHook kGuiHook = {&HookMap, &HookMouseEnabled};

// The keyboard's key set (words 1-2 of the block) when the device set's first keyboard is connected.
void TakeKeyboardBlock(SGuiState& s)
{
    NZyrEngine::CInputDeviceSet* devices = NZyrEngine::GetInputDeviceSet();
    NZyrEngine::CKeyboardInputDevice* keyboard = devices != nullptr ? devices->GetKeyboard(0) : nullptr;
    // Without a connected keyboard the block keeps what SetKeyBlock last stored.
    if (keyboard == nullptr || !keyboard->IsConnected())
        return;
    s.keyboardBlock[1] = keyboard->GetKeySet()[0];
    s.keyboardBlock[2] = keyboard->GetKeySet()[1];
}

// Attaches the GUI's mouse capture to the first mouse: exclusive capture of the focused window, or none.
void ApplyMouseCapture(bool exclusive)
{
    NZyrEngine::CInputDeviceSet* devices = NZyrEngine::GetInputDeviceSet();
    NZyrEngine::CMouseInputDevice* mouse = devices != nullptr ? devices->GetMouse(0) : nullptr;
    if (mouse == nullptr)
        return;
    // Exclusive capture needs a focused window; without one the mouse gets a null window and no
    // exclusivity, as when capture is switched off.
    SDL_Window* window = exclusive && SDL_WasInit(SDL_INIT_VIDEO) != 0 ? SDL_GetKeyboardFocus() : nullptr;
    mouse->SetWindow(window, exclusive && window != nullptr);
}
} // namespace

void CreateInputState()
{
    // Starts from defaults, so flags and override counts of an earlier GUI do not carry over.
    g_pointer = SPointerState();
    g_pointer.cursor = std::make_unique<SGuiCursor>();
    g_pointer.uiPointer = std::make_unique<CUIPointer>();
    i32 window[4], client[4];
    ReadWindowRects(window, client);
    // A failure is only reported as a warning; the pointer object stays and start-up goes on.
    if (NZyrEngine::ErrCode code = g_pointer.uiPointer->Create(nullptr, window, client, 0xFFFFFFFFu);
        code != NZyrEngine::kOk)
        NZyrEngine::ReportError(code, NZyrEngine::kLogWarning);
    NZyrEngine::CInputDeviceSet* devices = NZyrEngine::GetInputDeviceSet();
    g_pointer.mouseMap =
        std::make_unique<NZyrEngine::CInputActionMap>(devices != nullptr ? devices->GetMouse(0) : nullptr);
    // Action 0 is bound to 2, action 1 to 0 and action 2 to 1. FeedInput reads action 0 as the
    // wheel and actions 1 and 2 as the movement delta.
    for (u64 action = 0; action < 3; ++action)
        g_pointer.mouseMap->Bind(NZyrEngine::CSymbol64(action), static_cast<i32>((action + 2) % 3), 0);
    for (auto& slot : g_pointer.slots)
        slot = std::make_unique<NZyrEngine::CInputActionMap>();
    // Published last, once the slots that HookMap hands out exist.
    NZyrEngine::SetInputGuiHook(&kGuiHook);
}

void DestroyInputState()
{
    // The hook goes before the maps it hands out are destroyed, and only if it is still this one.
    if (NZyrEngine::GetInputGuiHook() == &kGuiHook)
        NZyrEngine::SetInputGuiHook(nullptr);
    g_pointer = SPointerState();
}

void FeedInput(f32 deltaSeconds)
{
    SGuiState& s = GetState();
    // The action maps take microseconds: 0.016 seconds gives 16000.
    const u64 elapsed = static_cast<u64>(static_cast<double>(deltaSeconds) * 1.0e6);
    g_pointer.mouseMap->Update(elapsed);
    g_pointer.mouseAnalogDelta = {g_pointer.mouseMap->GetValue(NZyrEngine::CSymbol64(1)),
                                  g_pointer.mouseMap->GetValue(NZyrEngine::CSymbol64(2))};
    for (auto& slot : g_pointer.slots)
        if (slot != nullptr)
            slot->Update(elapsed);
    ImGuiIO& io = ImGui::GetIO();
    TakeKeyboardBlock(s);
    // The old state must be saved before the new block overwrites it, or Pressed would never see a
    // change.
    std::copy(s.keyState, s.keyState + 3, s.keyStatePrevious);
    std::copy(s.keyboardBlock, s.keyboardBlock + 3, s.keyState);
    // Toggled before MouseActive is asked below, so showing or hiding the GUI changes the pointer
    // source in the same frame.
    if (s.autoHide && Pressed(kKeyEscape))
        s.hidden = !s.hidden;

    // Start from no pointer and no buttons; with neither source active the library sees the mouse
    // outside the display.
    io.MousePos = ImVec2(-1.0f, -1.0f);
    std::fill(io.MouseDown, io.MouseDown + 5, false);
    io.KeyCtrl = false;
    if (MouseActive())
    {
        const SGuiCursor& c = *g_pointer.cursor;
        const SVec2 scale = GetViewportScale(s.inputViewport);
        // Flips y back to count from the top before scaling: with a display height of 720, a
        // cursor y of 620 gives 100 times scale.y.
        io.MousePos = ImVec2(c.x * scale.x, (static_cast<f32>(s.displayHeight) - c.y) * scale.y);
        io.MouseDown[0] = c.buttons[0];
        // The library numbers the right button 1 and the middle one 2, while the cursor stores
        // them the other way round.
        io.MouseDown[1] = c.buttons[2];
        io.MouseDown[2] = c.buttons[1];
        io.MouseDown[3] = c.buttons[3];
        io.MouseDown[4] = c.buttons[4];
        // Holding the right button counts as Ctrl, which also stops text input further down.
        io.KeyCtrl = c.buttons[2] && !s.waitingForKeyboard;
        // Added rather than assigned, because the library itself clears the wheel when it ends a
        // frame.
        io.MouseWheel += g_pointer.mouseMap->GetValue(NZyrEngine::CSymbol64(0));
    }
    else if (g_pointer.demonEnabled)
    {
        // The demon position is used as given, with neither the flip nor the viewport scale
        // applied to the real cursor.
        io.MousePos = ImVec2(g_pointer.demonPosition.x, g_pointer.demonPosition.y);
        io.MouseDown[0] = g_pointer.demonButton0;
        io.MouseDown[1] = g_pointer.demonButton1;
        io.MouseWheel += g_pointer.demonWheel;
    }

    // Library keys read slots 0-4 and 7-18 of the key-down array.
    static const ImGuiKey kSlotOrder[] = {ImGuiKey_Tab, ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_UpArrow,
                                          ImGuiKey_DownArrow, ImGuiKey_PageUp, ImGuiKey_PageDown, ImGuiKey_Home,
                                          ImGuiKey_End, ImGuiKey_Delete, ImGuiKey_Backspace, ImGuiKey_Enter,
                                          ImGuiKey_Escape, ImGuiKey_A, ImGuiKey_C, ImGuiKey_V, ImGuiKey_X,
                                          ImGuiKey_Y, ImGuiKey_Z};
    // Each library key gets its position in kSlotOrder as its slot, for example Tab 0, Home 7 and
    // Enter 11. The writes to KeysDown below go through this map.
    for (int slot = 0; slot < static_cast<int>(sizeof(kSlotOrder) / sizeof(kSlotOrder[0])); ++slot)
        io.KeyMap[kSlotOrder[slot]] = slot;
    // Cleared before the waiting branch returns, so that the library sees no keys while one is
    // being captured.
    for (bool& down : io.KeysDown)
        down = false;
    io.KeyShift = false;
    io.KeyAlt = false;
    if (s.waitingForKeyboard)
    {
        // Only the first press is kept; of several keys pressed in one frame the lowest number
        // wins. Later presses are ignored until BeginWaitingForKeyboard resets the capture.
        if (s.capturedKey == kNoKey)
            ForEachPressed(s,
                           [&s](u32 key)
                           {
                               s.capturedKey = key;
                               return true;
                           });
        return;
    }
    io.KeyCtrl = io.KeyCtrl || Bit(s.keyState, kKeyLeftControl) || Bit(s.keyState, kKeyRightControl);
    io.KeyShift = Bit(s.keyState, kKeyLeftShift) || Bit(s.keyState, kKeyRightShift);
    io.KeyAlt = Bit(s.keyState, kKeyLeftAlt) || Bit(s.keyState, kKeyRightAlt);
    // Slots follow the press, not the held state, so a held arrow key is down for the library in
    // one frame only and its own key repeat does not start.
    for (const SKeySlot& slot : kKeySlots)
        io.KeysDown[io.KeyMap[slot.libraryKey]] = Pressed(slot.key);
    // Enter with Alt held is kept from the library; the numpad's Enter passes regardless of Alt.
    io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = (Pressed(kKeyEnter) && !io.KeyAlt) || Pressed(kKeyNumpadEnter);
    // With Ctrl held no characters are sent, so a shortcut such as Ctrl+C does not also type a
    // letter. The visitor returns false to go on to the remaining keys.
    if (!io.KeyCtrl)
        ForEachPressed(s,
                       [&io](u32 key)
                       {
                           const i32 character = KeyToCharacter(key, io.KeyShift);
                           if (character >= 0)
                               io.AddInputCharacter(static_cast<unsigned>(character));
                           return false;
                       });
}

void Update(u64 frameTime)
{
    SGuiState& s = GetState();
    // An enabled demon pointer suspends the exclusive request.
    bool exclusive = g_pointer.hiddenExclusive && !g_pointer.demonEnabled;
    // A change sets the countdown to 3 and the next three unchanged calls bring it to 0. Cursor
    // jumps in between do not switch the demon pointer off.
    if (exclusive != g_pointer.exclusiveLast)
        g_pointer.exclusiveCountdown = 3;
    else if (g_pointer.exclusiveCountdown > 0)
        --g_pointer.exclusiveCountdown;
    // Stored before an active mouse cancels the request below, so the countdown follows the
    // request and not the resulting capture.
    g_pointer.exclusiveLast = exclusive;
    if (g_pointer.cursor != nullptr && s.guiAllocator != nullptr)
    {
        SGuiCursor& c = *g_pointer.cursor;
        ReadPlatformCursor(c);
        bool show = false;
        if (MouseActive())
        {
            show = c.insideClient;
            exclusive = false;
        }
        else if (g_pointer.exclusiveCountdown == 0 && g_pointer.autoDemon && IsDemonActive() &&
                 std::hypot(c.x - g_pointer.autoDemonReference.x, c.y - g_pointer.autoDemonReference.y) > 2.0f)
        {
            g_pointer.cursorEnabled = true;
            g_pointer.demonEnabled = false;
        }
        g_pointer.autoDemonReference = {c.x, c.y};
        c.shown = show;
        if (CUIPointer* pointer = g_pointer.uiPointer.get(); pointer != nullptr)
        {
            i32 window[4], client[4];
            ReadWindowRects(window, client);
            pointer->SetWindowRects(window, client);
            pointer->acceptsButtons = MouseActive();
            pointer->Update(frameTime);
            // MouseActive is asked again because the branch above may just have enabled the
            // cursor.
            if (MouseActive() && pointer->IsInsideClient())
                pointer->ShowCursor();
            else
                pointer->HideCursor();
        }
    }
    // The device is touched only when the state changes, not in every frame.
    if (exclusive != g_pointer.exclusiveNow)
        ApplyMouseCapture(exclusive);
    g_pointer.exclusiveNow = exclusive;
}

i32 KeyToCharacter(u32 key, bool shift)
{
    const u8 character = NZyrEngine::GetKeyCharacter(key, shift);
    // 0xFF marks a key without a character; -1 lets callers test for it by sign.
    return character == 0xFF ? -1 : static_cast<i32>(character);
}

// The block takes effect at the next FeedInput, where a connected keyboard first replaces words 1
// and 2.
void SetKeyBlock(const u64 (&block)[3])
{
    std::copy(block, block + 3, GetState().keyboardBlock);
}

bool IsKeyDown(u32 key)
{
    const SGuiState& s = GetState();
    return FrameOn(s) && Bit(s.keyState, key);
}

// True only in the frame where the key goes down, and false while no GUI frame is on.
bool IsKeyPressed(u32 key)
{
    return FrameOn(GetState()) && Pressed(key);
}

bool IsShiftDown()
{
    return IsKeyDown(kKeyLeftShift) || IsKeyDown(kKeyRightShift);
}

bool IsCtrlDown()
{
    return IsKeyDown(kKeyLeftControl) || IsKeyDown(kKeyRightControl);
}

bool IsAltDown()
{
    return IsKeyDown(kKeyLeftAlt) || IsKeyDown(kKeyRightAlt);
}

void BeginWaitingForKeyboard()
{
    GetState().waitingForKeyboard = true;
    // Forgets the previous capture. A key already held does not count, since FeedInput captures
    // only new presses.
    GetState().capturedKey = kNoKey;
}

// The captured key stays readable through GetWaitingForKeyboardStatus after waiting ends.
void EndWaitingForKeyboard()
{
    GetState().waitingForKeyboard = false;
}

bool IsWaitingForKeyboard()
{
    return GetState().waitingForKeyboard;
}

// kNoKey until a key has been captured.
u32 GetWaitingForKeyboardStatus()
{
    return GetState().capturedKey;
}

SGuiCursor* GetCursor()
{
    return g_pointer.cursor.get();
}

CUIPointer* GetUIPointer()
{
    return g_pointer.uiPointer.get();
}

bool CursorExists()
{
    return g_pointer.cursor != nullptr;
}

void SetCursorEnabled(bool on)
{
    g_pointer.cursorEnabled = on;
}

void SetOverrideCursorEnabled(bool on)
{
    g_pointer.overrideCursor = on;
}

bool GetOverrideCursorEnabled()
{
    return g_pointer.overrideCursor;
}

void BeginCursorBalancedOverride()
{
    ++g_pointer.overrideCount;
}

void EndCursorBalancedOverride()
{
    // An End without a Begin is ignored; the unsigned count would otherwise wrap and keep the
    // mouse active.
    if (g_pointer.overrideCount > 0)
        --g_pointer.overrideCount;
}

u64 GetCursorBalancedOverride()
{
    return g_pointer.overrideCount;
}

bool IsCursorActive()
{
    return MouseActive();
}

// Records a request that the next Update acts on, and only while neither the real mouse nor the
// demon pointer is in use.
void SetHiddenCursorExclusive(bool on)
{
    g_pointer.hiddenExclusive = on;
}

bool IsMouseExclusive()
{
    return g_pointer.exclusiveNow;
}

void SetDemonEnabled(bool on)
{
    g_pointer.demonEnabled = on;
}

bool IsDemonActive()
{
    // Being enabled is not enough: an active real mouse takes precedence.
    return g_pointer.demonEnabled && !MouseActive();
}

void SetDemonPos(SVec2 position)
{
    g_pointer.demonPosition = position;
}

SVec2 GetDemonPos()
{
    return g_pointer.demonPosition;
}

void SetDemonButtonDown0(bool down)
{
    g_pointer.demonButton0 = down;
}

void SetDemonButtonDown1(bool down)
{
    g_pointer.demonButton1 = down;
}

bool GetDemonButtonDown0()
{
    return g_pointer.demonButton0;
}

bool GetDemonButtonDown1()
{
    return g_pointer.demonButton1;
}

void SetDemonWheelDelta(f32 delta)
{
    g_pointer.demonWheel = delta;
}

f32 GetDemonWheelDelta()
{
    return g_pointer.demonWheel;
}

void SetAutoDemonEnabled(bool on)
{
    g_pointer.autoDemon = on;
    // Measures from the current position, so that movement made before the switch does not end the
    // demon pointer at once.
    if (g_pointer.cursor != nullptr)
        g_pointer.autoDemonReference = {g_pointer.cursor->x, g_pointer.cursor->y};
}

bool GetAutoDemonEnabled()
{
    return g_pointer.autoDemon;
}

NZyrEngine::CInputActionMap* GetMouseActionMap()
{
    return g_pointer.mouseMap.get();
}

SVec2 GetMouseAnalogDelta()
{
    return DrawingOn(GetState()) ? g_pointer.mouseAnalogDelta : SVec2{};
}

NZyrEngine::CInputActionMap* GetInputActionMap(u64 index)
{
    // An index outside the slots means the active one. That index is stored unchanged by
    // SetActiveInputIndex, so it is range-checked here too and gives null when outside.
    const u64 slot = index < kInputSlotCount ? index : g_pointer.activeInput;
    return slot < kInputSlotCount ? g_pointer.slots[slot].get() : nullptr;
}

u64 GetActiveInputIndex()
{
    return g_pointer.activeInput;
}

void SetActiveInputIndex(u64 index)
{
    g_pointer.activeInput = index;
}

f32 GetInputActionValue(u64 index, u64 action)
{
    const NZyrEngine::CInputActionMap* map = GetInputActionMap(index);
    return map != nullptr ? map->GetValue(NZyrEngine::CSymbol64(action)) : 0.0f;
}

void RemoveInputDevice(NZyrEngine::CInputDevice* device)
{
    for (auto& slot : g_pointer.slots)
        if (slot != nullptr)
            slot->RemoveDevice(device, true);
}

NZyrEngine::CInputActionMap* AssignInputDevice(NZyrEngine::CInputDevice* device, i64* slot)
{
    // Taking the device out first keeps it in one slot at most, and lets a pad's own former slot
    // count as free in the search below.
    RemoveInputDevice(device);
    // -1 asks for the first slot without a gamepad, and the choice is written back to the caller.
    // If slots 0 and 1 hold pads, *slot becomes 2 when there is such a slot.
    if (*slot == -1)
        for (u32 i = 0; i < kInputSlotCount && *slot == -1; ++i)
        {
            const NZyrEngine::CInputActionMap* map = g_pointer.slots[i].get();
            bool hasPad = false;
            if (map != nullptr)
                for (const auto& entry : map->GetDevices())
                    hasPad = hasPad || (entry.device != nullptr &&
                                        entry.device->GetDeviceName() == NZyrEngine::kGamepadDeviceName);
            if (!hasPad)
                *slot = i;
        }
    // With no slot free, *slot is still -1 and the device ends up in none.
    if (*slot < 0 || *slot >= static_cast<i64>(kInputSlotCount) || g_pointer.slots[*slot] == nullptr)
        return nullptr;
    g_pointer.slots[*slot]->AddDevice(device, true);
    return g_pointer.slots[*slot].get();
}

// Returns the family of the slot's first connected gamepad whose family is known, and 2 when there
// is no map or no such pad.
u32 GetInputStyle(u64 index)
{
    const NZyrEngine::CInputActionMap* map = GetInputActionMap(index);
    if (map == nullptr)
        return 2;
    for (const auto& entry : map->GetDevices())
    {
        const NZyrEngine::CInputDevice* device = entry.device;
        if (device == nullptr || !device->IsConnected() || device->GetDeviceName() != NZyrEngine::kGamepadDeviceName)
            continue;
        // A pad the back-ends know the family of; without back-ends the index says it.
        const u32 family = NZyrEngine::GetInputBackends() != nullptr
                               ? NZyrEngine::GetGamepadFamily(device)
                               : (device->GetDeviceIndex() >= 0 && device->GetDeviceIndex() < 8
                                      ? static_cast<u32>(device->GetDeviceIndex() / 4)
                                      : NZyrEngine::kGamepadFamilyOther);
        if (family != NZyrEngine::kGamepadFamilyOther)
            return family;
    }
    return 2;
}

bool IsKeyboardCaptured()
{
    // Exists is tested first because the library's IO can only be read while it has a context.
    return Exists() && ImGui::GetIO().WantCaptureKeyboard;
}

bool IsMouseCaptured()
{
    // The library's wish alone is not enough; the mouse must also have been over the GUI in the
    // last frame.
    return Exists() && ImGui::GetIO().WantCaptureMouse && GetState().mouseOverGuiLastFrame;
}

bool IsInputCaptured()
{
    return IsMouseCaptured() || IsKeyboardCaptured();
}

bool IsMouseHoveringRect(SVec2 min, SVec2 max, bool clip)
{
    const SGuiState& s = GetState();
    if (!DrawingOn(s))
        return false;
    const CGuiCall call;
    // The mouse position was scaled for the input viewport, so a rectangle of another viewport
    // cannot be compared with it. Values from kViewportUnscaled up count as the same viewport.
    if (std::min<u64>(GetViewport(), kViewportUnscaled) != std::min<u64>(s.inputViewport, kViewportUnscaled))
        return false;
    return ImGui::IsMouseHoveringRect(ImVec2(min.x, min.y), ImVec2(max.x, max.y), clip);
}
} // namespace NZyrGui
