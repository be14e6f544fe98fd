/*
 * Tests how CModel loads, unloads, swaps, updates and renders by running it against a fake scene
 * and fake features. Each fake holds a pointer to the fixture's one SModelWorld, reads from it how
 * to behave and writes its calls there, so a test sets the world up, drives the model and compares
 * the recorded calls. The fixture installs both factories before a test makes its model, because
 * the model takes its scene from the factory while it is constructed. Loads run either through
 * Load or step by step through StepLoad, which records the load state after each step. Tests that
 * expect an error mostly hand its record back with ReleaseError before going on.
 */
#include "nodes/model_node.h"
#include "nodes/tests/node_kind_test_support.h"

#include "containers/error.h"
#include "numerics/matrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Two different assets, so that a test can tell a swap or a second load from the first one.
constexpr CSymbol64 kCrate = ZYR_SYM("crate");
constexpr CSymbol64 kBarrel = ZYR_SYM("barrel");

// Scene asset flag bits.
constexpr u32 kHasAnimation = 0x1;
// This bit alone makes no physics feature: the load options must carry 0x02 as well.
constexpr u32 kHasPhysics = 0x2;

// Everything the fakes of one test note, in call order, and how they behave.
struct SModelWorld
{
    // Scene and features write into the same list, so its order also shows how their calls
    // interleave, for example a feature swap between the scene load and the scene init.
    std::vector<std::string> calls;
    // Scene behaviour.
    u32 assetFlags = 0;
    bool failDirectLoad = false;
    // Acts only when the queued load's polls are used up. Queueing itself still returns kOk, so
    // the loader learns of the failure through the progress state.
    bool failTaskLoad = false;
    bool failTaskInit = false;
    // Checked before idleInits, so a failing init does not use up an idle one.
    bool failDirectInit = false;
    // Direct inits that return without activating the scene.
    int idleInits = 0;
    // Progress polls a queued task takes before it completes.
    int taskPolls = 2;
    // The created and destroyed counts let a test prove that nothing leaks, even after the model
    // itself is gone.
    int scenesCreated = 0;
    int scenesDestroyed = 0;
    // Feature behaviour, by slot.
    bool makeFeature[kModelFeatureSlotCount] = {true, true, true, true};
    bool needsSkinning = false;
    // Load calls a feature needs before it reports itself loaded. With 2, the first call returns
    // kOk without the loaded flag and the second sets it.
    int loadSteps[kModelFeatureSlotCount] = {1, 1, 1, 1};
    bool failLoad[kModelFeatureSlotCount] = {};
    // Read at each call, so a test can clear an entry and have the same feature unload on the next
    // try.
    bool failUnload[kModelFeatureSlotCount] = {};
    bool failPostLoad = false;
    int featuresCreated = 0;
    int featuresDestroyed = 0;
    // While this is 0 the model hands no joints to the scene, although the fake feature's
    // GetJointMatrices returns a valid pointer.
    u32 jointCount = 0;

    void Note(const std::string& what) { calls.push_back(what); }
    // Compares whole strings, numbers included: "scene init 1" does not match "scene init task 1",
    // which keeps the direct and the task path apart.
    bool Saw(const std::string& what) const
    {
        for (const std::string& call : calls)
        {
            if (call == what)
                return true;
        }
        return false;
    }
};

// Indexed by feature slot, so the order must follow the slot numbers. The names also start each
// feature's notes and appear in its error texts, which the tests match literally.
const char* const kSlotNames[kModelFeatureSlotCount] = {"animation", "physics", "skinning", "attachment"};

// The graphics scene of a model: direct operations complete at once; a queued task completes after a number of
// progress polls (or fails there), as a worker would finish it while the loader waits.
class CFakeScene : public CModelSceneInstance
{
public:
    explicit CFakeScene(SModelWorld* world) : m_world(world) {}
    void SetCastsShadows(bool casts) override { castsShadows = casts; }
    bool castsShadows = true;

    // Notes the call before it can fail, so a failed load shows in the call list too. FinishLoad
    // is what makes IsLoaded true, and the failing path leaves it out.
    ErrCode Load(CSymbol64 asset, u32 flags) override
    {
        m_world->Note("scene load " + std::to_string(flags));
        loadedAsset = asset;
        if (m_world->failDirectLoad)
            return ZYR_RAISE(kDataError, "fake scene load fails");
        return FinishLoad();
    }
    ErrCode Unload(u32 flags) override
    {
        m_world->Note("scene unload " + std::to_string(flags));
        return CResourceInstance::Unload(flags);
    }
    ErrCode Deactivate() override
    {
        m_world->Note("scene deactivate");
        return CResourceInstance::Deactivate();
    }
    // Only queues: the scene stays unloaded until Poll has counted down, so a loader that went on
    // without waiting would find no asset flags.
    ErrCode QueueLoadTask(CSymbol64 asset) override
    {
        m_world->Note("scene load task");
        loadedAsset = asset;
        Queue(kTaskLoad);
        return kOk;
    }
    ErrCode QueueInitTask(u32 initFlag, u64, f32) override
    {
        m_world->Note("scene init task " + std::to_string(initFlag));
        Queue(kTaskInit);
        return kOk;
    }
    ErrCode QueueShutdownTask() override
    {
        m_world->Note("scene shutdown task");
        Queue(kTaskShutdown);
        return kOk;
    }
    ErrCode QueueUnloadTask() override
    {
        // Finishes before the loader looks: the loader waits on the loaded bit alone.
        m_world->Note("scene unload task");
        // Calls the base class directly, so the list gets "scene unload task" but no "scene unload
        // 1".
        return CResourceInstance::Unload(1);
    }
    ErrCode Init(u32 initFlag, u64, f32 initValue) override
    {
        m_world->Note("scene init " + std::to_string(initFlag));
        lastInitValue = initValue;
        if (m_world->failDirectInit)
            return ZYR_RAISE(kDataError, "fake scene init fails");
        // An idle init reports success without activating. The model therefore cannot go by the
        // return code alone and has to call Init again until the scene is active.
        if (m_world->idleInits > 0)
        {
            --m_world->idleInits;
            return kOk;
        }
        return Activate();
    }
    // Asking for the progress is what drives the queued task. Every query counts as one poll, so
    // extra queries make a task finish earlier.
    u32 GetProgressState() const override
    {
        // The interface is const, yet the poll changes the task state, hence the cast. Scenes are
        // created as non-const objects, so writing through it is well defined.
        const_cast<CFakeScene*>(this)->Poll();
        return progress;
    }
    u32 GetShutdownState() const override
    {
        const_cast<CFakeScene*>(this)->Poll();
        return shutdown;
    }
    void SetLevelMode(bool on) override { levelMode = on; }
    void SetOwnerBroadcast(CSymbol64 symbol) override { broadcast = symbol; }
    // Gives 0 until the scene is loaded, so the model can choose its features only after the scene
    // load has finished.
    u32 GetAssetFlags() const override { return IsLoaded() ? m_world->assetFlags : 0; }
    // Keeps just the last matrix but every teleport value, because the tests check how often and
    // in which order teleports are pushed.
    void SetWorldMatrix(const CMatrix44& world, u32 teleport) override
    {
        lastWorld = world;
        teleports.push_back(teleport);
    }
    void UpdateAnimation(f32 seconds) override { animationTimes.push_back(seconds); }
    void UpdateEffects(f32 seconds, const CMatrix44* joints) override
    {
        effectTimes.push_back(seconds);
        lastJoints = joints;
    }
    const SSceneSphere* GetWorldBoundingSphere() const override { return &sphere; }
    void RenderMain(const SSceneRenderParams*) override { m_world->Note("render main"); }
    void RenderShadow(const SSceneRenderParams*, const void*) override { m_world->Note("render shadow"); }
    void RenderCascadeShadow(const SSceneRenderParams*) override { m_world->Note("render cascade"); }
    // Always reports something drawn, so a 0 seen by the caller must have come from the model and
    // not from the scene.
    void RenderShadowInstances(const SSceneRenderParams*, const void*, u32* drew) override
    {
        m_world->Note("render shadow instances");
        *drew = 1;
    }
    void RenderLevel(const SSceneRenderParams*) override { m_world->Note("render level"); }
    void RenderShadowMeshes(const SSceneRenderParams*, const void*, u32* drew, const CBitArray*) override
    {
        m_world->Note("render shadow meshes");
        *drew = 1;
    }
    u32 GetMeshCount() const override { return static_cast<u32>(meshWeights.size()); }
    // A mesh without weights gives a null pointer and a count of 0. The mesh index is not checked
    // and must be below GetMeshCount.
    const f32* GetBlendShapeWeights(u32 mesh, u32* count) const override
    {
        *count = static_cast<u32>(meshWeights[mesh].size());
        return meshWeights[mesh].empty() ? nullptr : meshWeights[mesh].data();
    }
    void SubmitBlendShapes(u32 mesh, const SBlendShapeWeight* weights, u32 count) override
    {
        // Copies the weights into a vector, so a test can read them after the caller's buffer has
        // gone. A count of 0 stores an empty set.
        submitted.emplace_back(mesh, std::vector<SBlendShapeWeight>(weights, weights + count));
    }

    CSymbol64 loadedAsset;
    bool levelMode = false;
    CSymbol64 broadcast;
    u32 progress = 0;
    u32 shutdown = 0;
    f32 lastInitValue = 0.0f;
    CMatrix44 lastWorld = {};
    std::vector<u32> teleports;
    std::vector<f32> animationTimes;
    std::vector<f32> effectTimes;
    const CMatrix44* lastJoints = nullptr;
    SSceneSphere sphere = {1.0f, 2.0f, 3.0f, 4.0f};
    std::vector<std::vector<f32>> meshWeights;
    std::vector<std::pair<u32, std::vector<SBlendShapeWeight>>> submitted;

private:
    enum ETask
    {
        kTaskNone,
        kTaskLoad,
        kTaskInit,
        kTaskShutdown,
    };
    // Replaces whatever was queued, restarts the countdown and clears the progress, so that the
    // result of an earlier task is not taken for this one's.
    void Queue(ETask task)
    {
        m_task = task;
        m_polls = m_world->taskPolls;
        progress = 0;
    }
    // One progress poll: the queued task moves on and completes (or fails) when its polls are used up.
    void Poll()
    {
        // With taskPolls at 2, the first poll lowers the count to 1 and returns, and the second
        // reaches 0 and completes the task. A value of 0 or 1 completes on the first poll.
        if (m_task == kTaskNone || --m_polls > 0)
            return;
        const ETask task = m_task;
        // Cleared before the task completes, so each queued task takes effect once and later polls
        // do nothing.
        m_task = kTaskNone;
        if (task == kTaskLoad)
        {
            // A failure only sets the progress value. The scene stays unloaded, just as a failed
            // init task below leaves it inactive.
            if (m_world->failTaskLoad)
                progress = kProgressFailed;
            else
                EXPECT_EQ(FinishLoad(), kOk);
        }
        else if (task == kTaskInit)
        {
            if (m_world->failTaskInit)
                progress = kProgressFailed;
            else
                EXPECT_EQ(Activate(), kOk);
        }
        else
        {
            // Bypasses this class's own Deactivate, which would note "scene deactivate". The task
            // test relies on that note being absent when a shutdown goes through a task.
            EXPECT_EQ(CResourceInstance::Deactivate(), kOk);
            shutdown = kShutdownDone;
        }
    }

    SModelWorld* m_world;
    ETask m_task = kTaskNone;
    int m_polls = 0;
};

// Makes scenes with new and must get them back to delete them, counting both sides so that tests
// can check the balance.
class CFakeSceneFactory : public IModelSceneFactory
{
public:
    explicit CFakeSceneFactory(SModelWorld* world) : m_world(world) {}
    CModelSceneInstance* CreateScene() override
    {
        ++m_world->scenesCreated;
        return new CFakeScene(m_world);
    }
    void DestroyScene(CModelSceneInstance* scene) override
    {
        ++m_world->scenesDestroyed;
        delete scene;
    }

private:
    SModelWorld* m_world;
};

// A feature that takes a set number of load steps and notes every call.
class CFakeFeature : public CModelFeature
{
public:
    // The constructor and destructor do the counting, so a feature is counted however it is made
    // or freed, including one a test destroys by hand.
    CFakeFeature(SModelWorld* world, u32 slot) : m_world(world), m_slot(slot) { ++m_world->featuresCreated; }
    ~CFakeFeature() override { ++m_world->featuresDestroyed; }

    ErrCode Load(const CModelLoadOptions&) override
    {
        Note("load");
        // Fails before the step is counted, so a failed load brings the feature no closer to being
        // loaded.
        if (m_world->failLoad[m_slot])
            return ZYR_RAISE(kDataError, "fake %s feature load fails", kSlotNames[m_slot]);
        // The loaded flag, not the return code, tells the model to move on. The step count is not
        // reset by Unload, so a feature loaded a second time would be ready at once.
        if (++m_steps >= m_world->loadSteps[m_slot])
            m_flags |= kFlagLoaded;
        return kOk;
    }
    // On failure the loaded flag stays set, so the feature still counts as loaded. Unloading twice
    // is harmless, which the retry test needs.
    ErrCode Unload() override
    {
        Note("unload");
        if (m_world->failUnload[m_slot])
            return ZYR_RAISE(kDataError, "fake %s feature unload fails", kSlotNames[m_slot]);
        m_flags &= ~kFlagLoaded;
        return kOk;
    }
    ErrCode OnSwap(const CModelLoadOptions&) override
    {
        Note("swap");
        return kOk;
    }
    void SimulationBefore() override { Note("before"); }
    void Simulation(f32) override { Note("simulation"); }
    void UpdateBounds() override { Note("bounds"); }
    ErrCode PostLoad() override
    {
        Note("post-load");
        return m_world->failPostLoad ? ZYR_RAISE(kDataError, "fake post-load fails") : kOk;
    }
    // Returns the address of a member, so a test can check by pointer that the scene received this
    // feature's joints.
    const CMatrix44* GetJointMatrices() const override { return &joints; }
    u32 GetJointCount() const override { return m_world->jointCount; }

    CMatrix44 joints = {};

private:
    void Note(const char* what) { m_world->Note(std::string(kSlotNames[m_slot]) + " " + what); }

    SModelWorld* m_world;
    u32 m_slot;
    int m_steps = 0;
};

class CFakeFeatureFactory : public IModelFeatureFactory
{
public:
    explicit CFakeFeatureFactory(SModelWorld* world) : m_world(world) {}
    CModelFeature* CreateFeature(u32 slot, CModel*) override
    {
        // NewModelFeature takes its memory from the engine allocator, so these objects must not be
        // released with delete. A null result means that the slot gets no feature.
        return m_world->makeFeature[slot] ? NewModelFeature<CFakeFeature>(m_world, slot) : nullptr;
    }
    bool NeedsSkinning(const CModel&) override { return m_world->needsSkinning; }

private:
    SModelWorld* m_world;
};

// Installs the fake factories around each test. The world is declared before the factories because
// they store its address, and so it also outlives them.
class CModelTest : public CNodeKindTest
{
protected:
    void SetUp() override
    {
        CNodeKindTest::SetUp();
        SetModelSceneFactory(&m_sceneFactory);
        SetModelFeatureFactory(&m_featureFactory);
    }
    void TearDown() override
    {
        // Takes the factories out before the fixture is destroyed, so no pointer to its members
        // stays registered. Models held in a test's local variables are already gone by now and
        // have returned their scenes.
        SetModelFeatureFactory(nullptr);
        SetModelSceneFactory(nullptr);
        CNodeKindTest::TearDown();
    }

    // The bits used here: 0x02 allows the physics feature and 0x40 loads and inits the scene
    // through tasks instead of direct calls. The init value 0.5 is one a test can recognise in the
    // scene.
    static CModelLoadOptions Options(u32 bits)
    {
        CModelLoadOptions options;
        options.optionBits = bits;
        options.initValue = 0.5f;
        return options;
    }
    // The cast holds because the fixture's factory makes only CFakeScene objects. A model made
    // without a factory has a null scene.
    static CFakeScene* SceneOf(const CModel& model) { return static_cast<CFakeScene*>(model.GetScene()); }

    // Steps the load until it is loaded, fails or max steps pass; the load state after each step.
    static std::vector<u32> StepLoad(CModel* model, const CModelLoadOptions& options, ErrCode* code, int max = 20)
    {
        std::vector<u32> states;
        *code = kOk;
        // The limit keeps a load that never finishes from hanging the test. The longest walk
        // checked here takes 12 steps, well below the default of 20. A model that is already
        // loaded gives an empty list.
        for (int i = 0; i < max && !model->IsLoaded(); ++i)
        {
            *code = model->LoadStep(kCrate, options);
            states.push_back(model->GetLoadState());
            // Stops at the first error, so the failing code stays in *code and the last entry is
            // the state the failure left behind.
            if (*code != kOk)
                break;
        }
        return states;
    }

    SModelWorld m_world;
    CFakeSceneFactory m_sceneFactory{&m_world};
    CFakeFeatureFactory m_featureFactory{&m_world};
};

// The scene is made in the constructor, which is why two models already count two scenes before
// any load. The model built with 1u takes no scene slot and stays unregistered even when attached
// to the root.
TEST_F(CModelTest, AConstructedModelIsEmptyAndPlainModelsTakeNoTableEntry)
{
    TPresencePtr<CModel> model = MakeNode<CModel>();
    TPresencePtr<CModel> plain = MakeNode<CModel>(1u);
    EXPECT_EQ(model->GetCategory(), CNode3D::kTypeSymbol);
    EXPECT_EQ(model->GetClass(), CModel::kTypeSymbol);
    EXPECT_TRUE(model->IsKindOf(CNode3D::kTypeSymbol, CModel::kTypeSymbol));
    EXPECT_TRUE(model->IsKindOf(CNode3D::kTypeSymbol, CNode3D::kTypeSymbol));
    CSymbol64 category;
    CSymbol64 cls;
    model->GetBaseType(&category, &cls, 0);
    EXPECT_EQ(category, CNode3D::kTypeSymbol);
    EXPECT_EQ(cls, CNode3D::kTypeSymbol);
    EXPECT_TRUE(model->GetAsset().IsEmpty());
    EXPECT_TRUE(model->GetBroadcastSymbol().IsEmpty());
    EXPECT_EQ(model->GetLoadState(), 0u);
    EXPECT_EQ(model->GetUnloadState(), 0u);
    EXPECT_EQ(model->GetInstalledCount(), 0u);
    EXPECT_EQ(model->GetModelFlags(), 0u);
    EXPECT_EQ(plain->GetModelFlags(), CModel::kModelFlagPlainNode);
    EXPECT_EQ(m_world.scenesCreated, 2);

    const SSceneSlot slot = plain->AcquireSceneSlot();
    EXPECT_EQ(slot.kind, static_cast<u32>(kSceneKindNone));
    EXPECT_EQ(slot.index, kSceneSlotNone);
    model->AttachToRoot();
    plain->AttachToRoot();
    EXPECT_EQ(model->GetSceneSlot().kind, static_cast<u32>(kSceneKindModel));
    EXPECT_FALSE(plain->IsRegistered());

    plain.reset();
    EXPECT_EQ(m_world.scenesDestroyed, 1);
}

// The flag is stored the negative way round: it is set when shadows are off, so a default model
// has no flags at all.
TEST_F(CModelTest, AModelThatCastsNoShadowsCarriesTheFlagAndTellsItsScene)
{
    TPresencePtr<CModel> model = MakeNode<CModel>();
    EXPECT_TRUE(SceneOf(*model)->castsShadows);
    model->SetCastsShadows(false);
    EXPECT_EQ(model->GetModelFlags() & CModel::kModelFlagNoShadows, CModel::kModelFlagNoShadows);
    EXPECT_FALSE(SceneOf(*model)->castsShadows);
    model->SetCastsShadows(true);
    EXPECT_EQ(model->GetModelFlags(), 0u);
    EXPECT_TRUE(SceneOf(*model)->castsShadows);
}

TEST_F(CModelTest, TheLoadWalksItsStatesOneStepAtATime)
{
    m_world.assetFlags = kHasAnimation | kHasPhysics;
    m_world.needsSkinning = true;
    // Two load steps give the animation one more step than the others: made, loaded once without
    // finishing, then loaded. That is where the three leading 2s in the expected states come from,
    // the first being the scene load.
    m_world.loadSteps[kModelFeatureAnimation] = 2;
    TPresencePtr<CModel> model = MakeNode<CModel>();
    model->SetPosition({1.0f, 2.0f, 3.0f});

    ErrCode code = kOk;
    const std::vector<u32> states = StepLoad(model.get(), Options(0x03), &code);
    ASSERT_EQ(code, kOk);
    // State 0 runs straight into the scene load; each feature is made on one step and loaded on the next ones.
    const std::vector<u32> expected = {2, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 8};
    EXPECT_EQ(states, expected);
    EXPECT_TRUE(model->IsLoaded());
    EXPECT_NE(model->GetFlags() & CModel::kFlagSceneLoaded, 0u);
    EXPECT_EQ(model->GetAsset(), kCrate);

    for (u32 slot = 0; slot < kModelFeatureSlotCount; ++slot)
    {
        ASSERT_NE(model->GetFeature(slot), nullptr) << kSlotNames[slot];
        // All four features are made here in slot order, so the install position equals the slot
        // number and one index serves both.
        EXPECT_EQ(model->GetInstalledFeatures()[slot], model->GetFeature(slot));
        EXPECT_EQ(model->GetFeature(slot)->GetOwner(), model.get());
    }
    EXPECT_EQ(model->GetAnimationFeature(), model->GetFeature(kModelFeatureAnimation));
    EXPECT_EQ(model->GetAttachmentFeature(), model->GetFeature(kModelFeatureAttachment));
    EXPECT_TRUE(m_world.Saw("animation bounds"));
    EXPECT_TRUE(m_world.Saw("skinning post-load"));
    EXPECT_TRUE(m_world.Saw("scene init 1"));
    CFakeScene* scene = SceneOf(*model);
    EXPECT_FLOAT_EQ(scene->lastInitValue, 0.5f);
    // The scene starts at the model's world matrix, teleported.
    ASSERT_EQ(scene->teleports.size(), 1u);
    EXPECT_EQ(scene->teleports[0], 1u);
    EXPECT_FLOAT_EQ(scene->lastWorld.m[12], 1.0f);
    EXPECT_FLOAT_EQ(scene->lastWorld.m[13], 2.0f);
    EXPECT_FLOAT_EQ(scene->lastWorld.m[14], 3.0f);
    EXPECT_FLOAT_EQ(scene->lastWorld.m[15], 1.0f);

    // Loaded: further steps and loads do nothing.
    const size_t calls = m_world.calls.size();
    EXPECT_EQ(model->LoadStep(kCrate, Options(0x03)), kOk);
    EXPECT_EQ(model->Load(kCrate, Options(0x03)), kOk);
    // An unchanged call count shows that neither repeat reached the scene or a feature; the kOk
    // results alone would not prove it.
    EXPECT_EQ(m_world.calls.size(), calls);
}

// The table shows the rules: animation follows the asset bit, physics needs both asset bit and
// option, skinning follows the factory's answer, and attachment comes along with animation or
// physics but not with skinning alone.
TEST_F(CModelTest, TheAssetAndTheOptionsDecideWhichFeaturesAreMade)
{
    struct SCase
    {
        const char* name;
        u32 assetFlags;
        u32 options;
        bool skinning;
        bool expected[kModelFeatureSlotCount];
    };
    const SCase cases[] = {
        {"nothing", 0, 0x02, false, {false, false, false, false}},
        {"animation", kHasAnimation, 0, false, {true, false, false, true}},
        {"physics without the option", kHasPhysics, 0, false, {false, false, false, false}},
        {"physics with the option", kHasPhysics, 0x02, false, {false, true, false, true}},
        {"skinning alone", 0, 0, true, {false, false, true, false}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_world.assetFlags = c.assetFlags;
        m_world.needsSkinning = c.skinning;
        TPresencePtr<CModel> model = MakeNode<CModel>();
        ASSERT_EQ(model->Load(kCrate, Options(c.options)), kOk);
        for (u32 slot = 0; slot < kModelFeatureSlotCount; ++slot)
            EXPECT_EQ(model->GetFeature(slot) != nullptr, c.expected[slot]) << kSlotNames[slot];
    }
}

// Each case breaks one load stage with all four features in play. The dividing line is whether the
// scene had loaded: before that, Unload changes nothing and the model stays failed; after it,
// Unload brings the model back to idle.
TEST_F(CModelTest, AFailureInAnyLoadStepFailsTheModelForGood)
{
    struct SCase
    {
        const char* name;
        u32 options;
        void (*arrange)(SModelWorld*);
        const char* message;
        bool sceneLoaded;
    };
    const SCase cases[] = {
        {"direct scene load", 0x02, [](SModelWorld* w) { w->failDirectLoad = true; }, "fake scene load fails", false},
        {"scene load task", 0x42, [](SModelWorld* w) { w->failTaskLoad = true; }, "Failed to load scene", false},
        {"animation", 0x02, [](SModelWorld* w) { w->failLoad[0] = true; }, "fake animation feature", true},
        {"physics", 0x02, [](SModelWorld* w) { w->failLoad[1] = true; }, "fake physics feature", true},
        {"skinning", 0x02, [](SModelWorld* w) { w->failLoad[2] = true; }, "fake skinning feature", true},
        {"attachment", 0x02, [](SModelWorld* w) { w->failLoad[3] = true; }, "fake attachment feature", true},
        {"direct init", 0x02, [](SModelWorld* w) { w->failDirectInit = true; }, "fake scene init fails", true},
        {"init task", 0x42, [](SModelWorld* w) { w->failTaskInit = true; }, "Failed to init scene", true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Resets behaviour, counts and notes in place. The factories hold the address of this
        // object, so they see the new values without being installed again.
        m_world = {};
        m_world.assetFlags = kHasAnimation | kHasPhysics;
        m_world.needsSkinning = true;
        c.arrange(&m_world);
        TPresencePtr<CModel> model = MakeNode<CModel>();

        ErrCode code = model->Load(kCrate, Options(c.options));
        EXPECT_TRUE(IsError(code, kDataError, c.message));
        EXPECT_EQ(model->GetLoadState(), CModel::kLoadFailed);
        // Shows how far the load got: a failing feature or init leaves the scene loaded, so there
        // is something for Unload to release.
        EXPECT_EQ((model->GetFlags() & CModel::kFlagSceneLoaded) != 0, c.sceneLoaded);
        ReleaseError(&code);

        // Every later step fails.
        ErrCode again = model->LoadStep(kCrate, Options(c.options));
        EXPECT_TRUE(IsError(again, kDataError, "Error while loading"));
        ReleaseError(&again);

        ErrCode unloaded = model->Unload();
        // Unload returns kOk in both groups, so the return code does not tell whether the model
        // can be used again. The load state does.
        EXPECT_EQ(unloaded, kOk);
        if (!c.sceneLoaded)
        {
            // Nothing to unload: the model stays failed and its owner destroys it.
            EXPECT_EQ(model->GetLoadState(), CModel::kLoadFailed);
            continue;
        }
        // A failure after the scene load: everything is released and the model can load again.
        EXPECT_EQ(model->GetLoadState(), CModel::kLoadIdle);
        EXPECT_EQ(model->GetInstalledCount(), 0u);
        EXPECT_FALSE(SceneOf(*model)->IsLoaded());
        // The feature that failed to load must be destroyed as well, not just those loaded before
        // it.
        EXPECT_EQ(m_world.featuresCreated, m_world.featuresDestroyed);
        // Clears the arranged failure so that the same model can load. The asset flags go back to
        // 0 too, so this second load makes no features.
        m_world = {};
        EXPECT_EQ(model->Load(kCrate, Options(c.options)), kOk);
        EXPECT_TRUE(model->IsLoaded());
    }
}

// Unlike the other failing stages, post-load does not move the model to the failed state, so one
// further step tries it again.
TEST_F(CModelTest, AFailedPostLoadStaysInItsStateAndMayBeRetried)
{
    // Gives the model a skinning feature. Without any feature nothing would read failPostLoad and
    // the load would succeed.
    m_world.needsSkinning = true;
    m_world.failPostLoad = true;
    TPresencePtr<CModel> model = MakeNode<CModel>();
    ErrCode code = kOk;
    StepLoad(model.get(), Options(0), &code);
    EXPECT_TRUE(IsError(code, kDataError, "fake post-load fails"));
    EXPECT_EQ(model->GetLoadState(), CModel::kLoadPostLoad);
    m_world.failPostLoad = false;
    EXPECT_EQ(model->LoadStep(kCrate, Options(0)), kOk);
    EXPECT_TRUE(model->IsLoaded());
}

TEST_F(CModelTest, ADirectInitThatDoesNotActivateKeepsTheLoadInTheInitState)
{
    m_world.idleInits = 2;
    TPresencePtr<CModel> model = MakeNode<CModel>();
    ErrCode code = kOk;
    const std::vector<u32> states = StepLoad(model.get(), Options(0), &code);
    EXPECT_EQ(code, kOk);
    // No features are made, so states 2 to 5 pass in one step each. Two idle inits leave the state
    // at 6, and only the third init activates the scene and moves it to 7.
    const std::vector<u32> expected = {2, 3, 4, 5, 6, 6, 6, 7, 8};
    EXPECT_EQ(states, expected);
}

TEST_F(CModelTest, TaskLoadsWaitForTheirTasksAndUnloadThroughShutdownAndUnloadTasks)
{
    // Every queued task now needs three progress queries, so the load succeeds only if the model
    // keeps asking instead of giving up after one look.
    m_world.taskPolls = 3;
    TPresencePtr<CModel> model = MakeNode<CModel>();
    ASSERT_EQ(model->Load(kCrate, Options(0x45)), kOk);
    EXPECT_NE(model->GetModelFlags() & CModel::kModelFlagTaskLoaded, 0u);
    EXPECT_FALSE(SceneOf(*model)->levelMode);
    EXPECT_TRUE(m_world.Saw("scene load task"));
    EXPECT_TRUE(m_world.Saw("scene init task 1"));
    EXPECT_FALSE(m_world.Saw("scene load 1"));
    EXPECT_FALSE(m_world.Saw("scene init 1"));

    // The model remembers that it was loaded through tasks and takes the scene down the same way,
    // although Unload receives no options.
    ASSERT_EQ(model->Unload(), kOk);
    EXPECT_TRUE(m_world.Saw("scene shutdown task"));
    EXPECT_TRUE(m_world.Saw("scene unload task"));
    EXPECT_FALSE(m_world.Saw("scene deactivate"));
    EXPECT_EQ(model->GetUnloadState(), CModel::kUnloadDone);
    EXPECT_EQ(model->GetLoadState(), CModel::kLoadIdle);
    EXPECT_TRUE(model->GetAsset().IsEmpty());

    // A direct load afterwards clears the task flag again.
    ASSERT_EQ(model->Load(kBarrel, Options(0)), kOk);
    EXPECT_EQ(model->GetModelFlags() & CModel::kModelFlagTaskLoaded, 0u);
    EXPECT_TRUE(SceneOf(*model)->levelMode);
}

// Stops a load halfway. The four steps are the scene load, making the animation, loading it, and
// making the physics, which leaves two features installed and the state at physics.
TEST_F(CModelTest, UnloadingMidLoadReleasesWhatWasLoadedAndAllowsANewLoad)
{
    m_world.assetFlags = kHasAnimation | kHasPhysics;
    TPresencePtr<CModel> model = MakeNode<CModel>();
    // Scene loaded, animation made and loaded, physics made but not yet loaded.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(model->LoadStep(kCrate, Options(0x02)), kOk);
    ASSERT_EQ(model->GetLoadState(), CModel::kLoadPhysics);
    ASSERT_EQ(model->GetInstalledCount(), 2u);
    m_world.calls.clear();

    ASSERT_EQ(model->Unload(), kOk);
    // Features unload in reverse install order, then the (never activated) scene unloads.
    const std::vector<std::string> expected = {"physics unload", "animation unload", "scene unload 1"};
    EXPECT_EQ(m_world.calls, expected);
    EXPECT_EQ(model->GetInstalledCount(), 0u);
    EXPECT_EQ(model->GetAnimationFeature(), nullptr);
    // The typed getters must be cleared along with the installed list, or they would point at
    // destroyed features.
    EXPECT_EQ(model->GetPhysicsFeature(), nullptr);
    EXPECT_EQ(m_world.featuresDestroyed, 2);
    EXPECT_EQ(model->GetFlags() & CModel::kFlagSceneLoaded, 0u);
    EXPECT_EQ(model->GetLoadState(), CModel::kLoadIdle);
    // A second unload has nothing to do.
    m_world.calls.clear();
    EXPECT_EQ(model->Unload(), kOk);
    EXPECT_TRUE(m_world.calls.empty());

    ASSERT_EQ(model->Load(kBarrel, Options(0x02)), kOk);
    EXPECT_EQ(model->GetAsset(), kBarrel);
    // The finished unload left its own state behind. A new load has to put it back to idle so that
    // the model can be unloaded again later.
    EXPECT_EQ(model->GetUnloadState(), CModel::kUnloadIdle);
}

// Features are destroyed only after all of them have unloaded. One failure therefore leaves even
// those that did unload installed, so a feature's Unload must cope with being called again.
TEST_F(CModelTest, AFailingFeatureUnloadKeepsEveryFeatureAndIsRetriedOnTheNextStep)
{
    m_world.assetFlags = kHasAnimation | kHasPhysics;
    TPresencePtr<CModel> model = MakeNode<CModel>();
    ASSERT_EQ(model->Load(kCrate, Options(0x02)), kOk);
    ASSERT_EQ(model->GetInstalledCount(), 3u);
    m_world.failUnload[kModelFeatureAnimation] = true;
    m_world.calls.clear();

    ErrCode code = model->Unload();
    EXPECT_TRUE(IsError(code, kDataError, "fake animation feature unload fails"));
    ReleaseError(&code);
    const std::vector<std::string> expected = {"attachment unload", "physics unload", "animation unload"};
    EXPECT_EQ(m_world.calls, expected);
    EXPECT_EQ(model->GetInstalledCount(), 3u);
    EXPECT_NE(model->GetAnimationFeature(), nullptr);
    EXPECT_EQ(model->GetUnloadState(), CModel::kUnloadFeatures);
    EXPECT_EQ(m_world.featuresDestroyed, 0);

    // The next step unloads every feature again, the already unloaded ones included.
    m_world.failUnload[kModelFeatureAnimation] = false;
    m_world.calls.clear();
    EXPECT_EQ(model->UnloadStep(), kOk);
    EXPECT_EQ(m_world.calls, expected);
    EXPECT_EQ(model->GetInstalledCount(), 0u);
    EXPECT_EQ(m_world.featuresDestroyed, 3);
    // The step before only released the features. This call takes down the scene and brings the
    // unload to its end.
    EXPECT_EQ(model->Unload(), kOk);
    EXPECT_EQ(model->GetUnloadState(), CModel::kUnloadDone);
}

// A destructor cannot return the error, so the model has to destroy its features despite it. The
// asset's animation bit gives two features, animation and attachment, and both must be gone.
TEST_F(CModelTest, DestroyingAModelWhoseFeatureWillNotUnloadStillDestroysTheFeatures)
{
    m_world.assetFlags = kHasAnimation;
    TPresencePtr<CModel> model = MakeNode<CModel>();
    ASSERT_EQ(model->Load(kCrate, Options(0)), kOk);
    m_world.failUnload[kModelFeatureAnimation] = true;
    model.reset();
    EXPECT_EQ(m_world.featuresCreated, 2);
    EXPECT_EQ(m_world.featuresDestroyed, 2);
    EXPECT_EQ(m_world.scenesDestroyed, 1);
    // The failure was reported and its record given back.
    EXPECT_EQ(m_db->GetRecord(1), nullptr);
}

// A refused feature is neither stored nor given an owner, so it still belongs to the caller. The
// slot count itself, one past the last slot, is refused as well.
TEST_F(CModelTest, ASecondFeatureOfOneKindIsRefusedAndTheFirstStays)
{
    TPresencePtr<CModel> model = MakeNode<CModel>();
    CFakeFeature* first = NewModelFeature<CFakeFeature>(&m_world, kModelFeatureAnimation);
    CFakeFeature* second = NewModelFeature<CFakeFeature>(&m_world, kModelFeatureAnimation);
    ASSERT_EQ(model->InstallFeature(kModelFeatureAnimation, first), kOk);
    ErrCode code = model->InstallFeature(kModelFeatureAnimation, second);
    EXPECT_TRUE(IsError(code, kCodeError, "Attempting to install the same feature twice"));
    ReleaseError(&code);
    code = model->InstallFeature(kModelFeatureSlotCount, second);
    EXPECT_TRUE(IsError(code, kCodeError));
    ReleaseError(&code);
    EXPECT_EQ(model->GetAnimationFeature(), first);
    EXPECT_EQ(model->GetInstalledCount(), 1u);
    EXPECT_EQ(second->GetOwner(), nullptr);
    // The model never took this feature, so the test ends it by hand: first the destructor, then
    // the memory back to the allocator. The first one is left to the model.
    second->~CFakeFeature();
    GetCurrentAllocator()->Free(second);
}

TEST_F(CModelTest, SwapReloadsTheSceneAndTellsEveryFeature)
{
    TPresencePtr<CModel> model = MakeNode<CModel>();
    ErrCode code = model->Swap(kBarrel, Options(0));
    EXPECT_TRUE(IsError(code, kCodeError, "Cannot swap a model that has never been loaded"));
    ReleaseError(&code);

    m_world.assetFlags = kHasAnimation | kHasPhysics;
    ASSERT_EQ(model->Load(kCrate, Options(0x02)), kOk);
    m_world.calls.clear();
    // Swapping to the asset already in place does nothing, which the empty call list proves.
    EXPECT_EQ(model->Swap(kCrate, Options(0x02)), kOk);
    EXPECT_TRUE(m_world.calls.empty());

    EXPECT_EQ(model->Swap(kBarrel, Options(0x07)), kOk);
    // The scene goes fully down and comes up with the new asset, while the features stay
    // installed. They are told in install order, after the new scene is loaded but before it is
    // initialised.
    const std::vector<std::string> expected = {"scene deactivate", "scene unload 1",  "scene load 1", "animation swap",
                                               "physics swap",     "attachment swap", "scene init 1"};
    EXPECT_EQ(m_world.calls, expected);
    EXPECT_EQ(model->GetAsset(), kBarrel);
    EXPECT_EQ(SceneOf(*model)->loadedAsset, kBarrel);
    EXPECT_FALSE(SceneOf(*model)->levelMode);
    EXPECT_TRUE(model->IsLoaded());

    m_world.failDirectLoad = true;
    code = model->Swap(kCrate, Options(0));
    EXPECT_TRUE(IsError(code, kDataError, "fake scene load fails"));
    ReleaseError(&code);
}

// A child attached after the broadcast still gets the symbol, because the parent keeps the last
// one and passes it on in SetParent. Both the child and its scene must have it.
TEST_F(CModelTest, ChildrenReceiveTheLastBroadcastSymbol)
{
    TPresencePtr<CModel> model = MakeNode<CModel>();
    model->Broadcast(kBarrel.Value());
    EXPECT_EQ(model->GetBroadcastSymbol(), kBarrel);
    EXPECT_EQ(SceneOf(*model)->broadcast, kBarrel);
    TPresencePtr<CModel> child = MakeNode<CModel>();
    child->SetParent(model.get());
    EXPECT_EQ(child->GetBroadcastSymbol(), kBarrel);
    EXPECT_EQ(SceneOf(*child)->broadcast, kBarrel);
    child->SetParent(nullptr);
}

TEST_F(CModelTest, TheFramePushesTheWorldMatrixTeleportsOnceAndRunsTheFeatures)
{
    m_world.assetFlags = kHasAnimation | kHasPhysics;
    TPresencePtr<CModel> model = MakeNode<CModel>();
    model->AttachToRoot();
    model->SetPosition({5.0f, 0.0f, 0.0f});
    ASSERT_EQ(model->Load(kCrate, Options(0x02)), kOk);
    m_container.UpdateWorldMatrices(nullptr);
    CFakeScene* scene = SceneOf(*model);
    // Loading pushes one teleported matrix of its own, which would otherwise stand at the front of
    // the list checked below.
    scene->teleports.clear();
    m_world.calls.clear();

    model->RequestTeleport();
    Tables().SimulationBefore(0.1f);
    Tables().Simulation(0.1f);
    Tables().SimulationAfter(0.1f);
    Tables().SimulationAfter(0.1f);
    EXPECT_TRUE(m_world.Saw("physics before"));
    EXPECT_TRUE(m_world.Saw("animation simulation"));
    EXPECT_TRUE(m_world.Saw("physics simulation"));
    ASSERT_EQ(scene->animationTimes.size(), 1u);
    EXPECT_FLOAT_EQ(scene->animationTimes[0], 0.1f);
    // The request holds for one push: the first SimulationAfter sends 1 and clears the flag, and
    // the second sends 0. A flag left set would teleport the model every frame.
    const std::vector<u32> teleports = {1, 0};
    EXPECT_EQ(scene->teleports, teleports);
    EXPECT_EQ(model->GetModelFlags() & CModel::kModelFlagTeleport, 0u);
    EXPECT_FLOAT_EQ(scene->lastWorld.m[12], 5.0f);
    EXPECT_FLOAT_EQ(scene->lastWorld.m[15], 1.0f);
    // The animation feature does return a matrix pointer here, but its joint count is 0, so the
    // model must pass null.
    EXPECT_EQ(scene->lastJoints, nullptr);

    // Joint matrices reach the effects once the animation has joints.
    m_world.jointCount = 3;
    Tables().SimulationAfter(0.1f);
    EXPECT_EQ(scene->lastJoints, model->GetAnimationFeature()->GetJointMatrices());
    EXPECT_EQ(model->GetJointMatrices(), scene->lastJoints);

    // The unscaled-time flag runs the scene animation on the clock's unscaled step.
    m_clock.cappedRealStepSeconds = 0.25f;
    model->SetFlags(CNode::kFlagUnscaledTime);
    model->Simulation(0.1f);
    // Simulation was given 0.1, yet the scene receives 0.25, so the step came from the clock and
    // not from the argument.
    EXPECT_FLOAT_EQ(scene->animationTimes.back(), 0.25f);

    // A hidden model leaves the frame lists.
    model->SetFlags(CModel::kFlagHidden);
    const size_t pushes = scene->teleports.size();
    Tables().SimulationAfter(0.1f);
    EXPECT_EQ(scene->teleports.size(), pushes);
}

// The cases run in order on one model, the visible one first, because the hidden flag is not
// cleared again. Main and level rendering still reach the scene when the model is hidden; the four
// shadow hooks do not.
TEST_F(CModelTest, ShadowHooksSkipAHiddenModel)
{
    TPresencePtr<CModel> model = MakeNode<CModel>();
    struct SCase
    {
        bool hidden;
        std::vector<std::string> calls;
        u32 drew;
    };
    const SCase cases[] = {
        {false,
         {"render main", "render shadow", "render cascade", "render shadow instances", "render level",
          "render shadow meshes"},
         1},
        {true, {"render main", "render level"}, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.hidden);
        m_world.calls.clear();
        if (c.hidden)
            model->SetFlags(CModel::kFlagHidden);
        // Starts at a value neither outcome produces, so a hidden model must really write 0 and
        // not just leave the variable alone.
        u32 drewInstances = 7;
        u32 drewMeshes = 7;
        model->RenderMain(nullptr);
        model->RenderShadow(nullptr, nullptr);
        model->RenderCascadeShadow(nullptr);
        model->RenderShadowInstances(nullptr, nullptr, &drewInstances);
        model->RenderLevel(nullptr);
        model->RenderShadowMeshes(nullptr, nullptr, &drewMeshes, nullptr);
        EXPECT_EQ(m_world.calls, c.calls);
        EXPECT_EQ(drewInstances, c.drew);
        EXPECT_EQ(drewMeshes, c.drew);
    }
    EXPECT_EQ(model->GetWorldBoundingSphere(), &SceneOf(*model)->sphere);
}

TEST_F(CModelTest, BlendShapesSubmitOnlyTheWeightsAboveTheThreshold)
{
    TPresencePtr<CModel> model = MakeNode<CModel>();
    CFakeScene* scene = SceneOf(*model);
    const f32 tiny = 1.0f / 8388608.0f;
    // Mesh 0 keeps 0.5 and -0.25, so the size of a weight counts and not its sign. tiny, which is
    // 2 to the power of -23, and 0 are dropped. Mesh 1 has no weights and mesh 2 has only a
    // negligible one.
    scene->meshWeights = {{0.5f, tiny, -0.25f, 0.0f}, {}, {tiny}};
    model->UpdateBlendShapes();
    ASSERT_EQ(scene->submitted.size(), 2u);
    EXPECT_EQ(scene->submitted[0].first, 0u);
    ASSERT_EQ(scene->submitted[0].second.size(), 2u);
    EXPECT_FLOAT_EQ(scene->submitted[0].second[0].weight, 0.5f);
    EXPECT_EQ(scene->submitted[0].second[0].index, 0u);
    EXPECT_FLOAT_EQ(scene->submitted[0].second[1].weight, -0.25f);
    // The index is the weight's place in the mesh's full list, not in the shortened one: -0.25 is
    // submitted second but keeps index 2.
    EXPECT_EQ(scene->submitted[0].second[1].index, 2u);
    // A mesh with weights that are all negligible still has its (empty) set submitted; one without weights not.
    EXPECT_EQ(scene->submitted[1].first, 2u);
    EXPECT_TRUE(scene->submitted[1].second.empty());
}

TEST_F(CModelTest, WithoutASceneFactoryALoadFailsWithAClearError)
{
    // Must come before the model is made, since the scene is requested during construction.
    // Setting a factory later would not be tested by this case.
    SetModelSceneFactory(nullptr);
    TPresencePtr<CModel> model = MakeNode<CModel>();
    EXPECT_EQ(model->GetScene(), nullptr);
    ErrCode code = model->Load(kCrate, Options(0));
    EXPECT_TRUE(IsError(code, kCodeError, "no scene instance"));
    ReleaseError(&code);
    EXPECT_EQ(model->GetLoadState(), CModel::kLoadFailed);
    code = model->Swap(kBarrel, Options(0));
    // The failed attempt does not count as a load, so Swap refuses just as it does for a fresh
    // model.
    EXPECT_TRUE(IsError(code, kCodeError, "never been loaded"));
    ReleaseError(&code);
}

TEST_F(CModelTest, TheWorldPushKeepsTheForceAndLeavesTheMovedBit)
{
    // A 3-D node that keeps the force and the parent translation of every push that reaches it.
    struct SPushLog : public CNode3D
    {
        void UpdateWorldTransform(const CTransform& world, u32 force, u32 pass) override
        {
            pushes.emplace_back(force, world.translation);
            scales.push_back(world.scale);
            // The push is noted first and then handed to the base class, so the child still
            // updates as a normal node.
            CNode3D::UpdateWorldTransform(world, force, pass);
        }
        std::vector<std::pair<u32, CVector3>> pushes;
        std::vector<f32> scales;
    };
    TPresencePtr<CModel> model = MakeNode<CModel>();
    TPresencePtr<SPushLog> child = MakeNode<SPushLog>();
    child->SetParent(model.get());
    // The physics-transform bit lets the push pass through the model to its child. The changed bit
    // is set beforehand so that the end of the test can show the push does not clear it.
    model->SetFlags(CNode::kFlagPhysicsTransform | CNode::kFlagTransformChanged);
    child->SetFlags(CNode::kFlagPhysicsTransform);
    model->SetPosition({1.0f, 0.0f, 0.0f});
    model->SetScale({3.0f, 3.0f, 3.0f});
    CTransform parentWorld;
    parentWorld.scale = 2.0f;
    model->UpdateWorldTransform(parentWorld, 0, 1);
    model->UpdateWorldTransform(parentWorld, 1, 1);
    ASSERT_EQ(child->pushes.size(), 2u);
    EXPECT_EQ(child->pushes[0].first, 0u);
    EXPECT_EQ(child->pushes[1].first, 1u);
    // The model's position 1 times the parent scale 2 gives 2. The scale handed on stays 2 and not
    // 6, so the model's own scale of 3 does not reach the child.
    ExpectNear3(child->pushes[1].second, {2.0f, 0.0f, 0.0f});
    EXPECT_FLOAT_EQ(child->scales[1], 2.0f);
    EXPECT_NE(model->GetFlags() & CNode::kFlagTransformChanged, 0u);
    // Without the physics-transform bit the push stops at the model.
    model->ClearFlags(CNode::kFlagPhysicsTransform);
    model->UpdateWorldTransform(parentWorld, 1, 1);
    // The count stays at 2 although force was 1, so force does not override the missing bit.
    EXPECT_EQ(child->pushes.size(), 2u);
    child->SetParent(nullptr);
}
} // namespace
