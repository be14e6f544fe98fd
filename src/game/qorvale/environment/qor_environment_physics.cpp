// The environment's physics step, its solver-stage subscriptions and the jobs those stages run.
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_rest_lanes.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/watchdog.h"
#include "physics/event_records.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include <thread>

namespace NZyrEngine
{
namespace
{
// The least work, in nanoseconds, for which the CustomShape job takes one more thread.
constexpr u64 kCustomShapeShareNs = 4000;

CSymbol64 StageKey(const char* format, const char* stage, u32 zone)
{
    char path[128];
    if (stage != nullptr)
        FormatString128(path, format, stage, zone);
    else
        FormatString128(path, format, zone);
    return CSymbol64(CSymbol64::HashString(path));
}

// The subscribers answer 0 so that they stay subscribed.
int OnCustomShapeStage(void** context, const void* payload)
{
    static_cast<SQorEnvironment*>(*context)->RunCustomShapeJob(payload);
    return 0;
}
int OnSimpleCollisionStage(void** context, const void* payload)
{
    static_cast<SQorEnvironment*>(*context)->RunSimpleCollisionJob(payload);
    return 0;
}
int OnExternalSolverStage(void** context, const void*)
{
    static_cast<SQorEnvironment*>(*context)->RunPhysMidSync();
    return 0;
}
void MarkStageBodiesOf(void* context, u8* marks, u32 count)
{
    static_cast<SQorEnvironment*>(context)->MarkStageBodies(marks, count);
}

void Subscribe(CPhWorld* world, CSymbol64 type, CSymbol64 key, SQorEnvironment* environment,
               int (*callback)(void**, const void*), i64* id)
{
    const SPhEventCallable callable = {environment, callback};
    if (const ErrCode code = SubscribePhysicsEvent(world, type, key, callable, id); code != kOk)
    {
        ReportError(code, kLogError);
        *id = -1;
    }
}

void Unsubscribe(CPhWorld* world, CSymbol64 type, i64* id)
{
    if (*id == -1)
        return;
    if (world != nullptr)
        ReportError(UnsubscribePhysicsEvent(world, type, *id), kLogError);
    *id = -1;
}
} // namespace

void SQorEnvironment::SubscribeSolverStages()
{
    CPhWorld* world = GetCurrentPhWorld();
    CPhZone* zone = GetZone();
    if (world == nullptr || zone == nullptr)
        return;
    ErrCode made = kOk;
    if (GetOrCreateEventDatabase<SPhCustomConstraintEventRecord>(world, &made) == nullptr ||
        GetOrCreateEventDatabase<SPhExternalSolverEventRecord>(world, &made) == nullptr)
    {
        ReportError(made, kLogError);
        return;
    }
    const u32 id = zone->self.index;
    Subscribe(world, SPhCustomConstraintEventRecord::kTypeSymbol, StageKey("solver|custom|%s|%u", "preext", id), this,
              &OnCustomShapeStage, &customShapeSubscription);
    Subscribe(world, SPhCustomConstraintEventRecord::kTypeSymbol, StageKey("solver|custom|%s|%u", "precol", id), this,
              &OnSimpleCollisionStage, &simpleCollisionSubscription);
    Subscribe(world, SPhExternalSolverEventRecord::kTypeSymbol, StageKey("solver|external|%u", nullptr, id), this,
              &OnExternalSolverStage, &externalSolverSubscription);
    // The two hook stages declare the bodies their jobs reach, so the zone may fuse the passes of the others.
    zone->hookReach.subscriptions = (customShapeSubscription != -1 ? 1u : 0u) + (simpleCollisionSubscription != -1 ? 1u : 0u);
    zone->hookReach.context = this;
    zone->hookReach.markBodies = &MarkStageBodiesOf;
}

void SQorEnvironment::MarkStageBodies(u8* marks, u32 count)
{
    const auto markEntity = [marks, count](const SQorEntity* entity)
    {
        for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
            if (const CPhBody* body = it.Body(); body != nullptr && body->self.index < count)
                marks[body->self.index] = 1;
    };
    for (const CArray<u64>* ids : {&customShapeIds, &simpleCollisionIds})
        for (u64 id : *ids)
        {
            const SQorEntity* entity = FindEntity(id);
            if (entity == nullptr)
                continue;
            markEntity(entity);
            if (entity->attachParent != ~0ull)
                if (const SQorEntity* parent = FindEntity(entity->attachParent))
                    markEntity(parent);
        }
}

void SQorEnvironment::UnsubscribeSolverStages()
{
    CPhWorld* world = GetCurrentPhWorld();
    if (CPhZone* zone = GetZone(); zone != nullptr && zone->hookReach.context == this)
        zone->hookReach = {};
    Unsubscribe(world, SPhExternalSolverEventRecord::kTypeSymbol, &externalSolverSubscription);
    Unsubscribe(world, SPhCustomConstraintEventRecord::kTypeSymbol, &simpleCollisionSubscription);
    Unsubscribe(world, SPhCustomConstraintEventRecord::kTypeSymbol, &customShapeSubscription);
}

void SQorEnvironment::AdvancePhysics(f32 seconds)
{
    if (parent != nullptr)
        return;
    SQorWatchdogStage stage("SQorEnvironment::AdvancePhysics");
    CPhZone* zone = GetZone();
    CPhWorld* world = GetCurrentPhWorld();
    if (zone == nullptr || world == nullptr)
        return;
    const u32 slot = zone->self.index;
    zone->zoneFlags |= kQorZoneStep;
    world->Step(static_cast<u64>(seconds * 1000000.0f));
    // The step may have moved the zone table.
    if ((zone = world->GetZoneAt(slot)) != nullptr)
        zone->zoneFlags &= ~kQorZoneStep;
}

void SQorEnvironment::RunCustomShapeJob(const void*)
{
    SQorEnvironment* self = this;
    const u32 count = static_cast<u32>(customShapeIds.Count());
    // A thread is worth adding only for a share of at least kCustomShapeShareNs of work: a job's dispatch, the
    // worker's late start and the caller's final wait cost a few microseconds. The work is judged from the
    // entities' recent cost on the calling thread, timed whenever a worker could take part; an untimed job runs on
    // the calling thread. Each entity is shaped on its own, so the split never changes a result.
    CTaskScheduler* scheduler = NPhDispatchDetail::UsableScheduler(GetTaskScheduler());
    const u32 workers = scheduler != nullptr ? scheduler->GetWorkerCount() : 0;
    const u64 shares = customShapeEntityNs * count / kCustomShapeShareNs;
    u32 participants = shares < workers ? static_cast<u32>(shares) : workers;
    participants = participants > 1 ? participants : 1;
    // The items are blocks of kQorShapeBlock entities, prepared one by one and applied together (their fits, then
    // their eigen solves side by side, then the rest).
    const u32 blocks = (count + kQorShapeBlock - 1) / kQorShapeBlock;
    SQorCallerShare share;
    // Whether the calling thread ran the last block, the one block that may be short: written once, by the thread
    // that runs it, and read after the loop's wait.
    const std::thread::id caller = std::this_thread::get_id();
    // The job writes particles alone, so the rest shapes hold still through it: every block on every thread opens
    // the job's one held-rest scope, and a thread compares each kept lane form with its rest once per job. (Held
    // with the flag in one record the closure reaches by one reference, which keeps it within a job's room.)
    struct SJobState
    {
        u64 heldRest;
        bool lastOnCaller;
    } job = {QorNewHeldRestStamp(), false};
    bool& lastOnCaller = job.lastOnCaller;
    QorParallelForHomeRanges(
        scheduler,
        [self, count, blocks, caller, &job](u32 b)
        {
            const CQorHeldRestScope held(job.heldRest);
            if (b + 1 == blocks && std::this_thread::get_id() == caller)
                job.lastOnCaller = true;
            SQorEntity* block[kQorShapeBlock];
            u32 n = 0;
            const u32 end = (b + 1) * kQorShapeBlock < count ? (b + 1) * kQorShapeBlock : count;
            const SQorEntityHooks& hooks = GetEntityHooks();
            for (u32 i = b * kQorShapeBlock; i < end; ++i)
            {
                SQorEntity* entity = self->FindEntity(self->customShapeIds[i]);
                if (entity == nullptr)
                    continue;
                if (self->IsInChargeCollision(entity->id) == 0)
                    hooks.customShapePrepare(entity);
                block[n++] = entity;
            }
            if (n != 0)
                hooks.customShapeApplyBlock(block, n);
        },
        blocks, participants, "CustomShape", workers > 1 ? &share : nullptr);
    // A running mean over about four passes of the cost per entity (every block is full but the last).
    const u64 entities = u64(share.items) * kQorShapeBlock - (lastOnCaller ? u64(blocks) * kQorShapeBlock - count : 0);
    if (share.items != 0 && entities != 0)
    {
        const u64 cost = share.nanoseconds / entities;
        customShapeEntityNs = customShapeEntityNs == 0 ? cost : (3 * customShapeEntityNs + cost) / 4;
    }
}

void SQorEnvironment::RunSimpleCollisionJob(const void*)
{
    SQorEnvironment* self = this;
    QorParallelFor(
        GetTaskScheduler(),
        [self](u32 i)
        {
            if (SQorEntity* entity = self->FindEntity(self->simpleCollisionIds[i]))
                GetEntityHooks().simpleCollision(entity, 1);
        },
        static_cast<u32>(simpleCollisionIds.Count()), 1, "SimpleCollision");
}

void SQorEnvironment::RunPhysMidSync()
{
    SQorEnvironment* self = this;
    CTaskScheduler* scheduler = GetTaskScheduler();
    std::atomic<u64> sync{0};
    std::atomic<i32> sphereNext{0};
    std::atomic<i32> attachNext{0};
    const u32 spheres = static_cast<u32>(sphereCollisionIds.Count());
    const u32 attachments = static_cast<u32>(attachmentIds.Count());
    auto sphereBody = [self](u32 i)
    {
        if (SQorEntity* entity = self->FindEntity(self->sphereCollisionIds[i]))
            GetEntityHooks().simpleCollision(entity, 1);
    };
    CMatrix34 zoneMatrix = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    f32 zoneStep = 0.0f;
    if (const CPhZone* zone = GetZone())
    {
        const CTransformRTS& t = zone->transform.transform;
        Matrix34FromTransformRTS(&zoneMatrix, t);
        zoneStep = zone->dt;
    }
    const CMatrix34* matrix = &zoneMatrix;
    auto attachBody = [self, matrix, zoneStep](u32 i)
    {
        SQorEntity* entity = self->FindEntity(self->attachmentIds[i]);
        if (entity == nullptr || (entity->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)))
            return;
        SQorEntity* parentEntity = self->FindEntity(entity->attachParent);
        if (parentEntity == nullptr ||
            (parentEntity->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)))
            return;
        GetEntityHooks().placeAttachment(entity, parentEntity, *matrix, zoneStep);
    };
    QorSpawnJobs(scheduler, sphereBody, &sync, &sphereNext, spheres, 16, "SimpleSphereColl");
    QorSpawnJobs(scheduler, attachBody, &sync, &attachNext, attachments, 4, "PlaceAttachments");
    NPhDispatchDetail::WaitForJobs(NPhDispatchDetail::UsableScheduler(scheduler), &sync, "PhysMidSync");
    // Whatever no job took (all of it without workers or when no job could be spawned) is done here.
    ParallelForBody(sphereBody, SParallelForState{&sphereNext, 16, static_cast<i32>(spheres)});
    ParallelForBody(attachBody, SParallelForState{&attachNext, 4, static_cast<i32>(attachments)});
}
} // namespace NZyrEngine
