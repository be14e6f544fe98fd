#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "physics/item_descriptors.h"
#include "physics/medium_params.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
// One child of a compound: a body or a child compound, with its break limits.
struct SPhCompoundChild
{
    // Damage of a free or released entry.
    static constexpr f32 kReleased = -1.0f;
    // Flag bits: on release the body becomes kinematic; on release it becomes fixed.
    static constexpr u32 kFlagReleaseKinematic = 1u << 0;
    static constexpr u32 kFlagReleaseFixed = 1u << 1;

    SPhItemHandle item = kPhNullHandle;
    f32 level = 0.0f;
    f32 strength = 0.0f;
    f32 damageThreshold = 0.0f;
    f32 damageLimit = 1.0f;
    f32 damage = 0.0f;
    u32 stamp = 0;
    u16 group = 0xFFFF;
    u16 fragmentIndex = 0xFFFF;
    CVector3 offset = {0.0f, 0.0f, 0.0f};
    f32 impulse = 0.0f;
    f32 mass = 0.0f;
    u32 flags = 0;
    u32 reserved = 0;

    bool IsLive() const { return damage != kReleased; }
};

// The running state of one weld: its priority this step, its damage (kBroken once broken), the correction
// distance and count of the step, and its break limits (the largest of its member children's).
struct SPhCompoundWeldState
{
    static constexpr f32 kBroken = -1.0f;

    f32 priority = 0.0f;
    f32 damage = 0.0f;
    f32 correctionSum = 0.0f;
    f32 correctionCount = 0.0f;
    f32 strength = 0.0f;
    f32 damageThreshold = 0.0f;
    f32 damageLimit = 1.0f;

    bool IsBroken() const { return damage == kBroken; }
};
static_assert(sizeof(SPhCompoundWeldState) == 28);

// A link between two children that touched at set-up (child slots a < b). brokenStamp is 0 while the link holds,
// else the zone's stamp counter when it broke; broken links stay listed until a fracture moves or drops them.
struct SPhCompoundConnection
{
    u16 a = 0;
    u16 b = 0;
    u32 brokenStamp = 0;

    bool IsIntact() const { return brokenStamp == 0; }
};
static_assert(sizeof(SPhCompoundConnection) == 8);

// A group of bodies and child compounds that move, sleep and break together.
// The set-up fills its child slots (ResetChildren, SetRootBody, SetChild,
// SetWelds, FinishSetup); a compound with a root body lets that body stand for
// the whole while it is intact and keeps its other children disabled. Child
// chains come from validated data or from fracture and are acyclic; GetRoot
// still stops after as many steps as the pool has slots.
//
// Damage (compound_damage.cpp): children gather damage from the motion they
// are forced into and are released at their limit (with every child of a
// lower level); a depleted compound dissolves and an empty one is removed.
// Break-up (compound_fracture.cpp): children that touched at set-up are
// linked; when links break, the connected groups split off into new compounds.
// Creating a compound moves every compound record, so the passes that can
// fracture find their records again by handle.
struct CPhCompound : CPhItem
{
    // Flag bits: removed once empty (set initially and by a reset); welded; dynamic; kinematic; asleep; children
    // being set up; membership changed this frame.
    static constexpr u32 kFlagRemoveIfEmpty = 0x1;
    // When removed because it became empty, the body named by the header's parent handle is destroyed too.
    static constexpr u32 kFlagDestroyParentBody = 0x2;
    // On reset or destruction every child entry's item is destroyed, released entries included (otherwise only
    // the live ones).
    static constexpr u32 kFlagDestroyAllChildren = 0x4;
    static constexpr u32 kFlagWelded = 0x8;
    static constexpr u32 kFlagDynamic = 0x10;
    static constexpr u32 kFlagKinematic = 0x20;
    static constexpr u32 kFlagFragmentsKinematic = 0x40;
    static constexpr u32 kFlagAsleep = 0x80;
    static constexpr u32 kFlagSettingUp = 0x100;
    static constexpr u32 kFlagMembershipChanged = 0x200;
    static constexpr u32 kFlagRestValid = 0x400;
    static constexpr u32 kFlagWeldPrioritiesValid = 0x800;
    // Holds a kinematic child body without, or with a positive, particle radius (the latter places particles
    // exactly in the drive).
    static constexpr u32 kFlagKinematicChild = 0x1000;
    static constexpr u32 kFlagKinematicSphereChild = 0x2000;
    // The names the zone's compound pass uses: in motion (dynamic), advanced after the others (kinematic), resting
    // (asleep).
    static constexpr u32 kFlagInMotion = kFlagDynamic;
    static constexpr u32 kFlagAdvanceLast = kFlagKinematic;
    static constexpr u32 kFlagResting = kFlagAsleep;
    // The bits a reset clears.
    static constexpr u32 kResetMask = 0x3FFE;

    CPhCompound() { InitHeader(kPhKindCompound); }
    // Destruction by the pool: Reset, then the arrays' storage given back.
    void Release();

    CSymbol64 tag;
    SPhItemHandle root = kPhNullHandle;
    u32 slot = kPhNoIndex;
    f32 strength = 1.0f;
    i32 level = -1;
    f32 scale = 1.0f;
    SPhItemHandle parentCompound = kPhNullHandle;
    u32 compoundFlags = kFlagRemoveIfEmpty;
    f32 damageScale = 1.0f;
    // The last impulse a member body passed on (unscaled), and the share it sent.
    CVector3 lastImpulse = {0.0f, 0.0f, 0.0f};
    CVector3 pendingImpulse = {0.0f, 0.0f, 0.0f};

    CSymbol64 material;
    u64 userValue = 0;
    u16 parentSlot = 0xFFFF;
    f32 stiffness = 1.0f;
    u32 descriptorWord = kPhNoIndex;
    f32 breakThreshold = 1.0f;
    f32 minLiveFraction = 0.0f;
    CArray<SPhCompoundChild> children{1};
    CArray<SPhCompoundWeldMember> weldMembers{1};
    CArray<SPhCompoundWeld> welds{1};
    CArray<SPhCompoundWeldState> weldStates{1};
    CArray<SPhCompoundConnection> connections{128};
    // The largest compound value of the live simulated child bodies, through child compounds (FinishSetup).
    u32 bodyValueMax = 0;
    // The priority level that shapes the pose (GetTopPriority, kept by UpdatePose).
    f32 topPriority = -kPhInfinity;
    SPhItemHandle rootBody = kPhNullHandle;
    i64 rootSlot = -1;
    // The rigid pose: the rest centre of the children, the current centre and rotation.
    CVector3 restCentre = {0.0f, 0.0f, 0.0f};
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    CVector4 orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    // The zone frame stamp at which force fields last reached the compound's fixed members, and the spin lock
    // (PhSpinLock) under which they add to the member records.
    u32 fieldStamp = 0;
    u32 fieldLock = 0;
    f64 eigenBasis[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    // Reset, then n default child entries; marks the compound as being set up.
    void ResetChildren(u64 n);
    // Names the root body that stands for the compound.
    void SetRootBody(const SPhItemHandle& body);
    // Fills child slot with entry and links the child to the compound (a body's compound handle and slot, a
    // compound's parent handle and slot). With a root body every other child starts disabled; the root body's
    // slot becomes rootSlot. Nothing for a slot out of range or a child that does not resolve.
    void SetChild(u64 childSlot, const SPhCompoundChild& entry);
    // Takes copies of the weld members and welds, gives each weld a fresh state and switches to welded mode.
    void SetWelds(const CArray<SPhCompoundWeldMember>& members, const CArray<SPhCompoundWeld>& weldList);
    // Ends the set-up (clears the set-up and asleep bits).
    void FinishSetup();
    // Unlinks every child, empties the arrays, forgets the root body and parent; flags back to (flags & ~0x3FFE) | 1;
    // then destroys the children's items in the zone (every entry's with kFlagDestroyAllChildren, else the live
    // ones'). Children already gone (as in the zone's teardown) are skipped by their serials.
    void Reset();
    // Welded mode. InitWelds: every weld's state at priority -inf, no damage, the largest break limits of its
    // member children. UpdateWeldPriorities (once a step, kFlagWeldPrioritiesValid): an unbroken weld's priority
    // is the largest priority of its simulated member bodies (-inf with none) and its sums are cleared.
    // SolveWelds: every unbroken weld with a priority moves its member particles onto their mass-weighted mean
    // (members below the weld's priority do not pull), adding up the distances moved; a member that no longer
    // resolves, is released or names no particle breaks the weld. A weld whose member range lies outside the
    // member list is broken from the start.
    void InitWelds();
    void UpdateWeldPriorities();
    void SolveWelds();
    // The frame of an unbroken weld: its rest frame times the sum of the members' particle frames (translation
    // averaged). False, out untouched, for a broken weld or one with a member that does not resolve or is not
    // simulated.
    bool GetWeldFrame(u64 weld, CMatrix34* out) const;
    // The outermost compound of the chain above this one.
    CPhCompound* GetRoot();
    // Modes, set on the root compound of the tree (on this one unless fromRoot) and applied to every live child:
    // dynamic and fixed are ignored in kinematic mode; fixed bodies are woken; kinematic mode records which kind
    // of kinematic body the tree holds (kFlagKinematicChild, kFlagKinematicSphereChild).
    void SetDynamicMode(bool fromRoot);
    void SetKinematicMode(bool fromRoot);
    void SetFixedMode(bool fromRoot);
    // True when child slot holds a live kinematic body (recursively for a child compound).
    bool HasKinematicBody(u64 childSlot) const;
    // The set-up's first pose: with a root body on a root compound every other child is disabled; the rest layout
    // is taken from the children's current placement (offsets in the frame of the first body), then UpdatePose.
    void PreparePose();
    // The rigid pose at the top priority level (topPriority, kept here): the root body's centre and orientation,
    // or the mass-weighted centre of the bodies that shape it (at or above the level, or fixed; fixed bodies weigh
    // their mass before fixing) and the rotation that best carries their rest shapes onto their particles. No
    // pose at level -inf; a zero mass keeps the previous centre. The rest layout (kFlagRestValid) is taken again
    // from the current placement after a change of membership or of the level.
    void UpdatePose();
    // One drive step of dt seconds: every particle of every simulated child body (the root body alone when there
    // is one) moves towards its rigid target by blend = 1 for stiffness >= 1, else 1 - (1 - stiffness)^dt.
    void Step(f32 dt);
    // True (and the asleep bit set) when every simulated child body rests, recursively; otherwise the bit is
    // cleared and WakeAll wakes the whole tree.
    bool UpdateSleep();
    // Clears the asleep bit through the tree and wakes every simulated body.
    void WakeAll();
    // Spreads impulse J at point as one rigid whole over a group: for a body of this compound's tree, the child
    // of this compound that holds it and the children linked to that child; for the empty handle, every child.
    // Nothing for a body outside the tree or when the group's mass or inertia is degenerate.
    void DistributeImpulse(const CVector3& point, const CVector3& J, const SPhItemHandle& body);
    // The priority level that defines the pose: the root body's compound priority, else the largest over live
    // children of +inf for a fixed body, a simulated body's compound priority or a child compound's own top
    // priority; -inf when nothing counts.
    f32 GetTopPriority() const;
    // Walks up from this compound: every asleep compound wakes its simulated bodies and asleep child compounds.
    void WakeChain();

    // --- Damage, release and break-up ---
    // Per live entry: impulse = sum over the particles of a simulated body with kCompoundStrainTotals of
    // 0.5 x (mass / particles) x |previous velocity - velocity| (mass x units per second), mass = its mass; a
    // child compound's entry sums its own live entries (updated first). ClearChildTotals zeroes them, recursively.
    void UpdateChildTotals();
    void ClearChildTotals();
    // Damage of a step of dt seconds: stress = (impulse / mass) / (dt x strength); stress at or above
    // damageThreshold adds (stress - threshold) x dt / (1 - threshold) and raises "strain". A NaN increase counts
    // as 0 and an infinite one sets damage to exactly damageLimit. Then every live entry at its limit, and every
    // one whose level is below the highest level among those, is released (bodies with ReleaseBody, compounds
    // with ReleaseCompound, overlap check on). With recomputeTotals the totals are taken first.
    void UpdateDamage(f32 dt, bool recomputeTotals);
    // The welded counterpart: advances the zone's stamp counter, grows the damage of every unbroken weld with
    // corrections by its mean correction distance, breaks welds at their limit, stamps the member children of the
    // welds that hold, and releases every live child no weld holds (or below the highest level among those).
    void UpdateWeldDamage(f32 dt);
    // Unlinks child slot: damage -1, compound dirty, the child's compound link (and a parent handle naming this
    // compound) cleared. Unless silent the child takes its release mode (a body: kinematic in kinematic mode or
    // with kFlagReleaseKinematic, else fixed with kFlagReleaseFixed, else dynamic; a compound likewise, then its
    // chain is woken).
    void DetachChild(u64 childSlot, bool silent);
    // Releases a live body entry: enables the body, raises "detached", detaches it and empties rootBody. Releasing
    // the root body re-places every other child from the root's rigid transform and motion and destroys the root
    // body; a body with kCompoundDestroyOnRelease is destroyed; otherwise with overlapCheck a touching released
    // body has its sweep reset.
    void ReleaseBody(u64 childSlot, bool overlapCheck);
    // Releases a live compound entry: enabled, "detached", detached; with overlapCheck its touching bodies have
    // their sweeps reset.
    void ReleaseCompound(u64 childSlot, bool overlapCheck);
    // Releases the first live body entry whose body sits in pool slot bodyIndex; its child slot, or -1 for none.
    i64 ReleaseBodyById(u32 bodyIndex, bool overlapCheck);
    // Links every pair of live children that lie within distance (units) of each other (set-up; nothing for a
    // compound with a root body or in welded mode). Near: widened 18-DOP bounds overlap, then particle-particle
    // (two sphere bodies), particle-triangle, edge-edge (no sphere body) or sphere particle-edge distances below
    // the distance (grown by the particle radius of each sphere body); child compounds through their children.
    void BuildConnections(f32 distance);
    // Breaks every intact connection whose end is released or gone, or whose ends' damage ratios sum to at least
    // breakThreshold (stamp = the zone's stamp counter); raises "connectionbroken" at the midpoint of the two ends'
    // support points for those whose ends both resolve. True when any broke.
    bool BreakConnections();
    // Breaks connections, then splits the live children into connected groups: with more than one, each group
    // without an unbreakable child is released (one child) or fractured into a new compound. May create
    // compounds, which moves every compound record: callers find their records again by handle (this one too).
    void SplitBroken();
    // Moves the children of component (child slots, in order) into a new compound, with the connections between
    // them, and raises "fractured". Returns the new compound's handle (null handle when none could be created).
    // The new record moves every compound record: compound is found again by its handle.
    static SPhItemHandle Fracture(const SPhItemHandle& compound, const CArray<u16>& component);
    // The dirty pass: clears the dirty bit, splits, stops the fixed bodies of a compound in fixed mode, and
    // dissolves the compound (every live entry released, entry count 0, "alldetached") when its live share is
    // below minLiveFraction or its root entry was released. May create compounds (see SplitBroken).
    void ProcessChanges();
    // With kFlagRemoveIfEmpty and no live resolving child: destroys this compound (with kFlagDestroyParentBody
    // the body its parent handle names first). True when it was destroyed.
    bool RemoveIfEmpty();
    // FinishSetup's bodyValueMax.
    u32 ComputeBodyValueMax() const;
};
} // namespace NZyrEngine
