// The scene-set table of a level: named sets of scene objects (up to 256), named groups of sets, which sets each
// viewport shows and which sets a script node has locked. A level's table comes from a small little-endian file:
//
//   bytes 0-3   "QSST"
//   4-5         version (1)
//   6           viewports (1-32)
//   7           0
//   8-9         set count (0-256)
//   10-11       group count (0-256)
//   then        each group's name symbol (8 bytes)
//   then        each set: name symbol (8 bytes), group index (2 bytes, 0xFFFF none), flags (1 byte: 1 shown at
//               start), 0 (1 byte)
//
// Names are unique among sets and among groups; the file holds nothing after the last set.
#pragma once

#include "base/types.h"
#include "containers/error.h"
#include "game/qorvale/script_nodes.h"

#include <vector>

namespace NZyrEngine
{
// One set of a table's description: its name, its group index (-1 none) and whether the viewports show it at start.
struct SQorSceneSetEntry
{
    u64 name = ~0ull;
    i32 group = -1;
    bool shown = false;
};

// What a scene-set table file holds.
struct SQorSceneSetTableDesc
{
    u32 viewports = 1;
    std::vector<u64> groups;
    std::vector<SQorSceneSetEntry> sets;
};

// Largest set and group counts, and viewports, of a table.
constexpr u32 kQorMaxSceneSets = 256;
constexpr u32 kQorMaxSceneSetViewports = 32;

// The bytes of the file that desc describes (the caller keeps desc within the limits above).
std::vector<u8> WriteQorSceneSetTable(const SQorSceneSetTableDesc& desc);

class CQorSceneSetTable final : public IQorSceneSetTable
{
public:
    // Replaces the table with the file's (every viewport shows the sets marked shown, nothing is locked); a damaged
    // file gives a data error and leaves the table as it was.
    ErrCode Read(const u8* data, u64 size);
    // The description the table was read from.
    const SQorSceneSetTableDesc& GetDesc() const { return m_desc; }

    i32 FindSet(u64 name) override;
    bool FindGroup(u64 name, SQorSceneSetMask* out) override;
    bool GetGroupOfSet(u32 set, SQorSceneSetMask* out) override;
    u32 GetViewportCount() override { return m_desc.viewports; }
    // The visible sets of viewport (the last one for a viewport past the count).
    SQorSceneSetMask& Visible(u32 viewport) override;
    SQorSceneSetMask& Locks() override { return m_locks; }

private:
    SQorSceneSetTableDesc m_desc;
    std::vector<SQorSceneSetMask> m_groupMasks;
    SQorSceneSetMask m_visible[kQorMaxSceneSetViewports];
    SQorSceneSetMask m_locks;
};
} // namespace NZyrEngine
