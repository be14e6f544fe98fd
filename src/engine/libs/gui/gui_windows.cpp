/*
 * Opens and closes the library's nested scopes (windows, menus, popups, tree nodes, fonts, ids,
 * style values) so that each push has a recorded way to be undone. An opening wrapper checks the
 * guard, raises the push depth and records a closer function with OpenPush; the matching closing
 * wrapper names the same closer to ClosePush, and the closer makes the library's end call. A scope
 * whose value the library could not take is still recorded, but marked not live, so that its pop
 * stays paired without touching the library's stack. The last two functions reorder the library's
 * window list, which runs from back to front.
 */
#include "gui/gui_windows.h"

#include "gui/gui_input.h"
#include "gui/gui_state.h"
#include "gui/gui_viewports.h"
#include "gui/style_numbers.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace NZyrGui
{
namespace
{
// Window flags a caller may set: the library's public bits below its internal kinds.
constexpr i32 kCallerWindowFlags = (1 << 23) - 1;

bool HasName(const char* name)
{
    return name != nullptr && name[0] != '\0';
}

// The frame's mouse-over-GUI test learns of a window that takes input.
void NoteWindowHover(i32 flags)
{
    SGuiState& s = GetState();
    // Once a window has set the flag, later ones cannot clear it, and a window without input never
    // sets it.
    if ((flags & kWindowNoInputs) != 0 || s.mouseOverGui)
        return;
    // Reads the current window, so this has to run between the library's Begin and End.
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    s.mouseOverGui = IsMouseHoveringRect({pos.x, pos.y}, {pos.x + size.x, pos.y + size.y}, true);
}

// Moves window to position index of the window list (clamped).
void MoveWindowTo(ImGuiWindow* window, int index)
{
    ImVector<ImGuiWindow*>& windows = GImGui->Windows;
    const int from = windows.index_from_ptr(windows.find(window));
    if (from < 0 || from >= windows.Size)
        return;
    // Erasing moves the later windows down by one, so index counts positions in the list without
    // this window: in A, B, C, moving A to 2 gives B, C, A.
    windows.erase(windows.Data + from);
    // Clamped after the erase, against the shortened list; an index equal to its size appends.
    index = index < 0 ? 0 : (index > windows.Size ? windows.Size : index);
    windows.insert(windows.Data + index, window);
}

void CloseWindow()
{
    // Has to come before End, which makes the previous window current again: the reset belongs at
    // the end of this window's commands.
    AppendMarkerReset();
    ImGui::End();
}

void CloseChild()
{
    AppendMarkerReset();
    ImGui::EndChild();
}

void CloseChildFrame()
{
    AppendMarkerReset();
    ImGui::EndChildFrame();
}

void CloseGroup()
{
    // A group draws into the window it was opened in, so it has no marker to reset.
    ImGui::EndGroup();
}

void CloseMainMenuBar()
{
    AppendMarkerReset();
    ImGui::EndMainMenuBar();
    // Undoes the entry BeginMainMenuBar pushed, and only after the bar has ended, so the bar is
    // finished under the viewport it was opened in.
    PopViewportEntry();
}

void CloseMenuBar()
{
    AppendMarkerReset();
    ImGui::EndMenuBar();
}

void CloseMenu()
{
    AppendMarkerReset();
    ImGui::EndMenu();
}

void ClosePopup()
{
    // Shared by all the popup begins. They go through OpenIfTrue, which inserts no marker, so none
    // is reset here.
    ImGui::EndPopup();
}

void CloseTooltip()
{
    ImGui::EndTooltip();
}

void CloseTree()
{
    ImGui::TreePop();
}

// The font the library's PopFont makes current: the one pushed last, else the default.
ImFont* FontAfterPop(const ImGuiContext& g)
{
    // Reads the stack without the push in question: PushFont asks before pushing and CloseFont
    // when nothing was pushed. The font on top is then what a pop would bring back.
    if (g.FontStack.Size > 0)
        return g.FontStack.back();
    return g.IO.FontDefault != nullptr ? g.IO.FontDefault : g.IO.Fonts->Fonts[0];
}

void CloseFont()
{
    // Live means PushFont really pushed, so the library pops its font and the draw list's texture
    // together.
    if (GetState().closingLive)
    {
        ImGui::PopFont();
        return;
    }
    // A font made current without a push inside the scope gives way as the library's pop would have it.
    ImFont* font = FontAfterPop(*GImGui);
    if (GImGui->Font != font)
        ImGui::SetCurrentFont(font);
}

void CloseID()
{
    ImGui::PopID();
}

void CloseItemWidth()
{
    ImGui::PopItemWidth();
}

void CloseStyleColor()
{
    // A scope that is not live pushed no colour; popping anyway would take away the colour of an
    // outer scope.
    if (GetState().closingLive)
        ImGui::PopStyleColor(1);
}

void CloseStyleVar()
{
    // As with colours, a refused style value left nothing on the library's stack to pop.
    if (GetState().closingLive)
        ImGui::PopStyleVar(1);
}

void CloseTextWrapPos()
{
    ImGui::PopTextWrapPos();
}

void CloseButtonRepeat()
{
    ImGui::PopButtonRepeat();
}

void CloseAllowKeyboardFocus()
{
    ImGui::PopAllowKeyboardFocus();
}

// Opens the scope of a push: raises the push depth and records closer.
SGuiScope& OpenPush(void (*closer)(), const char* name)
{
    // The returned reference points at the scope just recorded, so callers set its live mark at
    // once, before another push can move the stack. The name is that of the matching closing call.
    ++GetState().pushDepth;
    return PushScope(closer, name);
}

// A closing wrapper: full guard, the push depth lowered, the scope closed by mode.
void ClosePush(void (*closer)(), u32 mode)
{
    SGuiState& s = GetState();
    // The depth is lowered here only when CloseScope returns false; when it returns true this
    // function leaves the depth alone.
    if (DrawingOn(s) && !CloseScope(closer, mode))
        --s.pushDepth;
}

// A begin whose library call may fail: the scope exists only when it opened.
template <class TOpen> bool OpenIfTrue(void (*closer)(), const char* name, TOpen open)
{
    // open runs only after the guard has passed. The library wants an end call only for popups and
    // tree nodes whose begin returned true, so a false result records nothing and the caller must
    // skip the end call.
    if (!DrawingOn(GetState()) || !open())
        return false;
    const CGuiCall call;
    OpenPush(closer, name);
    return true;
}

bool MenuBarAppending(ImGuiWindow* window)
{
    // True between the begin and end of the window's menu bar; the library does not allow a second
    // begin there. A window that does not exist yet counts as not appending.
    return window != nullptr && window->DC.MenuBarAppending;
}
} // namespace

// False can also mean a collapsed or fully clipped window. Its scope is open all the same and
// needs its End, as the library requires, whereas a refused call opens none.
bool Begin(const char* name, bool* open, i32 windowFlags)
{
    SGuiState& s = GetState();
    if (!DrawingOn(s) || !HasName(name))
        return false;
    const CGuiCall call;
    const bool atBack = (windowFlags & kWindowCreateAtBack) != 0;
    // Create-at-back is a flag of this layer and is taken out before the library sees the rest.
    const i32 flags = windowFlags & kCallerWindowFlags & ~kWindowCreateAtBack;
    // Has to be asked before the library's Begin, which creates the window and would make the
    // answer always false.
    const bool isNew = ImGui::FindWindowByName(name) == nullptr;
    OpenPush(&CloseWindow, "End");
    const bool result = ImGui::Begin(name, open, flags);
    // Index 0 is the back of the list. Only a new window is moved, so the order the user later
    // makes by clicking is kept.
    if (isNew && atBack)
        MoveWindowTo(GImGui->CurrentWindow, 0);
    // Goes into the window that Begin has just made current, ahead of everything the caller draws
    // in it.
    InsertViewportMarker();
    NoteWindowHover(flags);
    return result;
}

void End()
{
    ClosePush(&CloseWindow, kCloseInner);
}

bool BeginChild(const char* name, SVec2 size, bool border, i32 windowFlags)
{
    if (!DrawingOn(GetState()) || !HasName(name))
        return false;
    const CGuiCall call;
    OpenPush(&CloseChild, "EndChild");
    // Like Begin, the child keeps its scope even when this is false, so EndChild is still due. No
    // hover is noted for a child.
    const bool result = ImGui::BeginChild(name, ImVec2(size.x, size.y), border, windowFlags & kCallerWindowFlags);
    InsertViewportMarker();
    return result;
}

void EndChild()
{
    ClosePush(&CloseChild, kCloseInner);
}

bool BeginChildFrame(const char* name, SVec2 size, i32 windowFlags)
{
    if (!DrawingOn(GetState()) || !HasName(name))
        return false;
    const CGuiCall call;
    OpenPush(&CloseChildFrame, "EndChildFrame");
    // The id is hashed from the name and the id stack, so one name under two different pushed ids
    // gives two frames. An empty name would hash to the enclosing id itself, which is why it is
    // refused above.
    const bool result = ImGui::BeginChildFrame(ImGui::GetID(name), ImVec2(size.x, size.y),
                                               windowFlags & kCallerWindowFlags);
    InsertViewportMarker();
    return result;
}

void EndChildFrame()
{
    ClosePush(&CloseChildFrame, kCloseInner);
}

void BeginGroup()
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    ImGui::BeginGroup();
    OpenPush(&CloseGroup, "EndGroup");
}

void EndGroup()
{
    // After the group ends the library treats it as one item, so a hover test such as
    // SetTooltipIfHovered then covers all of it.
    ClosePush(&CloseGroup, kCloseReport);
}

bool BeginMainMenuBar()
{
    SGuiState& s = GetState();
    // The library keeps the main bar in a window of this name. Looking it up refuses a second
    // begin while the bar is open; before its first use the window is null and the call goes on.
    if (!DrawingOn(s) || MenuBarAppending(ImGui::FindWindowByName("##MainMenuBar")))
        return false;
    const CGuiCall call;
    // Pushed before the bar begins, so that the bar is opened under the unscaled display viewport.
    PushViewportEntry(kViewportUnscaled);
    if (!ImGui::BeginMainMenuBar())
    {
        // A bar that did not open records no scope, so no closer would remove the viewport entry;
        // it is popped here to keep the stack balanced.
        PopViewportEntry();
        return false;
    }
    OpenPush(&CloseMainMenuBar, "EndMainMenuBar");
    InsertViewportMarker();
    return true;
}

void EndMainMenuBar()
{
    ClosePush(&CloseMainMenuBar, kCloseReport);
}

bool BeginMenuBar()
{
    if (!DrawingOn(GetState()) || MenuBarAppending(GImGui->CurrentWindow))
        return false;
    const CGuiCall call;
    // False for a window without the menu bar flag or one that is collapsed; no scope is opened
    // then.
    if (!ImGui::BeginMenuBar())
        return false;
    OpenPush(&CloseMenuBar, "EndMenuBar");
    InsertViewportMarker();
    return true;
}

void EndMenuBar()
{
    ClosePush(&CloseMenuBar, kCloseReport);
}

bool BeginMenu(const char* label, bool enabled)
{
    // True only while the menu is open, and only then is there an EndMenu to call.
    if (!DrawingOn(GetState()) || !HasName(label) || !ImGui::BeginMenu(label, enabled))
        return false;
    const CGuiCall call;
    OpenPush(&CloseMenu, "EndMenu");
    InsertViewportMarker();
    return true;
}

void EndMenu()
{
    ClosePush(&CloseMenu, kCloseReport);
}

bool BeginPopup(const char* name)
{
    return HasName(name) && OpenIfTrue(&ClosePopup, "EndPopup", [name] { return ImGui::BeginPopup(name); });
}

bool BeginPopupModal(const char* name, bool* open, i32 windowFlags)
{
    return HasName(name) && OpenIfTrue(&ClosePopup, "EndPopup", [=] {
               // The library writes false to open when the close button is pressed; a null open
               // shows no such button.
               return ImGui::BeginPopupModal(name, open, windowFlags & kCallerWindowFlags);
           });
}

bool BeginPopupContextItem(const char* name, i32 mouseButton)
{
    // Belongs to the last item submitted. A name is required here, while the two variants below
    // pass null on and the library uses a default name of its own.
    return HasName(name) && OpenIfTrue(&ClosePopup, "EndPopup", [=] {
               return ImGui::BeginPopupContextItem(name, LibraryMouseButton(mouseButton));
           });
}

bool BeginPopupContextVoid(const char* name, i32 mouseButton)
{
    return OpenIfTrue(&ClosePopup, "EndPopup", [=] {
        return ImGui::BeginPopupContextVoid(name, LibraryMouseButton(mouseButton) | ImGuiPopupFlags_NoOpenOverItems);
    });
}

bool BeginPopupContextWindow(bool alsoOverItems, const char* name, i32 mouseButton)
{
    return OpenIfTrue(&ClosePopup, "EndPopup", [=] {
        const ImGuiPopupFlags over = alsoOverItems ? 0 : ImGuiPopupFlags_NoOpenOverItems;
        // The library keeps the mouse button in the low bits of the popup flags, so button and
        // flag combine into one value.
        const ImGuiPopupFlags flags = LibraryMouseButton(mouseButton) | over;
        return ImGui::BeginPopupContextWindow(name, flags);
    });
}

void EndPopup()
{
    ClosePush(&ClosePopup, kCloseReport);
}

void BeginTooltip()
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    OpenPush(&CloseTooltip, "EndTooltip");
    ImGui::BeginTooltip();
}

void EndTooltip()
{
    ClosePush(&CloseTooltip, kCloseReport);
}

bool TreeNode(const char* id, i32 flags, const char* text)
{
    // The id is separate from the text shown, so a node whose text changes each frame keeps its
    // open state. A closed node returns false and needs no TreePop.
    return HasName(id) && OpenIfTrue(&CloseTree, "TreePop", [=] {
               // An open node always pushes its id, so that its TreePop has one to pop.
               return ImGui::TreeNodeEx(id, flags & ~ImGuiTreeNodeFlags_NoTreePushOnOpen, "%s",
                                        text != nullptr ? text : "");
           });
}

void TreePop()
{
    ClosePush(&CloseTree, kCloseReport);
}

void PushFont(u64 fontId)
{
    SGuiState& s = GetState();
    if (!DrawingOn(s))
        return;
    // An unknown font falls back to the one in use, so a scope is opened either way and the
    // caller's PopFont still has its partner.
    ImFont* font = FindFont(fontId);
    const ImGuiContext& g = *GImGui;
    if (font == nullptr)
        font = g.Font;
    // The font in use pushed again, when it is the one the pop would make current and its texture the draw list's,
    // changes nothing of the library's: the scope opens without the library's push and its pop only puts that font
    // back if another was made current meanwhile (the GUI allocator is current only if the scope stack grows).
    const bool same = font == g.Font && font == FontAfterPop(g) && g.CurrentWindow != nullptr &&
                      g.CurrentWindow->DrawList->_CmdHeader.TextureId == font->ContainerAtlas->TexID;
    // Spare capacity means that recording the scope allocates nothing, so this path can do without
    // the CGuiCall below.
    if (same && s.scopes.size() < s.scopes.capacity())
    {
        // Not live tells CloseFont to compare fonts instead of popping one that was never pushed.
        OpenPush(&CloseFont, "PopFont").live = false;
        return;
    }
    const CGuiCall call;
    SGuiScope& scope = OpenPush(&CloseFont, "PopFont");
    // The same font with a full scope stack: nothing is pushed here either, only the stack had to
    // grow under the call.
    if (same)
        scope.live = false;
    else
        ImGui::PushFont(font);
}

void PopFont()
{
    ClosePush(&CloseFont, kCloseReport);
}

void PushID(const char* text)
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    OpenPush(&CloseID, "PopID");
    // Null pushes the empty text, which hashes to the id already on top. The stack still gains an
    // entry for PopID, but an empty label directly in a window stays refused by HasItemId.
    ImGui::PushID(text != nullptr ? text : "");
}

void PushIDInt(i32 value)
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    OpenPush(&CloseID, "PopID");
    // The number's bytes are hashed, not its digits, so 1 and the text "1" give different ids.
    ImGui::PushID(value);
}

void PopID()
{
    ClosePush(&CloseID, kCloseReport);
}

void PushItemWidth(f32 width)
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    OpenPush(&CloseItemWidth, "PopItemWidth");
    // A negative width leaves that much space to the right edge, and 0 asks for the library's
    // default width.
    ImGui::PushItemWidth(width);
}

void PopItemWidth()
{
    ClosePush(&CloseItemWidth, kCloseSilent);
}

void PushStyleColor(i64 number, const f32 (&colour)[4])
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    SGuiScope& scope = OpenPush(&CloseStyleColor, "PopStyleColor");
    const i32 index = LibraryStyleColor(number);
    // A number without a library colour gives a negative index. The scope is then recorded but not
    // live, so PopStyleColor still matches it and pops nothing from the library.
    scope.live = index >= 0;
    if (scope.live)
        ImGui::PushStyleColor(index, ImVec4(colour[0], colour[1], colour[2], colour[3]));
}

void PushStyleColorU32(i64 number, u32 colour)
{
    // Only unpacks the colour; the guard and the scope are in PushStyleColor.
    const ImVec4 c = UnpackColour(colour);
    const f32 reals[4] = {c.x, c.y, c.z, c.w};
    PushStyleColor(number, reals);
}

void PopStyleColor()
{
    ClosePush(&CloseStyleColor, kCloseSilent);
}

namespace
{
// Style values the library can lay out with: finite, not negative (sizes, paddings, roundings) and an alpha of at
// most 1.
f32 StyleValue(f32 value, i32 index)
{
    // NaN, infinities and negative values all become 0; they are not brought to the nearest limit.
    if (!std::isfinite(value) || value < 0.0f)
        return 0.0f;
    // An alpha of 1.5 becomes 1, while a padding of 1.5 stays as it is.
    return index == ImGuiStyleVar_Alpha ? std::min(value, 1.0f) : std::min(value, 1.0e6f);
}
} // namespace

void PushStyleVar(i64 number, f32 value)
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    SGuiScope& scope = OpenPush(&CloseStyleVar, "PopStyleVar");
    i32 kind = 0;
    const i32 index = LibraryStyleVar(number, &kind);
    // The library accepts a style value only in its own type, so a single real for a two-component
    // value opens a scope that is not live and changes nothing.
    scope.live = index >= 0 && kind == kStyleVarReal;
    if (scope.live)
        ImGui::PushStyleVar(index, StyleValue(value, index));
}

void PushStyleVarVec2(i64 number, SVec2 value)
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    SGuiScope& scope = OpenPush(&CloseStyleVar, "PopStyleVar");
    i32 kind = 0;
    const i32 index = LibraryStyleVar(number, &kind);
    scope.live = index >= 0 && kind == kStyleVarVector;
    // Each component is limited by itself: (-4, 8) is pushed as (0, 8).
    if (scope.live)
        ImGui::PushStyleVar(index, ImVec2(StyleValue(value.x, index), StyleValue(value.y, index)));
}

void PopStyleVar()
{
    ClosePush(&CloseStyleVar, kCloseSilent);
}

void PushTextWrapPos(f32 x)
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    OpenPush(&CloseTextWrapPos, "PopTextWrapPos");
    // A positive x wraps at that position in the window, 0 at the window's edge, and a negative
    // one turns wrapping off.
    ImGui::PushTextWrapPos(x);
}

void PopTextWrapPos()
{
    ClosePush(&CloseTextWrapPos, kCloseReport);
}

void PushButtonRepeat(bool repeat)
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    OpenPush(&CloseButtonRepeat, "PopButtonRepeat");
    // While repeat is on, a held button returns true again and again instead of once per click.
    ImGui::PushButtonRepeat(repeat);
}

void PopButtonRepeat()
{
    ClosePush(&CloseButtonRepeat, kCloseReport);
}

void PushAllowKeyboardFocus(bool allow)
{
    if (!DrawingOn(GetState()))
        return;
    const CGuiCall call;
    OpenPush(&CloseAllowKeyboardFocus, "PopAllowKeyboardFocus");
    // With false, the Tab key skips the items that follow.
    ImGui::PushAllowKeyboardFocus(allow);
}

void PopAllowKeyboardFocus()
{
    ClosePush(&CloseAllowKeyboardFocus, kCloseReport);
}

void BringToFront(bool sameViewport)
{
    if (!DrawingOn(GetState()) || GImGui->CurrentWindow == nullptr)
        return;
    const CGuiCall call;
    // The root is moved, so a call made inside a child window raises the whole window and not the
    // child alone.
    ImGuiWindow* root = GImGui->CurrentWindow->RootWindow;
    ImVector<ImGuiWindow*>& windows = GImGui->Windows;
    // The end of the list is the front, so a root already there needs no move.
    if (windows.Size == 0 || windows.back() == root)
        return;
    int target = windows.Size;
    if (sameViewport)
    {
        const i64 marker = WindowMarker(root);
        // Searches from the front for the foremost other window with the root's marker and aims
        // just above it. When there is none, the target stays the end of the whole list.
        for (int i = windows.Size - 1; i >= 0; --i)
            if (windows[i] != root && WindowMarker(windows[i]) == marker)
            {
                target = i + 1;
                break;
            }
    }
    const int from = windows.index_from_ptr(windows.find(root));
    // target counts positions with the root still in the list, MoveWindowTo without it, so one is
    // taken off when the root lies before the target. In R, A, B, C with A and B sharing R's
    // marker, target 3 becomes 2 and the list A, B, R, C.
    MoveWindowTo(root, from < target ? target - 1 : target);
}

void SendToBack(bool sameViewport)
{
    if (!DrawingOn(GetState()) || GImGui->CurrentWindow == nullptr)
        return;
    const CGuiCall call;
    ImGuiWindow* root = GImGui->CurrentWindow->RootWindow;
    ImVector<ImGuiWindow*>& windows = GImGui->Windows;
    if (windows.Size == 0 || windows[0] == root)
        return;
    int target = 0;
    if (sameViewport)
    {
        const i64 marker = WindowMarker(root);
        // The mirrored search: the rearmost other window with the same marker gives its own
        // position, so the root goes directly behind it.
        for (int i = 0; i < windows.Size; ++i)
            if (windows[i] != root && WindowMarker(windows[i]) == marker)
            {
                target = i;
                break;
            }
    }
    const int from = windows.index_from_ptr(windows.find(root));
    // In A, B, C, R with B and C sharing R's marker, the target is 1 and the root comes from
    // behind it, giving A, R, B, C. In A, R, B with B sharing it, target 2 becomes 1 and the order
    // stays.
    MoveWindowTo(root, from < target ? target - 1 : target);
}
} // namespace NZyrGui
