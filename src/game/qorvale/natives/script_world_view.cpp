/*
 * Gives script graph nodes their access to the client world: applying actions to selected
 * entities, hanging meshes on actors, and reading or rumbling local players. The calls that do
 * work take the script context and get the client environment from it through GraphClient; without
 * one they change nothing. Target selection runs through VisitNodeTargets, which picks a source of
 * candidates, filters them and then resolves the attachment; the two free target functions are
 * wrappers around it. Meshes are tracked by entity id between calls, not by pointer, because table
 * records can move. One static object serves both published interfaces, and its only state is the
 * player list that GetLocalPlayers refills.
 */
#include "game/qorvale/natives/script_world_view.h"

#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/qor_archives.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_script_link.h"
#include "game/qorvale/natives/world_natives.h"
#include "game/qorvale/script_expressions.h"
#include "memory/allocator_set.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "game/qorvale/server/rules/entity_filter.h"
#include "script/script_context.h"

#include <functional>
#include <unordered_set>

namespace NZyrEngine
{
namespace
{
// Either bit alone is enough to skip a child. Only the lookup by attachment name tests this mask;
// the group selections do not.
constexpr u64 kBusy = SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased;

// The client environment of the graph's environment; null without one.
SQorEnvironment* GraphClient(const SScriptContext* context)
{
    if (context == nullptr || context->resolveUser == nullptr)
        return nullptr;
    // The user pointer is untyped and the cast is unchecked, so a context that reaches this point
    // must carry an SQorScriptLink there.
    const auto* link = static_cast<const SQorScriptLink*>(context->resolveUser);
    return link->environment != nullptr ? link->environment->GetClient() : nullptr;
}

// Self and attachment are not copied, because the walk handles them itself. The player number goes
// over unshifted: for player 3 the filter holds 3, while VisitNodeTargets looks up slot index 2.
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
    // The three words are keywords only with childGroups. Without it, "all" is an ordinary name,
    // compared with each child's own name symbol.
    const bool all = childGroups && attachment == ZYR_SYM("all").Value();
    const bool floating = childGroups && attachment == ZYR_SYM("floating").Value();
    const bool tumbling = childGroups && attachment == ZYR_SYM("tumbling").Value();
    for (u64 childId : candidate->children)
    {
        // The list holds ids, so a child that no longer exists is simply passed over.
        SQorEntity* child = environment->FindEntity(childId);
        if (child == nullptr)
            continue;
        if (all || floating || tumbling)
        {
            // A child with the flag is taken by "all" and "tumbling", one without it by "all" and
            // "floating". The continue below keeps a keyword from also being tried as a child's
            // name.
            const bool flag38 = (child->flags & SQorEntity::kFlagAttachedInWorld) != 0;
            if (all || (floating && !flag38) || (tumbling && flag38))
                out->push_back(child);
            continue;
        }
        if ((child->flags & kBusy) == 0 && child->nameSymbol.Value() == attachment)
        {
            // The search ends at the first usable match in list order. A busy child of the same
            // name does not end it, so a later namesake can still be chosen.
            out->push_back(child);
            return;
        }
    }
}

// ForEachNodeTarget with the visitor called directly (the nodes' own walks take no std::function per target).
template <class TVisit>
void VisitNodeTargets(const SScriptContext* context, const SQorNodeTargets& targets, bool childGroups, TVisit&& visit)
{
    SQorEnvironment* environment = GraphClient(context);
    if (environment == nullptr)
        return;
    const SQorEntityFilter filter = FilterOf(targets);
    const CQorEntityFilterWalk walk(filter);
    // When the filter has nothing to test on an entity, Matches is skipped for the whole walk.
    const bool tests = walk.TestsEntities();
    // The candidates are distinct entities; only attachments may name one entity twice.
    std::unordered_set<SQorEntity*> seen;
    // One buffer is reused for all candidates. It is filled completely before the visitor runs, so
    // a visitor that alters the candidate's child list does not disturb the loop over that list.
    std::vector<SQorEntity*> attached;
    const auto consider = [&](SQorEntity* candidate) {
        if (candidate == nullptr || (tests && !walk.Matches(candidate)))
            return;
        // Without an attachment the candidate itself is the target, and the duplicate set is not
        // needed.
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
    // The first selector that is set wins: self, player, alliance, then the root table. A selector
    // that finds nothing does not fall through to the next: player 9 passes null to consider and
    // visits no one. For an alliance all eight slots are offered, and the alliance number is left
    // to the filter.
    CQorCommon* common = AsCommonEnvironment(environment);
    if (targets.self)
        consider(FindScriptOwner(context));
    else if (targets.player > 0)
        consider(common != nullptr && targets.player <= 8 ? common->GetPlayerEntity(static_cast<u64>(targets.player - 1))
                                                          : nullptr);
    else if (targets.alliance > 0)
        for (u64 slot = 0; slot < 8; ++slot)
            consider(common != nullptr ? common->GetPlayerEntity(slot) : nullptr);
    else if (targets.attachment == CSymbol64::kEmpty)
        // One walk: a second one would send every event twice. Without an attachment each match is a target.
        environment->GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) {
            if (!tests || walk.Matches(&entity))
                visit(&entity);
        });
    else
        environment->GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) { consider(&entity); });
}

class CQorWorldScriptView final : public IQorScriptWorldView, public IQorScriptClientView
{
public:
    // Each kind uses only some of the action's fields, and a kind not listed here does nothing.
    // Only kSetHidden passes childGroups as true, so the group keywords work for visibility but
    // not for parameters or events.
    void ApplyToTargets(const SScriptContext* context, const SQorNodeTargets& targets,
                        const SQorTargetAction& action) override
    {
        const CSymbol64 parm(action.parm);
        const CSymbol64 symbol(action.symbol);
        switch (action.kind)
        {
        case SQorTargetAction::kSetParm:
        {
            // The parameter writes share one allocator scope for the whole walk.
            const CAllocatorScope allocator(QorDefaultAllocator());
            VisitNodeTargets(context, targets, false,
                             [&](SQorEntity* target) { target->SetScriptParmInScope(parm, action.value); });
            break;
        }
        case SQorTargetAction::kSetSymbolParm:
        {
            // The InScope setter is called inside this scope, so the scope has to stay alive until
            // the walk has ended.
            const CAllocatorScope allocator(QorDefaultAllocator());
            VisitNodeTargets(context, targets, false,
                             [&](SQorEntity* target) { target->SetScriptSymbolParmInScope(parm, symbol); });
            break;
        }
        case SQorTargetAction::kSendEvent:
            VisitNodeTargets(context, targets, false, [&](SQorEntity* target) { target->SendScriptEvent(symbol); });
            break;
        case SQorTargetAction::kSetHidden:
            VisitNodeTargets(context, targets, true,
                             [&](SQorEntity* target) { target->SetVisible(!action.hidden); });
            break;
        }
    }
    // The table of the actor (the newest entity of that name, else the graph's entity) when it is a level that has
    // one, else of the environment's first level that has one; null for a named actor that does not exist.
    IQorSceneSetTable* FindSceneSets(const SScriptContext* context, u64 actor) override
    {
        SQorEnvironment* environment = GraphClient(context);
        const SQorEntity* entity = MeshActor(context, environment, actor);
        // A missing entity is an error only if an actor was named. A graph without an owner entity
        // still goes on to the levels.
        if (environment == nullptr || (entity == nullptr && actor != CSymbol64::kEmpty))
            return nullptr;
        if (CQorSceneSetTable* own = entity != nullptr ? environment->FindSceneSets(entity->id) : nullptr)
            return own;
        // The order of levelIds decides which level's table is used when several have one.
        for (u64 i = 0; i < environment->levelIds.Count(); ++i)
            if (CQorSceneSetTable* table = environment->FindSceneSets(environment->levelIds[i]))
                return table;
        return nullptr;
    }
    // The mesh is a client-made entity ("Generated Entity", category "attachment", named by the lookup name) built
    // from the model asset at the actor's root body, facing as the actor does, hung on the actor at the placement.
    // An actor without a root body gets nothing.
    i64 CreateMesh(const SScriptContext* context, const SQorMeshRequest& request, i64* actorId) override
    {
        *actorId = -1;
        SQorEnvironment* environment = GraphClient(context);
        SQorEntity* actor = MeshActor(context, environment, request.actor);
        const CPhBody* root = actor != nullptr ? PhGetBody(actor->GetRootBodyHandle()) : nullptr;
        if (root == nullptr)
            return -1;
        // Id, position and rotation are copied out before CreateEntity, which may move entity
        // records; actor and root are not used after it. From here on actorId is reported even if
        // making the mesh fails, while the earlier return leaves it at -1.
        const u64 actorKey = actor->id;
        *actorId = static_cast<i64>(actorKey);
        const CVector3 position = root->centre;
        const CVector4 rotation = actor->rotation;
        ErrCode error = kOk;
        SQorEntity* mesh = environment->CreateEntity(~0ull, &error);
        if (mesh == nullptr)
        {
            ReportError(error, kLogError);
            return -1;
        }
        mesh->SetEnvironment(environment);
        // Cleared before InitEntity, so the entity is already marked as not networked while it is
        // being initialised.
        mesh->flags &= ~SQorEntity::kFlagNetworked;
        environment->InitEntity(mesh, mesh->id, CSymbol64(request.asset), "Generated Entity",
                                CSymbol64(request.lookupName), "attachment", position, rotation, false);
        mesh->SetAttachParent(actorKey);
        // The bit is set or cleared explicitly, so whatever InitEntity left in it does not matter.
        mesh->flags = request.hideRecursive ? (mesh->flags | SQorEntity::kFlagChildrenFollow)
                                            : (mesh->flags & ~SQorEntity::kFlagChildrenFollow);
        Place(mesh, request.placement);
        // With leaveBehind the mesh still has its attach parent but is not entered in the actor's
        // child list, so AddAttached cannot find it through the actor.
        const u64 meshId = mesh->id;
        // Making the mesh may have moved the table's records: the actor is found again.
        if (SQorEntity* host = environment->FindEntity(actorKey); host != nullptr && !request.leaveBehind)
            host->children.Add(meshId);
        return static_cast<i64>(meshId);
    }
    void PlaceMesh(const SScriptContext* context, i64, i64 meshId, const SQorMeshPlacement& placement, bool) override
    {
        SQorEnvironment* environment = GraphClient(context);
        // A negative id, as CreateMesh returns on failure, is ignored. The mesh is looked up on
        // each call, so one removed in the meantime is ignored too.
        if (SQorEntity* mesh = environment != nullptr && meshId >= 0 ? environment->FindEntity(static_cast<u64>(meshId))
                                                                     : nullptr)
            Place(mesh, placement);
    }
    void RemoveMesh(const SScriptContext* context, i64 actorId, i64 meshId, bool leaveBehind) override
    {
        SQorEnvironment* environment = GraphClient(context);
        if (environment == nullptr || meshId < 0)
            return;
        SQorEntity* actor = !leaveBehind && actorId >= 0 ? environment->FindEntity(static_cast<u64>(actorId)) : nullptr;
        // The id is taken out of the actor's list before the entity is removed. For children 7, 9,
        // 12, removing 7 leaves 12, 9, so the order of children is not kept. With leaveBehind, or
        // when the actor is gone, this step is skipped and the mesh is still removed.
        for (u64 i = 0; actor != nullptr && i < actor->children.Count(); ++i)
            if (actor->children[i] == static_cast<u64>(meshId))
            {
                // The list's last id takes the removed one's place.
                actor->children.RemoveSwap(i);
                break;
            }
        (void)environment->RemoveEntity(static_cast<u64>(meshId));
    }
    // The named actor (the newest entity of that name), else the graph's entity.
    static SQorEntity* MeshActor(const SScriptContext* context, SQorEnvironment* environment, u64 actor)
    {
        // Lets callers pass GraphClient's result on before they have checked it themselves.
        if (environment == nullptr)
            return nullptr;
        if (actor != CSymbol64::kEmpty)
            return environment->FindEntityByNameSymbol(CSymbol64(actor));
        return FindScriptOwner(context);
    }
    // Writes only the transform relative to the attach parent, so the same code serves creation
    // and later moves.
    static void Place(SQorEntity* mesh, const SQorMeshPlacement& placement)
    {
        mesh->attachPosition = {placement.translation[0], placement.translation[1], placement.translation[2]};
        mesh->attachRotation = {placement.rotation[0], placement.rotation[1], placement.rotation[2],
                                placement.rotation[3]};
        mesh->attachScale = placement.scale;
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
        // A dynamic_cast of null gives null, so a missing environment and one that is not a
        // CQorClient both end at the test below.
        auto* client = dynamic_cast<CQorClient*>(GraphClient(context));
        const SQorEntity* owner = FindScriptOwner(context);
        if (client == nullptr || owner == nullptr || owner->playerSlot >= 8)
            return nullptr;
        // The downcast is unchecked and relies on a client's player controllers being
        // SQorLocalPlayer objects.
        return static_cast<SQorLocalPlayer*>(client->GetPlayerController(owner->playerSlot));
    }
    void SetRumbleMotors(const SScriptContext* context, f32 heavy, f32 light) override
    {
        // Unlike the named rumbles, this addresses the client by slot and does not look up the
        // local player object.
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
        // The caller receives a pointer into this shared list, so the result holds only until the
        // next call from any graph. Null players are skipped, which means an index in the list is
        // not a slot number; the slot is stored in each record.
        m_players.clear();
        for (const SQorLocalPlayer* player : client->localPlayers)
            if (player != nullptr)
                m_players.push_back(SQorLocalPlayerView{
                    static_cast<i32>((player->flags & SQorLocalPlayer::kAllianceMask) >> SQorLocalPlayer::kAllianceShift),
                    static_cast<i32>(player->GetSlot()),
                    player->userEntry != nullptr ? player->userEntry->viewport : kQorNoViewRecord});
        *players = m_players.data();
        *count = static_cast<u32>(m_players.size());
        // True means that a client exists; the count may still be 0.
        return true;
    }
    bool FindEntityPlayerSlot(const SScriptContext* context, u64 actor, i32* slot) override
    {
        SQorEnvironment* environment = GraphClient(context);
        SQorEntity* entity = environment != nullptr ? environment->FindEntityByNameSymbol(CSymbol64(actor)) : nullptr;
        // A name that finds nothing falls back to the graph's owner, unlike in MeshActor. A named
        // entity that exists but has no slot below 8 does not fall back: the result is false and
        // slot stays unwritten.
        if (entity == nullptr)
            entity = FindScriptOwner(context);
        if (entity == nullptr || entity->playerSlot >= 8)
            return false;
        *slot = static_cast<i32>(entity->playerSlot);
        return true;
    }

private:
    // A member, not a local, because the pointer handed out by GetLocalPlayers must outlive the
    // call.
    std::vector<SQorLocalPlayerView> m_players;
};

// Static storage keeps the published pointers valid while the program runs.
CQorWorldScriptView g_worldScriptView;
} // namespace

IQorScriptWorldView& GetWorldScriptView()
{
    return g_worldScriptView;
}

void ForEachNodeTarget(const SScriptContext* context, const SQorNodeTargets& targets, bool childGroups,
                       const std::function<void(SQorEntity*)>& visit)
{
    VisitNodeTargets(context, targets, childGroups, visit);
}

std::vector<SQorEntity*> CollectNodeTargets(const SScriptContext* context, const SQorNodeTargets& targets,
                                            bool childGroups)
{
    // The list holds raw entity pointers, so use it before anything creates an entity, which may
    // move the records.
    std::vector<SQorEntity*> out;
    ForEachNodeTarget(context, targets, childGroups, [&](SQorEntity* target) { out.push_back(target); });
    return out;
}

void PublishWorldScriptView()
{
    // The same object is registered once for each interface; with only one of the two calls, the
    // users of the other interface would not get this view.
    SetQorScriptWorldView(&g_worldScriptView);
    SetQorScriptClientView(&g_worldScriptView);
}
} // namespace NZyrEngine
