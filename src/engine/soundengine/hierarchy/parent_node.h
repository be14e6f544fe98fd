#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"

namespace NZyrEngine
{
// A node with children, kept in ascending id order. The child list holds plain pointers; each child holds one
// reference on this node. Data preparation passes down to every child and is undone on the ones before a failure.
class CAuParentNode : public CAuHierarchyNode
{
public:
    ~CAuParentNode() override;

    AuResult AddChild(CAuHierarchyNode* node) override;
    void RemoveChild(CAuHierarchyNode* node) override;
    // 21 when node has a parent (this one included), 5 when it is already a child, 23 for this node itself; 1.
    AuResult CanAddChild(const CAuHierarchyNode* node) const override;
    // Detaches the child of that id, if any.
    void RemoveChildById(u32 id);
    // Prepares every child in order; at the first failure the children before it are unprepared.
    AuResult PrepareData() override;
    void UnprepareData() override;
    // While anything plays below: every child from the last to the first (with the all-objects marker, children
    // with an output bus of their own are left to their bus).
    void ExecuteAction(const AuActionParams& params) override;
    // Every child from the last to the first, but those in the exception list (no activity test).
    void ExecuteActionExcept(const AuActionParams& params) override;
    u32 ChildCount() const { return m_children.Count(); }
    CAuHierarchyNode* Child(u32 index) const { return m_children[index]; }

    // Reads a child count and the ids after it, attaching each (children load before their parents): 1, 52 when
    // the list can't be made, or the first failure of AddChildById (14 for id 0, 15 for a child not loaded).
    AuResult ReadChildren(CAuItemCursor& cursor);

protected:
    explicit CAuParentNode(u32 id) : CAuHierarchyNode(id) {}
    // Index of the child of that id, or of the place it would take (found tells which).
    u32 FindChild(u32 id, bool* found) const;

private:
    CAuArray<CAuHierarchyNode*> m_children{1};
};

// The plain parent: a grouping node carrying properties, effects and routing for its children; nothing plays it.
class CAuActorMixer : public CAuParentNode
{
public:
    // An actor-mixer of the id entered into the node table; null when memory runs out.
    static CAuActorMixer* Create(u32 id);

    u8 Category() const override { return AuNodeCategory_ActorMixer; }
    // Reads an item payload: id, node block, children. 1, or the failure of the node block or the children.
    AuResult ReadBankRecord(const u8* record, u32 size, bool feedback);

private:
    explicit CAuActorMixer(u32 id) : CAuParentNode(id) {}
};
} // namespace NZyrEngine
