/*
 * Keeps a fixed pool of nodes and moves each one after its joint or body. Adding an attachment
 * takes a slot, builds the node in place under the model and records the slot in an entry array;
 * Update walks those entries, retires nodes without children and repositions the others. The free
 * stack, the occupancy bits and the highest slot describe the same pool and have to change
 * together. A caller must parent something to a new node before the next Update, or that node is
 * retired.
 */
#include "features/attachment_feature.h"

#include "animation/skeleton_data.h"
#include "containers/error.h"
#include "features/animation_feature.h"
#include "memory/allocator_set.h"
#include "nodes/model_node.h"
#include "nodes/node3d.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
// Compares exactly, so the smallest move counts as a change and a NaN always does.
bool Differs(const CVector3& a, const CVector3& b)
{
    return a.x != b.x || a.y != b.y || a.z != b.z;
}

bool Differs(const CVector4& a, const CVector4& b)
{
    return a.x != b.x || a.y != b.y || a.z != b.z || a.w != b.w;
}

// An entry array with room for 16, no fixed growth step (a full array grows by its capacity).
template <class T> void MakeEntryArray(CArray<T>* array)
{
    *array = CArray<T>(SArrayParams{CAttachmentFeature::kPoolCapacity, 0, GetCurrentAllocator()});
}
} // namespace

CAttachmentFeature::~CAttachmentFeature()
{
    ReleasePool();
}

ErrCode CAttachmentFeature::Load(const CModelLoadOptions&)
{
    MakeEntryArray(&m_joints);
    MakeEntryArray(&m_bodies);
    // Every entry owns one pool node, so with 16 nodes neither array has to grow past 16; a
    // smaller capacity here means its allocation failed.
    if (m_joints.Capacity() < kPoolCapacity || m_bodies.Capacity() < kPoolCapacity ||
        !InitNodePool(kPoolCapacity, GetCurrentAllocator()))
        return ZYR_RAISE(kCodeError, "Out of memory for the attachment pool of %u nodes", kPoolCapacity);
    m_flags |= kFlagLoaded;
    return kOk;
}

ErrCode CAttachmentFeature::Unload()
{
    m_joints.Free();
    m_bodies.Free();
    // Runs zero times when no pool is held, since the capacity is then 0, so a repeated Unload
    // finds nothing to destroy.
    for (u32 slot = 0; slot < m_capacity; ++slot)
    {
        if (!IsOccupied(slot))
            continue;
        CAllocatorScope scope(m_poolAllocator);
        m_nodes[slot].SetParent(nullptr);
        m_nodes[slot].~CNode3D();
    }
    ReleasePool();
    return kOk;
}

bool CAttachmentFeature::InitNodePool(u32 capacity, CAllocator* allocator)
{
    ReleasePool();
    if (allocator == nullptr || capacity == 0)
        return false;
    // Set before the allocations so that ReleasePool can give back whichever of the three
    // succeeded.
    m_poolAllocator = allocator;
    m_nodes = static_cast<CNode3D*>(allocator->AllocateAligned(16, u64{capacity} * sizeof(CNode3D)));
    m_freeSlots = static_cast<u32*>(allocator->Allocate(u64{capacity} * sizeof(u32)));
    // Rounds up to whole words: 16 slots need 1 word, 33 need 2.
    const u64 bitWords = (u64{capacity} + 31) / 32;
    m_bits = static_cast<u32*>(allocator->Allocate(bitWords * sizeof(u32)));
    if (m_nodes == nullptr || m_freeSlots == nullptr || m_bits == nullptr)
    {
        ReleasePool();
        return false;
    }
    std::memset(m_bits, 0, bitWords * sizeof(u32));
    m_capacity = capacity;
    // Pushed in descending order: the lowest slot is on top.
    for (u32 i = 0; i < capacity; ++i)
        m_freeSlots[i] = capacity - 1 - i;
    // For 16 slots the stack now reads 15 down to 0, and index 15, the top, holds slot 0.
    m_freeCount = capacity;
    m_highest = 0;
    return true;
}

void CAttachmentFeature::ReleasePool()
{
    if (m_poolAllocator != nullptr)
    {
        if (m_nodes != nullptr)
            m_poolAllocator->FreeAligned(m_nodes);
        if (m_freeSlots != nullptr)
            m_poolAllocator->Free(m_freeSlots);
        if (m_bits != nullptr)
            m_poolAllocator->Free(m_bits);
    }
    m_nodes = nullptr;
    m_freeSlots = nullptr;
    m_bits = nullptr;
    m_freeCount = 0;
    m_highest = 0;
    m_capacity = 0;
}

CNode3D* CAttachmentFeature::GetNode(u32 slot) const
{
    return IsOccupied(slot) ? &m_nodes[slot] : nullptr;
}

CNode3D* CAttachmentFeature::PlaceNode(u32* slot)
{
    if (m_freeCount == 0 || m_owner == nullptr)
        return nullptr;
    // The lowest free slot: retired slots go on top of the stack in any order, so it is searched for and swapped
    // to the top before it is taken.
    u32 lowest = m_freeCount - 1;
    for (u32 i = 0; i + 1 < m_freeCount; ++i)
    {
        if (m_freeSlots[i] < m_freeSlots[lowest])
            lowest = i;
    }
    const u32 taken = m_freeSlots[lowest];
    // The old top fills the gap: from 7, 2, 5 slot 2 is taken and 7, 5 remain.
    m_freeSlots[lowest] = m_freeSlots[m_freeCount - 1];
    --m_freeCount;
    CNode3D* node = nullptr;
    {
        CAllocatorScope scope(m_poolAllocator);
        node = new (&m_nodes[taken]) CNode3D();
    }
    // The pool owns the node's memory: the model's subtree destruction must never free it.
    node->SetFlags(CNode::kFlagNotOwned);
    m_bits[taken / 32] |= 1u << (taken % 32);
    if (taken > m_highest)
        m_highest = taken;
    node->SetParent(m_owner);
    *slot = taken;
    return node;
}

template <class T> ErrCode CAttachmentFeature::PlaceEntry(CArray<T>* entries, T entry, CNode3D** out)
{
    if (m_freeCount == 0)
        return ZYR_RAISE(kCodeError, "Cannot place an attachment: all %u attachment nodes are in use", m_capacity);
    CNode3D* node = PlaceNode(&entry.slot);
    // The node is made first because the entry needs its slot. If the append then fails, the node
    // is retired again, so no slot stays in use without an entry through which Update could free
    // it.
    if (node == nullptr || entries->Add(entry) == nullptr)
    {
        if (node != nullptr)
            Retire(entry.slot);
        return ZYR_RAISE(kCodeError, "Out of memory for an attachment");
    }
    *out = node;
    return kOk;
}

ErrCode CAttachmentFeature::AddJointAttachment(u32 joint, CNode3D** out)
{
    const auto* animation = m_owner != nullptr ? static_cast<const CAnimationFeature*>(m_owner->GetAnimationFeature())
                                               : nullptr;
    CTransform unused;
    if (animation == nullptr || !animation->GetPoseJointTransform(joint, &unused))
        return ZYR_RAISE(kCodeError, "Cannot attach to joint %u: it is not in the model's pose", joint);
    return PlaceEntry(&m_joints, SJointAttachment{0, joint}, out);
}

ErrCode CAttachmentFeature::AddBodyAttachment(const SPhItemHandle& body, CNode3D** out)
{
    // The body is not looked up yet, so a handle that does not resolve still gets a node.
    return PlaceEntry(&m_bodies, SBodyAttachment{0, 0, body}, out);
}

void CAttachmentFeature::Retire(u32 slot)
{
    {
        CAllocatorScope scope(m_poolAllocator);
        m_nodes[slot].~CNode3D();
    }
    m_freeSlots[m_freeCount++] = slot;
    // Must be cleared before the search below, which would otherwise stop at this very slot. With
    // 0, 1 and 5 in use, retiring 5 walks down to 1.
    m_bits[slot / 32] &= ~(1u << (slot % 32));
    if (slot == m_highest)
    {
        while (m_highest > 0 && !IsOccupied(m_highest))
            --m_highest;
    }
}

template <class T, class F> void CAttachmentFeature::FollowEntries(CArray<T>* entries, F follow)
{
    for (u64 i = 0; i < entries->Count();)
    {
        const T entry = (*entries)[i];
        CNode3D* node = &m_nodes[entry.slot];
        if (node->GetFirstChild() == nullptr)
        {
            // The following entries move down one place, keeping their order.
            Retire(entry.slot);
            entries->RemoveAt(i);
            // i stays put, as the next entry has just moved into this place; advancing would skip
            // it.
            continue;
        }
        follow(entry, node);
        ++i;
    }
}

void CAttachmentFeature::Update()
{
    auto* animation = m_owner != nullptr ? static_cast<CAnimationFeature*>(m_owner->GetAnimationFeature()) : nullptr;
    // Without an animation feature the joint entries are neither moved nor retired; the body
    // entries below are still handled.
    if (animation != nullptr)
    {
        const SSkeletonData* skeleton = animation->GetController().GetSkeleton();
        FollowEntries(&m_joints,
                      [&](const SJointAttachment& entry, CNode3D* node)
                      {
                          CTransform target;
                          // The root motion joint keeps the default transform instead of its pose
                          // value, and so does a joint the pose does not hold, because a failed
                          // lookup leaves target untouched.
                          if (skeleton == nullptr || static_cast<i32>(entry.joint) != skeleton->rootMotionJoint)
                              animation->GetPoseJointTransform(entry.joint, &target);
                          const CTransformRTS* local = node->GetLocalTransform();
                          // Compared before the setters run, since afterwards node and target
                          // would agree. Scale is not carried over.
                          const bool changed = local == nullptr || Differs(local->translation, target.translation) ||
                                               Differs(local->rotation, target.rotation);
                          node->SetPosition(target.translation);
                          node->SetRotation(target.rotation);
                          if (changed)
                              node->SetFlags(CNode::kFlagTransformChanged);
                      });
    }
    FollowEntries(&m_bodies,
                  [](const SBodyAttachment& entry, CNode3D* node)
                  {
                      // A body that does not resolve leaves the node where it is.
                      const IScenePhysicsBody* body = ResolvePhysicsBody(entry.body);
                      if (body == nullptr)
                          return;
                      CTransform target;
                      target.translation = GetReferencePosition(*body);
                      target.rotation = body->GetShapeFitRotation();
                      // Joint targets are already relative to the model, the node's parent; a
                      // body's target is in world space and must be brought into the parent's
                      // space first.
                      target.PreMultiply(CNode3D::GetInverseParentWorldTransform(node));
                      node->SetPosition(target.translation);
                      node->SetRotation(target.rotation);
                  });
}
} // namespace NZyrEngine
