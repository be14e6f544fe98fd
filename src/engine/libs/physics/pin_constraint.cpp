/*
 * Keeps chosen particles of one body at a fixed anchor, or chosen particles of two bodies in a
 * fixed arrangement with each other. Setup turns the descriptor's offsets into the placed
 * orientation, checks every index that later code reads unchecked, and only then links the bodies.
 * Solve decides which bodies give way, tests for breaking, fits a common centre and rotation for a
 * pair, and adds pulls to the particles' contact records instead of moving positions. Break and
 * Release both undo the links, and the broken flag keeps that from happening twice.
 */
#include "physics/pin_constraint.h"

#include "containers/error.h"
#include "numerics/shape_match.h"
#include "physics/item_descriptors.h"
#include "physics/particle_moments.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The anchor is held as bytes, so it is copied out with memcpy instead of being read through a
// cast pointer, which could break alignment or aliasing rules.
CVector3 ToVector(const SPhPinAnchor& a)
{
    CVector3 v;
    std::memcpy(&v, a.bytes, sizeof(v));
    return v;
}

// Reinterprets the bits and does not convert the number: 0x3F800000 gives 1.0.
f32 WordAsFloat(u32 word)
{
    f32 f;
    std::memcpy(&f, &word, sizeof(f));
    return f;
}

// Appends every entry of list turned by rotation.
bool AppendRotated(CArray<CVector3>* out, const CArray<SPhPinAnchor>& list, const CVector4& rotation)
{
    // Clearing first makes a repeated call replace the list instead of growing it. When an Add
    // fails, the entries stored so far stay in out, so the caller has to act on the false result.
    out->Clear();
    for (const SPhPinAnchor& entry : list)
    {
        CVector3 turned;
        QuatRotateVector(&turned, ToVector(entry), rotation);
        if (out->Add(turned) == nullptr)
            return false;
    }
    return true;
}

// Spins until the lock word goes from 0 to 1. The acquire here pairs with the release in
// UnlockRecord, so the holder sees the sums written by the previous holder.
void LockRecord(SPhContactRecord* record)
{
    std::atomic_ref<u32> word(record->lock);
    u32 expected = 0;
    // A failed exchange writes the value it found into expected. Without the reset to 0 the next
    // try would swap 1 for 1 and enter while another thread holds the record.
    while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire))
        expected = 0;
}

void UnlockRecord(SPhContactRecord* record)
{
    std::atomic_ref<u32>(record->lock).store(0, std::memory_order_release);
}

// One axis term of the box test: (v / e)^2, with a zero divisor counting 0 for no motion and breaking (+inf) for
// any motion, so that no NaN keeps the pin from breaking.
f32 BoxTerm(f32 v, f32 e)
{
    if (e == 0.0f)
        return v == 0.0f ? 0.0f : kPhInfinity;
    const f32 r = v / e;
    return r * r;
}
} // namespace

// Turns a full-step response x into the share for a part of the step, so that the parts compound
// to x. With x = 0.75 and stepFraction 0.5 the result is 0.5, and two such calls leave 0.5 x 0.5 =
// 0.25 of the gap.
f32 PhPinResponse(f32 x, f32 stepFraction)
{
    // A response above 1 would give pow a negative base, which is NaN for a fractional exponent.
    if (x >= 1.0f)
        return 1.0f;
    return 1.0f - std::pow(1.0f - x, stepFraction);
}

// The pinned particles of one body: with an attachment run its indices and weights, else every particle.
struct CPhPinConstraint::SPinned
{
    // The pointers borrow the mesh descriptor's arrays and own nothing. Null indices stand for
    // particles 0 to count - 1, and null weights for a weight of 1.
    u64 count = 0;
    const u16* indices = nullptr;
    const f32* weights = nullptr;

    SPhIndexWeights Subset() const { return {count, indices, weights}; }
    template <class TVisit> void ForEach(TVisit&& visit) const
    {
        for (u64 k = 0; k < count; ++k)
            visit(indices != nullptr ? u32(indices[k]) : u32(k), weights != nullptr ? weights[k] : 1.0f);
    }
};

CPhPinConstraint::CPhPinConstraint()
{
    InitHeader(kPhKindPinConstraint);
}

// Does no checking of its own: a non-zero run relies on CheckBody having found the mesh present
// and the run inside both of its arrays.
CPhPinConstraint::SPinned CPhPinConstraint::PinnedOf(const CPhBody* body, u32 first, u32 count)
{
    SPinned p;
    if (count == 0)
    {
        p.count = body->GetParticleCount();
        return p;
    }
    const SPhMeshDesc* mesh = body->params.meshDescriptor;
    p.count = count;
    p.indices = mesh->attachmentIndices.data + first;
    p.weights = mesh->attachmentWeights.data + first;
    return p;
}

// Proves, once at set-up, what the solve takes for granted: the body resolves, its run lies inside
// the mesh arrays, each index names a real particle, and the rest shape and offsets reach far
// enough.
ErrCode CPhPinConstraint::CheckBody(const CPhBody* body, u32 first, u32 count, bool checkRest,
                                    const char* which) const
{
    const u64 symbol = descriptor->symbol.Value();
    if (body == nullptr)
        return ZYR_RAISE(kDataError, "Physics pin %llx: body %s does not resolve", (unsigned long long)symbol, which);
    const u32 particles = body->GetParticleCount();
    // The number of per-particle entries that must exist. It starts at all particles for a body
    // without a run, and becomes the highest index of the run plus one otherwise: indices 3, 7, 5
    // need 8 entries, not 3.
    u32 needed = particles;
    if (count != 0)
    {
        const SPhMeshDesc* mesh = body->params.meshDescriptor;
        // The sum is formed in 64 bits, so a large first plus count cannot wrap round and pass the
        // test.
        if (mesh == nullptr || u64(first) + count > mesh->attachmentIndices.count ||
            u64(first) + count > mesh->attachmentWeights.count)
            return ZYR_RAISE(kDataError, "Physics pin %llx: attachment run %u+%u of body %s is out of range",
                             (unsigned long long)symbol, first, count, which);
        needed = 0;
        for (u32 k = 0; k < count; ++k)
        {
            const u32 index = mesh->attachmentIndices.data[first + k];
            if (index >= particles)
                return ZYR_RAISE(kDataError, "Physics pin %llx: attachment particle %u of body %s (of %u)",
                                 (unsigned long long)symbol, index, which, particles);
            needed = index + 1 > needed ? index + 1 : needed;
        }
    }
    if (checkRest && body->ActiveFittingRest().count < needed)
        return ZYR_RAISE(kDataError, "Physics pin %llx: body %s has no rest shape for its pinned particles",
                         (unsigned long long)symbol, which);
    // Offsets are indexed by particle: each array the pin may read must reach the highest pinned particle.
    const bool isA = which[0] == 'A';
    // The first array serves a fit in which both bodies move, the second a partner that is held. A
    // pin to the world reads only the first, so the second may be empty there.
    const CArray<CVector3>* arrays[2] = {isA ? &offsetsA : &offsetsB, isA ? &offsetsAToB : &offsetsBToA};
    const u32 used = (pinFlags & kPinTwoBodies) != 0 ? 2 : 1;
    for (u32 i = 0; i < used; ++i)
        if (arrays[i]->Count() < needed)
            return ZYR_RAISE(kDataError, "Physics pin %llx: %llu offsets of body %s for %u particles",
                             (unsigned long long)symbol, (unsigned long long)arrays[i]->Count(), which, needed);
    return kOk;
}

// Fills the pin from its descriptor and the bodies it indexes. Any failure sets the broken flag
// before returning, and linking comes last, so a failed pin has no links for Release to undo.
ErrCode CPhPinConstraint::Setup(const SPhPinDesc* desc, const SPhItemHandle* handles, u32 handleCount,
                                const CTransform& transform)
{
    descriptor = desc;
    pinFlags = (desc->word & kDescBreakTest) != 0 ? kPinBreakTest : 0;
    // Until every check passed the pin is broken: it does nothing and holds no links.
    const u32 indexA = desc->anchorsA.words[0];
    // Body B may be kNoBody, which makes this a pin to the world. Body A has no such option and
    // must be a valid index.
    const u32 indexB = desc->anchorsB.words[0];
    if (indexA >= handleCount || (indexB != kNoBody && indexB >= handleCount))
    {
        pinFlags |= kPinBroken;
        return ZYR_RAISE(kDataError, "Physics pin %llx: body index %u/%u of %u bodies",
                         (unsigned long long)desc->symbol.Value(), indexA, indexB, handleCount);
    }
    bodyA = handles[indexA];
    if (indexB != kNoBody)
    {
        bodyB = handles[indexB];
        pinFlags |= kPinTwoBodies;
    }
    // The anchor is a point and takes the whole transform. The break extents and the offsets are
    // relative vectors and take only the rotation.
    CTransform::TransformPoint(&anchor, desc->vectorA, transform);
    QuatRotateVector(&breakExtents, desc->vectorB, transform.rotation);
    ErrCode code = kOk;
    if (!AppendRotated(&offsetsA, desc->anchorsA.listA, transform.rotation) ||
        !AppendRotated(&offsetsAToB, desc->anchorsA.listB, transform.rotation) ||
        !AppendRotated(&offsetsB, desc->anchorsB.listA, transform.rotation) ||
        !AppendRotated(&offsetsBToA, desc->anchorsB.listB, transform.rotation))
        code = ZYR_RAISE(kCodeError, "Physics pin %llx: the offsets could not be stored",
                         (unsigned long long)desc->symbol.Value());
    const bool twoBodies = (pinFlags & kPinTwoBodies) != 0;
    // The rest shape is asked for only with two bodies, because a pin to the world never reaches
    // FitRotation.
    if (code == kOk)
        code = CheckBody(PhGetBody(bodyA), desc->anchorsA.words[1], desc->anchorsA.words[2], twoBodies, "A");
    if (code == kOk && twoBodies)
        code = CheckBody(PhGetBody(bodyB), desc->anchorsB.words[1], desc->anchorsB.words[2], true, "B");
    if (code != kOk)
    {
        pinFlags |= kPinBroken;
        return code;
    }
    // A pin to the world has no partner body, but A still lists the pin: that is what puts A among the zone's
    // externally constrained bodies, whose accumulated pulls are applied each iteration. Unlink forgets it again.
    if (twoBodies)
        (void)CPhBody::LinkPair(self, bodyB, bodyA);
    else
        PhGetBody(bodyA)->AddLinkedItem(self);
    return kOk;
}

// The body's say in the shared centre and rotation, scaled by the part of it that is pinned: mass
// 10 with 20 of 100 particles pinned weighs 2. With the zone's unit inverse mass flag the mass is
// replaced by 1 before scaling.
f32 CPhPinConstraint::FitWeight(const CPhBody* body, u32 runCount) const
{
    const CPhZone* zone = body->Zone();
    f32 w = zone != nullptr && (zone->bodyFlags & CPhZone::kBodyFlagUnitInverseMass) != 0 ? 1.0f : body->params.mass;
    if (runCount != 0 && body->GetParticleCount() != 0)
        w = w * f32(runCount) / f32(body->GetParticleCount());
    return w;
}

// Averages how far the pinned particles moved since sweepStart, ignoring attachment weights, and
// subtracts B's mean from A's. Two bodies moving together therefore give zero, while a pin to the
// world gives A's own motion.
CVector3 CPhPinConstraint::MeanRelativeDisplacement(const CPhBody* a, const CPhBody* b) const
{
    auto mean = [](const CPhBody* body, const SPinned& pinned) {
        CVector3 sum = {0.0f, 0.0f, 0.0f};
        pinned.ForEach([&](u32 i, f32) { sum = sum + (body->positions[i] - body->sweepStart[i]); });
        return pinned.count != 0 ? sum * (1.0f / f32(pinned.count)) : sum;
    };
    CVector3 d = mean(a, PinnedOf(a, descriptor->anchorsA.words[1], descriptor->anchorsA.words[2]));
    if (b != nullptr)
        d = d - mean(b, PinnedOf(b, descriptor->anchorsB.words[1], descriptor->anchorsB.words[2]));
    return d;
}

// The centre both bodies are pulled towards. A held body dictates it with its own centroid;
// otherwise the centroids are blended by FitWeight, so weights 3 and 1 put it a quarter of the way
// from A to B.
CVector3 CPhPinConstraint::ComputeTarget(const CPhBody* a, const CPhBody* b, bool heldA, bool heldB) const
{
    // A held partner decides the centre alone, so the other centroid is not computed.
    const bool needA = !(b != nullptr && heldB);
    const bool needB = b != nullptr && !heldA;
    CVector3 cA = {0.0f, 0.0f, 0.0f};
    CVector3 cB = {0.0f, 0.0f, 0.0f};
    if (needA)
        PhWeightedCentroid(&cA, a->PositionSpan(),
                           PinnedOf(a, descriptor->anchorsA.words[1], descriptor->anchorsA.words[2]).Subset());
    if (needB)
        PhWeightedCentroid(&cB, b->PositionSpan(),
                           PinnedOf(b, descriptor->anchorsB.words[1], descriptor->anchorsB.words[2]).Subset());
    if (!needB)
        return cA;
    if (!needA)
        return cB;
    const f32 wA = FitWeight(a, descriptor->anchorsA.words[2]);
    const f32 wB = FitWeight(b, descriptor->anchorsB.words[2]);
    // Weights without a usable sum (two massless bodies) count alike instead of dividing by zero.
    if (!(std::fabs(wA + wB) >= FLT_MIN))
        return (cA + cB) * 0.5f;
    return (cA * wA + cB * wB) * (1.0f / (wA + wB));
}

// Finds the rotation that best carries the rest arrangement onto the current particles about c. A
// held body is fitted alone to its own rest shape, so the other follows it; with both free, both
// sets of offsets go into one covariance.
CVector4 CPhPinConstraint::FitRotation(const CVector3& c, const CPhBody* a, const CPhBody* b, bool heldA, bool heldB)
{
    CMatrix34 covariance = {};
    // Adds body's pinned particles against rest (indexed by particle) with weight scale.
    auto accumulate = [&](const CPhBody* body, u32 first, u32 count, const SPhVec3Span& rest, f32 scale) {
        const SPinned pinned = PinnedOf(body, first, count);
        const SPointArray points = {body->positions.Data(), sizeof(CVector3), body->positions.Count()};
        // Particles are fed in one at a time so that the rest point can be looked up by particle
        // index and the attachment weight multiplied by the body's scale.
        pinned.ForEach([&](u32 i, f32 w) {
            const u16 index = static_cast<u16>(i);
            const f32 weight = w * scale;
            const SRestArray one = {&rest.At(i), sizeof(CVector3)};
            AccumulateRotationCovarianceSelected(&covariance, c, points, one, {1, &index, &weight});
        });
    };
    auto packed = [](const CArray<CVector3>& v) { return SPhVec3Span::Packed(v.Data(), v.Count()); };
    const u32 firstA = descriptor->anchorsA.words[1], countA = descriptor->anchorsA.words[2];
    const u32 firstB = descriptor->anchorsB.words[1], countB = descriptor->anchorsB.words[2];
    if (heldB)
        accumulate(b, firstB, countB, b->ActiveFittingRest(), 1.0f);
    else if (heldA)
        accumulate(a, firstA, countA, a->ActiveFittingRest(), 1.0f);
    else
    {
        accumulate(b, firstB, countB, packed(offsetsB), FitWeight(b, countB));
        accumulate(a, firstA, countA, packed(offsetsA), FitWeight(a, countA));
    }
    CVector4 q;
    QuatFromMatrix34Eigen(&q, covariance, &fitBasis);
    return q;
}

// Runs one solver pass. It adds to contact records and leaves positions alone, so the pulls take
// effect only when the records are applied.
void CPhPinConstraint::Solve(f32 stepFraction)
{
    if ((pinFlags & kPinBroken) != 0)
        return;
    CPhBody* a = PhGetBody(bodyA);
    CPhBody* b = PhGetBody(bodyB);
    const bool twoBodies = (pinFlags & kPinTwoBodies) != 0;
    if (a == nullptr || (twoBodies && b == nullptr))
        return;
    // From here on a null b means a pin to the world, whatever the handle resolved to.
    if (!twoBodies)
        b = nullptr;
    const bool dynA = !a->IsFixed();
    // One sleeping dynamic body is enough to skip the whole pin, its partner included.
    if (dynA && a->IsAsleep())
        return;
    const bool dynB = b != nullptr && !b->IsFixed();
    if (dynB && b->IsAsleep())
        return;
    if (!dynA && !dynB)
        return;
    // A body that fails this is held: it receives no pull but still serves as the reference for
    // its partner.
    auto movable = [](const CPhBody* body, bool dynamic) {
        return (body->params.featureFlags & CPhBody::kFeatureMovedByPins) != 0 && body->params.pinResponse != 0.0f &&
               dynamic;
    };
    bool heldA = !movable(a, dynA);
    bool heldB = true;
    if (b != nullptr)
    {
        heldB = !movable(b, dynB);
        // The body with the higher dominance is held and the other does all the moving; equal
        // values let both move. A fixed body counts as infinite, so it outranks any finite value.
        const f32 dA = dynA ? a->params.dominance : kPhInfinity;
        const f32 dB = dynB ? b->params.dominance : kPhInfinity;
        if (dB > dA)
            heldB = true;
        if (dA > dB)
            heldA = true;
    }
    if (heldA && heldB)
        return;
    const f32 kA = PhPinResponse(descriptor->value * a->params.pinResponse, stepFraction);
    if (IsBreakable())
    {
        // Dividing the displacement by the zone's dt makes it a velocity to compare with the break
        // extents. Without a zone or a positive dt the rate is 0, which avoids a division by zero.
        // The test comes before the pulls, so a pin that breaks here adds none.
        const CPhZone* zone = GetZone();
        const f32 rate = zone != nullptr && zone->dt > 0.0f ? 1.0f / zone->dt : 0.0f;
        if (TestBreak(MeanRelativeDisplacement(a, b) * rate, stepFraction))
            return;
    }
    // Adds (goal - position) x k x w to each pinned particle's record, goal = c + q offsets[i].
    auto pull = [](CPhBody* body, const SPinned& pinned, const CVector3& c, const CVector4* q,
                   const CArray<CVector3>& offsets, f32 k) {
        pinned.ForEach([&](u32 i, f32 w) {
            CVector3 offset = offsets[i];
            if (q != nullptr)
                QuatRotateVector(&offset, offsets[i], *q);
            const CVector3 delta = (c + offset - body->positions[i]) * (k * w);
            SPhContactRecord* record = &body->contactRecords[i];
            // Other constraints may add to the same particle's record, so count and sum have to
            // change together under the lock.
            LockRecord(record);
            record->count += 1.0f;
            record->sum[0] += delta.x;
            record->sum[1] += delta.y;
            record->sum[2] += delta.z;
            UnlockRecord(record);
        });
    };
    const SPinned pinnedA = PinnedOf(a, descriptor->anchorsA.words[1], descriptor->anchorsA.words[2]);
    if (b == nullptr)
    {
        // No rotation is fitted here: the goal is the anchor plus offsets already turned in Setup,
        // so the body is also held to its placed orientation.
        pull(a, pinnedA, anchor, nullptr, offsetsA, kA);
        return;
    }
    const f32 kB = PhPinResponse(descriptor->value * b->params.pinResponse, stepFraction);
    const CVector3 c = ComputeTarget(a, b, heldA, heldB);
    const CVector4 q = FitRotation(c, a, b, heldA, heldB);
    // When the partner is held, c and q describe the partner alone, so the offsets measured
    // against it are used. When both move, c and q are shared and each body uses its offsets from
    // the common centre.
    if (!heldB)
        pull(b, PinnedOf(b, descriptor->anchorsB.words[1], descriptor->anchorsB.words[2]), c, &q,
             heldA ? offsetsBToA : offsetsB, kB);
    if (!heldA)
        pull(a, pinnedA, c, &q, heldB ? offsetsAToB : offsetsA, kA);
}

// All-zero extents switch the test off even when the flag is set. Without this, BoxTerm would
// break the pin at the slightest motion.
bool CPhPinConstraint::IsBreakable() const
{
    if ((pinFlags & kPinBreakTest) == 0 || descriptor == nullptr)
        return false;
    const CVector3& e = descriptor->vectorB;
    return e.x != 0.0f || e.y != 0.0f || e.z != 0.0f;
}

// Tests velocity v against a hard limit that breaks at once, then against a softer one whose
// excess builds up in strain over many calls. Returns true when a limit was passed, and Solve then
// adds no pulls.
bool CPhPinConstraint::TestBreak(const CVector3& v, f32 stepFraction)
{
    const CVector3& e = breakExtents;
    // Both words carry float bits: the scale that shrinks or grows the extents into the soft
    // limit, and the strain the pin can take.
    const f32 softScale = WordAsFloat(descriptor->wordA);
    const f32 strainLimit = WordAsFloat(descriptor->wordB);
    if ((descriptor->word & kDescAxisTest) != 0)
    {
        // Only the part of v along e counts, in either direction, and the pin breaks when it
        // exceeds the length of e. With e = (0, 2, 0) and v = (5, 3, 0), d is 6 and e2 is 4, so 36
        // > 16 breaks it; the sideways 5 plays no part.
        const f32 d = Dot(v, e);
        const f32 e2 = LengthSquared(e);
        if (d * d > e2 * e2)
        {
            Break();
            return true;
        }
        if (strainLimit == 0.0f)
            return false;
        const f32 u = LengthSquared(e * softScale);
        if (d * d > u * u)
            strain += (u > 0.0f ? (std::fabs(d) - u) / std::sqrt(u) : kPhInfinity) * stepFraction;
    }
    else
    {
        // The squares are summed, so the limit is an ellipsoid and motion on several axes adds up.
        // With extents of 2, v = (1.5, 1.5, 0) gives 0.5625 + 0.5625 = 1.125 and breaks, though
        // neither axis exceeds 2.
        const f32 hard = BoxTerm(v.x, e.x) + BoxTerm(v.y, e.y) + BoxTerm(v.z, e.z);
        if (hard > 1.0f)
        {
            Break();
            return true;
        }
        // A zero strain limit means there is no soft limit, not that any strain breaks the pin.
        if (strainLimit == 0.0f)
            return false;
        const CVector3 soft = e * softScale;
        const f32 excess = BoxTerm(v.x, soft.x) + BoxTerm(v.y, soft.y) + BoxTerm(v.z, soft.z);
        if (excess > 1.0f)
            strain += excess - 1.0f;
    }
    if (strain > strainLimit)
    {
        Break();
        strain = 0.0f;
        return true;
    }
    return false;
}

// Ends the pin for good: flags it, unlinks the bodies and notifies the zone. Repeated calls return
// at the flag, so a pin is reported at most once.
void CPhPinConstraint::Break()
{
    if ((pinFlags & kPinBroken) != 0)
        return;
    CPhBody* a = PhGetBody(bodyA);
    if (a == nullptr)
        return;
    // Set before unlinking and notifying, so a call that comes back here from either finds the pin
    // already broken.
    pinFlags |= kPinBroken;
    CPhBody::Unlink(self, bodyB, bodyA);
    SPhConstraintNotification notification;
    notification.kind = SPhConstraintNotification::kKindPin;
    notification.constraint = self;
    notification.symbol = descriptor->symbol.Value();
    CPhZone* zone = GetZone();
    if (zone == nullptr)
        return;
    if ((zone->zoneFlags & CPhZone::kZoneFlagSolving) != 0)
    {
        // Delivered by the post-frame, in order; the bodies are not woken on this path.
        zone->QueueConstraintNotification(notification);
        return;
    }
    // Outside a solve the bodies are woken before the notification is delivered.
    a->Wake(true, true);
    if (CPhBody* b = (pinFlags & kPinTwoBodies) != 0 ? PhGetBody(bodyB) : nullptr)
        b->Wake(true, true);
    zone->DeliverConstraintNotification(notification);
}

void CPhPinConstraint::Release()
{
    // A broken pin was unlinked by Break or never linked by a failed Setup.
    if ((pinFlags & kPinBroken) == 0)
        CPhBody::Unlink(self, bodyB, bodyA);
    offsetsA.Free();
    offsetsAToB.Free();
    offsetsB.Free();
    offsetsBToA.Free();
    // Cleared last, because Unlink above still needs the handle to find the pin's links.
    self.index = kPhNoIndex;
    self.zone = kPhNoIndex;
}
} // namespace NZyrEngine
