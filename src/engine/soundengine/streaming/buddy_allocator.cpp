/*
 * Carves one pool block into power-of-two pieces and tracks the free ones in a list per size
 * level. Allocation takes a block from a level, cuts it at the rounded-up request and pushes the
 * tail back; freeing cuts the region into powers of two and merges each upwards. Both depend on
 * every free piece sitting at an offset from m_base that is a multiple of its size. Init must
 * succeed before blocks are handed out.
 */
#include "engine/soundengine/streaming/buddy_allocator.h"

namespace NZyrEngine
{
namespace
{
constexpr u32 kFreeMagic = 0xBBBBBBBBu;

bool IsPowerOfTwo(u32 value) { return value != 0 && (value & (value - 1)) == 0; }
// Rounds down, so 320 gives 8; value must not be zero, for which __builtin_clz is undefined.
u32 Log2(u32 value) { return 31u - static_cast<u32>(__builtin_clz(value)); }
} // namespace

AuResult CAuBuddyAllocator::Init(u32 total, u32 largest, u32 smallest, u32 attributes, void* memory)
{
    // The power-of-two tests come first so that Log2 never sees zero. Sizes 64 to 1024 make 10 - 6
    // + 1 = 5 levels.
    if (!IsPowerOfTwo(largest) || !IsPowerOfTwo(smallest) || largest < smallest ||
        Log2(largest) - Log2(smallest) + 1 > kMaxLevels || total < largest)
        return kAuFail;
    m_pool = AU::MemoryMgr::CreatePool(memory, total, total, attributes | kAuPoolFixedBlocks, smallest);
    if (m_pool == kAuNoPool)
        return kAuFail;
    m_base = static_cast<u8*>(AU::MemoryMgr::GetBlock(m_pool));
    if (!m_base)
    {
        AU::MemoryMgr::DestroyPool(m_pool);
        m_pool = kAuNoPool;
        return kAuFail;
    }
    m_largest = largest;
    m_smallest = smallest;
    m_smallestLog2 = Log2(smallest);
    m_levels = Log2(largest) - m_smallestLog2 + 1;
    m_usable = total / largest * largest;
    for (SFreeList& list : m_free)
        list = SFreeList{0, nullptr};
    // Cut from the end so the list ends up in address order with pushes at the head.
    for (u32 offset = m_usable; offset > 0; offset -= largest)
        Push(m_levels - 1, m_base + offset - largest);
    return kAuSuccess;
}

void CAuBuddyAllocator::Term()
{
    if (m_pool == kAuNoPool)
        return;
    // The block goes back before its pool is destroyed. Clearing m_pool then makes Allocate return
    // null and a second Term do nothing.
    AU::MemoryMgr::ReleaseBlock(m_pool, m_base);
    AU::MemoryMgr::DestroyPool(m_pool);
    m_pool = kAuNoPool;
    m_base = nullptr;
    m_usable = 0;
}

u32 CAuBuddyAllocator::LevelOf(u32 blockSize) const { return Log2(blockSize) - m_smallestLog2; }

u64 CAuBuddyAllocator::FreeBytes() const
{
    u64 bytes = 0;
    for (u32 level = 0; level < m_levels; ++level)
        bytes += u64{m_free[level].count} * (u64{m_smallest} << level);
    return bytes;
}

void CAuBuddyAllocator::Push(u32 level, u8* block)
{
    auto* header = reinterpret_cast<SFreeBlock*>(block);
    SFreeBlock** link = &m_free[level].first;
    while (*link && reinterpret_cast<u8*>(*link) < block)
        link = &(*link)->next;
    header->next = *link;
    header->magic = kFreeMagic;
    *link = header;
    ++m_free[level].count;
}

// False means the block is not free as a whole at this level: it is handed out, or split into
// smaller pieces.
bool CAuBuddyAllocator::Take(u32 level, u8* block)
{
    for (SFreeBlock** link = &m_free[level].first; *link; link = &(*link)->next)
    {
        u8* at = reinterpret_cast<u8*>(*link);
        // Address order lets the search stop at the first block past the one sought.
        if (at > block)
            return false;
        if (at == block)
        {
            *link = (*link)->next;
            --m_free[level].count;
            return true;
        }
    }
    return false;
}

u8* CAuBuddyAllocator::Allocate(u32 size)
{
    if (m_pool == kAuNoPool || size == 0 || size > m_largest)
        return nullptr;
    const u32 wanted = RoundUp(size);
    // Log2 rounds down, so a size between two levels moves up one: with 64-byte smallest blocks,
    // 300 becomes 320 and needs the 512 level.
    u32 level = LevelOf(wanted);
    if ((m_smallest << level) < wanted)
        ++level;
    while (level < m_levels && m_free[level].count == 0)
        ++level;
    if (level >= m_levels)
        return nullptr;
    SFreeBlock* header = m_free[level].first;
    m_free[level].first = header->next;
    --m_free[level].count;
    u8* block = reinterpret_cast<u8*>(header);
    // The rest of the block goes back as pieces following the binary digits of what is left, smallest first: each
    // starts where the previous ended and stays aligned to its own size.
    const u32 blockSize = m_smallest << level;
    for (u32 offset = wanted; offset < blockSize;)
    {
        // Isolates the lowest set bit: 320 taken from 512 leaves 192, pushed as 64 at 320, then
        // 128 at 384.
        const u32 piece = (blockSize - offset) & (~(blockSize - offset) + 1);
        Push(LevelOf(piece), block + offset);
        offset += piece;
    }
    return block;
}

void CAuBuddyAllocator::Free(u8* block, u32 size)
{
    if (!block || size == 0)
        return;
    // Largest piece first: the region starts aligned to the block it came from, so each piece stays aligned.
    u32 left = RoundUp(size);
    u8* at = block;
    while (left > 0)
    {
        const u32 piece = 1u << Log2(left);
        FreeAligned(at, LevelOf(piece));
        at += piece;
        left -= piece;
    }
}

void CAuBuddyAllocator::FreeAligned(u8* block, u32 level)
{
    while (level + 1 < m_levels)
    {
        const u32 size = m_smallest << level;
        const u32 offset = static_cast<u32>(block - m_base);
        // Flipping the size bit finds the neighbour from either side: for size 64, offset 256
        // gives 320 and 320 gives 256.
        u8* buddy = m_base + (offset ^ size);
        if (buddy + size > m_base + m_usable || !Take(level, buddy))
            break;
        block = buddy < block ? buddy : block;
        ++level;
    }
    Push(level, block);
}
} // namespace NZyrEngine
