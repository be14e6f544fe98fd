// OpenGL through the raw interface against raw GL loops of the same calls: draws without vertex input on a
// 64 × 64 offscreen target, a frame's write-discard map of a 64 KiB buffer, and (with an X display) a
// 1920 × 1080 window cleared and presented against a raw clear, blit and swap.
#include "gs/display.h"
#include "gs/gpu_buffer.h"
#include "gs/graphics_system.h"
#include "gs/platform/gl_device.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/platform/testing/test_shaders.h"
#include "gs/raw_interface.h"
#include "os/sys_window.h"

// Compares the engine's raw interface with hand-written GL doing the same work, so the gap between
// the two timings is the cost of the interface. Each benchmark builds its own setup object, calls
// Start, runs its timed loop and calls Stop, which also runs when Start fails. The raw GL
// benchmarks start the engine too, because its device gives them the current context that their gl
// calls need. The macro has to come before glcorearb.h, which declares the function prototypes
// only when it is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <GL/glcorearb.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// Both sides wait for the GPU every so many draws.
constexpr u64 kDrawsPerFinish = 1024;

// The platform is built on the first call and never deleted, so it outlives each setup that points
// the graphics system at it. Stop only detaches it, and the next Start uses the same object again.
CGsGlPlatform* Offscreen()
{
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// The device started on the offscreen platform with a 64 × 64 target bound and the two shaders set.
struct SDrawSetup
{
    IGsResource* target = nullptr;
    IGsView* view = nullptr;
    SGVertexShaderObject vertex{};
    IGsShader* pixel = nullptr;
    std::vector<u8> vertexBlob = WriteTestBlob(0, "bench_vs", kFullscreenTriangleVertex);
    std::vector<u8> pixelBlob = WriteTestBlob(4, "bench_ps", kRedPixel);

    // The checks are chained with &&, so the first failure skips the remaining creations and their
    // members keep their null initial values. Callers run Stop after a false return as well.
    bool Start()
    {
        // The platform and the memory size (4ull << 20 is 4,194,304) are set before
        // InitGraphicsSystem, which starts the device with them.
        SetGraphicsPlatform(Offscreen());
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        if (InitGraphicsSystem() != kOk)
            return false;
        const SGsTexture2DDesc desc{64, 64, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault, kGsBindRenderTarget};
        return gContext.device->CreateTexture2D(desc, nullptr, &target) == kGsOk &&
               gContext.device->CreateRenderTargetView(target, &view) == kGsOk &&
               CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex) == kOk &&
               CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &pixel) == kOk;
    }
    // Objects go before the device that made them, and the view goes before the texture it looks
    // at. The platform is detached last, after the shutdown has finished with it.
    void Stop()
    {
        SafeRelease(&vertex.data);
        SafeRelease(&pixel);
        SafeRelease(&view);
        SafeRelease(&target);
        (void)ShutdownGraphicsSystem();
        SetGraphicsPlatform(nullptr);
    }
};

void RawInterfaceDraws(benchmark::State& state)
{
    SDrawSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no offscreen GL device");
        setup.Stop();
        return;
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    // All state is set once before the loop, so an iteration times just the interface's Draw and
    // the periodic wait.
    raw->SetRenderTarget(setup.view);
    raw->SetViewport(0, 0, 64, 64, 0.0f, 1.0f);
    raw->SetVertexShader(&setup.vertex);
    raw->SetPixelShader(setup.pixel);
    raw->SetPrimitiveTopology(kTopologyTriangleList);
    u64 n = 0;
    for (auto _ : state)
    {
        raw->Draw(3);
        // The counter is raised before the test, so the first wait comes after draw 1024 and not
        // after the first one. The waits bound the queue of pending draws and bring the GPU's work
        // into the measured time.
        if (++n % kDrawsPerFinish == 0)
            glFinish();
    }
    // Drains the draws left since the last wait: 3000 iterations wait at 1024 and 2048 and leave
    // 952. The timer has already stopped when the loop ends, so this wait is not measured.
    glFinish();
    state.SetItemsProcessed(static_cast<i64>(state.iterations()));
    setup.Stop();
}
// Wall time is used because waiting for the GPU, or work on driver threads, would not show up in
// this thread's CPU time.
BENCHMARK(RawInterfaceDraws)->UseRealTime();

void RawGlDraws(benchmark::State& state)
{
    SDrawSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no offscreen GL device");
        setup.Stop();
        return;
    }
    // The same programs, pipeline, vertex array and framebuffer, made and bound by hand.
    const GLuint vertex = glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &kFullscreenTriangleVertex);
    const GLuint pixel = glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &kRedPixel);
    GLuint pipeline = 0;
    GLuint vertexArray = 0;
    GLuint framebuffer = 0;
    GLuint texture = 0;
    glCreateProgramPipelines(1, &pipeline);
    // glCreateShaderProgramv returns separable programs, which is what lets a pipeline object
    // combine one program per stage.
    glUseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, vertex);
    glUseProgramStages(pipeline, GL_FRAGMENT_SHADER_BIT, pixel);
    // The vertex array stays empty, since the shader takes no attributes, but a core profile still
    // refuses to draw without one bound.
    glCreateVertexArrays(1, &vertexArray);
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, GL_RGBA8, 64, 64);
    glCreateFramebuffers(1, &framebuffer);
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, 64, 64);
    u64 n = 0;
    for (auto _ : state)
    {
        // A program set with glUseProgram takes precedence over a bound pipeline, so it must be
        // zero for the pipeline to take effect. The binds are repeated for each draw so that their
        // cost is part of the comparison.
        glUseProgram(0);
        glBindProgramPipeline(pipeline);
        glBindVertexArray(vertexArray);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        if (++n % kDrawsPerFinish == 0)
            glFinish();
    }
    glFinish();
    state.SetItemsProcessed(static_cast<i64>(state.iterations()));
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
    glDeleteVertexArrays(1, &vertexArray);
    glDeleteProgramPipelines(1, &pipeline);
    glDeleteProgram(vertex);
    glDeleteProgram(pixel);
    setup.Stop();
}
BENCHMARK(RawGlDraws)->UseRealTime();

// A frame's constant data: a 64 KiB dynamic buffer mapped with discard, written whole and unmapped.
constexpr u32 kFrameBytes = 64 * 1024;

void BufferMapDiscardWrite(benchmark::State& state)
{
    SDrawSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no offscreen GL device");
        setup.Stop();
        return;
    }
    {
        // The enclosing block ends the buffer's life before Stop shuts down the device it was
        // created on.
        CGBuffer buffer;
        buffer.CreateVertexBuffer(kFrameBytes, 1, 0, nullptr, "frame data");
        u8 value = 0;
        for (auto _ : state)
        {
            // Discarding gives up the old contents, so the driver can hand out fresh storage
            // instead of waiting for the GPU. That is why the whole buffer has to be rewritten
            // after each map.
            void* bytes = buffer.MapDiscard();
            if (bytes != nullptr)
                std::memset(bytes, ++value, kFrameBytes);
            buffer.Unmap();
        }
        glFinish();
        // The iteration count is widened to 64 bits before multiplying: 100,000 iterations make
        // 6,553,600,000 bytes, too many for 32 bits.
        state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kFrameBytes);
    }
    setup.Stop();
}
BENCHMARK(BufferMapDiscardWrite)->UseRealTime();

void RawGlMapDiscardWrite(benchmark::State& state)
{
    SDrawSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no offscreen GL device");
        setup.Stop();
        return;
    }
    GLuint buffer = 0;
    glCreateBuffers(1, &buffer);
    glNamedBufferData(buffer, kFrameBytes, nullptr, GL_DYNAMIC_DRAW);
    u8 value = 0;
    for (auto _ : state)
    {
        // GL_MAP_INVALIDATE_BUFFER_BIT is GL's form of a discard map: the previous contents become
        // undefined and the driver need not synchronise on them.
        void* bytes =
            glMapNamedBufferRange(buffer, 0, kFrameBytes, GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
        if (bytes != nullptr)
            std::memset(bytes, ++value, kFrameBytes);
        glUnmapNamedBuffer(buffer);
    }
    glFinish();
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kFrameBytes);
    glDeleteBuffers(1, &buffer);
    setup.Stop();
}
BENCHMARK(RawGlMapDiscardWrite)->UseRealTime();

// A 1920 × 1080 window on the X display with a display made for it; null without a display.
struct SWindowSetup
{
    WindowHandle window = nullptr;
    CGDisplay display;

    bool Start()
    {
        // Tested before anything else, so without an X display neither the platform nor the device
        // is touched.
        if (std::getenv("DISPLAY") == nullptr)
            return false;
        SetGraphicsPlatform(GetDefaultGraphicsPlatform());
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        // Vertical sync is turned off before the display is made; otherwise the benchmark would
        // measure the monitor's refresh rate.
        GetRenderSettings().vsync = 0;
        if (InitGraphicsSystem() != kOk)
            return false;
        const f32 rect[4] = {0, 0, 1920, 1080};
        window = CSysWindow::Create("gs bench", rect, false);
        return window != nullptr &&
               display.Create(window, CSymbol64(), 1920, 1080, kDisplayWindowed) == kOk;
    }
    // The display goes first because it presents to the window, then the window, then the device.
    void Stop()
    {
        (void)display.Release();
        CSysWindow::Destroy(window);
        (void)ShutdownGraphicsSystem();
        SetGraphicsPlatform(nullptr);
    }
};

void DisplayClearAndPresent1080p(benchmark::State& state)
{
    SWindowSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no X display");
        setup.Stop();
        return;
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    for (auto _ : state)
    {
        raw->ClearRenderTargetView(setup.display.mainView, 0.1f, 0.2f, 0.3f, 1.0f);
        setup.display.Present(0);
    }
    setup.Stop();
}
BENCHMARK(DisplayClearAndPresent1080p)->UseRealTime();

void RawGlClearBlitSwap1080p(benchmark::State& state)
{
    SWindowSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no X display");
        setup.Stop();
        return;
    }
    // One present makes the window's surface current; the loop then does by hand what a present does.
    setup.display.Present(0);
    // Both queries return what is current on this thread, so they are valid only after the present
    // above.
    const EGLDisplay eglDisplay = eglGetCurrentDisplay();
    const EGLSurface surface = eglGetCurrentSurface(EGL_DRAW);
    // Applies to the current draw surface; with interval 0 a swap does not wait for the vertical
    // retrace.
    eglSwapInterval(eglDisplay, 0);
    GLuint texture = 0;
    GLuint framebuffer = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, GL_RGBA8, 1920, 1080);
    glCreateFramebuffers(1, &framebuffer);
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture, 0);
    const GLfloat colour[4] = {0.1f, 0.2f, 0.3f, 1.0f};
    for (auto _ : state)
    {
        glClearNamedFramebufferfv(framebuffer, GL_COLOR, 0, colour);
        // Framebuffer 0 is the window. The destination's y range runs from 1080 down to 0, which
        // flips the image: source row 0 lands in window row 1079. Both sizes are equal, so nearest
        // filtering copies pixel for pixel.
        glBlitNamedFramebuffer(framebuffer, 0, 0, 0, 1920, 1080, 0, 1080, 1920, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        eglSwapBuffers(eglDisplay, surface);
    }
    // The GL objects are deleted while the context is still current, before Stop takes down the
    // display and the device.
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
    setup.Stop();
}
BENCHMARK(RawGlClearBlitSwap1080p)->UseRealTime();
} // namespace
