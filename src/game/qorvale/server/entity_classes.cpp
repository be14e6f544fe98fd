// Entities made on the server from an asset and classified by the asset's configuration: type and subtype, the
// carry flags, the ground filter, and the per-round limit of the asset's spawn category.
#include "containers/fixed_string.h"
#include "containers/text.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "physics/ph_body.h"

namespace NZyrEngine
{
namespace
{
constexpr u64 kFlagCarryable = 1ull << 19;
constexpr u64 kFlagCarryFixed = 1ull << 20;
} // namespace

void CQorServer::CreateEntityLocal(u64* out, CSymbol64 asset, const char* name, const char* category,
                                   const CVector3& position, const CVector4& rotation, bool level)
{
    *out = ~0ull;
    const char* assetName = GetSymbolName(asset);
    char path[512];
    FormatString512(path, "assets|%s|type", assetName);
    const char* type = commonConfig.GetString(path, category != nullptr ? category : "");
    FormatString512(path, "assets|%s|subtype", assetName);
    const char* subtype = commonConfig.GetString(path, "");
    char typeText[128];
    if (subtype[0] != '\0')
        FormatString(typeText, sizeof(typeText), "%s|%s", type, subtype);
    else
        FormatString(typeText, sizeof(typeText), "%s", type);

    // A level keeps the id its asset had in earlier rounds; anything else takes the next id of the counter.
    ErrCode error = kOk;
    SQorEntity* entity = SQorEnvironment::CreateEntity(level ? asset.Value() : ~0ull, &error);
    if (entity == nullptr)
    {
        ReportError(error, kLogError);
        return;
    }
    const u64 id = entity->id;
    entity->SetEnvironment(this);
    entity->flags |= SQorEntity::kFlagNetworked;
    const char* text = name != nullptr ? name : "";
    InitEntity(entity, id, asset, text, text[0] != '\0' ? CSymbol64(CSymbol64::HashString(text)) : CSymbol64(),
               typeText, position, rotation, level);

    FormatString512(path, "assets|%s|carryable", assetName);
    const bool carryable = commonConfig.GetBool(path, 0) != 0;
    FormatString512(path, "assets|%s|carryfixed", assetName);
    const bool carryFixed = commonConfig.GetBool(path, 0) != 0;
    entity->flags = carryable ? (entity->flags | kFlagCarryable) : (entity->flags & ~kFlagCarryable);
    entity->flags = carryFixed ? (entity->flags | kFlagCarryFixed) : (entity->flags & ~kFlagCarryFixed);

    const CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    if (root == nullptr || root->IsFixed())
        entity->SetGroundFilter(false);
    else if (carryable)
        entity->SetGroundFilter(true);
    compounds.Register(entity);
    *out = id;
}

void CQorServer::CreateEntityLimited(u64* out, CSymbol64 asset, const char* name, const char* category,
                                     const CVector3& position, const CVector4& rotation)
{
    *out = ~0ull;
    char path[512];
    FormatString512(path, "assets|%s|category", GetSymbolName(asset));
    const char* limitCategory = commonConfig.GetString(path, "");
    // Made through the creation hook like every other server entity (by default CreateEntityLocal).
    const auto create = [&]() { *out = GetServerHooks().createEntityLocal(this, name, asset, category, position, rotation); };
    if (limitCategory[0] == '\0')
    {
        create();
        return;
    }
    const CSymbol64 symbol(CSymbol64::HashString(limitCategory));
    int existed = 0;
    u64* entry = categoryCounts.FindOrAdd(symbol.Value(), &existed);
    if (entry == nullptr)
        return;
    // The count lives in the table; the limit is read when the category is first met in a round and kept beside
    // it under the category's limit key.
    const CSymbol64 limitKey(CSymbol64::HashString("limit", symbol.Value()));
    u64* limit = categoryCounts.FindOrAdd(limitKey.Value(), nullptr);
    if (limit == nullptr)
        return;
    if (existed == 0)
    {
        *entry = 0;
        FormatString512(path, "categories|%s", limitCategory);
        const i64 configured = commonConfig.GetInt(path, 0);
        *limit = configured > 0 ? static_cast<u64>(configured) : 0;
    }
    if (*entry >= *limit)
        return;
    ++*entry;
    create();
    if (SQorEntity* entity = *out != ~0ull ? FindEntity(*out) : nullptr; entity != nullptr)
        entity->typeSymbol = symbol;
}
} // namespace NZyrEngine
