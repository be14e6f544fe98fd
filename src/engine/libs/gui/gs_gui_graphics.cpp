/*
 * Connects the GUI's graphics interface to the engine: display queries, textures, the cursor and
 * VR state. Size and mode come from the current canvas's output, though an explicitly set display
 * takes precedence for the size. Textures travel as untyped pointers that are engine views
 * underneath, and a small list maps binding names to them. Draw data is a table of
 * reference-counted symbols whose indexes serve as handles.
 */
#include "gui/gs_gui_graphics.h"

#include "gs/canvas.h"
#include "gs/display.h"
#include "gs/display_modes.h"
#include "gs/gpu_textures.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"
#include "os/sys_window.h"

#include <cstring>

namespace NZyrGui
{
bool CGsGuiGraphics::GetDisplaySize(u32* width, u32* height)
{
    // Without a canvas and a set display there is no size: the call returns false and leaves the
    // outputs untouched.
    NZyrEngine::CGRenderTarget* display = m_display;
    if (display == nullptr)
        if (NZyrEngine::CCanvas* canvas = NZyrEngine::GetCurrentCanvas(); canvas != nullptr)
            display = canvas->GetOutput();
    if (display == nullptr || width == nullptr || height == nullptr)
        return false;
    *width = static_cast<u32>(display->width);
    *height = static_cast<u32>(display->height);
    return true;
}

i32 CGsGuiGraphics::GetDisplayMode()
{
    NZyrEngine::CCanvas* canvas = NZyrEngine::GetCurrentCanvas();
    // The output may be a render target that is not a display; the cast then gives null and the
    // mode is reported as 0.
    const auto* display = dynamic_cast<NZyrEngine::CGDisplay*>(canvas != nullptr ? canvas->GetOutput() : nullptr);
    return display != nullptr ? static_cast<i32>(display->GetWindowMode()) : 0;
}

void CGsGuiGraphics::GetResolutionRatio(f32* x, f32* y)
{
    if (x == nullptr || y == nullptr)
        return;
    *x = 1.0f;
    *y = 1.0f;
    // The configured resolution, else the output's preferred mode, against the largest mode of its monitor.
    const u32 output = NZyrEngine::GetDisplayIndex();
    NZyrEngine::SGDisplayMode resolution = NZyrEngine::GetDisplayMode();
    if (resolution.width == 0 || resolution.height == 0)
        resolution = NZyrEngine::GetDefaultDisplayMode(output);
    const NZyrEngine::SGDisplayMode largest = NZyrEngine::GetLargestDisplayMode(output);
    // An unknown size leaves the ratio at 1 and avoids a division by zero. Otherwise 1280 x 720 on
    // a 2560 x 1440 monitor gives 0.5 for both.
    if (resolution.width == 0 || resolution.height == 0 || largest.width == 0 || largest.height == 0)
        return;
    *x = static_cast<f32>(resolution.width) / static_cast<f32>(largest.width);
    *y = static_cast<f32>(resolution.height) / static_cast<f32>(largest.height);
}

void* CGsGuiGraphics::CreateTexture(u32 width, u32 height, u32 format, const u8* pixels, const char*)
{
    if (width == 0 || height == 0 || pixels == nullptr)
        return nullptr;
    NZyrEngine::IGsView* view = nullptr;
    u64 size = 0;
    NZyrEngine::CreateTexture2D(&view, width, height, &size, format, 1, 0, 0, 0, 1, 0, 0, 0, 0, pixels);
    return view;
}

void CGsGuiGraphics::ReleaseTexture(void* texture)
{
    if (texture == nullptr)
        return;
    auto* view = static_cast<NZyrEngine::IGsView*>(texture);
    // Bindings to this view are cleared before the release, so GetGlobalTexture cannot return a
    // dead pointer. The entries stay in the list for reuse.
    for (SGlobalTexture& global : m_globals)
        if (global.view == view)
            global.view = nullptr;
    view->Release();
}

void CGsGuiGraphics::SetGlobalTexture(const char* binding, void* texture)
{
    if (binding == nullptr)
        return;
    // A known binding is overwritten, also with null. The view is stored without adding a
    // reference here.
    for (SGlobalTexture& global : m_globals)
        if (global.binding == binding)
        {
            global.view = static_cast<NZyrEngine::IGsView*>(texture);
            return;
        }
    if (texture != nullptr)
        m_globals.push_back({binding, static_cast<NZyrEngine::IGsView*>(texture)});
}

NZyrEngine::IGsView* CGsGuiGraphics::GetGlobalTexture(const char* binding) const
{
    if (binding == nullptr)
        return nullptr;
    for (const SGlobalTexture& global : m_globals)
        if (global.binding == binding)
            return global.view;
    return nullptr;
}

i64 CGsGuiGraphics::AcquireDrawData(const char* symbol)
{
    const char* name = symbol != nullptr ? symbol : "";
    i64 free = -1;
    // Searches the whole table before taking a free slot, because the symbol may be in use further
    // on.
    for (u64 i = 0; i < m_drawData.size(); ++i)
    {
        SDrawDataEntry& entry = m_drawData[i];
        if (entry.count != 0 && entry.symbol == name)
        {
            ++entry.count;
            return static_cast<i64>(i);
        }
        if (entry.count == 0 && free < 0)
            free = static_cast<i64>(i);
    }
    if (free < 0)
    {
        free = static_cast<i64>(m_drawData.size());
        m_drawData.emplace_back();
    }
    // Entries are not erased, so handles keep their index. Acquiring "a", "b" and "a" gives 0, 1
    // and 0, with "a" counted twice.
    m_drawData[static_cast<u64>(free)] = {name, 1};
    return free;
}

void CGsGuiGraphics::ReleaseDrawData(i64 handle)
{
    if (handle < 0 || static_cast<u64>(handle) >= m_drawData.size())
        return;
    SDrawDataEntry& entry = m_drawData[static_cast<u64>(handle)];
    // A surplus release is ignored. After the last one the slot can go to another symbol, so the
    // handle must no longer be used.
    if (entry.count != 0 && --entry.count == 0)
        entry.symbol.clear();
}

u32 CGsGuiGraphics::GetDrawDataCount(i64 handle) const
{
    return handle >= 0 && static_cast<u64>(handle) < m_drawData.size() ? m_drawData[static_cast<u64>(handle)].count
                                                                       : 0u;
}

void CGsGuiGraphics::SetHideCursorInClient(bool hide)
{
    NZyrEngine::CSysWindow::SetShowSystemCursor(hide ? 0 : 1);
}

bool CGsGuiGraphics::IsVrEnabled()
{
    return NZyrEngine::IsVREnabled() != 0;
}
} // namespace NZyrGui
