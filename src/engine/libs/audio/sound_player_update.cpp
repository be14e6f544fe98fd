// The sound player's frame update: reclaim finished objects, place every active emitter and listener locator in
// the structure (portal or volume) that contains it, let unplaced objects fall back to their previous structure,
// run the structures' steps, then the ray queues. Zones are rebuilt each frame on the thread's stack allocator:
// portals first, then the volumes' shapes by descending priority, so the first zone that contains a point is the
// one it belongs to. Each point meets the zones' bounding spheres four at a time (SSE2), and only the zones whose
// sphere holds it get the exact shape test.
#include "audio/sound.h"
#include "audio/sound_constants.h"
#include "audio/sound_listener.h"
#include "audio/sound_player.h"
#include "audio/sound_volume.h"
#include "memory/scratch_array.h"
#include "memory/stack_allocator.h"
#include "numerics/geometry.h"
#include "os/scoped_handles.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace NZyrEngine
{
namespace
{
// A region that can contain a sound object.
struct SSoundZone
{
    COrientedBox box;
    CSoundStructure* owner;
    f32 radiusSquared;
    u32 kind;
};

// The bounding spheres of four zones side by side, so that one point is tested against four at once. Lanes past
// the last zone are never reported.
struct alignas(16) SZoneQuad
{
    f32 x[4];
    f32 y[4];
    f32 z[4];
    f32 radiusSquared[4];
};

// Bit k is set when the bounding sphere of the quad's zone k does not rule point out (a NaN distance does not).
u32 SphereCandidates(const SZoneQuad& quad, const CVector3& point)
{
#if defined(__SSE2__)
    const __m128 dx = _mm_sub_ps(_mm_set1_ps(point.x), _mm_load_ps(quad.x));
    const __m128 dy = _mm_sub_ps(_mm_set1_ps(point.y), _mm_load_ps(quad.y));
    const __m128 dz = _mm_sub_ps(_mm_set1_ps(point.z), _mm_load_ps(quad.z));
    const __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
    return ~static_cast<u32>(_mm_movemask_ps(_mm_cmpgt_ps(d2, _mm_load_ps(quad.radiusSquared)))) & 0xFu;
#else
    u32 mask = 0;
    for (u32 k = 0; k < 4; ++k)
    {
        const f32 dx = point.x - quad.x[k];
        const f32 dy = point.y - quad.y[k];
        const f32 dz = point.z - quad.z[k];
        mask |= static_cast<u32>(!(dx * dx + dy * dy + dz * dz > quad.radiusSquared[k])) << k;
    }
    return mask;
#endif
}

// The owner of the first zone (in zone order) whose bounding sphere and shape contain point; null when none does.
CSoundStructure* FindStructureAt(const SSoundZone* zones, const SZoneQuad* quads, u64 count, const CVector3& point)
{
    for (u64 base = 0; base < count; base += 4)
    {
        for (u32 mask = SphereCandidates(quads[base / 4], point); mask != 0; mask &= mask - 1)
        {
            const u64 i = base + static_cast<u64>(__builtin_ctz(mask));
            if (i >= count)
                break;
            const SSoundZone& zone = zones[i];
            if (zone.kind != SVolumeShape::kSphere && !COrientedBox::ContainsPoint(zone.box, point))
                continue;
            return zone.owner;
        }
    }
    return nullptr;
}

// Places one object: skipped while it keeps a previous structure; else looked up at its sound position.
void PlaceObject(CSoundObject* object, const SSoundZone* zones, const SZoneQuad* quads, u64 count)
{
    if ((object->GetSoundFlags() & CSoundObject::kSoundKeepStructure) != 0 &&
        object->PreviousStructure().pointer != nullptr)
        return;
    object->UpdatePosition();
    CSoundStructure* structure = FindStructureAt(zones, quads, count, *object->GetPosition());
    if (structure == nullptr)
        return;
    object->CurrentStructure().Set(structure);
    structure->AddMember(object);
}
} // namespace

void CSoundPlayer::ReleaseFinishedObjects()
{
    for (u64 i = 0; i < m_activeEmitters.Count();)
    {
        CSoundEmitter* emitter = m_activeEmitters[i];
        if ((emitter->GetSoundFlags() & CSoundObject::kSoundFinished) != 0)
        {
            const u64 before = m_activeEmitters.Count();
            ReleaseEmitter(emitter);
            // An emitter of another player's pool is not released here; it leaves the list all the same.
            if (m_activeEmitters.Count() == before)
                RemoveActiveEmitter(emitter);
            continue;
        }
        emitter->LeaveStructure(1);
        ++i;
    }
    for (u64 i = 0; i < m_activeListeners.Count();)
    {
        CSoundListener* listener = m_activeListeners[i];
        if ((listener->GetSoundFlags() & CSoundObject::kSoundFinished) == 0)
        {
            ++i;
            continue;
        }
        SListenerEntry* entry = nullptr;
        {
            CSpinLockScope lock(GetPoolLock());
            entry = m_listeners.FindActive(listener);
        }
        if (entry != nullptr)
            ReleaseListenerEntry(entry);
        else
            RemoveActiveListener(listener);
    }
    for (u64 i = 0; i < m_activeLocators.Count();)
    {
        CSoundListenerLocator* locator = m_activeLocators[i];
        if ((locator->GetSoundFlags() & CSoundObject::kSoundFinished) == 0)
        {
            locator->LeaveStructure(1);
            ++i;
            continue;
        }
        SLocatorEntry* entry = nullptr;
        {
            CSpinLockScope lock(GetPoolLock());
            entry = m_locators.FindActive(locator);
        }
        if (entry != nullptr)
            ReleaseLocatorEntry(entry);
        else
            RemoveActiveLocator(locator);
    }
    for (CSoundPortal* portal : m_portals)
        portal->ClearMembers();
    for (CSoundVolume* volume : m_volumes)
        volume->ClearMembers();
}

void CSoundPlayer::AssignStructures()
{
    u64 count = m_portals.Count();
    for (CSoundVolume* volume : m_volumes)
        count += volume->shapes.Count();
    // The zones live on the thread's stack allocator (the current allocator on threads without one).
    CAllocator* scratch = GetThreadStackAllocator();
    if (scratch == nullptr)
        scratch = GetCurrentAllocator();
    CScratchArray<SSoundZone> zones;
    if (count != 0 && !zones.Reset(scratch, count))
        count = 0;
    u64 n = 0;
    for (CSoundPortal* portal : m_portals)
    {
        portal->UpdatePosition();
        SSoundZone& zone = zones[n++];
        zone.box.centre = portal->GetStructurePosition() + portal->offset;
        zone.box.orientation = portal->orientation;
        zone.box.halfExtents = portal->halfExtents;
        zone.owner = portal;
        zone.kind = SVolumeShape::kBox;
        zone.radiusSquared = LengthSquared(portal->halfExtents);
        if (n == count)
            break;
    }
    for (CSoundVolume* volume : m_volumes)
    {
        volume->UpdatePosition();
        for (const SVolumeShape& shape : volume->shapes)
        {
            if (n == count)
                break;
            SSoundZone& zone = zones[n++];
            zone.box.centre = shape.offset + volume->GetStructurePosition();
            zone.box.orientation = shape.rotation;
            zone.box.halfExtents = shape.halfExtents;
            zone.owner = volume;
            zone.kind = shape.kind;
            zone.radiusSquared = shape.kind == SVolumeShape::kBox ? LengthSquared(shape.halfExtents)
                                                                  : shape.halfExtents.z * shape.halfExtents.z;
        }
    }
    // The zones' bounding spheres, four to a quad.
    CScratchArray<SZoneQuad> quads;
    if (n != 0 && !quads.Reset(scratch, (n + 3) / 4))
        n = 0;
    for (u64 i = 0; i < n; ++i)
    {
        SZoneQuad& quad = quads.data[i / 4];
        const u64 k = i % 4;
        quad.x[k] = zones[i].box.centre.x;
        quad.y[k] = zones[i].box.centre.y;
        quad.z[k] = zones[i].box.centre.z;
        quad.radiusSquared[k] = zones[i].radiusSquared;
    }
    for (u64 i = n; i % 4 != 0; ++i)
    {
        SZoneQuad& quad = quads.data[i / 4];
        quad.x[i % 4] = quad.y[i % 4] = quad.z[i % 4] = 0.0f;
        quad.radiusSquared[i % 4] = -1.0f;
    }
    const SSoundZone* data = zones.data;
    for (CSoundListenerLocator* locator : m_activeLocators)
        PlaceObject(locator, data, quads.data, n);
    for (CSoundEmitter* emitter : m_activeEmitters)
        PlaceObject(emitter, data, quads.data, n);
}

void CSoundPlayer::RejoinAllStructures(u32 force)
{
    for (CSoundListenerLocator* locator : m_activeLocators)
        locator->RejoinStructure(static_cast<i32>(force));
    for (CSoundEmitter* emitter : m_activeEmitters)
        emitter->RejoinStructure(static_cast<i32>(force));
}

void CSoundPlayer::UpdateStructures()
{
    for (CSoundVolume* volume : m_volumes)
        volume->UpdateStructure();
    for (CSoundPortal* portal : m_portals)
        portal->UpdateStructure();
}

u32 CSoundPlayer::FindAmbientEmitter(u32 eventId, CSoundEmitter** out)
{
    for (SEmitterEntry* entry : m_ambientEmitters)
    {
        if (entry->object->IsEventActive(eventId))
        {
            *out = entry->object;
            return 1;
        }
    }
    for (SEmitterEntry* entry : m_ambientEmitters)
    {
        if (entry->object->Sounds().IsEmpty())
        {
            *out = entry->object;
            return 0;
        }
    }
    *out = nullptr;
    return 0;
}

void CSoundPlayer::ApplyVolumeSwitches(CSoundVolume* volume)
{
    if (volume == nullptr)
        return;
    auto apply = [volume](CSoundEmitter* emitter) {
        for (const SVolumeSwitch& entry : volume->switches)
        {
            if (emitter->IsListenerSwitchGroup(entry.group))
                emitter->SetSwitch(entry.group, entry.state);
        }
    };
    for (CSoundEmitter* emitter : m_activeEmitters)
        apply(emitter);
    for (SEmitterEntry* entry : m_ambientEmitters)
        apply(entry->object);
}

void CSoundPlayer::SetPortalProgression(f32 value)
{
    auto apply = [value](CSoundEmitter* emitter) {
        if (emitter->IsListenerSwitchGroup(kSoundEnvironmentType))
            emitter->SetParameter(kSoundPortalProgression, value, 0.0f);
    };
    for (CSoundEmitter* emitter : m_activeEmitters)
        apply(emitter);
    for (SEmitterEntry* entry : m_ambientEmitters)
        apply(entry->object);
}
} // namespace NZyrEngine
