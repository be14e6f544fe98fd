#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/game_param_key.h"

namespace NZyrEngine
{
// The value of one scope: a game-parameter value or a switch id.
union AuValueSlot
{
    f32 value;
    u32 id;
};

// Values stored per scope, in a tree whose levels follow the key's fields (root = global key, then game object,
// playing id, MIDI target, channel, note, playing instance). Each node holds an optional value and its children
// sorted by their field; a child carrying a level's wildcard is an ordinary child (values set for any value of this
// field together with specific deeper fields). A node exists only while it has a value or children: every removal
// prunes the nodes it leaves empty. Nodes come from the default pool. No lock: the owner serialises access.
class CAuValueTree
{
public:
    CAuValueTree() = default;
    ~CAuValueTree() { Clear(); }
    CAuValueTree(const CAuValueTree&) = delete;
    CAuValueTree& operator=(const CAuValueTree&) = delete;

    // The most specific value for the key with wildcard fallback at every level but the last (the instance must
    // match exactly); null when none. The key is rewritten to the scope of the value found.
    const AuValueSlot* Lookup(AuGameParamKey* key) const;
    // The slot stored exactly at the key (null when none); *ancestor gets the nearest shallower stored slot on the
    // exact path (null when none) and *hasChildren whether the key's node has children.
    AuValueSlot* FindExact(const AuGameParamKey& key, AuValueSlot** ancestor, bool* hasChildren);
    // The slot at the key, creating the path (a new slot holds 0); null when memory runs out (nodes made so far
    // stay until a later removal finds them empty).
    AuValueSlot* Create(const AuGameParamKey& key);
    // Clears the value stored exactly at the key and prunes emptied nodes.
    void RemoveExact(const AuGameParamKey& key);
    // Clears every value whose key matches the pattern (a wildcard field matches every child, including the
    // wildcard one) and prunes emptied nodes.
    void RemovePattern(const AuGameParamKey& pattern);
    // Whether a value stored for a narrower key hides a change at changedKey from a subscriber's key.
    bool Overrides(const AuGameParamKey& changedKey, const AuGameParamKey& subscriberKey) const;
    // Whether the root holds a value, and whether it has children.
    bool RootHasValue() const { return m_root.hasValue != 0; }
    bool RootHasChildren() const { return m_root.children.Count() != 0; }
    // Destroys every node and clears the root.
    void Clear();

private:
    struct SNode
    {
        u64 key = 0;
        AuValueSlot slot{};
        u8 hasValue = 0;
        CAuArray<SNode*> children{2};
    };
    static SNode* Child(const SNode* node, u64 key);
    static SNode* InsertChild(SNode* node, u64 key);
    static void Destroy(SNode* node);
    static const AuValueSlot* LookupIn(const SNode* node, AuGameParamKey* key, u32 level);
    static bool RemoveExactIn(SNode* node, const AuGameParamKey& key, u32 level);
    static bool RemovePatternIn(SNode* node, const AuGameParamKey& pattern, u32 level);
    static void DropChildren(SNode* node);

    SNode m_root;
};
} // namespace NZyrEngine
