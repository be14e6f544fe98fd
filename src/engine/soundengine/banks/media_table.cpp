/*
 * Shares the bytes of media ids between loaded banks, playing sources and preparations, changing
 * the table under one lock. Registration checks a bank's whole index before it adds the bank to
 * the entry of each id; a lookup then picks among those sources or falls back to the prepared
 * copy. One count per entry covers registrations, lookups and preparations alike, and the drop to
 * 0 frees the entry together with its copy. The private helpers don't take the lock, so the public
 * methods must hold it around them. Unregistering depends on the progress that registration stores
 * in the bank.
 */
#include "engine/soundengine/banks/media_table.h"

#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/banks/loaded_bank.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <cstring>

namespace NZyrEngine
{
CAuMediaTable::SEntry* CAuMediaTable::Find(u32 mediaId)
{
    // Ids with the same remainder share a chain: 35 and 228 both land in bucket 35, so the full id
    // still has to be compared.
    for (SEntry* entry = m_buckets[mediaId % kBucketCount]; entry; entry = entry->next)
        if (entry->mediaId == mediaId)
            return entry;
    return nullptr;
}

void CAuMediaTable::Remove(SEntry* entry)
{
    // Walking the links rather than the entries lets the bucket head and a middle entry be
    // unlinked by the same assignment.
    for (SEntry** link = &m_buckets[entry->mediaId % kBucketCount]; *link; link = &(*link)->next)
    {
        if (*link == entry)
        {
            *link = entry->next;
            break;
        }
    }
    FreeEntry(entry);
    --m_count;
}

void CAuMediaTable::FreeEntry(SEntry* entry)
{
    if (entry->prepared)
    {
        AU::MemoryMgr::Free(entry->preparedPool, entry->prepared);
        --m_prepared;
    }
    entry->sources.Term();
    AuDelete(entry);
}

// The caller must own a counted reference: the count is unsigned, so dropping from 0 would wrap
// and keep the entry.
void CAuMediaTable::DropReference(SEntry* entry)
{
    if (--entry->refCount == 0)
        Remove(entry);
}

AuResult CAuMediaTable::RegisterBank(CAuLoadedBank* bank)
{
    if (bank->mediaDone)
        return kAuSuccess;
    if (bank->indexCount && !bank->mediaIndex)
        return kAuInsufficientMemory;
    // Every entry must lie inside the data before any is handed out.
    for (u32 i = 0; i < bank->indexCount; ++i)
    {
        const AuMediaIndexEntry item = bank->IndexEntry(i);
        // The sum is taken in 64 bits because a 32-bit one could wrap: offset 0xFFFFFFF0 with size
        // 0x20 would give 0x10 and pass. An item may end exactly at the data's end.
        if (item.mediaId != 0 && u64{item.offset} + item.size > bank->dataSize)
            return kAuInvalidFile;
    }
    CCriticalSectionScope hold(m_lock);
    for (u32 i = 0; i < bank->indexCount; ++i)
    {
        const AuMediaIndexEntry item = bank->IndexEntry(i);
        bank->mediaRegistered = i;
        if (item.mediaId == 0)
            continue;
        SEntry* entry = Find(item.mediaId);
        bool made = false;
        if (!entry)
        {
            entry = AuNew<SEntry>();
            if (!entry)
            {
                // Entry i has counted nothing yet, so only the i entries before it are undone.
                Unregister(bank, i);
                return kAuInsufficientMemory;
            }
            entry->mediaId = item.mediaId;
            entry->refCount = 0;
            entry->next = m_buckets[item.mediaId % kBucketCount];
            m_buckets[item.mediaId % kBucketCount] = entry;
            ++m_count;
            made = true;
        }
        const SSource source{bank, bank->dataInPlace + item.offset, item.size};
        SSource* listed = nullptr;
        for (SSource& s : entry->sources)
            if (s.bank == bank)
                listed = &s;
        // A bank that lists an id twice keeps one source, with the later item's bytes, but still
        // counts two references.
        if (listed)
        {
            *listed = source;
        }
        else
        {
            if (!entry->sources.AddLast())
            {
                // A new entry still has count 0, so it is removed directly instead of through
                // DropReference. An older entry stays, since others hold it.
                if (made)
                    Remove(entry);
                Unregister(bank, i);
                return kAuInsufficientMemory;
            }
            const u32 n = entry->sources.Count();
            // Shifts the older sources up one place to free the front: with n = 3, two records
            // move; with n = 1, none. The ranges overlap, hence memmove.
            std::memmove(static_cast<void*>(&entry->sources[1]), &entry->sources[0], sizeof(SSource) * (n - 1));
            entry->sources[0] = source;
        }
        ++entry->refCount;
    }
    bank->mediaRegistered = bank->indexCount;
    bank->mediaDone = true;
    return kAuSuccess;
}

// Reads the bank's index again, so mediaIndex must still be readable here, though the media data
// may already be freed.
void CAuMediaTable::Unregister(CAuLoadedBank* bank, u32 processed)
{
    for (u32 i = processed; i-- > 0;)
    {
        const AuMediaIndexEntry item = bank->IndexEntry(i);
        if (item.mediaId == 0)
            continue;
        SEntry* entry = Find(item.mediaId);
        // Term may have freed the entry while the bank was still registered.
        if (!entry)
            continue;
        // Each index entry counted one reference, even when the bank lists a media id twice.
        for (u32 s = 0; s < entry->sources.Count(); ++s)
        {
            if (entry->sources[s].bank == bank)
            {
                entry->sources.RemoveSwap(s);
                break;
            }
        }
        DropReference(entry);
    }
    bank->mediaRegistered = 0;
}

void CAuMediaTable::UnregisterBank(CAuLoadedBank* bank)
{
    CCriticalSectionScope hold(m_lock);
    Unregister(bank, bank->mediaRegistered);
    bank->mediaDone = false;
}

bool CAuMediaTable::GetMedia(u32 mediaId, const u8** data, u32* size, CAuLoadedBank** bank)
{
    CCriticalSectionScope hold(m_lock);
    SEntry* entry = Find(mediaId);
    if (!entry)
        return false;
    const SSource* best = nullptr;
    // The strict comparison keeps the earlier source when sizes are equal.
    for (const SSource& source : entry->sources)
        if (!(source.bank->stateFlags & kAuBankUnloading) && (!best || source.size > best->size))
            best = &source;
    if (!best && entry->prepared)
    {
        // This reference keeps the copy alive while it is in use; with no bank to hold,
        // ReleaseMedia alone gives it back.
        ++entry->refCount;
        *data = entry->prepared;
        *size = entry->preparedSize;
        *bank = nullptr;
        return true;
    }
    if (!best)
        return false;
    ++entry->refCount;
    *data = best->data;
    *size = best->size;
    *bank = best->bank;
    // The last Release drops the bank's count and unregisters it within one hold of the bank-table
    // lock, so a caller holding that lock can't revive a bank whose count reached 0.
    best->bank->AddRef();
    return true;
}

void CAuMediaTable::ReleaseMedia(u32 mediaId)
{
    CCriticalSectionScope hold(m_lock);
    if (SEntry* entry = Find(mediaId))
        DropReference(entry);
}

AuResult CAuMediaTable::PrepareMedia(u32 mediaId, u32 size, AuPoolId pool)
{
    if (size == 0)
        return kAuSuccess;
    CCriticalSectionScope hold(m_lock);
    SEntry* entry = Find(mediaId);
    // An existing copy is only counted, whatever size or pool is asked for now. It can outlast its
    // preparations while a bank or lookup still holds the entry.
    if (entry && entry->prepared)
    {
        ++entry->refCount;
        return kAuSuccess;
    }
    const SSource* from = entry && entry->sources.Count() ? &entry->sources[0] : nullptr;
    if (!from)
        return kAuFail;
    if (pool == kAuNoPool)
        return kAuInsufficientMemory;
    // The smaller size wins, so the copy never reads past the source: 1000 bytes asked of an
    // 800-byte source gives 800.
    const u32 bytes = from->size < size ? from->size : size;
    auto* copy = static_cast<u8*>(AU::MemoryMgr::MallocAligned(pool, bytes, 16));
    if (!copy)
        return kAuInsufficientMemory;
    std::memcpy(copy, from->data, bytes);
    entry->prepared = copy;
    entry->preparedSize = bytes;
    entry->preparedPool = pool;
    ++entry->refCount;
    ++m_prepared;
    return kAuSuccess;
}

AuResult CAuMediaTable::PrepareMediaFrom(u32 mediaId, const u8* bytes, u32 size, AuPoolId pool)
{
    if (size == 0)
        return kAuSuccess;
    CCriticalSectionScope hold(m_lock);
    SEntry* entry = Find(mediaId);
    if (entry && entry->prepared)
    {
        ++entry->refCount;
        return kAuSuccess;
    }
    // A loaded bank's copy is as good as these bytes.
    const SSource* from = entry && entry->sources.Count() ? &entry->sources[0] : nullptr;
    const u8* source = from ? from->data : bytes;
    const u32 length = from && from->size < size ? from->size : size;
    if (pool == kAuNoPool)
        return kAuInsufficientMemory;
    auto* copy = static_cast<u8*>(AU::MemoryMgr::MallocAligned(pool, length, 16));
    if (!copy)
        return kAuInsufficientMemory;
    // The copy is allocated before the entry is made, so a failure here has only the copy to free
    // and no empty entry is left in the table.
    if (!entry)
    {
        entry = AuNew<SEntry>();
        if (!entry)
        {
            AU::MemoryMgr::Free(pool, copy);
            return kAuInsufficientMemory;
        }
        entry->mediaId = mediaId;
        entry->refCount = 0;
        entry->next = m_buckets[mediaId % kBucketCount];
        m_buckets[mediaId % kBucketCount] = entry;
        ++m_count;
    }
    std::memcpy(copy, source, length);
    entry->prepared = copy;
    entry->preparedSize = length;
    entry->preparedPool = pool;
    ++entry->refCount;
    ++m_prepared;
    return kAuSuccess;
}

bool CAuMediaTable::HasPreparedCopy(u32 mediaId)
{
    CCriticalSectionScope hold(m_lock);
    const SEntry* entry = Find(mediaId);
    return entry && entry->prepared;
}

u32 CAuMediaTable::SourceCount(u32 mediaId)
{
    CCriticalSectionScope hold(m_lock);
    SEntry* entry = Find(mediaId);
    return entry ? entry->sources.Count() : 0;
}

void CAuMediaTable::Term()
{
    CCriticalSectionScope hold(m_lock);
    for (SEntry*& head : m_buckets)
    {
        while (head)
        {
            SEntry* entry = head;
            // The head moves on before the entry is freed, as its next pointer is gone afterwards.
            // Reference counts are ignored here.
            head = entry->next;
            FreeEntry(entry);
        }
    }
    m_count = 0;
}
} // namespace NZyrEngine
