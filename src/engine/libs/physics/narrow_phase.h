#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "nodes/physics_node_link.h"
#include "physics/contact_records.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;
struct CPhBody;
class CPhBroadPhase;
class CPhMidPhase;
class CPhZone;

// A feature pair with a contact record: body A, body B, feature of A, feature of B, and the next entry of its
// bucket (kNoEntry ends the chain). Particle-triangle entries are (particle body, triangle body, particle,
// triangle); edge-edge entries have the smaller body index first.
struct SPhNarrowEntry
{
    static constexpr u32 kNoEntry = 0xFFFFFFFFu;
    u16 bodyA;
    u16 bodyB;
    u16 featureA;
    u16 featureB;
    u32 next;
};

// A feature pair kept from one zone step for the next: both bodies by handle (a destroyed body or a reused slot no
// longer resolves) and the entry's two features.
struct SPhSavedContact
{
    SPhItemHandle bodyA;
    SPhItemHandle bodyB;
    u16 featureA;
    u16 featureB;
};

// The narrow phase of a zone's collision pipeline: turns the triangle pairs
// of the mid phase into feature pairs (each particle of one body against a
// triangle of the other, both ways, and edge against edge, per the bodies'
// collision flags) and those into contact records. A body's particles and
// edges take part only through the one triangle that owns them (the mesh's
// owner maps; a mesh without a map lets every triangle own its corners and
// sides), so a feature pair comes up at most once per candidate.
//
// Records accumulate over the collision passes of one zone step: a pass adds
// only feature pairs that have no record yet (two hash tables of 262,144
// buckets index the entries), and ResetFrame drops them all at the start of
// the next frame, touching only the buckets in use. The feature jobs of a
// pass only read the tables; entries and records are written on the calling
// thread. Arrays keep their capacity across frames.
//
// Seam with the zone's solve: per collision pass call CPhBroadPhase::Run,
// CPhMidPhase::Run, then Run here; the records from the counts before the
// pass on are the pass's new contacts. Each gets FindTimeOfImpact, then
// Solve in sets that share no body.
class CPhNarrowPhase
{
public:
    static constexpr u32 kBuckets = 262144;

    // A narrow phase of zone over broad and mid; both bucket tables are taken from the current allocator (an
    // error is raised when they cannot be had, and the phase then finds nothing).
    CPhNarrowPhase(CPhZone* zone, CPhBroadPhase* broad, CPhMidPhase* mid);
    ~CPhNarrowPhase();
    CPhNarrowPhase(const CPhNarrowPhase&) = delete;
    CPhNarrowPhase& operator=(const CPhNarrowPhase&) = delete;

    // One pass: UpdateDOPs, ProcessTrianglePairs, BuildContacts.
    void Run();
    // Refreshes the particle and edge bounds of every triangle in every candidate's triangle-pair list: the
    // workers claim candidates in home blocks and run each one's pairs in blocks of 32, each triangle refreshed
    // under its spin lock.
    void UpdateDOPs();
    // Fills the candidates' feature lists with the feature pairs whose bounds overlap and that have no record.
    void ProcessTrianglePairs();
    // Turns the feature lists into entries and records, candidates in order: the workers write the entries at
    // their places, then link them into the bucket chains and make the records.
    void BuildContacts();
    // Drops every entry and record.
    void ResetFrame();

    // Contact caches. SaveCache keeps, by handle and feature, every record of the step that found an impact;
    // RestoreCache (called on an empty frame, after ResetFrame) turns the saved pairs whose bodies still resolve,
    // are not kinematic, are fixed or on the zone's active list this frame, are not both fixed and pass the zone's
    // pair filter back into entries and records, which later passes then skip; ClearSavedCaches forgets them.
    void SaveCache();
    void RestoreCache();
    void ClearSavedCaches();
    const CArray<SPhSavedContact>& GetSavedParticleTriangles() const { return m_ptSaved; }
    const CArray<SPhSavedContact>& GetSavedEdgeEdges() const { return m_eeSaved; }

    // The zone whose records the phase makes.
    CPhZone* GetZone() const { return m_zone; }

    // The bucket of an entry (18 bits).
    static u32 Hash(u16 bodyA, u16 bodyB, u16 featureA, u16 featureB);
    // The entry index of a feature pair in the particle-triangle or edge-edge table, or kNoEntry.
    u32 FindParticleTriangle(u16 particleBody, u16 triangleBody, u16 particle, u16 triangle) const;
    u32 FindEdgeEdge(u16 bodyA, u16 bodyB, u16 edgeA, u16 edgeB) const;

    CArray<SPhParticleTriangleContact>& GetParticleTriangleContacts() { return m_ptRecords; }
    CArray<SPhEdgeEdgeContact>& GetEdgeEdgeContacts() { return m_eeRecords; }
    const CArray<SPhNarrowEntry>& GetParticleTriangleEntries() const { return m_ptEntries; }
    const CArray<SPhNarrowEntry>& GetEdgeEdgeEntries() const { return m_eeEntries; }
    // Contacts of the step so far: particle-triangle records then edge-edge records.
    u64 GetContactCount() const { return m_ptRecords.Count() + m_eeRecords.Count(); }
    // Feature tests made since construction (lookups and overlap tests of candidate feature pairs).
    u64 GetFeatureTests() const { return m_featureTests.load(std::memory_order_relaxed); }

    // The feature kernels of one candidate (also run as the phase's jobs).
    void TestParticles(u32 candidate, bool ofA);
    void TestEdges(u32 candidate);
    // Refreshes the owned particles and edges of triangle t of body.
    void RefreshTriangle(CPhBody* body, u32 t);

private:
    friend struct SPhNarrowCacheAccess;
    u32 Find(const u32* buckets, const CArray<SPhNarrowEntry>& entries, const SPhNarrowEntry& key) const;
    void Link(u32* buckets, CArray<SPhNarrowEntry>* entries, const SPhNarrowEntry& entry);
    // Drops the saved contacts that may not come back this frame (order not kept), by the marks of MarkKeptSaved
    // when it could make them, else testing each itself.
    void FilterSaved(CArray<SPhSavedContact>* saved, bool edges);
    // Whether saved contact c of a table may come back this frame.
    bool MayRestore(const SPhSavedContact& c, bool edges) const;
    // The keep marks of both tables' saved contacts (particle-triangle first, then edge-edge), on the workers:
    // the tests are what costs; the drop that follows walks the marks alone. False without the room.
    bool MarkKeptSaved();
    // Entries and records of saved contacts [first, first + count) (the arrays are already sized).
    void RestoreBlock(bool edges, u32 first, u32 count);
    // Links every entry of a table in index order.
    // BuildContacts' entries one by one on the calling thread, each linked as it is added (without the room for
    // the pass at once).
    void GatherAndLinkContacts();
    // Links the entries of one table from first on into their bucket chains, in entry order.
    void LinkTable(bool edges, u64 first);
    // Makes the records of the entries from ptFirst and eeFirst on, on the workers; with link, the same loop also
    // links those entries into their chains, one item a table.
    void MakeContacts(u64 ptFirst, u64 eeFirst, bool link);

    CPhZone* m_zone;
    CPhBroadPhase* m_broadPhase;
    CPhMidPhase* m_midPhase;
    CAllocator* m_allocator;
    std::atomic<u64> m_jobCounter{0};
    u32* m_ptBuckets = nullptr;
    u32* m_eeBuckets = nullptr;
    CArray<SPhNarrowEntry> m_ptEntries{8192};
    CArray<SPhNarrowEntry> m_eeEntries{8192};
    CArray<SPhParticleTriangleContact> m_ptRecords{8192};
    CArray<SPhEdgeEdgeContact> m_eeRecords{8192};
    CArray<SPhSavedContact> m_ptSaved{1024};
    CArray<SPhSavedContact> m_eeSaved{1024};
    // MarkKeptSaved's marks (1 keep) and whether they hold for the saved tables as they are.
    CArray<u8> m_savedKeep{1024};
    // Where the edge-edge table's marks start in m_savedKeep: the particle-triangle table's count when marked.
    u64 m_savedKeepEdgesFrom = 0;
    bool m_savedMarked = false;
    // SaveCache's impact marks (a bit per record, a run of words per chunk of records) and where each chunk's
    // saved contacts start in its table.
    CArray<u64> m_saveMarks{1024};
    CArray<u32> m_saveStarts{256};
    // BuildContacts' first new particle-triangle and edge-edge entry of each candidate (pairs of counts, then the
    // totals).
    CArray<u32> m_buildStarts{256};
    std::atomic<u64> m_featureTests{0};
};
} // namespace NZyrEngine
