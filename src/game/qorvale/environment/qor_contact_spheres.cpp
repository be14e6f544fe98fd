// Contact spheres: every player, the ball and each tracked creature carries a sphere sampled before and during the
// physics step; a sweep of each pair over the step decides whether the two met, and a meeting either pushes them
// apart (the pushes gather in the spheres and are applied at the end of the stage) or records a charge collision.
#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_match_link.h"
#include "game/qorvale/environment/qor_match_physics.h"
#include "physics/ph_body.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Player state flag bits the contact test reads.
constexpr u32 kStateCharging = 1u << 3;
constexpr u32 kStateOut = 1u << 14;
constexpr u32 kStateShield = 1u << 17;
constexpr u32 kStateRespawn = 1u << 24;
constexpr u32 kStateGone = 1u << 25;
constexpr u32 kStateHeld = 1u << 27;
// Between two players, one of these bits on either side drops the pair. Against the ball or a
// creature the bits just clear the record kinds in objectTest, so the push remains.
constexpr u32 kStateNoContact = kStateOut | kStateGone | kStateHeld;
constexpr i32 kClientMatchEnding = 7;
constexpr i32 kServerPostMatch = 8;

// Takes a byte offset, which must be a multiple of 4: offset 76 reads words[19].
i32 StateInt(const SQorPlayerState& state, u32 byteOffset)
{
    return static_cast<i32>(state.words[byteOffset / 4]);
}

// The sample of body into centre and radius (the bounding sphere of its particles).
void TakeSample(const CPhBody* body, CVector3* centre, f32* radius)
{
    CVector3 c;
    // Only the radius is kept from the bounding sphere. The centre comes from the body's own
    // centre field, so that field must be current when the sample is taken.
    body->GetBoundingSphere(&c, radius);
    *centre = body->centre;
}

// The earliest time m in [0, 1] at which two spheres moving linearly over the step touch; false when they do not.
inline bool SweepSpheres(const SQorContactSphere& a, const SQorContactSphere& b, f32* m)
{
    const CVector3 dp = a.previousCentre - b.previousCentre;
    const f32 g = a.previousRadius + b.previousRadius;
    // Spheres that already overlap at the start report exactly 0, which MeetContactPair uses to
    // choose its overlap formula over its motion formula.
    if (Dot(dp, dp) <= g * g)
    {
        *m = 0.0f;
        return true;
    }
    const CVector3 dv = (a.centre - b.centre) - dp;
    const f32 dr = (a.radius + b.radius) - g;
    // |dp + dv m|^2 = (g + dr m)^2.
    const f32 qa = Dot(dv, dv) - dr * dr;
    // Example: dp = (10, 0, 0), dv = (-10, 0, 0), g = 2 and dr = 0 give qa = 100, qb = -200, qc =
    // 96. The roots are 0.8 and 1.2, so the spheres touch at m = 0.8, when the centres are 2
    // apart.
    const f32 qb = 2.0f * (Dot(dp, dv) - g * dr);
    const f32 qc = Dot(dp, dp) - g * g;
    f32 roots[2];
    // With qa near zero the equation is linear, and the quadratic formula would divide by almost
    // nothing. If qb vanishes too, the gap stays as it is, and the overlap test above has already
    // failed.
    if (std::fabs(qa) <= kEps23)
    {
        if (std::fabs(qb) <= kEps23)
            return false;
        roots[0] = roots[1] = -qc / qb;
    }
    else
    {
        const f32 disc = qb * qb - 4.0f * qa * qc;
        if (disc < 0.0f)
            return false;
        const f32 s = std::sqrt(disc);
        const f32 r0 = (-qb - s) / (2.0f * qa);
        const f32 r1 = (-qb + s) / (2.0f * qa);
        // qa is negative when the radii change faster than the centres move, and then r0 is the
        // later root. Sorting makes the loop below return the earlier touch first.
        roots[0] = std::fmin(r0, r1);
        roots[1] = std::fmax(r0, r1);
    }
    for (f32 r : roots)
        if (r >= 0.0f && r <= 1.0f)
        {
            *m = r;
            return true;
        }
    return false;
}

// Sums the pushes and counts them, so that ApplyContactPushes can use their average.
void AddPush(CVector3* push, f32* count, const CVector3& d)
{
    *push = *push + d;
    *count += 1.0f;
}
} // namespace

bool CQorCommon::TrackNpcSphere(u64 id)
{
    // An id that is already tracked counts as success and adds no second entry; false means that
    // the array could not take a new one.
    for (u64 i = 0; i < npcSpheres.Count(); ++i)
        if (npcSpheres[i].id == id)
            return true;
    SQorNpcSphere entry;
    entry.id = id;
    return npcSpheres.Add(entry) != nullptr;
}

// With first set, this stores the start of the step in the previous centre and radius; without it,
// the end of the step in the current ones. Both calls also rewrite the constraint overrides of the
// bodies they reach.
void CQorCommon::SampleContactSpheres(bool first)
{
    const auto sample = [&](SQorEntity* entity, SQorContactSphere* sphere)
    {
        // An entity without a root body is skipped, and its sphere keeps the values it had.
        CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
        if (body == nullptr)
            return;
        if (first)
            TakeSample(body, &sphere->previousCentre, &sphere->previousRadius);
        else
        {
            // TakeSample copies the stored centre, so it is brought up to date after the step has
            // moved the body.
            body->UpdateCentre();
            TakeSample(body, &sphere->centre, &sphere->radius);
        }
        // Starting from 1 on every call puts the overrides back once the entity is no longer in a
        // charge collision.
        f32 overrides[6] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
        static constexpr const char* kSets[6] = {"shape", "fem", "clusters", "distance", "pressure", "volume"};
        if (IsInChargeCollision(entity->id) != 0)
        {
            const SQorPlayerState* state = entity->playerSlot < 8 ? GetPlayerState(entity->playerSlot) : nullptr;
            // The state word is scaled so that 63 gives 1. A missing state gives 0, which selects
            // the weak values alone.
            const f32 c = state != nullptr ? static_cast<f32>(StateInt(*state, 108)) / 63.0f : 0.0f;
            for (u32 k = 0; k < 6; ++k)
            {
                char path[512];
                if (entity->playerSlot >= 8)
                {
                    const char* kind = PathStartsWithComponent(entity->category, "actor|npc|ball") ? "ball" : "default";
                    FormatString512(path, "collision|%s|constraint_overrides|%s", kind, kSets[k]);
                    overrides[k] = commonConfig.GetFloat(path, 0.0f);
                    continue;
                }
                FormatString512(path, "charge|weak|collision|constraint_overrides|%s", kSets[k]);
                const f32 w = GetPlayerParam(entity->playerSlot, CJson::PathSymbol(path));
                FormatString512(path, "charge|strong|collision|constraint_overrides|%s", kSets[k]);
                const f32 s = GetPlayerParam(entity->playerSlot, CJson::PathSymbol(path));
                // Linear blend of the two parameters: with the word at 21, c is 1/3, so weak 0.9
                // and strong 0.3 give 0.6 + 0.1 = 0.7.
                overrides[k] = (1.0f - c) * w + c * s;
            }
        }
        // The solver has no separate volume set: its override rides with the pressure set's.
        body->shapeOverride = overrides[0];
        body->femOverride = overrides[1];
        body->clusterOverride = overrides[2];
        body->distanceOverride = overrides[3];
        body->pressureOverride = overrides[4] * overrides[5];
    };
    for (u64 slot = 0; slot < 8; ++slot)
        if (SQorEntity* player = GetActivePlayerEntity(slot))
            sample(player, &playerSpheres[slot]);
    sample(GetEntityA(), &ballSphere);
    for (u64 i = 0; i < npcSpheres.Count(); ++i)
        sample(FindEntity(npcSpheres[i].id), &npcSpheres[i].sphere);
    if (!first)
        return;
    // Ids in the lists below may no longer have an entity, so each is looked up and skipped when
    // nothing is found.
    const auto touch = [&](u64 id)
    {
        if (SQorEntity* entity = FindEntity(id))
            entity->MarkBodiesTouched();
    };
    for (u64 i = 0; i < chargeCollisions.Count(); ++i)
    {
        touch(chargeCollisions[i].idA);
        touch(chargeCollisions[i].idB);
    }
    for (u64 i = 0; i < carries.Count(); ++i)
    {
        touch(carries[i].carrierId);
        touch(carries[i].carriedId);
    }
    for (u64 i = 0; i < attachPairs.Count(); ++i)
    {
        touch(attachPairs[i].idA);
        touch(attachPairs[i].idB);
    }
}

// Requires the start samples from SampleContactSpheres(true), because the sweeps run from the
// previous centres to the ones taken here. Pushes are applied after the last pair, so no test sees
// a centre that an earlier pair has moved.
void CQorCommon::RunContactSpheres()
{
    SampleContactSpheres(false);
    SQorEntity* ball = GetEntityA();
    CSymbol64 gameType;
    GetGameType(&gameType);
    char switchPath[512];
    FormatString512(switchPath, "game_type|%016llx|ball_pending_attacks",
                    static_cast<unsigned long long>(gameType.Value()));
    const bool ballAttacks = commonConfig.GetBool(switchPath, 0) != 0;
    // The test of a player against the ball or a creature (strengths 1 and 0).
    const auto objectTest = [&](SQorEntity* player, SQorContactSphere* sphere, u32 flags, bool grown, SQorEntity* other,
                                SQorContactSphere* otherSphere, bool attacks)
    {
        // At most one of charge, mark and grownMark is set. A target that does not take attacks
        // loses charge and grownMark but keeps mark, and with all three clear the meeting can
        // still push.
        bool charge = (flags & (kStateCharging | kStateRespawn)) != 0 && !grown;
        bool mark = !charge && !grown;
        bool grownMark = grown;
        if (!attacks)
            charge = grownMark = false;
        if ((flags & kStateNoContact) != 0)
            charge = mark = grownMark = false;
        // The player's strength of 1 beats the other's 0, so the whole push goes to the ball or
        // creature and the player is not displaced by it.
        TestContactPair(player, other, sphere, otherSphere, 1.0f, 0.0f, charge, mark, grownMark, nullptr);
    };
    // Creatures whose entity went are dropped (the last entry takes the place), then each is looked up once.
    for (u64 k = npcSpheres.Count(); k-- > 0;)
        if (FindEntity(npcSpheres[k].id) == nullptr)
            npcSpheres.RemoveSwap(k);
    // Entry k here belongs to npcSpheres[k], which is why the removals above must come first. If
    // an Add fails, the loops below cover just the creatures gathered so far.
    npcEntities.Clear();
    for (u64 k = 0; k < npcSpheres.Count(); ++k)
        if (npcEntities.Add(FindEntity(npcSpheres[k].id)) == nullptr)
            break;
    SQorEntity* const* creatures = npcEntities.Data();
    const u64 creatureCount = npcEntities.Count();
    for (u64 i = 0; i < 8; ++i)
    {
        SQorEntity* pi = GetActivePlayerEntity(i);
        const SQorPlayerState* si = pi != nullptr ? GetPlayerState(i) : nullptr;
        if (si == nullptr)
            continue;
        const u32 fi = si->words[0];
        // Starting at i + 1 visits each pair of players once and keeps a player from meeting
        // itself.
        for (u64 j = i + 1; j < 8; ++j)
        {
            SQorEntity* pj = GetActivePlayerEntity(j);
            const SQorPlayerState* sj = pj != nullptr ? GetPlayerState(j) : nullptr;
            if (sj == nullptr)
                continue;
            const u32 fj = sj->words[0];
            const bool contactI = (pi->flags & SQorEntity::kFlagInContact) != 0;
            const bool contactJ = (pj->flags & SQorEntity::kFlagInContact) != 0;
            // Two shielded players who both have the in-contact flag are skipped too, so neither
            // pushes the other.
            if (((fi | fj) & kStateNoContact) != 0 ||
                ((fi & fj & kStateShield) != 0 && contactI && contactJ))
                continue;
            bool grown = StateInt(*si, 76) != 0 || StateInt(*sj, 76) != 0;
            bool charge = false;
            bool mark = false;
            if (((fi | fj) & (kStateCharging | kStateRespawn)) != 0 && !grown)
                charge = true;
            else
                mark = !grown && ((fi | fj) & kStateShield) == 0;
            // Teammates, or two players who both have the respawn bit, lose charge and grown. This
            // comes after mark was worked out from the earlier grown, so a pair that was charging
            // or grown is left with a push and no record.
            if (GetPlayerTeam(i) == GetPlayerTeam(j) || (fi & fj & kStateRespawn) != 0)
                charge = grown = false;
            // The weaker side takes the push. A shield gives 2 in contact and 1 otherwise. Without
            // one, the word at offset 32 decides: 3 gives 3 / 30 = 0.1 and strength 0, while 2
            // gives strength -1.
            const auto strength = [](const SQorPlayerState& s, bool inContact)
            {
                if ((s.words[0] & kStateShield) != 0)
                    return inContact ? 2.0f : 1.0f;
                return static_cast<f32>(StateInt(s, 32)) / 30.0f >= 0.1f ? 0.0f : -1.0f;
            };
            CVector3 n;
            const CVector3* normal = nullptr;
            // With exactly one shield in the pair, n is signed so that a positive dot with the
            // push, which is directed for the first player, means the holder would be moved along
            // its own up vector. MeetContactPair removes that part.
            if (((fi ^ fj) & kStateShield) != 0)
            {
                n = (fi & kStateShield) != 0 ? pi->GetUpVector() : -pj->GetUpVector();
                normal = &n;
            }
            TestContactPair(pi, pj, &playerSpheres[i], &playerSpheres[j], strength(*si, contactI),
                            strength(*sj, contactJ), charge, mark, grown, normal);
        }
        const bool grown = StateInt(*si, 76) != 0;
        if (ball != nullptr)
            objectTest(pi, &playerSpheres[i], fi, grown, ball, &ballSphere, ballAttacks);
        for (u64 k = creatureCount; k-- > 0;)
        {
            f32 m;
            // Sweeps before the flag rules are worked out, as most pairs miss. TestContactPair
            // finds the time again for those that meet.
            if (SweepSpheres(playerSpheres[i], npcSpheres[k].sphere, &m))
                objectTest(pi, &playerSpheres[i], fi, grown, creatures[k], &npcSpheres[k].sphere, true);
        }
    }
    for (u64 j = 0; j < creatureCount; ++j)
        for (u64 k = j + 1; k < creatureCount; ++k)
        {
            f32 m;
            // Equal strengths and no record flags: two creatures share the push by inverse mass
            // and create no charge collision.
            if (SweepSpheres(npcSpheres[j].sphere, npcSpheres[k].sphere, &m))
                MeetContactPair(creatures[j], creatures[k], &npcSpheres[j].sphere, &npcSpheres[k].sphere, 0.0f, 0.0f,
                                false, false, false, nullptr, m);
        }
    const f32 s = commonConfig.GetCachedFloat(CJson::PathSymbol("contact|sphere_strength"), 0.0f);
    const auto rootOf = [&](SQorEntity* entity) { return entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr; };
    for (u64 slot = 0; slot < 8; ++slot)
        if (SQorEntity* player = GetActivePlayerEntity(slot))
            ApplyContactPushes(&playerSpheres[slot], rootOf(player), s);
    ApplyContactPushes(&ballSphere, rootOf(ball), s);
    for (u64 k = 0; k < npcSpheres.Count(); ++k)
        ApplyContactPushes(&npcSpheres[k].sphere, rootOf(FindEntity(npcSpheres[k].id)), s);
}

void CQorCommon::TestContactPair(SQorEntity* a, SQorEntity* b, SQorContactSphere* sphereA,
                                 SQorContactSphere* sphereB, f32 strengthA, f32 strengthB, bool charge, bool mark,
                                 bool grownMark, const CVector3* normal)
{
    // The sweep goes first: most pairs do not meet, and the pair rules only gate the ones that do.
    f32 m;
    if (a != nullptr && b != nullptr && SweepSpheres(*sphereA, *sphereB, &m))
        MeetContactPair(a, b, sphereA, sphereB, strengthA, strengthB, charge, mark, grownMark, normal, m);
}

// Decides what a meeting at time m does. Without charge or grownMark, or with an exception between
// the two, it gathers a push. A record follows for charge, mark or grownMark, provided no
// exception exists and the bodies are approaching.
void CQorCommon::MeetContactPair(SQorEntity* a, SQorEntity* b, SQorContactSphere* sphereA,
                                 SQorContactSphere* sphereB, f32 strengthA, f32 strengthB, bool charge, bool mark,
                                 bool grownMark, const CVector3* normal, f32 m)
{
    if ((a->flags & SQorEntity::kFlagActive) == 0 || (b->flags & SQorEntity::kFlagActive) == 0 ||
        HasChargeCollisionRecord(a->id, b->id) || IsCarryPair(a->id, b->id))
        return;
    // Kind 2 ignores the pair, kind 3 makes an equally shared push soft, and any non-zero kind
    // rules out a record.
    const u32 exception = GetExceptionKind(a->id, b->id);
    if (exception == 2)
        return;
    bool soft = exception == 3;
    CPhBody* bodyA = PhGetBody(a->GetRootBodyHandle());
    CPhBody* bodyB = PhGetBody(b->GetRootBodyHandle());
    if (bodyA == nullptr || bodyB == nullptr || !bodyA->IsSimulated() || !bodyB->IsSimulated())
        return;
    // Without a match link the state is -1, which matches neither ending state.
    const i32 matchState = matchLink != nullptr ? matchLink->GetMatchState() : -1;
    if (((flags & kQorEnvClient) != 0 && matchState == kClientMatchEnding) ||
        ((flags & kQorEnvServer) != 0 && matchState == kServerPostMatch))
    {
        // In these match states a meeting can still separate the bodies but creates no record.
        charge = mark = grownMark = false;
        soft = true;
    }
    const CVector3 pa = sphereA->previousCentre * (1.0f - m) + sphereA->centre * m;
    const CVector3 pb = sphereB->previousCentre * (1.0f - m) + sphereB->centre * m;
    bool marker = mark || grownMark;
    if (exception != 0 || (!charge && !grownMark))
    {
        CVector3 push = {0.0f, 0.0f, 0.0f};
        // Overlap from the start: the push is whatever overlap is left at the end of the step.
        // Centres 1.5 apart with radii adding up to 2 give a push 0.5 long; coincident centres
        // have no direction and give none.
        if (m == 0.0f)
        {
            const CVector3 d = sphereA->centre - sphereB->centre;
            const f32 length = Length(d);
            const f32 reach = sphereA->radius + sphereB->radius;
            if (length > kEps23 && length < reach)
                push = d * ((reach - length) / length);
        }
        else
        {
            // Projects the rest of the relative motion onto the line between the centres at
            // contact. A rests at 0 and B moves from 10 to 0, both of radius 1: m = 0.8, v = -2, w
            // = -10, so the push is -2 * (20 / 4 * 0.2) = -2, which restores the distance of 2.
            const CVector3 v = pa - pb;
            const CVector3 w = (sphereB->centre - sphereB->previousCentre) - (sphereA->centre - sphereA->previousCentre);
            const f32 vv = Dot(v, v);
            if (vv >= kEps23)
                push = v * (Dot(v, w) / vv * (1.0f - m));
        }
        if (normal != nullptr && Dot(push, *normal) > 0.0f && Dot(*normal, *normal) >= kEps23)
            push = push - *normal * (Dot(push, *normal) / Dot(*normal, *normal));
        // Drops a zero push, which would otherwise raise the count and dilute the average, and one
        // that no longer separates the pair once the normal part is gone.
        if (Dot(pa - pb, push) > 0.0f)
        {
            if (strengthA < strengthB)
                AddPush(&sphereA->pushA, &sphereA->pushACount, push);
            else if (strengthB < strengthA)
                AddPush(&sphereB->pushA, &sphereB->pushACount, -push);
            else
            {
                // Equal strengths share the push by the bodies' inverse masses: the lighter moves more.
                const f32 wa = bodyA->params.inverseMass;
                const f32 wb = bodyB->params.inverseMass;
                const f32 total = wa + wb;
                // Inverse masses of 1 and 3 give shares of 0.25 and 0.75. A zero or non-finite
                // total cannot be divided by, so the push is halved.
                const f32 shareA = total > 0.0f && std::isfinite(total) ? wa / total : 0.5f;
                const f32 shareB = total > 0.0f && std::isfinite(total) ? wb / total : 0.5f;
                if (soft)
                {
                    // Soft pushes gather separately because ApplyContactPushes hands them to
                    // Displace with its second argument true.
                    AddPush(&sphereA->pushB, &sphereA->pushBCount, push * shareA);
                    AddPush(&sphereB->pushB, &sphereB->pushBCount, push * -shareB);
                }
                else
                {
                    AddPush(&sphereA->pushA, &sphereA->pushACount, push * shareA);
                    AddPush(&sphereB->pushA, &sphereB->pushACount, push * -shareB);
                }
            }
        }
        if (exception != 0 || !mark)
            return;
        marker = true;
    }
    // A client creates no marker records, but it goes on for a real charge.
    if ((flags & kQorEnvClient) != 0 && marker)
        return;
    // Bodies that are parting or keeping their distance at this moment create no record.
    if (Dot(bodyA->linearVelocity - bodyB->linearVelocity, pb - pa) <= 0.0f)
        return;
    SQorChargeCollision* created = CreateChargeCollision(a->id, b->id, m);
    if (created == nullptr)
        return;
    if (marker)
    {
        // A marker starts out as over and is not passed on to carried or carrying entities.
        created->startTime = SQorChargeCollision::kOver;
        return;
    }
    if (commonConfig.GetBool("attack_carries", 0) == 0)
        return;
    const u64 idA = a->id;
    const u64 idB = b->id;
    // Extends the collision to the other half of a carry: if a carries C and meets b, then C and b
    // get a record with the same m.
    for (u64 i = 0; i < carries.Count(); ++i)
    {
        const SQorCarry carry = carries[i];
        if (carry.carrierId == idA)
            CreateChargeCollision(carry.carriedId, idB, m);
        if (carry.carrierId == idB)
            CreateChargeCollision(carry.carriedId, idA, m);
        if (carry.carriedId == idA)
            CreateChargeCollision(carry.carrierId, idB, m);
        if (carry.carriedId == idB)
            CreateChargeCollision(carry.carrierId, idA, m);
    }
}

void CQorCommon::ApplyContactPushes(SQorContactSphere* sphere, CPhBody* body, f32 strength)
{
    if (sphere->pushACount != 0.0f)
    {
        // Average push times strength: pushes of 1 and 3 with strength 0.5 give 4 * (0.5 / 2) = 1.
        const CVector3 d = sphere->pushA * (strength / sphere->pushACount);
        if (body != nullptr)
            body->Displace(d, false);
        // The sphere follows its body. The sum and count are cleared even without a body, so
        // nothing carries over to the next step.
        sphere->centre = sphere->centre + d;
        sphere->pushA = {0.0f, 0.0f, 0.0f};
        sphere->pushACount = 0.0f;
    }
    if (sphere->pushBCount != 0.0f)
    {
        const CVector3 d = sphere->pushB * (strength / sphere->pushBCount);
        if (body != nullptr)
            body->Displace(d, true);
        sphere->centre = sphere->centre + d;
        sphere->pushB = {0.0f, 0.0f, 0.0f};
        sphere->pushBCount = 0.0f;
    }
}
} // namespace NZyrEngine
