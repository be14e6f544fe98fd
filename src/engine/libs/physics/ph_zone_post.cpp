// The zone's post-frame: deferred constraint notifications, release of the frame's lists, the stepped mark.
#include "os/thread.h"
#include "physics/compound.h"
#include "physics/field_items.h"
#include "physics/ph_records.h"
#include "physics/ph_zone_jobs.h"

namespace NZyrEngine
{
void CPhZone::QueueConstraintNotification(const SPhConstraintNotification& notification)
{
    if (deferredList == nullptr)
        return;
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    deferredList->Push(notification);
}

void CPhZone::DeliverConstraintNotification(const SPhConstraintNotification& notification)
{
    if (notification.kind != SPhConstraintNotification::kKindPin)
        return;
    // A pin or first body destroyed since the notification was queued has nobody left to tell.
    const CPhPinConstraint* pin = pins.Resolve(notification.constraint);
    if (pin == nullptr || bodies.Resolve(pin->bodyA) == nullptr)
        return;
    const SPhItemHandle first = pin->bodyA;
    const SPhItemHandle second = (pin->pinFlags & CPhPinConstraint::kPinTwoBodies) != 0 ? pin->bodyB : kPhNullHandle;
    auto hand = [&](const SPhItemHandle& target, u32 kind)
    {
        CPhBody* body = bodies.Resolve(target);
        if (body == nullptr)
            return;
        SPhCustomConstraintRecord record;
        record.body = body->self;
        record.key = CSymbol64(notification.symbol);
        record.kind = kind;
        record.item = notification.constraint;
        // From the last handle to the first; handles that no longer resolve leave the body's list.
        for (u64 k = body->constraintEvents.Count(); k-- > 0;)
        {
            const CPhConstraintEvent* event = constraintEvents.Resolve(body->constraintEvents[k]);
            if (event == nullptr)
            {
                body->constraintEvents.RemoveAt(k);
                continue;
            }
            record.event = event->self;
            ++notificationsDelivered;
            event->Dispatch(record);
            // A listener may have changed the pools: the body is found again by its handle.
            body = bodies.Resolve(target);
            if (body == nullptr)
                return;
            if (k > body->constraintEvents.Count())
                k = body->constraintEvents.Count();
        }
    };
    hand(first, SPhConstraintNotification::kKindPin);
    if (second.index != kPhNoIndex)
        hand(second, SPhConstraintNotification::kKindPinSecond);
}

void CPhZone::DeliverPendingNotifications()
{
    if (deferredList == nullptr)
        return;
    // Everything pushed so far: the lock is taken and the hand-over queue drained before the items are taken.
    while (!deferredList->TryLock())
        CSysThread::YieldSlice();
    deferredList->Drain();
    CArray<SPhConstraintNotification> taken{8};
    std::swap(taken, deferredList->items);
    deferredList->Unlock();
    for (const SPhConstraintNotification& notification : taken)
        DeliverConstraintNotification(notification);
}

void CPhZone::PostFrame()
{
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    zoneFlags &= ~(kZoneFlagEffectPass | kZoneFlagKinematicPass);
    UpdateRegionMembership();
    DeliverPendingNotifications();
    CArray<u32>* lists[12] = {&activeBodies,       &earlyBodies,       &softBodies,        &hitBodies,
                              &sphereBodies,       &sphereDynamicsBodies, &hostAttachedBodies, &constrainedBodies,
                              &compoundsInMotion,  &compoundsLast,     &fieldListA,        &fieldListB};
    for (CArray<u32>* list : lists)
        list->Free();
    // The marks describe the lists, and go with them.
    regridMarks.Free();
    searchMarks.Free();
    // The collision set is emptied but keeps its memory for the next frame: a pile's set takes megabytes, and
    // growing it again every frame (each growth copies and clears the whole block, on the calling thread while
    // the workers wait) costs more than holding it.
    ClearCollisionSet();
    collisionClaims.Clear();
    collisionClaimCounts.Clear();
    collisionChunkReady.Clear();
    collisionDropBase.Clear();
    collisionClaimable.Clear();
    if (compounds.GetLiveCount() != 0)
    {
        DamageRootCompounds();
        ProcessChangedCompounds();
    }
    zoneFlags = (zoneFlags & ~kZoneFlagInFrame) | kZoneFlagStepped;
}
} // namespace NZyrEngine
