// The zone's post-frame: deferred constraint notifications, release of the frame's lists, the stepped mark.
#include "os/thread.h"
#include "physics/ph_records.h"
#include "physics/ph_zone_jobs.h"

namespace NZyrEngine
{
void CPhZone::QueueConstraintNotification(const SPhConstraintNotification& notification)
{
    for (u32 expected = 0; !notificationLock.compare_exchange_weak(expected, 1, std::memory_order_acquire);
         expected = 0)
        CSysThread::YieldSlice();
    {
        CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
        pendingNotifications.Add(notification);
    }
    notificationLock.store(0, std::memory_order_release);
}

void CPhZone::DeliverConstraintNotification(const SPhConstraintNotification& notification)
{
    if (notification.kind != SPhConstraintNotification::kKindPin)
        return;
    // A pin or first body destroyed since the notification was queued has nobody left to tell.
    const CPhPinConstraint* pin = pins.Resolve(notification.constraint);
    if (pin == nullptr || bodies.Resolve(pin->itemA) == nullptr)
        return;
    const SPhItemHandle second = pin->itemB;
    auto hand = [&](const SPhItemHandle& target, u32 kind)
    {
        CPhBody* body = bodies.Resolve(target);
        if (body == nullptr)
            return;
        SPhConstraintNotification copy = notification;
        copy.kind = kind;
        copy.extra = -1;
        copy.body = body->self;
        // From the last handle to the first; handles that no longer resolve leave the body's list.
        for (u64 k = body->constraintEvents.Count(); k-- > 0;)
        {
            if (constraintEvents.Resolve(body->constraintEvents[k]) == nullptr)
            {
                body->constraintEvents.RemoveAt(k);
                continue;
            }
            copy.eventItem = body->constraintEvents[k];
            ++notificationsDelivered;
        }
    };
    hand(pin->itemA, SPhConstraintNotification::kKindPin);
    if (second.index != kPhNoIndex)
        hand(second, SPhConstraintNotification::kKindPinSecond);
}

void CPhZone::DeliverPendingNotifications()
{
    CArray<SPhConstraintNotification> taken{8};
    for (u32 expected = 0; !notificationLock.compare_exchange_weak(expected, 1, std::memory_order_acquire);
         expected = 0)
        CSysThread::YieldSlice();
    std::swap(taken, pendingNotifications);
    notificationLock.store(0, std::memory_order_release);
    for (const SPhConstraintNotification& notification : taken)
        DeliverConstraintNotification(notification);
}

void CPhZone::PostFrame()
{
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    zoneFlags &= ~(kZoneFlagEffectPass | kZoneFlagKinematicPass);
    UpdateRegionMembership();
    DeliverPendingNotifications();
    CArray<u32>* lists[13] = {&activeBodies,       &earlyBodies,       &softBodies,        &hitBodies,
                              &sphereBodies,       &sphereDynamicsBodies, &hostAttachedBodies, &constrainedBodies,
                              &compoundsInMotion,  &compoundsLast,     &fieldListA,        &fieldListB,
                              &collisionPending};
    for (CArray<u32>* list : lists)
        list->Free();
    zoneFlags = (zoneFlags & ~kZoneFlagInFrame) | kZoneFlagStepped;
}
} // namespace NZyrEngine
