#pragma once

#include "base/types.h"

#include <atomic>

namespace NZyrEngine
{
// Entry function of an OS thread: takes the creator's parameter, returns the exit code.
using ThreadEntryFn = u32 (*)(void* parameter);

// Stack size of threads created without one: 2 MiB.
constexpr u64 kDefaultThreadStackSize = 2097152;
// The id value that names no thread.
constexpr u64 kNoThreadId = ~0ull;
// Longest thread name that Linux keeps; longer names are cut.
constexpr u64 kMaxThreadNameLength = 15;

// Free functions over OS threads. A thread handle is the pthread handle as
// 64 bits (0 = none); a thread id is the kernel's thread id.
class CSysThread
{
public:
    // Starts a thread running entry(parameter) at once with stackSize bytes of stack (2 MiB for 0) and names it;
    // false with *outHandle 0 and *outThreadId kNoThreadId when the OS refuses.
    static bool CreateThread(u64* outHandle, u64* outThreadId, ThreadEntryFn entry, void* parameter, const char* name,
                             u64 stackSize);
    // Gives a thread of this process a name (cut to 15 characters) that debuggers and tools show.
    static void SetName(u64 threadId, const char* name);
    // Waits without a time limit for the thread in the slot to end and clears the slot; an empty slot is ignored.
    static void Join(u64* handleSlot);
    // Restricts the thread in the slot to the processors whose bits are set in mask; false when the OS refuses.
    static bool SetAffinity(const u64* handleSlot, u64 mask);
    // The calling thread's id, also written to *outId when given.
    static u64 GetCurrentId(u64* outId = nullptr);
    // Gives up the rest of the calling thread's time slice.
    static void YieldSlice();
    // One pause of a spin-wait loop: tells the processor the thread is spinning, so it eases off the loop.
    static void Pause() { __builtin_ia32_pause(); }
    // Waits until ticksToWait performance-counter ticks have passed since startTick, polling the last 100 us.
    static void SpinWait(i64 startTick, i64 ticksPerSecond, i64 ticksToWait);
};

// Base class of the engine's long-lived threads. A subclass gives the body
// (Run), which polls KeepRunning to know when to end, and its name. The
// per-thread start and end hooks run around every body. The destructor does
// not stop the thread: the owner stops it first.
class CThread
{
public:
    CThread() = default;
    // The thread's name; "CThread: Unnamed" unless a subclass names it.
    virtual const char* GetName() const;
    virtual ~CThread() = default;
    // The thread body.
    virtual void Run() = 0;

    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts the thread (stopping a running one first) and waits until its body begins; affinity 0 keeps the
    // default. False when the OS refuses the thread, the start hook fails, or a thread tries to restart itself.
    bool Start(u64 affinityMask = 0);
    // Clears keep-running and joins the thread (unless called from its body); with wait, also waits for stopped.
    void Stop(bool wait);
    // Yields time slices until no thread of this object runs.
    void WaitUntilStopped() const;
    // Gives the thread the lowest scheduling priority of ordinary threads.
    void SetLowestPriority();
    // Sleeps the calling thread for milliseconds.
    static void Sleep(u32 milliseconds);

    // True while the body should keep running.
    bool KeepRunning() const { return m_keepRunning.load(std::memory_order_acquire) != 0; }
    // True while no thread of this object runs.
    bool IsStopped() const { return m_stopped.load(std::memory_order_acquire) != 0; }
    // True once the current thread's body has begun.
    bool IsStarted() const { return m_started.load(std::memory_order_acquire) != 0; }
    // The OS thread id, kNoThreadId when no thread exists.
    u64 GetThreadId() const { return m_threadId.load(std::memory_order_acquire); }
    // The OS thread handle, 0 when none.
    u64 GetHandle() const { return m_handle.load(std::memory_order_acquire); }

private:
    static u32 ThreadProc(void* parameter);
    void JoinUnlessSelf();

    std::atomic<u64> m_handle{0};
    std::atomic<u64> m_threadId{kNoThreadId};
    std::atomic<i32> m_keepRunning{0};
    std::atomic<i32> m_stopped{1};
    std::atomic<i32> m_started{0};
    // Set by a thread whose start hook failed, just before it ends without running the body.
    std::atomic<i32> m_startFailed{0};
};
} // namespace NZyrEngine
