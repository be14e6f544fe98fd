/*
 * Loads sound banks from memory, keeps them in a hash table keyed by id and memory address, and
 * unloads them. QueueRequest registers the callback's cookie and Execute runs the request at once
 * on the calling thread, one at a time under ExecuteLock. A load parses the bank chunk by chunk
 * through the shared reader and enters it in the table once all of it has succeeded. An unload
 * takes the bank out of the table first, releases its items and then waits for the audio side.
 * AuBankTableLock guards the table, AuGlobalLock the release of items.
 */
#include "engine/soundengine/banks/bank_manager.h"

#include "engine/soundengine/banks/settings_chunks.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/hierarchy/hierarchy_reader.h"
#include "os/thread.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kTagHeader = 0x44484B42;
constexpr u32 kTagMediaIndex = 0x58444944;
constexpr u32 kTagData = 0x41544144;
constexpr u32 kTagHierarchy = 0x43524948;
constexpr u32 kTagNames = 0x44495453;
constexpr u32 kTagSettings = 0x474D5453;    // "STMG"
constexpr u32 kTagEnvironment = 0x53564E45; // "ENVS"
constexpr u32 kTagPlatform = 0x54414C50;    // "PLAT"
constexpr u32 kBankVersion = 113;
constexpr u32 kHeaderFields = 20;
constexpr u32 kReleaseBatch = 255;

u32 LoadU32(const u8* p) { return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24); }

// The address is cut to its low 32 bits and the sum may wrap, which does no harm to a bucket
// number. A bank with null memory lands in bucket bankId % kBucketCount.
u32 BankBucket(u32 bankId, const void* memory)
{
    return (bankId + static_cast<u32>(reinterpret_cast<uintptr_t>(memory))) % CAuBankManager::kBucketCount;
}

// Serialises requests run on callers' threads: the reader reads one bank at a time.
CCriticalSection& ExecuteLock()
{
    static CCriticalSection lock;
    return lock;
}

// A waiter's record for an unload that must wait for the audio thread.
struct SSyncWait
{
    AuResult result;
    SysEventHandle event;
};

// Serves as the unload callback for a waiting UnloadBankObjects. The result is stored before the
// event is set, because the waiter reads it as soon as it wakes.
void SyncCallback(u32, const void*, AuResult result, AuPoolId, void* cookie)
{
    auto* wait = static_cast<SSyncWait*>(cookie);
    wait->result = result;
    CSysEvent::Set(&wait->event);
}
} // namespace

CCriticalSection& AuBankTableLock()
{
    static CCriticalSection lock;
    return lock;
}

AuResult CAuBankManager::Init()
{
    const AuResult result = m_reader.Init();
    if (result != kAuSuccess)
        return result;
    return m_callbacks.Init();
}

bool CAuBankManager::OnBankThread() const { return ThreadId() != 0 && ThreadId() == CSysThread::GetCurrentId(); }

AuResult CAuBankManager::QueueRequest(const AuBankRequest& request)
{
    if (request.callback)
    {
        // The cookie must be registered before the request runs, since a callback without a
        // registration is dropped. Success from this method means the request was run, not that it
        // worked: its own result is in m_lastResult and goes to the callback.
        const AuResult result = m_callbacks.Register(request.cookie);
        if (result != kAuSuccess)
            return result;
    }
    Execute(request);
    return kAuSuccess;
}

void CAuBankManager::Execute(const AuBankRequest& request)
{
    CCriticalSectionScope hold(ExecuteLock());
    if (request.type == kAuBankRequestLoad)
        m_lastResult = Load(request);
    else if (request.type == kAuBankRequestUnload)
        m_lastResult = Unload(request);
    else if (request.type == kAuBankRequestPrepareEvents || request.type == kAuBankRequestUnprepareEvents ||
             request.type == kAuBankRequestUnprepareAllEvents || request.type == kAuBankRequestGameSyncs)
        ExecutePreparation(request);
    else if (request.type == kAuBankRequestPrepareBank || request.type == kAuBankRequestUnprepareBank ||
             request.type == kAuBankRequestClearBanks)
    {
        AuResult result = kAuSuccess;
        if (request.type == kAuBankRequestPrepareBank)
            result = PrepareBank(request.bankId, request.everything != 0);
        else if (request.type == kAuBankRequestUnprepareBank)
            result = UnprepareBank(request.bankId);
        else
            result = ClearBanks();
        m_lastResult = result;
        Notify(request.callback, request.type == kAuBankRequestClearBanks ? 0 : request.bankId, nullptr, result,
               kAuNoPool, request.cookie);
    }
}

// Id and address must both match, so the same bank loaded from two addresses counts as two. Load
// and Unload call this under AuBankTableLock.
CAuLoadedBank* CAuBankManager::FindBank(u32 bankId, const void* memory)
{
    for (CAuLoadedBank* bank = m_banks[BankBucket(bankId, memory)]; bank; bank = bank->next)
        if (bank->bankId == bankId && bank->memory == memory)
            return bank;
    return nullptr;
}

void CAuBankManager::Insert(CAuLoadedBank* bank)
{
    if (FindBank(bank->bankId, bank->memory))
        return;
    CAuLoadedBank*& head = m_banks[BankBucket(bank->bankId, bank->memory)];
    bank->next = head;
    head = bank;
    ++m_bankCount;
}

void CAuBankManager::Remove(CAuLoadedBank* bank)
{
    // link points at the pointer that leads to the bank, so the head and a later node are unlinked
    // alike. The bucket is worked out again from id and address, which must not change while the
    // bank is in the table.
    for (CAuLoadedBank** link = &m_banks[BankBucket(bank->bankId, bank->memory)]; *link; link = &(*link)->next)
    {
        if (*link == bank)
        {
            *link = bank->next;
            bank->next = nullptr;
            --m_bankCount;
            return;
        }
    }
}

void CAuBankManager::ReleaseItems(CAuLoadedBank* bank)
{
    // Newest first: items that depend on others (events on their actions, children on their parents) go before what
    // they hold, and an item that leaves its index table is then usually the head of its bucket (items join at the
    // head), so the unlink needs no walk down the bucket.
    u32 left = bank->items.Count();
    // The lock is dropped after each batch so that other threads get a turn: 600 items take three
    // holds, of 255, 255 and 90.
    while (left > 0)
    {
        CCriticalSectionScope hold(AuGlobalLock());
        for (u32 n = 0; n < kReleaseBatch && left > 0; ++n)
            static_cast<CAuIndexable*>(bank->items[--left])->Release();
    }
    bank->items.Term();
}

AuResult CAuBankManager::Load(const AuBankRequest& request)
{
    bool loaded = false;
    {
        CCriticalSectionScope hold(AuBankTableLock());
        const CAuLoadedBank* existing = FindBank(request.bankId, request.memory);
        loaded = existing && (existing->bankFlags & kAuBankLoaded);
    }
    // Callbacks never run under a lock of the manager.
    if (loaded)
    {
        Notify(request.callback, request.bankId, request.memory, kAuBankAlreadyLoaded, request.pool, request.cookie);
        return kAuBankAlreadyLoaded;
    }
    AuResult result = kAuInsufficientMemory;
    if (auto* bank = AuNew<CAuLoadedBank>(request.bankId, request.memory, request.pool))
    {
        result = LoadChunks(bank, request.memory, request.size);
        if (result == kAuSuccess)
        {
            // The bank is marked loaded before it enters the table, so a lookup cannot find this
            // load half done. A failed load never reaches the table and just gives back its items
            // and its record.
            bank->bankFlags |= kAuBankLoaded;
            CCriticalSectionScope hold(AuBankTableLock());
            Insert(bank);
        }
        else
        {
            ReleaseItems(bank);
            bank->Release(true);
        }
    }
    Notify(request.callback, request.bankId, request.memory, result, request.pool, request.cookie);
    return result;
}

AuResult CAuBankManager::Unload(const AuBankRequest& request)
{
    const void* memory = request.source == kAuBankSourceMemory ? request.memory : nullptr;
    CAuLoadedBank* bank = nullptr;
    // Three outcomes: no bank under this key is kAuBankNotLoaded, one that is present but not
    // marked loaded is kAuFail, and a loaded one leaves the table here, so that no later lookup
    // finds it while it is being torn down.
    AuResult result = kAuBankNotLoaded;
    {
        CCriticalSectionScope hold(AuBankTableLock());
        bank = FindBank(request.bankId, memory);
        if (bank && (bank->bankFlags & kAuBankLoaded))
            Remove(bank);
        else if (bank)
            result = kAuFail;
    }
    if (bank && (bank->bankFlags & kAuBankLoaded))
        return UnloadBankObjects(bank, request.callback, request.cookie);
    Notify(request.callback, request.bankId, memory, result, kAuNoPool, request.cookie);
    return result;
}

AuResult CAuBankManager::UnloadBankObjects(CAuLoadedBank* bank, AuBankCallback callback, void* cookie)
{
    // Copied now, because the bank may be gone by the time the caller is notified.
    const u32 bankId = bank->bankId;
    const void* memory = bank->memory;
    ReleaseItems(bank);
    // The record lives on this stack frame, so once the message is posted the function must not
    // return before SyncCallback has signalled. Its address doubles as the cookie, registered so
    // that the callback is let through.
    SSyncWait wait{kAuFail, nullptr};
    AuResult result = kAuFail;
    if (CSysEvent::Create(&wait.event, false, false) && m_callbacks.Register(&wait) == kAuSuccess)
    {
        {
            CCriticalSectionScope hold(AuBankTableLock());
            // Flag, callback and cookie are set before the message is posted, so the audio side
            // finds them when it takes the bank.
            bank->stateFlags |= kAuBankUnloading;
            bank->unloadCallback = &SyncCallback;
            bank->unloadCookie = &wait;
        }
        auto* message = static_cast<AuMsgPointer*>(g_auAudioManager->ReserveMessage(kAuMsgUnloadBank, sizeof(AuMsgPointer)));
        message->pointer = bank;
        g_auAudioManager->FinishMessage();
        // Without an audio thread nobody else would drain the queue: this thread does, up to the unload.
        g_auAudioManager->RenderAudio(AuEngine().settings.audioThread == 0);
        CSysEvent::Wait(&wait.event);
        result = wait.result;
    }
    else
    {
        // The audio thread cannot be waited for: the bank goes without its half.
        bank->stateFlags |= kAuBankUnloading;
        bank->Release(true);
        result = kAuSuccess;
    }
    CSysEvent::Close(&wait.event);
    // The caller hears of the unload once, with its outcome.
    Notify(callback, bankId, memory, result, kAuNoPool, cookie);
    return result;
}

void CAuBankManager::FinishUnload(CAuLoadedBank* bank)
{
    // Nothing plays from banks yet: the record goes at once, unless a source still holds its data.
    bank->Release(false);
}

AuResult CAuBankManager::LoadChunks(CAuLoadedBank* bank, const void* memory, u32 size)
{
    m_reader.Reset();
    m_reader.SetMemory(memory, size);
    AuResult result = kAuSuccess;
    u8 header[8];
    u32 got = 0;
    m_reader.Read(header, 8, &got);
    if (got != 8 || LoadU32(header) != kTagHeader)
        result = kAuInvalidFile;
    u8 fields[kHeaderFields];
    const u32 headerSize = LoadU32(header + 4);
    // fields receives bank bytes 8 to 27. A longer header is accepted and its surplus skipped: a
    // size of 32 reads 20 bytes and skips 12. A shorter one is refused first, so the subtraction
    // below cannot wrap.
    if (result == kAuSuccess && (headerSize < kHeaderFields || m_reader.ReadExact(fields, kHeaderFields) != kAuSuccess))
        result = kAuBankReadError;
    if (result == kAuSuccess && m_reader.Skip(headerSize - kHeaderFields) != headerSize - kHeaderFields)
        result = kAuBankReadError;
    if (result == kAuSuccess)
    {
        // Bytes 20 and 21 of the bank; ReadHierarchy passes on whether they are nonzero.
        m_feedback = static_cast<u16>(fields[12] | (fields[13] << 8));
        if (LoadU32(fields) != kBankVersion)
            result = kAuWrongBankVersion;
    }
    while (result == kAuSuccess)
    {
        m_reader.Read(header, 8, &got);
        // Nothing left at a chunk boundary is the normal end; one to seven bytes is a cut-off
        // header.
        if (got == 0)
            break;
        if (got != 8)
        {
            result = kAuInvalidFile;
            break;
        }
        const u32 tag = LoadU32(header);
        const u32 chunkSize = LoadU32(header + 4);
        // Checked against what is left before a chunk reader runs, so a chunk size cannot reach
        // past the end of the bank.
        if (chunkSize > m_reader.Remaining())
        {
            result = kAuInvalidFile;
            break;
        }
        switch (tag)
        {
        case kTagMediaIndex:
            result = ReadMediaIndex(bank, chunkSize);
            break;
        case kTagData:
            result = ReadData(bank, chunkSize);
            break;
        case kTagHierarchy:
            result = ReadHierarchy(bank, chunkSize);
            break;
        case kTagNames:
            result = ReadNames(chunkSize);
            break;
        case kTagSettings:
        case kTagEnvironment:
        case kTagPlatform:
            result = ReadSettingsChunk(tag, chunkSize);
            break;
        default:
            m_reader.Skip(chunkSize);
            break;
        }
    }
    m_reader.Close();
    return result;
}

AuResult CAuBankManager::ReadMediaIndex(CAuLoadedBank* bank, u32 size)
{
    const u8* index = m_reader.ReadInPlace(size);
    if (!index)
        return kAuInvalidFile;
    if (m_structureOnly && !bank->mediaIndex)
    {
        // A prepared bank keeps where its media lie; its preparation copies them when asked.
        bank->mediaIndex = index;
        bank->indexCount = size / sizeof(AuMediaIndexEntry);
        return kAuSuccess;
    }
    if (bank->mediaDone)
        return kAuSuccess;
    // The first index wins; a later one is read past and ignored. The count rounds down, so a
    // partial last entry is left out.
    if (!bank->mediaIndex)
    {
        bank->mediaIndex = index;
        bank->indexCount = size / sizeof(AuMediaIndexEntry);
    }
    return kAuSuccess;
}

AuResult CAuBankManager::ReadData(CAuLoadedBank* bank, u32 size)
{
    // Read even when the data is not wanted, because this moves the reader on to the next chunk.
    const u8* data = m_reader.ReadInPlace(size);
    if (!data)
        return kAuInvalidFile;
    if (size == 0 || bank->mediaDone)
        return kAuSuccess;
    bank->dataInPlace = data;
    bank->dataSize = size;
    if (m_structureOnly)
        return kAuSuccess;
    return m_media.RegisterBank(bank);
}

AuResult CAuBankManager::ReadSettingsChunk(u32 tag, u32 size)
{
    const u8* payload = m_reader.ReadInPlace(size);
    if (!payload)
        return tag == kTagPlatform ? kAuFail : kAuInvalidFile;
    if (tag == kTagSettings)
        return AuReadGlobalSettings(payload, size);
    if (tag == kTagEnvironment)
        return AuReadEnvironmentCurves(payload, size);
    return AuReadPlatform(payload, size);
}

AuResult CAuBankManager::ReadNames(u32 size)
{
    const u8* payload = m_reader.ReadInPlace(size);
    if (!payload)
        return kAuInvalidFile;
    // The whole chunk is checked before a name is kept.
    for (u32 pass = 0; pass < 2; ++pass)
    {
        CAuItemCursor cursor(payload, size);
        while (cursor.Left() > 0 && !cursor.Failed())
        {
            cursor.U32();
            const u32 count = cursor.U32();
            // An entry takes at least 5 bytes, a four-byte id and a one-byte length, so an
            // impossible count ends the pass before the loop starts.
            if (!cursor.Fits(count, 5))
                break;
            for (u32 i = 0; i < count && !cursor.Failed(); ++i)
            {
                const u32 bankId = cursor.U32();
                const u8 length = cursor.U8();
                const u8* name = cursor.Bytes(length);
                // The first pass goes no further and just tests that the bytes can be read. In the
                // second, a bank id that already has a name keeps it.
                if (pass == 0 || !name || BankName(bankId))
                    continue;
                auto* node = AuNew<SName>();
                // Room for ".bnk" and its terminator: a 4-byte name takes 9 bytes.
                char* text = static_cast<char*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u32{length} + 5));
                if (!node || !text)
                {
                    AuDelete(node);
                    AU::MemoryMgr::Free(AuDefaultPool(), text);
                    return kAuInsufficientMemory;
                }
                std::memcpy(text, name, length);
                std::memcpy(text + length, ".bnk", 5);
                *node = SName{m_names[bankId % kBucketCount], bankId, text};
                m_names[bankId % kBucketCount] = node;
                ++m_nameCount;
            }
        }
        if (cursor.Failed())
            return kAuInvalidFile;
    }
    return kAuSuccess;
}

AuResult CAuBankManager::ReadHierarchy(CAuLoadedBank* bank, u32 size)
{
    const u8* payload = m_reader.ReadInPlace(size);
    if (!payload)
        return kAuInvalidFile;
    return AuReadHierarchy(bank, payload, size, m_feedback != 0);
}

// The text belongs to the table and is freed in Term; null means the id has no name.
const char* CAuBankManager::BankName(u32 bankId) const
{
    for (const SName* node = m_names[bankId % kBucketCount]; node; node = node->next)
        if (node->bankId == bankId)
            return node->name;
    return nullptr;
}

void CAuBankManager::Term()
{
    UnprepareAllEvents();
    // Banks held by preparations give all of them back.
    for (;;)
    {
        // Each round picks one bank under the lock and releases it outside, then scans afresh,
        // since the chains may have changed.
        CAuLoadedBank* prepared = nullptr;
        {
            CCriticalSectionScope hold(AuBankTableLock());
            for (CAuLoadedBank* head : m_banks)
                for (CAuLoadedBank* bank = head; bank && !prepared; bank = bank->next)
                    if (bank->prepareBankCount > 0 && !bank->memory && !(bank->bankFlags & kAuBankLoaded))
                        prepared = bank;
        }
        if (!prepared)
            break;
        // With the count at zero the bank no longer matches the scan, so the loop cannot pick it
        // again.
        prepared->prepareBankCount = 0;
        ReleasePreparation(prepared, true);
    }
    for (;;)
    {
        // The remaining banks go one by one, taken out under the table lock and released outside
        // it, so that lock is not held while ReleaseItems takes AuGlobalLock. No audio message is
        // sent here, unlike in UnloadBankObjects.
        CAuLoadedBank* bank = nullptr;
        {
            CCriticalSectionScope hold(AuBankTableLock());
            for (CAuLoadedBank* head : m_banks)
                if (head && !bank)
                    bank = head;
            if (bank)
                Remove(bank);
        }
        if (!bank)
            break;
        ReleaseItems(bank);
        bank->Release(true);
    }
    m_media.Term();
    for (SName*& head : m_names)
    {
        while (head)
        {
            SName* node = head;
            head = node->next;
            AU::MemoryMgr::Free(AuDefaultPool(), node->name);
            AuDelete(node);
        }
    }
    m_nameCount = 0;
    m_reader.Term();
    m_callbacks.Term();
}

AuResult AuCreateBankManager(bool withThread)
{
    // An existing manager is kept whichever kind withThread asks for, and Init runs on it again.
    if (!g_auBankManager)
    {
        if (withThread)
            g_auBankManager = AuNew<CAuBankManagerThreaded>();
        else
            g_auBankManager = AuNew<CAuBankManager>();
        if (!g_auBankManager)
            return kAuInsufficientMemory;
    }
    return g_auBankManager->Init();
}
} // namespace NZyrEngine
