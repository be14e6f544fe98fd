// The game entity record and its small accessors.
#include "game/qorvale/environment/qor_entity.h"

#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/deformation/qor_decals.h"
#include "game/qorvale/environment/qor_archives.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/environment/qor_common.h"
#include "features/physics_feature.h"
#include "memory/object_new.h"
#include "nodes/level_node.h"
#include "nodes/model_node.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>

namespace NZyrEngine
{
// Finds the physics bodies behind an entity record, answers questions about its pose, age and
// configuration, and tears the record down. Body access goes through GetPhysicsLists, which picks
// a list of handles; the Begin methods wrap that list in a cursor, and handles are resolved to
// objects at the moment of use, so a stale one gives null or is skipped. A walk starts from a
// Begin method, tests AtEnd and advances with the Next variant for its list. The up vector, event
// configuration and child lookup also depend on the environment pointer, which may be null.
bool SQorBodyIterator::IsValid() const
{
    return handles != nullptr && index < count && !handles[index].IsSameItem(skip);
}

CPhBody* SQorBodyIterator::Body() const
{
    return IsValid() ? PhGetBody(handles[index]) : nullptr;
}

void SQorBodyIterator::Next()
{
    if (handles == nullptr)
        return;
    // Incrementing before the test guarantees progress; if nothing further resolves, index stops
    // at count, which AtEnd reports.
    for (++index; index < count; ++index)
        if (IsValid() && PhGetBody(handles[index]) != nullptr)
            return;
}

void SQorBodyIterator::NextForceField()
{
    if (handles == nullptr)
        return;
    for (++index; index < count; ++index)
        if (IsValid() && PhGetForceField(handles[index]) != nullptr)
            return;
}

SQorEntity::SQorEntity()
{
    // playerStamps has no initialiser in the class, so its entries would be indeterminate without
    // this loop.
    for (u32& stamp : playerStamps)
        stamp = 0;
}

SQorEntity::~SQorEntity()
{
    // The callback runs first, while scripts, emitter and bodies are still attached to the record.
    if (onDestroy != nullptr)
        onDestroy(this, 0, 0);
    GetEntityHooks().releaseScripts(this);
    if (soundEmitter != nullptr)
        soundEmitter->Release();
    soundEmitter = nullptr;
    flags |= kFlagDestroying;
    GetEntityHooks().releaseAssets(this, 0, 0);
    ReleaseDeformation();
    if (shockwave != nullptr)
        DeleteWith(QorDefaultAllocator(), shockwave);
    shockwave = nullptr;
    // The set is destroyed through the allocator recorded in it, which need not be the default one
    // used for the decals.
    if (bodySet != nullptr)
        DeleteWith(bodySet->allocator, bodySet);
    bodySet = nullptr;
    id = ~0ull;
    flags &= ~(kFlagDestroying | kFlagDestroyed37);
}

CModel* SQorEntity::GetSceneModel() const
{
    // Flag and pointer must both be set; a model takes precedence over a level.
    if ((flags & kFlagHasModel) != 0 && model != nullptr)
        return model;
    if ((flags & kFlagHasLevel) != 0 && level != nullptr)
        return level->GetModel();
    return nullptr;
}

CPhysicsFeature* SQorEntity::GetPhysicsFeature() const
{
    CModel* scene = GetSceneModel();
    return scene != nullptr ? static_cast<CPhysicsFeature*>(scene->GetPhysicsFeature()) : nullptr;
}

SQorPhysicsLists SQorEntity::GetPhysicsLists() const
{
    // The scene's instance wins over the body set here, whereas GetRootBodyHandle asks the body
    // set first. With both present, the root may therefore come from a different source than the
    // lists.
    if (const CPhysicsFeature* feature = GetPhysicsFeature())
        if (const CPhysicsAssetInstance* instance = feature->GetInstance())
            return {&instance->bodies, &instance->forceFields, &instance->skeletons};
    if (bodySet != nullptr)
        return {&bodySet->bodies, &bodySet->forceFields, &bodySet->skeletons};
    return {};
}

SPhItemHandle SQorEntity::GetRootBodyHandle() const
{
    if (bodySet != nullptr)
        return bodySet->rootBody;
    if (const CPhysicsFeature* feature = GetPhysicsFeature())
        return feature->GetMainBody();
    return kPhNullHandle;
}

SQorBodyIterator SQorEntity::BodiesBegin() const
{
    SQorBodyIterator it;
    const CArray<SPhItemHandle>* bodies = GetPhysicsLists().bodies;
    if (bodies == nullptr || bodies->IsEmpty())
        return it;
    it.handles = bodies->Data();
    it.count = bodies->Count();
    it.index = 0;
    // Entry 0 may be stale: with three handles of which only the last resolves, Next moves the
    // cursor to index 2.
    if (!it.IsValid() || PhGetBody(it.handles[0]) == nullptr)
        it.Next();
    return it;
}

SQorBodyIterator SQorEntity::ForceFieldsBegin() const
{
    SQorBodyIterator it;
    const CArray<SPhItemHandle>* fields = GetPhysicsLists().forceFields;
    if (fields == nullptr || fields->IsEmpty())
        return it;
    it.handles = fields->Data();
    it.count = fields->Count();
    if (!it.IsValid() || PhGetForceField(it.handles[0]) == nullptr)
        it.NextForceField();
    return it;
}

CPhBody* SQorEntity::GetBodyByIndex(u64 index) const
{
    // The index counts raw list slots, stale ones included, as FindBodyIndex does. Its -1,
    // converted to u64, exceeds the count and gives null.
    const CArray<SPhItemHandle>* bodies = GetPhysicsLists().bodies;
    if (bodies == nullptr || index >= bodies->Count())
        return nullptr;
    return PhGetBody((*bodies)[index]);
}

i64 SQorEntity::FindBodyIndex(const SPhItemHandle& handle) const
{
    const CArray<SPhItemHandle>* bodies = GetPhysicsLists().bodies;
    if (bodies == nullptr)
        return -1;
    for (u64 i = 0; i < bodies->Count(); ++i)
        if ((*bodies)[i].IsSameItem(handle))
            return static_cast<i64>(i);
    return -1;
}

CMatrix33 SQorEntity::GetOrientationMatrix() const
{
    const CVector3 side = Cross(upVector, forward);
    const f32 length = Length(side);
    // The negated comparison also sends a NaN length to the identity. Passing it means upVector is
    // not zero, so the division by upLength below needs no check of its own.
    if (!(length >= kEps23))
        return CMatrix33{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    const CVector3 r0 = side * (1.0f / length);
    const f32 upLength = Length(upVector);
    const CVector3 r1 = upVector * (1.0f / upLength);
    // Recomputing the third row makes it perpendicular to up even when forward is not: up (0,1,0)
    // with forward (0,1,1) gives rows (1,0,0), (0,1,0), (0,0,1).
    const CVector3 r2 = Cross(r0, r1);
    return CMatrix33{{r0.x, r0.y, r0.z, r1.x, r1.y, r1.z, r2.x, r2.y, r2.z}};
}

CVector3 SQorEntity::GetUpVector() const
{
    const f32 length = Length(upVector);
    CVector3 up = length > kEps23 ? upVector * (1.0f / length) : CVector3{0.0f, 0.0f, 0.0f};
    // Without an environment, a near-zero upVector comes back as the zero vector, so callers can't
    // assume unit length.
    if (up.x == 0.0f && up.y == 0.0f && up.z == 0.0f && environment != nullptr)
        up = environment->GetUp();
    return up;
}

f32 SQorEntity::GetUprightness() const
{
    return environment != nullptr ? Dot(GetUpVector(), environment->GetUp()) : 1.0f;
}

f32 SQorEntity::GetParm(CSymbol64 symbol, f32 def) const
{
    const f32* value = const_cast<CQorPagedTable<f32>&>(parms).Find(symbol.Value());
    return value != nullptr ? *value : def;
}

f32 SQorEntity::GetAge() const
{
    const u32 now = environment != nullptr ? environment->clockMicros : 0;
    // Unsigned subtraction survives one clock wrap: created at 4294967000 and read at 704 gives
    // 1000 microseconds, or 0.001 s. Ages start again from zero after 2^32 microseconds, about
    // 71.6 minutes.
    return static_cast<f32>(static_cast<u32>(now - createdTime)) * 1e-6f;
}

const CJson* SQorEntity::GetEventConfig() const
{
    if (environment == nullptr)
        return nullptr;
    // The slot defaults to ~0, so the bound keeps entities without a player out of the shift and
    // the array index; slot 3 tests mask bit 8.
    if (environment->AsCommon() != nullptr && playerSlot < 8)
    {
        const CQorCommon* common = static_cast<const CQorCommon*>(environment);
        return (common->playerConfigMask & (1u << playerSlot)) != 0 ? common->playerConfigs[playerSlot] : nullptr;
    }
    return &environment->clientConfig;
}

bool SQorEntity::HasTwoBodies() const
{
    if (bodySet == nullptr)
        return false;
    const CPhBody* root = PhGetBody(bodySet->rootBody);
    const CPhBody* second = PhGetBody(bodySet->secondaryBody);
    // Comparing resolved pointers rather than handles rejects two handles that lead to the same
    // body.
    return root != nullptr && second != nullptr && root != second;
}

void SQorEntity::MarkBodiesTouched()
{
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
        if (CPhBody* body = it.Body())
            body->params.stateFlags |= CPhBody::kStateTouched;
    if (environment == nullptr)
        return;
    for (u64 i = 0; i < children.Count(); ++i)
    {
        const SQorEntity* child = environment->FindEntity(children[i]);
        // Children are held by id, so one may no longer be found; those being created or released
        // are left alone.
        if (child == nullptr || (child->flags & (kFlagBeingCreated | kFlagBeingReleased)) != 0)
            continue;
        for (SQorBodyIterator it = child->BodiesBegin(); !it.AtEnd(); it.Next())
            if (CPhBody* body = it.Body())
                body->params.stateFlags |= CPhBody::kStateTouched;
    }
}

void SQorEntity::SetShockwave(bool on, CSymbol64 platform)
{
    flags = on ? (flags | kFlagShockwave) : (flags & ~kFlagShockwave);
    // Turning the trail off keeps the decals, so turning it on again reuses them and ignores
    // platform. A direct EnableDecals call loads them again.
    if (on && shockwave == nullptr)
        EnableDecals(platform);
}

void SQorEntity::EnableDecals(CSymbol64 platform)
{
    if (shockwave == nullptr)
        shockwave = NewWith<SQorDecals>(QorDefaultAllocator());
    if (shockwave == nullptr)
        return;
    // The scope must be open before Load so that the default allocator is current while it runs.
    const CAllocatorScope allocator(QorDefaultAllocator());
    ErrCode code = shockwave->Load(platform);
    ReleaseError(&code);
}
} // namespace NZyrEngine
