#pragma once
// Hooks for tests. Memory hooks count live bytes and blocks and check that every free names the
// size its block was allocated with; print hooks collect what a script prints.

#include "squirrel/squirrel.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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
inline std::int64_t g_failFrom = -1; // allocations from this count on fail; -1 never

inline void* CountingAllocate(SQUnsignedInteger size)
{
    if (g_failFrom >= 0 && g_counts.m_allocations >= g_failFrom)
        return nullptr;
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
        g_failFrom = -1;
        sq_setmemoryhooks(CountingAllocate, CountingFree);
    }
    ~SCountingScope()
    {
        g_failFrom = -1;
        sq_setmemoryhooks(nullptr, nullptr);
    }
};

inline std::string g_printed;      // text of the print hook
inline std::string g_errorPrinted; // text of the error-print hook

inline void AppendFormatted(std::string& out, const char* format, va_list args)
{
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    out += buffer;
}

inline void CapturePrint(HSQUIRRELVM, const SQChar* format, ...)
{
    va_list args;
    va_start(args, format);
    AppendFormatted(g_printed, format, args);
    va_end(args);
}

inline void CaptureErrorPrint(HSQUIRRELVM, const SQChar* format, ...)
{
    va_list args;
    va_start(args, format);
    AppendFormatted(g_errorPrinted, format, args);
    va_end(args);
}
} // namespace NZyrEngine::NSqTest
