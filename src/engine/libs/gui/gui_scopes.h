#pragma once

#include "gui/gui.h"

// Scope operations of the GUI: windows, child windows, groups, menus, popups, tooltips, panels and canvases, and a
// few drawing calls. Each begin opens nothing and returns false while drawing is off; what it opens is closed by
// its end operation (see gui.h). Input the library would stop the program on is refused instead: windows, child
// windows, menus, popups (but the void and window context popups), panels and canvases without a name open
// nothing, a menu bar does not open inside another, window flags keep only the bits callers may set (below
// 1 << 23), and a mouse button outside 0 to 4 is the right button (1).
namespace NZyrGui
{
// The texture handle of the library (null: the font atlas, as the library draws untextured shapes).
using TextureId = void*;

bool Begin(const char* name, bool* open, i32 windowFlags);
void End();
bool BeginChild(const char* name, SVec2 size, bool border, i32 windowFlags);
void EndChild();
bool BeginChildFrame(const char* name, SVec2 size, i32 windowFlags);
void EndChildFrame();
void BeginGroup();
void EndGroup();
bool BeginMainMenuBar();
void EndMainMenuBar();
bool BeginMenuBar();
void EndMenuBar();
bool BeginMenu(const char* label, bool enabled);
void EndMenu();
bool BeginPopup(const char* name);
bool BeginPopupContextItem(const char* name, i32 mouseButton);
// A null name opens the library's void context popup without an identifier.
bool BeginPopupContextVoid(const char* name, i32 mouseButton);
bool BeginPopupContextWindow(bool alsoOverItems, const char* name, i32 mouseButton);
bool BeginPopupModal(const char* name, bool* open, i32 windowFlags);
void EndPopup();
void BeginTooltip();
void EndTooltip();

// A window without decoration at position with size, drawn even while the GUI is hidden: raises the
// forced-visible counter (lowered by EndCanvas), pushes square corners, no margins, no minimum size and the
// background colour (0xAABBGGRR); takes input only when asked. Cursor at (0, 0).
void BeginCanvas(const char* name, SVec2 position, SVec2 size, bool receivesInput, u32 background);
void EndCanvas();
// A styled window without title bar, resizing, moving, scroll bars or saved settings, drawn even while hidden:
// raises the forced-visible counter, pushes a text shadow (offset (2, 2), opaque black), the font, rounding 9
// (0 with square corners), the panel margins, no minimum size and the background (four reals, red first).
// Returns the library's open result; EndPanel closes it.
bool BeginPanel(const char* name, SVec2 position, SVec2 size, const f32 (&background)[4], u64 fontSymbol,
                bool autoResize, bool noFocusOnAppearing, bool noInputs, bool squareCorners);
// BeginPanel placed by anchor (fractions of the free client area) plus a pixel offset.
bool BeginRelativePanel(const char* name, SVec2 anchor, SVec2 offset, SVec2 size, const f32 (&background)[4],
                        u64 fontSymbol, bool autoResize, bool noFocusOnAppearing);
void EndPanel();
// A sub-area of the current window at position with size (at most 32 open): raises the forced-visible counter,
// fills the background when its alpha is above 0; the cursor starts at (0, 0). EndSubCanvas closes it.
void BeginSubCanvas(SVec2 position, SVec2 size, bool capturesMouse, u32 background);
void EndSubCanvas();
// The text-shadow stack that panels push.
u64 GetTextShadowDepth();
// The font symbols pushed by panels, innermost last.
u64 GetFontDepth();

// Aligns the next text with framed widgets.
void AlignFirstTextHeightToWidgets();
// Draws the texture over a rectangle of size at the cursor's screen position plus position, clipped to the wedge
// between the start and end angles (radians) around the pivot (pixels from the rectangle's top left), turned by
// rotation about the pivot and tinted with colour (0xAABBGGRR); a non-zero outline alpha also draws the wedge's
// outline. Returns the triangles drawn (0 while drawing is off).
u64 ArcImage(TextureId texture, SVec2 uv0, SVec2 uv1, SVec2 position, SVec2 size, SVec2 pivot, f32 startAngle,
             f32 endAngle, f32 rotation, u32 colour, u32 outline);

// The last window opened: its position and size (for tests).
SVec2 GetLastWindowPosition();
SVec2 GetLastWindowSize();
// The background colour pushed by the last panel or canvas (four reals, red first).
void GetLastBackground(f32 (&out)[4]);
} // namespace NZyrGui
