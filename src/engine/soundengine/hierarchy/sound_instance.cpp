/*
 * Runs the playback life of one sound instance: start, nested pauses, seeks, stop and destruction.
 * Control calls change the instance's state and post commands to the voice sink, while gradual
 * changes go to a transition list that returns values through ReceiveValue. Those values become
 * the play/stop and pause factors, which UpdateGain feeds into the gain. The voice reports back
 * through the MarkVoice methods, and what they record decides how a zero-length stop or pause is
 * handled. Init comes after construction, because the destructor undoes just those registrations
 * that are flagged as made. The batch and serial counters are shared by the instances without
 * locking, so the code relies on running on one thread.
 */
#include "engine/soundengine/hierarchy/sound_instance.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/playing_manager.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"
#include "engine/soundengine/hierarchy/sound_node.h"
#include "engine/soundengine/core/started_instances.h"

#include <limits>

namespace NZyrEngine
{
namespace
{
// Serial numbers of instances, one per construction; audio thread only.
u32 s_instanceSerial = 0;
// The start batch every command carries; commands of one batch start together.
u32 s_startBatch = 0;
// The linear curve used by zero-length fades.
constexpr u32 kLinearCurve = 4;
IAuVoiceCommandSink* s_voiceSink = nullptr;
} // namespace

void AuSetVoiceCommandSink(IAuVoiceCommandSink* sink)
{
    // Replaces the shared pointer and nothing else: an instance keeps the sink its constructor was
    // given, so a change here does not redirect it.
    s_voiceSink = sink;
}

IAuVoiceCommandSink* AuVoiceCommandSink()
{
    return s_voiceSink;
}

u32 CAuSoundInstance::StartBatch()
{
    return s_startBatch;
}

// Takes a reference on the node that lasts until the destructor, so the node outlives the
// instance's use of it. The serial is incremented before it is stored, so the first instance gets
// 1.
CAuSoundInstance::CAuSoundInstance(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                   IAuVoiceCommandSink* sink, CAuTransitionList* transitions)
    : m_sink(sink), m_transitions(transitions ? transitions : g_auTransitionList), m_playingId(playingId)
{
    m_node = node;
    m_gameObject = gameObject;
    m_priority = priority;
    m_serial = ++s_instanceSerial;
    if (m_node)
        m_node->AddRef();
}

CAuSoundInstance::~CAuSoundInstance()
{
    // The fades go first because the transition list holds this object as their user and would
    // otherwise deliver values to a destroyed instance.
    DropFades();
    // Each registration is undone only if its flag says it was made, so an instance whose Init or
    // JoinVoiceLimit failed can still be destroyed normally.
    if (m_inVoiceLimit && g_auStartedInstances)
        g_auStartedInstances->GlobalLimiter().RemoveInstance(this);
    LeaveNode();
    // The last instance of a post that has nothing pending sends its end callback here.
    if (m_registered && g_auPlayingManager)
        g_auPlayingManager->RemoveActive(m_playingId);
    // The references are dropped last, after the steps above that may still need the node or the
    // game object.
    if (m_node)
        m_node->Release();
    if (m_gameObjectRef)
        m_gameObjectRef->Release();
}

void CAuSoundInstance::HoldGameObject(CAuGameObject* object)
{
    // The new reference is taken before the old one is released, so passing the object already
    // held cannot free it in between. Null just lets go of the current object.
    if (object)
        object->AddRef();
    if (m_gameObjectRef)
        m_gameObjectRef->Release();
    m_gameObjectRef = object;
}

const AuMediaSource* CAuSoundInstance::MediaSource() const
{
    // The category check is what makes the downcast below valid; a node of another category has no
    // source to return.
    if (!m_node || m_node->Category() != AuNodeCategory_Sound)
        return nullptr;
    return &static_cast<const CAuSound*>(m_node)->Source();
}

EAuSourceKind CAuSoundInstance::SourceKind() const
{
    const AuMediaSource* source = MediaSource();
    return source ? AuChooseSourceKind(source->StreamType(), source->pluginId) : EAuSourceKind::None;
}

AuResult CAuSoundInstance::JoinVoiceLimit()
{
    if (!g_auStartedInstances)
        return kAuFail;
    const AuResult result = g_auStartedInstances->GlobalLimiter().AddInstance(this);
    // Records whether the limiter accepted the instance, so the destructor removes it only when it
    // really joined.
    m_inVoiceLimit = result == kAuSuccess;
    return result;
}

AuResult CAuSoundInstance::Init()
{
    // Playing id 0 means no post, so there is nothing to register with.
    if (m_playingId == 0)
        return kAuFail;
    if (g_auPlayingManager)
    {
        const AuResult result = g_auPlayingManager->AddActive(m_playingId, &m_eventFlags);
        if (result != kAuSuccess)
            return result;
        // Set only after AddActive succeeded, which keeps it paired with the single RemoveActive
        // in the destructor. Without a playing manager Init still succeeds and the flag stays
        // false.
        m_registered = true;
    }
    return kAuSuccess;
}

AuResult CAuSoundInstance::Post(AuVoiceCommand command)
{
    // The batch number is read at the moment of posting, so moving the counter on later does not
    // affect commands already sent.
    return m_sink ? m_sink->PostVoiceCommand(this, command, s_startBatch) : kAuFail;
}

bool CAuSoundInstance::StartFade(CAuTransition*& slot, u64 word, f32 start, f32 end, AuInstanceFade fade)
{
    const AuTransitionParams params{this, word, start, end, fade.durationMs, fade.curve, 0, 1, 0};
    // A list that cannot hold the fade hands the end value over at once, through ReceiveValue.
    CAuTransition* transition = m_transitions ? m_transitions->Add(params, true, 0) : nullptr;
    if (!m_transitions)
        ReceiveValue(word, end, true);
    // The end value may already have been applied (and the slot cleared) when the list had no room.
    slot = transition;
    return transition != nullptr;
}

void CAuSoundInstance::DropFades()
{
    // RemoveUser takes this instance off the transition without applying an end value, so the
    // factors stay where the fade had brought them.
    if (m_playFade && m_transitions)
        m_transitions->RemoveUser(m_playFade, this);
    if (m_pauseFade && m_transitions)
        m_transitions->RemoveUser(m_pauseFade, this);
    m_playFade = nullptr;
    m_pauseFade = nullptr;
}

AuResult CAuSoundInstance::Play(AuInstanceFade fade, bool paused, bool batch)
{
    if (fade.durationMs != 0)
    {
        // The factor is silenced before the play command is posted, so the voice does not begin at
        // full level ahead of the first fade value.
        m_playStop = 0.0f;
        m_gainDirty = true;
        if (m_playFade)
            m_transitions->Retarget(m_playFade, kAuFadeWordPlay, 1.0f, fade.durationMs, fade.curve, 0);
        else
        {
            // Set before StartFade, because a fade that cannot be held ends inside that call and
            // ReceiveValue then clears the flag. Setting it afterwards would leave the instance
            // fading in for good.
            m_fadingIn = true;
            StartFade(m_playFade, kAuFadeWordPlay, 0.0f, 1.0f, fade);
        }
    }
    AuResult result;
    if (paused)
    {
        m_paused = true;
        result = Post(AuVoiceCommand_PlayPaused);
        // A paused start also freezes the fade-in, so it is not used up while nothing is heard;
        // ResumeNow lets it run on.
        if (m_playFade)
            m_transitions->Pause(m_playFade);
    }
    else
        result = Post(AuVoiceCommand_Play);
    // The counter moves after the post, so this play still belongs to the old batch. With the
    // counter at 7, two plays without batch and a third with it all carry 7, and the next command
    // carries 8.
    if (batch)
        ++s_startBatch;
    return result;
}

void CAuSoundInstance::StopNow(u32 how, bool fromFade)
{
    (void)fromFade;
    if (m_stopDone)
        return;
    // Both flags are set before the hook runs, so a StopNow called from within OnStopCarriedOut
    // returns at once and the hook runs only once.
    m_stopDone = true;
    m_stopping = true;
    OnStopCarriedOut();
    if (how != 0 && how != 2)
        return;
    DropFades();
    m_fadingIn = false;
}

void CAuSoundInstance::StopWithFade(AuInstanceFade fade, bool allowQuietStop)
{
    // The pause slot also holds resume fades, so the word has to be checked: an instance fading
    // back in from a pause still gets a normal stop fade.
    const bool pausing = m_pauseFade && m_pauseFade->Word() == kAuFadeWordPause;
    if (m_paused || pausing)
    {
        // A paused instance has its play fade frozen, so a fade-out would not advance; the stop is
        // carried out directly, whatever the fade length.
        StopNow(0, false);
        return;
    }
    m_stopRequested = true;
    m_stopping = true;
    if (fade.durationMs != 0)
    {
        // Reusing the running fade keeps a single transition on the play/stop factor. Its word
        // changes to stop, so its completion leads ReceiveValue to StopNow rather than to the end
        // of a fade-in.
        if (m_playFade)
            m_transitions->Retarget(m_playFade, kAuFadeWordStop, 0.0f, fade.durationMs, fade.curve, 0);
        else
        {
            m_fadingIn = false;
            // Starts from the current factor rather than from 1, so the level does not jump.
            StartFade(m_playFade, kAuFadeWordStop, m_playStop, 0.0f, fade);
        }
        return;
    }
    if (!VoiceActive())
        StopNow(0, true);
    else if (m_playFade)
        m_transitions->Retarget(m_playFade, kAuFadeWordStop, 0.0f, 0, kLinearCurve, 0);
    else if (allowQuietStop)
    {
        // The zero is pushed into the parameters and the gain recomputed before the stop, so the
        // silence takes effect without waiting for the next update. When allowQuietStop is false
        // this branch is skipped and only the request flags above are set.
        m_playStop = 0.0f;
        m_parameters.SetPlayStopFactor(0.0f);
        m_parameters.UpdateGain();
        if (!m_stopReasonRecorded)
        {
            m_stopReasonRecorded = true;
            m_stopReason = AuLimitStop_None;
        }
        StopNow(0, false);
    }
}

void CAuSoundInstance::OnStopForLimit()
{
    // Marked first so that the quiet stop in StopWithFade keeps the limiter's stop reason instead
    // of overwriting it with AuLimitStop_None.
    m_stopReasonRecorded = true;
    StopWithFade({0, kLinearCurve}, true);
}

void CAuSoundInstance::Pause(AuInstanceFade fade)
{
    // Counted even when the instance is already paused, since each pause needs its own resume.
    ++m_pauseCount;
    if (fade.durationMs != 0)
    {
        if (m_pauseFade)
            m_transitions->Retarget(m_pauseFade, kAuFadeWordPause, 0.0f, fade.durationMs, fade.curve, 0);
        else
            StartFade(m_pauseFade, kAuFadeWordPause, m_pauseFactor, 0.0f, fade);
        return;
    }
    if (!VoiceActive())
        PauseNow(false);
    else if (!m_pauseFade)
        PauseNow(true);
    else
        m_transitions->Retarget(m_pauseFade, kAuFadeWordPause, 0.0f, 0, kLinearCurve, 0);
}

void CAuSoundInstance::PauseNow(bool noCommand)
{
    // Guards against a late fade completion or a second pause repeating the work, and keeps a
    // stopped instance from being paused.
    if (m_stopDone || m_paused)
        return;
    m_paused = true;
    m_pauseFactor = 0.0f;
    m_gainDirty = true;
    if (!noCommand)
        Post(AuVoiceCommand_Pause);
    // Freezes a running fade-in or stop fade, so it continues from the same point after the
    // resume.
    if (m_playFade)
        m_transitions->Pause(m_playFade);
}

void CAuSoundInstance::Resume(AuInstanceFade fade, bool force)
{
    // After three pauses the count is 3: two resumes lower it to 2 and then 1, and the third
    // passes this test and really resumes. With force the first resume clears them all.
    if (!force && m_pauseCount > 1)
    {
        --m_pauseCount;
        return;
    }
    m_pauseCount = 0;
    ResumeNow();
    // A carried-out stop has dropped the fades, and a new one must not be started on the instance.
    if (m_stopDone)
        return;
    if (fade.durationMs != 0)
    {
        // A pause fade still under way is turned round in place, so the level rises from wherever
        // it had got to.
        if (m_pauseFade)
            m_transitions->Retarget(m_pauseFade, kAuFadeWordResume, 1.0f, fade.durationMs, fade.curve, 0);
        else
            StartFade(m_pauseFade, kAuFadeWordResume, m_pauseFactor, 1.0f, fade);
    }
    else if (m_pauseFade)
        m_transitions->Retarget(m_pauseFade, kAuFadeWordResume, 1.0f, 0, kLinearCurve, 0);
    else
    {
        m_pauseFactor = 1.0f;
        UpdateGain();
    }
}

void CAuSoundInstance::ResumeNow()
{
    // When a pause fade was interrupted before it finished, m_paused is still false, so no resume
    // command is posted for a voice that was not paused.
    if (!m_paused || m_stopDone)
        return;
    m_paused = false;
    Post(AuVoiceCommand_Resume);
    if (m_playFade)
        m_transitions->Resume(m_playFade);
}

void CAuSoundInstance::BreakLoop()
{
    m_loopCount = 1;
    Post(AuVoiceCommand_BreakLoop);
}

void CAuSoundInstance::ReleaseEnvelope() { Post(AuVoiceCommand_ReleaseEnvelope); }

// The command itself has no arguments, so the target is stored before Post and read back through
// the pending-seek accessors. At 48 kHz, 2000 ms gives 2000 * 48 = 96000 frames.
void CAuSoundInstance::SeekToTime(u32 ms, bool snap)
{
    // Whole frames per millisecond first (48 at 48 kHz, 44 at 44.1 kHz); a long time would wrap a 32-bit product
    // after about 24.8 hours at 48 kHz, so the product is 64-bit and held at the largest frame count.
    const u64 frames = static_cast<u64>(ms) * (AuEngine().sampleRate / 1000);
    m_seekFrames = frames > std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max() : static_cast<u32>(frames);
    m_seekPending = true;
    m_seekPercent = false;
    m_seekSnap = snap;
    Post(AuVoiceCommand_Seek);
}

void CAuSoundInstance::SeekToPercent(f32 fraction, bool snap)
{
    m_seekFraction = fraction;
    m_seekPending = true;
    // Selects which stored target is valid: m_seekFrames keeps its earlier value here and must not
    // be read for a percent seek.
    m_seekPercent = true;
    m_seekSnap = snap;
    Post(AuVoiceCommand_Seek);
}

i32 CAuSoundInstance::TakePendingStartOffset()
{
    const i32 offset = m_pendingStartOffset;
    m_pendingStartOffset = -1;
    return offset;
}

void CAuSoundInstance::MarkVoicePaused()
{
    // A paused voice still counts as started, so VoiceActive stays true and a stop treats it as a
    // live voice.
    m_voiceStarted = true;
    m_voiceRunning = false;
}

void CAuSoundInstance::MarkVoiceRunning()
{
    m_voiceStarted = true;
    m_voiceRunning = true;
}

void CAuSoundInstance::MarkVoiceStopped()
{
    m_voiceStarted = false;
    m_voiceRunning = false;
}

void CAuSoundInstance::ReportDuration(f32 durationMs)
{
    MarkVoiceRunning();
    if (g_auStartedInstances)
        g_auStartedInstances->QueueInstanceEvent(this, 3, 0, durationMs);
}

AuResult CAuSoundInstance::QueueDestroy(u32 value)
{
    // The object is not freed here. Clearing the flags now means a zero-length stop arriving
    // before the event is handled acts at once.
    m_voiceStarted = false;
    m_voiceRunning = false;
    return g_auStartedInstances ? g_auStartedInstances->QueueInstanceEvent(this, kAuInstanceEventDestroy, value, 0.0f)
                                : kAuFail;
}

void CAuSoundInstance::HandleInstanceEvent(u32 kind, u32 value, f32)
{
    if (kind == 3)
        m_durationReported = true;
    else if (kind == kAuInstanceEventDestroy && value == 1)
    {
        m_durationReported = false;
        m_endedAfterDuration = true;
    }
}

void CAuSoundInstance::DestroyStarted()
{
    // The sink forgets the instance before the memory goes, so it keeps no pointer to a freed
    // object. Nothing may touch the instance after AuDelete.
    if (m_sink)
        m_sink->DropInstance(this);
    AuDelete(this);
}

void CAuSoundInstance::ReceiveValue(u64 word, f32 value, bool done)
{
    if (word == kAuFadeWordPlay || word == kAuFadeWordStop)
    {
        m_playStop = value;
        if (done)
        {
            // The slot is cleared before StopNow, whose DropFades would otherwise try to remove
            // this user from a transition that has just finished.
            m_playFade = nullptr;
            m_fadingIn = false;
            if (word == kAuFadeWordStop)
                StopNow(0, true);
        }
    }
    else if (word == kAuFadeWordPause || word == kAuFadeWordResume)
    {
        m_pauseFactor = value;
        if (done)
        {
            m_pauseFade = nullptr;
            if (word == kAuFadeWordPause)
                PauseNow(true);
        }
    }
    m_gainDirty = true;
}

f32 CAuSoundInstance::UpdateGain()
{
    // Cleared first, then both factors are handed over again, so the gain reflects the latest fade
    // values however many arrived since the last update.
    m_gainDirty = false;
    m_parameters.SetPlayStopFactor(m_playStop);
    m_parameters.SetPauseFactor(m_pauseFactor);
    return m_parameters.UpdateGain();
}
} // namespace NZyrEngine

namespace NZyrEngine
{
AuGameParamKey CAuSoundInstance::ParameterKey() const
{
    AuGameParamKey key = AuGameParamKey::ForObject(m_gameObjectRef, m_playingId);
    if (m_midi.status != 0)
    {
        key.midiTarget = m_midiTarget;
        key.midiChannel = m_midi.channel;
        // 255 lies outside the MIDI note range of 0 to 127, so an event without a note cannot be
        // mistaken for one on a real note.
        key.midiNote = m_midi.CarriesNote() ? m_midi.note : u8{255};
    }
    return key;
}

void CAuSoundInstance::ComputeParameters()
{
    m_parameters.SetPlayStopFactor(m_playStop);
    m_parameters.SetPauseFactor(m_pauseFactor);
    // Without a node there is nothing to gather, and the gain then comes from the factors and
    // whatever the parameters already hold.
    if (m_node)
    {
        const AuGameParamKey key = ParameterKey();
        m_parameters.Compute(m_node, kAuGatherAll, &key);
    }
    UpdateGain();
}
} // namespace NZyrEngine
