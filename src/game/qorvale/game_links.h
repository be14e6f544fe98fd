#pragma once

#include "base/types.h"
#include "containers/error.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"

#include <atomic>

namespace NZyrEngine
{
class CBroadcaster;
class CJson;
class CNSLobby;
class CTcpBroadcaster;
struct SRenderPreset;
struct SQorHudLayout;
struct SQorRendererVideoSettings;
struct SQorFrameStatsSample;
class CNode3D;
class CSquirrelScript;
struct SQorEnvironment;

// The game reaches the subsystems that stand on it (graphics, renderer,
// debug GUI, sound, scripts, front end, hosted server, replay viewer) through
// the small interfaces below. Each subsystem implements its own; until it
// exists its pointer is null, the game logs once that the subsystem is not
// available and skips every step that needs it.

// The graphics device's and the renderer's settings and the scene's GPU work.
class CQorGraphicsLink
{
public:
    virtual ~CQorGraphicsLink() = default;
    // Sets the texture system's streaming switch and its second setting.
    virtual void SetTextureStreaming(u32 enable, u32 second) = 0;
    // Copies the engine settings' render preset into the renderer's global render settings.
    virtual void SetRenderPreset(const SRenderPreset& preset) = 0;
    // The renderer's video settings record that the user's graphics settings feed.
    virtual SQorRendererVideoSettings* GetRendererVideoSettings() = 0;
    // Sets the scale pair (x, y) of viewport 0 to 3.
    virtual void SetViewportScale(u32 viewport, f32 x, f32 y) = 0;
    // Sets the renderer's six start-up switches, in the renderer's order.
    virtual void SetStartupSwitches(const u32 (&values)[6]) = 0;
    // Sets the global render colour and resets the render-parameter set to the engine defaults.
    virtual void ResetRenderDefaults(const f32 (&colour)[4]) = 0;
    // The display index the renderer uses now.
    virtual u32 GetDisplayIndexInUse() = 0;
    // Clears flag bit 3 (value 8) of the graphics device object.
    virtual void ClearDeviceFrameFlag() = 0;
    // Releases the scene's GPU particle systems.
    virtual void ReleaseGpuParticleSystems() = 0;
    // The graphics frame time of the last rendered frame in microseconds.
    virtual u32 GetGraphicsFrameTime() = 0;
};

// The debug GUI as the game drives it: HUD layouts, the input-blocking
// panel, the script bracket and its start-up and shutdown.
class CQorDebugGuiLink
{
public:
    virtual ~CQorDebugGuiLink() = default;
    // Sets the layout auto-correction switch.
    virtual void SetAutoCorrect(bool on) = 0;
    // Stores the layout record of a viewport count (1-4) and slot (0-4) and re-applies the layout.
    virtual void SetLayout(u32 viewportCount, u32 slot, const SQorHudLayout& layout) = 0;
    // The margin scale of a slot (0-4) of the current layout.
    virtual f32 GetMarginScale(u32 slot) = 0;
    // Writes the margin scale of a slot (0-4) of the current layout.
    virtual void SetMarginScale(u32 slot, f32 scale) = 0;
    // Applies the current layout.
    virtual void ApplyLayout() = 0;
    // Sets the mode value.
    virtual void SetMode(i32 mode) = 0;
    // Sets the mode value and its companion flag to 0.
    virtual void ResetMode() = 0;
    // Hides the debug GUI, hands it the window (may be null) and switches its cursor on or off.
    virtual void Setup(void* window, bool cursorEnabled) = 0;
    // True while the debug GUI is visible.
    virtual bool IsVisible() = 0;
    // Draws the whole-screen panel "blockmouse" (black, alpha 0.6) that takes the mouse.
    virtual void DrawBlockMousePanel() = 0;
    // Pushes a font by name; PopFont takes it off again.
    virtual void PushFont(const char* name) = 0;
    virtual void PopFont() = 0;
    // Raises or lowers the script depth count; with push, the whole-screen viewport is pushed or popped too.
    virtual void EnterScripts(bool pushViewport) = 0;
    virtual void LeaveScripts(bool popViewport) = 0;
    // The scripts' show-UI flag, and setting it from a script update.
    virtual bool GetShowUi() = 0;
    virtual void SetShowUi(bool show) = 0;
    // Shuts the debug GUI down.
    virtual void Shutdown() = 0;
    // Lets the scripts draw the user interface: the script-drawing and script-input switches on, the GUI's own
    // cursor off.
    virtual void EnableScriptUi() {}
    // A panel placed at fractions (x, y) of the free client area, of size (width, height) in GUI units, with a
    // background colour and the font of a name; false when it is not shown (EndPanel is then still called).
    virtual bool BeginPanel(const char* name, const f32 (&fractions)[2], const f32 (&size)[2],
                            const f32 (&colour)[4], const char* font)
    {
        (void)name, (void)fractions, (void)size, (void)colour, (void)font;
        return false;
    }
    virtual void EndPanel() {}
    // Draws a texture (the graphics layer's view) as an image of size centred on a point, both in the 1920 x 1080
    // reference space, with texture coordinates uv (u0, v0, u1, v1).
    virtual void DrawImage(void* texture, const f32 (&centre)[2], const f32 (&size)[2], const f32 (&uv)[4])
    {
        (void)texture, (void)centre, (void)size, (void)uv;
    }
};

// One emitter of the sound player's pool as the game's entities use it. The
// entity never deletes an emitter: Release flags it and the sound player
// reclaims it.
class CQorSoundEmitter
{
public:
    // Clears the emitter, names it (a null name leaves it without a name symbol), sets its flag and makes mask its
    // active listeners.
    virtual void Initialise(const char* name, u32 flag, u32 listenerMask) = 0;
    // The scene node the emitter follows (null: the root).
    virtual void SetParent(CNode3D* parent) = 0;
    virtual void SetPosition(const CVector3& position) = 0;
    virtual void SetRotation(const CVector4& rotation) = 0;
    virtual void SetScale(const CVector3& scale) = 0;
    // The listeners that hear the emitter (bit per local listener); 0 or the error of the sound layer.
    virtual ErrCode SetActiveListeners(u32 mask) = 0;
    // True while a sound of the emitter plays.
    virtual bool IsPlaying() = 0;
    // The emitter's object id in the sound engine; -1 while it has none.
    virtual i64 GetGameObjectId() = 0;
    // Posts sound event id.
    virtual void PostEvent(u32 id) = 0;
    // Sets sound parameter id to value.
    virtual void SetParameter(u32 id, f32 value) = 0;
    // Sets switch group to state.
    virtual void SetSwitch(u32 group, u32 state) = 0;
    // The emitter's scene node, null when it has none.
    virtual CNode3D* GetNode() = 0;
    // Sets the release flag: the sound player takes the emitter back.
    virtual void Release() = 0;

protected:
    ~CQorSoundEmitter() = default;
};

// The engine's sound player as the game sets its volumes and takes emitters.
class CQorSoundLink
{
public:
    // The four volumes, in the order the game sets them.
    enum EVolume : u32
    {
        kMaster = 0,
        kMusic = 1,
        kEffects = 2,
        kVoice = 3,
        kVolumeCount = 4,
    };

    virtual ~CQorSoundLink() = default;
    // Sets a volume in [0, 1].
    virtual void SetVolume(EVolume which, f32 volume) = 0;
    // The current volume.
    virtual f32 GetVolume(EVolume which) = 0;
    // A new emitter from the player's pool; null when the player has none to give.
    virtual CQorSoundEmitter* AcquireEmitter() { return nullptr; }
};

// The game's script host and the script system's registration of nodes and expressions.
class CQorScriptHostLink
{
public:
    // Bits of the host's flags word that the game reads.
    static constexpr u32 kFlagHeld = 0x2;
    static constexpr u32 kFlagMemChecks = 1u << 15;
    static constexpr u32 kFlagToFrontOnLog = 1u << 18;
    static constexpr u32 kFlagToFrontOnError = 1u << 19;
    static constexpr u32 kFlagFullScreenViewport = 1u << 20;

    virtual ~CQorScriptHostLink() = default;
    // The host's flags word.
    virtual u32 GetFlags() = 0;
    // The host's global script, whose data tree holds the scripts' shared data ("global|..."); null when none.
    virtual CSquirrelScript* GetGlobalScript() { return nullptr; }
    // The active script loaded under name; null when none.
    virtual CSquirrelScript* FindScript(const char* name)
    {
        (void)name;
        return nullptr;
    }
    // FindScript for a caller that holds the name's symbol (its hash) already: hosts that keep their scripts by
    // symbol skip hashing the name again.
    virtual CSquirrelScript* FindScriptBySymbol(CSymbol64 symbol, const char* name)
    {
        (void)symbol;
        return FindScript(name);
    }
    // The debugger switch the host was made with.
    virtual bool GetDebuggerSwitch() = 0;
    // Runs the scripts' frame with seconds; *showUi receives the scripts' show-UI flag.
    virtual void Update(f32 seconds, bool* showUi) = 0;
    // Loads a script from a file into a run queue; true when it loaded.
    virtual bool LoadScript(const char* name, const char* file, u32 queue) = 0;
    // Queues a loaded script to run.
    virtual void QueueScript(const char* name) = 0;
    // Unloads a script.
    virtual void UnloadScript(const char* name) = 0;
    // True when a script of that name is loaded.
    virtual bool HasScript(const char* name) = 0;
    // Sets a string value at a path of a loaded script's data.
    virtual void SetScriptString(const char* script, const char* path, const char* value) = 0;
    // Releases a held host once: clears the hold, sets the stopping flag and runs the scheduler once.
    virtual void ReleaseHold() = 0;
    // Sets bits of the host's flags word.
    virtual void SetFlagBits(u64 bits) { (void)bits; }
    // Destroys the host.
    virtual void Destroy() = 0;
};

// The front end (the local user's menus, lobbies and client) as the game drives it.
// The local user (the front end's session object) as the script natives read it.
class CQorLocalUserLink
{
public:
    virtual ~CQorLocalUserLink() = default;
    // The state number: 0 the idle menu, up to 12 the menu and matchmaking states, from 1000 the error screens.
    virtual i32 GetState() = 0;
    // The offline reason, 0 (online) to 7.
    virtual u32 GetOfflineReason() = 0;
    // True while the running match is an offline match a script spawned.
    virtual bool IsSpawnedOffline() = 0;
    // Signed-in local players (user slots).
    virtual u64 CountSignedIn() = 0;
    // The active signed-in user's platform index and online name; false without one.
    virtual bool GetActiveUser(u32* platformIndex, const char** onlineName) = 0;
    // The settings of the next offline match (a JSON object the scripts fill and read).
    virtual CJson& GetOfflineMatchSettings() = 0;
    // The read-only profile of the signed-in local player with that platform index; null without one.
    virtual const CJson* FindReadOnlyProfile(i64 platformIndex) = 0;
    // Starts an offline match: marks it spawned offline and hosts a local lobby for it.
    virtual void StartOfflineMatch() = 0;
    // The user object's flag word (kQorUserFlagAnyController among them).
    virtual u32 GetFlags() { return 0; }
};

// Flag of the local user: any local controller may drive the menus, not only the GUI's active input.
constexpr u32 kQorUserFlagAnyController = 1u << 5;

class CQorFrontEndLink
{
public:
    virtual ~CQorFrontEndLink() = default;
    // The per-frame driver: pumps both broadcasters, advances the client environment and runs the client.
    virtual void Process(f32 seconds) = 0;
    // End-of-frame synchronisation.
    virtual void FrameSync() = 0;
    // Draws the front end's overlay.
    virtual void DrawOverlay() = 0;
    // Removes from both broadcasters every listener registered with context.
    virtual void RemoveListenersOf(void* context) = 0;
    // True while the front end's client environment runs.
    virtual bool IsClientRunning() = 0;
    // The client's round time in milliseconds (negative before a round).
    virtual i64 GetRoundTimeMilliseconds() = 0;
    // Hands a frame statistics sample to the client's recorder.
    virtual void RecordFrameStats(const SQorFrameStatsSample& sample) = 0;
    // Destroys the front end.
    virtual void Destroy() = 0;
    // The front end's UDP and TCP broadcasters and its lobby; null until the front end has made them.
    virtual CBroadcaster* GetBroadcaster() { return nullptr; }
    virtual CTcpBroadcaster* GetTcpBroadcaster() { return nullptr; }
    virtual CNSLobby* GetLobby() { return nullptr; }
    // The local user; null until the front end has made it.
    virtual CQorLocalUserLink* GetLocalUser() { return nullptr; }
    // The client's game environment; null while the front end runs no client.
    virtual SQorEnvironment* GetClientEnvironment() { return nullptr; }
};

// The hosted match server as the game drives it when there is no front end: every frame the network step,
// then the fibers, the update, the physics step, the bot players' post step (counted on the frame's job counter),
// the "Master Game Sync" wait and the bot players' sync step, in this order.
class CQorServerLink
{
public:
    virtual ~CQorServerLink() = default;
    // The network step with the frame seconds.
    virtual void NetworkStep(f32 seconds) = 0;
    // Runs the environment's deferred-event fiber (when it has work) and its entity-load fiber (when it has
    // work); the first with a budget in seconds, the second with the environment's own budget.
    virtual void RunFibers(f32 deferredEventBudget) = 0;
    // The server's update with the frame seconds.
    virtual void Update(f32 seconds) = 0;
    // The physics step with the frame seconds (the server decides in which match states the physics moves).
    virtual void StepPhysics(f32 seconds) = 0;
    // The post-physics entity pass and the bot players' job; the job adds its tasks to frameCounter.
    virtual void PostBotPlayers(f32 seconds, std::atomic<u64>* frameCounter) = 0;
    // The bot players' step after the frame's job wait.
    virtual void SyncBotPlayers() = 0;
    // The server's game environment; null while it has none.
    virtual SQorEnvironment* GetEnvironment() { return nullptr; }
    // Destroys the server.
    virtual void Destroy() = 0;
};

// The replay viewer environment.
// The fixed camera a menu background is seen from: rotation quaternion (x, y, z, w), position, scale.
struct SQorFixedCameraPose
{
    f32 rotation[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    f32 position[3] = {0.0f, 0.0f, 0.0f};
    f32 scale = 0.0f;
};

// What a replay viewer is made with: the replay file, the looped window in seconds (end +infinity: the replay's
// end) and the playback speed.
struct SQorViewerStart
{
    const char* path = "";
    f32 loopBegin = 0.0f;
    f32 loopEnd = 0.0f;
    f32 timeScale = 1.0f;
};

class CQorViewerLink
{
public:
    // The playback state in which the viewer plays.
    static constexpr i32 kStatePlaying = 5;

    virtual ~CQorViewerLink() = default;
    // The viewer's end-of-frame step.
    virtual void EndOfFrame() = 0;
    // The viewer's frame with the frame's seconds.
    virtual void Frame(f32 seconds) { (void)seconds; }
    // True while the viewer's loading fiber has not ended.
    virtual bool IsLoading() { return false; }
    // Runs the loading fiber for a budget of seconds; true once it has ended (or when there is none).
    virtual bool FinishLoading(f32 budget)
    {
        (void)budget;
        return true;
    }
    // True once the playback position has reached the start of the viewer's clip.
    virtual bool IsAtClipStart() { return true; }
    // The playback state (kStatePlaying while it plays).
    virtual i32 GetPlaybackState() { return kStatePlaying; }
    // The viewer's flags word.
    virtual u32 GetFlags() { return 0; }
    virtual void SetFlags(u32 flags) { (void)flags; }
    // Makes the viewer look from a fixed camera.
    virtual void SetFixedCamera(const SQorFixedCameraPose& camera) { (void)camera; }
    // The viewer's game environment; null while it has none.
    virtual SQorEnvironment* GetEnvironment() { return nullptr; }
    // Destroys the viewer.
    virtual void Destroy() {}
};

// Makes a replay viewer for the game over a replay; null when none can be made.
using QorViewerFactory = CQorViewerLink* (*)(const SQorViewerStart& start);
// Makes the game's front end; null when none can be made.
using QorFrontEndFactory = CQorFrontEndLink* (*)();
// The modes of a hosted match server.
constexpr int kServerModeOnline = 0;
constexpr int kServerModeOffline = 1;
// Makes the hosted match server of a mode; null when none can be made.
using QorServerFactory = CQorServerLink* (*)(int mode);

// The game's links, one per subsystem; null where the subsystem is not available.
struct SQorLinks
{
    CQorGraphicsLink* graphics = nullptr;
    CQorDebugGuiLink* debugGui = nullptr;
    CQorSoundLink* sound = nullptr;
    CQorScriptHostLink* scriptHost = nullptr;
    CQorFrontEndLink* frontEnd = nullptr;
    CQorServerLink* server = nullptr;
    CQorViewerLink* viewer = nullptr;
    // Makers of the subsystems that the game creates itself when the load phases reach them; a program installs
    // them before the start-up. Without one the subsystem is not available.
    QorFrontEndFactory makeFrontEnd = nullptr;
    QorViewerFactory makeViewer = nullptr;
    QorServerFactory makeServer = nullptr;
};
} // namespace NZyrEngine
