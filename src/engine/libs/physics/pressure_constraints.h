#pragma once

#include "physics/internal_constraints.h"
#include "physics/particle_moments.h"

namespace NZyrEngine
{
// The volume enclosed by a closed surface of triangles (u16 corner triples) about apex: one sixth of the sum of
// A . (B x C) over the triangles with their corners taken relative to points[apex]; 0 without triangles.
f32 PhClosedSurfaceVolume(const SPhVec3Span& points, const u16* triangles, u32 triangleCount, u16 apex);

// A body's volume constraints: each keeps the volume enclosed by the closed surface near rest volume x scale^3 x
// volumeFactor x the owner's pressureScale, moving every surface particle along its volume gradient by one common
// multiplier. Corner indices are kept in 16 bits, so Build refuses (nothing appended, false) a surface with more
// than 65,535 triangles or a corner that is no particle of the body.
struct CPhPressureConstraints : CPhInternalConstraints
{
    // Constraints per projection job.
    static constexpr u32 kBatch = 8;

    struct SVolume
    {
        f32 restVolume = 0.0f;
        u16 apex = 0xFFFF;
        u32 vertexCount = 0;
        u32 triangleStart = 0xFFFFFFFFu;
        u16 triangleCount = 0;
        // Triangles without the apex; they come first in the constraint's range.
        u16 openTriangleCount = 0;
    };
    // The parameters of one batch job.
    struct SBatch
    {
        CPhPressureConstraints* set;
        u32 first;
        u32 count;
        f32 scale;
        f32 scaleCubed;
        f32 stiffness;
        const SPhConstraintAccumulators* accumulators;
        void operator()() const { set->ProjectBatch(*this); }
    };

    CPhPressureConstraints() : CPhInternalConstraints(kPhKindPressureConstraints) {}
    // Empties the arrays, factors back to 1, identity cleared (the pool's release).
    void Release();
    // Appends one volume constraint over the owner's closed surface; its rest volume (0 when refused).
    f32 Build(const SPhItemHandle& ownerHandle, bool* ok = nullptr);
    // Picks the most used corner as apex and moves the triangles that contain it to the end of the range.
    void ChooseApex(SVolume* volume);
    // Starts the projection in jobs of kBatch constraints on the owner's job counter; does not wait.
    void Project(f32 stepFraction, const SPhConstraintAccumulators* accumulators, f32 strength);
    // The kernel over one batch: writes the calling thread's accumulator layer.
    void ProjectBatch(const SBatch& batch) const;
    // restVolumes from the owner's restPositions.
    void RefreshRestVolumes();
    // restVolumes = the built rest volumes.
    void ResetRestVolumes();

    CArray<SVolume> volumes{32};
    CArray<u16> triangleIndices{32};
    f32 volumeFactor = 1.0f;
    f32 gradientScale = 1.0f;
    CArray<f32> restVolumes{32};
};
} // namespace NZyrEngine
