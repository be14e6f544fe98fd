// Switching an entity's bodies in and out of the physics world, its visibility, gravity and ground filter, and the
// release of what it holds.
#include "containers/error.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/qor_environment.h"
#include "memory/object_new.h"
#include "physics/ph_body.h"

namespace NZyrEngine
{
namespace
{
constexpr u32 kBodyGravity = 0x10;

// Children that follow their parent (flag 35), none being created or released.
template <class TVisit> void ForEachFollowingChild(SQorEntity* entity, TVisit visit)
{
    if (entity->environment == nullptr)
        return;
    for (u64 i = 0; i < entity->children.Count(); ++i)
    {
        SQorEntity* child = entity->environment->FindEntity(entity->children[i]);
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

// Keeps the first error for the caller, or reports it.
void Collect(ErrCode code, bool collect, ErrCode* first)
{
    if (code == kOk)
        return;
    if (collect && *first == kOk)
        *first = code;
    else
        ReportError(code, kLogError);
}
} // namespace

void SQorEntity::SetActive(bool active)
{
    flags = active ? (flags | kFlagActive) : (flags & ~kFlagActive);
    if (bodySet != nullptr)
        SetBodySetInWorld(bodySet, active);
}

void SQorEntity::SetVisible(bool visible)
{
    ForEachFollowingChild(this, [visible](SQorEntity* child) { child->SetVisible(visible); });
}

void SQorEntity::SetBodiesInWorld(bool add)
{
    if (add && attachParent != ~0ull && (flags & kFlagAttachedInWorld) == 0)
        return;
    if (bodySet != nullptr)
        SetBodySetInWorld(bodySet, add);
    ForEachFollowingChild(this, [add](SQorEntity* child) { child->SetBodiesInWorld(add); });
}

void SQorEntity::SetGroundFilter(bool on)
{
    flags = on ? (flags | kFlagGroundFilter) : (flags & ~kFlagGroundFilter);
    CPhBody* root = PhGetBody(GetRootBodyHandle());
    if (!on || root == nullptr || environment == nullptr)
        return;
    const CJson& config = environment->commonConfig;
    const u64 inclusion = static_cast<u64>(config.GetCachedInt(CJson::PathSymbol("collisiontypes|Inclusion"), 0)) & 31u;
    const u64 ground = static_cast<u64>(config.GetCachedInt(CJson::PathSymbol("collisiontypes|Ground"), 0)) & 31u;
    root->collisionCategory = 1u << inclusion;
    root->collisionMask = (1u << inclusion) | (1u << ground);
}

void SQorEntity::SetEnvironment(SQorEnvironment* given)
{
    while (given != nullptr && given->parent != nullptr)
        given = given->parent;
    environment = given;
}

void SQorEntity::SetBodiesMarked(bool mark)
{
    flags = mark ? (flags & ~kFlagGravityOff) : (flags | kFlagGravityOff);
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        const i64 index = body != nullptr ? FindBodyIndex(body->self) : -1;
        if (index < 0 || (gravityBodyMask & (1u << (static_cast<u64>(index) & 31u))) == 0)
            continue;
        u32& state = body->params.stateFlags;
        state = mark ? (state | kBodyGravity) : (state & ~kBodyGravity);
    }
    const CPhBody* root = PhGetBody(GetRootBodyHandle());
    CPhBody* primary = PhGetBody(GetPrimaryBodyHandle());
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
    if (f32* slot = parms.FindOrAdd(symbol.Value()))
        *slot = value;
}

ErrCode SQorEntity::ReleaseAssets(bool collectErrors, bool keepBodySet)
{
    ErrCode first = kOk;
    flags |= kFlagBeingReleased;
    if (!keepBodySet && bodySet != nullptr)
    {
        SetBodySetInWorld(bodySet, false);
        Collect(bodySet->DeactivateAndUnload(), collectErrors, &first);
        DeleteFromCurrent(bodySet);
        bodySet = nullptr;
    }
    name[0] = '\0';
    category[0] = '\0';
    nameSymbol = CSymbol64();
    typeSymbol = CSymbol64();
    soundEmitter = nullptr;
    GetEntityHooks().releaseScripts(this);
    flags &= ~kFlagBeingReleased;
    return first;
}
} // namespace NZyrEngine
