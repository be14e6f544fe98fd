/*
 * Holds raw bytes through one allocator pointer that is fixed at construction. Reset drops the
 * contents before it allocates, while Resize keeps them; the copy paths size the block with Reset
 * and then copy. Because an allocation can fail, HasStorage is tested before bytes are touched.
 */
#include "containers/mem_block.h"

#include "memory/allocator_set.h"

#include <cstring>

namespace NZyrEngine
{
CMemBlock::CMemBlock() : CMemBlock(static_cast<CAllocator*>(nullptr)) {}

CMemBlock::CMemBlock(CAllocator* owner)
    : mem(EmptyBlockMarker()), size(0), allocator(owner != nullptr ? owner : GetCurrentAllocator())
{
}

CMemBlock::CMemBlock(u64 bytes, CAllocator* owner) : CMemBlock(owner)
{
    Reset(bytes);
}

CMemBlock::CMemBlock(const CMemBlock& other) : CMemBlock(other.allocator)
{
    Reset(other.size);
    if (HasStorage() && other.HasStorage())
        std::memcpy(mem, other.mem, size < other.size ? size : other.size);
}

CMemBlock::~CMemBlock()
{
    Release();
    mem = nullptr;
}

CMemBlock& CMemBlock::Assign(const CMemBlock& other)
{
    if (&other == this)
        return *this;
    if (size != other.size)
        Reset(other.size);
    // A failed Reset leaves size 0, so the copy is skipped and the block ends up empty.
    if (HasStorage() && other.HasStorage())
        std::memcpy(mem, other.mem, size < other.size ? size : other.size);
    return *this;
}

void CMemBlock::Release()
{
    if (HasStorage() && allocator != nullptr)
        allocator->Free(mem);
    mem = EmptyBlockMarker();
    size = 0;
}

void CMemBlock::Reset(u64 n)
{
    Release();
    if (n == 0)
        return;
    void* storage = allocator != nullptr ? allocator->Allocate(n) : nullptr;
    if (storage == nullptr)
    {
        // A failed allocation leaves a block without storage rather than a
        // size that no memory backs.
        mem = nullptr;
        size = 0;
        return;
    }
    mem = storage;
    size = n;
}

bool CMemBlock::Resize(u64 n)
{
    if (n == size)
        return true;
    if (allocator == nullptr)
        return n == 0;
    // An empty block may hold the marker, which is no real address, so the allocator is given null
    // instead.
    void* old = size != 0 ? mem : nullptr;
    if (n == 0)
    {
        allocator->Reallocate(old, 0);
        mem = EmptyBlockMarker();
        size = 0;
        return true;
    }
    void* grown = allocator->Reallocate(old, n);
    if (grown == nullptr)
        return false;
    // Growing from 16 to 24 bytes clears bytes 16 to 23; when shrinking, n - size would wrap
    // around.
    if (n > size)
        std::memset(static_cast<u8*>(grown) + size, 0, n - size);
    mem = grown;
    size = n;
    return true;
}
} // namespace NZyrEngine
