#include "game/qorvale/natives/script_world_view.h"

#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_script_link.h"
#include "game/qorvale/natives/world_natives.h"
#include "game/qorvale/script_expressions.h"
#include "game/qorvale/server/rules/entity_filter.h"
#include "script/script_context.h"

#include <functional>
#include <unordered_set>

namespace NZyrEngine
{
namespace
{
constexpr u64 kBusy = SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased;

// The client environment of the graph's environment; null without one.
SQorEnvironment* GraphClient(const SScriptContext* context)
{
    if (context == nullptr || context->resolveUser == nullptr)
        return nullptr;
    const auto* link = static_cast<const SQorScriptLink*>(context->resolveUser);
    return link->environment != nullptr ? link->environment->GetClient() : nullptr;
}

SQorEntityFilter FilterOf(const SQorNodeTargets& targets)
{
    SQorEntityFilter filter;
    filter.kindPattern = targets.type;
    filter.name = CSymbol64(targets.name);
    filter.asset = CSymbol64(targets.asset);
    filter.slot = static_cast<u32>(targets.player);
    filter.slotAlliance = static_cast<u32>(targets.alliance);
    filter.ownerSlot = static_cast<u32>(targets.damagePlayer);
    filter.ownerAlliance = static_cast<u32>(targets.damageAlliance);
    filter.minSpeed = targets.minSpeed;
    filter.maxSpeed = targets.maxSpeed;
    filter.region = CSymbol64(targets.region);
    return filter;
}

// Adds to out the children of candidate that the attachment selects (see CollectNodeTargets).
void AddAttached(SQorEnvironment* environment, SQorEntity* candidate, u64 attachment, bool childGroups,
                 std::vector<SQorEntity*>* out)
{
    const bool all = childGroups && attachment == ZYR_SYM("all").Value();
    const bool floating = childGroups && attachment == ZYR_SYM("floating").Value();
    const bool tumbling = childGroups && attachment == ZYR_SYM("tumbling").Value();
    for (u64 childId : candidate->children)
    {
        SQorEntity* child = environment->FindEntity(childId);
        if (child == nullptr)
            continue;
        if (all || floating || tumbling)
        {
            const bool flag38 = (child->flags & SQorEntity::kFlagAttachedInWorld) != 0;
            if (all || (floating && !flag38) || (tumbling && flag38))
                out->push_back(child);
            continue;
        }
        if ((child->flags & kBusy) == 0 && child->nameSymbol.Value() == attachment)
        {
            out->push_back(child);
            return;
        }
    }
}

class CQorWorldScriptView final : public IQorScriptWorldView, public IQorScriptClientView
{
public:
    void ApplyToTargets(const SScriptContext* context, const SQorNodeTargets& targets,
                        const SQorTargetAction& action) override
    {
        const bool childGroups = action.kind == SQorTargetAction::kSetHidden;
        ForEachNodeTarget(context, targets, childGroups, [&](SQorEntity* target) {
            switch (action.kind)
            {
            case SQorTargetAction::kSetParm: target->SetScriptParm(CSymbol64(action.parm), action.value); break;
            case SQorTargetAction::kSetSymbolParm:
                target->SetScriptSymbolParm(CSymbol64(action.parm), CSymbol64(action.symbol));
                break;
            case SQorTargetAction::kSendEvent: target->SendScriptEvent(CSymbol64(action.symbol)); break;
            case SQorTargetAction::kSetHidden: target->SetVisible(!action.hidden); break;
            }
        });
    }
    // Level scenes keep no scene-set table in this program yet: the scene-set nodes stay inert.
    IQorSceneSetTable* FindSceneSets(const SScriptContext*, u64) override { return nullptr; }
    // The client makes no generated entities yet: nothing is made, so nothing is placed or removed.
    i64 CreateMesh(const SScriptContext*, const SQorMeshRequest&, i64* actorId) override
    {
        *actorId = -1;
        return -1;
    }
    void PlaceMesh(const SScriptContext*, i64, i64, const SQorMeshPlacement&, bool) override {}
    void RemoveMesh(const SScriptContext* context, i64, i64 meshId, bool) override
    {
        if (SQorEnvironment* environment = GraphClient(context); environment != nullptr && meshId >= 0)
            (void)environment->RemoveEntity(static_cast<u64>(meshId));
    }
    // Scene objects keep no material parameters in this program yet.
    bool SetMaterialParm(const SScriptContext*, u64, u64, u64, f32) override { return false; }
    // Named rumbles and camera shakes go to the local player that controls the owner's slot.
    void PlayRumble(const SScriptContext* context, const char* name, f32 strength, f32 durationScale) override
    {
        if (SQorLocalPlayer* player = OwnersLocalPlayer(context); player != nullptr)
            (void)player->AddRumble(name, strength, durationScale);
    }
    void PlayCameraShake(const SScriptContext* context, const char* name, f32 timeScale, f32 amplitudeScale,
                         f32 frequencyScale) override
    {
        if (SQorLocalPlayer* player = OwnersLocalPlayer(context); player != nullptr)
            (void)player->AddCameraShake(name, timeScale, amplitudeScale, frequencyScale);
    }
    // The client's local player of the script owner's slot, null when none.
    SQorLocalPlayer* OwnersLocalPlayer(const SScriptContext* context)
    {
        auto* client = dynamic_cast<CQorClient*>(GraphClient(context));
        const SQorEntity* owner = FindScriptOwner(context);
        if (client == nullptr || owner == nullptr || owner->playerSlot >= 8)
            return nullptr;
        return static_cast<SQorLocalPlayer*>(client->GetPlayerController(owner->playerSlot));
    }
    void SetRumbleMotors(const SScriptContext* context, f32 heavy, f32 light) override
    {
        auto* client = dynamic_cast<CQorClient*>(GraphClient(context));
        const SQorEntity* owner = FindScriptOwner(context);
        if (client != nullptr && owner != nullptr && owner->playerSlot < 8)
            (void)client->RumblePlayerDirect(owner->playerSlot, heavy, light);
    }

    bool GetLocalPlayers(const SScriptContext* context, const SQorLocalPlayerView** players, u32* count) override
    {
        auto* client = dynamic_cast<CQorClient*>(GraphClient(context));
        if (client == nullptr)
            return false;
        m_players.clear();
        for (const SQorLocalPlayer* player : client->localPlayers)
            if (player != nullptr)
                m_players.push_back(SQorLocalPlayerView{
                    static_cast<i32>((player->flags & SQorLocalPlayer::kAllianceMask) >> SQorLocalPlayer::kAllianceShift),
                    static_cast<i32>(player->GetSlot()),
                    player->userEntry != nullptr ? player->userEntry->viewport : kQorNoViewRecord});
        *players = m_players.data();
        *count = static_cast<u32>(m_players.size());
        return true;
    }
    bool FindEntityPlayerSlot(const SScriptContext* context, u64 actor, i32* slot) override
    {
        SQorEnvironment* environment = GraphClient(context);
        SQorEntity* entity = environment != nullptr ? environment->FindEntityByNameSymbol(CSymbol64(actor)) : nullptr;
        if (entity == nullptr)
            entity = FindScriptOwner(context);
        if (entity == nullptr || entity->playerSlot >= 8)
            return false;
        *slot = static_cast<i32>(entity->playerSlot);
        return true;
    }

private:
    std::vector<SQorLocalPlayerView> m_players;
};

CQorWorldScriptView g_worldScriptView;
} // namespace

void ForEachNodeTarget(const SScriptContext* context, const SQorNodeTargets& targets, bool childGroups,
                       const std::function<void(SQorEntity*)>& visit)
{
    SQorEnvironment* environment = GraphClient(context);
    if (environment == nullptr)
        return;
    const SQorEntityFilter filter = FilterOf(targets);
    // The candidates are distinct entities; only attachments may name one entity twice.
    std::unordered_set<SQorEntity*> seen;
    std::vector<SQorEntity*> attached;
    const auto consider = [&](SQorEntity* candidate) {
        if (candidate == nullptr || !filter.Matches(candidate))
            return;
        if (targets.attachment == CSymbol64::kEmpty)
        {
            visit(candidate);
            return;
        }
        attached.clear();
        AddAttached(environment, candidate, targets.attachment, childGroups, &attached);
        for (SQorEntity* target : attached)
            if (seen.insert(target).second)
                visit(target);
    };
    CQorCommon* common = AsCommonEnvironment(environment);
    if (targets.self)
        consider(FindScriptOwner(context));
    else if (targets.player > 0)
        consider(common != nullptr && targets.player <= 8 ? common->GetPlayerEntity(static_cast<u64>(targets.player - 1))
                                                          : nullptr);
    else if (targets.alliance > 0)
        for (u64 slot = 0; slot < 8; ++slot)
            consider(common != nullptr ? common->GetPlayerEntity(slot) : nullptr);
    else
        // One walk: a second one would send every event twice.
        environment->GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) { consider(&entity); });
}

std::vector<SQorEntity*> CollectNodeTargets(const SScriptContext* context, const SQorNodeTargets& targets,
                                            bool childGroups)
{
    std::vector<SQorEntity*> out;
    ForEachNodeTarget(context, targets, childGroups, [&](SQorEntity* target) { out.push_back(target); });
    return out;
}

void PublishWorldScriptView()
{
    SetQorScriptWorldView(&g_worldScriptView);
    SetQorScriptClientView(&g_worldScriptView);
}
} // namespace NZyrEngine
