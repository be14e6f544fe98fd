// Contact observations and the end-of-frame contact pass with its events.
#include "physics/contact_records.h"
#include "physics/event_records.h"
#include "physics/narrow_phase.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_phase_clock.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// Weights and normal lengths at or below 2^-23, about 1.2e-7, count as nothing, which keeps the
// divisions in AddContactObservation away from zero.
constexpr f32 kTinyWeight = 1.0f / 8388608.0f;
// Records one worker claims at a time while looking for the weighted ones.
constexpr u32 kWeightedBlock = 4096;

// Whether a record's contact is observed: it carries a weight and both its bodies.
template <class TRecord> bool IsWeighted(const TRecord& record)
{
    // A NaN weight fails this comparison as well. The null tests must stay, because
    // AddContactObservation reads both bodies at once.
    return record.statistics.weight > kTinyWeight && record.bodyA != nullptr && record.bodyB != nullptr;
}
} // namespace

// Folds one observation into the pair's contact and into both bodies' own sums.
// ObserveNarrowContacts passes point, normal and velocity already multiplied by weight, so they
// are added as they come and divided by the summed weight only to get the averages.
void CPhZone::AddContactObservation(CPhBody* a, CPhBody* b, const CVector3& point, const CVector3& normal,
                                    const CVector3& velocity, f32 weight, const SPhFeatureRef& featureA,
                                    const SPhFeatureRef& featureB)
{
    // The body with the lower index is always a, so a pair met in either order lands in one
    // contact with one sign convention. Swapping the bodies turns normal and velocity round and
    // swaps the features with them, while the point stays. The second call finds the indices in
    // order and goes no deeper.
    if (b->self.index < a->self.index)
    {
        AddContactObservation(b, a, point, normal * -1.0f, velocity * -1.0f, weight, featureB, featureA);
        return;
    }
    const u32 index = FindOrCreateContact(a->self, b->self);
    // Without a contact record the observation is dropped whole: the bodies' own sums below do not
    // get it either.
    if (index == kPhNoIndex)
        return;
    CPhContact* contact = contacts.At(index);
    // The first observation since the flag was set moves the last averages into the previous
    // fields and starts the sums afresh. Clearing the flag at the end makes later observations add
    // to these sums instead of replacing them.
    if ((contact->state & CPhContact::kStateFirstFind) != 0)
    {
        contact->previousPoint = contact->point;
        contact->previousNormal = contact->normal;
        contact->previousVelocity = contact->velocity;
        contact->pointSum = point;
        contact->normalSum = normal;
        contact->velocitySum = velocity;
        contact->weightSum = weight;
        contact->featureA = featureA;
        contact->featureB = featureB;
        contact->state &= ~CPhContact::kStateFirstFind;
    }
    else
    {
        contact->pointSum.Add(point);
        contact->normalSum.Add(normal);
        contact->velocitySum.Add(velocity);
        contact->weightSum += weight;
        // The feature first recorded for a side stays. A later observation fills it in only while
        // its kind is kKindNone or above.
        if (contact->featureA.kind >= SPhFeatureRef::kKindNone)
            contact->featureA = featureA;
        if (contact->featureB.kind >= SPhFeatureRef::kKindNone)
            contact->featureB = featureB;
    }
    // The averages are renewed after every observation, so they are current whenever the last one
    // arrives. Points at x = 2 with weight 1 and x = 4 with weight 3 arrive as 2 and 12, giving 14
    // / 4 = 3.5. The normal is scaled to unit length instead, and normals that cancel out give
    // zero. With too little weight the old averages stand.
    if (contact->weightSum > kTinyWeight)
    {
        const f32 inverse = 1.0f / contact->weightSum;
        contact->point = contact->pointSum * inverse;
        const f32 length = Length(contact->normalSum);
        contact->normal = length > kTinyWeight ? contact->normalSum * (1.0f / length) : CVector3{0.0f, 0.0f, 0.0f};
        contact->velocity = contact->velocitySum * inverse;
    }
    // Each body gets the contact as seen from its own side, hence the turned normal and velocity
    // in the second call.
    AccumulateContact(a, b, point, normal, velocity, weight);
    AccumulateContact(b, a, point, normal * -1.0f, velocity * -1.0f, weight);
}

// Adds the contact to self's sums, kept apart for fixed and moving partners. The body's report is
// fed before the mask test, so it also holds contacts which the zone state's mask refuses.
void CPhZone::AccumulateContact(CPhBody* self, const CPhBody* other, const CVector3& point, const CVector3& normal,
                                const CVector3& velocity, f32 weight)
{
    if (self->IsFixed())
        return;
    // Every contact of the step also goes into the body's own sums, which its next frame start clears.
    self->AddContactReport(other->IsFixed(), point, normal, velocity, weight);
    SPhBodyZoneState& state = self->zoneState;
    const u32 mask = other->IsFixed() ? state.contactMaskFixed : state.contactMaskMoving;
    // The category/mask rule of the pair filter, one way: the partner's category against this body's mask.
    if (!CPhBody::CollisionMasksMatch(other->collisionCategory, 0, 0, mask))
        return;
    SPhContactAccumulator& sum = other->IsFixed() ? state.contactsFixed : state.contactsMoving;
    sum.pointSum.Add(point);
    sum.normalSum.Add(normal);
    sum.velocitySum.Add(velocity);
    sum.weightSum += weight;
}

void CPhZone::AdvanceFrameStamp()
{
    // A counter that wraps goes on to 1, so zero is never the current stamp after an advance.
    ++stampWords[1];
    if (stampWords[1] == 0)
        stampWords[1] = 1;
}

void CPhZone::ProcessContactEvents()
{
    // The stamp has to move before anything is observed, and FinishContactPass has to run last: it
    // takes a contact whose touchStamp is not the current stamp as no longer touching.
    AdvanceFrameStamp();
    ObserveNarrowContacts();
    ObserveHitRecords();
    FinishContactPass();
}

void CPhZone::ObserveNarrowContacts()
{
    ZYR_PH_PHASE("serial|observe_contacts");
    CPhNarrowPhase* narrow = pipelineA.narrow;
    if (narrow == nullptr)
        return;
    // A record's statistics are sums weighted by the response's weight, so the contact's averages come out
    // weighted across every record of the pair.
    const CArray<SPhParticleTriangleContact>& triangles = narrow->GetParticleTriangleContacts();
    const CArray<SPhNarrowEntry>& triangleEntries = narrow->GetParticleTriangleEntries();
    // About 1 in 100 of a pile's records carries a weight, and reading them all is what costs: the workers find
    // those (ForEachMatchInOrder), and they are observed here in record order.
    const SPhParticleTriangleContact* triangleData = triangles.Data();
    // Record i and entry i describe the same contact, so the shorter array sets the limit. Record
    // order matters because the first observation of a pair decides the features its contact
    // keeps.
    ForEachMatchInOrder(
        std::min(triangles.Count(), triangleEntries.Count()), kWeightedBlock,
        [triangleData](u64 i) { return IsWeighted(triangleData[i]); },
        [&](u64 i)
        {
            const SPhParticleTriangleContact& record = triangles[i];
            const SPhContactStatistics& sums = record.statistics;
            SPhFeatureRef particle;
            particle.index = triangleEntries[i].featureA;
            particle.kind = SPhFeatureRef::kKindParticle;
            SPhFeatureRef triangle;
            triangle.index = triangleEntries[i].featureB;
            triangle.kind = SPhFeatureRef::kKindTriangle;
            triangle.t = record.earliestWeights[0];
            triangle.w1 = record.earliestWeights[1];
            triangle.w2 = record.earliestWeights[2];
            AddContactObservation(record.bodyA, record.bodyB, sums.point, sums.normal, sums.velocity, sums.weight,
                                  particle, triangle);
        },
        "ph|contacts|weighted");
    const CArray<SPhEdgeEdgeContact>& edges = narrow->GetEdgeEdgeContacts();
    const CArray<SPhNarrowEntry>& edgeEntries = narrow->GetEdgeEdgeEntries();
    const SPhEdgeEdgeContact* edgeData = edges.Data();
    // Edges follow the triangles, so for a pair found in both the edge records add to sums the
    // triangle records have begun.
    ForEachMatchInOrder(
        std::min(edges.Count(), edgeEntries.Count()), kWeightedBlock,
        [edgeData](u64 i) { return IsWeighted(edgeData[i]); },
        [&](u64 i)
        {
            const SPhEdgeEdgeContact& record = edges[i];
            const SPhContactStatistics& sums = record.statistics;
            SPhFeatureRef edgeA;
            edgeA.index = edgeEntries[i].featureA;
            edgeA.kind = SPhFeatureRef::kKindEdge;
            edgeA.t = record.earliestS;
            SPhFeatureRef edgeB;
            edgeB.index = edgeEntries[i].featureB;
            edgeB.kind = SPhFeatureRef::kKindEdge;
            edgeB.t = record.earliestT;
            AddContactObservation(record.bodyA, record.bodyB, sums.point, sums.normal, sums.velocity, sums.weight,
                                  edgeA, edgeB);
        },
        "ph|contacts|weighted_edges");
}

// Walks the contact slots once, raising events for touched contacts, and separating and later
// removing the others.
void CPhZone::FinishContactPass()
{
    ZYR_PH_PHASE("serial|finish_contacts");
    const u32 stamp = stampWords[1];
    const u32 used = contacts.GetUsedCount();
    for (u32 i = 0; i < used; ++i)
    {
        CPhContact* contact = contacts.At(i);
        if (contact->self.index == kPhNoIndex)
            continue;
        // The subtraction stops at zero: 500 left with 200 elapsed gives 300, with 700 elapsed
        // gives 0. It comes before the collision events, which need a cooldown of zero to count a
        // strike.
        contact->cooldownUs = contact->cooldownUs > elapsedMicroseconds
                                  ? static_cast<u32>(contact->cooldownUs - elapsedMicroseconds)
                                  : 0u;
        if (contact->touchStamp == stamp)
        {
            RaiseCollisionEvents(contact);
            continue;
        }
        // Clearing the enabled flag makes the separation events come once, not on each pass the
        // contact lingers.
        if (contact->IsEnabled())
        {
            RaiseSeparatedEvents(contact);
            contact->SetEnabledFlag(false);
        }
        // An untouched contact stays until its cooldown has run out, so a pair that parts and soon
        // meets again cannot strike early.
        if (contact->cooldownUs == 0)
            RemoveContact(i);
    }
}

void CPhZone::RaiseCollisionEvents(CPhContact* contact)
{
    const CPhBody* a = bodies.Resolve(contact->bodyA);
    const CPhBody* b = bodies.Resolve(contact->bodyB);
    if (a == nullptr || b == nullptr)
        return;
    // Positive when the velocity runs against the normal: velocity (0, -3, 0) with normal (0, 1,
    // 0) gives 3.
    const f32 approach = -Dot(contact->velocity, contact->normal);
    const bool began = (contact->state & CPhContact::kStateWasDisabled) != 0;
    const bool everyA = (a->thirdFlags & CPhBody::kThirdReportEveryFrame) != 0;
    const bool everyB = (b->thirdFlags & CPhBody::kThirdReportEveryFrame) != 0;
    // The lower threshold decides whether the pair struck, and each side's own threshold is tested
    // again below. With thresholds 2 and 5 and an approach of 3 the pair strikes, but only the
    // first side passes its own test.
    const bool struck = approach > std::fmin(a->collisionThreshold, b->collisionThreshold) && contact->cooldownUs == 0;
    // The longer of the two cooldowns holds for the whole pair, and it starts even if neither side
    // reports.
    if (struck)
        contact->cooldownUs = a->eventCooldownUs > b->eventCooldownUs ? a->eventCooldownUs : b->eventCooldownUs;
    else if (!began && !everyA && !everyB)
        return;
    auto reports = [](const CPhBody* self, const CPhBody* other)
    {
        return other->IsFixed() ? (self->thirdFlags & CPhBody::kThirdReportFixed) != 0
                                : (self->thirdFlags & CPhBody::kThirdReportMoving) != 0;
    };
    const CPhBody* sides[2] = {a, b};
    const bool reporting[2] = {reports(a, b), reports(b, a)};
    const bool every[2] = {everyA, everyB};
    for (u32 side = 0; side < 2; ++side)
    {
        if (!reporting[side])
            continue;
        const SPhCollisionEventRecord record = {contact->self, side};
        // A side that reports every frame gets this event without a strike. When the contact also
        // began, event 1 is raised before event 0.
        if (every[side] || (struck && approach > sides[side]->collisionThreshold))
            record.Raise(1);
        if (began)
            record.Raise(0);
    }
}

void CPhZone::RaiseSeparatedEvents(const CPhContact* contact)
{
    // The contact holds handles, not pointers. If either body no longer resolves, neither side
    // gets a separation event.
    const CPhBody* a = bodies.Resolve(contact->bodyA);
    const CPhBody* b = bodies.Resolve(contact->bodyB);
    if (a == nullptr || b == nullptr)
        return;
    // Fixed is tested before kinematic, so a partner that is both goes by the fixed flag alone.
    auto reports = [](const CPhBody* self, const CPhBody* other)
    {
        const u32 f = self->thirdFlags;
        if (other->IsFixed())
            return (f & CPhBody::kThirdReportFixed) != 0;
        if (other->IsKinematic())
            return (f & CPhBody::kThirdReportKinematic) != 0;
        return (f & CPhBody::kThirdReportMoving) != 0;
    };
    if (reports(a, b))
        SPhSeparatedEventRecord{a->self, b->self}.Raise(0);
    if (reports(b, a))
        SPhSeparatedEventRecord{b->self, a->self}.Raise(0);
}
} // namespace NZyrEngine
