/*
 * Keeps one volume callback per bus in a packed table of 64 and runs it on request. Lookups scan
 * the live entries from the front, and nothing here locks the table.
 */
#include "engine/soundengine/lowerengine/bus_volume.h"

namespace NZyrEngine::AuBusVolume
{
namespace
{
struct SEntry
{
    u32 busId;
    AuBusVolumeCallback callback;
    void* cookie;
};
constexpr u32 kCapacity = 64;
SEntry g_entries[kCapacity] = {};
u32 g_count = 0;

SEntry* Find(u32 busId)
{
    for (u32 i = 0; i < g_count; ++i)
        if (g_entries[i].busId == busId)
            return &g_entries[i];
    return nullptr;
}
} // namespace

AuResult Register(u32 busId, AuBusVolumeCallback callback, void* cookie)
{
    // Bus id 0 never enters the table, and Has and Call turn it away before searching.
    if (busId == 0)
        return kAuInvalidParameter;
    SEntry* entry = Find(busId);
    if (!callback)
    {
        // The last entry takes the removed one's place, which keeps the live entries contiguous.
        if (entry)
            *entry = g_entries[--g_count];
        return kAuSuccess;
    }
    if (!entry)
    {
        if (g_count == kCapacity)
            return kAuInsufficientMemory;
        entry = &g_entries[g_count++];
    }
    *entry = {busId, callback, cookie};
    return kAuSuccess;
}

bool Has(u32 busId)
{
    return busId != 0 && Find(busId) != nullptr;
}

bool Call(u32 busId, AuBusVolumeRequest& request)
{
    // Without a callback the request is left untouched.
    const SEntry* entry = busId != 0 ? Find(busId) : nullptr;
    if (!entry)
        return false;
    entry->callback(busId, request, entry->cookie);
    return true;
}

void Clear()
{
    g_count = 0;
}
} // namespace NZyrEngine::AuBusVolume
