#pragma once

#include "base/debug.h"
#include "base/types.h"
#include "containers/array.h"
#include "containers/error.h"
#include "containers/symbol64.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"
#include "numerics/vector.h"
#include "physics/body_descriptor.h"
#include "physics/dop18.h"
#include "physics/internal_constraints.h"
#include "physics/medium_params.h"
#include "physics/particle_moments.h"
#include "physics/ph_body_zone_state.h"
#include "physics/ph_item.h"
#include "physics/secondary_constraints.h"
#include "physics/sphere_effect_state.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;
class COrientedBox;
class CPhSpatialHash;
class CPhZone;
class CSphere;

// A reference to a point on a body's surface: kind 0 particle, 1 triangle, 2 edge (3 none). For an edge t is the
// blend from its first to its second end; for a triangle (t, w1, w2) are the barycentric weights of its corners.
struct SPhFeatureRef
{
    static constexpr u32 kKindParticle = 0;
    static constexpr u32 kKindTriangle = 1;
    static constexpr u32 kKindEdge = 2;
    static constexpr u32 kKindNone = 3;
    u32 index = kPhNoIndex;
    u32 kind = kKindNone;
    f32 t = 0.0f;
    f32 w1 = 0.0f;
    f32 w2 = 0.0f;
};

// The per-particle contact accumulator (56 bytes): spin-lock word, summed velocity change and its count, the
// contact stamp of the step, the rest for the contact code.
struct SPhContactRecord
{
    u32 lock;
    f32 sum[3];
    f32 count;
    u32 stamp;
    f32 data[8];
};
static_assert(sizeof(SPhContactRecord) == 56);

// One set of the step's contact sums of a body (contacts with fixed bodies, or with the others): the sums of the
// reported contact points, normals, contact vectors and weights.
struct SPhContactSums
{
    CVector3 point = {0.0f, 0.0f, 0.0f};
    CVector3 normal = {0.0f, 0.0f, 0.0f};
    CVector3 vector = {0.0f, 0.0f, 0.0f};
    f32 weight = 0.0f;
};

// A collision triangle's shape (44 bytes): its corners relative to the zone's reference point and a spin lock.
struct SPhTriangleShape
{
    CVector3 corner[3];
    u32 lock;
    u32 reserved;
};
static_assert(sizeof(SPhTriangleShape) == 44);

// A collision triangle's state (116 bytes): the stamp it was bounded at, its 18-DOP, its bounding spheres at the
// sweep start and at the current positions (kept by swept rebuilds), the spin lock of its rebuild (0 free, 1 held)
// and a word of the contact code.
struct SPhTriangleState
{
    u32 stamp;
    SPhDop18 bounds;
    CVector3 startCentre;
    f32 startRadius;
    CVector3 endCentre;
    f32 endRadius;
    u32 lock;
    u32 contactWord;
};
static_assert(sizeof(SPhTriangleState) == 116);

// A collision particle's or edge's state (76 bytes): its 18-DOP and a stamp.
struct SPhFeatureState
{
    u32 stamp;
    SPhDop18 bounds;
};
static_assert(sizeof(SPhFeatureState) == 76);

// One host attachment: identifier, host body, the host's point, the body's own point and its constraint record.
struct SPhAttachment
{
    u64 identifier;
    SPhItemHandle host;
    u16 hostPoint;
    u16 ownPoint;
    u16 record;
    u16 zero;
};

// A grid cell range of the collision code: three minima (INT_MAX when unset) and a -1 word.
struct SPhCellRange
{
    i32 cell[3] = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    i32 marker = -1;
};

// The sweep of a body as two strided views with a margin.
struct SPhSweepView
{
    SPhVec3Span from;
    SPhVec3Span to;
    f32 margin;
    u32 zero;
};

// The joint-subset tables of a body that skeleton attachments select particles from: count entries of particle
// index, weight and reference point (in skeleton rest space), borrowed from the body's asset data.
struct SPhJointSubsetTables
{
    u64 count = 0;
    const u16* indices = nullptr;
    const f32* weights = nullptr;
    const CVector3* references = nullptr;
};

// The placement a body is laid out at: transform, linear velocity, angular axis and speed.
struct SPhPlacement
{
    CTransform transform;
    CVector3 linearVelocity = {0.0f, 0.0f, 0.0f};
    CVector3 angularAxis = {0.0f, 1.0f, 0.0f};
    f32 angularSpeed = 0.0f;
};

// One particle body of a zone: a set of particles held in shape by internal
// constraints, whose rigid state (centre, orientation, inertia) is always
// derived from the particles. The record lives in its zone's body pool, is
// built by its constructor when a slot is handed out and torn down by Release
// (Reset) when the slot is freed; records are moved with byte copies, so it
// holds no pointer into itself. Records start on cache-line (64-byte)
// boundaries, so the header and the members after it share one line. Every
// per-particle and per-triangle array is a slice of one block from the zone's
// allocator (AllocateParticleArrays).
//
// Motion types: fixed (state 0x4: mass +inf, sweep starts alias the
// positions), kinematic (0x8; with radius when its kinematic descriptor has a
// positive particle radius) or dynamic. Every live body sits in one category
// list of its zone and, while enabled, in the zone grid of its motion type.
struct alignas(64) CPhBody : CPhItem
{
    // State flags (first flag word).
    static constexpr u32 kStateFixed = 0x4;
    static constexpr u32 kStateKinematic = 0x8;
    static constexpr u32 kStateBuoyancy = 0x10;
    static constexpr u32 kStateExternalForce = 0x20;
    static constexpr u32 kStateNeverSleeps = 0x40;
    static constexpr u32 kStateStartAsleep = 0x80;
    static constexpr u32 kStateRestShapeUpdate = 0x400;
    static constexpr u32 kStateFluidForces = 0x800;
    static constexpr u32 kStateActiveSearch = 0x1000;
    static constexpr u32 kStateWakeSleepingNeighbours = 0x20000;
    static constexpr u32 kStateWakeKinematicNeighbours = 0x40000;
    static constexpr u32 kStateTouched = 0x1000000;
    static constexpr u32 kStateTeleported = 0x2000000;
    static constexpr u32 kStatePreviousTeleported = 0x4000000;
    static constexpr u32 kStateSkinDriven = 0x20000000;
    // Feature flags (second flag word).
    static constexpr u32 kFeatureMovedByPins = 0x40;
    static constexpr u32 kFeatureWeightZero = 0x800;
    static constexpr u32 kFeatureFrameMomentum = 0x1000000;
    static constexpr u32 kFeatureChannel2 = 0x8000;
    static constexpr u32 kFeatureOwnCategory = 0x40000;
    // Set on the bodies that the main solve's force-field pass reaches, cleared on the others each step.
    static constexpr u32 kFeatureFieldMarked = 0x20000;
    static constexpr u32 kFeatureWeightScaled = 0x80000;
    static constexpr u32 kFeatureProxyFaded = 0x100000;
    static constexpr u32 kFeatureLiftRules = 0x80000000u;
    // Behaviour flags (third flag word).
    static constexpr u32 kBehaviourClampedForceStep = 0x20;
    static constexpr u32 kBehaviourChannel3 = 0x40;
    static constexpr u32 kBehaviourSubStepScaling = 0x100;
    static constexpr u32 kBehaviourDisabled = 0x200;
    static constexpr u32 kBehaviourTargetBlendAll = 0x400;
    static constexpr u32 kBehaviourRestDrift = 0x2000;
    static constexpr u32 kBehaviourWeightZero = 0x4000;
    static constexpr u32 kBehaviourPendingState = 0x10000;
    // Zone-frame flags (thirdFlags): the per-step mark and the body's own gravity in place of the zone's.
    static constexpr u32 kThirdOwnGravity = 0x80000;
    static constexpr u32 kThirdStepMark = 0x1000000;
    // Contact reporting (thirdFlags): against fixed, moving and kinematic partners; every touching frame.
    static constexpr u32 kThirdReportFixed = 0x4;
    static constexpr u32 kThirdReportMoving = 0x8;
    static constexpr u32 kThirdReportKinematic = 0x10;
    static constexpr u32 kThirdReportEveryFrame = 0x1000;
    static constexpr u32 kBehaviourZeroSkin = 0x20000;
    static constexpr u32 kBehaviourLocalFrame = 0x40000;
    static constexpr u32 kBehaviourSkinResetPending = 0x80000000u;
    // The same bit read by the prediction step: no re-centring.
    static constexpr u32 kBehaviourNoRecentre = 0x80000000u;
    static constexpr u32 kBehaviourRecentre = 0x4000000;
    static constexpr u32 kBehaviourStopAtStepEnd = 0x40000000;
    static constexpr u32 kBehaviourOneStep = 0x10000000;
    // Categories of the zone's lists (0 = in none).
    static constexpr u32 kCategoryNone = 0;
    static constexpr u32 kCategoryCount = 9;
    // Entries of a body in its zone grid: the no-entry head; the cluster index of a whole-body entry.
    static constexpr i16 kNoGridSlot = -1;
    static constexpr u16 kWholeBody = 0xFFFF;
    // Triangles and particles per cell grid of a body without clusters.
    static constexpr u32 kCellGridChunk = 200;
    // The bounds margin of a body's particles (units).
    static constexpr f32 kBoundsMargin = 0.001f;

    CPhBody();
    // Ends the body's life in its slot: every block, grid and link given back (Reset).
    void Release();

    // --- Storage, cell grids, bounds and reset ---
    // Releases any previous block, then takes one block for every per-particle and per-triangle array and attaches
    // the slices; false (no block) when the zone allocator gives none.
    bool AllocateParticleArrays();
    // Create's checks and allocations (createRefused is set from its result).
    ErrCode CreateStorage(const SPhBodyDescriptor* descriptor);
    // When the body's creation was refused: reports (warning, record released) that it is not `what` and is true.
    bool ReportRefusedCreate(const char* what) const;
    // Frees the block and detaches all fourteen arrays.
    void ReleaseParticleArrays();
    // Bytes of the block for n particles, P collision particles, T triangles, E edges, clusters, skin data.
    static u64 ParticleBlockBytes(u64 n, u64 p, u64 t, u64 e, bool clustered, bool skin);
    // Creates the body's cell grids: one per cluster for a fixed clustered body, else
    // max(ceil(n / 200), ceil(T / 200)), each sized from the rest bounds.
    void CreateCellGrids();
    // Destroys and frees the cell grids.
    void DestroyCellGrids();
    // The size class of a grid over a box of the given extents (units) and cell size: 4..16, each axis counting
    // at least one cell; counted in double so that huge or non-finite extents give 16.
    static u32 GridSizeClass(const CVector3& extent, f32 cellSize);
    // Gives every internal constraint set back to its zone pool; every slot -1.
    void ReleaseConstraintSets();
    // Returns the record to its constructed state (out of every grid and list, storage released, defaults).
    void Reset();
    // The body's current 18-DOP (featureIndex: a cluster of a fixed clustered body; -1 the whole body).
    SPhDop18* ComputeBounds(SPhDop18* out, i32 featureIndex) const;
    // previousBounds = the current bounds; bounds = their union with stepStartBounds.
    void UpdateSweptBounds();
    // Removes the body's entry chain from the zone grid of its motion type.
    void RemoveFromGrid();
    // Removes the body's entry chain from grid.
    void RemoveFromGridOf(CPhSpatialHash* grid);
    // The body's cached 18-DOP: a cluster's for a fixed clustered body, else bounds.
    SPhDop18 GetBounds(u32 featureIndex) const;
    // True when the body overlaps the box / sphere by its overlap mode (state bits 0-1): 0 centre inside,
    // 1 bounds box overlaps, 2 bounding sphere overlaps, 3 any particle inside.
    bool OverlapsBox(const COrientedBox& box) const;
    bool OverlapsSphere(const CSphere& sphere) const;
    // Strided views of the sweep starts and the positions, with a margin.
    SPhSweepView GetSweepView(f32 margin) const;
    // Free an owned descriptor (holder bit 0 or 1) through the body's storage allocator; clear the bit and the
    // pointer.
    void ReleaseOwnedMeshDescriptor();
    void ReleaseOwnedKinematicDescriptor();
    // The two-way category/mask rule (a mask with the sign bit admits only the categories it names).
    static bool CollisionMasksMatch(u32 categoryA, u32 categoryB, u32 maskA, u32 maskB);

    // --- Contact response ---
    // Moves every particle as a rigid body that takes the velocity change dv (units per step) at point at step
    // time x over the remaining fraction remaining, turned by invInertia and (1 - shapeStiffness); push is added to
    // every particle and stamp written into every contact record.
    void ApplyRigidContactMotion(const CVector3& point, const CVector3& dv, f32 x, f32 remaining, u32 stamp,
                                 const CMatrix33& invInertia, const CVector3& push);
    // State flag: infinite friction in contacts.
    static constexpr u32 kStateInfiniteFriction = 0x100000;
    // State flags: particles collide with triangles; edges with edges; triangles with particles.
    static constexpr u32 kStateParticlesCollide = 0x2000;
    static constexpr u32 kStateEdgesCollide = 0x4000;
    static constexpr u32 kStateTrianglesCollide = 0x8000;
    // Behaviour flag: the character rule of the contact response.
    static constexpr u32 kBehaviourCharacter = 0x20000000;

    // --- Surface feature bounds ---
    // Rebuilds the bounds of collision particle / edge / triangle index for stamp (a negative stamp on a body that
    // is not fixed also bounds the sweep starts; a fixed body stamps cellGridStamp instead). The triangle's
    // spheres are refreshed only by a swept rebuild.
    void UpdateParticleState(u64 index, i32 stamp);
    void UpdateEdgeState(u64 index, i32 stamp);
    void UpdateTriangleState(u64 index, i32 stamp);
    // Zero-fills the particle, edge and triangle states and sets cellGridStamp to 0.
    void ClearFeatureStates();
    // The position of particle i that the feature bounds use: blended toward the sweep start by the zone's frame
    // fraction for a teleported body that is not fixed.
    CVector3 FeatureVertex(u32 i) const;

    // --- Frame, pose and motion ---
    // World position of the active descriptor's origin.
    CVector3 GetOrigin() const;
    // referenceCentre = centre = centroid of the positions.
    void UpdateCentre();
    // orientation = best-fit rotation of the fitting rest shape onto the positions.
    void FitOrientation();
    // UpdateCentre, then FitOrientation.
    void UpdateFrame();
    // inertia = I and inverseInertia = its inverse (zero when singular), per unit mass.
    void SetInertiaTensors(const CMatrix33d& I);
    // Volume, centre and inertia tensors, each on request.
    void UpdateMassProperties(bool volumeOn, bool centreOn, bool tensorsOn);
    // Mass properties, optionally previous centres, orientation and grid entry after particles were re-placed.
    void RefreshFrame(bool resetPrevious);
    // linearVelocity = v; particles untouched.
    void StoreLinearVelocity(const CVector3& v) { linearVelocity = v; }
    // Pulls the target-blend particles toward the placed rest shape (strength per frame, exponent e).
    void BlendToTargetShape(f32 exponent);
    // linearVelocity = mean particle velocity.
    void UpdateLinearVelocity();
    // Replaces the rigid motion: every particle velocity becomes keep x its non-rigid residual + v + w x (x - pivot).
    void SetRigidVelocity(const CVector3& omega, const CVector3& pivot, const CVector3& v, f32 keep);
    // Writes centre and orientation only (and their previous values with resetPrevious).
    void SetFrameState(const CVector3& c, const CVector4& q, bool resetPrevious);
    // Writes centre and orientation, then ApplyRigidPose.
    void MoveToPose(const CVector3& c, const CVector4& q, f32 weight, bool resetSweep);
    // Blends the particles toward the rest shape posed at centre and orientation (weight 1: exactly onto it).
    void ApplyRigidPose(f32 weight, bool resetSweep);
    // Undoes the motion of the current step.
    void RevertToSweepStart();
    // Collapses the sweep after a teleport (to target when given, else to previousReferenceCentre).
    void ResetSweep(bool stop, const CVector3* target);
    // Zeroes every particle velocity and the linear velocities and acceleration.
    void StopMotion();
    // The zone's per-frame stability clamps of particle speed (per step) and body extent.
    void ClampSpeedAndExtent();
    // The body's step factor.
    f32 GetStepScale() const;
    // A scaled step time (microseconds) as whole ticks, saturated at limit: a time that is not a positive number
    // (a step scale from bad data) counts none.
    static u64 ScaledTicks(f32 microseconds, u64 limit);
    // True when no particle moved more than tolerance (units) over the step.
    bool IsSettled(f32 tolerance) const;
    // Angular part of the effective inverse mass at point along direction at step time t; J receives the inverse
    // normalised inertia (zero for a rigid body).
    f32 AngularResponse(f32 t, const CVector3& point, const CVector3& direction, f32 scale, CMatrix33* J) const;

    // --- Motion type, grid and category membership ---
    void MakeDynamic();
    void MakeKinematic();
    void MakeFixed();
    // A fixed body becomes dynamic.
    void ConvertToDynamic();
    // A body that is not kinematic becomes kinematic.
    void ConvertToKinematic();
    // Wakes the body; a body that is not fixed becomes fixed.
    void ConvertToFixed();
    // Storage side of fixing: mass to +inf, sweep starts alias the positions.
    void Freeze();
    // Storage side of un-fixing: saved mass back, separate sweep starts holding the positions.
    void Thaw();
    // Sets or clears the enabled bit; with update enters or leaves the grid.
    void SetEnabled(bool enabled, bool update);
    // Recomputes the bounds and enters the grid of the motion type; nothing during creation.
    void InsertIntoGrid();
    // bounds, previousBounds and stepStartBounds = the bounds of every particle (empty for a fixed clustered body).
    void ResetBounds();
    // Enters the grid of the motion type with the cached bounds.
    void EnterGrid();
    // The entry work for one grid: an 18-DOP entry with dopForm, else a box.
    void EnterGridWithBounds(CPhSpatialHash* grid, const SPhDop18& b, bool dopForm);
    // Enters the zone's dynamic grid in box form.
    void EnterDynamicGrid();
    // Incremental grid entry and cell-grid rebuild of a fixed clustered body, one cluster per step; 1 while steps
    // remain, 0 after the last (other bodies do everything in step 0).
    int InsertIntoGridStep(u64 step);
    int RebuildCellGridsStep(u64 step);
    // Makes a kinematic body with radius run on its kinematic descriptor's particles, keeping its rigid motion.
    void SwitchToKinematicParticles();
    // Every constraint set back to its built rest state, then restPositions = the active descriptor's fitting rest
    // positions.
    void ResetRestShape();
    // The rest shape of every constraint set refreshed from restPositions (after the rest positions changed); a
    // kinematic body with radius has none.
    void RebuildRestState();
    // Rebuilds the cell grids over the collision triangles.
    void RebuildCellGrids(i32 stamp);
    // Enters triangles [first, first + count) into grid.
    void FillCellGrid(CPhSpatialHash* grid, u32 first, u32 count, i32 stamp, const CVector3& reference);
    // The triangle range [first, first + count) of cell grid i of a cellGridCount-grid body with T triangles.
    static void CellGridRange(u32 i, u32 gridCount, u32 triangles, u32* first, u32* count);
    // Moves the body to the category list of its state; with reset it leaves every list.
    void UpdateCategory(bool reset);
    // The category of the body's current state (1-8).
    u32 ComputeCategory() const;
    // Wakes the bodies and skeletons coupled to this one, and with state 0x20000 / 0x40000 the sleeping /
    // kinematic bodies around it.
    void WakeLinked();
    // Links bodies a and b through pin: each counts one more link, lists the pin among its linked items and the
    // other among its linked bodies. False (nothing linked) when either handle names no live body.
    static bool LinkPair(const SPhItemHandle& pin, const SPhItemHandle& a, const SPhItemHandle& b);
    // Forgets a link between bodies a and b (every entry of the partner).
    static void Unlink(const SPhItemHandle& link, const SPhItemHandle& a, const SPhItemHandle& b);
    // Adds to every particle's velocity correction the velocity (units per second) that carries it along with the
    // moving frames of the step (zone, frame script, local frame), in jobs of 32 particles.
    void MomentaTransfers();
    // The frame-momentum kernel over particles [start, start + count).
    void TransferFrameMomentaBatch(u32 start, u32 count);
    // Writes the part of each particle's deviation from the rest shape (seen in the body frame, smoothed over the
    // mesh edges) that passes the yield into restPositions, within plasticMaxDeviation of the initial rest shape;
    // with predict the positions are first advanced by dt x velocity. The constraint sets follow when anything
    // changed.
    void UpdatePlasticity(bool predict);
    // Whether this body and other may collide and already interpenetrate: an edge of one crosses a triangle of the
    // other, or two of their edges pass within 1e-4 of each other. With checkBounds the pair's 18-DOP bounds must
    // overlap first; cluster names the cluster of a fixed clustered body (kWholeBody: all of it).
    bool TestPenetration(const CPhBody* other, bool checkBounds, u16 cluster) const;
    // Whether an edge of this body crosses a triangle of other (within 1e-4), or with testEdgePairs comes within
    // 1e-4 of one of other's edges.
    bool EdgesPenetrate(const CPhBody* other, u16 cluster, bool testEdgePairs) const;
    // Whether the zone's frame step runs MomentaTransfers for this body.
    bool NeedsMomentaTransfers() const;

    // --- Impulses, wake-up and attachment ---
    bool IsSimulated() const;
    // IsSimulated for a body of zone (its own zone, passed by a caller that has it at hand).
    bool IsSimulatedIn(const CPhZone* zone) const;
    // IsSimulatedIn(zone), given whether zone is in a frame, with its common case decided from the record alone: an
    // enabled body without a parent, outside a frame or fixed. Every other body takes the full test.
    bool IsSimulatedIn(const CPhZone* zone, bool inFrame) const
    {
        if (self.index != kPhNoIndex && (params.behaviourFlags & kBehaviourDisabled) == 0 && (!inFrame || IsFixed()) &&
            IsEnabled() && parent.index == kPhNoIndex)
            return true;
        return IsSimulatedIn(zone);
    }
    f32 GetSimulationWeight() const;
    // The share in [0, 1] of the particles' deformation velocity (their motion apart from the body's linear and
    // angular motion) the step's prediction keeps: the collapse weight while the collapse mode bits are set, else 0
    // with the collapse-lock bit, else the collapse target; NaN reads 0.
    f32 GetCollapseShare() const;
    // Angular velocity (radians per step unit) fitted to the particle velocities; zero for fixed bodies.
    CVector3 GetAngularVelocity() const;
    f32 GetAttachmentStrength() const { return attachmentStrength; }
    // Impulse J (mass x units per step) at a world point; false (nothing done) when |J|^2 < 2^-20.
    bool ApplyImpulseAtPoint(const CVector3& point, const CVector3& J);
    // Impulse J at a surface feature; false when |J|^2 < 2^-20.
    bool ApplyImpulseAtFeature(const SPhFeatureRef& feature, const CVector3& J);
    // Impulse J at a world point on a feature: the rigid share at the point, the rest on the feature.
    bool ApplyImpulseAtFeaturePoint(const CVector3& point, const SPhFeatureRef& feature, const CVector3& J);
    // Records J as the root compound's last impulse and passes it its share at point; the share (0 without one).
    f32 ApplyCompoundShare(const CVector3& point, const CVector3& J);
    // Passes the compound share to the body's root compound (recorded as its last impulse).
    void ApplyCompoundImpulse(const CVector3& point, const CVector3& J);
    // Rigid velocity change of all particles.
    void ApplyRigidImpulse(const CVector3& point, const CVector3& J, f32 inverseMassValue, const CVector3& c,
                           const CMatrix33& inverseInertiaValue);
    // Velocity change of the feature's particles only.
    void ApplyLocalImpulse(const SPhFeatureRef& feature, const CVector3& J);
    // velocity[i_k] += dv x w_k.
    void AddTriangleVelocity(u32 i0, u32 i1, u32 i2, const CVector3& dv, f32 w0, f32 w1, f32 w2);
    // Wakes the body.
    void Wake(bool resetRestTimer, bool wakeNeighbours);
    // Tries every attachment point of the mesh against host; true when one was made.
    bool AttachToHost(const SPhItemHandle& host);
    // Makes one attachment to host.
    bool AttachPoint(u64 identifier, const SPhItemHandle& host);
    // Places the particles (and their sweep starts) at the rest shape as the first live attachment's host frame puts
    // it; velocities are kept. False (nothing moved) for a fixed body, a kinematic one with a particle radius, or
    // without a live attachment.
    bool OrientToHost();

    // --- Queries and settings ---
    CVector3 GetRestFeaturePoint(const SPhFeatureRef& ref) const;
    CVector3 GetFeaturePointIn(const SPhFeatureRef& ref, const SPhVec3Span& points) const;
    CVector3 GetFeaturePoint(const SPhFeatureRef& ref) const;
    // (p1 - p0) x (p2 - p0) of mesh triangle index over the positions; zero for index 0xFFFFFFFF.
    CVector3 GetTriangleNormal(u32 index) const;
    // The cluster's DOP moved by the placement position; empty for 0xFFFF (low 16 bits).
    SPhDop18* GetClusterDop(SPhDop18* out, u32 cluster) const;
    u64 FindClusterOfParticle(u64 index) const;
    u64 FindClusterOfEdge(u64 index) const;
    u64 FindClusterOfTriangle(u64 index) const;
    void UpdateVolume();
    // Writes one 48-byte transposed 3x4 skinning matrix into buffer entry.
    void WriteSkinningMatrix(void* buffer, u64 entry, const CMatrix34& M, const CMatrix34& transform) const;

    // --- Deformation frames (3x3 rows = images of the rest axes, times scale; translation = the particle) ---
    // Adds particle a's edge and triangle terms, times scale, and its position as translation into frame.
    void AccumulateParticleFrame(u64 a, CMatrix34* frame) const;
    // Adds weight times particle a's unscaled edge and unit-normal terms (3x3) and their axial vectors
    // (translation row) into sum.
    void AccumulateParticleRotation(u64 a, CMatrix34* sum, f32 weight) const;
    // Adds every collision edge's term to both of its end frames (one frame per collision particle).
    void AccumulateEdgeFrames(CMatrix34* frames) const;
    // Adds the triangle terms, scales, sets the translations and applies the rest frames.
    void FinishParticleFrames(CMatrix34* frames) const;

    // --- Feature frames, normals and attachment frames ---
    // Fixed with clusters, or kinematic with a particle radius: features take the body frame.
    bool IsFramelessRigid() const;
    // The body frame: orientation rows times scale, translation the origin.
    void GetBodyFrame(CMatrix34* out) const;
    // True with particle a's rest frame times its deformation frame; false with the body frame.
    bool GetParticleFrame(u64 a, CMatrix34* out) const;
    // True with the feature's blended particle frames; false with the body frame.
    bool GetFeatureFrame(const SPhFeatureRef& ref, CMatrix34* out) const;
    // The unit area-weighted normal of particle a's triangle fan (zero when degenerate).
    void GetParticleNormal(CVector3* out, u64 a) const;
    // The surface normal at the feature (unnormalised triangle normal for fixed clustered bodies), or zero.
    void GetFeatureNormal(CVector3* out, const SPhFeatureRef& ref) const;
    // True with the best-fit orientation at the feature, warm-started from state; false with the orientation.
    bool GetFeatureOrientation(const SPhFeatureRef& ref, CVector4* out, CMatrix44d* state) const;
    // True with attachment point i's rest frame, its translation corrected for stretch.
    bool GetAttachmentFrame(u64 i, CMatrix34* out) const;
    // True with attachment point i's rest frame times its stretch-corrected feature frame.
    bool GetAttachmentWorldFrame(u64 i, CMatrix34* out) const;
    // True with the mean over live attachments of (own host frame x host attachment frame) and of the host
    // frames' translations; false with both zeroed when none is live.
    bool GetMeanHostAttachmentFrame(CMatrix34* out, CVector3* offset) const;
    // Pulls the members of each live attachment's particle group toward the host's attachment frame, by the member
    // weight compounded over phaseStep (a share of the frame) times attachmentStrength; raises maxCorrection.
    void PullToHostAttachments(f32 phaseStep);

    // --- Skinning output into a buffer of entryCount 48-byte transposed 3x4 entries; entries outside it are
    // skipped. transform takes zone space to model space. ---
    // Runs the particle, triangle-frame, group and root writers in that order.
    void WriteSkinningMatrices(void* buffer, u64 entryCount, const CMatrix34& transform) const;
    // Animated blend, physics matrices or both, by skin data and simulation weight.
    void WriteParticleSkinning(void* buffer, u64 entryCount, const CMatrix34& transform) const;
    // Bone-blended matrices of the particles from the entries their influences name.
    void WriteAnimatedSkinning(void* buffer, u64 entryCount) const;
    // Deformation matrices of the particles, blended over the entries by the simulation weight with skin data.
    void WritePhysicsSkinning(void* buffer, u64 entryCount, const CMatrix34& transform) const;
    // One fitted frame per triangle frame record with an output entry.
    void WriteTriangleFrames(void* buffer, u64 entryCount) const;
    // One fitted frame per particle group with an output entry.
    void WriteGroupFrames(void* buffer, u64 entryCount, const CMatrix34& transform) const;
    // The body's root frame into rootSlot.
    void WriteRootFrame(void* buffer, u64 entryCount, const CMatrix34& transform) const;
    // Sets params.shapeStiffness, clamped to [0, 1], and the copy the projections read.
    void SetShapeStiffness(f32 x);
    void SetConstraintStrengthScale(f32 x) { constraintStrengthScale = x; }
    void SetWeightScaled(bool on);
    void SetProxyFaded(bool on);
    void SetSubStepScaling(bool on);
    bool IsKinematicWithoutRadius() const;
    bool IsKinematicWithRadius() const;
    void UpdateParticleChannels();
    // Forgets frameScript and flowMedium and finds them anew in the zone's script grid with the body's bounds:
    // every active script whose volumes the body touches becomes frameScript (the last one met wins); the first
    // of them that carries a medium becomes flowMedium (scripts hold no priority, so none outranks it).
    void FindScriptVolumes();
    // Sets the weight of particle group `group` of the mesh descriptor to w; 1 when it changed by more than
    // 2^-21, 0 otherwise (also for a group the mesh does not have). The descriptor is shared by every body of
    // its asset, so the first change gives the body its own copy of the descriptor and its group records (the
    // other arrays stay shared); when that copy cannot be had the failure is reported and nothing changes.
    int SetGroupWeight(u64 group, f32 w);
    // Pressure settings of a closed surface (x clamped to >= 0); the pressure set is reserved when missing.
    void SetPressureVolumeFactor(f32 x);
    void SetPressureGradientScale(f32 x);
    // Switches shape set 1 on or off, reserving it when missing.
    void EnableShapeSet1(bool on);
    bool IsShapeSet1Enabled() const;
    f32 GetShapeSet1Strength() const;

    // --- Secondary pass: tethers, skin constraints, self-collision, hull collision and stretch limit ---
    // Gives the body its secondary constraints (null: none) and orders its tethers into batches; false when the
    // batches could not be stored (the body then runs no tethers).
    bool SetSecondaryConstraints(const SPhSecondaryDesc* desc);
    // Self-collision, skin constraints (kinematic without radius or skin-driven bodies) and tethers.
    void ProjectSecondaryConstraints(f32 phaseStep);
    // The skinned particles pulled towards their skeleton's targets within their limits.
    void ProjectSkinConstraints(f32 phaseStep);
    // Poses the skinned particles exactly on their targets (when the skeleton's pose is valid).
    void ApplySkinTargets();
    // True when the skeleton resolves and is active, feature flag 0x400 is set and the skin stiffness is not 0.
    bool HasActiveSkin() const;
    // The tethers, batch by batch as jobs.
    void ProjectLongRangeDistConstraints();
    // Tethers [first, first + count) of the batch order.
    void ProjectTethersBatch(f32 strength, u64 first, u64 count);
    // Particles far apart in the rest shape kept two radii apart.
    void ProjectSelfCollision(f32 phaseStep);
    // Hull collision against the body's listed hulls, and the stretch limit.
    void ProjectHullCollision();

    // --- Sphere-effect bodies (kinematic with a particle radius, stepped by the zone's sphere-effect stage) ---
    // Lists partner P with sub-index sub; a kinematic partner with a radius only once (0 when it was listed).
    int AddCandidatePartner(CPhBody* partner, u16 sub);
    // Walks the zone grids for partners when the body's cell range changed since the last walk.
    void RefreshCandidatePartners();
    // Appends the fixed and kinematic-with-radius candidates whose bounds overlap the body's to the overlap list.
    void CollectOverlappingPartners();
    // Registers this moving body with the sphere-effect bodies of the kinematic grid that its bounds overlap.
    void MarkKinematicContacts();
    // Applies the pending sub-step correction (from the second sub-step on) and advances to the next sub-step.
    void ApplySubstepMotion();
    // Moves the particles to the next sub-step's share of their step, then UpdateRigidState.
    void AdvanceSubstep();
    // positions = (1 - f) sweepStart + f positions.
    void LerpFromSweepStart(f32 f);
    // Re-centres and refits the body, poses its particles and refreshes inertia, step motion and transforms.
    void UpdateRigidState();
    // worldToBody and bodyToWorld from the orientation, origin and the sphere pack's offset.
    void UpdateBodyTransforms();
    // inertia and inverseInertia (per unit mass) of the particle spheres about the centre, in world axes.
    void UpdateWorldInertia();
    // The bounds of the positions widened by particle radius + contact margin + 0.02.
    void GetKinematicBounds(SPhDop18* out) const;

    // --- Particle update ---
    // Moves the particles by their corrections and derives their velocities (first iteration), or re-places them
    // for a later collision iteration; x is the fraction of the step the zone is at.
    void IntegratePositions(f32 x);
    // The same for collision iteration iteration of the zone's solve (IntegratePositions takes the zone's current one).
    void IntegratePositionsAt(f32 x, u64 iteration);

    // --- Creation ---
    // Starts a body from descriptor (null: keeps the current parameters): particle block and constraint-set slots.
    // A descriptor whose particles, collision triangles or edges do not fit 16-bit indices gets neither, and a
    // data error is returned; the refused body then refuses Place and Activate until a Create succeeds.
    ErrCode Create(const SPhBodyDescriptor* descriptor);
    // Lays the particles out at placement, sets the initial motion, builds the constraint sets and derives the
    // mass properties; startFixed fixes a dynamic body. A body already active also gets its bounds, its grid entry
    // (when it had one) and its category list anew.
    void Place(const SPhBodyDescriptor* descriptor, const SPhPlacement& placement, bool startFixed);
    // Enables the body; insertWhole enters its grid now, else only its bounds are computed.
    void Activate(bool insertWhole);

    // --- Internal constraint projection ---
    // One projection iteration of every live constraint set (stepFraction: the share of the frame it stands for),
    // corrections averaged per particle; the centroid is kept where it was.
    void ProjectInternalConstraints(f32 stepFraction);
    // Sums the layers per particle and moves positions (target 0) or velocities by sum / w where w > 0; the length
    // of the largest correction.
    f32 FinalizeConstraintsAccumulators(const SPhConstraintAccumulators& accumulators, int target);
    // velocity += sum / count for every particle with a positive count in its contact record; every record's sum
    // and count cleared.
    void ApplyVelocityAccumulators();

    // --- Contact damping ---
    // First stage: centre := centroid of the positions, dampingVelocity := mean particle velocity.
    void PrepareContactDamping();
    // Second stage, for a touching pair: pulls the particle velocities of every side that is not fixed toward the
    // pair's common rigid motion (carried by the more dominant side; equal dominance shares it by mass) by the
    // damping factor, adding each correction into the particle's contact record under its spin lock.
    void DampContactPair(CPhBody* other);
    // Last stage: the summed corrections averaged into the velocities (ApplyVelocityAccumulators).
    void EndContactDamping() { ApplyVelocityAccumulators(); }
    // Whether the body holds still for damping: fixed, or kinematic and past its sleep delay.
    bool IsImmovableForDamping() const;

    // --- Step prediction and finalisation ---
    // Start of the body's step: damps the velocities (linear, rotational, deformation), applies the queued drive
    // and predicts the positions; computes the angular correction of shape-matched bodies.
    void DampAndPredict();
    // End of the body's step: velocities from the position change less the corrections, angular correction, rest
    // timer, orientation and bounds; zeroVelocities stops every particle.
    void FinalizeStep(bool zeroVelocities);

    // --- Motion interface, frame start and rest ---
    // Moves every particle and the centres by offset under the zone lock; wake wakes the body, collapseSweep puts
    // every sweep start on the centre (stop: velocities cleared too). Velocities are kept.
    void Teleport(const CVector3& offset, bool wake, bool collapseSweep, bool stop);
    // Moves the particles by offset; compensateVelocity keeps the move out of the step's derived velocity. A
    // sleeping body in a zone that freezes sleepers is only touched.
    void Displace(const CVector3& offset, bool compensateVelocity);
    // Adds dv (units per second) to every particle; alsoPrevious also rewrites the previous velocities.
    void AddLinearVelocity(const CVector3& dv, bool alsoPrevious);
    // Adds the spin dw (radians per second) about the reference centre.
    void AddAngularVelocity(const CVector3& dw);
    // Sets the fitted spin to w (radians per second).
    void SetAngularVelocity(const CVector3& w);
    f32 GetShapeStiffness() const
    {
#ifndef NDEBUG
        // After construction params.shapeStiffness changes only in Create, Reset and SetShapeStiffness, which
        // refresh the copy; a direct write would leave it stale.
        ZYR_ASSERT(shapeStiffness == params.shapeStiffness ||
                   (shapeStiffness != shapeStiffness && params.shapeStiffness != params.shapeStiffness));
#endif
        return shapeStiffness;
    }
    // Lays the particles out at the rest shape placed at position and rotation (with the body's scale) and starts
    // a new step history there; a teleported body's sweep collapses onto the placed centre of mass.
    void ResetToTransform(const CVector3& position, const CVector4& rotation);
    // Start of the body's step: pending state, speed clamp and history, forces, buoyancy and the rest tolerance.
    void BeginFrame();
    // Motion phase: rest-drift and settled tests; a body at rest returns to its sweep starts.
    void UpdateRest();
    // Every position = sweep start x (1 - x) + position x x; the centre likewise.
    void InterpolateToFraction(f32 x);
    // Sends the body to the sleeping grid (conditional: only when it qualifies by its rest timer).
    void PutToSleep(bool conditional);
    // Stops the body and marks it past its rest and sleep limits.
    void StopAndMarkAtRest();
    // The neighbour wake step for the body of pool index other (the grid item's cluster featureIndex): wakes it
    // when it sleeps (or is kinematic with radius), is simulated, overlaps this body and may collide with it.
    void WakeIfOverlapping(u16 other, i32 featureIndex);
    // The pressure set's volume factor; 1.0 without a pressure set.
    f32 GetPressureVolumeFactor() const;
    // True when the pressure set exists and is enabled.
    bool IsPressureEnabled() const;

    // --- Contact sums of the step ---
    // Adds one contact report to the sums against fixed bodies (withFixed) or against the others.
    void AddContactReport(bool withFixed, const CVector3& point, const CVector3& normal, const CVector3& vector,
                          f32 weight);
    // The direction of the summed contact normals of both sets; zero when their sum is at most 2^-23 long.
    CVector3 GetContactNormal() const;
    // The same normal: the unit sum of both sets' normals, zero when the sum is at most 2^-23 long.
    CVector3 GetMeanContactNormal() const { return GetContactNormal(); }
    // The weight-averaged contact point of both sets; the centre when their weight is at most 2^-23.
    CVector3 GetMeanContactPoint() const;
    // -(mean contact point . mean contact normal), the point zero when the weight is at most 2^-23.
    f32 GetContactPlaneOffset() const;
    // GetMeanContactPoint projected onto the line through the centre along the summed contact vectors; the centre
    // when that sum's squared length is below 2^-23.
    CVector3 ProjectContactPoint() const;
    // The weighted mean contact vector's part along GetContactNormal; zero without contact weight.
    CVector3 GetNormalContactVector() const;

    // --- Flow, submersion and buoyancy ---
    // Writes each particle's fraction below the plane (normal n, offset d; d = -inf: no plane) into its contact
    // record and wakes the body when one is wet.
    void UpdateSubmersion(const CVector3& n, f32 d);
    // v_i += (inverseMass x force + s_i) x dt' with s_i the record's sum (then cleared); the largest |a_i|; 0 and
    // nothing applied without particles or with a zero step scale.
    f32 ApplyAccumulatedForces(f32 dt, const CVector3& force);
    // Per-particle acceleration base + e x g with the two media split at the surface (submersion in the record).
    void ApplyBuoyancy(const CVector3& g);
    // The same with the medium above the surface only.
    void ApplyBuoyancySingleMedium(const CVector3& g);
    // One drag step against the medium's flow (above its surface) and still water (below it).
    void ApplyFlowDrag();
    // The triangle drags of triangles [first, first + count) against flow above the plane (n, d; d = -inf: no
    // surface) and still medium below it, summed into the corners' contact records (under their locks).
    void ApplyTriangleFlowDragRange(u32 first, u32 count, const CPhZone* zone, const CVector3& flow,
                                    const CVector3& n, f32 d);
    // The drag of wind (units per second) x windScale; false (nothing done) when that is below 2^-10 in length.
    bool ApplyWind(const CVector3& wind);
    // The medium the body floats in: its flow medium script's when it has one, else its zone's.
    const SPhMediumParams* GetMedium() const;
    // Centre and radius (units) of a sphere around every particle (plus the kinematic particle radius).
    void GetBoundingSphere(CVector3* centre, f32* radius) const;
    // Appends item to linkedItems and raises linkCount.
    void AddLinkedItem(const SPhItemHandle& item);
    // Removes the first entry equal to item from linkedItems and lowers linkCount; the resulting count.
    i32 RemoveLinkedItem(const SPhItemHandle& item);
    // Removes the body from its zone: leaves its compound, storage and sets released, handle index -1.
    void Destroy();
    // Unlinks and forgets every attachment.
    void DetachAll();
    // Unlinks and forgets the first attachment with that identifier; nothing when none has it.
    void Detach(u64 identifier);
    // True when the body ignores force fields and flow effects.
    bool IsExemptFromFields() const;
    // The fraction of triangle (c0, c1, c2) below the plane (n, d) with the barycentric centres of the wet and dry
    // parts, written only when the triangle is cut.
    static f32 ClipTriangleByPlane(const CVector3& c0, const CVector3& c1, const CVector3& c2, const CVector3& n, f32 d,
                                   CVector3* wetCentre, CVector3* dryCentre);

    // --- Game-side records ---
    // The zone constraint record: whether the body has one and whether it is on. An enabled record makes the body
    // take its zone frame's whole motion (frame momentum on, transfer share 1); disabling gives back the body's own
    // settings. Enabling creates the record and marks the body touched.
    bool IsZoneConstraintEnabled() const { return (zoneConstraint & kZoneConstraintEnabled) != 0; }
    void SetZoneConstraintEnabled(bool on);
    // The inertia tensor (row-major 3x3) about point of the particles, per unit of particle weight (every particle
    // weighs the same); zero without particles.
    void GetInertiaAboutPoint(const CVector3& point, f64* out) const;

    // --- Small state helpers ---
    bool IsFixed() const { return (params.stateFlags & kStateFixed) != 0; }
    bool IsKinematic() const { return (params.stateFlags & kStateKinematic) != 0; }
    bool IsClustered() const { return params.meshDescriptor != nullptr && params.meshDescriptor->clusters.count != 0; }
    bool IsFixedClustered() const { return IsFixed() && IsClustered(); }
    bool IsAsleep() const { return sleepStamp != 0; }
    u32 GetParticleCount() const { return static_cast<u32>(positions.iused); }
    // The active particle set: the kinematic descriptor's while kKinematicParticles is set.
    bool UsesKinematicParticles() const
    {
        return (params.descriptorFlags & SPhBodyParams::kKinematicParticles) != 0 &&
               params.kinematicDescriptor != nullptr;
    }
    u32 ActiveParticleCount() const;
    CVector3 ActiveCentreOfMassOffset() const;
    f32 ActiveRestExtent() const;
    SPhVec3Span ActiveFittingRest() const;
    // The active descriptor's rest positions as stored (the layout placement transforms).
    SPhVec3Span ActiveRestLayout() const;
    SPhVec3Span PositionSpan() const { return SPhVec3Span::Packed(positions.Data(), positions.iused); }
    SPhVec3Span VelocitySpan() const { return SPhVec3Span::Packed(velocities.Data(), velocities.iused); }
    // Marks the body touched; unless it is being created, its sleep timer and cell grids are reset.
    void MarkTouched();
    // The zone of the body (cached in zone).
    CPhZone* Zone() const;

    // --- The record ---
    // The members from here to params are the ones the per-body passes of every step read or write. They sit next
    // to the header (which every pass reads), grouped by the pass that reads them (list collection and advance;
    // forces and velocity clamp; prediction; finalisation; the constraint iterations; the secondary pass, next to
    // the head of params that it reads too), so that a step over thousands of bodies touches as few cache lines of
    // each record as it can. A member the step reads only on request belongs further down.
    // The collision filter fills the header's cache line (records start on 64-byte boundaries), so that a box visit
    // decides on a body it kept from that line and one line of params.
    u32 collisionCategory = 0;
    u32 collisionMask = 0;
    // Step lists and the zone frame: list link, frame flags and the skeleton (read together by the constraint
    // iterations), sleep and list stamps, compound, the body's gravity and ambient motion, view coverage and the
    // script volumes found.
    u32 categoryNext = kPhNoIndex;
    u32 secondFlags = 0;
    u32 thirdFlags = 0;
    f32 gravityScale = 1.0f;
    SPhItemHandle skeleton = kPhNullHandle;
    u64 sleepStamp = 0;
    u64 listStamp = 0;
    u64 listPosition = 0;
    SPhItemHandle compound = kPhNullHandle;
    CVector3 bodyGravity = {0.0f, 0.0f, 0.0f};
    CVector3 ambientVelocity = {0.0f, 0.0f, 0.0f};
    f32 coverage = 0.0f;
    f32 coverageThreshold = 0.0f;
    i16 gridSlot = kNoGridSlot;
    SPhItemHandle frameScript = kPhNullHandle;
    SPhItemHandle flowMedium = kPhNullHandle;
    CArray<SPhItemHandle> linkedItems{8};
    CArray<SPhAttachment> attachments{16};
    // The force sums and contact sums the step starts by taking and clearing, the mean velocities and the base
    // acceleration of every particle (units per second squared), used and cleared by the force pass. The contact
    // sums and the mean velocity sit just before the particle arrays (the post-physics pass reads them with the
    // positions), the torque sum, previous mean velocity and base acceleration just after.
    CVector3 forceSum = {0.0f, 0.0f, 0.0f};
    // The step's contact sums: against fixed bodies, against the others (cleared at the start of the step).
    static constexpr u32 kContactsWithFixed = 0;
    static constexpr u32 kContactsWithOthers = 1;
    SPhContactSums contactSums[2];
    CVector3 linearVelocity = {0.0f, 0.0f, 0.0f};
    f32 restVelocityTolerance = 0.0f;
    // The share of the contact normal's velocity the finalisation removes (it reads the line of the arrays below).
    f32 contactVelocityRemoval = 0.0f;
    // The per-particle arrays every pass walks (slices of the particle block); positions and velocities first,
    // whose pointers and counts every constraint iteration reads. The storage pointer and the count of each of the
    // first three lie on one cache line.
    CArray<CVector3> positions{0};
    CArray<CVector3> velocities{0};
    CArray<CVector3> sweepStart{0};
    CArray<CVector3> olderVelocities{0};
    CArray<CVector3> previousVelocities{0};
    CArray<CVector3> velocityCorrections{0};
    CVector3 torqueSum = {0.0f, 0.0f, 0.0f};
    CVector3 previousLinearVelocity = {0.0f, 0.0f, 0.0f};
    CVector3 accelerationBase = {0.0f, 0.0f, 0.0f};
    // Prediction: step factor, damping (fractions of the velocity removed per step) and the angular correction
    // gain, the collapse state, the motion state and its previous values, the drives and the bounds.
    f32 stepFactor = kPhInfinity;
    f32 linearDamping = 0.0f;
    f32 angularDamping = 0.0f;
    f32 deformationDamping = 0.0f;
    f32 angularCorrectionGain = 0.0f;
    // Rigid collapse as game code sets it: the two collapse mode bits, the share of soft simulation kept (1 full,
    // 0 collapsed to rigid motion), the fully-collapsed and collapse-lock bits, and the target of a body whose
    // collapse another body leads. The step reads them as a floor on the deformation damping only (see
    // GetCollapseShare): it takes the particles' motion apart from the body's rigid motion away and never pulls the
    // particles toward a shape, so the shape a collapsed body keeps is the one game code writes (the entity's
    // collapse bounds blend it toward its possibly collapsed rest shape), and the two never pull apart.
    static constexpr u32 kCollapseModeBits = 0x3;
    static constexpr u32 kCollapseFull = 0x1;
    static constexpr u32 kCollapseLock = 0x2;
    u32 collapseMode = 0;
    f32 collapseWeight = 1.0f;
    u32 collapseFlags = 0;
    f32 collapseTarget = 1.0f;
    CVector3 previousCentre = {0.0f, 0.0f, 0.0f};
    CVector3 previousReferenceCentre = {0.0f, 0.0f, 0.0f};
    CVector3 driveOffset = {0.0f, 0.0f, 0.0f};
    CVector3 previousDriveOffset = {0.0f, 0.0f, 0.0f};
    CVector4 driveRotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector4 orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector4 previousOrientation = {0.0f, 0.0f, 0.0f, 1.0f};
    CMatrix34 frame = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    CMatrix34 previousFrame = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    SPhDop18 bounds;
    SPhDop18 stepStartBounds;
    SPhDop18 previousBounds;
    // Finalisation: step scale, volume, the mean velocity correction, angular correction and acceleration of the
    // step, the rest and sleep timers, the local frame, the inertia tensors and the orientation fit's state.
    f32 lastStepScale = 1.0f;
    f32 volume = 0.0f;
    CVector3 meanVelocityCorrection = {0.0f, 0.0f, 0.0f};
    CVector3 angularCorrection = {0.0f, 0.0f, 0.0f};
    CVector3 linearAcceleration = {0.0f, 0.0f, 0.0f};
    u64 restTimer = 0;
    u64 sleepTimer = 0;
    CTransform localFrame;
    CMatrix33 inertia = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CMatrix33 inverseInertia = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CMatrix44d fitState = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    // The zone frame's per-body state: detail, stuck check, gates, damping, hits and contact sums (the members the
    // step reads come last).
    SPhBodyZoneState zoneState;
    // Constraints (read in every iteration of the step, with the zone state's last members before them): the
    // correction limit, scale, the internal constraint sets, the sub-step periods of the shape sets (0: every
    // sub-step) and the strength overrides of game code, and the storage allocator.
    f32 maxCorrection = 0.0f;
    f32 scale = 1.0f;
    f32 constraintStrengthScale = 1.0f;
    u32 distanceSet1 = kPhNoIndex;
    u32 distanceSet2 = kPhNoIndex;
    u32 shapeSet1 = kPhNoIndex;
    u32 shapeSet2 = kPhNoIndex;
    u32 shapeSet3 = kPhNoIndex;
    u32 shapeSet4 = kPhNoIndex;
    u32 shapeSet5 = kPhNoIndex;
    u32 pressureSet = kPhNoIndex;
    u32 shapePeriod = 0;
    u32 primaryShapePeriod = 0;
    f32 shapeOverride = 1.0f;
    f32 femOverride = 1.0f;
    f32 clusterOverride = 1.0f;
    // The allocator the particle block and the cell grids came from (the zone's), kept to give them back
    // (the constraint and contact passes take their scratch fallback from it).
    CAllocator* storageAllocator = nullptr;
    // The counter the constraint sets' projection jobs run on, the sub-step periods of the pressure and distance
    // sets and their strength overrides, the orientation the shape sets blend toward, and the centre and reference
    // centre that every projection writes: read in every iteration, so kept beside the members above.
    std::atomic<u64> jobCounter{0};
    u32 pressurePeriod = 0;
    u32 distancePeriod = 0;
    f32 distanceOverride = 1.0f;
    f32 pressureOverride = 1.0f;
    CVector4 placementOrientation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    CVector3 referenceCentre = {0.0f, 0.0f, 0.0f};
    // params.constraintIterations as Create found it: the projections each constraint walk runs per body, kept on
    // this line so that the walk does not read a line of params for one word.
    u32 iterationCount = 0;
    // params.shapeStiffness as last set (by Create, Reset or SetShapeStiffness): what GetShapeStiffness gives, kept
    // on this line so that every shape projection does not read a line of params for one word.
    f32 shapeStiffness = 0.0f;
    // Unused: puts params on a cache-line boundary, so that its state and behaviour flags (read together by the
    // position integration and box visits) share a line.
    u8 paramsLinePadding[8] = {};
    // The body's list of hulls and its secondary constraints (borrowed): with the head of params right after them,
    // what the secondary pass of every iteration reads to learn whether the body has work in it.
    CArray<u16> hullList{8};
    const SPhSecondaryDesc* secondary = nullptr;
    // storageAllocator, or the zone's allocator (the current one without a zone) before the body has storage.
    CAllocator* GetStorageAllocator() const;
    // --- Read on request only ---
    SPhBodyParams params;
    u16 compoundSlot = 0xFFFF;
    // Compound membership: the priority with which the body shapes its compound's pose and holds its welds (the
    // highest present level leads), a value of its owner's (the compound keeps the largest), the link flags, and
    // per particle the index of the weld that holds it (-1: none; filled when the compound's welds are set up).
    static constexpr u32 kCompoundDestroyOnRelease = 0x1;
    static constexpr u32 kCompoundStrainTotals = 0x2;
    f32 compoundPriority = 0.0f;
    u32 compoundValue = 0;
    u32 compoundLinkFlags = kCompoundStrainTotals;
    // The compound scale that goes with a mass scale of 1 (game code scales its compound from it).
    f32 compoundBase = 1.0f;
    CArray<i32> weldIndices{16};
    i32 linkCount = 0;
    f32 channelBlend = 0.0f;
    CSymbol64 channelGroupSecond[3];
    // Skeleton attachments: the particle subsets, and the second and third joint weights (used with feature flags
    // 0x200 and 0x400; the first is params.pinResponse with 0x40).
    SPhJointSubsetTables jointSubsets;
    f32 skinJointWeight = 0.0f;
    f32 skinSelectionWeight = 0.0f;
    // The symbol of the body's descriptor, printed in the paths of its collision events.
    CSymbol64 descriptorSymbol;
    void* particleBlock = nullptr;
    u64 particleBlockSize = 0;
    CArray<CVector3> restPositions{0};
    CArray<SPhTriangleShape> triangleShapes{0};
    CArray<SPhTriangleState> triangleStates{0};
    CArray<SPhFeatureState> particleStates{0};
    CArray<SPhFeatureState> edgeStates{0};
    CArray<CVector3> skinTargets{0};
    CArray<CVector4> particleChannels{0};
    u32 cellGridsValid = 0;
    CArray<CPhSpatialHash*> cellGrids{8};
    // Guards linkedBodies and the lazy rebuild of the cell grids (compare-exchange 0 -> 1, release by storing 0).
    std::atomic<u32> lock{0};
    CArray<SPhItemHandle> linkedBodies{8};
    CArray<SPhItemHandle> constraintEvents{8};
    CArray<u32> scratchIndices{32};
    // The tether batch order and ends, and the hulls the body collides with: the zone's hull pool (hullCount
    // records, borrowed; hullList below holds the indices into it that the zone lists for the body, entries at or
    // past hullCount skipped).
    CArray<u32> tetherOrder{32};
    CArray<u32> tetherBatchEnds{32};
    const SPhHull* hulls = nullptr;
    u64 hullCount = 0;
    u32 categoryPrev = kPhNoIndex;
    u32 category = kCategoryNone;
    CArray<SPhContactRecord> contactRecords{0};
    f32 coverageBlend = 0.0f;
    f32 maxAngularCorrection = 500.0f;
    // The zone's per-body external force term (state 0x20), and the density used when the volume is zero.
    CVector3 externalForce = {0.0f, 0.0f, 0.0f};
    f32 defaultDensity = 1000.0f;
    f32 attachmentStrength = 1.0f;
    f32 extraFactor = 1.0f;
    // The mean particle velocity recorded by the first contact-damping stage.
    CVector3 dampingVelocity = {0.0f, 0.0f, 0.0f};
    // The pose and velocities the next step takes on while kBehaviourPendingState is set.
    CVector3 pendingPosition = {0.0f, 0.0f, 0.0f};
    CVector3 pendingLinearVelocity = {0.0f, 0.0f, 0.0f};
    CVector3 pendingAngularVelocity = {0.0f, 0.0f, 0.0f};
    CVector4 pendingOrientation = {0.0f, 0.0f, 0.0f, 1.0f};
    CTransform placement;
    f32 setStrengths[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    // Game code's multiplier of the pressure set's target volume.
    f32 pressureScale = 1.0f;
    f32 simulationLevel = 1.0f;
    f32 staticFriction = 0.0f;
    f32 dynamicFriction = 0.0f;
    f32 innerFriction = 0.0f;
    // Plasticity: deviation rates (units per second) of the yield and of full take-over, the largest distance
    // (units) of a rest position from its initial one, the neighbour weight of a smoothing pass and the passes;
    // plasticTotal is the rest-shape change (units) of the last update.
    f32 plasticYield = 0.0f;
    f32 plasticLimit = 0.0f;
    f32 plasticMaxDeviation = 0.0f;
    f32 plasticBlend = 0.0f;
    u32 plasticSmoothPasses = 0;
    f32 plasticTotal = 0.0f;
    // The share of the frames' motion (zone, script, local frame) the particles take on: 0 none, 1 all.
    f32 frameTransferFactor = 0.0f;
    f32 weightScale = 1.0f;
    u64 userData0 = 0;
    u64 userData1 = 0;
    i64 anchorParticle = -1;
    SPhCellRange cellRanges[2];
    CVector3 kinematicLinearVelocity = {0.0f, 0.0f, 0.0f};
    CVector3 kinematicAngularVelocity = {0.0f, 0.0f, 0.0f};
    f32 savedMass = 1.0f;
    f32 savedInverseMass = 1.0f;
    f32 invConstraintIterations = 1.0f;
    u32 cellGridStamp = 0;
    u64 firstClusterBit = 0;
    u32 neighbourWakeMode = 0;
    i32 setupInProgress = 0;
    // Set by a Create that refused its descriptor: such a body has no particle arrays, so it is never placed or
    // activated (both report it), only removed or created anew.
    bool createRefused = false;
    CPhZone* zone = nullptr;
    CVector3* savedSweepStart = nullptr;
    // World-side state the step reads only on request: the body's own gravity (kThirdOwnGravity), the sleep-reset
    // guard and the collision group and layer.
    CVector3 ownGravity = {0.0f, 0.0f, 0.0f};
    u32 sleepResetGuard = 0;
    u32 collisionGroup = 0;
    u32 collisionLayer = 0;
    // The value a constraint event's body filter is compared with.
    u32 constraintFilter = 0;
    // Set by the body's owner (a resource instance): a value of its own, and the word by which the game finds it.
    u64 ownerValue = 0;
    u64 ownerWord = ~0ull;
    // The presence tag of the model whose physics asset made the body (0 when none).
    u32 modelTag = 0;
    // Names by which game code finds the body among its owner's (attached parts, script targets).
    CArray<CSymbol64> tags{4};
    // The surface of each mesh triangle as its owner's physics instance names it (empty: none known).
    CArray<CSymbol64> triangleSurfaces{0};
    // Whether tag is one of the body's tags.
    bool HasTag(CSymbol64 tag) const
    {
        for (const CSymbol64& t : tags)
            if (t == tag)
                return true;
        return false;
    }
    // Approach speed (units per second) above which a touch is a strike, and the strike cooldown (microseconds).
    f32 collisionThreshold = 0.0f;
    u32 eventCooldownUs = 0;
    // Contact response: the categories that meet this body without friction, the share of a rigid response that
    // moves the whole body (0: only the touching particles, and particle mode), and the collision iteration from
    // which the body responds in particle mode (0: never by period).
    u32 noFrictionMask = 0;
    f32 rigidityBlend = 0.0f;
    u32 particleModePeriod = 0;
    // Resistance to force fields (> 0: exempt unless the field pass marks the body).
    f32 fieldResistance = 0.0f;
    // Drag area (square units), tangential drag share and the wind's scale.
    f32 dragArea = 0.0f;
    f32 dragFriction = 0.0f;
    f32 windScale = 1.0f;
    // The zone constraint record's bits, and the frame settings it keeps while enabled.
    static constexpr u32 kZoneConstraintExists = 0x1;
    static constexpr u32 kZoneConstraintEnabled = 0x2;
    static constexpr u32 kZoneConstraintHadMomentum = 0x4;
    u32 zoneConstraint = 0;
    f32 zoneConstraintSavedTransfer = 0.0f;
    // Partners, pending correction and transforms of a sphere-effect body.
    SPhSphereEffectState sphereEffect;

private:
    template <class TRange> u64 FindCluster(u64 index, TRange&& range) const;
    void RefreshTriangleShape(u32 triangle, const CVector3& reference, i32 stamp);
};
} // namespace NZyrEngine
