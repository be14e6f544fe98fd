// Where a zone step's wall time goes, in profiling builds only (CMake option ZYR_PH_PHASE_CLOCK; other builds
// compile every scope to nothing). A clock is owned by the thread that steps the zone. On that thread each
// scope charges the time since the last mark to the innermost open scope, so a phase's self time leaves out the
// scopes inside it: a parallel loop's scope holds the calling thread's share and its wait for the workers, and
// the scope of a serial section around loops holds only the serial work. Besides, every participant's time in a
// loop's jobs (the caller's share included) is summed per label as busy time, from any thread: a loop with p
// participants lost p x wall - busy to spawning, waking, claiming and waiting for the last item.
#pragma once

#include "base/types.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace NZyrEngine
{
#if defined(ZYR_PH_PHASE_CLOCK)
// One phase's totals: self time on the owner thread, busy time of its loop jobs on every thread, and how often
// its scope was entered (busy as wall time and as the threads' processor time).
struct SPhPhaseTotals
{
    const char* name = nullptr;
    std::atomic<u64> selfNs{0};
    std::atomic<u64> busyNs{0};
    std::atomic<u64> busyCpuNs{0};
    std::atomic<u64> calls{0};
    // Loops only, summed over their calls: the slowest participant's busy time, the delay from the loop's start
    // to the start of its last participant, and the participants.
    std::atomic<u64> slowestNs{0};
    std::atomic<u64> joinNs{0};
    std::atomic<u64> participants{0};
};

class CPhPhaseClock
{
public:
    using TClock = std::chrono::steady_clock;
    static constexpr u32 kMaxPhases = 128;
    static constexpr u32 kMaxDepth = 32;

    // Installs this clock as the current one, owned by the calling thread.
    CPhPhaseClock();
    // Uninstalls it.
    ~CPhPhaseClock();
    CPhPhaseClock(const CPhPhaseClock&) = delete;
    CPhPhaseClock& operator=(const CPhPhaseClock&) = delete;

    // The current clock, or null.
    static CPhPhaseClock* Current() { return s_current.load(std::memory_order_acquire); }
    // Whether the calling thread owns the clock (only its scopes count self time).
    bool OwnedHere() const;
    // The totals of the phase named name (a string that outlives the clock), added on first use.
    SPhPhaseTotals* Phase(const char* name);
    // Opens a scope on the owner thread: the time since the last mark goes to the scope open before it.
    void Open(SPhPhaseTotals* phase);
    // Closes the innermost scope, charging it the time since the last mark.
    void Close();
    // The phases in use and their count.
    const SPhPhaseTotals* Phases() const { return m_phases; }
    u32 PhaseCount() const { return m_count.load(std::memory_order_acquire); }

private:
    static std::atomic<CPhPhaseClock*> s_current;
    SPhPhaseTotals m_phases[kMaxPhases];
    std::atomic<u32> m_count{0};
    std::mutex m_adding;
    SPhPhaseTotals* m_stack[kMaxDepth] = {};
    u32 m_depth = 0;
    TClock::time_point m_mark;
    const void* m_owner;
};

// A scope of the owner thread's self time under a phase name (nothing on other threads or without a clock).
class CPhPhaseScope
{
public:
    explicit CPhPhaseScope(const char* name)
    {
        CPhPhaseClock* clock = CPhPhaseClock::Current();
        if (clock != nullptr && clock->OwnedHere())
        {
            m_clock = clock;
            clock->Open(clock->Phase(name));
        }
    }
    ~CPhPhaseScope()
    {
        if (m_clock != nullptr)
            m_clock->Close();
    }
    CPhPhaseScope(const CPhPhaseScope&) = delete;
    CPhPhaseScope& operator=(const CPhPhaseScope&) = delete;

private:
    CPhPhaseClock* m_clock = nullptr;
};

// The calling thread's processor time in nanoseconds (leaves out the time another process held its core).
u64 PhThreadCpuNs();

// A span of busy time on one thread: wall and processor time.
struct SPhBusyStart
{
    CPhPhaseClock::TClock::time_point wall = CPhPhaseClock::TClock::now();
    u64 cpu = PhThreadCpuNs();
};

// Adds the wall time from start to now to phase's busy time (any thread; cheaper than a span's processor time,
// which takes a system call).
inline void PhPhaseAddWall(SPhPhaseTotals* phase, CPhPhaseClock::TClock::time_point start)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(CPhPhaseClock::TClock::now() - start);
    phase->busyNs.fetch_add(static_cast<u64>(ns.count()), std::memory_order_relaxed);
}

// Adds the span from start to now to phase's busy times (any thread).
inline void PhPhaseAddBusy(SPhPhaseTotals* phase, const SPhBusyStart& start)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(CPhPhaseClock::TClock::now() - start.wall);
    phase->busyNs.fetch_add(static_cast<u64>(ns.count()), std::memory_order_relaxed);
    phase->busyCpuNs.fetch_add(PhThreadCpuNs() - start.cpu, std::memory_order_relaxed);
}

// Raises target to value when value is larger (any thread).
inline void PhAtomicMax(std::atomic<u64>* target, u64 value)
{
    u64 seen = target->load(std::memory_order_relaxed);
    while (seen < value && !target->compare_exchange_weak(seen, value, std::memory_order_relaxed))
    {
    }
}

// One loop call's spread over its participants: when it began, its slowest participant's busy time, its last
// participant's start (after begin) and how many took part.
struct SPhLoopSpread
{
    CPhPhaseClock::TClock::time_point begin = CPhPhaseClock::TClock::now();
    std::atomic<u64> slowestNs{0};
    std::atomic<u64> lastStartNs{0};
    std::atomic<u64> participants{0};

    // Notes one participant's span from start to now.
    void Note(CPhPhaseClock::TClock::time_point start)
    {
        const auto now = CPhPhaseClock::TClock::now();
        PhAtomicMax(&slowestNs, static_cast<u64>(std::chrono::nanoseconds(now - start).count()));
        const auto lag = std::chrono::nanoseconds(start - begin).count();
        PhAtomicMax(&lastStartNs, lag > 0 ? static_cast<u64>(lag) : 0);
        participants.fetch_add(1, std::memory_order_relaxed);
    }
    // Adds the call's figures to phase (after every participant is done).
    void AddTo(SPhPhaseTotals* phase) const
    {
        phase->slowestNs.fetch_add(slowestNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
        phase->joinNs.fetch_add(lastStartNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
        phase->participants.fetch_add(participants.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
};

#define ZYR_PH_PHASE_CAT2(a, b) a##b
#define ZYR_PH_PHASE_CAT(a, b) ZYR_PH_PHASE_CAT2(a, b)
// Counts the rest of the enclosing block to the phase name.
#define ZYR_PH_PHASE(name) const ::NZyrEngine::CPhPhaseScope ZYR_PH_PHASE_CAT(zyrPhPhase, __LINE__)(name)
#else
#define ZYR_PH_PHASE(name) static_cast<void>(0)
#endif
} // namespace NZyrEngine
