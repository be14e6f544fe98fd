// The per-frame entity passes: the parallel update, its work lists, the LOD window and the post-physics pass.
#include "archive/archive.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_hud_context.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/qorvale.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "resource/resource_context.h"

#include <cmath>
#include <cstdint>

namespace NZyrEngine
{
namespace
{
// Bit of a body's first flag word that asks for a wake.
constexpr u32 kBodyWakeRequest = 0x40000;
constexpr u32 kBodyStatic = 0x4;

// The zone's world matrix and rotation (identity without a zone).
void ZoneFrame(const CPhZone* zone, CMatrix34* matrix, CVector4* rotation)
{
    *matrix = CMatrix34{{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    *rotation = kQuatIdentity;
    if (zone == nullptr)
        return;
    Matrix34FromTransformRTS(matrix, zone->transform.transform);
    *rotation = zone->transform.transform.rotation;
}

bool Skipped(const SQorEntity* entity)
{
    return (entity->flags & (SQorEntity::kFlagBeingCreated | SQorEntity::kFlagBeingReleased)) != 0;
}

// Which of the two entity passes reads ahead.
enum class EPass
{
    Frame,
    Post,
};

// Starts reading every cache line from first up to the end of last.
template <class A, class B> void FetchRange(const A* first, const B* last)
{
    const auto* end = reinterpret_cast<const char*>(last + 1);
    for (auto line = reinterpret_cast<std::uintptr_t>(first) & ~std::uintptr_t{63};
         line < reinterpret_cast<std::uintptr_t>(end); line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CPhBody, collisionCategory) < offsetof(CPhBody, collisionMask));
static_assert(offsetof(CPhBody, contactSums) < offsetof(CPhBody, linearVelocity) &&
              offsetof(CPhBody, linearVelocity) < offsetof(CPhBody, positions));
#pragma GCC diagnostic pop

// The record slot that handle names in its zone's body pool, live or not, without reading the record (null when
// the zone or the slot does not exist): an address to read ahead, never one to use.
const CPhBody* BodySlotOf(const SPhItemHandle& handle)
{
    if (handle.index == kPhNoIndex)
        return nullptr;
    CPhWorld* world = GetCurrentPhWorld();
    const CPhZone* zone = world != nullptr ? world->GetZoneAt(handle.zone) : nullptr;
    return zone != nullptr && handle.index < zone->bodies.GetUsedCount() ? zone->bodies.At(handle.index) : nullptr;
}

// Starts reading, for pass at slot of table, what that pass reads of the entities after it, in stages so that
// every pointer followed was itself fetched a few entities earlier: the pass's part of the entity's node sixteen
// slots on, its body set eight on, the lines of its root body's record the pass reads four on, and that body's
// particle positions and the set's body list two on. A table of thousands of entities outgrows the caches and the
// records it points to lie apart, so nothing else fetches them early.
void FetchAhead(CQorEntityTable& table, u32 slot, EPass pass)
{
    const u32 count = table.SlotCount();
    const auto at = [&](u32 ahead) -> const SQorEntity*
    { return slot + ahead < count ? table.LiveValueAt(slot + ahead) : nullptr; };
    const auto root = [](const SQorEntity* entity) -> const CPhBody*
    { return entity != nullptr && entity->bodySet != nullptr ? BodySlotOf(entity->bodySet->rootBody) : nullptr; };
    if (slot + 16 < count)
    {
        // The node is not read here (whether it holds an entity is not known yet): only the lines where its
        // entity's fields would lie are asked for.
        const auto* node = table.NodeAt(static_cast<u16>(slot + 16));
        const auto* entity = reinterpret_cast<const SQorEntity*>(node->storage);
        if (pass == EPass::Frame)
            FetchRange(node, &entity->deformation);
        else
        {
            FetchRange(node, &entity->children);
            FetchRange(&entity->shockwave, &entity->forward);
        }
    }
    if (const SQorEntity* entity = at(8); entity != nullptr && entity->bodySet != nullptr)
    {
        __builtin_prefetch(&entity->bodySet->rootBody);
        __builtin_prefetch(&entity->bodySet->bodies);
    }
    if (const CPhBody* body = root(at(4)))
    {
        __builtin_prefetch(&body->self);
        __builtin_prefetch(&body->params.stateFlags);
        if (pass == EPass::Frame)
            __builtin_prefetch(&body->sleepStamp);
        else
        {
            __builtin_prefetch(&body->params.kinematicDescriptor);
            // Each range runs forward in the record (checked above), else it would read nothing ahead.
            FetchRange(&body->collisionCategory, &body->collisionMask);
            FetchRange(&body->contactSums[0], &body->positions);
            __builtin_prefetch(&body->centre);
        }
    }
    if (const SQorEntity* entity = at(2); entity != nullptr && entity->bodySet != nullptr)
    {
        if (pass == EPass::Frame)
            __builtin_prefetch(entity->bodySet->bodies.Data());
        else if (const CPhBody* body = PhGetBody(entity->bodySet->rootBody))
            __builtin_prefetch(body->positions.Data());
    }
}
} // namespace

void SQorEnvironment::UpdateEntities(f32 seconds)
{
    customShapeIds.Clear();
    attachmentIds.Clear();
    simpleCollisionIds.Clear();
    sphereCollisionIds.Clear();
    sceneGlobIds.Clear();

    for (u64 i = levelIds.Count(); i-- > 0;)
        if (FindEntity(levelIds[i]) == nullptr)
            levelIds.RemoveSwap(i);

    GetEntityHooks().completePendingLoads(this);

    // Wake at most two queued bodies, smallest key first; a stale handle counts but wakes nothing.
    for (u32 woken = 0; woken < 2 && bodyWakeQueue.Count() > 1; ++woken)
    {
        const SBodyWake top = bodyWakeQueue[1];
        bodyWakeQueue[1] = bodyWakeQueue.Last();
        bodyWakeQueue.RemoveAt(bodyWakeQueue.Count() - 1);
        const u64 n = bodyWakeQueue.Count();
        for (u64 i = 1;;)
        {
            u64 child = i * 2;
            if (child >= n)
                break;
            if (child + 1 < n && bodyWakeQueue[child + 1].key < bodyWakeQueue[child].key)
                ++child;
            if (bodyWakeQueue[i].key < bodyWakeQueue[child].key)
                break;
            const SBodyWake t = bodyWakeQueue[i];
            bodyWakeQueue[i] = bodyWakeQueue[child];
            bodyWakeQueue[child] = t;
            i = child;
        }
        if (CPhBody* body = PhGetBody(top.body))
            body->params.stateFlags |= kBodyWakeRequest;
    }

    CQorEntityTable& table = GetRootEntityTable();
    const u32 live = table.UsedCount();
    for (SQorIdList& list : updateLists)
        if (!list.Prepare(live))
            return;
    SQorIdList& eggFields = updateLists[0];
    SQorIdList& lodCandidates = updateLists[1];
    SQorIdList& scripted = updateLists[2];
    SQorIdList& expired = updateLists[3];

    CMatrix34 zoneMatrix;
    CVector4 zoneRotation;
    ZoneFrame(GetZone(), &zoneMatrix, &zoneRotation);
    const CAssetContext caller;
    const SQorUpdateJob job = {this, caller.GetArchive(), &table, updateLists, &zoneMatrix, &zoneRotation, seconds};
    const SQorUpdateJob* data = &job;
    QorParallelFor(
        GetTaskScheduler(), [data](u32 slot) { UpdateEntitySlot(*data, slot); }, table.SlotCount(), 8,
        "UpdateEntities");

    SQorEnvironment* view = GetViewEnvironment();
    for (u32 i = 0; i < expired.Count(); ++i)
        view->RemoveEntity(expired.ids[i]);
    for (u32 i = 0; i < scripted.Count(); ++i)
        if (SQorEntity* entity = entities.Find(scripted.ids[i]))
            GetEntityHooks().runScripts(entity);
    ApplyLodWindow(lodCandidates.ids.Data(), lodCandidates.Count(), seconds);
    for (u32 i = 0; i < eggFields.Count(); ++i)
    {
        SQorEntity* entity = entities.Find(eggFields.ids[i]);
        if (entity == nullptr || !entity->EggFieldsActive())
            continue;
        GetEntityHooks().updateEggFields(entity);
        const u64 id = entity->id;
        u64 at = 0;
        while (at < customShapeIds.Count() && customShapeIds[at] < id)
            ++at;
        if (at == customShapeIds.Count() || customShapeIds[at] != id)
            customShapeIds.InsertAt(at, id);
    }
}

bool SQorIdList::Prepare(u32 n)
{
    count.store(0, std::memory_order_relaxed);
    if (ids.Count() >= n)
        return true;
    ids.Clear();
    return ids.Reserve(n) && ids.AppendCopies(nullptr, n);
}

void SQorEnvironment::UpdateEntitySlot(const SQorUpdateJob& job, u32 slot)
{
    FetchAhead(*job.table, slot, EPass::Frame);
    SQorEntity* entity = job.table->LiveValueAt(slot);
    if (entity == nullptr || Skipped(entity))
        return;
    SQorEnvironment* environment = job.environment;
    if ((entity->flags & SQorEntity::kFlagCondemned) != 0 && !(entity->removeCountdown != 0.0f))
    {
        job.lists[3].Push(entity->id);
        return;
    }
    const CArchiveSelect archive(job.archive);
    const CDefaultResourceTableSelect table;
    const SQorEntityHooks& hooks = GetEntityHooks();
    hooks.frameUpdate(entity, job.seconds, *job.zoneMatrix, *job.zoneRotation);
    const CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    const SQorEnvironment* view = environment->GetViewEnvironment();
    if ((view->flags & kQorEnvSimpleCollisionLod) != 0 && hooks.wantsSimpleCollision(entity))
    {
        const bool awake = root != nullptr && (root->params.stateFlags & kBodyStatic) == 0 && !root->IsAsleep();
        if (awake || (environment->flags & kQorEnvStandAlone) != 0)
            environment->AddSimpleCollisionId(entity->id, root != nullptr && root->IsKinematicWithRadius());
    }
    if (hooks.needsCustomShape(entity) || hooks.hasShapingForces(entity) || entity->HasTwoBodies())
        environment->AddCustomShapeId(entity->id);
    if ((entity->flags & SQorEntity::kFlagAttachedInWorld) == 0 && entity->attachParent != ~0ull)
        environment->AddAttachmentId(entity->id);
    if ((entity->flags & SQorEntity::kFlagSceneGlob) != 0)
        environment->AddSceneGlobId(entity->id);
    if (entity->HasEggFields())
        job.lists[0].Push(entity->id);
    if (hooks.isLodCandidate(entity))
        job.lists[1].Push(entity->id);
    if (!entity->scripts.IsEmpty())
        job.lists[2].Push(entity->id);
}

void SQorEnvironment::ApplyLodWindow(const u64* ids, u32 count, f32 seconds)
{
    if (count == 0)
        return;
    const SQorEntityHooks& hooks = GetEntityHooks();
    auto real = [this](const char* path) { return commonConfig.GetCachedFloat(CJson::PathSymbol(path), 0.0f); };
    const f32 f = std::pow(CQorvale::GetSimulationFidelity(), real("lod|win|fidpow"));
    const f32 full = real("lod|win|full[0]") * (1.0f - f) + real("lod|win|full[1]") * f;
    const f32 partial = real("lod|win|partial[0]") * (1.0f - f) + real("lod|win|partial[1]") * f;
    const f32 e = full + partial;
    const u32 viewers = GetViewEnvironment()->flags & kQorEnvViewCountMask;
    if (!(e >= static_cast<f32>(viewers)))
    {
        for (u32 i = 0; i < count; ++i)
            if (SQorEntity* entity = FindEntity(ids[i]))
                hooks.setFidelityTarget(entity, 0.0f, seconds);
        return;
    }
    // A 1-based max-heap of the candidates by LOD priority.
    lodHeap.Clear();
    lodHeap.Add(static_cast<SQorEntity*>(nullptr));
    for (u32 i = 0; i < count; ++i)
    {
        SQorEntity* entity = FindEntity(ids[i]);
        if (entity == nullptr)
            continue;
        // An entity left out of the window (fidelity 0 at once) is not pushed.
        if (!hooks.computeLodPriority(entity))
            continue;
        lodHeap.Add(entity);
        for (u64 k = lodHeap.Count() - 1; k > 1 && lodHeap[k / 2]->lodPriority < lodHeap[k]->lodPriority; k /= 2)
        {
            SQorEntity* t = lodHeap[k];
            lodHeap[k] = lodHeap[k / 2];
            lodHeap[k / 2] = t;
        }
    }
    f32 position = static_cast<f32>(viewers) * 0.5f;
    while (lodHeap.Count() > 1)
    {
        const f32 target = position < full ? 1.0f : (position < e ? (e - position) / partial : 0.0f);
        const u32 batch = GetViewEnvironment()->flags & kQorEnvViewCountMask;
        for (u32 b = 0; b < (batch == 0 ? 1 : batch) && lodHeap.Count() > 1; ++b)
        {
            SQorEntity* top = lodHeap[1];
            lodHeap[1] = lodHeap.Last();
            lodHeap.RemoveAt(lodHeap.Count() - 1);
            const u64 n = lodHeap.Count();
            for (u64 i = 1;;)
            {
                u64 child = i * 2;
                if (child >= n)
                    break;
                if (child + 1 < n && lodHeap[child + 1]->lodPriority > lodHeap[child]->lodPriority)
                    ++child;
                if (lodHeap[i]->lodPriority > lodHeap[child]->lodPriority)
                    break;
                SQorEntity* t = lodHeap[i];
                lodHeap[i] = lodHeap[child];
                lodHeap[child] = t;
                i = child;
            }
            hooks.setFidelityTarget(top, IsInChargeCollision(top->id) != 0 ? 1.0f : target, seconds);
        }
        position += static_cast<f32>(viewers);
    }
}

void SQorEnvironment::UpdateEntitiesPost(f32 seconds)
{
    if (hudContext != nullptr)
        hudContext->frameTime = seconds;
    RunSceneGlobPass(seconds);
    RefreshSmartTagView();
}

void SQorEnvironment::RunSceneGlobPass(f32 seconds)
{
    const CPhZone* zone = GetZone();
    if (zone == nullptr)
        return;
    CMatrix34 zoneMatrix;
    CVector4 zoneRotation;
    ZoneFrame(zone, &zoneMatrix, &zoneRotation);
    const CAssetContext caller;
    const SQorUpdateJob job = {this, caller.GetArchive(), &GetRootEntityTable(), nullptr, &zoneMatrix, &zoneRotation,
                               seconds};
    const SQorUpdateJob* data = &job;
    QorParallelFor(
        GetTaskScheduler(),
        [data](u32 slot)
        {
            FetchAhead(*data->table, slot, EPass::Post);
            SQorEntity* entity = data->table->LiveValueAt(slot);
            if (entity == nullptr || Skipped(entity))
                return;
            const CArchiveSelect archive(data->archive);
            const CDefaultResourceTableSelect table;
            GetEntityHooks().postUpdate(entity, data->seconds, *data->zoneMatrix, *data->zoneRotation);
        },
        job.table->SlotCount(), 8, "UpdateEntitiesPost");
}
} // namespace NZyrEngine
