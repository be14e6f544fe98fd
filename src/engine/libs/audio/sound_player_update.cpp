// The sound player's frame update: reclaim finished objects, place every active emitter and listener locator in
// the structure (portal or volume) that contains it, let unplaced objects fall back to their previous structure,
// run the structures' steps, then the ray queues. Zones are rebuilt each frame on the thread's stack allocator:
// portals first, then the volumes' shapes by descending priority, so the first zone that contains a point is the
// one it belongs to.
#include "audio/sound.h"
#include "audio/sound_constants.h"
#include "audio/sound_listener.h"
#include "audio/sound_player.h"
#include "audio/sound_volume.h"
#include "memory/scratch_array.h"
#include "memory/stack_allocator.h"
#include "numerics/geometry.h"
#include "os/scoped_handles.h"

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

CSoundStructure* FindStructureAt(const SSoundZone* zones, u64 count, const CVector3& point)
{
    for (u64 i = 0; i < count; ++i)
    {
        const SSoundZone& zone = zones[i];
        if (LengthSquared(point - zone.box.centre) > zone.radiusSquared)
            continue;
        if (zone.kind != SVolumeShape::kSphere && !COrientedBox::ContainsPoint(zone.box, point))
            continue;
        return zone.owner;
    }
    return nullptr;
}

// Places one object: skipped while it keeps a previous structure; else looked up at its sound position.
void PlaceObject(CSoundObject* object, const SSoundZone* zones, u64 count)
{
    if ((object->GetSoundFlags() & CSoundObject::kSoundKeepStructure) != 0 &&
        object->PreviousStructure().pointer != nullptr)
        return;
    object->UpdatePosition();
    CSoundStructure* structure = FindStructureAt(zones, count, *object->GetPosition());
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
    const SSoundZone* data = zones.data;
    for (CSoundListenerLocator* locator : m_activeLocators)
        PlaceObject(locator, data, n);
    for (CSoundEmitter* emitter : m_activeEmitters)
        PlaceObject(emitter, data, n);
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
