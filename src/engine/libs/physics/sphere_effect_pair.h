#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/vector.h"
#include "physics/particle_moments.h"

#include <atomic>

namespace NZyrEngine
{
struct CPhBody;
struct SPhHull;

// A contact of a sphere-effect body with something that does not move in response (a fixed or resting body, a
// triangle, a swept hull). Corrections are positional and per unit mass; the vectors are pre-scaled by the
// effective mass k = 1 / (1 + (r x n) J (r x n)) along n so that a projection step is a few dot products.
struct SPhEffectContact
{
    CPhBody* body;
    CVector3 offset;        // contact point - body centre
    CVector3 scaledNormal;  // n k
    CVector3 scaledAngular; // ((r x n) J) k
    f32 effectiveMass;      // k
    f32 torqueArm;          // |r x n| k
    CVector3 normal;
    f32 depth;
    CVector3 scaledDirection; // (n + ((r x n) J) x r) k
    f32 lambda;               // accumulated normal correction
    f32 relaxation;
    f32 projectionMass;
    f32 friction;
    CVector3 tangentTarget;
    CVector3 frictionLinear;
    CVector3 frictionAngular;
    i32 feature; // triangle index, -1 none

    // Fills the record for body at world point p along unit normal n (the side the body is pushed to).
    void Init(CPhBody* body, const CVector3& p, const CVector3& tangentTarget, f32 friction, const CVector3& n,
              f32 depth, f32 relaxation, i32 feature);
    // One step: removes the previous correction, applies max(depth - n.d, 0) x relaxation along n and then a
    // Coulomb-limited correction toward the tangential target.
    void Project();
};

// A contact between two sphere-effect bodies that both move: corrections of A and B weighted by their inverse
// masses and inertias.
struct SPhEffectPairContact
{
    CPhBody* bodyA;
    CPhBody* bodyB;
    CVector3 offsetA;
    CVector3 offsetB;
    CVector3 scaledNormalA;  // n wA k
    CVector3 scaledNormalB;  // -n wB k
    CVector3 scaledAngularA; // ((rA x nA) JA) k
    CVector3 scaledAngularB;
    f32 effectiveMass;
    f32 torqueSum;
    CVector3 normal; // from B toward A
    f32 depth;
    CVector3 scaledDirection;
    f32 lambda;
    f32 relaxation;
    f32 projectionMass;
    f32 friction;
    CVector3 tangentTarget;
    CVector3 frictionLinearA;
    CVector3 frictionLinearB;
    CVector3 frictionAngularA;
    CVector3 frictionAngularB;

    // Fills the record for A's point pA and B's point pB with normal n (pushing A away from B).
    void Init(CPhBody* a, CPhBody* b, const CVector3& pA, const CVector3& pB, const CVector3& tangentTarget,
              f32 friction, const CVector3& n, f32 depth, f32 relaxation);
    // One Gauss-Seidel step of the pair (see SPhEffectContact::Project).
    void Project();
};

// One pair of the sphere-effect stage: an effect body and what it may touch, in one of three kinds. A sphere-tree
// pair (kind 0) tests the particles of each body against the other's signed distance grid, culled by the sphere
// trees; a triangle pair (kTriangles) tests A's particles against the collision triangles [first, end) of other;
// a hull pair (kHull) pushes A's particles out of a swept hull.
//
// Pairs are coloured so that the pairs of one colour share no moving body; Evaluate writes only the pair's own
// lists and, with the zone's direct-contact flag, A's particles. Each pair is linked to the next pair of each of
// its bodies in colour order (successors); PhProjectSphereEffectPair runs a pair only after both predecessors
// released it, so the corrections of a body (plain floats) are never written by two tasks at once.
struct SPhSphereEffectPair
{
    static constexpr u32 kHasContacts = 0x1;
    static constexpr u32 kTriangles = 0x2;
    static constexpr u32 kHull = 0x4;
    static constexpr u32 kAllTriangles = 0xFFFFFFFFu;

    CPhBody* bodyA = nullptr;
    CPhBody* other = nullptr;
    const SPhHull* hull = nullptr;
    SPhSphereEffectPair* successors[2] = {nullptr, nullptr};
    u32 successorCount = 0;
    u32 predecessorCount = 0;
    std::atomic<u32> remainingPredecessors{0};
    u32 flags = 0;
    CArray<u32> triangles{16};
    CArray<SPhEffectContact> contacts{16};
    CArray<SPhEffectPairContact> pairContacts{16};
    CVector3 sumPoint = {0.0f, 0.0f, 0.0f};
    CVector3 sumNormal = {0.0f, 0.0f, 0.0f};
    CVector3 sumRelativeVelocity = {0.0f, 0.0f, 0.0f};
    f32 sumWeight = 0.0f;
    i32 lastFeature = -1;
    u32 first = 0;
    u32 end = 0;

    SPhSphereEffectPair() = default;
    // Copies are made while the zone builds its colour lists, before any pair is linked or evaluated.
    SPhSphereEffectPair(const SPhSphereEffectPair& other);
    SPhSphereEffectPair& operator=(const SPhSphereEffectPair&) = delete;

    // An empty pair of A with body B over B's collision triangles [first, end) (end kAllTriangles: all of them).
    void InitBodyPair(CPhBody* a, CPhBody* b, u32 first, u32 end);
    // An empty pair of A with a swept hull.
    void InitHullPair(CPhBody* a, const SPhHull* hull);
    // Links next after this pair (at most two successors); next counts one more predecessor.
    void AddSuccessor(SPhSphereEffectPair* next);
    // Lists the triangles of other in [first, end) whose bounds overlap A's, in index order, and marks the pair a
    // triangle pair. A fixed body's valid cell grids name the triangles near A; the range is scanned whole only
    // when they cannot (grids stale, incomplete or not covering the range, or A's bounds not finite).
    void GatherTriangles();
    // Empties both contact lists and generates the contacts of the zone's current sub-step.
    void Evaluate();
    // The moving bodies of the pair: A, and other when it is a sphere-effect body that is neither fixed nor at rest
    // (null otherwise).
    CPhBody* MovingOther() const;
};

// Projects the pair's contacts (accumulate: also sums them into the pair's report sums), then releases its
// successors: the first that becomes ready continues in the same task, the second is spawned as a job on the
// zone's effect counter. Each pair re-arms its own predecessor count first, so passes can repeat over the graph.
void PhProjectSphereEffectPair(SPhSphereEffectPair* pair, bool accumulate);
// Whether b moves in the zone's sphere-effect stage this frame: a sphere-effect body (kinematic with a particle
// radius) of this frame's list that is neither fixed nor at rest. Other bodies take no correction there.
bool PhMovesInSphereStage(const CPhBody& b);
// True when the particles of A and B are apart along their centre line by more than the four radii.
bool PhSeparatedAlongCentres(const CPhBody& a, const CPhBody& b);
// Largest / smallest axis.point over the span (-inf / +inf when empty).
f32 PhMaxProjection(const CVector3& axis, const SPhVec3Span& points, const SPhIndexWeights& subset);
f32 PhMinProjection(const CVector3& axis, const SPhVec3Span& points, const SPhIndexWeights& subset);

// The earliest contact of a sphere of radius r moving from s by v with the triangle (c0, c1, c2): time in [0, 1],
// the touching point of the triangle and the unit normal from it toward the sphere's centre. False when they do not
// meet within the motion or the triangle is degenerate.
bool PhSweepSphereTriangle(const CVector3& s, const CVector3& v, f32 r, const CVector3& c0, const CVector3& c1,
                           const CVector3& c2, f32* time, CVector3* point, CVector3* normal);
// The point of triangle (c0, c1, c2) closest to p.
CVector3 PhClosestPointOnTriangle(const CVector3& p, const CVector3& c0, const CVector3& c1, const CVector3& c2);
} // namespace NZyrEngine
