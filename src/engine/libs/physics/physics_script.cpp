/*
 * Runs a physics script: it stirs the bodies in its effect volumes with random turbulence and
 * feeds a recycled set of body groups into its spawn volumes. Setup builds the pool through the
 * owner's callback, and after that each entry is referred to by its pool index, held in either the
 * live or the free list. Step first works out the turbulence and frame motion of the step, then
 * ages, launches, recycles and spawns entries. The effect and spawn volumes are stored in the
 * script's own frame and placed by its transform when used. Release tells the owner to destroy the
 * entries before the lists go.
 */
#include "physics/physics_script.h"

#include "numerics/geometry.h"
#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/region_event.h"
#include "physics/spatial_hash.h"

#include <cmath>
#include <new>

namespace NZyrEngine
{
namespace
{
// Single-precision epsilon, used as the "about zero" limit for masses and timers.
constexpr f32 kTiny = 1.1920929e-7f;
// A random point of a cube lies in its inscribed sphere about 52% of the time, so 16 tries all
// miss in roughly 7 of a million picks.
constexpr u32 kPointTries = 16;
// Second flag word: the body's coverage passes its view threshold; third flag word: the body is visible.
constexpr u32 kSecondInView = 0x20000;
constexpr u32 kThirdVisibleCopy = 0x100000;

void Tell(const CPhScript& script, SPhScriptEntry* entry, u32 code)
{
    if (script.callback == nullptr)
        return;
    SPhScriptMessage message = {entry, code, 0};
    // Lives until the function returns, so the script's asset context is selected for the whole
    // callback.
    const CAssetContext selected(script.assetContext);
    script.callback(script.callbackContext, &message);
}

// The mass-weighted centre of the entry's bodies that resolve (their plain mean when the mass is about zero).
CVector3 EntryCentre(const SPhScriptEntry& entry)
{
    CVector3 weighted = {0, 0, 0};
    CVector3 plain = {0, 0, 0};
    f32 mass = 0.0f;
    u32 count = 0;
    if (entry.bodies != nullptr)
        for (const SPhItemHandle& h : *entry.bodies)
            if (const CPhBody* body = PhGetBody(h))
            {
                weighted = weighted + body->centre * body->params.mass;
                plain = plain + body->centre;
                mass += body->params.mass;
                ++count;
            }
    // Masses 1 and 3 at x = 0 and x = 4 give 12 / 4 = 3, where the plain mean would be 2.
    if (mass > kTiny)
        return weighted * (1.0f / mass);
    // With no resolving body, count is 0 and the zero vector is returned instead of dividing by
    // it.
    return count != 0 ? plain * (1.0f / static_cast<f32>(count)) : plain;
}

// A live entry may go back to the free list once its timer has run out and no resolving body
// objects. With neither release flag set the timer alone decides; handles that no longer resolve
// never hold an entry back.
bool EntryReleasable(const CPhScript& script, const SPhScriptEntry& entry)
{
    if (entry.timer > kTiny)
        return false;
    if (entry.bodies == nullptr)
        return true;
    for (const SPhItemHandle& h : *entry.bodies)
    {
        const CPhBody* body = PhGetBody(h);
        if (body == nullptr)
            continue;
        if ((script.scriptFlags & CPhScript::kFlagReleaseResting) != 0 && !body->IsAsleep())
            return false;
        if ((script.scriptFlags & CPhScript::kFlagReleaseUnmarked) != 0 && (body->secondFlags & 0x80000000u) != 0)
            return false;
    }
    return true;
}

// Applies rotation, then position; the transform's scale is not applied, and callers use sphere
// radii unscaled as well.
CVector3 PlacePoint(const SPhTransform& t, const CVector3& p)
{
    CVector3 r;
    QuatRotateVector(&r, p, t.rotation);
    return r + t.position;
}

// The pose's matrix: the rotation rows scaled by its scale, then its position as the translation row.
CTransformRTS PoseTransform(const SPhTransform& pose)
{
    CTransformRTS t;
    t.rotation = pose.rotation;
    t.translation = pose.position;
    t.scale = {pose.scale, pose.scale, pose.scale};
    return t;
}

CPhSpatialHash* ScriptGrid(const CPhScript& script)
{
    CPhZone* zone = script.GetZone();
    return zone != nullptr ? zone->grids.grids[SPhZoneHashSet::kCoarse] : nullptr;
}
} // namespace

// Sets the turbulence up as three signed axis motions and one shared magnitude, which Step
// multiplies together. speedScale multiplies the last two ranges of each motion, so a value of 2
// turns 0.006..0.3 into 0.012..0.6.
void CPhScript::InitMotions()
{
    const f32 k = speedScale;
    const f32 amplitude[3] = {extent.x, extent.y, extent.z};
    for (u32 i = 0; i < 3; ++i)
    {
        const SFloatRange range = {-amplitude[i], amplitude[i]};
        axisMotion[i].Init(0.0f, range, range, range, {0.006f * k, 0.3f * k}, {0.0003f * k, 0.008f * k},
                           CRandomMotion::kTrapezoid, 1);
    }
    // Starts halfway: limits of 1 and 3 begin at 2.
    magnitudeMotion.Init((magnitudeMin + magnitudeMax) * 0.5f, {magnitudeMin, magnitudeMin}, {0.0f, 0.0f},
                         {magnitudeMax, magnitudeMax}, {0.005f * k, 0.4f * k}, {0.00005f * k, 0.001f * k},
                         CRandomMotion::kAccelerateWhenRising, 0);
    turbulenceDelta = {0.0f, 0.0f, 0.0f};
}

// The centre is in the script's own frame and the radius goes into w. The grid is not touched
// here, so a script already registered needs RegisterInGrid again for the new volume to appear in
// it.
void CPhScript::AddEffectSphere(const CVector3& centre, f32 radius)
{
    spheres.Add(CVector4{centre.x, centre.y, centre.z, radius});
}

void CPhScript::AddEffectBox(const CTransformTRS& box)
{
    boxes.Add(box);
    PhGrowBoundsByBox(&boundsMin, &boundsMax, box);
}

// Enters the effect volumes in the zone's coarse grid at their current placement. The first call
// takes a slot; later calls empty that slot and fill it again, so it can be repeated after the
// transform or volumes change. Without a grid it succeeds and does nothing.
ErrCode CPhScript::RegisterInGrid()
{
    CPhSpatialHash* grid = ScriptGrid(*this);
    if (grid == nullptr)
        return kOk;
    if (gridSlot == kNoGridSlot)
    {
        gridSlot = grid->AddItem(static_cast<u16>(self.index), 0xFFFF, 0xFFFF);
        if (gridSlot == CPhSpatialHash::kNoItem)
        {
            // Back to the "none" value, so a later call asks for a slot again and
            // UnregisterFromGrid does not free one that was never given.
            gridSlot = kNoGridSlot;
            return ZYR_RAISE(kCodeError, "Physics script %u: the script grid holds no more items", self.index);
        }
    }
    else
        grid->RemoveItems(gridSlot);
    return PhInsertVolumes(grid, gridSlot, spheres, boxes, transform.rotation, transform.position);
}

// Harmless when repeated: the slot is forgotten even when the zone no longer resolves, and a
// script without one returns at once.
void CPhScript::UnregisterFromGrid()
{
    if (gridSlot == kNoGridSlot)
        return;
    if (CPhSpatialHash* grid = ScriptGrid(*this))
    {
        grid->RemoveItems(gridSlot);
        grid->FreeItems(gridSlot);
    }
    gridSlot = kNoGridSlot;
}

bool CPhScript::IsStirring() const
{
    return strength > 0.0f && spheres.Count() + boxes.Count() != 0 && IsGateOn(turbulenceGate);
}

// Tests the exact placed volumes rather than the grid and stops at the first hit; a script without
// volumes overlaps nothing.
bool CPhScript::Overlaps(const CPhBody& body) const
{
    for (const CVector4& s : spheres)
        if (body.OverlapsSphere({PlacePoint(transform, {s.x, s.y, s.z}), s.w}))
            return true;
    for (const CTransformTRS& box : boxes)
    {
        const CTransformTRS placed = PhPlaceBox(box, transform.rotation, transform.position);
        if (body.OverlapsBox({placed.translation, placed.rotation, placed.scale}))
            return true;
    }
    return false;
}

void CPhScript::Step(f32 stepSeconds, f32 elapsedSeconds, bool spawningAllowed)
{
    if ((scriptFlags & kFlagMedium) != 0 && IsGateOn(mediumGate))
        medium.Advance();
    // Cleared on every step, so a script that stops stirring leaves no old delta behind.
    turbulenceDelta = {0.0f, 0.0f, 0.0f};
    // A motion from an earlier step must not carry the bodies again.
    frameDelta = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    frameMoved = false;
    if (IsStirring())
    {
        if ((scriptFlags & kFlagMovingFrame) != 0)
        {
            // A point fixed in the frame goes from its previous place to its current one: back through the
            // previous pose into the frame, then out through the current one.
            CMatrix34 back, out;
            CTransformRTS::ToInverseMatrix34(PoseTransform(previousPose), &back);
            CTransformRTS::ToMatrix34(PoseTransform(currentPose), &out);
            CMatrix34::Multiply(&frameDelta, back, out);
            // The next delta starts from this pose; without this the same motion would be applied
            // again.
            previousPose = currentPose;
            frameMoved = true;
        }
        // The values before the step have to be read before Step overwrites them, because the
        // delta is the difference between the two products.
        const f32 m = magnitudeMotion.current;
        const f32 a[3] = {axisMotion[0].current, axisMotion[1].current, axisMotion[2].current};
        for (CRandomMotion& motion : axisMotion)
            motion.Step();
        magnitudeMotion.Step();
        const f32 m1 = magnitudeMotion.current;
        // An axis going from 0.5 to 0.6 while the magnitude stays at 2 gives 1.2 - 1.0 = 0.2,
        // times strength. With constant strength the deltas add up to the total change, so they do
        // not build up beyond the motion's range.
        turbulenceDelta = {(axisMotion[0].current * m1 - a[0] * m) * strength,
                           (axisMotion[1].current * m1 - a[1] * m) * strength,
                           (axisMotion[2].current * m1 - a[2] * m) * strength};
    }
    // Runs whether or not the script is stirring; turbulence and spawning have separate gates.
    StepSpawner(stepSeconds, elapsedSeconds, spawningAllowed);
}

// Teardown comes first because its destroy messages need the callback and the pool, both of which
// are dropped below.
void CPhScript::Release()
{
    Teardown();
    UnregisterFromGrid();
    spheres.Free();
    boxes.Free();
    spawnSpheres.Free();
    spawnBoxes.Free();
    templates.Free();
    pool.Free();
    live.Free();
    freeEntries.Free();
    callback = nullptr;
    self.index = kPhNoIndex;
}

// Builds the entry pool in whole rounds over the templates, rounded up to cover maxLive: 3
// templates and a maxLive of 8 give 3 rounds and 9 entries. Without templates the pool is empty.
// Old entries are cleared without a destroy message, so a filled pool needs Teardown first.
void CPhScript::Setup()
{
    // Constructed before the first Tell below, which selects it for the callback.
    new (&assetContext) CAssetContext();
    const u64 templateCount = templates.Count();
    const u64 rounds = templateCount == 0 ? 0 : (maxLive + templateCount - 1) / templateCount;
    const u64 size = templateCount * rounds;
    pool.Clear();
    live.Clear();
    freeEntries.Clear();
    // Every entry holds bodies of the zone, so a pool larger than the zone's body pool can never fill.
    if (size > CPhZone::kMaxBodies)
    {
        ErrCode code = ZYR_RAISE(kDataError, "Physics script: a pool of %llu entries exceeds the %u bodies of a zone",
                                 static_cast<unsigned long long>(size), CPhZone::kMaxBodies);
        // Setup returns nothing, so the error ends here; the free list stays empty and SpawnOne
        // has nothing to place.
        ReleaseError(&code);
        return;
    }
    // Reserving the full size up front keeps the adds below within capacity, so entry pointers
    // passed to the owner stay valid while the pool fills.
    if (!pool.Reserve(size) || !freeEntries.Reserve(size) || !live.Reserve(size))
        return;
    // Rounds are the outer loop, so the templates alternate (A B C A B C) and a pool cut short
    // still holds a nearly even mix.
    for (u64 round = 0; round < rounds; ++round)
        for (u64 t = 0; t < templateCount; ++t)
        {
            SPhScriptEntry fresh;
            fresh.spawnTemplate = templates[t];
            SPhScriptEntry* entry = pool.Add(fresh);
            Tell(*this, entry, SPhScriptMessage::kCreate);
            // The owner provides the bodies during the create message. An entry left without them
            // is dropped and ends the filling, while the earlier entries stay usable.
            if (entry->bodies == nullptr)
            {
                pool.RemoveAt(pool.Count() - 1);
                return;
            }
            freeEntries.Add(pool.Count() - 1);
        }
}

// Every pool entry gets the destroy message, live or free, since each was created with bodies.
void CPhScript::Teardown()
{
    for (SPhScriptEntry& entry : pool)
        Tell(*this, &entry, SPhScriptMessage::kDestroy);
    pool.Clear();
    live.Clear();
    freeEntries.Clear();
}

// A gate handle that resolves to no region event counts as on, so a script without a gate runs
// freely; otherwise something has to be inside the region.
bool CPhScript::IsGateOn(const SPhItemHandle& gate)
{
    const CPhRegionEvent* region = PhGetRegionEvent(gate);
    return region == nullptr || !region->inside.IsEmpty();
}

// Timers, launches and recycling run on every call; only the spawning at the end depends on the
// flag, the gate and spawningAllowed.
void CPhScript::StepSpawner(f32 stepSeconds, f32 elapsedSeconds, bool spawningAllowed)
{
    for (SPhScriptEntry& entry : pool)
    {
        // Stops at zero: 0.05 left and a step of 0.1 give 0, not -0.05.
        entry.timer = entry.timer - stepSeconds > 0.0f ? entry.timer - stepSeconds : 0.0f;
        if ((entry.entryFlags & SPhScriptEntry::kLaunched) != 0 || entry.bodies == nullptr)
            continue;
        // One centre and one draw of each velocity serve the whole entry, so its bodies set off as
        // one rigid group. The launched flag keeps this from being repeated on the next step.
        const CVector3 centre = EntryCentre(entry);
        const CVector3 v = {RandomInRange(ranges[4]), RandomInRange(ranges[5]), RandomInRange(ranges[6])};
        const CVector3 w = {RandomInRange(ranges[1]), RandomInRange(ranges[2]), RandomInRange(ranges[3])};
        for (const SPhItemHandle& h : *entry.bodies)
            if (CPhBody* body = PhGetBody(h))
                body->SetRigidVelocity(w, centre, v, 1.0f);
        entry.entryFlags |= SPhScriptEntry::kLaunched;
    }
    // Walks backwards because RemoveSwap fills the gap with the last element, which has already
    // been checked.
    for (u64 i = live.Count(); i-- > 0;)
    {
        const u64 index = live[i];
        if (!EntryReleasable(*this, pool[index]))
            continue;
        Tell(*this, &pool[index], SPhScriptMessage::kRecycled);
        freeEntries.Add(index);
        live.RemoveSwap(i);
    }
    // Returning before carry is updated means that time spent gated, or full in the check below,
    // builds up no backlog of spawns.
    if ((scriptFlags & kFlagSpawner) == 0 || !spawningAllowed || !IsGateOn(spawnGate))
        return;
    if (templates.IsEmpty() || spawnSpheres.Count() + spawnBoxes.Count() == 0 || live.Count() >= maxLive)
        return;
    // The fraction is kept for later: 0.5 s at a rate of 3 with 0.25 carried wants 1.75, so one
    // entry spawns and 0.75 carries on.
    const f32 wanted = elapsedSeconds * rate + carry;
    const f32 whole = std::floor(wanted);
    // An infinite or undefined count (an infinite rate, or one over a step without time) carries nothing on.
    carry = std::isfinite(wanted) ? wanted - whole : 0.0f;
    // Cannot wrap below zero, as live.Count() < maxLive was checked above.
    const u64 room = maxLive - live.Count();
    // Counts past the room are capped before the conversion, which is defined only for values that fit.
    const u64 n = whole >= static_cast<f32>(room) ? room : (whole > 0.0f ? static_cast<u64>(whole) : 0);
    // Spawning stops when the free list runs dry (a pool cut short by its owner).
    for (u64 i = 0; i < n && i < room; ++i)
        if (!SpawnOne())
            break;
}

// Moves one free entry to a spawn point. False means only that no entry was free; a spawn undone
// for being seen returns true, so it uses up one of the caller's count and the loop goes on.
bool CPhScript::SpawnOne()
{
    if (freeEntries.IsEmpty())
        return false;
    u64 index;
    if ((scriptFlags & kFlagFreeInOrder) != 0)
    {
        index = freeEntries[0];
        // Keeps the order of the rest; recycled entries join at the end, so they are reused first
        // in, first out.
        freeEntries.RemoveAt(0);
    }
    else
    {
        const u64 pick = static_cast<u64>(RandomInt(0, static_cast<i32>(freeEntries.Count())));
        index = freeEntries[pick];
        freeEntries.RemoveSwap(pick);
    }
    live.Add(index);
    SPhScriptEntry& entry = pool[index];
    Tell(*this, &entry, SPhScriptMessage::kPlaced);
    const CVector3 target = PickSpawnPoint();
    // Measured after the placed message, so whatever the owner did to the bodies there is included
    // and the centre still lands on the target.
    const CVector3 offset = target - EntryCentre(entry);
    if (entry.bodies != nullptr)
        for (const SPhItemHandle& h : *entry.bodies)
            if (CPhBody* body = PhGetBody(h))
                body->Teleport(offset, true, true, false);
    // The entry's centre is now at the target, so turning about it leaves the entry where it was
    // placed.
    if ((scriptFlags & kFlagRandomRotation) != 0)
        RotateEntry(entry, target);
    if ((scriptFlags & kFlagOutOfView) != 0 && IsEntrySeen(entry))
    {
        // Seen where it landed: the spawn is undone and the entry is free again.
        Tell(*this, &entry, SPhScriptMessage::kRecycled);
        // The index was added last above, so removing the last element undoes exactly this spawn.
        live.RemoveAt(live.Count() - 1);
        freeEntries.Add(index);
        return true;
    }
    // The least time the entry stays live; EntryReleasable refuses it until this has run down.
    entry.timer = RandomInRange(ranges[0]);
    return true;
}

// Turns all the entry's bodies by one random rotation about a shared pivot, so their arrangement
// to each other is kept.
void CPhScript::RotateEntry(const SPhScriptEntry& entry, const CVector3& pivot)
{
    if (entry.bodies == nullptr)
        return;
    // Stays the z axis when the thread has no random generator.
    CVector3 axis = {0.0f, 0.0f, 1.0f};
    if (CRandom* random = GetThreadRandom())
        random->RandomUnitVector(&axis);
    CVector4 rotation;
    QuatFromAxisAngle(&rotation, RandomFloat(2.0f * 3.1415927f), axis);
    for (const SPhItemHandle& h : *entry.bodies)
        if (CPhBody* body = PhGetBody(h))
        {
            for (u64 i = 0; i < body->positions.iused; ++i)
            {
                CVector3 r;
                QuatRotateVector(&r, body->positions[i] - pivot, rotation);
                body->positions[i] = r + pivot;
            }
            // Called once all the points are turned, so the frame is refreshed from their final
            // places.
            body->RefreshFrame(true);
        }
}

bool CPhScript::IsEntrySeen(const SPhScriptEntry& entry) const
{
    CPhZone* zone = GetZone();
    if (entry.bodies == nullptr || zone == nullptr)
        return false;
    bool seen = false;
    for (const SPhItemHandle& h : *entry.bodies)
        if (CPhBody* body = PhGetBody(h))
        {
            // The body has just been moved, so its view flags are brought up to date before they
            // are read. The loop does not stop at the first seen body, so each one gets this
            // update.
            zone->UpdateViewCoverage(body);
            // A body with a view threshold is seen by its coverage, any other by its visibility.
            seen = seen || (body->coverageThreshold > 0.0f ? (body->secondFlags & kSecondInView) != 0
                                                           : (body->thirdFlags & kThirdVisibleCopy) != 0);
        }
    return seen;
}

// Picks one volume with equal chance whatever its size, then a point in it; without volumes it is
// the script's position.
CVector3 CPhScript::PickSpawnPoint() const
{
    const u64 volumes = spawnSpheres.Count() + spawnBoxes.Count();
    if (volumes == 0)
        return transform.position;
    const u64 pick = static_cast<u64>(RandomInt(0, static_cast<i32>(volumes)));
    // Picks run through the spheres first, then the boxes: with 2 spheres, pick 3 is box 1.
    if (pick < spawnSpheres.Count())
    {
        const CVector4& s = spawnSpheres[pick];
        const CVector3 centre = PlacePoint(transform, {s.x, s.y, s.z});
        const SFloatRange side = {-s.w, s.w};
        // Draws from the enclosing cube and keeps the first point inside the sphere, which spreads
        // points evenly instead of crowding the centre. A radius of 0 accepts none and falls back
        // to the centre.
        for (u32 i = 0; i < kPointTries; ++i)
        {
            const CVector3 d = {RandomInRange(side), RandomInRange(side), RandomInRange(side)};
            if (LengthSquared(d) < s.w * s.w)
                return centre + d;
        }
        return centre;
    }
    const CTransformTRS& box = spawnBoxes[pick - spawnSpheres.Count()];
    CTransform parent;
    parent.rotation = transform.rotation;
    parent.translation = transform.position;
    CTransformTRS placed;
    ComposeTransformTRS(parent, &placed, box);
    // Uniform points of the box's own frame land inside it.
    const CVector3 local = {RandomInRange({-placed.scale.x, placed.scale.x}),
                            RandomInRange({-placed.scale.y, placed.scale.y}),
                            RandomInRange({-placed.scale.z, placed.scale.z})};
    CVector3 r;
    QuatRotateVector(&r, local, placed.rotation);
    return r + placed.translation;
}
} // namespace NZyrEngine
