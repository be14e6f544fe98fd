#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/banks/bank_callback_registry.h"
#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/banks/loaded_bank.h"
#include "engine/soundengine/banks/media_table.h"
#include "engine/soundengine/core/global_managers.h"
#include "os/sync.h"

#include <atomic>

namespace NZyrEngine
{
constexpr AuResult kAuBankNotLoaded = 54;
constexpr AuResult kAuBankAlreadyLoaded = 69;

// Request types and sources of bank requests.
constexpr u32 kAuBankRequestLoad = 0;
constexpr u32 kAuBankRequestUnload = 1;
constexpr u32 kAuBankRequestPrepareEvents = 2;
constexpr u32 kAuBankRequestUnprepareEvents = 3;
constexpr u32 kAuBankRequestGameSyncs = 4;
constexpr u32 kAuBankRequestUnprepareAllEvents = 5;
constexpr u32 kAuBankRequestPrepareBank = 6;
constexpr u32 kAuBankRequestUnprepareBank = 7;
constexpr u32 kAuBankRequestClearBanks = 8;
constexpr u32 kAuBankSourceFileById = 0;
constexpr u32 kAuBankSourceMemory = 2;

// One bank request, copied into the queue by value.
struct AuBankRequest
{
    u32 type;
    AuBankCallback callback;
    void* cookie;
    u32 source;
    u32 bankId;
    AuPoolId pool;
    const void* memory;
    u32 size;
    // Event and game-sync preparation: how many ids; one is in bankId, more in an array at memory that the
    // request owns.
    u32 count;
    // Game-sync preparation: the group, its kind (1 state group, else switch group), prepare (1) or release (0).
    u32 group;
    u8 syncKind;
    u8 prepare;
    // Bank preparation: 1 the structure and the media, 0 the structure only.
    u8 everything = 0;
};

// The lock of the loaded-bank table and of every reference-count decision of a bank record.
CCriticalSection& AuBankTableLock();

// Executes bank requests one at a time, in order, on the caller's thread (this class) or on the "AU::BankManager"
// thread (CAuBankManagerThreaded). It keeps the loaded banks by {bank id, memory}, the bank names and the media
// table, and reports each request's outcome through its callback, delivered only while the cookie is registered.
// A load walks the bank's chunks through the reader; whatever a failed load built is undone before its callback.
class CAuBankManager
{
public:
    static constexpr u32 kBucketCount = 193;

    CAuBankManager() = default;
    virtual ~CAuBankManager() = default;
    CAuBankManager(const CAuBankManager&) = delete;
    CAuBankManager& operator=(const CAuBankManager&) = delete;

    virtual AuResult Init();
    // Stops the bank thread (nothing without one).
    virtual void StopThread() {}
    // Drops every bank without callbacks and frees the tables.
    virtual void Term();
    // Queues (or, without the thread, executes) a request: 1, or 52 / 2 when it could not be queued (no callback).
    virtual AuResult QueueRequest(const AuBankRequest& request);
    // Hands an unloading bank to the audio thread; without the thread, waits for the audio thread's half.
    virtual AuResult UnloadBankObjects(CAuLoadedBank* bank, AuBankCallback callback, void* cookie);

    // Runs one request (on the bank thread, or on the caller's without it).
    void Execute(const AuBankRequest& request);
    // The audio thread's half of an unload (message 24): stops what plays from the bank and releases the record.
    void FinishUnload(CAuLoadedBank* bank);
    // Calls a request's callback through the registry.
    void Notify(AuBankCallback callback, u32 bankId, const void* memory, AuResult result, AuPoolId pool,
                void* cookie)
    {
        m_callbacks.Notify(callback, bankId, memory, result, pool, cookie);
    }

    // The loaded bank of a key (not referenced), or null; the caller holds the bank-table lock.
    CAuLoadedBank* FindBank(u32 bankId, const void* memory);
    // Loaded banks.
    u32 BankCount() const { return m_bankCount; }
    // The file name of a bank id from the bank names read ("name.bnk"), or null.
    const char* BankName(u32 bankId) const;
    u32 BankNameCount() const { return m_nameCount; }
    CAuMediaTable& Media() { return m_media; }
    // The feedback flag of the last bank header read.
    u16 FeedbackFlag() const { return m_feedback; }
    AuResult LastResult() const { return m_lastResult; }
    // The thread executing requests (0 without one).
    u64 ThreadId() const { return m_threadId.load(std::memory_order_acquire); }

    // Gives back every event preparation (termination, and the unprepare-all request).
    void UnprepareAllEvents();
    // One more preparation of a bank by id (read from its file through the stream manager when no preparation holds
    // it): its structure, and with everything its media copied into the media pool. 1; 66 or 2 when the file can't
    // be opened or read; 7 and the other load failures; 52 for media without a media pool. A failure keeps nothing
    // of this preparation.
    AuResult PrepareBank(u32 bankId, bool everything) { return PrepareBankFor(bankId, everything, true); }
    // PrepareBank for a caller that counts its own preparations (counted: one of the bank's prepare-bank count,
    // which UnprepareBank gives back; else only the record's prepare count, which ReleaseBankPreparation gives back).
    AuResult PrepareBankFor(u32 bankId, bool everything, bool counted);
    // Gives back one preparation that PrepareBankFor took uncounted. Nothing for a bank no preparation holds.
    void ReleaseBankPreparation(u32 bankId);
    // Whether a preparation holds the bank (its record of no memory exists).
    bool IsBankPrepared(u32 bankId);
    // One preparation of a bank by id less; the last lets its structure and prepared media go. 1 (also for a bank
    // not prepared).
    AuResult UnprepareBank(u32 bankId);
    // Unloads every bank a load request loaded, newest first; banks held only by preparations stay. 1.
    AuResult ClearBanks();
    // Preparations of the bank prepared by id (0 when none holds it).
    u32 BankPreparations(u32 bankId);

protected:
    AuResult Load(const AuBankRequest& request);
    // Event preparation requests: run, free the request's ids and notify.
    void ExecutePreparation(const AuBankRequest& request);
    AuResult PrepareEvents(const AuBankRequest& request);
    AuResult UnprepareEvents(const AuBankRequest& request);
    AuResult PrepareGameSyncs(const AuBankRequest& request);
    AuResult Unload(const AuBankRequest& request);
    AuResult LoadChunks(CAuLoadedBank* bank, const void* memory, u32 size);
    AuResult ReadMediaIndex(CAuLoadedBank* bank, u32 size);
    AuResult ReadData(CAuLoadedBank* bank, u32 size);
    AuResult ReadNames(u32 size);
    // The engine-settings chunks: global settings, environment curves, platform.
    AuResult ReadSettingsChunk(u32 tag, u32 size);
    AuResult ReadHierarchy(CAuLoadedBank* bank, u32 size);
    void Insert(CAuLoadedBank* bank);
    // Reads the file of a bank id whole into the default pool: 1, else the open or read failure.
    static AuResult ReadBankFile(u32 bankId, u8** block, u32* size);
    // Copies the media of a prepared bank into the media pool (flag kAuBankMediaPrepared): 1, or the first
    // failure (the copies made undone).
    AuResult PrepareBankMedia(CAuLoadedBank* bank);
    // Gives one preparation of a bank back (force: all of them); the last frees it unless a load holds it.
    void ReleasePreparation(CAuLoadedBank* bank, bool force);
    void Remove(CAuLoadedBank* bank);
    // Drops the references the bank holds on its objects, at most 255 per hold of the global lock.
    static void ReleaseItems(CAuLoadedBank* bank);
    bool OnBankThread() const;

    CAuBankReader m_reader;
    CAuMediaTable m_media;
    CAuLoadedBank* m_banks[kBucketCount] = {};
    u32 m_bankCount = 0;
    struct SName
    {
        SName* next;
        u32 bankId;
        char* name;
    };
    SName* m_names[kBucketCount] = {};
    u32 m_nameCount = 0;
    u16 m_feedback = 0;
    bool m_structureOnly = false; // the chunk loop leaves the media alone (a bank prepared by id)
    AuResult m_lastResult = kAuSuccess;
    CAuBankCallbackRegistry m_callbacks;
    std::atomic<u64> m_threadId{0};
};

// The variant with its own thread: requests are queued (ten nodes kept ready, more allocated as needed) and run
// on "AU::BankManager"; an unload returns once the bank is handed to the audio thread.
class CAuBankManagerThreaded final : public CAuBankManager
{
public:
    AuResult Init() override;
    void StopThread() override;
    void Term() override;
    AuResult QueueRequest(const AuBankRequest& request) override;
    AuResult UnloadBankObjects(CAuLoadedBank* bank, AuBankCallback callback, void* cookie) override;
    // Requests waiting in the queue.
    u32 QueuedCount();
    // Whether StopThread has asked the thread to end.
    bool StopRequested() const { return m_stop.load(std::memory_order_acquire); }

private:
    struct SNode
    {
        SNode* next;
        AuBankRequest request;
    };
    static u32 Body(void* parameter);
    bool Pop(AuBankRequest* request);
    void FreeNode(SNode* node);
    static constexpr u32 kPreallocated = 10;

    CCriticalSection m_queueLock;
    SNode* m_head = nullptr;
    SNode* m_tail = nullptr;
    SNode* m_free = nullptr;
    SNode* m_block = nullptr;
    u32 m_queued = 0;
    SysEventHandle m_wake = nullptr;
    std::atomic<bool> m_stop{false};
    u64 m_thread = 0;
};

// Queues the preparation (or unpreparation) of count events, in order: the callback gets the single id (0 for
// several) and 1, 15 for an event that is not loaded (a prepare then leaves none of them prepared), or the first
// failure of preparing their data (52 for media copies without a media pool). 31 for no ids; else as QueueRequest.
AuResult AuQueueEventPreparation(bool prepare, const u32* ids, u32 count, AuBankCallback callback, void* cookie);
// Queues the preparation (or release) of count values of a state group (kind 1) or switch group: the nodes that
// follow the group prepare or release their data for those values. The callback gets 1 or the first failure (a
// prepare then releases the values it did).
AuResult AuQueueGameSyncPreparation(bool prepare, u8 kind, u32 group, const u32* ids, u32 count,
                                    AuBankCallback callback, void* cookie);
// Queues giving back every event preparation; the callback gets 1.
AuResult AuQueueUnprepareAllEvents(AuBankCallback callback, void* cookie);
// Queues the preparation (prepare, everything: with its media) or one unpreparation of the bank of an id, read
// from its file: the callback gets the bank id and PrepareBank's or UnprepareBank's result.
AuResult AuQueueBankPreparation(bool prepare, u32 bankId, bool everything, AuBankCallback callback, void* cookie);
// Queues unloading every bank loaded by a load request (prepared banks stay); the callback gets 1.
AuResult AuQueueClearBanks(AuBankCallback callback, void* cookie);

// Makes the bank manager the settings ask for into g_auBankManager and initialises it.
AuResult AuCreateBankManager(bool withThread);
} // namespace NZyrEngine
