// The narrow phase's contact caches: feature pairs that found an impact in one zone step, carried into the next.
//
// SaveCache keeps each impact of the step by body handle and feature index, in
// record order, table by table: the workers mark the impacts of chunks of 256
// records (both tables' chunks in one loop, a 64-bit word per 64 records); a
// running sum over the chunks' mark counts gives each chunk where its saved
// contacts start; the workers then write every chunk's contacts from there, so
// the tables come out as a walk in record order would make them. RestoreCache runs at the start of
// the next step on an empty frame: the workers mark which saved pairs may come
// back (not a stale handle, kinematic body, a body neither fixed nor on this
// frame's active list, two fixed bodies, a pair the zone refuses); then a job
// per table drops the others by those marks and sizes the entry and record
// arrays to the kept count; the workers fill both tables in the collision
// set's chunks of 64 (disjoint ranges, the edge table after the plain one) in
// one loop; the bucket chains are linked afterwards, one
// job per table, once every block is done.
#include "physics/narrow_phase.h"

#include "memory/allocator.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
namespace
{
// Saved contacts a worker tests at a time for their keep marks.
constexpr u32 kKeepMarkChunk = 256;
constexpr i32 kWholeBody = -1;
// Records a save chunk holds, and its mark words.
constexpr u32 kSaveChunk = 256;
constexpr u32 kSaveWords = kSaveChunk / 64;

struct SSaveJob
{
    CPhNarrowPhase* narrow;
    CArray<SPhSavedContact>* saved;
    CPhZone* zone;
    bool edges;
    void operator()() const;
};

// The pair kind of a saved contact: the cluster of a fixed clustered body that holds its feature (A first), else
// the whole body.
i32 SavedKind(const CPhBody* a, const CPhBody* b, const SPhSavedContact& c, bool edges)
{
    if (a->IsFixedClustered())
        return static_cast<i32>(edges ? a->FindClusterOfEdge(c.featureA) : a->FindClusterOfParticle(c.featureA));
    if (b->IsFixedClustered())
        return static_cast<i32>(edges ? b->FindClusterOfEdge(c.featureB) : b->FindClusterOfTriangle(c.featureB));
    return kWholeBody;
}

void SSaveJob::operator()() const
{
    CAllocatorScope scope(saved->GetAllocator() != nullptr ? saved->GetAllocator() : GetCurrentAllocator());
    const CArray<SPhNarrowEntry>& entries = edges ? narrow->GetEdgeEdgeEntries() : narrow->GetParticleTriangleEntries();
    const u64 n = edges ? narrow->GetEdgeEdgeContacts().Count() : narrow->GetParticleTriangleContacts().Count();
    for (u64 i = 0; i < n && i < entries.Count(); ++i)
    {
        const bool impact = edges ? (narrow->GetEdgeEdgeContacts()[i].mode & SPhEdgeEdgeContact::kModeImpact) != 0
                                  : (narrow->GetParticleTriangleContacts()[i].flags &
                                     SPhParticleTriangleContact::kFlagImpact) != 0;
        if (!impact)
            continue;
        const SPhNarrowEntry& e = entries[i];
        saved->Add(SPhSavedContact{zone->bodies.At(e.bodyA)->self, zone->bodies.At(e.bodyB)->self, e.featureA,
                                   e.featureB});
    }
}

struct SRestoreTableJob
{
    CPhNarrowPhase* narrow;
    bool edges;
    void operator()() const;
};
} // namespace

// The jobs reach the phase's private steps through these forwarders.
struct SPhNarrowCacheAccess
{
    static void Filter(CPhNarrowPhase* n, bool edges) { n->FilterSaved(edges ? &n->m_eeSaved : &n->m_ptSaved, edges); }
    static bool Size(CPhNarrowPhase* n, bool edges);
};

bool SPhNarrowCacheAccess::Size(CPhNarrowPhase* n, bool edges)
{
    CAllocatorScope scope(n->m_allocator);
    const u64 kept = edges ? n->m_eeSaved.Count() : n->m_ptSaved.Count();
    // The frame is empty here; entries and records stay parallel even when one array cannot grow. Every entry and
    // record is written by its restore block: the room is taken unwritten (a pile keeps some 60,000 records of
    // ~400 bytes, and filling them first would be a serial pass over all of them before the blocks start).
    if (edges)
    {
        if (n->m_eeEntries.AppendUnwritten(kept) == nullptr || n->m_eeRecords.AppendUnwritten(kept) == nullptr)
        {
            n->m_eeEntries.Clear();
            n->m_eeRecords.Clear();
            return false;
        }
        return true;
    }
    if (n->m_ptEntries.AppendUnwritten(kept) == nullptr || n->m_ptRecords.AppendUnwritten(kept) == nullptr)
    {
        n->m_ptEntries.Clear();
        n->m_ptRecords.Clear();
        return false;
    }
    return true;
}

namespace
{
void SRestoreTableJob::operator()() const
{
    SPhNarrowCacheAccess::Filter(narrow, edges);
    (void)SPhNarrowCacheAccess::Size(narrow, edges);
}
} // namespace

void CPhNarrowPhase::SaveCache()
{
    ClearSavedCaches();
    const u64 plainCount = m_ptRecords.Count() < m_ptEntries.Count() ? m_ptRecords.Count() : m_ptEntries.Count();
    const u64 edgeCount = m_eeRecords.Count() < m_eeEntries.Count() ? m_eeRecords.Count() : m_eeEntries.Count();
    const u64 plainChunks = (plainCount + kSaveChunk - 1) / kSaveChunk;
    const u64 chunks = plainChunks + (edgeCount + kSaveChunk - 1) / kSaveChunk;
    bool room = chunks < 0x7FFFFFFFu;
    {
        CAllocatorScope scope(m_allocator);
        m_saveMarks.Clear();
        m_saveStarts.Clear();
        // Every mark word and start is written below.
        room = room && (chunks == 0 || (m_saveMarks.AppendUnwritten(chunks * kSaveWords) != nullptr &&
                                        m_saveStarts.AppendUnwritten(chunks) != nullptr));
    }
    if (!room)
    {
        {
            CAllocatorScope scope(m_allocator);
            m_ptSaved.Reserve(m_ptRecords.Count());
            m_eeSaved.Reserve(m_eeRecords.Count());
        }
        SpawnOrRunTask(SSaveJob{this, &m_ptSaved, m_zone, false}, &m_jobCounter, "ph|narrow|save-coll");
        SpawnOrRunTask(SSaveJob{this, &m_eeSaved, m_zone, true}, &m_jobCounter, "ph|narrow|save-ecll");
        WaitForPhaseCounter(&m_jobCounter, "[CPhNarrowPhase::SaveCache]");
        return;
    }
    const u32 splitChunk = static_cast<u32>(plainChunks);
    // Chunk c's table, its first record there and how many it holds.
    struct SSaveChunk
    {
        bool edges;
        u64 first;
        u32 n;
    };
    auto chunkRange = [plainCount, edgeCount, splitChunk](u32 c)
    {
        const bool edges = c >= splitChunk;
        const u64 first = static_cast<u64>(edges ? c - splitChunk : c) * kSaveChunk;
        const u64 left = (edges ? edgeCount : plainCount) - first;
        return SSaveChunk{edges, first, left < kSaveChunk ? static_cast<u32>(left) : kSaveChunk};
    };
    ParallelFor(
        GetTaskScheduler(),
        [this, &chunkRange](u32 c)
        {
            const auto [edges, first, n] = chunkRange(c);
            u64* words = m_saveMarks.Data() + static_cast<u64>(c) * kSaveWords;
            for (u32 w = 0; w < kSaveWords; ++w)
                words[w] = 0;
            for (u32 k = 0; k < n; ++k)
            {
                const bool impact =
                    edges ? (m_eeRecords[first + k].mode & SPhEdgeEdgeContact::kModeImpact) != 0
                          : (m_ptRecords[first + k].flags & SPhParticleTriangleContact::kFlagImpact) != 0;
                words[k / 64] |= static_cast<u64>(impact ? 1 : 0) << (k % 64);
            }
        },
        static_cast<u32>(chunks), 1, "ph|narrow|save-marks");
    // Each table's chunks start where the chunks before them in the table end.
    u64 plainSaved = 0;
    u64 edgeSaved = 0;
    for (u32 c = 0; c < chunks; ++c)
    {
        u64& running = c < splitChunk ? plainSaved : edgeSaved;
        m_saveStarts[c] = static_cast<u32>(running);
        for (u32 w = 0; w < kSaveWords; ++w)
            running += static_cast<u64>(__builtin_popcountll(m_saveMarks[static_cast<u64>(c) * kSaveWords + w]));
    }
    {
        CAllocatorScope scope(m_allocator);
        // Every saved contact is written by its chunk below.
        if ((plainSaved != 0 && m_ptSaved.AppendUnwritten(plainSaved) == nullptr) ||
            (edgeSaved != 0 && m_eeSaved.AppendUnwritten(edgeSaved) == nullptr))
        {
            m_ptSaved.Clear();
            m_eeSaved.Clear();
            return;
        }
    }
    ParallelFor(
        GetTaskScheduler(),
        [this, &chunkRange](u32 c)
        {
            const auto [edges, first, n] = chunkRange(c);
            const CArray<SPhNarrowEntry>& entries = edges ? m_eeEntries : m_ptEntries;
            SPhSavedContact* out = (edges ? m_eeSaved.Data() : m_ptSaved.Data()) + m_saveStarts[c];
            const u64* words = m_saveMarks.Data() + static_cast<u64>(c) * kSaveWords;
            for (u32 w = 0; w < kSaveWords; ++w)
            {
                for (u64 bits = words[w]; bits != 0; bits &= bits - 1)
                {
                    const SPhNarrowEntry& e = entries[first + w * 64u + static_cast<u32>(__builtin_ctzll(bits))];
                    *out++ = SPhSavedContact{m_zone->bodies.At(e.bodyA)->self, m_zone->bodies.At(e.bodyB)->self,
                                             e.featureA, e.featureB};
                }
            }
        },
        static_cast<u32>(chunks), 1, "ph|narrow|save-fill");
}

void CPhNarrowPhase::RestoreCache()
{
    // Only an empty frame is restored into: entry i and record i must stay together.
    if (!m_ptEntries.IsEmpty() || !m_eeEntries.IsEmpty() || m_ptBuckets == nullptr || m_eeBuckets == nullptr)
        return;
    (void)MarkKeptSaved();
    SpawnOrRunTask(SRestoreTableJob{this, false}, &m_jobCounter, "ph|narrow|restore-coll");
    SpawnOrRunTask(SRestoreTableJob{this, true}, &m_jobCounter, "ph|narrow|restore-ecll");
    WaitForPhaseCounter(&m_jobCounter, "[CPhNarrowPhase::RestoreCache] caches");
    // Both tables in one loop over the chunks of the collision set they make (a table without room has no
    // entries): one job per worker claims them, rather than one job spawned per block. They go out in the set's
    // home blocks, each worker taking its own first, so a worker writes the records it evaluates next, step after
    // step (a chunk writes only its own records; one across the tables' seam restores a part of each).
    const u32 plain = static_cast<u32>(m_ptEntries.Count());
    const u32 total = plain + static_cast<u32>(m_eeEntries.Count());
    const u32 chunks = (total + kPhSetChunk - 1) / kPhSetChunk;
    HomedParallelFor(
        GetTaskScheduler(),
        [this, plain, total](u32 chunk)
        {
            const u32 first = chunk * kPhSetChunk;
            const u32 end = total - first < kPhSetChunk ? total : first + kPhSetChunk;
            if (first < plain)
                RestoreBlock(false, first, (end < plain ? end : plain) - first);
            if (end > plain)
            {
                const u32 from = first > plain ? first : plain;
                RestoreBlock(true, from - plain, end - from);
            }
        },
        chunks, PhSetHomeBlock(chunks), "ph|narrow|restore-blocks");
    // The tables shrank: the marks describe them no longer.
    m_savedMarked = false;
    // Both tables' chains, one item a table (see MakeContacts).
    ParallelFor(
        GetTaskScheduler(), [this](u32 item) { LinkTable(item != 0, 0); }, 2, 1, "ph|narrow|restore-hash");
    WaitForPhaseCounter(&m_jobCounter, "[CPhNarrowPhase::RestoreCache] hash tables");
}

void CPhNarrowPhase::ClearSavedCaches()
{
    m_ptSaved.Clear();
    m_eeSaved.Clear();
    m_savedMarked = false;
}

bool CPhNarrowPhase::MayRestore(const SPhSavedContact& c, bool edges) const
{
    const u64 frame = m_zone->frameNumber;
    CPhBody* a = m_zone->bodies.Resolve(c.bodyA);
    CPhBody* b = m_zone->bodies.Resolve(c.bodyB);
    bool keep = a != nullptr && b != nullptr && !a->IsKinematic() && !b->IsKinematic() &&
                (a->IsFixed() || a->listStamp == frame) && (b->IsFixed() || b->listStamp == frame) &&
                !(a->IsFixed() && b->IsFixed());
    // Features past the body (its mesh changed with a reused descriptor) never come back either.
    if (keep)
    {
        const u64 limitA = edges ? a->edgeStates.iused : a->particleStates.iused;
        const u64 limitB = edges ? b->edgeStates.iused : b->triangleStates.iused;
        keep = c.featureA < limitA && c.featureB < limitB && m_zone->CanCollide(a, b, SavedKind(a, b, c, edges));
    }
    return keep;
}

bool CPhNarrowPhase::MarkKeptSaved()
{
    m_savedMarked = false;
    const u64 plain = m_ptSaved.Count();
    const u64 total = plain + m_eeSaved.Count();
    m_savedKeep.Clear();
    m_savedKeepEdgesFrom = plain;
    if (total > 0x7FFFFFFFu)
        return false;
    {
        CAllocatorScope scope(m_allocator);
        // Every mark is written below.
        if (total != 0 && m_savedKeep.AppendUnwritten(total) == nullptr)
            return false;
    }
    ParallelFor(
        GetTaskScheduler(),
        [this, plain](u32 i)
        {
            const bool edges = i >= plain;
            const SPhSavedContact& c = edges ? m_eeSaved[i - plain] : m_ptSaved[i];
            m_savedKeep[i] = MayRestore(c, edges) ? 1 : 0;
        },
        static_cast<u32>(total), kKeepMarkChunk, "ph|narrow|restore-keep");
    m_savedMarked = true;
    return true;
}

void CPhNarrowPhase::FilterSaved(CArray<SPhSavedContact>* saved, bool edges)
{
    // Each table's marks start where the tables' order put them when they were made (the other table's job may be
    // shrinking that table meanwhile: its count is not read here).
    const u8* marks = m_savedMarked ? m_savedKeep.Data() + (edges ? m_savedKeepEdgesFrom : 0) : nullptr;
    // Removal swaps the last entry into place: every index above k was visited and kept, so entry k is still the
    // one its mark was made for when the walk reaches it.
    for (u64 k = saved->Count(); k-- > 0;)
    {
        const bool keep = marks != nullptr ? marks[k] != 0 : MayRestore((*saved)[k], edges);
        if (keep)
            continue;
        (*saved)[k] = saved->Last();
        saved->RemoveAt(saved->Count() - 1);
    }
}

void CPhNarrowPhase::RestoreBlock(bool edges, u32 first, u32 count)
{
    const CArray<SPhSavedContact>& saved = edges ? m_eeSaved : m_ptSaved;
    for (u32 i = first; i < first + count; ++i)
    {
        const SPhSavedContact& c = saved[i];
        CPhBody* a = m_zone->bodies.Resolve(c.bodyA);
        CPhBody* b = m_zone->bodies.Resolve(c.bodyB);
        SPhNarrowEntry entry{static_cast<u16>(c.bodyA.index), static_cast<u16>(c.bodyB.index), c.featureA, c.featureB,
                             SPhNarrowEntry::kNoEntry};
        if (!edges)
        {
            m_ptEntries[i] = entry;
            PhMakeParticleTriangleContact(&m_ptRecords[i], m_zone, a, b, c.featureA, c.featureB);
            continue;
        }
        // Edge-edge entries hold the smaller body index first, the features swapped with the bodies.
        if (entry.bodyB < entry.bodyA)
        {
            entry = {entry.bodyB, entry.bodyA, entry.featureB, entry.featureA, SPhNarrowEntry::kNoEntry};
            std::swap(a, b);
        }
        m_eeEntries[i] = entry;
        PhMakeEdgeEdgeContact(&m_eeRecords[i], m_zone, a, b, entry.featureA, entry.featureB);
    }
}
} // namespace NZyrEngine
