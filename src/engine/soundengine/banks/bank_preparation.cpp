// Preparation of whole banks by id on the bank thread. A bank prepared by id is read whole from its file through the
// stream manager into the default pool and walked by the chunk loop with its media left alone, under the key
// {bank id, no memory}; the record counts its preparations and keeps the file's bytes until the last one goes.
// A preparation of everything also copies the bank's media into the media pool (once per bank: later ones only
// count), from a loaded bank that holds a media item, else from this bank's data. Load requests and preparations
// keep separate records, so clearing the loaded banks leaves the prepared ones.

#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/streaming/standard_stream.h"
#include "engine/soundengine/streaming/stream_mgr.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// A bank file is read in pieces of this many bytes (a multiple of any device's block size).
constexpr u32 kReadPiece = 64 * 1024;
// Bank files larger than this are refused.
constexpr u64 kMaxBankFile = u64{1} << 30;
} // namespace

// Reads piece by piece into a buffer that doubles when the next whole piece would not fit. On
// success the caller owns *block and must free it to the default pool; on failure the buffer is
// already freed and *block is null.
AuResult CAuBankManager::ReadBankFile(u32 bankId, u8** block, u32* size)
{
    *block = nullptr;
    *size = 0;
    CAuStreamManager* streams = CAuStreamManager::Instance();
    if (!streams)
        return kAuFail;
    AuFileOpenFlags flags{};
    flags.cacheId = kAuNoCacheId;
    CAuStandardStream* stream = nullptr;
    const AuResult opened = streams->CreateStandardStream(bankId, &flags, 0, &stream, true);
    if (opened != kAuSuccess || !stream)
        return opened != kAuSuccess ? opened : kAuFail;
    AuResult result = kAuSuccess;
    u8* bytes = nullptr;
    u64 used = 0;
    u64 capacity = 0;
    for (;;)
    {
        // Room for a full piece is needed even near the end of the file. The first pass allocates
        // 128 KiB; after two full pieces, used plus the next piece is 192 KiB, so the buffer grows
        // to 256 KiB.
        if (used + kReadPiece > capacity)
        {
            const u64 grown = capacity ? capacity * 2 : kReadPiece * 2;
            // Capacities are powers of two from 2^17, so 2^30 is still allowed and 2^31 is
            // refused. This also keeps used within the u32 that *size holds.
            if (grown > kMaxBankFile)
            {
                result = kAuInvalidFile;
                break;
            }
            auto* larger = static_cast<u8*>(AU::MemoryMgr::MallocAligned(AuDefaultPool(), grown, 16));
            if (!larger)
            {
                result = kAuInsufficientMemory;
                break;
            }
            if (bytes)
            {
                std::memcpy(larger, bytes, used);
                AU::MemoryMgr::Free(AuDefaultPool(), bytes);
            }
            bytes = larger;
            capacity = grown;
        }
        u32 got = 0;
        if (stream->Read(bytes + used, kReadPiece, true, 50, 0.0f, &got) != kAuSuccess ||
            stream->GetStatus() != EAuStreamStatus::Completed)
        {
            result = kAuFail;
            break;
        }
        used += got;
        bool endOfFile = false;
        stream->GetPosition(&endOfFile);
        // A short piece also counts as the end; the end-of-file flag spares one more read when the
        // file size is an exact multiple of the piece.
        if (endOfFile || got < kReadPiece)
            break;
    }
    stream->Destroy();
    if (result != kAuSuccess)
    {
        if (bytes)
            AU::MemoryMgr::Free(AuDefaultPool(), bytes);
        return result;
    }
    *block = bytes;
    *size = static_cast<u32>(used);
    return kAuSuccess;
}

// All or nothing: the flag is set only after the media table has accepted each entry with an id
// and a size, and a failure at entry i gives back the entries before it.
AuResult CAuBankManager::PrepareBankMedia(CAuLoadedBank* bank)
{
    const AuPoolId pool = AuEngine().settings.mediaPoolId;
    for (u32 i = 0; i < bank->indexCount; ++i)
    {
        const AuMediaIndexEntry entry = bank->IndexEntry(i);
        // Compares size with the room left instead of adding offset and size, which could wrap.
        // With dataSize 1000, offset 900 and size 200, only 100 bytes are left, so the entry is
        // outside and the result stays kAuInvalidFile.
        const bool inside = bank->dataInPlace && entry.offset <= bank->dataSize &&
                            entry.size <= bank->dataSize - entry.offset;
        AuResult result = kAuInvalidFile;
        if (entry.mediaId == 0 || entry.size == 0)
            continue;
        if (inside)
            result = m_media.PrepareMediaFrom(entry.mediaId, bank->dataInPlace + entry.offset, entry.size, pool);
        if (result != kAuSuccess)
        {
            for (u32 done = i; done-- > 0;)
            {
                const AuMediaIndexEntry undo = bank->IndexEntry(done);
                if (undo.mediaId != 0 && undo.size != 0)
                    m_media.UnprepareMedia(undo.mediaId);
            }
            return result;
        }
    }
    bank->bankFlags |= kAuBankMediaPrepared;
    return kAuSuccess;
}

// Adds a preparation to the record found under {bankId, null}, or reads the file and builds a new
// record. prepareCount rises for both kinds of caller, prepareBankCount only for counted ones. A
// new record enters the table only once it is complete.
AuResult CAuBankManager::PrepareBankFor(u32 bankId, bool everything, bool counted)
{
    const u32 counts = counted ? 1 : 0;
    CAuLoadedBank* bank = nullptr;
    {
        CCriticalSectionScope hold(AuBankTableLock());
        bank = FindBank(bankId, nullptr);
        if (bank)
        {
            bank->prepareCount.fetch_add(1, std::memory_order_acq_rel);
            bank->prepareBankCount += counts;
        }
    }
    if (bank)
    {
        if (!everything || (bank->bankFlags & kAuBankMediaPrepared))
            return kAuSuccess;
        // The structure is there: only the media are still to copy.
        const AuResult result = PrepareBankMedia(bank);
        if (result != kAuSuccess)
        {
            bank->prepareBankCount -= counts;
            ReleasePreparation(bank, false);
        }
        return result;
    }
    u8* block = nullptr;
    u32 size = 0;
    AuResult result = ReadBankFile(bankId, &block, &size);
    if (result != kAuSuccess)
        return result;
    bank = AuNew<CAuLoadedBank>(bankId, nullptr, kAuNoPool);
    if (!bank)
    {
        AU::MemoryMgr::Free(AuDefaultPool(), block);
        return kAuInsufficientMemory;
    }
    // Held by preparations only: no load reference.
    bank->refCount.store(0, std::memory_order_release);
    bank->prepareCount.store(1, std::memory_order_release);
    bank->prepareBankCount = counts;
    // From here the record owns the file block: the failure path below and ReleasePreparation free
    // it through fileBlock.
    bank->fileBlock = block;
    bank->fileSize = size;
    m_structureOnly = true;
    result = LoadChunks(bank, block, size);
    // Cleared whether the walk succeeded or not, or the next load request would leave its media
    // alone too.
    m_structureOnly = false;
    if (result == kAuSuccess && everything)
        result = PrepareBankMedia(bank);
    if (result != kAuSuccess)
    {
        // The record is not in the table yet, so it is torn down without the table lock.
        // PrepareBankMedia has already undone its own copies.
        ReleaseItems(bank);
        AU::MemoryMgr::Free(AuDefaultPool(), bank->fileBlock);
        AuDelete(bank);
        return result;
    }
    CCriticalSectionScope hold(AuBankTableLock());
    Insert(bank);
    return kAuSuccess;
}

void CAuBankManager::ReleasePreparation(CAuLoadedBank* bank, bool force)
{
    {
        CCriticalSectionScope hold(AuBankTableLock());
        // fetch_sub yields the old count: 2 means one preparation is left and the call returns, 1
        // means this was the last. force drops them all and goes straight on.
        if (force)
            bank->prepareCount.store(0, std::memory_order_release);
        else if (bank->prepareCount.fetch_sub(1, std::memory_order_acq_rel) > 1)
            return;
        // The media were copied once however many preparations there were, so they are given back
        // once, when the last one goes.
        if (bank->bankFlags & kAuBankMediaPrepared)
        {
            bank->bankFlags &= static_cast<u8>(~kAuBankMediaPrepared);
            for (u32 i = 0; i < bank->indexCount; ++i)
            {
                const AuMediaIndexEntry entry = bank->IndexEntry(i);
                if (entry.mediaId != 0 && entry.size != 0)
                    m_media.UnprepareMedia(entry.mediaId);
            }
        }
        if (bank->bankFlags & kAuBankLoaded)
            return;
        Remove(bank);
    }
    // The record can no longer be found in the table, so its objects and memory go outside the
    // table lock; ReleaseItems takes the global lock itself.
    ReleaseItems(bank);
    if (bank->fileBlock)
        AU::MemoryMgr::Free(AuDefaultPool(), bank->fileBlock);
    AuDelete(bank);
}

// Gives back counted preparations only. With prepareCount 2 and prepareBankCount 1, a first call
// leaves 1 and 0, a second does nothing, and ReleaseBankPreparation then takes the last one.
AuResult CAuBankManager::UnprepareBank(u32 bankId)
{
    CAuLoadedBank* bank = nullptr;
    {
        CCriticalSectionScope hold(AuBankTableLock());
        bank = FindBank(bankId, nullptr);
        if (!bank || bank->prepareBankCount == 0)
            return kAuSuccess;
        --bank->prepareBankCount;
    }
    ReleasePreparation(bank, false);
    return kAuSuccess;
}

void CAuBankManager::ReleaseBankPreparation(u32 bankId)
{
    CAuLoadedBank* bank = nullptr;
    {
        CCriticalSectionScope hold(AuBankTableLock());
        bank = FindBank(bankId, nullptr);
        if (!bank)
            return;
    }
    ReleasePreparation(bank, false);
}

bool CAuBankManager::IsBankPrepared(u32 bankId)
{
    CCriticalSectionScope hold(AuBankTableLock());
    return FindBank(bankId, nullptr) != nullptr;
}

u32 CAuBankManager::BankPreparations(u32 bankId)
{
    CCriticalSectionScope hold(AuBankTableLock());
    const CAuLoadedBank* bank = FindBank(bankId, nullptr);
    return bank && !(bank->bankFlags & kAuBankLoaded) ? bank->prepareBankCount : 0;
}

AuResult CAuBankManager::ClearBanks()
{
    CAuArray<CAuLoadedBank*> loaded{8};
    {
        CCriticalSectionScope hold(AuBankTableLock());
        for (CAuLoadedBank* head : m_banks)
            for (CAuLoadedBank* bank = head; bank; bank = bank->next)
                if (bank->bankFlags & kAuBankLoaded)
                    if (CAuLoadedBank** slot = loaded.AddLast())
                        *slot = bank;
        // A separate pass, because Remove takes banks out of the chains that the loop above walks.
        for (CAuLoadedBank* bank : loaded)
            Remove(bank);
    }
    // Done outside the table lock, which the threaded UnloadBankObjects takes for itself. The null
    // callbacks leave the clear request's own callback as the one report.
    for (u32 i = loaded.Count(); i-- > 0;)
        UnloadBankObjects(loaded[i], nullptr, nullptr);
    loaded.Term();
    return kAuSuccess;
}

AuResult AuQueueBankPreparation(bool prepare, u32 bankId, bool everything, AuBankCallback callback, void* cookie)
{
    if (!g_auBankManager)
        return kAuFail;
    // Zeroed, so memory is null and count is 0: this request owns no id array that would have to
    // be freed with it.
    AuBankRequest request{};
    request.type = prepare ? kAuBankRequestPrepareBank : kAuBankRequestUnprepareBank;
    request.callback = callback;
    request.cookie = cookie;
    request.bankId = bankId;
    request.pool = kAuNoPool;
    request.everything = everything ? 1 : 0;
    return g_auBankManager->QueueRequest(request);
}

AuResult AuQueueClearBanks(AuBankCallback callback, void* cookie)
{
    if (!g_auBankManager)
        return kAuFail;
    AuBankRequest request{};
    request.type = kAuBankRequestClearBanks;
    request.callback = callback;
    request.cookie = cookie;
    request.pool = kAuNoPool;
    return g_auBankManager->QueueRequest(request);
}
} // namespace NZyrEngine
