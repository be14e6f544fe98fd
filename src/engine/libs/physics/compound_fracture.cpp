// Compound connections and fracture: the links between children that touched at set-up, their breaking, the
// split of a compound into connected groups, and the fragment compounds that take the groups over.
#include "physics/compound.h"

#include "numerics/geometry.h"
#include "physics/compound_visit.h"
#include "physics/dop18.h"
#include "physics/event_records.h"
#include "physics/ph_zone.h"
#include "physics/sweep_tests.h"

namespace NZyrEngine
{
using namespace NPhCompound;

namespace
{
// Links between a compound's children are built from proximity, broken by damage or by the loss of
// an end, and used to cut the compound into connected groups. BuildConnections fills the
// connection list from bounds, particle, triangle and edge tests; SplitBroken first runs
// BreakConnections and regroups only if a link broke. A group with an infinitely strong member
// stays, a lone child is released, and a larger group goes to Fracture, which moves its children
// and intact links into a new compound. The steps share the connection list and the stamp, group
// and fragment index kept in each child entry. Creating a compound can move the others, so handles
// are resolved again afterwards.
constexpr u32 kEventFractured = 2;
// Serves twice: it marks entries that are not live in the group list, and old group numbers that
// have no new number yet.
constexpr u32 kNoGroup = 0xFFFFFFFFu;

// Bodies without a radius give 0, so callers can add both radii without asking which kind they
// have.
f32 SphereRadius(const CPhBody& body)
{
    return body.IsKinematicWithRadius() ? body.params.kinematicDescriptor->particleRadius : 0.0f;
}

// The union of the bounds of every live child body of compound (fixed clustered bodies add nothing).
SPhDop18 CompoundBounds(CPhCompound& compound)
{
    // A compound with no live bodies returns this default value unchanged.
    SPhDop18 all;
    ForEachBody(compound, [&](CPhBody& body, SPhCompoundChild&)
                { all = SPhDop18::Merge(all, body.GetBounds(kPhNoIndex)); });
    return all;
}

// True when a particle of a lies closer than d to a triangle of b.
bool ParticleNearTriangle(const CPhBody& a, const CPhBody& b, f32 d)
{
    const SPhMeshDesc* mesh = b.params.meshDescriptor;
    if (mesh == nullptr)
        return false;
    const u64 nb = b.positions.iused;
    for (u64 t = 0; t < mesh->triangles.count; ++t)
    {
        const u32* v = mesh->triangles.data[t].vertex;
        // Triangles that name a particle the body does not hold are skipped, since the positions
        // are read by these indices below.
        if (v[0] >= nb || v[1] >= nb || v[2] >= nb)
            continue;
        for (u64 i = 0; i < a.positions.iused; ++i)
        {
            CVector3 closest;
            i32 region = 0;
            ClosestPointOnTriangle(&closest, a.positions[i], b.positions[v[0]], b.positions[v[1]], b.positions[v[2]],
                                   &region);
            // Squared lengths avoid a square root; a particle at exactly d does not count as near.
            if (LengthSquared(closest - a.positions[i]) < d * d)
                return true;
        }
    }
    return false;
}

// Calls test(p0, p1) for every mesh edge of body; true as soon as one test holds.
template <class TTest> bool AnyEdge(const CPhBody& body, TTest&& test)
{
    const SPhMeshDesc* mesh = body.params.meshDescriptor;
    if (mesh == nullptr)
        return false;
    const u64 n = body.positions.iused;
    for (u64 e = 0; e < mesh->edges.count; ++e)
    {
        const u32* p = mesh->edges.data[e].particle;
        // The range tests come first, so test never receives a position outside the array.
        if (p[0] < n && p[1] < n && test(body.positions[p[0]], body.positions[p[1]]))
            return true;
    }
    return false;
}

// Runs from cheap to costly: bounds reject distant pairs, then particles are tested against
// particles if both bodies have a radius, then particles against triangles both ways, and last the
// edges. The first hit ends the search.
bool BodiesNear(const CPhBody& a, const CPhBody& b, f32 distance)
{
    SPhDop18 da = a.GetBounds(kPhNoIndex);
    SPhDop18 db = b.GetBounds(kPhNoIndex);
    if (!SPhDop18::WidenAndOverlap(&da, &db, distance))
        return false;
    const bool sphereA = a.IsKinematicWithRadius();
    const bool sphereB = b.IsKinematicWithRadius();
    // The radii widen the limit so that surfaces are compared, not centres: a distance of 0.1 with
    // radii 0.5 and 0 gives d = 0.6, and squared lengths are compared with 0.36.
    const f32 d = distance + SphereRadius(a) + SphereRadius(b);
    if (sphereA && sphereB)
        for (u64 i = 0; i < a.positions.iused; ++i)
            for (u64 j = 0; j < b.positions.iused; ++j)
                if (LengthSquared(a.positions[i] - b.positions[j]) < d * d)
                    return true;
    if (ParticleNearTriangle(a, b, d) || ParticleNearTriangle(b, a, d))
        return true;
    // Two edges can cross closely while all their end points are far from the other mesh's
    // triangles, so the particle tests above cannot replace this one.
    if (!sphereA && !sphereB)
        return AnyEdge(a,
                       [&](const CVector3& a0, const CVector3& a1)
                       {
                           return AnyEdge(b,
                                          [&](const CVector3& b0, const CVector3& b1)
                                          {
                                              CVector3 pa, pb;
                                              f32 s = 0.0f, t = 0.0f;
                                              PhClosestPointsOfSegments(a0, a1, b0, b1, &pa, &pb, &s, &t);
                                              return LengthSquared(pa - pb) < d * d;
                                          });
                       });
    // Equal flags here mean that both bodies have a radius, because the case of neither returned
    // above. Their particle pairs have already failed, so nothing is left to test.
    if (sphereA == sphereB)
        return false;
    const CPhBody& sphere = sphereA ? a : b;
    const CPhBody& other = sphereA ? b : a;
    // Reaches edges that bound no triangle, which the particle against triangle test cannot see.
    return AnyEdge(other,
                   [&](const CVector3& e0, const CVector3& e1)
                   {
                       for (u64 i = 0; i < sphere.positions.iused; ++i)
                       {
                           f32 u = 0.0f;
                           const CVector3 c = PhClosestPointOnSegment(e0, e1, sphere.positions[i], &u);
                           if (LengthSquared(c - sphere.positions[i]) < d * d)
                               return true;
                       }
                       return false;
                   });
}

// Near test of two child entries (bodies or compounds, through their children).
bool EntriesNear(const SPhCompoundChild& a, const SPhCompoundChild& b, f32 distance, u32 depth);

// Tests each live child of compound against the whole of other, after one bounds test for the
// compound as a unit. It and EntriesNear call each other until both sides are single bodies.
bool CompoundNearEntry(CPhCompound& compound, const SPhCompoundChild& other, const SPhDop18& otherBounds, f32 distance,
                       u32 depth)
{
    SPhDop18 mine = CompoundBounds(compound);
    // Copied because WidenAndOverlap takes its bounds by pointer and the caller's are const.
    SPhDop18 theirs = otherBounds;
    // The depth counts levels descended on both sides together, which bounds the recursion even
    // when two deep trees meet.
    if (depth > kMaxDepth || !SPhDop18::WidenAndOverlap(&mine, &theirs, distance))
        return false;
    for (const SPhCompoundChild& child : compound.children)
        if (child.IsLive() && EntriesNear(child, other, distance, depth + 1))
            return true;
    return false;
}

// Reduces any pair to pairs of bodies: two bodies are measured directly, a compound on the left is
// opened, and a compound on the right is first swapped to the left. An entry that resolves to
// nothing is near to nothing.
bool EntriesNear(const SPhCompoundChild& a, const SPhCompoundChild& b, f32 distance, u32 depth)
{
    CPhBody* bodyA = ChildBody(a);
    CPhBody* bodyB = ChildBody(b);
    // One body named by both entries does not link to itself.
    if (bodyA != nullptr && bodyB != nullptr)
        return bodyA != bodyB && BodiesNear(*bodyA, *bodyB, distance);
    if (CPhCompound* compoundA = ChildCompound(a))
    {
        const SPhDop18 boundsB = bodyB != nullptr ? bodyB->GetBounds(kPhNoIndex)
                                 : ChildCompound(b) != nullptr ? CompoundBounds(*ChildCompound(b))
                                                               : SPhDop18();
        return CompoundNearEntry(*compoundA, b, boundsB, distance, depth);
    }
    // After the swap the left side is a compound, so the swap cannot repeat and depth stays as it
    // is.
    if (bodyA != nullptr && ChildCompound(b) != nullptr)
        return EntriesNear(b, a, distance, depth);
    return false;
}

// The centre of a child: a body's centre, or the mass-weighted centre of a compound's bodies.
CVector3 EntryCentre(SPhCompoundChild& entry)
{
    if (const CPhBody* body = ChildBody(entry))
        return body->centre;
    CVector3 sum = {0.0f, 0.0f, 0.0f};
    f32 mass = 0.0f;
    if (CPhCompound* compound = ChildCompound(entry))
        ForEachBody(*compound,
                    [&](CPhBody& body, SPhCompoundChild&)
                    {
                        const f32 m = BodyMass(body);
                        // An infinite mass would turn both sums infinite and the quotient into
                        // NaN, so such a body has no say in the centre.
                        if (std::isfinite(m))
                        {
                            sum = sum + body.centre * m;
                            mass += m;
                        }
                    });
    // Masses 1 at x = 0 and 3 at x = 4 sum to 12 over 4, giving x = 3. With no finite mass found
    // the sum is still zero, and dividing is avoided.
    return mass > kTiny ? sum * (1.0f / mass) : sum;
}

// The particle of a child (over every body of a compound) farthest along n; the centre when it has none.
CVector3 EntrySupport(SPhCompoundChild& entry, const CVector3& n)
{
    // Needed because projections can all be negative: with -5 and -2, comparing against the
    // initial best of 0 would pick neither, while found lets the first in and -2 then wins.
    bool found = false;
    f32 best = 0.0f;
    CVector3 point = EntryCentre(entry);
    auto visit = [&](const CPhBody& body)
    {
        for (u64 i = 0; i < body.positions.iused; ++i)
        {
            const f32 along = Dot(body.positions[i], n);
            if (!found || along > best)
            {
                found = true;
                best = along;
                point = body.positions[i];
            }
        }
    };
    if (const CPhBody* body = ChildBody(entry))
        visit(*body);
    else if (CPhCompound* compound = ChildCompound(entry))
        ForEachBody(*compound, [&](CPhBody& body, SPhCompoundChild&) { visit(body); });
    return point;
}

// The share of its limit an entry has used up: damage 30 with limit 100 gives 0.3. An infinite
// limit gives 0 for finite damage.
f32 DamageRatio(const SPhCompoundChild& entry)
{
    return entry.damage / entry.damageLimit;
}

// NaN fails the first comparison and becomes 0.
f32 Clamp01(f32 v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}
} // namespace

// Rebuilds the list from scratch by testing pairs of live children. When the conditions below are
// not met it returns before the Clear, so an existing list stays as it was.
void CPhCompound::BuildConnections(f32 distance)
{
    // The negated comparison turns away NaN as well as zero and negative distances.
    if (!(distance > 0.0f) || rootBody.index != kPhNoIndex || (compoundFlags & kFlagWelded) != 0)
        return;
    connections.Clear();
    // Links store 16-bit slots, so with 70000 children only slots 0 to 65534 are considered.
    const u64 n = children.Count() < 0xFFFF ? children.Count() : 0xFFFF;
    for (u64 i = 0; i < n; ++i)
    {
        if (!children[i].IsLive() || PhGetItem(children[i].item) == nullptr)
            continue;
        // Starting at i + 1 visits a pair once and keeps a below b in the stored link. An
        // unresolved j needs no test here, since EntriesNear answers false for it.
        for (u64 j = i + 1; j < n; ++j)
            if (children[j].IsLive() && EntriesNear(children[i], children[j], distance, 0))
                connections.Add(SPhCompoundConnection{static_cast<u16>(i), static_cast<u16>(j), 0});
    }
}

// Stamps each intact link that has lost an end or whose ends are damaged enough together, and
// returns whether any broke. Broken links stay in the list and are passed over by their stamp.
bool CPhCompound::BreakConnections()
{
    CPhZone* zone = GetZone();
    if (zone == nullptr)
        return false;
    // A broken link carries a non-zero stamp.
    if (zone->stampWords[1] == 0)
        zone->AdvanceFrameStamp();
    const u32 stamp = zone->stampWords[1];
    bool any = false;
    for (SPhCompoundConnection& link : connections)
    {
        if (!link.IsIntact())
            continue;
        // A slot beyond the child list becomes null, which breaks the link below instead of
        // reading outside the array.
        SPhCompoundChild* a = link.a < children.Count() ? &children[link.a] : nullptr;
        SPhCompoundChild* b = link.b < children.Count() ? &children[link.b] : nullptr;
        const bool resolve = a != nullptr && b != nullptr && PhGetItem(a->item) != nullptr &&
                             PhGetItem(b->item) != nullptr;
        // The damage of both ends adds up: with a threshold of 1, ratios 0.6 and 0.5 break the
        // link, 0.4 and 0.5 keep it. The comparison is negated so that a NaN sum, such as from 0 /
        // 0, keeps the link too.
        if (resolve && a->IsLive() && b->IsLive() && !(DamageRatio(*a) + DamageRatio(*b) >= breakThreshold))
            continue;
        link.brokenStamp = stamp;
        any = true;
        // Without both items there is no geometry to place the break at, so the link breaks with
        // no event.
        if (!resolve)
            continue;
        const CVector3 ca = EntryCentre(*a);
        const CVector3 cb = EntryCentre(*b);
        CVector3 n = cb - ca;
        const f32 length = Length(n);
        // Coinciding centres give no direction and would divide by zero, so the y axis stands in.
        n = length > kTiny ? n * (1.0f / length) : CVector3{0.0f, 1.0f, 0.0f};
        // The reported point lies midway between the particles that face each other: if a ends at
        // x = 1 and b starts at x = 1.2 along n, it lies at x = 1.1.
        const CVector3 sa = EntrySupport(*a, n);
        const CVector3 sb = EntrySupport(*b, n * -1.0f);
        RaiseCompoundConnectionBroken(self, a->item, b->item, (sa + sb) * 0.5f);
    }
    return any;
}

// Finds the connected groups by passing the smallest number along intact links, then moves out the
// groups free of infinitely strong members. If one group remains, nothing leaves the compound.
void CPhCompound::SplitBroken()
{
    if (!BreakConnections())
        return;
    // Kept because Fracture can move the compound records, after which this may no longer point at
    // this compound.
    const SPhItemHandle me = self;
    const u64 n = children.Count();
    // Every live entry starts in a group of its own; linked entries take the smaller group until nothing changes.
    CArray<u32> group{16};
    group.Reserve(n);
    u32 next = 0;
    for (u64 i = 0; i < n; ++i)
        group.Add(children[i].IsLive() ? next++ : kNoGroup);
    // Numbers only go down, so the loop must end. Links 1-2 then 0-1 over groups 0, 1, 2 give 0,
    // 0, 1 after the first pass and 0, 0, 0 after the second; the third changes nothing.
    for (bool changed = true; changed;)
    {
        changed = false;
        for (const SPhCompoundConnection& link : connections)
        {
            if (!link.IsIntact() || link.a >= n || link.b >= n)
                continue;
            // References, so that the assignment below writes the smaller number into the list
            // itself.
            u32& ga = group[link.a];
            u32& gb = group[link.b];
            if (ga == kNoGroup || gb == kNoGroup || ga == gb)
                continue;
            (ga < gb ? gb : ga) = ga < gb ? ga : gb;
            changed = true;
        }
    }
    // Renumber the non-empty groups 0, 1, ... in order.
    CArray<u32> renumber{16};
    renumber.Reserve(next);
    for (u32 g = 0; g < next; ++g)
        renumber.Add(kNoGroup);
    u32 components = 0;
    // Groups 0, 0, 2, 3, 2 become 0, 0, 1, 2, 1, and components ends at 3.
    for (u64 i = 0; i < n; ++i)
        if (group[i] != kNoGroup)
        {
            if (renumber[group[i]] == kNoGroup)
                renumber[group[i]] = components++;
            group[i] = renumber[group[i]];
            children[i].group = static_cast<u16>(group[i]);
        }
    // Broken links need not separate anything: a ring of three children that loses one link is
    // still one group.
    if (components <= 1)
        return;
    for (u32 k = 0; k < components; ++k)
    {
        // Looked up anew in each round, because the releases and fractures of earlier rounds may
        // have moved or removed the compound.
        CPhCompound* c = PhGetCompound(me);
        if (c == nullptr)
            return;
        CArray<u16> members{16};
        bool unbreakable = false;
        // The group list is indexed by the slots seen before the first release, so detaching a
        // child must leave the other slots in place.
        for (u64 i = 0; i < n && i < c->children.Count(); ++i)
            if (group[i] == k)
            {
                members.Add(static_cast<u16>(i));
                // One member of infinite strength holds its whole group in this compound.
                unbreakable = unbreakable || c->children[i].strength == kPhInfinity;
            }
        if (unbreakable || members.IsEmpty())
            continue;
        // A single child is set free directly; a fragment compound would have nothing to hold
        // together.
        if (members.Count() == 1)
        {
            const u64 slot = members[0];
            if (ChildBody(c->children[slot]) != nullptr)
                c->ReleaseBody(slot, true);
            else
                c->ReleaseCompound(slot, true);
            continue;
        }
        Fracture(me, members);
    }
}

// Moves the listed child slots of compound into a new compound in the same zone and returns its
// handle, or the null handle if there is no zone or no new record. Slot i of the fragment takes
// component[i].
SPhItemHandle CPhCompound::Fracture(const SPhItemHandle& compound, const CArray<u16>& component)
{
    CPhCompound* old = PhGetCompound(compound);
    CPhZone* zone = old != nullptr ? old->GetZone() : nullptr;
    if (zone == nullptr)
        return kPhNullHandle;
    // A fresh stamp for each call tells the entries moved now from those moved by an earlier
    // fracture.
    zone->AdvanceFrameStamp();
    const u32 counter = zone->stampWords[1];
    const u32 slot = zone->CreateCompound();
    // The new record may have moved every compound: the old one is found again.
    old = zone->compounds.Resolve(compound);
    if (slot == kPhNoIndex || old == nullptr)
        return kPhNullHandle;
    CPhCompound* fragment = zone->compounds.At(slot);
    fragment->ResetChildren(component.Count());
    fragment->tag = old->tag;
    fragment->material = old->material;
    fragment->userValue = old->userValue;
    constexpr u32 kCopied = kFlagRemoveIfEmpty | kFlagDestroyAllChildren | kFlagFragmentsKinematic;
    // Only the three kCopied bits come from the old compound; the fragment keeps its other bits as
    // created.
    fragment->compoundFlags = (fragment->compoundFlags & ~kCopied) | (old->compoundFlags & kCopied);
    fragment->stiffness = old->stiffness;
    for (u64 i = 0; i < component.Count(); ++i)
    {
        const u16 member = component[i];
        if (member >= old->children.Count())
            continue;
        SPhCompoundChild& entry = old->children[member];
        // Written to the old entry before it is copied, because the link loop below reads both
        // values from the old slots. DetachChild must therefore leave them in place.
        entry.stamp = counter;
        entry.fragmentIndex = static_cast<u16>(i);
        // A copy by value, since the old slot is detached before the fragment takes the child.
        const SPhCompoundChild copy = entry;
        old->DetachChild(member, true);
        fragment->SetChild(i, copy);
    }
    fragment->compoundFlags &= ~(kFlagAsleep | kFlagSettingUp);
    fragment->bodyValueMax = fragment->ComputeBodyValueMax();
    fragment->PreparePose();
    fragment->breakThreshold = Clamp01(old->breakThreshold);
    // The intact links inside the component move along, renumbered; the old list is walked from its end.
    for (u64 k = old->connections.Count(); k-- > 0;)
    {
        const SPhCompoundConnection link = old->connections[k];
        if (!link.IsIntact() || link.a >= old->children.Count() || link.b >= old->children.Count())
            continue;
        const SPhCompoundChild& a = old->children[link.a];
        const SPhCompoundChild& b = old->children[link.b];
        // A link moves only when both ends left in this call; otherwise it stays with the old
        // compound.
        if (a.stamp != counter || b.stamp != counter)
            continue;
        // For component 2, 5, 7 the old link 2-5 becomes 0-1 and 5-7 becomes 1-2.
        fragment->connections.Add(SPhCompoundConnection{a.fragmentIndex, b.fragmentIndex, 0});
        // The gap is filled with the last link, which the backward walk has already handled, so
        // none is skipped.
        old->connections.RemoveSwap(k);
    }
    // Either flag makes the fragment kinematic. The second is among the copied bits, so it carries
    // on to fragments of fragments.
    if ((old->compoundFlags & (kFlagKinematic | kFlagFragmentsKinematic)) != 0)
        fragment->SetKinematicMode(false);
    else
        fragment->SetDynamicMode(false);
    // Fragment bodies that already touch the rest of the old tree start their sweep where they are.
    CPhCompound* oldRoot = old->GetRoot();
    ForEachBody(*fragment,
                [&](CPhBody& body, SPhCompoundChild&)
                {
                    // The walk also visits fixed bodies, which are passed over here. A kinematic
                    // body is tested only against entries of infinite strength.
                    if (body.IsSimulated() && TouchesTree(body, *oldRoot, body.IsKinematic()))
                        body.ResetSweep(false, nullptr);
                });
    // Read before the event is raised, so the return value does not rely on the fragment pointer
    // afterwards.
    const SPhItemHandle made = fragment->self;
    RaiseCompoundEvent(kEventFractured, compound, made, 0.0f, 0.0f, 0.0f);
    return made;
}
} // namespace NZyrEngine
