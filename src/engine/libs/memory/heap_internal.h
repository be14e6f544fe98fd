#pragma once

// Definitions shared by the heap manager's sources; not for its clients.
#include "memory/heap_manager.h"
#include "memory/poison.h"

#include <cstdint>

// The heap code reads and writes block headers that AddressSanitizer sees as
// poisoned (they are never handed out), so it is not instrumented itself.
#if defined(ZYR_ASAN)
#define HEAPMGR_NO_ASAN __attribute__((no_sanitize_address))
#else
#define HEAPMGR_NO_ASAN
#endif

namespace NZyrEngine::HeapMgr
{
// Header of an allocated block: the user pointer is the header address + 32.
struct cHeap::SAllocHeader
{
    SAllocHeader* next;
    SAllocHeader* prev;
    u64 requested;
    // (allocation number << 4) | block type.
    u64 numberAndType;
};

// Header at the start of a free gap (and of the top block).
struct cHeap::SFreeHeader
{
    u64 marker;
    // Bytes from this header to the next allocated block's header (top: to the end address).
    u64 span;
    u64 number;
    u64 marker2;
    SFreeHeader* binPrev;
    SFreeHeader* binNext;
    SAllocHeader* prevAlloc;
    SAllocHeader* nextAlloc;
};

// Totals of one walk over a binned heap's blocks.
struct cHeap::SWalkTotals
{
    u64 allocations = 0;
    u64 requestedBytes = 0;
    u64 payloadBytes = 0;
    u64 consumedBytes = 0;
    u64 fragments = 0;
    u64 fragmentedBytes = 0;
    u64 largestSpan = 0;
    u64 links = 0;
    u64 linkBytes = 0;
    u64 binAllocations[cHeap::m_uBinCount] = {};
    u64 binAllocatedBytes[cHeap::m_uBinCount] = {};
};

// Under AddressSanitizer a heap keeps this many bytes above its top block
// poisoned ahead of use; memory further up is touched only when reached.
constexpr u64 kShadowWindow = 0x100000;
// Poisoned bytes kept at least between the top block's header and the untouched memory.
constexpr u64 kShadowGuard = 0x1000;

inline constexpr u64 AlignUp(u64 value, u64 alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

inline u64 Addr(const void* pointer)
{
    return static_cast<u64>(reinterpret_cast<uintptr_t>(pointer));
}

// An address or size as the report formats print it.
inline unsigned long long Ull(u64 value)
{
    return static_cast<unsigned long long>(value);
}

// Sends one report line (at most 2,047 characters) to the print callback.
void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sends one dump record (at most 2,046 characters and a line end) to the dump callback.
void DumpLine(void* context, bool firstLine, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Sends an error to the error callback.
void RaiseHeapError(u32 number, const char* format, ...) __attribute__((format(printf, 2, 3)));

extern const char* const kDashLine;
} // namespace NZyrEngine::HeapMgr
