/*
 * Turns recorded frames into the scene at the shown time. ReadFrame picks a frame of the loaded
 * clip, and ReadRecorderFrame one still held by a live recorder; both then run
 * MaintainUpdateEntities to apply it, InterpolateEntities to blend towards the following frame
 * when there is one to use, and ApplyFrameScene for the player records. That order matters, since
 * blending starts from the values just applied. BuildTimeIndex has to run before ReadFrame, which
 * does nothing while the index is empty. Entity work is gathered in the shared workItems list and
 * run in parallel, one job per entity.
 */
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/replay/replay_particles.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_viewer.h"
#include "numerics/interpolation.h"
#include "os/task_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
CVector3 VectorOf(const f32 (&v)[3])
{
    return {v[0], v[1], v[2]};
}

// Records hold a rotation as a rotation vector of three floats; it becomes a quaternion here so
// that it can be blended.
CVector4 RotationOf(const f32 (&v)[3])
{
    CVector4 q;
    QuatFromRotationVector(&q, VectorOf(v));
    return q;
}

CVector3 Lerp(const CVector3& a, const CVector3& b, f32 t)
{
    // Written this way the result is exactly b at t = 1 for finite values, which a + (b - a) * t
    // does not promise.
    return a * (1.0f - t) + b * t;
}

CVector4 Slerp(const CVector4& a, const CVector4& b, f32 t)
{
    CVector4 out;
    QuatSlerp(&out, t, a, b);
    return out;
}

using SWorkItem = CQorViewer::SWorkItem;

// The body of index in entity, made on first sight (with its shape when it carries particles).
SQorViewerBody* FindOrAddBody(SQorViewerEntity* entity, u64 index, bool particles, IQorViewerShapes* shapes)
{
    for (SQorViewerBody& body : entity->bodies)
        if (body.index == index)
        {
            // A body first met without particles, or before its shape could be had, gets another
            // try whenever a record brings particles for it.
            if (particles && !body.known && shapes != nullptr &&
                shapes->GetBodyShape(entity->archive, index, &body.reference))
            {
                body.known = true;
                // The particles start as a copy of the reference shape, which also fixes their
                // number; ApplyBodies sizes the recorded data by that number.
                body.particles = body.reference;
            }
            return &body;
        }
    SQorViewerBody body;
    body.index = index;
    if (particles && shapes != nullptr && shapes->GetBodyShape(entity->archive, index, &body.reference))
    {
        body.known = true;
        body.particles = body.reference;
    }
    entity->bodies.push_back(std::move(body));
    // The pointer holds until the next body is added, since growing the vector may move its
    // elements. ApplyBodies therefore asks again for each body.
    return &entity->bodies.back();
}

// Walks the bodies of a record from cursor (after the mesh mask and material parameters): each body of the masks,
// lowest index first, gets its pose and particles from the record blended by weight (1: taken as recorded). A body
// whose data would run past the record's end, or whose particles cannot be sized or decoded, ends the walk.
bool ApplyBodies(const CQorRecording& recording, const SQorReplayEntityView& view, SQorViewerEntity* entity,
                 IQorViewerShapes* shapes, f32 weight)
{
    u64 cursor = view.payload + GetReplayEntityPrefixBytes(view.record.flags);
    // A body named in either mask has a pose record; just those in particleMask have particle data
    // after it.
    const u64 masks = view.record.particleMask | view.record.poseMask;
    for (u64 g = 0; g < 64; ++g)
    {
        if ((masks & (1ull << g)) == 0)
            continue;
        const bool particles = (view.record.particleMask & (1ull << g)) != 0;
        SQorViewerBody* body = FindOrAddBody(entity, g, particles, shapes);
        // The subtraction is unsigned and relies on cursor not being past view.end. Below, cursor
        // moves on only by sizes that were checked first.
        if (view.end - cursor < kQorReplayBodyRecordBytes)
            return false;
        SQorReplayBodyRecord pose;
        std::memcpy(&pose, recording.Resolve(cursor, sizeof(pose)), sizeof(pose));
        cursor += kQorReplayBodyRecordBytes;
        const CVector3 centre = VectorOf(pose.centre);
        const CVector4 orientation = RotationOf(pose.rotation);
        if (particles)
        {
            // Without the shape the particle count is unknown, so neither this data nor the start
            // of the next body could be found.
            if (!body->known)
                return false;
            const u64 bytes = 8 * GetParticleRecordUnits(body->particles.size());
            if (view.end - cursor < bytes)
                return false;
            const SQorParticleFrame frame = {body->scale, centre, orientation};
            if (!DecodeParticleRecord(recording.Resolve(cursor, bytes), bytes, frame, body->reference.data(),
                                      body->particles.data(), body->particles.size(), weight))
                return false;
            SQorReplayParticleHeader header;
            std::memcpy(&header, recording.Resolve(cursor, sizeof(header)), sizeof(header));
            body->scale = header.scale;
            cursor += bytes;
        }
        // Blending starts from the body's present values, so the earlier frame must have been
        // applied first. A centre at x = 2 with a recorded 6 and weight 0.25 becomes 2 * 0.75 + 6
        // * 0.25 = 3.
        body->centre = weight >= 1.0f ? centre : Lerp(body->centre, centre, weight);
        body->orientation = weight >= 1.0f ? orientation : Slerp(body->orientation, orientation, weight);
    }
    return true;
}

// Runs as a parallel job. It writes to its own item's entity alone, so jobs do not meet as long as
// no entity is listed twice; shapes is shared and must bear calls from several threads.
void ApplyEntityRecord(const CQorRecording& recording, const SWorkItem& item, IQorViewerShapes* shapes)
{
    SQorViewerEntity* entity = item.entity;
    const SQorReplayEntityRecord& record = item.record.record;
    u64 cursor = item.record.payload;
    // The optional parts follow one another in the payload, mesh mask first and material
    // parameters next, so the cursor has to pass over each one present.
    if ((record.flags & kReplayEntityMeshMask) != 0)
    {
        std::memcpy(entity->meshMask, recording.Resolve(cursor, kQorReplayMeshMaskBytes), kQorReplayMeshMaskBytes);
        cursor += kQorReplayMeshMaskBytes;
    }
    // The number of parameters is packed into the flag word itself.
    const u32 parms = (record.flags & kReplayEntityMaterialMask) >> kReplayEntityMaterialShift;
    for (u32 i = 0; i < parms; ++i)
    {
        SQorReplayMaterialParm parm;
        std::memcpy(&parm, recording.Resolve(cursor, sizeof(parm)), sizeof(parm));
        cursor += kQorReplayMaterialParmBytes;
        // A parameter is known by its material and key together. A value the entity already holds
        // is replaced, and one the record does not mention keeps its last value.
        auto same = std::find_if(entity->materials.begin(), entity->materials.end(), [&](const auto& held) {
            return held.material == parm.material && held.key == parm.key;
        });
        if (same != entity->materials.end())
            same->value = parm.value;
        else
            entity->materials.push_back(parm);
    }
    entity->hidden = (record.flags & kReplayEntityHidden) != 0;
    entity->updated = true;
    entity->position = VectorOf(record.position);
    entity->rotation = RotationOf(record.rotation);
    (void)ApplyBodies(recording, item.record, entity, shapes, 1.0f);
}

// Moves the entity part of the way from the pose ApplyEntityRecord left to the one in the later
// record. Visibility, mesh mask and materials are not blended and stay those of the earlier frame.
void InterpolateEntityRecord(const CQorRecording& recording, const SWorkItem& item, IQorViewerShapes* shapes,
                             f32 t)
{
    SQorViewerEntity* entity = item.entity;
    entity->position = Lerp(entity->position, VectorOf(item.record.record.position), t);
    entity->rotation = Slerp(entity->rotation, RotationOf(item.record.record.rotation), t);
    (void)ApplyBodies(recording, item.record, entity, shapes, t);
}

// Runs body over items on the task kernel's workers and this thread, about one chunk per participant.
template <class TBody>
void RunOverItems(const std::vector<SWorkItem>& items, const TBody& body, const char* label)
{
    if (items.empty())
        return;
    CTaskScheduler* scheduler = GetTaskScheduler();
    const u32 workers = scheduler != nullptr && scheduler->IsInitialised() ? scheduler->GetWorkerCount() : 1;
    const u32 count = static_cast<u32>(items.size());
    // Division rounded up, with zero workers counted as one: 10 items for 4 workers give (10 + 3)
    // / 4 = 3 per chunk, so four chunks cover them.
    const u32 chunk = (count + (workers == 0 ? 1 : workers) - 1) / (workers == 0 ? 1 : workers);
    // The callers use the entities and refill the list right afterwards, so they rely on this call
    // returning only when the items are done.
    QorParallelFor(scheduler, body, count, chunk, label);
}
} // namespace

// Turns a frame's offset into its position in the clip, or -1 when no frame starts exactly there.
// The binary search needs clipFrames in ascending order: with offsets 100, 250 and 400, 250 gives
// 1 and 260 gives -1.
i64 CQorViewer::FramePosition(u64 offset) const
{
    auto found = std::lower_bound(clipFrames.begin(), clipFrames.end(), offset);
    if (found == clipFrames.end() || *found != offset)
        return -1;
    return found - clipFrames.begin();
}

i64 CQorViewer::FindFrame(f32 time, bool wantPrevious, bool wantNext) const
{
    return FindFrameFrom(time, wantPrevious, wantNext, true);
}

// Gives FindFrame's answer by walking from the first frame, without using the time index.
i64 CQorViewer::FindFrameLinear(f32 time, bool wantPrevious, bool wantNext) const
{
    return FindFrameFrom(time, wantPrevious, wantNext, false);
}

// The walk: cur moves on from the first frame while t is later than its time and the frame after it is not the
// last; prev trails it and next leads it (next stays on cur once the clip end is not later than cur's time). With
// the time index the walk starts where it would have arrived anyway: the index entry of a time t' <= t names a
// frame c whose predecessors 1..c all lie before t' (the index only moves past a frame whose time its own time
// exceeds), so with frame 0 before t as well the walk passes every frame up to min(c, n - 2).
i64 CQorViewer::FindFrameFrom(f32 time, bool wantPrevious, bool wantNext, bool fromIndex) const
{
    // With a recorder the time and both wishes are ignored: the answer is the frame
    // UpdateRecorderClock settled on, or -1 when it is no longer held.
    if (recorder != nullptr)
    {
        const u8* data = nullptr;
        u64 offset = 0, size = 0;
        return recorder->GetHeldFrame(currentFrame, &data, &offset, &size) ? static_cast<i64>(offset) : -1;
    }
    const u64 n = clipFrames.size();
    if (n == 0)
        return -1;
    const f32 start = GetClipStart(), end = GetClipEnd();
    const f32 t = time < start ? start : (time > end ? end : time);
    u64 cur = 0, prev = 0, next = n > 1 ? 1 : 0;
    if (fromIndex && n > 2 && !timeIndex.empty() && t > clipTimes[0])
    {
        // Slots per second, the same ratio BuildTimeIndex uses; the two must stay equal or the
        // slot found here would stand for another time.
        const f32 r = stepRate / minPlaySpeed;
        const f32 scaled = std::floor((t - start) * r);
        u64 slot = scaled > 0.0f ? static_cast<u64>(scaled) : 0;
        slot = slot < timeIndex.size() ? slot : timeIndex.size() - 1;
        // The entry's own time must not be later than t (the product above may round up).
        while (slot > 0 && start + static_cast<f32>(slot) / r > t)
            --slot;
        const i64 entry = FramePosition(timeIndex[slot]);
        const u64 c = entry > 0 ? static_cast<u64>(entry) : 0;
        if (c >= 1)
        {
            // The walk below does not go past n - 2, so the shortcut must not either; otherwise
            // the two ways of searching would differ at the end of a clip.
            cur = c < n - 2 ? c : n - 2;
            prev = cur - 1;
            next = end > clipTimes[cur] ? cur + 1 : cur;
        }
    }
    // Ends on the first frame that is not earlier than t, or on n - 2. With times 0, 1, 2, 3 and t
    // = 1.5, cur goes 0, 1, 2 and stops, leaving prev at 1 and next at 3.
    while (t > clipTimes[cur] && next < n - 1)
    {
        prev = cur;
        cur = next;
        if (end > clipTimes[cur])
            next = cur + 1;
    }
    // The result is an offset into the recording, not a position in clipFrames. If both neighbours
    // are asked for, the previous one wins.
    return static_cast<i64>(clipFrames[wantPrevious ? prev : (wantNext ? next : cur)]);
}

// Fills a table from evenly spaced times to frame offsets, so that ReadFrame can look a frame up
// without searching. It needs at least one frame in clipFrames with its time in clipTimes, and it
// sets the clock back to the clip's start.
void CQorViewer::BuildTimeIndex()
{
    timeIndex.clear();
    const f32 start = GetClipStart(), end = GetClipEnd();
    currentTime = previousTime = start;
    const f32 r = stepRate / minPlaySpeed;
    // The extra slot is for the start itself: a clip of 2 seconds at 60 slots per second gets 121.
    const u64 count = static_cast<u64>(std::floor((end - start) * r)) + 1;
    timeIndex.resize(count, 0);
    const u64 n = clipFrames.size();
    u64 cur = 0, next = n > 1 ? 1 : 0;
    for (u64 i = 0; i < count; ++i)
    {
        // Each time is worked out from i instead of being added up, so rounding errors do not grow
        // along the clip.
        f32 t = start + static_cast<f32>(i) / r;
        t = t < start ? start : (t > end ? end : t);
        // Times rise from slot to slot, so cur and next carry over and the frames are passed once.
        // A slot gets the last frame strictly earlier than its time, or frame 0: with frames at 0,
        // 1 and 2, time 1.5 gives the frame at 1. On the last frame next equals cur, which ends
        // the loop.
        while (next != cur && t > clipTimes[next])
        {
            cur = next;
            if (next + 1 < n)
                ++next;
        }
        timeIndex[i] = clipFrames[cur];
    }
}

// Keeps the largest value seen of each figure, and also sums the traffic: frames with 100 and 300
// bytes in one entry leave a peak of 300 and add 400 to the total.
void CQorViewer::FoldStatistics(const SQorFrameStats& s)
{
    frameStats.local = std::max(frameStats.local, s.local);
    frameStats.managed = std::max(frameStats.managed, s.managed);
    frameStats.updated = std::max(frameStats.updated, s.updated);
    for (u32 i = 0; i < 12; ++i)
        frameStats.timings[i] = std::max(frameStats.timings[i], s.timings[i]);
    for (u32 i = 0; i < 8; ++i)
    {
        frameStats.traffic[i] = std::max(frameStats.traffic[i], s.traffic[i]);
        clipTotals[i] += s.traffic[i];
    }
}

void CQorViewer::ComputeRates(f32 seconds)
{
    // A span of practically nothing gives rates of 0 instead of a division by zero.
    const f32 m = seconds > 0x1p-22f ? 1.0f / seconds : 0.0f;
    // Bytes over the span as kilobits per second, rounded.
    auto rate = [m](u64 total) { return static_cast<u64>(static_cast<f32>(total) * 0.008f * m + 0.5f); };
    // As an example of the conversion, 125000 bytes over 10 seconds are 125000 * 0.008 * 0.1 = 100
    // kilobits per second.
    clipRates[0] = clipRates[2] = rate(clipTotals[2]);
    clipRates[1] = clipRates[3] = rate(clipTotals[3]);
    for (u32 i = 4; i < 8; ++i)
        clipRates[i] = rate(clipTotals[i]);
}

void CQorViewer::ComputeClipStatistics()
{
    // FoldStatistics adds to what is there, so both stores must be emptied or a second run would
    // count the clip twice.
    std::memset(clipTotals, 0, sizeof(clipTotals));
    frameStats = {};
    for (u64 offset : clipFrames)
    {
        SQorReplayFrameView frame;
        // A frame that cannot be read is left out of the figures, but the span below still runs
        // from first to last time.
        if (ReadFrameAt(offset, &frame))
            FoldStatistics(frame.header.stats);
    }
    ComputeRates(clipTimes.empty() ? 0.0f : clipTimes.back() - clipTimes.front());
    plotRange = static_cast<f32>(frameStats.timings[0]);
}

void CQorViewer::AccumulateStatistics(CQorViewer* viewer, const SQorFrameStats& record, f32 elapsed)
{
    viewer->FoldStatistics(record);
    // The totals have been growing since the last reset, so elapsed must be the whole span since
    // then and not the length of the newest frame.
    viewer->ComputeRates(elapsed);
}

void CQorViewer::ResetStatistics()
{
    frameStats = {};
    std::memset(clipTotals, 0, sizeof(clipTotals));
    std::memset(clipRates, 0, sizeof(clipRates));
}

// Looks for the focused player's camera in up to 20 frames from position on. The result is true
// only if the first of them has it; a later find still sets recordedCamera but gives false, which
// keeps InterpolateEntities from blending it. focusPlayer must be 0 to 7, which the caller checks.
bool CQorViewer::FindRecordedCamera(i64 position)
{
    // A recorder offers just its current frame, so there is one try and position has to be 0.
    const i64 n = recorder != nullptr ? 1 : static_cast<i64>(clipFrames.size());
    for (i64 i = 0; i < 20 && position + i < n; ++i)
    {
        SQorReplayFrameView frame;
        const u64 offset = recorder != nullptr ? static_cast<u64>(FindFrame(0.0f, false, false))
                                               : clipFrames[static_cast<u64>(position + i)];
        if (!ReadFrameAt(offset, &frame))
            return false;
        const SQorReplayPlayerRecord& player = frame.players[focusPlayer];
        const CVector3 at = VectorOf(player.cameraPosition);
        // A position of exactly zero counts as no camera recorded. If frame 100 has none and 103
        // has one, the camera of 103 is used and the result is false.
        if (at.x != 0.0f || at.y != 0.0f || at.z != 0.0f)
        {
            recordedCamera.position = at;
            recordedCamera.rotation = RotationOf(player.cameraRotation);
            return i == 0;
        }
    }
    return false;
}

// Brings the entities and effects in line with one frame. It returns false when the frame cannot
// be read, and nothing has been changed then.
bool CQorViewer::MaintainUpdateEntities(u64 offset, SQorReplayFrameView* frame, bool* recordedCameraFound)
{
    if (!ReadFrameAt(offset, frame))
        return false;
    worldTranslation = VectorOf(frame->header.zoneTranslation);
    worldRotation = RotationOf(frame->header.zoneRotation);
    *recordedCameraFound = false;
    if (focusPlayer >= 0 && focusPlayer < 8 && IsPlayerPresent(currentClip, static_cast<u64>(focusPlayer)))
        *recordedCameraFound = FindRecordedCamera(recorder != nullptr ? 0 : FramePosition(offset));

    std::vector<SWorkItem>& items = workItems;
    items.clear();
    u64 cursor = offset + kQorReplayFrameFixedBytes;
    SQorReplayEntityView record;
    while (recording.ReadEntity(*frame, cursor, &record))
    {
        cursor = record.end;
        auto found = entities.find(record.record.id);
        if (found == entities.end())
        {
            (void)AddEntity(record.record);
            // A new entity is only registered and queued here. Records are applied to it in later
            // passes, once it is marked created.
            creationQueue.push_back(record.record);
            continue;
        }
        // A second record of the same entity in one frame (a damaged file) is left out: one job per entity.
        if (found->second->created && !found->second->updated)
        {
            found->second->updated = true;
            items.push_back({record, found->second});
        }
    }
    // The jobs start after the list is complete, because adding to it could move the items while a
    // job reads them.
    const CQorRecording* source = &recording;
    const std::vector<SWorkItem>* list = &items;
    IQorViewerShapes* shapeSource = shapes;
    RunOverItems(
        items, [source, list, shapeSource](u32 i) { ApplyEntityRecord(*source, (*list)[i], shapeSource); },
        "MaintainUpdateEntities");

    // With effects switched off this list stays empty, so the merge below drops those still shown.
    frameEffects.clear();
    if ((viewerFlags & kFX) != 0)
    {
        SQorReplayEffectRecord effect;
        for (u64 at = frame->header.effectOffset; recording.ReadEffect(*frame, at, &effect);
             at += kQorReplayEffectRecordBytes)
        {
            auto same = std::find_if(frameEffects.begin(), frameEffects.end(),
                                     [&](const SQorReplayEffectRecord& held) { return held.id == effect.id; });
            // When a frame names an effect twice, the later record wins.
            if (same != frameEffects.end())
                *same = effect;
            else
                frameEffects.push_back(effect);
        }
    }
    // Effects that stay keep their place; the frame's new ones follow.
    std::vector<SQorReplayEffectRecord>& kept = keptEffects;
    kept.clear();
    for (const SQorReplayEffectRecord& held : effects)
        for (auto it = frameEffects.begin(); it != frameEffects.end(); ++it)
            if (it->id == held.id)
            {
                // The effect keeps its old place but takes the new data. Removing it from
                // frameEffects leaves just the new ones there: shown 7, 3 and a frame with 3, 9, 7
                // give 7, 3, 9.
                kept.push_back(*it);
                frameEffects.erase(it);
                break;
            }
    kept.insert(kept.end(), frameEffects.begin(), frameEffects.end());
    // Swapping keeps both buffers for reuse; keptEffects now holds the old list and is cleared in
    // the next pass.
    effects.swap(kept);

    // Entities the frame no longer names go, unless they hold a level.
    for (u64 i = 0; i < entityOrder.size();)
    {
        SQorViewerEntity* entity = entityOrder[i].get();
        // An entity still waiting to be created is kept too, as it could not have been marked
        // updated. The mark is cleared here, ready for the next frame.
        if (entity->updated || !entity->created || entity->level)
        {
            entity->updated = false;
            ++i;
            continue;
        }
        // The map entry goes first, since the id is read from the entity and the next line
        // destroys it. The following element then moves into place i, so i is not advanced.
        entities.erase(entity->id);
        entityOrder.erase(entityOrder.begin() + static_cast<long>(i));
    }
    return true;
}

void CQorViewer::InterpolateEntities(const SQorReplayFrameView& current, u64 nextOffset, bool recordedCameraFound)
{
    SQorReplayFrameView next;
    if (!ReadFrameAt(nextOffset, &next))
        return;
    // For example, frames at 10.0 and 10.5 with a shown time of 10.2 give t = 0.2 / 0.5 = 0.4.
    const f32 dt = next.header.time - current.header.time;
    // Frames of equal times (the recorder allows them) blend fully to the later one.
    f32 t = dt > 0.0f ? (currentTime - current.header.time) / dt : 1.0f;
    t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
    std::vector<SWorkItem>& items = workItems;
    items.clear();
    u64 cursor = nextOffset + kQorReplayFrameFixedBytes;
    SQorReplayEntityView record;
    while (recording.ReadEntity(next, cursor, &record))
    {
        cursor = record.end;
        auto found = entities.find(record.record.id);
        // An entity that teleported into the later frame is not blended, or it would be seen
        // sliding across the gap. The blended mark keeps a repeated record from moving an entity
        // twice.
        if (found != entities.end() && found->second->created && !found->second->blended &&
            (record.record.flags & kReplayEntityTeleported) == 0)
        {
            found->second->blended = true;
            items.push_back({record, found->second});
        }
    }
    const CQorRecording* source = &recording;
    const std::vector<SWorkItem>* list = &items;
    IQorViewerShapes* shapeSource = shapes;
    RunOverItems(
        items, [source, list, shapeSource, t](u32 i) { InterpolateEntityRecord(*source, (*list)[i], shapeSource, t); },
        "InterpolateEntities");
    // The marks are cleared once the jobs are done, so that the next pass can blend these entities
    // again.
    for (const SWorkItem& item : items)
        item.entity->blended = false;
    worldTranslation = Lerp(worldTranslation, VectorOf(next.header.zoneTranslation), t);
    worldRotation = Slerp(worldRotation, RotationOf(next.header.zoneRotation), t);
    if (recordedCameraFound)
    {
        const SQorReplayPlayerRecord& player = next.players[focusPlayer];
        const CVector3 at = VectorOf(player.cameraPosition);
        // A camera at or above the threshold speed is treated as a cut and holds its place: 5
        // units in 0.1 seconds is a speed of 50. Equal times give infinity, which is never below
        // the threshold.
        const f32 speed = dt > 0.0f ? Length(at - recordedCamera.position) / dt
                                    : std::numeric_limits<f32>::infinity();
        if (speed < recordedCameraThreshold)
        {
            recordedCamera.position = Lerp(recordedCamera.position, at, t);
            recordedCamera.rotation = Slerp(recordedCamera.rotation, RotationOf(player.cameraRotation), t);
        }
    }
}

void CQorViewer::ApplyFrameScene(const SQorReplayFrameView& frame)
{
    // The player records are taken from the earlier frame without blending; DrawSmartTags reads
    // its active bits from this copy.
    std::memcpy(playerViews, frame.players, sizeof(playerViews));
}

void CQorViewer::ReadFrame()
{
    if (loadState < kReplayReady || recorder != nullptr || currentClip == -1 || timeIndex.empty())
        return;
    const u64 n = clipFrames.size();
    const f32 start = GetClipStart(), end = GetClipEnd();
    // A time that is not a number (a frame time from a damaged file) counts as the start.
    currentTime = !(currentTime >= start) ? start : (currentTime > end ? end : currentTime);
    u64 offset;
    if ((viewerFlags & kRawFrames) != 0)
        offset = static_cast<u64>(FindFrame(currentTime, false, false));
    else
    {
        // The time has been clamped, so the slot cannot be negative, and the next line holds it to
        // the last slot when the time is at the end.
        u64 slot = static_cast<u64>(std::floor((currentTime - start) * stepRate / minPlaySpeed));
        offset = timeIndex[slot < timeIndex.size() ? slot : timeIndex.size() - 1];
    }
    SQorReplayFrameView frame;
    bool cameraFound = false;
    if (!MaintainUpdateEntities(offset, &frame, &cameraFound))
        return;
    const i64 position = FramePosition(offset);
    // Blending needs a following frame, and a frame at or after the clip's end is shown as it is.
    // A position of -1 means the offset is not one of the clip's frames, so it has no known
    // successor.
    if ((viewerFlags & kInterpolate) != 0 && (viewerFlags & kRawFrames) == 0 && end > frame.header.time &&
        position >= 0 && static_cast<u64>(position) + 1 < n)
        InterpolateEntities(frame, clipFrames[static_cast<u64>(position) + 1], cameraFound);
    ApplyFrameScene(frame);
}

void CQorViewer::UpdateFromRecorder(f32 seconds)
{
    if (recorder->GetClipIndex() == -1)
        return;
    frameTime = seconds;
    // The recorder has moved on to another clip: the old scene is cleared and the orbit is read
    // from the new clip's trailer, with 0 as the fallback.
    if (recorder->GetClipIndex() != currentClip)
    {
        ClearPlayback(false);
        currentClip = requestedClip = recorder->GetClipIndex();
        currentFrame = 0;
        char key[128];
        const CJson& info = recorder->GetTrailer();
        camera.orbitCentre = {info.GetFloat(ClipKey(key, currentClip, "autocam_focus", 0), 0.0f),
                              info.GetFloat(ClipKey(key, currentClip, "autocam_focus", 1), 0.0f),
                              info.GetFloat(ClipKey(key, currentClip, "autocam_focus", 2), 0.0f)};
        camera.orbitRadius = info.GetFloat(ClipKey(key, currentClip, "autocam_radius"), 0.0f);
        camera.orbitHeight = info.GetFloat(ClipKey(key, currentClip, "autocam_height"), 0.0f);
    }
    // currentTime is taken to include this step already, so the time before it is worked back. If
    // no frame can be read the step is undone and the clock waits.
    previousTime = currentTime - seconds;
    if (!ReadRecorderFrame())
        currentTime = previousTime;
    // The view is set again after the frame is read, because following needs the entity's new
    // place and the recorded view needs the camera just found.
    if ((viewerFlags & kRecordedCamera) == 0 && (camera.mode & SQorViewerCamera::kOrbit) != 0)
        SetEpicCamera();
    else if ((viewerFlags & kRecordedCamera) == 0 && (camera.mode & SQorViewerCamera::kFreePose) != 0)
        SetFreeCamera(freeCamera, false, false);
    else if ((viewerFlags & kRecordedCamera) != 0)
        SetRecordedCamera();
    else
        SetFollowCamera(true);
}

static f32 HeldFrameTime(const CQorRecorder* recorder, u64 frame)
{
    const u8* data = nullptr;
    u64 offset = 0, size = 0;
    if (!recorder->GetHeldFrame(frame, &data, &offset, &size))
        return 0.0f;
    SQorReplayFrameHeader header;
    // Copied out because the held bytes come with no promise of alignment.
    std::memcpy(&header, data, sizeof(header));
    return header.time;
}

// Keeps the clock within the frames the recorder still holds. At least one must be held, since
// newest would wrap round at zero submitted frames; ReadRecorderFrame checks this first.
void CQorViewer::UpdateRecorderClock()
{
    const u64 oldest = recorder->GetOldestFrame(), newest = recorder->GetSubmittedFrames() - 1;
    const f32 first = HeldFrameTime(recorder, oldest), last = HeldFrameTime(recorder, newest);
    currentTime = currentTime < first ? first : (currentTime > last ? last : currentTime);
    currentFrame = currentFrame < oldest ? oldest : (currentFrame > newest ? newest : currentFrame);
    // Moves forward to the last frame not later than the clock: with frames at 1.0, 1.1 and 1.2
    // and a time of 1.15 it stops at 1.1. It does not step back.
    while (currentFrame < newest && currentTime >= HeldFrameTime(recorder, currentFrame + 1))
        ++currentFrame;
}

bool CQorViewer::ReadRecorderFrame()
{
    if (recorder->GetClipIndex() == -1 || currentClip == -1 ||
        recorder->GetOldestFrame() == recorder->GetSubmittedFrames())
        return false;
    UpdateRecorderClock();
    const u8* data = nullptr;
    u64 offset = 0, size = 0;
    if (!recorder->GetHeldFrame(currentFrame, &data, &offset, &size))
        return false;
    recording.SetExternalTrailer(&recorder->GetTrailer());
    // The recording is pointed at the bytes of one held frame under their own offset, so the code
    // for loaded clips can read it unchanged.
    recording.SetFrameWindow(data, offset, size);
    SQorReplayFrameView frame;
    bool cameraFound = false;
    if (!MaintainUpdateEntities(offset, &frame, &cameraFound))
        return false;
    // The newest frame has no successor and is shown unblended. Otherwise the window moves on to
    // the next frame, which must wait until the current one has been applied.
    if (currentFrame + 1 < recorder->GetSubmittedFrames() &&
        recorder->GetHeldFrame(currentFrame + 1, &data, &offset, &size))
    {
        recording.SetFrameWindow(data, offset, size);
        InterpolateEntities(frame, offset, cameraFound);
    }
    ApplyFrameScene(frame);
    return true;
}
} // namespace NZyrEngine
