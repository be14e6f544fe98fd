/*
 * Translates between the symbols, indexes and texts of six device kinds. Constant arrays fix the
 * control order of each kind, and kKinds ties a kind's symbol to its text, change code and array;
 * the per-kind lookups all search it through FindKind. The sorted symbol tables are built when
 * GetInputKindTable first runs and are shared by its callers from then on. Key characters come
 * from a separate pair of arrays that is filled by literal control numbers, so a change to the
 * keyboard order has to be carried over to them by hand.
 */
#include "engine/input_controls.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
// An entry's position is the control index, which also selects the slot in a device's value array:
// LeftAnalogX is 0, LeftShoulder1 is 16, FaceButton1 is 24. Moving an entry renumbers the ones it
// passes.
constexpr CSymbol64 kGamepadControls[kGamepadControlCount] = {
    ZYR_SYM("LeftAnalogX"),    ZYR_SYM("LeftAnalogY"),    ZYR_SYM("LeftAnalogAngle"),  ZYR_SYM("LeftAnalogMagnitude"),
    ZYR_SYM("LAnalogRight"),   ZYR_SYM("LAnalogLeft"),    ZYR_SYM("LAnalogUp"),        ZYR_SYM("LAnalogDown"),
    ZYR_SYM("RightAnalogX"),   ZYR_SYM("RightAnalogY"),   ZYR_SYM("RightAnalogAngle"), ZYR_SYM("RightAnalogMagnitude"),
    ZYR_SYM("RAnalogRight"),   ZYR_SYM("RAnalogLeft"),    ZYR_SYM("RAnalogUp"),        ZYR_SYM("RAnalogDown"),
    ZYR_SYM("LeftShoulder1"),  ZYR_SYM("LeftShoulder2"),  ZYR_SYM("RightShoulder1"),   ZYR_SYM("RightShoulder2"),
    ZYR_SYM("DPadUp"),         ZYR_SYM("DPadDown"),       ZYR_SYM("DPadLeft"),         ZYR_SYM("DPadRight"),
    ZYR_SYM("FaceButton1"),    ZYR_SYM("FaceButton2"),    ZYR_SYM("FaceButton3"),      ZYR_SYM("FaceButton4"),
    ZYR_SYM("ControlButton1"), ZYR_SYM("ControlButton2"), ZYR_SYM("LeftStickButton"),  ZYR_SYM("RightStickButton"),
    ZYR_SYM("TouchPad"),       ZYR_SYM("TouchPadClick"),  ZYR_SYM("TouchPadX0"),       ZYR_SYM("TouchPadY0"),
};

// Shares names with the gamepad list but not positions: FaceButton1 is 0 here and 24 there. An
// index therefore means nothing without its device kind, while a symbol can be looked up in either
// table.
constexpr CSymbol64 kMotionControllerControls[kMotionControllerControlCount] = {
    ZYR_SYM("FaceButton1"),
    ZYR_SYM("FaceButton2"),
    ZYR_SYM("FaceButton3"),
    ZYR_SYM("FaceButton4"),
    ZYR_SYM("LeftStickButton"),
    ZYR_SYM("RightStickButton"),
    ZYR_SYM("LeftAnalogX"),
    ZYR_SYM("LeftAnalogY"),
    ZYR_SYM("RightAnalogX"),
    ZYR_SYM("RightAnalogY"),
    ZYR_SYM("LeftIndexTrigger"),
    ZYR_SYM("RightIndexTrigger"),
    ZYR_SYM("LeftHandTrigger"),
    ZYR_SYM("RightHandTrigger"),
    ZYR_SYM("GestureFaceButton1"),
    ZYR_SYM("GestureFaceButton2"),
    ZYR_SYM("GestureFaceButton3"),
    ZYR_SYM("GestureFaceButton4"),
    ZYR_SYM("GestureLeftStick"),
    ZYR_SYM("GestureRightStick"),
    ZYR_SYM("GestureThumbUpLeftStick"),
    ZYR_SYM("GestureThumbUpRightStick"),
    ZYR_SYM("GestureLeftIndexTrigger"),
    ZYR_SYM("GestureRightIndexTrigger"),
    ZYR_SYM("GestureLeftIndexPoint"),
    ZYR_SYM("GestureRightIndexPoint"),
};

// Listeners that take an SInputEvent get these positions as its kind, so the cursor has to stay at
// 4 and 5 and the buttons at 6 to 10.
constexpr CSymbol64 kMouseControls[kMouseControlCount] = {
    ZYR_SYM("XAxis"),        ZYR_SYM("YAxis"),        ZYR_SYM("Wheel"),        ZYR_SYM("WheelH"),
    ZYR_SYM("XAbsolute"),    ZYR_SYM("YAbsolute"),    ZYR_SYM("LeftButton"),   ZYR_SYM("RightButton"),
    ZYR_SYM("CenterButton"), ZYR_SYM("ExtraButton1"), ZYR_SYM("ExtraButton2"),
};

// Acceleration takes 0 to 2, angular velocity 3 to 5 and the orientation 6 to 9, with W last.
constexpr CSymbol64 kMotionControls[kMotionControlCount] = {
    ZYR_SYM("AccelX"),       ZYR_SYM("AccelY"),       ZYR_SYM("AccelZ"),       ZYR_SYM("AngularVelX"),
    ZYR_SYM("AngularVelY"),  ZYR_SYM("AngularVelZ"),  ZYR_SYM("OrientationX"), ZYR_SYM("OrientationY"),
    ZYR_SYM("OrientationZ"), ZYR_SYM("OrientationW"),
};

// Pastes the touch number onto six names: ZYR_TOUCH(2) gives ID2, X2, Y2, DeltaX2, DeltaY2 and
// Pressure2. Pressure must stay sixth, because CTouchPadInputDevice::IsActive reads it at offset 5
// of the group.
#define ZYR_TOUCH(k)                                                                                                   \
    ZYR_SYM("ID" #k), ZYR_SYM("X" #k), ZYR_SYM("Y" #k), ZYR_SYM("DeltaX" #k), ZYR_SYM("DeltaY" #k),                    \
        ZYR_SYM("Pressure" #k)
// Nine groups of six fill the 54 entries, so touch k starts at index 6 * k; touch 2 covers 12 to
// 17.
constexpr CSymbol64 kTouchPadControls[kTouchPadControlCount] = {
    ZYR_TOUCH(0), ZYR_TOUCH(1), ZYR_TOUCH(2), ZYR_TOUCH(3), ZYR_TOUCH(4),
    ZYR_TOUCH(5), ZYR_TOUCH(6), ZYR_TOUCH(7), ZYR_TOUCH(8),
};
#undef ZYR_TOUCH

// SKeyCharacters relies on this order: A to Z are 8 to 33, the digits 34 to 43 and the numpad
// digits 94 to 103. Unknown must stay last, at 104, to match kKeyboardUnknownControl. The keyboard
// device also uses the position as the bit number of a key.
constexpr CSymbol64 kKeyboardControls[kKeyboardControlCount] = {
    ZYR_SYM("LeftShift"),
    ZYR_SYM("RightShift"),
    ZYR_SYM("LeftControl"),
    ZYR_SYM("RightControl"),
    ZYR_SYM("LeftAlt"),
    ZYR_SYM("RightAlt"),
    ZYR_SYM("LeftOS"),
    ZYR_SYM("RightOS"),
    ZYR_SYM("A"),
    ZYR_SYM("B"),
    ZYR_SYM("C"),
    ZYR_SYM("D"),
    ZYR_SYM("E"),
    ZYR_SYM("F"),
    ZYR_SYM("G"),
    ZYR_SYM("H"),
    ZYR_SYM("I"),
    ZYR_SYM("J"),
    ZYR_SYM("K"),
    ZYR_SYM("L"),
    ZYR_SYM("M"),
    ZYR_SYM("N"),
    ZYR_SYM("O"),
    ZYR_SYM("P"),
    ZYR_SYM("Q"),
    ZYR_SYM("R"),
    ZYR_SYM("S"),
    ZYR_SYM("T"),
    ZYR_SYM("U"),
    ZYR_SYM("V"),
    ZYR_SYM("W"),
    ZYR_SYM("X"),
    ZYR_SYM("Y"),
    ZYR_SYM("Z"),
    ZYR_SYM("0"),
    ZYR_SYM("1"),
    ZYR_SYM("2"),
    ZYR_SYM("3"),
    ZYR_SYM("4"),
    ZYR_SYM("5"),
    ZYR_SYM("6"),
    ZYR_SYM("7"),
    ZYR_SYM("8"),
    ZYR_SYM("9"),
    ZYR_SYM("Escape"),
    ZYR_SYM("F1"),
    ZYR_SYM("F2"),
    ZYR_SYM("F3"),
    ZYR_SYM("F4"),
    ZYR_SYM("F5"),
    ZYR_SYM("F6"),
    ZYR_SYM("F7"),
    ZYR_SYM("F8"),
    ZYR_SYM("F9"),
    ZYR_SYM("F10"),
    ZYR_SYM("F11"),
    ZYR_SYM("F12"),
    ZYR_SYM("PrintScreen"),
    ZYR_SYM("ScrollLock"),
    ZYR_SYM("Pause"),
    ZYR_SYM("Tilde"),
    ZYR_SYM("Minus"),
    ZYR_SYM("Equal"),
    ZYR_SYM("Backspace"),
    ZYR_SYM("Tab"),
    ZYR_SYM("OpenBracket"),
    ZYR_SYM("CloseBracket"),
    ZYR_SYM("Backslash"),
    ZYR_SYM("CapsLock"),
    ZYR_SYM("Semicolon"),
    ZYR_SYM("Apostrophe"),
    ZYR_SYM("Enter"),
    ZYR_SYM("Comma"),
    ZYR_SYM("Period"),
    ZYR_SYM("Slash"),
    ZYR_SYM("Space"),
    ZYR_SYM("Application"),
    ZYR_SYM("Insert"),
    ZYR_SYM("Delete"),
    ZYR_SYM("Home"),
    ZYR_SYM("End"),
    ZYR_SYM("PageUp"),
    ZYR_SYM("PageDown"),
    ZYR_SYM("Up"),
    ZYR_SYM("Down"),
    ZYR_SYM("Left"),
    ZYR_SYM("Right"),
    ZYR_SYM("NumpadLock"),
    ZYR_SYM("NumpadDivide"),
    ZYR_SYM("NumpadMultiply"),
    ZYR_SYM("NumpadSubtract"),
    ZYR_SYM("NumpadAdd"),
    ZYR_SYM("NumpadEnter"),
    ZYR_SYM("NumpadPeriod"),
    ZYR_SYM("Numpad0"),
    ZYR_SYM("Numpad1"),
    ZYR_SYM("Numpad2"),
    ZYR_SYM("Numpad3"),
    ZYR_SYM("Numpad4"),
    ZYR_SYM("Numpad5"),
    ZYR_SYM("Numpad6"),
    ZYR_SYM("Numpad7"),
    ZYR_SYM("Numpad8"),
    ZYR_SYM("Numpad9"),
    ZYR_SYM("Unknown"),
};

// One row per device kind, holding what the lookups below return for it.
struct SKind
{
    CSymbol64 symbol;
    const char* text;
    i32 changeCode;
    // Points at one of the constant arrays above, which outlive the symbol tables that keep this
    // pointer.
    const CSymbol64* controls;
    u32 controlCount;
};

// The rows do not follow the change codes: the motion controller is row 1 but has code 5. Find a
// row by its symbol, and never index this array with a code.
constexpr SKind kKinds[] = {
    {kGamepadDeviceName, "gamepad", kInputChangeGamepad, kGamepadControls, kGamepadControlCount},
    {kMotionControllerDeviceName, "mc", kInputChangeMotionController, kMotionControllerControls,
     kMotionControllerControlCount},
    {kMouseDeviceName, "mouse", kInputChangeMouse, kMouseControls, kMouseControlCount},
    {kTouchPadDeviceName, "touchpad", kInputChangeTouchPad, kTouchPadControls, kTouchPadControlCount},
    {kKeyboardDeviceName, "keyboard", kInputChangeKeyboard, kKeyboardControls, kKeyboardControlCount},
    {kMotionDeviceName, "motion", kInputChangeMotion, kMotionControls, kMotionControlCount},
};
constexpr u32 kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// Returns a pointer into kKinds itself, not to a copy, because GetInputKindTable works out the row
// number from it.
const SKind* FindKind(CSymbol64 symbol)
{
    for (const SKind& kind : kKinds)
        if (kind.symbol == symbol)
            return &kind;
    return nullptr;
}

// The six tables, built once on first use and kept for the life of the process (they own a small index only).
struct SKindTables
{
    // Parallel to kKinds: tables[i] belongs to row i.
    CInputSymbolTable tables[kKindCount];
    SKindTables()
    {
        for (u32 i = 0; i < kKindCount; ++i)
            tables[i].Build(kKinds[i].controls, kKinds[i].controlCount);
    }
};

// Characters by keyboard control (US layout); 0xFF: none. Letters and digits are filled in by code.
struct SKeyCharacters
{
    u8 plain[kKeyboardControlCount];
    u8 shifted[kKeyboardControlCount];
    // Both arrays are value-initialised first because, before C++20, a constexpr constructor has
    // to initialise every member.
    constexpr SKeyCharacters() : plain(), shifted()
    {
        // Marks every key as having no character, since the steps below write only the keys that
        // have one. Enter, Tab and Backspace, for example, keep 0xFF.
        for (u32 i = 0; i < kKeyboardControlCount; ++i)
            plain[i] = shifted[i] = 0xFF;
        for (u32 i = 0; i < 26; ++i)
        {
            // A is control 8, so i = 4 writes 'e' and 'E' to control 12, the E key.
            plain[8 + i] = static_cast<u8>('a' + i);
            shifted[8 + i] = static_cast<u8>('A' + i);
        }
        // Indexed by the digit on the key, not by its place on the keyboard: 0 gives ')', 1 gives
        // '!' and 2 gives '@'.
        const char* digitsShifted = ")!@#$%^&*(";
        for (u32 i = 0; i < 10; ++i)
        {
            plain[34 + i] = static_cast<u8>('0' + i);
            shifted[34 + i] = static_cast<u8>(digitsShifted[i]);
            // Numpad digits ignore shift: Numpad7, control 101, gives '7' from both arrays.
            plain[94 + i] = shifted[94 + i] = static_cast<u8>('0' + i);
        }
        struct SPair
        {
            u32 control;
            char plain;
            char shifted;
        };
        // Control numbers are positions in kKeyboardControls: 60 is Tilde, 75 is Space, and 88 to
        // 93 are the numpad signs. The gap at 92 is NumpadEnter, which has no character.
        const SPair pairs[] = {{60, '`', '~'},  {61, '-', '_'}, {62, '=', '+'},  {65, '[', '{'}, {66, ']', '}'},
                               {67, '\\', '|'}, {69, ';', ':'}, {70, '\'', '"'}, {72, ',', '<'}, {73, '.', '>'},
                               {74, '/', '?'},  {75, ' ', ' '}, {88, '/', '/'},  {89, '*', '*'}, {90, '-', '-'},
                               {91, '+', '+'},  {93, '.', '.'}};
        for (const SPair& pair : pairs)
        {
            plain[pair.control] = static_cast<u8>(pair.plain);
            shifted[pair.control] = static_cast<u8>(pair.shifted);
        }
    }
};
constexpr SKeyCharacters kKeyCharacters;
} // namespace

void CInputSymbolTable::Build(const CSymbol64* symbols, u32 count)
{
    m_symbols = symbols;
    m_count = count;
    // Makes a second Build start from an empty index instead of adding to the first.
    m_index.clear();
    m_index.reserve(count);
    // Each entry carries its original position, because sorting loses it and Find has to return
    // it.
    for (u32 i = 0; i < count; ++i)
        m_index.push_back({symbols[i].Signed(), static_cast<i32>(i)});
    // Find bisects with the same signed comparison, so the two must change together. Were a symbol
    // listed twice, either position could be found, as std::sort does not keep equal entries in
    // order.
    std::sort(m_index.begin(), m_index.end(), [](const SEntry& a, const SEntry& b) { return a.symbol < b.symbol; });
}

i32 CInputSymbolTable::Find(CSymbol64 symbol) const
{
    const i64 key = symbol.Signed();
    // Yields the first entry not below key. That may be the end or a larger symbol, so both cases
    // are ruled out before the position is returned.
    const auto it = std::lower_bound(m_index.begin(), m_index.end(), key,
                                     [](const SEntry& entry, i64 value) { return entry.symbol < value; });
    return it != m_index.end() && it->symbol == key ? it->position : -1;
}

CSymbol64 CInputSymbolTable::At(i32 position) const
{
    // The sign is tested before the cast, which would turn -1 into a huge unsigned number. A table
    // that was never built has a count of 0 and gives the empty symbol.
    return position >= 0 && static_cast<u32>(position) < m_count ? m_symbols[position] : CSymbol64();
}

const char* GetInputKindText(CSymbol64 kind)
{
    const SKind* found = FindKind(kind);
    return found != nullptr ? found->text : nullptr;
}

const CInputSymbolTable* GetInputKindTable(CSymbol64 kind)
{
    // C++ runs this initialisation once even when several threads arrive together. It happens on
    // the first call, whether or not kind is known.
    static const SKindTables tables;
    const SKind* found = FindKind(kind);
    // The distance from the first row is the row number: the keyboard is row 4 and gets tables[4].
    return found != nullptr ? &tables.tables[found - kKinds] : nullptr;
}

i32 GetInputKindChangeCode(CSymbol64 kind)
{
    const SKind* found = FindKind(kind);
    return found != nullptr ? found->changeCode : -1;
}

u8 GetKeyCharacter(u32 control, bool shifted)
{
    // Keeps the array reads below in range. Control 35, the 1 key, gives '1' or, when shifted,
    // '!'; control 105 and above give 0xFF.
    if (control >= kKeyboardControlCount)
        return 0xFF;
    return shifted ? kKeyCharacters.shifted[control] : kKeyCharacters.plain[control];
}
} // namespace NZyrEngine
