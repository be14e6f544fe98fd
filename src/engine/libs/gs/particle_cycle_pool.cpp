/*
 * Hands out particle cycles up to a fixed count and chooses the pool a thread uses. Acquire and
 * Release change the list under one spin lock and keep each listed cycle's poolIndex equal to its
 * place there. A thread's own pool hides the process-wide one until the caller swaps the previous
 * pool back.
 */
#include "gs/particle_cycle_pool.h"

#include "containers/logging.h"
#include "gs/particle_system.h"

namespace NZyrEngine
{
namespace
{
std::atomic<CCyclePool*> g_globalPool{nullptr};
thread_local CCyclePool* t_currentPool = nullptr;
} // namespace

CCyclePool* SwapThreadCyclePool(CCyclePool* pool)
{
    CCyclePool* previous = t_currentPool;
    t_currentPool = pool;
    return previous;
}

CCyclePool* GetCurrentCyclePool()
{
    return t_currentPool != nullptr ? t_currentPool : g_globalPool.load(std::memory_order_acquire);
}

void SetGlobalCyclePool(CCyclePool* pool)
{
    g_globalPool.store(pool, std::memory_order_release);
}

CCyclePool::CCyclePool(u64 capacity, const char* name) : m_capacity(capacity), m_name(name)
{
    // The list never exceeds the capacity, so push_back does not reallocate while the lock is
    // held.
    m_cycles.reserve(capacity);
}

CCyclePool::~CCyclePool()
{
    for (SParticleCycle* cycle : m_cycles)
        delete cycle;
}

void CCyclePool::Lock()
{
    for (;;)
    {
        // Waits on plain reads and tries the swap only once the word looks free. The lock is not
        // recursive: a holder calling Lock again would spin forever.
        while (m_lock.load(std::memory_order_relaxed) != 0)
        {
        }
        u32 expected = 0;
        // Acquire: what the last holder wrote under the lock is seen by this one.
        if (m_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
    }
}

u64 CCyclePool::GetCount() const
{
    auto* self = const_cast<CCyclePool*>(this);
    self->Lock();
    const u64 count = m_cycles.size();
    self->Unlock();
    return count;
}

SParticleCycle* CCyclePool::Acquire(CParticleSystem* owner)
{
    Lock();
    if (m_cycles.size() >= m_capacity)
    {
        const u64 count = m_cycles.size();
        Unlock();
        LogLevel(2, ">>>> WARNING: cycle pool %p is full (%llu entries).", static_cast<void*>(this),
                 static_cast<unsigned long long>(count));
        return nullptr;
    }
    auto* cycle = new SParticleCycle;
    cycle->owner = owner;
    cycle->poolIndex = static_cast<u32>(m_cycles.size());
    m_cycles.push_back(cycle);
    Unlock();
    return cycle;
}

void CCyclePool::Release(SParticleCycle* cycle)
{
    if (cycle == nullptr)
        return;
    Lock();
    const u32 index = cycle->poolIndex;
    if (index < m_cycles.size() && m_cycles[index] == cycle)
    {
        // With five cycles, releasing index 1 moves the cycle at index 4 there and leaves four.
        m_cycles[index] = m_cycles.back();
        m_cycles[index]->poolIndex = index;
        m_cycles.pop_back();
    }
    Unlock();
    // The owner is told outside the lock, so it can call the pool again, and before the delete,
    // while the cycle is still readable.
    if (cycle->owner != nullptr)
        cycle->owner->OnCycleReleased(cycle);
    delete cycle;
}
} // namespace NZyrEngine
