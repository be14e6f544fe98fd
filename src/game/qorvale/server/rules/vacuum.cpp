// The vacuum's query and attraction and the collectables step that runs both as parallel jobs.
#include "game/qorvale/server/rules/vacuum.h"

#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/proximity.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// An entity with this bit set is never taken as a vacuum candidate.
constexpr u64 kEntityExcluded = 1ull << 19;
// Three bits of the entity's flags hold the attracting player's slot, 0 to 7.
constexpr u32 kAttractorMask = 0x7u << SQorEntity::kAttractorShift;
// Below this the smoothing time or the step counts as zero (2^-21).
constexpr f32 kSmoothEpsilon = 4.7683716e-7f;

// True for what the vacuum takes: loose tribs (when the player may take them and they are no one's reward), gibs
// and plain pick-ups, all collectable.
bool IsVacuumable(const SQorEntity& entity, bool canTakeTribs, bool* isTrib)
{
    *isTrib = false;
    // A trib in flight is refused before its flags are looked at, and isTrib stays false for it.
    if (PathStartsWithComponent(entity.category, "actor|npc|trib|projectile"))
        return false;
    if (std::strcmp(entity.category, "actor|npc|trib") == 0)
    {
        *isTrib = true;
        // A player at the trib limit can still draw gibs and pick-ups, because this test applies
        // to loose tribs alone.
        if (!canTakeTribs || entity.tribTag != 0)
            return false;
    }
    else if (!PathStartsWithComponent(entity.category, "actor|npc|gib") && std::strcmp(entity.category, "actor|npc") != 0)
        return false;
    return (entity.flags & SQorEntity::kFlagCollectable) != 0;
}

// Keeps one entry per entity: if entity 7 is met twice, the second visit only overwrites the
// distance of the first.
void AddCandidate(SQorPlayerRecord* record, u64 id, f32 distance)
{
    for (u64 i = 0; i < record->vacuumCandidates.Count(); ++i)
        if (record->vacuumCandidates[i].id == id)
        {
            record->vacuumCandidates[i].distance = distance;
            return;
        }
    record->vacuumCandidates.Add({id, distance});
}
} // namespace

// Runs the cheap refusals first and the shape tests last. Only an entity's root body counts, so an
// entity of several bodies is judged by one centre.
void QorVisitVacuumCandidate(void* context, CPhBody* body, u16)
{
    SQorVacuumVisitor* visitor = static_cast<SQorVacuumVisitor*>(context);
    if (!body->IsSimulated())
        return;
    // The body's owner word is looked up as an entity id; a body whose owner can't be found is
    // passed over.
    const SQorEntity* entity = visitor->server->FindEntity(body->ownerWord);
    if (entity == nullptr || PhGetBody(entity->GetRootBodyHandle()) != body)
        return;
    // Signed: an entity stamped after the query's clock is younger than any delay.
    if (static_cast<i32>(visitor->now - entity->createdTime) < static_cast<i32>(visitor->spawnDelay) ||
        (entity->flags & kEntityExcluded) != 0)
        return;
    bool isTrib = false;
    if (!IsVacuumable(*entity, (visitor->flags & SQorVacuumVisitor::kCanTakeTribs) != 0, &isTrib))
        return;
    const CVector3 c = body->centre;
    const CVector3 toMagnet = c - CVector3{visitor->magnet.x, visitor->magnet.y, visitor->magnet.z};
    // The magnet draws only tribs. A gib or pick-up inside the sphere must still pass the vacuum
    // shape below. Squared lengths are compared, which saves a square root.
    const bool inMagnet = visitor->magnetOn && isTrib && Dot(toMagnet, toMagnet) < visitor->magnet.w * visitor->magnet.w;
    if (!inMagnet)
    {
        const SQorInteractionShape& shape = visitor->shape;
        // Height of the centre along the base normal, measured from the base plane. With normal
        // (0, 1, 0), offset 2 and a centre at y = 3.5, l is 1.5 and has to lie between bottom and
        // top.
        const f32 l = Dot(c, shape.baseNormal) - shape.baseOffset;
        if (l < shape.bottom || l > shape.top)
            return;
        const CVector4 from = {shape.fromCentre.x, shape.fromCentre.y, shape.fromCentre.z, shape.fromRadius};
        const CVector4 to = {shape.toCentre.x, shape.toCentre.y, shape.toCentre.z, shape.toRadius};
        // The centre is first dropped onto the base plane (y = 2 in that example), so the capsule
        // decides only the reach within the plane and the height limits decide the rest.
        if (!QorInTaperedCapsule(from, to, 0.0f, c - shape.baseNormal * l))
            return;
    }
    // Magnet finds are also measured from fromCentre, so the claims of different players on one
    // collectable compare by the same rule.
    AddCandidate(visitor->record, entity->id, Length(c - visitor->shape.fromCentre));
}

// The visitor outlives the frame, so what the candidate test reads is set again here before the
// query starts. A magnet sphere left from an earlier frame does no harm, since magnetOn guards it.
void SQorVacuumVisitor::Run(CQorServer* owner, u32 playerSlot)
{
    server = owner;
    slot = playerSlot;
    record = server->GetPlayer(slot);
    if (record == nullptr)
        return;
    // Zeroed ahead of the early returns, so a player who has stopped vacuuming doesn't keep last
    // frame's count.
    record->assignedCollectables = 0;
    if ((record->flags & (SQorPlayerRecord::kOutOfPlay | SQorPlayerRecord::kSpawning)) != 0 ||
        (record->flags & SQorPlayerRecord::kVacuuming) == 0)
        return;
    SQorEntity* entity = server->GetPlayerEntity(slot);
    const CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    CPhZone* zone = server->GetZone();
    if (body == nullptr || !body->IsSimulated() || zone == nullptr)
        return;
    // Without a configuration the limit is 0, and the player can take no tribs.
    const CJson* config = server->PlayerConfigOf(slot);
    const i64 maxTribs = config != nullptr ? config->GetCachedInt(ZYR_SYM("collectables|max_tribs"), 0) : 0;
    // Tested once per query and not per trib: with a limit of 50, a player holding 49 may draw
    // several at once, and one holding 50 draws none.
    flags = static_cast<i64>(record->tribs) < maxTribs ? kCanTakeTribs : 0u;
    now = server->clockMicros;
    spawnDelay = static_cast<u32>(server->commonConfig.GetCachedFloat(ZYR_SYM("spawn_vacuum_delay"), 0.0f) * 1.0e6f);
    server->GetVacuumShape(slot, record->facing, &shape);
    // The two end spheres bound the capsule in its plane. Growing by the larger height limit
    // covers the space above and below: bottom -1 and top 3 grow the volume by 3.
    SPhDop18 volume = SPhDop18::Merge(SPhDop18::FromSphere(shape.fromCentre, shape.fromRadius),
                                      SPhDop18::FromSphere(shape.toCentre, shape.toRadius));
    volume.Grow(std::fmax(std::fabs(shape.bottom), std::fabs(shape.top)));
    magnetOn = (record->flags & SQorPlayerRecord::kMagnet) != 0;
    if (magnetOn)
    {
        const f32 radius = server->powersConfig.GetCachedFloat(ZYR_SYM("magnet|radius"), 0.0f);
        magnet = {shape.fromCentre.x, shape.fromCentre.y, shape.fromCentre.z, radius};
        volume = SPhDop18::Merge(volume, SPhDop18::FromSphere(shape.fromCentre, radius));
    }
    // The volume is only a coarse bound; the visitor makes the exact test. Sleeping bodies are
    // asked for so that collectables at rest are found too.
    QorVisitBodiesInBox(zone, volume, kQorQueryDynamic | kQorQuerySleeping | kQorQueryKinematic, 0, 0, &buffers,
                        &QorVisitVacuumCandidate, this);
}

// Steers one collectable by working out a target velocity toward the player and easing the body's
// velocity to it. The marks on the entity are written before the distance test, so a collectable
// already within reach gets them as well.
void CQorServer::VacuumAttract(u32 slot, u64 entityId, f32 seconds)
{
    SQorEntity* collectable = FindEntity(entityId);
    CPhBody* body = collectable != nullptr ? PhGetBody(collectable->GetRootBodyHandle()) : nullptr;
    const SQorPlayerRecord* record = GetPlayer(slot);
    const CPhBody* player = record != nullptr ? GetPlayerBody(slot) : nullptr;
    if (body == nullptr || player == nullptr)
        return;
    const bool magnet = (record->flags & SQorPlayerRecord::kMagnet) != 0;
    // Tags are the slot plus one, which leaves 0 for an untagged collectable: slot 0 owns tag 1.
    const i64 own = static_cast<i64>(slot) + 1;
    const char* prefix = magnet                              ? "vacuum|magnet|attraction|"
                         : collectable->tribTag == own ? "vacuum|reward|attraction|"
                                                             : "vacuum|pickup|attraction|";
    const f32 r = playerSpheres[slot].radius;
    // A collectable tagged for another player loses its tag once this player draws it.
    if (collectable->tribTag != 0 && collectable->tribTag != own)
        collectable->tribTag = 0;
    // The mask is widened before it is inverted; inverting it as 32 bits would wipe the upper half
    // of the flags.
    collectable->flags = (collectable->flags & ~static_cast<u64>(kAttractorMask)) |
                         (static_cast<u64>(slot & 7) << SQorEntity::kAttractorShift) | SQorEntity::kFlagVacuumed;
    collectable->flags = magnet ? (collectable->flags | SQorEntity::kFlagMagnetised)
                                : (collectable->flags & ~SQorEntity::kFlagMagnetised);
    // Joins the chosen prefix and a key, such as "vacuum|magnet|attraction|collect", so one call
    // takes its whole tuning from one set.
    const auto param = [&](const char* key)
    {
        char path[512];
        FormatString512(path, "%s%s", prefix, key);
        return PlayerParam(slot, path);
    };
    const CVector3 d = player->centre - body->centre;
    const f32 dist = Length(d);
    // The player's sphere radius is added, so the configured distances count from the sphere's
    // surface.
    const f32 collect = param("collect") + r;
    const f32 slowdown = param("slowdown") + r;
    // Within reach the velocity is left as it is.
    if (dist < collect)
        return;
    const CVector3 down = gravityDir;
    // The part of d across gravity; this relies on gravityDir having unit length.
    const CVector3 h = d - down * Dot(d, down);
    // Aims above the player in proportion to the distance across: with vertical 0.2 and 5 units to
    // go, 1 unit above the centre. The lift fades as the collectable closes in.
    const CVector3 aim = player->centre - down * (param("vertical") * Length(h));
    const CVector3 t = aim - body->centre;
    f32 f = 1.0f;
    f32 g = 1.0f;
    if (dist < slowdown)
    {
        // With collect 1, slowdown 5 and a distance of 3, g is 0.6 and f is 0.5. g scales the
        // speed and f the smoothing time.
        g = std::fmin(std::fmax(dist / slowdown, 0.0f), 1.0f);
        const f32 span = slowdown - collect;
        f = span != 0.0f ? std::fmin(std::fmax((dist - collect) / span, 0.0f), 1.0f) : 0.0f;
    }
    // Despite their names both settings act as speeds. With bounds of 2 and 10 after adding r, g =
    // 0.6 gives 6, while g = 0.1 is held up at 2.
    const f32 speed = std::fmax(param("minaccel") + r, (param("maxaccel") + r) * g);
    const f32 tLength = Length(t);
    // The player's own velocity is added so the pull is relative to a moving player. At the aim
    // point itself no direction exists, and only that velocity remains.
    const CVector3 target = (tLength > 1.1920929e-7f ? t * (speed / tLength) : CVector3{0.0f, 0.0f, 0.0f}) +
                            player->linearVelocity;
    const f32 s = param("smooth") * f;
    CVector3 velocity = body->linearVelocity;
    // With no smoothing time the target is taken at once, which also avoids dividing by zero
    // below. The stored state is cleared so an old rate doesn't carry into later smoothing.
    if (std::fabs(s) <= kSmoothEpsilon)
    {
        collectable->attractionState = {0.0f, 0.0f, 0.0f};
        velocity = target;
    }
    else if (std::fabs(seconds) > kSmoothEpsilon)
    {
        // Critically damped smoothing toward the target velocity.
        const f32 w = 2.0f / s;
        // For s = 0.2 and a step of 0.02, w is 10 and k about 0.82. From a cleared state, a
        // velocity 10 above the target ends the step about 9.8 above it.
        const f32 k = 1.0f / std::exp(w * seconds);
        const CVector3 change = velocity - target;
        const CVector3 temp = (collectable->attractionState + change * w) * seconds;
        collectable->attractionState = (collectable->attractionState - temp * w) * k;
        velocity = target + (change + temp) * k;
    }
    // Passed on as a difference, so a step too short to smooth adds nothing.
    body->AddLinearVelocity(velocity - body->linearVelocity, false);
}

// Alternates serial and parallel work: clear, query, assign, attract. The query must be finished
// before claims are gathered, and the pairs must be complete before the attraction starts.
void CQorServer::StepCollectables(f32 seconds)
{
    // Cleared here because a query item can return early, and last frame's candidates would then
    // be claimed again.
    for (u32 slot = 0; slot < 8; ++slot)
        if (SQorPlayerRecord* record = players[slot])
            record->vacuumCandidates.Clear();
    QorParallelFor(
        GetTaskScheduler(), [this](u32 slot) { vacuumVisitors[slot].Run(this, slot); }, 8, 1, "CollectableQueryTask");
    // Every collectable goes to the nearest player that found it (the lower slot on a tie): the claims sorted by
    // collectable, then distance, give each collectable's winner first.
    vacuumClaims.Clear();
    for (u32 slot = 0; slot < 8; ++slot)
        if (const SQorPlayerRecord* record = players[slot])
            for (u64 i = 0; i < record->vacuumCandidates.Count(); ++i)
                vacuumClaims.Add({record->vacuumCandidates[i].id, record->vacuumCandidates[i].distance, slot});
    std::sort(vacuumClaims.Data(), vacuumClaims.Data() + vacuumClaims.Count(),
              [](const SQorVacuumClaim& a, const SQorVacuumClaim& b)
              { return a.id != b.id ? a.id < b.id : (a.distance != b.distance ? a.distance < b.distance : a.slot < b.slot); });
    vacuumPairs.Clear();
    // If slot 2 claims entity 7 at 1.0 and slot 0 claims it at 3.0, the sort puts slot 2 first and
    // the second claim is skipped.
    for (u64 i = 0; i < vacuumClaims.Count(); ++i)
        if (i == 0 || vacuumClaims[i].id != vacuumClaims[i - 1].id)
        {
            vacuumPairs.Add({vacuumClaims[i].slot, vacuumClaims[i].id});
            // Claims come only from existing records, so the pointer is valid. Counting here,
            // after the jobs, needs no locking.
            ++players[vacuumClaims[i].slot]->assignedCollectables;
        }
    QorParallelFor(
        GetTaskScheduler(), [this, seconds](u32 i) { VacuumAttract(vacuumPairs[i].slot, vacuumPairs[i].id, seconds); },
        static_cast<u32>(vacuumPairs.Count()), 4, "CollectableProcessTask");
}
} // namespace NZyrEngine
