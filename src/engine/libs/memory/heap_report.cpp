/*
 * Turns the state of a binned heap into figures and text. Text goes through three process-wide
 * callbacks, for printed lines, dump records and errors, each formatted in a buffer on the stack.
 * GetStats and the byte counters flush the heap's caches and read its running counters, whereas
 * Report and Dump freeze the caches and walk the chain of allocated blocks, finding free blocks in
 * the gaps between them. Both ways work under the heap's lock.
 */
#include "memory/heap_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace NZyrEngine::HeapMgr
{
namespace
{
// All null until SetMessageCallbacks runs; text for a null callback is dropped.
SMessageCallbacks g_messages = {nullptr, nullptr, nullptr};

constexpr const char* kYesNo[2] = {"No", "Yes"};
constexpr const char* kNoCallStack = "Unknown; 0x0; 0x0; 0x0; 0x0; 0x0; 0x0; 0x0; 0x0";

// The size a bin's report line names: its smallest payload.
u64 BinLabel(u32 bin)
{
    // Steps of 16 bytes: bin 0 is 16 and bin 30 is 496.
    if (bin < 31)
        return 16ull * (bin + 1);
    if (bin < 59)
    {
        // Four bins to each doubling: bins 31 to 34 are 512, 640, 768 and 896, and bin 35 starts
        // again at 1,024. Bin 33, for example, gives power 9 and 512 + 2 * 128.
        const u32 power = 9 + (bin - 31) / 4;
        return (1ull << power) + ((bin - 31) % 4) * (1ull << (power - 2));
    }
    // One bin to each doubling, continuing after bin 58 (57,344) with 65,536 for bin 59.
    return 1ull << (16 + (bin - 59));
}
} // namespace

const char* const kDashLine =
    "---------------------------------------------------------------------------------------------";

void SetMessageCallbacks(const SMessageCallbacks& callbacks)
{
    g_messages = callbacks;
}

SMessageCallbacks GetMessageCallbacks()
{
    return g_messages;
}

// Passes the line without a line end; text beyond 2,047 characters is cut.
void PrintLine(const char* format, ...)
{
    void (*print)(const char*) = g_messages.print;
    if (print == nullptr)
        return;
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    print(line);
}

// Unlike PrintLine it ends the text with a newline and passes its length, newline included.
// firstLine lets the receiver tell a heap's head record from those that follow.
void DumpLine(void* context, bool firstLine, const char* format, ...)
{
    auto dump = g_messages.dump;
    if (dump == nullptr)
        return;
    char line[2048];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so it is capped at what fits,
    // leaving room for the newline and terminator. A 3,000-character record keeps 2,046 characters
    // and reports 2,047; a formatting error gives just a newline.
    u64 length = written < 0 ? 0 : std::min<u64>(static_cast<u64>(written), sizeof(line) - 2);
    line[length++] = '\n';
    line[length] = '\0';
    dump(line, length, context, firstLine);
}

// Returns to its caller when the callback does, or at once when there is none, so callers must
// have a result ready for the failed case.
void RaiseHeapError(u32 number, const char* format, ...)
{
    auto error = g_messages.error;
    if (error == nullptr)
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    error(number, text);
}

// Includes the block's header; GetStats subtracts that. Needs the heap locked, since it follows
// the bin links.
HEAPMGR_NO_ASAN u64 cHeap::LargestFreeSpan() const
{
    // The space from m_top to the heap's end is in no bin, so it is the starting candidate.
    u64 largest = static_cast<u64>(m_end - reinterpret_cast<const u8*>(m_top));
    if (m_binMask != 0)
    {
        // The highest non-empty bin holds the largest binned blocks.
        const SFreeHeader* head = m_bins[63 - __builtin_clzll(m_binMask)];
        const SFreeHeader* block = head;
        // The bin's list is a ring, so the walk ends on meeting its head again and not on null.
        do
        {
            const u64 span = block->span;
            largest = span > largest ? span : largest;
            block = block->binNext;
        } while (block != head);
    }
    return largest;
}

const char* cHeap::GetStats(SAllocatorStats* stats)
{
    if (stats == nullptr)
        return m_name;
    Lock();
    // Brings the counters up to date before they are read. GetFreeBytes below takes the lock
    // again, so the lock must allow the thread that holds it to re-enter.
    FlushCaches();
    stats->baseAddress = Addr(m_start);
    stats->usedBytes = m_usedBytes;
    stats->freeBytes = GetFreeBytes();
    stats->liveAllocations = m_liveCount;
    stats->peakUsedBytes = m_peakUsedBytes;
    stats->peakLiveAllocations = m_peakLiveCount;
    const u64 largest = LargestFreeSpan();
    // What one allocation could get from that span, after its header; 0 when the span holds no
    // more than the header.
    stats->largestFreeBlock = largest > kAllocatedHeaderSize ? largest - kAllocatedHeaderSize : 0;
    stats->totalBytes = m_totalSize;
    stats->maxAllocationSize = m_maxSize;
    stats->minAllocationSize = m_minSize;
    stats->granularity = m_defaultAlignment;
    stats->name = m_name;
    Unlock();
    return m_name;
}

u64 cHeap::GetFreeBytes()
{
    Lock();
    FlushCaches();
    // Free space is worked out from the counters without a walk: the total less one header per
    // live block, the used bytes and one free header. The comparison keeps the unsigned
    // subtraction from wrapping when these exceed the total.
    const u64 taken = static_cast<u64>(m_liveCount) * kAllocatedHeaderSize + m_usedBytes + kFreeHeaderSize;
    const u64 free = m_totalSize > taken ? m_totalSize - taken : 0;
    Unlock();
    return free;
}

u64 cHeap::GetUsedBytes()
{
    Lock();
    FlushCaches();
    const u64 used = m_usedBytes;
    Unlock();
    return used;
}

// Adds the gap at an address to the totals when a free header is there; other gaps, which have no
// span to read, are passed over.
HEAPMGR_NO_ASAN void cHeap::CountGap(SWalkTotals& totals, const u8* at)
{
    if (!IsFreeHeaderAt(at))
        return;
    const u64 span = reinterpret_cast<const SFreeHeader*>(at)->span;
    ++totals.fragments;
    totals.fragmentedBytes += span - kAllocatedHeaderSize;
    totals.largestSpan = std::max(totals.largestSpan, span);
}

// Visits the allocated chain once and looks for a gap before the first block and after each block
// that has a successor. The space from m_top on counts towards the largest span but is no
// fragment.
HEAPMGR_NO_ASAN void cHeap::WalkTotals(SWalkTotals& totals)
{
    totals.largestSpan = static_cast<u64>(m_end - reinterpret_cast<u8*>(m_top));
    if (m_firstAllocated != nullptr && m_start < reinterpret_cast<u8*>(m_firstAllocated))
        CountGap(totals, m_start);
    for (const SAllocHeader* block = m_firstAllocated; block != nullptr; block = block->next)
    {
        const u64 payload = PayloadOf(block);
        // The low 4 bits of numberAndType are the block's type. Link blocks are summed apart and
        // stay out of the allocation and bin figures.
        if ((LoadRelaxed(block->numberAndType) & 15) == kBlockLink)
        {
            ++totals.links;
            totals.linkBytes += LoadRelaxed(block->requested);
        }
        else
        {
            ++totals.allocations;
            totals.requestedBytes += LoadRelaxed(block->requested);
            totals.payloadBytes += payload;
            totals.consumedBytes += payload + kAllocatedHeaderSize;
            // Files live blocks under the bin their payload size would fall in, so Report can set
            // them beside that bin's free blocks.
            const u32 bin = BinIndex(payload);
            ++totals.binAllocations[bin];
            totals.binAllocatedBytes[bin] += payload;
        }
        const u8* end = PayloadEnd(block);
        if (block->next != nullptr && end < reinterpret_cast<const u8*>(block->next))
            CountGap(totals, end);
    }
}

// The caches stay frozen from before the walk until the last line is out, and are thawed before
// unlocking; an early return in between would leave both held. Print callbacks run under the lock.
HEAPMGR_NO_ASAN void cHeap::Report(bool withBins)
{
    Lock();
    FreezeCaches();
    PrintLine("%s", kDashLine);
    PrintLine("Logging Heap: %s", m_name);
    PrintLine("Heap Start Address: 0x%016llX", Ull(Addr(m_start)));
    PrintLine("Heap End Address: 0x%016llX", Ull(Addr(m_end)));
    PrintLine("Heap Size: %dMB ( %dk (0x%lluk) )", static_cast<int>(m_totalSize >> 20),
              static_cast<int>(m_totalSize >> 10), Ull(m_totalSize >> 10));
    if (m_firstAllocated != nullptr)
        PrintLine("First Allocated Block: 0x%016llX", Ull(Addr(m_firstAllocated)));
    PrintLine("End Block: 0x%016llX", Ull(Addr(m_top)));
    SWalkTotals totals;
    WalkTotals(totals);
    // Counts headers of ordinary allocations; link blocks are left out.
    const u64 headers = totals.allocations * kAllocatedHeaderSize;
    const u64 largest = totals.largestSpan > kAllocatedHeaderSize ? totals.largestSpan - kAllocatedHeaderSize : 0;
    PrintLine("Total Allocations: %d", static_cast<int>(totals.allocations));
    PrintLine("Total Memory Used: %lluk (%llu bytes)", Ull(totals.requestedBytes >> 10), Ull(totals.requestedBytes));
    PrintLine("Total Memory Used (With Alignment/Padding): %lluk (%llu bytes)", Ull(totals.payloadBytes >> 10),
              Ull(totals.payloadBytes));
    PrintLine("Total Memory Used in Headers: %dk (%d bytes)", static_cast<int>(headers >> 10),
              static_cast<int>(headers));
    PrintLine("Total Memory Consumed (Including Headers): %lluk (%llu bytes)", Ull(totals.consumedBytes >> 10),
              Ull(totals.consumedBytes));
    PrintLine("Total Fragments: %d", static_cast<int>(totals.fragments));
    PrintLine("Total Fragmented Memory: %lluk", Ull(totals.fragmentedBytes >> 10));
    PrintLine("Largest Free Block: %lluk (%d bytes)", Ull(largest >> 10), static_cast<int>(largest));
    // The consumed share is taken from the heap size less one free header: 25 MB consumed of 100
    // MB prints 75%.
    PrintLine("Stats: Free %f%%",
              (1.0 - static_cast<double>(totals.consumedBytes) / static_cast<double>(m_totalSize - kFreeHeaderSize)) *
                  100.0);
    // A heap need not have a manager, so the pointer is tested before it is asked.
    if (m_manager != nullptr && m_manager->IsResizable())
    {
        PrintLine("Total Link Count Allocations: %d", static_cast<int>(totals.links));
        PrintLine("Total Link Memory Skipped: %lluk (%llu bytes)", Ull(totals.linkBytes >> 10), Ull(totals.linkBytes));
    }
    PrintLine("Allow Null Free: %s", kYesNo[m_allowNullFree]);
    PrintLine("Allow 0 size Alloc: %s", kYesNo[m_allowZeroSize]);
    PrintLine("Allow destructions with allocations: %s", kYesNo[m_allowDestroyWithAllocations]);
    PrintLine("Allow Out of Memory return: %s", kYesNo[m_allowOutOfMemoryReturn]);
    PrintLine("Reverse free only: %s", kYesNo[m_reverseFreeOnly]);
    PrintLine("Perform End allocation only: %s", kYesNo[m_endAllocationOnly]);
    PrintLine("Default alignment: %d", static_cast<int>(m_defaultAlignment));
    PrintLine("Minimum allocation size: %d", static_cast<int>(m_minSize));
    PrintLine("Maximum allocation size: %d", static_cast<int>(m_maxSize));
    PrintLine("Allocation Header Size: %d", static_cast<int>(kAllocatedHeaderSize));
    if (withBins)
    {
        PrintLine("Free bins:");
        for (u32 bin = 0; bin < m_uBinCount; ++bin)
        {
            const u64 label = BinLabel(bin);
            // Labels between whole kilobytes are given in bytes, so that every bin's label is its own.
            const bool kilo = label >= 1024 && label % 1024 == 0;
            const u64 shown = kilo ? label / 1024 : label;
            const char* suffix = kilo ? "k" : "bytes";
            // Empty means no free blocks; live blocks of that size, if there are some, are not
            // shown for such a bin.
            if (m_bins[bin] == nullptr)
            {
                PrintLine("Size %llu%s - Empty", Ull(shown), suffix);
                continue;
            }
            u64 freeBytes = 0;
            u64 freeBlocks = 0;
            const SFreeHeader* block = m_bins[bin];
            do
            {
                freeBytes += block->span - kAllocatedHeaderSize;
                ++freeBlocks;
                block = block->binNext;
            } while (block != m_bins[bin]);
            PrintLine("Size %llu%s - Free %lluk in %llu fragments - Allocated %lluk in %llu allocs", Ull(shown), suffix,
                      Ull(freeBytes >> 10), Ull(freeBlocks), Ull(totals.binAllocatedBytes[bin] >> 10),
                      Ull(totals.binAllocations[bin]));
        }
    }
    PrintLine("%s", kDashLine);
    ThawCaches();
    Unlock();
}

// Writes one free block when a free header is at the address. The index advances even if the
// printed line is left out, so numbers depend on the blocks and not on the flag.
HEAPMGR_NO_ASAN void cHeap::DumpGap(void* context, bool withFreeBlocks, const u8* at, int& freeIndex)
{
    if (!IsFreeHeaderAt(at))
        return;
    const auto* block = reinterpret_cast<const SFreeHeader*>(at);
    const u64 bytes = block->span - kAllocatedHeaderSize;
    if (withFreeBlocks)
        PrintLine("Free Block %6d (%8d) - 0x%016llX (0x%016llX) %u", freeIndex, static_cast<int>(block->number),
                  Ull(Addr(at + kAllocatedHeaderSize)), Ull(Addr(at)), static_cast<unsigned>(bytes));
    // Written whatever withFreeBlocks says; the flag governs the printed line alone. The address
    // is where a payload would start, one allocated header past the block.
    DumpLine(context, false, "_Free_; %s; %llu; %llu; %u; %llu; %s", m_name, Ull(Addr(at + kAllocatedHeaderSize)),
             Ull(bytes), 0u, Ull(block->number), kNoCallStack);
    ++freeIndex;
}

// Lists blocks along the allocated chain, with each free block between its neighbours, under the
// lock and with the caches frozen as in Report.
HEAPMGR_NO_ASAN void cHeap::Dump(void* context, bool withFreeBlocks)
{
    Lock();
    FreezeCaches();
    PrintLine("%s", kDashLine);
    const cMemoryManager* manager = m_manager;
    DumpLine(context, true, "_HeapHeadMarker_; %s; %llu; %u; %u; %llu; %llu; %llu; %llu; %u; %llu; %u; %llu; %llu; %u",
             m_name, Ull(m_totalSize), m_callerMemory ? 1u : 0u, m_defaultAlignment, Ull(m_minSize), Ull(m_maxSize),
             Ull(Addr(m_start)), Ull(manager != nullptr ? Addr(manager->GetBookkeepingBase()) : 0), 1u,
             Ull(kAllocatedHeaderSize), static_cast<unsigned>(kFreeHeaderSize),
             Ull(manager != nullptr ? Addr(manager->GetPoolStart()) : 0),
             Ull(manager != nullptr ? Addr(manager->GetPoolEnd()) : 0), 8u);
    PrintLine("Allocation Number (UniqueId) - Address            (HeaderAddr) Size ");
    int freeIndex = 0;
    // Without allocated blocks there is no chain to follow, so no free blocks are listed either.
    if (m_firstAllocated == nullptr)
        PrintLine("No Allocations");
    else
    {
        if (m_start < reinterpret_cast<u8*>(m_firstAllocated))
            DumpGap(context, withFreeBlocks, m_start, freeIndex);
        int index = 0;
        // Link blocks are listed too and share the running index; the label and the type field of
        // the record tell them apart.
        for (const SAllocHeader* block = m_firstAllocated; block != nullptr; block = block->next)
        {
            const u8* header = reinterpret_cast<const u8*>(block);
            const u64 type = LoadRelaxed(block->numberAndType) & 15;
            const u64 number = BlockNumber(LoadRelaxed(block->numberAndType));
            const u64 payload = PayloadOf(block);
            PrintLine("%s %6d (%8d) - 0x%016llX (0x%016llX) %u ", type == kBlockLink ? "Link      " : "Allocation",
                      index, static_cast<int>(number), Ull(Addr(header + kAllocatedHeaderSize)), Ull(Addr(header)),
                      static_cast<unsigned>(payload));
            DumpLine(context, false, "_Alloc_; %s; %llu; %llu; %llu; %llu; %s", m_name,
                     Ull(Addr(header + kAllocatedHeaderSize)), Ull(payload), Ull(type), Ull(number), kNoCallStack);
            ++index;
            const u8* end = PayloadEnd(block);
            // Space after the last block is not listed, as there is no next block to close the
            // gap.
            if (block->next != nullptr && end < reinterpret_cast<const u8*>(block->next))
                DumpGap(context, withFreeBlocks, end, freeIndex);
        }
    }
    PrintLine("%s", kDashLine);
    ThawCaches();
    Unlock();
}
} // namespace NZyrEngine::HeapMgr
