// The stand-ins of the entity operations that later parts of the game provide.
#include "game/qorvale/environment/qor_entity_hooks.h"

#include "containers/error.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_match_physics.h"
#include "game/qorvale/environment/qor_environment.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
namespace
{
SQorEntityHookStandIns g_standIns;

// Call counts in shards of their own cache lines; a thread counts in the shard its id picks.
constexpr u32 kShards = 16;
// The alignment also rounds the size up to a multiple of 64: 34 kinds of 8 bytes take 272 bytes,
// so a shard fills 320 and its neighbour starts on a fresh line.
struct alignas(64) SCountShard
{
    std::atomic<u64> calls[static_cast<u32>(EQorHook::Count)] = {};
};
SCountShard g_counts[kShards];

void Count(EQorHook hook)
{
    // Threads are numbered in the order of their first counted call and keep that shard for life.
    // With 16 shards the 17th thread gets 16 % 16 = 0 and shares with the first.
    static std::atomic<u32> nextShard{0};
    thread_local const u32 shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    // The add must stay atomic because threads can share a shard. Relaxed order is enough, as no
    // other data is published through these counts.
    g_counts[shard].calls[static_cast<u32>(hook)].fetch_add(1, std::memory_order_relaxed);
}

void FrameUpdate(SQorEntity* entity, f32 seconds, const CMatrix34& zoneMatrix, const CVector4& zoneRotation)
{
    Count(EQorHook::FrameUpdate);
    entity->FrameUpdate(seconds, zoneMatrix, zoneRotation);
}
void PostUpdate(SQorEntity* entity, f32 seconds, const CMatrix34& zoneMatrix, const CVector4& zoneRotation)
{
    Count(EQorHook::PostUpdate);
    entity->PostPhysicsUpdate(seconds, zoneMatrix, zoneRotation);
}
bool WantsSimpleCollision(SQorEntity* entity)
{
    Count(EQorHook::WantsSimpleCollision);
    return entity->WantsSimpleCollision();
}
bool NeedsCustomShape(SQorEntity* entity)
{
    Count(EQorHook::NeedsCustomShape);
    return entity->NeedsCustomShape();
}
bool HasShapingForces(SQorEntity* entity)
{
    Count(EQorHook::HasShapingForces);
    return entity->HasShapingForces();
}
bool IsLodCandidate(SQorEntity* entity)
{
    Count(EQorHook::IsLodCandidate);
    return entity->IsLodCandidate();
}
bool ComputeLodPriority(SQorEntity* entity)
{
    Count(EQorHook::ComputeLodPriority);
    return entity->ComputeLodPriority();
}
void SetFidelityTarget(SQorEntity* entity, f32 target, f32 seconds)
{
    Count(EQorHook::SetFidelityTarget);
    entity->SetFidelityTarget(target, seconds);
}
void RunScripts(SQorEntity* entity)
{
    Count(EQorHook::RunScripts);
    entity->RunScripts();
}
void UpdateEggFields(SQorEntity* entity)
{
    Count(EQorHook::UpdateEggFields);
    entity->FitEggFrames();
}
void CustomShapePrepare(SQorEntity* entity)
{
    Count(EQorHook::CustomShapePrepare);
    entity->PrepareCustomShape();
}
void CustomShapeApply(SQorEntity* entity)
{
    Count(EQorHook::CustomShapeApply);
    entity->ApplyCustomShape();
}
void CustomShapeApplyBlock(SQorEntity* const entities[], u32 count)
{
    // A replaced single-entity application takes each entity in turn, as the job would call it.
    const SQorEntityHooks& hooks = GetEntityHooks();
    // The job calls only the block entry, so this test is what lets a replacement of
    // customShapeApply alone still take effect. The replacement then has to do its own counting.
    if (hooks.customShapeApply != &CustomShapeApply)
    {
        for (u32 i = 0; i < count; ++i)
            hooks.customShapeApply(entities[i]);
        return;
    }
    // The block has no kind of its own. It counts once per entity, so a block of 5 adds 5 to
    // CustomShapeApply, just as 5 single calls would.
    for (u32 i = 0; i < count; ++i)
        Count(EQorHook::CustomShapeApply);
    QorApplyCustomShapes(entities, count);
}
void SimpleCollision(SQorEntity* entity, int flag)
{
    Count(EQorHook::SimpleCollision);
    // Any non-zero flag becomes the full weight 1.0, so 2 and -1 act like 1.
    entity->ApplySimpleCollision(flag != 0 ? 1.0f : 0.0f);
}
void PlaceAttachment(SQorEntity* entity, SQorEntity* parent, const CMatrix34& frame, f32 zoneStep)
{
    Count(EQorHook::PlaceAttachment);
    // A call without a parent is still counted but leaves the entity where it is.
    if (parent == nullptr)
        return;
    entity->PlaceAttachment(*parent, zoneStep);
    // The pose follows the parent's orientation frame, shown through the zone's frame.
    CVector4 rotation;
    QuatFromMatrix33(&rotation, parent->GetOrientationMatrix());
    QuatNormalize(&rotation);
    // The identity stays in use when the root handle gives no body or the body is in no zone; the
    // pose is then set without a zone turn.
    CVector4 zoneRotation = kQuatIdentity;
    if (const CPhBody* root = PhGetBody(entity->GetRootBodyHandle()))
        if (const CPhZone* zone = root->Zone())
            zoneRotation = zone->transform.transform.rotation;
    entity->SetAttachedPose(&rotation, frame, zoneRotation);
}
void UpdateSceneInstance(SQorEntity* entity)
{
    Count(EQorHook::UpdateSceneInstance);
    entity->UpdateSceneInstanceTransform();
}
// The entity's own release (errors it returns are reported here).
void ReleaseAssets(SQorEntity* entity, int collectErrors, int keepBodySet)
{
    Count(EQorHook::ReleaseAssets);
    ReportError(entity->ReleaseAssets(collectErrors != 0, keepBodySet != 0), kLogError);
}
void ReleaseScripts(SQorEntity* entity)
{
    Count(EQorHook::ReleaseScripts);
    entity->ReleaseScripts();
}
// The environment's own dynamic-instance slots.
void CreateInstancedAssets(SQorEnvironment* environment)
{
    Count(EQorHook::CreateInstancedAssets);
    environment->CreateInstancedAssets();
}
void ReleaseInstancedAssets(SQorEnvironment* environment)
{
    Count(EQorHook::ReleaseInstancedAssets);
    environment->ReleaseInstancedAssets();
}
// The environment's own archive list polls its pending loads.
void CompletePendingLoads(SQorEnvironment* environment)
{
    Count(EQorHook::CompletePendingLoads);
    environment->archives.CompletePendingLoads();
}
// The two fiber bodies only count their runs; neither touches its argument, so null is accepted
// here.
void LoadFiberRun(SQorEnvironment*) { Count(EQorHook::LoadFiberRun); }
void DeferredFiberRun(CQorCommon*) { Count(EQorHook::DeferredFiberRun); }
// The match stage's work runs on common environments only.
CQorCommon* AsCommon(SQorEnvironment* environment)
{
    // static_cast checks nothing at run time, so AsCommon() has to confirm the type first, and the
    // null test has to come before that call. For a null or other environment the hooks below
    // count the call and do nothing more.
    return environment != nullptr && environment->AsCommon() != nullptr ? static_cast<CQorCommon*>(environment)
                                                                        : nullptr;
}
void ApplyChargeCollision(CQorCommon* common, u64 recordIndex)
{
    Count(EQorHook::ApplyChargeCollision);
    // The index is checked against the present list, so with 3 records the indices 0 to 2 are
    // applied and 3 or ~0 is ignored.
    if (common != nullptr && recordIndex < common->chargeCollisions.Count())
        common->ApplyChargeCollision(common->chargeCollisions[recordIndex]);
}
void RunContactSpheres(SQorEnvironment* environment)
{
    Count(EQorHook::RunContactSpheres);
    if (CQorCommon* common = AsCommon(environment))
        common->RunContactSpheres();
}
void AutotargetTribProjectiles(SQorEnvironment* environment)
{
    Count(EQorHook::AutotargetTribProjectiles);
    if (CQorCommon* common = AsCommon(environment))
        common->AutotargetTribProjectiles();
}
void ApplyCarrySeparation(SQorEnvironment* environment)
{
    Count(EQorHook::ApplyCarrySeparation);
    if (CQorCommon* common = AsCommon(environment))
        common->ApplyCarrySeparation();
}
void UpdateAttachPairs(SQorEnvironment* environment)
{
    Count(EQorHook::UpdateAttachPairs);
    if (CQorCommon* common = AsCommon(environment))
        common->UpdateAttachPairs();
}
void PlaceCollectableSpheres(SQorEnvironment* environment, SQorEntity* entity)
{
    Count(EQorHook::PlaceCollectableSpheres);
    if (CQorCommon* common = AsCommon(environment))
        common->PlaceCollectableSpheres(entity);
}
void AddRiderInertiaHook(SQorEnvironment* environment, const CVector3& centre, f64* inertia)
{
    Count(EQorHook::AddRiderInertia);
    NZyrEngine::AddRiderInertia(environment, centre, inertia);
}
bool IsBlockPinned(SQorEntity* entity)
{
    Count(EQorHook::IsBlockPinned);
    // Setting blockPinned makes every entity report a pin without being asked. Leaving it false
    // hides nothing, since the entity's own answer then decides.
    return g_standIns.blockPinned || entity->IsBlockPinned();
}
void ReleaseBlockPin(SQorEntity* entity)
{
    Count(EQorHook::ReleaseBlockPin);
    // Only the entity's own contact is reset; a blockPinned answer set by a test stays in force.
    entity->ResetBlockContact();
}
u64 RecordCreation(EQorHook hook, const SQorEntityRequest& request)
{
    Count(hook);
    g_standIns.lastRequest = request;
    const char* name = request.name != nullptr ? request.name : "";
    u64 n = 0;
    // Stops at n = 63 at the latest, leaving the last of the 64 bytes for the terminator; a name
    // of 100 characters keeps its first 63. A null name is stored as an empty one.
    for (; n + 1 < sizeof(g_standIns.lastName) && name[n] != '\0'; ++n)
        g_standIns.lastName[n] = name[n];
    g_standIns.lastName[n] = '\0';
    // The copied request still points at the caller's string, which may not outlive the call, so
    // it is turned to the kept copy. Its data pointer stays the caller's.
    g_standIns.lastRequest.name = g_standIns.lastName;
    return g_standIns.createdId;
}
u64 CreateServerEntity(SQorEnvironment*, const SQorEntityRequest& request)
{
    return RecordCreation(EQorHook::CreateServerEntity, request);
}
u64 CreateLocalEntity(SQorEnvironment*, const SQorEntityRequest& request)
{
    return RecordCreation(EQorHook::CreateLocalEntity, request);
}
// A level (headless or with its level node) or a model, whose archive is first loaded into the asking environment
// and its ancestors.
void CreateFromRequest(SQorEntity* entity, const void* given)
{
    Count(EQorHook::CreateFromRequest);
    const auto* request = static_cast<const SQorEntityLoadRequest*>(given);
    const bool headless = (request->requestFlags & SQorEntityLoadRequest::kHeadless) != 0;
    // The level bit is tested first and its branch returns, so the archive load below is reached
    // for models only. Flags 3 build a headless level, 2 a level with its node, 1 a headless model
    // and 0 a full model.
    if ((request->requestFlags & SQorEntityLoadRequest::kLevel) != 0)
    {
        if (headless)
            entity->CreateLevelHeadless(request->id, request->assetSymbol, request->name, request->position,
                                        request->rotation);
        else
            ReportError(entity->CreateLevel(request->id, request->assetSymbol, request->name, request->position,
                                            request->rotation),
                        kLogError);
        return;
    }
    // Without an environment the load is skipped and the model is still created.
    if (request->environment != nullptr)
        request->environment->LoadArchiveForAsset(request->assetSymbol);
    if (headless)
        entity->CreateModelHeadless(request->id, request->assetSymbol, request->name, request->position,
                                    request->rotation);
    else
        entity->CreateModelByName(request->id, request->assetSymbol, request->name, request->position,
                                  request->rotation, false);
}

// Entries are matched to the members of SQorEntityHooks by position. Several neighbours share a
// signature, such as isLodCandidate and computeLodPriority, so swapping them would compile without
// complaint.
constexpr SQorEntityHooks kStandIns = {
    &FrameUpdate,         &PostUpdate,        &WantsSimpleCollision,      &NeedsCustomShape,
    &HasShapingForces,    &IsLodCandidate,    &ComputeLodPriority,        &SetFidelityTarget,
    &RunScripts,          &UpdateEggFields,   &CustomShapePrepare,        &CustomShapeApply,
    &CustomShapeApplyBlock,
    &SimpleCollision,     &PlaceAttachment,   &UpdateSceneInstance,       &ReleaseAssets,
    &ReleaseScripts,      &CreateInstancedAssets, &ReleaseInstancedAssets, &CompletePendingLoads,
    &LoadFiberRun,        &DeferredFiberRun,  &ApplyChargeCollision,      &RunContactSpheres,
    &AutotargetTribProjectiles, &ApplyCarrySeparation, &UpdateAttachPairs, &PlaceCollectableSpheres,
    &AddRiderInertiaHook, &IsBlockPinned,     &ReleaseBlockPin,   &CreateServerEntity,
    &CreateLocalEntity,   &CreateFromRequest,
};

// A writable copy, so that entries can be replaced while kStandIns keeps the defaults for
// ResetEntityHooks.
SQorEntityHooks g_hooks = kStandIns;
} // namespace

// Returns the live table, so an assignment to a member affects the next call through it. The
// members are plain pointers without a lock; install replacements while no worker is calling.
SQorEntityHooks& GetEntityHooks()
{
    return g_hooks;
}

void ResetEntityHooks()
{
    g_hooks = kStandIns;
    // Counters are cleared one at a time, so a call counted meanwhile on another thread may
    // survive. Reset between jobs to start from exact zeros.
    for (SCountShard& shard : g_counts)
        for (std::atomic<u64>& calls : shard.calls)
            calls.store(0, std::memory_order_relaxed);
    g_standIns.blockPinned = false;
    g_standIns.createdId = ~0ull;
    g_standIns.lastName[0] = '\0';
    g_standIns.lastRequest = {};
}

SQorEntityHookStandIns& GetEntityHookStandIns()
{
    return g_standIns;
}

// Adds up the kind's counter over the shards, so 3 calls on one thread and 2 on another give 5.
// The sum is exact only once the counting threads have finished and been waited for.
// EQorHook::Count is the array length, not a kind, and must not be passed.
u64 GetEntityHookCalls(EQorHook hook)
{
    u64 total = 0;
    for (const SCountShard& shard : g_counts)
        total += shard.calls[static_cast<u32>(hook)].load(std::memory_order_relaxed);
    return total;
}
} // namespace NZyrEngine
