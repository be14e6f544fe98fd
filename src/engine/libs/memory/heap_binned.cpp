/*
 * Serves memory from one or more regions whose allocated blocks form an address-ordered chain,
 * with the free space between them kept in size bins and the space after the last block kept as a
 * single top block. An allocation searches the bins, falls back to the top, carves a header and
 * payload out of what it found and, if that fails, may grow the heap once and search again. A free
 * checks the header against its neighbours in the chain, then merges the block with the space on
 * both sides. Regions that do not touch are joined by link blocks that sit in the same chain and
 * cover the gap. The Locked functions and the block helpers change shared state, so their callers
 * hold the heap lock; the thread cache paths are tried before that lock is taken here.
 */
#include "memory/heap_internal.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine::HeapMgr
{
namespace
{
constexpr u64 kHeader = cHeap::kAllocatedHeaderSize;
// Requests above this are refused outright (far beyond any address space).
constexpr u64 kMaxRequest = 1ull << 47;
// Blocks of one bin looked at before the search moves up a bin.
constexpr u32 kBinProbes = 16;

HEAPMGR_NO_ASAN inline u8* Bytes(const void* pointer)
{
    return static_cast<u8*>(const_cast<void*>(pointer));
}

// Bin of a payload size: 16-byte steps below 512 bytes, four bins per power of
// two from 512 bytes to 64 KiB, one per power of two to 1 MiB, then one bin.
inline u32 BinOf(u64 payload)
{
    if (payload < 512)
        return payload < 16 ? 0 : static_cast<u32>(payload / 16 - 1);
    if (payload >= (1ull << 20))
        return cHeap::m_uBinCount - 1;
    const u32 log2 = 63u - static_cast<u32>(__builtin_clzll(payload));
    // The two bits below the leading one pick the quarter of the power of two, so 32768 to 65535
    // ends at 31 + 6 * 4 + 3 = 58, just below the 59 that 64 KiB gets.
    if (log2 < 16)
        return 31 + (log2 - 9) * 4 + static_cast<u32>((payload >> (log2 - 2)) & 3);
    return 59 + (log2 - 16);
}
} // namespace

// A block spanning new memory up to end; put into the block list and released,
// it merges the memory with its free neighbours.
HEAPMGR_NO_ASAN cHeap::SAllocHeader* cHeap::SpanBlock(u8* at, u8* end)
{
    auto* block = reinterpret_cast<SAllocHeader*>(at);
    // The size counts from behind the header, so that the payload end computed for this block is
    // exactly end. The caller must still set prev and next before releasing it.
    StoreRelaxed(block->requested, static_cast<u64>(end - (at + kHeader)));
    StoreRelaxed(block->numberAndType, kBlockLink);
    return block;
}

HEAPMGR_NO_ASAN void cHeap::Construct(cMemoryManager* manager, HeapMgrThreadLock* lock, u8* memory, u64 size,
                                      const char* name, const SHeapParams& params)
{
    static_assert(sizeof(SAllocHeader) == kAllocatedHeaderSize && sizeof(SFreeHeader) == kFreeHeaderSize);
    m_manager = manager;
    m_lock = lock;
    m_threadSafe = params.threadSafe;
    // Rounding the minimum to 16 keeps block ends, and with them the headers that follow, on
    // 16-byte addresses.
    m_minSize = AlignUp(std::max<u64>(32, params.minAllocationSize), 16);
    m_maxSize = params.maxAllocationSize;
    u8* start = reinterpret_cast<u8*>(AlignUp(Addr(memory), 16));
    // The bytes lost by aligning the start come off the size before it is rounded down. Memory at
    // 0x1008 of size 0x1000 starts at 0x1010 with 0xFF0 usable bytes.
    size = (size - static_cast<u64>(start - memory)) & ~15ull;
    StoreRelaxed(m_start, start);
    // The end stops one free header short of the region, so a top block that has shrunk to nothing
    // still has room for its header at m_end.
    StoreRelaxed(m_end, start + size - kFreeHeaderSize);
    m_totalSize = size;
    m_callerMemory = params.callerMemory;
    m_callerBase = params.callerMemory ? memory : nullptr;
    m_callerSize = 0;
    m_allocationCounter = 0;
    m_freeCounter = 0;
    m_usedBytes = 0;
    m_liveCount = 0;
    m_peakUsedBytes = 0;
    m_peakLiveCount = 0;
    const u32 alignment = params.defaultAlignment;
    // Zero or a value that is no power of two falls back to 16; a smaller power of two is raised
    // to 16.
    m_defaultAlignment = (alignment == 0 || (alignment & (alignment - 1)) != 0) ? 16 : std::max<u32>(16, alignment);
    m_reverseFreeOnly = params.reverseFreeOnly;
    m_allowNullFree = params.allowNullFree;
    m_allowZeroSize = params.allowZeroSizeAllocation;
    m_allowDestroyWithAllocations = params.allowDestroyWithAllocations;
    m_allowOutOfMemoryReturn = params.allowOutOfMemoryReturn;
    m_endAllocationOnly = params.endAllocationOnly;
    m_firstAllocated = nullptr;
    m_firstLink = nullptr;
    m_growthMin = params.growthMin;
    // A maximum below the minimum is raised to it, so the pair stays ordered.
    m_growthMax = std::max(params.growthMin, params.growthMax);
    std::memset(m_name, 0, sizeof(m_name));
    // The copy leaves out the last byte, which the memset has zeroed, so a long name is cut but
    // still terminated.
    if (name != nullptr)
        std::strncpy(m_name, name, sizeof(m_name) - 1);
    m_fillEnable = params.fillEnable;
    m_allocationFill = params.allocationFill;
    m_freeFill = params.freeFill;
    std::memcpy(m_debugOptions, params.debugOptionsLow, 2);
    std::memcpy(m_debugOptions + 2, params.debugOptionsHigh, 5);
    for (SFreeHeader*& bin : m_bins)
        bin = nullptr;
    m_binMask = 0;
    m_system = params.system;
    m_shadowMark = m_start;
    // The cache is left off when fills are on or blocks may come from the end alone, and it needs
    // a heap that takes its lock.
    m_threadCache = params.threadCache && params.threadSafe && params.fillEnable == 0 && !params.endAllocationOnly;
    m_caches = nullptr;
    // This needs m_end and m_freeCounter, and the poisoning after it needs m_shadowMark, so both
    // come after those fields are set.
    MakeTop(m_start, nullptr);
    PoisonTopWindow(m_start + kFreeHeaderSize + kShadowGuard);
}

void cHeap::Lock()
{
    if (m_threadSafe)
        m_lock->Lock();
}

// A heap that is not thread safe reports success without touching the lock, and Unlock then does
// nothing either.
bool cHeap::TryLock()
{
    return !m_threadSafe || m_lock->TryLock();
}

void cHeap::Unlock()
{
    if (m_threadSafe)
        m_lock->Unlock();
}

u32 cHeap::BinIndex(u64 payload)
{
    return BinOf(payload);
}

// With a minimum of 32, a request of 1 gets 32 bytes and a request of 100 gets 112.
inline u64 cHeap::PayloadFor(u64 size) const
{
    return std::max(m_minSize, AlignUp(size, 16));
}

namespace
{
// The block helpers below in a form the hot paths of this file can inline.
template <class THeader> HEAPMGR_NO_ASAN inline u8* BlockPayloadEnd(const THeader* header, u64 minSize)
{
    return Bytes(header) + kHeader + BlockPayload(header, minSize);
}

// Both marker words must match. The top block carries a marker of its own, because it is in no bin
// and must not be removed from one during a merge.
template <class TFreeHeader> HEAPMGR_NO_ASAN inline bool FreeHeaderAt(const u8* at)
{
    const auto* block = reinterpret_cast<const TFreeHeader*>(at);
    return block->marker == cHeap::kFreeMarker && block->marker2 == cHeap::kFreeMarker2;
}
} // namespace

HEAPMGR_NO_ASAN u64 cHeap::PayloadOf(const SAllocHeader* header) const
{
    return BlockPayload(header, m_minSize);
}

HEAPMGR_NO_ASAN u8* cHeap::PayloadEnd(const SAllocHeader* header) const
{
    return BlockPayloadEnd(header, m_minSize);
}

HEAPMGR_NO_ASAN bool cHeap::IsFreeHeaderAt(const u8* at)
{
    return FreeHeaderAt<SFreeHeader>(at);
}

// A stale marker pair left in padding would make a later merge unlink a block that is in no bin.
// With zero bytes nothing may be written, because the address then belongs to the neighbouring
// header.
HEAPMGR_NO_ASAN inline void cHeap::ClearPadding(u8* at, u64 bytes)
{
    // A gap without a header must never look like one.
    if (bytes >= sizeof(u64))
        reinterpret_cast<SFreeHeader*>(at)->marker = 0;
}

// Decides whether a caller's pointer can be freed or resized. The range and alignment test comes
// first because the later tests read through the header, and each neighbour is range checked
// before it is read. The caller holds the lock, as the chain must not change meanwhile.
HEAPMGR_NO_ASAN inline bool cHeap::IsAllocatedBlock(const SAllocHeader* header) const
{
    const u8* at = reinterpret_cast<const u8*>(header);
    auto inside = [this](const void* p)
    { return Bytes(p) >= m_start && Bytes(p) + kHeader <= m_end && (Addr(p) & 15) == 0; };
    if (!inside(at))
        return false;
    // The gaps link blocks bridge lie between the heap's start and end but are not the heap's memory: another
    // heap's blocks there would pass the checks below.
    for (const SAllocHeader* link = m_firstLink; link != nullptr;
         link = *reinterpret_cast<SAllocHeader* const*>(Bytes(link) + kHeader))
        if (at >= Bytes(link) + kFreeHeaderSize && at < Bytes(link) + kHeader + LoadRelaxed(link->requested))
            return false;
    // Link blocks fail here, so the blocks that bridge regions cannot be freed through the public
    // calls.
    const u64 type = LoadRelaxed(header->numberAndType) & 15;
    if (type != kBlockOrdinary && type != kBlockDescriptor)
        return false;
    // The chain has to agree in both directions: the previous block, or m_firstAllocated when
    // there is none, must name this header, and the next block must point back to it. A block
    // already released fails because its neighbours have been joined past it.
    if (header->prev != nullptr)
    {
        if (!inside(header->prev) || header->prev->next != header)
            return false;
    }
    else if (m_firstAllocated != header)
        return false;
    if (header->next != nullptr && (!inside(header->next) || header->next->prev != header))
        return false;
    return true;
}

// Each bin is a ring. A new block goes in behind the head, so the head stays the first one
// searched: with A as head, adding B and then C gives A, C, B. The span must be set beforehand, as
// it selects the bin.
HEAPMGR_NO_ASAN inline void cHeap::BinInsert(SFreeHeader* block)
{
    const u32 bin = BinOf(block->span - kHeader);
    SFreeHeader* head = m_bins[bin];
    if (head == nullptr)
    {
        block->binPrev = block;
        block->binNext = block;
        m_bins[bin] = block;
        m_binMask |= 1ull << bin;
        return;
    }
    block->binPrev = head;
    block->binNext = head->binNext;
    head->binNext->binPrev = block;
    head->binNext = block;
}

// The bin is worked out again from the span, so the span must not change while the block is in a
// bin. Removing the head moves the head to the next block; removing the last block also clears the
// bin's mask bit.
HEAPMGR_NO_ASAN inline void cHeap::BinRemove(SFreeHeader* block)
{
    const u32 bin = BinOf(block->span - kHeader);
    if (block->binNext == block)
    {
        m_bins[bin] = nullptr;
        m_binMask &= ~(1ull << bin);
    }
    else
    {
        block->binPrev->binNext = block->binNext;
        block->binNext->binPrev = block->binPrev;
        if (m_bins[bin] == block)
            m_bins[bin] = block->binNext;
    }
    block->binPrev = nullptr;
    block->binNext = nullptr;
}

// The span includes the header, and callers pass at least m_minSize + kHeader; smaller gaps stay
// as padding.
HEAPMGR_NO_ASAN inline cHeap::SFreeHeader* cHeap::MakeFree(u8* at, u64 span, u64 number, SAllocHeader* prevAlloc,
                                                           SAllocHeader* nextAlloc)
{
    auto* block = reinterpret_cast<SFreeHeader*>(at);
    block->marker = kFreeMarker;
    block->span = span;
    block->number = number;
    block->marker2 = kFreeMarker2;
    block->prevAlloc = prevAlloc;
    block->nextAlloc = nextAlloc;
    BinInsert(block);
    return block;
}

// The former top needs no removal, since it is in no bin: m_top is simply replaced. The span may
// be zero when at equals m_end, and the header then fills the space reserved behind m_end.
HEAPMGR_NO_ASAN inline cHeap::SFreeHeader* cHeap::MakeTop(u8* at, SAllocHeader* prevAlloc)
{
    auto* top = reinterpret_cast<SFreeHeader*>(at);
    top->marker = kTopMarker;
    top->span = static_cast<u64>(m_end - at);
    top->number = m_freeCounter;
    top->marker2 = kFreeMarker2;
    top->binPrev = nullptr;
    top->binNext = nullptr;
    top->prevAlloc = prevAlloc;
    top->nextAlloc = nullptr;
    m_top = top;
    return top;
}

// Poisons the untouched top memory in steps as the top moves up, so a large region is not poisoned
// in one go. The mark advances by at least kShadowWindow at a time and stops at the region's real
// end, which is m_end plus the reserved header.
void cHeap::PoisonTopWindow(u8* needed)
{
#if defined(ZYR_ASAN)
    u8* limit = m_end + kFreeHeaderSize;
    if (needed <= m_shadowMark || m_shadowMark >= limit)
        return;
    u8* mark = std::min(limit, std::max(needed, m_shadowMark + kShadowWindow));
    PoisonRegion(m_shadowMark, static_cast<u64>(mark - m_shadowMark));
    m_shadowMark = mark;
#else
    (void)needed;
#endif
}

void cHeap::ReleaseShadow(u8* start, u64 size) const
{
#if defined(ZYR_ASAN)
    // Memory above the mark was never poisoned.
    u8* end = std::min(start + size, std::max(start, m_shadowMark));
    UnpoisonRegion(start, static_cast<u64>(end - start));
#else
    (void)start;
    (void)size;
#endif
}

HEAPMGR_NO_ASAN inline cHeap::SFreeHeader* cHeap::FindFreeBlock(u64 payload, u64 alignment)
{
    // Bins from the request's own upwards, each looked at from its head. A bin
    // from 512 bytes up mixes sizes: the best fitting of its first blocks is
    // taken (fewer large gaps cut up), and the search stays short however many
    // fragments a bin collects.
    u64 mask = m_binMask & (~0ull << BinOf(payload));
    while (mask != 0)
    {
        const u32 bin = static_cast<u32>(__builtin_ctzll(mask));
        SFreeHeader* head = m_bins[bin];
        SFreeHeader* block = head;
        SFreeHeader* best = nullptr;
        u64 bestSpan = ~0ull;
        u32 probes = kBinProbes;
        do
        {
            u8* at = reinterpret_cast<u8*>(block);
            const u64 span = block->span;
            // Alignment can push the payload up inside the block, so a span that is large enough
            // by size may still not fit and is tested again with the aligned address.
            if (span < bestSpan && span - kHeader >= payload &&
                AlignUp(Addr(at + kHeader), alignment) + payload <= Addr(at) + span)
            {
                best = block;
                bestSpan = span;
                // Below bin 31 the blocks of a bin share one size, so the first that fits is as
                // good as the others. In the mixed bins a leftover under 64 bytes ends the search
                // early.
                if (bin < 31 || span - kHeader - payload < 64)
                    break;
            }
            block = block->binNext;
        } while (block != head && --probes != 0);
        if (best != nullptr)
            return best;
        // Clears the lowest set bit, which moves the search to the next larger bin that has
        // blocks.
        mask &= mask - 1;
    }
    // The top is handed back without a size check; Carve makes that check and returns null if it
    // is too small.
    return m_top;
}

// Cuts an allocated block out of a free block or the top and puts it into the chain. With a
// 32-byte header, a base of 0x1000 and an alignment of 256 put the payload at 0x1100, the header
// at 0x10E0 and a gap of 0xE0 bytes in front.
HEAPMGR_NO_ASAN inline cHeap::SAllocHeader* cHeap::Carve(SFreeHeader* block, u64 requested, u64 payload, u64 alignment,
                                                         u64 type, bool counted)
{
    u8* base = reinterpret_cast<u8*>(block);
    const bool isTop = block == m_top;
    const u64 span = isTop ? static_cast<u64>(m_end - base) : block->span;
    const u64 user = AlignUp(Addr(base + kHeader), alignment);
    u64 end = 0;
    // Both tests for wrapped addresses come before the comparison with the block's end. Nothing
    // has been changed yet, so a null result leaves the heap as it was and the caller may grow it
    // and retry.
    if (user < Addr(base) || __builtin_add_overflow(user, payload, &end) || end > Addr(base) + span)
        return nullptr;
    u8* headerAt = reinterpret_cast<u8*>(user - kHeader);
    u8* endAt = reinterpret_cast<u8*>(end);
    // The neighbours are read now because the new header, or the tail's, can overwrite the free
    // header they are stored in.
    SAllocHeader* prevAlloc = block->prevAlloc;
    SAllocHeader* nextAlloc = isTop ? nullptr : block->nextAlloc;
    auto* header = reinterpret_cast<SAllocHeader*>(headerAt);
    if (isTop)
    {
        MakeTop(endAt, header);
        PoisonTopWindow(endAt + kFreeHeaderSize + kShadowGuard);
    }
    else
    {
        // The block leaves its bin while its span and ring links are still intact, before new
        // headers are written over it.
        BinRemove(block);
        const u64 tail = Addr(base) + span - end;
        if (tail >= m_minSize + kHeader)
            MakeFree(endAt, tail, m_freeCounter, header, nextAlloc);
        else
            ClearPadding(endAt, tail);
    }
    header->next = nextAlloc;
    header->prev = prevAlloc;
    StoreRelaxed(header->requested, requested);
    // Packs the block's tag, the allocation number and the type into one word. Type bits other
    // than the low four and the classed flag are masked off so that they cannot disturb the
    // number.
    StoreRelaxed(header->numberAndType,
                 BlockTag(header, m_id) | (static_cast<u64>(m_allocationCounter) << 4) | (type & (15 | kBlockClassed)));
    ++m_allocationCounter;
    if (prevAlloc != nullptr)
        prevAlloc->next = header;
    else
        m_firstAllocated = header;
    if (nextAlloc != nullptr)
        nextAlloc->prev = header;
    if (counted)
        CountUsed(static_cast<i64>(requested), 1);
    // The space in front is handled last, since its free header goes where the old block's header
    // was. Too small a gap becomes padding, which the next release beside it takes back.
    const u64 gap = static_cast<u64>(headerAt - base);
    if (gap >= m_minSize + kHeader)
        MakeFree(base, gap, ++m_freeCounter, prevAlloc, header);
    else
        ClearPadding(base, gap);
    return header;
}

// Negative changes rely on unsigned wrap-around: adding the converted -40 takes 40 off the total.
// The other caches are folded in just when a peak would be passed, which spares ordinary calls
// that work.
void cHeap::CountUsed(i64 bytes, i64 live, const SThreadCache* held)
{
    m_usedBytes += static_cast<u64>(bytes);
    m_liveCount += static_cast<u32>(live);
    // Blocks other threads have freed into their caches (or handed out from them) are not in the figures yet:
    // a new peak is only one once they are.
    if ((m_usedBytes > m_peakUsedBytes || m_liveCount > m_peakLiveCount) && m_caches != nullptr)
        FoldOtherCaches(held);
    m_peakUsedBytes = std::max(m_peakUsedBytes, m_usedBytes);
    m_peakLiveCount = std::max(m_peakLiveCount, m_liveCount);
}

HEAPMGR_NO_ASAN void* cHeap::AllocateLocked(u64 size, u64 alignment, u32 type)
{
    if (size == 0)
    {
        if (!m_allowZeroSize)
            return nullptr;
        // A permitted zero-size request is recorded as m_minSize bytes, so it gets a distinct
        // block with a usable payload.
        size = m_minSize;
    }
    if (alignment == 0)
        alignment = m_defaultAlignment;
    // Link blocks are made by InsertRegion alone, so a caller may not ask for that type.
    if ((alignment & (alignment - 1)) != 0 || alignment > kMaxRequest || type == kBlockLink)
        return nullptr;
    alignment = std::max<u64>(alignment, 16);
    if (size > kMaxRequest || (m_maxSize != 0 && size > m_maxSize))
        return nullptr;
    u64 payload = PayloadFor(size);
    u64 typeBits = type;
    // Blocks a thread's cache may keep above its 16-byte classes take their size class's payload.
    if (m_threadCache && type == kBlockOrdinary && alignment == 16 && payload > kCacheLargestPayload &&
        payload <= kCacheLargestClassed)
    {
        payload = ClassPayload(payload);
        typeBits |= kBlockClassed;
    }
    SFreeHeader* block = m_endAllocationOnly ? m_top : FindFreeBlock(payload, alignment);
    SAllocHeader* header = Carve(block, size, payload, alignment, typeBits);
    // The alignment is added because the payload may have to move up by that much inside the new
    // memory. The bins are searched again afterwards, as the new region may have become or joined
    // a binned block and not the top.
    if (header == nullptr && m_manager != nullptr && m_manager->IsResizable() && Grow(payload + alignment))
    {
        block = m_endAllocationOnly ? m_top : FindFreeBlock(payload, alignment);
        header = Carve(block, size, payload, alignment, typeBits);
    }
    if (header == nullptr)
        return nullptr;
    u8* user = Bytes(header) + kHeader;
    // The whole payload is opened first because the fill writes past the requested size. The slack
    // is then closed again: a request of 100 with a payload of 112 leaves the last 12 bytes
    // poisoned.
    UnpoisonRegion(user, payload);
    if (m_fillEnable != 0)
        std::memset(user, m_allocationFill, payload);
    PoisonRegion(user + size, payload - size);
    return user;
}

// Takes a block without counting it as used. It gives null when no binned block fits, so the top
// is not cut up for it. The payload and classed flag follow the same rule as AllocateLocked; the
// size limits are not tested here.
HEAPMGR_NO_ASAN cHeap::SAllocHeader* cHeap::CarveFromGap(u64 size)
{
    u64 payload = PayloadFor(size);
    u64 typeBits = kBlockOrdinary;
    if (payload > kCacheLargestPayload)
    {
        payload = ClassPayload(payload);
        typeBits |= kBlockClassed;
    }
    constexpr bool kNotCounted = false;
    SFreeHeader* block = FindFreeBlock(payload, 16);
    return block != m_top ? Carve(block, size, payload, 16, typeBits, kNotCounted) : nullptr;
}

HEAPMGR_NO_ASAN void* cHeap::Allocate(u64 size, u64 alignment, u32 type)
{
    // Alignments under 16 qualify too, because payloads lie on 16-byte addresses anyway. A null
    // from the cache is no failure, just a reason to go to the heap.
    if (m_threadCache && type == kBlockOrdinary && (alignment == 0 ? m_defaultAlignment : alignment) <= 16)
        if (void* cached = AllocateCached(size); cached != nullptr)
            return cached;
    return AllocateFromHeap(size, alignment, type);
}

HEAPMGR_NO_ASAN void* cHeap::AllocateFromHeap(u64 size, u64 alignment, u32 type)
{
    if (m_threadSafe)
        m_lock->Lock();
    // Blocks this thread has kept back go first, so that their space can serve the request.
    FreeOwnDeferred();
    void* user = AllocateLocked(size, alignment, type);
    // A request the thread's cache could have served takes a few more blocks of its class into the cache.
    if (user != nullptr && m_threadCache && type == kBlockOrdinary &&
        (alignment == 0 ? m_defaultAlignment : alignment) <= 16)
        RefillCache(size);
    if (m_threadSafe)
        m_lock->Unlock();
    return user;
}

// Turns a chained block into free space. The header must still have its links and size, from which
// both ends of the space are worked out. The space runs from the end of the previous block to the
// start of the next, so padding on either side is recovered along with binned neighbours.
HEAPMGR_NO_ASAN inline void cHeap::ReleaseSpan(SAllocHeader* header)
{
    SAllocHeader* prevAlloc = header->prev;
    SAllocHeader* nextAlloc = header->next;
    u8* payloadEnd = BlockPayloadEnd(header, m_minSize);
    if (prevAlloc == nullptr && nextAlloc == nullptr)
    {
        // The only block: the whole heap is the top block again.
        for (SFreeHeader*& bin : m_bins)
            bin = nullptr;
        m_binMask = 0;
        m_firstAllocated = nullptr;
        MakeTop(m_start, nullptr);
        return;
    }
    u8* regionStart = prevAlloc != nullptr ? BlockPayloadEnd(prevAlloc, m_minSize) : m_start;
    // Adjacent free blocks leave their bins before the merged header is written, as it may land on
    // top of theirs.
    if (regionStart < Bytes(header) && FreeHeaderAt<SFreeHeader>(regionStart))
        BinRemove(reinterpret_cast<SFreeHeader*>(regionStart));
    if (nextAlloc != nullptr && payloadEnd < Bytes(nextAlloc) && FreeHeaderAt<SFreeHeader>(payloadEnd))
        BinRemove(reinterpret_cast<SFreeHeader*>(payloadEnd));
    if (prevAlloc != nullptr)
        prevAlloc->next = nextAlloc;
    else
        m_firstAllocated = nextAlloc;
    // With no block above, the space reaches the old top and is absorbed into a new one that
    // starts lower.
    if (nextAlloc == nullptr)
    {
        MakeTop(regionStart, prevAlloc);
        return;
    }
    nextAlloc->prev = prevAlloc;
    const u64 span = static_cast<u64>(Bytes(nextAlloc) - regionStart);
    if (span >= m_minSize + kHeader)
        MakeFree(regionStart, span, m_freeCounter, prevAlloc, nextAlloc);
    else
        ClearPadding(regionStart, span);
}

HEAPMGR_NO_ASAN void cHeap::FreeLocked(SAllocHeader* header)
{
    ++m_freeCounter;
    u8* user = Bytes(header) + kHeader;
    // The payload size is kept because ReleaseSpan may overwrite the header, and the poisoning at
    // the end still needs it.
    const u64 payload = BlockPayload(header, m_minSize);
    if (m_fillEnable != 0)
    {
        UnpoisonRegion(user, payload);
        std::memset(user, m_freeFill, payload);
    }
    CountUsed(-static_cast<i64>(LoadRelaxed(header->requested)), -1);
    // A later free of this pointer must not pass a thread cache's check.
    StoreRelaxed(header->numberAndType, LoadRelaxed(header->numberAndType) & ~(~0ull << kBlockTagShift));
    ReleaseSpan(header);
    PoisonRegion(header, kHeader + payload);
}

// When FreeCached returns true it has dealt with the pointer, and the heap is not touched.
HEAPMGR_NO_ASAN void cHeap::Free(void* pointer)
{
    if (pointer == nullptr || FreeCached(pointer))
        return;
    FreeToHeap(pointer);
}

HEAPMGR_NO_ASAN void cHeap::FreeToHeap(void* pointer)
{
    if (pointer == nullptr)
        return;
    auto* header = reinterpret_cast<SAllocHeader*>(Bytes(pointer) - kHeader);
    if (m_threadSafe)
        m_lock->Lock();
    const bool valid = IsAllocatedBlock(header);
    if (valid)
        FreeLocked(header);
    if (m_threadSafe)
        m_lock->Unlock();
    // The error is raised after the lock is released, so whatever handles it does not run with the
    // heap locked.
    if (!valid)
        RaiseHeapError(kErrorBadFree, "Free of 0x%016llX in heap %s: not an allocated block", Ull(Addr(pointer)),
                       m_name);
}

// Keeps the block where it is when its payload and address suffice, and otherwise moves it. It
// does not extend into a free neighbour. A null pointer acts as Allocate, and size zero acts as
// Free and returns null.
HEAPMGR_NO_ASAN void* cHeap::Reallocate(void* pointer, u64 size, u64 alignment, u32 type)
{
    if (pointer == nullptr)
        return Allocate(size, alignment, type);
    if (size == 0)
    {
        Free(pointer);
        return nullptr;
    }
    auto* header = reinterpret_cast<SAllocHeader*>(Bytes(pointer) - kHeader);
    Lock();
    // The thread's own cached changes go into the figures first, so that a growth finds the peaks exact.
    FreeOwnDeferred();
    if (!IsAllocatedBlock(header))
    {
        Unlock();
        RaiseHeapError(kErrorBadFree, "Reallocate of 0x%016llX in heap %s: not an allocated block", Ull(Addr(pointer)),
                       m_name);
        return nullptr;
    }
    if (size > kMaxRequest || (m_maxSize != 0 && size > m_maxSize))
    {
        Unlock();
        return nullptr;
    }
    const u64 oldSize = LoadRelaxed(header->requested);
    const bool classed = (LoadRelaxed(header->numberAndType) & kBlockClassed) != 0;
    // A block that does not meet the alignment asked for moves (an alignment that is no power of two is
    // refused there, as Allocate refuses it).
    const u64 wanted = alignment == 0 ? m_defaultAlignment : alignment;
    const bool aligned = (wanted & (wanted - 1)) == 0 && (Addr(pointer) & (wanted - 1)) == 0;
    // A classed block is compared by its class payload, because its end goes on being computed
    // that way after the new size is stored.
    if (aligned && (classed ? ClassPayload(PayloadFor(size)) : PayloadFor(size)) <= PayloadOf(header))
    {
        // In place: the header records the new size, and a shrunk payload gives its tail back.
        u8* oldEnd = PayloadEnd(header);
        StoreRelaxed(header->requested, size);
        CountUsed(static_cast<i64>(size) - static_cast<i64>(oldSize), 0);
        u8* newEnd = PayloadEnd(header);
        if (newEnd < oldEnd)
        {
            SAllocHeader* nextAlloc = header->next;
            if (nextAlloc == nullptr)
                MakeTop(newEnd, header);
            else
            {
                // Free space right behind the old end is taken out of its bin and joined with the
                // tail, so no two free blocks end up side by side.
                if (oldEnd < Bytes(nextAlloc) && IsFreeHeaderAt(oldEnd))
                    BinRemove(reinterpret_cast<SFreeHeader*>(oldEnd));
                const u64 span = static_cast<u64>(Bytes(nextAlloc) - newEnd);
                if (span >= m_minSize + kHeader)
                    MakeFree(newEnd, span, m_freeCounter, header, nextAlloc);
                else
                    ClearPadding(newEnd, span);
            }
        }
        UnpoisonRegion(pointer, size);
        // Poisons from the new size up to the old payload end, which covers both the slack and the
        // tail just given back.
        PoisonRegion(Bytes(pointer) + size, static_cast<u64>(oldEnd - Bytes(pointer)) - size);
        Unlock();
        return pointer;
    }
    // The new block is taken while the old one is still allocated: the copy needs its contents,
    // and if no space is found the old block stays valid and null is returned. The lock is already
    // held, hence the Locked functions.
    void* fresh = AllocateLocked(size, alignment, type);
    if (fresh != nullptr)
    {
        std::memcpy(fresh, pointer, std::min(oldSize, size));
        FreeLocked(header);
    }
    Unlock();
    return fresh;
}

// Gives the size asked for, not the rounded payload: 100, not 112. It takes no lock and does not
// check the block, so the pointer must belong to a live allocation.
HEAPMGR_NO_ASAN u64 cHeap::GetBlockSize(const void* pointer) const
{
    if (pointer == nullptr)
        return 0;
    return LoadRelaxed(reinterpret_cast<const SAllocHeader*>(Bytes(pointer) - kHeader)->requested);
}

// Adds one region to the heap. The region is recorded with the manager before it is inserted, and
// each failure undoes the steps taken so far. The total size changes only on success.
HEAPMGR_NO_ASAN bool cHeap::Grow(u64 request)
{
    const u64 page = m_system.pageSize != nullptr ? m_system.pageSize() : m_manager->GetPageSize();
    if (m_system.allocate == nullptr || page == 0 || (page & (page - 1)) != 0)
        return false;
    // The extra page leaves room for headers. With 4096-byte pages and a minimum of 65536, a
    // request of 1000 takes 65536, while 100000 becomes 104096 and is rounded up to 106496.
    u64 amount = request < m_growthMin ? m_growthMin : request + page;
    if (amount > kMaxRequest)
        return false;
    amount = AlignUp(amount, page);
    // Tries directly below the heap, then directly above, then anywhere. Touching regions merge
    // without a link block. The address returned decides where the region goes, so a hint need not
    // be honoured.
    void* hints[3] = {Addr(m_start) >= amount ? m_start - amount : nullptr, m_end + kFreeHeaderSize, nullptr};
    u8* region = nullptr;
    for (u32 i = 0; i < 3 && region == nullptr; ++i)
        if (i == 2 || hints[i] != nullptr)
            region = static_cast<u8*>(m_system.allocate(amount, hints[i]));
    if (region == nullptr)
        return false;
    if (!m_manager->RecordRegion(region, amount, this))
    {
        m_system.free(region, amount);
        return false;
    }
    if (m_system.notify != nullptr)
        m_system.notify(this, region, amount, 0);
    if (!InsertRegion(region, amount))
    {
        m_manager->DropRegion(region);
        m_system.free(region, amount);
        return false;
    }
    m_totalSize += amount;
    return true;
}

// Makes a block whose payload runs to the next region, so that the chain can step over memory the
// heap does not own. The caller sets its neighbours.
HEAPMGR_NO_ASAN cHeap::SAllocHeader* cHeap::MakeLink(u8* at, u8* nextRegion)
{
    auto* link = reinterpret_cast<SAllocHeader*>(at);
    link->next = nullptr;
    link->prev = nullptr;
    StoreRelaxed(link->requested, static_cast<u64>(nextRegion - (at + kHeader)));
    StoreRelaxed(link->numberAndType, kBlockLink);
    // Link blocks are chained through the first word after their header, which
    // still lies in the lower region (a link takes the last 64 bytes of it).
    *reinterpret_cast<SAllocHeader**>(at + kHeader) = m_firstLink;
    m_firstLink = link;
    return link;
}

// Walks the slots that hold the links, so the first link needs no special case. The link's chain
// word must still be intact, so this has to run before its memory is reused.
HEAPMGR_NO_ASAN void cHeap::UnlinkLink(SAllocHeader* link)
{
    SAllocHeader** slot = &m_firstLink;
    while (*slot != nullptr && *slot != link)
        slot = reinterpret_cast<SAllocHeader**>(Bytes(*slot) + kHeader);
    if (*slot == link)
        *slot = *reinterpret_cast<SAllocHeader**>(Bytes(link) + kHeader);
}

// Makes lower the block in front of next, where at is the first address behind lower. Without a
// next block the top follows, and the top keeps that neighbour in its own header.
HEAPMGR_NO_ASAN void cHeap::SetBlockBelow(u8* at, SAllocHeader* next, SAllocHeader* lower)
{
    if (next == nullptr)
    {
        m_top->prevAlloc = lower;
        return;
    }
    next->prev = lower;
    // A free gap in front of next names its allocated neighbours too: a block later carved from it must follow
    // lower.
    if (at < Bytes(next) && FreeHeaderAt<SFreeHeader>(at))
        reinterpret_cast<SFreeHeader*>(at)->prevAlloc = lower;
}

// Adds a region below the heap, above it or inside a bridged gap. The usable part is dressed as an
// allocated block and passed to ReleaseSpan, which merges it like any freed block. False means the
// region fits none of these places.
HEAPMGR_NO_ASAN bool cHeap::InsertRegion(u8* region, u64 size)
{
    u8* regionEnd = region + size;
    if (regionEnd <= m_start)
    {
        PoisonRegion(region, size);
        SAllocHeader* next = m_firstAllocated;
        u8* spanEnd = m_start;
        if (regionEnd != m_start)
        {
            // The region does not touch the heap, so its last bytes become a link that reaches up
            // to the old start.
            SAllocHeader* link = MakeLink(regionEnd - kFreeHeaderSize, m_start);
            link->next = m_firstAllocated;
            SetBlockBelow(m_start, m_firstAllocated, link);
            next = link;
            spanEnd = Bytes(link);
        }
        SAllocHeader* block = SpanBlock(region, spanEnd);
        block->prev = nullptr;
        block->next = next;
        if (next != nullptr)
            next->prev = block;
        m_firstAllocated = block;
        // This must come before the release, which takes m_start as the lower bound when there is
        // no previous block.
        StoreRelaxed(m_start, region);
        ReleaseSpan(block);
        return true;
    }
    u8* topEnd = m_end + kFreeHeaderSize;
    if (region >= topEnd)
    {
        if (region == topEnd)
        {
            // The header space reserved at the old end becomes ordinary top memory, and the
            // reserve moves to the new end.
            StoreRelaxed(m_end, regionEnd - kFreeHeaderSize);
            m_top->span = static_cast<u64>(m_end - reinterpret_cast<u8*>(m_top));
            return true;
        }
#if defined(ZYR_ASAN)
        if (m_shadowMark < topEnd)
            PoisonRegion(m_shadowMark, static_cast<u64>(topEnd - m_shadowMark));
#endif
        // Read before the link or the span block is written, as either can overwrite the old top's
        // header.
        SAllocHeader* last = m_top->prevAlloc;
        u8* top = reinterpret_cast<u8*>(m_top);
        // The link normally uses the reserved space at m_end. If the old top is too small to hold
        // even a block header, the link takes its place and nothing is left over to free.
        u8* linkAt = m_end - top >= static_cast<i64>(kHeader) ? m_end : top;
        SAllocHeader* link = MakeLink(linkAt, region);
        SAllocHeader* block = linkAt != top ? SpanBlock(top, linkAt) : nullptr;
        if (block != nullptr)
        {
            block->prev = last;
            block->next = link;
            link->prev = block;
        }
        else
            link->prev = last;
        if (last != nullptr)
            last->next = block != nullptr ? block : link;
        else
            m_firstAllocated = block != nullptr ? block : link;
        link->next = nullptr;
        // MakeTop computes its span from m_end, so the end moves first. The old top's remainder is
        // released last, when the link above it is in the chain, and so goes to a bin and not to
        // the top.
        StoreRelaxed(m_end, regionEnd - kFreeHeaderSize);
        m_shadowMark = region;
        MakeTop(region, link);
        PoisonTopWindow(region + kFreeHeaderSize + kShadowGuard);
        if (block != nullptr)
            ReleaseSpan(block);
        return true;
    }
    // The region lies in the gap a link block bridges.
    SAllocHeader* link = m_firstLink;
    while (link != nullptr)
    {
        u8* gapStart = Bytes(link) + kFreeHeaderSize;
        u8* gapEnd = Bytes(link) + kHeader + LoadRelaxed(link->requested);
        if (region >= gapStart && regionEnd <= gapEnd)
            break;
        link = *reinterpret_cast<SAllocHeader**>(Bytes(link) + kHeader);
    }
    if (link == nullptr)
        return false;
    PoisonRegion(region, size);
    u8* gapEnd = Bytes(link) + kHeader + LoadRelaxed(link->requested);
    SAllocHeader* after = link->next;
    u8* usableEnd = gapEnd;
    // The part of the gap above the region needs a link of its own. If a gap runs from 0x10000 to
    // 0x40000 and the region from 0x20000 to 0x30000, the lower link now ends at 0x20000 and the
    // upper one covers 0x30000 to 0x40000.
    if (regionEnd != gapEnd)
    {
        SAllocHeader* upper = MakeLink(regionEnd - kFreeHeaderSize, gapEnd);
        upper->next = after;
        SetBlockBelow(gapEnd, after, upper);
        after = upper;
        usableEnd = Bytes(upper);
    }
    SAllocHeader* block = link;
    if (region == Bytes(link) + kFreeHeaderSize)
    {
        // The region continues the lower region: the link itself becomes free space.
        UnlinkLink(link);
        // The block keeps its place in the chain, and its size now ends at the usable end, so
        // releasing it joins the new region with the free space below it.
        StoreRelaxed(link->requested, static_cast<u64>(usableEnd - (Bytes(link) + kHeader)));
    }
    else
    {
        // The link stays but bridges just the part of the gap below the region.
        StoreRelaxed(link->requested, static_cast<u64>(region - (Bytes(link) + kHeader)));
        block = SpanBlock(region, usableEnd);
        block->prev = link;
        link->next = block;
    }
    block->next = after;
    // When the top follows, this sets the top's neighbour; the release then sees no next block and
    // moves the top down over the new space.
    SetBlockBelow(usableEnd, after, block);
    ReleaseSpan(block);
    return true;
}
} // namespace NZyrEngine::HeapMgr
