/*
 * Connects the physics code to the task scheduler and to optional tracing. Trace text goes through
 * one of two hook slots and is dropped while the slot is empty. Waiting and work splitting ask
 * whether a usable scheduler exists and whether the calling thread belongs to it, and fall back to
 * plain yielding or a single context. With ZYR_PH_PHASE_CLOCK defined, a phase clock also charges
 * wall time to named, nested phases.
 */
#include "physics/ph_dispatch.h"

#include "os/thread.h"

#if defined(ZYR_PH_PHASE_CLOCK)
#include <cstring>
#include <ctime>
#endif

namespace NZyrEngine
{
namespace
{
// A hook and its context. The context is stored first and the hook published with release, so a reader that
// sees the hook sees its context.
struct SHookSlot
{
    std::atomic<TPhTraceHook> hook{nullptr};
    std::atomic<void*> context{nullptr};

    void Set(TPhTraceHook h, void* c)
    {
        context.store(c, std::memory_order_relaxed);
        hook.store(h, std::memory_order_release);
    }
    void Show(const char* text) const
    {
        if (const TPhTraceHook h = hook.load(std::memory_order_acquire))
            h(context.load(std::memory_order_relaxed), text);
    }
};

SHookSlot gTrace;
SHookSlot gWork;
} // namespace

void SetPhTraceHook(TPhTraceHook hook, void* context)
{
    gTrace.Set(hook, context);
}

void PhTrace(const char* text)
{
    gTrace.Show(text);
}

void SetPhWorkTraceHook(TPhTraceHook hook, void* context)
{
    gWork.Set(hook, context);
}

void PhTraceWork(const char* label)
{
    gWork.Show(label);
}

namespace NPhDispatchDetail
{
// A thread of this scheduler waits through its own kernel, while any other thread gives up its
// time slice until the counter reads 0.
void WaitForJobs(CTaskScheduler* scheduler, const std::atomic<u64>* counter, const char* label)
{
    CTaskKernel* kernel = GetThreadTaskKernel();
    if (kernel != nullptr && scheduler != nullptr && kernel->GetScheduler() == scheduler)
    {
        kernel->WaitForCounter(counter, label);
        return;
    }
    // A thread without a context of this kernel cannot help: it waits for the workers.
    while (counter->load(std::memory_order_acquire) != 0)
        CSysThread::YieldSlice();
}

} // namespace NPhDispatchDetail

// Maps the calling thread to a home below homes: kernel index 5 with 4 homes gives 1. Threads
// outside the scheduler share the last home.
u32 PhThreadHome(u32 homes)
{
    if (homes <= 1)
        return 0;
    const CTaskKernel* kernel = GetThreadTaskKernel();
    const CTaskScheduler* scheduler = GetTaskScheduler();
    if (kernel == nullptr || scheduler == nullptr || kernel->GetScheduler() != scheduler)
        return homes - 1;
    return kernel->GetIndex() % homes;
}

// Block size that gives each home about blocksPerHome blocks: 1000 items, 8 homes and 4 blocks
// each give 1000 / 32 = 31. Zero arguments count as 1 and the result is at least 1, so a loop
// stepping by it advances.
u32 PhHomeBlock(u32 count, u32 blocksPerHome)
{
    CTaskScheduler* scheduler = NPhDispatchDetail::UsableScheduler(GetTaskScheduler());
    const u32 contexts = scheduler != nullptr ? scheduler->GetContextCount() : 1;
    const u32 homes = contexts < kPhMaxHomes ? (contexts != 0 ? contexts : 1) : kPhMaxHomes;
    const u32 perHome = blocksPerHome != 0 ? blocksPerHome : 1;
    const u32 block = count / (homes * perHome);
    return block != 0 ? block : 1;
}

namespace NPhDispatchDetail
{
CTaskScheduler* ActiveScheduler()
{
    return UsableScheduler(GetTaskScheduler());
}

CTaskScheduler* UsableScheduler(CTaskScheduler* scheduler)
{
    return scheduler != nullptr && scheduler->IsInitialised() ? scheduler : nullptr;
}
} // namespace NPhDispatchDetail
} // namespace NZyrEngine

#if defined(ZYR_PH_PHASE_CLOCK)
namespace NZyrEngine
{
namespace
{
// A per-thread address that tells the owner thread apart.
thread_local char tThreadTag;
} // namespace

std::atomic<CPhPhaseClock*> CPhPhaseClock::s_current{nullptr};

// Counts processor time of the calling thread alone, so differences make sense only between
// readings on one thread.
u64 PhThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<u64>(t.tv_sec) * 1000000000u + static_cast<u64>(t.tv_nsec);
}

CPhPhaseClock::CPhPhaseClock() : m_mark(TClock::now()), m_owner(&tThreadTag)
{
    s_current.store(this, std::memory_order_release);
}

CPhPhaseClock::~CPhPhaseClock()
{
    s_current.store(nullptr, std::memory_order_release);
}

bool CPhPhaseClock::OwnedHere() const
{
    return m_owner == &tThreadTag;
}

// Finds or adds the totals of a name. The pointer is stored, not the text, so the string must
// outlive the clock and keep its content.
SPhPhaseTotals* CPhPhaseClock::Phase(const char* name)
{
    // Names are mostly string literals: a pointer match first, then the text.
    u32 n = m_count.load(std::memory_order_acquire);
    for (u32 k = 0; k < n; ++k)
        if (m_phases[k].name == name)
            return &m_phases[k];
    const std::lock_guard<std::mutex> lock(m_adding);
    // Read again under the lock, because another thread may have added the same name since the
    // first search.
    n = m_count.load(std::memory_order_relaxed);
    for (u32 k = 0; k < n; ++k)
        if (std::strcmp(m_phases[k].name, name) == 0)
            return &m_phases[k];
    // With the table full, further new names share the last entry.
    if (n == kMaxPhases)
        return &m_phases[kMaxPhases - 1];
    m_phases[n].name = name;
    // Published after the name is written, so the search without the lock finds complete entries.
    m_count.store(n + 1, std::memory_order_release);
    return &m_phases[n];
}

// Time since the last mark goes to the enclosing phase, which keeps selfNs free of nested phases.
// If A opens at 0, B runs from 10 to 25 and A closes at 40, A gets 10 + 15 = 25 and B gets 15.
void CPhPhaseClock::Open(SPhPhaseTotals* phase)
{
    const TClock::time_point now = TClock::now();
    if (m_depth != 0)
        m_stack[m_depth - 1]->selfNs.fetch_add(
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_mark).count()),
            std::memory_order_relaxed);
    m_mark = now;
    phase->calls.fetch_add(1, std::memory_order_relaxed);
    if (m_depth < kMaxDepth)
        m_stack[m_depth] = phase;
    ++m_depth;
}

void CPhPhaseClock::Close()
{
    const TClock::time_point now = TClock::now();
    if (m_depth != 0 && m_depth <= kMaxDepth)
        m_stack[m_depth - 1]->selfNs.fetch_add(
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_mark).count()),
            std::memory_order_relaxed);
    // The mark moves on so that the enclosing phase is charged from here.
    m_mark = now;
    if (m_depth != 0)
        --m_depth;
}
} // namespace NZyrEngine
#endif
