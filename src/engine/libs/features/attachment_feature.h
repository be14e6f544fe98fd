#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "nodes/model_feature.h"
#include "nodes/physics_node_link.h"

namespace NZyrEngine
{
class CAllocator;
class CNode3D;

// The model feature that gives a model attachment points: plain 3-D nodes
// under the model that follow one joint of the animation pose or one physics
// body, so that nodes parented to them move along. The nodes live in a pool
// of at most 16 inside the feature, taken lowest slot first; a node whose
// last child has gone is retired by the next update. The update runs inside
// the animation feature's evaluation event on the job's thread and touches
// only this model's attachment nodes.
class CAttachmentFeature : public CModelFeature
{
public:
    // Nodes of the pool the load makes.
    static constexpr u32 kPoolCapacity = 16;

    // A node that follows a joint of the animation pose.
    struct SJointAttachment
    {
        u32 slot;
        u32 joint;
    };
    // A node that follows a physics body.
    struct SBodyAttachment
    {
        u32 slot;
        u32 padding;
        SPhItemHandle body;
    };

    CAttachmentFeature() = default;
    // Releases the pool (its nodes must have been retired or unloaded by then).
    ~CAttachmentFeature() override;

    // Makes both entry arrays with room for 16 and the pool of 16 nodes from the current allocator; 0 or an error.
    ErrCode Load(const CModelLoadOptions& options) override;
    // Empties both arrays, detaches and destroys every occupied pool node, releases the pool; 0.
    ErrCode Unload() override;

    // Sets up an empty pool of capacity nodes from allocator, releasing an earlier one; false when out of memory.
    bool InitNodePool(u32 capacity, CAllocator* allocator);
    // Moves the joint nodes to their pose joints and the body nodes to their bodies; retires childless nodes.
    void Update();

    // Places a node in the lowest free slot, under the model, that follows joint of the animation pose; an error
    // (nothing placed) for a full pool, a model without animation or a joint outside the pose.
    ErrCode AddJointAttachment(u32 joint, CNode3D** out);
    // Places a node in the lowest free slot, under the model, that follows body; an error for a full pool.
    ErrCode AddBodyAttachment(const SPhItemHandle& body, CNode3D** out);

    // The node of a pool slot, null when the slot is free.
    CNode3D* GetNode(u32 slot) const;
    // Free pool slots and the pool's capacity.
    u32 GetFreeCount() const { return m_freeCount; }
    u32 GetCapacity() const { return m_capacity; }
    // The highest used slot (0 when none).
    u32 GetHighestSlot() const { return m_highest; }
    // The entry arrays.
    const CArray<SJointAttachment>& GetJointAttachments() const { return m_joints; }
    const CArray<SBodyAttachment>& GetBodyAttachments() const { return m_bodies; }

private:
    // A node in the lowest free slot, parented to the model; null (slot untouched) when the pool is full.
    CNode3D* PlaceNode(u32* slot);
    // Places a node for entry (its slot filled in) and appends the entry; an error for a full pool.
    template <class T> ErrCode PlaceEntry(CArray<T>* entries, T entry, CNode3D** out);
    // Retires the childless nodes of entries (removing their entries) and calls follow(entry, node) for the rest.
    template <class T, class F> void FollowEntries(CArray<T>* entries, F follow);
    // Destroys the node of slot and gives the slot back, lowering the highest used slot when it was that one.
    void Retire(u32 slot);
    // Frees the pool's storage, stack and bits (nodes are not destroyed here).
    void ReleasePool();
    bool IsOccupied(u32 slot) const { return slot < m_capacity && (m_bits[slot / 32] >> (slot % 32) & 1u) != 0; }

    CArray<SJointAttachment> m_joints;
    CArray<SBodyAttachment> m_bodies;
    CAllocator* m_poolAllocator = nullptr;
    CNode3D* m_nodes = nullptr;
    u32* m_freeSlots = nullptr;
    u32* m_bits = nullptr;
    u32 m_freeCount = 0;
    u32 m_highest = 0;
    u32 m_capacity = 0;
};
} // namespace NZyrEngine
