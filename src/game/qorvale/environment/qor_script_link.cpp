/*
 * Lets script nodes act on the entity their script runs for, starting from the script context
 * alone. The context's resolver user data is read as a link, and the owner's id is looked up
 * afresh on each call, so a call whose entity is gone does nothing. Sound calls may name another
 * entity, which is sought in the client environment before falling back to the owner. The view
 * itself holds no state; it must be published before nodes can reach it.
 */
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
    void PostActorSound(const SScriptContext* context, u64 actor, u32 sound) override
    {
        if (SQorEntity* entity = FindActor(context, actor))
            entity->PostSoundEvent(sound);
    }
    void SetActorSoundParm(const SScriptContext* context, u64 actor, u32 parameter, f32 value) override
    {
        if (SQorEntity* entity = FindActor(context, actor))
            entity->SetSoundParm(parameter, value);
    }
    void SetActorSoundSwitch(const SScriptContext* context, u64 actor, u32 group, u32 state) override
    {
        if (SQorEntity* entity = FindActor(context, actor))
            entity->SetSoundSwitch(group, state);
    }

private:
    // The entity named actor in the client environment (the owner's, else the local one), else the owner.
    static SQorEntity* FindActor(const SScriptContext* context, u64 actor)
    {
        SQorEntity* owner = FindScriptOwner(context);
        if (actor == CSymbol64::kEmpty)
            return owner;
        // An owner without an environment is treated like no owner: the local client is searched
        // instead.
        SQorEnvironment* client = owner != nullptr && owner->environment != nullptr ? owner->environment->GetClient()
                                                                                     : SQorEnvironment::GetLocalClient();
        SQorEntity* named = client != nullptr ? client->FindEntityByNameSymbol(CSymbol64(actor)) : nullptr;
        // A name that matches nothing is not dropped: the sound call then goes to the owner.
        return named != nullptr ? named : owner;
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
    // The view is a global of this file, so the receiver gets a plain pointer and no ownership.
    SetQorScriptEntityView(&g_entityView);
}
} // namespace NZyrEngine
