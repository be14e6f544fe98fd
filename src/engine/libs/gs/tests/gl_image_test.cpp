// Images in and out on the offscreen OpenGL device: DDS textures sampled to exact texels, a render target captured
// into files equal to the CPU's picture, and a frame of sprites over several materials, layers and alpha scales.
#include "gs_asset_test_support.h"

#include "gs/graphics_globals.h"
#include "gs/material.h"
#include "gs/platform/gl_device.h"
#include "gs/predefined_states.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/raw_interface.h"
#include "gs/render_target.h"
#include "gs/render_work_records.h"
#include "gs/shader_set_instance.h"
#include "gs/shader_set.h"
#include "gs/sprite.h"
#include "gs/system_surface.h"
#include "gs/tests/draw_list_fill.h"
#include "gs/tests/png_writer.h"
#include "gs/texture_image.h"
#include "io/stream.h"
#include "numerics/matrix.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>
#include <memory>

namespace NZyrEngine
{
namespace
{
CGsGlPlatform* Offscreen()
{
    // The static pointer is filled on the first call and never deleted, so every later SetUp in
    // the same process gets the same platform back instead of opening another surfaceless display.
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// Keys into the asset table. CGlSpriteTest::SetUp registers white and checker with blend mode 0
// and blend with mode 7; blend shares the white texture, so it differs from white only in how its
// pixels are combined.
const CSymbol64 kWhiteMaterial = AssetSym("ui/white");
const CSymbol64 kBlendMaterial = AssetSym("ui/blend");
const CSymbol64 kCheckerMaterial = AssetSym("ui/checker");

// A stream that appends into memory.
class CBytesStream : public CStream
{
public:
    // Grows only at the end through Write, or by SetSize; the tests compare it directly with the
    // expected file contents.
    std::vector<u8> bytes;
    ErrCode Close() override { return kOk; }
    ErrCode Flush() override { return kOk; }
    u64 GetSize() override { return bytes.size(); }
    ErrCode SetSize(u64 size) override
    {
        bytes.resize(size);
        return kOk;
    }
    u64 Tell() override { return bytes.size(); }
    // Seek reports success but moves nothing, and Tell is the end of the data, so this stream
    // suits only writers that put out their bytes from start to end.
    ErrCode Seek(u32, u64) override { return kOk; }
    // Reports zero bytes read with kOk, which makes the stream look exhausted to a reader.
    ErrCode ReadSome(u64* size, void*) override
    {
        *size = 0;
        return kOk;
    }
    ErrCode Write(u64 size, const void* source) override
    {
        bytes.insert(bytes.end(), static_cast<const u8*>(source), static_cast<const u8*>(source) + size);
        return kOk;
    }
};

// Graphics on the offscreen GL device with the graphics classes and an in-memory asset table; skipped where the
// machine has no OpenGL 4.5.
class CGlImageTest : public CErrorDbTest
{
protected:
    // The process-wide path database, factory registry and asset selection are each saved before
    // they are replaced, so that TearDown can put them back. Platform and memory are set before
    // InitGraphicsSystem, which is the first step here whose failure means skipping the test.
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        m_previousDb = GetPathDb();
        m_db.InitRoots("");
        SetPathDb(&m_db);
        m_previousRegistry = GetFactoryRegistry();
        m_registry = std::make_unique<CFactoryRegistry>();
        SetFactoryRegistry(m_registry.get());
        InstallGraphicsResourceClasses();
        m_previousSelection = GetCurrentAssetSelection();
        SetCurrentAssetSelection({nullptr, &m_table});
        SetTextureStreaming(0, 1);
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(Offscreen());
        SetGraphicsMemory(kTestGpuMemoryPoolSize, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            // The error is released here because a machine without the device is an expected case.
            // m_skipped must be set before GTEST_SKIP, which returns at once; TearDown and the
            // derived fixture read the flag, and m_raw stays null.
            ReleaseError(&code);
            m_skipped = true;
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        m_raw = GetDefaultRawInterface();
    }
    void TearDown() override
    {
        // The table lets go of its assets first, while the graphics system they were created on is
        // still running.
        m_table.ReleaseAll();
        if (!m_skipped)
        {
            // Shutdown is paired with a successful InitGraphicsSystem only; the remaining steps
            // undo settings that SetUp made before it could skip, so they run in both cases.
            EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        }
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        GetRenderSettings() = SRenderSettings{};
        SetCurrentAssetSelection(m_previousSelection);
        UninstallGraphicsResourceClasses();
        SetFactoryRegistry(m_previousRegistry);
        // Destroyed only after the global registry pointer has gone back to the previous one, so
        // the global never points at a freed registry.
        m_registry.reset();
        SetPathDb(m_previousDb);
        CErrorDbTest::TearDown();
    }

    // A render texture of an engine code bound as the only target and cleared.
    void BindTarget(CGRenderTexture* target, u32 code, u32 width, u32 height, const f32 clear[4])
    {
        ASSERT_EQ(target->Create(code, width, height, 1, 1, CSymbol64(), 0, 0, 0, 0), kOk);
        m_raw->BeginFrame(nullptr, false);
        m_raw->SetRenderTarget(target->mainView);
        m_raw->ClearRenderTargetView(target->mainView, clear[0], clear[1], clear[2], clear[3]);
        m_raw->SetViewport(0, 0, width, height, 0.0f, 1.0f);
    }
    // Returns the target's pixels as tightly packed rows, top row first, four bytes each in R, G,
    // B, A order. GetResource hands out a reference that has to be released here. A failed read is
    // recorded without ending the test, so callers that index into the result check its size
    // first.
    std::vector<u8> Read(const CGRenderTexture& target)
    {
        IGsResource* resource = nullptr;
        target.mainView->GetResource(&resource);
        std::vector<u8> pixels;
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(resource, &pixels));
        SafeRelease(&resource);
        return pixels;
    }
    // The image is square and rgba must hold edge × edge × 4 bytes, for example 64 for edge 4.
    // Only the primary and GPU parts go into the table; the packfile part is dropped.
    void AddTexture(CSymbol64 asset, const std::vector<u8>& rgba, u32 edge)
    {
        CGfxBytes primary, gpu, packfile;
        WriteTexture(MakeRgba8Texture(rgba.data(), edge, edge, 1, 1), &primary, &gpu, &packfile);
        m_table.Add(CGTextureResource::kTypeSymbol, asset, primary, gpu);
    }
    // A 2-D material of our sprite programs reading a texture, with a blend mode.
    void AddSpriteMaterial(CSymbol64 asset, CSymbol64 texture, u16 blend)
    {
        SGfxShaderSet set;
        set.stages[0] = WriteSpriteVertexBlob();
        set.stages[4] = WriteSpritePixelBlob();
        set.hashes[0] = 500;
        // Bit 16 is set on top of the texture's low 16 bits, so the pixel hash lies in 0x10000 to
        // 0x1FFFF and cannot equal the vertex hash 500. Materials reading the same texture get the
        // same pixel hash.
        set.hashes[4] = static_cast<u32>(texture.Value() & 0xFFFF) | 0x10000;
        set.permutationKey = kSpritePermutation;
        SGfxShaderInput input;
        input.inputName = CSymbol64::HashString("image");
        input.textureAsset = texture.Value();
        // The texture is an input of stage 4, the stage that received the pixel blob above.
        set.inputs[4].push_back(input);
        CGfxBytes primary, gpu;
        WriteShaderSet(set, &primary, &gpu);
        // The shader set needs a key of its own beside the material's. XOR with a nonzero constant
        // always changes the key, and it maps different materials to different sets.
        const CSymbol64 setAsset(asset.Value() ^ 0x5E7);
        m_table.Add(CGShaderSetResource::kTypeSymbol, setAsset, primary, gpu);
        SGfxMaterial material;
        material.type = 7;
        material.blendMode = blend;
        // The material has a single permutation, which leads to the set just added; its key must
        // equal the set's permutationKey.
        material.permutations = {{kSpritePermutation, setAsset.Value()}};
        WriteMaterial(material, &primary);
        m_table.Add(CGMaterialResource::kTypeSymbol, asset, primary);
    }
    // Pixels to clip space for a target of width × height, y down.
    static CMatrix44 PixelSpace(u32 width, u32 height)
    {
        CMatrix44 m{};
        // Scale sits in elements 0 and 5, translation in 12 and 13. For a 64 × 32 target, pixel
        // (8, 4) becomes x = 8 × 2 / 64 - 1 = -0.75 and y = 1 - 4 × 2 / 32 = 0.75; pixel (0, 0)
        // becomes (-1, 1), the top left corner.
        m.m[0] = 2.0f / static_cast<f32>(width);
        m.m[5] = -2.0f / static_cast<f32>(height);
        m.m[10] = 1.0f;
        m.m[12] = -1.0f;
        m.m[13] = 1.0f;
        m.m[15] = 1.0f;
        return m;
    }
    // Uploads the ring and draws every queued sprite draw in order.
    void DrawQueued(CGProceduralVertexRing* ring, const CGDrawCollector& queue)
    {
        // The upload has to precede the draws, which take their vertices from the ring.
        ring->Upload();
        GetSpriteRenderer()->BeginDraws(m_raw);
        // The entries carry untyped items, so the cast holds only for a queue filled by
        // SubmitSprite alone.
        for (const SGDrawEntry& entry : queue.entries)
            GetSpriteRenderer()->Draw(m_raw, *static_cast<SGSpriteDraw*>(entry.item));
        // ClearState acts on the context directly and not through m_raw, so a BeginFrame on m_raw
        // follows it, here and at the end of the other tests. The target is unbound afterwards,
        // but its pixels can still be read.
        gContext.context->ClearState();
        m_raw->BeginFrame(nullptr, false);
    }

    // Set when InitGraphicsSystem failed; from then on m_raw is null and no graphics object may be
    // used.
    bool m_skipped = false;
    CGRawInterface* m_raw = nullptr;
    CTestAssetTable m_table;
    CPathDb m_db;
    CPathDb* m_previousDb = nullptr;
    CFactoryRegistry* m_previousRegistry = nullptr;
    std::unique_ptr<CFactoryRegistry> m_registry;
    SAssetSelection m_previousSelection;
};

TEST_F(CGlImageTest, DdsTexturesSampleToTheirExactTexels)
{
    // A 4 × 4 RGBA8 image of 2 mips (mip 1 a distinct 2 × 2) and one BC1 block of red and blue ends, indices 0.
    std::vector<u8> mips(4 * 4 * 4 + 2 * 2 * 4);
    // Gives neighbouring bytes different values: byte 0 is 7, byte 1 is 36, and byte 9 is 268,
    // which wraps to 12. A shifted, swapped or wrongly chosen texel therefore shows up in the
    // comparison.
    for (u64 i = 0; i < mips.size(); ++i)
        mips[i] = static_cast<u8>(i * 29 + 7);
    // Mip 0 takes 4 × 4 × 4 = 64 bytes, so mip 1 starts at byte 64. Its four alpha bytes, 67, 71,
    // 75 and 79, become 255.
    for (u64 i = 64; i < mips.size(); i += 4)
        mips[i + 3] = 255;
    const CGfxBytes rgba = WriteDdsImageBytes(4, 4, 2, 28, 1, 0, mips);
    // The block's two end colours are little-endian 5:6:5 values: 0x00 0xF8 is 0xF800, pure red,
    // and 0x1F 0x00 is 0x001F, pure blue. Index 0 selects the first end, so all 16 texels decode
    // to red.
    const CGfxBytes bc1 = WriteDdsImageBytes(4, 4, 1, 71, 1, 0, {0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0});
    struct SCase
    {
        const CGfxBytes* image;
        // The quad fills the target, so at edge 2 a pixel steps over 4 / 2 = 2 texels, which is
        // mip level log2(2) = 1; at edge 4 the step is one texel and mip 0 is read.
        u32 edge; // drawn at this size: 2 reads mip 1
        std::vector<u8> expected;
    } const cases[] = {
        {&rgba, 2, std::vector<u8>(mips.begin() + 64, mips.end())},
        {&bc1, 4, [] {
             std::vector<u8> red;
             for (u32 i = 0; i < 16; ++i)
                 red.insert(red.end(), {255, 0, 0, 255});
             return red;
         }()},
    };
    for (const SCase& c : cases)
    {
        // A modifiable copy, since the case is const. The record points into it, so it must live
        // at least until the texture has been created.
        CGfxBytes image = *c.image;
        SGTextureImage record;
        record.data = image.data();
        record.totalSize = image.size();
        ASSERT_EQ(record.CreateGpuTexture(), kOk);
        // A quad over the whole target through the textured-mesh programs, point sampled.
        SGVertexShaderObject vertex{};
        IGsShader* pixel = nullptr;
        const CGfxBytes vertexBlob = WriteTexturedMeshVertexBlob();
        const CGfxBytes pixelBlob = WriteTexturedMeshPixelBlob();
        ASSERT_EQ(CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex), kOk);
        ASSERT_EQ(CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &pixel), kOk);
        SGVertexLayout layout;
        layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
        layout.AddElement(kVertexTexCoord, kVertexFormatFloat, 2, 0, 0, 0);
        // The layout is built against the vertex shader's bytecode, so the shader has to be
        // created first.
        IGsState* inputLayout = layout.CreateInputLayout(gContext.device, vertex.bytecode, vertex.bytecodeSize);
        // Each vertex is x, y, z, u, v. Clip y = 1 goes with v = 0, which puts the image's first
        // row at the top of the target, where the read-back starts.
        const f32 quad[6][5] = {{-1, 1, 0.5f, 0, 0}, {1, 1, 0.5f, 1, 0}, {-1, -1, 0.5f, 0, 1},
                                {-1, -1, 0.5f, 0, 1}, {1, 1, 0.5f, 1, 0}, {1, -1, 0.5f, 1, 1}};
        CGBuffer buffer;
        buffer.CreateVertexBuffer(sizeof quad, 0, 0, quad, "quad");
        CGRenderTexture target;
        const f32 black[4] = {0, 0, 0, 0};
        BindTarget(&target, kEngineFormatR8G8B8A8Unorm, c.edge, c.edge, black);
        m_raw->SetRasterizerState(2, 0);
        m_raw->SetBlendState(0);
        m_raw->SetDepthStencilState(0);
        m_raw->SetVertexShader(&vertex);
        m_raw->SetPixelShader(pixel);
        gContext.context->IASetInputLayout(inputLayout);
        // Three position floats and two texture coordinates make 5 × 4 = 20 bytes a vertex.
        const u32 stride = 20, offset = 0;
        gContext.context->IASetVertexBuffers(0, 1, &buffer.buffer, &stride, &offset);
        gContext.context->IASetPrimitiveTopology(kGsTopologyTriangleList);
        gContext.context->SetShaderResources(EGsStage::Pixel, 0, 1, &record.view);
        // Pixel centres fall on texel centres: at edge 2 they are u = 0.25 and 0.75, the middles
        // of mip 1's two columns. Together with point sampling this allows an exact comparison.
        gContext.context->SetSamplers(EGsStage::Pixel, 0, 1, &gSamplerPointClamp);
        gContext.context->Draw(6, 0);
        EXPECT_EQ(Read(target), c.expected) << "edge " << c.edge;
        // Unbinds the layout, shaders and view from the context before they are released below;
        // the next case then starts from a clear state.
        gContext.context->ClearState();
        m_raw->BeginFrame(nullptr, false);
        SafeRelease(&inputLayout);
        SafeRelease(&vertex.data);
        SafeRelease(&pixel);
        SafeRelease(&record.view);
    }
}

// The sprites of the capture and frame tests: a white texture, a checker and their materials.
class CGlSpriteTest : public CGlImageTest
{
protected:
    void SetUp() override
    {
        CGlImageTest::SetUp();
        // GTEST_SKIP in the base class returns only from the base SetUp, so without this check the
        // code below would run with no device.
        if (m_skipped)
            return;
        AddTexture(AssetSym("textures/white"), std::vector<u8>(4 * 4 * 4, 255), 4);
        std::vector<u8> checker(4 * 4 * 4);
        for (u32 i = 0; i < 16; ++i)
        {
            // Texels whose column and row add up to an even number are white, the others blue: (2,
            // 2) gives 255 and (1, 2) gives 0 in red and green. Blue is 255 in both, so red and
            // green alone tell the texels apart.
            const u8 level = ((i % 4) + (i / 4)) % 2 == 0 ? 255 : 0;
            checker[i * 4 + 0] = level;
            checker[i * 4 + 1] = level;
            checker[i * 4 + 2] = 255;
            checker[i * 4 + 3] = 255;
        }
        m_checker = checker;
        AddTexture(AssetSym("textures/checker"), checker, 4);
        AddSpriteMaterial(kWhiteMaterial, AssetSym("textures/white"), 0);
        AddSpriteMaterial(kBlendMaterial, AssetSym("textures/white"), 7);
        AddSpriteMaterial(kCheckerMaterial, AssetSym("textures/checker"), 0);
        ASSERT_NE(m_ring.Create(1u << 20), nullptr);
        // The renderer must have its ring before a sprite is submitted. Renderer and ring then
        // each begin their frame, so the tests can submit at once.
        GetSpriteRenderer()->ring = &m_ring;
        GetSpriteRenderer()->BeginFrame();
        m_ring.BeginFrame();
    }
    void TearDown() override
    {
        // The renderer is reached through a global accessor and may outlive this fixture, so its
        // pointer is cleared before the ring is released. The base TearDown comes last because it
        // shuts the graphics system down.
        if (!m_skipped)
            GetSpriteRenderer()->ring = nullptr;
        m_ring.Release();
        CGlImageTest::TearDown();
    }

    CGProceduralVertexRing m_ring;
    CGDrawCollector m_queue;
    std::vector<u8> m_checker;
};

TEST_F(CGlSpriteTest, ACapturedTargetIsTheCpusPictureInEveryFileKind)
{
    constexpr u32 kW = 64, kH = 32;
    CGRenderTexture target;
    const f32 blue[4] = {0, 0, 1, 1};
    BindTarget(&target, 13, kW, kH, blue);
    CGSprite sprite;
    sprite.AddQuads(kWhiteMaterial, 1, false);
    // The rectangle is left, top, right, bottom in pixels with the right and bottom edges
    // excluded, so it covers 32 × 16 pixels. The colour is packed as alpha, red, green, blue from
    // the high byte down.
    sprite.SetQuad(0, 0, {8, 4, 40, 20}, {0, 0, 1, 1}, 0xFFFF0000u);
    GetSpriteRenderer()->SubmitSprite(&m_queue, sprite, 0, PixelSpace(kW, kH), 1.0f, false);
    m_raw->SetRenderTarget(target.mainView);
    m_raw->SetViewport(0, 0, kW, kH, 0.0f, 1.0f);
    DrawQueued(&m_ring, m_queue);

    // The CPU's picture: red over x 8-39, y 4-19, blue elsewhere; rows top first as R, G, B, A.
    std::vector<u8> picture(kW * kH * 4);
    for (u32 y = 0; y < kH; ++y)
        for (u32 x = 0; x < kW; ++x)
        {
            const bool red = x >= 8 && x < 40 && y >= 4 && y < 20;
            const u8 pixel[4] = {static_cast<u8>(red ? 255 : 0), 0, static_cast<u8>(red ? 0 : 255), 255};
            std::memcpy(&picture[(y * kW + x) * 4], pixel, 4);
        }
    CGSystemSurface surface;
    // The surface has the target's size and the same format code, 13, so the copy needs no
    // conversion of size or format.
    ASSERT_EQ(surface.Create(kW, kH, 13, 1), kOk);
    CopyRenderTargetToSurface(surface.texture, m_raw, &target);
    CBytesStream raw, bmp, tga;
    ASSERT_TRUE(surface.WriteRaw(&raw));
    ASSERT_TRUE(surface.WriteBmp(&bmp));
    ASSERT_TRUE(surface.WriteTga(&tga));
    EXPECT_EQ(raw.bytes, picture);
    ASSERT_EQ(bmp.bytes.size(), 70u + kW * kH * 4);
    ASSERT_EQ(tga.bytes.size(), 18u + kW * kH * 4);
    // Mismatches are counted and checked once, since a check per pixel could report up to 64 × 32
    // × 2 = 4096 failures.
    u64 wrong = 0;
    for (u32 y = 0; y < kH; ++y)
        for (u32 x = 0; x < kW; ++x)
        {
            const u8* expected = &picture[(y * kW + x) * 4];
            // Both files store the bottom row first, so picture row 4 is file row 32 - 1 - 4 = 27.
            // Pixel (8, 4) then starts at BMP byte 70 + (27 × 64 + 8) × 4 = 7014. The BMP keeps R,
            // G, B, A order, while the TGA holds B, G, R, A.
            const u64 fileRow = kH - 1 - y;
            const u8* fromBmp = &bmp.bytes[70 + (fileRow * kW + x) * 4];
            const u8* fromTga = &tga.bytes[18 + (fileRow * kW + x) * 4];
            const u8 bgra[4] = {expected[2], expected[1], expected[0], expected[3]};
            wrong += std::memcmp(fromBmp, expected, 4) != 0;
            wrong += std::memcmp(fromTga, bgra, 4) != 0;
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(surface.Release(), kOk);
}

TEST_F(CGlSpriteTest, AFrameOfSpritesIsWrittenAndItsQuadsHaveTheCpusColours)
{
    constexpr u32 kW = 1280, kH = 720;
    CGRenderTexture target;
    const f32 grey[4] = {0.25f, 0.25f, 0.25f, 1.0f};
    BindTarget(&target, kEngineFormatR8G8B8A8Unorm, kW, kH, grey);
    const CMatrix44 space = PixelSpace(kW, kH);

    // A row of opaque tiles of every hue on the white material, at several layers.
    CGSprite tiles;
    const u32 kTiles = 12;
    tiles.AddQuads(kWhiteMaterial, kTiles, false);
    std::vector<u32> colours;
    for (u32 i = 0; i < kTiles; ++i)
    {
        // The factors spread the channels without a table: tile 1 gets red 53, green 234, blue 97,
        // and tile 11 gets red 583 mod 256 = 71, green 24, blue 43.
        const u32 colour = 0xFF000000u | ((i * 53u % 256u) << 16) | ((255u - i * 21u) << 8) | (i * 97u % 256u);
        colours.push_back(colour);
        const f32 x = 40.0f + i * 100.0f;
        tiles.SetQuad(0, i, {x, 40, x + 80, 120}, {0, 0, 1, 1}, colour);
    }
    // A checker material scaled over a large quad; the blended material at three alpha scales above it.
    CGSprite checker;
    checker.AddQuads(kCheckerMaterial, 1, false);
    checker.SetQuad(0, 0, {40, 200, 680, 680}, {0, 0, 1, 1}, 0xFFFFFFFFu);
    // The layers 10, -20 and 30 are not in submission order, but tiles, checker and bands cover
    // separate areas, so the expected colours do not depend on which is drawn first.
    GetSpriteRenderer()->SubmitSprite(&m_queue, tiles, 10, space, 1.0f, false);
    GetSpriteRenderer()->SubmitSprite(&m_queue, checker, -20, space, 1.0f, false);
    // Three yellow bands of alpha 200 on the blending material, one sprite moved down by its transform, at alpha
    // scales 0, 0.5 and 1.
    CGSprite band;
    band.AddQuads(kBlendMaterial, 1, false);
    band.SetQuad(0, 0, {760, 200, 1240, 340}, {0, 0, 1, 1}, 0xC8FFFF00u);
    for (u32 step = 0; step < 3; ++step)
    {
        CMatrix44 moved = space;
        // Clip space is 2 high and points up, so subtracting 2 × 160 / 720 moves the band down by
        // 160 pixels. The bands cover y 200-340, 360-500 and 520-660 and do not overlap, so each
        // blends over plain grey.
        moved.m[13] -= 2.0f * 160.0f * static_cast<f32>(step) / kH;
        GetSpriteRenderer()->SubmitSprite(&m_queue, band, 30, moved, 0.5f * static_cast<f32>(step), false);
    }
    DrawQueued(&m_ring, m_queue);
    const std::vector<u8> frame = Read(target);
    ASSERT_EQ(frame.size(), static_cast<u64>(kW) * kH * 4);
    const std::string path = ::testing::TempDir() + "sprites.png";
    EXPECT_TRUE(WriteRgbaPng(path, kW, kH, frame));
    std::printf("frame written to %s\n", path.c_str());

    auto at = [&frame](u32 x, u32 y) { return &frame[(static_cast<u64>(y) * kW + x) * 4]; };
    for (u32 i = 0; i < kTiles; ++i)
    {
        // Tile i spans x 40 + 100i to 120 + 100i and y 40 to 120, so this is its centre, away from
        // the edges.
        const u8* p = at(80 + i * 100, 80);
        EXPECT_EQ(p[0], (colours[i] >> 16) & 0xFF) << "tile " << i;
        EXPECT_EQ(p[1], (colours[i] >> 8) & 0xFF) << "tile " << i;
        EXPECT_EQ(p[2], colours[i] & 0xFF) << "tile " << i;
    }
    // The checker's texels are 160 × 120 pixels: texel (1, 2) is centred at (280, 500), texel (2, 2) at (440, 500);
    // the pixel centres lie half a pixel off the texel centres, so linear sampling mixes in up to 2 levels.
    for (const u32 column : {1u, 2u})
    {
        const u8* texel = at(40 + 160 * column + 80, 500);
        // Red is 0 for column 1 and 255 for column 2. Blue is compared exactly because every
        // checker texel has 255 there, so filtering cannot change it.
        EXPECT_NEAR(texel[0], m_checker[(2 * 4 + column) * 4 + 0], 3) << "texel " << column;
        EXPECT_EQ(texel[2], 255) << "texel " << column;
    }
    // The bands: alpha 200 × 0 → nothing, × 0.5 → 100, × 1 → 200 blended over grey (64).
    const u8 background = at(1000, 260)[0];
    EXPECT_EQ(background, 64) << "band 0 draws with alpha 0";
    for (u32 step = 1; step < 3; ++step)
    {
        // Source-over blending of yellow: at alpha 100 / 255 red is 100 + 64 × 0.608, about 139,
        // and blue about 39; at 200 / 255 they are about 214 and 14. The tolerance of 1 takes up
        // rounding.
        const f32 alpha = (step == 1 ? 100.0f : 200.0f) / 255.0f;
        const u8* band = at(1000, 260 + 160 * step);
        EXPECT_NEAR(band[0], 255.0f * alpha + 64.0f * (1.0f - alpha), 1.0f) << "band " << step;
        EXPECT_NEAR(band[2], 64.0f * (1.0f - alpha), 1.0f) << "band " << step;
    }
}
} // namespace
TEST_F(CGlSpriteTest, SpriteDrawsApplyTheirBindingsAndRebindViewsBoundPastThem)
{
    constexpr u32 kW = 32, kH = 16;
    CGRenderTexture target;
    const f32 blue[4] = {0, 0, 1, 1};
    BindTarget(&target, kEngineFormatR8G8B8A8Unorm, kW, kH, blue);
    CGSpriteRenderer* sprites = GetSpriteRenderer();
    // Green on the white opaque material at the left, red on the white blending one at the right.
    CGSprite left, right, checker;
    left.AddQuads(kWhiteMaterial, 1, false);
    left.SetQuad(0, 0, {0, 0, 16, 16}, {0, 0, 1, 1}, 0xFF00FF00u);
    right.AddQuads(kBlendMaterial, 1, false);
    right.SetQuad(0, 0, {16, 0, 32, 16}, {0, 0, 1, 1}, 0xFFFF0000u);
    // This sprite is never submitted, so the queue holds two entries. It is here to give access to
    // the checker's program and texture view further down.
    checker.AddQuads(kCheckerMaterial, 1, false);
    sprites->SubmitSprite(&m_queue, left, 0, PixelSpace(kW, kH), 1.0f, false);
    sprites->SubmitSprite(&m_queue, right, 0, PixelSpace(kW, kH), 1.0f, false);
    m_ring.Upload();
    // Unlike DrawQueued, this neither uploads nor clears the state, so bindings left by the first
    // pass are still in force when the second begins. That is the situation the test needs.
    auto drawAll = [&] {
        sprites->BeginDraws(m_raw);
        for (const SGDrawEntry& entry : m_queue.entries)
            sprites->Draw(m_raw, *static_cast<SGSpriteDraw*>(entry.item));
    };
    drawAll();
    ASSERT_EQ(m_queue.entries.Count(), 2u);
    for (const SGDrawEntry& entry : m_queue.entries)
    {
        const auto* draw = static_cast<const SGSpriteDraw*>(entry.item);
        ASSERT_NE(draw->binding, nullptr);
        EXPECT_NE(draw->binding->GetFlags() & kDrawBindingPrepared, 0);
        EXPECT_EQ(draw->binding->GetShaderSet(), draw->program);
        EXPECT_EQ(draw->binding->GetMaterial(), draw->material);
        EXPECT_EQ(draw->binding->GetBlendStateIndex(), static_cast<i32>(draw->material->GetBlendMode()));
        // One quad is drawn as two triangles, hence six vertices.
        EXPECT_EQ(draw->binding->GetInputAssembly().vertexCount, 6u);
    }

    // The checker's texture bound at slot 0 past the cache, as the GUI binds its own: the next run of sprite draws
    // must bind the white texture again, else the tiles come out checkered.
    const SGSpriteDraw& checkerDraw = sprites->slots[checker.GetGroups()[0].materialSlot].draws[0];
    ASSERT_NE(checkerDraw.program, nullptr);
    // Wipes the first pass, so that the pixels read below can come only from the second.
    m_raw->ClearRenderTargetView(target.mainView, 0, 0, 1, 1);
    m_raw->SetPixelShaderResource(0, checkerDraw.program->GetBindings(4)[0]->texture.GetView());
    drawAll();
    const std::vector<u8> frame = Read(target);
    ASSERT_EQ(frame.size(), static_cast<u64>(kW) * kH * 4);
    // In a 16-pixel quad a checker texel would be 4 pixels wide, so 2, 8 and 13 fall in texels 0,
    // 2 and 3. Both kinds of texel are hit: with the checker still bound, the green at (13, 2)
    // would be mostly gone.
    for (const u32 y : {2u, 8u, 13u})
        for (const u32 x : {2u, 8u, 13u})
        {
            const u8* green = &frame[(static_cast<u64>(y) * kW + x) * 4];
            const u8* red = &frame[(static_cast<u64>(y) * kW + x + 16) * 4];
            EXPECT_EQ((std::vector<u8>{green[0], green[1], green[2]}), (std::vector<u8>{0, 255, 0})) << x << "," << y;
            EXPECT_EQ((std::vector<u8>{red[0], red[1], red[2]}), (std::vector<u8>{255, 0, 0})) << x << "," << y;
        }
    gContext.context->ClearState();
    m_raw->BeginFrame(nullptr, false);
}

TEST_F(CGlSpriteTest, AListDrawsFollowingSpritesTogetherWithTheSamePixelsAsOneDrawEach)
{
    constexpr u32 kW = 96, kH = 64;
    CGRenderTexture target;
    const f32 grey[4] = {0.25f, 0.25f, 0.25f, 1.0f};
    BindTarget(&target, kEngineFormatR8G8B8A8Unorm, kW, kH, grey);
    // Overlapping half-transparent quads on the blending material, a sprite each, so that their draws follow one
    // another in the ring and their order decides every overlap; opaque and checkered sprites among them end runs.
    CGSpriteRenderer* sprites = GetSpriteRenderer();
    std::vector<std::unique_ptr<CGSprite>> scene;
    for (u32 i = 0; i < 48; ++i)
    {
        // Sprites 6, 19, 32 and 45 are white and 9, 26 and 43 checkered; the other 41 blend. The
        // blending runs between them vary from one sprite (44) to ten (33 to 42).
        const CSymbol64 material = i % 13 == 6 ? kWhiteMaterial : i % 17 == 9 ? kCheckerMaterial : kBlendMaterial;
        // x is at most 63 and y at most 43, so the 26 × 20 quads stay inside the 96 × 64 target.
        const f32 x = static_cast<f32>(i * 7 % 70), y = static_cast<f32>(i * 5 % 44);
        // Alpha runs from 80 to 221, never opaque, so on the blending material what lies below
        // still shows and a changed order would change the pixels.
        const u32 colour = ((0x50u + i * 3u) << 24) | ((i * 71u % 256u) << 16) | ((i * 37u % 256u) << 8) |
                           (255u - i * 5u);
        scene.push_back(std::make_unique<CGSprite>());
        scene.back()->AddQuads(material, 1, false);
        scene.back()->SetQuad(0, 0, {x, y, x + 26, y + 20}, {0, 0, 1, 1}, colour);
        sprites->SubmitSprite(&m_queue, *scene.back(), 0, PixelSpace(kW, kH), 1.0f, false);
    }
    m_ring.Upload();
    sprites->BeginDraws(m_raw);
    for (const SGDrawEntry& entry : m_queue.entries)
        sprites->Draw(m_raw, *static_cast<SGSpriteDraw*>(entry.item));
    const std::vector<u8> oneEach = Read(target);

    // The second pass must start from the same grey, since blending over the first picture would
    // give other colours. The ring is not uploaded again; both passes use the same vertices.
    m_raw->ClearRenderTargetView(target.mainView, grey[0], grey[1], grey[2], grey[3]);
    CGDrawList list;
    FillDrawListInQueueOrder(m_queue, &list);
    sprites->DrawList(m_raw, list);
    const std::vector<u8> together = Read(target);
    ASSERT_EQ(together.size(), static_cast<u64>(kW) * kH * 4);
    // Compared as a bool so that a failure does not print two vectors of 24576 bytes.
    EXPECT_TRUE(together == oneEach) << "the runs drawn as one draw change no pixel";
    u64 blended = 0;
    // Counts pixels whose red is neither the grey background's 64 nor a plain 0 or 255. Without
    // this check, two passes that both drew nothing would compare equal and pass.
    for (u64 p = 0; p < together.size(); p += 4)
        blended += together[p] != 64 && together[p] != 255 && together[p] != 0;
    EXPECT_GT(blended, 1000u) << "the quads blended over the grey";
    gContext.context->ClearState();
    m_raw->BeginFrame(nullptr, false);
}

} // namespace NZyrEngine
