#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "physics/sweep_tests.h"

namespace NZyrEngine
{
struct CPhBody;
class CPhZone;
struct SPhContactRecord;
struct SPhMeshEdge;
struct SPhMeshTriangle;

// The statistics a contact collects while it is resolved: sums of C x point, C x normal, C x recorded relative
// velocity and C, with C the response's weight.
struct SPhContactStatistics
{
    CVector3 point = {0.0f, 0.0f, 0.0f};
    CVector3 normal = {0.0f, 0.0f, 0.0f};
    CVector3 velocity = {0.0f, 0.0f, 0.0f};
    f32 weight = 0.0f;
};

// A particle of body A against a triangle of body B in one zone step, made by the
// narrow phase. Its time of impact is found by FindTimeOfImpact (times are
// fractions of the step: the particle moves from its sweep start at 0 to its
// position at 1), then Solve prepares and resolves it: a perfectly inelastic
// response with Coulomb friction, in displacement-per-step units, that moves
// the touching particles (particle mode) or the whole body (rigid mode).
//
// The record is made for one zone step and points into the bodies' arrays;
// it is valid while neither body is destroyed or re-allocated. Records of one
// independent set share no body, so Solve takes no lock.
struct SPhParticleTriangleContact
{
    // Flag bits: the triangle does not move in the step; an impact was found.
    static constexpr u32 kFlagFixedTriangle = 0x1;
    static constexpr u32 kFlagImpact = 0x2;

    CPhZone* zone = nullptr;
    CPhBody* bodyA = nullptr;
    CPhBody* bodyB = nullptr;
    const u32* triangleVertices = nullptr;
    u32 triangleIndex = 0;
    u32 particleIndex = 0;
    // Signed distance of the particle from the triangle's plane at the sweep start (0 for a degenerate triangle).
    f32 startDistance = 0.0f;
    u32 flags = 0;
    f32 wA = 0.0f;
    f32 wB = 0.0f;
    f32 rawInverseMassA = 0.0f;
    f32 rawInverseMassB = 0.0f;
    u32 particleModeA = 0;
    u32 particleModeB = 0;
    // The contact records of A's particle and of B's three corners (null for a fixed clustered body).
    SPhContactRecord* accumulators[4] = {};
    // A's particle velocity and B's corner velocities when the record was made (zero for a fixed body).
    CVector3 recordedVelocity[4] = {};
    f32 time = __builtin_huge_valf();
    // A's particle at the contact time, the unit normal, B's corners at that time.
    CVector3 point = {0.0f, 0.0f, 0.0f};
    CVector3 normal = {0.0f, 0.0f, 0.0f};
    CVector3 corners[3] = {};
    // Displacements over the step: A's particle, B's corners.
    CVector3 velocityA = {0.0f, 0.0f, 0.0f};
    CVector3 velocityB[3] = {};
    CVector3 relativeVelocity = {0.0f, 0.0f, 0.0f};
    f32 u = 0.0f;
    f32 v = 0.0f;
    f32 w = 0.0f;
    f32 kFull = 0.0f;
    f32 kParticle = 0.0f;
    // n . corner 0 at the contact time, and the particle projected onto the triangle's plane.
    f32 planeOffset = 0.0f;
    CVector3 projected = {0.0f, 0.0f, 0.0f};
    CMatrix33 inverseInertiaA = {};
    CMatrix33 inverseInertiaB = {};
    SPhContactStatistics statistics;
    f32 earliestTime = __builtin_huge_valf();
    f32 earliestWeights[3] = {0.0f, 0.0f, 0.0f};

    // The earliest time of impact in [0, L] (L = 1, or the frame fraction for a teleported pair), with the flag
    // kFlagImpact set; +infinity when there is none.
    f32 FindTimeOfImpact();
    // The moving-triangle sweep (the quick reject of PhPointTriangleApart, coplanarity times, then the end) and the
    // fixed-plane sweep; true on an impact.
    bool SweepMovingTriangle();
    // FindTimeOfImpact of a moving-triangle record whose quick reject (PhPointTriangleApart over GetMovingPoints)
    // answered false, and the sweep past that reject; m is what GetMovingPoints gives. The caller may give what
    // the search would work out itself: limit, PhContactTimeLimit of the bodies, and modes, PhIsParticleMode of A
    // (bit 0) and B (bit 1); kAskModes and a negative limit have them worked out here.
    static constexpr u32 kAskModes = 0xFFFFFFFFu;
    f32 FindMovingTimeOfImpactPastReject(const SPhMovingPoint (&m)[4], f32 limit = -1.0f, u32 modes = kAskModes);
    bool SweepMovingPastReject(const SPhMovingPoint (&m)[4], f32 limit = -1.0f, u32 modes = kAskModes);
    // That sweep's coplanarity times roots[from..2] below limit (roots as PhCoplanarityRoots gives them; a limit and
    // modes given): true when one of them is an impact (the record holds it, kFlagImpact not yet set), false when
    // only the end test at limit is left.
    bool SweepCoplanarTimes(const SPhMovingPoint (&m)[4], const f64 (&roots)[3], u32 from, f32 limit, u32 modes);
    // Stores the contact state of a touch at time x that PhPointOnTriangleAtTime found for m, as TestMovingAtTime
    // does on a hit.
    void StoreTouch(const SPhMovingPoint (&m)[4], f64 x, const SPhPointOnTriangle& touch, u32 modes = kAskModes);
    // A's particle and B's three corners over the step (sweep start to position), in the reject's order.
    void GetMovingPoints(SPhMovingPoint (&out)[4]) const;
    // The fixed-plane sweep; the caller may give the limit and modes as for FindMovingTimeOfImpactPastReject.
    bool SweepFixedTriangle(f32 limit = -1.0f, u32 modes = kAskModes);
    // FindTimeOfImpact of a fixed-triangle record, with the limit and modes given.
    f32 FindFixedTimeOfImpact(f32 limit, u32 modes);
    // True when at time x the particle lies within 1e-4 of the triangle and projects into it; then stores the
    // contact state (time, points, displacements, normal toward the particle's side, plane, particle modes). The
    // sweeps take an earlier time only when the particle does not separate there; at the end of the sweep a
    // particle within the tolerance is an impact either way (it is pushed out to its side).
    bool TestAtTime(f64 x);
    // TestAtTime with the particle and corners given (m: what GetMovingPoints gives, the particles unchanged since).
    bool TestMovingAtTime(const SPhMovingPoint (&m)[4], f64 x, u32 modes = kAskModes);
    // The side of the triangle's plane the particle keeps (+1 along the winding normal, -1 against it): the side
    // it started on, the front side when it started within the contact tolerance of the plane.
    f32 Side() const;
    // True when the particle moves away from the triangle along the normal of the last test (the relative
    // displacement of the step points to its side): no impulse is needed.
    bool Separates() const;
    // Barycentric weights, relative velocity, effective masses; K_full. The normal points to the particle's side.
    f32 Prepare();
    // The response of a prepared record (moves A's particle or A, and B's corners or B).
    void Resolve();
    // Prepare, Resolve, then keep the earliest contact time and its weights.
    void Solve();
};

// An edge of body A against an edge of body B in one zone step; the same
// life, time-of-impact and response scheme as SPhParticleTriangleContact,
// with the ends of each edge weighted by the closest-point parameters s (on
// A) and t (on B).
struct SPhEdgeEdgeContact
{
    // Mode bits: A in particle mode, B in particle mode, an impact was found.
    static constexpr u32 kModeParticleA = 0x1;
    static constexpr u32 kModeParticleB = 0x2;
    static constexpr u32 kModeImpact = 0x4;

    CPhZone* zone = nullptr;
    CPhBody* bodyA = nullptr;
    const SPhMeshEdge* edgeA = nullptr;
    const SPhMeshTriangle* adjacentA[2] = {};
    CPhBody* bodyB = nullptr;
    const SPhMeshEdge* edgeB = nullptr;
    const SPhMeshTriangle* adjacentB[2] = {};
    f32 wA = 0.0f;
    f32 wB = 0.0f;
    f32 rawInverseMassA = 0.0f;
    f32 rawInverseMassB = 0.0f;
    // The contact records of A's two ends and B's two ends.
    SPhContactRecord* accumulators[4] = {};
    u32 mode = 0;
    CVector3 recordedVelocity[4] = {};
    f32 time = __builtin_huge_valf();
    CVector3 point = {0.0f, 0.0f, 0.0f};
    CVector3 normal = {0.0f, 0.0f, 0.0f};
    CVector3 endsA[2] = {};
    CVector3 endsB[2] = {};
    CVector3 velocityA[2] = {};
    CVector3 velocityB[2] = {};
    CVector3 relativeVelocity = {0.0f, 0.0f, 0.0f};
    f32 s = 0.0f;
    f32 t = 0.0f;
    f32 kFull = 0.0f;
    f32 kParticle = 0.0f;
    CVector3 closestA = {0.0f, 0.0f, 0.0f};
    CVector3 closestB = {0.0f, 0.0f, 0.0f};
    CMatrix33 inverseInertiaA = {};
    CMatrix33 inverseInertiaB = {};
    SPhContactStatistics statistics;
    f32 earliestTime = __builtin_huge_valf();
    f32 earliestS = 0.0f;
    f32 earliestT = 0.0f;

    // The earliest time of impact in [0, L] with kModeImpact set, or +infinity.
    f32 FindTimeOfImpact();
    // Coplanarity times of the four ends, then the end of the step; true on an impact.
    bool Sweep();
    // True when at time x the edges come within 1e-4; stores the ends, displacements, s, t and closest points.
    bool TestAtTime(f64 x);
    // n = normalised (A1 - A0) x (B1 - B0) at the contact time, zero when |n| <= 1e-5.
    void UpdateNormal();
    // Which way A lies from B across the edges: the gap between their closest points at the sweep start when they
    // started at least the contact tolerance apart, else the offset of A's centre from B's (the edges started
    // touching or crossed by less than the tolerance). Without edges: the gap between the closest points.
    CVector3 ApartDirection() const;
    // The displacement of A's closest point minus that of B's.
    CVector3 GetRelativeDisplacement() const;
    // Normal (toward A's side, see ApartDirection; parallel edges take the gap between their closest points),
    // relative velocity, contact point and effective masses.
    void Prepare();
    void Resolve();
    void Solve();
};

// Makes the record of particle p of body P against triangle t of body T: start distance, fixed-triangle flag, raw
// inverse masses by dominance (a fixed side counts as dominating), accumulator links (none for a fixed clustered
// body), recorded velocities (zero for a fixed body); times +infinity. The zone's step stamp (bit 31 cleared)
// goes into every linked contact record.
void PhMakeParticleTriangleContact(SPhParticleTriangleContact* out, CPhZone* zone, CPhBody* P, CPhBody* T, u32 p,
                                   u32 t);
// The same for edge ea of body A against edge eb of body B.
void PhMakeEdgeEdgeContact(SPhEdgeEdgeContact* out, CPhZone* zone, CPhBody* A, CPhBody* B, u32 ea, u32 eb);

// The particle mode of a body in a contact: the zone's all-particle flag, a rigidity blend of 0 (NaN included), or
// a particle-mode period the zone's collision iteration has reached.
bool PhIsParticleMode(const CPhZone& zone, const CPhBody& body);
// The end of a contact's time-of-impact search: the zone's frame fraction when either body was teleported this
// frame (unless the zone corrects teleports fully), else 1.
f32 PhContactTimeLimit(const CPhZone& zone, const CPhBody& a, const CPhBody& b);
} // namespace NZyrEngine
