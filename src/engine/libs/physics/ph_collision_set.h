#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CPhZone;

// A claim of the selection of independent pairs on a body or on a feature: the frame stamp it was made at (it
// counts only while that is the zone's frame stamp), the selected slot of the claiming pair and its value.
struct SPhClaim
{
    u32 stamp = 0;
    u32 slot = 0;
    f32 value = 0.0f;
};

// One candidate pair of a narrow phase: two bodies (pool indices) and one feature of each, the claim records of
// the features it touches when those features rather than whole bodies are claimed (up to four, owned by the
// narrow phase and shared by every candidate that touches the same feature), and the iteration word of the last
// resolution of each of its four contact records (0 = never), and the bodies its last resolution moved (pool
// indices, kNoBody for none).
struct SPhCollisionCandidate
{
    u16 bodyA = 0;
    u16 bodyB = 0;
    u32 featureA = 0;
    u32 featureB = 0;
    SPhClaim* featureClaims[4] = {nullptr, nullptr, nullptr, nullptr};
    u32 featureClaimCount = 0;
    u32 resolvedIteration[4] = {0, 0, 0, 0};
    static constexpr u16 kNoBody = 0xFFFF;
    u16 movedBodies[2] = {kNoBody, kNoBody};
};

// A pair reference: a collision candidate's index, or an edge-collision candidate's index with bit 31 set.
constexpr u32 kPhEdgePairBit = 0x80000000u;

// What the zone's solve needs of a collision pipeline (broad, mid and narrow
// phase). The zone holds two, main and effect; without one the solve works
// on empty candidate lists. The pipeline keeps two candidate arrays, plain
// and edge candidates; the solve names them by pair reference. Evaluate and
// Resolve run on workers: within one resolution wave no two selected pairs
// share a claimed body or feature, so a pipeline needs no lock for the bodies
// and features a pair names.
class IPhCollisionPipeline
{
public:
    virtual ~IPhCollisionPipeline() = default;
    // Start of the frame (and of every late sub-step for the effect pipeline).
    virtual void BeginFrame() = 0;
    // The contact caches kept across frames: restored into the emptied frame before and saved after the main
    // solve; cleared right after the restore (also when caches are off), so a step that saves nothing leaves
    // nothing for the next.
    virtual void RestoreCache() = 0;
    virtual void SaveCache() = 0;
    virtual void ClearSavedCaches() {}
    // Forgets the frame's output (candidates and contacts).
    virtual void ClearOutput() = 0;
    // Runs the broad phase (searching by the zone's current body list, with the eight switch words), the mid
    // phase and the narrow phase; the candidate arrays then hold this run's candidates.
    virtual void Run(CPhZone* zone, const u32 (&switches)[8]) = 0;
    // The number of plain (edge false) or edge candidates.
    virtual u32 GetCandidateCount(bool edge) const = 0;
    // The candidate of a pair reference.
    virtual SPhCollisionCandidate* GetCandidate(u32 pairRef) = 0;
    // The plain (edge false) or edge candidates as one array of GetCandidateCount(edge) in pair-reference order,
    // or nullptr when the pipeline keeps them otherwise (then GetCandidate names each).
    virtual const SPhCollisionCandidate* GetCandidates(bool /*edge*/) const { return nullptr; }
    // +infinity when the candidate's test fails (it needs nothing), else its value; smaller values are resolved
    // first. iterationWord: low 31 bits count the iterations, bit 31 marks the first of a pass.
    virtual f32 Evaluate(u32 pairRef, u32 iterationWord) = 0;
    // Evaluate of count pair references into values[0..count), in any order (an evaluation changes nothing
    // another one reads); the same values as one call each.
    virtual void EvaluateBatch(const u32* pairRefs, u32 count, u32 iterationWord, f32* values)
    {
        for (u32 i = 0; i < count; ++i)
            values[i] = Evaluate(pairRefs[i], iterationWord);
    }
    // Resolves one selected candidate.
    virtual void Resolve(u32 pairRef, u32 iterationWord) = 0;
    // True when a candidate's value depends only on the zone and on its two bodies, and a resolution changes no
    // body but those its candidate's movedBodies names: within one iteration a pending candidate whose bodies no
    // wave has moved since its evaluation then keeps its value, and the solve skips evaluating it again.
    virtual bool ValuesFollowBodies() const { return false; }
};
} // namespace NZyrEngine
