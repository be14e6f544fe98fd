#pragma once

#include "base/types.h"
#include "containers/linked_list.h"
#include "containers/presence_tagged.h"
#include "containers/presence_type.h"

namespace NZyrEngine
{
// The base of every scene-graph node: a tagged presence with a flag word, an
// ordered list of children and a parent link. Children are linked through
// their presence links, so a node sits in at most one list: its parent's
// children, the deferred-delete list, or none. The node takes no lock; the
// tree is changed on the main thread and by loading code.
class CNode : public CPresenceTagged
{
    ZYR_PRESENCE_TYPE(CNode, CPresenceTagged, true, "CNode")

    // Node flag bits; the same word serves every node class.
    static constexpr u32 kFlagEnabled = 0x1;
    static constexpr u32 kFlagConstructed = 0x2;
    static constexpr u32 kFlagNotOwned = 0x4;
    static constexpr u32 kFlagPhysicsBody = 0x8;
    static constexpr u32 kFlagPhysicsTransform = 0x10;
    static constexpr u32 kFlagUnscaledTime = 0x20;
    static constexpr u32 kFlagOwnEnable = 0x40;
    static constexpr u32 kFlagTransformChanged = 0x80;
    static constexpr u32 kFlagClassDefined = 0x100;
    static constexpr u32 kFlagInheritedZone = 0x200;
    static constexpr u32 kFlagForcePush = 0x400;
    static constexpr u32 kFlagResetHistory = 0x800;
    static constexpr u32 kFlagTeleport = 0x1000;
    static constexpr u32 kFlagKeepUpright = 0x2000;
    static constexpr u32 kFlagNoPull = 0x4000;

    // A detached, enabled node (flags 0x3) of the given type record.
    explicit CNode(const CPresenceInit& init = GetInit());
    // Destroys owned children depth first, detaches the others, then leaves the parent.
    ~CNode() override;

    // Detaches the node from its parent, then queues it for deferred deletion with its subtree.
    void DeferDelete() override;

    // Unlinks child from whatever list holds it; the child's parent field is the caller's. Null is ignored.
    virtual void RemoveChild(CNode* child);
    // Appends child after the last child (unlinking it first); the child's parent field is the caller's.
    virtual void AddChild(CNode* child);
    // Calls Update with the same arguments on every enabled child; a child may detach itself, or another child,
    // meanwhile (a child that left before its turn is not visited).
    virtual void Update(void* context, u32 mask, f32 dt);
    // Calls Broadcast with value on every child, enabled or not.
    virtual void Broadcast(uintptr_t value);
    // Moves the node under parent (null detaches); refuses, with an error report, a parent inside its own subtree.
    virtual void SetParent(CNode* parent);
    // Sets the enabled bit when flag is non-zero, else clears it.
    virtual void SetEnabled(u32 flag);

    // The flag word.
    u32 GetFlags() const { return m_flags; }
    // Sets the given bits of the flag word; nothing else changes.
    void SetFlags(u32 bits) { m_flags |= bits; }
    // Clears the given bits of the flag word; nothing else changes.
    void ClearFlags(u32 bits) { m_flags &= ~bits; }
    // True when kFlagEnabled is set.
    bool IsEnabled() const { return (m_flags & kFlagEnabled) != 0; }
    // The parent, null when detached.
    CNode* GetParent() const { return m_parent; }
    // The first child, null when none.
    CNode* GetFirstChild() const { return static_cast<CNode*>(m_children.GetHead()); }
    // The last child, null when none.
    CNode* GetLastChild() const { return static_cast<CNode*>(m_children.GetTail()); }
    // The following sibling in the parent's child list, null at the end.
    CNode* GetNextSibling() const { return static_cast<CNode*>(GetNext()); }
    // True when node is this node or one of its descendants.
    bool IsInSubtree(const CNode* node) const;

protected:
    // The child a walk over the children visits after child, whose next sibling was next before its call.
    CNode* NextInWalk(CNode* child, CNode* next) const;

    u32 m_flags = kFlagEnabled | kFlagConstructed;
    CLinkedList<CPresence> m_children;
    CNode* m_parent = nullptr;
};
} // namespace NZyrEngine
