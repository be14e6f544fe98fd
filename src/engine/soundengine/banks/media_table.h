#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
class CAuLoadedBank;

// Where each media id's bytes are available: one entry per media id (193 buckets by id) listing every loaded bank
// that holds it, most recent first, with a count of the banks and lookups that keep the entry. Lookups hand out
// bytes in place from the largest copy among the banks that are not being unloaded and add a reference to that
// bank, so that it outlives the source playing from it. Callers take the bank-table lock before this table's lock.
class CAuMediaTable
{
public:
    static constexpr u32 kBucketCount = 193;

    // Registers every entry of the bank's index against its data: 1; 7 when an entry reaches past the data (the
    // bank's registrations are undone); 52 when memory runs out (likewise).
    AuResult RegisterBank(CAuLoadedBank* bank);
    // Removes the bank from the entries its registration reached.
    void UnregisterBank(CAuLoadedBank* bank);
    // The bytes of a media id and the bank that now holds one more reference for them; without such a bank, the
    // prepared copy (bank null); false when neither is there. The caller holds the bank-table lock.
    bool GetMedia(u32 mediaId, const u8** data, u32* size, CAuLoadedBank** bank);
    // One more preparation of a media item: the first copies its size bytes from a loaded bank that holds it into
    // pool (16-byte aligned). 1 (size 0: nothing to do); 52 without a pool (-1) or memory; 2 when no loaded bank
    // holds the media (reading media files for preparation is not built). A failure keeps nothing.
    AuResult PrepareMedia(u32 mediaId, u32 size, AuPoolId pool);
    // The same, copying from bytes (size of them) when no loaded bank holds the media: the entry is made when
    // missing. 1; 52 without a pool or memory (nothing kept).
    AuResult PrepareMediaFrom(u32 mediaId, const u8* bytes, u32 size, AuPoolId pool);
    // Gives one preparation back (as ReleaseMedia); the entry's last reference frees the copy.
    void UnprepareMedia(u32 mediaId) { ReleaseMedia(mediaId); }
    // Whether the media has a prepared copy, and how many copies exist.
    bool HasPreparedCopy(u32 mediaId);
    u32 PreparedCount() const { return m_prepared; }
    // Gives back the entry reference of one successful GetMedia (the bank's reference goes back with its Release).
    void ReleaseMedia(u32 mediaId);
    // Frees every entry.
    void Term();
    // Entries in the table.
    u32 Count() const { return m_count; }
    // Banks holding media id (0 for an unknown id).
    u32 SourceCount(u32 mediaId);

private:
    struct SSource
    {
        CAuLoadedBank* bank;
        const u8* data;
        u32 size;
    };
    struct SEntry
    {
        SEntry* next;
        u32 mediaId;
        u32 refCount;
        CAuArray<SSource> sources{1};
        u8* prepared = nullptr;
        u32 preparedSize = 0;
        AuPoolId preparedPool = kAuNoPool;
    };
    SEntry* Find(u32 mediaId);
    void Remove(SEntry* entry);
    void Unregister(CAuLoadedBank* bank, u32 processed);
    void DropReference(SEntry* entry);
    void FreeEntry(SEntry* entry);

    CCriticalSection m_lock;
    SEntry* m_buckets[kBucketCount] = {};
    u32 m_count = 0;
    u32 m_prepared = 0;
};
} // namespace NZyrEngine
