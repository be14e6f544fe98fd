/*
 * Carries input bindings between the JSON controls and a script table. The controls keep, per
 * input map and device, an array of [action, binding] pairs; the script's "map" entries hold the
 * action in column 0, the device in column 2 and the binding in column 3. Reading fills columns 2
 * and 3 from the first stored match. Writing removes the old pairs of all listed actions, compacts
 * the arrays and appends the script's pairs, with each "alias" entry storing a map entry's binding
 * under another action and input map.
 */
#include "game/qorvale/script_bindings.h"

#include "containers/error.h"
#include "json/json.h"
#include "json/json_traversal.h"
#include "script/squirrel_script.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr const char* kClientMap = "client";
// The order decides which binding the script gets: an action bound on both devices shows its
// keyboard binding.
constexpr const char* kDevices[] = {"keyboard", "mouse"};

bool Empty(const char* text)
{
    return text == nullptr || text[0] == '\0';
}

// The action of binding index under "input|map|device".
const char* StoredAction(const CJson* controls, const char* map, const char* device, u64 index)
{
    char path[512];
    // Column 0 of a stored pair is the action and column 1 the binding, so the fourth keyboard
    // pair of the client map is read at "input|client|keyboard[3][0]".
    std::snprintf(path, sizeof(path), "input|%s|%s[%llu][0]", map, device, static_cast<unsigned long long>(index));
    return controls->GetString(path, "");
}

u64 DeviceCount(const CJson* controls, const char* map, const char* device)
{
    char path[512];
    std::snprintf(path, sizeof(path), "input|%s|%s", map, device);
    return controls->GetCount(path);
}

// Element column of entry index of a table array ("<table>|<array>[index][column]").
const char* TableText(CSquirrelScript* script, const char* table, const char* array, u64 index, u32 column)
{
    char path[512];
    std::snprintf(path, sizeof(path), "%s|%s[%llu][%u]", table, array, static_cast<unsigned long long>(index),
                  column);
    return script->GetString(path, "", false);
}

u64 TableCount(CSquirrelScript* script, const char* table, const char* array)
{
    char path[512];
    std::snprintf(path, sizeof(path), "%s|%s", table, array);
    return script->GetSize(path);
}

// The device and binding of the first "map" entry of action; false when none has it.
bool FindMapEntryBinding(CSquirrelScript* script, const char* table, const char* action, const char** device,
                         const char** binding)
{
    // The outputs are set only on a match, so a caller must not use them after false.
    const u64 count = TableCount(script, table, "map");
    for (u64 i = 0; i < count; ++i)
        if (std::strcmp(TableText(script, table, "map", i, 0), action) == 0)
        {
            *device = TableText(script, table, "map", i, 2);
            *binding = TableText(script, table, "map", i, 3);
            return true;
        }
    return false;
}
} // namespace

// Looks for the first pair of action on this one device and writes the device and binding into
// columns 2 and 3 of entry, a script path such as "<table>|map[0]". On false the script is
// unchanged, which lets the caller try the next device.
bool CopyBindingToScript(const CJson* controls, const char* map, const char* entry, const char* action,
                         const char* device, CSquirrelScript* script)
{
    if (controls == nullptr || Empty(map) || Empty(device) || Empty(action))
        return false;
    const u64 count = DeviceCount(controls, map, device);
    for (u64 i = 0; i < count; ++i)
    {
        if (std::strcmp(StoredAction(controls, map, device, i), action) != 0)
            continue;
        char path[512];
        std::snprintf(path, sizeof(path), "input|%s|%s[%llu][1]", map, device, static_cast<unsigned long long>(i));
        const char* binding = controls->GetString(path, "");
        std::snprintf(path, sizeof(path), "%s[2]", entry);
        script->SetString(path, device);
        std::snprintf(path, sizeof(path), "%s[3]", entry);
        script->SetString(path, binding);
        return true;
    }
    return false;
}

// Clears every pair of action, not just the first. Pairs are set to null rather than erased, so
// the count and the indices of the loop stay valid; the nulls remain until the caller compacts the
// arrays. A null action is compared as empty text.
void RemoveActionBindings(CJson* controls, const char* map, const char* action, const char* device)
{
    if (controls == nullptr || Empty(map) || Empty(device))
        return;
    const u64 count = DeviceCount(controls, map, device);
    for (u64 i = 0; i < count; ++i)
    {
        if (std::strcmp(StoredAction(controls, map, device, i), action != nullptr ? action : "") != 0)
            continue;
        char path[512];
        std::snprintf(path, sizeof(path), "input|%s|%s[%llu]", map, device, static_cast<unsigned long long>(i));
        ReportError(controls->SetNull(path), kLogError);
    }
}

void AppendBinding(CJson* controls, const char* map, const char* action, const char* device, const char* binding)
{
    if (controls == nullptr || Empty(map) || Empty(device) || Empty(action))
        return;
    // Taken once, before the first write adds the new element, so that both halves land in the
    // same pair: with 2 pairs stored, they go to [2][0] and [2][1].
    const u64 index = DeviceCount(controls, map, device);
    char path[512];
    std::snprintf(path, sizeof(path), "input|%s|%s[%llu][0]", map, device, static_cast<unsigned long long>(index));
    ReportError(controls->SetString(path, action), kLogError);
    std::snprintf(path, sizeof(path), "input|%s|%s[%llu][1]", map, device, static_cast<unsigned long long>(index));
    ReportError(controls->SetString(path, binding != nullptr ? binding : ""), kLogError);
}

// Entries without a stored binding get empty text in columns 2 and 3, so nothing stale stays in
// the table. Null controls clear all entries the same way, because CopyBindingToScript then
// returns false.
void ReadBindingsToScript(const CJson* controls, CSquirrelScript* script, const char* tablePath)
{
    if (script == nullptr)
        return;
    const u64 count = TableCount(script, tablePath, "map");
    for (u64 i = 0; i < count; ++i)
    {
        char entry[512];
        std::snprintf(entry, sizeof(entry), "%s|map[%llu]", tablePath, static_cast<unsigned long long>(i));
        const char* action = TableText(script, tablePath, "map", i, 0);
        bool found = false;
        for (const char* device : kDevices)
            if (!found)
                found = CopyBindingToScript(controls, kClientMap, entry, action, device, script);
        if (found)
            continue;
        // Larger than entry, which may hold 511 characters, so the 3-character column suffix and
        // the terminator still fit.
        char path[520];
        std::snprintf(path, sizeof(path), "%s[2]", entry);
        script->SetString(path, "");
        std::snprintf(path, sizeof(path), "%s[3]", entry);
        script->SetString(path, "");
    }
}

// An entry whose device is empty ends up unbound: its old pairs are removed and AppendBinding then
// skips it. This mirrors the empty columns that ReadBindingsToScript writes.
void WriteBindingsFromScript(CJson* controls, CSquirrelScript* script, const char* tablePath)
{
    if (controls == nullptr || script == nullptr)
        return;
    controls->DropCache();
    const u64 entries = TableCount(script, tablePath, "map");
    const u64 aliases = TableCount(script, tablePath, "alias");
    // All removals, for map entries and aliases, come before the first append. Mixed together, a
    // later removal could delete a pair just added, for example when two entries share an action.
    for (u64 i = 0; i < entries; ++i)
        for (const char* device : kDevices)
            RemoveActionBindings(controls, kClientMap, TableText(script, tablePath, "map", i, 0), device);
    for (u64 i = 0; i < aliases; ++i)
        for (const char* device : kDevices)
            RemoveActionBindings(controls, TableText(script, tablePath, "alias", i, 2),
                                 TableText(script, tablePath, "alias", i, 1), device);
    CJsonOptimizeArrays compaction;
    // Runs between the removals and the appends, because AppendBinding takes its index from the
    // array's current count.
    compaction.TraverseInPlace(controls, "input");
    for (u64 i = 0; i < entries; ++i)
        AppendBinding(controls, kClientMap, TableText(script, tablePath, "map", i, 0),
                      TableText(script, tablePath, "map", i, 2), TableText(script, tablePath, "map", i, 3));
    for (u64 i = 0; i < aliases; ++i)
    {
        const char* device = nullptr;
        const char* binding = nullptr;
        // Column 0 of an alias names the map entry whose device and binding it takes, column 1 the
        // action to store and column 2 the input map. An alias without a matching entry has lost
        // its old pairs above and gets no new one.
        if (FindMapEntryBinding(script, tablePath, TableText(script, tablePath, "alias", i, 0), &device, &binding))
            AppendBinding(controls, TableText(script, tablePath, "alias", i, 2),
                          TableText(script, tablePath, "alias", i, 1), device, binding);
    }
    ReportError(controls->BuildCache(), kLogError);
}
} // namespace NZyrEngine
