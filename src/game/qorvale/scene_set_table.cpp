/*
 * Packs a scene-set description into bytes, and reads such bytes back into a table that answers
 * lookups. Read checks the whole input into a local description and replaces the members only
 * afterwards, so refused input changes nothing. A set's position in the file is its index from
 * then on: FindSet returns it, and Read uses it as the bit number in the group and visible masks.
 * Visible returns a reference, so changes made through it last until the next successful Read
 * overwrites them.
 */
#include "game/qorvale/scene_set_table.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u8 kMagic[4] = {'Q', 'S', 'S', 'T'};
constexpr u16 kVersion = 1;
constexpr u64 kHeaderBytes = 12;
constexpr u64 kGroupBytes = 8;
constexpr u64 kSetBytes = 12;
constexpr u16 kNoGroup = 0xFFFF;
constexpr u8 kShownAtStart = 1;

template <class T> void Put(std::vector<u8>* out, T value)
{
    const u64 at = out->size();
    out->resize(at + sizeof(T));
    std::memcpy(out->data() + at, &value, sizeof(T));
}

// Copies the bytes instead of casting the pointer, because values need not be aligned: sets are 12
// bytes apart, so their 8-byte names cannot all sit on 8-byte boundaries. Like Put, it keeps the
// host's byte order, so the little-endian layout relies on a little-endian host.
template <class T> T Get(const u8* data)
{
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

// True when names holds a name twice.
bool HasDuplicate(std::vector<u64> names)
{
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}
} // namespace

std::vector<u8> WriteQorSceneSetTable(const SQorSceneSetTableDesc& desc)
{
    std::vector<u8> out(kMagic, kMagic + 4);
    Put<u16>(&out, kVersion);
    Put<u8>(&out, static_cast<u8>(desc.viewports));
    Put<u8>(&out, 0);
    Put<u16>(&out, static_cast<u16>(desc.sets.size()));
    Put<u16>(&out, static_cast<u16>(desc.groups.size()));
    for (u64 group : desc.groups)
        Put<u64>(&out, group);
    for (const SQorSceneSetEntry& set : desc.sets)
    {
        Put<u64>(&out, set.name);
        Put<u16>(&out, set.group < 0 ? kNoGroup : static_cast<u16>(set.group));
        Put<u8>(&out, set.shown ? kShownAtStart : 0);
        Put<u8>(&out, 0);
    }
    return out;
}

ErrCode CQorSceneSetTable::Read(const u8* data, u64 size)
{
    const auto damaged = [](const char* detail) {
        return ZYR_RAISE(kDataError, "Scene-set table is damaged: %s", detail);
    };
    if (data == nullptr || size < kHeaderBytes || std::memcmp(data, kMagic, 4) != 0)
        return damaged("no table header");
    if (Get<u16>(data + 4) != kVersion)
        return damaged("unknown version");
    SQorSceneSetTableDesc desc;
    desc.viewports = data[6];
    const u32 sets = Get<u16>(data + 8);
    const u32 groups = Get<u16>(data + 10);
    if (desc.viewports == 0 || desc.viewports > kQorMaxSceneSetViewports || data[7] != 0)
        return damaged("viewport count out of range");
    if (sets > kQorMaxSceneSets || groups > kQorMaxSceneSets)
        return damaged("too many sets or groups");
    // The exact match lets the loops below read without further bounds checks. With 2 groups and 3
    // sets the size must be 12 + 16 + 36 = 64 bytes.
    if (size != kHeaderBytes + groups * kGroupBytes + sets * kSetBytes)
        return damaged("size does not match its counts");
    const u8* at = data + kHeaderBytes;
    for (u32 g = 0; g < groups; ++g, at += kGroupBytes)
        desc.groups.push_back(Get<u64>(at));
    for (u32 s = 0; s < sets; ++s, at += kSetBytes)
    {
        SQorSceneSetEntry set;
        set.name = Get<u64>(at);
        const u16 group = Get<u16>(at + 8);
        // This keeps the m_groupMasks index below in range: with 2 groups, only 0, 1 and 0xFFFF
        // pass.
        if (group != kNoGroup && group >= groups)
            return damaged("a set names a group past the table");
        if ((at[10] & ~kShownAtStart) != 0 || at[11] != 0)
            return damaged("unknown set flags");
        set.group = group == kNoGroup ? -1 : group;
        set.shown = at[10] == kShownAtStart;
        desc.sets.push_back(set);
    }
    std::vector<u64> names;
    for (const SQorSceneSetEntry& set : desc.sets)
        names.push_back(set.name);
    // HasDuplicate sorts its own copy, so the file order that the indices depend on stays intact.
    // The two lists are checked apart, so a set and a group may share a name.
    if (HasDuplicate(names) || HasDuplicate(desc.groups))
        return damaged("a name is used twice");

    // No check follows, so the members may change from here on.
    m_groupMasks.assign(groups, SQorSceneSetMask{});
    SQorSceneSetMask shown;
    for (u32 s = 0; s < sets; ++s)
    {
        if (desc.sets[s].group >= 0)
            m_groupMasks[static_cast<u32>(desc.sets[s].group)].Set(s);
        if (desc.sets[s].shown)
            shown.Set(s);
    }
    // Fills all 32 slots, not just the viewports in use.
    for (SQorSceneSetMask& visible : m_visible)
        visible = shown;
    m_locks = {};
    m_desc = std::move(desc);
    return kOk;
}

i32 CQorSceneSetTable::FindSet(u64 name)
{
    for (u64 s = 0; s < m_desc.sets.size(); ++s)
        if (m_desc.sets[s].name == name)
            return static_cast<i32>(s);
    return -1;
}

bool CQorSceneSetTable::FindGroup(u64 name, SQorSceneSetMask* out)
{
    for (u64 g = 0; g < m_desc.groups.size(); ++g)
        if (m_desc.groups[g] == name)
        {
            *out = m_groupMasks[g];
            return true;
        }
    return false;
}

// Gives the mask of the whole group that set belongs to, set itself included; out is untouched
// when the result is false.
bool CQorSceneSetTable::GetGroupOfSet(u32 set, SQorSceneSetMask* out)
{
    if (set >= m_desc.sets.size() || m_desc.sets[set].group < 0)
        return false;
    *out = m_groupMasks[static_cast<u32>(m_desc.sets[set].group)];
    return true;
}

SQorSceneSetMask& CQorSceneSetTable::Visible(u32 viewport)
{
    // The count is at least 1, by default and by the check in Read, so the subtraction cannot
    // wrap. With 4 viewports, viewport 9 gets slot 3.
    return m_visible[std::min(viewport, m_desc.viewports - 1)];
}
} // namespace NZyrEngine
