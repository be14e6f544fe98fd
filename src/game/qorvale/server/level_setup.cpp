// The round's level: every entity of the last round goes, the platform and its parts are built from the level's
// entry in the game's data table and announced, the platform's mass, kill volume and tilt settings are measured
// and read, the assets placed in the level's scene are spawned, and the ball state starts afresh. On the deferred
// fiber the set-up yields after each stage that creates entities or sends a message, so the build spreads over
// frames while the match stays in Loading.
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/text.h"
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The bytes are copied with memcpy, so offset needs no alignment. Nothing checks the end of out:
// the caller has to leave sizeof(T) bytes free after offset.
template <class T> void PutField(u8* out, u64 offset, const T& value)
{
    std::memcpy(out + offset, &value, sizeof(T));
}

// The text of a level key, "" (reported) when absent.
const char* LevelText(IQorGameData* data, const char* path)
{
    const char* text = data->GetString(path);
    if (text != nullptr)
        return text;
    ReportError(ZYR_RAISE(kDataError, "game_data has no value at %s", path), kLogWarning);
    return "";
}

// The symbol of a level key's text, the empty symbol (reported) when absent.
CSymbol64 LevelSymbol(IQorGameData* data, const char* path)
{
    const char* text = LevelText(data, path);
    return text[0] != '\0' ? CSymbol64(CSymbol64::HashString(text)) : CSymbol64();
}

// An absent key is not reported here, unlike in LevelText: reals are optional in a level's entry
// and def stands in for them.
f32 LevelReal(IQorGameData* data, const char* path, f32 def)
{
    f64 value = def;
    return data->GetReal(path, &value) ? static_cast<f32>(value) : def;
}

// The announcement of a level entity (SQorPrepareRound, and the first 64 bytes of a platform part's).
void PackLevelEntity(u8* out, u64 id, CSymbol64 asset, CSymbol64 name, CSymbol64 category)
{
    // The fields follow each other without gaps: three symbols after the id reach byte 32, the
    // position takes 32 to 43, the rotation 44 to 59 and the last i32 60 to 63. Moving one field
    // means moving those after it, and out must hold at least 64 bytes.
    PutField(out, 0, id);
    PutField(out, 8, asset.Value());
    PutField(out, 16, name.Value());
    PutField(out, 24, category.Value());
    PutField(out, 32, CVector3{0.0f, 0.0f, 0.0f});
    PutField(out, 44, kQuatIdentity);
    PutField(out, 60, i32{-1});
}
} // namespace

// Raises *extent to the distance of the farthest ground body position from centre and does not
// lower it, so calls for the platform and then for each part add up to one extent over all of
// them. With *extent at 5 and a position 3, 4 and 12 away along the axes, the distance is 13 and
// *extent becomes 13. A null entity leaves it alone.
void WidenGroundExtent(const SQorEntity* entity, const CVector3& centre, u32 groundMask, f32* extent)
{
    if (entity == nullptr)
        return;
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
    {
        const CPhBody* body = it.Body();
        // One shared bit with groundMask is enough for a body to count; a mask of 0 lets no body
        // through.
        if (body == nullptr || (body->collisionCategory & groundMask) == 0)
            continue;
        for (u64 i = 0; i < body->positions.Count(); ++i)
        {
            const CVector3 d = body->positions[i] - centre;
            *extent = std::fmax(*extent, std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z));
        }
    }
}

void CQorServer::SetUpLevel()
{
    for (u32 slot = 0; slot < 8; ++slot)
        if (SQorPlayerRecord* record = players[slot]; record != nullptr)
        {
            // Connection and alliance are copied out before the destructor runs, because the new
            // record is built in the same storage. Pointers in players therefore stay valid while
            // the rest of the record's state starts afresh.
            const SQorPlayerConnection connection = record->connection;
            const u32 alliance = record->Alliance();
            record->~SQorPlayerRecord();
            new (record) SQorPlayerRecord(slot, alliance, connection);
            ConfigureActivity(record);
        }

    // The last round's entities go a batch at a time (collected first: removal changes the table being walked),
    // so that a large level is not torn down in one frame.
    CArray<u64> ids{32};
    GetRootEntityTable().ForEach([&](u64 key, SQorEntity&) { ids.Add(key); });
    for (u64 i = 0; i < ids.Count(); ++i)
    {
        SQorEnvironment::RemoveEntity(ids[i]);
        if ((i + 1) % kTeardownBatch == 0)
            YieldIfDeferred(true);
    }
    GetRootEntityTable().Clear();
    // SpawnPlacedAsset adds entity ids to this list, so ids of the last round must not stay in it.
    heldEntities.Clear();
    categoryCounts.Clear();
    YieldIfDeferred(true);

    if (CPhZone* zone = GetZone(); zone != nullptr)
    {
        zone->transform = SPhZoneTransform();
        zone->transform2 = SPhZoneTransform();
    }
    // The orientation becomes the identity quaternion (x, y, z, w). AddPlatformImpulse only adds
    // to vectorA, so without this reset the last round's motion would carry over.
    platformMotion.orientation[0] = platformMotion.orientation[1] = platformMotion.orientation[2] = 0.0;
    platformMotion.orientation[3] = 1.0;
    platformMotion.vectorA = {0.0f, 0.0f, 0.0f};
    platformMotion.vectorB = {0.0f, 0.0f, 0.0f};

    match.creaturePool.LoadConfig(commonConfig);
    IQorGameData* data = GetQorGameData();
    // The old entities are already gone at this point, so returning here leaves the round without
    // platform, parts or scene assets, and none of the set-up messages below are sent.
    if (data == nullptr)
    {
        ReportError(ZYR_RAISE(kDataError, "No game_data table: the level of this round has no platform"), kLogError);
        return;
    }
    // The prefix of the level's paths below: a platform symbol of 123 gives "platforms|#123", and
    // the name is then read at "platforms|#123|name". The longest u64 has 20 digits, which fits
    // the buffer.
    char key[64];
    FormatString(key, sizeof(key), "platforms|#%llu", static_cast<unsigned long long>(match.platform.Value()));
    char path[512];

    // The platform, keeping its id from round to round.
    FormatString512(path, "%s|name", key);
    const char* platformName = LevelText(data, path);
    // All bits set stands for "no entity". It is tested before each FindEntity below, so a failed
    // creation leads to a null entity and not to a lookup.
    u64 platformId = ~0ull;
    CreateEntityLocal(&platformId, match.platform, platformName, "level|platform", {0.0f, 0.0f, 0.0f}, kQuatIdentity,
                      true);
    platformEntityId = platformId;
    YieldIfDeferred(true);
    // Packed here but sent only after the platform is measured and the players' alliances are
    // taken from the lobby.
    u8 prepare[64] = {};
    PackLevelEntity(prepare, platformId, match.platform, RegisterString(platformName),
                    RegisterString("level|platform"));

    // Mass about the pivot when the level names one (exactly three values), else about the centre of mass.
    SQorEntity* platform = platformId != ~0ull ? FindEntity(platformId) : nullptr;
    FormatString512(path, "%s|pivot", key);
    CVector3 pivot = {0.0f, 0.0f, 0.0f};
    // GetLength gives -1 for a missing pivot, which fails this test just as a list of two or four
    // values does. An element that cannot be read as a real counts as 0.
    const bool hasPivot = data->GetLength(path) == 3;
    if (hasPivot)
    {
        f32* axes[3] = {&pivot.x, &pivot.y, &pivot.z};
        for (u32 i = 0; i < 3; ++i)
        {
            FormatString512(path, "%s|pivot[%u]", key, i);
            *axes[i] = LevelReal(data, path, 0.0f);
        }
    }
    // The parts are created further down, so their bodies are not part of this measurement.
    SQorMassProperties mass = {};
    if (platform != nullptr)
        mass = platform->ComputeMassProperties(hasPivot ? &pivot : nullptr);
    // The test is written as a negated "greater than" so that a NaN mass fails it too. Mass,
    // centre and inertia are then reset together and cannot disagree.
    if (!(mass.mass > 1.1920929e-7f))
        mass = {};
    platformMass = mass.mass;
    // This point is the centre from which WidenGroundExtent measures and the origin of the lever
    // arm in AddPlatformImpulse.
    platformPivot = mass.centre;
    std::memcpy(platformInertia, mass.inertia, sizeof(platformInertia));

    // Kill volume and tilt: the common defaults, then the level's own values.
    killVolume[0] = 0.0f;
    // The order of the names fixes the slots: height goes to killVolume[1], time to [2] and radius
    // to [3]. Slot 0 holds the ground extent and is filled by WidenGroundExtent.
    const char* killKeys[3] = {"height", "time", "radius"};
    for (u32 i = 0; i < 3; ++i)
    {
        char common[64];
        FormatString(common, sizeof(common), "kill_volume_defaults|%s", killKeys[i]);
        FormatString512(path, "%s|%s", key, killKeys[i]);
        // The common value is only the fallback: with a common radius of 10 and a level radius of
        // 6 the result is 6, without the level's own value it is 10, and without either it is 0.
        killVolume[1 + i] = LevelReal(data, path, commonConfig.GetFloat(common, 0.0f));
    }
    tiltParameters[0] = commonConfig.GetFloat("round_defaults|platform_maxangle", 0.0f);
    tiltParameters[1] = commonConfig.GetFloat("round_defaults|platform_sensitivity", 0.0f);
    tiltParameters[2] = commonConfig.GetFloat("round_defaults|platform_damping", 0.0f);
    tiltParameters[3] = 0.0f;
    // Masking with 63 keeps the shift below the width of a u64, where a larger one would be
    // undefined. The default 31 gives the mask 0x80000000; a bit from 32 to 63 is cut off by the
    // cast to u32 and gives 0, so no body counts as ground.
    const u64 groundBit = static_cast<u64>(commonConfig.GetInt("collisiontypes|Ground", 31)) & 63u;
    const u32 groundMask = static_cast<u32>(1ull << groundBit);
    WidenGroundExtent(platform, platformPivot, groundMask, &killVolume[0]);

    for (u32 slot = 0; slot < 8; ++slot)
        if (SQorPlayerRecord* record = players[slot]; record != nullptr)
        {
            // The alliance sits in bits 2 to 4 of the slot's first word: a word of 9 (binary 1001)
            // gives alliance 2. It replaces the one carried over when the record was rebuilt,
            // whose bits are cleared first so that the two do not mix.
            const u64 alliance = (match.lobbySlots[slot].words[0] >> 2) & 0x7;
            record->flags =
                (record->flags & ~SQorPlayerRecord::kAllianceMask) | (alliance << SQorPlayerRecord::kAllianceShift);
        }
    // The platform is announced before its parts; its measured values follow in
    // SQorSetPlatformData once the parts are known.
    SendEvent(ZYR_SYM("SQorPrepareRound"), prepare, sizeof(prepare), nullptr, 0, kQorMatchGroup);
    YieldIfDeferred(true);

    FormatString512(path, "%s|parts", key);
    // The count is kept signed because a level without parts gives -1, and the loop then does not
    // run.
    const i64 partCount = data->GetLength(path);
    for (i64 part = 0; part < partCount; ++part)
    {
        const unsigned long long i = static_cast<unsigned long long>(part);
        FormatString512(path, "%s|parts[%llu][0]", key, i);
        const CSymbol64 asset = LevelSymbol(data, path);
        char partName[128];
        FormatString(partName, sizeof(partName), "Level Component - %s", LevelText(data, path));
        FormatString512(path, "%s|parts[%llu][1]", key, i);
        // Any text other than "fixed", an absent one included, makes a part that is not fixed;
        // "cosmetic" below is compared in the same way.
        const bool fixed = LevelSymbol(data, path) == ZYR_SYM("fixed");
        FormatString512(path, "%s|parts[%llu][2]", key, i);
        const bool cosmetic = LevelSymbol(data, path) == ZYR_SYM("cosmetic");
        const char* category = fixed ? (cosmetic ? "level|fixed|cosmetic" : "level|fixed")
                                     : (cosmetic ? "level|cosmetic" : "level|platform");
        // A cosmetic part gets no entity on the server. It is still announced, with the "no
        // entity" id, and does not widen the ground extent.
        u64 partId = ~0ull;
        if (!cosmetic)
        {
            CreateEntityLocal(&partId, asset, partName, category, {0.0f, 0.0f, 0.0f}, kQuatIdentity, false);
            if (SQorEntity* entity = partId != ~0ull ? FindEntity(partId) : nullptr; entity != nullptr)
            {
                entity->SetGroundFilter(false);
                constexpr u64 kLoose = 0x100;
                entity->flags = fixed ? (entity->flags & ~kLoose) : (entity->flags | kLoose);
                WidenGroundExtent(entity, platformPivot, groundMask, &killVolume[0]);
            }
        }
        // One byte more than the shared layout: bit 0 marks a fixed part and bit 1 a cosmetic one,
        // so a part that is both sends 3.
        u8 component[65] = {};
        PackLevelEntity(component, partId, asset, RegisterString(partName), RegisterString(category));
        component[64] = static_cast<u8>((fixed ? 1 : 0) | (cosmetic ? 2 : 0));
        SendEvent(ZYR_SYM("SQorCreatePlatformComponent"), component, sizeof(component), nullptr, 0, kQorMatchGroup);
        YieldIfDeferred(true);
    }
    // The configured radius is a margin around the ground: a radius of 6 and an extent of 13 give
    // 19. This has to wait until the last part has widened killVolume[0].
    killVolume[3] = killVolume[3] + killVolume[0];

    SpawnSceneAssets();

    // The pivot ends at byte 16, and nine f64 of inertia fill bytes 16 to 87. The message is built
    // after the parts loop because killVolume[0] is final only then.
    u8 platformData[100] = {};
    PutField(platformData, 0, platformMass);
    PutField(platformData, 4, platformPivot);
    std::memcpy(platformData + 16, platformInertia, sizeof(platformInertia));
    PutField(platformData, 88, clockMicros);
    PutField(platformData, 92, killVolume[0]);
    PutField(platformData, 96, killVolume[1]);
    SendEvent(ZYR_SYM("SQorSetPlatformData"), platformData, sizeof(platformData), nullptr, 0, kQorMatchGroup);
    YieldIfDeferred(true);

    ballPlayers[0] = ballPlayers[1] = -1;
    ballTimer = 0.0f;
    char respawn[128];
    // The game type is written as 16 hex digits with leading zeros, so 0xab reads
    // "game_type|00000000000000ab|respawn|initial". Without that entry the delay is infinite.
    FormatString(respawn, sizeof(respawn), "game_type|%016llx|respawn|initial",
                 static_cast<unsigned long long>(match.gameType.Value()));
    ballRespawnDelay = commonConfig.GetFloat(respawn, SQorEntity::kInfinity);
    for (SQorBallSlot& slot : ballSlots)
        slot = SQorBallSlot();
}

void CQorServer::SpawnSceneAssets()
{
    CArray<SQorPlacedAsset> placed{32};
    IQorPlacedAssetSource* source = GetQorPlacedAssetSource();
    if (source == nullptr)
    {
        ReportError(ZYR_RAISE(kDataError, "Encountered an error: no scene resource to load the level's scene %016llx",
                              static_cast<unsigned long long>(match.platform.Value())),
                    kLogError);
        return;
    }
    // A load error is reported but does not end the spawning: the assets listed before the failure
    // are still placed. The scene stays loaded across the yields of the loop and is unloaded after
    // the last spawn.
    ReportError(source->LoadScene(match.platform, &placed), kLogError);
    for (u64 i = 0; i < placed.Count(); ++i)
    {
        SpawnPlacedAsset(placed[i]);
        YieldIfDeferred(true);
    }
    ReportError(source->UnloadScene(match.platform), kLogError);
}

void CQorServer::SpawnPlacedAsset(const SQorPlacedAsset& placed)
{
    const char* assetName = GetSymbolName(placed.asset);
    char path[512];
    // Only the presence of this path counts, not its value: an asset that has it is left out of a
    // round whose flags turn powers off.
    FormatString512(path, "assets|%s|compound|player_power", assetName);
    if ((match.roundFlags & kRoundPowersOff) != 0 && commonConfig.HasPath(path) != 0)
        return;
    const char* name = GetSymbolName(placed.name);
    FormatString512(path, "assets|%s|client_only", assetName);
    // A client-only asset has no server entity here, so it reaches neither the creature pool nor
    // heldEntities.
    if (commonConfig.GetBool(path, 0) != 0)
    {
        CreateClientOnlyEntity(name, placed.asset, "actor|client_only", placed.position, placed.rotation);
        return;
    }
    u64 id = ~0ull;
    CreateEntity(&id, name, placed.asset, "actor|npc", placed.position, placed.rotation, {0.0f, 0.0f, 0.0f},
                 {0.0f, 0.0f, 0.0f}, false, false, false, -1, false);
    SQorEntity* entity = id != ~0ull ? FindEntity(id) : nullptr;
    if (entity == nullptr)
        return;
    // A placed critter lives in the creature pool.
    match.creaturePool.AdoptLevelCreature(entity);
    // One body that is not fixed is enough to list the entity, and its id is added at most once.
    // The entity is still walked after the pool has adopted it, so AdoptLevelCreature must not
    // delete it.
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
        if (const CPhBody* body = it.Body(); body != nullptr && !body->IsFixed())
        {
            for (u64 i = 0; i < heldEntities.Count(); ++i)
                if (heldEntities[i] == id)
                    return;
            heldEntities.Add(id);
            return;
        }
}

// Turns an impulse at a point into a change of vectorA: the torque about platformPivot, times the
// inverse inertia, turned by the orientation. With the pivot at the origin, point (2, 0, 0),
// impulse (0, 0, -3), an inertia of 4 on the diagonal and no rotation, the torque is (0, 6, 0) and
// vectorA.y grows by 6 * 16 / 64 = 1.5.
void CQorServer::AddPlatformImpulse(const CVector3& point, const CVector3& impulse)
{
    const f64* q = platformMotion.orientation;
    f64 rotation[9];
    QuatToMatrix33d(q, rotation);
    const f64 r[3] = {static_cast<f64>(point.x) - platformPivot.x, static_cast<f64>(point.y) - platformPivot.y,
                      static_cast<f64>(point.z) - platformPivot.z};
    const f64 j[3] = {impulse.x, impulse.y, impulse.z};
    const f64 torque[3] = {r[1] * j[2] - r[2] * j[1], r[2] * j[0] - r[0] * j[2], r[0] * j[1] - r[1] * j[0]};
    const f64* m = platformInertia;
    // The inverse is the adjugate divided by the determinant. The division comes later, once the
    // determinant is known to be usable.
    const f64 adjugate[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                             m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                             m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
    const f64 determinant = m[0] * adjugate[0] + m[1] * adjugate[3] + m[2] * adjugate[6];
    // A platform without mass (or a flat one) has no inverse inertia: it does not tilt.
    f64 scale = 0.0;
    // The determinant grows with the cube of the matrix elements, so the limit is scaled by the
    // cube of the largest one and works for light and heavy platforms alike. An all-zero matrix
    // compares 0 > 0 and returns.
    for (u32 i = 0; i < 9; ++i)
        scale = std::fmax(scale, std::fabs(m[i]));
    if (!std::isfinite(determinant) || !(std::fabs(determinant) > 1e-12 * scale * scale * scale))
        return;
    f64 scaled[3] = {};
    for (u32 c = 0; c < 3; ++c)
        scaled[c] = (torque[0] * adjugate[c] + torque[1] * adjugate[3 + c] + torque[2] * adjugate[6 + c]) / determinant;
    f64 change[3] = {};
    for (u32 c = 0; c < 3; ++c)
        change[c] = scaled[0] * rotation[c] + scaled[1] * rotation[3 + c] + scaled[2] * rotation[6 + c];
    // The three values are checked before the first is added: vectorA accumulates, so a single NaN
    // or infinity would stay in it until the next level set-up.
    if (!std::isfinite(change[0]) || !std::isfinite(change[1]) || !std::isfinite(change[2]))
        return;
    platformMotion.vectorA.x += static_cast<f32>(change[0]);
    platformMotion.vectorA.y += static_cast<f32>(change[1]);
    platformMotion.vectorA.z += static_cast<f32>(change[2]);
}
} // namespace NZyrEngine
