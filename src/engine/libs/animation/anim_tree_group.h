#pragma once

#include "containers/pool.h"
#include "animation/evaluator_lookups.h"
#include "base/types.h"
#include "containers/presence_tagged.h"

namespace NZyrEngine
{
class CAllocator;
class CAnimTree;

// Kinds of lookups a group creates.
constexpr u32 kLookupsNone = 0;
constexpr u32 kLookupsAttachOnly = 1;
constexpr u32 kLookupsCharacter = 2;

// The animation trees that play on one model: up to 32 trees in a pool, one
// of them (or an outside tree) named as the main tree by its tagged-presence
// handle, the evaluator lookups of the group's kind and the character
// scratch. The group advances its main tree, purges finished trees and
// releases everything it owns when cleared. One thread uses a group at a time.
class CAnimTreeGroup
{
public:
    // Most trees a group holds.
    static constexpr u32 kTreeLimit = 32;
    // Character scratch buffer sizes in bytes.
    static constexpr u64 kSmallScratchBytes = 800;
    static constexpr u64 kLargeScratchBytes = 80000;

    // What the group hands the main tree's Advance: a word the tree keeps and the last raw frame step.
    struct SAdvanceState
    {
        u64 word = 0;
        u64 rawStep = 0;
    };
    // The character scratch of a kind-2 group.
    struct SCharacterScratch
    {
        u8* small = nullptr;
        u8* large = nullptr;
        i32 marker = -1;
        i32 used = 0;
    };

    // No trees, no main tree, no lookups.
    CAnimTreeGroup();
    // Clears the group; a main tree that still runs (not held by the group) is marked finished.
    ~CAnimTreeGroup();
    CAnimTreeGroup(const CAnimTreeGroup&) = delete;
    CAnimTreeGroup& operator=(const CAnimTreeGroup&) = delete;

    // Resets the advance word and creates the lookups of kind (1 attach-only, 2 character with its scratch;
    // others none) from the current allocator. A code error when the memory cannot be had (nothing kept).
    ErrCode CreateLookups(u32 kind);
    // Advances the main tree by microseconds with the clock's raw frame step stored first; the tree's result,
    // 0 without a main tree or instance.
    i32 Advance(i64 microseconds);
    // The main tree, null when none is named or its presence is gone.
    CAnimTree* MainTree() const;
    // Names the main tree by the handle of its tagged presence ({kNoTag, kNoTag} for none).
    void SetMainTree(SPresenceHandle handle) { m_main = handle; }
    // Takes tree into the group; its pool slot, or the pool's kNone when the group is full.
    u32 AddTree(CAnimTree* tree);
    // Releases every finished tree (ReleaseAnimTree) and frees its slot.
    void PurgeFinished();
    // Releases every tree, empties the pool and destroys the lookups and the character scratch.
    void Clear();

    // The lookups, null for kind 0.
    CEvaluatorLookups* GetLookups() const { return m_lookups; }
    const SCharacterScratch* GetCharacterScratch() const { return m_scratch; }
    const SAdvanceState& GetAdvanceState() const { return m_advance; }
    // Trees held.
    u32 GetTreeCount() const { return m_trees.GetUsedCount(); }
    // True when tree has finished: its own flag, or running out with a done instance.
    static bool IsFinished(const CAnimTree& tree);

private:
    // Destroys the lookups and the character scratch.
    void DestroyLookups();

    CEvaluatorLookups* m_lookups = nullptr;
    CAllocator* m_lookupsAllocator = nullptr;
    SCharacterScratch* m_scratch = nullptr;
    SAdvanceState m_advance;
    CPool<CAnimTree*> m_trees;
    SPresenceHandle m_main;
};
} // namespace NZyrEngine
