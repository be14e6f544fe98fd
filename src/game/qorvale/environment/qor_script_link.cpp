#include "game/qorvale/environment/qor_script_link.h"

#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/script_nodes.h"
#include "script/script_context.h"

namespace NZyrEngine
{
namespace
{
class CQorScriptEntityView final : public IQorScriptEntityView
{
public:
    void SetOwnerSmartTagHidden(const SScriptContext* context, bool hidden) override
    {
        if (SQorEntity* entity = FindScriptOwner(context))
            entity->flags = hidden ? entity->flags | SQorEntity::kFlagSmartTagHidden
                                   : entity->flags & ~SQorEntity::kFlagSmartTagHidden;
    }
};

CQorScriptEntityView g_entityView;
} // namespace

SQorEntity* ResolveEntityRef(const SQorScriptLink& link)
{
    return link.environment != nullptr ? link.environment->GetViewEnvironment()->FindEntity(link.ownerId) : nullptr;
}

SQorEntity* FindScriptOwner(const SScriptContext* context)
{
    if (context == nullptr || context->resolveUser == nullptr)
        return nullptr;
    return ResolveEntityRef(*static_cast<const SQorScriptLink*>(context->resolveUser));
}

void PublishQorScriptEntityView()
{
    SetQorScriptEntityView(&g_entityView);
}
} // namespace NZyrEngine
