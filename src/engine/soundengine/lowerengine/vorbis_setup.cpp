/*
 * Turns a bit-packed set-up packet into tables carved from one arena and shares the result through
 * a reference-counted hash table. The decoder reads books, floors, residues, mappings and modes in
 * that order, because later parts are checked against the counts of earlier ones. The part readers
 * don't watch for the end of the packet themselves, so a result counts only after the last
 * Exhausted() test. The cache decodes on a miss and frees the arena with the last release.
 */
#include "engine/soundengine/lowerengine/vorbis_setup.h"

#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/vorbis_codebook_library.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
bool ReadFloor(CAuVorbisBitReader& in, u32 books, AuVorbisFloor& f)
{
    // The loops below don't write low and high for the two end points, so those entries keep the
    // zero set here.
    std::memset(&f, 0, sizeof(f));
    f.partitions = in.Read(5);
    u32 classes = 0;
    for (u32 p = 0; p < f.partitions; ++p)
    {
        f.partitionClass[p] = static_cast<u8>(in.Read(4));
        // Classes are read up to the highest number used, gaps included: partition classes 0 and 2
        // give 3, so class 1 is read too. Without partitions no class is read.
        classes = f.partitionClass[p] + 1u > classes ? f.partitionClass[p] + 1u : classes;
    }
    for (u32 c = 0; c < classes; ++c)
    {
        f.classDimensions[c] = static_cast<u8>(in.Read(3) + 1);
        f.classSubclasses[c] = static_cast<u8>(in.Read(2));
        f.classMaster[c] = -1;
        if (f.classSubclasses[c])
        {
            f.classMaster[c] = static_cast<i16>(in.Read(8));
            if (static_cast<u32>(f.classMaster[c]) >= books)
                return false;
        }
        for (u32 s = 0; s < (1u << f.classSubclasses[c]); ++s)
        {
            // Stored one up, so 0 becomes -1 for no book. The comparison below is signed for that
            // reason: as unsigned, -1 would be refused.
            f.subclassBooks[c][s] = static_cast<i16>(static_cast<i32>(in.Read(8)) - 1);
            if (f.subclassBooks[c][s] >= static_cast<i32>(books))
                return false;
        }
    }
    f.multiplier = in.Read(2) + 1;
    f.rangeBits = in.Read(4);
    f.x[0] = 0;
    // Points 0 and 1 are the ends of the curve. With at most 15 range bits the upper end is 32768,
    // which still fits u16, and the X values read below stay under it.
    f.x[1] = static_cast<u16>(1u << f.rangeBits);
    f.values = 2;
    for (u32 p = 0; p < f.partitions; ++p)
        for (u32 d = 0; d < f.classDimensions[f.partitionClass[p]]; ++d)
        {
            // Up to 31 partitions of 8 values could ask for 248 points, so the bound is tested
            // before each write.
            if (f.values >= kAuVorbisMaxFloorValues)
                return false;
            f.x[f.values++] = static_cast<u16>(in.Read(f.rangeBits));
        }
    // Sorted order (points of equal X are refused: the curve would be undefined between them).
    for (u32 i = 0; i < f.values; ++i)
        f.order[i] = static_cast<u8>(i);
    // Insertion sort of the indices only; x keeps its packet order, which the neighbour search
    // depends on. X values 0, 128, 64, 32, 96 give the order 0, 3, 2, 4, 1.
    for (u32 i = 1; i < f.values; ++i)
        for (u32 j = i; j > 0 && f.x[f.order[j - 1]] > f.x[f.order[j]]; --j)
        {
            const u8 t = f.order[j];
            f.order[j] = f.order[j - 1];
            f.order[j - 1] = t;
        }
    // Equal values are adjacent once sorted, so comparing each point with the one before it finds
    // every duplicate.
    for (u32 i = 1; i < f.values; ++i)
        if (f.x[f.order[i]] == f.x[f.order[i - 1]])
            return false;
    // Neighbours: the earlier point with the largest X below, and with the smallest X above.
    for (u32 i = 2; i < f.values; ++i)
    {
        // The search starts from the two ends, which enclose every other point. With X values 0,
        // 128, 64, 32, 96, point 3 (32) gets low 0 and high 2, and point 4 (96) gets low 2 and
        // high 1.
        u32 low = 0, high = 1;
        for (u32 j = 0; j < i; ++j)
        {
            if (f.x[j] < f.x[i] && f.x[j] > f.x[low])
                low = j;
            if (f.x[j] > f.x[i] && f.x[j] < f.x[high])
                high = j;
        }
        f.low[i] = static_cast<u8>(low);
        f.high[i] = static_cast<u8>(high);
    }
    return true;
}

bool ReadResidue(CAuVorbisBitReader& in, u32 books, u32 channels, AuVorbisResidue& r)
{
    std::memset(&r, 0, sizeof(r));
    r.type = in.Read(2);
    if (r.type >= 2 && channels > 2)
        return false;
    r.begin = in.Read(24);
    r.end = in.Read(24);
    r.partitionSize = in.Read(24) + 1;
    r.classifications = in.Read(6) + 1;
    r.classBook = in.Read(8);
    if (r.classBook >= books)
        return false;
    // The packet holds the pass masks of all classifications ahead of the first book number, so
    // they are kept until the second loop.
    u32 cascade[64];
    for (u32 c = 0; c < r.classifications; ++c)
    {
        cascade[c] = in.Read(3);
        // Three low bits, then five high ones only if the flag is set: low 5 and high 2 make 5 |
        // 16 = 21, so books follow for passes 0, 2 and 4.
        if (in.Read(1))
            cascade[c] |= in.Read(5) << 3;
    }
    for (u32 c = 0; c < r.classifications; ++c)
        for (u32 pass = 0; pass < 8; ++pass)
        {
            r.books[c][pass] = -1;
            if (cascade[c] & (1u << pass))
            {
                const u32 book = in.Read(8);
                if (book >= books)
                    return false;
                r.books[c][pass] = static_cast<i16>(book);
            }
        }
    return true;
}

bool ReadMapping(CAuVorbisBitReader& in, const AuVorbisSetup& s, AuVorbisMapping& m)
{
    std::memset(&m, 0, sizeof(m));
    m.submaps = in.Read(1) ? in.Read(4) + 1 : 1;
    if (in.Read(1))
    {
        m.couplingSteps = in.Read(8) + 1;
        // The width comes from the highest channel number but can encode larger ones, hence the
        // range checks. A single channel can't form a pair of different channels, so coupling is
        // refused there.
        const u32 bits = AuVorbisILog(s.channels - 1);
        for (u32 i = 0; i < m.couplingSteps; ++i)
        {
            m.magnitude[i] = static_cast<u8>(in.Read(bits));
            m.angle[i] = static_cast<u8>(in.Read(bits));
            if (m.magnitude[i] == m.angle[i] || m.magnitude[i] >= s.channels || m.angle[i] >= s.channels)
                return false;
        }
    }
    if (in.Read(2) != 0)
        return false;
    // With one submap nothing is stored, and mux stays 0 from the memset.
    if (m.submaps > 1)
        for (u32 c = 0; c < s.channels; ++c)
        {
            m.mux[c] = static_cast<u8>(in.Read(4));
            if (m.mux[c] >= m.submaps)
                return false;
        }
    for (u32 i = 0; i < m.submaps; ++i)
    {
        // The value is dropped; the read only moves past its eight bits.
        in.Read(8);
        m.submapFloor[i] = static_cast<u8>(in.Read(8));
        m.submapResidue[i] = static_cast<u8>(in.Read(8));
        if (m.submapFloor[i] >= s.floorCount || m.submapResidue[i] >= s.residueCount)
            return false;
    }
    return true;
}

template <typename T> T* CarveArray(AuVorbisArena& arena, u32 count)
{
    // The product is formed in 64 bits so that a large count can't wrap to a small size. Callers
    // must test for null and fill the memory themselves.
    return static_cast<T*>(arena.Carve(u64{count} * sizeof(T)));
}
} // namespace

const AuVorbisSetup* AuDecodeVorbisSetup(const u8* packet, u32 bytes, u32 channels, u32 shortLog2, u32 longLog2,
                                         AuVorbisArena& arena)
{
    // Windows exist for blocks of 256 to 4096 frames.
    if (channels == 0 || channels > kAuVorbisMaxChannels || shortLog2 < 8 || longLog2 > 12 || longLog2 < shortLog2)
        return nullptr;
    auto* s = CarveArray<AuVorbisSetup>(arena, 1);
    if (!s)
        return nullptr;
    std::memset(s, 0, sizeof(*s));
    s->shortBlock = 1u << shortLog2;
    s->longBlock = 1u << longLog2;
    s->channels = channels;
    CAuVorbisBitReader in(packet, bytes);
    s->bookCount = in.Read(8) + 1;
    s->books = CarveArray<AuVorbisCodebook>(arena, s->bookCount);
    if (!s->books)
        return nullptr;
    for (u32 b = 0; b < s->bookCount; ++b)
    {
        // Ten bits reach 1023, so the id is compared with the capacity before the library is
        // asked.
        const u32 id = in.Read(10);
        u32 size = 0;
        const u8* packed = id < kAuVorbisLibraryCapacity ? AuVorbisLibraryBook(id, &size) : nullptr;
        if (!packed || in.Exhausted())
            return nullptr;
        // The packet names the book only by id; its contents are read from the library's bytes
        // with a reader of their own.
        CAuVorbisBitReader book(packed, size);
        if (AuVorbisUnpackCodebook(book, arena, &s->books[b]) != kAuSuccess)
            return nullptr;
    }
    s->floorCount = in.Read(6) + 1;
    s->floors = CarveArray<AuVorbisFloor>(arena, s->floorCount);
    if (!s->floors)
        return nullptr;
    for (u32 f = 0; f < s->floorCount; ++f)
        if (!ReadFloor(in, s->bookCount, s->floors[f]))
            return nullptr;
    s->residueCount = in.Read(6) + 1;
    s->residues = CarveArray<AuVorbisResidue>(arena, s->residueCount);
    if (!s->residues)
        return nullptr;
    for (u32 r = 0; r < s->residueCount; ++r)
        if (!ReadResidue(in, s->bookCount, channels, s->residues[r]))
            return nullptr;
    s->mappingCount = in.Read(6) + 1;
    s->mappings = CarveArray<AuVorbisMapping>(arena, s->mappingCount);
    if (!s->mappings)
        return nullptr;
    for (u32 m = 0; m < s->mappingCount; ++m)
        if (!ReadMapping(in, *s, s->mappings[m]))
            return nullptr;
    // Six bits could announce 64 modes, but the set-up has room for two.
    s->modeCount = in.Read(6) + 1;
    if (s->modeCount > 2)
        return nullptr;
    for (u32 m = 0; m < s->modeCount; ++m)
    {
        s->modes[m].blockFlag = static_cast<u8>(in.Read(1));
        s->modes[m].mapping = static_cast<u8>(in.Read(8));
        if (s->modes[m].mapping >= s->mappingCount)
            return nullptr;
    }
    return in.Exhausted() ? nullptr : s;
}

namespace AuVorbisSetupCache
{
namespace
{
// One cached set-up in a bucket's chain. The entry owns the arena block, and setup points into it,
// so both end together; refs is at least 1 while the entry is linked.
struct SEntry
{
    u32 id;
    SEntry* next;
    u8* arena;
    const AuVorbisSetup* setup;
    i32 refs;
};
SEntry* g_buckets[31] = {};
u32 g_count = 0;
} // namespace

const AuVorbisSetup* Acquire(u32 id, u32 arenaSize, const u8* packet, u32 bytes, u32 channels, u32 shortLog2,
                             u32 longLog2)
{
    // A reference to the bucket's head, so that the assignment at the end links the new entry in.
    // On a hit only the id is compared and the other arguments are ignored, so callers check the
    // channel count themselves.
    SEntry*& bucket = g_buckets[id % 31];
    for (SEntry* e = bucket; e; e = e->next)
        if (e->id == id)
        {
            ++e->refs;
            return e->setup;
        }
    auto* entry = static_cast<SEntry*>(AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(SEntry)));
    u8* block = arenaSize ? static_cast<u8*>(AU::MemoryMgr::Malloc(g_auLowerEnginePool, arenaSize)) : nullptr;
    AuVorbisArena arena{block, arenaSize, 0};
    const AuVorbisSetup* setup =
        entry && block ? AuDecodeVorbisSetup(packet, bytes, channels, shortLog2, longLog2, arena) : nullptr;
    if (!setup)
    {
        if (entry)
            AU::MemoryMgr::Free(g_auLowerEnginePool, entry);
        if (block)
            AU::MemoryMgr::Free(g_auLowerEnginePool, block);
        return nullptr;
    }
    *entry = {id, bucket, block, setup, 1};
    bucket = entry;
    ++g_count;
    return setup;
}

void Release(u32 id)
{
    // Walking the links instead of the entries lets the first and a later entry be unlinked the
    // same way. An id that isn't cached changes nothing.
    for (SEntry** link = &g_buckets[id % 31]; *link; link = &(*link)->next)
    {
        SEntry* e = *link;
        if (e->id != id)
            continue;
        if (--e->refs > 0)
            return;
        *link = e->next;
        AU::MemoryMgr::Free(g_auLowerEnginePool, e->arena);
        AU::MemoryMgr::Free(g_auLowerEnginePool, e);
        --g_count;
        return;
    }
}

u32 Count() { return g_count; }
} // namespace AuVorbisSetupCache
} // namespace NZyrEngine
