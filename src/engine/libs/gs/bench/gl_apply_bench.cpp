// Draw bindings applied on OpenGL against a raw GL loop making the same state changes: frames of 10,000 small
// triangles drawn by two bindings that differ in pixel shader, texture and sampler. The argument is the share of
// draws whose state repeats the previous draw's (0, 50 or 100 %): the raw loop sets every draw's state all the same,
// Apply sends only what changed.
#include "gs/draw_binding.h"
#include "gs/graphics_resource_install.h"
#include "gs/gpu_textures.h"
#include "gs/graphics_system.h"
#include "gs/material.h"
#include "gs/platform/gl_device.h"
#include "gs/render_target_pool.h"
#include "gs/tests/asset_table.h"
#include "os/asset_selection.h"
#include "resource/factory_registry.h"

// Must be defined before glcorearb.h is included, since it makes that header declare the GL
// functions and not just their pointer types.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <GL/glcorearb.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kDrawsPerFrame = 10000;

// Both benchmarks compile this source. The gl_PerVertex block is redeclared because the stage is
// linked as a separable program.
constexpr const char* kVertexGlsl = R"(#version 450
layout(location = 0) in vec2 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = vec4(position, 0.0, 1.0); }
)";
// Two pixel shaders sampling texture slot 0 (GL binding 0), tinted differently.
std::string PixelGlsl(const char* tint)
{
    // The literal stops just after the multiplication sign, so the tint becomes its right operand
    // and the last piece closes the statement and main.
    return std::string(R"(#version 450
layout(binding = 0) uniform sampler2D image;
layout(location = 0) out vec4 colour;
void main() { colour = texture(image, vec2(0.5)) * )") +
           tint + "; }\n";
}
const std::string kPixelGlsl[2] = {PixelGlsl("vec4(1.0, 0.0, 0.0, 1.0)"), PixelGlsl("vec4(0.0, 1.0, 0.0, 1.0)")};
// Each name is hashed twice, to register the texture in the pool and to name the shader input, and
// the two hashes must agree for the input to find its texture.
const char* const kTextureNames[2] = {"k_bench_a", "k_bench_b"};

// Created on first use and never deleted, so every benchmark run shares one platform object.
CGsGlPlatform* ApplyBenchPlatform()
{
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// The binding a draw uses: 0 and 1 alternate, in runs of one (0 % repeated), two (50 %) or forever (100 %).
u32 BindingOf(u32 draw, i64 repeatedPercent)
{
    // At 50, draws 0 to 7 use bindings 0, 0, 1, 1, 0, 0, 1, 1, so every second draw repeats the
    // one before it. At 0 they use 0, 1, 0, 1. Values between these steps act as the lower one: 75
    // behaves as 50.
    return repeatedPercent >= 100 ? 0 : repeatedPercent >= 50 ? (draw >> 1) & 1 : draw & 1;
}

// The started device with the two materials' assets, a pool naming the two textures, a bound 64 × 64 target and a
// triangle's vertex buffer.
struct SApplySetup
{
    std::unique_ptr<CFactoryRegistry> registry = std::make_unique<CFactoryRegistry>();
    CFactoryRegistry* previousRegistry = nullptr;
    SAssetSelection previousSelection;
    CTestAssetTable table;
    CGRenderTargetPool pool;
    IGsView* textures[2] = {};
    IGsResource* target = nullptr;
    IGsView* view = nullptr;
    CGBuffer triangle;
    CGMaterial materials[2];
    CGDrawBinding bindings[2];
    // Set only once the graphics system has started, so that Stop does not shut down one that
    // failed to.
    bool started = false;

    // May return false at any step with the earlier ones still in effect, so the caller must call
    // Stop after a failure too. The order matters: textures are registered and material assets
    // added before the materials load, and the materials load before the bindings are prepared.
    bool Start()
    {
        previousRegistry = GetFactoryRegistry();
        SetFactoryRegistry(registry.get());
        InstallGraphicsResourceClasses();
        previousSelection = GetCurrentAssetSelection();
        SetCurrentAssetSelection({nullptr, &table});
        SetGraphicsPlatform(ApplyBenchPlatform());
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        if (InitGraphicsSystem() != kOk)
            return false;
        started = true;
        SetCurrentRenderTargetPool(&pool);
        for (u32 i = 0; i < 2; ++i)
        {
            const u32 texel = i == 0 ? 0xFF4080C0u : 0xFFC08040u;
            const std::vector<u32> texels(16, texel);
            u64 size = 0;
            CreateTexture2D(&textures[i], 4, 4, &size, kEngineFormatR8G8B8A8Unorm, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                            texels.data());
            if (textures[i] == nullptr)
                return false;
            // The pool receives the address of the member pointer, not the view itself, so the
            // setup must stay in place while the pool is in use.
            pool.RegisterTexture(CSymbol64(CSymbol64::HashString(kTextureNames[i])), &textures[i]);
            AddMaterial(i);
        }
        // The triangle is 0.2 wide in a clip range of 2, about 6.4 pixels of the 64, which keeps
        // pixel work small beside the cost of changing state.
        const f32 vertices[6] = {-0.1f, -0.1f, 0.1f, -0.1f, 0.0f, 0.1f};
        triangle.CreateVertexBuffer(sizeof vertices, 0, 0, vertices, "triangle");
        const SGsTexture2DDesc desc{64, 64, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault, kGsBindRenderTarget};
        // The checks run left to right: the view is created from the target, so the target has to
        // exist first. Failure to create the vertex buffer is also caught here, by its null
        // pointer.
        if (triangle.buffer == nullptr || gContext.device->CreateTexture2D(desc, nullptr, &target) != kGsOk ||
            gContext.device->CreateRenderTargetView(target, &view) != kGsOk)
            return false;
        for (u32 i = 0; i < 2; ++i)
        {
            if (materials[i].LoadAndActivate(AssetSym(i == 0 ? "materials/a" : "materials/b")) != kOk)
                return false;
            CGDrawPacket packet;
            packet.material = &materials[i];
            // Key 0 is the one permutation that AddMaterial writes.
            packet.shaderSet = materials[i].FindPermutation(0);
            packet.inputs[0].layout.Clear();
            packet.inputs[0].layout.AddElement(kVertexPosition, kVertexFormatFloat, 2, 0, 0, 0);
            packet.inputs[0].streams[0] = triangle.buffer;
            packet.inputs[0].counts[0] = 3;
            // Prepared once here, before any timing, so the measured loop contains only Apply.
            if (bindings[i].Prepare(packet) != kOk)
                return false;
        }
        // Target, viewport and fixed states are set once for all frames, so what differs between
        // draws is what the two bindings hold.
        CGRawInterface* raw = GetDefaultRawInterface();
        raw->BeginFrame(nullptr, false);
        raw->SetRenderTarget(view);
        raw->SetViewport(0, 0, 64, 64, 0.0f, 1.0f);
        raw->SetRasterizerState(2, 0);
        raw->SetBlendState(0);
        raw->SetDepthStencilState(0);
        return true;
    }
    // Shader set i: the shared vertex stage and pixel stage i reading its pool texture through an inline sampler
    // (wrap for 0, clamp for 1); material i's permutation 0.
    void AddMaterial(u32 i)
    {
        SGfxShaderSet set;
        set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "bench_vs", kVertexGlsl, {{"POSITION", 0, 0}}, {});
        set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "bench_ps", kPixelGlsl[i], {}, {{1, 0, 0}});
        // Both sets share the vertex hash because they share the vertex source; the pixel hashes
        // are 0x72 and 0x73, as their sources differ.
        set.hashes[0] = 0x71;
        set.hashes[4] = 0x72 + i;
        SGfxShaderInput input;
        // Has to be the hash under which Start registers texture i in the pool.
        input.inputName = CSymbol64::HashString(kTextureNames[i]);
        input.textureAsset = CSymbol64::kEmpty;
        input.engineResource = 1;
        set.inputs[4].push_back(input);
        CGfxByteWriter sampler;
        const u32 address = i == 0 ? 0 : 2;
        sampler.U64(0).U32(address).U32(address).U32(address).U8(0).U8(12).U8(1).U8(0).F32(0.0f).U8(1).U8(1).U8(0).U8(0);
        set.samplers[4].push_back(sampler.bytes);
        CGfxBytes primary, gpu;
        WriteShaderSet(set, &primary, &gpu);
        const std::string setName = std::string("sets/") + (i == 0 ? "a" : "b");
        table.Add(CGShaderSetResource::kTypeSymbol, AssetSym(setName.c_str()), primary, gpu);
        SGfxMaterial material;
        // The material refers to its shader set by the hash of the same name the set was added
        // under. The bytes in primary are reused for the material, so the set must be added to the
        // table first.
        material.permutations = {{0, CSymbol64::HashString(setName.c_str())}};
        WriteMaterial(material, &primary);
        table.Add(CGMaterialResource::kTypeSymbol, AssetSym(i == 0 ? "materials/a" : "materials/b"), primary);
    }
    // Undoes Start, including one that failed halfway. There is no destructor to do it, so each
    // path out of a benchmark has to call it. Bindings, materials, textures, buffer and target are
    // released while the graphics system is still running, and the previous registry is put back
    // before the setup's own is destroyed.
    void Stop()
    {
        for (u32 i = 0; i < 2; ++i)
        {
            (void)bindings[i].Release();
            (void)materials[i].DeactivateAndUnload();
            SafeRelease(&textures[i]);
        }
        triangle.Release();
        SafeRelease(&view);
        SafeRelease(&target);
        // The global pointer is cleared before the pool's targets are destroyed, so nothing can
        // reach the pool through it afterwards.
        SetCurrentRenderTargetPool(nullptr);
        pool.DestroyTargets();
        table.ReleaseAll();
        if (started)
            (void)ShutdownGraphicsSystem();
        SetGraphicsPlatform(nullptr);
        SetCurrentAssetSelection(previousSelection);
        UninstallGraphicsResourceClasses();
        SetFactoryRegistry(previousRegistry);
    }
};

void ApplyBindings(benchmark::State& state)
{
    SApplySetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no offscreen GL device or the bindings did not prepare");
        setup.Stop();
        return;
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    const i64 repeated = state.range(0);
    for (auto _ : state)
    {
        // At 0 % each draw switches binding, at 50 % every second one does, and at 100 % binding 0
        // is applied 10,000 times in a row.
        for (u32 i = 0; i < kDrawsPerFrame; ++i)
            setup.bindings[BindingOf(i, repeated)].Apply(raw, 0, 0);
        // Waits until the GL has finished the frame, so the time covers executing the draws and
        // not only submitting them.
        glFinish();
    }
    // One item is one draw, so the reported item rate is draws per second and can be compared
    // between the two benchmarks.
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kDrawsPerFrame);
    setup.Stop();
}
// Wall-clock time is used because time spent waiting in glFinish, or on a driver's own threads,
// would not show in this thread's CPU time.
BENCHMARK(ApplyBindings)->Arg(0)->Arg(50)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void RawGlStateAndDraws(benchmark::State& state)
{
    // Started here as well because the GL calls below need a current context, which nothing else
    // in this function creates.
    SApplySetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no offscreen GL device");
        setup.Stop();
        return;
    }
    // The same programs, textures, samplers, vertex format, buffer and framebuffer, made and bound by hand.
    const GLuint vertex = glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &kVertexGlsl);
    // Each pipeline pairs the shared vertex program with one pixel program, so the loop switches
    // shaders with a single bind. Programs from glCreateShaderProgramv are separable, as
    // glUseProgramStages requires.
    GLuint pipelines[2] = {};
    GLuint pixels[2] = {};
    GLuint textures[2] = {};
    GLuint samplers[2] = {};
    glCreateProgramPipelines(2, pipelines);
    glCreateTextures(GL_TEXTURE_2D, 2, textures);
    glCreateSamplers(2, samplers);
    for (u32 i = 0; i < 2; ++i)
    {
        const char* source = kPixelGlsl[i].c_str();
        pixels[i] = glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &source);
        glUseProgramStages(pipelines[i], GL_VERTEX_SHADER_BIT, vertex);
        glUseProgramStages(pipelines[i], GL_FRAGMENT_SHADER_BIT, pixels[i]);
        // The same texels as in Start. On a little-endian machine 0xFF4080C0 is uploaded as red
        // C0, green 80, blue 40, alpha FF.
        const std::vector<u32> texels(16, i == 0 ? 0xFF4080C0u : 0xFFC08040u);
        glTextureStorage2D(textures[i], 1, GL_RGBA8, 4, 4);
        glTextureSubImage2D(textures[i], 0, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        const GLint wrap = i == 0 ? GL_REPEAT : GL_CLAMP_TO_EDGE;
        glSamplerParameteri(samplers[i], GL_TEXTURE_WRAP_S, wrap);
        glSamplerParameteri(samplers[i], GL_TEXTURE_WRAP_T, wrap);
        glSamplerParameteri(samplers[i], GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glSamplerParameteri(samplers[i], GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }
    GLuint vertexArray = 0;
    GLuint buffer = 0;
    GLuint framebuffer = 0;
    GLuint target = 0;
    const f32 vertices[6] = {-0.1f, -0.1f, 0.1f, -0.1f, 0.0f, 0.1f};
    glCreateBuffers(1, &buffer);
    glNamedBufferData(buffer, sizeof vertices, vertices, GL_STATIC_DRAW);
    glCreateVertexArrays(1, &vertexArray);
    glEnableVertexArrayAttrib(vertexArray, 0);
    glVertexArrayAttribFormat(vertexArray, 0, 2, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribBinding(vertexArray, 0, 0);
    // The stride of 8 bytes is one vertex of two floats, so the 24 bytes hold three vertices.
    glVertexArrayVertexBuffer(vertexArray, 0, buffer, 0, 8);
    glCreateTextures(GL_TEXTURE_2D, 1, &target);
    glTextureStorage2D(target, 1, GL_RGBA8, 64, 64);
    glCreateFramebuffers(1, &framebuffer);
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, target, 0);
    // Replaces the framebuffer bound during Start with one of the same size, so both benchmarks
    // fill equally many pixels.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, 64, 64);
    // A program made current with glUseProgram takes precedence over a bound pipeline, so without
    // this the pipelines bound in the loop could be ignored.
    glUseProgram(0);
    glBindVertexArray(vertexArray);
    const i64 repeated = state.range(0);
    for (auto _ : state)
    {
        for (u32 i = 0; i < kDrawsPerFrame; ++i)
        {
            const u32 k = BindingOf(i, repeated);
            // All three binds are made without comparing against the previous draw. Even at 100 %,
            // where k stays 0, a frame makes 30,000 bind calls besides its 10,000 draws, which is
            // the cost Apply is compared with.
            glBindProgramPipeline(pipelines[k]);
            glBindTextureUnit(0, textures[k]);
            glBindSampler(0, samplers[k]);
            // One instance with base instance 0 draws the same as a plain three-vertex call.
            glDrawArraysInstancedBaseInstance(GL_TRIANGLES, 0, 3, 1, 0);
        }
        glFinish();
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kDrawsPerFrame);
    // These objects belong to the context, so they are deleted before Stop shuts the graphics
    // system down.
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &target);
    glDeleteVertexArrays(1, &vertexArray);
    glDeleteBuffers(1, &buffer);
    glDeleteSamplers(2, samplers);
    glDeleteTextures(2, textures);
    glDeleteProgramPipelines(2, pipelines);
    for (GLuint pixel : pixels)
        glDeleteProgram(pixel);
    glDeleteProgram(vertex);
    setup.Stop();
}
BENCHMARK(RawGlStateAndDraws)->Arg(0)->Arg(50)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace
