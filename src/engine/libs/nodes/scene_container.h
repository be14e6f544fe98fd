#pragma once

#include "base/types.h"
#include "containers/bit_array.h"
#include "nodes/scene_node_tables.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;

// The row index of no row.
constexpr u16 kSceneRowNone = 0xFFFF;

// A node's local transform in the container, followed by reserved space (zero).
struct STransformRow
{
    CTransformRTS transform;
    u8 reserved[8];
};
static_assert(sizeof(STransformRow) == 48);

// The links of one row in the row hierarchy (kSceneRowNone for none).
struct SNodeRowLinks
{
    u16 reserved;
    u16 nextSibling;
    u16 firstChild;
    u16 parent;
};

// The store behind every 3-D node: a local transform row and a world matrix
// per node under a u16 row index, the row hierarchy that mirrors the node
// tree (children are put at the front), and the per-kind node tables. One
// spin lock guards the row allocator and the links; the rows themselves are
// written by their nodes without it.
class CSceneContainer
{
public:
    // Rows of the container, the root row included.
    static constexpr u32 kRowCapacity = 60000;
    // Bit 0 of the flags: a frame has rendered since the world matrices were last computed.
    static constexpr u32 kFlagRendered = 1;

    CSceneContainer() = default;
    // Shuts the container down when that was not done.
    ~CSceneContainer();
    CSceneContainer(const CSceneContainer&) = delete;
    CSceneContainer& operator=(const CSceneContainer&) = delete;

    // Takes the arrays for 60,000 identity rows and the node tables (with maxViewports per-view records) from the
    // current allocator and takes the root row (row 0); an error code, with nothing kept, when memory is short.
    ErrCode Init(u32 maxViewports = 0);
    // Frees the arrays and tears down and frees the node tables.
    void Shutdown();

    // Takes the lowest free row, an identity row linked to nothing; kSceneRowNone, with an error report, when all
    // rows are in use.
    u16 AcquireRow();
    // Unlinks row and gives it back; a row that is not in use changes nothing. Its own child links stay.
    void ReleaseRow(u16 row);
    // Moves row to the front of parentRow's children; with parentRow none it only unlinks row. Nothing for row
    // none or row equal to parentRow.
    void ReparentRow(u16 row, u16 parentRow);
    // Takes row out of its parent's child list; nothing when it has no parent or is not in that list.
    void UnlinkRow(u16 row);
    // Recomputes the world matrix of every row reachable from the root row, scratch lists from scratch (the
    // current allocator when null); other rows keep theirs.
    void UpdateWorldMatrices(CAllocator* scratch);

    // The node tables, null before Init.
    CSceneNodeTables* GetNodeTables() const { return m_nodeTables; }
    // The local transform row of row, null for none or past the rows.
    STransformRow* GetRow(u16 row) const { return row < m_rowCapacity ? &m_rows[row] : nullptr; }
    // The world matrix of row, null for none or past the rows.
    const CMatrix34* GetWorldMatrix(u16 row) const { return row < m_rowCapacity ? &m_worldMatrices[row] : nullptr; }
    // The links of row, null for none or past the rows.
    const SNodeRowLinks* GetRowLinks(u16 row) const { return row < m_rowCapacity ? &m_rowLinks[row] : nullptr; }
    // True while row is handed out.
    bool IsRowUsed(u16 row) const { return m_usedRows.Test(row); }
    // The root row, kSceneRowNone before Init.
    u16 GetRootRow() const { return m_rootRow; }
    // The highest row in use.
    u16 GetHighestRow() const { return m_highestRow; }
    // Rows of the container (0 before Init).
    u16 GetRowCapacity() const { return m_rowCapacity; }
    // Rows free.
    u32 GetFreeRowCount() const { return m_freeCount; }
    // The flag word (kFlagRendered).
    u32 GetFlags() const { return m_flags; }
    // Sets the given bits of the flag word.
    void SetFlags(u32 bits) { m_flags |= bits; }
    // Clears the given bits of the flag word.
    void ClearFlags(u32 bits) { m_flags &= ~bits; }

private:
    void InitRow(u16 row);
    void UnlinkRowLocked(u16 row);

    STransformRow* m_rows = nullptr;
    CMatrix34* m_worldMatrices = nullptr;
    SNodeRowLinks* m_rowLinks = nullptr;
    u16* m_freeRows = nullptr;
    u32 m_freeCount = 0;
    CBitArray m_usedRows;
    u16 m_highestRow = 0;
    u16 m_rowCapacity = 0;
    CSceneNodeTables* m_nodeTables = nullptr;
    alignas(64) std::atomic<u32> m_lock{0};
    u16 m_rootRow = kSceneRowNone;
    u32 m_flags = 0;
    CAllocator* m_allocator = nullptr;
};

// The current scene container that new 3-D nodes take their rows from, null when none exists.
CSceneContainer* GetSceneContainer();
// Makes container (or null) the current scene container.
void SetSceneContainer(CSceneContainer* container);
} // namespace NZyrEngine
