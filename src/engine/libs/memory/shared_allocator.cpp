/*
 * Forwards allocator requests to a table of back-end functions, taking the global memory lock word
 * around the calls that allocate, free or check, and supplies one such table built on the C heap.
 * An allocator picks up the table from the allocator set during Init, so the set must exist first;
 * without a table its requests yield null or do nothing. CreateRuntimeAllocators and
 * DestroyRuntimeAllocators run that sequence forwards and backwards for a single allocator kept in
 * static storage.
 */
#include "memory/shared_allocator.h"

#include "base/spin_word.h"
#include "memory/allocator_set.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace NZyrEngine
{
namespace
{
void* RuntimeAllocate(MemHeap, u64 size)
{
    return size == 0 ? nullptr : std::malloc(size);
}

// Follows realloc, but settles the zero size itself: a block is freed and null returned. Null for
// a nonzero size means failure, and the old block is then still valid and still the caller's.
void* RuntimeReallocate(MemHeap, void* block, u64 size)
{
    if (block != nullptr)
    {
        if (size == 0)
        {
            std::free(block);
            return nullptr;
        }
        return std::realloc(block, size);
    }
    return size == 0 ? nullptr : std::malloc(size);
}

void* RuntimeAllocateZeroed(MemHeap, u64 count, u64 size)
{
    return std::calloc(count, size);
}

void* RuntimeReallocateZeroed(MemHeap heap, void* block, u64 count, u64 size)
{
    // An overflowing product returns before the block is touched, so the caller keeps it. A
    // product of 0 frees the block through RuntimeReallocate.
    u64 bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    // The C heap does not record requested sizes, so the whole usable tail is
    // kept zero: every byte past what the caller had before reads as 0.
    const u64 oldUsable = block != nullptr ? malloc_usable_size(block) : 0;
    void* result = RuntimeReallocate(heap, block, bytes);
    if (result == nullptr)
        return nullptr;
    // Only the growth is cleared: if the usable size goes from 24 to 40, bytes 24 to 39 are set to
    // 0. The old size has to be taken before the reallocation, which may free the old block.
    const u64 newUsable = malloc_usable_size(result);
    if (newUsable > oldUsable)
        std::memset(static_cast<u8*>(result) + oldUsable, 0, newUsable - oldUsable);
    return result;
}

// Over-allocates, rounds down to the alignment (a power of two, or 0 for none) and keeps malloc's
// pointer in the 8 bytes before the block. For alignment 64 and size 100 it asks for 172 bytes; if
// malloc returns 0x1010, then 0x1010 + 72 = 0x1058 rounds down to 0x1040, with the pointer stored
// at 0x1038. Rounding takes off at most alignment - 1, so those 8 bytes stay inside the
// allocation.
void* RuntimeAllocateAligned(MemHeap, u64 alignment, u64 size)
{
    u64 total = 0;
    if (size == 0 || __builtin_add_overflow(size, alignment, &total) || __builtin_add_overflow(total, 8, &total))
        return nullptr;
    void* raw = std::malloc(total);
    if (raw == nullptr)
        return nullptr;
    uintptr_t block = reinterpret_cast<uintptr_t>(raw) + alignment + 8;
    if (alignment != 0)
        block &= ~static_cast<uintptr_t>(alignment - 1);
    // memcpy is used because an alignment below 8 can leave this address unaligned for a pointer.
    std::memcpy(reinterpret_cast<void*>(block - 8), &raw, sizeof(raw));
    return reinterpret_cast<void*>(block);
}

void RuntimeFree(MemHeap, void* block)
{
    if (block != nullptr)
        std::free(block);
}

// Works only on blocks from RuntimeAllocateAligned, as it reads the pointer stored in front of
// them. Such a block must not go to RuntimeFree either, because its address is not the one malloc
// returned.
void RuntimeFreeAligned(MemHeap, void* block)
{
    if (block == nullptr)
        return;
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<u8*>(block) - 8, sizeof(raw));
    std::free(raw);
}

// Raw static storage lets the allocator be built and destroyed at chosen moments without needing a
// heap for itself.
alignas(CSharedAllocator) unsigned char g_runtimeAllocatorStorage[sizeof(CSharedAllocator)];
SMemoryOps g_runtimeOps;
CSharedAllocator* g_runtimeAllocator = nullptr;
} // namespace

void FillRuntimeMemoryOps(SMemoryOps* ops)
{
    // The entries not set below stay null, so this back-end has no heap handle, check, used-byte
    // count or statistics, and the allocator's methods skip those calls.
    std::memset(static_cast<void*>(ops), 0, sizeof(*ops));
    ops->allocate = RuntimeAllocate;
    ops->reallocate = RuntimeReallocate;
    ops->allocateZeroed = RuntimeAllocateZeroed;
    ops->reallocateZeroed = RuntimeReallocateZeroed;
    ops->allocateAligned = RuntimeAllocateAligned;
    ops->free = RuntimeFree;
    ops->freeAligned = RuntimeFreeAligned;
}

CSharedAllocator::~CSharedAllocator()
{
    Release();
}

void CSharedAllocator::Init(CAllocator* parent, void* memory, u64 size, const char* name)
{
    SetNameAndParent(parent, name);
    SAllocatorSet* set = GetAllocatorSet();
    m_ops = set != nullptr ? set->ops : nullptr;
    if (m_ops != nullptr && m_ops->createHeap != nullptr)
    {
        CSpinWordGuard guard(*set->lockWord);
        m_heap = m_ops->createHeap(memory, size, name);
    }
}

void CSharedAllocator::Release()
{
    // A heap exists only if Init found an allocator set, and the set must still be there now
    // because its lock word is taken. Clearing the fields afterwards makes a second call skip the
    // heap.
    if (m_ops != nullptr && m_ops->destroyHeap != nullptr && m_heap != nullptr)
    {
        CSpinWordGuard guard(*GetAllocatorSet()->lockWord);
        m_ops->destroyHeap(m_heap);
    }
    m_heap = nullptr;
    Detach();
    m_ops = nullptr;
}

namespace
{
// The global memory lock word; a detached allocator spins on a private word.
std::atomic<u32>& MemoryLockWord()
{
    static std::atomic<u32> fallback{0};
    SAllocatorSet* set = GetAllocatorSet();
    return set != nullptr ? *set->lockWord : fallback;
}
} // namespace

void* CSharedAllocator::Allocate(u64 size)
{
    if (m_ops == nullptr || m_ops->allocate == nullptr)
        return nullptr;
    CSpinWordGuard guard(MemoryLockWord());
    return m_ops->allocate(m_heap, size);
}

void* CSharedAllocator::Reallocate(void* block, u64 size)
{
    if (m_ops == nullptr || m_ops->reallocate == nullptr)
        return nullptr;
    CSpinWordGuard guard(MemoryLockWord());
    return m_ops->reallocate(m_heap, block, size);
}

void* CSharedAllocator::AllocateZeroed(u64 count, u64 size)
{
    if (m_ops == nullptr || m_ops->allocateZeroed == nullptr)
        return nullptr;
    CSpinWordGuard guard(MemoryLockWord());
    return m_ops->allocateZeroed(m_heap, count, size);
}

void* CSharedAllocator::ReallocateZeroed(void* block, u64 count, u64 size)
{
    if (m_ops == nullptr || m_ops->reallocateZeroed == nullptr)
        return nullptr;
    CSpinWordGuard guard(MemoryLockWord());
    return m_ops->reallocateZeroed(m_heap, block, count, size);
}

void* CSharedAllocator::AllocateAligned(u64 alignment, u64 size)
{
    if (m_ops == nullptr || m_ops->allocateAligned == nullptr)
        return nullptr;
    CSpinWordGuard guard(MemoryLockWord());
    return m_ops->allocateAligned(m_heap, alignment, size);
}

void CSharedAllocator::Free(void* block)
{
    if (m_ops == nullptr || m_ops->free == nullptr || block == nullptr)
        return;
    CSpinWordGuard guard(MemoryLockWord());
    m_ops->free(m_heap, block);
}

void CSharedAllocator::FreeAligned(void* block)
{
    if (m_ops == nullptr || m_ops->freeAligned == nullptr || block == nullptr)
        return;
    CSpinWordGuard guard(MemoryLockWord());
    m_ops->freeAligned(m_heap, block);
}

// Reads 0 when the back-end cannot count, which is the case for the C runtime table.
u64 CSharedAllocator::GetUsedBytes()
{
    return m_ops != nullptr && m_ops->usedBytes != nullptr ? m_ops->usedBytes(m_heap) : 0;
}

u64 CSharedAllocator::GetFreeBytes()
{
    return 0;
}

// Leaves stats untouched when the back-end has no statistics entry; the name is returned either
// way.
const char* CSharedAllocator::GetStats(SAllocatorStats* stats)
{
    if (m_ops != nullptr && m_ops->statistics != nullptr && stats != nullptr)
        m_ops->statistics(m_heap, stats);
    return m_name;
}

void CSharedAllocator::Validate()
{
    if (m_ops == nullptr || m_ops->check == nullptr)
        return;
    CSpinWordGuard guard(MemoryLockWord());
    m_ops->check(m_heap, m_name);
}

void CreateRuntimeAllocators()
{
    FillRuntimeMemoryOps(&g_runtimeOps);
    // The set must hold the table before the allocator's Init, which copies the table pointer from
    // it. That pointer is kept, hence the static table.
    InitAllocatorSet(&g_runtimeOps);
    g_runtimeAllocator = new (g_runtimeAllocatorStorage) CSharedAllocator();
    g_runtimeAllocator->Init(nullptr, nullptr, 0, "System");
    CAllocator* slots[kStandardAllocatorCount];
    // The slots share one object, so teardown destroys it once instead of walking them.
    for (CAllocator*& slot : slots)
        slot = g_runtimeAllocator;
    InstallAllocatorSet(slots);
}

void DestroyRuntimeAllocators()
{
    if (g_runtimeAllocator != nullptr)
    {
        // Runs before the set is cleared, since Release may need the set's lock word.
        g_runtimeAllocator->~CSharedAllocator();
        g_runtimeAllocator = nullptr;
    }
    ClearAllocatorSet();
}
} // namespace NZyrEngine
