/*
 * Drives a model's physics feature against a fake physics side that makes bodies from per-asset
 * specifications. The feature asks the link for an instance, loads and activates it, and reaches
 * the bodies through handles that index one shared list. Tests set up the specifications, load a
 * model under a physics node, and then read the flags, counters and transforms left on the bodies,
 * the parent and the scene. The link and the settings are global, so the fixture installs them and
 * puts them back, and it checks that no instance or loaded resource remains.
 */
#include "features/physics_feature.h"
#include "features/tests/feature_test_support.h"

#include "nodes/level_node.h"
#include "nodes/physics_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr CSymbol64 kCrate = ZYR_SYM("physics_crate");
constexpr CSymbol64 kTarget = ZYR_SYM("physics_target");
constexpr CSymbol64 kPiece = ZYR_SYM("physics_piece");
// The one kind of handle that the fake's GetBody accepts.
constexpr CSymbol64 kBodyKind = ZYR_SYM("CPhBody");
constexpr u32 kHasPhysics = 0x2;
// With this scene flag the model's bounds are taken from its bodies after the simulation.
constexpr u32 kBoundsFromBodies = 0x4;

// What the fake instance makes for one body.
struct SBodySetup
{
    u32 flags = 0;
    u32 flags2 = 0;
    // Any value other than zero bars the body from being the model's main body, whatever its marks
    // say.
    u64 groupValue = 0;
    // Cluster steps that report more work before the last one.
    u32 extraClusterSteps = 0;
    SSceneSphere sphere = {0.0f, 0.0f, 0.0f, 1.0f};
    // A body that is not simulated is left out of the model's bounds and of the in-view marking.
    bool simulated = true;
};

// A body that stores whatever the feature sets and counts the load steps it receives. The setup is
// kept apart from the live flags, so a test can compare what a body began with and what it has
// become.
class CFakeBody final : public IPhysicsFeatureBody
{
public:
    explicit CFakeBody(const SBodySetup& setup) : setup(setup), flags(setup.flags), flags2(setup.flags2) {}
    u32 GetFlags() const override { return flags; }
    void SetFlags(u32 f) override { flags = f; }
    u32 GetFlags2() const override { return flags2; }
    void SetFlags2(u32 f) override { flags2 = f; }
    bool HasWeightedClusters() const override { return false; }
    u64 GetGroupValue() const override { return setup.groupValue; }
    void SetOwnerTag(u32 t) override { tag = t; }
    void Disable(u32) override { enabled = false; }
    void ClearWeightScaling() override {}
    bool StepClusters(u32 step) override
    {
        ++clusterSteps;
        // True asks for another step. With two extra steps, steps 0 and 1 return true and step 2
        // returns false.
        return step < setup.extraClusterSteps;
    }
    bool StepFinish(u32) override
    {
        ++finishSteps;
        // Reports no further work, so finishing is over after a single call.
        return false;
    }
    bool IsSimulated() const override { return setup.simulated; }
    SSceneSphere GetBoundingSphere() const override { return setup.sphere; }

    SBodySetup setup;
    u32 flags;
    u32 flags2;
    u32 tag = 0;
    bool enabled = false;
    int clusterSteps = 0;
    int finishSteps = 0;
};

// Declared ahead because the instance points to the world while the world creates instances. The
// instance's methods are defined after the world for the same reason.
struct SPhysicsWorld;

// Stands for one loaded physics asset. Load copies the body specifications, Activate turns them
// into bodies in the world's list, and Deactivate drops the handles. Enable and Disable go through
// the handles, so they reach this instance's own bodies and no others.
class CFakeInstance final : public CPhysicsAssetInstance
{
public:
    explicit CFakeInstance(SPhysicsWorld* world) : m_world(world) {}
    ErrCode Load(CSymbol64 asset, u32) override;
    ErrCode Unload(u32 flags) override;
    ErrCode Activate() override;
    ErrCode Deactivate() override;
    void Enable(bool, u32) override;
    void Disable(bool, u32) override;

private:
    SPhysicsWorld* m_world;
    std::vector<SBodySetup> m_setups;
};

// The physics side of the tests: body specs per asset, the bodies made, and counts of live instances and loaded
// resources.
struct SPhysicsWorld : IPhysicsFeatureLink
{
    std::map<u64, std::vector<SBodySetup>> assets;
    // A deque keeps its elements in place when more are appended, so pointers given out by GetBody
    // stay valid while another model adds bodies. Nothing is removed during a test, so indexes
    // keep counting up across models.
    std::deque<CFakeBody> bodies;
    int instances = 0;
    int loaded = 0;
    // The spawn transform of the latest activation, from which a test reads the scale that the
    // feature stored.
    CTransform lastSpawn;
    // Counts calls to Enable, not bodies, so an add that does nothing can be told from one that
    // enables again.
    int enables = 0;
    // Instances activated and not deactivated, and deactivations still to refuse.
    int activated = 0;
    int refuseDeactivations = 0;

    CPhysicsAssetInstance* CreateInstance() override
    {
        ++instances;
        return new CFakeInstance(this);
    }
    void DestroyInstance(CPhysicsAssetInstance* instance) override
    {
        --instances;
        delete static_cast<CFakeInstance*>(instance);
    }
    IPhysicsFeatureBody* GetBody(const SPhItemHandle& h) override
    {
        // A handle must match in kind, lie within the list and carry serial 1, the serial that
        // Activate gives; anything else yields null.
        return h.kind == kBodyKind && h.index < bodies.size() && h.serial == 1 ? &bodies[h.index] : nullptr;
    }
    IPhysicsFeatureSkeleton* GetSkeleton(const SPhItemHandle&) override { return nullptr; }
    IPhysicsFeatureForceField* GetForceField(const SPhItemHandle&) override { return nullptr; }
    bool GetZoneTransform(const SPhItemHandle&, CTransform* out) override
    {
        *out = CTransform();
        return true;
    }
};

ErrCode CFakeInstance::Load(CSymbol64 asset, u32)
{
    const auto found = m_world->assets.find(asset.Value());
    // An unknown asset fails before the counter moves, so loaded only counts loads that have to be
    // undone.
    if (found == m_world->assets.end())
        return ZYR_RAISE(kDataError, "no physics asset");
    m_setups = found->second;
    ++m_world->loaded;
    return FinishLoad();
}

ErrCode CFakeInstance::Unload(u32 flags)
{
    // Asked before the base call so that it sees the state prior to unloading. An instance that
    // never loaded must not lower the counter.
    if (IsLoaded())
        --m_world->loaded;
    return CResourceInstance::Unload(flags);
}

ErrCode CFakeInstance::Activate()
{
    m_world->lastSpawn = spawn;
    for (const SBodySetup& setup : m_setups)
    {
        // The world's list is appended to, while the unqualified bodies below is this instance's
        // own list of handles. After a model with three bodies, the next one's first body has
        // index 3.
        m_world->bodies.emplace_back(setup);
        SPhItemHandle h;
        h.kind = kBodyKind;
        h.index = static_cast<u32>(m_world->bodies.size() - 1);
        h.serial = 1;
        bodies.Add(h);
    }
    ++m_world->activated;
    return CResourceInstance::Activate();
}

ErrCode CFakeInstance::Deactivate()
{
    // A refusal returns before anything is changed: the handles and the activated count stay, so a
    // later call can still succeed.
    if (m_world->refuseDeactivations > 0)
    {
        --m_world->refuseDeactivations;
        return ZYR_RAISE(kCodeError, "deactivation refused");
    }
    --m_world->activated;
    // Only the handles go. The bodies stay in the world's list, where a test may still inspect
    // them.
    bodies.Clear();
    return CResourceInstance::Deactivate();
}

void CFakeInstance::Enable(bool, u32)
{
    ++m_world->enables;
    for (const SPhItemHandle& h : bodies)
        m_world->bodies[h.index].enabled = true;
}

void CFakeInstance::Disable(bool, u32)
{
    for (const SPhItemHandle& h : bodies)
        m_world->bodies[h.index].enabled = false;
}

class PhysicsFeature : public CFeatureTest
{
protected:
    // The link has to be in place before a model loads, as the feature gets its instances from it.
    // The parent is a physics node because the feature accepts no plain one.
    void SetUp() override
    {
        CFeatureTest::SetUp();
        SetPhysicsFeatureLink(&physics);
        parent = std::make_unique<CPhysicsNode>();
        parent->AttachToRoot();
    }
    void TearDown() override
    {
        // The parent is destroyed while the link and the scene container still exist.
        parent.reset();
        SetPhysicsFeatureLink(nullptr);
        // One test points the settings at a node on its own stack, so they are reset to keep that
        // pointer from reaching the next test.
        SetPhysicsFeatureSettings(SPhysicsFeatureSettings());
        EXPECT_EQ(physics.instances, 0);
        EXPECT_EQ(physics.loaded, 0);
        CFeatureTest::TearDown();
    }
    static CModelLoadOptions Options(u32 bits)
    {
        CModelLoadOptions options;
        options.optionBits = bits;
        return options;
    }
    // A model under the physics node with the physics asset of bodies.
    std::unique_ptr<CModel> MakeModel(std::vector<SBodySetup> bodies, u32 sceneFlags = kHasPhysics)
    {
        // Every call rewrites the entry of the same asset. A model loaded earlier is not affected
        // in its bodies, since its instance copied the specifications at load time.
        SceneAsset(kCrate, sceneFlags);
        physics.assets[kCrate.Value()] = std::move(bodies);
        auto model = std::make_unique<CModel>(1u);
        model->SetParent(parent.get());
        return model;
    }
    // Steps the load until loaded; the number of physics-feature load calls it took.
    int StepToLoaded(CModel* model, u32 bits)
    {
        int calls = 0;
        // The cap turns a load that never completes into a wrong count instead of an endless loop.
        for (int i = 0; i < 40 && !model->IsLoaded(); ++i)
        {
            // Calls of the feature's load: steps of the physics state once the feature is installed.
            const bool counted = model->GetLoadState() == CModel::kLoadPhysics && model->GetPhysicsFeature() != nullptr;
            // The state was read before this step because the step itself may move it on. The step
            // that installs the feature is therefore not counted.
            EXPECT_EQ(model->LoadStep(kCrate, Options(bits)), kOk);
            calls += counted ? 1 : 0;
        }
        return calls;
    }
    static CPhysicsFeature* Physics(const CModel& model)
    {
        // The cast drops const because GetPhysicsFeature needs a non-const model.
        return static_cast<CPhysicsFeature*>(const_cast<CModel&>(model).GetPhysicsFeature());
    }

    SPhysicsWorld physics;
    std::unique_ptr<CPhysicsNode> parent;
};

TEST_F(PhysicsFeature, ThreePlainBodiesLoadAtTheEighthCallAndClusterStepsAddTheirCalls)
{
    {
        auto model = MakeModel({{}, {}, {}});
        EXPECT_EQ(StepToLoaded(model.get(), 0x02), 8);
        EXPECT_NE(Physics(*model)->GetFeatureFlags() & CModelFeature::kFlagLoaded, 0u);
        EXPECT_EQ(model->Unload(), kOk);
    }
    {
        SBodySetup clustered;
        clustered.flags = CPhysicsFeature::kBodyHasClusters;
        // Two steps that ask for more work lengthen the load by exactly two calls, from 8 to 10.
        clustered.extraClusterSteps = 2;
        auto model = MakeModel({{}, clustered, {}});
        EXPECT_EQ(StepToLoaded(model.get(), 0x02), 10);
        // The last body made is the third one, without the cluster flag, so it must get no finish
        // step.
        EXPECT_EQ(physics.bodies.back().finishSteps, 0);
        EXPECT_EQ(model->Unload(), kOk);
    }
}

TEST_F(PhysicsFeature, WithoutTheStayOptionTheBodiesEndOutsideTheWorldUntilAddedToIt)
{
    SBodySetup main;
    // The mark sits on the middle body, so index 1 below can only come from the mark and not from
    // a first or last default.
    main.flags = CPhysicsFeature::kBodyMainMark;
    auto model = MakeModel({{}, main, {}});
    ASSERT_EQ(model->Load(kCrate, Options(0x02)), kOk);
    CPhysicsFeature* feature = Physics(*model);
    // The load also passes the main body on to the parent node, which has to name the same item as
    // the feature.
    EXPECT_TRUE(parent->GetBodyHandle().IsSameItem(feature->GetMainBody()));
    EXPECT_EQ(feature->GetMainBody().index, 1u);
    EXPECT_EQ(feature->GetFeatureFlags() & CPhysicsFeature::kFlagInWorld, 0u);
    for (const CFakeBody& body : physics.bodies)
    {
        // Although the load ran to its end, the bodies are left disabled, and each one carries the
        // model's tag as its owner.
        EXPECT_FALSE(body.enabled);
        EXPECT_EQ(body.tag, model->GetTag());
    }
    // Taken as a starting point because the load may have enabled the bodies already; only the
    // difference counts.
    const int enables = physics.enables;
    EXPECT_EQ(feature->AddToWorld(1, 1), kOk);
    for (const CFakeBody& body : physics.bodies)
        EXPECT_TRUE(body.enabled);
    EXPECT_EQ(feature->AddToWorld(1, 1), kOk);
    EXPECT_EQ(physics.enables, enables + 1) << "a second add does nothing";
    EXPECT_EQ(feature->RemoveFromWorld(1), kOk);
    EXPECT_FALSE(physics.bodies[0].enabled);
    // Removing twice is accepted as well and reports success.
    EXPECT_EQ(feature->RemoveFromWorld(1), kOk);

    // This load differs only by option bit 0x10 (0x12 against 0x02), which keeps the bodies in the
    // world. Its single body is the newest in the list, hence back().
    auto staying = MakeModel({{}});
    ASSERT_EQ(staying->Load(kCrate, Options(0x12)), kOk);
    EXPECT_NE(Physics(*staying)->GetFeatureFlags() & CPhysicsFeature::kFlagInWorld, 0u);
    EXPECT_TRUE(physics.bodies.back().enabled);
    EXPECT_EQ(staying->Unload(), kOk);
    EXPECT_EQ(model->Unload(), kOk);
}

TEST_F(PhysicsFeature, AModelUnderAPlainNodeFailsAndReleasesItsResourceWhenDestroyed)
{
    SceneAsset(kCrate, kHasPhysics);
    physics.assets[kCrate.Value()] = {{}};
    CNode3D plain;
    plain.AttachToRoot();
    {
        CModel model(1u);
        model.SetParent(&plain);
        // The failure comes after the instance has loaded its resource, so loaded is 1 and
        // something is left to release. No Unload follows: leaving the block destroys the model,
        // and that alone must bring both counters to zero.
        const ErrCode code = model.Load(kCrate, Options(0x02));
        EXPECT_TRUE(IsError(code, "Physics: ", "A model with a physics feature must be parented to a physics node"));
        EXPECT_EQ(physics.loaded, 1);
    }
    EXPECT_EQ(physics.loaded, 0);
    EXPECT_EQ(physics.instances, 0);
}

TEST_F(PhysicsFeature, TheParentScaleNearOneIsStoredAsOne)
{
    // A scale 2^-19 above one is stored as exactly one, while 2^-16 above is kept, so the
    // tolerance lies between the two. A 32-bit float holds both values exactly, which allows the
    // comparison for equality.
    const struct
    {
        f32 scale;
        f32 stored;
    } cases[] = {{1.0f + 1.0f / 524288.0f, 1.0f}, {1.0f + 1.0f / 65536.0f, 1.0f + 1.0f / 65536.0f}, {2.0f, 2.0f}};
    for (const auto& c : cases)
    {
        parent->SetScale({c.scale, c.scale, c.scale});
        auto model = MakeModel({{}});
        ASSERT_EQ(model->Load(kCrate, Options(0x02)), kOk);
        EXPECT_EQ(physics.lastSpawn.scale, c.stored) << c.scale;
        EXPECT_EQ(model->Unload(), kOk);
    }
}

TEST_F(PhysicsFeature, TheMainBodyIsTheLastMarkedOneOrTheFirstFallbackButNeverOneOfAValuedGroup)
{
    const u32 main = CPhysicsFeature::kBodyMainMark;
    const u32 fallback = CPhysicsFeature::kBodyMainFallbackMark;
    // In turn: two main marks, where the last wins; two fallback marks, where the first wins; a
    // later main mark in group 5, which is passed over in favour of body 0; and no mark at all,
    // which gives no main body.
    const struct
    {
        std::vector<SBodySetup> bodies;
        u32 expected;
    } cases[] = {
        {{{main}, {0}, {main}}, 2},
        {{{0}, {fallback}, {fallback}}, 1},
        {{{main}, {main, 0, 5}}, 0},
        {{{0}, {0}}, kPhNoIndex},
    };
    for (const auto& c : cases)
    {
        // The bodies of earlier cases remain in the list, so the index has to be made relative.
        // The second case starts at 3, and its main body at index 4 counts as 1.
        const size_t first = physics.bodies.size();
        auto model = MakeModel(c.bodies);
        ASSERT_EQ(model->Load(kCrate, Options(0x02)), kOk);
        const SPhItemHandle handle = Physics(*model)->GetMainBody();
        // The no-index value is kept out of the subtraction, which would turn it into an ordinary
        // number once first is above zero.
        EXPECT_EQ(handle.index == kPhNoIndex ? kPhNoIndex : handle.index - static_cast<u32>(first), c.expected);
        for (size_t i = first; i < physics.bodies.size(); ++i)
        {
            if (physics.bodies[i].setup.groupValue != 0)
            {
                EXPECT_EQ(physics.bodies[i].flags & (main | fallback), 0u) << "a valued group's body loses its marks";
            }
        }
        EXPECT_EQ(model->Unload(), kOk);
    }
}

TEST_F(PhysicsFeature, LocatorsMoveTheParentByTheTargetsLocatorLessTheOwnOne)
{
    // The target model at (5, 0, 0) with a frame named "seat" at (0, 2, 0); this model's point "seat" at (0, 1, 0).
    const u64 seat = ZYR_SYM("seat").Value();
    const u64 other = ZYR_SYM("other").Value();
    auto frame = [](CVector3 p)
    {
        // A frame record is 32 bytes with its position at byte 16. The filler is not zero, so
        // reading the position from a wrong place would show in the result.
        std::vector<u8> record(32, 0xEE);
        std::memcpy(record.data() + 16, &p, sizeof(p));
        return record;
    };
    SHeadlessSceneAsset& target = SceneAsset(kTarget, 0);
    // Frames come before points; a run of equal names gives its first record (frame 1 here).
    std::vector<u8> frames = frame({9.0f, 9.0f, 9.0f});
    for (CVector3 p : {CVector3{0.0f, 2.0f, 0.0f}, CVector3{7.0f, 7.0f, 7.0f}})
    {
        const std::vector<u8> f = frame(p);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    target.frames = frames;
    // Each entry ties a name to a record index. Two entries share the name, and the expected
    // result needs the first, record 1 at (0, 2, 0), not record 2 at (7, 7, 7).
    target.frameNames = {{seat, 1, 0}, {seat, 2, 0}, {other, 0, 0}};
    // The table stands in ascending order of the names as signed numbers, so the entry moves to
    // the front when its value is the smaller one.
    if (static_cast<i64>(other) < static_cast<i64>(seat))
        target.frameNames = {{other, 0, 0}, {seat, 1, 0}, {seat, 2, 0}};
    // A point under the same name as the frame. Were points searched first, the parent would end
    // up at (13, 7, 8).
    target.points = {{8.0f, 8.0f, 8.0f}};
    target.pointNames = {{seat, 0, 0}};
    CModel targetModel(1u);
    targetModel.AttachToRoot();
    targetModel.SetPosition({5.0f, 0.0f, 0.0f});
    // The target is placed and loaded before the other model, whose load looks up the target's
    // locator.
    ASSERT_EQ(targetModel.Load(kTarget, Options(0)), kOk);

    auto model = MakeModel({{}});
    // Returns the entry that MakeModel has just registered, with the same flags, so that the
    // locator can be added before the load.
    SHeadlessSceneAsset& own = SceneAsset(kCrate, kHasPhysics);
    own.points = {{0.0f, 1.0f, 0.0f}};
    own.pointNames = {{seat, 0, 0}};
    CModelLoadOptions options = Options(0x02);
    options.attachTarget = &targetModel;
    options.targetLocatorName = CSymbol64(seat);
    options.ownLocatorName = CSymbol64(seat);
    ASSERT_EQ(model->Load(kCrate, options), kOk);
    // The target's locator is at (5, 0, 0) + (0, 2, 0) = (5, 2, 0) in the world; less the own one
    // at (0, 1, 0), that leaves (5, 1, 0). It is the parent that moves, not the model.
    ExpectNear3(parent->GetLocalTransform()->translation, {5.0f, 1.0f, 0.0f});
    EXPECT_EQ(model->Unload(), kOk);

    // A name missing on one side moves nothing.
    parent->SetPosition({0.0f, 0.0f, 0.0f});
    // The load still succeeds when a locator cannot be found; only the move is left out.
    options.ownLocatorName = ZYR_SYM("missing");
    ASSERT_EQ(model->Load(kCrate, options), kOk);
    ExpectNear3(parent->GetLocalTransform()->translation, {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(model->Unload(), kOk);
    EXPECT_EQ(targetModel.Unload(), kOk);
}

TEST_F(PhysicsFeature, TheBodiesBoundTheModelAndInViewMarkingActsOnlyOnANewState)
{
    SBodySetup a;
    a.sphere = {0.0f, 0.0f, 0.0f, 1.0f};
    SBodySetup b;
    b.sphere = {4.0f, 0.0f, 0.0f, 1.0f};
    SBodySetup resting = b;
    // If this body at x = 100 were counted, the bounds below would be far larger.
    resting.simulated = false;
    resting.sphere = {100.0f, 0.0f, 0.0f, 1.0f};
    auto model = MakeModel({a, b, resting}, kHasPhysics | kBoundsFromBodies);
    model->SetPosition({10.0f, 0.0f, 0.0f});
    ASSERT_EQ(model->Load(kCrate, Options(0x02)), kOk);
    CPhysicsFeature* feature = Physics(*model);
    // The frame's world-matrix pass, as the engine runs it before the after-simulation jobs.
    container.UpdateWorldMatrices(GetCurrentAllocator());
    feature->SimulationAfter();
    const SSceneSphere& sphere = SceneOf(*model)->GetLocalSphere();
    // The two simulated spheres span x from -1 to 5 in the world, so one sphere at 2 with radius 3
    // encloses them. In the model's space that is 2 - 10 = -8, and the box is this centre plus and
    // minus 3.
    EXPECT_NEAR(sphere.x, -8.0f, 1e-5f);
    EXPECT_NEAR(sphere.radius, 3.0f, 1e-5f);
    ExpectNear3(SceneOf(*model)->GetLocalBox().minimum, {-11.0f, -3.0f, -3.0f});
    ExpectNear3(SceneOf(*model)->GetLocalBox().maximum, {-5.0f, 3.0f, 3.0f});

    // The scene's masks say in view: the simulated bodies get bit 31 once.
    SceneOf(*model)->viewMask = 1;
    SceneOf(*model)->viewResultMask = 1;
    model->SimulationBefore();
    EXPECT_NE(physics.bodies[0].flags2 & CPhysicsFeature::kBody2InView, 0u);
    EXPECT_EQ(physics.bodies[2].flags2 & CPhysicsFeature::kBody2InView, 0u);
    // Wiped by hand so that a second write would be noticed. The feature remembers its own state
    // and must not look at the bodies again.
    physics.bodies[0].flags2 = 0;
    feature->SetInView(1);
    EXPECT_EQ(physics.bodies[0].flags2, 0u) << "the same state changes nothing";
    // Without this flag even a real change is ignored, so the state stays in view although zero is
    // passed next.
    feature->ClearFeatureFlags(CPhysicsFeature::kFlagInViewMarking);
    feature->SetInView(0);
    EXPECT_NE(feature->GetFeatureFlags() & CPhysicsFeature::kFlagInView, 0u) << "without marking nothing changes";
    EXPECT_EQ(model->Unload(), kOk);
}

TEST_F(PhysicsFeature, UnloadingALoadedInstanceThatWasNeverActivatedReleasesIt)
{
    // The first load call loads the instance; the second fails at the plain parent.
    CNode3D plain;
    plain.AttachToRoot();
    auto model = MakeModel({{}});
    // Replaces the physics node that MakeModel set as the parent, which makes the load fail after
    // the instance has loaded.
    model->SetParent(&plain);
    EXPECT_NE(model->Load(kCrate, Options(0x02)), kOk);
    EXPECT_EQ(physics.loaded, 1);
    // Unload has to release by the state of the instance, since there is no activation to undo
    // here.
    EXPECT_EQ(model->Unload(), kOk);
    EXPECT_EQ(physics.loaded, 0);
}

TEST_F(PhysicsFeature, AFeatureDestroyedAfterItsUnloadFailedStillReleasesItsInstance)
{
    // The model's destruction unloads its features; the physics one fails once and is destroyed all the same.
    auto model = MakeModel({{}, {}});
    ASSERT_EQ(model->Load(kCrate, Options(0x02)), kOk);
    EXPECT_EQ(physics.activated, 1);
    physics.refuseDeactivations = 1;
    model.reset();
    // The refused try left the count at 1, so zero means that Deactivate was called a second time
    // and went through.
    EXPECT_EQ(physics.activated, 0);
    EXPECT_EQ(physics.loaded, 0);
    EXPECT_EQ(physics.instances, 0);
}

TEST_F(PhysicsFeature, AnInstanceWithoutBodiesEndsItsPassesAtOnce)
{
    auto model = MakeModel({});
    // The per-body passes find nothing to step through and end in the call that starts them: 4
    // calls, against 8 for three bodies.
    EXPECT_EQ(StepToLoaded(model.get(), 0x02), 4);
    EXPECT_EQ(model->Unload(), kOk);
}

TEST_F(PhysicsFeature, SubModelsNeedThePhysicsRootAndAFailedOneLeavesNothingBehind)
{
    auto model = MakeModel({{}});
    ASSERT_EQ(model->Load(kCrate, Options(0x02)), kOk);
    CPhysicsFeature* feature = Physics(*model);
    // The request carries data both ways: the asset goes in, and the model and its bodies come
    // back. The same request is used for all the events on that piece.
    SPhysicsSubModelRequest request;
    request.asset = kPiece;
    // Without graphics there is no physics root: no model.
    feature->OnSubModelEvent({&request, kSubModelCreate});
    EXPECT_EQ(request.model, nullptr);

    CPhysicsNode root;
    root.AttachToRoot();
    SPhysicsFeatureSettings settings;
    settings.physicsRoot = &root;
    SetPhysicsFeatureSettings(settings);
    // A piece whose scene does not exist fails: neither its node nor its model stays.
    const int scenesBefore = scenes.alive;
    feature->OnSubModelEvent({&request, kSubModelCreate});
    EXPECT_EQ(request.model, nullptr);
    EXPECT_EQ(root.GetFirstChild(), nullptr);
    EXPECT_EQ(scenes.alive, scenesBefore);

    SceneAsset(kPiece, kHasPhysics);
    physics.assets[kPiece.Value()] = {{}, {}};
    feature->OnSubModelEvent({&request, kSubModelCreate});
    ASSERT_NE(request.model, nullptr);
    // A new piece starts hidden; it takes a separate show event to make it visible and enable its
    // bodies.
    EXPECT_NE(request.model->GetFlags() & CModel::kFlagHidden, 0u);
    ASSERT_NE(request.bodies, nullptr);
    EXPECT_EQ(request.bodies->Count(), 2u);
    // The piece hangs on a node of its own between it and the physics root. Destroying the piece
    // has to remove that node too, which the check for an empty root further down covers.
    EXPECT_EQ(request.model->GetParent()->GetParent(), &root);
    feature->OnSubModelEvent({&request, kSubModelShow});
    EXPECT_EQ(request.model->GetFlags() & CModel::kFlagHidden, 0u);
    // The piece was activated after the crate, so the newest body in the list belongs to the
    // piece.
    EXPECT_TRUE(physics.bodies.back().enabled);
    feature->OnSubModelEvent({&request, kSubModelHide});
    EXPECT_FALSE(physics.bodies.back().enabled);
    feature->OnSubModelEvent({&request, kSubModelDestroy});
    EXPECT_EQ(request.model, nullptr);
    EXPECT_EQ(root.GetFirstChild(), nullptr);
    EXPECT_EQ(model->Unload(), kOk);
}

TEST_F(PhysicsFeature, ALevelKeepsItsBodiesOutOfTheWorldWithout0x10AndNeverMarksThemInView)
{
    SceneAsset(kCrate, kHasPhysics | kBoundsFromBodies);
    physics.assets[kCrate.Value()] = {{}, {}};
    // The two option sets differ only in bit 0x10, since 0x3A is 0x2A with that bit added.
    for (u32 bits : {0x2Au, 0x3Au})
    {
        // Created anew in each round and never unloaded explicitly, so its destruction has to
        // release the instance that TearDown counts.
        CLevel level;
        level.AttachToRoot();
        CLevelLoadOptions options;
        options.optionBits = bits;
        ASSERT_EQ(level.Load(kCrate, options), kOk);
        CPhysicsFeature* feature = Physics(*level.GetModel());
        ASSERT_NE(feature, nullptr);
        EXPECT_EQ((feature->GetFeatureFlags() & CPhysicsFeature::kFlagInWorld) != 0, bits == 0x3A) << bits;
        EXPECT_EQ(physics.bodies.back().enabled, bits == 0x3A) << bits;
        // The same masks that mark the bodies of an ordinary model in view. Here the bit must stay
        // clear, whether or not the bodies are in the world.
        SceneOf(*level.GetModel())->viewMask = 1;
        SceneOf(*level.GetModel())->viewResultMask = 1;
        level.SimulationBefore();
        EXPECT_EQ(physics.bodies.back().flags2 & CPhysicsFeature::kBody2InView, 0u);
    }
}
} // namespace
