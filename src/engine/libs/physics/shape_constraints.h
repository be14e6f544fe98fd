#pragma once

#include "containers/symbol64.h"
#include "numerics/matrix.h"
#include "physics/internal_constraints.h"
#include "physics/particle_moments.h"

namespace NZyrEngine
{
// A body's shape-matching clusters. Each cluster is a set of member particles with rest offsets about the
// cluster's rest centroid (and optional weights); a projection fits the rotation that best carries the rest
// offsets onto the members about their current centroid, blends it toward the body's placement orientation by the
// body's shape stiffness and pulls every member toward its goal. A cluster's corrections have their mean removed,
// so it never moves its members as a whole. The builders form clusters from the whole body, particle
// neighbourhoods, mesh elements or marked particle groups; particle indices are kept in 16 bits, so a builder
// refuses (set left empty, false) a descriptor whose clusters name a particle at or above 65,536 or outside the
// body.
// Records start on cache lines: what every projection reads of the set (the header, owner, stiffness and the
// projection view) then lies on two lines, not three.
struct alignas(64) CPhShapeConstraints : CPhInternalConstraints
{
    // Clusters per projection job; the last partial batch runs on the calling thread.
    static constexpr u32 kBatch = 8;
    // Owner behaviour flag: members go the full way to their goals, unblended, unweighted.
    static constexpr u32 kBehaviourRigidGoals = 0x200000;

    // What a projection reads of a cluster; what only the builders and resets read is in SClusterSource.
    struct SCluster
    {
        u32 indexStart = 0xFFFFFFFFu;
        // 0: the members are particles 0 .. memberCount - 1.
        u32 indexCount = 0;
        u32 weightStart = 0xFFFFFFFFu;
        // 0: every weight 1.
        u32 weightCount = 0;
        u32 memberCount = 0;
        // Where the cluster's entries of restOffsets start (kept here, beside what every projection reads, so that
        // a projection without a rotation fit reads no state record).
        u32 offsetStart = 0;
    };
    // A cluster's name (its particle group's, else none) and where its entries of builtOffsets start.
    struct SClusterSource
    {
        CSymbol64 name;
        u32 builtStart = 0xFFFFFFFFu;
    };
    struct SClusterState
    {
        // The eigenvector basis the rotation fit starts from and updates.
        CMatrix44d basis = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    };
    // The parameters of one batch job.
    struct SBatch
    {
        CPhShapeConstraints* set;
        u32 first;
        u32 count;
        f32 scale;
        f32 stiffness;
        f32 blend;
        const SPhConstraintAccumulators* accumulators;
        void operator()() const { set->ProjectBatch(*this); }
    };

    CPhShapeConstraints() : CPhInternalConstraints(kPhKindShapeConstraints) {}
    // Empties the arrays and clears the identity (the pool's release).
    void Release();
    // One cluster of every particle, offsets from the descriptor's rest shape about the centre of mass.
    bool BuildWholeBody(const SPhItemHandle& ownerHandle);
    // One cluster per particle: the particle and its neighbour range.
    bool BuildNeighbourhoods(const SPhItemHandle& ownerHandle);
    // One cluster per element record: its four particles and, withExtras, its present extra particles.
    bool BuildFromElements(const SPhItemHandle& ownerHandle, bool withExtras);
    // One weighted cluster per particle group marked as a shape cluster.
    bool BuildFromGroups(const SPhItemHandle& ownerHandle);
    // Every basis to identity, restOffsets = the built offsets.
    void ResetRestOffsets();
    // restOffsets from the owner's restPositions about each cluster's weighted centroid.
    void RefreshRestOffsets();
    // Starts the projection in jobs of kBatch clusters on the owner's job counter (the last part inline).
    void Project(f32 stepFraction, const SPhConstraintAccumulators* accumulators, f32 strength);
    // The kernel over one batch of clusters: writes the calling thread's accumulator layer.
    void ProjectBatch(const SBatch& batch);

    // Where a projection finds the arrays it reads, kept at the front of the record beside the owner so that a
    // projection touches the record's first lines only; set again by every change of the arrays' storage.
    struct SProjectionView
    {
        const SCluster* clusters = nullptr;
        const u16* indices = nullptr;
        const f32* weights = nullptr;
        const CVector3* offsets = nullptr;
        SClusterState* states = nullptr;
        u32 clusterCount = 0;
    };
    SProjectionView view;

    CArray<SCluster> clusters{32};
    // One per cluster.
    CArray<SClusterSource> clusterSources{32};
    CArray<u16> memberIndices{32};
    CArray<f32> memberWeights{32};
    CArray<CVector3> builtOffsets{32};
    CArray<CVector3> restOffsets{32};
    CArray<SClusterState> clusterStates{32};
    // Once a build is done, the arrays a projection reads (clusters, member indices and weights, rest offsets and
    // cluster states) are lent slices of this one block of their exact sizes, in that order: a projection walks one
    // run of cache lines rather than five allocations with growth room. Null while the arrays own their storage.
    void* packedBlock = nullptr;
    CAllocator* packedAllocator = nullptr;

private:
    // Appends a cluster over the given members (indices null: particles 0 .. n - 1) with offsets about their
    // weighted rest centroid; false when a member is not a particle of the descriptor.
    bool AddCluster(const u32* members, u32 n, const f32* weights, CSymbol64 name);
    // Common start and end of the builders.
    CPhBody* BeginBuild(const SPhItemHandle& ownerHandle);
    bool EndBuild(bool ok);
    // The members of cluster c as a subset view.
    SPhIndexWeights Members(const SCluster& c) const;
    // Moves the projection's arrays into one packed block (they stay as they are when it cannot be had) and sets
    // the view.
    void PackArrays();
    // Gives the arrays their own growable storage again and frees the packed block (before a build adds to them).
    void UnpackArrays();
    // Sets the view from the arrays' storage.
    void RefreshView();
};

// One cluster's pull towards its goals: member j's goal is centre + (scale · offsets[j])·R, its delta the goal less
// its position, times weights[j] (1 without weights) and stiffness unless rigid; the deltas' mean is removed and
// each is added with one weight to the member's entry of layer (members.indices, or j itself without indices).
struct SPhClusterGoals
{
    CVector3 centre = {0, 0, 0};
    CMatrix33 rotation;
    f32 scale = 1.0f;
    f32 stiffness = 1.0f;
    bool rigid = false;
};
// Adds the n members' corrections to layer; scratch (n entries of 4 floats, or null to form each delta twice)
// holds the deltas between their mean and their application. Four floats at a time where SSE2 is there.
void PhAddClusterCorrections(CVector4* layer, const CVector3* x, const CVector3* offsets,
                             const SPhIndexWeights& members, u32 n, const SPhClusterGoals& goals, CVector4* scratch);
// PhAddClusterCorrections one component at a time: the portable path, equal to the vector one bit for bit.
void PhAddClusterCorrectionsPortable(CVector4* layer, const CVector3* x, const CVector3* offsets,
                                     const SPhIndexWeights& members, u32 n, const SPhClusterGoals& goals,
                                     CVector4* scratch);
} // namespace NZyrEngine
