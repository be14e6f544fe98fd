/*
 * Holds a group's animation trees in a fixed-limit pool, along with the evaluator lookups and
 * scratch buffers they work with. Trees enter through AddTree and leave through PurgeFinished or
 * Clear, which hand them to ReleaseAnimTree. The main tree is reached separately, through a
 * presence tag resolved on each use, and is the one Advance drives. Lookups are freed through the
 * allocator that was current when they were created, so it must outlive them.
 */
#include "animation/anim_tree_group.h"

#include "animation/anim_tree.h"
#include "containers/error.h"
#include "memory/allocator_set.h"
#include "os/frame_clock.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// A T built in zero-filled memory of allocator; null without memory.
template <class T> T* NewZeroed(CAllocator* allocator)
{
    // Alignment is raised to at least 16, and such memory has to go back through FreeAligned, as
    // DeleteAligned does.
    void* memory = allocator->AllocateAligned(alignof(T) < 16 ? 16 : alignof(T), sizeof(T));
    if (memory == nullptr)
        return nullptr;
    std::memset(memory, 0, sizeof(T));
    return new (memory) T();
}

template <class T> void DeleteAligned(CAllocator* allocator, T* object)
{
    if (object == nullptr)
        return;
    object->~T();
    allocator->FreeAligned(object);
}
} // namespace

CAnimTreeGroup::CAnimTreeGroup() : m_trees(kTreeLimit, kTreeLimit)
{
}

CAnimTreeGroup::~CAnimTreeGroup()
{
    Clear();
    // The main tree is only marked here, not released through the tag.
    if (CAnimTree* main = MainTree(); main != nullptr && !IsFinished(*main))
        main->flags |= CAnimTree::kFinished;
}

bool CAnimTreeGroup::IsFinished(const CAnimTree& tree)
{
    if (tree.flags & CAnimTree::kFinished)
        return true;
    // Running out is not enough by itself: the evaluator must also report that it has played out,
    // so a tree without an evaluator finishes only through its own flag.
    return tree.state == CAnimTree::kRunningOut && tree.instance != nullptr &&
           (tree.instance->flags & CAnimTreeInstance::kDone) != 0;
}

ErrCode CAnimTreeGroup::CreateLookups(u32 kind)
{
    // Happens for every kind, even one that builds no lookups and leaves the existing ones in
    // place.
    m_advance.word = 0;
    CAllocator* allocator = GetCurrentAllocator();
    if (kind == kLookupsAttachOnly)
    {
        auto* lookups = NewZeroed<CAttachOnlyEvaluatorLookups>(allocator);
        if (lookups == nullptr)
            return ZYR_RAISE(kCodeError, "Out of memory for %s evaluator lookups", "attach-only");
        DestroyLookups();
        m_lookups = lookups;
        m_lookupsAllocator = allocator;
        return 0;
    }
    if (kind != kLookupsCharacter)
        return 0;
    auto* lookups = NewZeroed<CCharacterEvaluatorLookups>(allocator);
    auto* scratch = NewZeroed<SCharacterScratch>(allocator);
    u8* small = static_cast<u8*>(allocator->Allocate(kSmallScratchBytes));
    u8* large = static_cast<u8*>(allocator->Allocate(kLargeScratchBytes));
    // All four allocations are tested together, so a partial failure gives back whichever
    // succeeded and keeps the previous lookups.
    if (lookups == nullptr || scratch == nullptr || small == nullptr || large == nullptr)
    {
        DeleteAligned(allocator, lookups);
        DeleteAligned(allocator, scratch);
        if (small != nullptr)
            allocator->Free(small);
        if (large != nullptr)
            allocator->Free(large);
        return ZYR_RAISE(kCodeError, "Out of memory for %s evaluator lookups", "character");
    }
    // Must precede the assignments below, because it frees the old objects through the old
    // allocator and then nulls the members.
    DestroyLookups();
    scratch->small = small;
    scratch->large = large;
    scratch->marker = -1;
    m_lookups = lookups;
    m_scratch = scratch;
    m_lookupsAllocator = allocator;
    return 0;
}

i32 CAnimTreeGroup::Advance(i64 microseconds)
{
    CAnimTree* main = MainTree();
    if (main == nullptr)
        return 0;
    const CClock* clock = GetProcessClock();
    // Refreshed before the tree advances; without a process clock the step is 0.
    m_advance.rawStep = clock != nullptr ? clock->realStep : 0;
    return main->instance != nullptr ? main->instance->Advance(microseconds, m_advance.word) : 0;
}

CAnimTree* CAnimTreeGroup::MainTree() const
{
    if (m_main.tag == kNoTag)
        return nullptr;
    CPresenceReg* registry = GetPresenceReg();
    CPresenceTagged* presence = registry != nullptr ? registry->Resolve(m_main) : nullptr;
    // Gives null when the tag no longer resolves or names something other than a tree, so callers
    // must test the result.
    return dynamic_cast<CAnimTree*>(presence);
}

u32 CAnimTreeGroup::AddTree(CAnimTree* tree)
{
    const u32 slot = m_trees.Allocate();
    // When no slot is available the tree is not stored, and the group will not release it.
    if (slot != CPool<CAnimTree*>::kNone)
        *m_trees.At(slot) = tree;
    return slot;
}

void CAnimTreeGroup::PurgeFinished()
{
    u32 slot = m_trees.Next(CPool<CAnimTree*>::kNone);
    while (slot != CPool<CAnimTree*>::kNone)
    {
        CAnimTree** tree = m_trees.At(slot);
        if (*tree != nullptr && IsFinished(**tree))
        {
            ReleaseAnimTree(*tree);
            *tree = nullptr;
            // The walk goes on from the slot Free returns, since this one is no longer in use.
            slot = m_trees.Free(slot);
        }
        else
            slot = m_trees.Next(slot);
    }
}

void CAnimTreeGroup::Clear()
{
    for (u32 slot = m_trees.Next(CPool<CAnimTree*>::kNone); slot != CPool<CAnimTree*>::kNone;
         slot = m_trees.Next(slot))
    {
        ReleaseAnimTree(*m_trees.At(slot));
        *m_trees.At(slot) = nullptr;
    }
    m_trees.Clear();
    DestroyLookups();
}

void CAnimTreeGroup::DestroyLookups()
{
    if (m_lookupsAllocator != nullptr)
    {
        DeleteAligned(m_lookupsAllocator, m_lookups);
        if (m_scratch != nullptr)
        {
            // The two buffers go first because their pointers live inside the scratch object.
            m_lookupsAllocator->Free(m_scratch->small);
            m_lookupsAllocator->Free(m_scratch->large);
            DeleteAligned(m_lookupsAllocator, m_scratch);
        }
    }
    m_lookups = nullptr;
    m_scratch = nullptr;
    m_lookupsAllocator = nullptr;
}
} // namespace NZyrEngine
