// An entity made from an asset the same way on client and server: activated, stamped, built as a level or a model,
// typed and completed from its asset.
#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_environment.h"

#include <cstring>

namespace NZyrEngine
{
void SQorEnvironment::InitEntity(SQorEntity* entity, u64 id, CSymbol64 asset, const char* name, CSymbol64 nameSymbol,
                                 const char* type, const CVector3& position, const CVector4& rotation, bool level)
{
    entity->flags |= SQorEntity::kFlagActive;
    entity->createdTime = clockMicros;
    if (level)
        entity->CreateLevelNow(id, asset, name, position, rotation);
    else if (entity->assetSymbol != asset || (entity->model == nullptr && entity->bodySet == nullptr))
        entity->CreateModel(id, asset, GetSymbolName(asset), nameSymbol, position, rotation, false);
    entity->id = id;
    entity->assetSymbol = asset;
    entity->nameSymbol = nameSymbol;
    // A failed build keeps its error marker as its name.
    if (std::strcmp(entity->name, "$$ERROR$$") != 0)
        CopyString64(entity->name, name != nullptr ? name : "");
    CopyString64(entity->category, type != nullptr ? type : "");
    InitEntityFromAsset(entity);
}
} // namespace NZyrEngine
