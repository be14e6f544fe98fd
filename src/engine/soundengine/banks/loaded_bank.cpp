#include "engine/soundengine/banks/loaded_bank.h"

#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/core/au_new.h"

#include <cstring>

namespace NZyrEngine
{
CAuLoadedBank::~CAuLoadedBank() { items.Term(); }

AuMediaIndexEntry CAuLoadedBank::IndexEntry(u32 index) const
{
    AuMediaIndexEntry entry{};
    std::memcpy(&entry, mediaIndex + u64{index} * sizeof(AuMediaIndexEntry), sizeof(entry));
    return entry;
}

void CAuLoadedBank::Release(bool noCallback)
{
    AuBankCallback callback = nullptr;
    void* cookie = nullptr;
    {
        CCriticalSectionScope hold(AuBankTableLock());
        if (refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        if (data)
        {
            if (AU::MemoryMgr::GetPoolAttributes(poolId) & kAuPoolFixedBlocks)
                AU::MemoryMgr::ReleaseBlock(poolId, data);
            else
                AU::MemoryMgr::Free(poolId, data);
            data = nullptr;
        }
        if (ownsPool)
        {
            AU::MemoryMgr::DestroyPool(poolId);
            poolId = kAuNoPool;
            ownsPool = 0;
        }
        if (g_auBankManager)
            g_auBankManager->Media().UnregisterBank(this);
        callback = unloadCallback;
        cookie = unloadCookie;
        unloadCallback = nullptr;
    }
    // The caller hears of the unload only once the record's own memory is back in the pool (unless a source
    // still holds it), so what it measures or frees after its callback is settled.
    const u32 id = bankId;
    const void* bankMemory = memory;
    if (prepareCount.load(std::memory_order_acquire) == 0)
    {
        if (bankFlags & kAuBankOwnsIndex)
            AU::MemoryMgr::Free(AuDefaultPool(), const_cast<u8*>(mediaIndex));
        AuDelete(this);
    }
    if (!noCallback && callback && g_auBankManager)
        g_auBankManager->Notify(callback, id, bankMemory, kAuSuccess, kAuNoPool, cookie);
}
} // namespace NZyrEngine
