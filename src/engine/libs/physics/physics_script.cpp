#include "physics/physics_script.h"

#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/region_event.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTiny = 1.1920929e-7f;
constexpr u32 kPointTries = 16;
// Second flag word: the body's coverage passes its view threshold; third flag word: the body is visible.
constexpr u32 kSecondInView = 0x20000;
constexpr u32 kThirdVisibleCopy = 0x100000;

void Tell(const CPhScript& script, SPhScriptEntry* entry, u32 code)
{
    if (script.callback == nullptr)
        return;
    SPhScriptMessage message = {entry, code, 0};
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
    if (mass > kTiny)
        return weighted * (1.0f / mass);
    return count != 0 ? plain * (1.0f / static_cast<f32>(count)) : plain;
}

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

CVector3 PlacePoint(const SPhTransform& t, const CVector3& p)
{
    CVector3 r;
    QuatRotateVector(&r, p, t.rotation);
    return r + t.position;
}
} // namespace

void CPhScript::Release()
{
    Teardown();
    spawnSpheres.Free();
    spawnBoxes.Free();
    templates.Free();
    pool.Free();
    live.Free();
    freeEntries.Free();
    callback = nullptr;
    self.index = kPhNoIndex;
}

void CPhScript::Setup()
{
    const u64 templateCount = templates.Count();
    const u64 rounds = templateCount == 0 ? 0 : (maxLive + templateCount - 1) / templateCount;
    const u64 size = templateCount * rounds;
    pool.Clear();
    live.Clear();
    freeEntries.Clear();
    if (!pool.Reserve(size) || !freeEntries.Reserve(size) || !live.Reserve(size))
        return;
    for (u64 round = 0; round < rounds; ++round)
        for (u64 t = 0; t < templateCount; ++t)
        {
            SPhScriptEntry fresh;
            fresh.spawnTemplate = templates[t];
            SPhScriptEntry* entry = pool.Add(fresh);
            Tell(*this, entry, SPhScriptMessage::kCreate);
            if (entry->bodies == nullptr)
            {
                pool.RemoveAt(pool.Count() - 1);
                return;
            }
            freeEntries.Add(pool.Count() - 1);
        }
}

void CPhScript::Teardown()
{
    for (SPhScriptEntry& entry : pool)
        Tell(*this, &entry, SPhScriptMessage::kDestroy);
    pool.Clear();
    live.Clear();
    freeEntries.Clear();
}

bool CPhScript::IsGateOn(const SPhItemHandle& gate)
{
    const CPhRegionEvent* region = PhGetRegionEvent(gate);
    return region == nullptr || !region->inside.IsEmpty();
}

void CPhScript::StepSpawner(f32 stepSeconds, f32 elapsedSeconds, bool spawningAllowed)
{
    for (SPhScriptEntry& entry : pool)
    {
        entry.timer = entry.timer - stepSeconds > 0.0f ? entry.timer - stepSeconds : 0.0f;
        if ((entry.entryFlags & SPhScriptEntry::kLaunched) != 0 || entry.bodies == nullptr)
            continue;
        const CVector3 centre = EntryCentre(entry);
        const CVector3 v = {RandomInRange(ranges[4]), RandomInRange(ranges[5]), RandomInRange(ranges[6])};
        const CVector3 w = {RandomInRange(ranges[1]), RandomInRange(ranges[2]), RandomInRange(ranges[3])};
        for (const SPhItemHandle& h : *entry.bodies)
            if (CPhBody* body = PhGetBody(h))
                body->SetRigidVelocity(w, centre, v, 1.0f);
        entry.entryFlags |= SPhScriptEntry::kLaunched;
    }
    for (u64 i = live.Count(); i-- > 0;)
    {
        const u64 index = live[i];
        if (!EntryReleasable(*this, pool[index]))
            continue;
        Tell(*this, &pool[index], SPhScriptMessage::kRecycled);
        freeEntries.Add(index);
        live.RemoveSwap(i);
    }
    if ((scriptFlags & kFlagSpawner) == 0 || !spawningAllowed || !IsGateOn(spawnGate))
        return;
    if (templates.IsEmpty() || spawnSpheres.Count() + spawnBoxes.Count() == 0 || live.Count() >= maxLive)
        return;
    const f32 wanted = elapsedSeconds * rate + carry;
    const f32 whole = std::floor(wanted);
    carry = wanted - whole;
    const u64 room = maxLive - live.Count();
    const u64 n = whole > 0.0f ? static_cast<u64>(whole) : 0;
    // Spawning stops when the free list runs dry (a pool cut short by its owner).
    for (u64 i = 0; i < n && i < room; ++i)
        if (!SpawnOne())
            break;
}

bool CPhScript::SpawnOne()
{
    if (freeEntries.IsEmpty())
        return false;
    u64 index;
    if ((scriptFlags & kFlagFreeInOrder) != 0)
    {
        index = freeEntries[0];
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
    const CVector3 offset = target - EntryCentre(entry);
    if (entry.bodies != nullptr)
        for (const SPhItemHandle& h : *entry.bodies)
            if (CPhBody* body = PhGetBody(h))
                body->Teleport(offset, true, true, false);
    if ((scriptFlags & kFlagRandomRotation) != 0)
        RotateEntry(entry, target);
    if ((scriptFlags & kFlagOutOfView) != 0 && IsEntrySeen(entry))
    {
        // Seen where it landed: the spawn is undone and the entry is free again.
        Tell(*this, &entry, SPhScriptMessage::kRecycled);
        live.RemoveAt(live.Count() - 1);
        freeEntries.Add(index);
        return true;
    }
    entry.timer = RandomInRange(ranges[0]);
    return true;
}

void CPhScript::RotateEntry(const SPhScriptEntry& entry, const CVector3& pivot)
{
    if (entry.bodies == nullptr)
        return;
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
            zone->UpdateViewCoverage(body);
            // A body with a view threshold is seen by its coverage, any other by its visibility.
            seen = seen || (body->coverageThreshold > 0.0f ? (body->secondFlags & kSecondInView) != 0
                                                           : (body->thirdFlags & kThirdVisibleCopy) != 0);
        }
    return seen;
}

CVector3 CPhScript::PickSpawnPoint() const
{
    const u64 volumes = spawnSpheres.Count() + spawnBoxes.Count();
    if (volumes == 0)
        return transform.position;
    const u64 pick = static_cast<u64>(RandomInt(0, static_cast<i32>(volumes)));
    if (pick < spawnSpheres.Count())
    {
        const CVector4& s = spawnSpheres[pick];
        const CVector3 centre = PlacePoint(transform, {s.x, s.y, s.z});
        const SFloatRange side = {-s.w, s.w};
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
