#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/vector.h"
#include "physics/ph_item.h"

#include <atomic>

namespace NZyrEngine
{
struct CPhBody;

// Per-particle correction accumulators of a body's constraint projection: one layer of particleCount entries
// {dx, dy, dz, w} per task-kernel thread context. A projection writes only the layer of the context it runs on,
// so batches of one set running on several threads share nothing; the body later moves every particle by the sum
// of its entries over the layers divided by the summed w.
//
// With layerWritten, one word per layer that starts at 0, a layer is cleared by the first projection that takes it
// (and its word set), and only written layers are summed: with many thread contexts and few of them at work on a
// body, the untouched layers cost nothing. Only the layer's own thread context writes its word; the sum reads the
// words after the phase's wait, which orders them. Without layerWritten every layer must be zero beforehand and
// every layer is summed.
struct SPhConstraintAccumulators
{
    CVector4* entries = nullptr;
    u32 particleCount = 0;
    u32 layerCount = 0;
    u32* layerWritten = nullptr;

    // The calling thread's layer: its task-kernel context index, 0 for a thread without one; cleared at its first
    // use when layerWritten is given.
    CVector4* Layer() const;
    // True when layer l may hold contributions.
    bool IsWritten(u32 l) const { return layerWritten == nullptr || layerWritten[l] != 0; }
    // Adds delta and one weight to particle i of layer.
    static void Add(CVector4* layer, u32 i, const CVector3& delta)
    {
        CVector4& e = layer[i];
        e.x += delta.x;
        e.y += delta.y;
        e.z += delta.z;
        e.w += 1.0f;
    }
};

// The common part of a body's internal constraint sets (distance, shape, pressure): a zone item whose parent is
// its owner body, so that it is active only while the body is. owner is a cache of the resolved parent, refreshed
// by ResolveOwner before every use and never trusted across calls.
struct CPhInternalConstraints : CPhItem
{
    explicit CPhInternalConstraints(CSymbol64 kind) { InitHeader(kind); }
    // The base reset: own and parent indices -1, no owner.
    void ClearIdentity();
    // Makes body the owner (parent handle) and returns it resolved (null when it names no live body).
    CPhBody* SetOwner(const SPhItemHandle& body);
    // Resolves the parent handle again; null when the body is gone.
    CPhBody* ResolveOwner();
    // The per-application stiffness of strength x stiffness over a share stepFraction of the frame: 1 when the
    // product reaches 1, else 1 - (1 - k)^stepFraction.
    f32 IterationStiffness(f32 strength, f32 stepFraction) const;

    // The set's strength in [0, 1].
    f32 stiffness = 1.0f;
    CPhBody* owner = nullptr;
};

// A body's distance constraints: particle pairs kept at their rest length, on both sides or against compression
// or stretching only, with a slack band around the rest length inside which a pair is left alone.
struct CPhDistanceConstraints : CPhInternalConstraints
{
    // Modes: both sides, compression limit only, stretch limit only, inert.
    static constexpr i64 kModeTwoSided = 0;
    static constexpr i64 kModeCompressionOnly = 1;
    static constexpr i64 kModeStretchOnly = 2;
    static constexpr i64 kModeInactive = 3;
    // Constraints per projection job.
    static constexpr u32 kBatch = 256;

    struct SConstraint
    {
        u32 a;
        u32 b;
        f32 restLength;
    };
    // The parameters of one batch job.
    struct SBatch
    {
        CPhDistanceConstraints* set;
        u32 first;
        u32 count;
        f32 scale;
        f32 stiffness;
        const SPhConstraintAccumulators* accumulators;
        void operator()() const { set->ProjectBatch(*this); }
    };

    CPhDistanceConstraints() : CPhInternalConstraints(kPhKindDistanceConstraints) {}
    // Empties the arrays and clears the identity (the pool's release).
    void Release();
    // Fills the set from the owner's mesh descriptor (one constraint per distance record) in the given mode, with
    // the owner's slacks; false (set left empty) when the owner is gone or a record names a particle it lacks.
    bool Build(const SPhItemHandle& ownerHandle, i32 modeValue);
    // Starts the projection of every constraint in jobs of kBatch on the owner's job counter; does not wait.
    void Project(f32 stepFraction, const SPhConstraintAccumulators* accumulators, f32 strength);
    // The kernel over one batch: writes the calling thread's accumulator layer.
    void ProjectBatch(const SBatch& batch) const;
    // Moves the rest lengths so that the owner's rest distances sit on the edge of the slack band.
    void AdaptRestLengths();
    // restLengths = the built rest lengths.
    void ResetRestLengths();

    CArray<SConstraint> constraints{32};
    CArray<f32> restLengths{32};
    i64 mode = kModeTwoSided;
    f32 compressionSlack = 0.0f;
    f32 stretchSlack = 0.0f;
};
} // namespace NZyrEngine
