/*
 * Pools transform rows in parallel arrays indexed by row number, links them into a tree and turns
 * their local transforms into world matrices. Init must come first: it allocates the arrays, fills
 * the free stack, builds the node tables and takes the root row, and Shutdown undoes all of it.
 * Acquiring, releasing and relinking rows happen under m_lock. UpdateWorldMatrices walks down from
 * the root without that lock, so rows must not be relinked while it runs.
 */
#include "nodes/scene_container.h"

#include "base/spin_word.h"
#include "containers/error.h"
#include "memory/allocator_set.h"

#include <new>

namespace NZyrEngine
{
namespace
{
constinit std::atomic<CSceneContainer*> g_currentContainer{nullptr};

// One entry of the world pass's parent list: a row with children and how many it has.
struct SParentEntry
{
    u16 row;
    // A count is enough to find the children: they lie back to back in the child list, which the
    // pass reads with one running cursor.
    u16 childCount;
};
} // namespace

CSceneContainer* GetSceneContainer()
{
    return g_currentContainer.load(std::memory_order_acquire);
}

void SetSceneContainer(CSceneContainer* container)
{
    // The release store pairs with the acquire load in GetSceneContainer, so a thread that sees
    // the pointer also sees the setup done before it was published.
    g_currentContainer.store(container, std::memory_order_release);
}

CSceneContainer::~CSceneContainer()
{
    Shutdown();
}

ErrCode CSceneContainer::Init(u32 maxViewports)
{
    if (m_rows != nullptr)
        return ZYR_RAISE(kCodeError, "The scene container is already set up");
    CAllocator* allocator = GetCurrentAllocator();
    if (allocator == nullptr)
        return ZYR_RAISE(kCodeError, "The scene container needs a current allocator");
    // Set before the first row allocation because Shutdown returns at once while m_allocator is
    // null; the failure paths below rely on it to free what was obtained.
    m_allocator = allocator;
    m_rows = static_cast<STransformRow*>(allocator->AllocateAligned(16, kRowCapacity * sizeof(STransformRow)));
    m_worldMatrices = static_cast<CMatrix34*>(allocator->AllocateAligned(16, kRowCapacity * sizeof(CMatrix34)));
    m_rowLinks = static_cast<SNodeRowLinks*>(allocator->AllocateAligned(16, kRowCapacity * sizeof(SNodeRowLinks)));
    m_freeRows = static_cast<u16*>(allocator->AllocateAligned(16, kRowCapacity * sizeof(u16)));
    if (m_rows == nullptr || m_worldMatrices == nullptr || m_rowLinks == nullptr || m_freeRows == nullptr ||
        !m_usedRows.Reset(allocator, kRowCapacity))
    {
        Shutdown();
        return ZYR_RAISE(kCodeError, "No memory for the scene container's %u rows", kRowCapacity);
    }
    m_rowCapacity = static_cast<u16>(kRowCapacity);
    for (u32 row = 0; row < kRowCapacity; ++row)
    {
        InitRow(static_cast<u16>(row));
        // Filled in descending order because AcquireRow pops from the end: with four rows the
        // stack would be 3, 2, 1, 0 and row 0 would go out first.
        m_freeRows[row] = static_cast<u16>(kRowCapacity - 1 - row);
    }
    m_freeCount = kRowCapacity;
    m_highestRow = 0;

    void* memory = allocator->AllocateAligned(alignof(CSceneNodeTables), sizeof(CSceneNodeTables));
    if (memory == nullptr)
    {
        Shutdown();
        return ZYR_RAISE(kCodeError, "No memory for the scene node tables");
    }
    {
        CAllocatorScope scope(allocator);
        m_nodeTables = new (memory) CSceneNodeTables();
        // m_nodeTables is already assigned here, so when Reset fails Shutdown also tears down and
        // destroys the tables.
        if (const ErrCode code = m_nodeTables->Reset(maxViewports); code != kOk)
        {
            Shutdown();
            return code;
        }
    }
    // Nothing else has taken a row yet, so the root gets row 0.
    m_rootRow = AcquireRow();
    return kOk;
}

void CSceneContainer::Shutdown()
{
    // The null allocator marks a container that is not set up, which makes a second call, such as
    // the destructor's after an explicit Shutdown, do nothing.
    if (m_allocator == nullptr)
        return;
    CAllocator* allocator = m_allocator;
    allocator->FreeAligned(m_rows);
    allocator->FreeAligned(m_worldMatrices);
    allocator->FreeAligned(m_rowLinks);
    allocator->FreeAligned(m_freeRows);
    m_usedRows.Release();
    m_rows = nullptr;
    m_worldMatrices = nullptr;
    m_rowLinks = nullptr;
    m_freeRows = nullptr;
    m_freeCount = 0;
    m_highestRow = 0;
    m_rowCapacity = 0;
    m_rootRow = kSceneRowNone;
    // Still null when Init failed before the tables were built.
    if (m_nodeTables != nullptr)
    {
        CAllocatorScope scope(allocator);
        m_nodeTables->Teardown();
        m_nodeTables->~CSceneNodeTables();
        allocator->FreeAligned(m_nodeTables);
        m_nodeTables = nullptr;
    }
    m_allocator = nullptr;
}

void CSceneContainer::InitRow(u16 row)
{
    STransformRow& r = m_rows[row];
    r.transform = CTransformRTS();
    for (u8& b : r.reserved)
        b = 0;
    CMatrix34& m = m_worldMatrices[row];
    // Read as four rows of three, elements 0, 4 and 8 are the diagonal, so the matrix is the
    // identity with a zero last row.
    for (int i = 0; i < 12; ++i)
        m.m[i] = (i == 0 || i == 4 || i == 8) ? 1.0f : 0.0f;
    m_rowLinks[row] = {0, kSceneRowNone, kSceneRowNone, kSceneRowNone};
}

u16 CSceneContainer::AcquireRow()
{
    {
        // The inner block ends the guard's life before the error is reported, so m_lock is not
        // held during ReportError.
        CSpinWordGuard guard(m_lock);
        if (m_freeCount != 0)
        {
            const u16 row = m_freeRows[--m_freeCount];
            if (row > m_highestRow)
                m_highestRow = row;
            m_usedRows.Set(row);
            // ReleaseRow leaves the old transform and matrix in place, so the reset has to happen
            // on reuse.
            InitRow(row);
            return row;
        }
    }
    ReportError(
        ZYR_RAISE(kCodeError, "The scene container has no free row (%u rows)", static_cast<u32>(m_rowCapacity)));
    return kSceneRowNone;
}

void CSceneContainer::ReleaseRow(u16 row)
{
    if (row >= m_rowCapacity)
        return;
    CSpinWordGuard guard(m_lock);
    // A row that is not in use would enter the free stack twice and later go to two nodes.
    if (!m_usedRows.Test(row))
        return;
    // Done before the row returns to the stack; otherwise the old parent's child list would lead
    // into a row that may already belong to another node.
    UnlinkRowLocked(row);
    m_freeRows[m_freeCount++] = row;
    m_usedRows.Clear(row);
    if (row == m_highestRow)
    {
        u64 below = 0;
        // The row's own bit is already clear. With rows 0, 1 and 5 in use, releasing 5 sets the
        // highest row to 1; with none left it falls back to 0.
        m_highestRow = m_usedRows.FindLastSetBelow(row, &below) ? static_cast<u16>(below) : 0;
    }
}

void CSceneContainer::ReparentRow(u16 row, u16 parentRow)
{
    if (row >= m_rowCapacity)
        return;
    // Handled before the guard below, since UnlinkRow takes m_lock itself.
    if (parentRow == kSceneRowNone)
    {
        UnlinkRow(row);
        return;
    }
    if (parentRow >= m_rowCapacity || parentRow == row)
        return;
    CSpinWordGuard guard(m_lock);
    // The row must leave its old list first, because the next lines overwrite the parent and
    // sibling links needed to find it there. It then goes in at the head: adding C to children A,
    // B gives C, A, B.
    UnlinkRowLocked(row);
    m_rowLinks[row].parent = parentRow;
    m_rowLinks[row].nextSibling = m_rowLinks[parentRow].firstChild;
    m_rowLinks[parentRow].firstChild = row;
}

void CSceneContainer::UnlinkRow(u16 row)
{
    if (row >= m_rowCapacity)
        return;
    CSpinWordGuard guard(m_lock);
    UnlinkRowLocked(row);
}

void CSceneContainer::UnlinkRowLocked(u16 row)
{
    SNodeRowLinks& links = m_rowLinks[row];
    const u16 parent = links.parent;
    if (parent == kSceneRowNone || parent >= m_rowCapacity)
        return;
    SNodeRowLinks& parentLinks = m_rowLinks[parent];
    if (parentLinks.firstChild == row)
        parentLinks.firstChild = links.nextSibling;
    else
    {
        u16 sibling = parentLinks.firstChild;
        u32 steps = 0;
        // The list is singly linked, so the predecessor has to be searched for: in 3, 7, 9,
        // removing 7 stops at 3 and points it to 9. The step limit ends the search should the
        // chain loop.
        while (sibling != kSceneRowNone && m_rowLinks[sibling].nextSibling != row && ++steps < kRowCapacity)
            sibling = m_rowLinks[sibling].nextSibling;
        if (sibling == kSceneRowNone || m_rowLinks[sibling].nextSibling != row)
            return;
        m_rowLinks[sibling].nextSibling = links.nextSibling;
    }
    // firstChild is left alone, so the row's whole subtree moves with it.
    links.parent = kSceneRowNone;
    links.nextSibling = kSceneRowNone;
}

void CSceneContainer::UpdateWorldMatrices(CAllocator* scratch)
{
    const u16 root = m_rootRow;
    if (m_rows == nullptr || root >= m_rowCapacity)
        return;
    CAllocator* allocator = scratch != nullptr ? scratch : GetCurrentAllocator();
    const u32 capacity = m_rowCapacity;
    SParentEntry* parents =
        allocator != nullptr
            ? static_cast<SParentEntry*>(allocator->AllocateAligned(16, capacity * sizeof(SParentEntry)))
            : nullptr;
    u16* children =
        parents != nullptr ? static_cast<u16*>(allocator->AllocateAligned(16, capacity * sizeof(u16))) : nullptr;
    u16* pending =
        children != nullptr ? static_cast<u16*>(allocator->AllocateAligned(16, capacity * sizeof(u16))) : nullptr;
    // Each buffer is requested only if the one before it was obtained, so testing the last covers
    // all three. On failure the world matrices keep their previous values.
    if (pending == nullptr)
    {
        if (allocator != nullptr)
        {
            allocator->FreeAligned(children);
            allocator->FreeAligned(parents);
        }
        ReportError(ZYR_RAISE(kCodeError, "No scratch memory for the scene's world matrices"));
        return;
    }

    // The parent list in pre-order, each parent's children together in the child list in the same order. The
    // walk keeps, per open level, the next sibling still to visit.
    const SNodeRowLinks* links = m_rowLinks;
    u32 parentCount = 0;
    u32 childCount = 0;
    u32 depth = 0;
    auto emit = [&](u16 row)
    {
        const u32 start = childCount;
        for (u16 c = links[row].firstChild; c != kSceneRowNone && childCount < capacity; c = links[c].nextSibling)
            children[childCount++] = c;
        parents[parentCount++] = {row, static_cast<u16>(childCount - start)};
    };
    if (links[root].firstChild != kSceneRowNone)
    {
        emit(root);
        pending[depth++] = links[root].firstChild;
    }
    while (depth != 0 && parentCount < capacity)
    {
        const u16 row = pending[depth - 1];
        if (row == kSceneRowNone)
        {
            --depth;
            continue;
        }
        // Advance this level before descending, so that the walk resumes at the next sibling once
        // the child level is popped. For root 0 with children 1 and 2, and 3 below 1, the parent
        // list becomes {0, 2}, {1, 1} and the child list 1, 2, 3.
        pending[depth - 1] = links[row].nextSibling;
        if (links[row].firstChild != kSceneRowNone && depth < capacity)
        {
            emit(row);
            pending[depth++] = links[row].firstChild;
        }
    }

    // The root has no parent, so its local transform is its world transform; it must be ready
    // before its children are multiplied.
    CTransformRTS::ToMatrix34(m_rows[root].transform, &m_worldMatrices[root]);
    u32 cursor = 0;
    for (u32 e = 0; e < parentCount; ++e)
    {
        // Pre-order guarantees that this matrix is already current: a row's entry comes after its
        // parent's entry, which computed it.
        const CMatrix34& parentWorld = m_worldMatrices[parents[e].row];
        const u32 end = cursor + parents[e].childCount;
        for (; cursor < end; ++cursor)
        {
            const u16 child = children[cursor];
            CMatrix34 local;
            CTransformRTS::ToMatrix34(m_rows[child].transform, &local);
            CMatrix34::Multiply(&m_worldMatrices[child], local, parentWorld);
        }
    }

    allocator->FreeAligned(pending);
    allocator->FreeAligned(children);
    allocator->FreeAligned(parents);
}
} // namespace NZyrEngine
