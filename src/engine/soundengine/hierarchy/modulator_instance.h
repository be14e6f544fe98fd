#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Modulator states and scopes.
constexpr u32 kAuModulatorActive = 1;
constexpr u32 kAuModulatorReleasing = 2;
constexpr u32 kAuModulatorTerminated = 3;
constexpr i32 kAuNoRelease = 0x7FFFFFFF;

// Seconds to frames at the output rate, rounded to nearest with halves away from zero (held within i32).
i32 AuModulatorSecondsToFrames(f32 seconds);

// What every modulator instance keeps of its timing: its state, the frame of its release (none: kAuNoRelease) and
// the offset added when a release is scheduled, and its rate: 0 frames at control rate (one value per frame),
// else the frames per buffer of an audio-rate modulator (one value per sample). Whether audio rate may be chosen
// at all is the modulator definition's.
class CAuModulatorInstance
{
public:
    explicit CAuModulatorInstance(bool audioRateAllowed) : m_audioRateAllowed(audioRateAllowed) {}
    virtual ~CAuModulatorInstance() = default;

    // Sets one of the instance's parameters: true when the id is one of them.
    virtual bool SetModulatorParameter(u32 id, f32 value) = 0;
    // Chooses control or audio rate from the parameters.
    virtual void UpdateRate() = 0;

    // Schedules the release at frame (plus the release offset) unless one is scheduled; the state becomes
    // releasing unless terminated.
    void ScheduleRelease(i32 frame);
    void Terminate() { m_state = kAuModulatorTerminated; }
    void SetReleaseOffset(i32 frames) { m_releaseOffset = frames; }

    // Every user note-off reaches: a release at the offset's frame (envelopes; an LFO ignores it).
    virtual void NoteOff(i32 frameOffset) { ScheduleRelease(frameOffset); }

    u32 State() const { return m_state; }
    i32 ReleasePosition() const { return m_releasePosition; }
    // 0 at control rate, else the frames per buffer.
    u32 AudioRateFrames() const { return m_audioRateFrames; }

    // The signal the instance hands its users: the value now, and once the frame is rendered, the value it ends
    // the frame at (with, at audio rate, one value per sample), latched once every user has stepped past it.
    f32 currentValue = 0.0f;
    bool pending = false;
    f32 nextValue = 0.0f;
    const f32* pendingBlock = nullptr;
    // Lists that use the instance, their steps this frame, and the references that keep it (made by AuNew).
    i32 users = 0;
    i32 steps = 0;
    // Users whose play is paused: while every user is, the instance stands still (unless it is global).
    i32 idleUsers = 0;
    u32 references = 1;

protected:
    // Audio rate when wanted and allowed.
    void SetAudioRate(bool wanted);

    bool m_audioRateAllowed;
    u32 m_state = kAuModulatorActive;
    i32 m_releasePosition = kAuNoRelease;
    i32 m_releaseOffset = 0;
    u32 m_audioRateFrames = 0;
};

// A low-frequency oscillator's parameters: 42 depth (%), 43 attack (s), 44 frequency (Hz), 45 waveform, 46 the
// waveform's shaping (%), 47 its initial phase (%). It runs at audio rate above a quarter of 48,000 / frames per
// buffer Hz.
class CAuLfoInstance : public CAuModulatorInstance
{
public:
    using CAuModulatorInstance::CAuModulatorInstance;
    bool SetModulatorParameter(u32 id, f32 value) override;
    void UpdateRate() override;

    f32 depth = 0.0f;
    i32 attackFrames = 0;
    f32 frequency = 1.0f;
    i32 waveform = 0;
    f32 shaping = 0.0f;
    f32 initialPhase = 0.0f;
    // The oscillator must be set up again (frequency, waveform, shaping or phase changed).
    bool changed = true;
};

// An envelope's parameters: 50 attack (s), 51 attack curve (%), 52 decay (s), 53 sustain level (%), 54 sustain
// time (s; negative: held until released), 55 release (s). A sustain time schedules the release after attack,
// decay and sustain. It runs at audio rate when its attack or decay is shorter than two buffers.
class CAuEnvelopeInstance : public CAuModulatorInstance
{
public:
    using CAuModulatorInstance::CAuModulatorInstance;
    bool SetModulatorParameter(u32 id, f32 value) override;
    void UpdateRate() override;

    i32 attackFrames = 0;
    f32 attackCurve = 0.0f;
    i32 decayFrames = 0;
    f32 sustainLevel = 1.0f;
    i32 releaseFrames = 0;
};
} // namespace NZyrEngine
