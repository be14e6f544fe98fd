/*
 * Stores values by scope in a tree with one level per key field, and finds, creates and removes
 * them by walking the key's fields from the root. A walk stops at the first level from which the
 * key is wild, so a value for a wide scope sits near the root. Children stay sorted by key because
 * InsertChild is the one place that adds them, and Child depends on that order. The removal
 * functions report upwards whether a node is left empty, and the parent then unlinks and destroys
 * it.
 */
#include "engine/soundengine/core/value_tree.h"

#include "engine/soundengine/core/au_new.h"

namespace NZyrEngine
{
CAuValueTree::SNode* CAuValueTree::Child(const SNode* node, u64 key)
{
    bool found = false;
    SNode* const* at = AuSortedFind(node->children.begin(), node->children.Count(), key,
                                    [](const SNode* n) { return n->key; }, &found);
    return found ? *at : nullptr;
}

CAuValueTree::SNode* CAuValueTree::InsertChild(SNode* node, u64 key)
{
    bool found = false;
    SNode** at = AuSortedFind(node->children.begin(), node->children.Count(), key,
                              [](const SNode* n) { return n->key; }, &found);
    if (found)
        return *at;
    // Inserting where the search stopped keeps the children sorted; a null position means index 0.
    const u32 index = at ? static_cast<u32>(at - node->children.begin()) : 0;
    SNode* child = AuNew<SNode>();
    if (!child)
        return nullptr;
    // The node is made first, so if the array can't grow only that node has to be deleted. The new
    // slot must be filled before the next search, which reads the key through every pointer it
    // visits.
    SNode** slot = node->children.InsertAt(index);
    if (!slot)
    {
        AuDelete(child);
        return nullptr;
    }
    child->key = key;
    *slot = child;
    return child;
}

// The caller must take the node out of its parent's children or discard that array, as
// DropChildren does, or a dangling pointer stays behind.
void CAuValueTree::Destroy(SNode* node)
{
    DropChildren(node);
    AuDelete(node);
}

void CAuValueTree::DropChildren(SNode* node)
{
    for (SNode* child : node->children)
        Destroy(child);
    node->children.Term();
}

void CAuValueTree::Clear()
{
    DropChildren(&m_root);
    m_root.hasValue = 0;
    m_root.slot.id = 0;
}

const AuValueSlot* CAuValueTree::Lookup(AuGameParamKey* key) const { return LookupIn(&m_root, key, 0); }

// Goes as deep as the key allows and falls back to shallower values on the way out. With a value
// at the root and one at object 7, playing id 5, looking up object 7, playing id 9 finds nothing
// below object 7 and returns the root's.
const AuValueSlot* CAuValueTree::LookupIn(const SNode* node, AuGameParamKey* key, u32 level)
{
    if (key->WildFrom(level))
        return node->hasValue ? &node->slot : nullptr;
    const SNode* child = Child(node, key->Field(level));
    // The instance level counts only an exact entry; the others fall back to the wildcard child.
    if (!child && level + 1 < AuGameParamKey::kLevels && !key->IsWild(level))
    {
        // The key is changed too, so that it names the scope in which the value was found.
        key->SetField(level, AuGameParamKey::Wildcard(level));
        child = Child(node, key->Field(level));
    }
    if (child)
    {
        if (const AuValueSlot* deeper = LookupIn(child, key, level + 1))
            return deeper;
    }
    // Nothing deeper matched, so the key is widened to this node's scope, even if the node has no
    // value and the caller falls back further.
    key->WidenFrom(level);
    return node->hasValue ? &node->slot : nullptr;
}

AuValueSlot* CAuValueTree::FindExact(const AuGameParamKey& key, AuValueSlot** ancestor, bool* hasChildren)
{
    *ancestor = nullptr;
    *hasChildren = false;
    SNode* node = &m_root;
    for (u32 level = 0;; ++level)
    {
        if (key.WildFrom(level))
        {
            *hasChildren = node->children.Count() != 0;
            return node->hasValue ? &node->slot : nullptr;
        }
        // Overwritten at each deeper value, so the nearest one remains. It is set before the child
        // is looked up and therefore holds even when the path breaks off.
        if (node->hasValue)
            *ancestor = &node->slot;
        node = Child(node, key.Field(level));
        if (!node)
            return nullptr;
    }
}

AuValueSlot* CAuValueTree::Create(const AuGameParamKey& key)
{
    SNode* node = &m_root;
    for (u32 level = 0; !key.WildFrom(level); ++level)
    {
        node = InsertChild(node, key.Field(level));
        if (!node)
            return nullptr;
    }
    if (!node->hasValue)
    {
        node->hasValue = 1;
        // A node that lost its value but kept its children still has the old number in its slot.
        // Zero bits read as 0 through either union member.
        node->slot.id = 0;
    }
    return &node->slot;
}

void CAuValueTree::RemoveExact(const AuGameParamKey& key) { RemoveExactIn(&m_root, key, 0); }

// Returns whether the node is left empty.
bool CAuValueTree::RemoveExactIn(SNode* node, const AuGameParamKey& key, u32 level)
{
    // A node with children outlives its value, since they are reached through it. The root's own
    // result is ignored because it is a member and is never destroyed.
    if (key.WildFrom(level))
    {
        node->hasValue = 0;
    }
    else if (SNode* child = Child(node, key.Field(level)))
    {
        if (RemoveExactIn(child, key, level + 1))
        {
            node->children.Remove(child);
            Destroy(child);
        }
    }
    return !node->hasValue && node->children.Count() == 0;
}

void CAuValueTree::RemovePattern(const AuGameParamKey& pattern) { RemovePatternIn(&m_root, pattern, 0); }

bool CAuValueTree::RemovePatternIn(SNode* node, const AuGameParamKey& pattern, u32 level)
{
    // Every deeper field matches, so the whole subtree goes, and returning true makes the parent
    // destroy the node.
    if (pattern.WildFrom(level))
    {
        node->hasValue = 0;
        DropChildren(node);
        return true;
    }
    if (!pattern.IsWild(level))
    {
        if (SNode* child = Child(node, pattern.Field(level)))
        {
            if (RemovePatternIn(child, pattern, level + 1))
            {
                node->children.Remove(child);
                Destroy(child);
            }
        }
    }
    else
    {
        // A wildcard above a specific field, such as any object with playing id 5, must try each
        // child. After a removal the next child moves into index i, so i advances only when the
        // child stays.
        for (u32 i = 0; i < node->children.Count();)
        {
            SNode* child = node->children[i];
            if (RemovePatternIn(child, pattern, level + 1))
            {
                node->children.RemoveAt(i);
                Destroy(child);
            }
            else
            {
                ++i;
            }
        }
    }
    return !node->hasValue && node->children.Count() == 0;
}

// A change can be hidden only where the subscriber names a field that the change leaves wild. The
// walk follows the subscriber's path to the first such level: for a change at the root and a
// subscriber on object 7, the answer is whether the root has a child 7.
bool CAuValueTree::Overrides(const AuGameParamKey& changedKey, const AuGameParamKey& subscriberKey) const
{
    bool narrower = false;
    for (u32 level = 0; level < AuGameParamKey::kLevels; ++level)
        if (!subscriberKey.IsWild(level) && changedKey.IsWild(level))
            narrower = true;
    if (!narrower)
        return false;
    const SNode* node = &m_root;
    for (u32 level = 0; level < AuGameParamKey::kLevels; ++level)
    {
        if (subscriberKey.IsWild(level))
            return false;
        const SNode* child = Child(node, subscriberKey.Field(level));
        // The child's existence is enough, as empty nodes are pruned; its value may lie deeper.
        if (changedKey.IsWild(level))
            return child != nullptr;
        if (!child)
            return false;
        node = child;
    }
    return false;
}
} // namespace NZyrEngine
