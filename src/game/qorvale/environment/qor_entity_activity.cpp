// Switching an entity's bodies in and out of the physics world, its visibility, gravity and ground filter, and the
// release of what it holds.
#include "archive/archive_loader.h"
#include "containers/error.h"
#include "containers/presence.h"
#include "features/physics_feature.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/environment/qor_environment.h"
#include "memory/object_new.h"
#include "nodes/level_node.h"
#include "nodes/model_node.h"
#include "physics/ph_zone.h"
#include "physics/ph_body.h"

namespace NZyrEngine
{
namespace
{
// Moves an entity's bodies into and out of the physics world, keeps the drawn scene in step,
// adjusts gravity and collision bits, and tears the entity down. Bodies come from a model's
// physics feature or from the entity's own body set, and SetActive and SetBodiesInWorld prefer
// different ones when both exist. SetVisible and SetBodiesInWorld pass their change on to
// following children, while SetActive stays with the entity. ReleaseAssets undoes creation step by
// step and relies on SetActive to withdraw a model first.
constexpr u32 kBodyGravity = 0x10;

// Children that follow their parent (flag 35), none being created or released.
template <class TVisit> void ForEachFollowingChild(SQorEntity* entity, TVisit visit)
{
    if (entity->environment == nullptr)
        return;
    for (u64 i = 0; i < entity->children.Count(); ++i)
    {
        SQorEntity* child = entity->environment->FindEntity(entity->children[i]);
        // Creation can yield its fiber midway, as CreateLevelHeadless does with the flag set, so a
        // child may be met while its bodies are half built.
        if (child != nullptr && (child->flags & SQorEntity::kFlagChildrenFollow) != 0 &&
            (child->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)) == 0)
            visit(child);
    }
}

void SetBodySetInWorld(SQorBodySet* set, bool add)
{
    if (add)
        set->Enable(false, true);
    else
        (void)set->Disable(false, true); // non-zero: already out of the world
}

// A dynamic instance of the environment's scene for an instance slot; none without a scene link.
SQorSceneInstance CreateSceneInstance(SQorEnvironment* environment, u64 slot)
{
    IQorSceneLink* link = GetQorSceneLink();
    return link != nullptr ? link->CreateDynamicInstance(environment, slot) : SQorSceneInstance();
}

// Gives a dynamic instance back (when set) and clears it.
void ReleaseSceneInstance(SQorSceneInstance* instance)
{
    // An unset instance is left alone, so SetActive(false) and ReleaseAssets can both call this
    // without giving the same instance back twice.
    if (!instance->IsSet())
        return;
    if (IQorSceneLink* link = GetQorSceneLink())
        link->ReleaseDynamicInstance(*instance);
    *instance = SQorSceneInstance();
}

// Drops the no-collision pairs between every body of a and every body of b.
void SeparatePairs(const CArray<SPhItemHandle>& a, const CArray<SPhItemHandle>& b)
{
    // Undoes the pairs JoinBodySet added with the same 0xFFFF kind. The zone is reached through
    // the first body, so a handle without a body or zone is skipped.
    for (const SPhItemHandle& first : a)
    {
        const CPhBody* body = PhGetBody(first);
        if (CPhZone* zone = body != nullptr ? body->GetZone() : nullptr)
            for (const SPhItemHandle& second : b)
                zone->exceptionSet.RemovePair(first, second, 0xFFFF);
    }
}

// Keeps the first error for the caller, or reports it.
void Collect(ErrCode code, bool collect, ErrCode* first)
{
    if (code == kOk)
        return;
    // With collect set and two failures, the first is returned and the second is logged. Without
    // it both are logged and the caller gets kOk.
    if (collect && *first == kOk)
        *first = code;
    else
        ReportError(code, kLogError);
}
// Null until SetQorSceneLink is called, and ownership stays with whoever set it. Users check for
// null.
IQorSceneLink* g_sceneLink = nullptr;
} // namespace

IQorSceneLink* GetQorSceneLink()
{
    return g_sceneLink;
}

void SetQorSceneLink(IQorSceneLink* link)
{
    g_sceneLink = link;
}

void SQorEntity::SetActive(bool active)
{
    // The flag is recorded even when nothing is loaded yet, because BeginLevelNode and PlaceBodies
    // read it later to choose the starting state.
    flags = active ? (flags | kFlagActive) : (flags & ~kFlagActive);
    // A body set takes precedence here: the scene model, its dynamic instance and the physics
    // feature are left untouched.
    if (bodySet != nullptr)
    {
        SetBodySetInWorld(bodySet, active);
        return;
    }
    CModel* scene = GetSceneModel();
    if (scene == nullptr)
        return;
    CPhysicsFeature* feature = GetPhysicsFeature();
    if (!active)
    {
        ReleaseSceneInstance(&sceneInstance);
        scene->SetFlags(CModel::kFlagHidden);
        if (feature != nullptr)
            ReportError(feature->RemoveFromWorld(1), kLogError);
        return;
    }
    // globEntry was taken from the environment's instanceSlots in CreateModel. The IsSet test
    // keeps an existing instance from being overwritten and never given back.
    if ((flags & kFlagSceneGlob) != 0)
    {
        // The dynamic instance draws the model.
        if (!sceneInstance.IsSet())
            sceneInstance = CreateSceneInstance(environment, globEntry);
        scene->SetFlags(CModel::kFlagHidden);
    }
    else
        scene->ClearFlags(CModel::kFlagHidden);
    if (feature != nullptr)
        ReportError(feature->AddToWorld(1, 1), kLogError);
}

// Changes drawing only; the active flag and the bodies stay as they are. A glob entity has no
// hidden state of its own, so it is shown by creating its dynamic instance and hidden by releasing
// it.
void SQorEntity::SetVisible(bool visible)
{
    if (CModel* scene = GetSceneModel())
    {
        if ((flags & kFlagSceneGlob) == 0)
        {
            if (visible)
                scene->ClearFlags(CModel::kFlagHidden);
            else
                scene->SetFlags(CModel::kFlagHidden);
        }
        else if (visible && !sceneInstance.IsSet())
            sceneInstance = CreateSceneInstance(environment, globEntry);
        else if (!visible)
            ReleaseSceneInstance(&sceneInstance);
    }
    ForEachFollowingChild(this, [visible](SQorEntity* child) { child->SetVisible(visible); });
}

void SQorEntity::SetBodiesInWorld(bool add)
{
    // An attached entity joins the world only once kFlagAttachedInWorld is set, and this return
    // also holds back its children. Removal is never held back.
    if (add && attachParent != ~0ull && (flags & kFlagAttachedInWorld) == 0)
        return;
    // The feature comes first, the reverse of SetActive, because after JoinBodySet its instance
    // lists the body set's handles as well.
    if (CPhysicsFeature* feature = GetPhysicsFeature())
        ReportError(add ? feature->AddToWorld(1, 1) : feature->RemoveFromWorld(1), kLogError);
    else if (bodySet != nullptr)
        SetBodySetInWorld(bodySet, add);
    ForEachFollowingChild(this, [add](SQorEntity* child) { child->SetBodiesInWorld(add); });
}

bool SQorEntity::QualifiesForShapeStrength() const
{
    const CPhBody* root = PhGetBody(GetRootBodyHandle());
    // Both level tests are needed: BeginLevelNode sets the pointer before the flag, and
    // ReleaseAssets clears the flag before the pointer.
    return root != nullptr && !root->IsFixed() && !root->IsKinematicWithRadius() && level == nullptr &&
           (flags & kFlagHasLevel) == 0;
}

void SQorEntity::SetGroundFilter(bool on)
{
    flags = on ? (flags | kFlagGroundFilter) : (flags & ~kFlagGroundFilter);
    CPhBody* root = PhGetBody(GetRootBodyHandle());
    // Switching off ends here with just the flag cleared; the root keeps its last category and
    // mask.
    if (!on || root == nullptr || environment == nullptr)
        return;
    const CJson& config = environment->commonConfig;
    // Masking with 31 keeps the shifts below within 32 bits. With Inclusion 3 and Ground 5, the
    // category becomes 8 and the mask 8 | 32 = 40.
    const u64 inclusion = static_cast<u64>(config.GetCachedInt(CJson::PathSymbol("collisiontypes|Inclusion"), 0)) & 31u;
    const u64 ground = static_cast<u64>(config.GetCachedInt(CJson::PathSymbol("collisiontypes|Ground"), 0)) & 31u;
    root->collisionCategory = 1u << inclusion;
    root->collisionMask = (1u << inclusion) | (1u << ground);
}

void SQorEntity::SetEnvironment(SQorEnvironment* given)
{
    // Climbs to the topmost environment, so the entity never points at a nested one; null detaches
    // it.
    while (given != nullptr && given->parent != nullptr)
        given = given->parent;
    environment = given;
}

void SQorEntity::SetBodiesMarked(bool mark)
{
    // The stored flag has the opposite sense: marking clears kFlagGravityOff.
    flags = mark ? (flags & ~kFlagGravityOff) : (flags | kFlagGravityOff);
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        const i64 index = body != nullptr ? FindBodyIndex(body->self) : -1;
        // Only bodies chosen by gravityBodyMask change: a mask of 0x5 selects indices 0 and 2. The
        // index wraps at 32, so 33 reads bit 1.
        if (index < 0 || (gravityBodyMask & (1u << (static_cast<u64>(index) & 31u))) == 0)
            continue;
        u32& state = body->params.stateFlags;
        state = mark ? (state | kBodyGravity) : (state & ~kBodyGravity);
    }
    const CPhBody* root = PhGetBody(GetRootBodyHandle());
    CPhBody* primary = PhGetBody(GetPrimaryBodyHandle());
    // Runs after the loop so that the primary body ends with the root's gravity bit, whatever the
    // mask gave it.
    if (root != nullptr && primary != nullptr && root != primary)
        primary->params.stateFlags = (primary->params.stateFlags & ~kBodyGravity) | (root->params.stateFlags & kBodyGravity);
}

void SQorEntity::SetBodiesOwnerId(u64 ownerId)
{
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
        if (CPhBody* body = it.Body())
            body->ownerWord = ownerId;
}

void SQorEntity::SetParm(CSymbol64 symbol, f32 value)
{
    // A null slot drops the value without an error.
    if (f32* slot = parms.FindOrAdd(symbol.Value()))
        *slot = value;
}

// Copes with a partly created entity, since each step tests what it releases. Creation runs it
// before loading, and MarkFailed runs it after a failure. An error returned under collectErrors is
// the caller's to report or release.
ErrCode SQorEntity::ReleaseAssets(bool collectErrors, bool keepBodySet)
{
    ErrCode first = kOk;
    CAllocatorScope allocator(QorDefaultAllocator());
    flags |= kFlagBeingReleased;
    if ((flags & kFlagHasLevel) != 0 && level != nullptr)
    {
        // The link was given this pointer by RegisterLevel, so it must let go before the level is
        // destroyed.
        if (IQorSceneLink* link = GetQorSceneLink())
            link->UnregisterLevel(level);
        flags &= ~kFlagHasLevel;
        level->SetParent(nullptr);
        Collect(level->Unload(), collectErrors, &first);
        DestroyPresence(level);
        level = nullptr;
    }
    if ((flags & kFlagHasModel) != 0 && model != nullptr)
    {
        // Takes the bodies out while the model still exists. It also clears kFlagActive, which a
        // following creation reads.
        SetActive(false);
        // The pairs must go while the feature's instance can still list its bodies, before
        // DestroyModelNode unloads the model.
        if (bodySet != nullptr)
            if (const CPhysicsFeature* feature = GetPhysicsFeature())
                if (const CPhysicsAssetInstance* instance = feature->GetInstance())
                    SeparatePairs(bodySet->bodies, instance->bodies);
        if (CNode* physics = model->GetParent())
            physics->SetEnabled(0);
        model->SetEnabled(0);
        DestroyModelNode();
    }
    // Outside the block because CreateModel sets the flag before the model node exists, so a
    // failed creation can leave it set with a null model.
    flags &= ~kFlagHasModel;
    for (CNode3D** node : {&nodeA, &nodeB})
    {
        if (*node == nullptr)
            continue;
        (*node)->SetParent(nullptr);
        DestroyPresence(*node);
        *node = nullptr;
    }
    // Still needed after SetActive(false), which returns before releasing the instance when there
    // is a body set.
    ReleaseSceneInstance(&sceneInstance);
    // A kept set survives so that JoinBodySet can attach it to the next model.
    if (!keepBodySet && bodySet != nullptr)
    {
        SetBodySetInWorld(bodySet, false);
        Collect(bodySet->DeactivateAndUnload(), collectErrors, &first);
        // Freed with the allocator stored in the set, not the one made current above.
        DeleteWith(bodySet->allocator, bodySet);
        bodySet = nullptr;
    }
    // The archive goes after the level, model and body set that were loaded while it was held.
    if (resourceOwner != nullptr)
    {
        CArchiveLoader* loader = GetArchiveLoader();
        if (loader != nullptr)
            Collect(loader->ArchiveUnload(resourceOwner, false), collectErrors, &first);
        resourceOwner = nullptr;
    }
    name[0] = '\0';
    category[0] = '\0';
    nameSymbol = CSymbol64();
    typeSymbol = CSymbol64();
    if (soundEmitter != nullptr)
        soundEmitter->Release();
    soundEmitter = nullptr;
    GetEntityHooks().releaseScripts(this);
    flags &= ~kFlagBeingReleased;
    return first;
}
} // namespace NZyrEngine
