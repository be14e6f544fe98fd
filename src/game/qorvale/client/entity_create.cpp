// Entities the server announces with SQorCreateEntity, made in the client's table under the server's id from the
// named asset, then marked by their actor category (ball, trib, trib projectile, glob).
#include "game/qorvale/client/entity_create.h"

#include "game/qorvale/client/attachments.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/model_materials.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/script_ui_display.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"
#include "containers/error.h"
#include "json/json.h"
#include "script/squirrel_script.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The placement every creation message carries: 3 x f32 position at 32, the rotation quaternion at 44.
CVector3 ReadPosition(const u8* fixed)
{
    return {ReadMessageValue<f32>(fixed, 32), ReadMessageValue<f32>(fixed, 36), ReadMessageValue<f32>(fixed, 40)};
}

CVector4 ReadRotation(const u8* fixed)
{
    return {ReadMessageValue<f32>(fixed, 44), ReadMessageValue<f32>(fixed, 48), ReadMessageValue<f32>(fixed, 52),
            ReadMessageValue<f32>(fixed, 56)};
}

// The player's scripts of "resource|scripts": a name goes to the player, a [name, child name] pair to the first
// child (in the player's order) of that model name; other elements are skipped. The deferred fiber yields after each.
void AddPlayerScripts(CQorClient* client, u64 playerId, const CJson& configuration)
{
    // Anything but an array counts as an empty list, so a configuration without scripts does
    // nothing.
    const u64 count = configuration.GetType("resource|scripts") == kJsonArray
                          ? configuration.GetCount("resource|scripts")
                          : 0;
    for (u64 i = 0; i < count; ++i)
    {
        char path[64];
        std::snprintf(path, sizeof(path), "resource|scripts[%llu]", static_cast<unsigned long long>(i));
        // Looked up afresh on each pass, because an added script or the yield at the end of the
        // pass may have moved or removed the record.
        SQorEntity* player = client->FindEntity(playerId);
        if (player == nullptr)
            return;
        if (configuration.GetType(path) == kJsonString)
            (void)player->AddScript(configuration.GetString(path, ""));
        else if (configuration.GetType(path) == kJsonArray)
        {
            char element[80];
            // The child's name is read first, from element 1; the script at element 0 is read only
            // once a child matches.
            std::snprintf(element, sizeof(element), "%s[1]", path);
            const char* childName = configuration.GetString(element, "");
            const CSymbol64 childSymbol(CSymbol64::HashString(childName));
            std::snprintf(element, sizeof(element), "%s[0]", path);
            // An empty child name stops the loop before its first step, so such a pair adds no
            // script.
            for (u64 c = 0; childName[0] != '\0' && c < player->children.Count(); ++c)
                if (SQorEntity* child = client->FindEntity(player->children[c]);
                    child != nullptr && child->nameSymbol == childSymbol)
                {
                    (void)child->AddScript(configuration.GetString(element, ""));
                    break;
                }
        }
        client->YieldIfDeferred(false);
    }
}

// Collision exceptions: every kind (a bomb and its thrower), and the kind of a body's overlaps at its birth.
constexpr u16 kAllExceptionKinds = 0xFFFF;
constexpr u16 kBirthExceptionMode = 6;
// A cloth's shape: an open surface (not closed) marked by this surface flag; a cloth body loses this state flag.
constexpr u32 kClothSurfaceFlag = 1u << 2;
constexpr u32 kClothStateCleared = 0x10000;

// A qualifying entity's shape strength: the body shapes carry none of their own, so the configuration's
// "lod|shapestrength" (0 without it).
void ApplyShapeStrength(CQorClient* client, SQorEntity* entity)
{
    // An entity that does not qualify keeps the strength it has.
    if (entity->QualifiesForShapeStrength())
        entity->shapeStrength = client->commonConfig.GetFloat("lod|shapestrength", 0.0f);
}

// A compound with "assets|<asset>|compound|player_power" collides with the inclusion category: each body's mask
// gains its bit (a mask in inverted form, with the sign bit, loses it instead).
void IncludeCompoundPlayerPower(CQorClient* client, SQorEntity* entity)
{
    char path[160];
    std::snprintf(path, sizeof(path), "assets|%s|compound|player_power", entity->assetName);
    // The presence of the path is enough; its value is not read.
    if (client->commonConfig.HasPath(path) == 0)
        return;
    // Masking with 31 keeps the shift within the 32-bit mask, so a category of 33 would select bit
    // 1. Without the setting it is bit 0.
    const u32 inclusion = 1u << (static_cast<u64>(client->commonConfig.GetInt("collisiontypes|Inclusion", 0)) & 31u);
    // With an inclusion bit of 0x8, an ordinary mask 0x11 becomes 0x19, while the inverted mask
    // 0x8000001F becomes 0x80000017.
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
        if (CPhBody* body = it.Body())
            body->collisionMask = (body->collisionMask & 0x80000000u) != 0 ? body->collisionMask & ~inclusion
                                                                             : body->collisionMask | inclusion;
}
} // namespace

// Matches whole components only: "actor|npc|trib" is found in "actor|npc|trib|projectile" but not
// in "actor|npc|tribune". Empty or null components never match.
bool HasCategoryComponents(const char* category, const char* components)
{
    if (category == nullptr || components == nullptr || components[0] == '\0')
        return false;
    const char* found = std::strstr(category, components);
    if (found == nullptr)
        return false;
    const char after = found[std::strlen(components)];
    // The comparison with the start comes first, so the character before the match is read only
    // when there is one.
    return (found == category || found[-1] == '|') && (after == '\0' || after == '|');
}

// Has three outcomes: null when the table gives no record, the untouched entity when the id
// already has this archive, and otherwise a full initialization. An id that comes back with
// another archive is initialized again in the same record.
SQorEntity* CreateOrRefreshEntity(CQorClient* client, u64 id, CSymbol64 archive, const char* name,
                                  const char* category, const CVector3& position, const CVector4& rotation,
                                  bool level)
{
    int existed = 0;
    SQorEntity* entity = client->GetRootEntityTable().FindOrAdd(id, &existed);
    if (entity == nullptr)
        return nullptr;
    // The same archive again keeps the entity as it is and only gives it its asset's client scripts once more.
    if (existed != 0 && entity->assetSymbol == archive)
    {
        (void)client->ApplyAssetClientScripts(entity, archive);
        return entity;
    }
    entity->SetEnvironment(client);
    entity->flags |= SQorEntity::kFlagNetworked;
    // An empty name keeps the empty symbol instead of taking the hash of an empty text.
    const CSymbol64 nameSymbol = name[0] != '\0' ? CSymbol64(CSymbol64::HashString(name)) : CSymbol64();
    client->InitEntity(entity, id, archive, name, nameSymbol, category, position, rotation, level);
    (void)client->ApplyAssetClientScripts(entity, archive);
    return entity;
}

// The level's asset symbol, written in decimal, is the key: a value of 42 reads
// "platforms|#42|client_script". That may be a list of script names, added in order, or a single
// name.
void RunPlatformClientScripts(SQorEntity* level)
{
    if (level == nullptr)
        return;
    if (CSquirrelScript* data = FindSquirrelScript("game_data"))
    {
        char path[128];
        std::snprintf(path, sizeof(path), "platforms|#%llu|client_script",
                      static_cast<unsigned long long>(level->assetSymbol.Value()));
        const u64 count = data->GetType(path) == CSquirrelScript::kTypeArray ? data->GetSize(path) : 0;
        for (u64 i = 0; i < count; ++i)
        {
            char element[160];
            std::snprintf(element, sizeof(element), "%s[%llu]", path, static_cast<unsigned long long>(i));
            if (const char* name = data->GetString(element, "", false); name[0] != '\0')
                (void)level->AddScript(name);
        }
        // A count of zero also stands for a value that is not an array, so the path is read as a
        // single name here.
        if (count == 0)
            if (const char* name = data->GetString(path, "", false); name[0] != '\0')
                (void)level->AddScript(name);
    }
    // Outside the script test, so the tilt speed starts at 0 even when "game_data" is not loaded.
    level->SetParmByName("events|platform|parms|tiltspeed", 0.0f);
}

// Reads the id, archive, name and category as four 64-bit values, then the placement, the owner at
// 60 and a flag byte at 64. The entity is made or refreshed first, and its category then decides
// the rest. The ball, trib and bomb steps exclude one another; glob and compound are tested
// separately.
void CreateEntityFromMessage(CQorClient* client, const u8* fixed, const u8*, u64)
{
    const u64 id = ReadMessageValue<u64>(fixed, 0);
    const CSymbol64 archive(ReadMessageValue<u64>(fixed, 8));
    const char* name = client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 16)));
    const char* category = client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 24)));
    const CVector3 position = ReadPosition(fixed);
    const CVector4 rotation = ReadRotation(fixed);
    const u32 owner = ReadMessageValue<u32>(fixed, 60);
    const u8 flags = fixed[64];
    // Client-made ids (bit 63) are never the server's.
    if ((id & kQorClientIdBit) != 0)
        return;

    SQorEntity* entity = CreateOrRefreshEntity(client, id, archive, name, category, position, rotation);
    if (entity == nullptr)
        return;
    // With a parent, the steps that change flags, owner, motion or collision are skipped from here
    // on. Shape strength, remembered ids, parameters and the compound's event and materials still
    // apply.
    const bool hosted = client->parent != nullptr;
    CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    if (!hosted)
    {
        // Bit 0 of the flags asks for the ground filter, but only an entity whose root body exists
        // and is not fixed gets it.
        entity->SetGroundFilter((flags & 1) != 0 && root != nullptr && !root->IsFixed());
        // Bit 1 sets or clears the player form, so a refreshed entity does not keep an old value.
        entity->flags = (flags & 2) != 0 ? (entity->flags | SQorEntity::kFlagPlayerForm)
                                         : (entity->flags & ~SQorEntity::kFlagPlayerForm);
    }
    ApplyShapeStrength(client, entity);
    if (HasCategoryComponents(category, "actor|npc|ball"))
    {
        client->ballId = id;
        if (!hosted)
        {
            CSymbol64 gameType;
            (void)client->GetGameType(&gameType);
            char path[64];
            // The game type is written as 16 hex digits, so 0x2A reads
            // "game_type|000000000000002a|height_query". A missing entry gives 0.
            std::snprintf(path, sizeof(path), "game_type|%016llx|height_query",
                          static_cast<unsigned long long>(gameType.Value()));
            entity->queryValue = client->commonConfig.GetFloat(path, 0.0f);
            client->ApplyForceFieldInclusion(entity);
            entity->RemoveBodiesFromWorld();
        }
    }
    else if (HasCategoryComponents(category, "actor|npc|trib"))
    {
        // A projectile passes the plain trib test as well, since that matches its leading
        // components; this second test tells them apart.
        const bool projectile = HasCategoryComponents(category, "actor|npc|trib|projectile");
        entity->SetParmByName("events|trib|parms|projectile", projectile ? 1.0f : 0.0f);
        if (!hosted)
            entity->ownerSlot = static_cast<i32>(owner);
    }
    else if (!hosted && std::strncmp(category, "actor|bomb", 10) == 0)
    {
        // The thrower's body and the bomb do not collide.
        const SQorEntity* thrower = owner < 8 && client->playerIds[owner] != ~0ull ? client->FindEntity(client->playerIds[owner])
                                                                                   : nullptr;
        const CPhBody* throwerBody = thrower != nullptr ? PhGetBody(thrower->GetRootBodyHandle()) : nullptr;
        // An owner of 8 or more names no player, so the bomb keeps the owner slot it had.
        if (owner < 8)
            entity->ownerSlot = static_cast<i32>(owner);
        // Without the thrower's body there is nothing to except, and the bomb is still set up. A
        // failed addition is reported as a warning and does not stop the creation either.
        if (root != nullptr && throwerBody != nullptr)
            if (ErrCode added = root->Zone()->exceptionSet.AddPair(root->self, throwerBody->self, kAllExceptionKinds, 0.0f);
                added != kOk)
                ReportError(added, kLogWarning);
        entity->ResetBodyMotion();
    }
    if (HasCategoryComponents(category, "predator|glob"))
        client->globId = id;
    if (HasCategoryComponents(category, "actor|compound") ||
        HasCategoryComponents(category, "actor|npc|compound"))
    {
        char event[160];
        // The event belongs to the asset, not to the entity: an asset called "crate" plays
        // "assets|crate|init".
        std::snprintf(event, sizeof(event), "assets|%s|init", entity->assetName);
        (void)entity->PlayEvent(&client->commonConfig, CSymbol64(CSymbol64::HashString(event)));
        if (!hosted)
            IncludeCompoundPlayerPower(client, entity);
        // Each damage material starts at its first value ("…[2]"): the value damage gives with no health left
        // weighs only that one. The first material of the symbol takes it, as the damage itself does.
        ApplyCompoundDamageMaterials(entity, client->commonConfig, 0.0f);
    }
    // A body born inside a compound does not collide with it.
    root = PhGetBody(entity->GetRootBodyHandle());
    // Fixed bodies and kinematic ones with a radius are left out, so only a freely moving root
    // gets these exceptions.
    if (!hosted && root != nullptr && !root->IsFixed() && !root->IsKinematicWithRadius())
        (void)client->ExceptOverlappingBodies(root, kBirthExceptionMode);
}

namespace
{
constexpr const char* kCosmeticCategory = "actor|npc|cosmetic";

// The cosmetic entities the client may remove itself: all of a remote client's, a hosted client's client-only
// ones (the others are the server's), in table order.
std::vector<u64> OwnCosmetics(CQorClient* client)
{
    // The ids are gathered first and returned, so that callers remove entities after the walk over
    // the table has ended.
    std::vector<u64> ids;
    const bool hosted = client->parent != nullptr;
    client->GetRootEntityTable().ForEach(
        [&](u64 id, SQorEntity& entity)
        {
            if ((!hosted || (entity.flags & SQorEntity::kFlagClientOnly) != 0) &&
                HasCategoryComponents(entity.category, kCosmeticCategory))
                ids.push_back(id);
        });
    return ids;
}
} // namespace

// Keeps a cosmetic entity while at least one of its bodies lies within the radius of the world
// origin and removes it otherwise, including one that has no bodies. Without a configured radius
// it is 0, so just a body exactly at the origin counts.
void CQorClient::CullCosmetics()
{
    const f32 radius = commonConfig.GetFloat("kill_volume_defaults|cosmetic_radius", 0.0f);
    CQorEntityTable& table = GetRootEntityTable();
    for (const u64 id : OwnCosmetics(this))
    {
        SQorEntity* entity = FindEntity(id);
        // Looked up again, because an earlier removal in this loop may have taken this entity
        // along.
        if (entity == nullptr)
            continue;
        bool within = false;
        for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
        {
            CPhBody* body = it.Body();
            if (body == nullptr)
                continue;
            // The centre is brought up to date before it is measured.
            body->UpdateCentre();
            // Not farther than the radius (a position that is not a number counts as far away).
            if (LengthSquared(body->centre) <= radius * radius)
                within = true;
            else if (body->IsEnabled())
                body->SetEnabled(false, true);
        }
        if (!within)
            (void)table.Remove(id);
    }
}

void CQorClient::RemoveCosmetics()
{
    CQorEntityTable& table = GetRootEntityTable();
    // Takes the same entities as CullCosmetics but without the distance test.
    for (const u64 id : OwnCosmetics(this))
        (void)table.Remove(id);
}

// Plays the opening events and then writes parameters in three rounds: the class configuration's,
// the platform's, and the fixed list at the end. Where names coincide, the later round wins. The
// entity's playerSlot must already be set, because the configuration and the "local" value are
// found through it.
void SetPlayerInitParms(CQorClient* client, u64 id, u64 alliance)
{
    CSquirrelScript* ingame = FindSquirrelScript("ingame");
    SQorEntity* entity = client->FindEntity(id);
    // Without the "ingame" script nothing happens at all, not even the events.
    if (ingame == nullptr || entity == nullptr)
        return;
    client->PlayEntityEvent(entity, "events|player|init");
    // Only a count of exactly one is "solo"; with no local player the other event plays too.
    client->PlayEntityEvent(entity, client->localPlayers.size() == 1 ? "events|player|solo" : "events|player|splitscreen");
    const u64 slot = entity->playerSlot;
    const CJson* configuration = slot < 8 ? client->playerConfigs[slot] : nullptr;
    char path[600];
    // IterateMembers starts on null and continues from the member it last returned, so the object
    // must not change during the loop.
    if (configuration != nullptr)
        for (void* it = configuration->IterateMembers("player_event_parms", nullptr); it != nullptr;
             it = configuration->IterateMembers("player_event_parms", it))
        {
            const char* key = CJson::GetMemberKey(it);
            const CSymbol64 name(CSymbol64::HashString(key));
            std::snprintf(path, sizeof(path), "player_event_parms|%s", key);
            // A text value is stored under the same name twice, as a hashed symbol and as the text
            // itself; any other type is read as a number.
            if (configuration->GetType(path) == kJsonString)
            {
                const char* value = configuration->GetString(path, "");
                entity->SetScriptSymbolParm(name, CSymbol64(CSymbol64::HashString(value)));
                entity->SetScriptStringParm(name, value);
            }
            else
                entity->SetParmByName(key, configuration->GetFloat(path, 0.0f));
        }
    // The platform's own parameters of the match, from the "ingame" script's table.
    u64 platform = 0;
    // Copying the bytes avoids any demand on the alignment of the match information.
    std::memcpy(&platform, client->matchInfo, sizeof(platform));
    char table[64];
    std::snprintf(table, sizeof(table), "platforms|#%llu|player_event_parms", static_cast<unsigned long long>(platform));
    CJson platformParms;
    // The JSON copy is there to list the keys; each value is then read from the script itself.
    // Without a table at that path the copy stays empty.
    if (ingame->GetType(table) == CSquirrelScript::kTypeTable)
        ingame->CopyToJson(&platformParms, table, "");
    for (void* it = platformParms.IterateMembers("", nullptr); it != nullptr; it = platformParms.IterateMembers("", it))
    {
        const char* key = CJson::GetMemberKey(it);
        std::snprintf(path, sizeof(path), "%s|%s", table, key);
        entity->SetParmByName(key, ingame->GetFloat(path, 0.0f, false));
    }

    // Both are true as soon as one local player fits, and not necessarily the same one: in split
    // screen a teammate's entity is friendly to one player and local to the other.
    bool local = false;
    bool friendly = false;
    for (const SQorLocalPlayer* player : client->localPlayers)
    {
        local = local || player->GetSlot() == slot;
        friendly = friendly || ((player->flags & SQorLocalPlayer::kAllianceMask) >> SQorLocalPlayer::kAllianceShift) ==
                                   alliance;
    }
    // The alliance's colour word holds its red, green and blue bytes from bit 16 down.
    u32 colour = 0;
    // A colour of 0xFF8000 becomes red 1.0, green 128/255 (about 0.5) and blue 0. Without the
    // script or the entry it stays 0, which is black.
    if (CSquirrelScript* data = FindSquirrelScript("game_data"))
    {
        std::snprintf(path, sizeof(path), "alliances[%llu][1]", static_cast<unsigned long long>(alliance));
        colour = static_cast<u32>(data->GetInteger(path, 0, false));
    }
    // The "color" values are scaled from bytes to 0 to 1, while the "entity_color" values are
    // taken from the configuration as they stand and are 0 without one.
    const struct
    {
        const char* name;
        f32 value;
    } reals[] = {
        {"events|player|parms|local", local ? 1.0f : 0.0f},
        {"events|player|parms|alliance", static_cast<f32>(alliance)},
        {"events|player|parms|color|r", static_cast<f32>((colour >> 16) & 0xFF) / 255.0f},
        {"events|player|parms|color|g", static_cast<f32>((colour >> 8) & 0xFF) / 255.0f},
        {"events|player|parms|color|b", static_cast<f32>(colour & 0xFF) / 255.0f},
        {"events|player|parms|entity_color|er",
         configuration != nullptr ? configuration->GetFloat("resource|color[0]", 0.0f) : 0.0f},
        {"events|player|parms|entity_color|eg",
         configuration != nullptr ? configuration->GetFloat("resource|color[1]", 0.0f) : 0.0f},
        {"events|player|parms|entity_color|eb",
         configuration != nullptr ? configuration->GetFloat("resource|color[2]", 0.0f) : 0.0f},
        {"events|player|parms|friendly", friendly ? 1.0f : 0.0f},
        {"events|player|parm|round_length", client->roundLength},
    };
    for (const auto& real : reals)
        entity->SetParmByName(real.name, real.value);
    if (client->parent == nullptr)
        client->ApplyForceFieldInclusion(entity);
}

// The networked flag must be settled before this is asked, since a networked entity never has
// cloth. A level entity and bodies that are fixed or kinematic with a radius are ruled out as
// well.
bool IsClothBody(const SQorEntity& entity, const CPhBody& body)
{
    const SPhMeshDesc* mesh = body.params.meshDescriptor;
    // The null test on the mesh comes before its flags are read, so a body without a mesh is
    // simply not cloth.
    return (entity.flags & SQorEntity::kFlagNetworked) == 0 && entity.level == nullptr && !body.IsFixed() &&
           !body.IsKinematicWithRadius() && mesh != nullptr && (mesh->surfaceFlags & kClothSurfaceFlag) != 0 &&
           !mesh->IsClosedSurface();
}

void TakeClientOnlyBodies(CQorClient* client, const SQorEntity& entity)
{
    for (SQorBodyIterator it = entity.BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        // Applies to every body that starts asleep, cloth or not, which is why it precedes the
        // cloth test.
        if ((body->params.stateFlags & CPhBody::kStateStartAsleep) != 0)
            body->StopAndMarkAtRest();
        if (!IsClothBody(entity, *body))
            continue;
        // The flag is cleared in the body's own parameters before the body is recorded as cloth.
        body->params.stateFlags &= ~kClothStateCleared;
        // Its planes and runs come with the platform's data.
        client->clothRecords.push_back({body->self, ~0u, ~0u});
    }
}

// The message carries no id, owner or flags, so its fields start at 0 with the archive. The client
// picks the id, and the entity is marked as not networked before it is initialized.
void CreateClientOnlyEntity(CQorClient* client, const u8* fixed, const u8*, u64)
{
    const CSymbol64 archive(ReadMessageValue<u64>(fixed, 0));
    const char* name = client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 8)));
    const char* category = client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 16)));
    const CVector3 position = {ReadMessageValue<f32>(fixed, 24), ReadMessageValue<f32>(fixed, 28),
                               ReadMessageValue<f32>(fixed, 32)};
    const CVector4 rotation = {ReadMessageValue<f32>(fixed, 36), ReadMessageValue<f32>(fixed, 40),
                               ReadMessageValue<f32>(fixed, 44), ReadMessageValue<f32>(fixed, 48)};
    ErrCode error = kOk;
    SQorEntity* entity = client->CreateEntity(~0ull, &error);
    if (entity == nullptr)
    {
        ReportError(error, kLogError);
        return;
    }
    entity->SetEnvironment(client);
    entity->flags &= ~SQorEntity::kFlagNetworked;
    entity->SetGroundFilter(false);
    const CSymbol64 nameSymbol = name[0] != '\0' ? CSymbol64(CSymbol64::HashString(name)) : CSymbol64();
    // Only the id is carried past the initialization and the scripts.
    const u64 id = entity->id;
    client->InitEntity(entity, id, archive, name, nameSymbol, category, position, rotation, false);
    (void)client->ApplyAssetClientScripts(entity, archive);
    // Initializing the entity and running its scripts may add or remove records, so the old
    // pointer is not used any further.
    entity = client->FindEntity(id);
    if (entity == nullptr)
        return;
    // Set once more after the initialization and the scripts, so that neither can leave the filter
    // on.
    entity->SetGroundFilter(false);
    entity->flags &= ~SQorEntity::kFlagPlayerForm;
    ApplyShapeStrength(client, entity);
    // Comes last because it walks the bodies that the initialization made and relies on the
    // cleared networked flag.
    TakeClientOnlyBodies(client, *entity);
}

void CreateRoundLevel(CQorClient* client, const u8* fixed, const u8*, u64)
{
    const u64 id = ReadMessageValue<u64>(fixed, 0);
    // An id with the client's own bit is refused before the table is touched.
    if ((id & kQorClientIdBit) != 0)
        return;
    const CVector3 position = ReadPosition(fixed);
    const CVector4 rotation = ReadRotation(fixed);
    SQorEntity* level = CreateOrRefreshEntity(client, id, CSymbol64(ReadMessageValue<u64>(fixed, 8)),
                                              client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 16))),
                                              client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 24))),
                                              position, rotation, true);
    // Runs for a refreshed level too, so its platform scripts are added on each such message. A
    // null level is accepted there.
    RunPlatformClientScripts(level);
}

// Bit 0 of the flags marks a piece of the level and bit 1 a client-made entity. Flags of 3 derive
// the id from the archive, 2 asks for a fresh one, and 0 or 1 use the server's id from the
// message.
void CreatePlatformComponent(CQorClient* client, const u8* fixed, const u8*, u64)
{
    const CSymbol64 archive(ReadMessageValue<u64>(fixed, 8));
    const char* name = client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 16)));
    const char* category = client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 24)));
    const CVector3 position = ReadPosition(fixed);
    const CVector4 rotation = ReadRotation(fixed);
    const u8 flags = fixed[64];
    const bool piece = (flags & 1) != 0;
    SQorEntity* entity = nullptr;
    if ((flags & 2) != 0)
    {
        // A client-made id, kept per archive for the level's pieces so that a repeat finds the same entity.
        ErrCode error = kOk;
        // The value ~0 asks the table for a new id, while a piece passes its archive's symbol.
        entity = client->CreateEntity(piece ? archive.Value() : ~0ull, &error);
        if (entity == nullptr)
        {
            ReportError(error, kLogError);
            return;
        }
        entity->SetEnvironment(client);
        entity->flags &= ~SQorEntity::kFlagNetworked;
        entity->SetGroundFilter(false);
        const CSymbol64 nameSymbol = name[0] != '\0' ? CSymbol64(CSymbol64::HashString(name)) : CSymbol64();
        client->InitEntity(entity, entity->id, archive, name, nameSymbol, category, position, rotation, piece);
        (void)client->ApplyAssetClientScripts(entity, archive);
    }
    else
    {
        // The message's id is read only in this branch; a client-made entity ignores it.
        const u64 id = ReadMessageValue<u64>(fixed, 0);
        if ((id & kQorClientIdBit) != 0)
            return;
        entity = CreateOrRefreshEntity(client, id, archive, name, category, position, rotation);
    }
    // The search keeps the list free of duplicates when a repeated message finds the same piece
    // again.
    if (piece && entity != nullptr &&
        std::find(client->platformComponents.begin(), client->platformComponents.end(), entity->id) ==
            client->platformComponents.end())
        client->platformComponents.push_back(entity->id);
}

// Builds the class configuration first, then the entity, its attachments, form, scripts and
// parameters, and at last informs the local players. Byte 64 holds the slot in its low half and
// the alliance in its high half: 0x13 is slot 3 in alliance 1.
void CreatePlayer(CQorClient* client, const u8* fixed, const u8*, u64)
{
    const u64 slot = fixed[64] & 0xF;
    // A 4-bit slot of 8 or more names no player; a slot without form text has no class configuration to build.
    if (slot >= 8 || client->GetPlayerFormText(slot)[0] == '\0')
        return;
    // The configuration must exist before the entity does, because the attachments, form
    // components and scripts are all read from it.
    if (!client->BuildPlayerConfig(slot) || client->GetPlayerSceneSymbol(slot) == CSymbol64())
        return;
    client->YieldIfDeferred(false);
    const u64 id = ReadMessageValue<u64>(fixed, 0);
    if ((id & kQorClientIdBit) != 0)
        return;
    const CVector3 position = ReadPosition(fixed);
    const CVector4 rotation = ReadRotation(fixed);
    SQorEntity* entity =
        CreateOrRefreshEntity(client, id, CSymbol64(ReadMessageValue<u64>(fixed, 8)),
                              client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 16))),
                              client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 24))), position, rotation);
    // The configuration is tested again, because other work may have run during the yield since it
    // was built.
    if (entity == nullptr || client->playerConfigs[slot] == nullptr)
        return;
    CreatePlayerAttachments(client, id, *client->playerConfigs[slot]);
    // Adding the attachments may have moved the player's record in the table.
    entity = client->FindEntity(id);
    if (entity == nullptr)
        return;
    entity->SetGroundFilter(true);
    entity->flags |= SQorEntity::kFlagPlayerForm;
    // Must precede SetPlayerInitParms, which finds the class configuration and the "local" value
    // through this slot.
    entity->playerSlot = slot;
    // The form's deformation components and its decal trail on the match's platform (the match information's
    // first word).
    entity->CreateClientFormComponents(*client->playerConfigs[slot],
                                       CSymbol64(ReadMessageValue<u64>(client->matchInfo, 0)));
    // Recorded before the scripts are added, which can yield, so that code running meanwhile finds
    // the player by slot.
    client->playerIds[slot] = id;
    AddPlayerScripts(client, id, *client->playerConfigs[slot]);
    SetPlayerInitParms(client, id, fixed[64] >> 4);
    // Scripts, yields and events have run since the last lookup. If the player is gone by now, it
    // is neither revived nor announced.
    entity = client->FindEntity(id);
    if (entity == nullptr)
        return;
    // The teleport value is a three-bit field of the flags, so it ranges from 0 to 7.
    client->ApplyRevive(slot, position,
                        static_cast<i32>((entity->flags >> SQorEntity::kTeleportShift) & 7));
    // The created player's match slot (low four bits) and team (high four) join each chooser's lineup.
    for (SQorLocalPlayer* player : client->localPlayers)
    {
        // A local player may have no chooser; it is still told about the new entity below, with
        // the raw message bytes.
        if (IQorChooser* chooser = player->GetChooser())
            chooser->OnPlayerCreated(static_cast<i32>(fixed[64] & 0x0Fu), static_cast<i32>(fixed[64] >> 4),
                                     client->playerConfigs[slot]);
        player->OnPlayerEntityCreated(fixed);
    }
}
} // namespace NZyrEngine
