// The client's making of the entities the server announces (entity_create.cpp).
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorClient;
struct CPhBody;
struct SQorEntity;

// True when components ("a|b|c") stand whole inside category: their first occurrence starts the text or follows
// '|' and is followed by '|' or the end.
bool HasCategoryComponents(const char* category, const char* components);
// Finds or adds the entity id in the client's table: one that exists with the same archive stays as it is, any
// other is (re)built from the archive's asset with the name and category (from its level data with level); both
// then get the asset's client scripts. Null when the table is full.
SQorEntity* CreateOrRefreshEntity(CQorClient* client, u64 id, CSymbol64 archive, const char* name,
                                  const char* category, const CVector3& position, const CVector4& rotation,
                                  bool level = false);
// The level's scripts from the "game_data" script's "platforms|#<level archive symbol>|client_script" (one name or
// an array of names), then its tilt speed parameter at 0.
void RunPlatformClientScripts(SQorEntity* level);
// Whether a body of entity is static cloth: the entity has no server id and no level, the body is neither fixed
// nor kinematic with a radius, and its shape is an open surface marked as cloth (surface flag bit 2).
bool IsClothBody(const SQorEntity& entity, const CPhBody& body);
// The bodies of a client-only entity: those that start asleep are put to rest, cloth bodies join the client's
// cloth records (without planes until the platform's data comes).
void TakeClientOnlyBodies(CQorClient* client, const SQorEntity& entity);
// The creation worker of SQorCreateClientOnlyEntity (its 52-byte fixed part): a client-made id, the asset and its
// client scripts, no ground filter and no form flag, then its bodies as above.
void CreateClientOnlyEntity(CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize);
// The worker of SQorPrepareRound (its 64-byte fixed part): the round's level under the server's id, built from the
// archive's level data with the registered asset name and second name at the given position and rotation.
void CreateRoundLevel(CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize);
// The creation worker of SQorCreateEntity (its 65-byte fixed part): the entity under the server's id, then its
// ground filter and form flag (not in a hosted client), and the ball, trib, bomb and glob records.
void CreateEntityFromMessage(CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize);
// The creation worker of SQorCreatePlatformComponent: with flags bit 1 a client-made id (kept per archive when bit
// 0 marks a platform piece), else the server's; a platform piece is listed once in the client's components.
void CreatePlatformComponent(CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize);
// The player's start on its scripts, with the "ingame" script running: "events|player|init", then "...|solo" (one
// local player) or "...|splitscreen"; the slot configuration's "player_event_parms" (a string as symbol and text,
// else a real), the platform's "player_event_parms" of "ingame", and the player's local, alliance, colour, entity
// colour, friendly and round-length parameters; then (not hosted) the force-field inclusion.
void SetPlayerInitParms(CQorClient* client, u64 id, u64 alliance);
// The creation worker of SQorCreatePlayer: the slot (flags bits 0-3) must be below 8 and have a class configuration
// with a scene, else nothing is made (and nothing reported); the entity takes the server's id, becomes the slot's
// player, is revived at its position and offered to the local players.
void CreatePlayer(CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize);
} // namespace NZyrEngine
