// Drawing the library's draw data: one pass copies every list's vertices and indices into the mapped buffers, runs
// the lists' callbacks to follow the render transforms and turns the vertices of each command drawn under one; a
// second pass runs the callbacks again (the viewport marker sets the transform and GPU viewport there) and draws
// each command with its texture and scissor. Indices are widened to 32 bits with each command's vertex offset
// added, so a list of more than 65,536 vertices draws from one base vertex per list.
#include "gui/gui_render.h"

#include "gui/gui_state.h"
#include "gui/split_screen_layout.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// The library's lists hold 16-bit indices with a vertex offset per command.
static_assert(sizeof(ImDrawIdx) == 2);

namespace NZyrGui
{
namespace
{
// Transform and pass state shared between Render and the callbacks. A callback receives only the
// draw list and its command, so everything else it reads or changes has to live here.
struct SRenderState
{
    // Offset added to the centre of a command's clip rectangle to get the pivot for scaling and
    // turning.
    SVec2 origin;
    f32 rotation = 0.0f;
    SVec2 scale{1.0f, 1.0f};
    // Viewport named by the latest marker. Values of 4 and up, including this initial one, select
    // the whole target.
    u64 markerViewport = ~0ull;
    CGuiRenderTarget* target = nullptr;
    // False during the upload pass and true during the draw pass, so the marker touches the target
    // only while drawing.
    bool drawing = false;
    f32 width = 0.0f;
    f32 height = 0.0f;
};

// Render does not reset the origin, rotation, scale or marker viewport; each keeps its value, even
// into the next frame, until a callback changes it.
SRenderState g_render;

// The pointer field carries the 64-bit value itself and is never dereferenced. Copying 8 bytes out
// of it relies on 8-byte pointers.
u64 CallbackData(const ImDrawCmd* command)
{
    u64 data = 0;
    std::memcpy(&data, &command->UserCallbackData, sizeof(data));
    return data;
}

// The low 32 bits are the float bits of x and the high 32 bits those of y.
SVec2 UnpackPair(u64 data)
{
    const u32 lo = static_cast<u32>(data);
    const u32 hi = static_cast<u32>(data >> 32);
    SVec2 out;
    std::memcpy(&out.x, &lo, 4);
    std::memcpy(&out.y, &hi, 4);
    return out;
}

// Row-major orthographic projection of (0, 0)-(width, height) with y down, depth -1 to 1.
void Orthographic(f32 width, f32 height, f32 (&m)[16])
{
    // m is a reference to the array, so sizeof covers all 16 floats; with a pointer parameter it
    // would be only the pointer's size.
    std::memset(m, 0, sizeof(m));
    // With a width of 1920, x = 0 maps to -1 and x = 1920 to 1. Both sizes must be non-zero.
    m[0] = 2.0f / width;
    m[3] = -1.0f;
    m[5] = -2.0f / height;
    m[7] = 1.0f;
    m[10] = -1.0f;
    m[15] = 1.0f;
}

void RunCallback(const ImDrawList* list, const ImDrawCmd* command)
{
    // The reset value is a marker constant of the library, not a real function, so calling it
    // would crash.
    if (command->UserCallback != ImDrawCallback_ResetRenderState)
        command->UserCallback(list, command);
}

// Turns the vertices of command (its index range) by the current transform.
void TransformCommand(ImDrawVert* vertices, const ImDrawIdx* indices, const ImDrawCmd& command)
{
    if (command.ElemCount == 0)
        return;
    // Finds the span of vertices the command uses, so that a vertex shared by several triangles is
    // transformed once and not once per index.
    u32 lowest = ~0u;
    u32 highest = 0;
    for (u32 i = 0; i < command.ElemCount; ++i)
    {
        const u32 index = indices[command.IdxOffset + i];
        lowest = std::min(lowest, index);
        highest = std::max(highest, index);
    }
    // A clip rectangle from x = 100 to 300 with an origin of 10 puts the pivot at x = 210.
    const f32 pivotX = (command.ClipRect.x + command.ClipRect.z) * 0.5f + g_render.origin.x;
    const f32 pivotY = (command.ClipRect.y + command.ClipRect.w) * 0.5f + g_render.origin.y;
    const f32 c = std::cos(g_render.rotation);
    const f32 s = std::sin(g_render.rotation);
    for (u32 index = lowest; index <= highest; ++index)
    {
        ImDrawVert& v = vertices[command.VtxOffset + index];
        // Scaling comes before turning, so it acts along the unrotated axes.
        const f32 dx = (v.pos.x - pivotX) * g_render.scale.x;
        const f32 dy = (v.pos.y - pivotY) * g_render.scale.y;
        // With y down, a positive angle turns counter-clockwise on screen: at a quarter turn, a
        // vertex 10 to the right of the pivot lands 10 above it.
        v.pos.x = pivotX + dx * c + dy * s;
        v.pos.y = pivotY + dy * c - dx * s;
    }
}

bool Transformed()
{
    return g_render.scale.x != 1.0f || g_render.scale.y != 1.0f || g_render.rotation != 0.0f;
}

// The viewport's rectangle as fractions of the target, y from the bottom.
void ViewportFractions(u64 viewport, f32* rx, f32* ry, f32* rw, f32* rh)
{
    *rx = 0.0f;
    *ry = 0.0f;
    *rw = 1.0f;
    *rh = 1.0f;
    // No split-screen rectangle applies here, or a size of zero would be a divisor below, so the
    // full-target defaults stand.
    if (viewport >= 4 || g_render.width <= 0.0f || g_render.height <= 0.0f)
        return;
    const NZyrEngine::SSplitScreenRect rect =
        NZyrEngine::GetSplitScreenViewportRect(static_cast<u32>(viewport), static_cast<i32>(g_render.width),
                                               static_cast<i32>(g_render.height), NZyrEngine::GetSplitScreenLayout());
    *rx = static_cast<f32>(rect.x) / g_render.width;
    *ry = static_cast<f32>(rect.y) / g_render.height;
    *rw = static_cast<f32>(rect.width) / g_render.width;
    *rh = static_cast<f32>(rect.height) / g_render.height;
}
} // namespace

void MarkerCallback(const ImDrawList*, const ImDrawCmd* command)
{
    // Recorded in both passes; the draw pass also reads it to place each command's scissor.
    g_render.markerViewport = CallbackData(command);
    if (!g_render.drawing || g_render.target == nullptr)
        return;
    const u64 v = g_render.markerViewport;
    const f32 W = g_render.width;
    const f32 H = g_render.height;
    NZyrEngine::SSplitScreenRect rect{0, 0, static_cast<i32>(W), static_cast<i32>(H)};
    // Viewports 0 to 3 take their split-screen rectangle; with VR enabled, or for another number,
    // the whole target is used.
    if (v <= 3 && !(GetState().graphics != nullptr && GetState().graphics->IsVrEnabled()))
        rect = NZyrEngine::GetSplitScreenViewportRect(static_cast<u32>(v), static_cast<i32>(W), static_cast<i32>(H),
                                                      NZyrEngine::GetSplitScreenLayout());
    const SVec2 scale = GetViewportScale(v);
    // Projection, then a move by (0, H - H / sy), then rows scaled by (1 / sx, 1 / sy, 1).
    f32 m[16];
    Orthographic(W, H, m);
    // This shift keeps y = H at -1 for every scale: with sy = 2, y = 0 maps to 0 and y = H to -1.
    // The loop must add it before dividing r[1], as it uses the unscaled factor.
    const f32 ty = H - H / scale.y;
    for (int row = 0; row < 4; ++row)
    {
        f32* r = m + 4 * row;
        r[3] += r[1] * ty;
        r[0] /= scale.x;
        r[1] /= scale.y;
    }
    g_render.target->SetTransform(m);
    // The layout measures y from the bottom and the target from the top. A lower half with y = 0
    // and height 540 on a 1080 target starts at 540.
    g_render.target->SetViewport(static_cast<f32>(rect.x), H - static_cast<f32>(rect.y) - static_cast<f32>(rect.height),
                                 static_cast<f32>(rect.width), static_cast<f32>(rect.height));
}

void OriginCallback(const ImDrawList*, const ImDrawCmd* command)
{
    const u64 data = CallbackData(command);
    // Zero data resets the origin to (0, 0).
    g_render.origin = data != 0 ? UnpackPair(data) : SVec2{};
}

void RotateCallback(const ImDrawList*, const ImDrawCmd* command)
{
    const u64 data = CallbackData(command);
    f32 angle = 0.0f;
    const u32 bits = static_cast<u32>(data);
    std::memcpy(&angle, &bits, 4);
    // The angle is the float in the low 32 bits, in radians; zero data ends the rotation.
    g_render.rotation = data != 0 ? angle : 0.0f;
}

void ScaleCallback(const ImDrawList*, const ImDrawCmd* command)
{
    const u64 data = CallbackData(command);
    // Zero data means no scaling, so a scale of (0, 0) cannot be requested: it packs to zero and
    // becomes (1, 1).
    g_render.scale = data != 0 ? UnpackPair(data) : SVec2{1.0f, 1.0f};
}

u64 Render(CGuiRenderTarget* target)
{
    const ImDrawData* data = ImGui::GetCurrentContext() != nullptr ? ImGui::GetDrawData() : nullptr;
    // PrepareDraw is tested last, so it runs only when there is something to draw.
    if (target == nullptr || data == nullptr || !data->Valid || data->CmdListsCount == 0 || !target->PrepareDraw())
        return 0;
    // Checked before mapping, as the copies below have no bounds checks. A frame that is too large
    // is dropped whole.
    if (static_cast<u64>(data->TotalVtxCount) > target->GetVertexCapacity() ||
        static_cast<u64>(data->TotalIdxCount) > target->GetIndexCapacity())
        return 0;
    const CGuiCall call;
    const u32 indexSize = target->GetIndexSize() == 2 ? 2u : 4u;
    void* vertexMemory = nullptr;
    void* indexMemory = nullptr;
    if (!target->MapBuffers(&vertexMemory, &indexMemory))
        return 0;
    g_render.target = target;
    const SGuiState& s = GetState();
    g_render.width = s.hasDisplay ? static_cast<f32>(s.displayWidth) : data->DisplaySize.x;
    g_render.height = s.hasDisplay ? static_cast<f32>(s.displayHeight) : data->DisplaySize.y;
    f32 projection[16];
    // A zero size is replaced by 1 to avoid dividing by zero.
    Orthographic(g_render.width > 0.0f ? g_render.width : 1.0f, g_render.height > 0.0f ? g_render.height : 1.0f,
                 projection);
    target->SetTransform(projection);

    // Upload, following the transforms.
    g_render.drawing = false;
    auto* vertexOut = static_cast<ImDrawVert*>(vertexMemory);
    auto* byteOut = static_cast<u8*>(indexMemory);
    for (int n = 0; n < data->CmdListsCount; ++n)
    {
        const ImDrawList* list = data->CmdLists[n];
        if (list->VtxBuffer.Size > 0)
            std::memcpy(vertexOut, list->VtxBuffer.Data,
                        static_cast<size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
        for (const ImDrawCmd& command : list->CmdBuffer)
        {
            if (command.UserCallback != nullptr)
            {
                // Callbacks run in list order, so each transform applies to the commands after it.
                RunCallback(list, &command);
                continue;
            }
            // The mapped index buffer is aligned to its element size.
            const ImDrawIdx* in = list->IdxBuffer.Data + command.IdxOffset;
            const u32 count = command.ElemCount;
            // For 4-byte indices, index 5 with a vertex offset of 70,000 is stored as 70,005. For
            // 2-byte indices the value is copied unchanged and the offset goes into the base
            // vertex when drawing.
            if (indexSize == 4)
            {
                u32* out = reinterpret_cast<u32*>(byteOut) + command.IdxOffset;
                const u32 add = command.VtxOffset;
                for (u32 i = 0; i < count; ++i)
                    out[i] = static_cast<u32>(in[i]) + add;
            }
            else
                std::memcpy(byteOut + 2ull * command.IdxOffset, in, count * sizeof(ImDrawIdx));
            // Uses the list's own 16-bit indices, whatever size was written to the buffer.
            if (Transformed())
                TransformCommand(vertexOut, list->IdxBuffer.Data, command);
        }
        // Lists are packed back to back; the draw pass advances its bases by the same sizes and
        // must visit the lists in the same order.
        vertexOut += list->VtxBuffer.Size;
        byteOut += static_cast<size_t>(list->IdxBuffer.Size) * indexSize;
    }
    target->UnmapBuffers();

    // Draw.
    g_render.drawing = true;
    target->BeginPipeline();
    u64 draws = 0;
    u32 vertexBase = 0;
    u32 indexBase = 0;
    void* fontTexture = GetState().fontTexture;
    for (int n = 0; n < data->CmdListsCount; ++n)
    {
        const ImDrawList* list = data->CmdLists[n];
        for (const ImDrawCmd& command : list->CmdBuffer)
        {
            if (command.UserCallback != nullptr)
            {
                RunCallback(list, &command);
                continue;
            }
            // The vertex offset is added here only for 2-byte indices; 4-byte ones already contain
            // it, and adding it again would select the wrong vertices.
            const u32 base = vertexBase + (indexSize == 4 ? 0u : command.VtxOffset);
            target->SetVertexOffset(base);
            target->SetTexture(command.TextureId != nullptr ? command.TextureId : fontTexture);
            f32 rx, ry, rw, rh;
            ViewportFractions(g_render.markerViewport, &rx, &ry, &rw, &rh);
            const SVec2 scale = GetViewportScale(g_render.markerViewport);
            // With a target 1920 wide, a viewport in its right half and scale 1, a clip from x =
            // 100 to 300 gives x = 960 + 50 = 1010 and a width of 100.
            const i32 x = static_cast<i32>(g_render.width * rx) + static_cast<i32>(command.ClipRect.x * rw / scale.x);
            const i32 y = static_cast<i32>(g_render.height * (1.0f - ry - rh)) +
                          static_cast<i32>(command.ClipRect.y * rh / scale.y);
            const i32 w = static_cast<i32>((command.ClipRect.z - command.ClipRect.x) * rw / scale.x);
            const i32 h = static_cast<i32>((command.ClipRect.w - command.ClipRect.y) * rh / scale.y);
            // Sizes are truncated, so a clip under one pixel wide or high becomes 0 and is neither
            // drawn nor counted.
            if (w != 0 && h != 0 && command.ElemCount != 0)
            {
                target->SetScissor(x, y, w, h);
                target->DrawIndexed(command.ElemCount, indexBase + command.IdxOffset, static_cast<i32>(base),
                                    indexSize);
                ++draws;
            }
        }
        vertexBase += static_cast<u32>(list->VtxBuffer.Size);
        indexBase += static_cast<u32>(list->IdxBuffer.Size);
    }
    target->EndPipeline();
    g_render.drawing = false;
    // The target pointer is kept only for the duration of the call, so a marker run later finds
    // null and returns early.
    g_render.target = nullptr;
    return draws;
}

// Like the two getters below, returns what the latest callback left, which after Render is the
// state at the end of the draw data.
SVec2 GetRenderOrigin()
{
    return g_render.origin;
}

f32 GetRenderRotation()
{
    return g_render.rotation;
}

SVec2 GetRenderScale()
{
    return g_render.scale;
}
} // namespace NZyrGui
