/*
 * Maps 32-bit keys to create functions, in one table for plug-ins and one for codecs, and calls
 * the function it finds when an object is wanted. Registering builds the key, refuses one already
 * present and appends an entry; creating finds the entry again with the same scan. Both tables are
 * shared by the whole process without a lock and stay filled until Term.
 */
#include "engine/soundengine/core/plugin_registry.h"

#include "engine/soundengine/core/au_array.h"

namespace NZyrEngine
{
namespace
{
struct SPluginEntry
{
    u32 key;
    AuPluginCreate create;
    AuPluginCreate createParams;
};

struct SCodecEntry
{
    u32 key;
    AuCodecCreate createFile;
    AuCodecCreate createBank;
};

CAuArray<SPluginEntry> g_plugins(1);
CAuArray<SCodecEntry> g_codecs(1);

// The result points into the table itself, so use it before an entry is added or the table is
// freed.
template <typename T> T* FindKey(CAuArray<T>& table, u32 key)
{
    for (T& entry : table)
        if (entry.key == key)
            return &entry;
    return nullptr;
}
} // namespace

namespace AuPluginRegistry
{
AuResult RegisterPlugin(u32 type, u32 companyId, u32 pluginId, AuPluginCreate create, AuPluginCreate createParams)
{
    const u32 key = AuPluginKey(type, companyId, pluginId);
    // The duplicate test comes before the null test, so a known key with a null function gives 2,
    // not 31.
    if (FindKey(g_plugins, key))
        return kAuFail;
    if (!create)
        return kAuInvalidParameter;
    SPluginEntry* entry = g_plugins.AddLast();
    if (!entry)
        return kAuFail;
    *entry = SPluginEntry{key, create, createParams};
    return kAuSuccess;
}

AuResult RegisterCodec(u32 companyId, u32 codecId, AuCodecCreate createFile, AuCodecCreate createBank)
{
    // Company 0 and codec 3 give (3 << 16) + (0 << 4) + 1 = 0x30001.
    const u32 key = AuPluginKey(kAuPluginTypeCodec, companyId, codecId);
    if (FindKey(g_codecs, key))
        return kAuFail;
    if (!createFile || !createBank)
        return kAuInvalidParameter;
    SCodecEntry* entry = g_codecs.AddLast();
    if (!entry)
        return kAuFail;
    *entry = SCodecEntry{key, createFile, createBank};
    return kAuSuccess;
}

AuResult CreatePluginInstance(void* allocator, u32 key, void** out)
{
    *out = nullptr;
    SPluginEntry* entry = FindKey(g_plugins, key);
    if (!entry)
        return kAuFail;
    *out = entry->create(allocator);
    return *out ? kAuSuccess : kAuFail;
}

AuResult CreatePluginParams(void* allocator, u32 key, void** out)
{
    *out = nullptr;
    SPluginEntry* entry = FindKey(g_plugins, key);
    if (!entry)
        return kAuFail;
    // Having no parameter creator is no error: *out stays null with success, while a creator that
    // returns null gives 2.
    if (!entry->createParams)
        return kAuSuccess;
    *out = entry->createParams(allocator);
    return *out ? kAuSuccess : kAuFail;
}

void* CreateCodecSource(void* context, u32 kind, u32 key)
{
    SCodecEntry* entry = FindKey(g_codecs, key);
    if (!entry)
        return nullptr;
    return kind == 1 ? entry->createFile(context) : entry->createBank(context);
}

AuResult Term()
{
    g_plugins.Term();
    g_codecs.Term();
    return kAuSuccess;
}
} // namespace AuPluginRegistry
} // namespace NZyrEngine
