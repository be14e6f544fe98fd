#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "nodes/physics_node_link.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// One partner a sphere-effect body may touch (32 bytes): its handle, the link of its hash chain (0xFFFF: end) and
// its sub-index (a cluster of a fixed clustered body, 0xFFFF for a whole body).
struct SPhCandidatePartner
{
    SPhItemHandle partner;
    u16 link;
    u16 sub;
    u32 unused;
};
static_assert(sizeof(SPhCandidatePartner) == 32);

// What a sphere-effect body keeps for the zone's sphere-effect stage: its candidate partners with their hash of
// kinematic partners and the cell range they were found for, the partners whose bounds overlap it this frame and
// the moving bodies that registered a contact with it, the rigid motion of the step and the pending correction of
// the sub-step, and its body transforms. The arrays belong to the body's record; Free gives them back.
struct SPhSphereEffectState
{
    // Bucket heads of the kinematic-partner hash (by pool index & 0x3FF) and the end marker of a chain.
    static constexpr u32 kHashBuckets = 1024;
    static constexpr u16 kEnd = 0xFFFF;
    CArray<SPhCandidatePartner> candidatePartners{32};
    CArray<u16> candidateHash{0};
    // The cell range of the last partner query: minima then maxima; all 0x7FFFFFFF when unset.
    i32 candidateCells[6] = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    // The zone's partner-cell count at the last walk (see SPhSphereEffectStage::cellEpoch).
    u64 walkEpoch = ~0ull;
    // (sub-index << 16) | (partner pool index & 0xFFFF) of every overlapping fixed or kinematic partner.
    CArray<u32> overlapList{32};
    // Pool indices of the moving bodies whose dynamics walk found this body this frame (guarded by the body lock).
    CArray<u32> contactQueue{16};
    // The correction the projection wrote for the next sub-step: displacement (units) and rotation vector.
    CVector3 substepOffset = {0.0f, 0.0f, 0.0f};
    CVector3 substepRotation = {0.0f, 0.0f, 0.0f};
    // The rigid motion since the step's start: centre displacement (units) and rotation vector.
    CVector3 stepDisplacement = {0.0f, 0.0f, 0.0f};
    CVector3 stepRotation = {0.0f, 0.0f, 0.0f};
    // World to sphere-pack space and back: p_body = (p_world - origin) R^T - packOffset.
    CMatrix33 worldToBodyRotation = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CVector3 worldToBodyTranslation = {0.0f, 0.0f, 0.0f};
    CMatrix33 bodyToWorldRotation = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CVector3 bodyToWorldTranslation = {0.0f, 0.0f, 0.0f};

    // p through worldToBody.
    CVector3 ToBody(const CVector3& p) const
    {
        CVector3 q = p;
        q.MulMatrix33(worldToBodyRotation);
        return q + worldToBodyTranslation;
    }
    // Empties the cell range so that the next query walks the grid.
    void ForgetCells()
    {
        for (i32& c : candidateCells)
            c = 0x7FFFFFFF;
    }
    // Gives every array back.
    void Free()
    {
        candidatePartners.Free();
        candidateHash.Free();
        overlapList.Free();
        contactQueue.Free();
    }
};
} // namespace NZyrEngine
