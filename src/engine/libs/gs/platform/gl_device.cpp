/*
 * Opens one EGL display with an OpenGL 4.5 core context and serves the graphics interface's
 * factory, adapter, output and swap chain objects on top of it. CreateFactory opens the display on
 * demand; from there a caller goes from factory to adapter to outputs, makes a device, and gives
 * that device to CreateSwapChain. These objects share one SGsGlState through plain pointers: the
 * ready flag gates adapters and devices, and its surface field records which window the context is
 * current on. The platform owns that state and deletes it, so the objects must be released before
 * the platform is destroyed.
 */
#include "gs/platform/gl_internal.h"

#include "os/sys_window.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace NZyrEngine
{
namespace
{
// Vendor identity the adapter reports for a GL driver (no PCI identity is known through GL).
constexpr u32 kGlVendorId = 0x10005;

// Finds a name as a whole word in a space-separated extension list. A bare strstr would also
// accept a longer name that merely starts with the wanted one, so each hit must begin at the
// list's start or after a space, and end at a space or the terminator.
bool HasExtension(const char* list, const char* name)
{
    // EGL returns null here when it cannot report extensions without a display; that counts as not
    // supported.
    if (list == nullptr)
        return false;
    const u64 length = std::strlen(name);
    // A rejected hit moves the search on by one character, so a proper match later in the list is
    // still found. Reading at[length] stays inside the string, since the whole name matched and at
    // worst the terminator follows.
    for (const char* at = std::strstr(list, name); at != nullptr; at = std::strstr(at + 1, name))
        if ((at == list || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0'))
            return true;
    return false;
}

// Opens the EGL display of the kind, chooses a config and makes a GL 4.5 core context current without a
// surface. False, with everything it made released, when any step fails.
bool OpenDisplay(SGsGlState* state)
{
    // Platform extensions belong to the EGL client library, so they are asked for with no display,
    // before one is opened.
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    const EGLenum platform =
        state->kind == EGsGlDisplayKind::Surfaceless ? EGL_PLATFORM_SURFACELESS_MESA : EGL_PLATFORM_X11_KHR;
    // The KHR and EXT names stand for the same X11 platform value, so either is enough.
    const bool supported = state->kind == EGsGlDisplayKind::Surfaceless
                               ? HasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")
                               : HasExtension(clientExtensions, "EGL_KHR_platform_x11") ||
                                     HasExtension(clientExtensions, "EGL_EXT_platform_x11");
    if (!supported)
        return false;
    // The outputs are SDL's displays, listed before any window exists.
    if (state->kind == EGsGlDisplayKind::WindowSystem)
    {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            return false;
        state->videoStarted = true;
    }
    // Mesa's drivers read this when the display is initialised; a value the user set stays.
    if (state->preferSoftware)
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    state->display = eglGetPlatformDisplay(platform, EGL_DEFAULT_DISPLAY, nullptr);
    if (state->display == EGL_NO_DISPLAY)
        return false;
    EGLint major = 0;
    EGLint minor = 0;
    if (eglInitialize(state->display, &major, &minor) != EGL_TRUE)
    {
        // CreateFactory and the destructor take a display other than EGL_NO_DISPLAY for a fully
        // opened one, so each failure path has to put this value back.
        state->display = EGL_NO_DISPLAY;
        return false;
    }
    // The config has to suit the surfaces made later: CreateSwapChain creates window surfaces from
    // this same config.
    const EGLint surfaceType = state->kind == EGsGlDisplayKind::Surfaceless ? EGL_PBUFFER_BIT : EGL_WINDOW_BIT;
    const EGLint configAttributes[] = {EGL_SURFACE_TYPE, surfaceType, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                       EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                       EGL_NONE};
    EGLint count = 0;
    const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                        EGL_NONE};
    // The order matters: the bound API decides what kind of context eglCreateContext makes. The
    // count is tested as well because eglChooseConfig succeeds even when no config matches. Making
    // the context current with no surface lets GL work start before a window exists.
    if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE ||
        eglChooseConfig(state->display, configAttributes, &state->config, 1, &count) != EGL_TRUE || count < 1 ||
        (state->context = eglCreateContext(state->display, state->config, EGL_NO_CONTEXT, contextAttributes)) ==
            EGL_NO_CONTEXT ||
        eglMakeCurrent(state->display, EGL_NO_SURFACE, EGL_NO_SURFACE, state->context) != EGL_TRUE)
    {
        // The context exists here only if the last step, making it current, failed.
        if (state->context != EGL_NO_CONTEXT)
            eglDestroyContext(state->display, state->context);
        state->context = EGL_NO_CONTEXT;
        eglTerminate(state->display);
        state->display = EGL_NO_DISPLAY;
        return false;
    }
    // Writes and clears of sRGB targets encode, as the engine's sRGB formats expect.
    glEnable(GL_FRAMEBUFFER_SRGB);
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    state->renderer = renderer != nullptr ? renderer : "OpenGL";
    GLint glMajor = 0;
    GLint glMinor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &glMajor);
    glGetIntegerv(GL_MINOR_VERSION, &glMinor);
    // One number that compares easily: GL 4.5 gives 4 * 10 + 5 = 45, which CreateDevice tests
    // against.
    state->version = static_cast<u32>(glMajor * 10 + glMinor);
    // llvmpipe and softpipe are Mesa's CPU rasterizers. CreateDevice grants a software device only
    // when one of them is running.
    state->softwareRenderer = state->renderer.find("llvmpipe") != std::string::npos ||
                              state->renderer.find("softpipe") != std::string::npos;
    // The interface's conventions: row 0 is the top, depth runs 0 to 1.
    glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    SetGlShareSource(state->display, state->config, state->context);
    // Set last, because EnumAdapters, CreateDevice and BindContextToThisThread take it as proof
    // that the display and context are usable.
    state->ready = true;
    return true;
}

// One output: an SDL display, or the offscreen output.
class CGlOutput : public TGsRefCounted<IGsOutput>
{
public:
    CGlOutput(SGsGlState* state, u32 index) : m_state(state), m_index(index) {}

    GsResult GetDesc(SGsOutputDesc* out) override
    {
        *out = SGsOutputDesc{};
        // Names and monitor numbers count from 1, so output 0 is DISPLAY1 with monitor 1.
        // MonitorFromRect adds the same 1, which lets its result be compared with this field.
        std::snprintf(out->deviceName, sizeof(out->deviceName), "DISPLAY%u", m_index + 1);
        out->monitor = m_index + 1;
        if (m_state->kind == EGsGlDisplayKind::Surfaceless)
        {
            std::snprintf(out->monitorName, sizeof(out->monitorName), "Offscreen");
            // The last mode is taken as the largest without a search, so the list given to the
            // platform must be ordered with the largest at the end.
            const SGsModeDesc largest = m_state->offscreenModes.empty() ? SGsModeDesc{} : m_state->offscreenModes.back();
            out->desktopRect[2] = static_cast<i32>(largest.width);
            out->desktopRect[3] = static_cast<i32>(largest.height);
            return kGsOk;
        }
        std::snprintf(out->monitorName, sizeof(out->monitorName), "%s", CSysWindow::GetDisplayName(m_index));
        return CSysWindow::GetDisplayBounds(m_index, out->desktopRect) ? kGsOk : kGsErrNotFound;
    }

    // Works in two calls: with null modes it only reports how many there are, then it fills an
    // array whose capacity comes in through count. With 5 modes and a count of 3 it writes 3,
    // leaves count at 3 and returns kGsErrMoreData.
    GsResult GetDisplayModeList(u32 format, u32, u32* count, SGsModeDesc* modes) override
    {
        std::vector<SGsModeDesc> listed = List(format);
        if (modes == nullptr)
        {
            *count = static_cast<u32>(listed.size());
            return kGsOk;
        }
        const u32 written = std::min<u32>(*count, static_cast<u32>(listed.size()));
        std::copy_n(listed.begin(), written, modes);
        *count = written;
        return written < listed.size() ? kGsErrMoreData : kGsOk;
    }

    // Looks for modes of exactly the wanted size and picks the one with the nearest refresh rate.
    // If no size matches, the answer is the last mode listed, still with kGsOk; only an empty list
    // is an error.
    GsResult FindClosestMatchingMode(const SGsModeDesc& wanted, SGsModeDesc* out) override
    {
        const std::vector<SGsModeDesc> listed = List(kGsFormatR8G8B8A8Unorm);
        if (listed.empty())
            return kGsErrNotFound;
        *out = listed.back();
        f64 bestGap = -1.0;
        // A zero denominator means no wish about the rate. Otherwise 60000 / 1001 gives about
        // 59.94, so among SDL modes of 60 and 144 the gaps are about 0.06 and 84.06, and 60 wins.
        const f64 rate = wanted.refreshDenominator != 0
                             ? static_cast<f64>(wanted.refreshNumerator) / wanted.refreshDenominator
                             : 0.0;
        for (const SGsModeDesc& mode : listed)
        {
            if (mode.width != wanted.width || mode.height != wanted.height)
                continue;
            const f64 gap = rate > 0.0 ? std::abs(static_cast<f64>(mode.refreshNumerator) - rate) : 0.0;
            // A negative bestGap means nothing has matched yet. The strict comparison keeps the
            // first of equal candidates, so with no wanted rate the first mode of the right size
            // is returned.
            if (bestGap < 0.0 || gap < bestGap)
            {
                *out = mode;
                bestGap = gap;
            }
        }
        return kGsOk;
    }

private:
    // Modes are listed for R8G8B8A8Unorm alone; another format gives an empty list, which
    // GetDisplayModeList reports as a count of 0 with kGsOk.
    std::vector<SGsModeDesc> List(u32 format) const
    {
        if (format != kGsFormatR8G8B8A8Unorm)
            return {};
        if (m_state->kind == EGsGlDisplayKind::Surfaceless)
            return m_state->offscreenModes;
        std::vector<SGsModeDesc> listed;
        // SDL returns a negative number on failure; the loop then never runs and the list stays
        // empty.
        const int count = SDL_GetNumDisplayModes(static_cast<int>(m_index));
        for (int i = 0; i < count; ++i)
        {
            SDL_DisplayMode mode{};
            if (SDL_GetDisplayMode(static_cast<int>(m_index), i, &mode) == 0 && mode.w > 0 && mode.h > 0)
                listed.push_back(SGsModeDesc{static_cast<u32>(mode.w), static_cast<u32>(mode.h),
                                             static_cast<u32>(mode.refresh_rate), 1, format, 0, 0});
        }
        return listed;
    }

    // Borrowed from the platform, not owned.
    SGsGlState* m_state;
    u32 m_index;
};

// The single adapter, describing the driver behind the open context. It keeps no data of its own:
// description and outputs are read from the shared state at each call.
class CGlAdapter : public TGsRefCounted<IGsAdapter>
{
public:
    explicit CGlAdapter(SGsGlState* state) : m_state(state) {}

    GsResult GetDesc(SGsAdapterDesc* out) override
    {
        *out = SGsAdapterDesc{};
        // At most 127 characters are copied. The cast through u8 keeps bytes above 127 from being
        // sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
        for (u64 i = 0; i < m_state->renderer.size() && i < 127; ++i)
            out->description[i] = static_cast<char16_t>(static_cast<u8>(m_state->renderer[i]));
        out->vendorId = kGlVendorId;
        // GL does not tell how much memory the device has: 0.
        out->dedicatedVideoMemory = 0;
        return kGsOk;
    }

    GsResult EnumOutputs(u32 index, IGsOutput** out) override
    {
        *out = nullptr;
        // The display count is read at each call, so the range of valid indices follows the
        // displays present at that moment.
        const u32 count = m_state->kind == EGsGlDisplayKind::Surfaceless ? 1 : CSysWindow::GetDisplayCount();
        if (index >= count)
            return kGsErrNotFound;
        *out = new CGlOutput(m_state, index);
        return kGsOk;
    }

private:
    SGsGlState* m_state;
};

// The X11 window behind an SDL window, for the EGL window surface; 0 when there is none.
unsigned long NativeWindow(void* window)
{
    SDL_SysWMinfo info;
    // SDL reads the version from the structure to know which layout the caller was built with, so
    // it must be filled in before the query.
    SDL_VERSION(&info.version);
    // The subsystem decides which member of the info union is valid; on another one, such as
    // Wayland, the x11 member would be meaningless.
    if (window == nullptr || SDL_GetWindowWMInfo(static_cast<SDL_Window*>(window), &info) != SDL_TRUE ||
        info.subsystem != SDL_SYSWM_X11)
        return 0;
    return info.info.x11.window;
}

// Presents one texture, whatever buffer count was asked for. Rendering goes into m_buffer, and
// Present copies it to the window surface; a chain whose surface is EGL_NO_SURFACE is offscreen
// and has no window to copy to.
class CGlSwapChain : public TGsRefCounted<IGsSwapChain>
{
public:
    CGlSwapChain(SGsGlState* state, const SGsSwapChainDesc& desc, EGLSurface surface)
        : m_state(state), m_desc(desc), m_surface(surface)
    {
        // A constructor cannot return an error: if the texture is refused, m_buffer stays null,
        // and Present and GetBuffer answer kGsErrInvalidCall.
        MakeBuffer();
    }
    ~CGlSwapChain() override
    {
        SafeRelease(&m_buffer);
        if (m_surface == EGL_NO_SURFACE)
            return;
        // EGL keeps a surface alive while it is current, so it is detached first. The context
        // itself stays current without a surface, and clearing the shared field stops
        // BindContextToThisThread from using a destroyed surface.
        if (m_state->surface == m_surface)
        {
            eglMakeCurrent(m_state->display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_state->context);
            m_state->surface = EGL_NO_SURFACE;
        }
        eglDestroySurface(m_state->display, m_surface);
    }

    GsResult Present(u32 syncInterval, u32) override
    {
        if (m_buffer == nullptr)
            return kGsErrInvalidCall;
        // Offscreen, presenting only finishes the frame: the buffer stays readable.
        if (m_surface == EGL_NO_SURFACE)
        {
            // Waits until GL has completed the frame's commands, since there is no swap to end it.
            glFinish();
            return kGsOk;
        }
        // Several swap chains can share the one context, so the surface is switched only when
        // another was current last.
        if (m_state->surface != m_surface)
        {
            if (eglMakeCurrent(m_state->display, m_surface, m_surface, m_state->context) != EGL_TRUE)
                return kGsErrDeviceRemoved;
            m_state->surface = m_surface;
        }
        // The interval applies to the surface that is current, so it must be set after the switch
        // above.
        eglSwapInterval(m_state->display, static_cast<EGLint>(syncInterval));
        // The window may have a different size from the buffer, for example between a window
        // resize and ResizeBuffers; the copy then stretches the image to fit.
        EGLint width = 0;
        EGLint height = 0;
        eglQuerySurface(m_state->display, m_surface, EGL_WIDTH, &width);
        eglQuerySurface(m_state->display, m_surface, EGL_HEIGHT, &height);
        // Row 0 of the buffer is the image's top; the window's row 0 is its bottom.
        glDisable(GL_SCISSOR_TEST);
        // The destination runs from height down to 0, which flips the image: in a window 720 high,
        // buffer row 0 lands on GL's row 719, the top one. Target 0 is the window's own
        // framebuffer. The scissor test is switched off first because it clips blits too.
        glBlitNamedFramebuffer(m_buffer->Framebuffer(), 0, 0, 0, static_cast<GLint>(m_desc.mode.width),
                               static_cast<GLint>(m_desc.mode.height), 0, height, width, 0, GL_COLOR_BUFFER_BIT,
                               GL_NEAREST);
        return eglSwapBuffers(m_state->display, m_surface) == EGL_TRUE ? kGsOk : kGsErrDeviceRemoved;
    }
    GsResult GetBuffer(u32 index, IGsResource** out) override
    {
        // The buffer count only limits the index: every valid index gives the same texture.
        if (index >= m_desc.bufferCount || m_buffer == nullptr)
            return kGsErrInvalidCall;
        GiveReference(m_buffer, out);
        return kGsOk;
    }
    // Replaces the texture, so a caller has to fetch it again with GetBuffer; one fetched earlier
    // is no longer what Present shows. An unknown format keeps the present one. The window itself
    // is not touched.
    GsResult ResizeBuffers(u32 count, u32 width, u32 height, u32 format, u32 flags) override
    {
        m_desc.bufferCount = count;
        m_desc.mode.width = width;
        m_desc.mode.height = height;
        if (format != kGsFormatUnknown)
            m_desc.mode.format = format;
        m_desc.flags = flags;
        return MakeBuffer() ? kGsOk : kGsErrOutOfMemory;
    }
    // Changes the window, not the buffer: Present stretches the old size until ResizeBuffers is
    // called. SDL uses the display mode for fullscreen and the size for a normal window. The rate
    // is whole hertz by integer division, so 60000 / 1001 becomes 59.
    GsResult ResizeTarget(const SGsModeDesc& mode) override
    {
        if (m_surface == EGL_NO_SURFACE)
            return kGsOk;
        SDL_Window* window = static_cast<SDL_Window*>(m_desc.window);
        SDL_DisplayMode wanted{SDL_PIXELFORMAT_RGBA8888, static_cast<int>(mode.width), static_cast<int>(mode.height),
                               mode.refreshDenominator != 0 ? static_cast<int>(mode.refreshNumerator /
                                                                               mode.refreshDenominator)
                                                            : 0,
                               nullptr};
        SDL_SetWindowDisplayMode(window, &wanted);
        SDL_SetWindowSize(window, static_cast<int>(mode.width), static_cast<int>(mode.height));
        return kGsOk;
    }
    GsResult SetFullscreenState(bool fullscreen, IGsOutput*) override
    {
        if (m_surface == EGL_NO_SURFACE)
        {
            // With no window to switch, the state is only remembered, so GetFullscreenState
            // reports what was set.
            m_fullscreen = fullscreen;
            return kGsOk;
        }
        const int failed = SDL_SetWindowFullscreen(static_cast<SDL_Window*>(m_desc.window),
                                                   fullscreen ? SDL_WINDOW_FULLSCREEN : 0);
        // On failure the recorded state stays as it was, in step with the window.
        if (failed != 0)
            return kGsErrNotCurrentlyAvailable;
        m_fullscreen = fullscreen;
        return kGsOk;
    }
    GsResult GetFullscreenState(bool* fullscreen) override
    {
        *fullscreen = m_fullscreen;
        return kGsOk;
    }
    GsResult GetDesc(SGsSwapChainDesc* out) override
    {
        *out = m_desc;
        return kGsOk;
    }

private:
    bool MakeBuffer()
    {
        // The old texture is let go before the new one is made, so the chain does not hold two at
        // once. It also means a failure leaves no buffer at all.
        SafeRelease(&m_buffer);
        // One mip, one layer and one sample. It can be drawn to and also read by shaders.
        const SGsTexture2DDesc desc{m_desc.mode.width, m_desc.mode.height, 1, 1, m_desc.mode.format, 1,
                                    kGsUsageDefault, kGsBindRenderTarget | kGsBindShaderResource};
        m_buffer = MakeGlTexture(desc, nullptr);
        return m_buffer != nullptr;
    }

    SGsGlState* m_state;
    SGsSwapChainDesc m_desc;
    // Owned and destroyed by the chain; EGL_NO_SURFACE marks an offscreen chain.
    EGLSurface m_surface;
    CGlTexture* m_buffer = nullptr;
    bool m_fullscreen = false;
};

class CGlFactory : public TGsRefCounted<IGsFactory>
{
public:
    explicit CGlFactory(SGsGlState* state) : m_state(state) {}

    GsResult EnumAdapters(u32 index, IGsAdapter** out) override
    {
        *out = nullptr;
        // There is one adapter, and none when the display could not be opened; this is how a
        // caller learns of that failure, as CreateFactory itself succeeds.
        if (index > 0 || !m_state->ready)
            return kGsErrNotFound;
        *out = new CGlAdapter(m_state);
        return kGsOk;
    }
    GsResult CreateSwapChain(IGsDevice* device, const SGsSwapChainDesc& desc, IGsSwapChain** out) override
    {
        *out = nullptr;
        if (device == nullptr || desc.bufferCount == 0 || desc.mode.width == 0 || desc.mode.height == 0)
            return kGsErrInvalidArg;
        if (m_state->kind == EGsGlDisplayKind::Surfaceless)
        {
            *out = new CGlSwapChain(m_state, desc, EGL_NO_SURFACE);
            return kGsOk;
        }
        // Zero covers a null window as well as one that is not an X11 window.
        unsigned long native = NativeWindow(desc.window);
        if (native == 0)
            return kGsErrInvalidArg;
        // For X11 this call takes a pointer to the window id, not the id itself. The config must
        // be the one the context was made with, or the two might not work together.
        EGLSurface surface = eglCreatePlatformWindowSurface(m_state->display, m_state->config, &native, nullptr);
        if (surface == EGL_NO_SURFACE)
            return kGsErrInvalidCall;
        *out = new CGlSwapChain(m_state, desc, surface);
        return kGsOk;
    }
    GsResult MakeWindowAssociation(void*, u32) override
    {
        // The window's key handling belongs to the program: nothing switches it behind the program's back.
        return kGsOk;
    }

private:
    SGsGlState* m_state;
};
} // namespace

// Only records the settings. EGL and SDL are left alone until CreateFactory, which leaves room to
// call PreferSoftwareRasterizer in between.
CGsGlPlatform::CGsGlPlatform(EGsGlDisplayKind kind, std::vector<SGsModeDesc> offscreenModes)
    : m_state(new SGsGlState{})
{
    m_state->kind = kind;
    m_state->offscreenModes = std::move(offscreenModes);
}

CGsGlPlatform::~CGsGlPlatform()
{
    if (m_state->display != EGL_NO_DISPLAY)
    {
        // The context is released from this thread before it is destroyed, because EGL puts off
        // destroying a context that is still current.
        eglMakeCurrent(m_state->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        DropGlShareSource(m_state->context);
        if (m_state->context != EGL_NO_CONTEXT)
            eglDestroyContext(m_state->display, m_state->context);
        eglTerminate(m_state->display);
        eglReleaseThread();
    }
    // Outside the display check, because SDL's video can have been started even though no display
    // is open.
    ReleaseWindowSystem();
    delete m_state;
}

// Opens the display on the first call and tries again on later calls if that failed. When the
// display is already open but ReleaseWindowSystem has returned SDL's video, only the video is
// started again. The result is kGsOk in each case.
GsResult CGsGlPlatform::CreateFactory(IGsFactory** out)
{
    // The display is opened once; a display that cannot be opened leaves the factory without adapters.
    if (!m_state->ready && m_state->display == EGL_NO_DISPLAY)
        OpenDisplay(m_state);
    else if (m_state->ready && m_state->kind == EGsGlDisplayKind::WindowSystem && !m_state->videoStarted)
        m_state->videoStarted = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    *out = new CGlFactory(m_state);
    return kGsOk;
}

// Both pointers are cleared first, so they are null on the early errors. The adapter is required
// only for the adapter driver and only tested for null: the device always runs on the platform's
// one context.
GsResult CGsGlPlatform::CreateDevice(IGsAdapter* adapter, u32 driver, IGsDevice** device, u32* featureLevel,
                                     IGsContext** context)
{
    *device = nullptr;
    *context = nullptr;
    if (!m_state->ready)
        return kGsErrUnsupported;
    if (driver == kGsDriverAdapter && adapter == nullptr)
        return kGsErrInvalidArg;
    // A software device needs the display opened on the software rasterizer.
    if (driver == kGsDriverSoftware && !m_state->softwareRenderer)
        return kGsErrUnsupported;
    *featureLevel = m_state->version >= 45 ? kGsFeatureLevel11_0 : kGsFeatureLevel10_1;
    return MakeGlDevice(m_state, device, context);
}

void CGsGlPlatform::PreferSoftwareRasterizer(bool software)
{
    // Read only while the display is being opened, so a call after that has no effect on the
    // running driver.
    m_state->preferSoftware = software;
}

void CGsGlPlatform::ReleaseWindowSystem()
{
    // The flag makes a second call harmless: the video reference is returned once for each time it
    // was taken.
    if (m_state->videoStarted)
        CSysWindow::ReleaseVideo();
    m_state->videoStarted = false;
}

// The fractions are cut off toward zero, so 10.7 becomes 10. On failure the output array is left
// untouched.
bool CGsGlPlatform::GetWindowRect(void* window, i32 out[4])
{
    f32 rect[4];
    if (CSysWindow::GetRect(window, rect) == 0)
        return false;
    for (u32 i = 0; i < 4; ++i)
        out[i] = static_cast<i32>(rect[i]);
    return true;
}

bool CGsGlPlatform::IsBorderless(void* window)
{
    return !CSysWindow::IsBordered(window);
}

void CGsGlPlatform::SetBorderless(void* window, bool borderless)
{
    CSysWindow::SetBordered(window, !borderless);
}

void CGsGlPlatform::PlaceWindow(void* window, i32 left, i32 top, u32 width, u32 height)
{
    CSysWindow::SetClientPosition(window, left, top);
    CSysWindow::SetClientSize(window, width, height);
}

void CGsGlPlatform::SetClientSize(void* window, u32 width, u32 height)
{
    CSysWindow::SetClientSize(window, width, height);
}

// Gives the number that the outputs report as their monitor: display 0 is 1, and the single
// offscreen output is also 1.
u64 CGsGlPlatform::MonitorFromRect(const i32 rect[4])
{
    if (m_state->kind == EGsGlDisplayKind::Surfaceless)
        return 1;
    return static_cast<u64>(CSysWindow::FindNearestDisplay(rect) + 1);
}

IGsPlatform* GetDefaultGraphicsPlatform()
{
    // Never destroyed: the driver's own teardown at exit must not run after ours.
    static CGsGlPlatform* platform = new CGsGlPlatform(EGsGlDisplayKind::WindowSystem);
    return platform;
}

// EGL refuses a context that is current on another thread, so that thread must call
// UnbindContextFromThisThread first. Binding the recorded surface lets the next Present go on
// without switching.
bool CGsGlPlatform::BindContextToThisThread()
{
    if (m_state == nullptr || !m_state->ready)
        return false;
    return eglMakeCurrent(m_state->display, m_state->surface, m_state->surface, m_state->context) == EGL_TRUE;
}

// The recorded surface is kept on purpose, so that the next bind, on whichever thread, picks up
// the same window.
void CGsGlPlatform::UnbindContextFromThisThread()
{
    if (m_state != nullptr && m_state->ready)
        eglMakeCurrent(m_state->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}
} // namespace NZyrEngine
