// Compound damage and release: the motion totals of the children, damage from stress, the cascade of releases,
// the release of children (and of the root body, which re-places the others), the dirty pass that dissolves a
// depleted compound, and removal once empty.
#include "physics/compound.h"

#include "numerics/shape_match.h"
#include "numerics/transform.h"
#include "physics/compound_visit.h"
#include "physics/event_records.h"
#include "physics/particle_moments.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
using namespace NPhCompound;

namespace
{
// Compound event kinds.
constexpr u32 kEventStrain = 0;
// Sent by both release paths before the child is unlinked, with 0 as the damage increase and the
// damage the entry had gathered until then.
constexpr u32 kEventDetached = 1;

// Damage after a step of dt seconds at stress: unchanged below threshold; (stress - threshold) x dt /
// (1 - threshold) added otherwise. An increase that is NaN or not positive adds nothing (a threshold of 1 or more
// would otherwise give NaN or lower the damage, even onto the released marker); an infinite one, or a sum that
// overflows, sets the damage to exactly the limit.
f32 GrowDamage(f32 damage, f32 stress, f32 threshold, f32 limit, f32 dt)
{
    // Written as a negated comparison so that a NaN stress, such as 0 / 0 from no motion at zero
    // strength, also leaves the damage unchanged.
    if (!(stress >= threshold))
        return damage;
    // With threshold 0.5, stress 2 and dt 0.1 the increase is 1.5 x 0.1 / 0.5 = 0.3. The division
    // makes the same excess count for more as the threshold nears 1.
    const f32 increase = (stress - threshold) * dt / (1.0f - threshold);
    if (!(increase > 0.0f))
        return damage;
    const f32 grown = damage + increase;
    return std::isfinite(grown) ? grown : limit;
}

// The stress of a motion measure per unit mass over a step of dt seconds at strength (0 for infinite strength).
f32 Stress(f32 measure, f32 dt, f32 strength)
{
    // A measure of 3 over 0.02 s at strength 300 gives 3 / 6 = 0.5. Zero strength with some motion
    // gives infinity, which GrowDamage turns into the damage limit; zero dt also gives infinity,
    // but there the product with dt is NaN and adds nothing.
    return measure / (dt * strength);
}

// The rigid motion of a root body since set-up: the rotation and translation that carry its set-up particles
// (its placement applied to its rest layout) onto its current ones, and its current linear and angular velocity.
struct SRootPlacement
{
    // The pivot of the rotation: points are taken relative to it, turned, and then moved to the
    // current centre.
    CVector3 setupCentre;
    CVector3 centre;
    CVector4 rotation;
    CVector3 velocity;
    CVector3 spin;

    // Where a body's set-up point (its placement applied to a rest layout point) is now.
    CVector3 Place(const CPhBody& body, const CVector3& layoutPoint) const
    {
        CVector3 atSetup;
        CTransform::TransformPoint(&atSetup, layoutPoint, body.placement);
        CVector3 r;
        // With identity rotation, set-up centre (1, 0, 0) and current centre (5, 0, 0), a set-up
        // point (3, 0, 0) has arm (2, 0, 0) and lands at (7, 0, 0).
        QuatRotateVector(&r, atSetup - setupCentre, rotation);
        return r + centre;
    }
};

// Pairs the root's rest points with its particles by index, takes the centroid of each set and
// fits the rotation between them. It has to run while the root body still exists, since everything
// comes from its particles.
SRootPlacement FitRootPlacement(CPhBody& root)
{
    SRootPlacement p;
    p.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    const SPhVec3Span layout = root.ActiveRestLayout();
    // Only indices present in both arrays can be paired, so the shorter one sets the count.
    const u64 n = layout.count < root.positions.iused ? layout.count : root.positions.iused;
    CArray<CVector3> setup{16};
    setup.Reserve(n);
    for (u64 i = 0; i < n; ++i)
    {
        CVector3 q;
        CTransform::TransformPoint(&q, layout.At(i), root.placement);
        setup.Add(q);
    }
    PhWeightedCentroid(&p.setupCentre, SPhVec3Span::Packed(setup.Data(), n), {});
    PhWeightedCentroid(&p.centre, SPhVec3Span::Packed(root.positions.Data(), n), {});
    // The fit receives the current centre as an argument but none for the rest side, so the set-up
    // points are made relative to their own centroid first.
    for (CVector3& q : setup)
        q = q - p.setupCentre;
    CMatrix44d basis = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    // Without points to match, the rotation stays at the identity set above.
    if (n != 0)
        BestFitRotation(&p.rotation, p.centre, SPointArray{root.positions.Data(), sizeof(CVector3), n},
                        SRestArray{setup.Data(), sizeof(CVector3)}, &basis);
    // Brought up to date before it is copied, so the children inherit the root's present motion
    // and not an older value.
    root.UpdateLinearVelocity();
    p.velocity = root.linearVelocity;
    p.spin = root.GetAngularVelocity();
    return p;
}

// Puts every live child body of compound, through child compounds (which are enabled again), where the root's
// motion since set-up carries its set-up placement, moving with the root's rigid motion, and enables it.
void RestoreChildrenFromRoot(CPhCompound& compound, const SRootPlacement& placement)
{
    // The body filter accepts everything, so a body still disabled from the set-up is reached too.
    ForEachBodyIf(
        compound, [](const CPhBody&) { return true; },
        [](CPhCompound& sub, u32)
        {
            sub.SetEnabledFlag(true);
            return true;
        },
        [&](CPhBody& body, SPhCompoundChild&)
        {
            const SPhVec3Span layout = body.ActiveRestLayout();
            const u64 n = layout.count < body.positions.iused ? layout.count : body.positions.iused;
            for (u64 i = 0; i < n; ++i)
            {
                // The position is written first because the velocity below takes its arm from it.
                // With velocity (1, 0, 0), spin (0, 0, 2) and arm (3, 0, 0) the particle gets (1,
                // 0, 0) + (0, 6, 0) = (1, 6, 0).
                body.positions[i] = placement.Place(body, layout.At(i));
                if (i < body.velocities.iused)
                    body.velocities[i] = placement.velocity + Cross(placement.spin, body.positions[i] - placement.centre);
            }
            body.SetEnabledFlag(true);
            // The frame and the sweep are redone only after the particle loop, so that they start
            // from the new positions and not from those the body held while it was disabled.
            body.RefreshFrame(true);
            body.ResetSweep(false, &body.referenceCentre);
        });
}

// Releases live entry slot (a body or a compound) with the overlap check.
void ReleaseEntry(CPhCompound& compound, u64 slot)
{
    // An entry whose item resolves to neither kind is left as it is and stays marked live.
    if (ChildBody(compound.children[slot]) != nullptr)
        compound.ReleaseBody(slot, true);
    else if (ChildCompound(compound.children[slot]) != nullptr)
        compound.ReleaseCompound(slot, true);
}
} // namespace

void CPhCompound::UpdateChildTotals()
{
    for (SPhCompoundChild& entry : children)
    {
        if (!entry.IsLive())
            continue;
        // Zeroed before the checks below, so a body that is skipped ends with mass 0, and
        // UpdateDamage adds no damage to an entry without mass.
        entry.impulse = entry.mass = 0.0f;
        if (CPhBody* body = ChildBody(entry))
        {
            if (!body->IsSimulated() || (body->compoundLinkFlags & CPhBody::kCompoundStrainTotals) == 0)
                continue;
            const u64 n = body->positions.iused;
            // The smallest of the three array lengths, so that no index runs past the end of any
            // of them.
            const u64 m = n < body->velocities.iused && n < body->previousVelocities.iused
                              ? n
                              : (body->velocities.iused < body->previousVelocities.iused
                                     ? body->velocities.iused
                                     : body->previousVelocities.iused);
            // The mass is shared over all n particles even when fewer are summed. A body of mass 8
            // with 4 particles that each change velocity by 3 gets 4 x 0.5 x 2 x 3 = 12, and
            // impulse / mass is then 1.5, half the mean change.
            const f32 particleMass = n != 0 ? BodyMass(*body) / static_cast<f32>(n) : 0.0f;
            for (u64 i = 0; i < m; ++i)
                entry.impulse += 0.5f * particleMass * Length(body->previousVelocities[i] - body->velocities[i]);
            entry.mass += BodyMass(*body);
        }
        else if (CPhCompound* sub = ChildCompound(entry))
        {
            // An entry that names its own compound would recurse without end.
            if (sub == this)
                continue;
            sub->UpdateChildTotals();
            for (const SPhCompoundChild& inner : sub->children)
                if (inner.IsLive())
                {
                    entry.impulse += inner.impulse;
                    entry.mass += inner.mass;
                }
        }
    }
}

void CPhCompound::ClearChildTotals()
{
    for (SPhCompoundChild& entry : children)
    {
        // Released entries are zeroed as well, but only live ones are followed into their child
        // compounds.
        entry.impulse = entry.mass = 0.0f;
        if (CPhCompound* sub = entry.IsLive() ? ChildCompound(entry) : nullptr)
            if (sub != this)
                sub->ClearChildTotals();
    }
    // The weld sums go too, so a weld cleared here shows no corrections to UpdateWeldDamage until
    // new ones are added.
    for (SPhCompoundWeldState& state : weldStates)
        state.correctionSum = state.correctionCount = 0.0f;
}

void CPhCompound::UpdateDamage(f32 dt, bool recomputeTotals)
{
    if (recomputeTotals)
        UpdateChildTotals();
    // Starts below every finite level, so when no entry reaches its limit the second pass releases
    // nothing.
    f32 cascade = -kPhInfinity;
    for (SPhCompoundChild& entry : children)
    {
        if (!entry.IsLive() || PhGetItem(entry.item) == nullptr)
            continue;
        if (entry.mass > 0.0f)
        {
            const f32 stress = Stress(entry.impulse / entry.mass, dt, entry.strength);
            const f32 before = entry.damage;
            entry.damage = GrowDamage(before, stress, entry.damageThreshold, entry.damageLimit, dt);
            if (entry.damage != before)
                RaiseCompoundEvent(kEventStrain, self, entry.item, entry.damage - before, entry.damage,
                                   entry.damageLimit);
        }
        // Checked even for an entry without mass, so one already at its limit still counts. With
        // levels 0, 1 and 2 and only the level 1 entry at its limit, levels 0 and 1 are released
        // and level 2 stays.
        if (entry.damage >= entry.damageLimit && entry.level > cascade)
            cascade = entry.level;
    }
    // Releases wait until every entry has been examined, because a later entry can still raise the
    // cascade level for earlier ones.
    for (u64 slot = 0; slot < children.Count(); ++slot)
    {
        const SPhCompoundChild& entry = children[slot];
        if (entry.IsLive() && (entry.damage >= entry.damageLimit || cascade > entry.level))
            ReleaseEntry(*this, slot);
    }
}

void CPhCompound::UpdateWeldDamage(f32 dt)
{
    CPhZone* zone = GetZone();
    if (zone == nullptr)
        return;
    zone->AdvanceFrameStamp();
    // Read after the advance, so stamps left on children by earlier steps do not match and only
    // welds that hold now can mark a child as held.
    const u32 counter = zone->stampWords[1];
    for (u64 w = 0; w < welds.Count() && w < weldStates.Count(); ++w)
    {
        SPhCompoundWeldState& state = weldStates[w];
        if (state.IsBroken())
            continue;
        const f32 before = state.damage;
        if (state.correctionCount > 0.0f)
        {
            // The mean distance per correction: a sum of 0.6 over 3 corrections gives a measure of
            // 0.2. The count test above keeps the division away from zero.
            const f32 stress = Stress(state.correctionSum / state.correctionCount, dt, state.strength);
            state.damage = GrowDamage(before, stress, state.damageThreshold, state.damageLimit, dt);
        }
        // A weld that breaks here skips the stamping below, so its members stay only if another
        // weld holds them. The negated form also breaks a weld whose damage is NaN.
        if (!(state.damageLimit > state.damage))
        {
            state.damage = SPhCompoundWeldState::kBroken;
            continue;
        }
        u16 first = 0;
        u16 count = 0;
        // A weld record begins with two 16-bit values, the first member index and the member
        // count: 4 and 3 cover members 4, 5 and 6. Copying the bytes makes no demand on their
        // alignment.
        std::memcpy(&first, welds[w].bytes, 2);
        std::memcpy(&count, welds[w].bytes + 2, 2);
        for (u64 k = first; k < static_cast<u64>(first) + count && k < weldMembers.Count(); ++k)
        {
            u16 childSlot = 0;
            std::memcpy(&childSlot, weldMembers[k].bytes, 2);
            if (childSlot >= children.Count())
                continue;
            SPhCompoundChild& member = children[childSlot];
            member.stamp = counter;
            // Each live member gets its own event carrying the weld's damage, so a child in two
            // strained welds gets one from each.
            if (state.damage != before && member.IsLive())
                RaiseCompoundEvent(kEventStrain, self, member.item, state.damage - before, state.damage,
                                   state.damageLimit);
        }
    }
    // Unlike in UpdateDamage, the level comes from the children that no weld stamped, not from
    // those at a limit. A held child is still released if its level is below the highest of these.
    f32 cascade = -kPhInfinity;
    for (const SPhCompoundChild& entry : children)
        if (entry.IsLive() && entry.stamp != counter && entry.level > cascade)
            cascade = entry.level;
    for (u64 slot = 0; slot < children.Count(); ++slot)
    {
        const SPhCompoundChild& entry = children[slot];
        if (entry.IsLive() && (entry.stamp != counter || entry.level < cascade))
            ReleaseEntry(*this, slot);
    }
}

void CPhCompound::DetachChild(u64 childSlot, bool silent)
{
    if (childSlot >= children.Count())
        return;
    SPhCompoundChild& entry = children[childSlot];
    entry.damage = SPhCompoundChild::kReleased;
    // The rest layout of the remaining children is taken again at the next pose.
    compoundFlags = (compoundFlags | kFlagMembershipChanged) & ~kFlagRestValid;
    const bool kinematicMode = (compoundFlags & kFlagKinematic) != 0;
    if (CPhBody* body = ChildBody(entry))
    {
        // The parent handle is compared with the compound handle before the latter is invalidated
        // below; afterwards the two could no longer be matched. A parent that names something else
        // is kept.
        if (body->parent.IsSameItem(body->compound))
            body->parent = kPhNullHandle;
        body->compound.index = kPhNoIndex;
        body->compoundSlot = 0xFFFF;
        if (silent)
            return;
        // MakeX leave kinematic bodies alone.
        if (!kinematicMode && (entry.flags & SPhCompoundChild::kFlagReleaseKinematic) == 0)
        {
            if ((entry.flags & SPhCompoundChild::kFlagReleaseFixed) != 0)
                body->MakeFixed();
            else
                body->MakeDynamic();
        }
        else
            body->MakeKinematic();
    }
    else if (CPhCompound* sub = ChildCompound(entry))
    {
        if (sub->parent.IsSameItem(sub->parentCompound))
            sub->parent = kPhNullHandle;
        sub->parentCompound.index = kPhNoIndex;
        sub->parentSlot = 0xFFFF;
        if (silent)
            return;
        // Kinematic wins over fixed when both release bits are set, and fixed over dynamic.
        // Passing false applies the mode to the child compound itself instead of the root of a
        // chain.
        if (kinematicMode || (entry.flags & SPhCompoundChild::kFlagReleaseKinematic) != 0)
            sub->SetKinematicMode(false);
        else if ((entry.flags & SPhCompoundChild::kFlagReleaseFixed) == 0)
            sub->SetDynamicMode(false);
        else
            sub->SetFixedMode(false);
        sub->WakeChain();
    }
}

void CPhCompound::ReleaseBody(u64 childSlot, bool overlapCheck)
{
    if (childSlot >= children.Count() || !children[childSlot].IsLive())
        return;
    // A copy, because DetachChild overwrites the damage in the slot, while the item handle is
    // still needed for the removals below.
    const SPhCompoundChild entry = children[childSlot];
    CPhBody* body = ChildBody(entry);
    if (body == nullptr)
        return;
    body->SetEnabledFlag(true);
    RaiseCompoundEvent(kEventDetached, self, entry.item, 0.0f, entry.damage, entry.damageLimit);
    // Must be decided here, since rootBody is emptied two lines further down.
    const bool wasRoot = rootBody.index != kPhNoIndex && entry.item.IsSameItem(rootBody);
    DetachChild(childSlot, false);
    rootBody = kPhNullHandle;
    CPhZone* zone = GetZone();
    if (wasRoot)
    {
        // The root body stood for the whole: the others take its place and motion, and it goes.
        const SRootPlacement placement = FitRootPlacement(*body);
        // The root's own entry is already detached, so only the remaining live children are
        // placed. The root is removed after this, once its motion has been read.
        RestoreChildrenFromRoot(*this, placement);
        if (zone != nullptr)
            zone->RemoveItem(EPhItemKind::Body, entry.item.index);
        return;
    }
    if ((body->compoundLinkFlags & CPhBody::kCompoundDestroyOnRelease) != 0)
    {
        if (zone != nullptr)
            zone->RemoveItem(EPhItemKind::Body, entry.item.index);
        return;
    }
    // The body has left the tree by now, so it is tested against what remains of it and not
    // against itself.
    if (overlapCheck && body->IsSimulated() && !body->IsKinematicWithRadius())
        if (CPhCompound* root = GetRoot(); root != nullptr && TouchesTree(*body, *root, false))
            body->ResetSweep(false, nullptr);
}

void CPhCompound::ReleaseCompound(u64 childSlot, bool overlapCheck)
{
    if (childSlot >= children.Count() || !children[childSlot].IsLive())
        return;
    const SPhCompoundChild entry = children[childSlot];
    CPhCompound* sub = ChildCompound(entry);
    if (sub == nullptr || sub == this)
        return;
    sub->SetEnabledFlag(true);
    RaiseCompoundEvent(kEventDetached, self, entry.item, 0.0f, entry.damage, entry.damageLimit);
    DetachChild(childSlot, false);
    if (!overlapCheck)
        return;
    // Looked up after the detach, so the child's bodies are tested against the tree they have just
    // left.
    CPhCompound* root = GetRoot();
    ForEachBody(*sub,
                [&](CPhBody& body, SPhCompoundChild&)
                {
                    if (body.IsSimulated() && TouchesTree(body, *root, false))
                        body.ResetSweep(false, nullptr);
                });
}

i64 CPhCompound::ReleaseBodyById(u32 bodyIndex, bool overlapCheck)
{
    for (u64 slot = 0; slot < children.Count(); ++slot)
    {
        const SPhCompoundChild& entry = children[slot];
        const CPhBody* body = entry.IsLive() ? ChildBody(entry) : nullptr;
        // Compares the pool index alone, without the serial, and stops at the first match.
        if (body != nullptr && body->self.index == bodyIndex)
        {
            ReleaseBody(slot, overlapCheck);
            return static_cast<i64>(slot);
        }
    }
    return -1;
}

void CPhCompound::ProcessChanges()
{
    // The handle is kept because SplitBroken may move this record. After that call all access goes
    // through c, not through this.
    const SPhItemHandle me = self;
    // Cleared before the work starts, so that a child detached further down sets it again.
    compoundFlags &= ~kFlagMembershipChanged;
    if (!connections.IsEmpty() && !children.IsEmpty())
        SplitBroken();
    // A fracture may have moved the record.
    CPhCompound* c = PhGetCompound(me);
    if (c == nullptr)
        return;
    if ((c->compoundFlags & kFlagDynamic) == 0)
        ForEachBody(*c,
                    [](CPhBody& body, SPhCompoundChild&)
                    {
                        if (body.IsFixed())
                            body.StopMotion();
                    });
    u64 live = 0;
    for (const SPhCompoundChild& entry : c->children)
        if (entry.IsLive() && PhGetItem(entry.item) != nullptr)
            ++live;
    // With 3 of 8 entries live the share is 0.375, which dissolves the compound at a minimum of
    // 0.5 but not at 0.25. An empty compound counts as 0 and so passes a minimum of 0.
    const f32 fraction =
        c->children.IsEmpty() ? 0.0f : static_cast<f32>(live) / static_cast<f32>(c->children.Count());
    const bool rootGone = c->rootSlot >= 0 && (static_cast<u64>(c->rootSlot) >= c->children.Count() ||
                                               !c->children[static_cast<u64>(c->rootSlot)].IsLive());
    if (fraction >= c->minLiveFraction && !rootGone)
        return;
    // Dissolve: the root entry first, then every other live entry.
    if (c->rootSlot >= 0 && static_cast<u64>(c->rootSlot) < c->children.Count())
        ReleaseEntry(*c, static_cast<u64>(c->rootSlot));
    // If there was a root body, its release has already placed and enabled the others, which works
    // only while their entries are live. That is why they follow it.
    for (u64 slot = 0; slot < c->children.Count(); ++slot)
        if (c->children[slot].IsLive())
            ReleaseEntry(*c, slot);
    // Also drops entries that resolved to nothing and could not be released, so RemoveIfEmpty
    // finds no child that would keep the compound.
    c->children.Clear();
    RaiseCompoundAllDetached(me, c->centre, c->lastImpulse);
}

bool CPhCompound::RemoveIfEmpty()
{
    if ((compoundFlags & kFlagRemoveIfEmpty) == 0)
        return false;
    for (const SPhCompoundChild& entry : children)
        if (entry.IsLive() && PhGetItem(entry.item) != nullptr)
            return false;
    CPhZone* zone = GetZone();
    if (zone == nullptr)
        return false;
    // The body goes first because its handle is read from this record, which the next removal
    // destroys.
    if ((compoundFlags & kFlagDestroyParentBody) != 0)
        if (const CPhBody* body = PhGetBody(parent); body != nullptr && parent.kind == kPhKindBody)
            zone->RemoveItem(EPhItemKind::Body, parent.index);
    // Nothing in this record may be used after this call, and a caller that gets true must drop
    // its pointer.
    zone->RemoveItem(EPhItemKind::Compound, self.index);
    return true;
}

void CPhCompound::WakeChain()
{
    CPhCompound* at = this;
    // The step limit ends the walk even if the parent links form a loop. A compound that is
    // already awake is passed over but does not stop the climb.
    for (u32 steps = 0; at != nullptr && steps <= kMaxDepth; ++steps)
    {
        if ((at->compoundFlags & kFlagAsleep) != 0)
        {
            at->compoundFlags &= ~kFlagAsleep;
            for (SPhCompoundChild& entry : at->children)
            {
                if (!entry.IsLive())
                    continue;
                if (CPhBody* body = ChildBody(entry))
                {
                    if (body->IsSimulated())
                        body->Wake(true, false);
                }
                else if (CPhCompound* sub = ChildCompound(entry))
                {
                    // Child compounds that are awake are skipped, as is an entry that names the
                    // compound itself.
                    if (sub != at && (sub->compoundFlags & kFlagAsleep) != 0)
                        sub->WakeAll();
                }
            }
        }
        CPhCompound* up = PhGetCompound(at->parentCompound);
        at = up != at ? up : nullptr;
    }
}

u32 CPhCompound::ComputeBodyValueMax() const
{
    u32 largest = 0;
    // The cast is needed because the visitor takes a mutable compound; the callback only reads the
    // bodies. Without a simulated body the result stays 0.
    ForEachBody(const_cast<CPhCompound&>(*this),
                [&](CPhBody& body, SPhCompoundChild&)
                {
                    if (body.IsSimulated() && body.compoundValue > largest)
                        largest = body.compoundValue;
                });
    return largest;
}
} // namespace NZyrEngine
