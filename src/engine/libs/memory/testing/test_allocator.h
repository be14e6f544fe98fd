#pragma once

#include "memory/allocator.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace NZyrEngine
{
// An allocator for tests: forwards to the C heap, counts every call and can
// be told to fail (from a given number of further requests on, or only its
// plain allocations or its reallocations); fresh memory can be filled with a
// byte so that code relying on zeroed memory shows.
class CTestAllocator : public CAllocator
{
public:
    u64 allocations = 0;
    u64 reallocations = 0;
    u64 frees = 0;
    u64 alignedAllocations = 0;
    u64 alignedFrees = 0;
    i64 live = 0;
    // Requests (allocate, reallocate to a non-zero size) left before every further one fails; -1 never fails.
    i64 failAfter = -1;
    // Refuse every plain allocation, or every reallocation to a non-zero size.
    bool failAllocate = false;
    bool failReallocate = false;
    // Byte written over freshly allocated memory; -1 leaves it as the C heap gives it.
    int fillByte = -1;

    CTestAllocator() { m_name = "Test"; }

    u64 Calls() const { return allocations + reallocations + frees + alignedAllocations + alignedFrees; }

    void* Allocate(u64 size) override
    {
        ++allocations;
        if (failAllocate || ShouldFail() || size == 0)
            return nullptr;
        ++live;
        void* block = std::malloc(size);
        if (block != nullptr && fillByte >= 0)
            std::memset(block, fillByte, size);
        return block;
    }
    void* Reallocate(void* block, u64 size) override
    {
        ++reallocations;
        if (size == 0)
        {
            if (block != nullptr)
            {
                --live;
                std::free(block);
            }
            return nullptr;
        }
        if (failReallocate || ShouldFail())
            return nullptr;
        if (block == nullptr)
            ++live;
        return std::realloc(block, size);
    }
    void* AllocateZeroed(u64, u64) override { return nullptr; }
    void* ReallocateZeroed(void*, u64, u64) override { return nullptr; }
    void* AllocateAligned(u64 alignment, u64 size) override
    {
        ++alignedAllocations;
        if (ShouldFail() || size == 0)
            return nullptr;
        ++live;
        return std::aligned_alloc(alignment < sizeof(void*) ? sizeof(void*) : alignment,
                                  (size + alignment - 1) / alignment * alignment);
    }
    void Free(void* block) override
    {
        ++frees;
        if (block != nullptr)
        {
            --live;
            std::free(block);
        }
    }
    void FreeAligned(void* block) override
    {
        ++alignedFrees;
        if (block != nullptr)
        {
            --live;
            std::free(block);
        }
    }
    u64 GetUsedBytes() override { return 0; }
    u64 GetFreeBytes() override { return 0; }
    const char* GetStats(SAllocatorStats*) override { return m_name; }
    void Validate() override {}

private:
    bool ShouldFail()
    {
        if (failAfter < 0)
            return false;
        if (failAfter == 0)
            return true;
        --failAfter;
        return false;
    }
};
} // namespace NZyrEngine
