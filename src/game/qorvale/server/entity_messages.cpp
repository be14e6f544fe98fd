// Entity creation and removal as the clients learn of them, and the texts the messages refer to by symbol.
#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "physics/ph_body.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Copies the bytes with memcpy because fields are packed back to back and an offset need not suit
// T's alignment. Nothing checks the bounds: offset plus sizeof(T) must stay inside the caller's
// buffer.
template <class T> void Put(u8* out, u64 offset, const T& value)
{
    std::memcpy(out + offset, &value, sizeof(T));
}

// The entity hooks' server creation: the request's name is the asset name.
u64 CreateThroughServer(SQorEnvironment* environment, const SQorEntityRequest& request)
{
    // The cast yields null when the root environment is not a CQorServer, and the caller then gets
    // the all-ones id that stands for no entity.
    CQorServer* server = dynamic_cast<CQorServer*>(environment->GetRootEnvironment());
    if (server == nullptr)
        return ~0ull;
    u64 id = ~0ull;
    const CSymbol64 asset = request.symbol.IsEmpty() ? CSymbol64(CSymbol64::HashString(request.name)) : request.symbol;
    // A spawner entry may name the entity's category in the request's data.
    const char* category = request.data != nullptr ? static_cast<const char*>(request.data) : "actor|npc";
    // The three options become the ground filter, flagA and out-of-bounds arguments. The entity
    // starts at rest, has owner slot -1, and skips the category limit because limited is false.
    server->CreateEntity(&id, request.name, asset, category, request.position, request.rotation, {0.0f, 0.0f, 0.0f},
                         {0.0f, 0.0f, 0.0f}, request.options[0] != 0, request.options[1] != 0, request.options[2] != 0,
                         -1, false);
    return id;
}
} // namespace

void InstallServerEntityCreation()
{
    GetEntityHooks().createServerEntity = &CreateThroughServer;
}

// Returns the text's symbol and sends the text to the match group the first time it is met since
// the last reset. Null or empty text gives the empty symbol and sends nothing.
CSymbol64 CQorServer::RegisterString(const char* text)
{
    if (text == nullptr || text[0] == '\0')
        return CSymbol64();
    const CSymbol64 symbol(CSymbol64::HashString(text));
    SetSymbolName(symbol, text);
    int existed = 0;
    // The length includes the terminator, so "npc" goes out as 4 bytes.
    if (sentStrings.FindOrAdd(symbol.Value(), &existed) != nullptr && existed == 0)
        SendEvent(ZYR_SYM("SQorRegisterString"), nullptr, 0, text, std::strlen(text) + 1, kQorMatchGroup);
    return symbol;
}

// Once the set is empty, RegisterString sends each text again on its next use.
void CQorServer::ResetSentStrings()
{
    sentStrings.Clear();
}

void CQorServer::Reset()
{
    CQorCommon::Reset();
    ResetSentStrings();
}

// On failure both the result and *outId are all ones, and no creation event is sent. On success
// the entity is configured first and announced last.
u64 CQorServer::CreateEntity(u64* outId, const char* name, CSymbol64 asset, const char* kind, const CVector3& position,
                             const CVector4& rotation, const CVector3& linearVelocity, const CVector3& angularVelocity,
                             bool groundFilter, bool flagA, bool outOfBounds, i32 ownerSlot, bool limited)
{
    *outId = ~0ull;
    if (IsOffline())
        if (const CSymbol64 archive = SQorArchives::ArchiveOfAsset(asset); !archive.IsEmpty())
            archives.RequestArchive(archive);
    u64 id = ~0ull;
    if (limited)
        CreateEntityLimited(&id, asset, name != nullptr ? name : "", kind != nullptr ? kind : "", position, rotation);
    else
        id = GetServerHooks().createEntityLocal(this, name != nullptr ? name : "", asset, kind != nullptr ? kind : "",
                                                position, rotation);
    SQorEntity* entity = id != ~0ull ? FindEntity(id) : nullptr;
    if (entity == nullptr)
        return *outId;
    entity->flags =
        flagA ? (entity->flags | SQorEntity::kFlagPlayerForm) : (entity->flags & ~SQorEntity::kFlagPlayerForm);
    constexpr u64 kOutOfBounds = 1ull << 17;
    entity->flags = outOfBounds ? (entity->flags | kOutOfBounds) : (entity->flags & ~kOutOfBounds);
    entity->ownerSlot = ownerSlot;
    // Without a root body the velocities are dropped and the ground filter stays as creation left
    // it.
    if (CPhBody* body = PhGetBody(entity->GetRootBodyHandle()); body != nullptr)
    {
        body->SetAngularVelocity(angularVelocity);
        // The call adds a change, so the current velocity is subtracted first: from 2 to a wanted
        // 5 along an axis, it adds 3.
        body->AddLinearVelocity(linearVelocity - body->linearVelocity, true);
        entity->SetGroundFilter(groundFilter && !body->IsFixed());
    }
    // Both texts are registered before the creation event is sent, since that event carries only
    // their symbols.
    const CSymbol64 nameSymbol = RegisterString(name);
    const CSymbol64 kindSymbol = RegisterString(kind);
    // Four 8-byte values fill 0 to 31, the position 32 to 43, the rotation 44 to 59, the owner
    // slot 60 to 63, and the flag byte is at 64. A change to one field moves all later offsets.
    u8 message[65] = {};
    Put(message, 0, id);
    Put(message, 8, asset.Value());
    Put(message, 16, nameSymbol.Value());
    Put(message, 24, kindSymbol.Value());
    Put(message, 32, position);
    Put(message, 44, rotation);
    Put(message, 60, ownerSlot);
    // Bit 0 is the requested ground filter and bit 1 is flagA, so both together give 3.
    message[64] = static_cast<u8>((groundFilter ? 1 : 0) | (flagA ? 2 : 0));
    SendEvent(ZYR_SYM("SQorCreateEntity"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
    *outId = id;
    return id;
}

// Makes no entity on the server, so the message has no id: three symbols take 24 bytes, the
// position 12 and the rotation 16, 52 in all.
void CQorServer::CreateClientOnlyEntity(const char* name, CSymbol64 asset, const char* kind, const CVector3& position,
                                        const CVector4& rotation)
{
    const CSymbol64 nameSymbol = RegisterString(name);
    const CSymbol64 kindSymbol = RegisterString(kind);
    u8 message[52] = {};
    Put(message, 0, asset.Value());
    Put(message, 8, nameSymbol.Value());
    Put(message, 16, kindSymbol.Value());
    Put(message, 24, position);
    Put(message, 36, rotation);
    SendEvent(ZYR_SYM("SQorCreateClientOnlyEntity"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
}

void CQorServer::DestroyEntity(u64 id)
{
    // Sent before the lookup, so clients are told even when the server no longer finds the id.
    SendEvent(ZYR_SYM("SQorDestroyEntity"), &id, sizeof(id), nullptr, 0, kQorMatchGroup);
    SQorEntity* entity = FindEntity(id);
    if (entity == nullptr)
        return;
    // CreateEntityLimited stores the limiting category here; removal gives its place back. The
    // zero test keeps the unsigned count from wrapping.
    if (!entity->typeSymbol.IsEmpty())
        if (u64* count = categoryCounts.FindOrAdd(entity->typeSymbol.Value()); count != nullptr && *count != 0)
            --*count;
    if (!IsOffline())
    {
        SQorEnvironment::RemoveEntity(id);
        return;
    }
    // The offline client shares the table: the entity stays for it, hidden from every server lookup, and its
    // bodies no longer name it.
    entity->SetBodiesOwnerId(~0ull);
    if (entity->onDestroy != nullptr)
    {
        auto callback = entity->onDestroy;
        // Cleared before the call, so a callback that destroys the same entity again cannot run
        // twice.
        entity->onDestroy = nullptr;
        callback(entity, 0, 0);
    }
    entity->flags |= SQorEntity::kFlagClientOnly;
}
} // namespace NZyrEngine
