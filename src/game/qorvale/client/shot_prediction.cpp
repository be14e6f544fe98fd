// Shot prediction: a player's primary fire flies at once as client-only tribs, the own body recoils, and the server
// hears of it through SQorTribFirePredict. The server fires its own tribs and pairs each with its prediction in
// SQorTribFireAck; the predicted motion is then handed to the server's trib and the prediction goes. Tribs the
// server announces without a prediction are pulled onto the player's aim ray instead. Both hand-overs start the
// trib's prediction-recovery blend. A server's bot slot runs the same code but makes no entity of its own.
//
// Only ids this player predicted (client ids, bit 63) are ever removed by an acknowledgement: an ack cannot name
// an entity of the server or of another player. A prediction the server refused (paired with -1) goes as well,
// rather than flying on with no trib behind it.
#include "game/qorvale/client/local_player.h"

#include "game/qorvale/client/client_hud.h"

#include "broadcast/broadcaster.h"
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "json/json.h"
#include "numerics/vector.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
using B = SQorPlayerInput;
constexpr u64 kClientIdBit = 1ull << 63;
constexpr u64 kPendingShotsMask = 0xFull << B::kPendingShotsShift;
constexpr const char* kProjectileCategory = "actor|npc|trib|projectile";

// The vector of these is sent byte for byte as the tail of SQorTribFirePredict, so field order and
// the 32-byte size are part of the message.
struct SClusterRecord
{
    u64 id;
    CVector3 position;
    CVector3 velocity;
};
static_assert(sizeof(SClusterRecord) == 32);

// A weapon ramp value as a count: negative, non-finite or absurd values count as 0 (no shot).
u64 RampCount(f32 value)
{
    // Both tests are negated so that NaN fails them. Fractions are cut off: 2.9 counts as 2, and
    // 0.9 as 0.
    if (!(value >= 1.0f) || !(value < 1.0e6f))
        return 0;
    return static_cast<u64>(value);
}

void AddPendingShots(u64* buttons, i32 delta)
{
    // The count lives in four bits and wraps modulo 16. A delta of -1 becomes a word of all ones,
    // whose addition lowers the field by one, as from 3 to 2; the mask discards the rest.
    const u64 count = ((*buttons >> B::kPendingShotsShift) + static_cast<u64>(delta)) & 0xF;
    *buttons = (*buttons & ~kPendingShotsMask) | (count << B::kPendingShotsShift);
}

// The collision bit of "collisiontypes|<name>" (bit 31 by default).
u32 CollisionBit(CQorCommon* environment, const char* name)
{
    char path[128];
    std::snprintf(path, sizeof(path), "collisiontypes|%s", name);
    // The mask keeps the shift within 0 to 31 whatever the configuration holds.
    return 1u << (static_cast<u64>(environment->commonConfig.GetInt(path, 31)) & 31u);
}

void MakeProjectileMask(CQorCommon* environment, CPhBody* body)
{
    // The Projectile bit is added after the Trib bit is removed, so it survives even when both
    // names resolve to the same bit.
    body->collisionCategory =
        (body->collisionCategory & ~CollisionBit(environment, "Trib")) | CollisionBit(environment, "Projectile");
}

CVector4 ZoneRotation(const CQorCommon* environment)
{
    const CPhZone* zone = environment->GetZone();
    return zone != nullptr ? zone->transform.transform.rotation : kQuatIdentity;
}



// The orientation of tribs flying along forward: the turn from +z to its horizontal part.
CVector4 TribOrientation(const f32 forward[3])
{
    CVector3 h = {forward[0], 0.0f, forward[2]};
    const f32 length = Length(h);
    // Straight up or down leaves no horizontal part to turn towards, so the orientation stays at
    // identity.
    if (!(length > kQorAimEpsilon))
        return kQuatIdentity;
    h = h * (1.0f / length);
    // For a direction opposite to +z the turning axis is not determined, so a half turn about y is
    // given outright.
    if (h.z < -0.9999999f)
        return {0.0f, 1.0f, 0.0f, 0.0f};
    CVector4 q;
    QuatFromToRotation(&q, {0.0f, 0.0f, 1.0f}, h);
    return q;
}

// The pool asset for clusters of perCluster tribs: the last entry whose minimum does not exceed it.
CSymbol64 PoolAsset(CQorCommon* environment, u64 perCluster)
{
    // The search stops at the first minimum above perCluster, so the entries must be in ascending
    // order. With minimums 1, 4 and 10, clusters of 6 take the second entry. Entry 0 is used when
    // even its minimum is too high.
    const CJson& common = environment->commonConfig;
    const u64 count = common.GetCount("tribspool|tribs");
    u64 chosen = 0;
    char path[96];
    for (u64 i = 0; i < count; ++i)
    {
        std::snprintf(path, sizeof(path), "tribspool|tribs[%llu][0]", static_cast<unsigned long long>(i));
        if (static_cast<u64>(std::max<i64>(common.GetInt(path, 0), 0)) > perCluster)
            break;
        chosen = i;
    }
    std::snprintf(path, sizeof(path), "tribspool|tribs[%llu][1]", static_cast<unsigned long long>(chosen));
    const char* name = common.GetString(path, "");
    return CSymbol64(CSymbol64::HashString(name != nullptr ? name : ""));
}
} // namespace

// Returns an empty text instead of null for a bad slot or an absent configuration; OnTribFireAck
// appends the result to a std::string, which null would break.
const char* QorClassString(CQorCommon* environment, u64 slot, const char* path)
{
    const CJson* config = slot < 8 ? environment->playerConfigs[slot] : nullptr;
    const char* text = config != nullptr ? config->GetString(path, "") : "";
    return text != nullptr ? text : "";
}

// The blend starts at weight 0 under the recovery flag, and a negative configured time is raised
// to 0.
void QorStartPredictionRecovery(const CQorCommon* environment, SQorEntity* entity)
{
    entity->blendWeight = 0.0f;
    entity->flags |= SQorEntity::kFlagStutterRecovery;
    entity->recoveryTime =
        std::max(0.0f, ReadJsonNumber(&environment->clientConfig, "game|prediction_recovery|time", 0.0f));
}

// The pending flag survives while the entity, its body or the player state is missing, so a later
// call can still fire the shot. It is cleared before PredictShot, which may itself fire nothing
// for want of ammunition.
void SQorLocalPlayer::PredictPendingShot()
{
    if ((flags & kShotPending) == 0 || environment == nullptr)
        return;
    SQorEntity* entity = GetOwnEntity();
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    const u64 playerSlot = GetSlot();
    const SQorPlayerState* state = body != nullptr && playerSlot < 8 ? environment->GetPlayerState(playerSlot) : nullptr;
    if (state == nullptr)
        return;
    flags &= ~kShotPending;
    PredictShot(entity, body, *state, QorClassString(environment, playerSlot, "fire|primary"));
}

// Sizes the volley to the ammunition, launches one trib per cluster, applies the recoil, reports
// the volley to the server and finally updates the input that goes with it. Without ammunition or
// with a zero count it returns before changing anything.
void SQorLocalPlayer::PredictShot(SQorEntity* entity, CPhBody* body, const SQorPlayerState& state, const char* weapon)
{
    const SQorPlayerStateView s(state);
    u64 clusters = RampCount(environment->EvalWeaponRamp(weapon, 0.0f, 1.0f, "clusters_per_shot"));
    u64 perCluster = RampCount(environment->EvalWeaponRamp(weapon, 0.0f, 1.0f, "tribs_per_cluster"));
    u64 total = clusters * perCluster;
    const u64 ammo = s.TribCount();
    if (ammo == 0 || total == 0)
        return;
    // Whole clusters are dropped first, down to one. With 3 clusters of 5 and 7 tribs left, the
    // total falls from 15 to 5 and one full cluster flies.
    while (ammo < total && clusters >= 2)
    {
        --clusters;
        total -= perCluster;
    }
    // Taken before the last cluster is cut to the ammunition. With 3 tribs left for a cluster of
    // 5, this stays 5 while fraction becomes 0.6 and perCluster and total become 3.
    const u64 designTotal = total;
    f32 fraction = 1.0f;
    if (ammo < total)
    {
        fraction = static_cast<f32>(ammo) / static_cast<f32>(total);
        perCluster = total = ammo;
    }

    const u64 playerSlot = GetSlot();
    const bool client = (environment->flags & kQorEnvClient) != 0;
    const bool hosting = (environment->flags & kQorEnvHosting) != 0;
    const CVector4 orientation = TribOrientation(currentInput.forward);
    const CSymbol64 asset = PoolAsset(environment, perCluster);
    const CVector3 eye = lookAtCamera != nullptr
                             ? CVector3{lookAtCamera->eye[0], lookAtCamera->eye[1], lookAtCamera->eye[2]}
                             : CVector3{currentInput.eye[0], currentInput.eye[1], currentInput.eye[2]};
    std::vector<SClusterRecord> records(clusters);
    CVector3 positionSum = {0.0f, 0.0f, 0.0f};
    CVector3 velocitySum = {0.0f, 0.0f, 0.0f};
    for (SClusterRecord& record : records)
    {
        // Rebuilt for each cluster because ComputeLaunch receives it by pointer; no cluster may
        // start from the result of the one before.
        CVector3 direction = {currentInput.forward[0], currentInput.forward[1], currentInput.forward[2]};
        CVector3 acceleration = {0.0f, 0.0f, 0.0f};
        record.position = body->centre;
        record.velocity = {0.0f, 0.0f, 0.0f};
        environment->ComputeLaunch(playerSlot, weapon, &direction, 0.0f, fraction, eye, &record.position,
                                   &record.velocity, &acceleration);
        positionSum = positionSum + record.position;
        velocitySum = velocitySum + record.velocity;
        // Stays at ~0ull when no entity is made, as on a server's bot slot. The record still
        // carries its launch position and velocity to the server.
        record.id = ~0ull;
        if (!client || asset.IsEmpty() || asset == CSymbol64(CSymbol64::HashString("")))
            continue;
        SQorEntity* trib = environment->CreateEntity(~0ull, nullptr);
        if (trib == nullptr)
            continue;
        trib->SetEnvironment(environment);
        // Marks the trib as belonging to this client alone, so it is not treated as networked.
        trib->flags = (trib->flags | SQorEntity::kFlagClientOnly) & ~SQorEntity::kFlagNetworked;
        environment->InitEntity(trib, trib->id, asset, "", CSymbol64(), kProjectileCategory, record.position,
                                orientation, false);
        trib->spawnPosition = record.position;
        trib->spawnRotation = orientation;
        trib->ownerSlot = static_cast<i32>(playerSlot);
        record.id = trib->id;
        // OnTribFireAck removes predictions solely through this list, so an id left out here could
        // not be cleaned up by an acknowledgement.
        predictedTribs.push_back(trib->id);
        if (CPhBody* tribBody = PhGetBody(trib->GetRootBodyHandle()); tribBody != nullptr)
        {
            tribBody->userData0 = 0;
            // Adding the difference to the present velocity makes the result equal to the launch
            // velocity.
            tribBody->AddLinearVelocity(record.velocity - tribBody->linearVelocity, false);
            tribBody->secondFlags |= kQorBodyLodEnabled;
            MakeProjectileMask(environment, tribBody);
        }
    }

    // The own body recoils against the volley.
    if (!hosting)
    {
        // The recoil acts once for the volley, at the mean launch position and against the summed
        // velocity. Both strengths scale with body mass: mass 2, base 1 and 0.5 per trib give 6
        // for four tribs.
        const CVector3 p = positionSum * (1.0f / static_cast<f32>(clusters));
        CVector3 d = velocitySum;
        // A sum too short to normalise is left as it is, which avoids dividing by nearly zero.
        if (const f32 length = Length(d); length >= kQorAimEpsilon && std::isfinite(length))
            d = d * (1.0f / length);
        const f32 m = body->params.mass;
        const f32 n = static_cast<f32>(total);
        const f32 soft = m * (environment->GetWeaponParam(weapon, "recoil|soft|base") +
                              n * environment->GetWeaponParam(weapon, "recoil|soft|per_trib"));
        const f32 hard = m * (environment->GetWeaponParam(weapon, "recoil|hard|base") +
                              n * environment->GetWeaponParam(weapon, "recoil|hard|per_trib"));
        // Adding the components tests them together, since one NaN or infinity makes the sum
        // non-finite. Such a value must not reach the physics body.
        if (std::isfinite(soft) && std::isfinite(hard) && std::isfinite(d.x + d.y + d.z + p.x + p.y + p.z))
        {
            (void)body->ApplyImpulseAtFeaturePoint(p, entity->FindSurfaceFeature(p), d * -soft);
            (void)body->ApplyImpulseAtPoint(p, d * -hard);
        }
    }

    if (link.broadcaster != nullptr)
    {
        u8 fixed[8];
        const u32 tick = environment->clockMicros;
        // Four bits of slot and two counts of 14 bits fill the word exactly. Slot 2, 5 tribs per
        // cluster and a design total of 10 give 2 + 80 + 2621440 = 2621522.
        const u32 packed = static_cast<u32>(playerSlot & 0xF) | static_cast<u32>((perCluster & 0x3FFF) << 4) |
                           static_cast<u32>((designTotal & 0x3FFF) << 18);
        std::memcpy(fixed, &tick, 4);
        std::memcpy(fixed + 4, &packed, 4);
        link.broadcaster->Send(ZYR_SYM("SQorTribFirePredict").Value(), 0, fixed, sizeof(fixed), records.data(),
                               records.size() * sizeof(SClusterRecord), link.target, ~0ull, 1.0f,
                               CSymbol64().Value());
    }
    ++predictedShots;
    // The reticle kicks with every shot the player fires.
    if (hud != nullptr)
        hud->hud.OnShotFired();

    auto play = [this, entity](const char* event) { PlayEvent(entity, event); };
    play("events|player|primaryfire|shoot");
    // Held fire begins only when ammunition is left after this volley.
    if (total < ammo)
    {
        char path[256];
        std::snprintf(path, sizeof(path), "%s|onhold", weapon);
        const char* onhold = environment->weaponsConfig.GetString(path, "");
        if (onhold != nullptr && std::strcmp(onhold, "repeat") == 0)
        {
            play("events|player|primaryfire|repeatstart");
            flags |= kRepeatFire;
        }
        else if (onhold != nullptr && std::strcmp(onhold, "buildup") == 0)
        {
            play("events|player|primaryfire|buildupstart");
            flags |= kBuildupFire;
        }
    }
    // Counts a shot awaiting its acknowledgement; OnTribFireAck takes it off again.
    AddPendingShots(&currentInput.buttons, 1);
    // Origin and velocity are sampled after the recoil, so the input describes the body as the
    // shot left it. The velocity is turned by the zone's rotation first.
    const CVector3 origin = body->GetOrigin();
    std::memcpy(currentInput.bodyOrigin, &origin, sizeof(currentInput.bodyOrigin));
    CVector3 velocity;
    QuatRotateVector(&velocity, body->linearVelocity, ZoneRotation(environment));
    std::memcpy(currentInput.bodyVelocity, &velocity, sizeof(currentInput.bodyVelocity));
}

// Settles one predicted volley: for each pair, the predicted motion passes to the server's trib,
// the prediction is removed and the recovery blend starts. The player's ripple animation follows
// once the pairs are done.
void SQorLocalPlayer::OnTribFireAck(const u8* fixed, const u8* tail, u64 tailLength)
{
    u64 ackSlot;
    u32 count;
    f32 timeout;
    std::memcpy(&ackSlot, fixed, 8);
    std::memcpy(&count, fixed + 8, 4);
    std::memcpy(&timeout, fixed + 12, 4);
    // An acknowledgement for another slot must leave before the pending count is touched.
    if (ackSlot != GetSlot() || environment == nullptr)
        return;
    AddPendingShots(&currentInput.buttons, -1);
    const bool hosting = (environment->flags & kQorEnvHosting) != 0;
    CVector3 velocitySum = {0.0f, 0.0f, 0.0f};
    // Each pair is 16 bytes, the predicted id before the server id. An incomplete pair at the end
    // is ignored: 40 bytes hold two pairs.
    const u64 pairs = tail != nullptr ? tailLength / 16 : 0;
    for (u64 i = 0; i < pairs; ++i)
    {
        u64 predictedId;
        u64 serverId;
        std::memcpy(&predictedId, tail + 16 * i, 8);
        std::memcpy(&serverId, tail + 16 * i + 8, 8);
        // Only this player's own predictions may go.
        const auto mine = std::find(predictedTribs.begin(), predictedTribs.end(), predictedId);
        SQorEntity* predicted = nullptr;
        if ((predictedId & kClientIdBit) != 0 && mine != predictedTribs.end())
        {
            // Erased before use, so a second pair naming the same id finds no prediction.
            predictedTribs.erase(mine);
            predicted = environment->FindEntity(predictedId);
        }
        // Ids with bit 63 set, -1 among them, count as no server trib.
        SQorEntity* authoritative = (serverId & kClientIdBit) == 0 ? environment->FindEntity(serverId) : nullptr;
        if (predicted != nullptr && authoritative != nullptr)
        {
            // The parameters are set before the fired event is played at the end of this pass.
            authoritative->SetParmByName("events|trib|parms|projectile", 1.0f);
            authoritative->SetParmByName("events|trib|parms|count", static_cast<f32>(count));
            authoritative->SetParmByName("events|trib|parms|timeout", timeout);
            if (CPhBody* to = PhGetBody(authoritative->GetRootBodyHandle()); to != nullptr)
            {
                if (!hosting)
                {
                    MakeProjectileMask(environment, to);
                    if (const CPhBody* from = PhGetBody(predicted->GetRootBodyHandle()); from != nullptr)
                    {
                        // Moving by the difference of the centres puts the server's trib where the
                        // prediction is now. This has to happen before the prediction is removed
                        // below, as its body is the source.
                        to->Teleport(from->centre - to->centre, true, true, false);
                        to->AddLinearVelocity(from->linearVelocity - to->linearVelocity, true);
                        to->userData0 = from->userData0;
                        to->userData1 = from->userData1;
                        to->secondFlags = (to->secondFlags & ~kQorBodyLodEnabled) | (from->secondFlags & kQorBodyLodEnabled);
                    }
                }
                // Added after the hand-over, so outside hosting the sum uses the predicted
                // velocity.
                velocitySum = velocitySum + to->linearVelocity;
            }
        }
        if (predicted != nullptr)
            (void)environment->RemoveEntity(predictedId);
        // A server trib without a usable prediction still blends in and plays its event.
        if (authoritative != nullptr)
        {
            QorStartPredictionRecovery(environment, authoritative);
            PlayEvent(authoritative, "events|trib|fired");
        }
    }
    SQorEntity* player = environment->GetPlayerEntity(GetSlot());
    // The sum is zero when no pair supplied a moving body, and then no ripple plays. Otherwise the
    // ripple runs opposite to the flight, scaled to unit length.
    const f32 length = Length(velocitySum);
    if (player != nullptr && length > kQorAimEpsilon && std::isfinite(length))
    {
        const std::string path = std::string("ripple_animations|") + QorClassString(environment, GetSlot(), "fire|anim");
        player->PlayRipple(environment->commonConfig, path.c_str(), velocitySum * (-1.0f / length));
    }
}

// Moves each waiting trib to the point of the aim ray nearest the player's body, then starts its
// recovery blend. The list is emptied afterwards, so an id is handled once, whether or not its
// trib was found.
void SQorLocalPlayer::AlignServerShots(const CPhBody* body)
{
    const CVector3 eye = lookAtCamera != nullptr
                             ? CVector3{lookAtCamera->eye[0], lookAtCamera->eye[1], lookAtCamera->eye[2]}
                             : CVector3{currentInput.eye[0], currentInput.eye[1], currentInput.eye[2]};
    const CVector3 forward = {currentInput.forward[0], currentInput.forward[1], currentInput.forward[2]};
    for (const u64 id : recoveryIds)
    {
        SQorEntity* trib = environment->FindEntity(id);
        CPhBody* tribBody = trib != nullptr ? PhGetBody(trib->GetRootBodyHandle()) : nullptr;
        if (tribBody == nullptr)
            continue;
        // Without a body or a usable forward vector the trib goes to the eye itself. Dividing by
        // the squared length lets forward have any scale: eye (0, 1, 0), forward (0, 0, 2) and
        // centre (0, 0, 3) give a factor of 1.5 and the target (0, 1, 3).
        CVector3 target = eye;
        if (const f32 f2 = LengthSquared(forward); f2 >= kQorAimEpsilon && body != nullptr)
            target = eye + forward * (Dot(body->centre - eye, forward) / f2);
        tribBody->Teleport(target - tribBody->centre, false, false, false);
        QorStartPredictionRecovery(environment, trib);
    }
    recoveryIds.clear();
}
} // namespace NZyrEngine
