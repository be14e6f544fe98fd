// Prepared draws submitted through SubmitDraw on OpenGL against a raw GL loop of the same binds and draws: frames
// of 10,000 small triangles alternating between two vertex buffers, on a 64 × 64 offscreen target.
#include "gs/draw_submission.h"
#include "gs/gpu_buffer.h"
#include "gs/graphics_system.h"
#include "gs/platform/gl_device.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/platform/testing/test_shaders.h"

// Measures what SubmitDraw adds per draw over the GL calls it stands against. Both benchmarks
// start the same setup, do all preparation before the timed loop, then issue a frame of draws and
// wait for the GPU once per frame. The engine side prepares one input assembly per vertex buffer
// and picks between them; the raw side rebinds the buffer on a single vertex array. Stop must
// follow Start even when it fails. The macro has to precede glcorearb.h, which declares prototypes
// only when it is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <GL/glcorearb.h>
#include <benchmark/benchmark.h>

#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kDrawsPerFrame = 10000;

constexpr const char* kPositionVertex = R"(#version 450
layout(location = 0) in vec2 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = vec4(position, 0.0, 1.0); }
)";

// Created on first use and kept until the process ends, so both benchmarks can start and stop the
// graphics system on it.
CGsGlPlatform* SubmitBenchPlatform()
{
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// Two triangles' vertex buffers, the shaders and a bound 64 × 64 target on the started device.
struct SSubmitSetup
{
    IGsResource* target = nullptr;
    IGsView* view = nullptr;
    SGVertexShaderObject vertex{};
    IGsShader* pixel = nullptr;
    CGBuffer buffers[2];
    std::vector<u8> vertexBlob = WriteTestBlob(0, "position_vs", kPositionVertex, {{"POSITION", 0, 0}});
    std::vector<u8> pixelBlob = WriteTestBlob(4, "red_ps", kRedPixel);

    bool Start()
    {
        SetGraphicsPlatform(SubmitBenchPlatform());
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        if (InitGraphicsSystem() != kOk)
            return false;
        // Three vertices of two floats each, 24 bytes per triangle. RawGlSubmits repeats the same
        // numbers, so both sides rasterise the same pixels.
        const f32 triangles[2][6] = {{-0.1f, -0.1f, 0.1f, -0.1f, 0.0f, 0.1f}, {0.2f, 0.2f, 0.4f, 0.2f, 0.3f, 0.4f}};
        for (u32 i = 0; i < 2; ++i)
            buffers[i].CreateVertexBuffer(sizeof(triangles[i]), 0, 0, triangles[i], "triangle");
        const SGsTexture2DDesc desc{64, 64, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault, kGsBindRenderTarget};
        // Evaluation stops at the first failure, leaving the later members null.
        return buffers[1].buffer != nullptr && gContext.device->CreateTexture2D(desc, nullptr, &target) == kGsOk &&
               gContext.device->CreateRenderTargetView(target, &view) == kGsOk &&
               CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex) == kOk &&
               CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &pixel) == kOk;
    }
    // Buffers, shaders, view and target are released while the device still exists; the platform
    // is detached after the shutdown.
    void Stop()
    {
        for (CGBuffer& buffer : buffers)
            buffer.Release();
        SafeRelease(&vertex.data);
        SafeRelease(&pixel);
        SafeRelease(&view);
        SafeRelease(&target);
        (void)ShutdownGraphicsSystem();
        SetGraphicsPlatform(nullptr);
    }
};

void SubmitDraws(benchmark::State& state)
{
    SSubmitSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no offscreen GL device");
        setup.Stop();
        return;
    }
    SGInputAssembly assemblies[2];
    for (u32 i = 0; i < 2; ++i)
    {
        CGVertexInput input;
        // One position element of two floats, matching the vec2 at location 0 in the shader.
        input.layout.AddElement(kVertexPosition, kVertexFormatFloat, 2, 0, 0, 0);
        input.streams[0] = setup.buffers[i].buffer;
        input.counts[0] = 3;
        // The vertex shader is passed in because an input layout has to match the shader's inputs.
        // Preparing here keeps the layout work out of the timed loop.
        if (PrepareInputAssembly(&assemblies[i], input, nullptr, 4, false, setup.vertex, 1) != kOk)
        {
            state.SkipWithError("no input layout");
            setup.Stop();
            return;
        }
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    raw->SetRenderTarget(setup.view);
    raw->SetViewport(0, 0, 64, 64, 0.0f, 1.0f);
    raw->SetVertexShader(&setup.vertex);
    raw->SetPixelShader(setup.pixel);
    for (auto _ : state)
    {
        // i & 1 switches assembly on each draw, also across frames, since a frame ends on index 1
        // and the next begins on 0. No two neighbouring draws share a vertex buffer, so the bind
        // cannot be skipped as redundant.
        for (u32 i = 0; i < kDrawsPerFrame; ++i)
            SubmitDraw(assemblies[i & 1], raw, SGDrawCall{}, 0);
        // Waiting inside the loop makes a frame's time include the GPU's work and stops frames
        // from piling up.
        glFinish();
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kDrawsPerFrame);
    setup.Stop();
}
BENCHMARK(SubmitDraws)->UseRealTime()->Unit(benchmark::kMillisecond);

void RawGlSubmits(benchmark::State& state)
{
    SSubmitSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no offscreen GL device");
        setup.Stop();
        return;
    }
    // The same programs, pipeline, vertex format, buffers and framebuffer, made and bound by hand.
    const GLuint vertex = glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &kPositionVertex);
    const GLuint pixel = glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &kRedPixel);
    GLuint pipeline = 0;
    GLuint vertexArray = 0;
    GLuint framebuffer = 0;
    GLuint texture = 0;
    GLuint buffers[2] = {};
    const f32 triangles[2][6] = {{-0.1f, -0.1f, 0.1f, -0.1f, 0.0f, 0.1f}, {0.2f, 0.2f, 0.4f, 0.2f, 0.3f, 0.4f}};
    glCreateBuffers(2, buffers);
    for (u32 i = 0; i < 2; ++i)
        glNamedBufferData(buffers[i], sizeof(triangles[i]), triangles[i], GL_STATIC_DRAW);
    glCreateProgramPipelines(1, &pipeline);
    glUseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, vertex);
    glUseProgramStages(pipeline, GL_FRAGMENT_SHADER_BIT, pixel);
    glCreateVertexArrays(1, &vertexArray);
    // The attribute's format is stored in the vertex array apart from the buffer it reads, so the
    // loop has to change only the buffer at binding 0.
    glEnableVertexArrayAttrib(vertexArray, 0);
    glVertexArrayAttribFormat(vertexArray, 0, 2, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribBinding(vertexArray, 0, 0);
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, GL_RGBA8, 64, 64);
    glCreateFramebuffers(1, &framebuffer);
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, 64, 64);
    for (auto _ : state)
    {
        for (u32 i = 0; i < kDrawsPerFrame; ++i)
        {
            // A current program would override the bound pipeline, so it is cleared first.
            glUseProgram(0);
            glBindProgramPipeline(pipeline);
            // The stride of 8 bytes is two 4-byte floats, with the first vertex at offset 0.
            glVertexArrayVertexBuffer(vertexArray, 0, buffers[i & 1], 0, 8);
            glBindVertexArray(vertexArray);
            // Draws one instance from base 0, the same result as glDrawArrays but through the
            // general instanced call.
            glDrawArraysInstancedBaseInstance(GL_TRIANGLES, 0, 3, 1, 0);
        }
        glFinish();
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kDrawsPerFrame);
    // The objects are deleted before Stop, while the context that owns them is still there.
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
    glDeleteVertexArrays(1, &vertexArray);
    glDeleteProgramPipelines(1, &pipeline);
    glDeleteBuffers(2, buffers);
    glDeleteProgram(vertex);
    glDeleteProgram(pixel);
    setup.Stop();
}
BENCHMARK(RawGlSubmits)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace
