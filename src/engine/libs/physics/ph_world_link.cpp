/*
 * Gives the scene access to a world's zones and bodies through small views that keep slots and
 * handles instead of record pointers. The world adds a zone's view through AddView while it
 * creates the zone, and CreateZone here then looks that view up. Handle lookups compare serials,
 * so a handle to a destroyed zone gives null even when its slot is in use again. Body views are
 * bound on request from a ring that belongs to the calling thread.
 */
#include "physics/ph_world_link.h"

#include "containers/error.h"
#include "memory/object_new.h"
#include "physics/ph_body_link.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
CPhZone* CPhZoneLink::Zone() const
{
    return m_world->GetZoneAt(m_slot);
}

const SPhItemHandle& CPhZoneLink::GetHandle() const
{
    const CPhZone* zone = Zone();
    // The result refers into the zone record, so it must not be kept across a zone creation, which
    // can move the records.
    return zone != nullptr ? zone->self : kPhNullHandle;
}

ErrCode CPhZoneLink::Init(f32 cellSize, f32 param2, CAllocator* allocator)
{
    CPhWorldScope current(m_world);
    CPhZone* zone = Zone();
    if (zone == nullptr)
        return ZYR_RAISE(kCodeError, "Physics zone %u cannot be set up: the slot holds no zone", m_slot);
    return zone->Init(cellSize, param2, allocator);
}

void CPhZoneLink::SetZoneFlags(u64 bits)
{
    if (CPhZone* zone = Zone())
        zone->zoneFlags |= bits;
}

void CPhZoneLink::ClearZoneFlags(u64 bits)
{
    if (CPhZone* zone = Zone())
        zone->zoneFlags &= ~bits;
}

void CPhZoneLink::ClearRequestFlags(u64 bits)
{
    if (CPhZone* zone = Zone())
        zone->requestFlags &= ~bits;
}

void CPhZoneLink::SetCurrentTransform(const STransformRow& row)
{
    // Just the row's transform is copied; the zone's row keeps its other contents.
    if (CPhZone* zone = Zone())
        zone->transform.transform = row.transform;
}

void CPhZoneLink::SetPreviousTransform(const STransformRow& row)
{
    if (CPhZone* zone = Zone())
        zone->transform2.transform = row.transform;
}

SPhZoneThreadLock* CPhZoneLink::GetThreadLock()
{
    CPhZone* zone = Zone();
    return zone != nullptr ? &zone->threadLock : nullptr;
}

CPhWorldLink::~CPhWorldLink()
{
    // The world deletes this link from its own destructor, so the allocator can still be read
    // here.
    CAllocator* allocator = m_world->GetAllocator();
    for (CPhZoneLink* view : m_views)
        DeleteWith(allocator, view);
    CAllocatorScope scope(allocator);
    m_views.Free();
}

bool CPhWorldLink::AddView(u32 slot)
{
    CAllocator* allocator = m_world->GetAllocator();
    CAllocatorScope scope(allocator);
    // Pads the array with nulls until the slot has an entry. A first zone in slot 1 adds entries 0
    // and 1, and entry 0 stays null because slot 0 holds no zone.
    while (m_views.Count() <= slot)
    {
        CPhZoneLink* none = nullptr;
        if (m_views.Add(none) == nullptr)
            return false;
    }
    // A reused slot keeps its old view, which remains right because it stores the slot and not the
    // zone.
    if (m_views[slot] == nullptr)
        m_views[slot] = NewWith<CPhZoneLink>(allocator, m_world, slot);
    return m_views[slot] != nullptr;
}

IScenePhysicsZone* CPhWorldLink::ViewOf(u32 slot) const
{
    return slot < m_views.Count() ? m_views[slot] : nullptr;
}

IScenePhysicsZone* CPhWorldLink::CreateZone()
{
    u32 slot = 0;
    if (m_world->CreateZone(&slot) == nullptr)
        return nullptr;
    IScenePhysicsZone* view = ViewOf(slot);
    // A zone without a view could not be reached by the caller, so it is destroyed again.
    if (view == nullptr)
        m_world->DestroyZone(slot);
    return view;
}

void CPhWorldLink::DestroyZone(u32 index)
{
    m_world->DestroyZone(index);
}

IScenePhysicsZone* CPhWorldLink::GetZone(const SPhItemHandle& handle)
{
    // Resolved in this view's own world without touching the current world: the scene's jobs call it from many
    // threads at once.
    const CPhZone* zone = handle.index != kPhNoIndex ? m_world->GetZoneAt(handle.index) : nullptr;
    // The serial check turns away a handle whose zone was destroyed and whose slot now holds a
    // newer one.
    return zone != nullptr && zone->self.serial == handle.serial ? ViewOf(zone->self.index) : nullptr;
}

IScenePhysicsBody* CPhWorldLink::GetBody(const SPhItemHandle& handle)
{
    // Body records move when their pool grows, so the view is bound to the handle, not to the record; each thread
    // takes its views from its own ring, so the scene's jobs never share one.
    thread_local CPhBodyLink views[kBodyViewsPerThread];
    thread_local u32 next = 0;
    if (handle.kind != kPhKindBody)
        return nullptr;
    CPhZone* zone = m_world->GetZoneAt(handle.zone);
    if (zone == nullptr || zone->bodies.Resolve(handle) == nullptr)
        return nullptr;
    CPhBodyLink* view = &views[next];
    // With eight views, a thread's ninth successful lookup rebinds the view that its first one
    // returned.
    next = (next + 1) % kBodyViewsPerThread;
    view->Bind(m_world, this, handle);
    return view;
}
} // namespace NZyrEngine
