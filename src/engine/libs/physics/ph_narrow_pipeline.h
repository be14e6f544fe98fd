#pragma once

#include "containers/array.h"
#include "physics/collision_objects.h"
#include "physics/ph_collision_set.h"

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
    // The record's time of impact as a fraction of the step (+infinity: no impact).
    f32 Evaluate(u32 pairRef, u32 iterationWord) override;
    // The record's response; the candidate keeps the iteration.
    void Resolve(u32 pairRef, u32 iterationWord) override;
    // A record's time of impact reads only its two bodies' particles and flags and the zone; its response moves
    // only the sides it gives a non-zero weight.
    bool ValuesFollowBodies() const override { return true; }

private:
    SPhPipeline m_pipeline;
    CArray<SPhCollisionCandidate> m_plain{256};
    CArray<SPhCollisionCandidate> m_edges{256};
};
} // namespace NZyrEngine
