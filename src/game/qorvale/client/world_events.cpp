// Events and script parameters the client derives from its world every frame: the platform's pose and tilt, the
// platform pieces that ride on it, collisions between players and with the ball, the per-entity timers and the
// ball's motion, the round-start events, and the static cloth kept on its planes during play.
#include "game/qorvale/client/qor_client.h"

#include "game/qorvale/client/entity_create.h"
#include "game/qorvale/client/sound_player.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/config_values.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "os/task_kernel.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Script parameters carry angles in degrees, while QuatToEulerAngles gives radians.
constexpr f32 kRadiansToDegrees = 57.29578f;

f32 Parm(const SQorEntity* entity, const char* name, f32 def)
{
    return entity->GetParm(CSymbol64(CSymbol64::HashString(name)), def);
}

// The "%s|threshold" value of event in the entity's event configuration (0 without one).
f32 EventThreshold(const SQorEntity* entity, const char* event)
{
    // The event name plus "|threshold" has to fit in 160 bytes; a longer one is cut by snprintf
    // and would look up a different path.
    char path[160];
    std::snprintf(path, sizeof(path), "%s|threshold", event);
    // An event with no configured threshold reads as 0, which a >= test against a speed passes at
    // any speed.
    return ReadJsonNumber(entity->GetEventConfig(), path, 0.0f);
}

// Membership goes by id in the client's player list, not by category. The entity is dereferenced,
// so callers rule out null first.
bool IsPlayer(const CQorClient* client, const SQorEntity* entity)
{
    for (const u64 id : client->playerIds)
        if (id == entity->id)
            return true;
    return false;
}

// The character after the 14-character prefix must end the string or start a new component:
// "actor|npc|ball|gold" matches, "actor|npc|balloon" does not.
bool IsBall(const SQorEntity* entity)
{
    return std::strncmp(entity->category, "actor|npc|ball", 14) == 0 &&
           (entity->category[14] == '\0' || entity->category[14] == '|');
}
} // namespace

// Runs are pairs of particles to skip and particles to collide, and each collided particle uses up
// the next plane of four floats. With runs {2,3, 1,2}, particles 2 to 4 take planes 0 to 2,
// particle 5 is skipped, and particles 6 and 7 take planes 3 and 4.
void QorClothCollide(CVector3* positions, u64 count, const f32* planes, const u16* runs, u64 runCount)
{
    u64 p = 0;
    u64 plane = 0;
    for (u64 r = 0; r < runCount && p < count; ++r)
    {
        // Skipped particles have no plane stored, so the plane index stays put. A skip past the
        // last particle is harmless, since both loops test p against count.
        p += runs[2 * r];
        for (u64 k = 0; k < runs[2 * r + 1] && p < count; ++k, ++p, ++plane)
        {
            const CVector3 n = {planes[4 * plane], planes[4 * plane + 1], planes[4 * plane + 2]};
            // Signed distance to the plane, which needs a unit normal. With n = (0,1,0) and plane
            // offset 2, a particle at y = 1.5 has s = -0.5 and is moved up to y = 2; one on or
            // above the plane is left alone.
            const f32 s = Dot(n, positions[p]) - planes[4 * plane + 3];
            if (s < 0.0f)
                positions[p] = positions[p] - n * s;
        }
    }
}

// Runs on a worker or on the calling thread, one record per call. It writes the body's positions
// without a lock, so no two records may name the same body.
void CQorClient::ClothStaticCollide(u32 index)
{
    const SClothRecord& record = clothRecords[index];
    CPhBody* body = PhGetBody(record.body);
    if (body == nullptr || body->IsAsleep() || record.firstPlane * 4 > clothPlanes.size() ||
        record.firstRun * 2 > clothRuns.size())
        return;
    // The run count reaches to the end of the shared array, not to the end of this record. The
    // walk stops at the particle count instead, so a record's runs must span all of its body's
    // particles.
    const u64 runs = (clothRuns.size() - record.firstRun * 2) / 2;
    QorClothCollide(body->positions.Data(), body->GetParticleCount(), clothPlanes.data() + record.firstPlane * 4,
                    clothRuns.data() + record.firstRun * 2, runs);
}

void CQorClient::RunSimpleCollisionJob(const void* record)
{
    // The cloth jobs run on the workers alongside the environment's own step.
    const bool cloth = phase == kPhasePlaying && !clothRecords.empty();
    // The jobs hold pointers to these two counters on this stack frame, so the function must not
    // return before the jobs are finished.
    std::atomic<u64> sync{0};
    std::atomic<i32> next{0};
    CQorClient* self = this;
    auto body = [self](u32 i) { self->ClothStaticCollide(i); };
    const u32 count = static_cast<u32>(clothRecords.size());
    u32 spawned = 0;
    if (cloth)
        spawned = QorSpawnJobs(GetTaskScheduler(), body, &sync, &next, count, 1, "ClientClothStatic");
    // The base step runs on this thread whether or not there is cloth to collide.
    SQorEnvironment::RunSimpleCollisionJob(record);
    if (!cloth)
        return;
    // The records no job has taken yet run here, then the jobs are waited for.
    for (i32 i = next.fetch_add(1); i < static_cast<i32>(count); i = next.fetch_add(1))
        body(static_cast<u32>(i));
    // Taking the last index does not mean its work is done: a worker may still be inside a record.
    // With no job spawned, the loop above has already handled every record here.
    if (spawned != 0)
        NPhDispatchDetail::WaitForJobs(NPhDispatchDetail::UsableScheduler(GetTaskScheduler()), &sync,
                                       "SyncClientClothStatic");
    ++clothPasses;
}

// Publishes the zone's pose on the level entity, refits the riding pieces to it, then turns the
// angular speed into start and end events. The pieces are updated even when there is no level
// entity.
void CQorClient::UpdatePlatform()
{
    const CPhZone* zone = GetZone();
    const CVector4 q = zone != nullptr ? zone->transform.transform.rotation : kQuatIdentity;
    const CVector3 p = zone != nullptr ? zone->transform.transform.translation : CVector3{0.0f, 0.0f, 0.0f};
    SQorEntity* level = levelEntity != ~0ull ? FindEntity(levelEntity) : nullptr;
    if (level != nullptr)
    {
        level->SetParmByName("events|platform|parms|position|x", p.x);
        level->SetParmByName("events|platform|parms|position|y", p.y);
        level->SetParmByName("events|platform|parms|position|z", p.z);
        // The zone's Y axis after rotation by q. Identity gives (0,1,0); a quarter turn about x (x
        // = w = 0.7071) gives (0,0,1).
        const CVector3 up = {2.0f * (q.x * q.y - q.w * q.z), 1.0f - 2.0f * (q.x * q.x + q.z * q.z),
                             2.0f * (q.y * q.z + q.w * q.x)};
        level->SetParmByName("events|platform|parms|normal|x", up.x);
        level->SetParmByName("events|platform|parms|normal|y", up.y);
        level->SetParmByName("events|platform|parms|normal|z", up.z);
        f32 yaw = 0.0f;
        f32 pitch = 0.0f;
        f32 roll = 0.0f;
        QuatToEulerAngles(q, &yaw, &pitch, &roll);
        // The angles go by axis, not in the order they are returned: pitch is x, yaw is y, roll is
        // z.
        level->SetParmByName("events|platform|parms|rotation|x", pitch * kRadiansToDegrees);
        level->SetParmByName("events|platform|parms|rotation|y", yaw * kRadiansToDegrees);
        level->SetParmByName("events|platform|parms|rotation|z", roll * kRadiansToDegrees);
    }

    // Pieces whose entity is gone leave the list; the last takes the place, which is visited again.
    for (u64 i = 0; i < platformComponents.size();)
    {
        SQorEntity* piece = FindEntity(platformComponents[i]);
        if (piece == nullptr)
        {
            // If the missing piece is itself the last, it is copied onto itself and the pop still
            // removes it. List order is not kept.
            platformComponents[i] = platformComponents.back();
            platformComponents.pop_back();
            continue;
        }
        if (HasCategoryComponents(piece->category, "fixed"))
        {
            // Fixed pieces get the inverse of the zone's pose as their local frame, so that the
            // two cancel. The inverse of q·v + p is q⁻¹·v + q⁻¹·(-p), hence the rotated, negated
            // translation: an unrotated zone at (0,3,0) gives (0,-3,0).
            const CVector4 inverse = QuatConjugate(q);
            CVector3 offset;
            QuatRotateVector(&offset, p * -1.0f, inverse);
            for (SQorBodyIterator it = piece->BodiesBegin(); !it.AtEnd(); it.Next())
                if (CPhBody* body = it.Body(); body != nullptr)
                {
                    body->localFrame.rotation = inverse;
                    body->localFrame.translation = offset;
                }
        }
        ++i;
    }

    const f32 v = Length(platformAngularVelocity);
    if (level == nullptr || !std::isfinite(v))
        return;
    level->SetParmByName("events|platform|parms|tiltspeed", v);
    // Two thresholds keep the events from flickering. With moving at 0.5 and movingend at 0.2, a
    // speed of 0.6 starts the tilt, 0.3 changes nothing, and 0.1 ends it.
    const f32 moving = ReadJsonNumber(&clientConfig, "events|platform|moving|threshold", 0.0f);
    const f32 still = ReadJsonNumber(&clientConfig, "events|platform|movingend|threshold", 0.0f);
    // The tilting state lives in the level's own parameter, so each event plays once per change
    // and not every frame.
    const bool tilting = Parm(level, "events|platform|parms|tilting", 0.0f) != 0.0f;
    if (tilting && !(v >= still))
    {
        level->SetParmByName("events|platform|parms|tilting", 0.0f);
        PlayEntityEvent(level, "events|platform|movingend");
    }
    else if (!tilting && v >= moving)
    {
        level->SetParmByName("events|platform|parms|tilting", 1.0f);
        PlayEntityEvent(level, "events|platform|moving");
    }
}

void CQorClient::PlayRoundStartEvents()
{
    if (SQorEntity* level = levelEntity != ~0ull ? FindEntity(levelEntity) : nullptr; level != nullptr)
    {
        char event[96];
        PlayEntityEvent(level, "events|platform|ambient");
        // The low four bits hold a zero-based round: 0 names roundnum|1 and 0x13 names roundnum|4.
        std::snprintf(event, sizeof(event), "%s|roundnum|%llu", "events|platform|newround",
                      static_cast<unsigned long long>((presentationByte & 0xF) + 1));
        PlayEntityEvent(level, event);
        // Whole seconds of a sane length; an endless or absurd one (it comes from the wire) names 0 s.
        const f32 seconds = roundLength > 0.0f && roundLength < 4.0e9f ? roundLength : 0.0f;
        // The cast drops the fraction, so 90.7 seconds names 90s.
        std::snprintf(event, sizeof(event), "%s|%llus", "events|platform|newround",
                      static_cast<unsigned long long>(seconds));
        PlayEntityEvent(level, event);
    }
    for (u64 slot = 0; slot < 8; ++slot)
        if (SQorEntity* player = GetPlayerEntity(slot); player != nullptr)
        {
            PlayEntityEvent(player, "events|player|first_spawn");
            PlayEntityEvent(player, "events|player|roll");
        }
}

void CQorClient::PlayCollisionEvents(SQorEntity* a, SQorEntity* b)
{
    const CPhBody* bodyA = a != nullptr ? PhGetBody(a->GetRootBodyHandle()) : nullptr;
    const CPhBody* bodyB = b != nullptr ? PhGetBody(b->GetRootBodyHandle()) : nullptr;
    if (bodyA == nullptr || bodyB == nullptr)
        return;
    // The full relative speed, whatever its direction, so a sliding contact counts as much as a
    // head-on one. Velocities of 3 and -2 along x give 5.
    const f32 g = Length(bodyB->linearVelocity - bodyA->linearVelocity);
    const bool playerA = IsPlayer(this, a);
    const bool playerB = IsPlayer(this, b);
    if (playerA && playerB)
    {
        // Two players without a team both have a negative alliance; the >= 0 test makes them
        // enemies instead of friends.
        const bool friends = GetSlotAllianceOf(a) == GetSlotAllianceOf(b) && GetSlotAllianceOf(a) >= 0;
        const char* event = friends ? "events|player|collision|friend" : "events|player|collision|enemy";
        // Each player is tested against its own configuration, so one side may play its event
        // while the other stays silent.
        if (g >= EventThreshold(a, event))
            PlayEntityEvent(a, event);
        if (g >= EventThreshold(b, event))
            PlayEntityEvent(b, event);
        return;
    }
    // When neither is a player, b lands in the player role and the test below rejects the pair.
    SQorEntity* player = playerA ? a : b;
    SQorEntity* ball = playerA ? b : a;
    if (!IsPlayer(this, player) || !IsBall(ball))
        return;
    // The player's threshold decides for both sides; the ball's own configuration is not
    // consulted.
    if (g >= EventThreshold(player, "events|player|collision|ball"))
    {
        // The ball's side plays first when it is the first of the pair.
        if (!playerA)
            PlayEntityEvent(ball, "events|ball|hitplayer");
        PlayEntityEvent(player, "events|player|collision|ball");
        if (playerA)
            PlayEntityEvent(ball, "events|ball|hitplayer");
    }
}

// Slot indices line up between playerIds and slotTeams. An entity in none of the slots gives -1.
i32 CQorClient::GetSlotAllianceOf(const SQorEntity* entity) const
{
    for (u64 slot = 0; slot < 8; ++slot)
        if (playerIds[slot] == entity->id)
            return slotTeams[slot];
    return -1;
}

void CQorClient::PlayBodyUpdateEvents(SQorEntity* entity, const CPhBody* body)
{
    if (entity == nullptr)
        return;
    // The entity's own lock: several records of one entity may be applied on different workers.
    std::atomic_ref<u32> lock(entity->motion.motionLock);
    // Spins until the lock is taken. A failed exchange overwrites expected with the value it saw,
    // so it is reset to 0 each time round. Nothing between here and the release may return early,
    // or the next caller spins forever.
    for (u32 expected = 0; !lock.compare_exchange_weak(expected, 1, std::memory_order_acquire); expected = 0)
    {
    }
    const f32 power = entity->contactOffset;
    if (IsPlayer(this, entity))
    {
        // The comparison is strict, so zero power plays nothing even where no threshold is
        // configured.
        if (power > EventThreshold(entity, "events|player|collision|platform"))
        {
            // The power is stored before the event plays, so the parameter already holds this
            // impact's value.
            entity->SetParmByName("events|player|parms|collpower", power);
            PlayEntityEvent(entity, "events|player|collision|platform");
        }
    }
    else if (!body->IsKinematicWithRadius() &&
             power > ReadJsonNumber(&clientConfig, "events|platform|collision|actor|threshold", 0.0f))
    {
        entity->SetParmByName("events|platform|collision|actor|parms|collpower", power);
        PlayEntityEvent(entity, "events|platform|collision|actor");
    }
    if ((entity->flags & SQorEntity::kFlagCollectable) != 0)
    {
        const bool magnet = (entity->flags & SQorEntity::kFlagMagnetised) != 0;
        const bool vacuumed = (entity->flags & SQorEntity::kFlagVacuumed) != 0;
        // The parameter still holds the previous update's state, which is how the begin and end of
        // magnetism are detected. It must be read before it is overwritten below.
        const f32 before = Parm(entity, "events|collectable|parms|magnet", 0.0f);
        if (magnet && before == 0.0f)
            PlayEntityEvent(entity, "events|collectable|magnet_begin");
        else if (!magnet && before != 0.0f)
            PlayEntityEvent(entity, "events|collectable|magnet_end");
        entity->SetParmByName("events|collectable|parms|vacuumed", vacuumed ? 1.0f : 0.0f);
        entity->SetParmByName("events|collectable|parms|magnet", magnet ? 1.0f : 0.0f);
        if (magnet || vacuumed)
            if (const CPhBody* attractor = GetPlayerBody((entity->flags >> SQorEntity::kAttractorShift) & 7))
                entity->SetParmByName("events|collectable|parms|attractor_dist", Length(attractor->centre - body->centre));
    }
    lock.store(0, std::memory_order_release);
}

// Category tests form one chain and the first match wins. Contact parameters are applied before
// it, for any entity with the ground filter flag.
void CQorClient::UpdateEntityParms(SQorEntity* entity)
{
    if ((entity->flags & SQorEntity::kFlagGroundFilter) != 0)
        ApplyContactParms(entity, (entity->flags & SQorEntity::kFlagInContact) != 0
                                      ? entity->groundSurface
                                      : CSymbol64(CSymbol64::HashString("no_contact")));
    // Countdowns use the scaled frame time, so they slow down or stop with it; a bomb's time left
    // is taken from clockMicros instead.
    const f32 dt = scaledFrameTime;
    const char* category = entity->category;
    const CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
    if (HasCategoryComponents(category, "actor|npc|trib|projectile"))
        entity->SetParmByName("events|trib|parms|timeout",
                              std::fmax(0.0f, Parm(entity, "events|trib|parms|timeout", 0.0f) - dt));
    else if (std::strncmp(category, "actor|bomb", 10) == 0 && (category[10] == '\0' || category[10] == '|'))
    {
        const i32 owner = entity->ownerSlot;
        const bool hasOwner = owner >= 0 && owner < 8;
        // Slots and teams are published one-based so that 0 can mean none: owner slot 2 becomes 3.
        entity->SetParmByName("events|bomb|parms|owner", hasOwner ? static_cast<f32>(owner + 1) : 0.0f);
        const i32 team = hasOwner ? slotTeams[owner] : -1;
        entity->SetParmByName("events|bomb|parms|alliance", team >= 0 ? static_cast<f32>(team + 1) : 0.0f);
        if (body != nullptr)
        {
            entity->SetParmByName("events|bomb|parms|speed", Length(body->linearVelocity));
            char path[128];
            // The rest of the category picks the weapon's entry: "actor|bomb|big" reads
            // "big|timeout".
            std::snprintf(path, sizeof(path), "%s|%s", category[10] == '|' ? category + 11 : "", "timeout");
            const f32 timeout = ReadJsonNumber(&weaponsConfig, path, 0.0f);
            // The comparison keeps a creation time ahead of the clock from giving a bogus age. A
            // bomb made 2,500,000 microseconds ago is 2.5 s old, and with a timeout of 4 it has
            // 1.5 s left.
            const f32 elapsed = entity->createdTime < clockMicros
                                    ? static_cast<f32>(static_cast<f64>(clockMicros - entity->createdTime) * 0.000001)
                                    : 0.0f;
            entity->SetParmByName("events|bomb|parms|timeleft", std::fmax(0.0f, timeout - elapsed));
        }
    }
    else if (HasCategoryComponents(category, "actor|compound"))
    {
        entity->flagTimer = std::fmax(0.0f, entity->flagTimer - dt);
        entity->SetParmByName("events|compound|parms|respawntime", entity->flagTimer);
    }
    else if (HasCategoryComponents(category, "actor|npc|ball"))
    {
        if (body == nullptr)
            return;
        entity->SetParmByName("events|ball|parms|contact", (entity->flags & SQorEntity::kFlagInContact) != 0 ? 1.0f : 0.0f);
        // A distance that is not finite means there is no ground plane below; height is then
        // published as 0, and aboveplatform tells that apart from a real 0.
        const f32 d = entity->DistanceToGroundPlane();
        const bool above = std::isfinite(d);
        entity->SetParmByName("events|ball|parms|aboveplatform", above ? 1.0f : 0.0f);
        entity->SetParmByName("events|ball|parms|height", above ? d : 0.0f);
        entity->SetParmByName("events|ball|parms|speed", Length(body->linearVelocity));
        entity->SetParmByName("events|ball|parms|velocity|x", body->linearVelocity.x);
        entity->SetParmByName("events|ball|parms|velocity|y", body->linearVelocity.y);
        entity->SetParmByName("events|ball|parms|velocity|z", body->linearVelocity.z);
    }
    else if (std::strncmp(category, "actor|effect", 12) == 0 && (entity->flags & (1ull << 27)) == 0)
    {
        entity->removeCountdown = 0.0f;
        entity->flags |= SQorEntity::kFlagCondemned;
    }
}

// Turns the ball's forward vector gradually toward its direction of travel, by a share of the
// remaining angle each frame.
void CQorClient::UpdateBallForward()
{
    SQorEntity* ball = ballId != ~0ull ? FindEntity(ballId) : nullptr;
    if (ball == nullptr)
        return;
    CVector3 f = ball->forward;
    // A forward vector of almost no length cannot be turned, so it restarts as straight up.
    if (!(LengthSquared(f) > 4.7683716e-7f))
        f = {0.0f, 1.0f, 0.0f};
    const CPhBody* body = PhGetBody(ball->GetRootBodyHandle());
    const CVector3 velocity = body != nullptr ? body->linearVelocity : CVector3{0.0f, 0.0f, 0.0f};
    // The tiny upward term gives a ball at rest a direction to normalise, avoiding a division by
    // zero; its forward then drifts toward up.
    CVector3 n = velocity + CVector3{0.0f, 1.1920929e-7f, 0.0f};
    n = n * (1.0f / Length(n));
    const CVector3 a = Cross(n, f);
    const f32 length = Length(a);
    // The cross product vanishes when the two directions are parallel or opposite. There is no
    // axis to turn about then, and forward stays as it is.
    if (length > 4.7683716e-7f)
    {
        // The axis runs from n to f, so the minus sign turns f back toward n. At 1/60 s the factor
        // is 1/6, so a 30 degree gap closes by 5 degrees. The fmin keeps rounding above 1 from
        // making asin return NaN.
        const f32 angle = -std::asin(std::fmin(length, 1.0f)) * 10.0f * scaledFrameTime;
        CVector4 turn;
        QuatFromAxisAngle(&turn, angle, a * (1.0f / length));
        // f is both input and output, so a copy is passed to keep the source intact while the
        // result is written.
        QuatRotateVector(&f, CVector3(f), turn);
    }
    ball->forward = f;
}

void CQorClient::PlayTimerSound(const char* name)
{
    (void)PlayQorEventSound(clientConfig, name);
}

void CQorClient::PlayTimerEventSound(const char* name)
{
    // Builds the full event path from the short name: "start" becomes "events|timer|start".
    char event[128];
    std::snprintf(event, sizeof(event), "%s|%s", "events|timer", name);
    PlayTimerSound(event);
}
} // namespace NZyrEngine
