#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <atomic>

namespace NZyrEngine
{
// Called when a bank request completes: bank id, the bank's memory (null unless it was loaded in place), the
// result, the pool id (-1) and the caller's cookie.
using AuBankCallback = void (*)(u32 bankId, const void* memory, AuResult result, AuPoolId pool, void* cookie);

// One entry of a bank's media index (12 bytes in the bank: id, offset into the data, size).
struct AuMediaIndexEntry
{
    u32 mediaId;
    u32 offset;
    u32 size;
};

// Bank flags.
constexpr u8 kAuBankLoaded = 1;        // loaded by a load request
constexpr u8 kAuBankOwnsIndex = 2;     // the media index was copied into the default pool
constexpr u8 kAuBankMediaPrepared = 4; // a preparation copied the bank's media into the media pool
// State flags.
constexpr u8 kAuBankUnloading = 1;     // handed to the audio thread: its media are no longer handed out

// One loaded bank, keyed by its id and the caller's memory. It lives while its reference count (1 while loaded,
// one more for each source playing from its data) is above 0; the last Release gives back its data, unregisters
// its media and calls the unload callback.
class CAuLoadedBank
{
public:
    CAuLoadedBank(u32 bankId, const void* memory, AuPoolId pool) : bankId(bankId), memory(memory), poolId(pool) {}
    virtual ~CAuLoadedBank();
    CAuLoadedBank(const CAuLoadedBank&) = delete;
    CAuLoadedBank& operator=(const CAuLoadedBank&) = delete;
    // Drops one reference (under the bank-table lock); the last frees the data and the media, calls the unload
    // callback unless noCallback, and frees the record.
    virtual void Release(bool noCallback);
    // The media index entry at index (read from the bank's bytes, which need not be aligned).
    AuMediaIndexEntry IndexEntry(u32 index) const;
    // Adds a reference for a source playing from the bank's data.
    void AddRef() { refCount.fetch_add(1, std::memory_order_acq_rel); }

    u8 stateFlags = 0;
    u32 bankId;
    const void* memory;
    CAuLoadedBank* next = nullptr;
    u8* data = nullptr;                // copied media block; null when used in place
    const u8* dataInPlace = nullptr;   // the media bytes used (in place or the copy)
    const u8* mediaIndex = nullptr;
    u32 dataSize = 0;
    AuPoolId poolId;
    u8 ownsPool = 0;
    u32 mediaRegistered = 0;
    u32 indexCount = 0;
    bool mediaDone = false;
    AuBankCallback unloadCallback = nullptr;
    void* unloadCookie = nullptr;
    CAuPtrArray items{16};
    std::atomic<i32> refCount{1};
    std::atomic<i32> prepareCount{0};
    u8 bankFlags = 0;
    u32 prepareBankCount = 0;
    // A bank prepared by id: its file's bytes, read into the default pool, and their size.
    u8* fileBlock = nullptr;
    u32 fileSize = 0;
};
} // namespace NZyrEngine
