#pragma once

#include "gs/platform/gs_api.h"

#include <vector>

namespace NZyrEngine
{
// Where the OpenGL device runs: on the window system of the program's SDL windows (X11), or without any
// window system for offscreen work (one output that lists the given modes, no swap chains).
enum class EGsGlDisplayKind : u32
{
    WindowSystem = 0,
    Surfaceless = 1,
};

struct SGsGlState;

// The device interface over OpenGL 4.5 core through EGL. Start-up opens the EGL display and makes a context
// without a surface, before any window exists; a swap chain attaches a window's surface to that context and
// presents by copying buffer 0 (a texture of ours) into it and swapping with the interval. Clip control gives
// the upper-left origin and the [0, 1] depth range of the interface, so texture row 0 is the image's top; each
// stage is a separable program in one pipeline object. Outputs are the SDL displays. A display that cannot be
// opened leaves the factory without adapters. Main thread only: the context is current there.
class CGsGlPlatform : public IGsPlatform, public IGsWindowHost
{
public:
    explicit CGsGlPlatform(EGsGlDisplayKind kind, std::vector<SGsModeDesc> offscreenModes = {});
    ~CGsGlPlatform() override;
    CGsGlPlatform(const CGsGlPlatform&) = delete;
    CGsGlPlatform& operator=(const CGsGlPlatform&) = delete;

    // IGsPlatform
    GsResult CreateFactory(IGsFactory** out) override;
    GsResult CreateDevice(IGsAdapter* adapter, u32 driver, IGsDevice** device, u32* featureLevel,
                          IGsContext** context) override;
    IGsWindowHost* GetWindowHost() override { return this; }
    // Before the display is opened: the driver is asked for its software rasterizer (Mesa's llvmpipe).
    void PreferSoftwareRasterizer(bool software) override;
    // Returns the reference on SDL's video subsystem; the EGL display stays open for the next start.
    void ReleaseWindowSystem() override;

    // IGsWindowHost, over the SDL window functions.
    bool GetWindowRect(void* window, i32 out[4]) override;
    bool IsBorderless(void* window) override;
    void SetBorderless(void* window, bool borderless) override;
    void PlaceWindow(void* window, i32 left, i32 top, u32 width, u32 height) override;
    void SetClientSize(void* window, u32 width, u32 height) override;
    u64 MonitorFromRect(const i32 rect[4]) override;

    // Reads a texture made by this device back as rows of RGBA8 (sRGB textures as their stored bytes; RGBA16F as
    // halves), top row first; false for other resources.
    static bool ReadTexture(IGsResource* resource, std::vector<u8>* out);
    // Reads mip 0 of a colour texture made by this device as RGBA floats, top row first; false for others.
    static bool ReadTextureFloats(IGsResource* resource, std::vector<f32>* out);

    SGsGlState* State() { return m_state; }

    // Makes the device's context current on the calling thread (with the window surface it last used); false
    // while another thread holds it. For handing the context between threads under the context lock.
    bool BindContextToThisThread();
    // Lets the calling thread go of the context.
    void UnbindContextFromThisThread();

private:
    SGsGlState* m_state;
};

// The platform graphics start-up uses by default: OpenGL on the window system (made on first use).
IGsPlatform* GetDefaultGraphicsPlatform();
} // namespace NZyrEngine
