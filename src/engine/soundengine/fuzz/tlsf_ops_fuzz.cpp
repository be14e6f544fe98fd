// Fuzz target for the TLSF heap: the input is a list of operations (allocate a size, allocate aligned, free a live
// block) on a small heap; every block must hold the bytes written into it until it is freed, no two live blocks may
// overlap, and once everything is freed the heap must be one free block again.
#include "engine/soundengine/core/tlsf_heap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kHeapBytes = 1 << 16;

struct SLive
{
    u8* block;
    u64 size;
    u8 fill;
};

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckBytes(const SLive& entry)
{
    for (u64 i = 0; i < entry.size; ++i)
        Check(entry.block[i] == entry.fill);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static u8* memory = static_cast<u8*>(std::aligned_alloc(64, kHeapBytes));
    AuTlsfHeap* heap = tlsf_create(memory, kHeapBytes);
    Check(heap != nullptr);
    std::vector<SLive> live;
    for (size_t at = 0; at + 3 <= size; at += 3)
    {
        const u8 op = data[at] % 3;
        const u64 amount = (u64{data[at + 1]} | (u64{data[at + 2]} << 8)) % 9000;
        if (op == 2)
        {
            if (live.empty())
                continue;
            const size_t index = amount % live.size();
            CheckBytes(live[index]);
            heap->Free(live[index].block);
            live[index] = live.back();
            live.pop_back();
            continue;
        }
        const u64 alignment = u64{8} << (data[at] % 6);
        u8* block = static_cast<u8*>(op == 0 ? heap->Malloc(amount) : heap->Memalign(alignment, amount));
        if (!block)
            continue;
        Check(amount != 0);
        Check(block >= memory && block + amount <= memory + kHeapBytes);
        Check(AuTlsfHeap::BlockSize(block) >= amount);
        if (op == 1)
            Check(reinterpret_cast<u64>(block) % alignment == 0);
        for (const SLive& entry : live)
            Check(block + amount <= entry.block || entry.block + entry.size <= block);
        const u8 fill = static_cast<u8>(at);
        std::memset(block, fill, amount);
        live.push_back({block, amount, fill});
    }
    for (const SLive& entry : live)
    {
        CheckBytes(entry);
        heap->Free(entry.block);
    }
    u32 blocks = 0;
    heap->Walk([&](const u8*, u64 bytes, bool free) {
        ++blocks;
        Check(free && bytes == kHeapBytes - AuTlsfHeap::kOverhead);
    });
    Check(blocks == 1);
    return 0;
}
