// GPU particle effect instances on the null device: effects written by our writer load their curves and emitters,
// step every frame and hand the emitters that have emitted to the GPU particle manager.
#include "gs/exposure.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/gpu_particle_manager.h"
#include "dyn_instance_fixture.h"
#include "gs/tests/gpu_emitter_def.h"
#include "gs_asset_test_support.h"
#include "resource/quantizer_resource.h"
#include "resource/resource_type_install.h"

#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// Adds a quantizer curve and a helper for writing effects to the graphics asset fixture, so a test
// can describe an effect in memory and load it by name.
class GpuEffectInstanceTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        // The quantizer type may already be installed by someone else in the process. The flag
        // records who installed it, so that TearDown removes only what this fixture added.
        m_ownQuantizers = SResourceTypeSlot<CQuantizerResource>::installer == nullptr;
        if (m_ownQuantizers)
        {
            InstallFactoryOf<CQuantizerResource>();
            RegisterTypesOf<CQuantizerResource>();
        }
        m_table.Add(CQuantizerResource::kTypeSymbol, AssetSym("curves/ramp"),
                    WriteQuantizerCurve({{0, 0}, {1, 1}}, 1));
    }
    void TearDown() override
    {
        // The assets are released while the quantizer type is still registered; unregistering
        // first would leave loaded curves without their type.
        m_table.ReleaseAll();
        if (m_ownQuantizers)
        {
            UnregisterTypesOf<CQuantizerResource>();
            UninstallFactoryOf<CQuantizerResource>();
        }
        CGraphicsAssetTest::TearDown();
    }
    // Packs the emitter definitions, curve ids and a fixed record of six floats into an effect
    // asset. Emitter order matters, because parents are named by their index in this list.
    void AddEffect(const char* name, const std::vector<SEmitterDef>& emitters, std::vector<u64> curves = {})
    {
        SGfxParticleEffect effect;
        for (const SEmitterDef& e : emitters)
            effect.emitters.push_back(e.bytes);
        effect.curves = std::move(curves);
        // The load test expects 1.0 for the reference point's y, which is the second value here.
        const f32 record[6] = {0.0f, 1.0f, 0.0f, 2.0f, 2.0f, 2.0f};
        std::memcpy(effect.record, record, sizeof record);
        m_table.Add(CGPUParticleEffectResource::kTypeSymbol, AssetSym(name), WriteParticleEffect(effect));
    }

    bool m_ownQuantizers = false;
};

CTransformRTS Placed(f32 x)
{
    CTransformRTS t;
    t.translation = {x, 0.0f, 0.0f};
    return t;
}
} // namespace

TEST_F(GpuEffectInstanceTest, LoadsCurvesAndOneEmitterPerDefinition)
{
    SEmitterDef parent(20.0f, 1.0f);
    // Only one curve is listed, so index 3 is out of range and must give a null curve pointer
    // instead of failing the load.
    parent.Set<u32>(2356, 0).Set<u32>(2360, 3); // curve 0, then one past the list
    SEmitterDef child(5.0f, 0.5f);
    // The child names emitter 0 as its parent. Type 2 in the definition is expected back as
    // particleType 1.
    child.Set<u32>(kGEmitParent, 0).Set<u32>(kGEmitType, 2);
    SEmitterDef selfParent(5.0f, 0.5f);
    // This is the third emitter, index 2, so it names itself; the loader has to turn that into no
    // parent.
    selfParent.Set<u32>(kGEmitParent, 2);
    AddEffect("fx/three", {parent, child, selfParent}, {AssetSym("curves/ramp").Value()});

    CGGPUParticleEffectInstance effect;
    ASSERT_EQ(effect.LoadAndActivate(AssetSym("fx/three")), kOk);
    ASSERT_EQ(effect.GetEmitterCount(), 3u);
    EXPECT_EQ(effect.GetCurveCount(), 1u);
    const SGPUEmitter& p = effect.GetEmitter(0);
    EXPECT_NE(p.curves[0], nullptr);
    EXPECT_EQ(p.curves[1], nullptr);
    // Compared by address: the parent link points at the effect's own emitter, not at a copy.
    EXPECT_EQ(effect.GetEmitter(1).parent, &p);
    EXPECT_EQ(effect.GetEmitter(1).particleType, 1u);
    EXPECT_EQ(effect.GetEmitter(2).parent, nullptr) << "an emitter is never its own parent";
    EXPECT_EQ(effect.GetReferencePoint().y, 1.0f);
    EXPECT_EQ(effect.DeactivateAndUnload(), kOk);
    EXPECT_EQ(effect.GetEmitterCount(), 0u);
}

TEST_F(GpuEffectInstanceTest, AMissingCurveFailsTheLoadAndUnloadCleansUp)
{
    // The first curve exists and the second does not, so the load fails with one curve already
    // found.
    AddEffect("fx/missing", {SEmitterDef()}, {AssetSym("curves/ramp").Value(), AssetSym("curves/none").Value()});
    CGGPUParticleEffectInstance effect;
    EXPECT_NE(effect.Load(AssetSym("fx/missing"), 0), kOk);
    // Unload is still called after a failed Load; it succeeds and leaves no curves behind.
    EXPECT_EQ(effect.Unload(0), kOk);
    EXPECT_EQ(effect.GetCurveCount(), 0u);
}

TEST_F(GpuEffectInstanceTest, OnlyEmittersThatHaveEmittedJoinTheManager)
{
    SEmitterDef now(30.0f, 1.0f);
    SEmitterDef later(30.0f, 1.0f);
    // The first burst comes after 5 s, while the frame below advances only 0.1 s, so nothing has
    // been emitted yet.
    later.Set<f32>(kGEmitBurstDelay, 5.0f);
    SEmitterDef far(30.0f, 1.0f);
    // The effect stands at x = 0 and the camera at x = 100, ten times the reach of 10 set here.
    far.Set<f32>(kGEmitMaxDistance, 10.0f);
    AddEffect("fx/attach", {now, later, far});
    CGGPUParticleEffectInstance effect;
    ASSERT_EQ(effect.LoadAndActivate(AssetSym("fx/attach")), kOk);
    CGGPUParticleManager manager;
    const CVector3 camera{100.0f, 0.0f, 0.0f};
    // The update has to come before the attach, because it decides which emitters have emitted.
    // The first one, at 30 particles a second, has 30 x 0.1 = 3 due in this step.
    effect.UpdateFrame(0.1f, Placed(0.0f), &camera, 1);
    effect.AttachToSimulation(&manager);
    EXPECT_TRUE(effect.GetEmitter(0).HasKey());
    EXPECT_FALSE(effect.GetEmitter(1).HasKey()) << "waiting for its first burst";
    EXPECT_FALSE(effect.GetEmitter(2).HasKey()) << "the only view is beyond its reach";
    EXPECT_EQ(manager.GetType(0).effects.size(), 1u);

    // The frame after a reset starts the motion history afresh.
    effect.UpdateFrame(0.1f, Placed(4.0f), &camera, 1);
    // Motion is the previous position minus the current one, per second: (0 - 4) / 0.1 = -40.
    EXPECT_NEAR(effect.GetEmitter(0).frame.motion.x, -40.0f, 1e-3f);
    effect.Reset(true);
    effect.UpdateFrame(0.1f, Placed(9.0f), &camera, 1);
    // After the reset the previous position equals the current one. Without it the jump from 4 to
    // 9 would give a motion of (4 - 9) / 0.1 = -50.
    EXPECT_EQ(effect.GetEmitter(0).frame.previousPosition.x, 9.0f);
    EXPECT_EQ(effect.GetEmitter(0).frame.motion.x, 0.0f);

    // Switching emission off empties the next frames; deactivation leaves the manager.
    effect.SetEmittersEnabled(false);
    effect.UpdateFrame(0.1f, Placed(9.0f), &camera, 1);
    EXPECT_EQ(effect.GetEmitter(0).GetEmissionCount(), 0u);
    // The manager is declared after the effect and so is destroyed first; deactivating here takes
    // the emitters out while it still exists.
    EXPECT_EQ(effect.Deactivate(), kOk);
    EXPECT_TRUE(manager.GetType(0).effects.empty());
    EXPECT_EQ(effect.Unload(0), kOk);
}

TEST_F(GpuEffectInstanceTest, TheFactoryMakesInstancesTheNodeCanDrive)
{
    AddEffect("fx/node", {SEmitterDef(10.0f, 1.0f)});
    IGpuParticleEffectFactory& factory = CGGPUParticleEffectFactory::Get();
    CGpuParticleEffectBase* base = factory.CreateEffect();
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(base->LoadAndActivate(AssetSym("fx/node")), kOk);
    STransformRow row{};
    row.transform = Placed(2.0f);
    // The reset request is used up by the next Update, which sets it back to 0. The previous
    // position then starts at the placed x = 2, not at the origin.
    base->reset = 1;
    base->Update(0.5f, row);
    // The downcast relies on this factory creating exactly this class.
    auto* effect = static_cast<CGGPUParticleEffectInstance*>(base);
    EXPECT_EQ(base->reset, 0);
    EXPECT_EQ(effect->GetEmitter(0).frame.position.x, 2.0f);
    EXPECT_EQ(effect->GetEmitter(0).frame.previousPosition.x, 2.0f);
    EXPECT_EQ(base->DeactivateAndUnload(), kOk);
    // The factory made the object, so it also destroys it, after the effect has been unloaded.
    factory.DestroyEffect(base);
}
} // namespace NZyrEngine

namespace NZyrEngine
{
TEST_F(GpuEffectInstanceTest, TheMeshParticleListStopsAt2560Entries)
{
    // A mesh asset of three parts over the dynamic-instance test material.
    AddDynInstanceShaderSet(m_table);
    AddDynInstanceMesh(m_table, "dyn/one", 2);
    SGfxMeshData data;
    SGfxVertexStream stream;
    stream.layout = {{0, 8, 3, 0}};
    // Four vertices of 12 bytes, all zero: the test counts parts and does not look at geometry.
    stream.vertices.assign(4 * 12, 0);
    data.vertexStreams.push_back(stream);
    data.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
    // Three meshes with three sub-mesh records give the three parts per mesh instance that the
    // entry count depends on.
    data.meshes.resize(3);
    data.subMeshRecords.resize(3);
    CGfxBytes primary, gpu;
    WriteDynamicInstance(data, {AssetSym("dyn/material2").Value()}, {AssetSym("dyn/set").Value()}, &primary, &gpu);
    m_table.Add(CGDynamicInstanceResource::kTypeSymbol, AssetSym("dyn/three"), primary, gpu);

    // 72 mesh emitters naming the mesh twelve times: 72 × 12 × 3 = 2,592 entries.
    SGfxParticleEffect effect;
    for (u32 i = 0; i < 72; ++i)
    {
        SEmitterDef def(10.0f, 1.0f);
        def.Set<u32>(kGEmitType, 3).Set<u32>(kGEmitFixedCapacity, 32).Set<u32>(kGEmitMeshCount, 12);
        effect.emitters.push_back(def.bytes);
    }
    effect.dynamicInstances = {AssetSym("dyn/three").Value()};
    m_table.Add(CGPUParticleEffectResource::kTypeSymbol, AssetSym("fx/meshes"), WriteParticleEffect(effect));
    CGGPUParticleEffectInstance instance;
    ASSERT_EQ(instance.LoadAndActivate(AssetSym("fx/meshes")), kOk);
    ASSERT_NE(instance.GetObjectConstants(), nullptr) << "an effect with mesh instances has object constants";
    CGGPUParticleManager manager;
    for (u64 i = 0; i < instance.GetEmitterCount(); ++i)
    {
        ASSERT_EQ(instance.GetEmitter(i).meshCount, 12u);
        // Emitters are registered directly, without a frame update or an attach, so the list does
        // not depend on any particle having been emitted.
        ASSERT_TRUE(manager.RegisterEffect(&instance.GetEmitter(i)));
    }
    manager.CollectFrameSystems();
    const auto& list = manager.GetMeshParticleList();
    ASSERT_EQ(list.size(), kGMaxMeshParticleEntries);
    // 2,592 - 2,560 = 32 entries do not fit; they are counted as dropped and the list stays at its
    // limit.
    EXPECT_EQ(manager.GetDroppedMeshEntries(), 32u);
    EXPECT_EQ(list[0].part, 0u);
    EXPECT_EQ(list[2].part, 2u);
    // One emitter fills 12 x 3 = 36 entries, so entry 36 is the second emitter's first. Its offset
    // is the fixed capacity of 32 of the emitter before it.
    EXPECT_EQ(list[36].particleOffset, 32u) << "the second emitter's particles follow the first's";
    // The manager was given the addresses of emitters owned by the instance, so they are taken out
    // before the unload removes them.
    for (u64 i = 0; i < instance.GetEmitterCount(); ++i)
        manager.UnregisterEffect(&instance.GetEmitter(i));
    EXPECT_EQ(instance.DeactivateAndUnload(), kOk);
}
} // namespace NZyrEngine

namespace NZyrEngine
{
TEST_F(GpuEffectInstanceTest, ShownEffectsHandTheirEmittersToTheExposure)
{
    SEmitterDef bright(10.0f, 1.0f);
    // These offsets count from the parameter block, as in SEmitterDef::Rate, not from the start of
    // the record.
    SetParticleScalar(bright.bytes, 1104, 3.0f, 3.0f, 0, 0, 0, kNoIndex); // exposure radius
    SetParticleScalar(bright.bytes, 1128, 0.5f, 0.5f, 0, 0, 0, kNoIndex); // exposure strength
    SEmitterDef dark(10.0f, 1.0f);                                        // strength 0: dropped
    AddEffect("fx/bright", {bright, dark});
    CGGPUParticleEffectInstance effect;
    ASSERT_EQ(effect.LoadAndActivate(AssetSym("fx/bright")), kOk);
    const CVector3 camera{0.0f, 0.0f, -5.0f};
    effect.UpdateFrame(0.1f, Placed(1.0f), &camera, 1);
    CGExposure exposure;
    // The value 1 alone submits nothing; with the second bit added, giving 3, the same call
    // submits.
    effect.visibility = 1; // shown, not visible
    effect.SubmitExposureSpheres(exposure);
    EXPECT_EQ(exposure.GetSphereCount(), 0u);
    effect.visibility = 3;
    effect.SubmitExposureSpheres(exposure);
    // Two emitters were offered and one sphere arrives, since the one without strength is skipped.
    EXPECT_EQ(exposure.GetSphereCount(), 1u);
    EXPECT_EQ(effect.DeactivateAndUnload(), kOk);
}
} // namespace NZyrEngine
