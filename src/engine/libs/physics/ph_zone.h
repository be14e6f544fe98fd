#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/paged_list.h"
#include "nodes/physics_node_link.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"
#include "numerics/vector.h"
#include "physics/collision_objects.h"
#include "physics/deferred_list.h"
#include "physics/field_pass.h"
#include "physics/medium_params.h"
#include "physics/ph_body_visit.h"
#include "physics/ph_collision_set.h"
#include "physics/ph_field_params.h"
#include "physics/ph_item.h"
#include "physics/ph_item_pool.h"
#include "physics/ph_records.h"
#include "physics/spatial_hash.h"
#include "physics/sphere_effect_stage.h"
#include "physics/zone_hash_set.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;
class CStackAllocator;
struct SPhZoneQuery;
struct SPhFieldParams;

// The kinds of item a zone keeps, in the order of its pools.
enum class EPhItemKind : u32
{
    Body,
    Compound,
    ForceField,
    Script,
    RegionEvent,
    ConstraintEvent,
    Skeleton,
    Pin,
    DistanceConstraints,
    ShapeConstraints,
    PressureConstraints,
    Contact,
};

// A zone's placement: rotation, position, per-axis scale and a flag byte.
struct SPhZoneTransform
{
    CTransformRTS transform;
    u8 flag = 0;
};

// One frame's statistics record of the zone's history.
struct SPhZoneStatistics
{
    u8 bytes[1656];
};

// One independent physics scene of the world: the pools of all its items,
// the memory they and the step work in, its six grids, its collision objects
// and the settings and state of its step. A zone lives by value in its slot
// of the world's zone table and is moved with a byte copy when the table
// grows: it keeps its stack allocator (which sits in the allocator tree) out
// of line and holds no pointer into itself.
//
// Stages: constructed in its slot (every field defined, only the statistics
// history takes memory), initialised by Init (allocator, memory, grids,
// pipelines), torn down by Release (every item destroyed, every block given
// back, the slot free). Creation and removal of items run on one thread at a
// time (the owner of the zone lock or the frame thread), never during the
// zone's jobs.
class CPhZone : public CPhItem
{
public:
    // Zone flag bits.
    static constexpr u64 kZoneFlagEnabled = 1ull << 0;
    static constexpr u64 kZoneFlagStepped = 1ull << 1;
    // Set while the zone frame runs: only fixed bodies and bodies of positive simulation weight are simulated.
    static constexpr u64 kZoneFlagInFrame = 1ull << 2;
    static constexpr u64 kZoneFlagSolving = 1ull << 3;
    static constexpr u64 kZoneFlagWakeAll = 0x10;
    static constexpr u64 kZoneFlagContinuousAudit = 0x20;
    static constexpr u64 kZoneFlagEmergencyCheck = 0x40;
    static constexpr u64 kZoneFlagNoContactDamping = 0x100;
    static constexpr u64 kZoneFlagNoMassUpdate = 0x200;
    static constexpr u64 kZoneFlagNoContactCache = 0x800;
    static constexpr u64 kZoneFlagFixedFields = 0x1000;
    static constexpr u64 kZoneFlagNoViewCoverage = 0x2000;
    static constexpr u64 kZoneFlagNoSpawning = 0x8000;
    // Stage bits of the solve's iterations: closing (bit 19) and final (bit 20).
    static constexpr u64 kZoneFlagStageClosing = 1ull << 19;
    static constexpr u64 kZoneFlagStageFinal = 1ull << 20;
    // Body-set mode bit 21: the pass works on effect bodies (with bit 22 on kinematic ones).
    static constexpr u64 kZoneFlagEffectPass = 1ull << 21;
    static constexpr u64 kZoneFlagMovingZone = 1ull << 23;
    static constexpr u64 kZoneFlagDistanceDetail = 1ull << 25;
    static constexpr u64 kZoneFlagEnvironment = 1ull << 26;
    static constexpr u64 kInitialZoneFlags = kZoneFlagEnabled | kZoneFlagDistanceDetail | kZoneFlagEnvironment;
    // Request flag bits: bits 3-11, 29, 44 and 46 at construction; bit 0 asks for a penetration audit, bit 1
    // for late sub-steps.
    static constexpr u64 kInitialRequestFlags = 0xFF8ull | (1ull << 29) | (1ull << 44) | (1ull << 46);
    // Memory taken at Init: the stack and its table, and the two block pools.
    static constexpr u64 kStackBytes = 8388608;
    static constexpr u64 kStackEntries = 8192;
    static constexpr u64 kSmallBlockBytes = 0x1000000;
    static constexpr u64 kLargeBlockBytes = 0x2000000;
    static constexpr u64 kBlockBytes = 4096;
    // Bodies the body pool has room for after Init.
    static constexpr u32 kReservedBodies = 4000;
    // The body pool's slots are grid item ids: at most 65,535.
    static constexpr u32 kMaxBodies = 0xFFFF;
    // Region slots the zone hands out (their 16-bit ids in the region grid).
    static constexpr u32 kMaxRegionEvents = 0xFFFF;
    // Buckets of the contact index; kNoContact marks an empty one.
    static constexpr u32 kContactBuckets = 65536;
    static constexpr u16 kNoContact = 0xFFFF;
    static constexpr const char* kStackName = "Current.PhysicsZoneStack";

    // A constructed zone: no allocator, empty pools, frameNumber 7, flags 0x6000001.
    CPhZone();

    // Sets the zone up: allocator, the 8 MB stack, the two block pools, room for 4,000 bodies, the pair sets,
    // the contact index, the grids and the pipelines. An error code (the zone keeps what it got so far, which
    // Release gives back) when memory cannot be had.
    ErrCode Init(f32 cellSize, f32 param2, CAllocator* allocator);
    // The grid and pipeline half of Init.
    ErrCode InitCollision(f32 cellSize, f32 param2);
    // Tears the zone down: every item destroyed kind by kind, every block returned, the slot marked free. Takes
    // the zone lock (recursively for a thread that already holds it).
    void Release();

    // The zone's recursive lock: again at once for its owner, spinning for others.
    void Lock() { LockZoneThread(&threadLock); }
    // Gives one hold back; a thread that does not own the lock changes nothing.
    void Unlock() { UnlockZoneThread(&threadLock); }

    // Creation of items (the zone's allocator current, the world's next serial); the new slot, or kPhNoIndex when
    // the pool is full (bodies: 65,535 slots) or cannot grow. A new body starts disabled.
    u32 CreateBody();
    // Copies body's bounds into the zone's copy of the whole-body bounds (a clustered body's copy spans all space,
    // as its visits test cluster bounds); nothing for a body outside the copies. Called wherever the bounds change.
    void CopyBodyBounds(const CPhBody& body);
    u32 CreateCompound();
    u32 CreateForceField();
    u32 CreateScript();
    u32 CreateRegionEvent();
    u32 CreateConstraintEvent();
    u32 CreateSkeleton();
    u32 CreatePinConstraint();
    u32 CreateDistanceConstraints();
    u32 CreateShapeConstraints();
    u32 CreatePressureConstraints();
    // Removal of the item in slot index of a kind; nothing for a free or out-of-range slot. While the world
    // delivers events the removal is queued and done once the delivery is over.
    void RemoveItem(EPhItemKind kind, u32 index);
    // The removal itself, never queued.
    void RemoveItemNow(EPhItemKind kind, u32 index);
    // The serial of the live item in slot index of a kind; 0 for a free or out-of-range slot.
    u32 GetSlotSerial(EPhItemKind kind, u32 index) const;
    // The header of the item in slot index of a kind (live or free); null for a slot out of range.
    const CPhItem* GetSlot(EPhItemKind kind, u32 index) const;

    // The contact of bodies a and b (either order), made when missing; kPhNoIndex when the pool cannot grow.
    u32 FindOrCreateContact(const SPhItemHandle& a, const SPhItemHandle& b);
    // Unlinks the contact of slot index from its bucket and frees the slot.
    void RemoveContact(u32 index);
    // The bucket of a body pair by pool index (a the lower).
    static u32 ContactBucket(u32 indexA, u32 indexB);

    // World offset + zone origin, component by component.
    CVector3 GetWorldOrigin() const;
    // The world origin in the zone's own axes: through the inverse rotation and scale of the zone's transform.
    CVector3 OriginToZoneSpace() const;

    // Appends the slot of body to list once per frame while the zone solves; true when it was appended.
    bool CollectBodyOnce(CPhBody* body, CArray<u32>* list);
    // Fills list with the active skeletons that take part in the constraint phases (flag 0x100, not 0x40000).
    void CollectSkeletons(CArray<CPhSkeleton*>* list);
    // Copies source into history slots first .. min(first + count, used) - 1.
    void FillStatistics(u64 first, const SPhZoneStatistics& source, u64 count);
    // Copies source into history slot index (below the used count; others change nothing).
    void SetStatistics(u64 index, const SPhZoneStatistics& source);

    // Query category bits of QueryBoxCollect: the static, dynamic, sleeping and kinematic body grids.
    static constexpr u32 kQueryStatic = 0x1;
    static constexpr u32 kQueryDynamic = 0x2;
    static constexpr u32 kQuerySleeping = 0x4;
    static constexpr u32 kQueryKinematic = 0x8;
    // Walks the cells of the body grids' lattice that dop overlaps and, for each, hands every link of that cell
    // of each grid selected by categories (static, dynamic, sleeping, kinematic, in that order) to
    // visit(key, id, extra), in the cell's list order; an error (nothing visited) for bad bounds or before Init.
    template <class TVisit> ErrCode QueryBoxCollect(const SPhDop18& dop, u32 categories, TVisit&& visit) const;
    // As QueryBoxCollect, handing each non-empty cell's list to chain(key, links, first) instead of its links: the
    // grid's link records and the list's first link (lists end at CPhSpatialHash::kNone).
    template <class TChain> ErrCode QueryBoxChains(const SPhDop18& dop, u32 categories, TChain&& chain) const;
    // As QueryBoxCollect, handing each non-empty cell record to visitCell(key, grid, cell) instead of its links.
    template <class TCell> ErrCode QueryBoxCells(const SPhDop18& dop, u32 categories, TCell&& visitCell) const;
    // Collects the items of the grids selected by categories whose bounds overlap dop and pass the group mask maskA
    // and type mask maskB (with both 0 a body whose collision category has bit 31 is left out), each once however
    // many cells it lies in, then calls visit(context, body, part) for each that still resolves, so a visitor may
    // change bodies. False (nothing visited) when the grid refuses the query (bounds not finite or too many cells).
    bool VisitBodiesInBox(const SPhDop18& dop, u32 categories, u32 maskA, u32 maskB, SPhBodyVisitBuffers* buffers,
                          PhBodyVisitor visit, void* context);

    // Zone flag bit 22: the zone's pass runs over kinematic bodies (their grid is the lattice of field walks).
    static constexpr u64 kZoneFlagKinematicPass = 1ull << 22;
    // Switches of the field-reach walk: the dynamic grid, then the sleeping grid (with the first), the kinematic
    // grid.
    struct SFieldWalkSwitches
    {
        bool dynamic;
        bool sleeping;
        bool kinematic;
    };
    // Walks the cells that dop overlaps on the lattice of the kinematic grid (zone flag bit 22) or of the dynamic
    // grid and runs visitCell(grid, cell record) on the same cell of each switched-on grid that holds it; the
    // walk never stops early. An error (nothing visited) for bad bounds or before Init.
    template <class TVisit>
    ErrCode VisitBoxCellsMultiGrid(const SPhDop18& dop, const SFieldWalkSwitches& switches, TVisit&& visitCell) const;
    // Walks the cells that the segment crosses on the dynamic grid's lattice: the start and the end cell go to
    // visitEnds(key) (false at the start cell ends the walk); every cell stepped into between them goes to
    // visitCell(grid, cell record) for each grid selected by flags that holds it (0x2 or 0x4: static; 0x1:
    // dynamic, then sleeping; 0x8: kinematic), which never stops the walk. An error for a bad segment.
    template <class TEnds, class TVisit>
    ErrCode VisitRayCellsMultiGrid(const CVector3& start, const CVector3& extent, u32 flags, TEnds&& visitEnds,
                                   TVisit&& visitCell) const;

    // Whether the field may act on body: simulated and receptive (first flag word 0x200 in the second mode, 0x100
    // in the first), of a motion type the field's flags admit, and passing the two-way category rule (the layer
    // pair when both share a non-zero layer).
    bool FieldAffectsBody(const SPhFieldParams& field, const CPhBody& body, bool secondMode) const;
    // Whether body belongs to the body set of the running pass (kinematic and effect bits against mode bits 22
    // and 21).
    bool InCurrentBodySet(const CPhBody& body) const;
    // Appends to out, once each, the bodies of the current body set within the field's swept bounds that it may
    // act on (second mode), that are in neither pair set with the field's owner and, when earlyOnly, that are
    // early effect bodies; marks them disturbed. An error when the visited set cannot be had.
    ErrCode CollectFieldReach(const SPhFieldParams& field, const SPhItemHandle& owner, const SPhDop18& swept,
                              bool earlyOnly, CArray<u32>* out, bool withSleeping = true);

    // --- Force fields (ph_zone_fields.cpp) ---
    // The field parameter record of a force field for this step: its parameter block, the step (seconds) as time
    // scale.
    SPhFieldParams FieldParamsOf(const CPhForceField& field) const;
    // The box of the field's two spheres: per axis the lowest and the highest extent of either.
    static void FieldBounds(const SPhFieldParams& field, CVector3* lo, CVector3* hi);
    // The velocity change (units per second) that the field gives at point p for a body of field response
    // response, mass factor massFactor and field scale bodyScale: the magnitude falls off with the distance from
    // the field's segment (capsule) or is set by its axis, along the radial direction plus the linear vector, each
    // optionally spread at random within its cone (the calling thread's generator). Zero outside the range.
    static CVector3 FieldVelocityAt(const CVector3& p, const SPhFieldParams& field, f32 response, f32 massFactor,
                                    f32 bodyScale);
    // The field's velocity changes on the particles of body inside its shape: mode 1 adds them (with flag 0x100 the
    // velocity along a change never exceeds it) and returns 0; mode 0 writes them into the velocity slots as
    // scratch values and returns the length of their mean (0 when no particle is inside).
    f32 ApplyFieldToParticles(CPhBody* body, const SPhFieldParams& field, u32 mode);
    // The field's share on a fixed member of a compound, collected on the root compound's member record (once per
    // frame stamp the root's totals are cleared and it joins touchedCompounds); the member's new sample count (0
    // when the body has no root compound or is no direct member of it).
    u32 ApplyFieldToCompound(CPhBody* body, const SPhFieldParams& field);
    // After the compound lists are built: the roots that fields touched in the body advance join the compounds in
    // motion (once each).
    void MergeTouchedCompounds();
    // The per-pair entry of the body advance: when the field may act on body and their bounds overlap, a fixed body
    // passes it to its compound, any other body is disturbed and pushed (mode 1).
    void ApplyForceFieldToBody(const SPhFieldParams& field, CPhBody* body);
    // Before a solve's passes: every field updates its placement; each live, enabled field of the solver pass that
    // acts on the current body set gets a pass record with its swept volume and its placement a 1 / pass-count of
    // the way (unless kZoneFlagFixedFields), and every body it may reach is woken, disturbed and, when listed this
    // frame, has the record in its hull list. mode 1 (main and early-effect solves) also reaches sleeping bodies.
    void PrepareForceFieldPass(u32 mode);
    // "ph|zone|step_fields": every pass record's end moves on by the fraction f and its hull is rebuilt.
    void StepFieldPasses(f32 f);
    // Casts the query's segment against every body of the grids its flags select; the nearest hit is its result.
    void RayCast(SPhZoneQuery* query);
    // Casts the query's segment against one body (pool index; SPhZoneQuery::kNoBody: every body).
    void RayCastBody(SPhZoneQuery* query, u32 body);
    // The nearest active region item (passing filter, when given) that the segment start..end meets, with its
    // segment fraction in *t (+infinity and null for none).
    CPhRegionEvent* RayCastRegions(const CVector3& start, const CVector3& end, f32* t,
                                   bool (*filter)(void* context, const CPhRegionEvent* region) = nullptr,
                                   void* context = nullptr);

    // The zone's per-frame processing: counts the frame (frameNumber and stepStamp), resets the frame's block
    // pool and copies the world's step into the zone.
    void StartFrame();
    // The zone's end-of-frame processing: deferred constraint notifications, release of the frame's lists,
    // compound damage, then marks the zone stepped.
    void PostFrame();
    // Region detection: the simulated region-detecting bodies of the frame's active, sphere, early and soft lists
    // are offered to the regions of the region-grid cells their bounds overlap; then every active region updates
    // its membership, raising "exit" and "enter" (recorded).
    void UpdateRegionMembership();
    // One zone frame: every phase in its fixed order (no early exit; empty phases return at once).
    void RunFrame();
    // The tail of the frame: one sub-step, or with kRequestLateSubSteps lateSubStepCount (3 when 0) sub-steps at
    // the world's minimum step; clears the request and the count.
    void RunLateSubsteps();

    // --- Early phases (frame steps 5-11) ---
    // Appends a blast (a timed field record); ignored unless its duration (timeScale, seconds) exceeds FLT_EPSILON.
    void AddBlast(const SPhFieldParams& params, const SPhItemHandle& source);
    // Ages the blasts by the step: a blast whose remaining time is at most FLT_EPSILON goes (the last record
    // takes its place); blended blasts move sphere B toward its end sphere.
    void UpdateBlasts();
    // Steps every live script once: its medium, turbulence, moving frame and spawner.
    void UpdateScripts();
    // Updates the placement of every enabled force field and fills field lists A and B with them.
    void UpdateForceFieldLists();
    // Start of frame of the enabled force fields: the joints they hang on are marked.
    void MarkFieldJoints();
    // End of the step: every enabled force field's current state becomes its previous one.
    void CommitFieldStates();
    // The blasts (but the body's own) and the fields of list A (but those it owns or is paired apart from) on body.
    void ApplyFieldsInAdvance(CPhBody* body);
    // Advances every body: per-step mark, blasts and fields, gravity and ambient velocity in the body's frame,
    // and the randomly timed refresh of script volumes and view coverage ("ph|zone|advancebody").
    void AdvanceBodies();
    // View coverage of body for level of detail: coverage, blend, reduced detail, in-view and disturbed bits.
    void UpdateViewCoverage(CPhBody* body);
    // Whether a contact between a and b is damped: either side damps against its partner's kind.
    bool ContactNeedsDamping(const CPhBody* a, const CPhBody* b) const;
    // The three damping stages over the contacts that ask for it.
    void PrepareContactDamping();
    // Skeletons and force fields start their frame ("ph|zone|skel_startframe").
    void StartSkeletons();

    // --- Body lists (frame steps 8-10, 19) ---
    // Sizes the frame's body lists to the live bodies (emptied).
    void ReserveBodyLists();
    // Distance detail, the body and compound lists, the prediction job "ph|zone|idp".
    void PrepareBodyLists();
    // With kZoneFlagDistanceDetail: raises the detail of near effect bodies and, in a slow frame, lowers it for the
    // 32 farthest (a fast frame raises it for the 8 nearest); then hides the solver-pass fields of skinned
    // skeletons that are out of view.
    void UpdateDistanceDetail();
    // Per live skinned skeleton: in view while one of its detail-weighted effect bodies (skin-driven, or kinematic
    // without a positive particle radius, and not of their own category) has a weight above the lowest detail;
    // its solver-pass force fields are hidden while it is out of view and shown while it is in view. A skeleton
    // without such a body has no detail to judge and keeps its fields as they are.
    void HideFieldsOfUnseenSkeletons();
    // The active and early lists with wake-up and sleep; picks the stuck-check body.
    void CollectDynamicBodies();
    void CollectCompounds();
    // The compound internal pass ("ph|zone|comp_intern") over the compounds in motion that are awake and whose
    // welded bit equals mode (1 welded, 0 rigid): each steps stepSeconds.
    void StepCompounds(f32 stepSeconds, u32 mode);
    // Damage without fresh totals for the root compounds of the simulated bodies, right after the bodies advance.
    void DamageTouchedCompounds(f32 stepSeconds);
    // Post-frame damage with fresh totals for every active root compound that is dirty or awake and dynamic, then
    // the pose of the rigid ones.
    void DamageRootCompounds();
    // Post-frame: every active compound whose membership changed processes its changes and is removed once empty.
    void ProcessChangedCompounds();
    void CollectEffectBodies();
    // The stuck check of the tracked body: stamps it and, when its particles sweep through a collidable
    // triangle, stops it where the step began.
    void RefreshTrackedBody();

    // --- Collision and solve (frame step 14, late sub-steps) ---
    void CollideAndSolve();
    void CollideAndSolveEarlyEffects();
    // Runs the current pipeline with the switch words 1, 1, 1, 0, 0, a, a, v; true when it found more candidates.
    bool RunCollisionPipeline(u32 a, u32 v);
    // The effect pipeline's run (switch words 1, 0, 1, 1, 0, 0, 0, unchanged); true when it found more.
    bool RunEffectCollisionPipeline();
    // One collision iteration in waves of independent pairs; true when any pair was resolved.
    bool RunCollisionIteration(bool firstMarking);
    void ResetCollisionSet();
    // Picks, for every body and claimed feature, the pending pair of the smallest value; drops the picked pairs
    // and those that need nothing from the evaluation list.
    void SelectIndependentSet();
    // The pick of SelectIndependentSet alone: collisionSelected and the drop marks, the pending list as it was.
    void PickIndependentSet();
    // Drops the wave's selected pairs and the pairs marked in collisionDropped from the pending list and its
    // values: each dropped entry, last first, takes the list's last entry in its place.
    void CompactPending();
    // CompactPending in three parts, so that its moves can share a loop with other work. The start marks the
    // selected pairs dropped and either compacts on the calling thread (false) or readies the workers' moves
    // (true): then CompactClaim(k) for every k below collisionCompactClaims, in any order and on any thread, and
    // FinishCompaction must follow before the pending list is read.
    bool StartCompaction();
    void CompactClaim(u32 claim);
    void FinishCompaction();
    // Resolves the wave's selected pairs on the workers ("ph|zone|res_indep_set"), with the pending list's
    // readied compaction moves (see StartCompaction) as items of the same loop when compacting is true.
    void ResolveSelected(bool compacting);
    void ReleaseCollisionSet();
    // Empties the collision set's lists and keeps their memory.
    void ClearCollisionSet();
    // Evaluates every pending pair into collisionValues ("ph|zone|eval_coll_set"). After a wave of the same
    // iteration, with a pipeline whose values follow its bodies, only the pairs with a body that the wave moved.
    void EvaluateCollisionSet();
    // Marks the bodies the last wave's selected pairs moved (collisionMoved) for the next evaluation.
    void MarkMovedBodies();
    // Compares every body's positions and sweep starts with the copy the previous evaluation wave took and gives
    // each changed body a new motion version; the versions then count as current until EndBodyMotion. With
    // waveMarksOnly (the copies are the previous wave's of this iteration, and only that wave's resolutions ran
    // since, each naming the bodies it moved in collisionMoved) only the marked bodies are compared: the others
    // are bitwise as copied.
    void NoteBodyMotion(bool waveMarksOnly = false);
    // The pass of NoteBodyMotion over an unchanged layout (on the workers); false, with some marks maybe already
    // new, when a body's particle counts changed.
    bool NoteMovedBodies(bool waveMarksOnly);
    void EndBodyMotion() { bodyMotionCurrent = false; }
    // The motion version of a body (pool index) while the versions are current: equal versions mean bitwise
    // equal positions and sweep starts. 0 when not current or untracked.
    u32 BodyMotionVersion(u32 bodyIndex) const
    {
        return bodyMotionCurrent && bodyIndex < bodyMotionCount ? bodyMotionMarks[bodyIndex].version : 0u;
    }
    // The body's mark while the versions are current (its contact bits as of this wave), else null.
    struct SPhBodyMotionMark;
    const SPhBodyMotionMark* BodyMotionMark(u32 bodyIndex) const
    {
        return bodyMotionCurrent && bodyIndex < bodyMotionCount ? &bodyMotionMarks[bodyIndex] : nullptr;
    }

    // --- Constraint, motion and finalize phases ---
    void SolveConstraintsAndMotion(f32 fraction);
    void FullInternalConstraints(f32 fraction);
    // Skeleton steps (ph_zone_skeletons.cpp): start of frame; the projection of the skinned skeletons (with the
    // full internal constraints) or of the plain ones (with the external constraints, gated by their final
    // iterations); the soft-skin correction; the end-of-frame pose; the skin matrices.
    void StartSkeletonFrame();
    void ProjectSkeletons(bool skinned);
    void CorrectSoftSkins();
    void ComputeSkeletonPoses();
    void PrepareSkeletonSkinning();
    void ExternalConstraints(f32 fraction);
    void SoftSkinCorrection();
    // "ph|zone|host_attachments": the host-attached bodies pull toward their hosts' frames by fraction, in waves
    // so that no body's pull reads a host whose own pull runs at the same time (hosts in a cycle run one by one).
    void PullHostAttachedBodies(f32 fraction);
    void UpdateMassProperties();
    // Between passes, steps the fields by (i + 2) / (i + 1); never in the last pass or with kZoneFlagFixedFields.
    void StepFields();
    void SolveSoftEffectBodies();
    void FinalizeEarly();
    // One late sub-step's finalisation of the early and soft bodies; last is true only in the last requested one.
    void FinalizeLate(bool last);
    // The step-fields factor of pass index i: (i + 2) / (i + 1).
    static f32 StepFieldsFactor(u64 passIndex);
    // Whether a body with late field iterations v takes the collision-field pass in iteration i of n: v = 0, or
    // i >= n - v; a v above n counts as every iteration.
    static bool TakesFieldPass(u64 v, u64 iteration, u64 iterations);
    // Whether body is in the current pass (its kinematic bit equals mode bit 22, its effect test bit 21).
    bool IsBodyInPass(const CPhBody* body) const;
    // The effect test: early effect, kinematic without a positive particle radius, or hit detection.
    static bool IsEffectBody(const CPhBody* body);
    // Whether the pass's internal-constraint walk, and the mass walk after it, go down their list (odd passes,
    // while alternateWalks is set); the collision-field walk between them goes the other way. Each of these walks
    // then starts where the one before it ended, on bodies still in the caches; no body's work depends on the
    // order.
    bool PassWalksDescending() const { return alternateWalks && (currentPassIndex & 1) != 0; }
    // The internal-constraint job over list (label "ph|zone|intern" or "ph|zone|internfull"): bodies of the pass,
    // not skeleton-driven outside effect passes, prepared then projected internal-iteration times with fraction / n.
    void RunInternalConstraints(const CArray<u32>& list, const char* label, f32 fraction);
    // One body's part of RunInternalConstraints in collision iteration iteration.
    void RunBodyInternalConstraints(CPhBody* body, f32 fraction, u64 iteration);
    // Whether body has work in the secondary pass: secondary constraints, hulls or a target blend.
    static bool HasSecondaryPass(const CPhBody* body);
    // The collision-field job "ph|zone|coll_fields" over list, gated by each body's late field iterations.
    void RunCollisionFields(const CArray<u32>& list, f32 fraction);
    // "ph|zone|movetotime": bodies of the pass whose switch is set (alternate-parameter bodies: the first) move
    // every particle to sweep start + (position - sweep start) x fraction.
    void MoveToTime(const CArray<u32>& list, f32 fraction, u16 alternateSwitch, u16 otherSwitch);
    // One body's part of MoveToTime.
    void MoveBodyToTime(CPhBody* body, f32 fraction, u16 alternateSwitch, u16 otherSwitch) const;
    // MoveToTime with the first switch set, then UpdateMassProperties, in one walk of list when list is the
    // current one (both read and write each body alone).
    void MoveToTimeAndUpdateMass(const CArray<u32>& list, f32 fraction);
    // One body's part of UpdateMassProperties.
    void UpdateBodyMass(CPhBody* body) const;
    // The body list the current pass works on: soft effect bodies in mode 3, else active bodies (within a fused
    // span of the main solve only those of them that some cross-body stage names).
    CArray<u32>& CurrentList();

    // --- Fused passes of the bodies no cross-body stage names (ph_zone_fused.cpp) ---
    // What the subscribers of the zone's pre-external and pre-collision solver hooks declare: how many of the
    // subscriptions those hooks reach are theirs, and a call that sets marks[i] to 1 for every body (pool index i
    // below count) their stages may read or write.
    struct SPhHookReach
    {
        u32 subscriptions = 0;
        void* context = nullptr;
        void (*markBodies)(void* context, u8* marks, u32 count) = nullptr;
    };
    SPhHookReach hookReach;
    // Set: the main solve runs its unnamed bodies' passes fused (StartFusedSpan); clear, every body walks pass by
    // pass. The results are the same either way.
    bool fuseUnnamedBodies = true;
    // Starts the main solve's span of passes [first, end), between two collision-pipeline runs: marks the bodies
    // that a cross-body stage of the span names (MarkNamedBodies), and the span's first internal-constraint walk
    // then runs each other body of the active list through all the span's passes at once (RunFusedSpanWalk),
    // leaving only the named ones in the list the later walks take. Fuses nothing with the switch clear, with a
    // live skeleton, while the solver hooks reach a subscription whose bodies are not declared, or when every
    // active body is named.
    // The walk that follows a span over the whole active list, whose part for the span's unnamed bodies their fused
    // walk takes after their last pass: none, the swept bounds of the pipeline run that opens the next span, or the
    // move to rest that closes the solve. Only the named bodies' stages and the collision iterations over the
    // span's candidates run in between, so each such body is as its own walk would find it.
    enum class EFusedTail : u8
    {
        kNone,
        kSweptBounds,
        kMotion,
    };
    void StartFusedSpan(u64 first, u64 end, EFusedTail tail);
    // The internal-constraint walk of the span's first pass over the whole active list: a named body's own, and
    // an unnamed body's every pass of the span, its internal constraints then its move to time and mass update per
    // pass (the same operations in the same order as the pass-by-pass walks), then the span's tail walk.
    void RunFusedSpanWalk(const char* label, f32 fraction);
    // Whether the tail walk of the given kind finds its fused places already walked (then it reads the fused
    // places' marks and skips those bodies); clears the note.
    bool TakeFusedTail(EFusedTail tail);
    // One body's part of the swept-bounds walk before a pipeline run; returns its mark for the search by activity.
    static u8 SweepBody(CPhBody* body);
    // One body's part of the move to rest that closes a solve, blended to blend of the step.
    static void MoveBodyToRest(CPhBody* body, f32 blend);
    // Ends the span: the passes walk the whole active list again.
    void EndFusedSpan() { fusedSpanActive = fusedSpanPending = false; }
    // Sets marks[i] (pool index i below count) for every body a cross-body stage of the solve may read or write
    // between two pipeline runs, counting down *remaining (the active bodies still unmarked) and stopping early
    // once it reaches 0; false when some stage's reach is unknown (fuse nothing).
    bool MarkNamedBodies(u8* marks, u32 count, u32* remaining);
    // Whether body, unnamed, may run fused: in the pass, and in no compound, skeleton, link, attachment or
    // secondary pass.
    bool BodyRunsFused(const CPhBody* body) const;
    // Bodies run fused, one count per body and span, since construction.
    u64 bodiesFused = 0;
    // The fused span: the named bodies of the active list (the passes' list), the fused-place bits of each place
    // of the active list (kFusedPlace for a body that runs fused), the named marks by pool index; whether a span runs and its first walk is still to
    // come, and its passes [fusedSpanFirst, fusedSpanEnd).
    CArray<u32> namedBodies{64};
    CArray<u8> fusedPlaces{64};
    CArray<u8> namedMarks{64};
    bool fusedSpanActive = false;
    bool fusedSpanPending = false;
    u64 fusedSpanFirst = 0;
    u64 fusedSpanEnd = 0;
    // The span's tail walk, and the one the last fused walk took for its bodies (until that walk comes), with the
    // blend its move to rest used.
    EFusedTail fusedSpanTail = EFusedTail::kNone;
    EFusedTail fusedTailTaken = EFusedTail::kNone;
    f32 fusedTailBlend = 1.0f;
    // Bits of a fused place: its body runs fused; its swept-bounds tail marked it for the search by activity.
    static constexpr u8 kFusedPlace = 1;
    static constexpr u8 kFusedSearchMark = 2;

    // Filter flags of a body's first flag word: it collides, accepts fixed, ordinary, kinematic (0x8) and
    // grouped bodies, and is an early effect body (meets fixed bodies only).
    static constexpr u32 kFilterCollides = 0x1000;
    static constexpr u32 kFilterAcceptsFixed = 0x10000;
    static constexpr u32 kFilterAcceptsOrdinary = 0x20000;
    static constexpr u32 kFilterAcceptsKinematic = 0x40000;
    static constexpr u32 kFilterAcceptsGrouped = 0x80000;
    static constexpr u32 kFilterEarlyEffect = 0x20000000;
    // Third flag word: no collision with a body of the same non-zero layer.
    static constexpr u32 kFilterLayerApart = 0x8000000;
    // The word of stampWords that holds the group mode (0: groups unused, collision needs kFilterCollides).
    static constexpr u32 kGroupModeWord = 3;
    // Whether bodies a and b may meet: both simulated, not of one root compound, and passing the group, accept,
    // layer and category/mask rules. kind names a cluster of a fixed clustered body (-1: the whole body).
    bool CanCollide(const CPhBody* a, const CPhBody* b, i32 kind);
    // Membership of the whole-body pair in the exclusion / ignore set.
    bool IsPairExcluded(const SPhItemHandle& a, const SPhItemHandle& b);
    bool IsPairIgnored(const SPhItemHandle& a, const SPhItemHandle& b);
    // Frame start: ignored pairs whose widened bounds no longer overlap (or whose items are gone) leave the set.
    void PruneIgnoredPairs();
    // Pairs that touch a hit-active body (or an early effect body below its limit) join the ignore set.
    void IgnoreHitContacts();
    void IgnoreEarlyEffectContacts();
    // With kZoneFlagEmergencyCheck: raises "emergency1" once per pair still pending before the final steps.
    void EmergencyCheck();
    // After the final steps ran out: pairs still pending join the ignore set and raise "collisionfailure" (a
    // fixed/non-fixed pair instead puts the moving body back on its sweep start).
    void DetectCollisionFailures();
    // The penetration audit on request (bit 0) or with kZoneFlagContinuousAudit.
    void AuditPenetrations();
    // Adds the pair to the separation set unless it is there (kind: a cluster, or -1 for the whole bodies).
    void SeparatePair(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind);
    // The kind of a candidate's pair: the cluster of a fixed clustered body, else -1.
    i32 PairKind(const SPhCollisionCandidate& candidate);
    // The outermost compound of body's compound chain; kPhNullHandle when it has none.
    SPhItemHandle RootCompoundOf(const CPhBody* body);

    // Records one observed touch of bodies a and b (point, normal from a to b, relative velocity, weight, the
    // touching features) in their contact, made when missing; with b before a in the pool the pair is swapped
    // and the normal and velocity negated.
    void AddContactObservation(CPhBody* a, CPhBody* b, const CVector3& point, const CVector3& normal,
                               const CVector3& velocity, f32 weight, const SPhFeatureRef& featureA,
                               const SPhFeatureRef& featureB);
    // The end-of-frame contact pass: advances the frame stamp, observes the frame's contacts, then finishes.
    void ProcessContactEvents();
    // Advances the frame stamp (stampWords[1]); after 0xFFFFFFFF comes 1.
    void AdvanceFrameStamp();
    // Observes every particle-triangle and edge-edge record of the main narrow phase that carries response weight
    // (above 2^-23) through its statistics sums.
    void ObserveNarrowContacts();
    // Runs contact cooldowns down by the frame's elapsed microseconds; raises "collision"/"contact" for contacts
    // touched at the current stamp and "separated" (once) for the rest, which are disabled and, with no cooldown
    // left, removed.
    void FinishContactPass();

    // --- Sphere-effect stage (bodies of category 5, stepped in sub-steps after the main solve) ---
    // Whether sphere-effect body b may touch partner p (sub: p's cluster, 0xFFFF the whole body).
    bool CanPartner(const CPhBody* b, const CPhBody* p, u16 sub);
    // The stage: partners, colouring, then per sub-step the step, evaluation and projection of the pairs.
    void RunSphereEffects();
    // "ph|zone|sph_hulls": every sphere-effect body's swept bounds over the step, then the bodies that search
    // (first-word flag 0x1000) enter the kinematic grid with them.
    void PackedSphereEffectsSweptHulls();
    // "ph|zone|sph_dyns": moving bodies that meet sphere-effect bodies register with them.
    void PackedSphereEffectsDynamics();
    // The union of the bounds of the listed sphere-effect bodies in the kinematic grid, which bounds every
    // registration of that stage (every bound infinite when the stage's reach test is off or there is no grid).
    SPhDop18 KinematicContactReach() const;
    // Builds the frame's pairs in 64 colours and the overflow list and links each body's pairs in colour order.
    void PackedSphereEffectsIndSet();
    // Evaluates every pair's contacts of the current sub-step.
    void SphereEffectCollisions();
    // Projects the pairs three times through the pair graph, the overflow pairs after each time.
    void SphereEffectContactSolver();
    // Turns the pairs' contact sums of the frame into hit records for the contact pass.
    void RecordSphereEffectHits();
    // Observes every hit record of the frame as a contact and empties the list.
    void ObserveHitRecords();
    SPhSphereEffectStage sphereEffects;

    // Request flag bit 1: late sub-steps.
    static constexpr u64 kRequestLateSubSteps = 1ull << 1;
    // Body categories of the frame's lists: ordinary dynamic, early effect, soft effect.
    static constexpr u32 kActiveCategory = 4;
    static constexpr u32 kEarlyCategory = 6;
    static constexpr u32 kSoftCategory = 7;
    // Gravity and ambient velocity of the zone (units per second squared, units per second), zero at
    // construction; the world's are added.
    CVector3 gravity = {0.0f, 0.0f, 0.0f};
    CVector3 ambientVelocity = {0.0f, 0.0f, 0.0f};
    // Late sub-steps asked for with kRequestLateSubSteps (0: three).
    u64 lateSubStepCount = 0;
    // Late sub-steps run since construction and the number of the one that was told it is last (0: none).
    u64 lateSubStepsRun = 0;
    u64 lastLateSubStep = 0;
    // The graphics frame time in microseconds (0 without a renderer).
    u32 graphicsFrameUs = 0;
    // The frame's body lists (pool indices): active, early effect and soft effect bodies.
    CArray<u32> activeBodies{64};
    CArray<u32> earlyBodies{64};
    CArray<u32> softBodies{64};
    CArray<u32> sphereBodies{64};
    CArray<u32> hitBodies{64};
    CArray<u32> sphereDynamicsBodies{64};
    CArray<u32> hostAttachedBodies{64};
    CArray<u32> constrainedBodies{64};
    // Flag marks of listed bodies, one byte per place in a list, written by a walk that reads the bodies' flags
    // anyway for the walk right after it, which then leaves the bodies' flag lines unread: the regrid marks of the
    // early finalisation (active then sphere bodies: the body is voxelized and not an effect body), and the
    // search marks of the active bodies (kStateActiveSearch) from the swept-bounds walk before a collision pass,
    // valid while searchMarksFresh is set (the pass's run).
    CArray<u8> regridMarks{64};
    CArray<u8> searchMarks{64};
    bool searchMarksFresh = false;
    // Root compounds in motion and those advanced last; enabled force fields with flag 0x8 (A) and 0x20 (B).
    CArray<u32> compoundsInMotion{16};
    CArray<u32> compoundsLast{16};
    CArray<u32> fieldListA{16};
    CArray<u32> fieldListB{16};
    // The force-field pass records of the running solve, their hulls (same order), and the bodies whose hull lists
    // name them.
    CArray<SPhFieldPass> fieldPasses{16};
    CArray<SPhHull> fieldHulls{16};
    CArray<u32> fieldPassBodies{64};
    // Root compounds whose fixed members fields reached in the body advance (sized to the live compounds before
    // it), and the lock under which the advance's jobs append to it (PhSpinLock).
    CArray<u32> touchedCompounds{16};
    u32 compoundListLock = 0;
    // The zone's blasts, aged every frame.
    CArray<SPhFieldParams> blasts{16};
    // The collision pipelines, main and effect; null: no narrow phase yet (empty candidate lists).
    IPhCollisionPipeline* collisionPipelines[2] = {nullptr, nullptr};
    // The collision set of one iteration: pending pair references with their values, the selected wave with
    // the pending index of each, the dropped marks; the iteration word; the body claims (by pool index).
    CArray<u32> collisionPending{64};
    CArray<f32> collisionValues{64};
    CArray<u32> collisionSelected{64};
    CArray<u32> collisionSelectedIndex{64};
    CArray<u8> collisionDropped{64};
    // The selection's claims of each pending pair that needs something, gathered by the workers before the serial
    // pick: kClaimsPerPair records from index i * kClaimsPerPair and their count; whether they were (false: no
    // room, the pick reads each pair's claims itself).
    static constexpr u32 kClaimsPerPair = 6;
    CArray<SPhClaim*> collisionClaims{64};
    CArray<u8> collisionClaimCounts{64};
    bool collisionClaimsGathered = false;
    // True from an evaluation that gathered the claims of its values until the selection takes them: the selection
    // then gathers nothing itself. Any other change of the pending list or values clears it.
    bool collisionClaimsFresh = false;
    // With the gathered claims, the pending indices of the pairs that need something, by evaluation chunk: chunk
    // c's from index c * 64 in pending order, their count in collisionNeedingCounts[c]. The pick walks only these.
    CArray<u32> collisionNeeding{64};
    CArray<u8> collisionNeedingCounts{64};
    // The pick runs behind the evaluation: chunk c's gathered claims are ready once collisionChunkReady[c] is 1
    // (written with atomic_ref), and whichever thread holds collisionPickLock picks the ready chunks in chunk
    // order from collisionPickCursor on, against claims of collisionPickStamp. collisionPicked: the wave's pick
    // is done (the selection only drops and compacts).
    CArray<u8> collisionChunkReady{64};
    std::atomic<u32> collisionPickLock{0};
    u32 collisionPickCursor = 0;
    u32 collisionPickStamp = 0;
    bool collisionPicked = false;
    // The wave count at which each body (by pool index) was last moved by a resolution; the current wave count;
    // whether collisionValues hold the pending pairs' values of the current iteration's previous wave.
    CArray<u32> collisionMoved{64};
    u32 collisionWave = 0;
    bool collisionValuesKept = false;
    // True from a reset that filled collisionValues with +inf until the next evaluation takes them as they are.
    bool collisionValuesUnset = false;
    // 1 for each body (by pool index) that takes claims in the current iteration (see BodyClaim).
    CArray<u8> collisionClaimable{64};
    // The compaction's dropped entries before each evaluation chunk (a running sum over the chunks); the entries
    // it keeps and the workers' claims of its moves.
    CArray<u32> collisionDropBase{64};
    // The evaluation's and the resolutions' items sorted by their records' homes (see ListedHomedParallelFor).
    CArray<u32> collisionHomeLists{64};
    u64 collisionCompactKept = 0;
    u32 collisionCompactClaims = 0;
    // Per body (by pool index): its motion version and where its copied positions and sweep starts lie in
    // bodyMotionCopy (positions, then sweep starts); whether the versions describe the bodies as they are now.
    // Versions only grow (the marks outlive the collision set and are never dropped), so a stale version never
    // matches a later state. bodyMotionCount: the bodies the copies cover.
    // contact: what a contact's search reads of the body besides its particles, taken with the version
    // (kMotionParticleMode: PhIsParticleMode; kMotionTeleported: the previous-teleported state flag).
    struct SPhBodyMotionMark
    {
        static constexpr u32 kMotionParticleMode = 0x1;
        static constexpr u32 kMotionTeleported = 0x2;
        u32 version = 0;
        u32 offset = 0;
        u32 positions = 0;
        u32 starts = 0;
        u32 contact = 0;
    };
    CArray<SPhBodyMotionMark> bodyMotionMarks{64};
    CArray<CVector3> bodyMotionCopy{64};
    u32 bodyMotionCount = 0;
    bool bodyMotionCurrent = false;
    u32 iterationWord = 0;
    // The broad phase's eight switch words of the last pipeline run.
    u32 broadSwitches[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // Pipeline re-runs that found new candidates within one driver are not counted as steps; past this many the
    // driver stops re-running. Without this bound a solve whose every re-run turns up one more contact (bodies made
    // on one spot pushing each other into new neighbours) never ends. The stacks, piles and whole-frame scenes of the
    // tests need at most 2 such re-runs a solve; 64 leaves wide room for contacts that appear one by one and still
    // caps a solve at (relaxation + final steps + 64) x iterations per relaxation step closing iterations.
    static constexpr u32 kMaxUncountedReruns = 64;
    CArray<SPhClaim> bodyClaims{64};
    // Passes of the running driver, the current pass, and the failure detections run since construction.
    u64 currentPassCount = 0;
    u64 currentPassIndex = 0;
    // The per-pass body walks alternate their direction (PassWalksDescending); clear, every walk goes up its list.
    // The results are the same either way.
    bool alternateWalks = true;
    u64 failureDetections = 0;
    // Collision iterations and their waves of independent pairs run since construction.
    u64 collisionIterationsRun = 0;
    u64 collisionWavesRun = 0;
    // Constraint notifications handed to bodies since construction; those queued while the zone solves wait in
    // deferredList's items for the post-frame.
    u64 notificationsDelivered = 0;
    // Queues a constraint notification for the post-frame through the deferred list (any thread, no waiting).
    void QueueConstraintNotification(const SPhConstraintNotification& notification);
    // Hands a pin's notification to its first body and a kind-3 copy to its second; nothing when the pin or its
    // first body no longer resolves.
    void DeliverConstraintNotification(const SPhConstraintNotification& notification);

    // Pools, in the zone's order.
    CPhItemPool<CPhBody> bodies{128};
    // The bounds of each body (by slot) in one packed array, equal to the body's own bounds: box visits reject far
    // candidates here without reading the body records. A slot's copy spans all space until the body writes it.
    CArray<SPhDop18> bodyBoundsCopies{128};
    CPhItemPool<CPhCompound> compounds{128};
    CPhItemPool<CPhForceField> forceFields{128};
    CPhItemPool<CPhScript> scripts{128};
    CPhItemPool<CPhRegionEvent> regionEvents{128};
    CPhItemPool<CPhConstraintEvent> constraintEvents{128};
    CPhItemPool<CPhSkeleton> skeletons{128};
    CPhItemPool<CPhPinConstraint> pins{128};
    CPhItemPool<CPhDistanceConstraints> distanceConstraints{128};
    CPhItemPool<CPhShapeConstraints> shapeConstraints{128};
    CPhItemPool<CPhPressureConstraints> pressureConstraints{128};
    CPhItemPool<CPhContact> contacts{4096};

    // The finalize, constraint, effect and hit-detection counters of the step's jobs.
    std::atomic<u64> jobCounters[4] = {};
    // The zone's stack ("Current.PhysicsZoneStack") and its block, null before Init.
    CStackAllocator* stack = nullptr;
    void* stackBlock = nullptr;
    // Every allocation of the zone goes through it; null before Init and after Release.
    CAllocator* allocator = nullptr;
    // The page memories of the step: 4,080 and 8,160 pages of 4,096 bytes after Init. largeBlocks is the frame's
    // block pool: every start of a frame cuts it anew into 4,096-byte pages (and the broad phase's searches into
    // smaller ones), which advances its generation.
    CPageArena smallBlocks;
    CPageArena largeBlocks;
    f32 cellSize = 0.0f;
    f32 initParam2 = 0.0f;
    // Current and previous placement of the zone in the world.
    SPhZoneTransform transform;
    SPhZoneTransform transform2;
    // Empty at construction, unbounded after Init.
    CVector3 boundsMin = {kPhInfinity, kPhInfinity, kPhInfinity};
    CVector3 boundsMax = {-kPhInfinity, -kPhInfinity, -kPhInfinity};
    CVector4 unitValues[3] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}};
    // Main solve, early-effect, soft-effect and sphere-effect passes; relaxation and final steps; collision
    // iterations per pass and per relaxation step.
    u64 passCounts[8] = {6, 8, 3, 3, 4, 4, 2, 3};
    // The sub-steps of the zone's ordinary stepping (the main solve's passes).
    u64 NormalSubStepCount() const { return passCounts[0]; }
    CVector3 origin = {0.0f, 0.0f, 0.0f};
    f32 limitA = 20.0f;
    f32 limitB = 10.0f;
    u64 zoneFlags = kInitialZoneFlags;
    u64 requestFlags = kInitialRequestFlags;
    // Bucket heads of the contact index (kNoContact empty), 65,536 after Init.
    CArray<u16> contactIndex{1};
    CPhContactCache contactCache;
    // Items pushed from any thread while the zone solves (a pin's break events); made by Init, null before.
    CPhDeferredList* deferredList = nullptr;
    SPhMediumParams medium;
    CPhPairSet exceptionSet;
    CPhPairSet separationSet;
    CPhPairSet perStepSet;
    SPhZoneHashSet grids;
    f32 stepScale = 1.0f;
    u64 frameNumber = 7;
    // Counts the frames started: 1, 2, ..., kStepStampMax, then 1 again.
    static constexpr i32 kStepStampMax = 2147483646;
    i32 stepStamp = 0;
    // The zone's own lower step limit in microseconds; 0 = none.
    u64 fixedStepUs = 0;
    // The step as the start of the frame copied it from the world.
    f32 stepRatio = 1.0f;
    f32 elapsedRatio = 1.0f;
    f32 dt = 0.0f;
    // The step rate (1 / dt), the real frame step in microseconds, sub-step count and index of the body code.
    f32 stepRate = 0.0f;
    u64 elapsedMicroseconds = 0;
    u32 subStepCount = 1;
    u32 subStepIndex = 0;
    // Flags the body code reads (kBodyFlag...).
    u32 bodyFlags = 0;
    static constexpr u32 kBodyFlagFrozenSleepers = 0x4;
    static constexpr u32 kBodyFlagNoSleep = 0x10;
    static constexpr u32 kBodyFlagNoRestDetection = 0x400;
    static constexpr u32 kBodyFlagPlainSubSteps = 0x1000;
    static constexpr u32 kBodyFlagUnitInverseMass = 0x40000;
    static constexpr u32 kBodyFlagIgnoreDamping = 0x100;
    static constexpr u32 kBodyFlagNoTangentialDrag = 0x80;
    static constexpr u32 kBodyFlagFullTeleportCorrection = 0x200000;
    static constexpr u32 kBodyFlagDriveFreeBodies = 0x1000000;
    // Contacts: no friction (the bit of kBodyFlagNoTangentialDrag), every body in particle mode, no friction
    // removal.
    static constexpr u32 kBodyFlagFrictionless = 0x80;
    static constexpr u32 kBodyFlagAllParticleMode = 0x80000;
    static constexpr u32 kBodyFlagNoFrictionRemoval = 0x100000;
    // The frame's requested step in seconds (at most dt) and its rate; the rotation of the zone's own frame since
    // the last step and the zone's orientation.
    f32 elapsedSeconds = 0.0f;
    f32 elapsedRate = 0.0f;
    CMatrix33 frameDeltaRotation = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    CVector3 frameDeltaTranslation = {0.0f, 0.0f, 0.0f};
    // Stamp of the zone's script volumes; bodies copy it when they refresh theirs.
    u64 scriptStamp = 0;
    CVector4 frameOrientation = {0.0f, 0.0f, 0.0f, 1.0f};
    f32 requestDt = 0.0f;
    u64 stepUs = 0;
    u64 requestUs = 0;
    CVector3 viewerPosition = {0.0f, 0.0f, 0.0f};
    CArray<SPhZoneStatistics> statistics{0};
    u64 frameCounters[7] = {};
    u64 markers[8] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    SPhPipeline pipelineA;
    SPhPipeline pipelineB;
    // The solve's views of pipelineA (main) and pipelineB (effect), made by InitCollision on the zone allocator
    // so that they stay put when the zone record moves; collisionPipelines names them unless a caller installs
    // another.
    IPhCollisionPipeline* ownedPipelines[2] = {nullptr, nullptr};
    // The second is the frame stamp, the fourth the group mode.
    u32 stampWords[4] = {1, 0, 1, 0};
    SPhItemHandle trackedBody = kPhNullHandle;
    // Head and tail body index of each category list (index 0 unused), -1 when empty.
    u32 categoryHeads[9] = {kPhNoIndex, kPhNoIndex, kPhNoIndex, kPhNoIndex, kPhNoIndex,
                            kPhNoIndex, kPhNoIndex, kPhNoIndex, kPhNoIndex};
    u32 categoryTails[9] = {kPhNoIndex, kPhNoIndex, kPhNoIndex, kPhNoIndex, kPhNoIndex,
                            kPhNoIndex, kPhNoIndex, kPhNoIndex, kPhNoIndex};
    // The stamp of cell-grid builds and the point that cell-grid triangle coordinates are taken relative to.
    u32 cellGridStamp = 1;
    CVector3 referencePoint = {0.0f, 0.0f, 0.0f};
    // Bodies woken while the solver runs: movable (ordinary, skin-driven) and kinematic (with, without radius).
    CArray<u32> wakeLists[4] = {CArray<u32>{32}, CArray<u32>{32}, CArray<u32>{32}, CArray<u32>{32}};
    // The collision iteration of the solver loop (0 = the first).
    u64 collisionIteration = 0;
    // The stamp of the step's contacts (bit 31: the first collision iteration) written into the particles'
    // contact records, and the collision iterations of a pass.
    u32 collisionStepStamp = 1;
    u32 collisionIterationCount = 1;
    // Extra visited bits of the fixed clustered bodies (cluster count - 1 each).
    u64 clusterBits = 0;
    // The zone lock (owner thread id and depth).
    SPhZoneThreadLock threadLock;

private:
    void RaiseCollisionEvents(CPhContact* contact);
    void RaiseSeparatedEvents(const CPhContact* contact);
    void AccumulateContact(CPhBody* self, const CPhBody* other, const CVector3& point, const CVector3& normal,
                           const CVector3& velocity, f32 weight);
    void AdvanceBody(u32 index, u64 refreshStamp);
    void RelaxAndFinish(bool main);
    bool RerunPipeline(bool main, u32 a);
    bool RunPipelineWith(const u32* switches, u32 count);
    // Raises the zone's custom-constraint solver hook ("presol", "preext", "precol") with value, at once.
    static constexpr u32 kSolverHookPreSolve = 0;
    static constexpr u32 kSolverHookPreExternal = 1;
    static constexpr u32 kSolverHookPreCollision = 2;
    void RaiseSolverHook(u32 hook, f32 value);
    // Adds to the ignore set every candidate pair of which either body passes test, walking the candidates in
    // order. passes(body) answers what test(body) returns without its side effects: the workers look with it for
    // the runs of candidates that hold a passing body, and only those runs are walked.
    template <class TPasses, class TTest> void IgnoreCandidates(const TPasses& passes, const TTest& test);
    // The runs of candidates IgnoreCandidates walks (1: a candidate of the run has a passing body).
    CArray<u8> ignoreRunHits{64};
    u32 ClaimsOf(u32 pairRef, SPhClaim** out);
    SPhClaim* BodyClaim(u32 bodyIndex);
    void EvictSelected(u32 slot, u32 stamp);
    // The pick of pending pair i (one that needs something) against the claims of frame stamp stamp: selected when
    // its value beats every claim on its sides, evicting their holders.
    void PickPending(u64 i, u32 stamp);
    // Fills collisionClaims and collisionClaimCounts for the pending pairs, and the dropped marks of the pairs that
    // need nothing and collisionNeeding, on the workers.
    void GatherPendingClaims();
    // Sizes the gathered-claim lists to the pending pairs (collisionClaimsGathered: whether there was room).
    bool PrepareClaimLists();
    // GatherPendingClaims for the pending pairs of evaluation chunk chunk of n (values already in place).
    void GatherChunkClaims(u32 chunk, u32 n);
    // The picks of the needing pairs of gathered chunk chunk, in pending order.
    void PickChunk(u64 chunk, u32 stamp);
    // Picks the ready chunks from the pick cursor on while no other thread does (any thread, after its chunk).
    void PickReadyChunks();
    // The claims of pending pair i (gathered, or read into scratch) and their count.
    SPhClaim* const* PendingClaims(u64 i, SPhClaim** scratch, u32* count);
    void RunSolve(bool main);
    bool RunIterations(u64 count, bool firstMarking);
    u64 PendingCandidates() const;
    void DeliverPendingNotifications();
    template <class T> u32 CreateIn(CPhItemPool<T>* pool);
    static ErrCode NoGrids();
    void ReleaseMemory();
};
template <class TVisit>
ErrCode CPhZone::VisitBoxCellsMultiGrid(const SPhDop18& dop, const SFieldWalkSwitches& switches,
                                        TVisit&& visitCell) const
{
    const CPhSpatialHash* lattice =
        grids.grids[(zoneFlags & kZoneFlagKinematicPass) != 0 ? SPhZoneHashSet::kKinematic : SPhZoneHashSet::kDynamic];
    if (lattice == nullptr)
        return NoGrids();
    const bool use[3] = {switches.dynamic, switches.dynamic && switches.sleeping, switches.kinematic};
    const u32 slots[3] = {SPhZoneHashSet::kDynamic, SPhZoneHashSet::kSleeping, SPhZoneHashSet::kKinematic};
    return lattice->VisitBoxCells(dop,
                                  [&](const SPhGridCellKey& key)
                                  {
                                      for (u32 i = 0; i < 3; ++i)
                                      {
                                          const CPhSpatialHash* grid = grids.grids[slots[i]];
                                          if (!use[i] || grid == nullptr)
                                              continue;
                                          if (const SPhGridCell* cell = grid->FindCell(key))
                                              visitCell(*grid, *cell);
                                      }
                                      return true;
                                  });
}

template <class TEnds, class TVisit>
ErrCode CPhZone::VisitRayCellsMultiGrid(const CVector3& start, const CVector3& extent, u32 flags, TEnds&& visitEnds,
                                        TVisit&& visitCell) const
{
    const CPhSpatialHash* lattice = grids.grids[SPhZoneHashSet::kDynamic];
    if (lattice == nullptr)
        return NoGrids();
    const CVector3 end = start + extent;
    const CVector3& o = lattice->GetOrigin();
    const SPhGridCellKey last = {lattice->CellOf(end.x, o.x), lattice->CellOf(end.y, o.y), lattice->CellOf(end.z, o.z),
                                 -1};
    bool first = true;
    return lattice->VisitRayCells(
        start, extent,
        [&](const SPhGridCellKey& key)
        {
            const bool isEnd = key.x == last.x && key.y == last.y && key.z == last.z;
            if (first || isEnd)
            {
                const bool wasFirst = first;
                first = false;
                return visitEnds(key) || !wasFirst;
            }
            const u32 selected[4] = {(flags & 0x6u) != 0 ? SPhZoneHashSet::kStatic : SPhZoneHashSet::kGridCount,
                                     (flags & 0x1u) != 0 ? SPhZoneHashSet::kDynamic : SPhZoneHashSet::kGridCount,
                                     (flags & 0x1u) != 0 ? SPhZoneHashSet::kSleeping : SPhZoneHashSet::kGridCount,
                                     (flags & 0x8u) != 0 ? SPhZoneHashSet::kKinematic : SPhZoneHashSet::kGridCount};
            for (u32 slot : selected)
            {
                const CPhSpatialHash* grid = slot < SPhZoneHashSet::kGridCount ? grids.grids[slot] : nullptr;
                if (grid == nullptr)
                    continue;
                if (const SPhGridCell* cell = grid->FindCell(key))
                    visitCell(*grid, *cell);
            }
            return true;
        });
}

template <class TCell> ErrCode CPhZone::QueryBoxCells(const SPhDop18& dop, u32 categories, TCell&& visitCell) const
{
    static constexpr u32 kOrder[4][2] = {{kQueryStatic, SPhZoneHashSet::kStatic},
                                         {kQueryDynamic, SPhZoneHashSet::kDynamic},
                                         {kQuerySleeping, SPhZoneHashSet::kSleeping},
                                         {kQueryKinematic, SPhZoneHashSet::kKinematic}};
    const CPhSpatialHash* lattice = grids.grids[SPhZoneHashSet::kStatic];
    if (lattice == nullptr)
        return NoGrids();
    // The grids asked for that hold any cell, chosen once: an empty grid answers no cell, so a walk over the
    // query's cells only looks into these (when none is left the walk still checks the bounds, and stops at once).
    const CPhSpatialHash* walked[4];
    u32 count = 0;
    for (const auto& [bit, slot] : kOrder)
        if (const CPhSpatialHash* grid = grids.grids[slot];
            (categories & bit) != 0 && grid != nullptr && grid->GetCellCount() != 0)
            walked[count++] = grid;
    if (count == 0)
        return lattice->VisitBoxCells(dop, [](const SPhGridCellKey&) { return false; });
    return lattice->VisitBoxCells(dop,
                                  [&](const SPhGridCellKey& key)
                                  {
                                      for (u32 g = 0; g < count; ++g)
                                      {
                                          const CPhSpatialHash* grid = walked[g];
                                          const SPhGridCell* cell = grid->FindCell(key);
                                          if (cell != nullptr && cell->first != CPhSpatialHash::kNone)
                                              visitCell(key, *grid, *cell);
                                      }
                                      return true;
                                  });
}

template <class TChain> ErrCode CPhZone::QueryBoxChains(const SPhDop18& dop, u32 categories, TChain&& chain) const
{
    return QueryBoxCells(dop, categories,
                         [&](const SPhGridCellKey& key, const CPhSpatialHash& grid, const SPhGridCell& cell)
                         { chain(key, grid.GetLinks().Data(), cell.first); });
}

template <class TVisit> ErrCode CPhZone::QueryBoxCollect(const SPhDop18& dop, u32 categories, TVisit&& visit) const
{
    return QueryBoxChains(dop, categories,
                          [&](const SPhGridCellKey& key, const SPhGridLink* links, u32 first)
                          {
                              for (u32 l = first; l != CPhSpatialHash::kNone; l = links[l].next)
                                  visit(key, links[l].id, links[l].extra);
                          });
}

// The share of the step the frame asks for: min(frameDt / dt, 1) (1 when no step is set).
inline f32 PhFrameFraction(const CPhZone& zone)
{
    if (!(zone.dt > 0.0f) || !(zone.requestDt > 0.0f))
        return 1.0f;
    const f32 f = zone.requestDt / zone.dt;
    return f < 1.0f ? f : 1.0f;
}
} // namespace NZyrEngine
