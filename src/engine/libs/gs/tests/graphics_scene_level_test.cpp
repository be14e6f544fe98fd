// A level's per-frame culling and submission over an activated scene: potentially-visible sets, frustum bits from
// the cull box tree, mesh fades from the mesh records, lights, and the main, shadow and cascade draws.
#include "gs/decal_renderer.h"
#include "gs/draw_data_set.h"
#include "gs/exposure.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/graphics_scene.h"
#include "gs/tests/gpu_emitter_def.h"
#include "gs/light_effect_geometry.h"
#include "gs/lighting_manager.h"
#include "gs/shadow_system.h"
#include "gs/render_settings.h"
#include "gs/render_work_records.h"
#include "gs/scene_culling.h"
#include "gs/scene_render_model.h"
#include "gs/scene_render_services.h"
#include "gs_asset_test_support.h"
#include "test_views.h"
#include "numerics/frustum.h"
#include "tools/gfx_writer/particle_effect_writer.h"
#include "tools/gfx_writer/scene_data_writer.h"
#include "tools/scene_writer/scene_writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <vector>

using namespace NZyrEngine;

namespace
{
const CSymbol64 kCulledLevel = AssetSym("levels/culled");
const CSymbol64 kCulledStone = AssetSym("m/culled_stone");

ErrCode AcceptAnyBinding(CGDrawBinding*, const CGDrawPacket&)
{
    return kOk;
}

// One mesh of the test level: its reference point (and a unit box around it) and its fade distances.
struct SMeshAt
{
    CVector3 at;
    std::array<f32, 4> fades{};
};

class LevelCullingTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        SetDrawBindingBuilder(&AcceptAnyBinding);
        GetRenderSettings().preset.prepass = 0;
        // Room for two viewports' visibility arrays.
        GetRenderSettings().preset.maxViewports = 2;
    }
    void TearDown() override
    {
        if (m_scene.GetActivationState() != 0)
        {
            EXPECT_EQ(m_scene.Deactivate(), kOk);
        }
        if (m_loaded)
        {
            EXPECT_EQ(m_scene.Unload(1), kOk);
        }
        SetDrawBindingBuilder(nullptr);
        if (m_castShadows)
        {
            SetDrawDefaultMaterials({});
            EXPECT_EQ(m_depthMaterial.DeactivateAndUnload(), kOk);
        }
        CGraphicsAssetTest::TearDown();
    }

    // Loads and activates a level of the given meshes (each one sub-mesh of one material; main draws only) and
    // lights; with a cull box tree of the meshes' unit boxes unless told otherwise.
    void MakeLevel(const std::vector<SMeshAt>& meshes, const CGfxBytes& lights, bool cullTree = true,
                   const std::vector<u32>& lightOrder = {})
    {
        SGfxMeshData list;
        SGfxVertexStream stream;
        stream.layout = {{0, 8, 3, 0}};
        stream.vertices.assign(4 * 12, 0);
        list.vertexStreams.push_back(stream);
        list.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
        std::vector<SGfxCullBox> boxes;
        for (u32 i = 0; i < meshes.size(); ++i)
        {
            SGfxMesh mesh;
            mesh.firstSubMesh = i;
            mesh.cascadeMask = 0xF;
            mesh.flags = m_castShadows ? 0x2u : 0u;
            mesh.reference = {meshes[i].at.x, meshes[i].at.y, meshes[i].at.z};
            mesh.boxMin = {meshes[i].at.x - 1, meshes[i].at.y - 1, meshes[i].at.z - 1};
            mesh.boxMax = {meshes[i].at.x + 1, meshes[i].at.y + 1, meshes[i].at.z + 1};
            mesh.fades = meshes[i].fades;
            list.meshes.push_back(mesh);
            list.subMeshRecords.push_back(SGfxSubMesh{});
            boxes.push_back({{mesh.boxMin[0], mesh.boxMin[1], mesh.boxMin[2]},
                             {mesh.boxMax[0], mesh.boxMax[1], mesh.boxMax[2]}});
        }
        SGfxScene stored = SampleScene();
        stored.materialFx.clear();
        stored.shaderSets.clear();
        stored.textures.clear();
        stored.materials = {kCulledStone.Value()};
        stored.lights = lights;
        stored.lightOrder = lightOrder;
        stored.decals.clear();
        stored.textureDecals.clear();
        stored.effectDecals.clear();
        stored.gpuParticleEffects.clear();
        stored.cullBoxes = cullTree ? BuildMedianBoxTree(boxes) : CGfxBytes{};
        if (m_editScene)
            m_editScene(stored);
        SGfxMaterial material;
        material.type = 1;
        material.flags = m_castShadows ? 0x2u : 0u;
        if (m_castShadows)
        {
            // Casters draw their depth through the default depth-only material's permutation 8.
            SGfxShaderSet depth;
            depth.stages[0] = WriteTexturedMeshVertexBlob();
            depth.stages[4] = WriteTexturedMeshPixelBlob();
            depth.permutationKey = 8;
            CGfxBytes setPrimary, setGpu;
            WriteShaderSet(depth, &setPrimary, &setGpu);
            m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym("sets/culled_depth"), setPrimary, setGpu);
            SGfxMaterial depthOnly;
            depthOnly.type = 1;
            depthOnly.permutations = {{8, AssetSym("sets/culled_depth").Value()}};
            CGfxBytes depthBytes;
            WriteMaterial(depthOnly, &depthBytes);
            m_table.Add(CGMaterialResource::kTypeSymbol, AssetSym("materials/culled_depth"), depthBytes);
            ASSERT_EQ(m_depthMaterial.LoadAndActivate(AssetSym("materials/culled_depth")), kOk);
            SetDrawDefaultMaterials({&m_depthMaterial});
        }
        CGfxBytes primary, gpu;
        WriteMaterial(material, &primary);
        m_table.Add(CGMaterialResource::kTypeSymbol, kCulledStone, primary);
        m_table.Add(CGSceneResource::kTypeSymbol, kCulledLevel, WriteScene(stored).bytes);
        WriteMeshList(list, &primary, &gpu);
        m_table.Add(CGMeshListResource::kTypeSymbol, kCulledLevel, primary, gpu);
        m_table.Add(CGVisibilityResource::kTypeSymbol, kCulledLevel, WriteVisibility(m_visibilityData));
        // No light maps (one entry of empty symbols), streaming data, static instances or probes.
        m_table.Add(CGLightMapResource::kTypeSymbol, kCulledLevel,
                    WriteLightMapEntries({{~0ull, ~0ull, ~0ull, ~0ull, ~0ull}}));
        m_table.Add(CGTextureStreamingResource::kTypeSymbol, kCulledLevel, WriteStreamingData({}));
        SGfxStaticInstances instances;
        instances.meshes.subMeshes = 0;
        WriteStaticInstances(instances, &primary, &gpu);
        m_table.Add(CGStaticInstanceResource::kTypeSymbol, kCulledLevel, primary, gpu);
        WriteProbes({}, &primary, &gpu);
        m_table.Add(CGReflectionProbeResource::kTypeSymbol, kCulledLevel, primary, gpu);
        ASSERT_EQ(m_scene.Load(kCulledLevel, 1), kOk);
        m_loaded = true;
        const ErrCode activated = m_scene.Activate();
        ASSERT_EQ(activated, kOk) << (Record(activated) != nullptr ? Record(activated)->GetMessage() : "");
        ASSERT_EQ(m_scene.GetMeshCount(), meshes.size());
    }

    // Both viewports' visibility, culling (viewport 0 looks down +z, viewport 1 down -z) and fades from the origin.
    void CullTwoViewports()
    {
        m_scene.UpdateLightBounds();
        for (u32 v = 0; v < 2; ++v)
        {
            m_scene.ComputeLevelVisibility(v, {0, 0, 0}, {0, 0, 0});
            m_scene.CullLevel(v, ViewDown(v == 1));
            m_scene.ComputeMeshFades(v, {0, 0, 0});
        }
    }

    // The viewport mask of each mesh's main draw in the queue (0: not queued).
    std::vector<u32> MainMasks(const CGDrawCollector& queue) const
    {
        std::vector<u32> masks(m_scene.GetMeshCount(), 0);
        for (u64 e = 0; e < queue.entries.Count(); ++e)
            for (u64 i = 0; i < m_scene.GetMeshCount(); ++i)
                if (queue.entries[e].item == &m_scene.GetMesh(i).GetSet(0).GetMainBinding())
                    masks[i] |= queue.entries[e].viewMask;
        return masks;
    }

    CGScene m_scene;
    bool m_loaded = false;
    // Changes to the stored scene before it is written (none by default).
    std::function<void(SGfxScene&)> m_editScene;
    // The level's visibility data (none by default: everything is potentially visible).
    SGfxVisibility m_visibilityData;
    // Whether the meshes and their material cast shadows (flag 0x2 of both), and the depth-only material they
    // then draw their shadows with.
    bool m_castShadows = false;
    CGMaterial m_depthMaterial;
};

TEST_F(LevelCullingTest, EachMeshIsDrawnInTheViewportsThatSeeItFadedIn)
{
    // Ahead of viewport 0, behind it (ahead of viewport 1), and ahead but past its far fade end of 40.
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}, {{0, 0, -10}}, {{0, 0, 50}, {0, 0, 30, 40}}}, {}));
    CullTwoViewports();
    EXPECT_EQ(m_scene.GetMeshFade(0, 0), 1.0f) << "a far end of 0 never fades out";
    EXPECT_EQ(m_scene.GetMeshFade(0, 2), 0.0f);
    EXPECT_TRUE(m_scene.IsMeshVisible(0, 2)) << "in the frustum, only faded out";
    EXPECT_FALSE(m_scene.IsMeshVisible(0, 1));

    CGDrawCollector queue;
    SGMeshQueueContext context;
    context.queue = &queue;
    m_scene.RenderMainLevel(context);
    EXPECT_EQ(MainMasks(queue), (std::vector<u32>{0x1, 0x2, 0x0}));

    // Outside the scene's viewport mask a viewport sees nothing: its frustum bits are cleared.
    m_scene.SetViewportMask(0x1);
    m_scene.CullLevel(1, ViewDown(true));
    EXPECT_FALSE(m_scene.IsMeshVisible(1, 1));
    queue.Clear();
    m_scene.RenderMainLevel(context);
    EXPECT_EQ(MainMasks(queue), (std::vector<u32>{0x1, 0x0, 0x0}));
}

TEST_F(LevelCullingTest, GpuEffectsAreVisibleWhereSomeViewportsSetHoldsThem)
{
    // Three placed effects: visibility indices 0 and 1, and none.
    // Each effect's one emitter is an exposure sphere of radius 2 and strength 3.
    SEmitterDef def(10.0f, 1.0f);
    SetParticleScalar(def.bytes, 1104, 2.0f, 2.0f, 0, 0, 0, kNoIndex); // the exposure pair's block offsets
    SetParticleScalar(def.bytes, 1128, 3.0f, 3.0f, 0, 0, 0, kNoIndex);
    SGfxParticleEffect effect;
    effect.emitters.push_back(def.bytes);
    m_table.Add(CGPUParticleEffectResource::kTypeSymbol, AssetSym("fx/level"), WriteParticleEffect(effect));
    m_editScene = [](SGfxScene& stored) {
        const u32 indices[3] = {0, 1, kSceneNoVisibilityIndex};
        stored.gpuParticleEffects.assign(3 * 160, 0);
        for (u32 k = 0; k < 3; ++k)
        {
            u8* record = stored.gpuParticleEffects.data() + 160 * k;
            const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            const u64 symbol = AssetSym("fx/level").Value();
            std::memcpy(record, identity, sizeof identity);
            std::memcpy(record + 64, &symbol, 8);
            std::memcpy(record + 76, &indices[k], 4);
        }
    };
    // One volume of two cells round the origin: from the cell at x < 0 the mesh and effect 0 are potentially
    // visible, from the other the mesh and effect 1 (effects are numbered after the one mesh).
    m_visibilityData.volumes = {{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}, {2, 1, 1}}};
    m_visibilityData.wordsPerCell = 1;
    m_visibilityData.rowsA = {0x3, 0x5};
    m_visibilityData.categoryHeader = true;
    m_visibilityData.categories = {1, 0, 0, 0, 2, 0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}}, {}));
    ASSERT_EQ(m_scene.GetGpuEffectCount(), 3u);
    ASSERT_EQ(m_scene.GetVisibilityBase(kSceneVisGpuEffects), 1u);
    const auto visible = [&]() {
        m_scene.UpdateGpuEffectVisibility();
        std::vector<bool> out;
        for (u64 i = 0; i < 3; ++i)
            out.push_back((m_scene.GetGpuEffect(i).visibility & 2u) != 0);
        return out;
    };
    const struct
    {
        f32 viewport0, viewport1;
        std::vector<bool> expected;
    } cases[] = {
        {-0.5f, -0.5f, {true, false, true}},
        {0.5f, 0.5f, {false, true, true}},
        {-0.5f, 0.5f, {true, true, true}},  // each viewport adds what it sees
        {-9.0f, -9.0f, {true, true, true}}, // from outside every volume everything is potentially visible
    };
    for (const auto& c : cases)
    {
        m_scene.ComputeLevelVisibility(0, {c.viewport0, 0, 0}, {c.viewport0, 0, 0});
        m_scene.ComputeLevelVisibility(1, {c.viewport1, 0, 0}, {c.viewport1, 0, 0});
        EXPECT_EQ(visible(), c.expected) << c.viewport0 << " " << c.viewport1;
    }
    EXPECT_EQ(m_scene.GetGpuEffect(0).visibility & 1u, 1u) << "shown stays as it was";

    // The visible effects hand their emitters to the exposure measurement as spheres; the hidden one does not.
    m_scene.ComputeLevelVisibility(0, {-0.5f, 0, 0}, {-0.5f, 0, 0});
    m_scene.ComputeLevelVisibility(1, {-0.5f, 0, 0}, {-0.5f, 0, 0});
    m_scene.UpdateGpuParticleEffects(0.05f);
    CGExposure exposure;
    m_scene.UpdateGpuEffectVisibility(&exposure);
    ASSERT_EQ(exposure.GetSphereCount(), 2u);
}

TEST_F(LevelCullingTest, NearFadesSwitchHardWhereStartAndEndMeet)
{
    struct SCase
    {
        std::array<f32, 4> fades;
        f32 expected;
    };
    // The mesh sits 10 units from the camera.
    const SCase cases[] = {
        {{10, 10, 0, 0}, 1.0f}, // at the hard near switch: shown
        {{11, 11, 0, 0}, 0.0f}, // before it: hidden
        {{0, 20, 0, 0}, 0.5f},  // half way up the near ramp
        {{0, 0, 5, 15}, 0.5f},  // half way down the far ramp
        {{0, 0, 5, 5}, 0.0f},   // beyond a hard far switch
    };
    std::vector<SMeshAt> meshes;
    for (const SCase& c : cases)
        meshes.push_back({{0, 0, 10}, c.fades});
    ASSERT_NO_FATAL_FAILURE(MakeLevel(meshes, {}));
    m_scene.ComputeMeshFades(0, {0, 0, 0});
    for (u64 i = 0; i < std::size(cases); ++i)
        EXPECT_FLOAT_EQ(m_scene.GetMeshFade(0, i), cases[i].expected) << i;
}

TEST_F(LevelCullingTest, LightsAreSeenByTheViewportsWhoseFrustumHoldsThem)
{
    constexpr u32 kOn = 0x100;
    CGfxBytes lights = SceneLightRecord(kOn, kLightPoint, {0, 0, 20}, 2.0f);
    const CGfxBytes behind = SceneLightRecord(kOn, kLightPoint, {0, 0, -20}, 2.0f);
    const CGfxBytes off = SceneLightRecord(0, kLightPoint, {0, 0, 20}, 2.0f);
    const CGfxBytes sun = SceneLightRecord(kOn, kLightDirectional, {0, 0, -500}, 1.0f);
    // A light in front of the camera whose colour is black.
    CGfxBytes black = SceneLightRecord(kOn, kLightPoint, {0, 0, 20}, 2.0f);
    std::fill(black.begin() + kLightColour, black.begin() + kLightColour + 12, u8{0});
    for (const CGfxBytes* r : {&behind, &off, &sun, static_cast<const CGfxBytes*>(&black)})
        lights.insert(lights.end(), r->begin(), r->end());
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}}, lights));
    CullTwoViewports();
    EXPECT_EQ(m_scene.LightViewportMask(0), 0x1u);
    EXPECT_EQ(m_scene.LightViewportMask(1), 0x2u);
    EXPECT_EQ(m_scene.LightViewportMask(2), 0x0u) << "a light whose record is off stays dark";
    EXPECT_EQ(m_scene.LightViewportMask(3), 0x3u) << "directional lights are in every view";
    EXPECT_EQ(m_scene.LightViewportMask(4), 0x0u) << "a black light is in no frustum";
    EXPECT_EQ(m_scene.LightViewportMask(9), 0x0u);
    m_scene.SetViewportMask(0x2);
    EXPECT_EQ(m_scene.LightViewportMask(3), 0x2u);
}

TEST_F(LevelCullingTest, WithoutVisibilityDataOrTreeLightsAndMeshesKeepSeparateBits)
{
    // Lights behind the camera clear their bits; each mesh must keep its own.
    const CGfxBytes light = SceneLightRecord(0x100, kLightPoint, {0, 0, -20}, 2.0f);
    CGfxBytes lights = light;
    lights.insert(lights.end(), light.begin(), light.end());
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}, {{0, 0, 20}}}, lights, false));
    EXPECT_EQ(m_scene.GetVisibilityBase(kSceneVisMeshes), 0u);
    EXPECT_EQ(m_scene.GetVisibilityBase(kSceneVisLights), 2u);
    CullTwoViewports();
    EXPECT_EQ(m_scene.LightViewportMask(0), 0x2u);
    CGDrawCollector queue;
    SGMeshQueueContext context;
    context.queue = &queue;
    m_scene.RenderMainLevel(context);
    EXPECT_EQ(MainMasks(queue), (std::vector<u32>{0x3, 0x3})) << "without a tree every mesh is in every frustum";
}

TEST_F(LevelCullingTest, ShadowsCastOnlyTheLightsMeshesThatAreFadedInSomewhere)
{
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}, {0, 0, 60, 70}}, {{0, 0, -10}}, {{0, 0, 30}, {0, 0, 15, 20}}},
              SceneLightRecord(0x100, kLightSpot, {0, 0, 0}, 50.0f)));
    CullTwoViewports();
    CGLightInstance& light = const_cast<CGLightInstance&>(m_scene.GetLight(0));
    light.viewProjection = ViewDown(false);
    light.shadowSlot = 3;
    CGDrawCollector queue;
    SGMeshQueueContext context;
    context.queue = &queue;
    u32 bits[1] = {};
    EXPECT_TRUE(m_scene.RenderLevelShadow(context, {0, 0, 0}, &light, bits, 1));
    EXPECT_EQ(bits[0], 0x5u) << "the tree keeps the meshes in the light's frustum";

    // A light of another scene, or one without a map, casts nothing of this level.
    CGLightInstance foreign;
    foreign.owner = &queue;
    foreign.shadowSlot = 1;
    foreign.viewProjection = ViewDown(false);
    EXPECT_FALSE(m_scene.RenderLevelShadow(context, {0, 0, 0}, &foreign, bits, 1));
    light.shadowSlot = -1;
    EXPECT_FALSE(m_scene.RenderLevelShadow(context, {0, 0, 0}, &light, bits, 1));

    // Faded out in every viewport, a mesh casts no local shadow: from far behind, the two meshes in the light's
    // frustum are faded out and the one faded in is outside it.
    light.shadowSlot = 3;
    m_scene.ComputeMeshFades(0, {0, 0, -100});
    m_scene.ComputeMeshFades(1, {0, 0, -100});
    EXPECT_EQ(m_scene.GetMeshFade(0, 0), 0.0f);
    EXPECT_EQ(m_scene.GetMeshFade(1, 1), 1.0f);
    EXPECT_FALSE(m_scene.RenderLevelShadow(context, {0, 0, -100}, &light, bits, 1));
}

TEST_F(LevelCullingTest, ShadowCastersComeFromTheLightsCellWhenTheVisibilityDataHasOne)
{
    // One volume around the origin cut into two cells along x (cell 0: x < 0, cell 1: x >= 0); one word per cell
    // and two extra blocks, one per light cell. Every object is potentially visible from both cells. From the
    // camera's cell (1) the extra rows say: a light in cell 0 shades with nothing, one in cell 1 with meshes 1, 2.
    m_visibilityData.volumes = {{{0, 0, 0}, {0, 0, 0, 1}, {100, 100, 100}, {2, 1, 1}}};
    m_visibilityData.wordsPerCell = 1;
    m_visibilityData.rowFactorC = 2;
    m_visibilityData.rowsA = {~0u, ~0u};
    m_visibilityData.rowsC = {0x1, 0x1, 0x0, 0x6};
    m_visibilityData.categoryHeader = true;
    m_visibilityData.categories = {3, 1};
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}, {{0, 0, -10}}, {{0, 0, 30}}},
              SceneLightRecord(0x100, kLightSpot, {0, 0, 0}, 50.0f)));
    CullTwoViewports();
    CGLightInstance& light = const_cast<CGLightInstance&>(m_scene.GetLight(0));
    light.viewProjection = ViewDown(false);
    light.shadowSlot = 3;
    struct SCase
    {
        CVector3 at;
        u32 expected;
    };
    // Out of every volume the light's frustum decides: meshes 0 and 2 lie ahead of it, mesh 1 behind.
    const SCase cases[] = {{{-50, 0, 0}, 0x0}, {{50, 0, 0}, 0x6}, {{500, 0, 0}, 0x5}};
    for (const SCase& c : cases)
    {
        light.localPosition = c.at;
        CGDrawCollector queue;
        SGMeshQueueContext context;
        context.queue = &queue;
        u32 bits[2] = {0xDEAD, 0xBEEF};
        EXPECT_EQ(m_scene.RenderLevelShadow(context, {0, 0, 0}, &light, bits, 2), c.expected != 0) << c.at.x;
        EXPECT_EQ(bits[0], c.expected) << c.at.x;
        EXPECT_EQ(bits[1], 0u) << "words past the cell's block are cleared";
    }

    // A light of no scene is placed in world space: moved with the level, its cell follows the world position.
    m_scene.SetTransform(CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100, 0, 0, 1}}, true);
    CGLightInstance loose;
    loose.viewProjection = ViewDown(false);
    loose.shadowSlot = 1;
    loose.localPosition = {150, 0, 0}; // scene space x 50: cell 1 (taken as scene space it would be in no volume)
    CGDrawCollector queue;
    SGMeshQueueContext context;
    context.queue = &queue;
    u32 bits[1] = {};
    EXPECT_TRUE(m_scene.RenderLevelShadow(context, {0, 0, 0}, &loose, bits, 1));
    EXPECT_EQ(bits[0], 0x6u);
}

TEST_F(LevelCullingTest, TheSceneListFindsTheViewportsOfTheVolumesEachViewportSees)
{
    // A mesh and two volumes of one cell each, the second 1,000 along x; each cell sees the mesh and its own volume
    // (bits 1 and 2: volumes follow the mesh). Viewport 0 stands in the first, viewport 1 in the second.
    GetRenderSettings().viewportLayout = 1;
    m_visibilityData.volumes = {{{0, 0, 0}, {0, 0, 0, 1}, {100, 100, 100}, {1, 1, 1}},
                                {{1000, 0, 0}, {0, 0, 0, 1}, {100, 100, 100}, {1, 1, 1}}};
    m_visibilityData.wordsPerCell = 1;
    m_visibilityData.rowsA = {0x3, 0x5};
    m_visibilityData.categoryHeader = true;
    m_visibilityData.categories = {1, 0, 0, 0, 0, 0, 0, 2};
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}}, {}));
    ASSERT_EQ(m_scene.GetVisibilityBase(kSceneVisVolumes), 1u);
    m_scene.SetTransform(CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 50, 1}}, true);
    m_scene.ComputeLevelVisibility(0, {0, 0, 50}, {0, 0, 50});
    m_scene.ComputeLevelVisibility(1, {1000, 0, 50}, {1000, 0, 50});

    CGSceneList list;
    list.AddScene(&m_scene);
    EXPECT_TRUE(list.HasVolumeSet());
    list.BuildVolumeTables();
    ASSERT_EQ(list.GetVolumeRecordCount(), 2u);
    const CVector3 points[] = {{0, 0, 120}, {1000, 0, -20}, {500, 0, 50}, {0, 0, -60}};
    u16 masks[4] = {7, 7, 7, 7};
    list.AssignVolumeValues(points, masks, 4);
    EXPECT_EQ(masks[0], 1u) << "the first volume, moved with the level, is viewport 0's";
    EXPECT_EQ(masks[1], 2u);
    EXPECT_EQ(masks[2], 0u) << "between the volumes";
    EXPECT_EQ(masks[3], 0u) << "past the first volume's moved far side";

    // Viewport 1 moves into the first volume too: it holds both viewports' bits, the second volume no one's.
    m_scene.ComputeLevelVisibility(1, {0, 0, 50}, {0, 0, 50});
    list.BuildVolumeTables();
    ASSERT_EQ(list.GetVolumeRecordCount(), 1u);
    list.AssignVolumeValues(points, masks, 2);
    EXPECT_EQ(masks[0], 3u);
    EXPECT_EQ(masks[1], 0u);

    // Without probes or irradiance volumes the lookups fall back to the list's defaults.
    const u8 irradiance[3][16] = {{9}};
    list.SetDefaults(5, 77, irradiance);
    EXPECT_EQ(list.FindProbeForPoint({0, 0, 50}, 1), 5);
    SGLightingRecord record;
    list.SampleIrradiance({0, 0, 50}, &record, 1);
    EXPECT_EQ(record.irradianceTexture, 77u);
    EXPECT_EQ(record.irradiance[0][0], 9);
    EXPECT_TRUE(list.LookupSceneValue(CSymbol64(), m_scene.GetResource(), masks) == 1);
    list.ReleaseVolumeTables();

    m_scene.SetViewportMask(0x2);
    EXPECT_EQ(list.FindProbeForPoint({0, 0, 50}, 1), 5) << "a scene outside the layer mask is not asked";
    m_scene.SetViewportMask(0x3);

    // The engine's render services register the frame's levels in the list and answer actor queries through it.
    CGSceneList frameList;
    CGSceneRenderServices services;
    services.SetSceneList(&frameList);
    CGSceneRenderModel level(&m_scene);
    for (u32 frame = 0; frame < 2; ++frame)
    {
        services.AddVisibilityScene(&level);
        services.BeginVisibilityFrame();
        ASSERT_EQ(frameList.GetSceneCount(), 1u) << "the last frame's registration is replaced";
        EXPECT_TRUE(services.HasVisibilityData());
        const SSceneSphere spheres[] = {{0, 0, 120, 1}, {1000, 0, -20, 1}};
        u16 results[2] = {9, 9};
        services.QueryVisibility(spheres, results, 2);
        EXPECT_EQ(results[0], 3u);
        EXPECT_EQ(results[1], 0u);
        services.EndVisibilityFrame();
        EXPECT_EQ(frameList.GetVolumeRecordCount(), 0u);
    }
    services.BeginVisibilityFrame();
    EXPECT_EQ(frameList.GetSceneCount(), 0u) << "a frame without levels registers none";
    EXPECT_FALSE(services.HasVisibilityData());
    services.EndVisibilityFrame();
}

TEST_F(LevelCullingTest, LevelCascadesNeedALightSlotAndTakeACullRecordOfEachMeshBox)
{
    // Mesh 0 ahead of the camera, mesh 1 faded out in both viewports, mesh 2 under a level moved by 10 along x.
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}, {{0, 0, 50}, {0, 0, 30, 40}}, {{0, 0, 20}}}, {}));
    m_scene.SetTransform(CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1}}, true);
    CullTwoViewports();
    CGDrawCollector queue;
    SGMeshQueueContext context;
    context.queue = &queue;
    std::vector<CAabb> records;
    const auto addRecord = [](const CAabb& box, const void* user) -> i32 {
        auto* list = static_cast<std::vector<CAabb>*>(const_cast<void*>(user));
        list->push_back(box);
        return static_cast<i32>(list->size() + 6);
    };
    m_scene.SelectMainLightSlot(nullptr, nullptr);
    ASSERT_GT(static_cast<u32>(m_scene.GetLightSlot()), 6u);
    m_scene.RenderLevelCascades(context, {0, 0, 0}, {0, 100, 0}, addRecord, &records);
    EXPECT_TRUE(records.empty()) << "no light slot: no cascades";
    EXPECT_EQ(queue.entries.Count(), 0u);

    // With a slot, each mesh faded in somewhere hands its world box to the renderer for a cull record, which its
    // caster draws carry (see the mesh tests): the cascades whose frustum holds the box draw it.
    m_scene.SetMainLightAnySlot(true);
    const CVector3 sun{0, 100, 0};
    m_scene.SelectMainLightSlot(nullptr, &sun);
    ASSERT_LE(static_cast<u32>(m_scene.GetLightSlot()), 6u);
    m_scene.RenderLevelCascades(context, {0, 0, 0}, sun, addRecord, &records);
    ASSERT_EQ(records.size(), 2u) << "the second mesh is faded out in both viewports";
    EXPECT_EQ(records[0].min.x, 9.0f);
    EXPECT_EQ(records[0].max.z, 11.0f);
    EXPECT_EQ(records[1].max.x, 11.0f);
    EXPECT_EQ(records[1].min.z, 19.0f);
}

TEST_F(LevelCullingTest, LightConstantsTakeTheSunsInTheirSlotsAndTheManagerTheRest)
{
    constexpr u32 kOn = 0x100;
    // Light 0: a sun in slot 1; light 1: a clustered point light ahead of viewport 0 that asks for lighting
    // (bit 0); light 2: one that does not ask; light 3: one behind viewport 0, ahead of viewport 1 (bit 1).
    constexpr u32 kClustered = 0x20;
    CGfxBytes lights = SceneLightRecord(kOn, kLightDirectional, {0, 0, 0}, 1.0f);
    for (const CGfxBytes& r : {SceneLightRecord(kOn | kClustered | 1, kLightPoint, {0, 0, 20}, 2.0f),
                               SceneLightRecord(kOn | kClustered, kLightPoint, {0, 0, 20}, 2.0f),
                               SceneLightRecord(kOn | kClustered | 2, kLightPoint, {0, 0, -20}, 2.0f)})
        lights.insert(lights.end(), r.begin(), r.end());
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}}, lights, true, {3, 0}));
    ASSERT_EQ(m_scene.GetLight(0).lightSlot, 1);
    CullTwoViewports();
    // The placement: both viewports' cameras at the origin, which every light's distance fade reaches.
    const CVector3 cameras[2] = {{0, 0, 0}, {0, 0, 0}};
    m_scene.UpdateLightTransforms(cameras, 2, nullptr);
    CGLightingManager manager;
    manager.Resize(2, 64, 64);
    manager.ResetFrame();
    const i64 maps = m_null.CountCalls("Map");
    m_scene.WriteLightConstants(nullptr, &manager);
    EXPECT_EQ(m_null.CountCalls("Map"), maps + 1);
    const std::vector<u8>* stored = CGsNullPlatform::ResourceBytes(m_scene.GetLightConstantBuffer().buffer);
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(stored->size(), 336u);
    u8 sun[kGpuLightBytes];
    m_scene.GetLight(0).PackLightRecord(sun, 1.0f);
    EXPECT_EQ(std::memcmp(stored->data() + kGpuLightBytes, sun, kGpuLightBytes), 0) << "the sun in slot 1";
    u8 none[kGpuLightBytes] = {};
    EXPECT_EQ(std::memcmp(stored->data() + 2 * kGpuLightBytes, none, kGpuLightBytes), 0);
    EXPECT_EQ(manager.GetLists(0).requestedClusteredLights[0] + manager.GetLists(0).requestedClusteredLights[1], 1u);
    EXPECT_EQ(manager.GetLists(1).requestedClusteredLights[0] + manager.GetLists(1).requestedClusteredLights[1], 1u);

    // A main light of another scene lights this one in the scene's own slot.
    m_scene.SetMainLightAnySlot(true);
    const CVector3 at{0, 0, 0};
    m_scene.SelectMainLightSlot(nullptr, &at);
    const u32 slot = static_cast<u32>(m_scene.GetLightSlot());
    ASSERT_LE(slot, 6u);
    CGfxBytes foreignRecord = SceneLightRecord(kOn, kLightDirectional, {0, 0, 0}, 1.0f);
    foreignRecord.resize(kLightRecordCopyBytes, 0);
    std::memcpy(foreignRecord.data() + kLightColour, "\0\0\0\x40", 4); // red 2.0
    CGLightInstance foreign;
    foreign.Attach(foreignRecord.data());
    foreign.owner = &manager;
    m_scene.WriteLightConstants(&foreign, nullptr);
    u8 packed[kGpuLightBytes];
    foreign.PackLightRecord(packed, 1.0f);
    EXPECT_EQ(std::memcmp(stored->data() + slot * kGpuLightBytes, packed, kGpuLightBytes), 0);
    foreign.Detach();
}

TEST_F(LevelCullingTest, SpotsAskForShadowSlotsUnlessSplitScreenShadowsAreOff)
{
    constexpr u32 kOn = 0x100, kShadows = 0x4;
    struct SCase
    {
        u32 layout;
        u32 splitScreenShadows;
        u32 expectedLocal;
    };
    // Layout 0 has one viewport, layout 1 two.
    const SCase cases[] = {{0, 0, 1}, {1, 0, 0}, {1, 1, 1}};
    CGfxBytes lights = SceneLightRecord(kOn | kShadows, kLightSpot, {0, 0, 5}, 30.0f);
    const CGfxBytes sun =
        SceneLightRecord(kOn | kShadows | kLightFlagMainCandidate, kLightDirectional, {0, 50, 0}, 1.0f);
    const CGfxBytes dark = SceneLightRecord(kOn | kShadows, kLightSpot, {0, 0, 5}, 30.0f);
    lights.insert(lights.end(), sun.begin(), sun.end());
    lights.insert(lights.end(), dark.begin(), dark.end());
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}}, lights));
    for (const SCase& c : cases)
    {
        SetViewportLayout(c.layout);
        GetRenderSettings().splitScreenLightShadows = c.splitScreenShadows;
        CullTwoViewports();
        CGLightInstance& unlit = const_cast<CGLightInstance&>(m_scene.GetLight(2));
        unlit.intensity = 0.0f;
        CGShadowSystem shadows;
        shadows.BeginFrame();
        const CVector3 cameras[2] = {{0, 0, 0}, {0, 0, 0}};
        m_scene.UpdateLightTransforms(cameras, 2, &shadows);
        shadows.CollectShadowLights(nullptr, 1);
        EXPECT_EQ(shadows.GetFrameLocalCount(), c.expectedLocal) << c.layout << " " << c.splitScreenShadows;
        EXPECT_EQ(m_scene.GetLight(0).shadowFade, c.expectedLocal != 0 ? 1.0f : 0.0f);
        EXPECT_EQ(shadows.GetFrameCascadeCount(), 1u) << "the sun asks for the cascades";
        EXPECT_EQ(m_scene.GetLight(0).viewportBits, 0x3u) << "both cameras are within its fade";
        EXPECT_EQ(m_scene.GetLight(2).flags & kLightInstanceVisible, 0u) << "no intensity: no light";
        unlit.intensity = 1.0f;
    }
    SetViewportLayout(0);
}

// Main-candidate suns that light become the lighting manager's primary-light candidates; a sun without the
// candidate flag, or without intensity, does not.
TEST_F(LevelCullingTest, ALitMainCandidateSunIsTheLightingManagersPrimaryLight)
{
    constexpr u32 kOn = 0x100;
    // Light 0: a clustered sun, not a candidate; lights 1 (made dark below) and 2: clustered candidates.
    CGfxBytes lights = SceneLightRecord(kOn | kLightFlagClustered, kLightDirectional, {0, 50, 0}, 1.0f);
    for (u32 i = 0; i < 2; ++i)
    {
        const CGfxBytes sun =
            SceneLightRecord(kOn | kLightFlagClustered | kLightFlagMainCandidate, kLightDirectional, {0, 50, 0}, 1.0f);
        lights.insert(lights.end(), sun.begin(), sun.end());
    }
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}}, lights));
    CullTwoViewports();
    const_cast<CGLightInstance&>(m_scene.GetLight(1)).intensity = 0.0f;
    CGShadowSystem shadows;
    CGLightingManager manager;
    shadows.BeginFrame();
    const CVector3 camera{0, 0, 0};
    m_scene.UpdateLightTransforms(&camera, 1, &shadows, &manager);
    EXPECT_EQ(manager.SelectPrimaryLight(), &m_scene.GetLight(2));
    // The next frame without candidates keeps none.
    EXPECT_EQ(manager.SelectPrimaryLight(), nullptr);
}

TEST_F(LevelCullingTest, ALightsDistanceFadeKeepsTheViewportsItReaches)
{
    CGfxBytes light = SceneLightRecord(0x100, kLightPoint, {0, 0, 20}, 2.0f);
    // Fades out between 30 and 40 units from the camera.
    const f32 fade[6] = {0.0f, 0.0f, 1.0f, 30.0f, 40.0f, 0.0f};
    std::memcpy(light.data() + NLightEffectField::kFade, fade, sizeof fade);
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}}, light));
    CullTwoViewports();
    ASSERT_EQ(m_scene.LightViewportMask(0), 0x1u);
    CGShadowSystem shadows;
    shadows.BeginFrame();
    const CVector3 cameras[2] = {{0, 0, 0}, {0, 0, 70}};
    m_scene.UpdateLightTransforms(cameras, 2, &shadows);
    EXPECT_EQ(m_scene.GetLight(0).viewportBits, 0x1u) << "viewport 1's camera is 50 units away";
    EXPECT_NE(m_scene.GetLight(0).flags & kLightInstanceVisible, 0u);
    const CVector3 far[2] = {{0, 0, -30}, {0, 0, 70}};
    m_scene.UpdateLightTransforms(far, 2, &shadows);
    EXPECT_EQ(m_scene.GetLight(0).viewportBits, 0x0u);
    EXPECT_EQ(m_scene.GetLight(0).flags & kLightInstanceVisible, 0u) << "faded out for every camera";
}

// A decal record of size bytes: placement translated by (1, 2, 3), a stored binding word that names nothing this
// scene has, and two parameters.
CGfxBytes DecalRecord(u64 size)
{
    return SceneDecalRecord(size, {1, 2, 3}, 0x0000DEAD0000BEEFull, {0.25f, 0.75f});
}

// Two material-effect decals, one texture decal and one effect-slot decal.
void StoreFourDecals(SGfxScene& stored)
{
    for (u32 i = 0; i < 2; ++i)
    {
        const CGfxBytes r = DecalRecord(160);
        stored.decals.insert(stored.decals.end(), r.begin(), r.end());
    }
    stored.textureDecals = DecalRecord(152);
    stored.effectDecals = DecalRecord(152);
}

TEST_F(LevelCullingTest, DecalsReachTheRendererPlacedInTheWorldWithTheScenesBindings)
{
    m_editScene = StoreFourDecals;
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}}, {}));
    m_scene.SetTransform(CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1}}, true);
    CullTwoViewports();
    m_scene.RenderDecals(nullptr);
    CGDecalRenderer renderer;
    m_scene.RenderDecals(&renderer);
    ASSERT_EQ(renderer.GetDecalCount(kDecalBlendedHeightmap), 2u);
    ASSERT_EQ(renderer.GetDecalCount(kDecalHeightmap), 1u);
    ASSERT_EQ(renderer.GetDecalCount(kDecalScorch), 1u);
    EXPECT_EQ(renderer.GetDecalCount(kDecalEmissive), 0u);
    const SDecalBlended& blended = renderer.GetBlendedDecals()[1];
    EXPECT_EQ(blended.matrix.m[12], 11.0f) << "record × world";
    EXPECT_EQ(blended.inverse.m[12], -11.0f) << "inverse world × record";
    EXPECT_EQ(blended.inverse.m[13], -2.0f);
    EXPECT_EQ(blended.textureA, nullptr) << "the scene's binding, not the stored word";
    EXPECT_EQ(blended.textureB, nullptr);
    EXPECT_EQ(blended.parameter2, 0.75f);
    EXPECT_EQ(blended.viewportMask, 0x3u);
    const SDecal& scorch = renderer.GetDecals(kDecalScorch)[0];
    EXPECT_EQ(scorch.texture, nullptr);
    EXPECT_EQ(scorch.parameter1, 0.25f);
    EXPECT_EQ(scorch.matrix.m[12], 11.0f);

    // Only the viewports of the scene's mask.
    m_scene.SetViewportMask(0x2);
    CGDecalRenderer second;
    m_scene.RenderDecals(&second);
    ASSERT_EQ(second.GetDecalCount(kDecalHeightmap), 1u);
    EXPECT_EQ(second.GetDecals(kDecalHeightmap)[0].viewportMask, 0x2u);
}

// The three decal lists are numbered together: two material-effect decals take the first two indices from the
// decal base, the texture decal the third, the effect-slot decal the fourth. A viewport's potentially-visible bit of
// one index (cleared here as a visibility set would leave it out) keeps exactly that decal back.
TEST_F(LevelCullingTest, TextureDecalsAreNumberedAfterTheMaterialEffectDecals)
{
    m_editScene = StoreFourDecals;
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}}, {}));
    const u64 base = m_scene.GetVisibilityBase(kSceneVisDecals);
    const struct
    {
        u64 hidden;
        u64 blended, heightmap, scorch;
    } cases[] = {{1, 1, 1, 1}, {2, 2, 0, 1}, {3, 2, 1, 0}};
    for (const auto& c : cases)
    {
        CullTwoViewports();
        auto& arrays = const_cast<SGSceneVisibilityArrays&>(m_scene.GetVisibilityArrays());
        for (u32 view = 0; view < arrays.viewports; ++view)
        {
            const u64 bit = view * arrays.frustumWords * 32 + base + c.hidden;
            arrays.potentiallyVisible[bit / 32] &= ~(1u << (bit % 32));
        }
        CGDecalRenderer renderer;
        m_scene.RenderDecals(&renderer);
        EXPECT_EQ(renderer.GetDecalCount(kDecalBlendedHeightmap), c.blended) << "index " << c.hidden;
        EXPECT_EQ(renderer.GetDecalCount(kDecalHeightmap), c.heightmap) << "index " << c.hidden;
        EXPECT_EQ(renderer.GetDecalCount(kDecalScorch), c.scorch) << "index " << c.hidden;
    }
}

TEST_F(LevelCullingTest, TheRenderBuildsModelOfALevelCullsFadesAndDrawsThroughTheScene)
{
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}, {{0, 0, -10}}, {{0, 0, 50}, {0, 0, 30, 40}}},
                                      SceneLightRecord(0x100, kLightSpot, {0, 0, 0}, 50.0f)));
    CGSceneRenderModel model(&m_scene);
    model.UpdateLightBounds();
    for (u32 v = 0; v < 2; ++v)
    {
        SSceneView view{};
        view.viewProjection = ViewDown(v == 1);
        view.viewportIndex = v;
        model.ComputeVisibility(view);
        model.CullMeshes(view);
        model.UpdateMeshFade(view);
    }
    model.UpdateLevelLightTransforms(SSceneView{});
    EXPECT_EQ(m_scene.GetLight(0).viewportBits, 0x1u) << "one viewport in the default layout";
    CGDrawCollector queue;
    SGSceneRenderParams params;
    model.RenderLevel(params);
    params.drawContext = &queue;
    model.RenderLevel(params);
    EXPECT_EQ(MainMasks(queue), (std::vector<u32>{0x1, 0x2, 0x0}));
    EXPECT_EQ(model.GetMeshVisibilityWords(), 1u);

    CGLightInstance& light = const_cast<CGLightInstance&>(m_scene.GetLight(0));
    light.viewProjection = ViewDown(true);
    light.shadowSlot = 0;
    u32 bits[1] = {};
    EXPECT_TRUE(model.RenderShadowMeshes(&light, bits, 1, params));
    EXPECT_EQ(bits[0], 0x2u);
    EXPECT_EQ(light.flags & kLightInstanceVisible, kLightInstanceVisible);
}

TEST_F(LevelCullingTest, AnActorOutsideEveryFrustumSubmitsNoMainDrawButStillItsShadows)
{
    // A scene of two meshes drawn as an actor, its sphere ahead of viewport 0 (looking down +z).
    m_scene.SetActor(true);
    m_castShadows = true;
    ASSERT_NO_FATAL_FAILURE(MakeLevel({{{0, 0, 10}}, {{0, 0, 12}}}, CGfxBytes{}));
    m_scene.SetLocalBounds(CSphere{{0.0f, 0.0f, 11.0f}, 2.0f});
    m_scene.SetTransform(CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}, true);
    CGDrawCollector queue;
    SGMeshQueueContext context;
    context.queue = &queue;
    m_scene.CullActor(0, ViewDown(false));
    m_scene.RenderMainActor(context);
    EXPECT_EQ(MainMasks(queue), (std::vector<u32>{0x1, 0x1})) << "seen, both meshes draw in viewport 0";

    // Both viewports look away: no main draw, but a shadow light still takes every mesh.
    m_scene.CullActor(0, ViewDown(true));
    m_scene.CullActor(1, ViewDown(true));
    EXPECT_EQ(m_scene.GetViewportVisibleMask(), 0u);
    CGDrawCollector hidden;
    context.queue = &hidden;
    m_scene.RenderMainActor(context);
    EXPECT_EQ(hidden.entries.Count(), 0u);
    CGLightInstance light;
    light.shadowSlot = 3;
    m_scene.RenderActorShadow(context, CVector3{0.0f, 0.0f, 0.0f}, &light);
    EXPECT_NE(light.flags & kLightInstanceSubmitted, 0u);
    EXPECT_GE(hidden.entries.Count(), 2u) << "each mesh casts into the light's map";
}

TEST(SceneRenderModel, AnActorWithoutMeshesTakesEveryViewportWithoutAQuery)
{
    const u32 layout = GetViewportLayout();
    SetViewportLayout(8);
    CGScene actor;
    actor.SetActor(true);
    actor.SetLocalBounds(CSphere{{0.0f, 0.0f, 10.0f}, 2.0f});
    actor.SetTransform(CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}, true);
    CGSceneRenderModel model(&actor);
    bool query = true;
    EXPECT_EQ(model.ResolveViewMask(&query), 0xFu);
    EXPECT_FALSE(query);
    const SSceneSphere sphere = model.GetWorldBoundingSphere();
    EXPECT_EQ(sphere.z, 10.0f);
    EXPECT_EQ(sphere.radius, 2.0f);
    SSceneView view{};
    view.viewProjection = ViewDown(false);
    view.viewportIndex = 1;
    model.AddToView(view);
    EXPECT_EQ(actor.GetViewportVisibleMask(), 0x2u);
    f32 box[6];
    model.GetCascadeBounds(box);
    EXPECT_EQ(box[2], 8.0f);
    EXPECT_EQ(box[5], 12.0f);
    SetViewportLayout(layout);
}

TEST(SceneCascadeBounds, AnActorsBoxCoversItsRotatedSphereAndSlotZeroMeetsNothing)
{
    CGScene actor;
    actor.SetActor(true);
    actor.SetLocalBounds(CSphere{{10.0f, 0.0f, 0.0f}, 1.0f});
    // A quarter turn about y: +x goes to -z.
    actor.SetTransform(CMatrix44{{0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 5, 0, 1}}, true);
    const CAabb box = actor.GetCascadeBounds();
    EXPECT_FLOAT_EQ(box.min.x, -1.0f);
    EXPECT_FLOAT_EQ(box.max.x, 1.0f);
    EXPECT_FLOAT_EQ(box.min.y, 4.0f);
    EXPECT_FLOAT_EQ(box.min.z, -11.0f);
    EXPECT_FLOAT_EQ(box.max.z, -9.0f);
    // An owner that casts no shadows has no caster box.
    actor.SetCastsShadows(false);
    const CAabb none = actor.GetCascadeBounds();
    EXPECT_GT(none.min.x, none.max.x);
}
} // namespace
