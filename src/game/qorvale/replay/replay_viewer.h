// The replay viewer: plays a recorded match back. It opens a replay file by path, a saved recording through the
// recorder's open handle, or a live recorder's frames in memory; three fibers load without stalling a frame (the
// load fiber reads and checks the file and selects clip 0, the clip-load fiber creates the clip's entities from its
// first frame, the creation fiber creates entities that later frames name), each resumed by Update with a budget.
// Playback maps the clock to a frame through a time index of 1/480 s steps (or a linear search when stepping single
// frames), applies that frame's records to the viewer's own entities and blends them towards the next frame. The
// viewer keeps the state it shows (entity poses, body poses, particles, effects, player records, the zone
// transform, its camera and the path ribbon arrays); the scene that draws it reads that state.
#pragma once

#include "base/types.h"
#include "engine/input_action_map.h"
#include "game/qorvale/replay/replay_format.h"
#include "game/qorvale/replay/replay_overlays.h"
#include "game/qorvale/replay/replay_recording.h"
#include "numerics/vector.h"
#include "os/fiber.h"
#include "os/sys_file.h"

#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace NZyrEngine
{
class CJson;
class CQorRecorder;
class CQorViewer;

// Where the viewer learns a recorded body's shape: the reference positions of body index of the entity made from
// archive. Without a shape, a body's particle records cannot be sized and end their record's walk.
class IQorViewerShapes
{
public:
    virtual ~IQorViewerShapes() = default;
    // The reference positions (one per particle); false when the body is unknown.
    virtual bool GetBodyShape(u64 archive, u64 index, std::vector<CVector3>* reference) = 0;
};

struct SQorViewerBody
{
    u64 index = 0;
    bool known = false;
    CVector3 centre = {0.0f, 0.0f, 0.0f};
    CVector4 orientation = kQuatIdentity;
    f32 scale = 1.0f;
    std::vector<CVector3> reference;
    std::vector<CVector3> particles;
};

// An entity the viewer recreated from the records.
struct SQorViewerEntity
{
    u64 id = 0;
    u64 archive = 0;
    // Made by the creation step (until then the frames do not pose it); a level; posed by the current frame.
    bool created = false;
    bool level = false;
    bool updated = false;
    bool hidden = false;
    bool visible = true;
    // Taken by a blend job of the current update.
    bool blended = false;
    CVector3 position = {0.0f, 0.0f, 0.0f};
    CVector4 rotation = kQuatIdentity;
    u8 meshMask[kQorReplayMeshMaskBytes] = {};
    std::vector<SQorReplayMaterialParm> materials;
    // Bodies by body index (up to 64).
    std::vector<SQorViewerBody> bodies;
};

// A camera pose: rotation, position, scale (the distance of a free camera from its look point).
struct SQorViewerPose
{
    CVector4 rotation = kQuatIdentity;
    CVector3 position = {0.0f, 0.0f, 0.0f};
    f32 scale = 1.0f;
};

// The viewer's camera: its mode bits, follow target, automatic orbit and the pose it shows.
struct SQorViewerCamera
{
    static constexpr u32 kOrbit = 0x1;
    static constexpr u32 kRecordedPose = 0x2;
    static constexpr u32 kFreePose = 0x4;
    static constexpr u32 kInput = 0x10;

    u32 mode = kOrbit;
    // How firmly the Follow camera keeps to its target (0 off .. 0.3 instant).
    f32 followStrength = 0.0f;
    // Entity followed, -1 none.
    i64 target = -1;
    CVector3 orbitCentre = {0.0f, 0.0f, 0.0f};
    f32 orbitRadius = 0.0f;
    f32 orbitHeight = 0.0f;
    f32 orbitValues[3] = {};
    f32 orbitAngle = 0.0f;
    SQorViewerPose pose;
};

// One vertex of a path ribbon: position, 20 bytes of zeros, colour (RGBA8).
struct SQorRibbonVertex
{
    f32 position[3];
    u8 zero[20];
    u8 colour[4];
};
static_assert(sizeof(SQorRibbonVertex) == 36);

// The smart tag of a player the viewer shows: its entity, name, provider id, alliance, portrait and alliance colour.
struct SQorViewerTag
{
    i64 entity = -1;
    char name[32] = {};
    i64 provider = 0;
    i64 alliance = -1;
    i64 portrait = 0;
    CVector4 colour = {1.0f, 1.0f, 1.0f, 1.0f};
};

// The colour of an alliance (team) 0-7 as RGBA in [0, 1]; white for none.
CVector4 GetReplayAllianceColour(i64 alliance);

// A point of a player's path; a gap key has time +infinity.
struct SQorPathKey
{
    f32 time;
    CVector3 position;
};

class CQorViewer
{
public:
    // Load states.
    static constexpr i32 kReplayInvalidFile = 0;
    static constexpr i32 kReplayVersionUnsupported = 1;
    static constexpr i32 kReplayClipNotFound = 2;
    static constexpr i32 kReplayClipEmpty = 3;
    static constexpr i32 kReplayExit = 4;
    static constexpr i32 kReplayReady = 5;
    // Viewer flags.
    static constexpr u64 kShown = 0x1;
    static constexpr u64 kInputEnabled = 0x2;
    static constexpr u64 kPlaying = 0x4;
    static constexpr u64 kReverse = 0x8;
    static constexpr u64 kInterpolate = 0x10;
    static constexpr u64 kSmartTags = 0x20;
    static constexpr u64 kFX = 0x40;
    static constexpr u64 kInputs = 0x80;
    static constexpr u64 kTimeSet = 0x100;
    static constexpr u64 kRawFrames = 0x200;
    static constexpr u64 kPaths = 0x400;
    static constexpr u64 kPerformance = 0x800;
    static constexpr u64 kDrawDistance = 0x1000;
    static constexpr u64 kRecordedCamera = 0x2000;
    static constexpr u64 kFullRound = 0x4000;
    static constexpr u64 kClipFade = 0x8000;
    static constexpr u64 kInitialFlags = 0x44F4;
    // Budgets of the fibers per update (s).
    static constexpr f32 kLoadBudget = 1.0f / 120.0f;
    static constexpr f32 kClipBudget = 0.001f;
    // Longest clip the time index covers (s): longer spans read as empty clips.
    static constexpr f32 kMaxClipSeconds = 7200.0f;
    // Capacity of the path mesh.
    static constexpr u64 kPathVertexCapacity = 26668;
    static constexpr u64 kPathIndexCapacity = 80000;
    // Far distance of the Epic and Free cameras at least.
    static constexpr f32 kFreeDrawDistance = 300.0f;

    // By path: reads the replay at path and plays [loopBegin, loopEnd) at timeScale.
    CQorViewer(const char* path, u64 userIndex, f32 loopBegin, f32 loopEnd, f32 timeScale,
               IQorViewerShapes* shapes = nullptr);
    // By saved recording: reads through the recorder's open handle (its position is kept).
    CQorViewer(FileHandle sourceHandle, const char* path, u64 userIndex, IQorViewerShapes* shapes = nullptr);
    // By recorder: shows the live recorder's frames held in memory.
    CQorViewer(CQorRecorder* recorder, u64 userIndex, IQorViewerShapes* shapes = nullptr);
    // Runs the fibers to their end, then forgets the playback.
    ~CQorViewer();
    CQorViewer(const CQorViewer&) = delete;
    CQorViewer& operator=(const CQorViewer&) = delete;

    // The per-frame entry with the frame's seconds.
    void Update(f32 seconds);
    // Loaded, the current clip's entities created and the load state ready.
    bool IsReady() const;
    // Asks the load fiber to stop and runs it a budget's worth; true once it has ended.
    bool StepAbortLoad();

    // Makes clip current: the time index, the statistics, the automatic camera; its entities are created by the
    // clip-load fiber. Out-of-range or empty clips set the load state.
    void SelectClip(i64 clip);
    // Forgets the current clip: effects, time index, entities (levels stay with keepLevels), focus of the frame.
    void ClearPlayback(bool keepLevels);
    void SetPendingFocus(i64 slot) { pendingFocus = slot; }
    void SetFocusPlayer(i64 slot);
    // Shows or hides every entity.
    void SetShown(bool shown);
    // The error panel of a replay that could not be opened (load states 0-3), drawn with the debug GUI over the
    // whole screen: EXIT, which sets the load state to kReplayExit, and the load state's message. Only inside an
    // open GUI frame.
    void DrawErrorPanel();
    // The whole presentation of an open viewer, once per frame inside an open GUI frame: nothing while the file
    // still loads; ready: the path ribbons, the transport panel and the "Free Cameras" window (while the GUI is
    // shown); load states 0-3: the error panel; EXIT (4): nothing.
    void DrawGui();
    // The transport panel at the bottom of the screen (slid in while the mouse is over the screen): clock and time
    // slider, EXIT, clip and player selectors, play/stop, frame steps, direction, speed, camera modes, free cameras,
    // display toggles and the follow strength; it and the input actions drive CQorViewerTransport. Nothing without
    // a current clip.
    void DrawTransportPanel();
    // The input display just above the transport panel (offset px, negative up): the focused player's recorded
    // buttons as lanes and stick as a trail over the 3 s around the current time, with its grid. Only with Inputs
    // and a current clip.
    void DrawInputDisplay(f32 offset);
    // The performance panel at the top of the screen, slid in with Performance: timing, count and bandwidth plots
    // of the frames around the current time, the clip's and the window's peaks, the current values as category
    // toggles and the bandwidth averages. Nothing without a current clip.
    void DrawPerformancePanel();
    // The performance panel alone with this frame's seconds (instant replays).
    void DrawPerformance(f32 seconds);
    // The lobby's embedded form: ribbons, the input display at offset and the performance panel, then the camera
    // mode again; only when loaded and ready.
    void DrawOverlay(f32 offset);
    // True while the load fiber still exists.
    bool IsLoading() const { return loadFiber.GetOsFiber() != nullptr; }

    // ---- Input actions (keys 0-25: the action's index in the "input|viewer" table) ----
    // Binds the devices of the GUI's map userIndex from config's "input|viewer" table (devices new to the viewer's
    // map) and reads the actions; microseconds since the last read.
    void UpdateActions(const CJson& config, u64 elapsedMicroseconds);
    // Pressed in the last read.
    bool WasActionPressed(u32 action) const;
    // Held 0.5 s or longer (true every frame from then on).
    bool IsActionHeld(u32 action) const;
    CInputActionMap& GetActionMap() { return actionMap; }

    // ---- Clip information (the trailer, or the live recorder's) ----
    u64 GetClipCount() const;
    i64 ReadFrameCount(i64 clip) const;
    i64 ReadFramesOffset(i64 clip) const;
    f32 ReadClipStart(i64 clip) const;
    f32 ReadClipEnd(i64 clip) const;
    i64 ReadPlatform(i64 clip) const;
    i64 ReadPlayersCount(i64 clip) const;
    i64 ReadPlayer(i64 clip, u64 slot) const;
    // The slot's name, at most 31 characters, "" when absent.
    void ReadPlayerName(i64 clip, u64 slot, char (&out)[32]) const;
    i64 ReadPlayerAlliance(i64 clip, u64 slot) const;
    bool IsPlayerPresent(i64 clip, u64 slot) const;
    // Named players in slots below slot; -1 for slot 8 or more.
    i64 CountNamedPlayers(i64 clip, u64 slot) const;
    f32 GetClipStart() const { return ReadClipStart(currentClip); }
    f32 GetClipEnd() const;
    f32 GetClampedTime() const;

    // ---- Playback ----
    // The offset of the frame to show at time (see the source), -1 without frames; the walk starts from the time
    // index where one is built.
    i64 FindFrame(f32 time, bool wantPrevious, bool wantNext) const;
    // FindFrame walking from the clip's first frame every time (the reference the indexed start must agree with).
    i64 FindFrameLinear(f32 time, bool wantPrevious, bool wantNext) const;
    // Shows currentTime of the current clip.
    void ReadFrame();
    // Sets the time from outside: held for this update.
    void SetTime(f32 time);
    const std::vector<u64>& GetTimeIndex() const { return timeIndex; }
    // The frame offsets of the current clip.
    const std::vector<u64>& GetClipFrames() const { return clipFrames; }
    // One frame's statistics folded into viewer's maxima and totals, the rates over elapsed seconds (the client
    // feeds an instant replay's viewer this way as it records).
    static void AccumulateStatistics(CQorViewer* viewer, const SQorFrameStats& record, f32 elapsed);
    // Zeroes the maxima, totals and rates.
    void ResetStatistics();

    // ---- Cameras ----
    void SetEpicCamera();
    void SetEpicCameraInteractive();
    void SetFollowCamera(bool input);
    void SetFreeCamera(i64 index, bool reseed, bool input);
    void SetRecordedCamera();
    void SetCameraPose(const SQorViewerPose& pose);
    // Once per frame after the simulation: the camera's view and the far distance.
    void UpdateCamera();
    // The smart tags of the current frame's active players (SmartTags set, file forms): slots without one hold
    // entity -1. The HUD draws them.
    void DrawSmartTags();
    // The level's own far distance (kept by the level entity); the camera raises it in Epic and Free.
    void SetLevelDistance(f32 distance) { levelDistance = distance; }
    f32 GetDrawDistance() const { return drawDistance; }

    // ---- Player paths ----
    void CollectPlayerPaths(std::vector<SQorPathKey> (&paths)[8], const u64 (&playerIds)[8], f32 fromTime,
                            f32 toTime) const;
    bool HasTeleport(u64 id, f32 fromTime, f32 toTime) const;
    // Rebuilds the path ribbons around currentTime (when Paths is set).
    void UpdatePathRibbons();
    // The ribbons of the given paths with the ribbon settings; at most the mesh's capacity, low slots first.
    void BuildPathRibbonMesh(const std::vector<SQorPathKey> (&paths)[8], f32 windowStart, f32 windowEnd, f32 now);

    // ---- State ----
    const SQorViewerEntity* FindEntity(u64 id) const;
    u64 GetEntityCount() const { return entityOrder.size(); }
    const CQorRecording& GetRecording() const { return recording; }
    const SQorReplayEffectRecord* FindEffect(u64 id) const;
    u64 GetEffectCount() const { return effects.size(); }
    // Ribbon settings: cardinal tension, midpoint threshold, longest chord, half height.
    struct SRibbonSettings
    {
        f32 tension = 0.5f;
        f32 threshold = 0.0f;
        f32 tessellation = 0.0f;
        f32 height = 0.1f;
    } ribbonSettings;

    i32 loadState = 0;
    u64 viewerFlags = kInitialFlags;
    u64 userIndex = 0;
    f32 frameTime = 0.0f;
    i64 currentClip = -1;
    i64 requestedClip = -1;
    f32 currentTime = 0.0f;
    f32 previousTime = 0.0f;
    u64 currentFrame = 0;
    i64 pendingFocus = -1;
    i64 focusPlayer = -1;
    i64 focusListIndex = 0;
    i64 focusEntity = -1;
    f32 stepRate = 60.0f;
    f32 playSpeed = 1.0f;
    f32 minPlaySpeed = 0.125f;
    f32 loopBegin = 0.0f;
    f32 loopEnd = std::numeric_limits<f32>::infinity();
    f32 timeScale = 1.0f;
    f32 pathsBefore = 3.0f;
    f32 pathsAfter = 3.0f;
    // Speed above which the recorded camera cuts instead of blending ("viewer|recorded_cam_tshold").
    f32 recordedCameraThreshold = 0.0f;
    SQorReplayPlayerRecord playerViews[8] = {};
    SQorFrameStats frameStats = {};
    u64 clipTotals[8] = {};
    u64 clipRates[8] = {};
    // The eight bandwidth rates (kbit/s) the performance panel showed in its last frame: the clip's with "Full
    // Round", else the plotted window's.
    u64 shownRates[8] = {};
    f32 plotRange = 60.0f;
    SQorViewerTag smartTags[8];
    SQorViewerCamera camera;
    // The transport panel's vertical offset (px) and its velocity.
    struct SSlide
    {
        f32 offset = 0.0f;
        f32 velocity = 0.0f;
    } transportSlide;
    // The performance panel's slide (starts above the screen), its time window (s) and plotted categories.
    SSlide performanceSlide = {-445.0f, 0.0f};
    f32 plotWindow = 2.0f;
    SQorPlotToggles plotToggles;
    SQorViewerPose recordedCamera;
    i64 freeCamera = -1;
    SQorViewerPose freeCameras[4];
    // The frame's world transform (zone to world).
    CVector3 worldTranslation = {0.0f, 0.0f, 0.0f};
    CVector4 worldRotation = kQuatIdentity;
    // The path ribbons.
    std::vector<SQorRibbonVertex> pathVertices;
    std::vector<u16> pathIndices;

    // One record of a frame to apply to its entity (the parallel jobs' work item).
    struct SWorkItem
    {
        SQorReplayEntityView record;
        SQorViewerEntity* entity;
    };

private:
    class CLoadFiber : public CFiber
    {
    public:
        void Run() override;
        CQorViewer* viewer = nullptr;
        char path[kSysPathCapacity] = {};
        FileHandle sourceHandle = kInvalidFileHandle;
        bool abort = false;
    };
    class CClipLoadFiber : public CFiber
    {
    public:
        void Run() override;
        CQorViewer* viewer = nullptr;
        i64 loadedClip = -1;
        bool run = true;
    };
    class CEntityCreationFiber : public CFiber
    {
    public:
        void Run() override;
        CQorViewer* viewer = nullptr;
        bool run = true;
    };

    // The common part of the constructors.
    void Construct(u64 user, bool inputEnabled, IQorViewerShapes* shapeSource);
    void StartLoad(const char* path, FileHandle handle);
    // Resumes fiber until it ends, then deletes its OS fiber.
    static void FinishFiber(CFiber* fiber);
    void FinishLoadFiber();
    void RunLoad(CLoadFiber* fiber);
    void LoadClipEntities();
    bool RunNextCreation();
    const char* ClipKey(char (&buffer)[128], i64 clip, const char* key, i64 slot = -1) const;

    // The performance panel's contents over the collected window [from, to] on the axis [axisFrom, axisTo].
    void DrawPerformanceContents(f32 from, f32 to, f32 axisFrom, f32 axisTo);
    // Frames (replay_viewer_frames.cpp).
    void BuildTimeIndex();
    void ComputeClipStatistics();
    i64 FindFrameFrom(f32 time, bool wantPrevious, bool wantNext, bool fromIndex) const;
    void FoldStatistics(const SQorFrameStats& stats);
    void ComputeRates(f32 seconds);
    // Clip position of a frame offset, -1 when it is not one of the clip's frames.
    i64 FramePosition(u64 offset) const;
    f32 FrameTime(i64 position) const { return clipTimes[static_cast<u64>(position)]; }
    bool MaintainUpdateEntities(u64 offset, SQorReplayFrameView* frame, bool* recordedCameraFound);
    void InterpolateEntities(const SQorReplayFrameView& current, u64 nextOffset, bool recordedCameraFound);
    void ApplyFrameScene(const SQorReplayFrameView& frame);
    bool FindRecordedCamera(i64 position);
    SQorViewerEntity* AddEntity(const SQorReplayEntityRecord& record);
    void CreateEntity(SQorViewerEntity* entity, const SQorReplayEntityRecord& record);
    void RemoveEntity(u64 id);
    void UpdateFromRecorder(f32 seconds);
    bool ReadRecorderFrame();
    void UpdateRecorderClock();
    // Records of a frame: the held block of the recorder form or the loaded bytes.
    bool ReadFrameAt(u64 offset, SQorReplayFrameView* out) const { return recording.ReadFrame(offset, out); }

    CLoadFiber loadFiber;
    CClipLoadFiber clipLoadFiber;
    CEntityCreationFiber creationFiber;
    bool archivesPreloaded = false;
    // Creation commands: records of entities that frames named before they existed.
    std::vector<SQorReplayEntityRecord> creationQueue;
    CQorRecording recording;
    std::vector<u64> timeIndex;
    // The current clip's frames (offsets, times), checked once when it is selected.
    std::vector<u64> clipFrames;
    std::vector<f32> clipTimes;
    f32 clipEnd = 0.0f;
    CQorRecorder* recorder = nullptr;
    IQorViewerShapes* shapes = nullptr;
    std::vector<std::unique_ptr<SQorViewerEntity>> entityOrder;
    std::unordered_map<u64, SQorViewerEntity*> entities;
    std::vector<SQorReplayEffectRecord> effects;
    // Work lists of an update (kept to keep their capacity): the records to apply, the frame's effects.
    std::vector<SWorkItem> workItems;
    std::vector<SQorReplayEffectRecord> frameEffects;
    std::vector<SQorReplayEffectRecord> keptEffects;
    f32 levelDistance = 0.0f;
    f32 drawDistance = 0.0f;
    CInputActionMap actionMap;
};
} // namespace NZyrEngine
