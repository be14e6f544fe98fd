// Spawning the round's players on the ring around the spawn centre and reviving fallen players on it.
//
// Prepared players stand 2π/k apart from the angle of the ring centre (−π for a centre on the axis), k the
// number of players sharing the ring; the step index runs over every spawned player. A revive moves on from the
// last revive angle by a random 30 to 60 degrees, so successive revives spread around the ring.
#include "broadcast/broadcaster.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The facing that looks from position towards the vertical axis: a turn about the up axis.
CVector4 FacingTowardsAxis(const CVector3& position)
{
    // The two minus signs turn the horizontal offset round, so the angle points from the position
    // back to the axis. The height plays no part in it.
    CVector4 facing;
    QuatFromAxisAngle(&facing, std::atan2(-position.z, -position.x), CVector3{0.0f, 1.0f, 0.0f});
    return facing;
}

// The copy goes byte by byte because message fields follow each other without padding and may
// start at unaligned offsets.
template <class T> void Write(u8* out, u64 offset, const T& value)
{
    std::memcpy(out + offset, &value, sizeof(T));
}
} // namespace

// The mask bit decides whether the slot's configuration pointer is read at all. Without a
// configuration or the entry the slot starts with 0.
i64 CQorServer::StartingTribs(u32 slot) const
{
    const CJson* config = (playerConfigMask & (1u << slot)) != 0 ? playerConfigs[slot] : nullptr;
    return config != nullptr ? config->GetCachedInt(ZYR_SYM("spawn|starting_tribs"), 0) : 0;
}

f32 CQorServer::SpawnHeightOffset(u32 slot) const
{
    const CJson* config = (playerConfigMask & (1u << slot)) != 0 ? playerConfigs[slot] : nullptr;
    return config != nullptr ? config->GetCachedFloat(ZYR_SYM("spawn|height_offset"), 0.0f) : 0.0f;
}

// Both outputs are written although the result is false, and PlaceRevivedPlayer relies on that,
// since it ignores the result. A true result would tell SpawnPlayers to space the players of each
// alliance separately.
bool CQorServer::GetPlayerSpawnRing(u32, f32* radius, CVector3* centre) const
{
    *radius = commonConfig.GetCachedFloat(ZYR_SYM("player_spawn_radius"), 10.0f);
    *centre = {0.0f, commonConfig.GetCachedFloat(ZYR_SYM("player_spawn_height"), 20.0f), 0.0f};
    // The per-level ring and team offsets come with the level's game data; without it every team shares one ring.
    return false;
}

// count has to be the number of slots that pass the loop's test below, because it divides the
// circle. Too small a count would put later players on places already taken, and too large a count
// leaves a gap.
void CQorServer::SpawnPlayers(u32 count)
{
    SetTimeScaling(1.0f, 1.0f);
    if (broadcaster != nullptr)
        broadcaster->ResetMailboxHistory(kQorMatchGroup);
    DropGonePlayers();
    u32 step = 0;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        SQorPlayerRecord* record = players[slot];
        if (record == nullptr || PlayerMatchesFilter(slot, kFilterDisconnected))
            continue;
        // The slot's class configuration rebuilt from its form as it stands now (a slot without form text has
        // nothing to build from and keeps what it has).
        if (GetPlayerFormText(slot)[0] != '\0')
            (void)BuildPlayerConfig(slot);
        const CJson* config = (playerConfigMask & (1u << slot)) != 0 ? playerConfigs[slot] : nullptr;
        const CSymbol64 scene =
            config != nullptr ? config->GetCachedSymbol(ZYR_SYM("resource|scene"), CSymbol64()) : CSymbol64();
        const CSymbol64 asset = commonConfig.GetCachedSymbol(ZYR_SYM("serverplayer"), CSymbol64());
        const i64 tribs = StartingTribs(slot);
        // Both sums take a negative starting value too: the unsigned addition wraps, so −5 lowers
        // the total by 5, and a record holding 10 ends at 5. The record keeps the low 16 bits
        // only.
        tribsTotal += static_cast<u64>(tribs);
        record->tribs = static_cast<u16>(record->tribs + tribs);
        // The class is held in bits 1 to 8 of the packed loadout, so a packed value of 0x0B gives
        // class 5.
        if (CQorStatCounter* counter = slotStats[slot].Find(ZYR_SYM("Class")))
            counter->SetInt(static_cast<i64>((match.loadouts[slot].packed >> 1) & 0xFF));
        record->flags = (record->flags & ~SQorPlayerRecord::kOutOfPlay) | SQorPlayerRecord::kSpawning;

        f32 radius = 0.0f;
        CVector3 centre;
        u32 sharing = count;
        if (GetPlayerSpawnRing(record->Alliance(), &radius, &centre))
        {
            // With a ring per alliance the divisor becomes the number of records in that alliance.
            sharing = 0;
            for (const SQorPlayerRecord* other : players)
                sharing += other != nullptr && other->Alliance() == record->Alliance() ? 1 : 0;
        }
        // Negating a centre of 0 gives −0, for which atan2 returns −π and not 0. Four players
        // around the axis therefore stand at −π, −π/2, 0 and π/2, the first of them at x =
        // −radius.
        const f32 angle =
            std::atan2(-centre.z, -centre.x) + static_cast<f32>(step) * 2.0f * kPi / static_cast<f32>(sharing);
        // The step advances whether or not CreatePlayer succeeds, so a failed player leaves its
        // place on the ring empty.
        ++step;
        const CVector3 position = {centre.x + std::cos(angle) * radius, centre.y + SpawnHeightOffset(slot),
                                   centre.z + std::sin(angle) * radius};
        CreatePlayer(scene, asset, slot, position, FacingTowardsAxis(position));
    }
    // Sent once, after the creation messages of all the slots in this call.
    SendEvent(ZYR_SYM("SQorPlayersPrepared"), nullptr, 0, nullptr, 0, kQorMatchGroup);
}

// Returns null, with nothing announced, when the slot has no record or the entity could not be
// made. The record learns its entity id here, which later revives use to find the entity.
SQorEntity* CQorServer::CreatePlayer(CSymbol64 scene, CSymbol64 asset, u32 slot, const CVector3& position,
                                     const CVector4& rotation)
{
    SQorPlayerRecord* record = GetPlayer(slot);
    if (record == nullptr)
        return nullptr;
    const char* name = lobby != nullptr ? lobby->GetEntrantText(slot) : "";
    // The creating flag is set only around the hook call. The whole flag word is put back
    // afterwards, so a change the hook makes to flags does not last.
    const u32 savedFlags = flags;
    flags |= kQorEnvCreatingPlayer;
    const u64 id = GetServerHooks().createEntityLocal(this, name, asset, "actor|player", position, rotation);
    flags = savedFlags;
    SQorEntity* entity = id != ~0ull ? FindEntity(id) : nullptr;
    if (entity == nullptr)
        return nullptr;
    record->entityId = id;
    record->flags |= SQorPlayerRecord::kHasEntity;
    entity->flags |= SQorEntity::kFlagSpawned | SQorEntity::kFlagPlayerForm | (1ull << 19);
    entity->ownerSlot = static_cast<i32>(slot);
    entity->SetGroundFilter(true);
    // A server hosting the local user shares the form with its client, which makes the components itself.
    if ((flags & kQorEnvHosting) == 0)
        entity->CreateDeformationComponents((playerConfigMask & (1u << slot)) != 0 && playerConfigs[slot] != nullptr
                                                ? *playerConfigs[slot]
                                                : commonConfig);
    ApplyForceFieldInclusion(entity);

    const CSymbol64 kindSymbol = RegisterString("actor|player");
    const CSymbol64 nameSymbol = RegisterString(name);
    const char* loadout = match.loadouts[slot].text;
    const u64 loadoutLength = strnlen(loadout, sizeof(match.loadouts[slot].text));
    // A text that fills its array has no terminator. The entity then stays, but neither the
    // creation message nor the bot notice goes out.
    if (loadoutLength >= sizeof(match.loadouts[slot].text))
        return entity;
    // The fixed part is packed without gaps: four 8-byte values, the position at 32, the rotation
    // at 44, an i32 at 60 and one byte at 64.
    u8 message[65] = {};
    Write(message, 0, id);
    Write(message, 8, scene.Value());
    Write(message, 16, nameSymbol.Value());
    Write(message, 24, kindSymbol.Value());
    Write(message, 32, position);
    Write(message, 44, rotation);
    Write(message, 60, static_cast<i32>(-1));
    // The slot takes the low three bits and the alliance bits 4 to 6, so slot 3 of alliance 1
    // gives 0x13.
    message[64] = static_cast<u8>((slot & 7) | ((record->Alliance() & 7) << 4));
    // The loadout text follows as the tail with its terminator, hence the added 1.
    SendEvent(ZYR_SYM("SQorCreatePlayer"), message, sizeof(message), loadout, loadoutLength + 1, kQorMatchGroup);
    if (botControllers[slot] != nullptr)
        GetServerHooks().botPlayerCreated(this, slot, message);
    return entity;
}

// An infinite angle asks for the next place on the ring, while a finite one is used as given. The
// angle used is remembered for the next revive and returned.
f32 CQorServer::PlaceRevivedPlayer(SQorPlayerRecord* record, u32 slot, f32 angle)
{
    if (std::isinf(angle))
    {
        // From a last angle of 150 degrees and a random part of 15 the sum is 195, which wraps to
        // −165. One subtraction is enough while the last angle is at most π.
        angle = lastReviveAngle + kPi / 6.0f + RandomFloat(kPi / 6.0f);
        if (angle > kPi)
            angle -= 2.0f * kPi;
    }
    lastReviveAngle = angle;
    record->flags = (record->flags & ~SQorPlayerRecord::kHitByPlayer) | SQorPlayerRecord::kSpawning;
    match.playerStates[slot].words[0] |= 1u << 24;
    f32 radius = 0.0f;
    CVector3 centre;
    GetPlayerSpawnRing(record->Alliance(), &radius, &centre);
    const CVector3 position = {centre.x + std::cos(angle) * radius, centre.y + SpawnHeightOffset(slot),
                               centre.z + std::sin(angle) * radius};
    if (SQorEntity* entity = FindEntity(record->entityId))
    {
        entity->flags |= SQorEntity::kFlagSpawned;
        entity->spawnPosition = position;
        entity->spawnRotation = FacingTowardsAxis(position);
        TeleportPlayerEntity(entity, position, entity->spawnRotation);
        RemovePendingAttacksOf(entity->id);
    }
    return angle;
}

void CQorServer::TeleportPlayerEntity(SQorEntity* entity, const CVector3& position, const CVector4& rotation)
{
    if (CPhBody* root = PhGetBody(entity->GetRootBodyHandle()); root != nullptr && entity->bodySet != nullptr)
    {
        // The centre is refreshed before it is copied, so the body set holds the root body's
        // present pose when Teleport runs.
        root->UpdateCentre();
        entity->bodySet->position = root->centre;
        entity->bodySet->rotation = root->orientation;
    }
    entity->Teleport(position, rotation, 1 | 2);
    entity->StopBodyMotion();
    entity->ResetBodyMotion();
}

// Nothing changes unless the player's entity still has a root body.
void CQorServer::RevivePlayer(SQorPlayerRecord* record, u32 slot)
{
    SQorEntity* entity = record != nullptr ? FindEntity(record->entityId) : nullptr;
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return;
    PlaceRevivedPlayer(record, slot, SQorEntity::kInfinity);
    entity->AddBodiesToWorld();
    entity->StopAnimations();
    record->flags = (record->flags | SQorPlayerRecord::kHasEntity) & ~SQorPlayerRecord::kLastHitByCloaked;
    // Slots run from 0 to 7, so 8 matches no player as damager.
    record->lastDamager = 8;
    record->previousDamager = 8;
    record->sinceHit = 0.0f;
    record->sincePreviousHit = 0.0f;
    record->reviveRoundTime = match.roundTime;
    record->carriedId = ~0ull;
    record->carrierId = ~0ull;
    RemoveExceptionsOf(entity->id);
    // Only a player who was out of play gets the starting tribs again. PlaceRevivedPlayer leaves
    // this flag alone, so it can still be tested here.
    if ((record->flags & SQorPlayerRecord::kOutOfPlay) != 0)
    {
        record->flags &= ~SQorPlayerRecord::kOutOfPlay;
        const i64 tribs = StartingTribs(slot);
        tribsTotal += static_cast<u64>(tribs);
        record->tribs = static_cast<u16>(record->tribs + tribs);
    }
    u8 packed[16];
    // The centre is read after the placement above, so the message is packed from the body as it
    // stands after the move.
    PackRevivePlayer(packed, slot, body->centre);
    QueueRevivePlayer(kQorMatchGroup, packed);
}
} // namespace NZyrEngine
