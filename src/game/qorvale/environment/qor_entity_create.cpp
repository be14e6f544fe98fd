// Entities made from level and model assets: with level and model nodes where the environment builds scene
// objects, else as the entity's own body set made from the physics asset.
#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/presence.h"
#include "features/physics_feature.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_native_bodies.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "nodes/level_node.h"
#include "nodes/model_node.h"
#include "nodes/physics_node.h"
#include "os/asset_selection.h"
#include "os/fiber.h"
#include "os/time_source.h"
#include "physics/compound.h"
#include "physics/pair_set.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
namespace
{
constexpr const char* kErrorName = "$$ERROR$$";
// Level load options of an active and of an inactive entity; model load options.
constexpr u32 kLevelLoadActive = 58;
constexpr u32 kLevelLoadInactive = 42;
constexpr u32 kModelLoadOptions = 6;
// Body state bits: root candidate, provisional root, waking kinematic neighbours.
constexpr u32 kBodyRootCandidate = 0x8000000;
constexpr u32 kBodyRootFallback = 0x10000000;
constexpr u32 kBodyWakeNeighbours = CPhBody::kStateWakeKinematicNeighbours;
// Body feature bit of the front-end scenes' bodies; state bits a joined model root copies from the set's root.
constexpr u32 kBodyFrontEnd = 0x20;
constexpr u32 kBodyJoinCopied = 0x800 | 0x10;
// The model feature whose flag 0x40 creation clears: the one after the physics feature.
constexpr u32 kFeatureAfterPhysics = kModelFeaturePhysics + 1;
constexpr u32 kFeatureFlagCleared = 0x40;
// Pair kind of two bodies that never collide.
constexpr u16 kNoCollisionPair = 0xFFFF;

// The thread's allocator and asset selection for a creation: the default allocator current, the previous
// allocator, archive and table restored at the end.
class CCreationScope
{
public:
    CCreationScope() : m_allocator(QorDefaultAllocator()), m_selection(GetCurrentAssetSelection()) {}
    ~CCreationScope() { SetCurrentAssetSelection(m_selection); }
    CCreationScope(const CCreationScope&) = delete;
    CCreationScope& operator=(const CCreationScope&) = delete;

private:
    CAllocatorScope m_allocator;
    SAssetSelection m_selection;
};

// Where new nodes hang: the environment's physics node, else the game's root node.
CNode* ParentNode(const SQorEnvironment* environment)
{
    if (environment == nullptr)
        return nullptr;
    if (environment->physicsNode != nullptr)
        return environment->physicsNode;
    return environment->engine != nullptr ? environment->engine->GetRootNode() : nullptr;
}

// The zone of the environment's physics node; the null handle without one (the game's root node has none).
SPhItemHandle ZoneHandle(const SQorEnvironment* environment)
{
    if (environment == nullptr || environment->physicsNode == nullptr)
        return kPhNullHandle;
    return environment->physicsNode->GetZoneHandle();
}

ErrCode NoLoader(CSymbol64 archive)
{
    return ZYR_RAISE(kArchiveLoaderError, "No archive loader to load archive %016llX",
                     static_cast<unsigned long long>(archive.Value()));
}

// The entity's own body set in the environment's zone, made from the physics asset and activated; the spawn
// transform stored.
ErrCode LoadBodySet(SQorEntity* entity, CSymbol64 asset, const CVector3& position, const CVector4& rotation)
{
    entity->spawnPosition = position;
    entity->spawnRotation = rotation;
    entity->bodySet = NewFromCurrent<SQorBodySet>();
    if (entity->bodySet == nullptr)
        return ZYR_RAISE(kCodeError, "Out of memory for an entity's body set");
    entity->bodySet->zone = ZoneHandle(entity->environment);
    return entity->bodySet->LoadAndActivate(asset);
}

// The released state of a failed creation: everything given back quietly, name and category "$$ERROR$$".
void MarkFailed(SQorEntity* entity)
{
    ErrCode released = entity->ReleaseAssets(true, false);
    ReleaseError(&released);
    CopyString64(entity->name, kErrorName);
    CopyString64(entity->category, kErrorName);
}

// A creation that failed with code (reported): released, named "$$ERROR$$", no longer being created.
void FailCreation(SQorEntity* entity, ErrCode code)
{
    ReportError(code, kLogError);
    MarkFailed(entity);
    entity->flags &= ~SQorEntity::kFlagBeingCreated;
}

// Requests archive and waits for it, yielding between tries; 0 with the archive in *out, or the first failure
// (the loader then holds no reference for it). A failure ends the wait: the loader forgets a request that failed,
// so trying again could only fail again.
ErrCode LoadArchiveInFiber(CSymbol64 archive, CArchiveResource** out)
{
    *out = nullptr;
    CArchiveLoader* loader = GetArchiveLoader();
    if (loader == nullptr)
        return NoLoader(archive);
    SetCurrentArchive(nullptr);
    if (const ErrCode code = loader->RequestArchive(archive, GetCurrentAllocator()); code != kOk)
        return code;
    CFiber::Yield(false);
    for (;;)
    {
        if (const ErrCode code = loader->CompleteArchiveLoad(archive, out); code != kOk || *out != nullptr)
            return code;
        QorArchiveWaitStep(true);
    }
}

// The level's name, its symbol (recorded in the name registry), an empty type, category "level".
void NameLevel(SQorEntity* entity, CSymbol64 archive, const char* levelName)
{
    const char* text = levelName != nullptr ? levelName : "";
    CopyString64(entity->name, text);
    entity->nameSymbol = CSymbol64(CSymbol64::HashString(text, CSymbol64::kEmpty, 1));
    entity->typeSymbol = CSymbol64();
    CopyString64(entity->category, "level");
    entity->assetSymbol = archive;
}

// The disabled level node under the environment's node at position and rotation (flag 4, spawn transform) and
// the load options of the entity; an error when out of memory.
ErrCode BeginLevelNode(SQorEntity* entity, const CVector3& position, const CVector4& rotation,
                       CLevelLoadOptions* options)
{
    entity->spawnPosition = position;
    entity->spawnRotation = rotation;
    entity->level = NewPresence<CLevel>();
    if (entity->level == nullptr)
        return ZYR_RAISE(kCodeError, "Out of memory for a level node");
    entity->level->SetParent(ParentNode(entity->environment));
    entity->level->SetPosition(position);
    entity->level->SetRotation(rotation);
    entity->level->SetEnabled(0);
    entity->flags |= SQorEntity::kFlagHasLevel;
    options->optionBits = (entity->flags & SQorEntity::kFlagActive) != 0 ? kLevelLoadActive : kLevelLoadInactive;
    options->firstBodyValue = entity->id;
    return kOk;
}

// A loaded level: known to the sound player, switched by the entity's activity, named, enabled and listed.
void FinishLevelNode(SQorEntity* entity, CSymbol64 archive, const char* levelName)
{
    if (IQorSceneLink* link = GetQorSceneLink())
        link->RegisterLevel(entity->level);
    entity->SetActive((entity->flags & SQorEntity::kFlagActive) != 0);
    NameLevel(entity, archive, levelName);
    entity->level->SetEnabled(1);
    (void)entity->environment->levelIds.Add(entity->id);
}

// The model's root body of a compound with a positive strength that still wakes its kinematic neighbours: the
// mark goes, its cell ranges are recomputed and it is queued to wake; the root's centre becomes localCentre.
void PrepareModelRoot(SQorEntity* entity)
{
    CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    if (root == nullptr)
        return;
    const CPhCompound* compound = PhGetCompound(root->compound);
    if (compound != nullptr && compound->strength > 0.0f && (root->params.stateFlags & kBodyWakeNeighbours) != 0)
    {
        root->params.stateFlags &= ~kBodyWakeNeighbours;
        ResetCachedCellRanges(root);
        if (entity->environment != nullptr)
            (void)entity->environment->QueueBodyWake(root->self, GetTimeMicroseconds());
    }
    entity->localCentre = root->centre;
}

// The bodies of a level or model switched on, owned, placed and (for a model) stopped.
void PlaceBodies(SQorEntity* entity, bool stop)
{
    entity->SetBodiesOwnerId(entity->id);
    entity->SetActive((entity->flags & SQorEntity::kFlagActive) != 0);
    entity->Teleport(entity->spawnPosition, entity->spawnRotation, 4);
    if (stop)
        entity->StopBodyMotion();
}

// Joins a body set that survived the release to the model's physics: the feature adopts its handles, the two
// sets never collide with each other, and the set's root stands for the model.
void JoinBodySet(SQorEntity* entity, CPhysicsFeature* feature)
{
    CPhysicsAssetInstance* instance = feature->GetInstance();
    SQorBodySet* set = entity->bodySet;
    if (instance == nullptr || set == nullptr)
        return;
    const u64 ownBodies = instance->bodies.Count();
    const u64 ownFields = instance->forceFields.Count();
    for (const SPhItemHandle& handle : set->bodies)
        (void)instance->bodies.Add(handle);
    for (const SPhItemHandle& handle : set->forceFields)
        (void)instance->forceFields.Add(handle);
    for (u64 i = 0; i < ownBodies; ++i)
    {
        const CPhBody* body = PhGetBody(instance->bodies[i]);
        CPhZone* zone = body != nullptr ? body->GetZone() : nullptr;
        if (zone == nullptr)
            continue;
        for (const SPhItemHandle& handle : set->bodies)
            ReportError(zone->exceptionSet.AddPair(instance->bodies[i], handle, kNoCollisionPair, 0.0f), kLogError);
    }
    for (u64 i = 0; i < ownFields; ++i)
        if (CPhForceField* field = PhGetForceField(instance->forceFields[i]))
            field->fieldFlags &= ~1u;
    CPhBody* modelRoot = PhGetBody(feature->GetMainBody());
    const CPhBody* setRoot = PhGetBody(set->rootBody);
    if (modelRoot == nullptr || setRoot == nullptr)
        return;
    modelRoot->params.stateFlags &= ~kBodyRootCandidate;
    set->secondaryBody = modelRoot->self;
    modelRoot->params.stateFlags |= setRoot->params.stateFlags & kBodyJoinCopied;
    if (entity->environment != nullptr)
    {
        const i64 deformable =
            entity->environment->commonConfig.GetCachedInt(CJson::PathSymbol("collisiontypes|Deformable"), 0);
        modelRoot->collisionCategory |= 1u << (static_cast<u64>(deformable) & 31u);
    }
    feature->SetMainBody(set->rootBody);
    entity->SetBodiesInWorld(setRoot->IsSimulated());
}
} // namespace

void SQorEntity::SelectBodySetRoot()
{
    if (bodySet == nullptr)
        return;
    bodySet->rootBody = kPhNullHandle;
    bool provisional = false;
    for (const SPhItemHandle& handle : bodySet->bodies)
    {
        CPhBody* body = PhGetBody(handle);
        if (body == nullptr)
            continue;
        // Static clustered bodies enter their grids and rebuild their cell grids step by step.
        if (body->IsFixedClustered())
        {
            for (u32 step = 0; body->InsertIntoGridStep(step) != 0; ++step)
            {
            }
            for (u32 step = 0; body->RebuildCellGridsStep(step) != 0; ++step)
            {
            }
        }
        const u32 state = body->params.stateFlags;
        if ((state & kBodyRootCandidate) != 0)
        {
            bodySet->rootBody = handle;
            break;
        }
        if ((state & kBodyRootFallback) != 0 && !provisional)
        {
            bodySet->rootBody = handle;
            provisional = true;
        }
    }
    bodySet->secondaryBody = bodySet->rootBody;
}

void SQorEntity::Teleport(const CVector3& position, const CVector4& rotation, u32 mode)
{
    if ((mode & 2) != 0 && environment != nullptr && (environment->flags & kQorEnvServer) != 0)
    {
        const u64 counter = ((flags >> kTeleportShift) + 1) & 7;
        flags = (flags & ~(7ull << kTeleportShift)) | (counter << kTeleportShift) | kFlagTeleported;
    }
    // The frame the bodies were last placed at: the body set's, else the spawn frame.
    CVector3 fromPosition = bodySet != nullptr ? bodySet->position : spawnPosition;
    CVector4 fromRotation = bodySet != nullptr ? bodySet->rotation : spawnRotation;
    CVector4 turn;
    QuatMultiply(&turn, rotation, QuatConjugate(fromRotation));
    QuatNormalize(&turn);
    const bool moves = turn.w < 1.0f - kEps23 || fromPosition.x != position.x || fromPosition.y != position.y ||
                       fromPosition.z != position.z;
    for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
    {
        CPhBody* body = it.Body();
        if (body == nullptr)
            continue;
        if ((mode & 4) != 0)
            body->MarkTouched();
        if (moves)
        {
            CVector3 offset;
            QuatRotateVector(&offset, body->centre - fromPosition, turn);
            CVector4 orientation;
            QuatMultiply(&orientation, turn, body->orientation);
            QuatNormalize(&orientation);
            body->MoveToPose(position + offset, orientation, 1.0f, true);
        }
        // In a match, the moved body no longer collides with the compounds it now overlaps.
        if ((mode & 1) != 0 && environment != nullptr && environment->AsCommon() != nullptr)
            (void)environment->ExceptOverlappingBodies(body, 2);
    }
    if (bodySet != nullptr)
    {
        bodySet->position = position;
        bodySet->rotation = rotation;
    }
}

ErrCode SQorEntity::CreateLevel(u64 newId, CSymbol64 archive, const char* levelName, const CVector3& position,
                                const CVector4& rotation)
{
    if (environment == nullptr || !environment->BuildsSceneObjects())
    {
        CreateLevelHeadless(newId, archive, levelName, {0.0f, 0.0f, 0.0f}, kQuatIdentity);
        return kOk;
    }
    ReportError(ReleaseAssets(false, false), kLogError);
    id = newId;
    CCreationScope scope;
    CFiber::Yield(false);
    if (const ErrCode code = LoadArchiveInFiber(archive, &resourceOwner); code != kOk)
        return code;
    SetCurrentArchive(&resourceOwner->archive);
    CLevelLoadOptions options;
    if (const ErrCode code = BeginLevelNode(this, position, rotation, &options); code != kOk)
        return code;
    while (!level->IsLoaded())
    {
        if (const ErrCode code = level->LoadStep(archive, options); code != kOk)
            return code;
        CFiber::Yield(false);
    }
    FinishLevelNode(this, archive, levelName);
    return kOk;
}

void SQorEntity::CreateLevelNow(u64 newId, CSymbol64 archive, const char* levelName, const CVector3& position,
                                const CVector4& rotation)
{
    if (environment == nullptr || !environment->BuildsSceneObjects())
    {
        CreateLevelHeadless(newId, archive, levelName, {0.0f, 0.0f, 0.0f}, kQuatIdentity);
        return;
    }
    ReportError(ReleaseAssets(false, false), kLogError);
    id = newId;
    CCreationScope scope;
    CArchiveLoader* loader = GetArchiveLoader();
    SetCurrentArchive(nullptr);
    ReportError(loader != nullptr ? loader->RequestArchiveAndWait(archive, GetCurrentAllocator(), &resourceOwner)
                                  : NoLoader(archive),
                kLogError);
    SetCurrentArchive(resourceOwner != nullptr ? &resourceOwner->archive : nullptr);
    CLevelLoadOptions options;
    ErrCode code = BeginLevelNode(this, position, rotation, &options);
    if (code == kOk)
        code = level->Load(archive, options);
    if (code != kOk)
    {
        ReportError(code, kLogError);
        MarkFailed(this);
        return;
    }
    FinishLevelNode(this, archive, levelName);
}

void SQorEntity::CreateLevelHeadless(u64 newId, CSymbol64 archive, const char* levelName, const CVector3& position,
                                     const CVector4& rotation)
{
    flags |= kFlagBeingCreated;
    ReportError(ReleaseAssets(false, false), kLogError);
    id = newId;
    CCreationScope scope;
    CFiber::Yield(false);
    ErrCode code = LoadArchiveInFiber(archive, &resourceOwner);
    if (code == kOk)
    {
        SetCurrentArchive(&resourceOwner->archive);
        code = LoadBodySet(this, archive, position, rotation);
    }
    if (code != kOk)
    {
        FailCreation(this, code);
        return;
    }
    CFiber::Yield(false);
    SelectBodySetRoot();
    NameLevel(this, archive, levelName);
    CFiber::Yield(false);
    PlaceBodies(this, false);
    flags &= ~kFlagBeingCreated;
}

ErrCode SQorEntity::CreateModelNode(CSymbol64 asset, const CVector3& position, const CVector4& rotation)
{
    CPhysicsNode* physics = NewPresence<CPhysicsNode>();
    if (physics == nullptr)
        return ZYR_RAISE(kCodeError, "Out of memory for a model's physics node");
    physics->SetParent(ParentNode(environment));
    physics->SetFlags(CNode::kFlagNotOwned);
    physics->SetPosition(position);
    physics->SetRotation(rotation);
    model = NewPresence<CModel>();
    if (model == nullptr)
    {
        physics->SetParent(nullptr);
        DestroyPresence(physics);
        return ZYR_RAISE(kCodeError, "Out of memory for a model node");
    }
    model->SetParent(physics);
    model->SetEnabled(0);
    const CSymbol64 resolved = ResolveAssetSymbol(asset);
    CModelLoadOptions options;
    options.optionBits = kModelLoadOptions;
    return model->Load(resolved, options);
}

void SQorEntity::DestroyModelNode()
{
    if (model == nullptr)
        return;
    ReportError(model->Unload(), kLogError);
    CNode* physics = model->GetParent();
    if (physics != nullptr)
        physics->SetParent(nullptr);
    model->SetParent(nullptr);
    DestroyPresence(model);
    model = nullptr;
    if (physics != nullptr)
        DestroyPresence(physics);
}

void SQorEntity::CreateModel(u64 newId, CSymbol64 asset, const char* assetName, CSymbol64 givenNameSymbol,
                             const CVector3& position, const CVector4& rotation, bool keepBodySet)
{
    if (environment == nullptr || !environment->BuildsSceneObjects())
    {
        CreateModelHeadless(newId, asset, assetName, position, rotation);
        return;
    }
    flags |= kFlagBeingCreated;
    ReportError(ReleaseAssets(false, keepBodySet), kLogError);
    id = newId;
    CCreationScope scope;
    CNode* parent = ParentNode(environment);
    for (CNode3D** node : {&nodeA, &nodeB})
    {
        *node = NewPresence<CNode3D>();
        if (*node == nullptr)
            continue;
        (*node)->SetParent(parent);
        (*node)->SetFlags(CNode::kFlagNotOwned);
        (*node)->SetPosition(position);
        (*node)->SetRotation(rotation);
    }
    spawnPosition = position;
    spawnRotation = rotation;
    flags |= kFlagHasModel;
    ReportError(CreateModelNode(asset, position, rotation), kLogError);
    if (model == nullptr || !model->IsLoaded())
    {
        FailCreation(this, kOk);
        return;
    }
    for (u64 i = 0; i < environment->instanceSlots.Count(); i += 2)
        if (environment->instanceSlots[i] == asset.Value() && i + 1 < environment->instanceSlots.Count())
        {
            globEntry = environment->instanceSlots[i + 1];
            flags |= kFlagSceneGlob;
            break;
        }
    model->SetEnabled(1);
    CopyString64(name, assetName != nullptr ? assetName : "");
    nameSymbol = givenNameSymbol;
    typeSymbol = CSymbol64();
    CopyString64(category, "model");
    assetSymbol = asset;
    PlaceBodies(this, true);
    if (CModelFeature* after = model->GetFeature(kFeatureAfterPhysics))
        after->ClearFeatureFlags(kFeatureFlagCleared);
    PrepareModelRoot(this);
    if ((environment->flags & (kQorEnvChooser | kQorEnvLab | kQorEnvCredits)) != 0)
        for (SQorBodyIterator it = BodiesBegin(); !it.AtEnd(); it.Next())
            if (CPhBody* body = it.Body())
                body->params.featureFlags |= kBodyFrontEnd;
    if (keepBodySet && bodySet != nullptr)
        if (CPhysicsFeature* feature = GetPhysicsFeature())
            JoinBodySet(this, feature);
    flags &= ~kFlagBeingCreated;
}

void SQorEntity::CreateModelByName(u64 newId, CSymbol64 asset, const char* modelName, const CVector3& position,
                                   const CVector4& rotation, bool keepBodySet)
{
    const char* text = modelName != nullptr ? modelName : "";
    CreateModel(newId, asset, text, CSymbol64(CSymbol64::HashString(text)), position, rotation, keepBodySet);
}

void SQorEntity::CreateModelHeadless(u64 newId, CSymbol64 asset, const char* modelName, const CVector3& position,
                                     const CVector4& rotation)
{
    flags |= kFlagBeingCreated;
    ReportError(ReleaseAssets(false, false), kLogError);
    id = newId;
    CCreationScope scope;
    if (const ErrCode code = LoadBodySet(this, ResolveAssetSymbol(asset), position, rotation); code != kOk)
    {
        FailCreation(this, code);
        return;
    }
    SelectBodySetRoot();
    const char* text = modelName != nullptr ? modelName : "";
    CopyString64(name, text);
    nameSymbol = CSymbol64(CSymbol64::HashString(text, CSymbol64::kEmpty, 1));
    typeSymbol = CSymbol64();
    CopyString64(category, "model");
    assetSymbol = asset;
    PlaceBodies(this, true);
    PrepareModelRoot(this);
    flags &= ~kFlagBeingCreated;
}
} // namespace NZyrEngine
