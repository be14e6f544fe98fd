/*
 * Runs the life of the process's one GUI and of its frames over Dear ImGui. Init fills the shared
 * state and creates the library context, BeginFrame feeds it display size, time and input and
 * opens the viewport hosts, and EndFrame closes what is still open and finalises the draw data.
 * Shutdown undoes Init in an order that keeps the allocator alive to the end. Two fields steer the
 * control flow: a non-null guiAllocator means the GUI exists, and enabled means a frame is open.
 * The remaining functions read or change visibility counters and flags in the same state.
 */
#include "gui/gui.h"

#include "containers/error.h"
#include "gui/gui_state.h"
#include "gui/gui_viewports.h"
#include "memory/allocator.h"
#include "memory/allocator_set.h"
#include "os/path_db.h"
#include "os/sys_file.h"
#include "os/time_source.h"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>

namespace NZyrGui
{
SGuiState g_guiState;
// Reset at each opened frame, so nothing allocated from it may be kept beyond the next BeginFrame.
NZyrEngine::CLinearAllocator g_guiScratch;

namespace
{
SGuiState& g_state = g_guiState;

// Reads the allocator from the state at each call, so guiAllocator must be set before the library
// first allocates and stay set until its context is destroyed.
void* LibraryAllocate(size_t size, void*)
{
    return g_state.guiAllocator != nullptr ? g_state.guiAllocator->Allocate(size) : nullptr;
}

void LibraryFree(void* block, void*)
{
    if (g_state.guiAllocator != nullptr)
        g_state.guiAllocator->Free(block);
}

// The library's own allocation while no GUI exists (an atlas built outside the GUI, say).
void* PlainAllocate(size_t size, void*)
{
    return std::malloc(size);
}

void PlainFree(void* block, void*)
{
    std::free(block);
}

// The process's default allocator (slot 0 of the allocator set), else fallback when no set is installed.
NZyrEngine::CAllocator* DefaultAllocator(NZyrEngine::CAllocator* fallback)
{
    const NZyrEngine::SAllocatorSet* set = NZyrEngine::GetAllocatorSet();
    return set != nullptr && set->allocators[0] != nullptr ? set->allocators[0] : fallback;
}

// "<local root>/gui/<application>" (no trailing separator); empty without a path database.
std::string SettingsFolder(const char* application)
{
    const NZyrEngine::CPathDb* db = NZyrEngine::GetPathDb();
    if (db == nullptr || db->GetLocalRoot() == nullptr)
        return std::string();
    std::string folder = db->GetLocalRoot();
    // Strips every trailing separator so that the join yields a single one: "data//" becomes
    // "data/gui/" plus the application name.
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    folder += "/gui/";
    folder += application;
    return folder;
}
} // namespace

bool Init(NZyrEngine::CAllocator* guiAllocator, NZyrEngine::CAllocator* textureAllocator, CGuiGraphics* graphics,
          const char* application, FontCallback fontCallback, void* callbackArgument)
{
    if (g_state.guiAllocator != nullptr || guiAllocator == nullptr || graphics == nullptr || application == nullptr)
        return false;
    NZyrEngine::CAllocatorScope scope(guiAllocator);
    g_state = SGuiState();
    g_state.guiAllocator = guiAllocator;
    g_state.textureAllocator = textureAllocator != nullptr ? textureAllocator : guiAllocator;
    g_state.graphics = graphics;
    g_state.scopes.reserve(64);
    ResetViewportLayouts();
    CreateInputState();

    const std::string folder = SettingsFolder(application);
    if (!folder.empty())
    {
        // A folder that cannot be made only keeps the library from saving its settings.
        NZyrEngine::ErrCode code = NZyrEngine::CSysFile::CreateDirectory(folder.c_str());
        NZyrEngine::ReleaseError(&code);
        g_state.iniPath = folder + "/gui.ini";
        g_state.logPath = folder + "/gui.txt";
    }

    // The hooks must be in place before the context is created, since the context itself is
    // allocated through them.
    ImGui::SetAllocatorFunctions(&LibraryAllocate, &LibraryFree, nullptr);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // The library keeps these pointers without copying the text, so the strings in the state must
    // not change while the context lives. A null name turns the file off.
    io.IniFilename = g_state.iniPath.empty() ? nullptr : g_state.iniPath.c_str();
    io.LogFilename = g_state.logPath.empty() ? nullptr : g_state.logPath.c_str();
    // Tells the library that the renderer applies a vertex offset per draw command, which lets
    // large meshes be split into such commands.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    if (fontCallback != nullptr)
    {
        // Added ahead of the callback's fonts, so it is the atlas's first font, which the library
        // falls back on when no other default is set.
        io.Fonts->AddFontDefault();
        // Fonts may be added only during the callback, because the font texture is built from the
        // atlas right afterwards.
        g_state.addFontAllowed = true;
        fontCallback(callbackArgument);
        g_state.addFontAllowed = false;
    }
    (void)BuildFontTexture();
    g_state.drawDataHandle = graphics->AcquireDrawData(kGuiDrawDataSymbol);
    graphics->SetHideCursorInClient(true);
    // Without its scratch block the GUI still runs: nothing of the layer allocates from it.
    (void)g_guiScratch.Init(DefaultAllocator(guiAllocator), kScratchBytes, 0, "Gui Scratch");
    return true;
}

void Shutdown()
{
    if (g_state.guiAllocator == nullptr)
        return;
    NZyrEngine::CAllocatorScope scope(g_state.guiAllocator);
    // A frame still open is finished first, so the context is not destroyed with scopes and hosts
    // open.
    if (g_state.enabled)
        EndFrame();
    // Saves the settings and frees the library's memory, so it needs both the path string and the
    // allocator still in the state. Switching the hooks earlier would hand the allocator's blocks
    // to free.
    ImGui::DestroyContext();
    ImGui::SetAllocatorFunctions(&PlainAllocate, &PlainFree, nullptr);
    DestroyInputState();
    g_state.fonts.clear();
    g_state.graphics->SetHideCursorInClient(false);
    ReleaseFontTexture();
    if (g_state.drawDataHandle != -1)
        g_state.graphics->ReleaseDrawData(g_state.drawDataHandle);
    g_guiScratch.Release();
    // Comes last, because clearing guiAllocator is what makes Exists false and the steps above
    // still read the state.
    g_state = SGuiState();
}

bool Exists()
{
    return g_state.guiAllocator != nullptr;
}

void BeginFrame()
{
    if (g_state.guiAllocator == nullptr)
    {
        g_state.mouseOverGuiLastFrame = false;
        g_state.enabled = false;
        g_state.activated = false;
        return;
    }
    // A second BeginFrame without an EndFrame leaves the open frame alone.
    if (g_state.enabled)
        return;
    // Latched before the flag is cleared further down, so WasMouseOverGui gives one steady answer
    // throughout the frame.
    g_state.mouseOverGuiLastFrame = g_state.mouseOverGui;
    u32 width = 0;
    u32 height = 0;
    const bool display = g_state.graphics->GetDisplaySize(&width, &height);
    // The display test applies only until the first success; once activated, frames open even if
    // the display goes away. Only exactly 1 x 1 is refused, so 1 x 720 activates.
    if (!g_state.activated)
    {
        if (!display || (width == 1 && height == 1))
        {
            g_state.mouseOverGui = false;
            return;
        }
        g_state.activated = true;
    }
    NZyrEngine::CAllocatorScope scope(g_state.guiAllocator);
    g_state.enabled = true;

    // The layout follows the display: a display that went away keeps the last one.
    g_state.hasDisplay = display;
    const i32 mode = g_state.graphics->GetDisplayMode();
    if (display && (static_cast<i32>(width) != g_state.layoutWidth ||
                    static_cast<i32>(height) != g_state.layoutHeight || mode != g_state.layoutMode))
    {
        g_state.layoutWidth = static_cast<i32>(width);
        g_state.layoutHeight = static_cast<i32>(height);
        g_state.layoutMode = mode;
        g_state.displayWidth = width;
        g_state.displayHeight = height;
        UpdateLayout();
    }
    ImGuiIO& io = ImGui::GetIO();
    f32 sx = 1.0f;
    f32 sy = 1.0f;
    LargestScale(&sx, &sy);
    // The library works in scaled units: a 1920 x 1080 display with both factors at 1.5 gives it
    // 2880 x 1620.
    io.DisplaySize = ImVec2(static_cast<f32>(g_state.displayWidth) * sx, static_cast<f32>(g_state.displayHeight) * sy);

    // Frame 1 keeps the library's default time step; later frames measure it (never 0, as the library needs).
    const u64 now = NZyrEngine::GetTimeMicroseconds();
    f32 delta = io.DeltaTime;
    if (!g_state.firstFrame)
    {
        // Microseconds become seconds, so 16667 gives about 0.0167. Two equal clock readings would
        // give 0, which is raised to one microsecond.
        delta = static_cast<f32>(static_cast<double>(now - g_state.frameStartTicks) / 1.0e6);
        if (!(delta > 0.0f))
            delta = 1.0e-6f;
        io.DeltaTime = delta;
    }
    g_state.firstFrame = false;
    g_state.frameStartTicks = now;
    // Input goes in before NewFrame, which is where the library evaluates it for the frame.
    FeedInput(delta);
    g_guiScratch.Reset();
    ImGui::NewFrame();
    ResetFrameStacks();
    OpenViewportHosts();
    g_state.mouseOverGui = false;
}

void EndFrame()
{
    if (g_state.guiAllocator == nullptr || !g_state.enabled)
        return;
    NZyrEngine::CAllocatorScope scope(g_state.guiAllocator);
    // Forces IsVisible to be true during the pop, so the base viewport is closed even while the
    // GUI is hidden.
    ++g_state.forceVisibleDepth;
    PopBaseViewport();
    --g_state.forceVisibleDepth;
    // Scopes left open close before the hosts, so that no End meant for a host ends a window left open.
    CloseScope(nullptr, kCloseInner);
    CloseViewportHosts();
    // Every scope is closed now; stray closes of this frame do not carry over.
    g_state.pushDepth = 0;
    FinishScopeFrame();
    // The library needs its windows closed by now. This only finalises the draw data; nothing
    // reaches the device here.
    ImGui::Render();
    g_state.enabled = false;
}

bool IsFrameOpen()
{
    return g_state.enabled;
}

bool IsVisible()
{
    // A forced-visible scope wins over both ways of hiding: with hidden set, two hide scopes and
    // one forced scope open, the GUI is visible.
    return g_state.forceVisibleDepth != 0 || (!g_state.hidden && g_state.hideDepth <= 0);
}

bool IsGuiHidden()
{
    return !IsVisible();
}

bool IsHidden()
{
    return g_state.hidden;
}

void HideGui()
{
    g_state.hidden = true;
}

void ShowGui()
{
    g_state.hidden = false;
}

void BeginHideGui()
{
    // Hide scopes nest, so two begins need two ends, and they leave the hidden flag untouched.
    ++g_state.hideDepth;
}

void EndHideGui()
{
    --g_state.hideDepth;
}

void BeginVisibleGui()
{
    ++g_state.forceVisibleDepth;
}

void EndVisibleGui()
{
    --g_state.forceVisibleDepth;
}

i32 GetHideDepth()
{
    return g_state.hideDepth;
}

i32 GetForceVisibleDepth()
{
    return g_state.forceVisibleDepth;
}

bool GetAutoHide()
{
    return g_state.autoHide;
}

void SetAutoHide(bool on)
{
    g_state.autoHide = on;
    // Clearing the flag keeps the GUI from staying hidden once auto-hide, and with it the Escape
    // toggle, is turned off.
    g_state.hidden = false;
}

bool IsStackBusy()
{
    return g_state.pushDepth > 0;
}

i32 GetPushDepth()
{
    return g_state.pushDepth;
}

bool WasMouseOverGui()
{
    return g_state.mouseOverGuiLastFrame;
}

const char* GetIniPath()
{
    // Points into the state's own string, so it must not be kept across Shutdown or a new Init.
    return g_state.iniPath.c_str();
}

const char* GetLogPath()
{
    return g_state.logPath.c_str();
}
} // namespace NZyrGui
