#pragma once

#include "engine/soundengine/lowerengine/media_source.h"
#include "engine/soundengine/lowerengine/voice_gain.h"

namespace NZyrEngine
{
class CAuVoice;
class CAuModulatorList;
class CAuHierarchyNode;
struct AuInsertEffectEntry;

// A 3-D sound's direction from its listener (radians, positive to the right as the panner takes it), with the
// spread (0-100 % of half a turn) and focus (0-100) of its channels.
struct AuVoiceDirection
{
    f32 azimuth;
    f32 spread;
    f32 focus;
};

// One emitter-listener ray of a 3-D sound as the voice pans it: the direction (radians, positive to the right as
// the panner takes it), the spread and focus at its distance, its gains for the direct path and the game-defined
// and user-defined sends, the listener it reaches (one bit) and whether that listener is spatialised (else the
// sound is spread evenly over the speakers).
struct AuVoiceRay
{
    f32 azimuth;
    f32 spread;
    f32 focus;
    f32 dryGain;
    f32 gameAuxGain;
    f32 userAuxGain;
    u8 listenerBit;
    u8 spatialized;
};
constexpr u32 kAuMaxVoiceRays = 8;

// A sound's 2-D placement: x from 0 (left) to 1 (right), y from 0 (rear) to 1 (front), the centre share of mono
// sources, and whether panning is on (off: the plain downmix).
struct AuVoicePan
{
    f32 x;
    f32 y;
    f32 centre;
    bool enabled;
};

// Below-threshold behaviours of a sound: keep playing, stop (a play fails), or go virtual.
enum class EAuBelowThreshold : u8
{
    Continue = 0,
    Kill = 1,
    Virtual = 2,
};

// What the lower engine needs of a playing instance: its media and playback record, its state flags, its level,
// placement and pitch, its initial delay, and the notices it gets back. The hierarchy's playing instances give
// these; tests give records of their own.
class CAuVoiceInstance
{
public:
    virtual ~CAuVoiceInstance() = default;
    // A new source for the instance's media (from the lower engine's pool), or null.
    virtual CAuMediaSource* CreateSource() = 0;
    virtual AuSourcePlayback* Playback() = 0;
    virtual bool IsStopped() const = 0;
    virtual bool PauseRequested() const { return false; }
    // Non-zero for instances of a sample-accurate sequence: one voice plays them one after the other.
    virtual u32 SequenceId() const { return 0; }
    virtual EAuBelowThreshold BelowThresholdBehaviour() const { return EAuBelowThreshold::Continue; }
    // How a virtual voice comes back: from the start, from the time it skipped to, or where it left.
    virtual EAuVirtualBehaviour VirtualQueueBehaviour() const { return EAuVirtualBehaviour::FromElapsed; }
    // Whether volume x factor x bus volume is at or below the inaudible threshold now.
    virtual bool IsBelowThreshold() const { return false; }
    virtual f32 VolumeDb() const { return 0.0f; }
    virtual f32 PitchCents() const { return 0.0f; }
    // The pitch ratio of the last frame (1.0 at first).
    virtual f32 PitchRatio() const { return 1.0f; }
    // The sound's insert effects in slot order (at most max): their count.
    virtual u32 InsertEffects(AuInsertEffectEntry* /*effects*/, u32 /*max*/) { return 0; }
    // Whether an insert-effect slot is bypassed this frame.
    virtual bool EffectBypassed(u32 /*slot*/) const { return false; }
    // The hierarchy bus the play routes into (null: the device's master context).
    virtual const CAuHierarchyNode* OutputBus() const { return nullptr; }
    // The game object and playing id the voice's plug-ins are told of.
    virtual u64 GameObjectId() const { return 0; }
    virtual u32 PlayingId() const { return 0; }
    // The low-pass and high-pass values (0-100, 0 passes everything) this frame.
    virtual f32 LowPass() const { return 0.0f; }
    virtual f32 HighPass() const { return 0.0f; }
    virtual AuVoicePan Pan() const { return {0.5f, 1.0f, 0.0f, true}; }
    // The aux sends this frame (at most max; bus id 0 ends the list early): their count.
    virtual u32 AuxSends(AuVoiceAuxSend* /*sends*/, u32 /*max*/) { return 0; }
    // For a 3-D positioned sound: true with its direction this frame (2-D sounds answer false).
    virtual bool Direction(AuVoiceDirection* /*direction*/) const { return false; }
    // A 3-D sound's rays this frame (at most max): their count, 0 for a 2-D sound. By default the one direction
    // above, at full gain, for every listener.
    virtual u32 Rays(AuVoiceRay* rays, u32 max) const
    {
        AuVoiceDirection direction{};
        if (max == 0 || !Direction(&direction))
            return 0;
        rays[0] = {direction.azimuth, direction.spread, direction.focus, 1.0f, 1.0f, 1.0f, 0xFF, 1};
        return 1;
    }
    // The linear factor on the sound's level this frame: its fades, pauses and other gain contributions.
    virtual f32 LinearGain() const { return 1.0f; }
    // The modulators acting on the sound (its volume modulation is applied to each buffer), or null.
    virtual CAuModulatorList* ModulatorLinks() { return nullptr; }
    // Frames of silence before the sound in its first frame (taken once; -1 or 0: none).
    virtual i32 TakeStartOffset() { return -1; }
    // Frames the sound still plays, counted from the start of the coming buffer, before it ends at a
    // sample-accurate stop (taken once; -1: none).
    virtual i32 TakeStopOffset() { return -1; }

    // Notices: the play failed (no voice), the voice started, went virtual at start, starts late, or ended.
    virtual void OnPlayFailed() {}
    virtual void OnStarted() {}
    // The voice's source is heard for ms milliseconds from its start (told once it started, when it doesn't loop
    // forever).
    virtual void OnDurationKnown(f32 /*ms*/) {}
    // The voice was paused (true) or resumed (false) by a command.
    virtual void OnPausedChanged(bool /*paused*/) {}
    virtual void OnVirtual() {}
    virtual void OnLateStart() {}
    // The voice has played its last frame (failed: it stopped on an error).
    virtual void OnEnded(bool /*failed*/) {}

    // Frames still to wait before the first frame is heard (negative: late). Counted down by the pending pass.
    i32 initialDelay = 0;
    // The voice playing the instance, or null.
    CAuVoice* voice = nullptr;
};
} // namespace NZyrEngine
