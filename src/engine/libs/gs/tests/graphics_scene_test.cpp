/*
 * Runs scenes through loading, activation, deactivation and unloading against assets that the
 * tests write into a table in memory. The fixture's helpers fill the table before a scene loads;
 * the scene then asks the table for its level and companions, builds its runtime objects in
 * activation steps, and gives them back in the reverse calls. Many tests end by comparing the
 * table's held count with zero, and some compare the live object count with the one taken at the
 * start, so a leaked asset or object shows up as a failure. Other tests check transforms, decals,
 * the main light slot, ray casts, texture streaming and irradiance lookups on the same kind of
 * scene. The render settings, the texture streamer, the model scene factory and the binding
 * builder are shared outside the scene, so the tests that need them set them before use.
 */
#include "gs/draw_data_set.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/gpu_particle_manager.h"
#include "gs/graphics_scene.h"
#include "gs/model_scene.h"
#include "gs/render_settings.h"
#include "gs/tests/gpu_emitter_def.h"
#include "gs/texture_streamer.h"
#include "gs_asset_test_support.h"
#include "nodes/level_node.h"
#include "nodes/model_node.h"
#include "nodes/tests/scene_test_support.h"
#include "resource/factory_installer.h"
#include "tools/gfx_writer/scene_data_writer.h"
#include "tools/scene_writer/scene_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// One symbol serves the scene asset and its companions, since the table tells entries apart by
// type symbol as well as by asset symbol.
const CSymbol64 kLevel = AssetSym("levels/arena");

// Everything a scene is to find must be in m_table before Load or Activate asks for it. A request
// for an absent asset fails with "no test asset", which several tests use on purpose.
class GraphicsSceneTest : public CGraphicsAssetTest
{
protected:
    // The level's scene asset and, unless only the scene is wanted, its companions under the same symbol and (when
    // effects) a GPU particle effect for each symbol its effect placements name.
    void AddLevel(const SGfxScene& scene, bool companions = true, bool probes = true,
                  const SGfxStaticInstances* statics = nullptr, const SGfxMeshData* meshList = nullptr,
                  bool effects = true, const SGfxStreamingData& streaming = {})
    {
        m_table.Add(CGSceneResource::kTypeSymbol, kLevel, WriteScene(scene).bytes);
        if (!companions)
            return;
        // Placement records are 160 bytes with the effect's symbol at byte 64, right after a
        // matrix of 16 floats. Two placements make 320 bytes, so the loop visits offsets 0 and 160
        // and stops; a trailing piece shorter than a record is skipped.
        for (u64 at = 0; effects && at + 160 <= scene.gpuParticleEffects.size(); at += 160)
        {
            u64 symbol = 0;
            // The section is a plain byte buffer, so the symbol is copied out instead of being
            // read through a u64 pointer, which would assume alignment.
            std::memcpy(&symbol, scene.gpuParticleEffects.data() + at + 64, 8);
            AddGpuEffect(CSymbol64(symbol));
        }
        CGfxBytes primary, gpu;
        SGfxMeshData meshes;
        meshes.subMeshes = 0;
        WriteMeshList(meshList != nullptr ? *meshList : meshes, &primary, &gpu);
        m_table.Add(CGMeshListResource::kTypeSymbol, kLevel, primary, gpu);
        m_table.Add(CGVisibilityResource::kTypeSymbol, kLevel, WriteVisibility({}));
        // The one entry has five slots, all holding the all-ones symbol for an empty slot, so it
        // names no texture that the table would have to supply.
        m_table.Add(CGLightMapResource::kTypeSymbol, kLevel,
                    WriteLightMapEntries({{~0ull, ~0ull, ~0ull, ~0ull, ~0ull}}));
        m_table.Add(CGTextureStreamingResource::kTypeSymbol, kLevel, WriteStreamingData(streaming));
        SGfxStaticInstances instances;
        instances.meshes.subMeshes = 0;
        WriteStaticInstances(statics != nullptr ? *statics : instances, &primary, &gpu);
        m_table.Add(CGStaticInstanceResource::kTypeSymbol, kLevel, primary, gpu);
        // The probes are the companion a level can do without. Leaving them out here lets a test
        // check that Load still succeeds and GetReflectionProbes stays unloaded.
        if (probes)
        {
            WriteProbes({}, &primary, &gpu);
            m_table.Add(CGReflectionProbeResource::kTypeSymbol, kLevel, primary, gpu);
        }
    }
    // A level of the sample's sections without the assets it names (materials, shader sets, textures, effects).
    static SGfxScene Level()
    {
        SGfxScene scene = SampleScene();
        // The GPU effect placements stay in the scene, because AddLevel puts an asset in the table
        // for each of them. The lists cleared here name assets that no helper adds by itself, so a
        // test that wants a material or texture fills the list again and adds the asset.
        scene.materialFx.clear();
        scene.materials.clear();
        scene.shaderSets.clear();
        scene.textures.clear();
        return scene;
    }
    // A GPU particle effect of one emitter (10 particles a second) under a symbol.
    void AddGpuEffect(CSymbol64 asset)
    {
        SGfxParticleEffect effect;
        effect.emitters.push_back(SEmitterDef(10.0f, 1.0f).bytes);
        m_table.Add(CGPUParticleEffectResource::kTypeSymbol, asset, WriteParticleEffect(effect));
    }
    // A 4 × 4 RGBA texture under asset.
    void AddTexture(CSymbol64 asset)
    {
        // 4 × 4 texels of 4 bytes make 64 bytes, all with the same value, as the tests look at
        // whether the texture is loaded and not at its content.
        std::vector<u8> rgba(4 * 4 * 4, 90);
        CGfxBytes primary, gpu, packfile;
        WriteTexture(MakeRgba8Texture(rgba.data(), 4, 4, 1, 1), &primary, &gpu, &packfile);
        m_table.Add(CGTextureResource::kTypeSymbol, asset, primary, gpu);
    }
    // The type decides how far activation gets: 1 is accepted for meshes, 5 is refused as soon as
    // the materials are set up, and 0 is refused when a mesh uses the material.
    void AddMaterial(CSymbol64 asset, u16 type)
    {
        SGfxMaterial material;
        material.type = type;
        CGfxBytes primary;
        WriteMaterial(material, &primary);
        m_table.Add(CGMaterialResource::kTypeSymbol, asset, primary);
    }
};

TEST_F(GraphicsSceneTest, FlagsZeroAcquireOnlyTheSceneAsset)
{
    AddLevel(SampleScene());
    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 0), kOk) << CapturedLog().size();
    EXPECT_TRUE(scene.IsLoaded());
    // requests counts what was asked for and HeldCount what is still held. Both being 1 shows that
    // the companions, although present in the table, were not even requested.
    EXPECT_EQ(m_table.requests, 1u);
    EXPECT_EQ(m_table.HeldCount(), 1u);
    ASSERT_NE(scene.GetData(), nullptr);
    EXPECT_EQ(scene.GetData()->locators.pointlist.list[0].x, 1.0f);
    EXPECT_EQ(scene.GetParticleSystems().Count(), 0u) << "placements come with flags only";
    ASSERT_EQ(scene.Unload(0), kOk);
    EXPECT_FALSE(scene.IsLoaded());
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

TEST_F(GraphicsSceneTest, AMissingSceneAssetFailsWithTheLoadersErrorAndLeavesNothing)
{
    CGScene scene;
    ErrCode code = scene.Load(kLevel, 1);
    EXPECT_TRUE(IsError(code, kDataError, "no test asset"));
    // A failed code belongs to the caller, who hands it back with ReleaseError once the message
    // has been checked. The tests do this after each expected failure.
    ReleaseError(&code);
    EXPECT_FALSE(scene.IsLoaded());
    EXPECT_EQ(scene.GetData(), nullptr);
    // No Unload is called here: when the scene asset itself is missing, the failed Load must
    // already have left the table with nothing held.
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

TEST_F(GraphicsSceneTest, ALevelLoadsItsCompanionsAndGivesThemAllBack)
{
    // The last argument leaves the probes out, so the held count below is 1 scene + 5 companions +
    // 2 effects = 8; with probes it would be 9.
    AddLevel(Level(), true, false);
    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 1), kOk);
    EXPECT_TRUE(scene.GetMeshList().IsActivated());
    EXPECT_TRUE(scene.GetVisibility().IsLoaded());
    EXPECT_TRUE(scene.GetLightMap().IsLoaded());
    EXPECT_TRUE(scene.GetTextureStreaming().IsLoaded());
    EXPECT_TRUE(scene.GetStaticInstances().IsLoaded());
    EXPECT_FALSE(scene.GetReflectionProbes().IsLoaded()) << "a level without probes loads";
    EXPECT_EQ(m_table.HeldCount(), 8u) << "the scene, five companions and two effects";
    ASSERT_EQ(scene.GetGpuEffectCount(), 2u);
    EXPECT_TRUE(scene.GetGpuEffect(1).IsActivated());
    // Placements: one system keeping its matrix, two effects keeping their decomposition.
    ASSERT_EQ(scene.GetParticleSystems().Count(), 1u);
    EXPECT_EQ(scene.GetParticleSystems()[0].flags, kScenePlacementMatrix);
    ASSERT_EQ(scene.GetGpuParticleEffects().Count(), 2u);
    EXPECT_EQ(scene.GetGpuParticleEffects()[1].flags, kScenePlacementDecomposed);
    // A flags-0 unload still gives every companion back.
    ASSERT_EQ(scene.Unload(0), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    EXPECT_EQ(scene.GetGpuParticleEffects().Count(), 0u);
}

TEST_F(GraphicsSceneTest, AnActorMakesNoMaterialEffectsProbesOrStaticInstances)
{
    // The material effects named by the sample are not in the table: a level fails on them, an actor never asks.
    AddLevel(SampleScene());
    CGScene level;
    ErrCode code = level.Load(kLevel, 1);
    EXPECT_TRUE(IsError(code, kDataError, "no test asset"));
    ReleaseError(&code);
    // A load that fails part of the way through its companions is followed by Unload, which must
    // succeed on the half-loaded scene and bring the held count back to zero.
    ASSERT_EQ(level.Unload(1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);

    CGScene actor;
    // SetActor has to come before Load, because Load already picks the companions by it. The same
    // symbol, flags and table that failed for the level above now succeed.
    actor.SetActor(true);
    ASSERT_EQ(actor.Load(kLevel, 1), kOk);
    EXPECT_EQ(actor.GetMaterialEffectCount(), 0u);
    EXPECT_FALSE(actor.GetReflectionProbes().IsLoaded());
    EXPECT_FALSE(actor.GetStaticInstances().IsLoaded());
    EXPECT_TRUE(actor.GetMeshList().IsLoaded());
    ASSERT_EQ(actor.Unload(1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

TEST_F(GraphicsSceneTest, ALevelActivatesInTenStepsAndLeavesNothingBehind)
{
    // The count is taken before the scene exists, so the comparison at the end covers whatever
    // activation created, without assuming that the count starts at zero.
    const i64 live = m_null.LiveObjects();
    SGfxScene stored = Level();
    // The list holds one symbol, so material index 0 is valid and GetMaterialCount must come out
    // as 1.
    stored.materials = {AssetSym("m/stone").Value()};
    AddMaterial(AssetSym("m/stone"), 1);
    AddLevel(stored);
    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 1), kOk);
    EXPECT_EQ(scene.GetActivationState(), 0u);
    ASSERT_EQ(scene.Activate(), kOk);
    EXPECT_EQ(scene.GetActivationState(), kSceneActive);
    EXPECT_TRUE(scene.IsActivated());
    // Light constants: the header, and a structured 7 × 48 buffer with a view and no unordered access.
    ASSERT_NE(scene.GetLightConstants(), nullptr);
    // The first four bytes of the light constants are a header and the light records follow at
    // offset 4, which is where the irradiance test below reads them.
    u32 header = 0;
    std::memcpy(&header, scene.GetLightConstants(), 4);
    EXPECT_EQ(header, 0xAAAA0007u);
    const CGBuffer& constants = scene.GetLightConstantBuffer();
    EXPECT_EQ(constants.kind, kBufferStructured);
    EXPECT_EQ(constants.stride, 48u);
    EXPECT_EQ(constants.count, 7u);
    EXPECT_NE(constants.srv, nullptr);
    EXPECT_EQ(constants.uav, nullptr);
    EXPECT_EQ(scene.GetMaterialCount(), 1u);
    // The light order {1, 0} gives light 1 slot 0 and light 0 slot 1.
    ASSERT_EQ(scene.GetLightCount(), 2u);
    EXPECT_EQ(scene.GetLight(1).lightSlot, 0);
    EXPECT_EQ(scene.GetLight(0).lightSlot, 1);
    // Cull cell 1 has bit 0 of byte 12 set (101), cell 0 not (100): scene set 1 on in every viewport.
    ASSERT_GT(scene.GetSceneSetMasks().Count(), 0u);
    for (u64 v = 0; v < scene.GetSceneSetMasks().Count(); ++v)
        EXPECT_EQ(scene.GetSceneSetMasks()[v].words[0], 2u) << v;
    EXPECT_EQ(scene.GetLightMapTable().entries, 0u) << "one entry of five empty symbols is none";
    // The stored bounds: centre (8, 0, 0), radius the fourth word.
    EXPECT_EQ(scene.GetLocalSphere().centre.x, 8.0f);

    ASSERT_EQ(scene.DeactivateStep(), kOk);
    EXPECT_EQ(scene.GetDeactivationState(), 2u) << "step 0 runs into step 1";
    // Deactivate carries on from the step that DeactivateStep has reached, so single steps and the
    // full call can be mixed.
    ASSERT_EQ(scene.Deactivate(), kOk);
    EXPECT_EQ(scene.GetDeactivationState(), kSceneDeactivated);
    // A step on a scene that is already deactivated succeeds and changes nothing, so a caller may
    // keep stepping without first checking the state.
    EXPECT_EQ(scene.DeactivateStep(), kOk);
    EXPECT_EQ(scene.GetDeactivationState(), kSceneDeactivated);
    EXPECT_FALSE(scene.IsActivated());
    // The activation state is back at 0 as well, which lets a scene be activated again without a
    // new Load.
    EXPECT_EQ(scene.GetActivationState(), 0u);
    ASSERT_EQ(scene.Unload(1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    EXPECT_EQ(m_null.LiveObjects(), live);
}

TEST_F(GraphicsSceneTest, AFullScreenEffectMaterialFailsAndARetryStartsClean)
{
    const i64 live = m_null.LiveObjects();
    SGfxScene stored = Level();
    // The accepted material comes first, so the step has already made one material when it meets
    // the refused one. That gives the retry something it could wrongly append to.
    stored.materials = {AssetSym("m/good").Value(), AssetSym("m/fse").Value()};
    AddMaterial(AssetSym("m/good"), 1);
    AddMaterial(AssetSym("m/fse"), 5);
    AddLevel(stored);
    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 1), kOk);
    // The scene is not deactivated between the runs: the second Activate starts from the state the
    // failure left and must fail in the same way.
    for (int run = 0; run < 2; ++run)
    {
        ErrCode code = scene.Activate();
        EXPECT_TRUE(IsError(code, kCodeError, "Full Screen Effect")) << run;
        ReleaseError(&code);
        // A failed step leaves the state at its own number instead of moving on, so the next
        // Activate runs that step again.
        EXPECT_EQ(scene.GetActivationState(), 2u);
        EXPECT_EQ(scene.GetMaterialCount(), 2u) << "a retry does not append to the failed run's materials";
        // 1 scene + 6 companions + 2 effects + 2 materials = 11. The failure itself releases none
        // of them; Deactivate and Unload below do.
        EXPECT_EQ(m_table.HeldCount(), 11u) << "scene, six companions, two effects and both materials";
    }
    ASSERT_EQ(scene.Deactivate(), kOk);
    ASSERT_EQ(scene.Unload(1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    EXPECT_EQ(m_null.LiveObjects(), live);
}

TEST_F(GraphicsSceneTest, LightMapSlotsOneAndTwoArePaired)
{
    const u64 texture = AssetSym("t/lightmap").Value();
    const u64 empty = ~0ull;
    // AddLevel must run first: the light map added next takes the place of the empty one under the
    // same type and symbol, which is why the table below has one entry and not none.
    AddLevel(Level());
    // Slot 1 empty and slot 2 set: both defaults, slot 2's texture is never asked for.
    m_table.Add(CGLightMapResource::kTypeSymbol, kLevel, WriteLightMapEntries({{empty, empty, texture, empty, empty}}));
    std::vector<u8> rgba(4 * 4 * 4, 200);
    CGfxBytes primary, gpu, packfile;
    WriteTexture(MakeRgba8Texture(rgba.data(), 4, 4, 3, 3), &primary, &gpu, &packfile);
    // The texture really is in the table, so finding it not held after activation means that it
    // was not taken, and not that it was missing.
    m_table.Add(CGTextureResource::kTypeSymbol, AssetSym("t/lightmap"), primary, gpu);
    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 1), kOk);
    ASSERT_EQ(scene.Activate(), kOk);
    EXPECT_EQ(m_table.Held(CGTextureResource::kTypeSymbol, AssetSym("t/lightmap")), nullptr);
    const SGSceneLightMapTable& table = scene.GetLightMapTable();
    ASSERT_EQ(table.entries, 1u);
    for (u32 k = 0; k < kSceneLightMapSlots; ++k)
    {
        // Each slot has its own default handle, so the handles are compared by slot number and not
        // with one shared default.
        EXPECT_EQ(table.handles[k], GetDefaultLightMapHandle(k)) << k;
        EXPECT_FALSE(table.textures[k].IsLoaded()) << k;
    }
    ASSERT_EQ(scene.Deactivate(), kOk);
    ASSERT_EQ(scene.Unload(1), kOk);
}

TEST_F(GraphicsSceneTest, AnActorTakesItsBoundsFromItsBoundsShape)
{
    // The sample's materials and shader sets are not in the table: give the actor none.
    AddLevel(Level());
    CGScene model;
    model.SetActor(true);
    ASSERT_EQ(model.Load(kLevel, 1), kOk);
    ASSERT_EQ(model.Activate(), kOk);
    // Box at (1, 2, 3) with half extents (0.5, 1.5, 2.5).
    EXPECT_EQ(model.GetLocalSphere().centre.y, 2.0f);
    // The radius reaches from the centre of the box to a corner: the square root of 0.25 + 2.25 +
    // 6.25 = 8.75, about 2.96.
    EXPECT_NEAR(model.GetLocalSphere().radius, std::sqrt(0.25f + 2.25f + 6.25f), 1e-5f);
    EXPECT_EQ(model.GetLightConstants(), nullptr) << "actors have no light constants";
    EXPECT_FALSE(model.GetProbeSet().GetBinding().boxes != nullptr);
    ASSERT_EQ(model.Deactivate(), kOk);
    ASSERT_EQ(model.Unload(1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

// With the engine's model scene factory installed, a level node's inner model gets a level scene (lights, probes,
// static instances), while a plain model node loading the same asset gets an actor scene.
TEST_F(GraphicsSceneTest, ALevelLoadedThroughItsNodeGetsALevelScene)
{
    const i64 live = m_null.LiveObjects();
    AddLevel(Level());
    CGModelSceneFactory factory;
    IModelSceneFactory* before = GetModelSceneFactory();
    // The factory is installed only while the two nodes below are constructed and is put back
    // before either loads. Both still get its scenes, so what counts is the factory in place when
    // a node is made.
    SetModelSceneFactory(&factory);
    {
        // The inner block makes the nodes end before the counts after it are compared. The plain
        // model is not unloaded by hand, so its destruction has to give back the actor scene and
        // its assets.
        CLevel level;
        TPresencePtr<CModel> model = MakeNode<CModel>();
        SetModelSceneFactory(before);
        CLevelLoadOptions options;
        options.optionBits = 0x2A;
        ASSERT_EQ(level.Load(kLevel, options), kOk);
        ASSERT_TRUE(level.IsLoaded());
        // The cast holds because the level's model was made while CGModelSceneFactory was
        // installed; a scene from another factory could not be read this way.
        auto* levelScene = static_cast<CGModelScene*>(level.GetModel()->GetScene());
        ASSERT_NE(levelScene, nullptr);
        const CGScene& scene = levelScene->GetScene();
        EXPECT_FALSE(scene.IsActor());
        EXPECT_EQ(scene.GetActivationState(), kSceneActive);
        EXPECT_TRUE(scene.GetReflectionProbes().IsLoaded());
        EXPECT_TRUE(scene.GetStaticInstances().IsLoaded());
        ASSERT_NE(scene.GetLightConstants(), nullptr);
        ASSERT_EQ(scene.GetLightCount(), 2u);
        EXPECT_EQ(scene.GetLight(1).lightSlot, 0) << "the light order is applied";
        EXPECT_EQ(scene.GetLight(0).lightSlot, 1);
        EXPECT_EQ(scene.GetLocalSphere().centre.x, 8.0f) << "a level's bounds are the stored ones";

        CModelLoadOptions actorOptions;
        actorOptions.optionBits = CModelLoadOptions::kOptionActor;
        // LoadStep is called until the model reports itself loaded. The limit of 20 turns a load
        // that does not finish into a failed assertion below instead of an endless loop.
        for (int i = 0; i < 20 && !model->IsLoaded(); ++i)
            ASSERT_EQ(model->LoadStep(kLevel, actorOptions), kOk);
        ASSERT_TRUE(model->IsLoaded());
        const CGScene& actor = static_cast<CGModelScene*>(model->GetScene())->GetScene();
        EXPECT_TRUE(actor.IsActor());
        EXPECT_EQ(actor.GetActivationState(), kSceneActive);
        EXPECT_FALSE(actor.GetReflectionProbes().IsLoaded());
        EXPECT_EQ(actor.GetLightConstants(), nullptr);

        ASSERT_EQ(level.Unload(), kOk);
        // The reference was taken before Unload and is read after it, so this check relies on the
        // level keeping its scene object and merely emptying it.
        EXPECT_FALSE(scene.IsLoaded());
    }
    SetModelSceneFactory(before);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    EXPECT_EQ(m_null.LiveObjects(), live);
}

TEST_F(GraphicsSceneTest, DecalsBindPerSceneAndTheStoredRecordsKeepTheirIndices)
{
    SGfxScene stored = Level();
    stored.textures = {AssetSym("t/decal").Value()};
    stored.textureDecals.clear();
    // The word is the decal's texture index, stored at byte 128 of the record. The scene has one
    // texture, so 0 binds, 1 is out of range, and the last 0 shows that a bad record does not
    // upset the one after it.
    for (u64 word : {0ull, 1ull, 0ull})
    {
        const CGfxBytes record = SceneDecalRecord(152, {0, 0, 0}, word, {0, 0});
        stored.textureDecals.insert(stored.textureDecals.end(), record.begin(), record.end());
    }
    stored.decals = SceneDecalRecord(160, {0, 0, 0}, 5, {0, 0});                      // material effect 5 of none
    stored.effectDecals = SceneDecalRecord(152, {0, 0, 0}, (2ull << 32) | 0, {0, 0}); // effect 0 of none
    AddLevel(stored);
    std::vector<u8> rgba(4 * 4 * 4, 200);
    CGfxBytes primary, gpu, packfile;
    WriteTexture(MakeRgba8Texture(rgba.data(), 4, 4, 3, 3), &primary, &gpu, &packfile);
    m_table.Add(CGTextureResource::kTypeSymbol, AssetSym("t/decal"), primary, gpu);

    // Two scenes share one stored asset. If activation wrote its bindings into the records, the
    // second scene would read the first one's results where it expects indices.
    CGScene first, second;
    ASSERT_EQ(first.Load(kLevel, 1), kOk);
    ASSERT_EQ(second.Load(kLevel, 1), kOk);
    ASSERT_EQ(first.Activate(), kOk);
    ASSERT_EQ(second.Activate(), kOk);
    for (const CGScene* scene : {&first, &second})
    {
        const CArray<SGSceneDecalBinding>& textures = scene->GetTextureDecalBindings();
        ASSERT_EQ(textures.Count(), 3u);
        auto* resource =
            static_cast<CGTextureResource*>(m_table.Held(CGTextureResource::kTypeSymbol, AssetSym("t/decal")));
        ASSERT_NE(resource, nullptr);
        // The binding holds the address of the resource's view place, not a copy of the view. Both
        // scenes therefore point to the same place in the one shared texture.
        EXPECT_EQ(textures[0].first, resource->GetViewPlace());
        EXPECT_EQ(textures[1].first, nullptr) << "index 1 of one texture";
        EXPECT_EQ(textures[2].first, resource->GetViewPlace());
        ASSERT_EQ(scene->GetDecalBindings().Count(), 1u);
        // An index outside its list gives a null binding and does not fail activation, so whoever
        // reads the bindings has to expect null.
        EXPECT_EQ(scene->GetDecalBindings()[0].first, nullptr);
        EXPECT_EQ(scene->GetEffectDecalBindings()[0].first, nullptr);
    }
    // Both scenes read the same stored records, which still hold their indices.
    EXPECT_EQ(first.GetData(), second.GetData());
    EXPECT_EQ(first.GetData()->texturedecals[1].U64(128), 1u);
    EXPECT_EQ(first.GetData()->decals[0].U64(128), 5u);
    // The first scene is completely unloaded while the second is still active, so the second must
    // hold its own references to the shared assets for its Deactivate to work.
    for (CGScene* scene : {&first, &second})
    {
        ASSERT_EQ(scene->Deactivate(), kOk);
        ASSERT_EQ(scene->Unload(1), kOk);
    }
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

TEST_F(GraphicsSceneTest, ALightsQuantizerLoadsOnceAndGivesItsColourBack)
{
    CFactoryInstaller<CQuantizerResource> quantizers;
    const CSymbol64 curve = AssetSym("q/flicker");
    CGfxByteWriter bytes;
    bytes.U32(2).F32(0.0f).F32(0.0f).F32(1.0f).F32(1.0f).F32(0.0f).F32(1.0f).U32(0).U32(1);
    m_table.Add(CQuantizerResource::kTypeSymbol, curve, bytes.bytes);
    // The light works on this buffer directly: RestoreColour below changes what is read from
    // record. The buffer must therefore outlive the light and must not be resized while the light
    // exists.
    std::vector<u8> record(kLightRecordCopyBytes, 0);
    InitDefaultLightRecord(record.data());
    // The colour and the curve's symbol are stored before Create, which loads the curve and
    // remembers 0.5 as the colour to give back.
    StoreStored<f32>(record.data(), kLightColour, 0.5f);
    StoreStored<u64>(record.data(), kLightQuantizer, curve.Value());
    CGLightInstance light;
    ASSERT_EQ(light.Create(record.data()), kOk);
    ASSERT_TRUE(light.GetQuantizer().IsActivated());
    StoreStored<f32>(record.data(), kLightColour, 9.0f); // as the intensity animation would
    // Setting the same curve again must neither ask the table for it nor take the animated 9.0 as
    // the colour to remember; otherwise RestoreColour would later give back 9.0 instead of 0.5.
    const u64 requests = m_table.requests;
    light.SetQuantizer(curve);
    EXPECT_EQ(m_table.requests, requests) << "the loaded curve is kept";
    EXPECT_EQ(LoadStored<f32>(record.data(), kLightColour), 9.0f);
    // RestoreColour undoes three things: it unloads the curve, writes the remembered 0.5 over the
    // 9.0, and sets the record's curve symbol to the empty one.
    light.RestoreColour();
    EXPECT_FALSE(light.GetQuantizer().IsLoaded());
    EXPECT_EQ(LoadStored<f32>(record.data(), kLightColour), 0.5f);
    EXPECT_EQ(LoadStored<u64>(record.data(), kLightQuantizer), ~0ull);
    ASSERT_EQ(light.Release(), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

TEST_F(GraphicsSceneTest, TheMainLightTakesTheSlotAtItsPosition)
{
    SGfxScene stored;
    stored.lights = FilledRecords(344, 2, 0);
    // The filler bytes are cleared so that no flag is set by accident; after this, light 0 gets
    // the candidate flag and light 1 stays without it.
    std::memset(stored.lights.data(), 0, stored.lights.size());
    const u32 candidate = kLightFlagMainCandidate;
    std::memcpy(stored.lights.data(), &candidate, 4); // light 0 may be the main light, light 1 not
    // Entry 0 names light 1 and entry 1 names light 0. The result of the selection is an entry
    // number, not a light number, which is why light 0 is found at slot 1.
    stored.lightOrder = {1, 0};
    // Nine floats make three positions of 12 bytes: (1, 2, 3), (4, 5, 6) and (7, 8, 9). That is
    // one more than the light order has entries, so slot 2 has a position but names no light.
    for (f32 v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f})
        stored.records12.insert(stored.records12.end(), reinterpret_cast<const u8*>(&v),
                                reinterpret_cast<const u8*>(&v) + 4);
    AddLevel(stored, false);
    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 0), kOk);
    // The expected slot is the entry whose position matches main and whose light may be the main
    // one; 7 means that none was found. With any set the position does not matter: entry 0 is
    // passed over because light 1 is no candidate, and entry 1 wins even for (100, 0, 0).
    struct SCase
    {
        CVector3 main;
        bool any;
        // The literal 6.0000003f becomes the next float above 6, about 0.0000005 away, and is
        // still accepted, while 6.001f is refused.
        i32 slot;
    } cases[] = {
        {{4, 5, 6}, false, 1},                                  // light 0 at entry 1
        {{1, 2, 3}, false, 7},                                  // entry 0 names light 1, which may not be main
        {{7, 8, 9}, false, 2},                                  // entries past the light order always may
        {{4, 5, 6.0000003f}, false, 1},                         // within the tolerance
        {{4, 5, 6.001f}, false, 7},     {{100, 0, 0}, true, 1}, // any slot: the first candidate
    };
    // One scene runs through all the cases, so each selection has to replace the slot that the
    // case before it left, including going back to 7.
    for (const SCase& c : cases)
    {
        scene.SetMainLightAnySlot(c.any);
        scene.SelectMainLightSlot(nullptr, &c.main);
        EXPECT_EQ(scene.GetLightSlot(), c.slot) << c.main.x << " " << c.main.z;
    }
    scene.SelectMainLightSlot(nullptr, nullptr);
    EXPECT_EQ(scene.GetLightSlot(), 7) << "no main light";
    ASSERT_EQ(scene.Unload(0), kOk);
}

// Uniform scale and a move along x. The translation sits in the fourth row, elements 12 to 14, so
// points are row vectors multiplied from the left.
CMatrix44 Scaled(f32 s, f32 tx)
{
    CMatrix44 m{};
    m.m[0] = m.m[5] = m.m[10] = s;
    m.m[15] = 1.0f;
    m.m[12] = tx;
    return m;
}

TEST(GraphicsSceneTransform, TeleportAndScaledBounds)
{
    CGScene scene;
    scene.SetLocalBounds({{1.0f, 0.0f, 0.0f}, 2.0f});
    // Two moves without a teleport: the second one makes the first transform the previous world,
    // hence the 5 below. The local centre x = 1 becomes 1 × 3 + 10 = 13 and the radius 2 becomes 2
    // × 3 = 6.
    scene.SetTransform(Scaled(1.0f, 5.0f), false);
    scene.SetTransform(Scaled(3.0f, 10.0f), false);
    EXPECT_EQ(scene.GetPreviousWorld().m[12], 5.0f);
    EXPECT_EQ(scene.GetWorldSphere().centre.x, 13.0f);
    EXPECT_EQ(scene.GetWorldSphere().radius, 6.0f) << "the radius follows the largest scale";
    EXPECT_FLOAT_EQ(scene.GetInverseWorld().m[0], 1.0f / 3.0f);
    // The teleport flag sets the previous world to the new one, so the jump from 10 to -4 does not
    // look like motion. The bytes are compared because an exact copy is expected.
    scene.SetTransform(Scaled(1.0f, -4.0f), true);
    EXPECT_EQ(std::memcmp(scene.GetPreviousWorld().m, scene.GetWorld().m, sizeof(CMatrix44)), 0);
}

TEST(GraphicsSceneTransform, DecomposeTransformSplitsScaleRotationAndTranslation)
{
    // A quarter turn about z (x -> y) with scales 2, 3, 4 and a translation.
    CMatrix44 m{};
    // The scales are the lengths of the rows, 2, 3 and 4, whatever the sign of the elements; the
    // -3 belongs to the rotation and must not turn into a negative scale.
    m.m[1] = 2.0f;  // row 0: (0, 2, 0)
    m.m[4] = -3.0f; // row 1: (-3, 0, 0)
    m.m[10] = 4.0f; // row 2: (0, 0, 4)
    m.m[12] = 7.0f;
    m.m[13] = 8.0f;
    m.m[14] = 9.0f;
    m.m[15] = 1.0f;
    CVector4 q;
    CVector3 t, s;
    DecomposeTransform(m, &q, &t, &s);
    EXPECT_FLOAT_EQ(s.x, 2.0f);
    EXPECT_FLOAT_EQ(s.y, 3.0f);
    EXPECT_FLOAT_EQ(s.z, 4.0f);
    EXPECT_EQ(t.x, 7.0f);
    EXPECT_EQ(t.z, 9.0f);
    // A quaternion holds the sine and cosine of half the angle; half of 90 degrees gives 0.7071
    // for both. Since q and -q are the same rotation, the test compares absolute values.
    const f32 h = std::sqrt(0.5f);
    EXPECT_NEAR(std::fabs(q.z), h, 1e-6f);
    EXPECT_NEAR(std::fabs(q.w), h, 1e-6f);
    EXPECT_NEAR(q.x, 0.0f, 1e-6f);
    // A degenerate placement gives the identity rotation, not NaN.
    DecomposeTransform(CMatrix44{}, &q, &t, &s);
    EXPECT_EQ(q.w, 1.0f);
    // Only the rotation is replaced for such a matrix; the scale is still reported as the zero it
    // really is.
    EXPECT_EQ(s.x, 0.0f);
}

// Leaves the binding untouched and reports success, so building a mesh gets past the point where
// it would need a shader set.
ErrCode AcceptBinding(CGDrawBinding*, const CGDrawPacket&)
{
    return kOk;
}

// Bindings accepted without preparing them (the scene's materials here have no shader sets), for one test.
struct SAcceptBindings
{
    // The builder is set for the whole process, and the destructor clears it even when a failed
    // ASSERT leaves the test early. Two of these must not overlap, as the end of one also removes
    // the builder for the other.
    SAcceptBindings() { SetDrawBindingBuilder(&AcceptBinding); }
    ~SAcceptBindings() { SetDrawBindingBuilder(nullptr); }
};

// Two rows of three and two instances over two quad meshes of one sub-mesh each (material 0).
SGfxStaticInstances TwoRows(const SGfxInstanceArrays& arrays)
{
    SGfxStaticInstances instances;
    SGfxVertexStream stream;
    stream.layout = {{0, 8, 3, 0}};
    // Four vertices of 12 bytes each, all zero; the tests count what is built and do not look at
    // the shape.
    stream.vertices.assign(4 * 12, 0);
    instances.meshes.vertexStreams.push_back(stream);
    // The quad is two triangles, 0 1 2 and 2 1 3, that share the edge between vertices 1 and 2.
    instances.meshes.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
    instances.meshes.meshes.resize(2);
    // Mesh 0 starts at sub-mesh record 0 and mesh 1 at record 1, so the two records below are used
    // once each.
    instances.meshes.meshes[1].firstSubMesh = 1;
    instances.meshes.subMeshRecords.resize(2);
    instances.instanceValues = {1, 2};
    instances.flagWords = {0};
    // This keeps the address of the caller's arrays, not a copy. They must stay alive until the
    // result has been written, so a temporary must not be passed in if the arrays are still to be
    // read.
    instances.arrays = &arrays;
    return instances;
}

SGfxInstanceArrays FiveInstances()
{
    SGfxInstanceArrays a;
    for (u32 i = 0; i < 5; ++i)
    {
        a.positions.push_back({static_cast<f32>(i), 0, 0, 0});
        a.cascadeBits.push_back(1);
        a.visBits.push_back(static_cast<u16>(i));
        a.fadeIndices.push_back(i);
    }
    // Instances are grouped in fours: 0 to 3 fill the first group, and instance 4 is repeated to
    // fill the second. That makes eight places for five instances, matching the eight ramps below.
    a.groups = {0, 1, 2, 3, 4, 4, 4, 4};
    a.ramps.assign(8, {0, 0, 0, 0});
    a.fadeEntryCount = 5;
    // Each row is given by its first instance: row 0 holds instances 0 to 2 and row 1 holds 3 and
    // 4.
    a.rowFirst = {0, 3};
    return a;
}

TEST_F(GraphicsSceneTest, ALevelSetsUpItsStaticInstancesAndRefusesBadInstanceArrays)
{
    const SAcceptBindings accept;
    GetRenderSettings().preset.prepass = 0;
    for (const bool damaged : {false, true})
    {
        SGfxInstanceArrays arrays = FiveInstances();
        if (damaged)
            arrays.fadeIndices[4] = 8; // past the eight fade values of two groups
        const SGfxStaticInstances statics = TwoRows(arrays);
        SGfxScene stored = Level();
        stored.materials = {AssetSym("m/stone").Value()};
        AddMaterial(AssetSym("m/stone"), 1);
        AddLevel(stored, true, true, &statics);
        CGScene scene;
        ASSERT_EQ(scene.Load(kLevel, 1), kOk);
        // Damaged instance arrays do not fail the activation. The level becomes active in both
        // runs, and in the damaged one it merely has no static instances.
        ASSERT_EQ(scene.Activate(), kOk) << damaged;
        CGStaticInstanceSet& set = scene.GetStaticInstanceSet();
        if (damaged)
        {
            EXPECT_EQ(set.GetState(), CGStaticInstanceSet::kStateNew);
            EXPECT_EQ(set.GetRowCount(), 0u);
            EXPECT_EQ(scene.GetVisibilityArrays().instanceFades, 0u);
        }
        else
        {
            EXPECT_EQ(set.GetState(), CGStaticInstanceSet::kStateReady);
            ASSERT_NE(set.GetEntry(1), nullptr);
            EXPECT_EQ(set.GetEntry(1)->mesh.GetSetCount(), 1u);
            // The fade count follows the groups, not the instances: two groups of four give 8,
            // although there are five instances.
            EXPECT_EQ(scene.GetVisibilityArrays().instanceFades, 8u);
        }
        ASSERT_EQ(scene.Deactivate(), kOk);
        EXPECT_EQ(set.GetState(), CGStaticInstanceSet::kStateNew);
        ASSERT_EQ(scene.Unload(1), kOk);
    }
}

TEST_F(GraphicsSceneTest, ALevelBuildsAMeshPerMeshListEntryAndReleasesThem)
{
    const SAcceptBindings accept;
    GetRenderSettings().preset.prepass = 0;
    const SGfxInstanceArrays arrays = FiveInstances();
    SGfxMeshData meshes = TwoRows(arrays).meshes;
    // Mesh 0 now covers records 0 and 1, so mesh 1 has to start at 2 and a third record is needed.
    // Changing the count without moving the start would make the two meshes overlap.
    meshes.meshes[0].subMeshCount = 2;
    meshes.meshes[1].firstSubMesh = 2;
    meshes.subMeshRecords.resize(3);
    SGfxScene stored = Level();
    stored.materials = {AssetSym("m/stone").Value()};
    AddMaterial(AssetSym("m/stone"), 1);
    AddLevel(stored, true, true, nullptr, &meshes);
    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 1), kOk);
    ASSERT_EQ(scene.Activate(), kOk);
    ASSERT_EQ(scene.GetMeshCount(), 2u);
    EXPECT_EQ(scene.GetMesh(0).GetSetCount(), 2u);
    EXPECT_EQ(scene.GetMesh(1).GetSetCount(), 1u);
    EXPECT_TRUE(scene.GetMesh(1).GetSet(0).IsMainInUse());
    // Fades are counted per mesh: 2 here, although the meshes have three sub-meshes between them.
    EXPECT_EQ(scene.GetVisibilityArrays().meshFades, 2u);
    ASSERT_EQ(scene.Deactivate(), kOk);
    EXPECT_EQ(scene.GetMeshCount(), 0u);
    ASSERT_EQ(scene.Unload(1), kOk);
}

TEST_F(GraphicsSceneTest, AMeshWhoseMaterialMayNotDrawOnMeshesFailsActivation)
{
    const SAcceptBindings accept;
    GetRenderSettings().preset.prepass = 0;
    const SGfxInstanceArrays arrays = FiveInstances();
    const SGfxMeshData meshes = TwoRows(arrays).meshes;
    SGfxScene stored = Level();
    stored.materials = {AssetSym("m/deferred").Value()};
    // Type 0 passes when the materials are set up and is refused later, once a mesh refers to it.
    // The activation therefore stops at state 4 and not at 2 as with the full-screen material.
    AddMaterial(AssetSym("m/deferred"), 0);
    AddLevel(stored, true, true, nullptr, &meshes);
    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 1), kOk);
    ErrCode code = scene.Activate();
    EXPECT_TRUE(IsError(code, kCodeError, "Only main pass material types are supported for meshes"));
    ReleaseError(&code);
    EXPECT_EQ(scene.GetActivationState(), 4u) << "the failed step";
    // Deactivate has to cope with a partly activated scene and undo the steps that were completed
    // before the failed one.
    ASSERT_EQ(scene.Deactivate(), kOk);
    ASSERT_EQ(scene.Unload(1), kOk);
}
} // namespace

namespace
{
// A level whose only GPU particle effect placement puts asset at x = 5 with visibility index 7.
SGfxScene LevelWithOnePlacedEffect(CSymbol64 asset)
{
    // The fixture's Level is a protected member and cannot be called from this free function, so
    // the same lists are cleared here.
    SGfxScene scene = SampleScene();
    scene.materialFx.clear();
    scene.materials.clear();
    scene.shaderSets.clear();
    scene.textures.clear();
    // This replaces the sample's placements with a single 160-byte record: matrix at bytes 0 to
    // 63, symbol at 64, visibility index at 76, and zeros elsewhere.
    scene.gpuParticleEffects.assign(160, 0);
    const f32 matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1};
    std::memcpy(scene.gpuParticleEffects.data(), matrix, sizeof matrix);
    const u64 symbol = asset.Value();
    std::memcpy(scene.gpuParticleEffects.data() + 64, &symbol, 8);
    const u32 visibility = 7;
    std::memcpy(scene.gpuParticleEffects.data() + 76, &visibility, 4);
    return scene;
}
} // namespace

TEST_F(GraphicsSceneTest, EffectPlacementsLoadEffectsThatFollowTheScene)
{
    AddLevel(LevelWithOnePlacedEffect(AssetSym("fx/placed")), true, false);
    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 1), kOk);
    ASSERT_EQ(scene.GetGpuEffectCount(), 1u);
    CGGPUParticleEffectInstance& effect = scene.GetGpuEffect(0);
    EXPECT_TRUE(effect.IsActivated());
    EXPECT_EQ(effect.GetCurrentTransform().translation.x, 5.0f);
    // Right after loading, the previous transform equals the current one, so a newly placed effect
    // does not appear to have moved from the origin.
    EXPECT_EQ(effect.GetPreviousTransform().translation.x, 5.0f);
    EXPECT_EQ(effect.visibilityIndex, 7u);

    // The scene moves 2 along y: the effect's emitter follows, under the scene's viewport mask, and once it has
    // emitted it holds a system of the manager.
    const CMatrix44 world{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 2, 0, 1}};
    scene.SetTransform(world, true);
    scene.SetViewportMask(0x5);
    // The manager must still exist when the scene unloads, because Unload takes the emitters out
    // of it. It is declared after the scene and would be destroyed first, so Unload is called
    // while both are alive.
    CGGPUParticleManager manager;
    const CVector3 camera{0.0f, 0.0f, 0.0f};
    // Ten updates of 0.05 s make 0.5 s. At 10 particles a second that is about five particles,
    // enough for the emitter to have emitted and to hold its key.
    for (u32 frame = 0; frame < 10; ++frame)
        scene.UpdateGpuParticleEffects(0.05f, &camera, 1, &manager);
    const SGPUEmitter& emitter = effect.GetEmitter(0);
    // The emitter's position combines both transforms: x = 5 comes from the placement and y = 2
    // from the scene's world matrix.
    EXPECT_NEAR(emitter.frame.position.x, 5.0f, 1e-5f);
    EXPECT_NEAR(emitter.frame.position.y, 2.0f, 1e-5f);
    EXPECT_EQ(effect.viewportMask, 0x5u);
    EXPECT_TRUE(emitter.HasKey());
    EXPECT_EQ(manager.GetType(0).effects.size(), 1u);

    // Unload removes the effects from the scene, so the effect and emitter references taken above
    // must not be used after this line.
    ASSERT_EQ(scene.Unload(1), kOk);
    EXPECT_TRUE(manager.GetType(0).effects.empty()) << "unloading takes the emitters out of the manager";
    EXPECT_EQ(scene.GetGpuEffectCount(), 0u);
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

TEST_F(GraphicsSceneTest, AMissingEffectAssetFailsTheLoadAndUnloadGivesEverythingBack)
{
    // The last argument keeps AddLevel from supplying the effect, so the placement names an asset
    // that the table does not have.
    AddLevel(LevelWithOnePlacedEffect(AssetSym("fx/missing")), true, false, nullptr, nullptr, false);
    CGScene scene;
    ErrCode code = scene.Load(kLevel, 1);
    EXPECT_TRUE(IsError(code, kDataError, "no test asset"));
    ReleaseError(&code);
    EXPECT_EQ(scene.Unload(1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

namespace
{
// While active a level is registered with the process's texture streamer (its textures held, its row and argument
// kept), answers rays against its hierarchy and has one created volumetric light per record; deactivation gives
// all of it back.
TEST_F(GraphicsSceneTest, AnActiveLevelStreamsItsTexturesAnswersRaysAndHasItsVolumetricLights)
{
    const CSymbol64 streamed = AssetSym("t/streamed");
    const std::vector<u8> white(4 * 4 * 4, 255);
    CGfxBytes primary, gpu, packfile;
    WriteTexture(MakeRgba8Texture(white.data(), 4, 4, 1, 1), &primary, &gpu, &packfile);
    m_table.Add(CGTextureResource::kTypeSymbol, streamed, primary, gpu);
    SGfxStreamingData streaming;
    streaming.textures = {streamed.Value()};
    streaming.mipTables.push_back({});
    SGfxScene stored = Level();
    // One triangle in the plane y = 0 over x, z in [0, 10], facing up (rays hit front faces only), keys 7 and 0.
    stored.rays = BuildRayHierarchy({SGfxRayTriangle{{{0, 0, 0}, {10, 0, 0}, {0, 0, 10}}, 7, 0}});
    // One record of 272 bytes is expected. The check comes before the copy below, which reads the
    // three colour floats at bytes 24 to 35.
    ASSERT_EQ(stored.volumetricLights.size(), 272u);
    f32 colour[3];
    std::memcpy(colour, stored.volumetricLights.data() + 24, sizeof colour);
    AddLevel(stored, true, true, nullptr, nullptr, true, streaming);

    // Streaming is switched on before the streamer is initialised and set back at the end of the
    // test, since the setting belongs to the process and not to the scene.
    SetTextureStreaming(1, 1);
    CGTextureStreamer streamer;
    ASSERT_EQ(streamer.Init(), kOk);
    // The scene code reaches the streamer through this shared pointer. The streamer is declared
    // before the scene and so outlives it, and the pointer is cleared before the test ends.
    SetSceneTextureStreamer(&streamer);
    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 1), kOk);
    SSceneRayHit hit{};
    const SSceneRay down{{1, 5, 1}, {0, -1, 0}};
    EXPECT_EQ(scene.CastRay(down, &hit), 0) << "no hierarchy before activation";
    // Loading alone does not take the streamed textures; that happens when activation registers
    // the level with the streamer.
    EXPECT_EQ(m_table.Held(CGTextureResource::kTypeSymbol, streamed), nullptr);

    // The second argument shows up twice below, as the streaming argument and as the priority of
    // the scene's stream handle.
    ASSERT_EQ(scene.ActivateWith(0, 2.5f), kOk);
    const i64 row = scene.GetStreamingRow();
    ASSERT_GE(row, 0);
    ASSERT_NE(streamer.GetSet(row), nullptr);
    EXPECT_NE(streamer.GetSet(row)->live, 0u);
    EXPECT_EQ(scene.GetStreamingArgument(), 2.5f);
    EXPECT_NE(m_table.Held(CGTextureResource::kTypeSymbol, streamed), nullptr) << "registering loads the textures";
    // Each view's request goes to the streamer under the scene's row, with the activation's priority.
    EXPECT_EQ(scene.GetStreamHandle().priority, 2.5f);
    // The count is noted first and later checks are relative to it, so requests that are already
    // pending do not disturb them.
    const u64 pending = streamer.GetPendingRequests();
    scene.RequestTextures({3.0f, 0.0f, 0.0f});
    EXPECT_EQ(streamer.GetPendingRequests(), pending + 1);
    // The render build's streaming samples of a view come through the scene's render model.
    CGSceneRenderModel model(&scene);
    model.AddStreamingSamples(SSceneView{});
    EXPECT_EQ(streamer.GetPendingRequests(), pending + 2);
    // The ray starts at (1, 5, 1) and goes straight down to the plane y = 0, so it hits at t = 5.
    // The point lies in the triangle, as 1 + 1 is below 10; the later ray at (20, 20) passes
    // outside it and gives 0.
    ASSERT_EQ(scene.CastRay(down, &hit), 1);
    EXPECT_NEAR(hit.t, 5.0f, 1e-5f);
    EXPECT_EQ(SSceneSurfaceKey::GetWideSlot(hit.key, 0), 7u);
    EXPECT_EQ(scene.CastRay({{20, 5, 20}, {0, -1, 0}}, &hit), 0);
    ASSERT_EQ(scene.GetVolumetricLightCount(), 1u);
    const SGSceneVolumetricLight& light = scene.GetVolumetricLight(0);
    EXPECT_NE(light.light, nullptr);
    EXPECT_EQ(light.flags, kSceneVolumetricLightCreated);
    EXPECT_EQ(light.intensity, 1.0f);
    EXPECT_EQ(std::memcmp(light.colour, colour, sizeof colour), 0);

    ASSERT_EQ(scene.DeactivateStep(), kOk);
    EXPECT_EQ(scene.GetStreamingRow(), -1) << "the first step stops streaming";
    scene.RequestTextures({3.0f, 0.0f, 0.0f});
    // The render model still points to the scene, so it can be called after streaming has stopped;
    // without a row, it adds no request.
    model.AddStreamingSamples(SSceneView{});
    EXPECT_EQ(streamer.GetPendingRequests(), pending) << "the row's requests went with it and no new one came";
    // The streamer may drop the set or keep it with nothing live; both count as unregistered.
    EXPECT_TRUE(streamer.GetSet(row) == nullptr || streamer.GetSet(row)->live == 0);
    EXPECT_EQ(m_table.Held(CGTextureResource::kTypeSymbol, streamed), nullptr);
    ASSERT_EQ(scene.Deactivate(), kOk);
    EXPECT_EQ(scene.CastRay(down, &hit), 0);
    EXPECT_EQ(scene.GetVolumetricLightCount(), 0u);
    // Without a streamer a level activates and streams nothing.
    SetSceneTextureStreamer(nullptr);
    // The same scene is activated a second time without a new Load, which shows that the full
    // deactivation left it ready for use again.
    ASSERT_EQ(scene.Activate(), kOk);
    EXPECT_EQ(scene.GetStreamingRow(), -1);
    ASSERT_EQ(scene.Deactivate(), kOk);
    ASSERT_EQ(scene.Unload(1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    SetTextureStreaming(0, 1);
}
TEST_F(GraphicsSceneTest, ALevelAnswersIrradianceLookupsWhileActive)
{
    const i64 live = m_null.LiveObjects();
    SGfxScene stored = Level();
    SGfxIrradianceVolume fixed = VolumeBox(2, 1, 0, 0);
    // These two values come back in the lighting record below: slotMode 2 as lightMode and
    // slotValue 3 as environmentIndex, which also picks the light record whose irradiance is
    // copied.
    fixed.slotMode = 2;
    fixed.slotValue = 3;
    fixed.secondTexture = 20;
    stored.volumeSet = IrradianceVolumeSection({fixed}, {1, 2, 3, 4});
    // Texture 20 is in the table too, so the count of 4 below comes from the volume's type and not
    // from a missing asset.
    for (u64 symbol : {1, 2, 3, 4, 20})
        AddTexture(CSymbol64(symbol));
    AddLevel(stored);

    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 1), kOk);
    ASSERT_EQ(scene.Activate(), kOk);
    EXPECT_EQ(scene.GetIrradianceVolumes().GetVolumeCount(), 1u);
    EXPECT_EQ(scene.GetIrradianceVolumes().GetLoadedTextureCount(), 4u) << "type 0 binds four first textures";
    // The level moved by +10 on x: after the visibility step the volume sits at x = 12.
    CMatrix44 world{};
    world.m[0] = world.m[5] = world.m[10] = world.m[15] = 1.0f;
    world.m[12] = 10.0f;
    scene.SetTransform(world, true);
    scene.ComputeLevelVisibility(0, {0, 0, 0}, {0, 0, 0});
    // The start values differ from the expected results, distance 0 and index 0, so a lookup that
    // wrote nothing would fail the checks.
    f32 distance = 1.0f, weight = 0.0f;
    i32 index = -1;
    scene.FindIrradiance({12.5f, 0, 0}, &distance, &weight, &index);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(distance, 0.0f);
    // The record carries slot 3 of the constants the last light write left.
    scene.WriteLightConstants(nullptr, nullptr);
    SGLightingRecord record;
    InitLightingRecord(&record);
    scene.GetIrradiance(index, &record);
    EXPECT_EQ(record.lightMode, 2u);
    EXPECT_EQ(record.environmentIndex, 3u);
    // The expected bytes are found by skipping the 4-byte header and then three whole light
    // records, which leads to slot 3.
    EXPECT_EQ(std::memcmp(record.irradiance, scene.GetLightConstants() + 4 + 3 * kGpuLightRecordBytes,
                          sizeof record.irradiance),
              0);

    ASSERT_EQ(scene.Deactivate(), kOk);
    EXPECT_EQ(scene.GetIrradianceVolumes().GetVolumeCount(), 0u);
    // Index 7 is put in beforehand to show that a lookup on a deactivated level writes -1 and does
    // not leave the caller's old index in place.
    index = 7;
    scene.FindIrradiance({12.5f, 0, 0}, &distance, &weight, &index);
    EXPECT_EQ(index, -1);
    ASSERT_EQ(scene.Unload(1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    EXPECT_EQ(m_null.LiveObjects(), live);
}

TEST_F(GraphicsSceneTest, ALevelWithABrokenVolumeSectionStopsAtStepOneAndLeavesNothing)
{
    const i64 live = m_null.LiveObjects();
    SGfxScene stored = Level();
    // The third argument gives the volume type 9, which activation refuses; the type 0 in the test
    // above is accepted.
    stored.volumeSet = IrradianceVolumeSection({VolumeBox(0, 1, 9, 0)}, {1, 2, 3, 4});
    // Without companions the scene is loaded with flags 0. That is enough here, because the
    // volumes are read in step 1, before the materials at step 2 and the meshes at step 4.
    AddLevel(stored, false);
    CGScene scene;
    ASSERT_EQ(scene.Load(kLevel, 0), kOk);
    ErrCode code = scene.Activate();
    EXPECT_TRUE(IsError(code, kDataError, "type 9"));
    ReleaseError(&code);
    EXPECT_EQ(scene.GetActivationState(), 1u);
    ASSERT_EQ(scene.Deactivate(), kOk);
    ASSERT_EQ(scene.Unload(0), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    EXPECT_EQ(m_null.LiveObjects(), live);
}
} // namespace
