/*
 * Drives the particle effect script node from spawn to release, with a fake effect and factory
 * standing in for real emitters. The first Step prepares the pins, the next one spawns through the
 * installed manager, and later ones pass the pins on until the effect ends or a test writes state
 * 3 to stop the node. The fake records what reaches it, while its age and alive fields let a test
 * play the simulation's part. Further tests cover the transform built from the pins, the search
 * for a level node, and placement on a target node.
 */
#include "containers/presence_type.h"
#include "nodes/gpu_particle_system_manager.h"
#include "nodes/gpu_particle_system_node.h"
#include "nodes/scene_container.h"
#include "script/particle_effect_node.h"
#include "script/scene_node_data.h"
#include "script/tests/script_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace NZyrEngine;

namespace
{
// An effect whose emitters live while `alive` is set; it records what the node wrote.
class CFakeEffect : public CGpuParticleEffectBase, public IScriptParticleEffect
{
public:
    // An empty asset is refused with kDataError; any other symbol finishes loading at once, since
    // the fake has nothing to fetch.
    ErrCode Load(CSymbol64 asset, u32) override
    {
        if (asset.IsEmpty())
            return ZYR_RAISE(kDataError, "no effect asset");
        return FinishLoad();
    }
    void SetEmitting(bool on) override { emitting = on; }
    void Update(f32, const STransformRow&) override {}
    void Render(const SSceneRenderParams*) override {}
    void EndSimulation() override {}
    // Keeps only the latest parameters, so a test sees what the most recent update sent.
    void ApplyScriptParams(const SParticleEffectParams& p) override
    {
        params = p;
        ++applied;
    }
    f32 GetAge() const override { return age; }
    // Stays true until a test clears alive. Neither age nor KillParticles changes it, which lets
    // tests tell apart a node that ends because emitters died from one that ends for another
    // reason.
    bool HasLiveEmitter() const override { return alive; }
    void KillParticles() override { killed = true; }

    SParticleEffectParams params{};
    int applied = 0;
    f32 age = 0.0f;
    bool alive = true;
    bool emitting = false;
    bool killed = false;
};

// Supplies the manager with fakes and deletes them when it hands them back. The last member does
// not own anything: it points at the newest effect, so with two nodes a test must take its
// reference to the first before the second one spawns.
class CFakeEffectFactory : public IGpuParticleEffectFactory
{
public:
    CGpuParticleEffectBase* CreateEffect() override
    {
        last = new CFakeEffect();
        return last;
    }
    void DestroyEffect(CGpuParticleEffectBase* effect) override { delete effect; }
    CFakeEffect* last = nullptr;
};

class ParticleEffectNodeTest : public CScriptTest
{
protected:
    void SetUp() override
    {
        CScriptTest::SetUp();
        manager.SetEffectFactory(&factory);
        SetGPUParticleSystemManager(&manager);
    }
    void TearDown() override
    {
        // The global pointer is cleared before the manager shuts down, so nothing can reach the
        // manager through it afterwards.
        SetGPUParticleSystemManager(nullptr);
        manager.Shutdown();
        CScriptTest::TearDown();
    }

    // A created node with an effect asset bound.
    void Create(CNodeHarness& node, const char* asset = "spark")
    {
        ASSERT_EQ(node.Step(), -1);
        // Passing nullptr leaves the asset pin at its empty default, for the case where no effect
        // can spawn.
        if (asset != nullptr)
            node.Bind("asset", EScriptValueKind::StringInline, *asset);
    }

    // Declared before the manager, which holds a pointer to it, so it is destroyed after the
    // manager.
    CFakeEffectFactory factory;
    CGPUParticleSystemManager manager;
};

CVector3 Rotate(const CVector4& q, CVector3 v)
{
    QuatRotateVector(&v, v, q);
    return v;
}

void ExpectNear(const CVector3& a, const CVector3& b)
{
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
}
} // namespace

TEST(ParticleEffectTransform, RotationsApplyXThenYThenZ)
{
    SParticleEffectNodeData pins;
    // Angles are in degrees. A quarter turn about X takes Y to Z and leaves X where it is, which
    // fixes the direction of rotation.
    pins.rotation[0] = 90.0f;
    const CTransformRTS quarter = BuildParticleEffectTransform(pins);
    ExpectNear(Rotate(quarter.rotation, {0.0f, 1.0f, 0.0f}), {0.0f, 0.0f, 1.0f});
    ExpectNear(Rotate(quarter.rotation, {1.0f, 0.0f, 0.0f}), {1.0f, 0.0f, 0.0f});

    pins.rotation[1] = 90.0f;
    pins.rotation[2] = 90.0f;
    pins.offset[1] = 2.0f;
    pins.scale[2] = 3.0f;
    const CTransformRTS all = BuildParticleEffectTransform(pins);
    // (0, 1, 0) -X 90-> (0, 0, 1) -Y 90-> (1, 0, 0) -Z 90-> (0, 1, 0); (1, 0, 0) -> (1, 0, 0) -> (0, 0, -1) -> same.
    ExpectNear(Rotate(all.rotation, {0.0f, 1.0f, 0.0f}), {0.0f, 1.0f, 0.0f});
    // This vector tells the orders apart: applying Z, then Y, then X would send (1, 0, 0) to (0,
    // 0, 1) instead.
    ExpectNear(Rotate(all.rotation, {1.0f, 0.0f, 0.0f}), {0.0f, 0.0f, -1.0f});
    // The offset passes through as the translation and is not turned by the rotation; scale
    // components that are not set stay at 1.
    ExpectNear(all.translation, {0.0f, 2.0f, 0.0f});
    ExpectNear(all.scale, {1.0f, 1.0f, 3.0f});
}

TEST_F(ParticleEffectNodeTest, AnEffectRunsUntilItsLastEmitterDiesAndIsReleasedAtTheEnd)
{
    CNodeHarness node("ParticleEffectNode");
    Create(node);
    // The mask is bound as a real here and as an integer further down; 5.0 has to arrive as the
    // integer 5, so the node converts by the kind of the bound value.
    node.Bind("viewportmask", EScriptValueKind::Real, 5.0f);
    node.Bind("colorscaleg", EScriptValueKind::Real, 0.5f);
    EXPECT_EQ(node.Step(), -1);
    ASSERT_NE(factory.last, nullptr);
    CFakeEffect& effect = *factory.last;
    EXPECT_EQ(manager.GetActiveCount(), 1u);
    EXPECT_EQ(effect.params.viewportMask, 5u);
    EXPECT_EQ(effect.params.colorScale[1], 0.5f);
    EXPECT_EQ(effect.params.spawnColor[3], 1.0f);

    node.Bind("viewportmask", EScriptValueKind::Integer, i32{2});
    EXPECT_EQ(node.Step(), -1);
    EXPECT_EQ(effect.params.viewportMask, 2u) << "the pins are applied again on every update";
    effect.alive = false;
    EXPECT_EQ(node.Step(), 0);
    EXPECT_EQ(manager.GetActiveCount(), 0u) << "the stop step released the effect";
    // Offset 176 + 8 is 184, the same place from which Spawned() reads the node pointer, so zero
    // means no spawned node is held any more.
    EXPECT_EQ(node.Read<u64>(176 + 8), 0u) << "the handle is empty";
}

TEST_F(ParticleEffectNodeTest, AfterItsDurationTheEffectStopsEmittingOrIsKilled)
{
    CNodeHarness stopping("ParticleEffectNode");
    Create(stopping);
    // Bound as a one-byte boolean here and as an integer for the second node; both switch the
    // duration on.
    stopping.Bind("enableduration", EScriptValueKind::Boolean, u8{1});
    stopping.Bind("duration", EScriptValueKind::Real, 2.0f);
    EXPECT_EQ(stopping.Step(), -1);
    CFakeEffect& first = *factory.last;
    // The duration is measured against the effect's own age and not the game clock, which this
    // test never moves: 2.5 is past the limit of 2.
    first.age = 2.5f;
    EXPECT_EQ(stopping.Step(), -1) << "emitters still alive";
    EXPECT_FALSE(first.emitting);
    EXPECT_FALSE(first.killed);
    // The fake's emitters never die in this test, so the node has to be stopped by hand to release
    // its effect.
    stopping.state.state = 3;
    EXPECT_EQ(stopping.Step(), 0);

    CNodeHarness killing("ParticleEffectNode");
    Create(killing);
    killing.Bind("enableduration", EScriptValueKind::Integer, i32{1});
    killing.Bind("duration", EScriptValueKind::Real, 2.0f);
    killing.Bind("killparticlesatend", EScriptValueKind::Integer, i32{1});
    EXPECT_EQ(killing.Step(), -1);
    CFakeEffect& second = *factory.last;
    second.age = 2.5f;
    // With killparticlesatend set the node finishes in this very step, although alive is still
    // true; the first node kept running in the same situation.
    EXPECT_EQ(killing.Step(), 0);
    EXPECT_TRUE(second.killed);
}

TEST_F(ParticleEffectNodeTest, WithoutEndWhenInactiveTheNodeRunsUntilStopped)
{
    CNodeHarness node("ParticleEffectNode");
    Create(node);
    // Must be switched off explicitly: the earlier test leaves this pin alone and its node ends
    // when the emitters die.
    node.Bind("endwheninactive", EScriptValueKind::Integer, i32{0});
    EXPECT_EQ(node.Step(), -1);
    factory.last->alive = false;
    EXPECT_EQ(node.Step(), -1);
    node.state.state = 3;
    EXPECT_EQ(node.Step(), 0);
    EXPECT_EQ(manager.GetActiveCount(), 0u);
}

TEST_F(ParticleEffectNodeTest, AnEffectThatCannotSpawnFinishesAtItsFirstUpdate)
{
    CNodeHarness empty("ParticleEffectNode");
    Create(empty, nullptr);
    EXPECT_EQ(empty.Step(), 0);
    EXPECT_EQ(manager.GetActiveCount(), 0u);

    // The second way to fail: the asset is bound this time, but there is no manager to spawn from.
    // The node still finishes with 0 and does not wait.
    SetGPUParticleSystemManager(nullptr);
    CNodeHarness noManager("ParticleEffectNode");
    Create(noManager);
    EXPECT_EQ(noManager.Step(), 0);
}

namespace
{
// A level node as the scene's level class declares itself.
class CTestLevel : public CNode3D
{
    // The type is declared under the name "CLevel" and not its C++ name. Plain CNode3D nodes are
    // passed over by the search below, while instances of this class are found.
    ZYR_PRESENCE_TYPE(CTestLevel, CNode3D, false, "CLevel")

public:
    explicit CTestLevel(const CPresenceInit& init = GetInit()) : CNode3D(init) {}
};
ZYR_PRESENCE_TYPE_DEFINE(CTestLevel)
} // namespace

TEST(ParticleEffectLevel, TheFirstLevelOfAPreOrderWalkIsFound)
{
    CNode3D root;
    CNode3D first;
    CNode3D nested;
    CTestLevel deepLevel;
    CTestLevel laterLevel;
    // Builds root -> first -> nested -> deepLevel, with laterLevel directly under root. A
    // breadth-first search would meet laterLevel first, so finding deepLevel proves the walk goes
    // depth first.
    first.SetParent(&root);
    nested.SetParent(&first);
    deepLevel.SetParent(&nested);
    laterLevel.SetParent(&root);
    EXPECT_EQ(FindFirstLevelNode(&root), &deepLevel) << "children are searched before later siblings";
    EXPECT_EQ(FindFirstLevelNode(&nested), &deepLevel);
    EXPECT_EQ(FindFirstLevelNode(&deepLevel), nullptr) << "the node itself does not count";
    EXPECT_EQ(FindFirstLevelNode(nullptr), nullptr);
    // The nodes are locals, so each link is undone before they go out of scope and none is
    // destroyed while still attached.
    deepLevel.SetParent(nullptr);
    laterLevel.SetParent(nullptr);
    nested.SetParent(nullptr);
    first.SetParent(nullptr);
}

namespace
{
// The particle node test with a current scene container, so that nodes have transforms.
class ParticleEffectPlacementTest : public ParticleEffectNodeTest
{
protected:
    void SetUp() override
    {
        // The container must be current before the target is created below, because nodes get
        // their transforms through it.
        ASSERT_EQ(container.Init(), kOk);
        SetSceneContainer(&container);
        ParticleEffectNodeTest::SetUp();
        target = new CNode3D();
        target->SetPosition({5.0f, 0.0f, 0.0f});
        CVector4 quarterAboutZ;
        // 1.5707964 radians is a quarter turn, which takes the X axis to Y. With the target at (5,
        // 0, 0), position and rotation both leave a visible mark on a world-space result.
        QuatFromAxisAngle(&quarterAboutZ, 1.5707964f, CVector3{0.0f, 0.0f, 1.0f});
        target->SetRotation(quarterAboutZ);
    }
    void TearDown() override
    {
        // Runs against the order of SetUp: the manager shuts down first, then the target goes, and
        // the container stays current until both are done.
        ParticleEffectNodeTest::TearDown();
        delete target;
        SetSceneContainer(nullptr);
        container.Shutdown();
    }
    // Ignores the ids and returns the user pointer, so whatever actor name is bound leads to the
    // target.
    static CNode3D* Resolve(void* user, u64, u64, u64) { return static_cast<CNode3D*>(user); }

    // A node bound to the target with an offset of (1, 0, 0); started and running.
    void StartOnTarget(CNodeHarness& node, i32 leaveBehind, i32 ignoreRotation)
    {
        // The resolver has to be in place before the final Step here, the one that looks up the
        // actor and spawns the effect.
        node.context.resolve = &Resolve;
        node.context.resolveUser = target;
        Create(node);
        node.Bind("actor", EScriptValueKind::StringInline, "hero");
        node.Bind("offsetx", EScriptValueKind::Real, 1.0f);
        node.Bind("leavebehind", EScriptValueKind::Integer, leaveBehind);
        node.Bind("ignoreattachrot", EScriptValueKind::Integer, ignoreRotation);
        ASSERT_EQ(node.Step(), -1);
    }
    CGPUParticleSystemNode* Spawned(const CNodeHarness& node) const { return node.Read<CGPUParticleSystemNode*>(184); }

    CSceneContainer container;
    CNode3D* target = nullptr;
};
} // namespace

TEST_F(ParticleEffectPlacementTest, ALeftBehindEffectIsPlacedInWorldSpaceOnceAndNeverMoves)
{
    CNodeHarness turned("ParticleEffectNode");
    StartOnTarget(turned, 1, 0);
    ASSERT_NE(Spawned(turned), nullptr);
    // The offset (1, 0, 0) turned a quarter about Z lands at (5, 1, 0).
    ExpectNear(Spawned(turned)->GetLocalTransform()->translation, {5.0f, 1.0f, 0.0f});
    // If the pins were still applied, an offset of 7 would move the effect to (5, 7, 0); the
    // unchanged position shows it was placed once.
    turned.Bind("offsetx", EScriptValueKind::Real, 7.0f);
    EXPECT_EQ(turned.Step(), -1);
    ExpectNear(Spawned(turned)->GetLocalTransform()->translation, {5.0f, 1.0f, 0.0f});

    CNodeHarness straight("ParticleEffectNode");
    // Ignoring the target's rotation leaves the offset along X, so only the position is added: 5 +
    // 1 = 6.
    StartOnTarget(straight, 1, 1);
    // Without the target's rotation.
    ExpectNear(Spawned(straight)->GetLocalTransform()->translation, {6.0f, 0.0f, 0.0f});
    for (CNodeHarness* node : {&turned, &straight})
    {
        node->state.state = 3;
        node->Step();
    }
}

TEST_F(ParticleEffectPlacementTest, AnAttachedEffectFollowsItsPinsOnEveryUpdate)
{
    CNodeHarness node("ParticleEffectNode");
    // With leavebehind at 0 the local translation is the bare offset, without the target's
    // position or turn that the left-behind case works into it.
    StartOnTarget(node, 0, 0);
    ASSERT_NE(Spawned(node), nullptr);
    // Local to the target.
    ExpectNear(Spawned(node)->GetLocalTransform()->translation, {1.0f, 0.0f, 0.0f});
    // Offset and scale are changed on the running node, and a single Step has to carry both over
    // to the spawned node's local transform.
    node.Bind("offsetx", EScriptValueKind::Real, 2.0f);
    node.Bind("scaley", EScriptValueKind::Real, 3.0f);
    EXPECT_EQ(node.Step(), -1);
    ExpectNear(Spawned(node)->GetLocalTransform()->translation, {2.0f, 0.0f, 0.0f});
    ExpectNear(Spawned(node)->GetLocalTransform()->scale, {1.0f, 3.0f, 1.0f});
    node.state.state = 3;
    EXPECT_EQ(node.Step(), 0);
}
