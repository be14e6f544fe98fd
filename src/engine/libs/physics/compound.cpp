/*
 * Holds groups of bodies and nested compounds together as one shape. Set-up runs in order:
 * ResetChildren makes blank slots, SetRootBody names an optional leading body, SetChild fills the
 * slots, SetWelds may add welds, FinishSetup closes it, and PreparePose takes the present
 * placement as the rest layout. After that, Step either solves the welds or fits one centre and
 * orientation to the leading bodies and pulls particles towards that pose. Mode changes, impulses
 * and sleep also act on the whole group, and walks through nested compounds carry a depth or step
 * limit.
 */
#include "physics/compound.h"

#include "physics/compound_visit.h"

#include "numerics/matrix.h"
#include "numerics/shape_match.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
using namespace NPhCompound;

namespace
{
CVector3 Rotate(const CVector4& q, const CVector3& v)
{
    CVector3 r;
    QuatRotateVector(&r, v, q);
    return r;
}

// A root body decides alone; otherwise the result is the highest value among live children, nested
// compounds included. A fixed body counts as plus infinity and an unsimulated one as minus
// infinity: priorities 2 and 5 give 5, and adding a fixed body gives infinity. Minus infinity as
// the result means that nothing can shape the pose.
f32 TopPriorityOf(const CPhCompound& compound, u32 depth)
{
    if (const CPhBody* root = PhGetBody(compound.rootBody))
        return root->compoundPriority;
    f32 top = -kPhInfinity;
    // Ends the descent if compounds nest too deep or in a ring; minus infinity can't win the
    // caller's maximum.
    if (depth > kMaxDepth)
        return top;
    for (const SPhCompoundChild& child : compound.children)
    {
        if (!child.IsLive())
            continue;
        f32 p = -kPhInfinity;
        if (const CPhBody* body = ChildBody(child))
            p = body->IsFixed() ? kPhInfinity : (body->IsSimulated() ? body->compoundPriority : -kPhInfinity);
        else if (const CPhCompound* sub = ChildCompound(child))
            p = sub != &compound ? TopPriorityOf(*sub, depth + 1) : -kPhInfinity;
        top = p > top ? p : top;
    }
    return top;
}

// Calls visit(body, entry) for the bodies that shape a pose at priority level top: bodies at or above it and
// fixed bodies, through child compounds whose own top priority reaches it.
template <class TVisit> void ForEachPoseBody(CPhCompound& compound, f32 top, TVisit&& visit)
{
    // One fixed body raises top to plus infinity, so simulated bodies of finite priority then drop
    // out and the fixed ones alone shape the pose. With top at 5, a nested compound whose own top
    // is 3 is skipped whole.
    ForEachBodyIf(
        compound,
        [top](const CPhBody& body) { return body.IsFixed() || (body.IsSimulated() && body.compoundPriority >= top); },
        [top](CPhCompound& sub, u32 depth) { return TopPriorityOf(sub, depth) >= top; }, visit);
}
} // namespace

f32 CPhCompound::GetTopPriority() const
{
    return TopPriorityOf(*this, 0);
}

// Reset must come first, because it needs the child list to cut back links and to find the items
// to destroy. Free then gives up the storage.
void CPhCompound::Release()
{
    Reset();
    children.Free();
    weldMembers.Free();
    welds.Free();
    weldStates.Free();
    connections.Free();
}

void CPhCompound::Reset()
{
    // The items to destroy are taken first and destroyed once this record is consistent again: destroying a
    // child may reach back into its compound.
    CArray<SPhItemHandle> doomed{8};
    const bool all = (compoundFlags & kFlagDestroyAllChildren) != 0;
    for (SPhCompoundChild& child : children)
    {
        // With the destroy-all flag, entries that aren't live go too, provided they name an item;
        // without it only live entries are destroyed.
        if (child.item.index != kPhNoIndex && (all || child.IsLive()))
            doomed.Add(child.item);
        if (CPhBody* body = PhGetBody(child.item))
        {
            // The back link is cut only if it still names this compound, so a child that has since
            // joined another one keeps its new link.
            if (body->compound.IsSameItem(self))
            {
                body->compound = kPhNullHandle;
                body->compoundSlot = 0xFFFF;
            }
        }
        else if (CPhCompound* sub = PhGetCompound(child.item))
        {
            if (sub->parentCompound.IsSameItem(self))
            {
                sub->parentCompound = kPhNullHandle;
                sub->parentSlot = 0xFFFF;
            }
        }
    }
    children.Clear();
    weldMembers.Clear();
    welds.Clear();
    weldStates.Clear();
    connections.Clear();
    minLiveFraction = 0.0f;
    stiffness = 1.0f;
    parentCompound.index = kPhNoIndex;
    parentSlot = 0xFFFF;
    rootBody = kPhNullHandle;
    rootSlot = -1;
    restCentre = centre = {0.0f, 0.0f, 0.0f};
    orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    // The remove-if-empty flag is added after the mask, so it is set after every reset; bits
    // outside kResetMask survive.
    compoundFlags = (compoundFlags & ~kResetMask) | kFlagRemoveIfEmpty;
    CPhZone* zone = GetZone();
    if (zone == nullptr)
        return;
    for (const SPhItemHandle& item : doomed)
    {
        // Each handle is looked up again here, since removing one item may already have removed a
        // later one in the list. One that no longer resolves is skipped.
        if (PhGetBody(item) != nullptr)
            zone->RemoveItem(EPhItemKind::Body, item.index);
        else if (PhGetCompound(item) != nullptr)
            zone->RemoveItem(EPhItemKind::Compound, item.index);
    }
}

void CPhCompound::ResetChildren(u64 n)
{
    Reset();
    const SPhCompoundChild fresh;
    if (n != 0)
        (void)children.AppendCopies(&fresh, n);
    // Set after Reset, which rewrites the flags and might otherwise drop it. It stays until
    // FinishSetup.
    compoundFlags |= kFlagSettingUp;
}

// Stores the handle only. Call it after ResetChildren, which clears it, and before SetChild, which
// compares each entry with it to find rootSlot. With the slot left at -1, Step finds the root but
// drives nothing.
void CPhCompound::SetRootBody(const SPhItemHandle& body)
{
    rootBody = body;
}

// Links both ways: the child learns this compound and its slot, then the entry is stored. A slot
// out of range, or a handle that is neither a body nor a compound, changes nothing. Slots are kept
// in 16 bits with 0xFFFF for none, so they must stay below 65535.
void CPhCompound::SetChild(u64 childSlot, const SPhCompoundChild& entry)
{
    if (childSlot >= children.Count())
        return;
    const bool isRoot = rootBody.index != kPhNoIndex && entry.item.IsSameItem(rootBody);
    if (CPhBody* body = PhGetBody(entry.item))
    {
        body->compound = self;
        body->compoundSlot = static_cast<u16>(childSlot);
        if (isRoot)
            rootSlot = static_cast<i64>(childSlot);
        else if (rootBody.index != kPhNoIndex)
            body->SetEnabledFlag(false);
    }
    else if (CPhCompound* sub = PhGetCompound(entry.item))
    {
        sub->parentCompound = self;
        sub->parentSlot = static_cast<u16>(childSlot);
        if (rootBody.index != kPhNoIndex)
            sub->SetEnabledFlag(false);
    }
    else
        return;
    children[childSlot] = entry;
}

void CPhCompound::SetWelds(const CArray<SPhCompoundWeldMember>& members, const CArray<SPhCompoundWeld>& weldList)
{
    weldMembers.Clear();
    welds.Clear();
    for (const SPhCompoundWeldMember& m : members)
        weldMembers.Add(m);
    for (const SPhCompoundWeld& w : weldList)
        welds.Add(w);
    // States run parallel to welds, one fresh state per weld, so replacing the welds discards all
    // earlier weld progress.
    weldStates.Clear();
    const SPhCompoundWeldState fresh;
    if (!welds.IsEmpty())
        (void)weldStates.AppendCopies(&fresh, welds.Count());
    // From here on PreparePose and Step take the weld path and no longer fit a pose.
    compoundFlags |= kFlagWelded;
}

void CPhCompound::FinishSetup()
{
    compoundFlags &= ~(kFlagSettingUp | kFlagAsleep);
    bodyValueMax = ComputeBodyValueMax();
}

CPhCompound* CPhCompound::GetRoot()
{
    CPhCompound* at = this;
    const CPhZone* zone = GetZone();
    // A chain without a ring can't have more links than the zone has compounds in use, so this
    // bound ends a ring of parents without cutting a proper chain short.
    const u32 limit = zone != nullptr ? zone->compounds.GetUsedCount() : 0;
    for (u32 steps = 0; steps <= limit; ++steps)
    {
        CPhCompound* up = PhGetCompound(at->parentCompound);
        if (up == nullptr || up == this)
            return at;
        at = up;
    }
    return at;
}

namespace
{
// The modes map to two flags: Dynamic sets the dynamic bit alone, Kinematic sets both the dynamic
// and kinematic bits, and Fixed clears both. The kinematic-child bits are cleared in each mode and
// set again from what the walk finds.
enum class ECompoundMode
{
    Dynamic,
    Kinematic,
    Fixed
};

// Applies mode to compound's flags and every live child, recursively; returns the kinematic-child bits found.
u32 ApplyMode(CPhCompound& compound, ECompoundMode mode, u32 depth)
{
    u32 found = 0;
    switch (mode)
    {
    case ECompoundMode::Dynamic:
        compound.compoundFlags =
            (compound.compoundFlags & ~(CPhCompound::kFlagKinematicChild | CPhCompound::kFlagKinematicSphereChild |
                                        CPhCompound::kFlagKinematic)) |
            CPhCompound::kFlagDynamic;
        break;
    case ECompoundMode::Kinematic:
        compound.compoundFlags =
            (compound.compoundFlags & ~(CPhCompound::kFlagKinematicChild | CPhCompound::kFlagKinematicSphereChild)) |
            CPhCompound::kFlagDynamic | CPhCompound::kFlagKinematic;
        break;
    case ECompoundMode::Fixed:
        compound.compoundFlags &= ~(CPhCompound::kFlagKinematicChild | CPhCompound::kFlagKinematicSphereChild |
                                    CPhCompound::kFlagKinematic | CPhCompound::kFlagDynamic);
        break;
    }
    // Tested after the switch, so a compound at the depth limit still gets its own flags, but its
    // children are left alone.
    if (depth > 64)
        return 0;
    for (SPhCompoundChild& child : compound.children)
    {
        if (!child.IsLive())
            continue;
        if (CPhBody* body = PhGetBody(child.item))
        {
            if (mode == ECompoundMode::Dynamic)
                body->ConvertToDynamic();
            else if (mode == ECompoundMode::Fixed)
                body->ConvertToFixed();
            else
            {
                body->ConvertToKinematic();
                found |= body->IsKinematicWithRadius() ? CPhCompound::kFlagKinematicSphereChild
                                                       : CPhCompound::kFlagKinematicChild;
            }
        }
        else if (CPhCompound* sub = PhGetCompound(child.item))
            found |= ApplyMode(*sub, mode, depth + 1);
    }
    // The bits found below are also returned, so a kinematic body two levels down marks each
    // compound on the way up to the starting one. Step reads the sphere bit on its own compound
    // only and relies on this.
    compound.compoundFlags |= found;
    return found;
}

// The compound a mode is set on: the tree's root when asked, else compound itself.
CPhCompound& ModeTarget(CPhCompound& compound, bool fromRoot)
{
    CPhCompound* root = fromRoot ? compound.GetRoot() : nullptr;
    return root != nullptr ? *root : compound;
}
} // namespace

void CPhCompound::SetDynamicMode(bool fromRoot)
{
    CPhCompound& target = ModeTarget(*this, fromRoot);
    // Only the target's own kinematic flag blocks the change. Once the walk starts, nested
    // compounds are converted whatever their flags say.
    if ((target.compoundFlags & kFlagKinematic) == 0)
        ApplyMode(target, ECompoundMode::Dynamic, 0);
}

// Unlike the other two setters, this one doesn't test the present mode. While the flag it sets
// remains, SetDynamicMode and SetFixedMode leave the same target as it is.
void CPhCompound::SetKinematicMode(bool fromRoot)
{
    ApplyMode(ModeTarget(*this, fromRoot), ECompoundMode::Kinematic, 0);
}

void CPhCompound::SetFixedMode(bool fromRoot)
{
    CPhCompound& target = ModeTarget(*this, fromRoot);
    if ((target.compoundFlags & kFlagKinematic) == 0)
        ApplyMode(target, ECompoundMode::Fixed, 0);
}

bool CPhCompound::HasKinematicBody(u64 childSlot) const
{
    if (childSlot >= children.Count() || !children[childSlot].IsLive())
        return false;
    if (const CPhBody* body = PhGetBody(children[childSlot].item))
        return body->IsKinematic();
    // A nested compound counts as kinematic if a single body anywhere below it is; an empty one
    // gives false.
    if (const CPhCompound* sub = PhGetCompound(children[childSlot].item))
        for (u64 i = 0; i < sub->children.Count(); ++i)
            if (sub->HasKinematicBody(i))
                return true;
    return false;
}
void CPhCompound::PreparePose()
{
    if ((compoundFlags & kFlagWelded) != 0)
    {
        InitWelds();
        return;
    }
    // Only a compound without a parent switches off the children beside its root body here.
    if (rootSlot >= 0 && PhGetCompound(parentCompound) == nullptr)
        for (u64 i = 0; i < children.Count(); ++i)
            if (static_cast<i64>(i) != rootSlot)
                if (CPhItem* item = PhGetItem(children[i].item))
                    item->SetEnabledFlag(false);
    // Forces UpdatePose to take the present placement as the rest layout, even if the top priority
    // hasn't changed.
    compoundFlags &= ~kFlagRestValid;
    UpdatePose();
}

void CPhCompound::UpdatePose()
{
    // Another leading priority level means other bodies shape the pose: the rest layout is taken again.
    const f32 previousTop = topPriority;
    topPriority = GetTopPriority();
    if (topPriority != previousTop)
        compoundFlags &= ~kFlagRestValid;
    // With a root body the group's pose is simply the root's own fit, so no child offsets are
    // computed and the rest layout counts as valid at once.
    if (CPhBody* root = PhGetBody(rootBody))
    {
        compoundFlags |= kFlagRestValid;
        if (topPriority == -kPhInfinity)
            return;
        root->UpdateCentre();
        root->FitOrientation();
        centre = root->centre;
        orientation = root->orientation;
        return;
    }
    if (topPriority == -kPhInfinity)
        return;
    const f32 top = topPriority;
    CVector3 weighted = {0.0f, 0.0f, 0.0f};
    f32 mass = 0.0f;
    // First pass: the mass-weighted centre. Masses 1 at x = 0 and 3 at x = 4 give 12 / 4 = 3.
    ForEachPoseBody(*this, top,
                    [&](CPhBody& body, SPhCompoundChild&)
                    {
                        body.UpdateCentre();
                        weighted = weighted + body.centre * BodyMass(body);
                        mass += BodyMass(body);
                    });
    // Written as a negation so that a NaN mass fails too. The previous centre and orientation then
    // stay in force.
    if (!(mass > kTiny) || !std::isfinite(mass))
        return;
    const CVector3 current = weighted * (1.0f / mass);
    if ((compoundFlags & kFlagRestValid) == 0)
    {
        // The rest layout is the placement at set-up, in the frame of the first body; every live body gets its
        // offset, whatever its priority.
        bool first = true;
        ForEachBody(*this,
                    [&](CPhBody& body, SPhCompoundChild& entry)
                    {
                        body.UpdateCentre();
                        if (first)
                            orientation = body.orientation;
                        first = false;
                        // Turned back into the rest frame, so that Step's rotation plus centre
                        // returns the body to its place: with no rotation, centre 3 and body at 4,
                        // the offset is 1 and 3 + 1 gives 4 again.
                        entry.offset = Rotate(QuatConjugate(orientation), body.centre - current);
                    });
        restCentre = current;
        compoundFlags |= kFlagRestValid;
    }
    centre = current;
    // Covariance between the rest vectors (rest shape plus the child's offset) and the current ones.
    CMatrix34 covariance = {};
    // Second pass: it needs the centre and the offsets settled above, so it can't be joined with
    // the first.
    ForEachPoseBody(*this, top,
                [&](CPhBody& body, SPhCompoundChild& entry)
                {
                    const SPhVec3Span rest = body.ActiveFittingRest();
                    // The smaller of the two counts, so neither the rest shape nor the positions
                    // are read past their end.
                    const u64 n = rest.count < body.positions.iused ? rest.count : body.positions.iused;
                    for (u64 i = 0; i < n; ++i)
                    {
                        const CVector3 a = rest.At(i) + entry.offset;
                        const CVector3 b = body.positions[i] - centre;
                        const f32 w = BodyMass(body);
                        const f32 ai[3] = {a.x, a.y, a.z};
                        for (u32 r = 0; r < 3; ++r)
                        {
                            // Rows follow the rest vector's axes and columns the current one's;
                            // entries 9 to 11 hold the summed cross products of rest and current
                            // vectors.
                            covariance.m[3 * r + 0] += w * ai[r] * b.x;
                            covariance.m[3 * r + 1] += w * ai[r] * b.y;
                            covariance.m[3 * r + 2] += w * ai[r] * b.z;
                        }
                        const CVector3 c = Cross(a, b) * w;
                        covariance.m[9] += c.x;
                        covariance.m[10] += c.y;
                        covariance.m[11] += c.z;
                    }
                });
    // The basis is carried between calls: the last one goes in and the updated one is stored for
    // the next fit.
    CMatrix44d basis;
    for (u32 i = 0; i < 16; ++i)
        basis.m[i] = eigenBasis[i];
    QuatFromMatrix34Eigen(&orientation, covariance, &basis);
    for (u32 i = 0; i < 16; ++i)
        eigenBasis[i] = basis.m[i];
}

void CPhCompound::Step(f32 dt)
{
    if ((compoundFlags & kFlagWelded) != 0)
    {
        // Weld priorities are worked out on the first step after their flag was cleared, then
        // reused until it is cleared again.
        if ((compoundFlags & kFlagWeldPrioritiesValid) == 0)
        {
            UpdateWeldPriorities();
            compoundFlags |= kFlagWeldPrioritiesValid;
        }
        SolveWelds();
        return;
    }
    UpdatePose();
    // A tree holding a kinematic sphere body is placed exactly.
    const bool exact = (compoundFlags & kFlagKinematicSphereChild) != 0;
    // The part of the gap left after a step is (1 - stiffness)^dt, so the pull doesn't depend on
    // how time is cut up. Stiffness 0.75 closes 0.75 of the gap at dt 1; at dt 0.5 it closes 0.5,
    // and two such steps leave 0.25, the same. Stiffness of 1 or more skips the power, whose base
    // would be zero or negative.
    f32 blend = exact || stiffness >= 1.0f ? 1.0f : 1.0f - std::pow(1.0f - stiffness, dt);
    // A stiffness (or step) that is not a number, or one that would push away from the target, drives nothing.
    if (!(blend >= 0.0f))
        blend = 0.0f;
    auto drive = [&](CPhBody& body, const SPhCompoundChild& entry)
    {
        const SPhVec3Span rest = body.ActiveFittingRest();
        const u64 n = rest.count < body.positions.iused ? rest.count : body.positions.iused;
        for (u64 i = 0; i < n; ++i)
        {
            const CVector3 target = Rotate(orientation, rest.At(i) + entry.offset) + centre;
            body.positions[i] = body.positions[i] * (1.0f - blend) + target * blend;
        }
    };
    if (CPhBody* root = PhGetBody(rootBody))
    {
        if (rootSlot >= 0 && static_cast<u64>(rootSlot) < children.Count())
        {
            // Works on a copy with no offset: the pose is the root's own here, so any offset would
            // push the root away from itself.
            SPhCompoundChild entry = children[static_cast<u64>(rootSlot)];
            entry.offset = {0.0f, 0.0f, 0.0f};
            drive(*root, entry);
        }
        return;
    }
    // Bodies below the top priority are driven as well: they follow the pose although they had no
    // part in shaping it.
    ForEachBody(*this, drive);
}

// Treats the group as one rigid body: it sums mass and centre, then inertia about that centre, and
// gives each member its share of the motion caused by J at point. A body that isn't simulated, or
// isn't below this compound, makes the call do nothing.
void CPhCompound::DistributeImpulse(const CVector3& point, const CVector3& J, const SPhItemHandle& body)
{
    // The group: every child for the empty handle; else the direct child that holds the body and the other end of
    // every link that names it, broken or not.
    CArray<u8> inGroup{16};
    const u8 fill = body.index == kPhNoIndex ? 1 : 0;
    (void)inGroup.AppendCopies(&fill, children.Count());
    if (body.index != kPhNoIndex)
    {
        const CPhBody* b = PhGetBody(body);
        CPhCompound* at = b != nullptr ? PhGetCompound(b->compound) : nullptr;
        if (b == nullptr || !b->IsSimulated() || at == nullptr)
            return;
        u64 slot = b->compoundSlot;
        // Climbs from the body's own compound to this one, keeping the slot by which each level
        // hangs in its parent. A body inside a nested compound at slot 2 here ends with slot 2,
        // whatever its slot further down.
        for (u32 steps = 0; at != this; ++steps)
        {
            CPhCompound* up = PhGetCompound(at->parentCompound);
            if (up == nullptr || up == at || steps > kMaxDepth)
                return;
            slot = at->parentSlot;
            at = up;
        }
        if (slot >= children.Count())
            return;
        inGroup[slot] = 1;
        // Links are followed one hop only: with links 0-1 and 1-2, a hit on child 0 brings in
        // child 1 but not child 2.
        for (const SPhCompoundConnection& link : connections)
        {
            if (link.a == slot && link.b < children.Count())
                inGroup[link.b] = 1;
            if (link.b == slot && link.a < children.Count())
                inGroup[link.a] = 1;
        }
    }
    // Set as soon as the group is known, even if the mass or determinant test below then drops the
    // impulse.
    compoundFlags |= kFlagMembershipChanged;
    // Visits the simulated bodies of the group, through child compounds.
    auto forGroup = [&](auto&& visit)
    {
        for (u64 slot = 0; slot < children.Count(); ++slot)
        {
            SPhCompoundChild& entry = children[slot];
            if (inGroup[slot] == 0 || !entry.IsLive())
                continue;
            if (CPhBody* member = ChildBody(entry))
            {
                if (member->IsSimulated())
                    visit(*member);
            }
            else if (CPhCompound* sub = ChildCompound(entry); sub != nullptr && sub != this)
                ForEachBody(*sub, [&](CPhBody& inner, SPhCompoundChild&) { if (inner.IsSimulated()) visit(inner); });
        }
    };
    f32 mass = 0.0f;
    CVector3 weighted = {0.0f, 0.0f, 0.0f};
    forGroup(
        [&](CPhBody& member)
        {
            mass += member.params.mass;
            weighted = weighted + member.centre * member.params.mass;
        });
    if (!(mass > kTiny) || !std::isfinite(mass))
        return;
    const CVector3 c = weighted * (1.0f / mass);
    CMatrix33 inertia = {};
    forGroup(
        [&](CPhBody& member)
        {
            const CVector3 d = member.centre - c;
            const f32 m = member.params.mass;
            const f32 dd = Dot(d, d);
            const f32 dv[3] = {d.x, d.y, d.z};
            for (u32 r = 0; r < 3; ++r)
                for (u32 k = 0; k < 3; ++k)
                    inertia.m[3 * r + k] += member.inertia.m[3 * r + k] + m * ((r == k ? dd : 0.0f) - dv[r] * dv[k]);
        });
    const f32 det = CMatrix33::Determinant(inertia);
    // Without a usable determinant there is no inverse; NaN fails this test as well.
    if (!(std::fabs(det) > kTiny))
        return;
    CMatrix33 inverse;
    CMatrix33::InverseWithDeterminant(inertia, &inverse, det);
    // Runs once both sums are complete, because members must share the same mass, centre and
    // inverse inertia to move as one rigid piece.
    forGroup([&](CPhBody& member) { member.ApplyRigidImpulse(point, J, 1.0f / mass, c, inverse); });
}

// Sleep is all or nothing: the compound sleeps only when each visited body rests, and a single
// moving one wakes the rest again on every call. With no bodies to visit it counts as resting.
bool CPhCompound::UpdateSleep()
{
    bool resting = true;
    ForEachBody(*this,
                [&](CPhBody& body, SPhCompoundChild&)
                {
                    // A kinematic body rests by its step counter (past its sleep delay), others by their asleep mark.
                    const bool rests = body.IsFixed() || (body.IsKinematic() ? body.sleepTimer > body.params.sleepDelay
                                                                             : body.IsAsleep());
                    resting = resting && rests;
                });
    if (resting)
    {
        compoundFlags |= kFlagAsleep;
        return true;
    }
    compoundFlags &= ~kFlagAsleep;
    WakeAll();
    return false;
}

void CPhCompound::WakeAll()
{
    compoundFlags &= ~kFlagAsleep;
    for (SPhCompoundChild& child : children)
        if (child.IsLive())
            if (CPhCompound* sub = PhGetCompound(child.item))
                if (sub != this)
                    sub->compoundFlags &= ~kFlagAsleep;
    ForEachBody(*this, [](CPhBody& body, SPhCompoundChild&) { body.Wake(false, false); });
}
} // namespace NZyrEngine
