#pragma once

#include "containers/array.h"
#include "physics/collision_objects.h"
#include "physics/ph_collision_set.h"
#include "physics/ph_contact_heads.h"

#include <cstddef>
#include <cstring>

namespace NZyrEngine
{
// The zone solve's view of a broad, mid and narrow phase triple: every
// particle-triangle and edge-edge record of the step is a candidate (plain and
// edge), its value the record's time of impact (+infinity without one) and
// its resolution the record's response. The broad phase searches the dynamic,
// sleeping and static grids with swept bounds. The view copies the three phase
// pointers, so it stays valid when the zone record moves; the phases
// themselves stay the zone's.
struct SPhContactRecord;

// Whether a contact record is evaluated in the iteration of iterationWord: always while bit 31 is set (the first
// iteration of a pass), otherwise only when one of its linked per-particle records (null: absent) carries a
// stamp of at least iterationWord - 1 (unsigned), i.e. one of its particles moved in this or the previous
// iteration.
bool PhContactNeedsEvaluation(SPhContactRecord* const (&claims)[4], u32 iterationWord);

class CPhNarrowPipeline : public IPhCollisionPipeline
{
public:
    // The switch word that lets a pass wake the sleeping bodies it pairs (non-zero in the solve passes and
    // relaxation steps, zero in the final steps and the effect pass).
    static constexpr u32 kSwitchWake = 5;

    explicit CPhNarrowPipeline(const SPhPipeline& pipeline) : m_pipeline(pipeline) {}

    void BeginFrame() override {}
    // The narrow phase's contact caches; the restored records become the frame's first candidates.
    void RestoreCache() override;
    void SaveCache() override;
    void ClearSavedCaches() override;
    // Drops the step's records and candidates.
    void ClearOutput() override;
    // One collision pass; the records it added become candidates.
    void Run(CPhZone* zone, const u32 (&switches)[8]) override;
    u32 GetCandidateCount(bool edge) const override;
    SPhCollisionCandidate* GetCandidate(u32 pairRef) override;
    const SPhCollisionCandidate* GetCandidates(bool edge) const override;
    // The record's time of impact as a fraction of the step (+infinity: no impact).
    f32 Evaluate(u32 pairRef, u32 iterationWord) override;
    // The moving-triangle records that need a search take the quick reject four at a time.
    void EvaluateBatch(const u32* pairRefs, u32 count, u32 iterationWord, f32* values) override;
    // The record's response; the candidate keeps the iteration.
    void Resolve(u32 pairRef, u32 iterationWord) override;
    // The heads of the particle-triangle records, head i for record i (fewer heads than records: the rest have none).
    const CPhContactHeads& GetPlainHeads() const { return m_plainHeads; }
    // A record's time of impact reads only its two bodies' particles and flags and the zone; its response moves
    // only the sides it gives a non-zero weight.
    bool ValuesFollowBodies() const override { return true; }

private:
    // What a record's last time-of-impact search read and gave: the pipeline generation (a new one when the step's
    // records are dropped or restored; a collision pass only appends records and keeps it; 0 never matches), its
    // bodies' motion versions, the time limit and the particle modes (bit 0: A, bit 1: B) it ran with, and its
    // value. A record whose inputs all match keeps the value: the search reads nothing else, and its stored contact
    // state is what the same search would write again.
    struct SSweepMemo
    {
        u32 generation = 0;
        u32 versionA = 0;
        u32 versionB = 0;
        u32 limitBits = 0;
        u32 modes = 0;
        f32 value = 0.0f;
    };
    // The record's time of impact through its memo (memos: the record kind's array, sized by the last sync).
    template <class TRecord> f32 EvaluateRecord(TRecord* record, u32 index, CArray<SSweepMemo>* memos);
    // The record's memo (null when it has none) and, in key, the inputs a search would run with now.
    static bool SameInputs(const SSweepMemo& a, const SSweepMemo& b)
    {
        return a.generation == b.generation && a.versionA == b.versionA && a.versionB == b.versionB &&
               a.limitBits == b.limitBits && a.modes == b.modes;
    }
    // SameInputs of a memo and a key given by its generation, versions and limit bits as two eight-byte words
    // (their memory order) and its modes: the same five words compared, the first four two at a time.
    static bool SameInputsAsWords(const SSweepMemo& memo, const u64 (&words)[2], u32 modes)
    {
        static_assert(offsetof(SSweepMemo, limitBits) + sizeof(u32) == sizeof(words), "four words lead a memo");
        u64 memoWords[2];
        std::memcpy(memoWords, &memo, sizeof(memoWords));
        return memoWords[0] == words[0] && memoWords[1] == words[1] && memo.modes == modes;
    }
    template <class TRecord>
    SSweepMemo* FindMemo(const TRecord& record, u32 index, CArray<SSweepMemo>* memos, SSweepMemo* key) const;
    // The part of FindMemo's key that depends on a record's zone and bodies alone, in key (false: no memo).
    bool PairKey(const CPhZone* zone, const CPhBody* bodyA, const CPhBody* bodyB, SSweepMemo* key) const;
    // A new generation (every memo stale) and memos for every record (after the records changed).
    void RenewMemos();
    // Memos for every record, in the current generation (after records were only appended).
    void ExtendMemos();
    // Heads for the particle-triangle records made since the last call (after a pass or a restore; the heads
    // start over when the records were dropped), written by the workers that evaluate them.
    void ExtendHeads();

    SPhPipeline m_pipeline;
    CArray<SSweepMemo> m_plainMemos{256};
    CArray<SSweepMemo> m_edgeMemos{256};
    u32 m_generation = 1;
    // Head i of particle-triangle record i, for the records made so far (fewer without the room: the rest are
    // evaluated through the records alone).
    CPhContactHeads m_plainHeads;
    CArray<SPhCollisionCandidate> m_plain{256};
    CArray<SPhCollisionCandidate> m_edges{256};
};
} // namespace NZyrEngine
