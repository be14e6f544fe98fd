#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// A pool id: an index into the memory manager's pool table; -1 names no pool.
using AuPoolId = i32;
constexpr AuPoolId kAuNoPool = -1;

// Pool attribute word: the low two bits say where the memory comes from; bit 3 asks for fixed-size blocks instead
// of a TLSF heap. Other bits are kept and handed back by GetPoolAttributes.
constexpr u32 kAuPoolMemoryFromCaller = 0;
constexpr u32 kAuPoolMemoryFromAlloc = 1;
constexpr u32 kAuPoolMemoryFromVirtual = 2;
constexpr u32 kAuPoolMemorySourceMask = 3;
constexpr u32 kAuPoolFixedBlocks = 8;

// The argument of AU::MemoryMgr::Init.
struct AuMemSettings
{
    u32 maxPools;
};

// What GetPoolStats reports, in bytes.
struct AuPoolStats
{
    u32 reservedBytes;
    u32 usedBytes;
};

// The sound engine's memory manager: a fixed table of pools, each one block of memory run as a TLSF heap or as a
// list of equal blocks, each with its own lock and a count of the bytes handed out. It obtains memory only through
// the hooks of memory_hooks.h. Malloc, MallocAligned, Free, GetBlock, ReleaseBlock, GetBlockSize and
// GetPoolAttributes trust the pool id; callers pass ids they created.
namespace AU::MemoryMgr
{
// Makes the pool table: 1 (also when already initialised), 2 without settings or when the table can't be had.
AuResult Init(const AuMemSettings* settings);
// Whether Init has run.
bool IsInitialized();
// Destroys every pool and frees the table.
void Term();
// Makes a pool of size bytes (whole blocks of blockSize only) and returns its id, or -1: for memory source 3, for
// source 0 with a null address, a block size of 0, a full table, or when memory or the TLSF heap can't be had.
AuPoolId CreatePool(void* memory, u32 size, u32 blockSize, u32 attributes, u32 alignment);
// Destroys a pool: 1, or 14 for an id not in use.
AuResult DestroyPool(AuPoolId pool);
// 1 when the id names a pool in use, else 14.
AuResult CheckPoolId(AuPoolId pool);
// Allocates size bytes from a TLSF pool (at the pool's alignment when that is above 4); null for 0 bytes or none free.
void* Malloc(AuPoolId pool, u64 size);
// Allocates size bytes at a multiple of alignment (a power of two); null when none is free.
void* MallocAligned(AuPoolId pool, u64 size, u32 alignment);
// Returns a block to its TLSF pool; null is ignored. Always 1.
AuResult Free(AuPoolId pool, void* pointer);
// Takes the first free block of a fixed-block pool, or null. Takes no lock.
void* GetBlock(AuPoolId pool);
// Returns a block to the end of a fixed-block pool's free list. Takes no lock. Always 1.
AuResult ReleaseBlock(AuPoolId pool, void* block);
// The pool's block size in bytes.
u32 GetBlockSize(AuPoolId pool);
// The attribute word the pool was made with.
u32 GetPoolAttributes(AuPoolId pool);
// Fills the pool's reserved and used bytes; zero for an id not in use.
void GetPoolStats(AuPoolId pool, AuPoolStats* stats);
} // namespace AU::MemoryMgr
} // namespace NZyrEngine
