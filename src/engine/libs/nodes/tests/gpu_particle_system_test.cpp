/*
 * Checks the life of GPU particle nodes under their manager, with fake effects that count calls
 * instead of drawing. A spawn creates, loads and starts an effect at once but only queues the
 * node's attachment; Update attaches what is queued and recycles what was stopped, so many tests
 * compare the state before and after that call. Handles form a linked list on their node and are
 * emptied on release or recycling. The effects write into one log owned by the factory, which
 * outlives them, so calls can be counted after an effect is gone.
 */
#include "nodes/gpu_particle_system_manager.h"
#include "nodes/gpu_particle_system_node.h"
#include "nodes/tests/node_kind_test_support.h"

#include "containers/error.h"
#include "containers/presence_tagged.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr CSymbol64 kSparks = ZYR_SYM("fx_sparks");

// What the fake effects of one factory were asked to do, and which of their operations fail.
struct SEffectLog
{
    int created = 0;
    int destroyed = 0;
    int loads = 0;
    int unloads = 0;
    int activates = 0;
    int deactivates = 0;
    int updates = 0;
    int ends = 0;
    int renders = 0;
    CSymbol64 lastAsset;
    u32 lastLoadFlags = 0;
    u32 lastUnloadFlags = 0;
    // The effects read these switches at the time of the call, so a test can set one after the
    // spawn and make only a later step fail.
    bool failLoad = false;
    bool failActivate = false;
    bool failDeactivate = false;
};

// The GPU side of a node: records its calls and keeps its transforms as the real effect does.
class CFakeEffect : public CGpuParticleEffectBase
{
public:
    // The log is borrowed from the factory and not owned; nothing is freed with the effect.
    explicit CFakeEffect(SEffectLog* log) : m_log(log) {}

    ErrCode Load(CSymbol64 asset, u32 flags) override
    {
        // Counted before the failure is decided, so loads holds attempts and not successes.
        // Activation and deactivation count in the same way.
        ++m_log->loads;
        m_log->lastAsset = asset;
        m_log->lastLoadFlags = flags;
        if (m_log->failLoad)
            return ZYR_RAISE(kDataError, "fake effect %llx does not load",
                             static_cast<unsigned long long>(asset.Value()));
        // Only a load that gets this far is finished in the base class; the failing path returns
        // before it.
        return FinishLoad();
    }
    ErrCode Unload(u32 flags) override
    {
        ++m_log->unloads;
        m_log->lastUnloadFlags = flags;
        // The base class does the actual change of state, so IsLoaded and IsActivated answer as
        // they would for a real effect.
        return CResourceInstance::Unload(flags);
    }
    ErrCode Activate() override
    {
        ++m_log->activates;
        if (m_log->failActivate)
            return ZYR_RAISE(kDataError, "fake effect does not activate");
        return CResourceInstance::Activate();
    }
    ErrCode Deactivate() override
    {
        ++m_log->deactivates;
        if (m_log->failDeactivate)
            return ZYR_RAISE(kDataError, "fake effect does not deactivate");
        return CResourceInstance::Deactivate();
    }
    void SetEmitting(bool on) override { emitting = on; }
    void Update(f32 dt, const STransformRow& transform) override
    {
        ++m_log->updates;
        lastDt = dt;
        // The old transform is saved before it is overwritten; in the other order both fields
        // would hold the new one.
        previousTransform = currentTransform;
        currentTransform = transform;
    }
    void Render(const SSceneRenderParams*) override { ++m_log->renders; }
    void EndSimulation() override { ++m_log->ends; }

    bool emitting = false;
    // Negative until the first Update, so a step that never came cannot pass for a step of 0.
    f32 lastDt = -1.0f;

private:
    SEffectLog* m_log;
};

class CFakeEffectFactory : public IGpuParticleEffectFactory
{
public:
    CGpuParticleEffectBase* CreateEffect() override
    {
        ++log.created;
        // Tests may assign a fresh SEffectLog to this member: the contents change but the address
        // does not, so effects keep a valid pointer.
        return new CFakeEffect(&log);
    }
    void DestroyEffect(CGpuParticleEffectBase* effect) override
    {
        ++log.destroyed;
        delete effect;
    }
    SEffectLog log;
};

CFakeEffect* EffectOf(const SGPUParticleSystemHandle& handle)
{
    // The cast holds because CFakeEffectFactory is the only factory these tests install. An empty
    // handle gives null.
    return handle.node != nullptr ? static_cast<CFakeEffect*>(handle.node->GetEffect()) : nullptr;
}

CTransformRTS MakeTransform(CVector3 position, f32 angleZ, CVector3 scale)
{
    CTransformRTS t;
    // The angle is in radians about z, so turns stay in the xy plane and the expected positions
    // can be worked out by hand.
    QuatFromAxisAngle(&t.rotation, angleZ, kUnitZ);
    t.translation = position;
    t.scale = scale;
    return t;
}

class CGpuParticleTest : public CNodeKindTest
{
protected:
    void SetUp() override
    {
        CNodeKindTest::SetUp();
        m_root = MakeNode<CNode3D>();
        m_root->AttachToRoot();
        m_manager.SetAllocator(nullptr);
        m_manager.SetEffectFactory(&m_factory);
        // The manager is given a raw pointer, which sets the order in TearDown.
        m_manager.SetPhysicsRoot(m_root.get());
    }
    void TearDown() override
    {
        // Shutdown comes first: it destroys the nodes still alive, which may be children of
        // m_root, and the root has to outlast them.
        m_manager.Shutdown();
        m_root.reset();
        CNodeKindTest::TearDown();
    }

    // Declared before the manager and so destroyed after it, since the manager holds a pointer to
    // this factory.
    CFakeEffectFactory m_factory;
    CGPUParticleSystemManager m_manager;
    TPresencePtr<CNode3D> m_root;
};

TEST_F(CGpuParticleTest, SpawnLoadsStartsAndPlacesTheNodeButAttachesItOnlyAtTheNextUpdate)
{
    TPresencePtr<CNode3D> parent = MakeNode<CNode3D>();
    parent->AttachToRoot();
    parent->SetPosition({10.0f, 0.0f, 0.0f});
    const CTransformRTS given = MakeTransform({1.0f, 2.0f, 3.0f}, 0.5f, {2.0f, 2.0f, 2.0f});

    SGPUParticleSystemHandle handle;
    EXPECT_EQ(m_manager.Spawn(&handle, kSparks, given, parent.get(), 1), &handle);
    ASSERT_FALSE(handle.IsEmpty());
    CGPUParticleSystemNode* node = handle.GetNode();
    CFakeEffect* effect = EffectOf(handle);
    EXPECT_EQ(m_factory.log.lastAsset, kSparks);
    EXPECT_EQ(m_factory.log.lastLoadFlags, 1u);
    EXPECT_TRUE(effect->IsLoaded());
    EXPECT_TRUE(effect->IsActivated());
    EXPECT_TRUE(effect->emitting);
    EXPECT_EQ(effect->instanceId, 0u);
    EXPECT_EQ(effect->reset, 1);
    // The effect starts in world space: the parent's world transform applied to the given one.
    ExpectNear3(effect->currentTransform.transform.translation, {11.0f, 2.0f, 3.0f});
    // The previous transform starts at the same place, although no Update has run, so the first
    // step shows no jump from the origin. With the parent at x = 10 and the given x of 1, both
    // hold 11.
    ExpectNear3(effect->previousTransform.transform.translation, {11.0f, 2.0f, 3.0f});
    // The node itself keeps the given transform as its local one.
    ExpectNear3(node->GetLocalTransform()->translation, given.translation);
    ExpectNear3(node->GetLocalTransform()->scale, given.scale);
    // The flag matters at the end of the test, where the parent dies and must not take the node
    // with it.
    EXPECT_NE(node->GetFlags() & CNode::kFlagNotOwned, 0u);
    EXPECT_TRUE(m_manager.IsActive(node));
    EXPECT_EQ(m_manager.GetPendingAttachCount(), 1u);

    // Not simulated, not rendered, not registered until the update attaches it.
    EXPECT_EQ(node->GetParent(), nullptr);
    EXPECT_FALSE(node->IsRegistered());
    Tables().SimulationAfter(0.1f);
    EXPECT_EQ(m_factory.log.updates, 0);

    m_manager.Update();
    EXPECT_EQ(m_manager.GetPendingAttachCount(), 0u);
    EXPECT_EQ(node->GetParent(), parent.get());
    EXPECT_EQ(node->GetSceneSlot().kind, static_cast<u32>(kSceneKindGpuParticleSystem));
    // Attaching gives the node its place in the tree; the world matrix that drives the effect
    // still has to be computed before the step.
    m_container.UpdateWorldMatrices(nullptr);
    Tables().SimulationAfter(0.1f);
    EXPECT_EQ(m_factory.log.updates, 1);
    EXPECT_EQ(m_factory.log.ends, 1);
    EXPECT_FLOAT_EQ(effect->lastDt, 0.1f);
    ExpectNear3(effect->currentTransform.transform.translation, {11.0f, 2.0f, 3.0f});

    // The parent is destroyed before the manager recycles the node: the node belongs to the manager and lives on.
    parent.reset();
    EXPECT_EQ(m_factory.log.destroyed, 0);
    EXPECT_EQ(node->GetParent(), nullptr);
}

TEST_F(CGpuParticleTest, IdsAreHandedOutInSpawnOrderAndNeverReused)
{
    SGPUParticleSystemHandle handles[3];
    for (u64 i = 0; i < 3; ++i)
    {
        m_manager.Spawn(&handles[i], kSparks, CTransformRTS(), nullptr, 1);
        ASSERT_FALSE(handles[i].IsEmpty());
        EXPECT_EQ(EffectOf(handles[i])->instanceId, i);
    }
    // Ids 0, 1 and 2 are taken. Recycling the node with id 1 does not free its number, so the next
    // spawn gets 3 and the counter stands at 4.
    EXPECT_EQ(m_manager.Release(&handles[1]), 1u);
    m_manager.Update();
    SGPUParticleSystemHandle again;
    m_manager.Spawn(&again, kSparks, CTransformRTS(), nullptr, 1);
    EXPECT_EQ(EffectOf(again)->instanceId, 3u);
    EXPECT_EQ(m_manager.GetNextId(), 4u);
}

TEST_F(CGpuParticleTest, AFailedLoadOrStartLeavesTheHandleEmptyAndDestroysTheNode)
{
    struct SCase
    {
        const char* name;
        bool failLoad;
        bool failActivate;
        int unloads;
    };
    // A failed load leaves nothing to unload, while a failed start leaves a loaded effect behind:
    // hence 0 and 1 unloads.
    const SCase cases[] = {{"load", true, false, 0}, {"start", false, true, 1}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The counts add up and the switches stay on, so both are cleared before the next case.
        m_factory.log = {};
        m_factory.log.failLoad = c.failLoad;
        m_factory.log.failActivate = c.failActivate;
        const u64 nextId = m_manager.GetNextId();
        SGPUParticleSystemHandle handle;
        EXPECT_EQ(m_manager.Spawn(&handle, kSparks, CTransformRTS(), nullptr, 1), &handle);
        EXPECT_TRUE(handle.IsEmpty());
        EXPECT_EQ(m_manager.GetActiveCount(), 0u);
        EXPECT_EQ(m_manager.GetPendingAttachCount(), 0u);
        // A failed spawn uses up no id.
        EXPECT_EQ(m_manager.GetNextId(), nextId);
        EXPECT_EQ(m_factory.log.created, 1);
        EXPECT_EQ(m_factory.log.destroyed, 1);
        // A started-but-failed node is recycled: deactivated and unloaded before it is destroyed.
        EXPECT_EQ(m_factory.log.unloads, c.unloads);
        // The failure was reported and its record given back.
        EXPECT_EQ(m_db->GetRecord(1), nullptr);
    }
}

TEST_F(CGpuParticleTest, WithoutAnEffectFactoryASpawnFailsCleanly)
{
    // With no factory there is no effect to create, and the caller must get an empty handle rather
    // than a node without an effect.
    m_manager.SetEffectFactory(nullptr);
    SGPUParticleSystemHandle handle;
    m_manager.Spawn(&handle, kSparks, CTransformRTS(), nullptr, 1);
    EXPECT_TRUE(handle.IsEmpty());
    EXPECT_EQ(m_manager.GetActiveCount(), 0u);
}

TEST_F(CGpuParticleTest, StopAndReleaseInTheSpawnFrameNeverAttachTheNode)
{
    TPresencePtr<CNode3D> parent = MakeNode<CNode3D>();
    parent->AttachToRoot();
    SGPUParticleSystemHandle handle;
    m_manager.Spawn(&handle, kSparks, CTransformRTS(), parent.get(), 1);
    // Fetched now because Release empties the handle. The pointer stays good until the Update that
    // destroys the effect.
    CFakeEffect* effect = EffectOf(handle);
    ASSERT_NE(effect, nullptr);

    // The result is the number of nodes stopped. The node leaves the active and the pending lists
    // at once and waits in the release list, so the effect still exists for the check of emitting
    // below.
    EXPECT_EQ(m_manager.Release(&handle), 1u);
    EXPECT_TRUE(handle.IsEmpty());
    EXPECT_FALSE(effect->emitting);
    EXPECT_EQ(m_manager.GetActiveCount(), 0u);
    EXPECT_EQ(m_manager.GetPendingAttachCount(), 0u);
    EXPECT_EQ(m_manager.GetReleaseCount(), 1u);

    m_manager.Update();
    // The queued attachment was dropped with the stop, so the parent never gets a child.
    EXPECT_EQ(parent->GetFirstChild(), nullptr);
    EXPECT_EQ(m_manager.GetReleaseCount(), 0u);
    EXPECT_EQ(m_factory.log.deactivates, 1);
    EXPECT_EQ(m_factory.log.unloads, 1);
    EXPECT_EQ(m_factory.log.lastUnloadFlags, 1u);
    EXPECT_EQ(m_factory.log.destroyed, 1);
    EXPECT_TRUE(Tables().GetGpuParticleSystems().IsEmpty());
}

TEST_F(CGpuParticleTest, AParentDestroyedBeforeTheAttachingUpdateIsNotAttachedTo)
{
    // An effect spawned on a node that goes away in the same frame (an entity's death): the update finds the parent
    // gone through its tag and leaves the node out of the tree, as it would be had the parent gone after the
    // attachment, instead of linking it under freed memory.
    ASSERT_NE(AttachPresenceReg(), nullptr);
    {
        TPresencePtr<CNode3D> parent = MakeNode<CNode3D>();
        parent->AttachToRoot();
        // The test rests on this tag: the parent has one because the registry was attached before
        // the node was made.
        ASSERT_NE(parent->GetTag(), kNoTag);
        SGPUParticleSystemHandle handle;
        m_manager.Spawn(&handle, kSparks, CTransformRTS(), parent.get(), 1);
        ASSERT_FALSE(handle.IsEmpty());
        CGPUParticleSystemNode* node = handle.GetNode();
        parent.reset();
        // Another node may take the freed memory and the freed tag entry meanwhile.
        TPresencePtr<CNode3D> other = MakeNode<CNode3D>();
        // If this node took over the freed address, a comparison of pointers alone would accept it
        // as the parent. It must end up without a child.
        other->AttachToRoot();

        m_manager.Update();
        EXPECT_EQ(m_manager.GetPendingAttachCount(), 0u);
        EXPECT_EQ(node->GetParent(), nullptr);
        EXPECT_EQ(other->GetFirstChild(), nullptr);
        EXPECT_FALSE(node->IsRegistered());
        // Losing the parent does not stop the effect: the node stays active outside the tree until
        // its handle is released.
        EXPECT_TRUE(m_manager.IsActive(node));
        EXPECT_EQ(m_manager.Release(&handle), 1u);
        m_manager.Update();
        EXPECT_EQ(m_factory.log.destroyed, 1);
    }
    // Detached only after the block above has destroyed the nodes made while the registry was
    // attached.
    DetachPresenceReg();
}

TEST_F(CGpuParticleTest, AStoppedEffectKeepsRunningUntilTheNextUpdateRecyclesItAndEmptiesEveryHandle)
{
    SGPUParticleSystemHandle first;
    m_manager.Spawn(&first, kSparks, CTransformRTS(), nullptr, 1);
    m_manager.Update();
    CGPUParticleSystemNode* node = first.GetNode();
    ASSERT_NE(node, nullptr);
    SGPUParticleSystemHandle second;
    // A new handle goes to the front of the node's list, ahead of first.
    node->AddHandle(&second);

    EXPECT_EQ(m_manager.Release(&first), 1u);
    EXPECT_TRUE(first.IsEmpty());
    // Release empties only the handle it is given; the others keep pointing at the stopped node
    // until it is recycled.
    EXPECT_EQ(second.GetNode(), node);
    EXPECT_EQ(node->GetFirstHandle(), &second);
    // Stopped but still registered: what it emitted keeps simulating this frame.
    Tables().SimulationAfter(0.1f);
    EXPECT_EQ(m_factory.log.updates, 1);
    // A second stop through the other handle finds nothing started.
    EXPECT_EQ(m_manager.Stop(&second), 0u);
    // Releasing through a node that is already stopped returns 0 and, unlike the first release,
    // leaves the handle linked.
    EXPECT_EQ(m_manager.Release(&second), 0u);
    EXPECT_EQ(second.GetNode(), node);

    m_manager.Update();
    EXPECT_TRUE(second.IsEmpty());
    // The link is cleared along with the node, so the handle keeps no way into the old list.
    EXPECT_EQ(second.next, nullptr);
    EXPECT_EQ(m_factory.log.destroyed, 1);
    EXPECT_TRUE(Tables().GetGpuParticleSystems().IsEmpty());
    // Stopping through empty handles changes nothing.
    EXPECT_EQ(m_manager.Stop(&first), 0u);
    EXPECT_EQ(m_manager.Stop(nullptr), 0u);
}

TEST_F(CGpuParticleTest, FlushRetiredRecyclesStoppedNodesAndLeavesPendingAndStartedOnes)
{
    SGPUParticleSystemHandle stopped;
    SGPUParticleSystemHandle running;
    m_manager.Spawn(&stopped, kSparks, CTransformRTS(), nullptr, 1);
    m_manager.Spawn(&running, kSparks, CTransformRTS(), nullptr, 1);
    m_manager.Update();
    // Spawned after the update, so its attachment is still queued when the flush runs.
    SGPUParticleSystemHandle pending;
    m_manager.Spawn(&pending, kSparks, CTransformRTS(), nullptr, 1);
    // The released handle is emptied at once, so a second one is needed to see that the flush
    // empties handles too.
    SGPUParticleSystemHandle watcher;
    stopped.GetNode()->AddHandle(&watcher);
    ASSERT_EQ(m_manager.Release(&stopped), 1u);

    m_manager.FlushRetired();
    EXPECT_EQ(m_factory.log.destroyed, 1);
    EXPECT_TRUE(watcher.IsEmpty());
    EXPECT_EQ(m_manager.GetReleaseCount(), 0u);
    // The running and the pending node remain. Unlike Update, the flush leaves the attachment
    // queued.
    EXPECT_EQ(m_manager.GetActiveCount(), 2u);
    EXPECT_EQ(m_manager.GetPendingAttachCount(), 1u);
    // Nothing retired: a second flush changes nothing.
    m_manager.FlushRetired();
    EXPECT_EQ(m_factory.log.destroyed, 1);
}

TEST_F(CGpuParticleTest, HandlesLeaveTheirNodeWhenDestroyedOrReusedForAnotherSpawn)
{
    SGPUParticleSystemHandle kept;
    m_manager.Spawn(&kept, kSparks, CTransformRTS(), nullptr, 1);
    CGPUParticleSystemNode* node = kept.GetNode();
    {
        SGPUParticleSystemHandle scoped;
        node->AddHandle(&scoped);
        EXPECT_EQ(node->GetFirstHandle(), &scoped);
    }
    // The scoped handle stood at the head of the list. Its destructor took it out, so kept is
    // first again.
    EXPECT_EQ(node->GetFirstHandle(), &kept);
    EXPECT_EQ(kept.next, nullptr);

    // Spawning into a handle that still refers to a node takes it out of that node's list first.
    m_manager.Spawn(&kept, kSparks, CTransformRTS(), nullptr, 1);
    EXPECT_NE(kept.GetNode(), node);
    // The first node has lost its last handle but runs on and still counts as active; Shutdown in
    // TearDown is what ends it.
    EXPECT_EQ(node->GetFirstHandle(), nullptr);
    EXPECT_EQ(m_manager.GetActiveCount(), 2u);
}

TEST_F(CGpuParticleTest, AnAttachedSpawnWithoutANodeGoesUnderThePhysicsRootInItsSpace)
{
    // Set before the spawn, because the start transform is worked out during that call.
    m_root->SetPosition({0.0f, 5.0f, 0.0f});
    const CTransformRTS given = MakeTransform({1.0f, 0.0f, 0.0f}, 0.0f, {1.0f, 1.0f, 1.0f});
    SGPUParticleSystemHandle handle;
    // A null parent with a last argument of 1 selects the physics root. Its inverse takes 5 off y,
    // so the given (1, 0, 0) starts at (1, -5, 0).
    m_manager.Spawn(&handle, kSparks, given, nullptr, 1);
    // The start transform is the given one followed by the inverse of the root's world transform.
    ExpectNear3(EffectOf(handle)->currentTransform.transform.translation, {1.0f, -5.0f, 0.0f});
    m_manager.Update();
    EXPECT_EQ(handle.GetNode()->GetParent(), m_root.get());
    EXPECT_TRUE(handle.GetNode()->IsRegistered());
}

TEST_F(CGpuParticleTest, AnUnattachedSpawnStaysOutOfTheTree)
{
    const CTransformRTS given = MakeTransform({1.0f, 2.0f, 3.0f}, 0.0f, {1.0f, 1.0f, 1.0f});
    SGPUParticleSystemHandle handle;
    // A last argument of 0 asks for no parent at all: nothing is queued, and the given transform
    // is taken as the world one.
    m_manager.Spawn(&handle, kSparks, given, nullptr, 0);
    EXPECT_EQ(m_manager.GetPendingAttachCount(), 0u);
    ExpectNear3(EffectOf(handle)->currentTransform.transform.translation, given.translation);
    m_manager.Update();
    EXPECT_EQ(handle.GetNode()->GetParent(), nullptr);
    EXPECT_FALSE(handle.GetNode()->IsRegistered());
}

TEST_F(CGpuParticleTest, TheDriveTransformFollowsTheWorldMatrixOrKeepsTheLocalRotation)
{
    TPresencePtr<CNode3D> parent = MakeNode<CNode3D>();
    parent->AttachToRoot();
    const CTransformRTS parentTransform = MakeTransform({4.0f, 0.0f, 0.0f}, 1.5707964f, {2.0f, 2.0f, 2.0f});
    parent->SetRotation(parentTransform.rotation);
    parent->SetPosition(parentTransform.translation);
    parent->SetScale(parentTransform.scale);
    const CTransformRTS local = MakeTransform({1.0f, 0.0f, 0.0f}, 0.3f, {1.0f, 1.5f, 1.0f});

    SGPUParticleSystemHandle handle;
    m_manager.Spawn(&handle, kSparks, local, parent.get(), 1);
    m_manager.Update();
    m_container.UpdateWorldMatrices(nullptr);
    CGPUParticleSystemNode* node = handle.GetNode();

    // The parent turns +x into +y, doubles and moves by 4 along x: the node sits at (4, 2, 0).
    CVector4 worldRotation;
    // Both turns are about z, so the angles add up: 1.5708 + 0.3 = 1.8708 radians. Their order in
    // the product makes no difference here.
    QuatMultiply(&worldRotation, parentTransform.rotation, local.rotation);

    node->keepLocalRotation = 0;
    STransformRow drive = node->ComputeDriveTransform();
    ExpectNear3(drive.transform.translation, {4.0f, 2.0f, 0.0f});
    // The local scale (1, 1.5, 1) times the parent's 2.
    ExpectNear3(drive.transform.scale, {2.0f, 3.0f, 2.0f});
    ExpectSameRotation(drive.transform.rotation, worldRotation);

    node->keepLocalRotation = 1;
    drive = node->ComputeDriveTransform();
    ExpectNear3(drive.transform.translation, {4.0f, 2.0f, 0.0f});
    // With the local rotation kept, the scale is the same on the three axes: 3, which here is the
    // largest of 2, 3 and 2. The position still comes from the world matrix.
    ExpectNear3(drive.transform.scale, {3.0f, 3.0f, 3.0f});
    ExpectSameRotation(drive.transform.rotation, local.rotation);
}

TEST_F(CGpuParticleTest, TheUnscaledTimeFactorUndoesTheClockScaleAndStaysFiniteWhenPaused)
{
    struct SCase
    {
        f32 scale;
        f32 factor;
    };
    // The factor is 1 / scale, so 0.25 gives 4. A scale of 1e-6 would give 1000000 and is held at
    // 1000, as is a scale of 0; a negative scale gives 0.
    const SCase cases[] = {{0.25f, 4.0f}, {1.0f, 1.0f}, {2.0f, 0.5f}, {0.0f, 1000.0f}, {1e-6f, 1000.0f}, {-1.0f, 0.0f}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.scale);
        const f32 factor = CGPUParticleSystemNode::TimeFactorForScale(c.scale);
        EXPECT_TRUE(std::isfinite(factor));
        // The tolerance grows with the expected value: 0.00004 for 4, and none for an expected 0,
        // which must be met exactly.
        EXPECT_NEAR(factor, c.factor, c.factor * 1e-5f);
    }

    SGPUParticleSystemHandle scaled;
    SGPUParticleSystemHandle plain;
    m_manager.Spawn(&scaled, kSparks, CTransformRTS(), nullptr, 1);
    m_manager.Spawn(&plain, kSparks, CTransformRTS(), nullptr, 1);
    // Only one of the two nodes gets the flag, so the other shows that the factor stays 1 without
    // it.
    scaled.GetNode()->SetFlags(CNode::kFlagUnscaledTime);
    m_manager.Update();

    m_clock.timeScale = 0.25f;
    Tables().SimulationAfter(0.1f);
    EXPECT_FLOAT_EQ(EffectOf(scaled)->timeFactor, 4.0f);
    EXPECT_FLOAT_EQ(EffectOf(plain)->timeFactor, 1.0f);

    // A paused clock: the step times the factor must stay a number.
    m_clock.timeScale = 0.0f;
    // A step of 0 times an infinite factor would be NaN; with the factor held at 1000 the product
    // is 0.
    Tables().SimulationAfter(0.0f);
    EXPECT_TRUE(std::isfinite(EffectOf(scaled)->timeFactor));
    EXPECT_FALSE(std::isnan(EffectOf(scaled)->timeFactor * EffectOf(scaled)->lastDt));
}

TEST_F(CGpuParticleTest, ARecycleWhoseDeactivationFailsIsReportedAndTheNodeIsStillDestroyed)
{
    SGPUParticleSystemHandle handle;
    m_manager.Spawn(&handle, kSparks, CTransformRTS(), nullptr, 1);
    m_manager.Update();
    // Set after the spawn, so only the deactivation at recycling fails. Release merely stops the
    // node; the next Update is what deactivates it.
    m_factory.log.failDeactivate = true;
    m_manager.Release(&handle);
    m_manager.Update();
    EXPECT_EQ(m_factory.log.destroyed, 1);
    // Unloading is skipped after the failed deactivation.
    EXPECT_EQ(m_factory.log.unloads, 0);
    EXPECT_EQ(m_db->GetRecord(1), nullptr);
}

TEST_F(CGpuParticleTest, RenderAndShutdownReachEveryNode)
{
    SGPUParticleSystemHandle running;
    SGPUParticleSystemHandle stopped;
    SGPUParticleSystemHandle pending;
    m_manager.Spawn(&running, kSparks, CTransformRTS(), nullptr, 1);
    m_manager.Spawn(&stopped, kSparks, CTransformRTS(), nullptr, 1);
    m_manager.Update();
    // Spawned after the update, so that Shutdown meets the three states at once: attached, stopped
    // and still queued.
    m_manager.Spawn(&pending, kSparks, CTransformRTS(), nullptr, 1);
    m_manager.Stop(&stopped);
    running.GetNode()->Render(nullptr);
    EXPECT_EQ(m_factory.log.renders, 1);

    m_manager.Shutdown();
    // None of the handles was released, so Shutdown also has to empty all three.
    EXPECT_EQ(m_factory.log.destroyed, 3);
    EXPECT_TRUE(running.IsEmpty());
    EXPECT_TRUE(stopped.IsEmpty());
    EXPECT_TRUE(pending.IsEmpty());
    EXPECT_EQ(m_manager.GetActiveCount(), 0u);
    EXPECT_EQ(m_manager.GetPendingAttachCount(), 0u);
    EXPECT_TRUE(Tables().GetGpuParticleSystems().IsEmpty());
}

TEST_F(CGpuParticleTest, OtherThreadsSpawnAndStopWhileTheFrameThreadUpdates)
{
    constexpr int kThreads = 3;
    constexpr int kRounds = 40;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    // Taken on the test's thread and made current in each worker, so the nodes spawned there use
    // the same allocator.
    CAllocator* allocator = GetCurrentAllocator();
    for (int t = 0; t < kThreads; ++t)
    {
        // The workers reach the manager and the counter by reference, which holds because they are
        // joined before this function returns.
        threads.emplace_back(
            [&, allocator]
            {
                CAllocatorScope scope(allocator);
                for (int i = 0; i < kRounds; ++i)
                {
                    SGPUParticleSystemHandle handle;
                    // Spawned unattached, so the threads exercise spawning, stopping and recycling
                    // without touching the scene tree.
                    m_manager.Spawn(&handle, kSparks, CTransformRTS(), nullptr, 0);
                    // Release empties the handle on this thread, so its destructor at the end of
                    // the round has no node to leave.
                    if (!handle.IsEmpty())
                        m_manager.Release(&handle);
                }
                // Counted after the thread's last release, so once the loop below ends no worker
                // will stop another node.
                done.fetch_add(1);
            });
    }
    while (done.load() < kThreads)
        m_manager.Update();
    for (std::thread& thread : threads)
        thread.join();
    // The loop's last Update may have run before the final releases, so one more recycles whatever
    // is left.
    m_manager.Update();
    EXPECT_EQ(m_manager.GetActiveCount(), 0u);
    // 3 threads times 40 rounds make 120 ids. A failed spawn uses up none, so an exact match shows
    // that all of them succeeded.
    EXPECT_EQ(m_manager.GetNextId(), static_cast<u64>(kThreads * kRounds));
    EXPECT_EQ(m_factory.log.created, kThreads * kRounds);
    EXPECT_EQ(m_factory.log.destroyed, kThreads * kRounds);
}
} // namespace
