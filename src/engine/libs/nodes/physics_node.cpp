/*
 * Keeps 3-D node rows and physics bodies in agreement, in two passes over the tree. The pull,
 * begun by SyncFromPhysics, copies body poses and velocities into nodes; the push, begun by
 * PushFromRoot, sends changed rows to bodies and zones. Both descend through nodes marked with
 * kFlagPhysicsTransform and spread the children over batch jobs, a node waiting for its batches
 * before it returns. Jobs read m_pullTransform or m_pushTransform from the parent node. SetParent
 * and BindBody maintain the marks on the ancestor chain, and SetParent also settles which zone a
 * node inherits.
 */
#include "nodes/physics_node.h"

#include "containers/error.h"
#include "memory/stack_allocator.h"
#include "numerics/matrix.h"
#include "os/frame_clock.h"
#include "os/task_kernel.h"
#include "os/thread.h"

#include <cmath>

namespace NZyrEngine
{
// The record of one pull job: the node and the first child of its batch.
struct CPhysicsNode::SPullJob
{
    CPhysicsNode* node;
    CNode* first;
};

// The record of one push job: the node, the first child of its batch and the push's arguments.
struct CPhysicsNode::SPushJob
{
    CPhysicsNode* node;
    CNode* first;
    u32 force;
    u32 pass;
};

namespace
{
// A child with either bit has a body itself or leads to one below, so its ancestors must stay
// marked.
constexpr u32 kFlagsBodyOrWalk = CNode::kFlagPhysicsBody | CNode::kFlagPhysicsTransform;
constexpr const char* kPullLabel = "PullTransformFromPhysicsMT";
constexpr const char* kPushLabel = "PushTransformToPhysicsMT";
constexpr const char* kSyncLabel = "<sync>";
// Largest absolute y of a forward axis that still has an upright form: the single-precision value below 1.
constexpr f32 kUprightLimit = 0.9999999f;

bool Differs(const CVector3& a, const CVector3& b)
{
    return a.x != b.x || a.y != b.y || a.z != b.z;
}

bool Differs(const CVector4& a, const CVector4& b)
{
    return a.x != b.x || a.y != b.y || a.z != b.z || a.w != b.w;
}

CVector3 Rotate(const CVector4& q, const CVector3& v)
{
    CVector3 out;
    QuatRotateVector(&out, v, q);
    return out;
}

CVector4 Multiply(const CVector4& a, const CVector4& b)
{
    CVector4 out;
    QuatMultiply(&out, a, b);
    return out;
}

CVector3 Normalized(const CVector3& v)
{
    const f32 length = Length(v);
    return length > 0.0f ? v * (1.0f / length) : v;
}

// True when any child of node has one of bits set.
bool AnyChildHas(const CNode* node, u32 bits)
{
    for (const CNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    {
        if (child->GetFlags() & bits)
            return true;
    }
    return false;
}

// Sets bit 4 on node and up the chain until an ancestor already has it.
void MarkChainForPhysics(CNode* node)
{
    // Stopping at the first marked ancestor relies on a marked node having all its ancestors
    // marked too.
    for (CNode* n = node; n != nullptr && (n->GetFlags() & CNode::kFlagPhysicsTransform) == 0; n = n->GetParent())
        n->SetFlags(CNode::kFlagPhysicsTransform);
}

// The upright form of rotation f: its forward axis turned about the vertical, no roll; the identity when the
// forward axis is vertical.
CVector4 UprightOf(const CVector4& f)
{
    CMatrix33 m;
    QuatToMatrix33(&m, f);
    const CVector3 forward = {m.m[6], m.m[7], m.m[8]};
    // A vertical forward axis is parallel to up, which would leave the cross product without a
    // direction.
    if (std::fabs(forward.y) > kUprightLimit)
        return kQuatIdentity;
    const CVector3 up = {0.0f, 1.0f, 0.0f};
    // Forward (0, 0.6, 0.8) gives x = (1, 0, 0) and z = (0, 0, 1): the pitch is gone and the
    // heading stays.
    const CVector3 x = Normalized(Cross(up, forward));
    const CVector3 z = Normalized(Cross(x, up));
    const CMatrix33 rows = {{x.x, x.y, x.z, up.x, up.y, up.z, z.x, z.y, z.z}};
    CVector4 q;
    QuatFromMatrix33(&q, rows);
    return q;
}

// Waits for counter on the calling thread, which runs queued tasks meanwhile when it has a context of scheduler.
void WaitForJobs(CTaskScheduler* scheduler, const std::atomic<u64>* counter)
{
    CTaskKernel* kernel = GetThreadTaskKernel();
    if (kernel != nullptr && kernel->GetScheduler() == scheduler)
    {
        kernel->WaitForCounter(counter, kSyncLabel);
        return;
    }
    while (counter->load(std::memory_order_acquire) != 0)
        CSysThread::YieldSlice();
}

template <class TRecord, void (*Run)(const TRecord&)> void BatchJobEntry(CTaskKernel*, STaskDesc* task)
{
    Run(*static_cast<const TRecord*>(task->data));
}

// The first child of the batch after the one that starts at first.
CNode* NextBatch(CNode* first)
{
    // With 23 children and a batch of ten, the batches start at children 0, 10 and 20, and the
    // last one holds three.
    CNode* child = first;
    for (u32 i = 0; i < CPhysicsNode::kJobBatch && child != nullptr; ++i)
        child = child->GetNextSibling();
    return child;
}

// Hands an operation to the children from first on, one job per batch of ten, and returns when every batch has
// run. The records live on the thread's stack allocator until then. Without a kernel, a sync counter or room for
// the records every batch runs here; a batch the kernel refuses runs here too.
template <class TRecord, void (*Run)(const TRecord&)>
void RunChildBatches(const TRecord& proto, CNode* first, const char* label)
{
    if (first == nullptr)
        return;
    CTaskScheduler* scheduler = GetTaskScheduler();
    std::atomic<u64>* counter =
        scheduler != nullptr && scheduler->IsInitialised() ? scheduler->AllocSyncCounter() : nullptr;
    // Without a counter there is no way to wait for jobs, so the stack allocator is not asked and
    // the serial path below runs.
    CStackAllocator* stack = counter != nullptr ? GetThreadStackAllocator() : nullptr;
    u64 batches = 0;
    for (CNode* child = first; child != nullptr; child = NextBatch(child))
        ++batches;
    TRecord* records = stack != nullptr
                           ? static_cast<TRecord*>(stack->PushBlock(batches * sizeof(TRecord), alignof(TRecord)))
                           : nullptr;
    if (records == nullptr)
    {
        // The counter may have been obtained even though the records were not, and must be given
        // back.
        if (counter != nullptr)
            scheduler->FreeSyncCounter(counter);
        for (CNode* child = first; child != nullptr; child = NextBatch(child))
        {
            TRecord record = proto;
            record.first = child;
            Run(record);
        }
        return;
    }
    u64 i = 0;
    for (CNode* child = first; child != nullptr; child = NextBatch(child), ++i)
    {
        records[i] = proto;
        records[i].first = child;
        if (scheduler->Submit(&BatchJobEntry<TRecord, Run>, &records[i], 0, counter, nullptr, kTaskNoWorker,
                              kTaskAnyWorker, 1, label, CPhysicsNode::kJobColour) == 0)
            Run(records[i]);
    }
    // The wait has to come before both releases: running jobs still read the records and are
    // tracked by the counter. The child list must not change until then either, as the jobs follow
    // sibling links.
    WaitForJobs(scheduler, counter);
    scheduler->FreeSyncCounter(counter);
    stack->Free(records);
}
} // namespace

CPhysicsNode::CPhysicsNode(const CPresenceInit& init) : CNode3D(init) {}

CPhysicsNode::~CPhysicsNode() = default;

void CPhysicsNode::SetParent(CNode* parent)
{
    CNode* old = m_parent;
    if (parent == old)
        return;
    CNode3D::SetParent(parent);
    // The node part refuses a parent inside the node's own subtree; nothing else may change then.
    if (m_parent != parent)
        return;
    m_flags &= ~kFlagForcePush;
    if (m_flags & kFlagsBodyOrWalk)
    {
        // The node has left the old chain by now; ancestors lose their mark until one still has a
        // child that needs it. Clearing comes before marking, so ancestors shared by the old and
        // the new parent end up marked again.
        for (CNode* n = old; n != nullptr; n = n->GetParent())
        {
            if (AnyChildHas(n, kFlagsBodyOrWalk))
                break;
            n->ClearFlags(kFlagPhysicsTransform);
        }
        MarkChainForPhysics(parent);
    }
    if (parent == nullptr)
        return;
    // A node that owns a live zone keeps it wherever it goes: taking another would lose it.
    if ((m_flags & kFlagInheritedZone) == 0 && ResolvePhysicsZone(m_zone) != nullptr)
        return;
    if (CPhysicsNode* physicsParent = AsPhysics(parent); physicsParent != nullptr)
    {
        if (ResolvePhysicsZone(physicsParent->m_zone) != nullptr)
        {
            m_zone = physicsParent->m_zone;
            m_flags |= kFlagInheritedZone;
            return;
        }
    }
    // Without a live body the inherited handle is dropped before the search goes further up, so
    // finding no physics ancestor leaves no zone.
    if (ResolvePhysicsBody(m_body) == nullptr && (m_flags & kFlagInheritedZone) != 0)
    {
        m_zone.index = kPhNoIndex;
        m_flags &= ~kFlagInheritedZone;
    }
    for (CNode* n = parent->GetParent(); n != nullptr; n = n->GetParent())
    {
        if (CPhysicsNode* ancestor = AsPhysics(n); ancestor != nullptr)
        {
            m_zone = ancestor->m_zone;
            m_flags |= kFlagInheritedZone;
            return;
        }
    }
}

void CPhysicsNode::SetPosition(const CVector3& position)
{
    // The comparison needs the old row, so it comes before the write; an equal position sets no
    // flag.
    if (const CTransformRTS* row = GetLocalTransform(); row != nullptr && Differs(position, row->translation))
        m_flags |= kFlagTransformChanged;
    CNode3D::SetPosition(position);
}

void CPhysicsNode::SetRotation(const CVector4& rotation)
{
    if (const CTransformRTS* row = GetLocalTransform(); row != nullptr && Differs(rotation, row->rotation))
        m_flags |= kFlagTransformChanged;
    CNode3D::SetRotation(rotation);
}

ErrCode CPhysicsNode::CreateZone(CAllocator* allocator)
{
    IScenePhysicsWorld* world = GetScenePhysicsWorld();
    if (world == nullptr)
        return ZYR_RAISE(kCodeError, "A physics node cannot create a zone: no physics world exists");
    // An inherited zone does not stand in the way: its handle is replaced below and its owner
    // keeps the zone.
    if ((m_flags & kFlagInheritedZone) == 0 && world->GetZone(m_zone) != nullptr)
        return ZYR_RAISE(kCodeError, "A physics node that owns zone %u cannot create another", m_zone.index);
    IScenePhysicsZone* zone = world->CreateZone();
    if (zone == nullptr)
        return ZYR_RAISE(kCodeError, "The physics world could not create a zone");
    const SPhItemHandle handle = zone->GetHandle();
    if (const ErrCode error = zone->Init(kZoneParameter0, kZoneParameter1, allocator); error != kOk)
    {
        // The zone that failed to initialise is destroyed here, and m_zone keeps its earlier
        // value.
        world->DestroyZone(handle.index);
        return error;
    }
    zone->ClearRequestFlags(IScenePhysicsZone::kRequestFlagCreated);
    m_zone = handle;
    m_flags &= ~kFlagInheritedZone;
    return kOk;
}

void CPhysicsNode::DestroyZone()
{
    IScenePhysicsWorld* world = GetScenePhysicsWorld();
    // An inherited zone belongs to another node: it is left alone and just the handle here is
    // dropped.
    if (world != nullptr && (m_flags & kFlagInheritedZone) == 0 && world->GetZone(m_zone) != nullptr)
        world->DestroyZone(m_zone.index);
    m_zone.index = kPhNoIndex;
}

void CPhysicsNode::BindBody(const SPhItemHandle& handle)
{
    // Marking starts at the parent, because kFlagPhysicsTransform says that a node's children must
    // be walked, while the body itself is recorded by kFlagPhysicsBody.
    MarkChainForPhysics(m_parent);
    m_body = handle;
    m_flags |= kFlagPhysicsBody | kFlagTransformChanged | kFlagClassDefined;
}

void CPhysicsNode::SyncFromPhysics()
{
    // Stays the identity for a zone owner or a node without a parent; otherwise it maps world
    // space into the parent's space.
    CTransform toParent;
    if ((m_flags & kFlagInheritedZone) != 0 && m_parent != nullptr)
        toParent = GetInverseParentWorldTransform(this);
    PullTransformFromPhysics(toParent);
}

void CPhysicsNode::PushFromRoot(CPhysicsNode* root)
{
    if (root != nullptr)
        root->UpdateWorldTransform(CTransform(), 0, 1);
}

f32 CPhysicsNode::UnscaledTimeFactor(f32 timeScale)
{
    // A scale of 0 (or one too small to invert) would give an infinite factor: it takes the largest instead.
    const f32 factor = 1.0f / timeScale;
    // Written as a negation so that a NaN factor takes the maximum too, not just one that is too
    // large.
    if (!(factor <= kMaxTimeFactor))
        return kMaxTimeFactor;
    return factor > kMinTimeFactor ? factor : kMinTimeFactor;
}

void CPhysicsNode::PullBody(IScenePhysicsBody* body, const CTransform& toParent)
{
    const i32 anchor = body->GetAnchorParticle();
    const CVector3 position =
        anchor < 0 ? GetReferencePosition(*body) : GetAnchorPosition(*body, static_cast<u32>(anchor));
    const f32 stiffness = body->GetShapeStiffness();
    CVector4 rotation;
    // Orientation is used when the stiffness is 1 and either uprightness is not asked for or the
    // second stiffness is also 1. Any other stiffness uses the shape fit; the last branch is left
    // for upright nodes with stiffness 1 and a second stiffness other than 1.
    if (stiffness == 1.0f && ((m_flags & kFlagKeepUpright) == 0 || body->GetSecondStiffness() == 1.0f))
        rotation = body->GetOrientation();
    else if (stiffness != 1.0f)
        rotation = body->GetShapeFitRotation();
    else
        rotation = UprightOf(Multiply(toParent.rotation, body->GetShapeFitRotation()));
    // Written through the row and not through SetPosition, so the pull does not mark the node as
    // changed.
    if (STransformRow* row = WritableRow())
    {
        CTransform::TransformPoint(&row->transform.translation, position, toParent);
        row->transform.rotation = Multiply(toParent.rotation, rotation);
    }
    // Velocities are directions, so they get the rotation of toParent without its translation;
    // PushBody turns them back with the parent's world rotation.
    m_linearVelocity = Rotate(toParent.rotation, body->GetLinearVelocity());
    m_angularVelocity = Rotate(toParent.rotation, body->GetAngularVelocity());
}

void CPhysicsNode::PullTransformFromPhysics(const CTransform& toParent)
{
    IScenePhysicsBody* body = ResolvePhysicsBody(m_body);
    // Disabled, fixed or sleeping bodies and nodes with kFlagNoPull leave the row untouched, but
    // marked nodes still visit their children.
    if (body != nullptr && body->IsEnabled() && !body->IsFixed() && !body->IsAsleep() && (m_flags & kFlagNoPull) == 0)
        PullBody(body, toParent);
    // Cleared even when no body was read, so a row change made before the pull no longer forces a
    // push after it.
    m_flags &= ~kFlagTransformChanged;
    if ((m_flags & kFlagPhysicsTransform) == 0)
        return;
    if ((m_flags & kFlagInheritedZone) != 0 && m_parent != nullptr)
    {
        // The map handed to the children: with no rotation, a toParent that moves by (-10, 0, 0)
        // and a local translation of (2, 0, 0), a body at (15, 0, 0) lands at (3, 0, 0).
        m_pullTransform = LocalAsTransform(1.0f);
        m_pullTransform.Invert();
        m_pullTransform.PostMultiply(toParent);
    }
    RunChildBatches<SPullJob, &CPhysicsNode::RunPullBatch>(SPullJob{this, nullptr}, GetFirstChild(), kPullLabel);
}

void CPhysicsNode::PushBody(IScenePhysicsBody* body, const CTransform& parentWorld)
{
    const CTransform local = LocalAsTransform(1.0f);
    CVector4 rotation = Multiply(parentWorld.rotation, local.rotation);
    QuatNormalize(&rotation);
    body->SetOrientation(rotation);
    CVector3 position;
    CTransform::TransformPoint(&position, local.translation, parentWorld);
    const i32 anchor = body->GetAnchorParticle();
    if (m_flags & kFlagTeleport)
    {
        IScenePhysicsZone* zone = body->GetZone();
        SPhZoneThreadLock* lock = zone != nullptr ? zone->GetThreadLock() : nullptr;
        // Batches of siblings can run on other threads, so the jump and the velocity reset happen
        // together under the zone's thread lock when there is one.
        if (lock != nullptr)
            LockZoneThread(lock);
        if (anchor < 0)
            body->Teleport(position - GetReferencePosition(*body), 1, 1, 0);
        else
            TeleportAnchorTo(body, position, static_cast<u32>(anchor), 1, 1, 0);
        body->SetLinearVelocity({0.0f, 0.0f, 0.0f});
        body->SetAngularVelocity({0.0f, 0.0f, 0.0f});
        if (lock != nullptr)
            UnlockZoneThread(lock);
        return;
    }
    if (anchor < 0)
        ShiftReferenceTo(body, position);
    else
        SetAnchorTarget(body, position, static_cast<u32>(anchor));
    if (body->IsVelocityDriven())
    {
        // The difference is added, so the result is the wanted velocity: 5 wanted and 3 present
        // adds 2.
        body->AddLinearVelocity(Rotate(parentWorld.rotation, m_linearVelocity) - body->GetLinearVelocity());
        body->AddAngularVelocity(Rotate(parentWorld.rotation, m_angularVelocity) - body->GetAngularVelocity());
    }
}

void CPhysicsNode::UpdateWorldTransform(const CTransform& parentWorld, u32 force, u32 pass)
{
    // Once raised, force stays raised on the way down, since a moved parent moves what hangs below
    // it.
    if (m_flags & (kFlagTransformChanged | kFlagForcePush))
        force = 1;
    IScenePhysicsBody* body = ResolvePhysicsBody(m_body);
    IScenePhysicsZone* zone = ResolvePhysicsZone(m_zone);
    // Done even without force, because the clock's scale can change while no node moves.
    if (body != nullptr && (m_flags & kFlagUnscaledTime) != 0)
    {
        if (const CClock* clock = GetProcessClock())
            body->SetTimeFactor(UnscaledTimeFactor(clock->timeScale));
    }
    const bool ownsZone = zone != nullptr && (m_flags & kFlagInheritedZone) == 0;
    if (force != 0)
    {
        if (body != nullptr && body->IsEnabled() && !body->IsFixed())
            PushBody(body, parentWorld);
        if (ownsZone)
        {
            // The zone gets the node's own local row with its full scale; the parent's world
            // transform does not enter.
            STransformRow row = {};
            if (const CTransformRTS* local = GetLocalTransform())
                row.transform = *local;
            zone->SetCurrentTransform(row);
            // Previous equals current after a reset, so the zone shows no movement between the
            // two; the flag works for one push.
            if (m_flags & kFlagResetHistory)
            {
                zone->SetPreviousTransform(row);
                zone->ClearZoneFlags(IScenePhysicsZone::kZoneFlagMoved);
                m_flags &= ~kFlagResetHistory;
            }
            else
                zone->SetZoneFlags(IScenePhysicsZone::kZoneFlagMoved);
        }
    }
    m_flags &= ~kFlagTeleport;
    if (m_flags & kFlagPhysicsTransform)
    {
        // A zone owner's children live in zone space: they get the owner's parent's world transform.
        m_pushTransform = ownsZone ? CTransform() : LocalAsTransform(1.0f);
        // parentWorld * local for ordinary nodes, parentWorld alone for a zone owner; the jobs
        // read it, so it must be complete before they start.
        m_pushTransform.PreMultiply(parentWorld);
        RunChildBatches<SPushJob, &CPhysicsNode::RunPushBatch>(SPushJob{this, nullptr, force, pass}, GetFirstChild(),
                                                               kPushLabel);
    }
    m_flags &= ~kFlagTransformChanged;
}

void CPhysicsNode::RunPullBatch(const SPullJob& job)
{
    CNode* child = job.first;
    // Counts children the same way as NextBatch, those that are not 3-D nodes included, so batches
    // neither overlap nor leave gaps.
    for (u32 i = 0; i < kJobBatch && child != nullptr; ++i, child = child->GetNextSibling())
    {
        if (CNode3D* child3D = As3D(child))
            child3D->PullTransformFromPhysics(job.node->m_pullTransform);
    }
}

void CPhysicsNode::RunPushBatch(const SPushJob& job)
{
    CNode* child = job.first;
    for (u32 i = 0; i < kJobBatch && child != nullptr; ++i, child = child->GetNextSibling())
    {
        if (CNode3D* child3D = As3D(child))
            child3D->UpdateWorldTransform(job.node->m_pushTransform, job.force, job.pass);
    }
}

ZYR_PRESENCE_TYPE_DEFINE(CPhysicsNode)
} // namespace NZyrEngine
