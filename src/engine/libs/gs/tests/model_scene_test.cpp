/*
 * Takes model scenes through loading, activation, per-frame work, deactivation, unloading and
 * destruction, with and without graphics. AddModel puts a scene asset and, on request, its
 * companion assets into m_table, and a scene from the factory loads them by the one symbol kActor.
 * Many checks compare the assets held in the table and the live objects on the null device with
 * what they were before, to show that what was taken is given back. A scene must be loaded before
 * it can be activated. Two tests reach further: one has the render build cull a model, the other
 * follows weighted masks into a material's draws.
 */
#include "gs/model_scene.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/graphics_context.h"
#include "gs/renderer.h"
#include "gs/scene_render_services.h"
#include "gs/scene_services.h"
#include "gs_asset_test_support.h"
#include "nodes/model_node.h"
#include "gs/tests/gpu_emitter_def.h"
#include "nodes/tests/scene_test_support.h"
#include "tools/gfx_writer/engine_pass_assets.h"
#include "tools/gfx_writer/particle_effect_writer.h"
#include "tools/gfx_writer/scene_data_writer.h"
#include "tools/scene_writer/scene_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// The scene and its companions are stored under this same symbol and told apart by their type
// symbol.
const CSymbol64 kActor = AssetSym("models/crate");

class ModelSceneTest : public CGraphicsAssetTest
{
protected:
    // The sample scene as a model: no materials, shader sets, textures or effects; flags, binding, parent joint and
    // locators of its own (asset flags word1). With companions also the assets an actor loads with graphics.
    // With effect, one GPU particle effect placed at x = 5 and its asset.
    // With materials, the scene lists them and carries the given material sets.
    void AddModel(bool companions, u32 word1 = 0x3, bool effect = false, const std::vector<u64>& materials = {},
                  const std::vector<std::vector<u64>>& materialSets = {}, const SGfxMeshData* meshList = nullptr,
                  const std::vector<u64>& shaderSets = {})
    {
        SGfxScene scene = SampleScene();
        // The lists cleared here name further assets, which the table does not have and a load
        // with graphics would look for.
        scene.materialFx.clear();
        scene.materials = materials;
        scene.idLists = materialSets;
        scene.shaderSets = shaderSets;
        scene.textures.clear();
        scene.gpuParticleEffects.clear();
        if (effect)
        {
            // One raw record of 160 bytes: the matrix fills bytes 0 to 63, the effect's asset
            // symbol bytes 64 to 71, and the rest stays zero. The matrix has its translation (5,
            // 0, 0) in the last row.
            scene.gpuParticleEffects.assign(160, 0);
            const f32 matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1};
            std::memcpy(scene.gpuParticleEffects.data(), matrix, sizeof matrix);
            const u64 symbol = AssetSym("fx/sparks").Value();
            std::memcpy(scene.gpuParticleEffects.data() + 64, &symbol, 8);
            SGfxParticleEffect asset;
            asset.emitters.push_back(SEmitterDef(10.0f, 1.0f).bytes);
            // Stored under the symbol written into the record above, which is how the scene finds
            // it.
            m_table.Add(CGPUParticleEffectResource::kTypeSymbol, AssetSym("fx/sparks"), WriteParticleEffect(asset));
        }
        scene.word1 = word1;
        scene.ids8 = {0x1001, 0x1002};
        scene.symbol = AssetSym("joints/root").Value();
        // Frames (rotation, translation, scale) named 0x20 and, with the top bit set, one that sorts first as a
        // signed number; a name past the list is dropped.
        scene.locators[1].elements = {{0, 0, 0, 1, 4, 5, 6, 1}, {0, 0, 0, 1, 7, 8, 9, 1}};
        scene.locators[1].names.entries = {{{0x20, 0}}, {{0x8000000000000001ull, 1}}, {{0x30, 9}}};
        m_table.Add(CGSceneResource::kTypeSymbol, kActor, WriteScene(scene).bytes);
        // The scene asset alone is enough for a load without graphics; a load with graphics fails
        // at this point for want of the companions.
        if (!companions)
            return;
        CGfxBytes primary, gpu;
        SGfxMeshData meshes;
        meshes.subMeshes = 0;
        // Without a mesh list from the caller the model gets an empty one: the asset has to be
        // there, but it may hold no meshes.
        WriteMeshList(meshList != nullptr ? *meshList : meshes, &primary, &gpu);
        m_table.Add(CGMeshListResource::kTypeSymbol, kActor, primary, gpu);
        m_table.Add(CGVisibilityResource::kTypeSymbol, kActor, WriteVisibility({}));
        CGfxByteWriter maps;
        maps.U32(0);
        m_table.Add(CGLightMapResource::kTypeSymbol, kActor, maps.bytes);
        m_table.Add(CGTextureStreamingResource::kTypeSymbol, kActor, WriteStreamingData({}));
    }

    CGModelSceneFactory m_factory;
};

TEST_F(ModelSceneTest, AGraphicsLessModelReadsItsValuesFromTheSceneAssetAlone)
{
    AddModel(false);
    const i64 live = m_null.LiveObjects();
    CModelSceneInstance* scene = m_factory.CreateScene();
    ASSERT_NE(scene, nullptr);
    // Set before Load, because it decides which assets the load asks for. The setter belongs to
    // the concrete class, hence the cast.
    static_cast<CGModelScene*>(scene)->SetGraphicsLess(true);
    ASSERT_EQ(scene->Load(kActor, 1), kOk);
    EXPECT_TRUE(scene->IsLoaded());
    EXPECT_EQ(m_table.HeldCount(), 1u) << "only the scene asset";
    EXPECT_EQ(scene->GetAssetFlags(), 0x3u);
    ASSERT_NE(scene->GetBindingData(), nullptr);
    EXPECT_EQ(scene->GetBindingData()->Count(), 2u);
    EXPECT_EQ((*scene->GetBindingData())[1], 0x1002u);
    // The bounds shape is the box at (1, 2, 3) with half extents (0.5, 1.5, 2.5).
    const SSceneBoxShape* box = scene->GetBoxShape();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentJoint, AssetSym("joints/root"));
    EXPECT_EQ(box->translation.y, 2.0f);
    EXPECT_EQ(box->scale.z, 2.5f);
    const SSceneLocators locators = scene->GetLocators();
    ASSERT_EQ(locators.frameCount, 2u);
    // Three names were written, but the one for record 9 points past the two frames.
    ASSERT_EQ(locators.frameNameCount, 2u);
    // As a signed number this symbol is negative and so comes before 0x20, although it was written
    // second and is the larger unsigned value.
    EXPECT_EQ(locators.frameNames[0].symbol, 0x8000000000000001ull);
    EXPECT_EQ(locators.frameNames[0].record, 1u);
    f32 position[3];
    // A frame is 32 bytes: rotation in bytes 0 to 15, translation from 16, scale at 28. Record 1's
    // translation therefore starts at 32 + 16 = 48.
    std::memcpy(position, locators.frames + 32 * locators.frameNames[0].record + 16, sizeof position);
    EXPECT_EQ(position[0], 7.0f);
    ASSERT_EQ(locators.pointCount, 1u);
    EXPECT_EQ(locators.points[0].z, 3.0f);
    EXPECT_EQ(locators.pointNames[0].symbol, 0x51u);

    ASSERT_EQ(scene->Init(0, 0, 0.0f), kOk);
    EXPECT_TRUE(scene->IsActivated());
    EXPECT_EQ(scene->GetLocalSphere().y, 2.0f);
    // The sphere reaches the box's corners: the root of 0.5² + 1.5² + 2.5² = 8.75, about 2.96.
    EXPECT_NEAR(scene->GetLocalSphere().radius, std::sqrt(0.25f + 2.25f + 6.25f), 1e-5f);
    // Centre minus half extent, 1 - 0.5; the upper z below is 3 + 2.5.
    EXPECT_EQ(scene->GetLocalBox().minimum.x, 0.5f);
    EXPECT_EQ(scene->GetLocalBox().maximum.z, 5.5f);
    EXPECT_EQ(m_null.LiveObjects(), live) << "nothing made on the device";
    CMatrix44 world = IdentityMatrix44();
    world.m[12] = 10.0f;
    scene->SetWorldMatrix(world, 1);
    // The local centre's x of 1 plus the translation of 10.
    EXPECT_EQ(scene->GetWorldBoundingSphere()->x, 11.0f);

    // The queued operation has finished by the time the call returns here, so its state can be
    // read straight away.
    ASSERT_EQ(scene->QueueShutdownTask(), kOk);
    EXPECT_EQ(scene->GetShutdownState(), CModelSceneInstance::kShutdownDone);
    EXPECT_FALSE(scene->IsActivated());
    ASSERT_EQ(scene->QueueUnloadTask(), kOk);
    EXPECT_FALSE(scene->IsLoaded());
    EXPECT_EQ(scene->GetBoxShape(), nullptr);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    m_factory.DestroyScene(scene);
}

// Option 0x04 makes a model's scene an actor; graphics come with the device, whatever the options. The game's
// entity models (options 0x06) therefore draw in a graphics run; without a device the same load takes only the
// scene asset and activates to its bounds.
TEST_F(ModelSceneTest, TheActorOptionMakesAnActorAndOnlyAMissingDeviceLeavesTheGraphicsOut)
{
    AddModel(true);
    CGModelSceneFactory factory;
    // The factory is shared by the whole process and this one is local to the test, so the old one
    // is kept and put back at the end.
    IModelSceneFactory* before = GetModelSceneFactory();
    SetModelSceneFactory(&factory);
    const i64 live = m_null.LiveObjects();
    struct SCase
    {
        bool device;
        u32 optionBits;
        bool graphicsLess;
        // Five with graphics: the scene, mesh list, visibility, light map and texture streaming
        // assets. One without: the scene.
        u64 held; // assets held while loaded
    };
    // The actor bit alone (the entities' physics bit needs a feature factory) and with the task bit.
    constexpr u32 kActorBit = CModelLoadOptions::kOptionActor;
    const SCase cases[] = {{true, kActorBit, false, 5},
                           {false, kActorBit, true, 1},
                           {true, kActorBit | CModelLoadOptions::kOptionTasks, false, 5},
                           {false, 0, true, 1}};
    for (const SCase& c : cases)
    {
        // The device pointer is global. It is taken away for the load alone and put back straight
        // after, since the load is what decides about graphics.
        IGsDevice* const device = gContext.device;
        if (!c.device)
            gContext.device = nullptr;
        {
            // The inner block ends the model's life before the counts after it are taken.
            TPresencePtr<CModel> model = MakeNode<CModel>();
            CModelLoadOptions options;
            options.optionBits = c.optionBits;
            ASSERT_EQ(model->Load(kActor, options), kOk) << c.optionBits;
            gContext.device = device;
            auto* scene = static_cast<CGModelScene*>(model->GetScene());
            EXPECT_EQ(scene->GetScene().IsActor(), (c.optionBits & kActorBit) != 0) << c.optionBits;
            EXPECT_EQ(scene->IsGraphicsLess(), c.graphicsLess) << c.device;
            EXPECT_EQ(scene->GetRenderModel() == nullptr, c.graphicsLess) << c.device;
            EXPECT_EQ(m_table.HeldCount(), c.held) << c.device;
            // Without graphics the model still activates, but to its bounds; the render scene
            // inside it stays at state 0.
            EXPECT_EQ(scene->GetScene().GetActivationState(), c.graphicsLess ? 0u : kSceneActive) << c.device;
            ASSERT_EQ(model->Unload(), kOk);
        }
        EXPECT_EQ(m_table.HeldCount(), 0u);
        EXPECT_EQ(m_null.LiveObjects(), live);
    }
    SetModelSceneFactory(before);
}

TEST_F(ModelSceneTest, WithGraphicsTheActorActivatesAndGivesEverythingBack)
{
    AddModel(true);
    const i64 live = m_null.LiveObjects();
    CModelSceneInstance* scene = m_factory.CreateScene();
    ASSERT_EQ(scene->QueueLoadTask(kActor), kOk);
    ASSERT_TRUE(scene->IsLoaded());
    EXPECT_GT(m_table.HeldCount(), 1u) << "the companions too";
    ASSERT_EQ(scene->QueueInitTask(0, 0, 0.0f), kOk);
    ASSERT_TRUE(scene->IsActivated());
    // Two states must agree: the progress the instance reports and the state of the render scene
    // within it.
    EXPECT_EQ(scene->GetProgressState(), kSceneActive);
    EXPECT_EQ(static_cast<CGModelScene*>(scene)->GetScene().GetActivationState(), kSceneActive);
    // Activation is undone first and the assets are given back second, the reverse of how they
    // were taken.
    ASSERT_EQ(scene->Deactivate(), kOk);
    ASSERT_EQ(scene->Unload(1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    EXPECT_EQ(m_null.LiveObjects(), live);
    m_factory.DestroyScene(scene);
}

// Queued operations that fail show as the failed progress state, as the model expects of a failed scene job;
// a scene destroyed while loaded and active gives everything back.
// The material sets are the scene's id lists: each entry names a scene material, whose name table gives the
// offsets animated properties are written at in that material's own parameter block.
TEST_F(ModelSceneTest, MaterialSetEntriesNameTheScenesMaterialsAndPropertiesAreWrittenIntoTheirBlocks)
{
    const CSymbol64 plain = AssetSym("materials/plain"), tinted = AssetSym("materials/tinted");
    for (CSymbol64 asset : {plain, tinted})
    {
        SGfxMaterial material;
        // Three words, at byte offsets 0, 4 and 8 in the block, 12 bytes in all. Both materials
        // have the same names, so only the material index tells their blocks apart.
        material.parameters = {{0x51, 1.0f}, {0x52, 2.0f}, {0x53, 3.0f}};
        CGfxBytes primary;
        WriteMaterial(material, &primary);
        m_table.Add(CGMaterialResource::kTypeSymbol, asset, primary);
    }
    // Set 0 lists the materials in reverse, so an entry's position cannot be mistaken for the
    // material's index. Set 1 names a material 7 that the scene does not have.
    AddModel(true, 0x3, false, {plain.Value(), tinted.Value()}, {{1, 0}, {1, 7}});
    CModelSceneInstance* scene = m_factory.CreateScene();
    ASSERT_EQ(scene->QueueLoadTask(kActor), kOk);
    EXPECT_FALSE(scene->HasMaterials()) << "not before activation";
    ASSERT_EQ(scene->QueueInitTask(0, 0, 0.0f), kOk);
    ASSERT_TRUE(scene->HasMaterials());

    // Set, entry and the expected material index. The last three give -1 for different reasons:
    // material 7 does not exist, set 0 has no third entry, and there is no third set.
    const struct
    {
        u32 set, entry;
        i64 material;
    } entries[] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 1}, {1, 1, -1}, {0, 2, -1}, {2, 0, -1}};
    for (const auto& e : entries)
        EXPECT_EQ(scene->GetSetMaterial(e.set, e.entry), e.material) << e.set << ", " << e.entry;
    EXPECT_EQ(scene->GetMaterialAsset(1), tinted);
    // The result is a byte offset, not a word index: 0x53 is the third parameter, at 2 * 4 = 8. An
    // unknown name or material gives -1.
    EXPECT_EQ(scene->FindMaterialParameter(1, CSymbol64(0x53)), 8);
    EXPECT_EQ(scene->FindMaterialParameter(1, CSymbol64(0x54)), -1);
    EXPECT_EQ(scene->FindMaterialParameter(2, CSymbol64(0x53)), -1) << "no third material";

    const f32 value = 0.625f;
    u32 bits;
    // The parameter is written as a raw 32-bit word, so the float is passed by its bit pattern and
    // not converted to an integer.
    std::memcpy(&bits, &value, 4);
    ASSERT_TRUE(scene->WriteMaterialParameter(1, 8, bits));
    EXPECT_FALSE(scene->WriteMaterialParameter(1, 12, bits)) << "past the three words";
    u64 size = 0;
    const u32* tintedBlock = static_cast<CGModelScene*>(scene)->GetScene().GetMaterial(1)->GetParameterData(&size);
    const u32* plainBlock = static_cast<CGModelScene*>(scene)->GetScene().GetMaterial(0)->GetParameterData(&size);
    ASSERT_EQ(size, 12u);
    // Byte offset 8 is word 2.
    EXPECT_EQ(tintedBlock[2], bits);
    f32 untouched;
    std::memcpy(&untouched, &plainBlock[2], 4);
    EXPECT_EQ(untouched, 3.0f) << "the other material keeps its own block";
    ASSERT_EQ(scene->Deactivate(), kOk);
    // The materials can be reached only while the scene is active; after that the lookups return
    // -1 although the assets are still loaded.
    EXPECT_FALSE(scene->HasMaterials());
    EXPECT_EQ(scene->GetSetMaterial(0, 0), -1);
    ASSERT_EQ(scene->Unload(1), kOk);
    m_factory.DestroyScene(scene);
}

TEST_F(ModelSceneTest, FailuresShowAsTheFailedStateAndDestructionReleases)
{
    AddModel(false);
    CModelSceneInstance* scene = m_factory.CreateScene();
    // Queueing itself reports success even though the asset does not exist. The failure is found
    // in the progress state, so callers of the queued form have to look there.
    ASSERT_EQ(scene->QueueLoadTask(AssetSym("models/none")), kOk);
    EXPECT_EQ(scene->GetProgressState(), CModelSceneInstance::kProgressFailed);
    EXPECT_FALSE(scene->IsLoaded());
    // With graphics the model needs its companions, which are missing: what the load took is given back.
    ASSERT_EQ(scene->QueueLoadTask(kActor), kOk);
    EXPECT_EQ(scene->GetProgressState(), CModelSceneInstance::kProgressFailed);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    // The direct call, in contrast, returns the error. It is kept in a variable because
    // ReleaseError needs its address.
    ErrCode code = scene->Init(0, 0, 0.0f);
    EXPECT_NE(code, kOk) << "not loaded";
    ReleaseError(&code);
    // The same scene object is used again after two failures: without graphics the companions are
    // not needed, and the failed state is replaced by 0.
    static_cast<CGModelScene*>(scene)->SetGraphicsLess(true);
    ASSERT_EQ(scene->QueueLoadTask(kActor), kOk);
    EXPECT_EQ(scene->GetProgressState(), 0u);
    ASSERT_EQ(scene->QueueInitTask(0, 0, 0.0f), kOk);
    EXPECT_TRUE(scene->IsActivated());
    // Destroyed while loaded and active, with no Deactivate or Unload before it; the count below
    // shows that the assets still go back.
    m_factory.DestroyScene(scene);
    EXPECT_EQ(m_table.HeldCount(), 0u);
}

TEST_F(ModelSceneTest, InstallMakesTheFactoryTheProcesssUntilUninstalled)
{
    IModelSceneFactory* before = GetModelSceneFactory();
    CGModelSceneFactory::Install();
    EXPECT_NE(GetModelSceneFactory(), nullptr);
    EXPECT_NE(GetModelSceneFactory(), before);
    CGModelSceneFactory::Uninstall();
    EXPECT_EQ(GetModelSceneFactory(), nullptr);
    // Uninstall leaves no factory at all and does not bring back the earlier one, so the test does
    // that itself.
    SetModelSceneFactory(before);
}

// The engine's services hand the render build the scene of a model the factory made once it is active with
// graphics, and the build culls the actor through it; other models give the build nothing.
TEST_F(ModelSceneTest, TheRenderBuildReachesTheActiveSceneOfAModelTheFactoryMade)
{
    AddModel(true, 0);
    CThreadRingScope ring;
    ASSERT_TRUE(ring.ok);
    CSceneContainer container;
    ASSERT_EQ(container.Init(4), kOk);
    SetSceneContainer(&container);
    CGRenderer renderer;
    ASSERT_EQ(renderer.Create(false), kOk);
    // The factory is in place only while the first model is made. A model gets its scene at that
    // moment, which is why the second one has none.
    SetModelSceneFactory(&m_factory);
    TPresencePtr<CModel> model = MakeNode<CModel>();
    SetModelSceneFactory(nullptr);
    TPresencePtr<CModel> bare = MakeNode<CModel>();
    CFakeModel fake;
    CGSceneRenderServices services;
    EXPECT_EQ(services.GetRenderModel(&fake), nullptr);
    EXPECT_EQ(services.GetRenderModel(bare.get()), nullptr) << "no scene";
    EXPECT_EQ(services.GetRenderModel(model.get()), nullptr) << "not active yet";

    // The bounds sphere (centre (1, 2, 3)) moved to the origin.
    model->SetPosition({-1.0f, -2.0f, -3.0f});
    model->AttachToRoot();
    CModelLoadOptions options;
    options.optionBits = CModelLoadOptions::kOptionActor;
    // Loading takes several steps. The limit of 20 turns a load that does not finish into a failed
    // check instead of an endless loop.
    for (int i = 0; i < 20 && !model->IsLoaded(); ++i)
        ASSERT_EQ(model->LoadStep(kActor, options), kOk);
    ASSERT_TRUE(model->IsLoaded());
    auto* scene = static_cast<CGModelScene*>(model->GetScene());
    IGRenderBuildModel* graphics = services.GetRenderModel(model.get());
    ASSERT_NE(graphics, nullptr);
    EXPECT_EQ(static_cast<CGSceneRenderModel*>(graphics)->GetScene(), &scene->GetScene());

    // One view that holds the origin, then one moved far off along x.
    CSceneNodeTables& tables = *container.GetNodeTables();
    CScratchArray<SSceneView>& views = tables.GetViews();
    views.count = 1;
    views[0] = SSceneView{};
    // With the identity the view volume lies around the origin, and the sphere of radius about
    // 2.96 centred there overlaps it. View 0 sets bit 0 of the mask.
    views[0].viewProjection = IdentityMatrix44();
    CGSceneRenderBuild build;
    build.Build(&tables, &renderer, &services);
    EXPECT_EQ(scene->GetScene().GetViewportVisibleMask(), 0x1u);
    // Shifts x by 100 in view space, so the sphere spans about 97 to 103, far outside the range of
    // -1 to 1.
    views[0].viewProjection.m[12] = 100.0f;
    build.Build(&tables, &renderer, &services);
    EXPECT_EQ(scene->GetScene().GetViewportVisibleMask(), 0x0u);

    // The models go first, while the renderer and the container they were used with still exist.
    // The container is taken out of its global place before it shuts down.
    model.reset();
    bare.reset();
    renderer.Release();
    SetSceneContainer(nullptr);
    container.Shutdown();
}

// The model's per-frame effects step moves the scene's GPU particle effects with it, only while it is active.
TEST_F(ModelSceneTest, TheEffectsStepMovesTheScenesGpuEffectsWhileActive)
{
    AddModel(true, 0x3, true);
    CModelSceneInstance* instance = m_factory.CreateScene();
    auto* scene = static_cast<CGModelScene*>(instance);
    ASSERT_EQ(scene->Load(kActor, 1), kOk);
    ASSERT_EQ(scene->GetScene().GetGpuEffectCount(), 1u);
    const SGPUEmitter& emitter = scene->GetScene().GetGpuEffect(0).GetEmitter(0);
    CMatrix44 world = IdentityMatrix44();
    world.m[13] = 2.0f;
    scene->SetWorldMatrix(world, 1);
    // The world matrix has moved, but an inactive scene skips the step, so the emitter keeps its
    // old place.
    scene->UpdateEffects(0.05f, nullptr);
    EXPECT_NE(emitter.frame.position.y, 2.0f) << "inactive: the effects stay";
    ASSERT_EQ(scene->Activate(), kOk);
    scene->SetWorldMatrix(world, 1);
    for (u32 frame = 0; frame < 3; ++frame)
        scene->UpdateEffects(0.05f, nullptr);
    // The x of 5 comes from the effect's own matrix and the y of 2 from the model's world matrix,
    // so the two have been combined.
    EXPECT_NEAR(emitter.frame.position.x, 5.0f, 1e-5f);
    EXPECT_NEAR(emitter.frame.position.y, 2.0f, 1e-5f);
    ASSERT_EQ(scene->Deactivate(), kOk);
    ASSERT_EQ(scene->Unload(1), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    m_factory.DestroyScene(instance);
}

const char* const kMaskedVertex = R"(#version 450
layout(location = 0) in vec3 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = vec4(position, 1.0); }
)";
// Sampling tintMask at binding 0 is what gives this material a texture input that a mask can take
// over.
const char* const kMaskedPixel = R"(#version 450
layout(binding = 0) uniform sampler2D tintMask;
layout(location = 0) out vec4 target;
void main() { target = texture(tintMask, vec2(0.5)); }
)";
// Reads no texture, so there is no input for a mask to bind to.
const char* const kPlainPixel = R"(#version 450
layout(location = 0) out vec4 target;
void main() { target = vec4(1.0); }
)";
// The name of the texture input. The shader set lists it for the pixel stage, and the binding
// calls find the draw's slot by it.
constexpr u64 kTintMask = 0x7201;

// A model whose one mesh draws a masked material (its pixel stage reads kTintMask) and a plain one; a 256 x 256
// mask texture. The scene offers masks once the canvas's services are current: a mask shows its class's blank
// texture in the masked material's draws, its own once its weights change, and the draws go back to what their
// preparation resolved when the masks are released. The plain material reads no such texture: binding it fails.
TEST_F(ModelSceneTest, WeightedMasksShowInTheDrawsOfTheirMaterialAndFollowTheirTexture)
{
    AddEnginePassAssets(&m_table);
    SGfxShaderSet set;
    set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "masked_vs", kMaskedVertex, {{"POSITION", 0, 0}}, {});
    set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "masked_ps", kMaskedPixel, {}, {{1, 0, 0}});
    set.hashes[0] = 0x7A1;
    set.hashes[4] = 0x7A2;
    SGfxShaderInput input;
    input.inputName = kTintMask;
    input.textureAsset = CSymbol64::kEmpty;
    set.inputs[4] = {input};
    CGfxBytes primary, gpu;
    WriteShaderSet(set, &primary, &gpu);
    m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym("sets/masked"), primary, gpu);
    SGfxShaderSet plainSet;
    plainSet.stages[0] = set.stages[0];
    plainSet.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "plain_ps", kPlainPixel, {}, {});
    // The vertex stage and its hash are the same as in the masked set; the pixel stage differs and
    // has a hash of its own.
    plainSet.hashes[0] = 0x7A1;
    plainSet.hashes[4] = 0x7A3;
    WriteShaderSet(plainSet, &primary, &gpu);
    m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym("sets/plain"), primary, gpu);
    const CSymbol64 masked = AssetSym("materials/masked"), plain = AssetSym("materials/plain");
    for (const auto& [asset, shaders] : {std::pair{masked, "sets/masked"}, std::pair{plain, "sets/plain"}})
    {
        SGfxMaterial material;
        // All the keys lead to the same shader set, so it makes no difference which of these
        // permutations a pass picks.
        for (u32 key : {0x0u, 0x8u, 0x108u, 0x4008u, 0x80000u, 0x2000008u, 0x2080000u})
            material.permutations.push_back({key, CSymbol64::HashString(shaders)});
        WriteMaterial(material, &primary);
        m_table.Add(CGMaterialResource::kTypeSymbol, asset, primary);
    }
    std::vector<u8> texels(256 * 256 * 4, 64);
    CGfxBytes packfile;
    WriteTexture(MakeRgba8Texture(texels.data(), 256, 256, 1, 1), &primary, &gpu, &packfile);
    m_table.Add(CGTextureResource::kTypeSymbol, AssetSym("masks/tint"), primary, gpu);

    SGfxMeshData meshes;
    SGfxVertexStream stream;
    stream.layout = {{0, 8, 3, 0}};
    stream.vertices.assign(4 * 12, 0);
    meshes.vertexStreams.push_back(stream);
    meshes.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
    meshes.meshes.resize(1);
    meshes.meshes[0].subMeshCount = 2;
    meshes.subMeshRecords.resize(2);
    // Sub-mesh 0 keeps material 0, the masked one, and sub-mesh 1 takes the plain one, so a single
    // mesh draws both.
    meshes.subMeshRecords[1].material = 1;
    meshes.subMeshRecords[1].mainShaderSet = 1;
    // A global setting; the last line of the test puts the defaults back.
    GetRenderSettings().preset.prepass = 0;
    AddModel(true, 0x3, false, {masked.Value(), plain.Value()}, {{0, 1}}, &meshes,
             {AssetSym("sets/masked").Value(), AssetSym("sets/plain").Value()});

    CModelSceneInstance* instance = m_factory.CreateScene();
    auto* scene = static_cast<CGModelScene*>(instance);
    ASSERT_EQ(scene->Load(kActor, 1), kOk);
    ASSERT_EQ(scene->Activate(), kOk);
    ASSERT_EQ(scene->GetScene().GetMeshCount(), 1u);
    CGDrawBinding& maskedDraw = scene->GetScene().GetMesh(0).GetSet(0).GetMainBinding();
    const i64 slot = maskedDraw.FindBindingSlot(CSymbol64(kTintMask), kBindingStagePixel);
    // Checked before the slot is used as an unsigned index, where a negative result would turn
    // into a huge one.
    ASSERT_GE(slot, 0);
    // The draw holds the address of a view pointer and not the view. The address is kept to
    // compare with after the masks are released.
    IGsView* const* prepared = maskedDraw.GetPixelDraw().live[static_cast<u64>(slot)];
    EXPECT_FALSE(scene->HasWeightedMasks()) << "no services";

    CGSceneServices services;
    services.Create(64, 64);
    ASSERT_TRUE(services.HasWeightedMasks());
    SetCurrentSceneServices(&services);
    ASSERT_TRUE(scene->HasWeightedMasks());
    // Starts as a value no mask here gets, so the check after the failed call can show that the
    // output was left alone.
    u32 mask = ~0u;
    ErrCode code = scene->AddWeightedMask(AssetSym("masks/none"), 2, 0, 0, &mask);
    EXPECT_NE(code, kOk) << "a missing mask asset";
    ReleaseError(&code);
    EXPECT_EQ(mask, ~0u);
    ASSERT_EQ(scene->AddWeightedMask(AssetSym("masks/tint"), 2, 21, 22, &mask), kOk);
    EXPECT_EQ(mask, 0u);
    // The arguments are the mask, the material and the input's name. Each refusal below breaks a
    // different one and returns false without an error code.
    EXPECT_FALSE(scene->BindWeightedMask(0, 1, CSymbol64(kTintMask))) << "the plain material reads no mask";
    EXPECT_FALSE(scene->BindWeightedMask(1, 0, CSymbol64(kTintMask))) << "no second mask";
    EXPECT_FALSE(scene->BindWeightedMask(0, 2, CSymbol64(kTintMask))) << "no third material";
    ASSERT_TRUE(scene->BindWeightedMask(0, 0, CSymbol64(kTintMask)));

    CGWeightedMaskManager& manager = services.GetWeightedMasks();
    IGsView* blank = manager.GetTextureView(manager.GetDefaultHandle(256, 256));
    ASSERT_NE(blank, nullptr);
    IGsView* const* bound = maskedDraw.GetPixelDraw().live[static_cast<u64>(slot)];
    // The draw now points at the mask's own slot. When the mask changes its view, the draw shows
    // the new one without being bound again.
    EXPECT_EQ(bound, scene->GetWeightedMaskSlot(0));
    EXPECT_EQ(*bound, blank) << "the blank texture until the weights change";
    // Equal to the weights a new mask starts with, so nothing changes and the shared blank texture
    // stays.
    const f32 same[2] = {0.0f, 0.0f};
    EXPECT_FALSE(scene->UpdateWeightedMask(0, same, 2));
    EXPECT_EQ(*bound, blank);
    const f32 weights[2] = {0.25f, 0.75f};
    EXPECT_TRUE(scene->UpdateWeightedMask(0, weights, 2));
    // The first real change gives the mask a target of its own; until then it shows the blank one
    // for its size.
    ASSERT_TRUE(scene->GetWeightedMask(0)->OwnsTarget());
    EXPECT_EQ(*bound, manager.GetTextureView(scene->GetWeightedMask(0)->GetHandle())) << "its own texture";
    EXPECT_NE(*bound, blank);
    EXPECT_FALSE(scene->UpdateWeightedMask(0, weights, 2)) << "unchanged";
    EXPECT_FALSE(scene->UpdateWeightedMask(5, weights, 2)) << "no such mask";
    manager.Flatten(GetDefaultRawInterface());
    EXPECT_EQ(manager.GetLastFlattenCount(), 1u);
    // Kept because the mask is gone after the release, while its target must still be looked up in
    // the manager.
    const SWeightedMaskHandle owned = scene->GetWeightedMask(0)->GetHandle();

    // Puts back the draw's earlier input as well as freeing the target, so the draw does not go on
    // pointing at a slot that no longer belongs to a mask.
    ASSERT_EQ(scene->ReleaseWeightedMasks(), kOk);
    EXPECT_EQ(scene->GetWeightedMaskCount(), 0u);
    EXPECT_EQ(maskedDraw.GetPixelDraw().live[static_cast<u64>(slot)], prepared) << "back to the prepared input";
    EXPECT_FALSE(manager.GetTarget(owned)->inUse) << "the target went back";
    ASSERT_EQ(scene->Deactivate(), kOk);
    EXPECT_FALSE(scene->HasWeightedMasks());
    ASSERT_EQ(scene->Unload(1), kOk);
    m_factory.DestroyScene(instance);
    // The services are local to the test, so they stop being the current ones before they are
    // released.
    SetCurrentSceneServices(nullptr);
    EXPECT_EQ(services.Release(), kOk);
    EXPECT_EQ(m_table.HeldCount(), 0u);
    GetRenderSettings() = SRenderSettings{};
}
} // namespace
