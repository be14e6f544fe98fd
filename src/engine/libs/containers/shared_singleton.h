#pragma once

#include "containers/shared_registry.h"

#include <atomic>

namespace NZyrEngine
{
// A per-thread instance that modules may share: each thread's value lives in a
// TLS slot shared through the registry, and a shared instance published in the
// registry is adopted by threads (and modules) that have none of their own.
template <class T> class CSharedThreadSingleton
{
public:
    using FactoryFn = T* (*)();
    using DestroyFn = void (*)(T*);

    static constexpr int kAttachPrivate = 0;
    static constexpr int kAttachShared = 1;

    constexpr explicit CSharedThreadSingleton(CSymbol64 classSymbol) : m_symbol(classSymbol) {}

    // The calling thread's instance, adopting the published shared one when the thread has none.
    T* Get()
    {
        if (!EnsureSlot())
            return nullptr;
        T* value = static_cast<T*>(ReadSlot());
        CSharedRegistry* registry = GetSharedRegistry();
        if (value != nullptr || registry == nullptr)
            return value;
        value = static_cast<T*>(registry->FindPointer(m_symbol, 0));
        WriteSlot(value);
        return value;
    }

    // Gives the calling thread a private (mode 0) or the shared (mode 1) instance; returns it.
    T* Attach(int mode, FactoryFn factory)
    {
        if (!EnsureSlot())
            return nullptr;
        T* instance = static_cast<T*>(ReadSlot());
        if (mode == kAttachPrivate)
        {
            instance = factory();
            ++m_useCount;
        }
        else if (mode == kAttachShared)
        {
            CSharedRegistry* registry = GetSharedRegistry();
            if (registry == nullptr)
                return nullptr;
            CCriticalSectionScope lock = registry->LockPointerMap();
            instance = static_cast<T*>(registry->FindPointerUnlocked(m_symbol, 0));
            if (instance != nullptr)
            {
                if (m_useCount > 0)
                    ++m_useCount;
            }
            else
            {
                instance = factory();
                m_useCount = 1;
                if (instance != nullptr)
                    registry->SetPointerUnlocked(m_symbol, 0, instance);
            }
        }
        WriteSlot(instance);
        return instance;
    }

    // Drops the calling thread's instance, destroying it when its last user leaves.
    void Detach(DestroyFn destroy)
    {
        if (m_slot.load(std::memory_order_acquire) == kInvalidTlsSlot)
            return;
        CSharedRegistry* registry = GetSharedRegistry();
        T* mine = static_cast<T*>(ReadSlot());
        if (registry != nullptr)
        {
            CCriticalSectionScope lock = registry->LockPointerMap();
            T* shared = static_cast<T*>(registry->FindPointerUnlocked(m_symbol, 0));
            if (mine == nullptr)
                mine = shared;
            if (shared != nullptr)
            {
                if (m_useCount > 0 && --m_useCount == 0)
                {
                    registry->SetPointerUnlocked(m_symbol, 0, nullptr);
                    destroy(mine);
                }
            }
            else
            {
                --m_useCount;
                if (mine != nullptr)
                    destroy(mine);
            }
        }
        else
        {
            --m_useCount;
            if (mine != nullptr)
                destroy(mine);
        }
        WriteSlot(nullptr);
    }

    i64 GetUseCount() const { return m_useCount.load(); }

private:
    bool EnsureSlot()
    {
        if (m_slot.load(std::memory_order_acquire) == kInvalidTlsSlot)
        {
            CSharedRegistry* registry = GetSharedRegistry();
            if (registry == nullptr)
                return false;
            // Threads that get here together are handed the same slot by the registry.
            m_slot.store(registry->GetTlsSlot(m_symbol, 0), std::memory_order_release);
        }
        return m_slot.load(std::memory_order_acquire) != kInvalidTlsSlot;
    }
    void* ReadSlot() const
    {
        return pthread_getspecific(static_cast<pthread_key_t>(m_slot.load(std::memory_order_acquire)));
    }
    void WriteSlot(void* value) const
    {
        pthread_setspecific(static_cast<pthread_key_t>(m_slot.load(std::memory_order_acquire)), value);
    }

    CSymbol64 m_symbol;
    // Read and written by every thread that attaches or detaches; private attaches take no lock.
    std::atomic<u32> m_slot{kInvalidTlsSlot};
    std::atomic<i64> m_useCount{0};
};
} // namespace NZyrEngine
