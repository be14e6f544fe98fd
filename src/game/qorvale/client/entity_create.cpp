// Entities the server announces with SQorCreateEntity, made in the client's table under the server's id from the
// named asset, then marked by their actor category (ball, trib, trib projectile, glob).
#include "game/qorvale/client/entity_create.h"

#include "game/qorvale/client/attachments.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/qor_client.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "containers/error.h"

#include <algorithm>
#include <cstring>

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
} // namespace

bool HasCategoryComponents(const char* category, const char* components)
{
    if (category == nullptr || components == nullptr || components[0] == '\0')
        return false;
    const char* found = std::strstr(category, components);
    if (found == nullptr)
        return false;
    const char after = found[std::strlen(components)];
    return (found == category || found[-1] == '|') && (after == '\0' || after == '|');
}

SQorEntity* CreateOrRefreshEntity(CQorClient* client, u64 id, CSymbol64 archive, const char* name,
                                  const char* category, const CVector3& position, const CVector4& rotation,
                                  bool level)
{
    int existed = 0;
    SQorEntity* entity = client->GetRootEntityTable().FindOrAdd(id, &existed);
    if (entity == nullptr)
        return nullptr;
    // The same archive again keeps the entity as it is.
    if (existed != 0 && entity->assetSymbol == archive)
        return entity;
    entity->SetEnvironment(client);
    entity->flags |= SQorEntity::kFlagNetworked;
    const CSymbol64 nameSymbol = name[0] != '\0' ? CSymbol64(CSymbol64::HashString(name)) : CSymbol64();
    client->InitEntity(entity, id, archive, name, nameSymbol, category, position, rotation, level);
    return entity;
}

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
    const bool hosted = client->parent != nullptr;
    CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    if (!hosted)
    {
        entity->SetGroundFilter((flags & 1) != 0 && root != nullptr && !root->IsFixed());
        entity->flags = (flags & 2) != 0 ? (entity->flags | SQorEntity::kFlagPlayerForm)
                                         : (entity->flags & ~SQorEntity::kFlagPlayerForm);
    }
    if (HasCategoryComponents(entity->category, "actor|npc|ball"))
    {
        client->ballId = id;
        if (!hosted)
            entity->RemoveBodiesFromWorld();
    }
    else if (HasCategoryComponents(entity->category, "actor|npc|trib"))
    {
        const bool projectile = HasCategoryComponents(entity->category, "actor|npc|trib|projectile");
        entity->SetParmByName("events|trib|parms|projectile", projectile ? 1.0f : 0.0f);
        if (!hosted)
            entity->ownerSlot = static_cast<i32>(owner);
    }
    else if (!hosted && std::strncmp(entity->category, "actor|bomb", 10) == 0 && owner < 8)
        entity->ownerSlot = static_cast<i32>(owner);
    if (HasCategoryComponents(entity->category, "predator|glob"))
        client->globId = id;
}

void CreateRoundLevel(CQorClient* client, const u8* fixed, const u8*, u64)
{
    const u64 id = ReadMessageValue<u64>(fixed, 0);
    if ((id & kQorClientIdBit) != 0)
        return;
    const CVector3 position = ReadPosition(fixed);
    const CVector4 rotation = ReadRotation(fixed);
    (void)CreateOrRefreshEntity(client, id, CSymbol64(ReadMessageValue<u64>(fixed, 8)),
                                client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 16))),
                                client->GetSymbolName(CSymbol64(ReadMessageValue<u64>(fixed, 24))), position,
                                rotation, true);
}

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
    }
    else
    {
        const u64 id = ReadMessageValue<u64>(fixed, 0);
        if ((id & kQorClientIdBit) != 0)
            return;
        entity = CreateOrRefreshEntity(client, id, archive, name, category, position, rotation);
    }
    if (piece && entity != nullptr &&
        std::find(client->platformComponents.begin(), client->platformComponents.end(), entity->id) ==
            client->platformComponents.end())
        client->platformComponents.push_back(entity->id);
}

void CreatePlayer(CQorClient* client, const u8* fixed, const u8*, u64)
{
    const u64 slot = fixed[64] & 0xF;
    // A 4-bit slot of 8 or more names no player; a slot without form text has no class configuration to build.
    if (slot >= 8 || client->GetPlayerFormText(slot)[0] == '\0')
        return;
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
    if (entity == nullptr || client->playerConfigs[slot] == nullptr)
        return;
    CreatePlayerAttachments(client, id, *client->playerConfigs[slot]);
    // Adding the attachments may have moved the player's record in the table.
    entity = client->FindEntity(id);
    if (entity == nullptr)
        return;
    entity->SetGroundFilter(true);
    entity->flags |= SQorEntity::kFlagPlayerForm;
    entity->playerSlot = slot;
    // The form's deformation components and its decal trail on the match's platform (the match information's
    // first word).
    entity->CreateClientFormComponents(*client->playerConfigs[slot],
                                       CSymbol64(ReadMessageValue<u64>(client->matchInfo, 0)));
    client->playerIds[slot] = id;
    client->ApplyRevive(slot, position,
                        static_cast<i32>((entity->flags >> SQorEntity::kTeleportShift) & 7));
    for (SQorLocalPlayer* player : client->localPlayers)
        player->OnPlayerEntityCreated(fixed);
}
} // namespace NZyrEngine
