// Firing tribs: the server's own shot, a client's predicted shot, the recoil of both and the per-frame check of
// every trib projectile.
//
// A predicted shot comes from the network and is checked before it costs anything: it must come from the slot's
// own peer (or from the server itself for a bot slot), in play or in the post-match, with 1 <= tribs per cluster
// <= requested; each cluster must start at a finite point within kQorMaxPredictedShotReach of the shooter with a
// finite velocity, and the catch-up a lagging client asks for is clamped to [0, kQorMaxFireAdvance].
#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/server/qor_server.h"
#include "numerics/vector.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{

// One cluster as it travels in the tail of an event; its two vectors change meaning with the
// direction. In a predicted shot a is the start point and b the velocity, while in the records
// SendTribFire sends a is the velocity and b the acceleration.
struct SClusterRecord
{
    u64 id;
    CVector3 a;
    CVector3 b;
};
// The records are copied to and from event bytes as raw memory and counted by dividing by this
// size, so 8 + 12 + 12 bytes without padding is part of the wire format.
static_assert(sizeof(SClusterRecord) == 32);

bool IsFinite(const CVector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

void SendTribFire(CQorServer* server, u64 target, u32 slot, u32 perCluster, f32 timeLeft,
                  const CArray<SClusterRecord>& clusters)
{
    u8 fixed[8];
    // Bits 0-3 hold the slot, bit 4 is set, and the tribs per cluster start at bit 5: slot 3 with
    // 5 tribs gives 3 + 16 + 160 = 179. The time left follows in bytes 4-7.
    const u32 word = (slot & 0xF) | 0x10 | (perCluster << 5);
    std::memcpy(fixed, &word, 4);
    std::memcpy(fixed + 4, &timeLeft, 4);
    server->SendEvent(ZYR_SYM("SQorTribFire"), fixed, sizeof(fixed), clusters.Data(),
                      clusters.Count() * sizeof(SClusterRecord), target);
}
} // namespace

// Pushes the shooter against the shot with two impulses, each (per_trib * total + base) * mass:
// 0.1, 5 tribs and 0.5 make a factor of 1. The velocity sum gives a direction and no strength, so
// callers need not average it.
void CQorServer::ApplyFireRecoil(u32 slot, const char* weapon, u32 total, const CVector3& meanPosition,
                                 const CVector3& velocitySum)
{
    SQorEntity* entity = GetPlayerEntity(slot);
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return;
    // Scaled by its largest component first, so that a sum of huge velocities still has a direction.
    CVector3 direction = velocitySum;
    const f32 largest = std::fmax(std::fabs(direction.x), std::fmax(std::fabs(direction.y), std::fabs(direction.z)));
    // An infinite component skips this scaling; its length is then infinite too, and infinity
    // times zero below gives the NaN that the finite check stops. A zero sum stays zero.
    if (largest > 0.0f && std::isfinite(largest))
        direction = direction * (1.0f / largest);
    if (const f32 length = Length(direction); length > kEps23)
        direction = direction * (1.0f / length);
    // A shot whose clusters sum to no finite direction or centre pushes nothing.
    const bool finite = std::isfinite(direction.x) && std::isfinite(direction.y) && std::isfinite(direction.z) &&
                        std::isfinite(meanPosition.x) && std::isfinite(meanPosition.y) && std::isfinite(meanPosition.z);
    if (!finite)
        return;
    const f32 m = body->params.mass;
    const f32 n = static_cast<f32>(total);
    const f32 soft = (GetWeaponParam(weapon, "recoil|soft|per_trib") * n + GetWeaponParam(weapon, "recoil|soft|base")) * m;
    body->ApplyImpulseAtFeaturePoint(meanPosition, entity->FindSurfaceFeature(meanPosition), direction * -soft);
    const f32 hard = (GetWeaponParam(weapon, "recoil|hard|per_trib") * n + GetWeaponParam(weapon, "recoil|hard|base")) * m;
    body->ApplyImpulseAtPoint(meanPosition, direction * -hard);
}

u32 CQorServer::FireTribs(SQorPlayerRecord* record, u32 slot, const char* weapon, const f32* charge)
{
    SQorEntity* entity = GetPlayerEntity(slot);
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (record == nullptr || body == nullptr || record->tribs == 0 || (record->flags & SQorPlayerRecord::kGrabbing) != 0)
        return 0;
    const f32 c = charge != nullptr ? *charge : 0.0f;
    const i64 clustersWanted = static_cast<i64>(EvalWeaponRamp(weapon, c, 1.0f, "clusters_per_shot"));
    i64 perCluster = static_cast<i64>(EvalWeaponRamp(weapon, c, 1.0f, "tribs_per_cluster"));
    if (clustersWanted <= 0 || perCluster <= 0)
        return 0;
    i64 clusters = clustersWanted;
    i64 total = clusters * perCluster;
    const i64 stock = record->tribs;
    f32 ratio = 1.0f;
    // Short stock first costs whole clusters: 3 clusters of 4 with 9 in stock become 2 clusters
    // and 8 tribs, leaving 1. The last cluster is kept and may be cut down below.
    while (stock < total && clusters > 1)
    {
        --clusters;
        total -= perCluster;
    }
    if (stock < total)
    {
        // Reached with one cluster left, so total equals perCluster here: stock 3 against 4 gives
        // ratio 0.75 and a cluster of 3. The ratio has to be taken before total is overwritten.
        ratio = static_cast<f32>(stock) / static_cast<f32>(total);
        perCluster = total = stock;
    }
    record->tribs = static_cast<u16>(stock - total);
    CArray<SClusterRecord> records{8};
    CVector3 positionSum = {0.0f, 0.0f, 0.0f};
    CVector3 velocitySum = {0.0f, 0.0f, 0.0f};
    for (i64 i = 0; i < clusters; ++i)
    {
        CVector3 direction = record->facing;
        CVector3 start = body->centre;
        CVector3 velocity = {0.0f, 0.0f, 0.0f};
        CVector3 acceleration = {0.0f, 0.0f, 0.0f};
        ComputeLaunch(slot, weapon, &direction, c, ratio, body->centre, &start, &velocity, &acceleration);
        const STribProjectile* projectile =
            match.tribsPool.CreateProjectile(start, velocity, acceleration, 0.0f, static_cast<u32>(perCluster), slot);
        records.Add({projectile != nullptr ? projectile->entityId : ~0ull, velocity, acceleration});
        positionSum = positionSum + start;
        velocitySum = velocitySum + velocity;
    }
    ApplyFireRecoil(slot, weapon, static_cast<u32>(total), positionSum * (1.0f / static_cast<f32>(clusters)),
                    velocitySum);
    const f32 timeLeft = EvalWeaponRamp(weapon, c, ratio, "timeout");
    SendTribFire(this, kQorMatchGroup, slot, static_cast<u32>(perCluster), timeLeft, records);
    return 1;
}

void CQorServer::OnTribFirePredict(u64 sender, const u8* fixed, const u8* tail, u64 tailLength)
{
    u32 clock;
    u32 packed;
    // The fixed part is two 32-bit words: the client's clock in microseconds, then slot (4 bits),
    // tribs per cluster (14) and requested tribs (14). Slot 2 firing 3 of 5 packs to 2 + 48 +
    // 1310720 = 1310770.
    std::memcpy(&clock, fixed, 4);
    std::memcpy(&packed, fixed + 4, 4);
    const u32 slot = packed & 0xF;
    const u32 perCluster = (packed >> 4) & 0x3FFF;
    const u32 requested = (packed >> 18) & 0x3FFF;
    SQorPlayerRecord* record = GetPlayer(slot);
    if (record == nullptr)
        return;
    const bool fromOwner = record->connection.peerId != kPeerIdInvalid ? sender == record->connection.peerId
                                                                        : IsBotSlot(slot) && sender == kPeerIdSelf;
    const i32 state = EffectiveState();
    if (!fromOwner || (state != kMatchStatePlaying && state != kMatchStatePostMatch))
    {
        ReportRefused(sender, ZYR_SYM("SQorTribFirePredict"), "not the slot's peer, or not in play");
        return;
    }
    // Passing this test also means requested is at least 1, which the ratio's division below
    // relies on.
    if (perCluster == 0 || perCluster > requested)
    {
        ReportRefused(sender, ZYR_SYM("SQorTribFirePredict"), "tribs per cluster outside 1..requested");
        return;
    }
    const f32 ratio = static_cast<f32>(perCluster) / static_cast<f32>(requested);
    record->fireCharge = 0.0f;
    const CJson* config = PlayerConfigOf(slot);
    const char* weapon = config != nullptr ? config->GetString("fire|primary", "") : "";
    const CVector3 acceleration = GetLaunchAcceleration(weapon, 0.0f, ratio, record->facing);
    // The signed age of the shot: a client ahead of the server's clock gets no catch-up at all.
    const i32 ageMicros = static_cast<i32>(clockMicros - clock);
    // Microseconds become seconds: a shot 50000 old asks for 0.05 s, cut to kQorMaxFireAdvance
    // when that is smaller. CreateProjectile moves the new projectile ahead by its velocity times
    // this.
    const f32 advance = std::fmin(static_cast<f32>(ageMicros > 0 ? ageMicros : 0) * 1.0e-6f, kQorMaxFireAdvance);
    const CPhBody* shooter = GetPlayerBody(slot);
    const u64 count = tail != nullptr ? tailLength / sizeof(SClusterRecord) : 0;
    CArray<u64> acks{8};
    CArray<SClusterRecord> fired{8};
    CVector3 positionSum = {0.0f, 0.0f, 0.0f};
    CVector3 velocitySum = {0.0f, 0.0f, 0.0f};
    u32 accepted = 0;
    for (u64 i = 0; i < count; ++i)
    {
        SClusterRecord cluster;
        std::memcpy(&cluster, tail + i * sizeof(SClusterRecord), sizeof(cluster));
        // The shooter is tested before its centre is read. A finite but huge start overflows to an
        // infinite squared distance and so fails the comparison.
        const bool sound = IsFinite(cluster.a) && IsFinite(cluster.b) && shooter != nullptr &&
                           LengthSquared(cluster.a - shooter->centre) <= kQorMaxPredictedShotReach * kQorMaxPredictedShotReach;
        u64 serverId = ~0ull;
        // Stock is tested again for each cluster because accepted ones lower it: with 10 in stock
        // and 4 per cluster, two clusters take it to 6 and then 2, and a third is refused. The
        // subtraction can thus not wrap.
        if (sound && record->tribs >= perCluster)
        {
            record->tribs = static_cast<u16>(record->tribs - perCluster);
            const STribProjectile* projectile =
                match.tribsPool.CreateProjectile(cluster.a, cluster.b, acceleration, advance, perCluster, slot);
            serverId = projectile != nullptr ? projectile->entityId : ~0ull;
            positionSum = positionSum + cluster.a;
            velocitySum = velocitySum + cluster.b;
            ++accepted;
        }
        // Acks are pairs of the client's id and the server's id. A refused cluster still gets its
        // pair, with ~0 as server id, so the client can tell which of its clusters have no
        // counterpart.
        acks.Add(cluster.id);
        acks.Add(serverId);
        fired.Add({serverId, cluster.b, acceleration});
    }
    if (accepted != 0)
        ApplyFireRecoil(slot, weapon, accepted * perCluster, positionSum * (1.0f / static_cast<f32>(accepted)),
                        velocitySum);
    const f32 timeLeft = EvalWeaponRamp(weapon, record->fireCharge, ratio, "timeout");
    u8 ack[16];
    const u64 ownerSlot = slot;
    std::memcpy(ack, &ownerSlot, 8);
    std::memcpy(ack + 8, &perCluster, 4);
    std::memcpy(ack + 12, &timeLeft, 4);
    if (broadcaster == nullptr)
        return;
    // kPeerIdInvalid both starts and ends the walk. The sender gets id pairs for the clusters it
    // named itself; the other match peers get the projectiles with velocity and acceleration.
    for (u64 peer = broadcaster->NextPeer(kPeerIdInvalid); peer != kPeerIdInvalid; peer = broadcaster->NextPeer(peer))
    {
        if ((broadcaster->GetPeerGroups(peer) & kQorPeerGroupMatch) == 0)
            continue;
        if (peer == sender)
            SendEvent(ZYR_SYM("SQorTribFireAck"), ack, sizeof(ack), acks.Data(), acks.Count() * sizeof(u64), peer);
        else
            SendTribFire(this, peer, slot, perCluster, timeLeft, fired);
    }
}

// Bursts the projectile for the first of three causes: its time is up, it flies slower than
// minSpeed, or an opposing player in play is within reach. The entity must not be used after
// Burst, hence the returns.
void CQorServer::UpdateTribProjectile(SQorEntity* entity, f32 seconds)
{
    STribProjectile* record = match.tribsPool.GetProjectile(entity);
    if (record == nullptr)
        return;
    record->timeLeft -= seconds;
    if (!(record->timeLeft > 0.0f))
    {
        match.tribsPool.Burst(entity);
        return;
    }
    const CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
    if (body != nullptr && Length(body->linearVelocity) < record->minSpeed)
    {
        match.tribsPool.Burst(entity);
        return;
    }
    if (record->tribCount < 2 || body == nullptr || !(record->proximity > 0.0f))
        return;
    const u32 ownerTeam = record->ownerSlot >= 0 && record->ownerSlot < 8 && players[record->ownerSlot] != nullptr
                              ? players[record->ownerSlot]->Alliance()
                              : 8;
    const f32 reach = record->proximity;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        const SQorPlayerRecord* player = players[slot];
        if (player == nullptr || player->Alliance() == ownerTeam || (player->flags & SQorPlayerRecord::kOutOfPlay) != 0)
            continue;
        const CPhBody* other = GetPlayerBody(slot);
        if (other != nullptr && LengthSquared(other->centre - body->centre) < reach * reach)
        {
            match.tribsPool.Burst(entity);
            return;
        }
    }
}
void CQorServer::UpdateTribProjectiles(f32 seconds)
{
    // The ids first: a burst frees and adds records while the walk goes on.
    projectileScratch.Clear();
    const STribsPool& pool = match.tribsPool;
    // A record is taken only if its entity points back at it. The record of a burst stays in the
    // array while its shrapnel flies, though Release has set its entity's index to -1, and it must
    // not be updated again.
    for (u64 i = 0; i < pool.records.Count(); ++i)
        if (const SQorEntity* entity = FindEntity(pool.records[i].entityId);
            entity != nullptr && entity->tribRecord == static_cast<i64>(i))
            projectileScratch.Add(entity->id);
    // Looked up again by id, because a burst earlier in this loop may have removed an entity.
    // Shrapnel made here waits for the next call.
    for (u64 i = 0; i < projectileScratch.Count(); ++i)
        if (SQorEntity* entity = FindEntity(projectileScratch[i]))
            UpdateTribProjectile(entity, seconds);
}
} // namespace NZyrEngine
