#pragma once

#include "base/types.h"
#include "containers/paged_list.h"
#include "containers/pool.h"

#include <new>
#include <type_traits>

namespace NZyrEngine
{
// A per-slot array of T attached to a CPool: it grows with the pool (new slots hold the default value) and keeps a
// slot's value across its release and reuse, so a value can outlive the element it belongs to (a generation that
// grows on every release, the name that last used a slot).
template <class T> class CPoolBuffer final : public CPoolBufferBase
{
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    explicit CPoolBuffer(const T& defaultValue = T()) : m_default(defaultValue) {}
    // Detaches from its pool and frees its storage.
    ~CPoolBuffer() override
    {
        DetachFromPool();
        FreeStorage();
    }
    CPoolBuffer(const CPoolBuffer&) = delete;
    CPoolBuffer& operator=(const CPoolBuffer&) = delete;

    void Init(u32 limit, u32 perPage, CAllocator* allocator) override
    {
        FreeStorage();
        m_storage = new CPagedList(allocator, limit != 0 ? limit : perPage, sizeof(T));
    }
    void Clear() override { FreeStorage(); }
    void Grow(u32 n) override
    {
        for (u32 i = 0; i < n && m_storage != nullptr; ++i)
            if (void* at = m_storage->Add())
                new (at) T(m_default);
    }
    void Rewind() override
    {
        if (m_storage != nullptr)
            m_storage->Reset();
    }
    u64 AllocatedBytes() const override
    {
        return m_storage != nullptr ? m_storage->GetPageCount() * m_storage->GetPageBytes() : 0;
    }
    // The value of slot i (a slot the pool ever made).
    T& operator[](u32 i) { return *static_cast<T*>(m_storage->GetElement(i)); }
    // Slots held.
    u64 Count() const override { return m_storage != nullptr ? m_storage->GetCount() : 0; }

private:
    void FreeStorage()
    {
        delete m_storage;
        m_storage = nullptr;
    }

    CPagedList* m_storage = nullptr;
    T m_default;
};
} // namespace NZyrEngine
