#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/path_manager.h"
#include "engine/soundengine/core/transition.h"
#include "engine/soundengine/hierarchy/instance_limiter.h"
#include "engine/soundengine/hierarchy/instance_parameters.h"
#include "engine/soundengine/hierarchy/play_request.h"
#include "engine/soundengine/hierarchy/source_base.h"

namespace NZyrEngine
{
class CAuGameObject;
class CAuPlayAndContinue;
struct AuMediaSource;
class CAuSoundInstance;

// Commands a playback instance gives its voice.
enum AuVoiceCommand : u32
{
    AuVoiceCommand_Play = 0,
    AuVoiceCommand_PlayPaused = 1,
    AuVoiceCommand_Pause = 2,
    AuVoiceCommand_Resume = 3,
    AuVoiceCommand_BreakLoop = 4,
    AuVoiceCommand_Seek = 5,
    AuVoiceCommand_ReleaseEnvelope = 6, // the play's envelopes start their release
};

// Where an instance's voice commands go: the voice pipeline, or the null pipeline in tests.
class IAuVoiceCommandSink
{
public:
    // Queues command for instance, tagged with the start batch: 1, or a failure (the queue is full).
    virtual AuResult PostVoiceCommand(CAuSoundInstance* instance, AuVoiceCommand command, u32 batch) = 0;
    // Forgets the voice of an instance that is being destroyed.
    virtual void DropInstance(CAuSoundInstance* instance) = 0;

protected:
    ~IAuVoiceCommandSink() = default;
};

// The voice pipeline's command sink that plays started instances (null: sounds cannot play).
void AuSetVoiceCommandSink(IAuVoiceCommandSink* sink);
IAuVoiceCommandSink* AuVoiceCommandSink();

// Plays a sound node on a game object (null: none) for a post's playing id, its voice starting frameOffset samples into the
// next frame: a started instance registered with the playing id and counted by the global voice limit. 1; 2
// without a voice pipeline or a playing id; 80 when the voice limit refuses it; 52 without memory; else the voice
// command's failure (nothing is left behind).
AuResult AuPlaySound(CAuHierarchyNode* sound, CAuGameObject* gameObject, u32 playingId, u32 frameOffset);
// The play of a sound node (null: a node-less instance, for tests) for a request: the memory and voice-limit
// admissions, the instance counted up the node and bus trees under their limits, joined to the node, bus and global
// limiters and started with the request's fade, paused when the request says so. 1 when started; 3 when a limit
// or the memory threshold refused it; 2 without a voice pipeline or a playing id; 52 without memory; else the voice
// command's failure. Nothing is left behind on failure.
AuResult AuPlaySound(CAuHierarchyNode* sound, const AuPlayRequest& request);
// Makes the instance of a play in place of the ordinary one (context: the caller's).
using AuInstanceMaker = CAuSoundInstance* (*)(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                              IAuVoiceCommandSink* sink, void* context);
// AuPlaySound with the instance made by make (null: the ordinary one); started receives it when it started.
AuResult AuPlaySoundWith(CAuHierarchyNode* sound, const AuPlayRequest& request, AuInstanceMaker make, void* context,
                         CAuSoundInstance** started);

// A fade of a stop, pause, resume or play: its length in ms and its curve (4 is linear).
struct AuInstanceFade
{
    u32 durationMs;
    u32 curve;
};

// Transition words of an instance's four fades.
constexpr u64 kAuFadeWordPlay = 0x1000000;
constexpr u64 kAuFadeWordStop = 0x2000000;
constexpr u64 kAuFadeWordPause = 0x4000000;
constexpr u64 kAuFadeWordResume = 0x8000000;

// One sound playing on one game object, on the audio thread. The instance owns its fades, its pause count, its
// pending seek and its play/stop and pause factors; the voice it commands reports back through the MarkVoice
// notices, which keep the voice-activity state that decides whether a zero-length stop or pause acts at once.
//
// Fades run in the transition list: the play fade (fade-in, and the stop fade-out that retargets it) drives the
// play/stop factor, the pause fade (pause fade-out, resume fade-in) the pause factor. A fade the list cannot hold
// is applied at once at its end value, so the instance still ends, pauses or becomes audible. Pauses nest: only
// the resume that matches the first pause resumes. Once the stop is carried out, pause and resume do nothing.
class CAuSoundInstance : public CAuLimitedInstance, public IAuTransitionUser
{
public:
    // An instance of node for a game object and playing id, at priority; commands go to sink, fades to
    // transitions (the engine's list when null).
    CAuSoundInstance(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority, IAuVoiceCommandSink* sink,
                     CAuTransitionList* transitions = nullptr);
    ~CAuSoundInstance() override;
    CAuSoundInstance(const CAuSoundInstance&) = delete;
    CAuSoundInstance& operator=(const CAuSoundInstance&) = delete;

    // Registers the instance with its post's playing id, which then waits for it before its end callback: 1, 2
    // without a playing id, or the playing-id records' failure.
    AuResult Init();
    // Holds a reference on the game object it plays on until destroyed, so an object unregistered while the
    // instance plays is freed with its last instance.
    void HoldGameObject(CAuGameObject* object);
    // The game object held by HoldGameObject, or null.
    CAuGameObject* HeldGameObject() const { return m_gameObjectRef; }
    // The position path the instance moves along (laid out by node's positioning), held while the instance lives
    // so that a continuous chain can hand it to its next item.
    void KeepPath(CAuPositionPath* path, CAuIndexable* node) { m_path.Take(path, node); }
    // The kept path when node laid it out, else null.
    CAuPositionPath* KeptPath(const CAuIndexable* node) const
    {
        return m_path.Node() == node ? m_path.Path() : nullptr;
    }
    const CAuPathHandOver& PathKept() const { return m_path; }
    // The source class the played media descriptor asks for (None without one).
    EAuSourceKind SourceKind() const;
    // The media the instance plays: its sound node's source (null for a node that is not a sound).
    virtual const AuMediaSource* MediaSource() const;
    // Frames of the source skipped at the start (a music clip starting inside its source).
    virtual u32 SourceStartFrames() const { return 0; }
    // Cents added to the gathered pitch (a music clip playing at the music's speed).
    virtual f32 ExtraPitchCents() const { return 0.0f; }
    // Frames of the coming buffer the voice plays before a sample-accurate stop, taken once (-1: none).
    virtual i32 TakeStopFrames() { return -1; }
    // A factor on the gathered gain (a music clip's fades and automation).
    virtual f32 ExtraGain() const { return 1.0f; }
    // Added to the gathered low-pass and high-pass values (a music clip's automation).
    virtual f32 ExtraLowPass() const { return 0.0f; }
    virtual f32 ExtraHighPass() const { return 0.0f; }
    // Positioning set-up before the start: 2 when the 3D positioning the node uses names an attenuation that is not
    // loaded (the attenuation is held while the instance lives); unless skipThreshold, 3 when the instance's
    // gathered level is below the volume threshold; else 1.
    AuResult PrepareForPlay(bool skipThreshold);
    // The attenuation of the instance's 3D positioning (null: none).
    const CAuIndexable* Attenuation() const { return m_attenuation; }
    // The voice became virtual: counted once as a virtual voice, globally and up the node and bus trees.
    void CountAsVirtualVoice();
    // The voice is physical again (or the instance ends): uncounted; with allowLimit the voice limit and the node
    // limits apply again (at priority 101, so a kill-able instance may give way).
    void UncountVirtualVoice(bool allowLimit);
    bool CountedAsVirtual() const { return m_virtual; }
    // Joins the global voice limit's list until destroyed: 1, or 52.
    AuResult JoinVoiceLimit();
    // The below-threshold behaviour the instance follows when a limit needs its place.
    void SetLimitBehaviour(AuBelowThresholdBehaviour behaviour) { m_behaviour = behaviour; }
    // Counts the play at the node and up the node and bus trees (kept until destroyed), applying their instance
    // limits: 1, 2 (refused) or 80 (over a limit that lets the newcomer start virtual).
    AuResult CountPlay();
    // Joins the node and bus limiters that counted the play (see CountPlay): 1, or 52.
    AuResult JoinNodeLimiters();
    // Marks the instance virtual from its start (it came in over a limit).
    void StartVirtual() { m_madeVirtualByLimit = true; }
    // A node action: ignored unless the game object and playing id match (null and 0 match all); stop, pause,
    // resume (with params.active: every pause at once) and break.
    void ExecuteAction(const AuActionParams& params);
    // A queued follow-up that named this instance as its cross-fade source is going.
    virtual void ForgetFollowUp(CAuPlayAndContinue* action) { (void)action; }
    // Non-zero for an item of a sample-accurate chain: the chain's id, which every item of it shares, so that the
    // voices play the items one after the other without a gap.
    virtual u32 SampleAccurateChain() const { return 0; }
    // Whether a seek may move the instance (items of cross-fading chains refuse).
    virtual bool AcceptsSeek() const { return true; }
    // Whether the instance belongs to a game object and playing id (null and 0: any).
    bool Matches(const CAuGameObject* gameObject, u32 playingId) const;
    // Links of the played sound's list of live instances.
    CAuSoundInstance* m_nextOfNode = nullptr;
    CAuSoundInstance* m_prevOfNode = nullptr;

    // Starts the voice, fading in over fade when its length is not 0; paused starts it paused. With batch the
    // start-batch counter moves on afterwards. The result of posting the command.
    AuResult Play(AuInstanceFade fade, bool paused, bool batch);
    // Stops: at once when paused (or fading towards a pause), or when the voice has not started and fade is 0 ms;
    // else fades out (retargeting a running fade-in). allowQuietStop lets a 0 ms stop of a running voice without
    // a fade silence the instance and stop it at once.
    void StopWithFade(AuInstanceFade fade, bool allowQuietStop);
    // Carries the stop out (once): drops both fades. how other than 0 and 2 only marks it.
    void StopNow(u32 how, bool fromFade);
    // One more pause, fading out over fade.
    void Pause(AuInstanceFade fade);
    // Pauses at once (once); noCommand leaves the voice alone.
    void PauseNow(bool noCommand);
    // Matches one pause (every pause with force) and resumes when none is left, fading in over fade.
    void Resume(AuInstanceFade fade, bool force);
    // Resumes at once when paused and not stopped.
    void ResumeNow();
    // Plays the current loop to its end and no further.
    void BreakLoop();
    // Starts the release of the envelopes modulating the play.
    void ReleaseEnvelope();
    // Seeks to ms milliseconds: frames at the output rate, computed in 64 bits and held at the u32 maximum.
    void SeekToTime(u32 ms, bool snap);
    // Seeks to a fraction of the sound's length.
    void SeekToPercent(f32 fraction, bool snap);
    // The start offset in frames once, then -1.
    i32 TakePendingStartOffset();
    void SetPendingStartOffset(i32 frames) { m_pendingStartOffset = frames; }

    // Voice notices: paused by the pipeline, running, stopped.
    void MarkVoicePaused();
    void MarkVoiceRunning();
    void MarkVoiceStopped();

    // The voice knows its length: running, and instance event 3 carries the length in ms.
    void ReportDuration(f32 durationMs);
    // The voice has ended: the instance leaves through the instance event queue (event 4 with value).
    AuResult QueueDestroy(u32 value);
    // Instance events: 3 the duration is known; 4 with value 1 the sound ended after its duration.
    void HandleInstanceEvent(u32 kind, u32 value, f32 valueF) override;
    // Leaves the voice pipeline and frees the instance to the default pool (it was made by AuNew).
    void DestroyStarted() override;
    bool DurationReported() const { return m_durationReported; }
    bool EndedAfterDuration() const { return m_endedAfterDuration; }

    // The fades' values arrive here.
    void ReceiveValue(u64 word, f32 value, bool done) override;

    u32 PlayingId() const { return m_playingId; }
    // The MIDI event the play was started by, and the id of the node it was addressed to (0 without an event).
    void SetMidi(const AuPlayMidi& midi, u32 targetId)
    {
        m_midi = midi;
        m_midiTarget = midi.status != 0 ? targetId : 0;
    }
    const AuPlayMidi& Midi() const { return m_midi; }
    // The instance's game-parameter scope: game object, playing id and, for a MIDI-started play, target, channel and
    // note (the note only for note events).
    AuGameParamKey ParameterKey() const;
    // The callback flags of the post (filled by Init).
    u32 EventFlags() const { return m_eventFlags; }
    u32 PauseCount() const { return m_pauseCount; }
    bool IsPaused() const { return m_paused; }
    // Paused, or fading out towards a pause.
    bool IsPausedOrPausing() const { return m_paused || (m_pauseFade && m_pauseFade->Word() == kAuFadeWordPause); }
    bool IsStopped() const { return m_stopDone; }
    bool StopRequested() const { return m_stopRequested; }
    bool IsFadingIn() const { return m_fadingIn; }
    bool SeekPending() const { return m_seekPending; }
    bool SeekIsPercent() const { return m_seekPercent; }
    bool SeekSnaps() const { return m_seekSnap; }
    // The pending seek in frames (a time seek).
    u32 PendingSeekFrames() const { return m_seekFrames; }
    // The pending seek as a fraction (a percent seek).
    f32 PendingSeekFraction() const { return m_seekFraction; }
    u16 LoopCount() const { return m_loopCount; }
    void SetLoopCount(u16 loops) { m_loopCount = loops; }
    f32 PlayStopFactor() const { return m_playStop; }
    f32 PauseFactor() const { return m_pauseFactor; }
    const CAuTransition* PlayFade() const { return m_playFade; }
    const CAuTransition* PauseFade() const { return m_pauseFade; }
    CAuInstanceParameters& Parameters() { return m_parameters; }
    // Whether the gain waits to be recomputed.
    bool GainDirty() const { return m_gainDirty; }
    // Recomputes the gain from the factors and contributions: the volume in dB.
    f32 UpdateGain();
    // The per-update pass: the parameters gathered up the node and bus trees (none without a node), then the gain.
    void ComputeParameters();

    // The start-batch counter carried by every command.
    static u32 StartBatch();

protected:
    void OnStopForLimit() override;
    // The stop was carried out (once).
    virtual void OnStopCarriedOut() {}
    // A break reached the instance through the broken node (null: not known).
    virtual void OnBreak(const CAuHierarchyNode* broken) { (void)broken; }
    CAuGameObject* GameObjectRef() const { return m_gameObjectRef; }

private:
    // Whether the voice has started and not stopped.
    bool VoiceActive() const { return m_voiceStarted; }
    // Starts a fade from start to end on the play or pause slot; false when the list had no room (the end value
    // was then applied).
    bool StartFade(CAuTransition*& slot, u64 word, f32 start, f32 end, AuInstanceFade fade);
    AuResult Post(AuVoiceCommand command);
    void DropFades();
    // Leaves the node and bus limiters, the play counts and the sound's live-instance list (destruction).
    void LeaveNode();

    CAuInstanceParameters m_parameters;
    IAuVoiceCommandSink* m_sink;
    CAuTransitionList* m_transitions;
    CAuGameObject* m_gameObjectRef = nullptr;
    CAuPathHandOver m_path;
    CAuTransition* m_playFade = nullptr;
    CAuTransition* m_pauseFade = nullptr;
    CAuIndexable* m_attenuation = nullptr;
    CAuInstanceLimiter* m_nodeLimiter = nullptr;
    CAuInstanceLimiter* m_busLimiter = nullptr;
    bool m_playCounted = false;
    bool m_inNodeLimiters = false;
    u32 m_playingId;
    AuPlayMidi m_midi;
    u32 m_midiTarget = 0;
    u32 m_eventFlags = 0;
    u32 m_pauseCount = 0;
    u32 m_seekFrames = 0;
    f32 m_seekFraction = 0.0f;
    f32 m_playStop = 1.0f;
    f32 m_pauseFactor = 1.0f;
    i32 m_pendingStartOffset = -1;
    u16 m_loopCount = 1;
    bool m_paused = false;
    bool m_stopDone = false;
    bool m_stopRequested = false;
    bool m_stopReasonRecorded = false;
    bool m_fadingIn = false;
    bool m_seekPending = false;
    bool m_seekPercent = false;
    bool m_seekSnap = false;
    bool m_voiceStarted = false;
    bool m_voiceRunning = false;
    bool m_gainDirty = true;
    bool m_registered = false;
    bool m_inVoiceLimit = false;
    bool m_durationReported = false;
    bool m_endedAfterDuration = false;
};
} // namespace NZyrEngine
