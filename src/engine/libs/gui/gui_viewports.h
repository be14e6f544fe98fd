#pragma once

#include "gui/gui.h"

struct ImGuiWindow;

// GUI viewports, the client area of each, render transforms, text shadows and sub windows.
//
// Viewports 0-3 are the split-screen viewports, 4 the whole display in UI units (a 1920 x 1080 design space),
// 5 the whole display unscaled. An index that is not below the split-screen viewport count and is not 4 is kept
// as 5. Each viewport has a scale (GUI units per display pixel) from its client record (scale, user scale,
// margin scale and four margins as fractions) of the current viewport count; the library's display is the display
// times the largest scale per axis, so every viewport's GUI space fits in it. A window's draw list starts with a
// marker of the viewport it was opened in; the renderer maps each marked run of commands to its viewport.
namespace NZyrGui
{
// A viewport's client-area record.
struct SClientRecord
{
    f32 scale = 1.0f;
    f32 userScale = 1.0f;
    f32 marginScale = 1.0f;
    f32 marginLeft = 0.0f;
    f32 marginRight = 0.0f;
    f32 marginTop = 0.0f;
    f32 marginBottom = 0.0f;
};

// Pushes a viewport (frame guard) with a "PopViewport" scope; PopViewport closes it.
void PushViewport(u64 index);
void PopViewport();
// The current viewport: the top of the stack while its depth is 1 to 31, else 4.
u64 GetViewport();
// True when the current window is the current viewport's host window (no other window is open over it in this
// frame): whatever is drawn into it now shows in that viewport, behind every window.
bool IsViewportHostCurrent();
// The current viewport's size in GUI units ((1920, 1080) without a display); its rectangle from (0, 0).
SVec2 GetViewportSize();
// The client area of the current viewport: item scale, paddings, size and the point at fractions of it.
f32 GetClientItemScale();
f32 GetClientPadLeft();
f32 GetClientPadRight();
f32 GetClientPadTop();
f32 GetClientPadBottom();
SVec2 GetClientSize();
SVec2 GetClientPoint(SVec2 fractions);
// The record of viewport index (0-5; -1 the current one) of the current viewport count.
SClientRecord GetClientRecord(i64 index);
// The scale of a viewport (capped at 5).
SVec2 GetViewportScale(u64 index);
// The current viewport's scale over the input viewport's, per axis.
SVec2 GetInputViewportRatio();
// Layout settings; each recomputes the layout (fit to reference at the next frame).
void SetViewportCount(u64 count);
u64 GetGuiViewportCount();
void SetViewportLayout(u64 countIndex, u64 viewport, const SClientRecord& record);
void SetFitToReference(bool fit);
void SetInputViewport(u64 index);
u64 GetInputViewport();

// Render transforms (frame guard): the following draws of the window turn about the centre of their clip
// rectangle plus the origin offset. Each push opens a scope its pop closes.
void PushRenderOriginOffset(SVec2 offset);
void PopRenderOriginOffset();
void PushRenderRotate(f32 radians);
void PopRenderRotate();
void PushRenderScale(SVec2 scale);
void PopRenderScale();

// Text shadow (full guard): text of Text and TextColored is first drawn at offset in colour (reals, or bytes
// R, G, B, A from the lowest up). At most 32 are kept; deeper pushes only count.
void PushTextShadow(bool enabled, SVec2 offset, const f32 (&colour)[4]);
void PushTextShadowU32(bool enabled, SVec2 offset, u32 colour);
void PopTextShadow();
// The shadow that applies now (null when none or disabled).
struct STextShadow;
const STextShadow* CurrentTextShadow();

// A sub window of the current window at position with size: the window is moved and resized there and clipped,
// its background filled with the style's window colour; with trackMouse it counts for the mouse-over-GUI test.
// At most 32 nest; a deeper one opens its scope but changes nothing.
void BeginSubWindow(SVec2 position, SVec2 size, bool trackMouse);
void EndSubWindow();
u64 GetSubWindowDepth();
u64 GetTextShadowDepth();

// Internal to the layer: viewport entries without scopes, the marker of a window, the frame's base viewport and
// the window sort at its end, the layout's start values.
void PushViewportEntry(u64 index);
void PopViewportEntry();
i64 WindowMarker(ImGuiWindow* window);
void OpenViewportHosts();
void PopBaseViewport();
void CloseViewportHosts();
void ResetViewportLayouts();
// The viewport marker's callback and its data's value (for the renderer).
bool IsViewportMarker(const void* callback);
} // namespace NZyrGui
