/*
 * Opens a replay or attaches to a live recorder, loads it step by step in fibers, and drives the
 * playback clock. For a file, Update first runs the load fiber, which ends by selecting clip 0,
 * then the clip-load fiber, then the creation fiber; the clock moves only when all three have
 * caught up. SelectClip fills the frame tables that time lookups use and marks the clip's entities
 * as still to be made. The fibers and Update share currentClip, loadedClip, loadState and the
 * creation queue without locks, because a fiber runs only while it is being resumed.
 */
#include "game/qorvale/replay/replay_viewer.h"

#include "containers/error.h"
#include "game/qorvale/replay/replay_file_io.h"
#include "game/qorvale/replay/replay_recorder.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// A real of the clip information; a whole number written without a fraction reads as the same value.
f32 ReadReal(const CJson& info, const char* key, f32 def)
{
    return info.IsInteger(key) != 0 ? static_cast<f32>(info.GetInt(key, 0)) : info.GetFloat(key, def);
}
} // namespace

// The loop range is stored before the load starts because both the clip-load fiber and the end of
// loading in Update begin at loopBegin.
CQorViewer::CQorViewer(const char* path, u64 user, f32 begin, f32 end, f32 scale, IQorViewerShapes* shapeSource)
{
    Construct(user, true, shapeSource);
    loopBegin = begin;
    loopEnd = end;
    timeScale = scale;
    StartLoad(path, kInvalidFileHandle);
}

CQorViewer::CQorViewer(FileHandle sourceHandle, const char* path, u64 user, IQorViewerShapes* shapeSource)
{
    Construct(user, true, shapeSource);
    StartLoad(path, sourceHandle);
}

// No load fiber is created here and loadState keeps its initial value, so Update tests recorder
// before it looks at loadState. The recorder is held by raw pointer and must outlive the viewer.
CQorViewer::CQorViewer(CQorRecorder* liveRecorder, u64 user, IQorViewerShapes* shapeSource)
{
    Construct(user, false, shapeSource);
    recorder = liveRecorder;
    archivesPreloaded = true;
    currentClip = requestedClip = recorder->GetClipIndex();
    // From here the clip readers, which go through recording.GetInfo(), answer from the recorder's
    // trailer instead of a file's.
    recording.SetExternalTrailer(&recorder->GetTrailer());
    recording.SetFrameWindow(nullptr, 0, 0);
}

void CQorViewer::Construct(u64 user, bool inputEnabled, IQorViewerShapes* shapeSource)
{
    userIndex = user;
    shapes = shapeSource;
    // The file forms show their entities; an instant replay shows them only while it runs.
    viewerFlags = kInitialFlags | (inputEnabled ? kInputEnabled | kShown : 0);
    camera.mode = SQorViewerCamera::kOrbit | (inputEnabled ? SQorViewerCamera::kInput : 0);
    // The back pointers must be set before any fiber is resumed, since each Run works through
    // viewer.
    loadFiber.viewer = clipLoadFiber.viewer = creationFiber.viewer = this;
    ReportReplayError(clipLoadFiber.Create());
    ReportReplayError(creationFiber.Create());
}

// Ready here means that no error has been met so far; RunLoad and SelectClip replace it on
// failure. IsReady therefore also tests the fibers.
void CQorViewer::StartLoad(const char* path, FileHandle handle)
{
    loadState = kReplayReady;
    std::snprintf(loadFiber.path, sizeof(loadFiber.path), "%s", path != nullptr ? path : "");
    for (char& c : loadFiber.path)
        if (c == '\\')
            c = '/';
    loadFiber.sourceHandle = handle;
    ReportReplayError(loadFiber.Create());
}

// Each stop flag is set before its fiber is run out, since the two looping fibers return only once
// run is false. Playback is cleared last because the fibers may still touch the entities until
// they end.
CQorViewer::~CQorViewer()
{
    creationFiber.run = false;
    FinishFiber(&creationFiber);
    clipLoadFiber.run = false;
    FinishFiber(&clipLoadFiber);
    loadFiber.abort = true;
    FinishFiber(&loadFiber);
    ClearPlayback(false);
}

// Blocks until Run returns, so a fiber that loops must have been told to stop first. A fiber that
// was never created skips the loop.
void CQorViewer::FinishFiber(CFiber* fiber)
{
    while (fiber->GetOsFiber() != nullptr && !fiber->IsFinished())
        fiber->Resume();
    fiber->Finish();
}

void CQorViewer::FinishLoadFiber()
{
    FinishFiber(&loadFiber);
}

// Spends at most one load budget per call, so the caller repeats it each frame until it returns
// true. A load that was never started or is already cleaned up counts as ended.
bool CQorViewer::StepAbortLoad()
{
    if (loadFiber.GetOsFiber() == nullptr)
        return true;
    loadFiber.abort = true;
    if (!loadFiber.IsFinished())
    {
        loadFiber.ResumeFor(kLoadBudget);
        if (!loadFiber.IsFinished())
            return false;
    }
    loadFiber.Finish();
    return true;
}

void CQorViewer::CLoadFiber::Run()
{
    viewer->RunLoad(this);
}

// Every failure is reported through loadState, which the next Update sees before it finishes the
// fiber. The clip count is checked before the format, so a file without clips reads as "clip not
// found" whatever its version.
void CQorViewer::RunLoad(CLoadFiber* fiber)
{
    const ErrCode error = fiber->sourceHandle == kInvalidFileHandle
                              ? recording.ReadFile(fiber->path, true, true)
                              : recording.ReadStream(fiber->sourceHandle, fiber->path, true, true, true);
    if (error != kOk)
    {
        ReportReplayError(error);
        loadState = kReplayInvalidFile;
        return;
    }
    if (GetClipCount() == 0)
    {
        loadState = kReplayClipNotFound;
        return;
    }
    if (recording.GetInfo().GetInt("version|format", 0) != kQorReplayFormat)
    {
        loadState = kReplayVersionUnsupported;
        return;
    }
    // Gives control back once between reading and selecting, so that an abort requested meanwhile
    // skips the clip selection.
    CFiber::Yield(false);
    if (!fiber->abort)
        SelectClip(0);
}

// Loading is triggered by a mismatch of clip numbers. Both start at -1, so the fiber idles until
// SelectClip sets currentClip to 0 or more and leaves loadedClip at -1.
void CQorViewer::CClipLoadFiber::Run()
{
    while (run)
    {
        if (viewer->currentClip == loadedClip)
        {
            CFiber::Yield(true);
            continue;
        }
        viewer->LoadClipEntities();
    }
}

void CQorViewer::LoadClipEntities()
{
    // The number is copied because currentClip may change while this fiber is yielded. The old
    // number is then stored at the end, still differs from currentClip, and the loop in Run loads
    // again.
    const i64 clip = currentClip;
    // Every free camera starts from the view the clip opens with.
    SQorViewerPose view;
    // A free camera stores its look point as position and its distance from it as scale. The
    // rotation is the camera's, combined with a half turn and then inverted.
    view.position = camera.orbitCentre;
    view.scale = Length(camera.pose.position - camera.orbitCentre);
    CVector4 turned;
    QuatMultiply(&turned, camera.pose.rotation, {0.0f, 1.0f, 0.0f, 0.0f});
    view.rotation = QuatConjugate(turned);
    for (SQorViewerPose& pose : freeCameras)
        pose = view;
    // Playing forwards asks for the next frame at loopBegin, playing in reverse for the previous
    // one. Without a usable frame no entity is created, yet the clip still counts as loaded.
    const i64 offset = FindFrame(loopBegin, (viewerFlags & kReverse) != 0, (viewerFlags & kReverse) == 0);
    SQorReplayFrameView frame;
    if (offset >= 0 && ReadFrameAt(static_cast<u64>(offset), &frame))
    {
        u64 cursor = frame.offset + kQorReplayFrameFixedBytes;
        SQorReplayEntityView record;
        while (recording.ReadEntity(frame, cursor, &record))
        {
            cursor = record.end;
            // Levels kept by ClearPlayback are found here and are not made a second time.
            if (FindEntity(record.record.id) == nullptr)
                CreateEntity(AddEntity(record.record), record.record);
            // Yielding after each record lets the budget end the step between two entities. The
            // run flag is tested straight afterwards so that the destructor does not wait for the
            // rest of the frame.
            CFiber::Yield(false);
            if (!clipLoadFiber.run)
                return;
        }
    }
    clipLoadFiber.loadedClip = clip;
}

void CQorViewer::CEntityCreationFiber::Run()
{
    // Archives come with the entities' shapes here: nothing is left to preload.
    viewer->archivesPreloaded = true;
    while (run)
        CFiber::Yield(!viewer->RunNextCreation());
}

bool CQorViewer::RunNextCreation()
{
    if (creationQueue.empty())
        return false;
    // The record is copied because erasing the front element destroys the original.
    const SQorReplayEntityRecord record = creationQueue.front();
    creationQueue.erase(creationQueue.begin());
    // The entity may have been removed or already created since the command was queued; the
    // command is then dropped. The result is still true, because an item was taken from the queue.
    auto found = entities.find(record.id);
    if (found != entities.end() && !found->second->created)
        CreateEntity(found->second, record);
    return true;
}

// entityOrder owns the entity and the map only points to it; the pointer stays valid when the
// vector grows, as only the unique_ptr moves. The id must not be present yet, or the map would
// lose the earlier entity.
SQorViewerEntity* CQorViewer::AddEntity(const SQorReplayEntityRecord& record)
{
    auto entity = std::make_unique<SQorViewerEntity>();
    entity->id = record.id;
    entity->archive = record.archive;
    SQorViewerEntity* added = entity.get();
    entityOrder.push_back(std::move(entity));
    entities[record.id] = added;
    return added;
}

void CQorViewer::CreateEntity(SQorViewerEntity* entity, const SQorReplayEntityRecord& record)
{
    entity->archive = record.archive;
    entity->level = (record.flags & kReplayEntityLevel) != 0;
    if (entity->level)
        viewerFlags &= ~kDrawDistance;
    entity->position = {record.position[0], record.position[1], record.position[2]};
    // The record holds the rotation as a three-component rotation vector, which is expanded to a
    // quaternion here.
    QuatFromRotationVector(&entity->rotation, {record.rotation[0], record.rotation[1], record.rotation[2]});
    entity->created = true;
    // An instant replay starts without kShown, so its entities stay invisible until
    // SetShown(true).
    entity->visible = (viewerFlags & kShown) != 0;
}

void CQorViewer::RemoveEntity(u64 id)
{
    // The map entry goes first so that it never points to a destroyed entity.
    entities.erase(id);
    for (auto it = entityOrder.begin(); it != entityOrder.end(); ++it)
        if ((*it)->id == id)
        {
            entityOrder.erase(it);
            return;
        }
}

const SQorViewerEntity* CQorViewer::FindEntity(u64 id) const
{
    auto found = entities.find(id);
    return found != entities.end() ? found->second : nullptr;
}

// Searches linearly; the pointer refers into the effects vector and is good only until that vector
// changes.
const SQorReplayEffectRecord* CQorViewer::FindEffect(u64 id) const
{
    for (const SQorReplayEffectRecord& effect : effects)
        if (effect.id == id)
            return &effect;
    return nullptr;
}

bool CQorViewer::IsReady() const
{
    return loadFiber.GetOsFiber() == nullptr && clipLoadFiber.loadedClip == currentClip && loadState == kReplayReady;
}

void CQorViewer::SetShown(bool shown)
{
    if (((viewerFlags & kShown) != 0) == shown)
        return;
    viewerFlags = shown ? viewerFlags | kShown : viewerFlags & ~kShown;
    for (auto& entity : entityOrder)
        entity->visible = shown;
}

// Needs the current clip, which is why a focus requested during loading waits in pendingFocus.
// With names in slots 0, 2 and 3, slot 3 gets list index 2; slot -1 becomes a huge unsigned value
// and gets -1.
void CQorViewer::SetFocusPlayer(i64 slot)
{
    focusPlayer = slot;
    focusListIndex = CountNamedPlayers(currentClip, static_cast<u64>(slot));
}

void CQorViewer::ClearPlayback(bool keepLevels)
{
    effects.clear();
    timeIndex.clear();
    clipFrames.clear();
    clipTimes.clear();
    // Walking backwards means an erase shifts only entities that were already visited.
    for (u64 i = entityOrder.size(); i-- > 0;)
    {
        SQorViewerEntity* entity = entityOrder[i].get();
        if (keepLevels && entity->created && entity->level)
            continue;
        entities.erase(entity->id);
        entityOrder.erase(entityOrder.begin() + static_cast<long>(i));
    }
    currentClip = requestedClip = -1;
    frameStats = {};
}

// clip must stay a by-value parameter: Update passes requestedClip, which ClearPlayback resets to
// -1. A failed selection leaves no current clip and a load state that keeps Update from playing.
void CQorViewer::SelectClip(i64 clip)
{
    ClearPlayback(true);
    if (clip < 0 || static_cast<u64>(clip) >= GetClipCount())
    {
        loadState = kReplayClipNotFound;
        return;
    }
    // The count is kept signed so that a negative value from the trailer is rejected before the
    // cast to unsigned.
    const i64 frames = ReadFrameCount(clip);
    // A clip whose frames do not chain up inside the file reads as empty, like one without frames.
    if (frames <= 0 || !recording.WalkClip(static_cast<u64>(ReadFramesOffset(clip)), static_cast<u64>(frames),
                                           &clipFrames))
    {
        loadState = kReplayClipEmpty;
        return;
    }
    // clipTimes runs parallel to clipFrames: a position in one is the same frame in the other.
    clipTimes.resize(clipFrames.size());
    for (u64 i = 0; i < clipFrames.size(); ++i)
    {
        SQorReplayFrameView frame;
        (void)ReadFrameAt(clipFrames[i], &frame);
        clipTimes[i] = frame.header.time;
    }
    const f32 start = ReadClipStart(clip);
    // The clip ends at its last frame: a span beyond it would index nothing.
    clipEnd = ReadClipEnd(clip);
    // With a span of 0 to 100 s and a last frame at 62.5 s the clip ends at 62.5. A last frame at
    // or before the start gives a span of zero, and a non-finite time leaves the trailer's end in
    // place.
    if (std::isfinite(clipTimes.back()) && clipTimes.back() < clipEnd)
        clipEnd = clipTimes.back() > start ? clipTimes.back() : start;
    // Bounds the memory of the time index: 7200 s at 480 steps per second is 3,456,000 entries of
    // 8 bytes. An infinite end, which ReadClipEnd lets through, is refused here too.
    if (!(clipEnd - start <= kMaxClipSeconds))
    {
        clipFrames.clear();
        clipTimes.clear();
        loadState = kReplayClipEmpty;
        return;
    }
    // Set before the calls below because GetClipStart and GetClipEnd answer for currentClip.
    requestedClip = currentClip = clip;
    BuildTimeIndex();
    ComputeClipStatistics();
    char key[128];
    const CJson& info = recording.GetInfo();
    // Braced initialisers are evaluated left to right, so one key buffer can serve all three
    // reads.
    camera.orbitCentre = {ReadReal(info, ClipKey(key, clip, "autocam_focus", 0), 0.0f),
                          ReadReal(info, ClipKey(key, clip, "autocam_focus", 1), 0.0f),
                          ReadReal(info, ClipKey(key, clip, "autocam_focus", 2), 0.0f)};
    camera.orbitRadius = ReadReal(info, ClipKey(key, clip, "autocam_radius"), 0.0f);
    camera.orbitHeight = ReadReal(info, ClipKey(key, clip, "autocam_height"), 0.0f);
    camera.orbitValues[0] = camera.orbitValues[1] = camera.orbitValues[2] = 0.0f;
    // Forces the entities to be created again even when the same clip is reselected, since they
    // were cleared above.
    clipLoadFiber.loadedClip = -1;
}

void CQorViewer::SetTime(f32 time)
{
    viewerFlags |= kTimeSet;
    const f32 start = GetClipStart(), end = GetClipEnd();
    // The negated comparison also sends NaN to the start. For a span of 10 to 70 s, 5 and NaN give
    // 10, and 90 gives 70.
    currentTime = !(time >= start) ? start : (time > end ? end : time);
}

void CQorViewer::Update(f32 seconds)
{
    if (recorder != nullptr)
    {
        UpdateFromRecorder(seconds);
        creationFiber.ResumeFor(kClipBudget);
        return;
    }
    // After a failure the fiber is run out and deleted, and nothing plays until the load state is
    // ready again.
    if (loadState != kReplayReady)
    {
        FinishLoadFiber();
        return;
    }
    if (loadFiber.GetOsFiber() != nullptr)
    {
        // A finished load is taken over at the start of the following update, so the clock and the
        // pending focus are set once, after clip 0 has been selected.
        if (loadFiber.IsFinished())
        {
            FinishLoadFiber();
            currentTime = loopBegin;
            if (pendingFocus != -1)
            {
                SetFocusPlayer(pendingFocus);
                pendingFocus = -1;
            }
        }
        if (loadFiber.GetOsFiber() != nullptr)
        {
            loadFiber.ResumeFor(kLoadBudget);
            return;
        }
    }
    clipLoadFiber.ResumeFor(kClipBudget);
    if (clipLoadFiber.loadedClip != currentClip)
        return;
    creationFiber.ResumeFor(kClipBudget);
    // While entities are waiting to be created the clock stands still and no frame is read, so
    // playback does not run ahead of them.
    if (!archivesPreloaded || !creationQueue.empty())
        return;
    // The early returns above skip this line, so the fade flag set by a clip switch lasts until
    // the new clip's entities are ready.
    viewerFlags &= ~kClipFade;
    if (requestedClip != currentClip)
    {
        viewerFlags |= kClipFade;
        SelectClip(requestedClip);
        return;
    }
    frameTime = seconds;
    // Kept from before the clock moves, so that the test after ReadFrame can tell whether it
    // advanced.
    previousTime = currentTime;
    const bool timeSet = (viewerFlags & kTimeSet) != 0;
    if ((viewerFlags & kPlaying) != 0 && !timeSet)
    {
        const bool reverse = (viewerFlags & kReverse) != 0;
        if ((viewerFlags & kRawFrames) != 0)
        {
            // Raw mode jumps to the recorded time of the neighbouring frame and ignores the
            // elapsed seconds. A non-finite frame time is skipped so that it cannot enter the
            // clock.
            const i64 offset = FindFrame(currentTime, reverse, !reverse);
            const i64 position = offset >= 0 ? FramePosition(static_cast<u64>(offset)) : -1;
            if (position >= 0 && std::isfinite(FrameTime(position)))
                currentTime = FrameTime(position);
        }
        else
        {
            // At playSpeed 0.5 and timeScale 1, an update of 1/60 s moves the clock by 1/120 s.
            // The wrap below tests only loopEnd, which is infinite by default, so it takes effect
            // just when a loop end was given.
            currentTime += (reverse ? -seconds : seconds) * playSpeed * timeScale;
            if (currentTime >= loopEnd)
                currentTime = loopBegin;
        }
    }
    ReadFrame();
    // A clock held at a clip end stops playing; a time set from outside holds it for this update only.
    if ((viewerFlags & kPlaying) != 0 && !timeSet && currentTime == previousTime)
        viewerFlags &= ~kPlaying;
    // Cleared only after the stop test has used it, so a time set from outside does not end
    // playback.
    viewerFlags &= ~kTimeSet;
    // Stores the pose back into its slot, so a free camera is found where it was left when it is
    // selected again.
    if (freeCamera >= 0 && freeCamera < 4)
        freeCameras[freeCamera] = camera.pose;
    // Emptying the arrays keeps the scene from drawing ribbons left over from before Paths was
    // switched off.
    if ((viewerFlags & kPaths) == 0)
    {
        pathVertices.clear();
        pathIndices.clear();
    }
}

// Clip 2, key "player" and slot 5 give "clips[2]|player[5]"; a negative slot leaves the second
// index out. The result is the caller's buffer, so the next call with that buffer overwrites it.
const char* CQorViewer::ClipKey(char (&buffer)[128], i64 clip, const char* key, i64 slot) const
{
    if (slot < 0)
        std::snprintf(buffer, sizeof(buffer), "clips[%llu]|%s", static_cast<unsigned long long>(clip), key);
    else
        std::snprintf(buffer, sizeof(buffer), "clips[%llu]|%s[%llu]", static_cast<unsigned long long>(clip), key,
                      static_cast<unsigned long long>(slot));
    return buffer;
}

u64 CQorViewer::GetClipCount() const
{
    return recording.GetInfo().GetCount("clips");
}

i64 CQorViewer::ReadFrameCount(i64 clip) const
{
    char key[128];
    return recording.GetInfo().GetInt(ClipKey(key, clip, "frames"), 0);
}

i64 CQorViewer::ReadFramesOffset(i64 clip) const
{
    char key[128];
    return recording.GetInfo().GetInt(ClipKey(key, clip, "frames_offset"), 0);
}

// A negative, infinite or NaN start reads as 0, so callers can rely on a finite value.
f32 CQorViewer::ReadClipStart(i64 clip) const
{
    char key[128];
    const f32 start = ReadReal(recording.GetInfo(), ClipKey(key, clip, "time_span", 0), 0.0f);
    return start < 0.0f || !std::isfinite(start) ? 0.0f : start;
}

// The end is never below the start: a span of 12 to 8 reads as 12 to 12. Positive infinity passes
// through, and SelectClip deals with it.
f32 CQorViewer::ReadClipEnd(i64 clip) const
{
    char key[128];
    const f32 end = ReadReal(recording.GetInfo(), ClipKey(key, clip, "time_span", 1), 0.0f);
    const f32 start = ReadClipStart(clip);
    return end < start || std::isnan(end) ? start : end;
}

// ClearPlayback empties the frame list but leaves clipEnd as it was, so without frames the trailer
// is asked instead.
f32 CQorViewer::GetClipEnd() const
{
    return clipFrames.empty() ? ReadClipEnd(currentClip) : clipEnd;
}

// Limits only the returned value; currentTime itself is left alone.
f32 CQorViewer::GetClampedTime() const
{
    const f32 start = GetClipStart(), end = GetClipEnd();
    return currentTime < start ? start : (currentTime > end ? end : currentTime);
}

i64 CQorViewer::ReadPlatform(i64 clip) const
{
    char key[128];
    return recording.GetInfo().GetInt(ClipKey(key, clip, "platform"), 0);
}

i64 CQorViewer::ReadPlayersCount(i64 clip) const
{
    char key[128];
    return recording.GetInfo().GetInt(ClipKey(key, clip, "players_count"), 0);
}

i64 CQorViewer::ReadPlayer(i64 clip, u64 slot) const
{
    char key[128];
    return recording.GetInfo().GetInt(ClipKey(key, clip, "player", static_cast<i64>(slot)), 0);
}

void CQorViewer::ReadPlayerName(i64 clip, u64 slot, char (&out)[32]) const
{
    char key[128];
    // The "%s" format keeps percent signs in a name from being read as format directives.
    std::snprintf(out, sizeof(out), "%s",
                  recording.GetInfo().GetString(ClipKey(key, clip, "player_name", static_cast<i64>(slot)), ""));
}

i64 CQorViewer::ReadPlayerAlliance(i64 clip, u64 slot) const
{
    char key[128];
    return recording.GetInfo().GetInt(ClipKey(key, clip, "player_alliance", static_cast<i64>(slot)), 0);
}

// Presence is decided by a non-empty name, not by the stored player count or id.
bool CQorViewer::IsPlayerPresent(i64 clip, u64 slot) const
{
    if (slot >= 8)
        return false;
    char name[32];
    ReadPlayerName(clip, slot, name);
    return name[0] != '\0';
}

i64 CQorViewer::CountNamedPlayers(i64 clip, u64 slot) const
{
    if (slot >= 8)
        return -1;
    i64 count = 0;
    for (u64 i = 0; i < slot; ++i)
        count += IsPlayerPresent(clip, i) ? 1 : 0;
    return count;
}
} // namespace NZyrEngine
