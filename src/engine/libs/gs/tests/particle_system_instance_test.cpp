// CPU particle-system instances on the null device: loading a definition written by the tests' writer, activation,
// updates at once and as jobs on two workers, and the hand-over of far-to-near records to the procedural renderer.
#include "gs/particle_system_instance.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/render_work_records.h"
#include "gs_asset_test_support.h"
#include "os/task_kernel.h"
#include "dyn_instance_fixture.h"
#include "particle_def_writer.h"
#include "resource/quantizer_resource.h"
#include "resource/resource_type_install.h"
#include "thread_ring_support.h"

#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
CMatrix44 Translation(f32 x, f32 y, f32 z)
{
    // The diagonal of a 4 × 4 matrix sits at 0, 5, 10 and 15, hence the step of 5. The translation
    // lies in the last four elements, which suits row vectors: in a product the left matrix is
    // applied first.
    CMatrix44 m{};
    for (u32 i = 0; i < 4; ++i)
        m.m[i * 5] = 1.0f;
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

// A camera at (0, 0, -20) looking down +z.
SGParticleView CameraBehind()
{
    SGParticleView v{};
    v.cameraToWorld = Translation(0.0f, 0.0f, -20.0f);
    // The view is the inverse of the camera's placement, so the two offsets must stay opposite;
    // change both together.
    v.view = Translation(0.0f, 0.0f, 20.0f);
    return v;
}

class ParticleSystemInstanceTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        // The pool belongs to the fixture, so TearDown has to clear the global pointer before the
        // fixture is destroyed.
        SetGlobalCyclePool(&m_pool);
        // The quantizer types may already be installed in this process. Only the test that
        // installs them may take them away again, so the choice is remembered for TearDown.
        m_ownQuantizers = SResourceTypeSlot<CQuantizerResource>::installer == nullptr;
        if (m_ownQuantizers)
        {
            InstallFactoryOf<CQuantizerResource>();
            RegisterTypesOf<CQuantizerResource>();
        }
        // A failed assertion ends only SetUp, not TearDown, which GoogleTest still runs.
        ASSERT_NE(m_ring.Create(kFrameVertexRingBytes), nullptr);
        m_ring.BeginFrame();
    }
    void TearDown() override
    {
        m_ring.Release();
        // The table lets go of its assets, curves among them, while the quantizer types are still
        // registered; the types go afterwards.
        m_table.ReleaseAll();
        if (m_ownQuantizers)
        {
            UnregisterTypesOf<CQuantizerResource>();
            UninstallFactoryOf<CQuantizerResource>();
        }
        SetGlobalCyclePool(nullptr);
        CGraphicsAssetTest::TearDown();
    }
    // An endless emitter: 200 particles a second thrown at speeds 1-6 in random directions, living 10 seconds.
    void AddEmitter(const char* name, u64 flags = 0)
    {
        CParticleDefWriter def;
        // The numbers in front are positions in the stored definition, so they must follow its
        // layout.
        def.Flags(flags).F32(1068, 200.0f).Range(1028, 100.0f, 100.0f).Range(1100, 1.0f, 6.0f);
        m_table.Add(CParticleSystemResource::kTypeSymbol, AssetSym(name), def.bytes);
    }

    // Declared ahead of the ring, so the pool is destroyed after it: members go in reverse order
    // of declaration.
    CCyclePool m_pool{kGlobalCyclePoolCapacity, "Global Cycle Pool"};
    CGProceduralVertexRing m_ring;
    bool m_ownQuantizers = false;
};

TEST_F(ParticleSystemInstanceTest, LoadTakesTheDefinitionAndTheCurvesItNames)
{
    // The list of curve names starts at 8 with 8 bytes for each. The second definition leaves the
    // first entry at zero and fills only the next one.
    CParticleDefWriter def, none;
    def.U64(8, AssetSym("curves/a").Value()).U64(16, AssetSym("curves/b").Value());
    // A first entry that is empty ends the list: nothing after it loads.
    none.U64(16, AssetSym("curves/a").Value());
    m_table.Add(CParticleSystemResource::kTypeSymbol, AssetSym("fx/two"), def.bytes);
    m_table.Add(CParticleSystemResource::kTypeSymbol, AssetSym("fx/none"), none.bytes);
    m_table.Add(CQuantizerResource::kTypeSymbol, AssetSym("curves/a"), WriteCurve({{0, 0}, {1, 10}}));
    m_table.Add(CQuantizerResource::kTypeSymbol, AssetSym("curves/b"), WriteCurve({{0, 5}, {1, 5}}));

    CGParticleSystemInstance instance;
    // A fresh instance is placed at its parent's origin and is always visible.
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(instance.local.m[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
    // All bits set stands for no entry in a visibility list, which the instance treats as visible.
    EXPECT_EQ(instance.visibilityIndex, ~0u);
    // Activation depends on a loaded definition, so the order is Load first, then Activate.
    EXPECT_NE(instance.Activate(), kOk) << "nothing loaded yet";
    ASSERT_EQ(instance.Load(AssetSym("fx/two"), false), kOk);
    EXPECT_EQ(instance.GetSource().GetCurveCount(), 2u);
    EXPECT_FALSE(instance.HasMaterial()) << "without the flag only the definition and its curves";
    // Loading over a loaded instance replaces what it held: the count drops from 2 curves to 0
    // instead of adding up.
    ASSERT_EQ(instance.Load(AssetSym("fx/none"), false), kOk);
    EXPECT_EQ(instance.GetSource().GetCurveCount(), 0u);

    // A missing curve fails the load and keeps nothing.
    CParticleDefWriter missing;
    missing.U64(8, AssetSym("curves/a").Value()).U64(16, AssetSym("curves/none").Value());
    m_table.Add(CParticleSystemResource::kTypeSymbol, AssetSym("fx/missing"), missing.bytes);
    // The instance still holds fx/none at this point. A failed load does not fall back to it, so
    // the definition is gone as well, and activation is refused again.
    const ErrCode failed = instance.Load(AssetSym("fx/missing"), false);
    ASSERT_NE(failed, kOk);
    ASSERT_NE(Record(failed), nullptr);
    // The rest of the message names the curve, so only its beginning is compared; rfind from
    // position 0 can match nowhere else.
    EXPECT_EQ(std::string(Record(failed)->GetMessage()).rfind("Failed to load quantizer '", 0), 0u)
        << Record(failed)->GetMessage();
    EXPECT_EQ(instance.GetSource().GetDefinition(), nullptr);
    EXPECT_EQ(instance.GetSource().GetCurveCount(), 0u);
    EXPECT_NE(instance.Activate(), kOk);
}

// The material the definition names, of a given type and without permutations.
void AddMaterialEmitter(CTestAssetTable& table, const char* name, u16 type)
{
    // The material's name is derived from the emitter's, so one argument yields a matching pair of
    // assets. The definition refers to it by the hash of that name.
    const std::string material = std::string(name) + "/material";
    SGfxMaterial record;
    record.type = type;
    CGfxBytes primary;
    WriteMaterial(record, &primary);
    table.Add(CGMaterialResource::kTypeSymbol, AssetSym(material.c_str()), primary);
    CParticleDefWriter def;
    def.U64(1000, AssetSym(material.c_str()).Value());
    table.Add(CParticleSystemResource::kTypeSymbol, AssetSym(name), def.bytes);
}

// The particle types load and draw into the unculled list of their resolution; the others are refused.
TEST_F(ParticleSystemInstanceTest, OnlyParticleMaterialTypesLoad)
{
    struct SCase
    {
        u16 type;
        const char* invalidName; // null: the type loads
        u32 list;                // the list its draws go to
    };
    const SCase cases[] = {{2, nullptr, kDrawListParticles},
                           {3, nullptr, kDrawListLowresParticles},
                           {6, nullptr, kDrawListParticles},
                           {0, "Deferred Opaque", 0},
                           {1, "Forward Opaque", 0},
                           {7, "2D", 0}};
    for (const SCase& c : cases)
    {
        // Each type gets its own asset names, so no case can pick up the material of another.
        const std::string name = "fx/typed" + std::to_string(c.type);
        AddMaterialEmitter(m_table, name.c_str(), c.type);
        CGParticleSystemInstance instance;
        const ErrCode code = instance.Load(AssetSym(name.c_str()), true);
        if (c.invalidName == nullptr)
        {
            ASSERT_EQ(code, kOk) << c.type;
            EXPECT_TRUE(instance.HasMaterial());
            // This sets a list that none of the particle types uses. Activate must replace it by
            // the one the material type asks for, or the next check fails.
            instance.SetDrawList(kDrawListTransparents);
            ASSERT_EQ(instance.Activate(), kOk);
            EXPECT_EQ(instance.GetDrawList(), c.list) << c.type;
            EXPECT_EQ(instance.Deactivate(), kOk);
            EXPECT_EQ(instance.Unload(), kOk);
            EXPECT_FALSE(instance.HasMaterial());
            // The loading types are done here; what follows expects an error and would be wrong
            // for them.
            continue;
        }
        ASSERT_NE(code, kOk) << c.type;
        ASSERT_NE(Record(code), nullptr);
        EXPECT_EQ(std::string(Record(code)->GetMessage()),
                  std::string("Material type \"") + c.invalidName + "\" is invalid");
        // The type is known only after the material has been loaded, so a refusal has to undo that
        // load and drop the definition too.
        EXPECT_FALSE(instance.HasMaterial()) << "no material left";
        EXPECT_EQ(instance.GetSource().GetDefinition(), nullptr);
    }
}

TEST_F(ParticleSystemInstanceTest, WithoutAKernelTheUpdateRunsAtOnceWithWorldLocalTimesParent)
{
    AddEmitter("fx/emitter");
    CGParticleSystemInstance instance;
    ASSERT_EQ(instance.Load(AssetSym("fx/emitter"), false), kOk);
    ASSERT_EQ(instance.Activate(), kOk);
    EXPECT_EQ(instance.GetGridSide(), 4u);
    instance.local = Translation(1.0f, 0.0f, 0.0f);
    CMatrix44 parent = Translation(0.0f, 0.0f, 5.0f);
    // The parent scales by 2 as well as moving, so the order of the product shows: local × parent
    // puts x at 1 · 2 = 2, while the other order would leave it at 1.
    parent.m[0] = parent.m[5] = parent.m[10] = 2.0f;
    SParticleUpdateSync sync;
    // Without a scheduler there is nobody to hand the work to, so Update does it before returning
    // and no Wait is needed ahead of the checks.
    sync.Create(nullptr);
    instance.Update(sync, 0.1f, parent);
    EXPECT_GT(instance.GetSystem().GetParticleCount(), 0u) << "updated inside Update";
    // world = local × parent: the local move is scaled by the parent, then moved.
    EXPECT_EQ(instance.GetSystem().transform[9], 2.0f);
    EXPECT_EQ(instance.GetSystem().transform[11], 5.0f);
    EXPECT_EQ(instance.GetSystem().transform[0], 2.0f);
    sync.Release();
    EXPECT_EQ(instance.Deactivate(), kOk);
    // Deactivating drops the particles, though the definition stays loaded.
    EXPECT_EQ(instance.GetSystem().GetParticleCount(), 0u);
}

TEST_F(ParticleSystemInstanceTest, UpdatesAsJobsOnTwoWorkersThenDrawsFarToNear)
{
    AddEmitter("fx/emitter");
    CTestThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CTaskScheduler scheduler;
    ASSERT_EQ(scheduler.Init(1024, 256, 256, 64, 2, true), kOk);
    SParticleUpdateSync sync;
    sync.Create(&scheduler);
    // The counter is what Wait waits on, and it exists only if a scheduler was given.
    ASSERT_NE(sync.counter, nullptr);

    constexpr u32 kInstances = 12;
    std::vector<std::unique_ptr<CGParticleSystemInstance>> instances;
    for (u32 i = 0; i < kInstances; ++i)
    {
        // Held by pointer so that each instance keeps its address while the vector grows; the draw
        // job below stores that address.
        instances.push_back(std::make_unique<CGParticleSystemInstance>());
        ASSERT_EQ(instances.back()->Load(AssetSym("fx/emitter"), false), kOk);
        ASSERT_EQ(instances.back()->Activate(), kOk);
        instances.back()->local = Translation(static_cast<f32>(i), 0.0f, 0.0f);
    }
    const CMatrix44 parent = Translation(0.0f, 0.0f, 0.0f);
    // The count must rise in every frame. At 200 particles a second a step of 0.05 s adds about
    // 10, and the whole run lasts 0.2 s, far less than a particle lives.
    u64 previous[kInstances] = {};
    for (u32 frame = 0; frame < 4; ++frame)
    {
        for (auto& instance : instances)
            instance->Update(sync, 0.05f, parent);
        // The workers write to the particle systems until this returns. Reading a count or
        // starting the next frame's updates earlier would race with them.
        sync.Wait();
        for (u32 i = 0; i < kInstances; ++i)
        {
            const u64 count = instances[i]->GetSystem().GetParticleCount();
            EXPECT_GT(count, previous[i]) << "instance " << i << " frame " << frame;
            previous[i] = count;
            // Each instance was placed at its own x, so a job that ran with another instance's
            // matrix would be noticed.
            EXPECT_EQ(instances[i]->GetSystem().transform[9], static_cast<f32>(i));
        }
    }

    CGProceduralParticleRenderer renderer;
    ASSERT_EQ(renderer.CreateResources(nullptr), kOk);
    // The renderer takes its vertex space from the ring, so the ring's own frame has to be open;
    // SetUp has begun it.
    renderer.BeginFrame(&m_ring);
    CGDrawCollector collector;
    const SGParticleView view = CameraBehind();
    const CMatrix44 world = Translation(0.0f, 0.0f, 3.0f);
    ASSERT_TRUE(instances[2]->PrepareDraw(renderer, collector, world, view, Translation(0.0f, 0.0f, 0.0f)));
    // The position comes from the translation of the camera-to-world matrix, not from the view
    // matrix, where z is +20.
    EXPECT_EQ(instances[2]->GetCameraPosition()[2], -20.0f);
    const SGParticleDrawJob& job = renderer.GetJob(0);
    EXPECT_EQ(job.source, instances[2].get());
    EXPECT_EQ(job.particleCount, instances[2]->GetSystem().GetParticleCount());
    EXPECT_EQ(job.drawnCount, job.particleCount);
    // The transform is local × world: x from the local placement, z from the world.
    EXPECT_EQ(job.transform.m[12], 2.0f);
    // The instance's local z is 0, so the 3 can come only from the world matrix.
    EXPECT_EQ(job.transform.m[14], 3.0f);
    ASSERT_GT(job.records.size(), 1u);
    // Equal keys would pass the order check without any sorting. At least one neighbouring pair
    // has to differ for that check to mean something.
    bool distinct = false;
    for (u64 r = 1; r < job.records.size(); ++r)
    {
        ASSERT_GE(job.records[r - 1].sortKey, job.records[r].sortKey) << "far to near at " << r;
        distinct = distinct || job.records[r - 1].sortKey != job.records[r].sortKey;
    }
    EXPECT_TRUE(distinct) << "particles spread out";
    renderer.Finish();
    EXPECT_EQ(collector.entries.Count(), 0u) << "nothing to draw with: no material loaded";

    // Teardown goes from user to provider: the instances first, then the sync made from the
    // scheduler and the renderer, and the scheduler last.
    for (auto& instance : instances)
        EXPECT_EQ(instance->Deactivate(), kOk);
    sync.Release();
    EXPECT_EQ(renderer.ReleaseResources(), kOk);
    scheduler.Shutdown();
}

TEST_F(ParticleSystemInstanceTest, WorldSpaceParticlesTakeTheWorldTransformAlone)
{
    AddEmitter("fx/world", kParticleDefWorldSpace);
    CGParticleSystemInstance instance;
    ASSERT_EQ(instance.Load(AssetSym("fx/world"), false), kOk);
    ASSERT_EQ(instance.Activate(), kOk);
    EXPECT_TRUE(instance.IsWorldSpace());
    // The local offset of 7 would show up at element 12 of the draw transform if it were
    // multiplied in, so the expected 0 tells the two cases apart.
    instance.local = Translation(7.0f, 0.0f, 0.0f);
    SParticleUpdateSync sync;
    sync.Create(nullptr);
    instance.Update(sync, 0.1f, Translation(0.0f, 0.0f, 0.0f));
    CGProceduralParticleRenderer renderer;
    ASSERT_EQ(renderer.CreateResources(nullptr), kOk);
    renderer.BeginFrame(&m_ring);
    CGDrawCollector collector;
    ASSERT_TRUE(instance.PrepareDraw(renderer, collector, Translation(0.0f, 0.0f, 3.0f), CameraBehind(),
                                     Translation(0.0f, 0.0f, 0.0f)));
    EXPECT_EQ(renderer.GetJob(0).transform.m[12], 0.0f) << "the local placement is not applied again";
    // The world matrix still applies, so z is 3 as it would be for local particles.
    EXPECT_EQ(renderer.GetJob(0).transform.m[14], 3.0f);
    renderer.Finish();
    EXPECT_EQ(renderer.ReleaseResources(), kOk);
    sync.Release();
}
TEST_F(ParticleSystemInstanceTest, EachViewportDrawsOneBindingOfTheMaterialReusedNextFrame)
{
    AddDynInstanceShaderSet(m_table);
    SGfxMaterial record;
    record.type = 6;
    record.flags = kMaterialFlagDoubleSided;
    // The permutation names the shader set by hash, so the name must match the set put into the
    // table above. Without such a permutation there would be nothing to draw with.
    record.permutations.push_back({kParticleDrawPermutation, CSymbol64::HashString("dyn/set")});
    CGfxBytes primary;
    WriteMaterial(record, &primary);
    m_table.Add(CGMaterialResource::kTypeSymbol, AssetSym("fx/particles"), primary);
    CParticleDefWriter def;
    def.F32(1068, 200.0f).Range(1028, 100.0f, 100.0f).U64(1000, AssetSym("fx/particles").Value());
    m_table.Add(CParticleSystemResource::kTypeSymbol, AssetSym("fx/drawn"), def.bytes);

    CGParticleSystemInstance instance;
    ASSERT_EQ(instance.Load(AssetSym("fx/drawn"), true), kOk);
    ASSERT_EQ(instance.Activate(), kOk);
    EXPECT_TRUE(instance.IsDoubleSided());
    // The constant block is created on activation with a material and released by Deactivate or a
    // new Load, as the last checks show.
    ASSERT_NE(instance.GetConstants().buffer, nullptr);
    SParticleUpdateSync sync;
    sync.Create(nullptr);
    CGProceduralParticleRenderer renderer;
    ASSERT_EQ(renderer.CreateResources(nullptr), kOk);
    // Remembers the address from the first frame only for comparison; it is never read through.
    const CGDrawBinding* firstFrame = nullptr;
    for (u32 frame = 0; frame < 2; ++frame)
    {
        instance.Update(sync, 0.1f, Translation(0.0f, 0.0f, 0.0f));
        // In the second frame two draws are still queued from the first. Update has to empty the
        // queue, or it would grow by two every frame.
        EXPECT_EQ(instance.GetQueuedDrawCount(), 0u);
        // The ring's frame starts before the renderer's, since the renderer gets its space from
        // it.
        m_ring.BeginFrame();
        renderer.BeginFrame(&m_ring);
        CGDrawCollector collector;
        // Two viewports: two jobs, two bindings.
        for (u32 v = 0; v < 2; ++v)
            ASSERT_TRUE(instance.PrepareDraw(renderer, collector, Translation(0.0f, 0.0f, 3.0f), CameraBehind(),
                                             Translation(0.0f, 0.0f, 0.0f)));
        // Draws are checked only after Finish, which completes the jobs collected by the
        // PrepareDraw calls.
        renderer.Finish();
        ASSERT_EQ(instance.GetQueuedDrawCount(), 2u);
        ASSERT_EQ(collector.entries.Count(), 2u);
        for (u32 v = 0; v < 2; ++v)
        {
            const CGDrawBinding& draw = instance.GetQueuedDraw(v);
            // The collector stores the address of the instance's own binding, not a copy, so the
            // binding must stay in place while the entries are in use.
            EXPECT_EQ(collector.entries[v].item, &draw);
            EXPECT_EQ(collector.entries[v].bucket, kDrawListParticles);
            EXPECT_EQ(draw.GetMaterial(), &instance.GetMaterial());
            EXPECT_EQ(draw.GetInputAssembly().indexCount, renderer.GetJob(v).indexCount);
            // A grid of side 4 has 9 cells of 6 indices, 54 for each particle, so every live
            // particle is drawn in both viewports.
            EXPECT_EQ(draw.GetInputAssembly().indexCount, 54u * instance.GetSystem().GetParticleCount());
        }
        if (frame == 0)
            firstFrame = &instance.GetQueuedDraw(0);
        else
            EXPECT_EQ(&instance.GetQueuedDraw(0), firstFrame) << "the binding is reused";
    }
    EXPECT_EQ(renderer.ReleaseResources(), kOk);
    // Loading again while active lets go of the draws, the block and the material first.
    ASSERT_EQ(instance.Load(AssetSym("fx/drawn"), true), kOk);
    // Load deactivates an active instance by itself, so the particles, queued draws and constants
    // are all gone and Activate must be called again.
    EXPECT_FALSE(instance.IsActive());
    EXPECT_EQ(instance.GetQueuedDrawCount(), 0u);
    EXPECT_EQ(instance.GetConstants().buffer, nullptr);
    EXPECT_EQ(instance.GetSystem().GetParticleCount(), 0u);
    ASSERT_EQ(instance.Activate(), kOk);
    EXPECT_EQ(instance.Deactivate(), kOk);
    // The second activation made a new block; deactivating must release that one too.
    EXPECT_EQ(instance.GetConstants().buffer, nullptr);
    sync.Release();
}
} // namespace
} // namespace NZyrEngine
