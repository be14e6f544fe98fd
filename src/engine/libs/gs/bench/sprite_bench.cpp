// 100,000 one-quad sprites a frame on OpenGL (llvmpipe), submitted through the sprite renderer into a 16 MiB vertex
// ring, uploaded and drawn through the renderer's 2-D list drawing (which draws runs of sprites of one material whose
// vertices follow each other as one draw), against a raw GL loop that uploads the same vertices and draws the same
// quads one draw each with the same programs, texture and blending: it sets its state once a frame and then only
// draws, each quad from its own base vertex. Frames of a 1280 × 720 target; both sides wait for the GPU at the end
// of the frame, so the CPU time of a frame is the measure. Both sides make their objects and draw one frame before
// the measure and read back a pixel after it: a side whose quads did not reach the target is reported as an error,
// not timed.
#include "gs/graphics_globals.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_resources.h"
#include "gs/graphics_system.h"
#include "gs/platform/gl_device.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"
#include "gs/render_work_records.h"
#include "gs/shader_set.h"
#include "gs/sprite.h"
#include "gs/tests/asset_table.h"
#include "gs/tests/draw_list_fill.h"
#include "numerics/matrix.h"
#include "os/asset_selection.h"
#include "os/path_db.h"
#include "resource/factory_registry.h"

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <GL/glcorearb.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kSprites = 100000;
constexpr u32 kWidth = 1280;
constexpr u32 kHeight = 720;

CGsGlPlatform* SpriteBenchPlatform()
{
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// The quad of sprite i: 8 × 8 pixels on a grid over the target, each its own colour.
SGSpriteRect QuadOf(u32 i)
{
    const f32 x = static_cast<f32>((i * 9) % (kWidth - 8));
    const f32 y = static_cast<f32>((i / 140 * 5) % (kHeight - 8));
    return {x, y, x + 8, y + 8};
}
u32 ColourOf(u32 i)
{
    return 0xC0000000u | (i * 2654435761u & 0x00FFFFFFu);
}

// The device on the offscreen platform with the graphics classes, a 2-D sprite material of our programs reading a
// white texture (alpha blended) from memory, and a bound 1280 × 720 target.
struct SSpriteSetup
{
    CTestAssetTable table;
    CPathDb db;
    std::unique_ptr<CFactoryRegistry> registry = std::make_unique<CFactoryRegistry>();
    CGRenderTexture target;

    bool Start()
    {
        db.InitRoots("");
        SetPathDb(&db);
        SetFactoryRegistry(registry.get());
        InstallGraphicsResourceClasses();
        SetCurrentAssetSelection({nullptr, &table});
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(SpriteBenchPlatform());
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        if (InitGraphicsSystem() != kOk)
            return false;
        std::vector<u8> white(4 * 4 * 4, 255);
        CGfxBytes primary, gpu, packfile;
        WriteTexture(MakeRgba8Texture(white.data(), 4, 4, 1, 1), &primary, &gpu, &packfile);
        table.Add(CGTextureResource::kTypeSymbol, AssetSym("white"), primary, gpu);
        SGfxShaderSet set;
        set.stages[0] = WriteSpriteVertexBlob();
        set.stages[4] = WriteSpritePixelBlob();
        set.hashes[0] = 1;
        set.hashes[4] = 2;
        set.permutationKey = kSpritePermutation;
        SGfxShaderInput input;
        input.inputName = CSymbol64::HashString("image");
        input.textureAsset = AssetSym("white").Value();
        set.inputs[4].push_back(input);
        WriteShaderSet(set, &primary, &gpu);
        table.Add(CGShaderSetResource::kTypeSymbol, AssetSym("sprite_set"), primary, gpu);
        SGfxMaterial material;
        material.type = 7;
        material.blendMode = 7;
        material.permutations = {{kSpritePermutation, AssetSym("sprite_set").Value()}};
        WriteMaterial(material, &primary);
        table.Add(CGMaterialResource::kTypeSymbol, AssetSym("sprite"), primary);
        if (target.Create(9, kWidth, kHeight, 1, 1, CSymbol64(), 0, 0, 0, 0) != kOk)
            return false;
        CGRawInterface* raw = GetDefaultRawInterface();
        raw->SetRenderTarget(target.mainView);
        raw->SetViewport(0, 0, kWidth, kHeight, 0.0f, 1.0f);
        return true;
    }
    void Stop()
    {
        target.Release();
        table.ReleaseAll();
        (void)ShutdownGraphicsSystem();
        SetGraphicsPlatform(nullptr);
        SetCurrentAssetSelection({});
        UninstallGraphicsResourceClasses();
        SetFactoryRegistry(nullptr);
        SetPathDb(nullptr);
    }
};

// The pixel where sprites 1 and 141 overlap, over a target cleared to 0 before the measure: zero when nothing drew.
bool TargetWasDrawn()
{
    GLint framebuffer = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
    u8 texel[4] = {};
    glReadPixels(13, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    return glGetError() == GL_NO_ERROR && (texel[0] | texel[1] | texel[2] | texel[3]) != 0;
}

void ClearTarget()
{
    const GLfloat zero[4] = {};
    glClearBufferfv(GL_COLOR, 0, zero);
}

CMatrix44 PixelSpace()
{
    CMatrix44 m{};
    m.m[0] = 2.0f / kWidth;
    m.m[5] = -2.0f / kHeight;
    m.m[10] = 1.0f;
    m.m[12] = -1.0f;
    m.m[13] = 1.0f;
    m.m[15] = 1.0f;
    return m;
}

// One frame of the sprite renderer: submit every sprite, upload the ring, draw the 2-D list the collector's draws
// make, wait for the GPU. Its own function, so that a profiler can count it alone.
[[gnu::noinline]] void SpriteFrame(CGProceduralVertexRing& ring, CGSpriteRenderer& renderer,
                                   const std::vector<std::unique_ptr<CGSprite>>& sprites, CGDrawCollector& queue,
                                   CGDrawList& list, const CMatrix44& space)
{
    ring.BeginFrame();
    renderer.BeginFrame();
    queue.Clear();
    for (const auto& sprite : sprites)
        renderer.SubmitSprite(&queue, *sprite, 0, space, 1.0f, false);
    ring.Upload();
    FillDrawListInQueueOrder(queue, &list);
    renderer.DrawList(GetDefaultRawInterface(), list);
    glFinish();
}

// One frame of the raw loop: upload the vertices, set the state, draw each quad, wait for the GPU.
[[gnu::noinline]] void RawFrame(GLuint buffer, const std::vector<SGSpriteVertex>& vertices, GLuint pipeline,
                                GLuint vertexArray, GLuint texture, GLuint sampler)
{
    glNamedBufferSubData(buffer, 0, static_cast<GLsizeiptr>(vertices.size() * sizeof(SGSpriteVertex)),
                         vertices.data());
    glUseProgram(0);
    glBindProgramPipeline(pipeline);
    glBindVertexArray(vertexArray);
    glBindTextureUnit(0, texture);
    glBindSampler(0, sampler);
    for (u32 i = 0; i < kSprites; ++i)
        glDrawElementsInstancedBaseVertexBaseInstance(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr, 1,
                                                      static_cast<GLint>(i * 6), 0);
    glFinish();
}

void BM_SpriteRenderer(benchmark::State& state)
{
    SSpriteSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no offscreen GL device");
        setup.Stop();
        return;
    }
    {
        CGSpriteRenderer* renderer = GetSpriteRenderer();
        CGProceduralVertexRing ring;
        ring.Create(16u << 20);
        renderer->ring = &ring;
        std::vector<std::unique_ptr<CGSprite>> sprites(kSprites);
        for (u32 i = 0; i < kSprites; ++i)
        {
            sprites[i] = std::make_unique<CGSprite>();
            sprites[i]->AddQuads(AssetSym("sprite"), 1, false);
            sprites[i]->SetQuad(0, 0, QuadOf(i), {0, 0, 1, 1}, ColourOf(i));
        }
        CGDrawCollector queue;
        // The 2-D list the renderer would hand the collector's draws to, in the order they were queued.
        CGDrawList list;
        const CMatrix44 space = PixelSpace();
        const auto frame = [&] { SpriteFrame(ring, *renderer, sprites, queue, list, space); };
        // The first frame makes and prepares the draws; the measure is the frames after it, which reuse them.
        ClearTarget();
        frame();
        for (auto _ : state)
            frame();
        if (queue.entries.Count() != kSprites)
            state.SkipWithError("not every sprite was queued");
        if (!TargetWasDrawn())
            state.SkipWithError("the sprites did not reach the target");
        state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kSprites);
        sprites.clear();
        renderer->ring = nullptr;
    }
    setup.Stop();
}
BENCHMARK(BM_SpriteRenderer)->Unit(benchmark::kMillisecond);

void BM_RawGlQuads(benchmark::State& state)
{
    SSpriteSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no offscreen GL device");
        setup.Stop();
        return;
    }
    const char* vertexSource = GfxSpriteVertexGlsl();
    const char* pixelSource = GfxSpritePixelGlsl();
    const GLuint vertex = glCreateShaderProgramv(GL_VERTEX_SHADER, 1, &vertexSource);
    const GLuint pixel = glCreateShaderProgramv(GL_FRAGMENT_SHADER, 1, &pixelSource);
    GLuint pipeline = 0, vertexArray = 0, framebuffer = 0, texture = 0, colourTexture = 0, sampler = 0, buffer = 0,
           indexBuffer = 0;
    glCreateProgramPipelines(1, &pipeline);
    glUseProgramStages(pipeline, GL_VERTEX_SHADER_BIT, vertex);
    glUseProgramStages(pipeline, GL_FRAGMENT_SHADER_BIT, pixel);
    glCreateVertexArrays(1, &vertexArray);
    for (GLuint a = 0; a < 3; ++a)
    {
        glEnableVertexArrayAttrib(vertexArray, a);
        glVertexArrayAttribBinding(vertexArray, a, 0);
    }
    glVertexArrayAttribFormat(vertexArray, 0, 3, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribFormat(vertexArray, 1, 2, GL_FLOAT, GL_FALSE, 12);
    glVertexArrayAttribFormat(vertexArray, 2, 4, GL_UNSIGNED_BYTE, GL_TRUE, 20);
    glCreateBuffers(1, &buffer);
    glNamedBufferData(buffer, static_cast<GLsizeiptr>(kSprites) * 6 * sizeof(SGSpriteVertex), nullptr,
                      GL_STREAM_DRAW);
    std::vector<u16> indices(kSpriteIndexCount);
    for (u32 i = 0; i < kSpriteIndexCount; ++i)
        indices[i] = static_cast<u16>(i);
    glCreateBuffers(1, &indexBuffer);
    glNamedBufferData(indexBuffer, static_cast<GLsizeiptr>(indices.size() * 2), indices.data(), GL_STATIC_DRAW);
    glVertexArrayElementBuffer(vertexArray, indexBuffer);
    const std::vector<u8> white(4 * 4 * 4, 255);
    glCreateTextures(GL_TEXTURE_2D, 1, &texture);
    glTextureStorage2D(texture, 1, GL_RGBA8, 4, 4);
    glTextureSubImage2D(texture, 0, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, white.data());
    glCreateSamplers(1, &sampler);
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glCreateTextures(GL_TEXTURE_2D, 1, &colourTexture);
    glTextureStorage2D(colourTexture, 1, GL_RGBA8, kWidth, kHeight);
    glCreateFramebuffers(1, &framebuffer);
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, colourTexture, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, kWidth, kHeight);
    // The engine leaves its own states set between runs: the loop sets every one its quads depend on.
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_RASTERIZER_DISCARD);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glEnable(GL_BLEND);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
    // The quads' clip-space vertices, as the sprite renderer writes them.
    std::vector<SGSpriteVertex> vertices(static_cast<u64>(kSprites) * 6);
    const CMatrix44 space = PixelSpace();
    for (u32 i = 0; i < kSprites; ++i)
    {
        const SGSpriteRect r = QuadOf(i);
        const f32 corners[6][4] = {{r.x0, r.y0, 0, 0}, {r.x1, r.y0, 1, 0}, {r.x1, r.y1, 1, 1},
                                   {r.x1, r.y1, 1, 1}, {r.x0, r.y1, 0, 1}, {r.x0, r.y0, 0, 0}};
        for (u32 k = 0; k < 6; ++k)
            vertices[i * 6 + k] = {corners[k][0] * space.m[0] + space.m[12], corners[k][1] * space.m[5] + space.m[13],
                                   0.0f, corners[k][2], corners[k][3], ColourOf(i)};
    }
    glVertexArrayVertexBuffer(vertexArray, 0, buffer, 0, sizeof(SGSpriteVertex));
    ClearTarget();
    // The first frame, like the renderer's, is not measured: the driver builds its programs for the first draws.
    RawFrame(buffer, vertices, pipeline, vertexArray, texture, sampler);
    for (auto _ : state)
        RawFrame(buffer, vertices, pipeline, vertexArray, texture, sampler);
    if (!TargetWasDrawn())
        state.SkipWithError("the quads did not reach the target");
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kSprites);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &colourTexture);
    glDeleteTextures(1, &texture);
    glDeleteSamplers(1, &sampler);
    glDeleteVertexArrays(1, &vertexArray);
    glDeleteProgramPipelines(1, &pipeline);
    glDeleteBuffers(1, &buffer);
    glDeleteBuffers(1, &indexBuffer);
    glDeleteProgram(vertex);
    glDeleteProgram(pixel);
    setup.Stop();
}
BENCHMARK(BM_RawGlQuads)->Unit(benchmark::kMillisecond);
} // namespace
