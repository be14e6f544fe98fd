#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/streaming/au_lock.h"
#include "engine/soundengine/streaming/stream_types.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace NZyrEngine
{
class CAuIODevice;
class CAuStreamTask;
struct AuMemoryView;
struct AuLowLevelTransfer;

// A manual-reset event a client blocks on.
class CAuWaitEvent
{
public:
    // Sets the event, waking a waiter (a setter that finds none asleep takes no lock).
    void Set();
    // Sets the event without waking anyone: whether a waiter sleeps (or is about to) and must be woken by
    // WakeSleepers. Lets a setter decide under its own lock and wake after letting go of it: a waiter that starts
    // waiting after this sees the event set and does not sleep, so only those counted here need the wake.
    bool Post();
    // Wakes the waiters a Post found.
    void WakeSleepers();
    // Waiters asleep or about to sleep (for checks).
    u32 Sleepers() const { return m_sleepers.load(); }
    void Reset();
    // Blocks until set (spinning up to kSpinMicroseconds before sleeping).
    void Wait();
    // The same for at most limit: whether the event was set.
    bool WaitFor(std::chrono::microseconds limit);

    static constexpr u32 kSpinMicroseconds = 20;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_set{false};
    // Waiters asleep or about to sleep (changed under the mutex): a transfer's end that finds none (the client has
    // not run dry) sets the event without the mutex.
    std::atomic<u32> m_sleepers{0};
};

// States of a stream transfer.
enum class EAuTransferState : u8
{
    InFlight = 0,
    Completed = 1,  // a buffer
    Cancelled = 2,  // its data will be dropped when its I/O ends
    OutOfOrder = 3, // completed, waiting for older transfers of its stream
};

// One transfer of a stream and, once completed, an automatic stream's buffer: the file range it covers and where
// its data go (a view of I/O memory for automatic streams, the caller's buffer for standard ones).
struct AuStreamTransfer
{
    AuStreamTransfer* next;       // the stream's in-flight or buffer list
    AuMemoryView* view;           // automatic streams
    u32 offset;                   // of the data in the view
    EAuTransferState state;
    AuStreamTransfer* chainNext;  // stream transfers served by one low-level transfer
    CAuStreamTask* owner;
    i64 position;                 // file position of the data
    u32 size;                     // bytes of data
    u8* buffer;                   // where the data go
    AuLowLevelTransfer* lowLevel; // the device's transfer serving it, while in flight
    u8 reachesEnd;
    u8 done; // its I/O has ended (a cancelled transfer stays in flight until then)
};

// Flag bits of a stream.
constexpr u8 kAuStreamAutomatic = 1 << 0;
constexpr u8 kAuStreamWrite = 1 << 1;
constexpr u8 kAuStreamEndOfFile = 1 << 2;
constexpr u8 kAuStreamToDestroy = 1 << 3;
constexpr u8 kAuStreamFileOpen = 1 << 4;
constexpr u8 kAuStreamSignalled = 1 << 5;
constexpr u8 kAuStreamPinning = 1 << 6;
constexpr u8 kAuStreamActive = 1 << 7;

// A deferred open the I/O thread performs before the stream's first transfer.
struct AuPendingOpen
{
    u32 fileId;
    wchar_t* name; // owned copy, or null for an open by id
    AuFileOpenFlags flags;
    u8 hasFlags;
    u32 openMode;
};

// What the standard and automatic streams share: the file, the device, the flags the I/O thread selects by, the
// lock over the stream's own fields and the event a waiting client blocks on. Streams live in the stream manager's
// pool; the I/O thread frees them once they are marked to be destroyed and have nothing in flight.
class CAuStreamTask
{
public:
    CAuStreamTask(CAuIODevice* device, AuStreamFileDesc* desc, u32 blockSize, u8 flags);
    virtual ~CAuStreamTask();
    CAuStreamTask(const CAuStreamTask&) = delete;
    CAuStreamTask& operator=(const CAuStreamTask&) = delete;

    // No transfer in flight.
    virtual bool CanBeDestroyed() = 0;
    // Puts the stream into error and wakes a waiting client.
    virtual void Kill() = 0;
    // The deferred open succeeded.
    virtual void OnFileOpened();
    // The next transfer to carry out, or null. *needsIO is false when the data came from the cache, or when the
    // transfer joined one in flight for another stream (*joinsFill: that one completes it, perhaps already).
    virtual AuStreamTransfer* PrepareTransfer(bool* needsIO, bool* joinsFill) = 0;
    // A transfer ended with result (1, or a failure; 53 = nothing was prepared).
    virtual void CompleteTransfer(AuStreamTransfer* transfer, AuResult result) = 0;
    // Milliseconds before the client needs data; 0 when late or starving.
    virtual f32 EffectiveDeadline(i64 now) = 0;

    u8 Flags() const { return m_flags.load(std::memory_order_acquire); }
    bool Has(u8 flag) const { return (Flags() & flag) != 0; }
    i8 Priority() const { return m_priority.load(std::memory_order_relaxed); }
    i64 LastActivity() const { return m_lastActivity.load(std::memory_order_relaxed); }
    CAuIODevice* Device() const { return m_device; }
    AuStreamFileDesc* Descriptor() const { return m_desc; }
    u32 BlockSize() const { return m_blockSize; }
    // Gives the descriptor back to the creator (a stream whose construction failed).
    void ForgetDescriptor() { m_desc = nullptr; }
    AuPendingOpen* TakePendingOpen();
    void SetPendingOpen(AuPendingOpen* open) { m_pendingOpen = open; }
    bool HasPendingOpen() const { return m_pendingOpen != nullptr; }
    // Sets the stream's name (copied; null clears it): 1, or 52.
    AuResult SetName(const wchar_t* name);
    const wchar_t* Name() const { return m_name; }
    CAuLock& Lock() { return m_lock; }
    // Whether the stream's last transfer found no memory at the device's memory epoch (nothing given back since):
    // the I/O thread passes it over until memory comes back.
    bool StarvedAt(u64 epoch) const { return m_starvedAt.load(std::memory_order_acquire) == epoch; }
    bool Starved() const { return m_starvedAt.load(std::memory_order_acquire) != 0; }

    CAuStreamTask* next = nullptr; // the device's list

protected:
    void SetFlag(u8 flag, bool on);
    // Updates the signalled bit and the device's counters (the stream's lock is held).
    void Signal(bool on);
    void Stamp();
    void SetPriorityValue(i8 priority) { m_priority.store(priority, std::memory_order_relaxed); }

    CAuWaitEvent m_event;
    AuPendingOpen* m_pendingOpen = nullptr;
    AuStreamFileDesc* m_desc;
    CAuLock m_lock;
    CAuIODevice* m_device;
    wchar_t* m_name = nullptr;
    u32 m_blockSize;
    // The device's memory epoch at which the last transfer found no memory, 0 when it found some (changed under the
    // stream's lock; read without it by the I/O thread's selection).
    std::atomic<u64> m_starvedAt{0};

private:
    std::atomic<i64> m_lastActivity{0};
    std::atomic<i8> m_priority{0};
    std::atomic<u8> m_flags;
};

// Frees a pending-open record.
void AuFreePendingOpen(AuPendingOpen* open);
} // namespace NZyrEngine
