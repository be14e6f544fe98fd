#pragma once

#include "gui/gui.h"

// The scoped wrappers: begins and ends of windows, child windows, groups, menus, popups, tooltips and tree nodes,
// and the pushes and pops of fonts, ids, item widths, style colours and variables, wrap positions, button repeat
// and keyboard focus. Each opening wrapper records a scope that its closing wrapper closes (gui.h and the scope
// stack); while drawing is off they open nothing and return false. Input the library would stop the program on is
// refused: windows, child windows, menus, popups (but the void and window context popups) and tree nodes need a
// name; window flags keep the bits callers may set (below 1 << 23; bit 19 creates the window behind all others);
// a menu bar does not open inside itself; a mouse button outside 0 to 4 is the right button (1); a style colour or
// variable number without a library entry, or of the wrong kind, pushes nothing but still opens its scope.
namespace NZyrGui
{
// Window flag: a new window goes behind all others (first in the window list) instead of in front.
constexpr i32 kWindowCreateAtBack = 1 << 19;
// Window flag of the library: the window takes no mouse input.
constexpr i32 kWindowNoInputs = 0x200;

bool Begin(const char* name, bool* open, i32 windowFlags);
void End();
bool BeginChild(const char* name, SVec2 size, bool border, i32 windowFlags);
void EndChild();
bool BeginChildFrame(const char* name, SVec2 size, i32 windowFlags);
void EndChildFrame();
void BeginGroup();
void EndGroup();
// The main menu bar is drawn in viewport 5 (the unscaled screen), pushed while it is open.
bool BeginMainMenuBar();
void EndMainMenuBar();
bool BeginMenuBar();
void EndMenuBar();
bool BeginMenu(const char* label, bool enabled);
void EndMenu();
bool BeginPopup(const char* name);
bool BeginPopupModal(const char* name, bool* open, i32 windowFlags);
bool BeginPopupContextItem(const char* name, i32 mouseButton);
// A null name opens the library's void context popup without an identifier.
bool BeginPopupContextVoid(const char* name, i32 mouseButton);
bool BeginPopupContextWindow(bool alsoOverItems, const char* name, i32 mouseButton);
void EndPopup();
void BeginTooltip();
void EndTooltip();
// The library's tree node of id with flags (an open node always pushes its id), labelled text; opens a
// "TreePop" scope while open.
bool TreeNode(const char* id, i32 flags, const char* text);
void TreePop();

// Font by id (the default id, or one not registered, pushes the current font).
void PushFont(u64 fontId);
void PopFont();
void PushID(const char* text);
void PushIDInt(i32 value);
void PopID();
void PushItemWidth(f32 width);
void PopItemWidth();
// Colour by the callers' number: four reals, or bytes R, G, B, A from the lowest up (each / 255).
void PushStyleColor(i64 number, const f32 (&colour)[4]);
void PushStyleColorU32(i64 number, u32 colour);
void PopStyleColor();
// Style variable by the callers' number: a real or a 2-vector (kept finite, not negative, alpha at most 1).
void PushStyleVar(i64 number, f32 value);
void PushStyleVarVec2(i64 number, SVec2 value);
void PopStyleVar();
void PushTextWrapPos(f32 x);
void PopTextWrapPos();
void PushButtonRepeat(bool repeat);
void PopButtonRepeat();
void PushAllowKeyboardFocus(bool allow);
void PopAllowKeyboardFocus();

// Window order: the current window's root window to the end of the window list (drawn last), or with sameViewport
// just after the last window of the same viewport marker; SendToBack likewise to the start.
void BringToFront(bool sameViewport);
void SendToBack(bool sameViewport);
} // namespace NZyrGui
