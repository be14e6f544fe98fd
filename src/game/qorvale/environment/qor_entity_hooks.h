#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

#include <atomic>

namespace NZyrEngine
{
struct SQorEntity;
struct SQorEnvironment;
class CQorCommon;

// An entity to create by asset name: what the match server and the client's local creation take.
struct SQorEntityRequest
{
    const char* name;
    CSymbol64 symbol;
    const void* data;
    CVector3 position;
    CVector4 rotation;
    i32 options[4];
};

// The entity operations that the environment calls only through this one
// table (the entity's frame and post-physics updates, shaping steps, scripts,
// assets, fibers, contact spheres, platform work). The entity's own frame and
// post-physics updates, list tests, LOD priority, fidelity target, script
// running and release, asset release, pending archive loads, creation from
// a load request and the match's "preext" stage work (charge collisions,
// contact spheres, autotarget, carry separation, attach pairs, collectable
// spheres, rider inertia) are real; every call is counted (kinds below). The
// others are stand-ins until later parts of the game install theirs: each
// answers a neutral value that tests may set in GetEntityHookStandIns(). All
// may be called from the entity jobs' worker threads.
enum class EQorHook : u32
{
    FrameUpdate,
    PostUpdate,
    WantsSimpleCollision,
    NeedsCustomShape,
    HasShapingForces,
    IsLodCandidate,
    ComputeLodPriority,
    SetFidelityTarget,
    RunScripts,
    UpdateEggFields,
    CustomShapePrepare,
    CustomShapeApply,
    SimpleCollision,
    PlaceAttachment,
    UpdateSceneInstance,
    ReleaseAssets,
    ReleaseScripts,
    CreateInstancedAssets,
    ReleaseInstancedAssets,
    CompletePendingLoads,
    LoadFiberRun,
    DeferredFiberRun,
    ApplyChargeCollision,
    RunContactSpheres,
    AutotargetTribProjectiles,
    ApplyCarrySeparation,
    UpdateAttachPairs,
    PlaceCollectableSpheres,
    AddRiderInertia,
    IsBlockPinned,
    ReleaseBlockPin,
    CreateServerEntity,
    CreateLocalEntity,
    CreateFromRequest,
    Count,
};

struct SQorEntityHooks
{
    // Per-entity frame update with the frame time (s), the zone's world matrix and rotation.
    void (*frameUpdate)(SQorEntity* entity, f32 seconds, const CMatrix34& zoneMatrix, const CVector4& zoneRotation);
    // Per-entity post-physics update, same arguments.
    void (*postUpdate)(SQorEntity* entity, f32 seconds, const CMatrix34& zoneMatrix, const CVector4& zoneRotation);
    // The list tests of the entity update.
    bool (*wantsSimpleCollision)(SQorEntity* entity);
    bool (*needsCustomShape)(SQorEntity* entity);
    bool (*hasShapingForces)(SQorEntity* entity);
    bool (*isLodCandidate)(SQorEntity* entity);
    // Writes the entity's LOD priority (larger is nearer the viewers); false when the entity stays out of the
    // LOD window (its fidelity then drops to 0 at once).
    bool (*computeLodPriority)(SQorEntity* entity);
    // Sets the simulation fidelity the entity moves toward (0..1) over seconds.
    void (*setFidelityTarget)(SQorEntity* entity, f32 target, f32 seconds);
    void (*runScripts)(SQorEntity* entity);
    void (*updateEggFields)(SQorEntity* entity);
    // Custom-shape preparation and application, simple collision (flag), attachment placement with the parent.
    void (*customShapePrepare)(SQorEntity* entity);
    void (*customShapeApply)(SQorEntity* entity);
    // customShapeApply for count entities whose preparation has run; the job calls this one.
    void (*customShapeApplyBlock)(SQorEntity* const entities[], u32 count);
    void (*simpleCollision)(SQorEntity* entity, int flag);
    void (*placeAttachment)(SQorEntity* entity, SQorEntity* parent, const CMatrix34& zoneMatrix, f32 zoneStep);
    void (*updateSceneInstance)(SQorEntity* entity);
    // Releases the entity's assets (flags a, b); its scripts.
    void (*releaseAssets)(SQorEntity* entity, int a, int b);
    void (*releaseScripts)(SQorEntity* entity);
    // Instanced assets of an environment; pending archive loads.
    void (*createInstancedAssets)(SQorEnvironment* environment);
    void (*releaseInstancedAssets)(SQorEnvironment* environment);
    void (*completePendingLoads)(SQorEnvironment* environment);
    // Bodies of the two environment fibers.
    void (*loadFiberRun)(SQorEnvironment* environment);
    void (*deferredFiberRun)(CQorCommon* common);
    // The match's custom-shape stage work.
    void (*applyChargeCollision)(CQorCommon* common, u64 recordIndex);
    void (*runContactSpheres)(SQorEnvironment* environment);
    void (*autotargetTribProjectiles)(SQorEnvironment* environment);
    void (*applyCarrySeparation)(SQorEnvironment* environment);
    void (*updateAttachPairs)(SQorEnvironment* environment);
    void (*placeCollectableSpheres)(SQorEnvironment* environment, SQorEntity* entity);
    // Adds the riders' inertia about centre (3x3, row-major) to inertia.
    void (*addRiderInertia)(SQorEnvironment* environment, const CVector3& centre, f64* inertia);
    // True while the entity's block animation holds its pin; lets the pin go.
    bool (*isBlockPinned)(SQorEntity* entity);
    void (*releaseBlockPin)(SQorEntity* entity);
    // Creates an entity through the match server (which also announces it to the clients), or as a client's
    // local entity; the new id, -1 on failure.
    u64 (*createServerEntity)(SQorEnvironment* environment, const SQorEntityRequest& request);
    u64 (*createLocalEntity)(SQorEnvironment* environment, const SQorEntityRequest& request);
    // Builds entity from its level or model asset as the load fiber's request asks (request flags: bit 0
    // headless, bit 1 level); may yield. The request is an SQorEntityLoadRequest.
    void (*createFromRequest)(SQorEntity* entity, const void* request);
};

// Answers of the stand-ins; their call counts are kept per thread group (GetEntityHookCalls sums them), so
// that entity jobs on many workers do not all write one cache line.
struct SQorEntityHookStandIns
{
    bool blockPinned = false;
    // The id the two creation stand-ins answer, and what they were asked last (name cut to 63 characters).
    u64 createdId = ~0ull;
    char lastName[64] = {};
    SQorEntityRequest lastRequest = {};
};

// The table in use.
SQorEntityHooks& GetEntityHooks();
// Puts every stand-in back in the table and clears their counts and answers.
void ResetEntityHooks();
// The stand-ins' answers and counts.
SQorEntityHookStandIns& GetEntityHookStandIns();
// Calls counted for a hook kind.
u64 GetEntityHookCalls(EQorHook hook);
} // namespace NZyrEngine
