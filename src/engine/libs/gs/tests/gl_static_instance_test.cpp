// A static instance set drawn on the offscreen OpenGL device: 1,000 instances of a 4 × 4 quad, instance i in cell
// (i mod 64, i / 64) of a 64 × 64 grid over a 256 × 256 main pass; our vertex stage reads the cell from
// k_visibleindices. Exactly the cells of the visible list must be lit.
#include "gs_asset_test_support.h"

#include "gs/instance_resources.h"
#include "gs/render_views.h"
#include "gs/static_instance_set.h"
#include "gs/tests/gl_canvas_support.h"

#include <random>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// One thousand is a multiple of 4, which the group loop needs, but not of 32, so the last word of
// a visibility bit array is only partly used. The instances fill cell rows 0 to 14 and the first
// 40 cells of row 15; the remaining cells of the 64 × 64 grid have no instance.
constexpr u32 kCount = 1000;
// 256 texels over 64 cells gives 4 texels a cell. The shader's factors 4.0 and 128.0 (half the
// size) and the read-back loop rely on this value, so they have to change together.
constexpr u32 kSize = 256;

// The list of row 0 for view v starts at element v × 1000 (the row's first instance is 0).
std::string CellVertex(u32 listBase)
{
    // gl_InstanceID counts from 0 whatever the draw's base instance is, so the start of the view's
    // list is baked in as a constant. For cell 70 the lookup gives column 6, row 1; its corner (0,
    // 0) lands at texel (24, 4), which is clip position (−0.8125, −0.96875).
    return "#version 450\n"
           "layout(location = 0) in vec3 position;\n"
           "layout(binding = 0) uniform usamplerBuffer visible;\n"
           "out gl_PerVertex { vec4 gl_Position; };\n"
           "const int kListBase = " +
           std::to_string(listBase) +
           ";\n"
           "void main()\n"
           "{\n"
           "    uint cell = texelFetch(visible, kListBase + gl_InstanceID).r;\n"
           "    vec2 corner = (vec2(float(cell % 64u), float(cell / 64u)) + position.xy) * 4.0;\n"
           "    gl_Position = vec4(corner / 128.0 - 1.0, 0.5, 1.0);\n"
           "}\n";
}
const char* const kWhitePixel = R"(#version 450
layout(location = 0) out vec4 target;
void main() { target = vec4(1.0); }
)";

// Swaps the process-wide registry, asset selection, platform and render settings for test ones and
// puts them back afterwards. Assets come from m_table, so a test has to add its shader sets and
// materials there before loading them.
class GlStaticInstanceTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        m_previousRegistry = GetFactoryRegistry();
        m_registry = std::make_unique<CFactoryRegistry>();
        SetFactoryRegistry(m_registry.get());
        InstallGraphicsResourceClasses();
        m_previousSelection = GetCurrentAssetSelection();
        SetCurrentAssetSelection({nullptr, &m_table});
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(MainPassPlatform());
        SetGraphicsMemory(8ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            // The error is released before skipping. m_started stays false, so TearDown leaves out
            // the work that needs a running device but still restores the global state.
            ReleaseError(&code);
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        m_started = true;
    }
    void TearDown() override
    {
        // Everything holding GPU objects goes while the device still exists: first the instance
        // set, then the material and shader set its entries point to, then the asset it was set up
        // from, and the graphics system last.
        if (m_started)
        {
            EXPECT_EQ(m_set.Release(), kOk);
            EXPECT_EQ(m_material.DeactivateAndUnload(), kOk);
            EXPECT_EQ(m_shaderSet.DeactivateAndUnload(), kOk);
            m_asset.reset();
            EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
            m_table.ReleaseAll();
            EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        }
        // Needed for a skipped run, which does not enter the block above.
        m_table.ReleaseAll();
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        GetRenderSettings() = SRenderSettings{};
        SetCurrentAssetSelection(m_previousSelection);
        UninstallGraphicsResourceClasses();
        SetFactoryRegistry(m_previousRegistry);
        m_registry.reset();
        CErrorDbTest::TearDown();
    }

    CTestAssetTable m_table;
    CFactoryRegistry* m_previousRegistry = nullptr;
    std::unique_ptr<CFactoryRegistry> m_registry;
    SAssetSelection m_previousSelection;
    COffscreenCanvas m_canvas;
    std::unique_ptr<SLoadedAsset<CGStaticInstanceResource>> m_asset;
    CGMaterial m_material;
    CGShaderSetInstance m_shaderSet;
    CGStaticInstanceSet m_set;
    bool m_started = false;
};

TEST_F(GlStaticInstanceTest, TheVisibleListLightsExactlyItsCells)
{
    GetRenderSettings().preset.prepass = 0;
    GetRenderSettings().preset.ambientOcclusion = 0;
    // A black clear makes an undrawn cell read 0, well below the 0.5 threshold of the final check.
    for (f32& channel : GetRenderSettings().clearColour)
        channel = 0.0f;
    SCanvasSettings settings;
    settings.windowRect[2] = kSize;
    settings.windowRect[3] = kSize;
    ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    const u32 view = GetMainViewIndex(0);

    SGfxShaderSet set;
    // The list base depends on the view: the shader text is generated for this view index and
    // reads from element view × 1000.
    set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "cells_vs", CellVertex(view * kCount), {{"POSITION", 0, 0}},
                                    {{1, 0, 0}});
    set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "white_ps", kWhitePixel, {}, {});
    set.hashes[0] = 0x71;
    set.hashes[4] = 0x72;
    SGfxShaderInput input;
    // Stage 0 asks for the index buffer by the hash of its name; this is what the vertex shader
    // reads as a buffer texture at binding 0.
    input.inputName = CSymbol64::HashString("k_visibleindices");
    input.textureAsset = CSymbol64::kEmpty;
    set.inputs[0] = {input};
    CGfxBytes primary, gpu;
    WriteShaderSet(set, &primary, &gpu);
    m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym("sets/cells"), primary, gpu);
    SGfxMaterial material;
    material.permutations = {{0, CSymbol64::HashString("sets/cells")}};
    WriteMaterial(material, &primary);
    m_table.Add(CGMaterialResource::kTypeSymbol, AssetSym("materials/cells"), primary);
    ASSERT_EQ(m_material.LoadAndActivate(AssetSym("materials/cells")), kOk);
    ASSERT_EQ(m_shaderSet.LoadAndActivate(AssetSym("sets/cells")), kOk);

    // One row of 1,000 instances over a unit quad.
    SGfxInstanceArrays arrays;
    // All positions are zero because the picture depends only on the indices in the visible list.
    // Each instance has its own visibility bit and its own fade entry, so instance i can be
    // switched by bit i alone.
    for (u32 i = 0; i < kCount; ++i)
    {
        arrays.positions.push_back({0, 0, 0, 0});
        arrays.cascadeBits.push_back(0);
        arrays.visBits.push_back(static_cast<u16>(i));
        arrays.fadeIndices.push_back(i);
    }
    // Fills the groups with the identity order in blocks of four; group 2 holds 8, 9, 10 and 11.
    for (u32 g = 0; g < kCount / 4; ++g)
        for (u32 lane = 0; lane < 4; ++lane)
            arrays.groups.push_back(static_cast<u16>(4 * g + lane));
    arrays.ramps.assign(kCount, {0, 1, 0, 1});
    arrays.fadeEntryCount = kCount;
    arrays.rowFirst = {0};
    SGfxStaticInstances instances;
    SGfxVertexStream stream;
    stream.layout = {{0, 8, 3, 0}};
    // The corners span 0 to 1, so a quad fills its cell exactly without touching a neighbour. The
    // indices 0 1 2 and 2 1 3 form two triangles sharing the diagonal 1–2, both with the same
    // winding.
    const f32 corners[4][3] = {{0, 1, 0}, {1, 1, 0}, {0, 0, 0}, {1, 0, 0}};
    stream.vertices.resize(sizeof corners);
    std::memcpy(stream.vertices.data(), corners, sizeof corners);
    instances.meshes.vertexStreams.push_back(stream);
    instances.meshes.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
    instances.meshes.meshes.resize(1);
    instances.meshes.subMeshRecords.resize(1);
    instances.instanceValues = {1};
    instances.flagWords = {0};
    instances.dataBufferSize = 16;
    // Only a pointer is stored, so arrays has to stay alive until WriteStaticInstances has run.
    instances.arrays = &arrays;
    m_asset = std::make_unique<SLoadedAsset<CGStaticInstanceResource>>();
    WriteStaticInstances(instances, &m_asset->primary, &m_asset->gpu);
    ASSERT_EQ(m_asset->Load(), kOk);

    SGStaticMeshEntryDesc entry;
    entry.mesh.materials = &m_material;
    entry.mesh.materialCount = 1;
    entry.mesh.shaderSets = &m_shaderSet;
    entry.mesh.shaderSetCount = 1;
    m_set.SetEntryTemplate(entry);
    // Setup may return kOk before the set is ready, so it is repeated, at most four times; the
    // assertion after the loop catches a set that never gets there.
    for (int i = 0; i < 4 && m_set.GetState() != CGStaticInstanceSet::kStateReady; ++i)
    {
        const ErrCode code = m_set.Setup(m_asset->resource);
        ASSERT_EQ(code, kOk) << (Record(code) != nullptr ? Record(code)->GetMessage() : "");
    }
    ASSERT_EQ(m_set.GetState(), CGStaticInstanceSet::kStateReady);
    ASSERT_TRUE(m_set.GetEntry(0)->mesh.GetSet(0).IsMainInUse());

    // A seeded half of the instances is visible, all fully faded in.
    std::mt19937 rng(1000);
    std::vector<u32> bits((kCount + 31) / 32, 0);
    std::vector<bool> expected(kCount, false);
    for (u32 i = 0; i < kCount; ++i)
        if (rng() % 2 == 0)
        {
            // Instance 37 sets bit 5 of word 1. The same choice is kept in expected for comparison
            // with the picture.
            bits[i / 32] |= 1u << (i % 32);
            expected[i] = true;
        }
    // This mask lets everything through, including the 24 unused bits past instance 999, so the
    // seeded mask alone decides what is listed.
    std::vector<u32> all(bits.size(), ~0u);
    std::vector<f32> fades(kCount, 1.0f);
    // The list is written between mapping and unmapping, and before the draw that reads it is
    // queued.
    m_set.MapBuffers();
    m_set.BuildMainViewList(0, 0, {all.data(), all.size()}, {bits.data(), bits.size()}, {fades.data(), kCount}, 0);
    m_set.UnmapBuffers();
    ASSERT_GT(m_set.GetVisibleCount(0, view), 0u);

    m_canvas.BeginFrame();
    CGDrawJob* job = m_canvas.GetRenderer().AcquireJobRecord();
    SGMeshQueueContext context;
    context.queue = job;
    ASSERT_TRUE(m_set.QueueMainEntries(context));
    m_canvas.Present();

    const CGRenderTarget* target = m_canvas.FindOutputTarget(ZYR_SYM("k_main_pass_map"));
    ASSERT_NE(target, nullptr);
    IGsResource* resource = nullptr;
    target->mainView->GetResource(&resource);
    std::vector<u8> texels;
    // The result is kept and the resource released before the assertion, since a failing ASSERT
    // returns from the test at once.
    const bool read = CGsGlPlatform::ReadTexture(resource, &texels);
    SafeRelease(&resource);
    ASSERT_TRUE(read);
    ASSERT_EQ(target->width, kSize);
    // Eight bytes a texel: four half-float channels, red first.
    ASSERT_EQ(texels.size(), static_cast<u64>(kSize) * kSize * 8);
    // Each cell's centre texel (row 0 is the top of the picture, cell row 0 the bottom); cells past the instances
    // stay dark.
    u32 wrong = 0;
    std::string first;
    for (u32 cell = 0; cell < 64 * 64; ++cell)
    {
        // Cell 70 is sampled at x = 6 × 4 + 2 = 26 and y = 255 − (1 × 4 + 2) = 249.
        const u32 x = (cell % 64) * 4 + 2;
        const u32 y = kSize - 1 - ((cell / 64) * 4 + 2);
        u16 red = 0;
        std::memcpy(&red, texels.data() + (static_cast<u64>(y) * kSize + x) * 8, 2);
        const bool lit = HalfValue(red) > 0.5f;
        // The test cell < kCount comes first so that expected is not indexed past its end. wrong
        // is incremented only on a mismatch, and only the first mismatch is described.
        if (lit != (cell < kCount && expected[cell]) && wrong++ == 0)
            first = "cell " + std::to_string(cell) + (lit ? " lit" : " dark");
    }
    EXPECT_EQ(wrong, 0u) << first;
}
} // namespace
} // namespace NZyrEngine
