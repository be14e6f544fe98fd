#pragma once
// Memory hooks for tests: count live bytes and blocks, and check that every free names the size
// its block was allocated with.

#include "squirrel/squirrel.h"

#include <cstdint>
#include <cstdlib>

namespace NZyrEngine::NSqTest
{
struct SCounts
{
    std::int64_t m_bytes = 0;
    std::int64_t m_blocks = 0;
    std::int64_t m_sizeMismatches = 0;
    std::int64_t m_allocations = 0;
};

inline SCounts g_counts;

inline void* CountingAllocate(SQUnsignedInteger size)
{
    auto* block = static_cast<std::uint64_t*>(std::malloc(size + 16));
    if (!block)
        return nullptr;
    block[0] = size;
    g_counts.m_bytes += static_cast<std::int64_t>(size);
    ++g_counts.m_blocks;
    ++g_counts.m_allocations;
    return block + 2;
}

inline void CountingFree(void* p, SQUnsignedInteger size)
{
    auto* block = static_cast<std::uint64_t*>(p) - 2;
    if (block[0] != size)
        ++g_counts.m_sizeMismatches;
    g_counts.m_bytes -= static_cast<std::int64_t>(block[0]);
    --g_counts.m_blocks;
    std::free(block);
}

// Installs the counting hooks for one scope and restores the C runtime after.
struct SCountingScope
{
    SCountingScope()
    {
        g_counts = SCounts();
        sq_setmemoryhooks(CountingAllocate, CountingFree);
    }
    ~SCountingScope() { sq_setmemoryhooks(nullptr, nullptr); }
};
} // namespace NZyrEngine::NSqTest
