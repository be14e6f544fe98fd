/*
 * Ties a render target to a window's DXGI swap chain and moves the window between its modes.
 * CGDisplay's Create and Resize pass the wanted size to CreateSwapChain or ResizeSwapChain, which
 * may replace it with the size of a display mode or output, and then make a view of back buffer 0
 * the main view. The free functions work on SGSwapChain, whose windowMode tells which state the
 * window has to leave. References to the back buffer must be dropped before the buffers are
 * resized, which fixes the order of steps in Resize.
 */
#include "gs/display.h"

#include "containers/error.h"
#include "gs/display_modes.h"
#include "gs/graphics_context.h"
#include "gs/graphics_system.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
// Used for creation, for the resizes and for the byte size at creation: 1920 × 1080 at 4 bytes a
// texel and 2 buffers is 16,588,800 bytes.
constexpr u32 kSwapChainBuffers = 2;

IGsWindowHost* WindowHost()
{
    IGsPlatform* platform = GetGraphicsPlatform();
    return platform != nullptr ? platform->GetWindowHost() : nullptr;
}

// Null for an index out of range as well as for an empty slot. Given a null output,
// SetFullscreenState leaves the choice to DXGI.
IGsOutput* ChosenOutput()
{
    const u32 index = GetDisplayIndex();
    return index < kMaxGraphicsOutputs ? gContext.outputs[index] : nullptr;
}

u32 DeviceFormat(u32 formatCode)
{
    // A display is always R8G8B8A8_UNORM; other codes are the buffer layer's.
    return formatCode == kEngineFormatR8G8B8A8Unorm ? kGsFormatR8G8B8A8Unorm : kGsFormatUnknown;
}
} // namespace

CGDisplay::~CGDisplay()
{
    (void)CGDisplay::Release();
}

ErrCode CGDisplay::Create(void* window, CSymbol64 displayName, u64 width, u64 height, u32 mode)
{
    name = displayName;
    m_windowMode = mode;
    // A display created in full screen keeps the asked size as the one to return to; a windowed
    // one saves its size in Resize when it leaves that mode.
    if (mode != kDisplayWindowed)
    {
        m_windowedWidth = width;
        m_windowedHeight = height;
    }
    format = kEngineFormatR8G8B8A8Unorm;
    m_displayMode = GetDisplayMode();
    // The call may overwrite the width and height parameters, so the members of the same name are
    // set only afterwards.
    m_swapChain = CreateSwapChain(window, &width, &height, &byteSize, format, mode);
    this->width = width;
    this->height = height;
    if (m_swapChain.swapChain == nullptr)
        return ZYR_RAISE_BASIC("GS: Failed creating COM interface");
    // If this fails, the swap chain stays in m_swapChain until Release or the destructor frees it.
    m_backBufferTarget = CreateBackBufferTarget(&m_swapChain, CSymbol64::ToString(displayName));
    if (m_backBufferTarget == nullptr)
        return ZYR_RAISE(kCodeError, "Failed to create display render targets");
    mainView = m_backBufferTarget;
    m_window = window;
    return kOk;
}

ErrCode CGDisplay::Release()
{
    SafeRelease(&m_backBufferTarget);
    ReleaseSwapChain(&m_swapChain);
    // mainView was set to the view released above, so it is cleared with it.
    mainView = nullptr;
    byteSize = 0;
    return kOk;
}

ErrCode CGDisplay::Resize(u64* newWidth, u64* newHeight, u32 mode)
{
    // Leaving windowed mode saves the size, and coming back replaces the caller's size with it. A
    // 1280 × 720 window that went borderless at 2560 × 1440 returns to 1280 × 720 whatever size is
    // passed in.
    if (m_windowMode == kDisplayWindowed && mode != kDisplayWindowed)
    {
        m_windowedWidth = width;
        m_windowedHeight = height;
    }
    else if (m_windowMode != kDisplayWindowed && mode == kDisplayWindowed && m_windowedWidth != 0)
    {
        *newWidth = m_windowedWidth;
        *newHeight = m_windowedHeight;
    }
    const SGDisplayMode requested = GetDisplayMode();
    if (mode == m_windowMode && *newWidth == width && *newHeight == height && GetDisplayIndex() == m_displayIndex &&
        requested == m_displayMode)
        return kOk;
    m_windowMode = mode;
    width = *newWidth;
    height = *newHeight;
    m_displayIndex = GetDisplayIndex();
    m_displayMode = requested;
    // DXGI refuses to resize buffers that are still referenced. The view holds such a reference
    // and goes here; ResizeSwapChain drops the chain's own.
    SafeRelease(&m_backBufferTarget);
    mainView = nullptr;
    byteSize = 0;
    // m_windowMode is already the new mode, but m_swapChain.windowMode still holds the old one,
    // which ResizeSwapChain reads to know what to undo.
    ResizeSwapChain(&m_swapChain, &width, &height, &byteSize, format, mode, m_window);
    if (m_swapChain.swapChain == nullptr)
        return ZYR_RAISE(kCodeError, "Failed to resize the display's swap chain");
    m_backBufferTarget = CreateBackBufferTarget(&m_swapChain, CSymbol64::ToString(name));
    if (m_backBufferTarget == nullptr)
        return ZYR_RAISE(kCodeError, "Failed to create display render targets");
    mainView = m_backBufferTarget;
    *newWidth = width;
    *newHeight = height;
    return kOk;
}

void CGDisplay::Present(u32)
{
    // PresentSwapChain uses the chain without a test, so the test is made here.
    if (m_swapChain.swapChain != nullptr)
        (void)PresentSwapChain(&m_swapChain, m_windowMode);
}

u32 CGDisplay::NeedsRecreate(u64 newWidth, u64 newHeight, u32 mode)
{
    if (newWidth != width || newHeight != height || mode != m_windowMode || GetDisplayIndex() != m_displayIndex)
        return 1;
    SGDisplayMode requested = GetDisplayMode();
    // A request without a size stands for the output's largest mode, unless it equals the request
    // the display was made with, which needs no change.
    if ((requested.width == 0 || requested.height == 0) && !(requested == m_displayMode))
        requested = GetLargestDisplayMode(m_displayIndex);
    return requested == m_displayMode ? 0 : 1;
}

SGSwapChain CreateSwapChain(void* window, u64* width, u64* height, u64* byteSize, u32 formatCode, u32 mode)
{
    SGSwapChain chain{};
    const u32 deviceFormat = DeviceFormat(formatCode);
    SGsSwapChainDesc desc{};
    // A refresh rate of 0/0 leaves the rate to DXGI.
    desc.mode = SGsModeDesc{static_cast<u32>(*width), static_cast<u32>(*height), 0, 0, deviceFormat, 0, 0};
    desc.sampleCount = 1;
    desc.bufferCount = kSwapChainBuffers;
    desc.window = window;
    // The chain starts windowed even for exclusive mode; full screen is entered below, once the
    // chain exists.
    desc.windowed = 1;
    desc.flags = kGsSwapChainAllowModeSwitch;
    SGsModeDesc found = desc.mode;
    if (mode == kDisplayExclusive)
    {
        FindFullscreenMode(&found);
        desc.mode = found;
        *width = found.width;
        *height = found.height;
    }
    else if (mode == kDisplayBorderless)
    {
        // chain.windowMode is still 0, windowed, so this call saves the window's placement in the
        // chain.
        EnterBorderlessWindow(window, &chain, width, height);
        desc.mode.width = static_cast<u32>(*width);
        desc.mode.height = static_cast<u32>(*height);
    }
    chain.windowMode = mode;
    if (gContext.dxgifactory == nullptr ||
        GsFailed(gContext.dxgifactory->CreateSwapChain(gContext.device, desc, &chain.swapChain)) ||
        chain.swapChain == nullptr)
        return SGSwapChain{};
    // Turns off DXGI's own Alt+Enter switch, which would change the mode without updating
    // windowMode.
    gContext.dxgifactory->MakeWindowAssociation(window, kGsWindowAssociationNoAltEnter);
    if (mode == kDisplayExclusive)
    {
        // The target gets the mode's size before the switch, so the window already fits when full
        // screen begins.
        chain.swapChain->ResizeTarget(found);
        chain.swapChain->SetFullscreenState(true, ChosenOutput());
    }
    // Fits the buffers to the size after the switch. It has to come before GetBuffer, because a
    // held buffer would make it fail.
    if (mode != kDisplayWindowed)
        chain.swapChain->ResizeBuffers(kSwapChainBuffers, static_cast<u32>(*width), static_cast<u32>(*height),
                                       deviceFormat, kGsSwapChainAllowModeSwitch);
    *byteSize = static_cast<u64>(GsFormatBytes(deviceFormat)) * *width * *height * kSwapChainBuffers;
    chain.swapChain->GetBuffer(0, &chain.backBuffer);
    // All four bytes are zero, alpha included. An immutable texture must get its data at creation;
    // the 4 is the length of its one-texel row.
    const u8 black[4] = {};
    const SGsTexture2DDesc texelDesc{1, 1, 1, 1, deviceFormat, 1, kGsUsageImmutable, kGsBindShaderResource};
    const SGsSubresourceData initial{black, 4};
    gContext.device->CreateTexture2D(texelDesc, &initial, &chain.blackTexel);
    return chain;
}

GsResult ResizeSwapChain(SGSwapChain* chain, u64* width, u64* height, u64* byteSize, u32 formatCode, u32 mode,
                         void* window)
{
    if (chain->swapChain == nullptr)
        return kGsErrInvalidCall;
    SafeRelease(&chain->backBuffer);
    SGsSwapChainDesc desc{};
    chain->swapChain->GetDesc(&desc);
    if (mode == kDisplayExclusive)
    {
        // Puts back the window's saved placement first, so that full screen starts from the normal
        // window.
        if (chain->windowMode == kDisplayBorderless)
            LeaveBorderlessWindow(window, chain, *width, *height);
        SGsModeDesc found{static_cast<u32>(*width), static_cast<u32>(*height), 0, 0, desc.mode.format, 0, 0};
        // The size asked for is only a fallback here; the search works from the display mode
        // setting.
        FindFullscreenMode(&found);
        *width = found.width;
        *height = found.height;
        chain->swapChain->ResizeBuffers(kSwapChainBuffers, found.width, found.height, desc.mode.format, desc.flags);
        chain->swapChain->ResizeTarget(found);
        chain->swapChain->SetFullscreenState(true, ChosenOutput());
    }
    else if (mode == kDisplayBorderless)
    {
        // Exclusive full screen has to end before the window can be placed over the output.
        if (chain->windowMode == kDisplayExclusive)
            chain->swapChain->SetFullscreenState(false, nullptr);
        EnterBorderlessWindow(window, chain, width, height);
    }
    else if (chain->windowMode == kDisplayBorderless)
        LeaveBorderlessWindow(window, chain, *width, *height);
    else
    {
        // Reached from exclusive and from windowed mode; for a chain that is already windowed,
        // leaving full screen changes nothing.
        chain->swapChain->SetFullscreenState(false, nullptr);
        if (IGsWindowHost* host = WindowHost())
            host->SetClientSize(window, static_cast<u32>(*width), static_cast<u32>(*height));
    }
    // Runs for all three modes with the size settled above. The flags read from the chain are
    // passed on, so the permission to switch modes given at creation is kept.
    chain->swapChain->ResizeBuffers(kSwapChainBuffers, static_cast<u32>(*width), static_cast<u32>(*height),
                                    desc.mode.format, desc.flags);
    // Stored last because the branches above compare with the old mode.
    chain->windowMode = mode;
    *byteSize = *height * GsFormatBytes(DeviceFormat(formatCode)) * *width;
    return chain->swapChain->GetBuffer(0, &chain->backBuffer);
}

void ReleaseSwapChain(SGSwapChain* chain)
{
    // Makes a second release, or one after a failed creation, do nothing.
    if (chain->swapChain == nullptr)
        return;
    SafeRelease(&chain->backBuffer);
    SafeRelease(&chain->blackTexel);
    // DXGI does not allow a swap chain to be released while it is in full screen.
    chain->swapChain->SetFullscreenState(false, nullptr);
    SafeRelease(&chain->swapChain);
}

ErrCode PresentSwapChain(SGSwapChain* chain, u32 mode)
{
    // The setting is capped at 1 in a window and at 2 otherwise: a vsync of 2 gives 1 windowed and
    // 2 borderless. With VR on the interval is 0, so presenting does not wait for the display.
    const u32 interval = IsVREnabled() != 0 ? 0 : std::min(GetVSync(), mode == kDisplayWindowed ? 1u : 2u);
    chain->swapChain->Present(interval, 0);
    return kOk;
}

IGsView* CreateBackBufferTarget(SGSwapChain* chain, const char* debugName)
{
    if (chain->swapChain == nullptr || gContext.device == nullptr)
        return nullptr;
    IGsResource* texture = nullptr;
    if (GsFailed(chain->swapChain->GetBuffer(0, &texture)) || texture == nullptr)
        return nullptr;
    IGsView* view = nullptr;
    if (GsFailed(gContext.device->CreateRenderTargetView(texture, &view)))
        view = nullptr;
    if (debugName != nullptr && debugName[0] != '\0')
    {
        texture->SetDebugName(debugName);
        if (view != nullptr)
            view->SetDebugName(debugName);
    }
    // GetBuffer added a reference that is dropped here, also when no view was made; a view keeps
    // the texture alive by itself.
    texture->Release();
    return view;
}

void EnterBorderlessWindow(void* window, SGSwapChain* chain, u64* width, u64* height)
{
    IGsWindowHost* host = WindowHost();
    // Without a host, size and placement stay as they are.
    if (host == nullptr)
        return;
    i32 rect[4] = {};
    host->GetWindowRect(window, rect);
    // Saved only on the way in. Saving again while borderless would replace the normal position
    // with that of the borderless window.
    if (chain->windowMode != kDisplayBorderless)
    {
        chain->savedLeft = rect[0];
        chain->savedTop = rect[1];
        chain->savedStyle = host->IsBorderless(window) ? 0 : 1;
    }
    // The output's desktop rectangle gives both size and position: 1920, 0, 3840, 1080 makes a
    // 1920 × 1080 window at 1920, 0.
    IGsOutput* output = ChosenOutput();
    SGsOutputDesc desc{};
    if (output != nullptr)
        output->GetDesc(&desc);
    *width = static_cast<u64>(desc.desktopRect[2] - desc.desktopRect[0]);
    *height = static_cast<u64>(desc.desktopRect[3] - desc.desktopRect[1]);
    host->SetBorderless(window, true);
    host->PlaceWindow(window, desc.desktopRect[0], desc.desktopRect[1], static_cast<u32>(*width),
                      static_cast<u32>(*height));
    chain->windowMode = kDisplayBorderless;
}

void LeaveBorderlessWindow(void* window, SGSwapChain* chain, u64 width, u64 height)
{
    if (IGsWindowHost* host = WindowHost())
    {
        // The frame returns only if the window had one: savedStyle 0 means it was borderless
        // before, and it stays so.
        host->SetBorderless(window, chain->savedStyle == 0);
        host->PlaceWindow(window, chain->savedLeft, chain->savedTop, static_cast<u32>(width),
                          static_cast<u32>(height));
    }
    chain->windowMode = kDisplayWindowed;
}

void FindFullscreenMode(SGsModeDesc* mode)
{
    SGDisplayMode requested = GetDisplayMode();
    if (requested.width == 0 || requested.height == 0)
    {
        // The default mode is stored as the setting too, so later calls to GetDisplayMode see the
        // mode chosen here.
        requested = GetDefaultDisplayMode(GetDisplayIndex());
        SetDisplayMode(requested);
    }
    IGsOutput* output = ChosenOutput();
    if (output == nullptr)
        return;
    const SGsModeDesc wanted{requested.width, requested.height, requested.refreshNumerator,
                             requested.refreshDenominator, kGsFormatR8G8B8A8Unorm, 0, 0};
    SGsModeDesc found{};
    // A failed search leaves *mode as the caller filled it, so the size asked for is used.
    if (!GsFailed(output->FindClosestMatchingMode(wanted, &found)))
        *mode = found;
}
} // namespace NZyrEngine
