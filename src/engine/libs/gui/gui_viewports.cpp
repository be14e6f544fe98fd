/*
 * Keeps the stack of current viewports, turns client records and the display size into
 * per-viewport GUI scales, and runs the push and pop pairs for viewports, render transforms, text
 * shadows and sub windows. UpdateLayout fills the scales; the size, pad and client queries
 * multiply them by the display size for the viewport GetViewport gives. Apart from the bare
 * PushViewportEntry, a push records a scope with its closer, and its pop asks CloseScope for that
 * closer. Transforms and markers travel as callbacks in the window's draw list, in order with the
 * drawing around them.
 */
#include "gui/gui_viewports.h"

#include "gui/gui_input.h"
#include "gui/gui_state.h"
#include "gs/render_settings.h"
#include "gui/split_screen_layout.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrGui
{
namespace
{
constexpr f32 kDesignWidth = 1920.0f;
constexpr f32 kDesignHeight = 1080.0f;

// Maps a requested index to the one kept on the stack. With two engine viewports, 1 stays 1 while
// 3 and ~0 both become 5, the unscaled one.
u64 StoredViewport(u64 index)
{
    return index < NZyrEngine::GetViewportCount() || index == kViewportWhole ? index : kViewportUnscaled;
}

// The record row follows the GUI's own viewport count, not the engine's; a count outside 1 to 4
// falls back to the first row.
const SClientRecord& CurrentRecord()
{
    const SGuiState& s = GetState();
    const u64 layout = s.viewportCount >= 1 && s.viewportCount <= kLayoutCount ? s.viewportCount - 1 : 0;
    return s.layouts[layout][std::min<u64>(GetViewport(), kViewportUnscaled)];
}

// Fraction of the width left between the margins: 0.1 on both sides at margin scale 1 leaves 0.8.
// It can reach zero or below, which UpdateLayout rejects.
f32 UsableWidth(const SClientRecord& r)
{
    return 1.0f - r.marginScale * r.marginLeft - r.marginScale * r.marginRight;
}

f32 UsableHeight(const SClientRecord& r)
{
    return 1.0f - r.marginScale * r.marginTop - r.marginScale * r.marginBottom;
}

// Appends a render-state callback carrying 8 bytes of data to the current window's draw list.
void AppendCallback(ImDrawCallback callback, u64 data)
{
    if (GImGui == nullptr || GImGui->CurrentWindow == nullptr)
        return;
    // The callback's pointer argument carries the value's bits itself, so nothing has to be kept
    // alive until the list is rendered.
    void* packed = nullptr;
    std::memcpy(&packed, &data, sizeof(packed));
    GImGui->CurrentWindow->DrawList->AddCallback(callback, packed);
}

// Keeps both floats bit for bit, a in the low 32 bits and b in the high ones.
u64 PackPair(f32 a, f32 b)
{
    u32 lo = 0;
    u32 hi = 0;
    std::memcpy(&lo, &a, 4);
    std::memcpy(&hi, &b, 4);
    return static_cast<u64>(lo) | (static_cast<u64>(hi) << 32);
}

// The entry goes first because ReselectHost picks the host from the viewport that is current after
// the pop.
void CloseViewport()
{
    PopViewportEntry();
    ReselectHost();
}

// A closer of its own, so that PopViewport, which searches for CloseViewport, does not match the
// frame's base viewport.
void CloseBaseViewport()
{
    PopViewportEntry();
}

void CloseOrigin()
{
    AppendCallback(&OriginCallback, 0);
}

void CloseRotate()
{
    AppendCallback(&RotateCallback, 0);
}

void CloseScale()
{
    AppendCallback(&ScaleCallback, 0);
}

void CloseTextShadow()
{
    SGuiState& s = GetState();
    if (s.shadowDepth > 0)
        --s.shadowDepth;
}

void CloseSubWindow()
{
    SGuiState& s = GetState();
    if (s.subWindowDepth == 0)
        return;
    // The depth drops even for a sub window opened past the 32 stored entries; that one saved
    // nothing, so there is nothing to restore.
    --s.subWindowDepth;
    if (s.subWindowDepth >= kStackEntries)
        return;
    const SSubWindowSave& save = s.subWindows[s.subWindowDepth];
    if (!save.clipped)
        return;
    ImGui::PopClipRect();
    ImGui::SetWindowPos(ImVec2(save.x, save.y));
    ImGui::SetWindowSize(ImVec2(save.width, save.height));
}

// Turns a 0 to 1 real into a byte: 0.5 gives 128.25 and so 128. Results outside 0 to 254 become
// 255, which catches 1.0, where the sum is 256.
u32 ShadowChannel(f32 c)
{
    const i64 t = static_cast<i64>(c * 255.5f + 0.5f);
    return t >= 0 && t < 255 ? static_cast<u32>(t) : 255u;
}

// A frame-guarded push with its scope.
template <class TPush> void FramePush(void (*closer)(), const char* name, TPush push)
{
    // Tests only for an open frame, not visibility, so hiding or showing the GUI between a push
    // and its pop leaves the pair balanced.
    SGuiState& s = GetState();
    if (!FrameOn(s))
        return;
    const CGuiCall call;
    push();
    ++s.pushDepth;
    PushScope(closer, name);
}

// CloseScope lowers the push depth for each scope it removes. Only when it finds none is the depth
// lowered here, so a pop without its push still shows in the count.
void FramePop(void (*closer)())
{
    if (FrameOn(GetState()) && !CloseScope(closer, kCloseReport))
        --GetState().pushDepth;
}
} // namespace

void ResetViewportLayouts()
{
    SGuiState& s = GetState();
    for (auto& layout : s.layouts)
        for (SClientRecord& record : layout)
            record = SClientRecord();
    for (u64 i = 0; i < kViewportSlots; ++i)
        s.scaleX[i] = s.scaleY[i] = 1.0f;
}

// Works out all six scales in local arrays and stores them together at the end, so an early return
// leaves the previous scales and aspect factors in use.
void UpdateLayout()
{
    SGuiState& s = GetState();
    // An empty display has no layout; the last one stays.
    if (s.displayWidth == 0 || s.displayHeight == 0)
        return;
    f32 aspectX = 1.0f;
    f32 aspectY = 1.0f;
    if (s.layoutMode == 1 && s.graphics != nullptr)
    {
        f32 ratioX = 1.0f;
        f32 ratioY = 1.0f;
        s.graphics->GetResolutionRatio(&ratioX, &ratioY);
        if (ratioX > 0.0f && ratioY > 0.0f)
        {
            // The larger ratio's axis stays at 1 and the other shrinks: ratios 1 and 2 give
            // aspectX 0.5 and aspectY 1, which doubles the horizontal scales below.
            aspectX = ratioX >= ratioY ? 1.0f : ratioX / ratioY;
            aspectY = ratioY >= ratioX ? 1.0f : ratioY / ratioX;
        }
    }
    f32 fit = 1.0f;
    // Takes the axis closer to the design size and only ever shrinks: 1280 x 720 gives 0.667,
    // while 3840 x 2160 gives 2 and is clamped to 1.
    if (s.fitToReference)
        fit = std::clamp(std::max(static_cast<f32>(s.displayWidth) / kDesignWidth,
                                  static_cast<f32>(s.displayHeight) / kDesignHeight),
                         0.0f, 1.0f);
    const u64 layoutIndex = s.viewportCount >= 1 && s.viewportCount <= kLayoutCount ? s.viewportCount - 1 : 0;
    SClientRecord(&layout)[kViewportSlots] = s.layouts[layoutIndex];
    // The row is a reference into the state, so this replaces whatever record was stored for the
    // unscaled viewport in the active row.
    layout[kViewportUnscaled] = SClientRecord();

    // The new scales are kept only when every one is finite and positive: margins that leave no usable area keep
    // the last layout.
    f32 sx[kViewportSlots];
    f32 sy[kViewportSlots];
    sx[kViewportUnscaled] = 1.0f / aspectX;
    sy[kViewportUnscaled] = 1.0f / aspectY;
    const SClientRecord& whole = layout[kViewportWhole];
    // With both scales 1, fit 1, and left and right margins of 0.1, k is 0.8 and the scale 1.25. A
    // 1920 wide display then measures 2400 units, of which the usable 0.8 is again 1920.
    const f32 k = whole.scale * whole.userScale * std::min(UsableWidth(whole), UsableHeight(whole)) * fit;
    // Written as a negated test so that a NaN is refused along with zero and negative values.
    if (!(k > 0.0f))
        return;
    sx[kViewportWhole] = (1.0f / k) / aspectX;
    sy[kViewportWhole] = (1.0f / k) / aspectY;
    // All four are computed whatever the viewport count, so one record without usable area keeps
    // the whole previous layout.
    for (u32 v = 0; v < 4; ++v)
    {
        const SClientRecord& r = layout[v];
        const f32 kv = r.scale * r.userScale * std::min(UsableWidth(r), UsableHeight(r));
        if (!(kv > 0.0f))
            return;
        const NZyrEngine::SSplitScreenRect rect = NZyrEngine::GetSplitScreenViewportRect(
            v, static_cast<i32>(kDesignWidth), static_cast<i32>(kDesignHeight), NZyrEngine::GetSplitScreenLayout());
        // Only the rectangle's share of the design size counts: 960 of 1920 halves the whole
        // viewport's scale when kv is 1. The fit factor is already inside that scale, which is why
        // kv leaves it out.
        sx[v] = static_cast<f32>(rect.width) * sx[kViewportWhole] / (kv * kDesignWidth);
        sy[v] = static_cast<f32>(rect.height) * sy[kViewportWhole] / (kv * kDesignHeight);
    }
    for (u64 i = 0; i < kViewportSlots; ++i)
        if (!std::isfinite(sx[i]) || !std::isfinite(sy[i]) || !(sx[i] > 0.0f) || !(sy[i] > 0.0f))
            return;
    std::copy(sx, sx + kViewportSlots, s.scaleX);
    std::copy(sy, sy + kViewportSlots, s.scaleY);
    s.aspectX = aspectX;
    s.aspectY = aspectY;
}

// The axes are compared separately, so the two results may come from different viewports.
void LargestScale(f32* x, f32* y)
{
    const SGuiState& s = GetState();
    *x = 1.0f;
    *y = 1.0f;
    for (u64 i = 0; i < kViewportSlots; ++i)
    {
        *x = std::max(*x, s.scaleX[i]);
        *y = std::max(*y, s.scaleY[i]);
    }
}

SVec2 ViewportGuiSize()
{
    const SGuiState& s = GetState();
    if (!s.hasDisplay)
        return {kDesignWidth, kDesignHeight};
    const u64 v = std::min<u64>(GetViewport(), kViewportUnscaled);
    // A split-screen scale already includes its rectangle's share, so the full display size is
    // right here too: 1920 pixels at scale 0.5 are 960 units.
    return {static_cast<f32>(s.displayWidth) * s.scaleX[v], static_cast<f32>(s.displayHeight) * s.scaleY[v]};
}

// Only the depths are cleared; old entries stay in the arrays until a push overwrites them.
void ResetFrameStacks()
{
    SGuiState& s = GetState();
    s.viewportDepth = 0;
    s.shadowDepth = 0;
    s.subWindowDepth = 0;
}

void PushViewportEntry(u64 index)
{
    SGuiState& s = GetState();
    // Past 32 entries the index is dropped but the depth still counts, so the same number of pops
    // returns to the right entry.
    if (s.viewportDepth < kStackEntries)
        s.viewportStack[s.viewportDepth] = StoredViewport(index);
    ++s.viewportDepth;
}

void PopViewportEntry()
{
    SGuiState& s = GetState();
    if (s.viewportDepth > 0)
        --s.viewportDepth;
}

// The whole display answers for an empty stack and from depth 32 on; popping back to 31 brings the
// stored entries into use again.
u64 GetViewport()
{
    const SGuiState& s = GetState();
    return s.viewportDepth >= 1 && s.viewportDepth <= kStackEntries - 1 ? s.viewportStack[s.viewportDepth - 1]
                                                                         : kViewportWhole;
}

void PushViewport(u64 index)
{
    FramePush(&CloseViewport, "PopViewport", [index] { PushViewportEntry(index); });
    // Runs after the push because the host is chosen from the new top entry. The guard is repeated
    // since FramePush does not tell whether it did anything.
    if (FrameOn(GetState()))
        ReselectHost();
}

void PopViewport()
{
    FramePop(&CloseViewport);
}

SVec2 GetViewportSize()
{
    return ViewportGuiSize();
}

// The same product UpdateLayout divides by, without the fit factor.
f32 GetClientItemScale()
{
    const SClientRecord& r = CurrentRecord();
    return r.scale * r.userScale * std::min(UsableWidth(r), UsableHeight(r));
}

// Margins are fractions of the viewport: 0.1 of 2400 units is 240. Both pads and the client width
// add up to the viewport width, here 240 + 1920 + 240.
f32 GetClientPadLeft()
{
    const SClientRecord& r = CurrentRecord();
    return r.marginLeft * r.marginScale * ViewportGuiSize().x;
}

f32 GetClientPadRight()
{
    const SClientRecord& r = CurrentRecord();
    return r.marginRight * r.marginScale * ViewportGuiSize().x;
}

f32 GetClientPadTop()
{
    const SClientRecord& r = CurrentRecord();
    return r.marginTop * r.marginScale * ViewportGuiSize().y;
}

f32 GetClientPadBottom()
{
    const SClientRecord& r = CurrentRecord();
    return r.marginBottom * r.marginScale * ViewportGuiSize().y;
}

SVec2 GetClientSize()
{
    const SClientRecord& r = CurrentRecord();
    const SVec2 size = ViewportGuiSize();
    return {UsableWidth(r) * size.x, UsableHeight(r) * size.y};
}

// Fractions run from 0 at the client area's left or top edge to 1 at its right or bottom and are
// not clamped. With margins of 0.1 in 2400 units, 0.5 gives (0.1 + 0.8 * 0.5) * 2400 = 1200.
SVec2 GetClientPoint(SVec2 fractions)
{
    const SClientRecord& r = CurrentRecord();
    const SVec2 size = ViewportGuiSize();
    return {(r.marginScale * r.marginLeft + UsableWidth(r) * fractions.x) * size.x,
            (r.marginScale * r.marginTop + UsableHeight(r) * fractions.y) * size.y};
}

// A negative index means the current viewport; one past the last slot gives the unscaled
// viewport's record.
SClientRecord GetClientRecord(i64 index)
{
    const SGuiState& s = GetState();
    if (index < 0)
        return CurrentRecord();
    const u64 layout = s.viewportCount >= 1 && s.viewportCount <= kLayoutCount ? s.viewportCount - 1 : 0;
    return s.layouts[layout][std::min<u64>(static_cast<u64>(index), kViewportUnscaled)];
}

SVec2 GetViewportScale(u64 index)
{
    const SGuiState& s = GetState();
    const u64 v = std::min<u64>(index, kViewportUnscaled);
    return {s.scaleX[v], s.scaleY[v]};
}

// Factor from input viewport units to current ones: with scales 1 and 0.5, 100 input units become
// 50. The division relies on UpdateLayout storing only finite, positive scales.
SVec2 GetInputViewportRatio()
{
    const SVec2 current = GetViewportScale(GetViewport());
    const SVec2 input = GetViewportScale(GetState().inputViewport);
    return {current.x / input.x, current.y / input.y};
}

void SetViewportCount(u64 count)
{
    GetState().viewportCount = count;
    UpdateLayout();
}

u64 GetGuiViewportCount()
{
    return GetState().viewportCount;
}

void SetViewportLayout(u64 countIndex, u64 viewport, const SClientRecord& record)
{
    if (countIndex >= kLayoutCount || viewport >= kViewportSlots)
        return;
    // The record stays stored even when UpdateLayout refuses the scales it leads to.
    GetState().layouts[countIndex][viewport] = record;
    UpdateLayout();
}

void SetFitToReference(bool fit)
{
    SGuiState& s = GetState();
    s.fitToReference = fit;
    // The layout is not recomputed here; the width goes back to its initial -1, which no display
    // width equals.
    s.layoutWidth = -1;
}

void SetInputViewport(u64 index)
{
    // Stored unchecked; GetViewportScale limits it when the ratio is computed.
    GetState().inputViewport = index;
}

u64 GetInputViewport()
{
    return GetState().inputViewport;
}

void PushRenderOriginOffset(SVec2 offset)
{
    FramePush(&CloseOrigin, "PopRenderOriginOffset",
              [offset] { AppendCallback(&OriginCallback, PackPair(offset.x, offset.y)); });
}

void PopRenderOriginOffset()
{
    FramePop(&CloseOrigin);
}

void PushRenderRotate(f32 radians)
{
    FramePush(&CloseRotate, "PopRenderRotate", [radians] {
        // The angle's bits fill the low half of the callback data and the high half stays zero.
        u32 bits = 0;
        std::memcpy(&bits, &radians, 4);
        AppendCallback(&RotateCallback, bits);
    });
}

void PopRenderRotate()
{
    FramePop(&CloseRotate);
}

void PushRenderScale(SVec2 scale)
{
    FramePush(&CloseScale, "PopRenderScale", [scale] { AppendCallback(&ScaleCallback, PackPair(scale.x, scale.y)); });
}

void PopRenderScale()
{
    FramePop(&CloseScale);
}

// Guarded by visibility as well as the frame, as is PopTextShadow, so both calls of a pair need
// the same visibility: a pop while hidden does nothing and leaves the scope open.
void PushTextShadow(bool enabled, SVec2 offset, const f32 (&colour)[4])
{
    SGuiState& s = GetState();
    if (!DrawingOn(s))
        return;
    const CGuiCall call;
    if (s.shadowDepth < kStackEntries)
    {
        STextShadow& entry = s.shadows[s.shadowDepth];
        entry.enabled = enabled;
        entry.offsetX = offset.x;
        entry.offsetY = offset.y;
        entry.colour = ShadowChannel(colour[0]) | (ShadowChannel(colour[1]) << 8) | (ShadowChannel(colour[2]) << 16) |
                       (ShadowChannel(colour[3]) << 24);
    }
    PushScope(&CloseTextShadow, "PopTextShadow");
    ++s.shadowDepth;
    ++s.pushDepth;
}

// The detour through reals gives each byte back: 100 becomes 100 / 255, then 100.69, then 100.
void PushTextShadowU32(bool enabled, SVec2 offset, u32 colour)
{
    const ImVec4 c = UnpackColour(colour);
    const f32 reals[4] = {c.x, c.y, c.z, c.w};
    PushTextShadow(enabled, offset, reals);
}

void PopTextShadow()
{
    if (DrawingOn(GetState()) && !CloseScope(&CloseTextShadow, kCloseReport))
        --GetState().pushDepth;
}

// Only the top entry counts, so pushing a disabled shadow switches off an enabled one beneath it.
// The pointer leads into the stack, where a later push may overwrite the entry.
const STextShadow* CurrentTextShadow()
{
    const SGuiState& s = GetState();
    if (s.shadowDepth < 1 || s.shadowDepth > kStackEntries - 1)
        return nullptr;
    const STextShadow& top = s.shadows[s.shadowDepth - 1];
    return top.enabled ? &top : nullptr;
}

u64 GetTextShadowDepth()
{
    return GetState().shadowDepth;
}

// Opens no new window: the current one is moved and resized to the area, given relative to its
// top-left corner, and CloseSubWindow puts it back.
void BeginSubWindow(SVec2 position, SVec2 size, bool trackMouse)
{
    // An empty or negative size is an empty sub window.
    size.x = std::isfinite(size.x) ? std::max(size.x, 0.0f) : 0.0f;
    size.y = std::isfinite(size.y) ? std::max(size.y, 0.0f) : 0.0f;
    SGuiState& s = GetState();
    if (!DrawingOn(s) || GImGui->CurrentWindow == nullptr)
        return;
    const CGuiCall call;
    if (s.subWindowDepth < kStackEntries)
    {
        SSubWindowSave& save = s.subWindows[s.subWindowDepth];
        const ImVec2 pos = ImGui::GetWindowPos();
        const ImVec2 windowSize = ImGui::GetWindowSize();
        // Position and size are read before the move below, since they are what closing restores.
        save = {pos.x, pos.y, windowSize.x, windowSize.y, true};
        const ImVec2 min(pos.x + position.x, pos.y + position.y);
        const ImVec2 max(min.x + size.x, min.y + size.y);
        ImGui::SetWindowPos(min);
        ImGui::SetWindowSize(ImVec2(size.x, size.y));
        // Intersected with the clip rectangle in force, so a nested sub window cannot draw outside
        // its parent.
        ImGui::PushClipRect(min, max, true);
        const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        // No window is begun, so the library paints no background for the area; a visible one is
        // drawn here.
        if (background.w > 0.0f)
        {
            const u32 colour = ShadowChannel(background.x) | (ShadowChannel(background.y) << 8) |
                               (ShadowChannel(background.z) << 16) | (ShadowChannel(background.w) << 24);
            GImGui->CurrentWindow->DrawList->AddRectFilled(min, max, colour, ImGui::GetStyle().WindowRounding);
        }
        // Only ever raises the flag, so a hit found earlier in the frame is kept.
        if (trackMouse && !s.mouseOverGui)
            s.mouseOverGui = IsMouseHoveringRect({min.x, min.y}, {max.x, max.y}, true);
    }
    PushScope(&CloseSubWindow, "EndSubWindow");
    ++s.subWindowDepth;
    ++s.pushDepth;
    // The cursor is relative to the window's position, so this follows the move.
    ImGui::SetCursorPos(ImVec2(0.0f, 0.0f));
}

void EndSubWindow()
{
    if (DrawingOn(GetState()) && !CloseScope(&CloseSubWindow, kCloseReport))
        --GetState().pushDepth;
}

u64 GetSubWindowDepth()
{
    return GetState().subWindowDepth;
}

void InsertViewportMarker()
{
    if (GImGui == nullptr || GImGui->CurrentWindow == nullptr)
        return;
    ImDrawList* list = GImGui->CurrentWindow->DrawList;
    const u64 viewport = GetViewport();
    void* data = nullptr;
    std::memcpy(&data, &viewport, sizeof(data));
    // A window marked before keeps its single marker and only takes the new viewport.
    if (list->CmdBuffer.Size > 0 && list->CmdBuffer[0].UserCallback == &MarkerCallback)
    {
        list->CmdBuffer[0].UserCallbackData = data;
        return;
    }
    // Copies the first command so that the marker shares its clip rectangle and other state; a
    // count of zero elements makes it draw nothing.
    ImDrawCmd marker = list->CmdBuffer.Size > 0 ? list->CmdBuffer[0] : ImDrawCmd();
    marker.ElemCount = 0;
    marker.UserCallback = &MarkerCallback;
    marker.UserCallbackData = data;
    if (list->CmdBuffer.Size == 0)
        marker.ClipRect = ImVec4(-8192.0f, -8192.0f, 8192.0f, 8192.0f);
    // Goes to the front, ahead of what opening the window already recorded, because WindowMarker
    // looks only at the first command.
    list->CmdBuffer.push_front(marker);
}

void AppendMarkerReset()
{
    const u64 viewport = GetViewport();
    // The unscaled viewport gets no reset; the others send all bits set, which is no viewport
    // index.
    if (viewport < NZyrEngine::GetViewportCount() || viewport == kViewportWhole)
        AppendCallback(&MarkerCallback, ~0ull);
}

// Returns -1 for a window without a marker; CloseHostWindows compares the values as unsigned,
// which sorts those windows last.
i64 WindowMarker(ImGuiWindow* window)
{
    if (window == nullptr || window->DrawList == nullptr || window->DrawList->CmdBuffer.Size == 0 ||
        window->DrawList->CmdBuffer[0].UserCallback != &MarkerCallback)
        return -1;
    i64 value = -1;
    std::memcpy(&value, &window->DrawList->CmdBuffer[0].UserCallbackData, sizeof(value));
    return value;
}

void OpenViewportHosts()
{
    OpenHostWindows();
    // ~0 is stored as the unscaled viewport, whose host was opened last and is already current, so
    // no re-selection is needed.
    PushViewportEntry(~0ull);
    ++GetState().pushDepth;
    PushScope(&CloseBaseViewport, "PopViewport").barrier = true;
}

void PopBaseViewport()
{
    if (FrameOn(GetState()) && !CloseScope(&CloseBaseViewport, kCloseReport))
        --GetState().pushDepth;
}

// Belongs after PopBaseViewport, once the frame's scopes are closed, because it ends the host
// windows those scopes were opened in.
void CloseViewportHosts()
{
    CloseHostWindows();
}

bool IsViewportMarker(const void* callback)
{
    return callback == reinterpret_cast<const void*>(&MarkerCallback);
}
} // namespace NZyrGui
