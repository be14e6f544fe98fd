#pragma once

// Helpers for the heap manager's tests: a system-memory arena whose
// placement the test controls, captured message callbacks, and a check of a
// binned heap's whole block layout read back through its dump.
#include "memory/heap_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace NZyrEngine::HeapTest
{
// System memory handed out from one reserved arena in pages of 64 KiB.
// Unhinted requests take the first free run from the middle up, so that the
// space below a heap is free unless a test takes it.
struct SArena
{
    static constexpr u64 kPage = 0x10000;
    static constexpr u64 kBytes = 0x8000000;
    static constexpr u64 kPages = kBytes / kPage;

    static inline u8* base = nullptr;
    static inline bool taken[kPages] = {};
    static inline u8* nextUnhinted = nullptr;
    static inline bool refuse = false;
    // Requests above this many bytes are refused (0: no limit).
    static inline u64 maxSize = 0;
    static inline int allocations = 0;
    static inline int frees = 0;

    static void Open()
    {
        void* memory =
            mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        base = static_cast<u8*>(memory);
        std::memset(taken, 0, sizeof(taken));
        nextUnhinted = nullptr;
        refuse = false;
        maxSize = 0;
        allocations = frees = 0;
    }
    static void Close()
    {
        munmap(base, kBytes);
        base = nullptr;
    }
    static bool Mark(u8* at, u64 size, bool on)
    {
        if (at < base || at + size > base + kBytes || (at - base) % kPage != 0)
            return false;
        const u64 first = static_cast<u64>(at - base) / kPage;
        const u64 count = (size + kPage - 1) / kPage;
        for (u64 i = first; i < first + count; ++i)
            if (taken[i] == on)
                return false;
        for (u64 i = first; i < first + count; ++i)
            taken[i] = on;
        return true;
    }
    static void* Allocate(u64 size, void* hint)
    {
        if (refuse || base == nullptr || (maxSize != 0 && size > maxSize))
            return nullptr;
        u8* at = static_cast<u8*>(hint);
        if (at == nullptr && nextUnhinted != nullptr)
        {
            at = nextUnhinted;
            nextUnhinted = nullptr;
        }
        if (at == nullptr)
        {
            const u64 count = (size + kPage - 1) / kPage;
            for (u64 i = kPages / 2; i + count <= kPages && at == nullptr; ++i)
            {
                bool free = true;
                for (u64 j = i; j < i + count && free; ++j)
                    free = !taken[j];
                if (free)
                    at = base + i * kPage;
            }
        }
        if (at == nullptr || !Mark(at, size, true))
            return nullptr;
        ++allocations;
        return at;
    }
    static void Free(void* memory, u64 size)
    {
        EXPECT_TRUE(Mark(static_cast<u8*>(memory), size, false));
        ++frees;
    }
    static u64 PageSize() { return kPage; }
    static HeapMgr::SSystemCallbacks Callbacks() { return {Allocate, Free, PageSize, nullptr}; }
};

// Every text the manager sends, by callback.
struct SMessages
{
    static inline std::vector<std::string> lines;
    static inline std::vector<std::string> dump;
    static inline std::vector<std::pair<u32, std::string>> errors;

    static void Print(const char* text) { lines.emplace_back(text); }
    static void Error(u32 number, const char* text) { errors.emplace_back(number, text); }
    static void Dump(const char* text, u64 length, void*, bool) { dump.emplace_back(text, length); }
    static void Install()
    {
        Clear();
        HeapMgr::SetMessageCallbacks({Print, Error, Dump});
    }
    static void Clear()
    {
        lines.clear();
        dump.clear();
        errors.clear();
    }
    static bool HasLine(const std::string& line)
    {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    }
};

// One "_Alloc_" or "_Free_" record of a dump.
struct SBlockRecord
{
    bool free;
    u64 address;
    u64 bytes;
    u64 type;
    u64 number;
};

inline std::vector<std::string> SplitRecord(const std::string& record)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;)
    {
        const size_t end = record.find("; ", start);
        fields.push_back(record.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return fields;
}

// The block records of a heap's dump, in the order the dump writes them.
template <class THeap> std::vector<SBlockRecord> DumpRecords(THeap* heap)
{
    SMessages::dump.clear();
    heap->Dump(nullptr, false);
    std::vector<SBlockRecord> records;
    for (const std::string& line : SMessages::dump)
    {
        const bool isAlloc = line.rfind("_Alloc_; ", 0) == 0;
        if (!isAlloc && line.rfind("_Free_; ", 0) != 0)
            continue;
        const std::vector<std::string> f = SplitRecord(line);
        records.push_back({!isAlloc, std::stoull(f[2]), std::stoull(f[3]), std::stoull(f[4]), std::stoull(f[5])});
    }
    return records;
}

inline u64 Address(const void* pointer)
{
    return static_cast<u64>(reinterpret_cast<uintptr_t>(pointer));
}

// Checks the whole layout of a binned heap against its dump: blocks in
// address order without overlap, every gap of at least minimum size + 32
// bytes a free block and every smaller one none, and the top block right
// after the last block. Returns the allocated records.
inline std::vector<SBlockRecord> CheckLayout(HeapMgr::cHeap* heap)
{
    const std::vector<SBlockRecord> records = DumpRecords(heap);
    std::vector<SBlockRecord> allocated;
    std::vector<SBlockRecord> frees;
    for (const SBlockRecord& r : records)
        (r.free ? frees : allocated).push_back(r);
    const u64 min = heap->GetMinAllocationSize();
    u64 cursor = Address(heap->GetStartAddress());
    size_t nextFree = 0;
    for (const SBlockRecord& block : allocated)
    {
        const u64 header = block.address - 32;
        EXPECT_GE(header, cursor) << "blocks overlap or are out of order";
        const u64 gap = header - cursor;
        if (gap >= min + 32)
        {
            EXPECT_LT(nextFree, frees.size()) << "a gap of " << gap << " bytes has no free block";
            if (nextFree < frees.size())
            {
                EXPECT_EQ(frees[nextFree].address, cursor + 32);
                EXPECT_EQ(frees[nextFree].bytes, gap - 32);
                ++nextFree;
            }
        }
        cursor = block.address + block.bytes;
    }
    EXPECT_EQ(nextFree, frees.size()) << "free blocks that no gap explains";
    EXPECT_EQ(Address(heap->GetTopBlock()), cursor) << "the top block does not follow the last block";
    EXPECT_LE(cursor, Address(heap->GetEndAddress()));
    return allocated;
}
} // namespace NZyrEngine::HeapTest
