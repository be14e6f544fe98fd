// The control tables of the input device kinds: each kind names its controls by fixed texts, in a fixed order
// (the control index); lookups by symbol bisect a sorted index of the table.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

#include <vector>

namespace NZyrEngine
{
// Control counts of the device kinds.
constexpr u32 kGamepadControlCount = 36;
constexpr u32 kMotionControllerControlCount = 26;
constexpr u32 kMouseControlCount = 11;
constexpr u32 kMotionControlCount = 10;
constexpr u32 kTouchPadControlCount = 54;
constexpr u32 kKeyboardControlCount = 105;
// Touches a touch pad reports, six controls each (ID, X, Y, DeltaX, DeltaY, Pressure).
constexpr u32 kTouchPadTouchCount = 9;
constexpr u32 kTouchPadControlsPerTouch = 6;
// The keyboard's catch-all control.
constexpr u32 kKeyboardUnknownControl = 104;

// Name symbols of the device kinds.
constexpr CSymbol64 kGamepadDeviceName = ZYR_SYM("Gamepad");
constexpr CSymbol64 kKeyboardDeviceName = ZYR_SYM("Keyboard");
constexpr CSymbol64 kMouseDeviceName = ZYR_SYM("Mouse");
constexpr CSymbol64 kTouchPadDeviceName = ZYR_SYM("TouchPad");
constexpr CSymbol64 kMotionDeviceName = ZYR_SYM("Motion");
constexpr CSymbol64 kMotionControllerDeviceName = ZYR_SYM("MC");

// Change-record codes, one per device kind (the keyboard's is never sent).
enum EInputChangeCode : i32
{
    kInputChangeGamepad = 0,
    kInputChangeMouse = 1,
    kInputChangeKeyboard = 2,
    kInputChangeTouchPad = 3,
    kInputChangeMotion = 4,
    kInputChangeMotionController = 5,
    kInputChangeCodeCount = 6,
};

// A list of control symbols in control order with an index sorted by symbol (signed comparison), so that a
// symbol's position is found by bisection. The symbol array is the caller's and must outlive the table.
class CInputSymbolTable
{
public:
    CInputSymbolTable() = default;
    // Builds the index of count symbols; a second Build drops the first index.
    void Build(const CSymbol64* symbols, u32 count);
    // Position of symbol in the list, -1 when it is not there.
    i32 Find(CSymbol64 symbol) const;
    // The symbol at position, the empty symbol outside the list.
    CSymbol64 At(i32 position) const;
    // Number of symbols.
    u32 Count() const { return m_count; }

private:
    struct SEntry
    {
        i64 symbol;
        i32 position;
    };
    const CSymbol64* m_symbols = nullptr;
    u32 m_count = 0;
    std::vector<SEntry> m_index;
};

// The lower-case text of a device kind ("gamepad", "mc", "keyboard", "mouse", "touchpad", "motion"); null for any
// other symbol.
const char* GetInputKindText(CSymbol64 kind);
// The control table of a device kind, null for any other symbol.
const CInputSymbolTable* GetInputKindTable(CSymbol64 kind);
// The change-record code of a device kind, -1 for any other symbol.
i32 GetInputKindChangeCode(CSymbol64 kind);
// The character a keyboard control types (US layout), from the shifted table when shifted; 0xFF for none.
u8 GetKeyCharacter(u32 control, bool shifted);
} // namespace NZyrEngine
