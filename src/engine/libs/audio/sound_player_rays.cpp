// Acoustic ray queries: two ring queues of requests (priority and normal) processed at the end of the player's
// update; a surface probe gives its emitter the acoustic switch of the nearest surface hit, an occlusion test
// blocks the emitter when the straight path between two points is blocked both ways. Rays are cast against every
// registered level in the level's own space through the installed level source.
#include "audio/sound.h"
#include "audio/sound_level_source.h"
#include "audio/sound_player.h"
#include "nodes/level_node.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// The largest finite float, so the first usable probe hit with a smaller distance becomes the
// nearest so far.
constexpr f32 kFarthest = 3.4028235e38f;
} // namespace

bool CSoundPlayer::QueueRayRequest(SRayQueue* queue, const SRayRequest& request)
{
    // A missing or full buffer refuses the request, so the caller must handle false. A zero
    // capacity also stops here, which keeps the modulo below from dividing by zero.
    if (queue->buffer == nullptr || queue->count >= queue->capacity)
        return false;
    // The next free slot follows the queued ones and wraps round: with capacity 8, oldest 6 and
    // count 3 it is slot 1.
    const u64 at = (queue->oldest + queue->count) % queue->capacity;
    queue->buffer[at] = request;
    ++queue->count;
    return true;
}

// Keeps the nearest hit over the levels that is strictly closer than maxDistance. On a miss hit is
// reset, while hitLevelHandle and hitLevel keep what the caller put there.
bool CSoundPlayer::CastRay(const SAcousticRay& ray, SAcousticHit* hit, SPresenceHandle* hitLevelHandle,
                           CLevel** hitLevel, f32 maxDistance)
{
    ISoundLevelSource* source = GetSoundLevelSource();
    SAcousticHit local = SAcousticHit::Fresh();
    f32 best = maxDistance;
    for (SLevelRecord& record : m_levels)
    {
        // The handle is resolved again for each ray and the cached pointer refreshed, so a level
        // whose handle gives null is skipped.
        record.level = static_cast<CLevel*>(ResolvePresenceHandle(record.handle));
        if (record.level == nullptr || source == nullptr)
            continue;
        CTransform inverse = CNode3D::GetWorldTransform(record.level);
        inverse.Invert();
        SAcousticRay levelRay;
        CTransform::TransformPoint(&levelRay.origin, ray.origin, inverse);
        // A direction takes the inverse rotation alone; the translation would bend it.
        QuatRotateVector(&levelRay.direction, ray.direction, inverse.rotation);
        if (source->CastRay(record.level, levelRay, &local) && local.distance < best)
        {
            *hit = local;
            *hitLevelHandle = record.handle;
            *hitLevel = record.level;
            best = local.distance;
        }
    }
    // An accepted hit is what lowers best, so best also tells whether anything was hit.
    if (best < maxDistance)
        return true;
    hit->Reset();
    return false;
}

// The caller has already checked emitterRef and its emitter. The rays cast are added to *rays,
// which ProcessRayQueue holds against its budget.
void CSoundPlayer::ProcessRayRequest(SRayRequest* request, u64* rays)
{
    CSoundEmitter* emitter = request->emitterRef->emitter;
    ISoundLevelSource* source = GetSoundLevelSource();
    if (request->kind == SRayRequest::kKindSurfaceProbe)
    {
        f32 best = kFarthest;
        const u64 count = request->rayCount < SRayRequest::kMaxRays ? request->rayCount : SRayRequest::kMaxRays;
        for (u64 i = 0; i < count; ++i)
        {
            SAcousticHit hit = SAcousticHit::Fresh();
            SPresenceHandle levelHandle;
            CLevel* level = nullptr;
            const bool hitSomething = CastRay(request->rays[i], &hit, &levelHandle, &level, request->maxDistance);
            ++*rays;
            if (!hitSomething || !hit.IsValid() || ResolvePresenceHandle(levelHandle) == nullptr || source == nullptr)
                continue;
            const i32 material = source->FindHitMaterial(level, hit);
            // A surface without a material cannot hide a farther one that has it. Hits at 9, 4 and
            // 6 keep the first, then the second, and drop the third.
            if (material < 0 || !(hit.distance < best))
                continue;
            request->nearestHit = hit;
            request->hitLevelHandle = levelHandle;
            request->hitLevel = level;
            request->hitRay = i;
            best = hit.distance;
            const u32 selector = request->propertySelector <= 3 ? request->propertySelector : 0;
            u32 group = 0;
            u32 state = 0;
            if (source->GetAcousticProperty(level, material, selector, &group, &state) && group != 0 && state != 0)
                emitter->SetSwitch(group, state);
        }
    }
    else if (request->kind == SRayRequest::kKindOcclusion)
    {
        // The distance between the two origins limits both rays, so surfaces beyond the far point
        // do not count.
        const f32 distance = Length(request->rays[1].origin - request->rays[0].origin);
        f32 occlusion = 0.0f;
        SAcousticHit hit = SAcousticHit::Fresh();
        SPresenceHandle levelHandle;
        CLevel* level = nullptr;
        // The return ray is cast only after the first was blocked: a clear path costs one ray, a
        // blocked one two.
        if (CastRay(request->rays[0], &hit, &levelHandle, &level, distance))
        {
            ++*rays;
            if (CastRay(request->rays[1], &hit, &levelHandle, &level, distance))
                occlusion = 1.0f;
        }
        // Also sent when the path is clear, so that an earlier occlusion is lifted.
        emitter->SetObstructionOcclusion(0.0f, occlusion);
        ++*rays;
    }
}

u64 CSoundPlayer::ProcessRayQueue(SRayQueue* queue, u64 budget)
{
    u64 rays = 0;
    while (queue->count != 0)
    {
        SRayRequest* request = &queue->buffer[queue->oldest];
        const bool usable = request->emitterRef != nullptr && request->emitterRef->valid != 0 &&
                            request->emitterRef->emitter != nullptr && request->active != 0;
        // The budget is checked between requests, never inside one: with budget 4 and 3 rays
        // spent, an occlusion test still runs and may end at 5. Unusable requests are dropped even
        // when the budget is spent, and ~0 means no limit.
        if (usable && budget != ~0ull && rays >= budget)
            break;
        --queue->count;
        queue->oldest = static_cast<u32>((queue->oldest + 1) % queue->capacity);
        if (!usable)
            continue;
        ProcessRayRequest(request, &rays);
        if (request->callback != nullptr && request->userData != nullptr)
        {
            // The callback works on a copy, so its changes to the request's fields do not reach
            // the queue's slot.
            SRayRequest copy = *request;
            request->callback(request->userData, &copy);
        }
        if (request->eventId != 0)
        {
            if (SSoundEntry* sound = request->emitterRef->emitter->CreateSound(request->eventId, 1))
                sound->object->Start(0.0f, 1, 0, 0);
        }
        request->done = 1;
    }
    return rays;
}
} // namespace NZyrEngine
