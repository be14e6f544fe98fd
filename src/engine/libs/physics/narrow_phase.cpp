// The narrow phase: feature pairs and contact records of the mid phase's triangle pairs.
#include "physics/narrow_phase.h"

#include "containers/error.h"
#include "memory/allocator.h"
#include "physics/broad_phase.h"
#include "physics/mid_phase.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_zone.h"
#include "physics/spin_word.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kDopBlock = 32;
// Contact records a worker makes at a time after a pass (a record is some 400 bytes).
constexpr u32 kBuildBlock = 64;


bool HasState(const CPhBody* body, u32 flag)
{
    return (body->params.stateFlags & flag) != 0;
}

// True when triangle t owns its corner p (owner map; without one every triangle owns its corners).
bool OwnsParticle(const SPhMeshDesc& mesh, u32 t, u32 p)
{
    return mesh.particleIndexTable.count <= p ? mesh.particleIndexTable.count == 0 : mesh.particleIndexTable.data[p] == t;
}

bool OwnsEdge(const SPhMeshDesc& mesh, u32 t, u32 e)
{
    return mesh.edgeIndexTable.count <= e ? mesh.edgeIndexTable.count == 0 : mesh.edgeIndexTable.data[e] == t;
}

// The current stamp of a body's feature states.
u32 CurrentStamp(const CPhBody* body, u32 search)
{
    return body->IsFixed() ? body->cellGridStamp : search;
}

u32* NewBuckets(CAllocator* allocator)
{
    u32* buckets = allocator != nullptr
                       ? static_cast<u32*>(allocator->Allocate(sizeof(u32) * CPhNarrowPhase::kBuckets))
                       : nullptr;
    if (buckets == nullptr)
    {
        (void)ZYR_RAISE(kCodeError, "Narrow phase: the %u bucket heads of a contact table could not be had",
                        CPhNarrowPhase::kBuckets);
        return nullptr;
    }
    std::memset(buckets, 0xFF, sizeof(u32) * CPhNarrowPhase::kBuckets);
    return buckets;
}

template <class TVisit> void ForEachItem(const CPagedList& list, TVisit&& visit)
{
    const u64 n = list.GetCount();
    for (u64 i = 0; i < n; ++i)
        visit(*static_cast<const u32*>(list.GetElement(i, sizeof(u32))));
}

void Append(CPagedList* list, u32 item)
{
    u32* slot = static_cast<u32*>(list->Add(sizeof(u32)));
    if (slot != nullptr)
        *slot = item;
}

struct SDopBlockJob
{
    CPhNarrowPhase* narrow;
    CPhBody* a;
    CPhBody* b;
    const CPagedList* list;
    u32 first;
    u32 count;
    void operator()() const
    {
        for (u32 i = first; i < first + count; ++i)
        {
            const u32 item = *static_cast<const u32*>(list->GetElement(i, sizeof(u32)));
            narrow->RefreshTriangle(a, item & 0xFFFF);
            narrow->RefreshTriangle(b, item >> 16);
        }
    }
};
} // namespace

CPhNarrowPhase::CPhNarrowPhase(CPhZone* zone, CPhBroadPhase* broad, CPhMidPhase* mid)
    : m_zone(zone), m_broadPhase(broad), m_midPhase(mid), m_allocator(GetCurrentAllocator())
{
    m_ptBuckets = NewBuckets(m_allocator);
    m_eeBuckets = NewBuckets(m_allocator);
}

CPhNarrowPhase::~CPhNarrowPhase()
{
    if (m_ptBuckets != nullptr)
        m_allocator->Free(m_ptBuckets);
    if (m_eeBuckets != nullptr)
        m_allocator->Free(m_eeBuckets);
}

u32 CPhNarrowPhase::Hash(u16 k0, u16 k1, u16 k2, u16 k3)
{
    const u32 a = (u32(k0) ^ (u32(k1) >> 14) ^ (u32(k2) >> 6) ^ (u32(k2) >> 10)) & 0x3FFFFu;
    const u32 b = ((u32(k1) ^ (u32(k2) << 4)) & 0x3FFFu) ^ ((u32(k3) & 0x3Fu) << 8);
    return a ^ (b << 4);
}

u32 CPhNarrowPhase::Find(const u32* buckets, const CArray<SPhNarrowEntry>& entries, const SPhNarrowEntry& key) const
{
    if (buckets == nullptr)
        return SPhNarrowEntry::kNoEntry;
    for (u32 i = buckets[Hash(key.bodyA, key.bodyB, key.featureA, key.featureB)]; i != SPhNarrowEntry::kNoEntry;
         i = entries[i].next)
    {
        const SPhNarrowEntry& e = entries[i];
        if (e.bodyA == key.bodyA && e.bodyB == key.bodyB && e.featureA == key.featureA && e.featureB == key.featureB)
            return i;
    }
    return SPhNarrowEntry::kNoEntry;
}

u32 CPhNarrowPhase::FindParticleTriangle(u16 particleBody, u16 triangleBody, u16 particle, u16 triangle) const
{
    return Find(m_ptBuckets, m_ptEntries, {particleBody, triangleBody, particle, triangle, 0});
}

u32 CPhNarrowPhase::FindEdgeEdge(u16 bodyA, u16 bodyB, u16 edgeA, u16 edgeB) const
{
    if (bodyB < bodyA)
        return Find(m_eeBuckets, m_eeEntries, {bodyB, bodyA, edgeB, edgeA, 0});
    return Find(m_eeBuckets, m_eeEntries, {bodyA, bodyB, edgeA, edgeB, 0});
}

void CPhNarrowPhase::Link(u32* buckets, CArray<SPhNarrowEntry>* entries, const SPhNarrowEntry& entry)
{
    const u32 bucket = Hash(entry.bodyA, entry.bodyB, entry.featureA, entry.featureB);
    SPhNarrowEntry linked = entry;
    linked.next = buckets[bucket];
    if (entries->Add(linked) != nullptr)
        buckets[bucket] = static_cast<u32>(entries->Count() - 1);
}

void CPhNarrowPhase::Run()
{
    UpdateDOPs();
    ProcessTrianglePairs();
    BuildContacts();
}

void CPhNarrowPhase::RefreshTriangle(CPhBody* body, u32 t)
{
    const SPhMeshDesc* mesh = body->params.meshDescriptor;
    if (mesh == nullptr || t >= body->triangleShapes.iused)
        return;
    const u32 search = m_broadPhase->GetStamp();
    const u32 current = CurrentStamp(body, search);
    const SPhMeshTriangle& tri = mesh->triangles.data[t];
    // A triangle comes up in many pairs, and after its first its features are mostly current: then the lock,
    // a write to a line the other workers read, is not taken. The test is the one made under the lock; a stamp
    // is stored after its bounds, and the bounds are read only after the refresh's join.
    bool stale = false;
    for (u32 k = 0; k < 3; ++k)
    {
        const u32 p = tri.vertex[k];
        stale = stale || (p < body->particleStates.iused && OwnsParticle(*mesh, t, p) &&
                          std::atomic_ref<u32>(body->particleStates[p].stamp).load(std::memory_order_relaxed) != current);
        const u32 e = tri.edge[k];
        stale = stale || (e < body->edgeStates.iused && OwnsEdge(*mesh, t, e) &&
                          std::atomic_ref<u32>(body->edgeStates[e].stamp).load(std::memory_order_relaxed) != current);
    }
    if (!stale)
        return;
    // A triangle refreshes the particles and edges it owns under its own lock. A mesh without an ownership table
    // lets every triangle of a particle or edge refresh it, so two jobs could rebuild one state at once: those
    // refresh under the body's lock instead.
    const bool shared = mesh->particleIndexTable.count == 0 || mesh->edgeIndexTable.count == 0;
    if (shared)
    {
        u32 expected = 0;
        while (!body->lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            expected = 0;
    }
    u32* lock = &body->triangleShapes[t].lock;
    PhSpinLock(lock);
    for (u32 k = 0; k < 3; ++k)
    {
        const u32 p = tri.vertex[k];
        if (p < body->particleStates.iused && OwnsParticle(*mesh, t, p) && body->particleStates[p].stamp != current)
            body->UpdateParticleState(p, static_cast<i32>(search));
    }
    for (u32 k = 0; k < 3; ++k)
    {
        const u32 e = tri.edge[k];
        if (e < body->edgeStates.iused && OwnsEdge(*mesh, t, e) && body->edgeStates[e].stamp != current)
            body->UpdateEdgeState(e, static_cast<i32>(search));
    }
    PhSpinUnlock(lock);
    if (shared)
        body->lock.store(0, std::memory_order_release);
}

void CPhNarrowPhase::UpdateDOPs()
{
    // Every block refreshes what it refreshes whichever thread runs it and in whatever order (a feature's state
    // depends on its body's particles alone, and a stale one is rebuilt once, under its triangle's lock): one
    // loop over the candidates, each running its blocks in turn, in the candidates' home blocks, so the worker
    // that wrote a candidate's triangle pairs refreshes their bounds and then tests its features.
    const u32 count = static_cast<u32>(m_broadPhase->GetCandidates().Count());
    HomedParallelFor(
        GetTaskScheduler(),
        [this](u32 c)
        {
            const SPhBroadPair& pair = m_broadPhase->GetCandidates()[c];
            const CPagedList* pairs = &m_broadPhase->GetPairLists()[c].List(SPhPairLists::kTrianglePairs);
            const u32 n = static_cast<u32>(pairs->GetCount());
            CPhBody* a = m_zone->bodies.At(pair.bodyA);
            CPhBody* b = m_zone->bodies.At(pair.bodyB);
            for (u32 first = 0; first < n; first += kDopBlock)
            {
                const SDopBlockJob job = {this, a, b, pairs, first, n - first < kDopBlock ? n - first : kDopBlock};
                job();
            }
        },
        count, PhCandidateHomeBlock(count), "ph|narrow|tridops");
}

void CPhNarrowPhase::ProcessTrianglePairs()
{
    // Each candidate's kernels write only that candidate's feature lists: the workers claim candidates in the
    // candidates' home blocks (as the mid phase wrote their triangle pairs and the entries will read their
    // features) rather than the calling thread spawning a job per kernel.
    const u32 count = static_cast<u32>(m_broadPhase->GetCandidates().Count());
    HomedParallelFor(
        GetTaskScheduler(),
        [this](u32 c)
        {
            const SPhBroadPair& pair = m_broadPhase->GetCandidates()[c];
            if (m_broadPhase->GetPairLists()[c].List(SPhPairLists::kTrianglePairs).GetCount() == 0)
                return;
            const CPhBody* a = m_zone->bodies.At(pair.bodyA);
            const CPhBody* b = m_zone->bodies.At(pair.bodyB);
            if (HasState(a, CPhBody::kStateParticlesCollide) && HasState(b, CPhBody::kStateTrianglesCollide))
                TestParticles(c, true);
            if (HasState(a, CPhBody::kStateTrianglesCollide) && HasState(b, CPhBody::kStateParticlesCollide))
                TestParticles(c, false);
            if (HasState(a, CPhBody::kStateEdgesCollide) && HasState(b, CPhBody::kStateEdgesCollide))
                TestEdges(c);
        },
        count, PhCandidateHomeBlock(count), "ph|narrow|features");
}

void CPhNarrowPhase::TestParticles(u32 candidate, bool ofA)
{
    const SPhBroadPair& pair = m_broadPhase->GetCandidates()[candidate];
    SPhPairLists& lists = m_broadPhase->GetPairLists()[candidate];
    const u16 particleBody = ofA ? pair.bodyA : pair.bodyB;
    const u16 triangleBody = ofA ? pair.bodyB : pair.bodyA;
    const CPhBody* P = m_zone->bodies.At(particleBody);
    const CPhBody* T = m_zone->bodies.At(triangleBody);
    const SPhMeshDesc& mesh = *P->params.meshDescriptor;
    CPagedList* out = &lists.List(ofA ? SPhPairLists::kParticlesOfA : SPhPairLists::kParticlesOfB);
    const bool lookUp = !m_ptEntries.IsEmpty();
    u64 tests = 0;
    ForEachItem(lists.List(SPhPairLists::kTrianglePairs),
                [&](u32 item)
                {
                    const u32 own = ofA ? (item & 0xFFFF) : (item >> 16);
                    const u32 other = ofA ? (item >> 16) : (item & 0xFFFF);
                    for (u32 k = 0; k < 3; ++k)
                    {
                        const u32 p = mesh.triangles.data[own].vertex[k];
                        if (p >= P->particleStates.iused || !OwnsParticle(mesh, own, p))
                            continue;
                        ++tests;
                        if (lookUp && FindParticleTriangle(particleBody, triangleBody, static_cast<u16>(p),
                                                           static_cast<u16>(other)) != SPhNarrowEntry::kNoEntry)
                            continue;
                        if (SPhDop18::Overlaps(P->particleStates[p].bounds, T->triangleStates[other].bounds))
                            Append(out, p | (other << 16));
                    }
                });
    m_featureTests.fetch_add(tests, std::memory_order_relaxed);
}

void CPhNarrowPhase::TestEdges(u32 candidate)
{
    const SPhBroadPair& pair = m_broadPhase->GetCandidates()[candidate];
    SPhPairLists& lists = m_broadPhase->GetPairLists()[candidate];
    const CPhBody* A = m_zone->bodies.At(pair.bodyA);
    const CPhBody* B = m_zone->bodies.At(pair.bodyB);
    const SPhMeshDesc& meshA = *A->params.meshDescriptor;
    const SPhMeshDesc& meshB = *B->params.meshDescriptor;
    CPagedList* out = &lists.List(SPhPairLists::kEdges);
    const bool lookUp = !m_eeEntries.IsEmpty();
    u64 tests = 0;
    ForEachItem(lists.List(SPhPairLists::kTrianglePairs),
                [&](u32 item)
                {
                    const u32 ta = item & 0xFFFF;
                    const u32 tb = item >> 16;
                    for (u32 i = 0; i < 3; ++i)
                    {
                        const u32 ea = meshA.triangles.data[ta].edge[i];
                        if (ea >= A->edgeStates.iused || !OwnsEdge(meshA, ta, ea))
                            continue;
                        for (u32 j = 0; j < 3; ++j)
                        {
                            const u32 eb = meshB.triangles.data[tb].edge[j];
                            if (eb >= B->edgeStates.iused || !OwnsEdge(meshB, tb, eb))
                                continue;
                            ++tests;
                            if (lookUp && FindEdgeEdge(pair.bodyA, pair.bodyB, static_cast<u16>(ea),
                                                       static_cast<u16>(eb)) != SPhNarrowEntry::kNoEntry)
                                continue;
                            if (SPhDop18::Overlaps(A->edgeStates[ea].bounds, B->edgeStates[eb].bounds))
                                Append(out, ea | (eb << 16));
                        }
                    }
                });
    m_featureTests.fetch_add(tests, std::memory_order_relaxed);
}

void CPhNarrowPhase::BuildContacts()
{
    if (m_ptBuckets == nullptr || m_eeBuckets == nullptr)
        return;
    CAllocatorScope scope(m_allocator);
    const CArray<SPhBroadPair>& candidates = m_broadPhase->GetCandidates();
    CArray<SPhPairLists>& lists = m_broadPhase->GetPairLists();
    const u64 ptFirst = m_ptRecords.Count();
    const u64 eeFirst = m_eeRecords.Count();
    // Entries are added candidate by candidate in list order (each candidate's particles of A, its particles of
    // B; its edges), each record made from its entry alone. Where every candidate's entries start is a running
    // sum of the lists' counts, so the workers write the entries, then link them and make the records.
    const u64 count = candidates.Count();
    m_buildStarts.Clear();
    u32* starts = m_ptEntries.Count() == ptFirst && m_eeEntries.Count() == eeFirst
                      ? m_buildStarts.AppendUnwritten(2 * count + 2)
                      : nullptr;
    u64 ptNew = 0;
    u64 eeNew = 0;
    if (starts != nullptr)
    {
        for (u64 c = 0; c < count; ++c)
        {
            starts[2 * c] = static_cast<u32>(ptNew);
            starts[2 * c + 1] = static_cast<u32>(eeNew);
            ptNew += lists[c].List(SPhPairLists::kParticlesOfA).GetCount() +
                     lists[c].List(SPhPairLists::kParticlesOfB).GetCount();
            eeNew += lists[c].List(SPhPairLists::kEdges).GetCount();
        }
        starts[2 * count] = static_cast<u32>(ptNew);
        starts[2 * count + 1] = static_cast<u32>(eeNew);
    }
    // The room of the whole pass at once, entries and records alike (records are written whole by their make).
    if (starts == nullptr || ptFirst + ptNew > 0xFFFFFFFFu || eeFirst + eeNew > 0xFFFFFFFFu ||
        !m_ptEntries.Reserve(ptNew) || !m_ptRecords.Reserve(ptNew) || !m_eeEntries.Reserve(eeNew) ||
        !m_eeRecords.Reserve(eeNew))
    {
        GatherAndLinkContacts();
        MakeContacts(ptFirst, eeFirst, false);
        return;
    }
    SPhNarrowEntry* ptOut = m_ptEntries.AppendUnwritten(ptNew);
    SPhNarrowEntry* eeOut = m_eeEntries.AppendUnwritten(eeNew);
    (void)m_ptRecords.AppendUnwritten(ptNew);
    (void)m_eeRecords.AppendUnwritten(eeNew);
    HomedParallelFor(
        GetTaskScheduler(),
        [this, starts, ptOut, eeOut](u32 c)
        {
            const SPhBroadPair& pair = m_broadPhase->GetCandidates()[c];
            SPhPairLists& pairLists = m_broadPhase->GetPairLists()[c];
            const u16 slots[2] = {pair.bodyA, pair.bodyB};
            SPhNarrowEntry* pt = ptOut + starts[2 * c];
            for (u32 side = 0; side < 2; ++side)
            {
                ForEachItem(pairLists.List(side == 0 ? SPhPairLists::kParticlesOfA : SPhPairLists::kParticlesOfB),
                            [&](u32 item)
                            {
                                *pt++ = {slots[side], slots[1 - side], static_cast<u16>(item & 0xFFFF),
                                         static_cast<u16>(item >> 16), SPhNarrowEntry::kNoEntry};
                            });
            }
            // Candidates hold the smaller body index first, so an edge entry is already normalised.
            SPhNarrowEntry* ee = eeOut + starts[2 * c + 1];
            ForEachItem(pairLists.List(SPhPairLists::kEdges),
                        [&](u32 item)
                        {
                            *ee++ = {pair.bodyA, pair.bodyB, static_cast<u16>(item & 0xFFFF),
                                     static_cast<u16>(item >> 16), SPhNarrowEntry::kNoEntry};
                        });
        },
        static_cast<u32>(count), PhCandidateHomeBlock(static_cast<u32>(count)), "ph|narrow|entries");
    MakeContacts(ptFirst, eeFirst, true);
}

void CPhNarrowPhase::GatherAndLinkContacts()
{
    const CArray<SPhBroadPair>& candidates = m_broadPhase->GetCandidates();
    CArray<SPhPairLists>& lists = m_broadPhase->GetPairLists();
    for (u64 c = 0; c < candidates.Count(); ++c)
    {
        const SPhBroadPair& pair = candidates[c];
        const u16 slots[2] = {pair.bodyA, pair.bodyB};
        for (u32 side = 0; side < 2; ++side)
        {
            const CPagedList& list = lists[c].List(side == 0 ? SPhPairLists::kParticlesOfA : SPhPairLists::kParticlesOfB);
            ForEachItem(list,
                        [&](u32 item)
                        {
                            const u16 p = static_cast<u16>(item & 0xFFFF);
                            const u16 t = static_cast<u16>(item >> 16);
                            // Entry i and record i belong together: room for both first.
                            if (!m_ptEntries.Reserve(1) || !m_ptRecords.Reserve(1))
                                return;
                            Link(m_ptBuckets, &m_ptEntries, {slots[side], slots[1 - side], p, t, 0});
                            // The record is written whole by its make: its room is taken unwritten.
                            (void)m_ptRecords.AppendUnwritten(1);
                        });
        }
        ForEachItem(lists[c].List(SPhPairLists::kEdges),
                    [&](u32 item)
                    {
                        const u16 ea = static_cast<u16>(item & 0xFFFF);
                        const u16 eb = static_cast<u16>(item >> 16);
                        if (!m_eeEntries.Reserve(1) || !m_eeRecords.Reserve(1))
                            return;
                        Link(m_eeBuckets, &m_eeEntries, {pair.bodyA, pair.bodyB, ea, eb, 0});
                        (void)m_eeRecords.AppendUnwritten(1);
                    });
    }
}

void CPhNarrowPhase::LinkTable(bool edges, u64 first)
{
    u32* buckets = edges ? m_eeBuckets : m_ptBuckets;
    CArray<SPhNarrowEntry>& entries = edges ? m_eeEntries : m_ptEntries;
    const u64 n = entries.Count();
    for (u64 i = first; i < n; ++i)
    {
        SPhNarrowEntry& e = entries[i];
        const u32 bucket = Hash(e.bodyA, e.bodyB, e.featureA, e.featureB);
        e.next = buckets[bucket];
        buckets[bucket] = static_cast<u32>(i);
    }
}

void CPhNarrowPhase::MakeContacts(u64 ptFirst, u64 eeFirst, bool link)
{
    // A make reads its two bodies and writes only its record and its particles' contact stamps (every make of
    // the pass stores the same stamp): the records of the pass are made in parallel blocks. With link the same
    // loop first links the new entries, one item a table: its entries go onto their chains in entry order, as
    // Link puts them one by one. A link writes only an entry's next, which no make reads. (Splitting a table's
    // buckets into parts, an item each, made every part scan all the new entries and write next words and
    // buckets on cache lines that the other parts wrote too.)
    const u32 ptNew = static_cast<u32>(m_ptRecords.Count() - ptFirst);
    const u32 eeNew = static_cast<u32>(m_eeRecords.Count() - eeFirst);
    const u32 ptBlocks = (ptNew + kBuildBlock - 1) / kBuildBlock;
    const u32 blocks = ptBlocks + (eeNew + kBuildBlock - 1) / kBuildBlock;
    // The closure is copied into a 48-byte job record: the firsts go as 32-bit counts.
    const u32 ptAt = static_cast<u32>(ptFirst);
    const u32 eeAt = static_cast<u32>(eeFirst);
    const u32 links = link ? 2 : 0;
    ParallelFor(
        GetTaskScheduler(),
        [this, ptAt, eeAt, ptNew, eeNew, ptBlocks, links](u32 item)
        {
            if (item < links)
            {
                LinkTable(item != 0, item != 0 ? eeAt : ptAt);
                return;
            }
            const u32 block = item - links;
            const bool edges = block >= ptBlocks;
            const u32 first = (edges ? block - ptBlocks : block) * kBuildBlock;
            const u32 end = std::min(edges ? eeNew : ptNew, first + kBuildBlock);
            for (u64 k = first; k < end; ++k)
            {
                if (edges)
                {
                    const SPhNarrowEntry& e = m_eeEntries[eeAt + k];
                    PhMakeEdgeEdgeContact(&m_eeRecords[eeAt + k], m_zone, m_zone->bodies.At(e.bodyA),
                                          m_zone->bodies.At(e.bodyB), e.featureA, e.featureB);
                }
                else
                {
                    const SPhNarrowEntry& e = m_ptEntries[ptAt + k];
                    PhMakeParticleTriangleContact(&m_ptRecords[ptAt + k], m_zone, m_zone->bodies.At(e.bodyA),
                                                  m_zone->bodies.At(e.bodyB), e.featureA, e.featureB);
                }
            }
        },
        links + blocks, 1, "ph|narrow|make");
}

void CPhNarrowPhase::ResetFrame()
{
    if (m_ptBuckets != nullptr)
        for (const SPhNarrowEntry& e : m_ptEntries)
            m_ptBuckets[Hash(e.bodyA, e.bodyB, e.featureA, e.featureB)] = SPhNarrowEntry::kNoEntry;
    if (m_eeBuckets != nullptr)
        for (const SPhNarrowEntry& e : m_eeEntries)
            m_eeBuckets[Hash(e.bodyA, e.bodyB, e.featureA, e.featureB)] = SPhNarrowEntry::kNoEntry;
    m_ptEntries.Clear();
    m_eeEntries.Clear();
    m_ptRecords.Clear();
    m_eeRecords.Clear();
}
} // namespace NZyrEngine
