#pragma once

#include "base/types.h"

#include <atomic>

namespace NZyrEngine
{
// Modulator states and scopes.
constexpr u32 kAuModulatorActive = 1;
constexpr u32 kAuModulatorReleasing = 2;
constexpr u32 kAuModulatorTerminated = 3;
constexpr i32 kAuNoRelease = 0x7FFFFFFF;

// Seconds to frames at the output rate, rounded to nearest with halves away from zero (held within i32).
i32 AuModulatorSecondsToFrames(f32 seconds);

// The owner's record of its running instances' frames, one slot each in dense arrays (moved only by the owner, who
// then tells each moved instance its new slot): the level it last handed off (its last delivered value), the
// hand-offs its owner made by stepping it without touching the instance, the settled tag (see AuModulatorSignal;
// null: not settled), and while it steps, the slope per sample and the samples left of the segment it steps
// through (0 while it does not step). Arrays of one field each, so that a pass over many slots runs in vectors,
// but for the level and hand-offs, which the instance reads together through a pointer to its pair.
struct AuModulatorHandoff
{
    f32 level = 0.0f;
    u32 count = 0;
};
// The users' side of a slot while its instance latches at once (see AuModulatorSignal::latchesAtOnce): open, the
// hand-offs its users have taken in and the value they latched, which the instance's own fields then stand behind.
// A user that keeps the slot's place (AuModulatorUse) latches here without reading the instance.
struct AuModulatorLatch
{
    f32 value = 0.0f;
    u32 seen = 0;
    bool open = false;
};
struct AuModulatorLanes
{
    const void** settled = nullptr;
    AuModulatorHandoff* handoff = nullptr;
    f32* slope = nullptr;
    u32* left = nullptr;
    // Null: the instances' users latch on the instances.
    AuModulatorLatch* latch = nullptr;
};

// Counts every move and end of any owner's slots (and of its lanes' block): a slot's place kept under an older
// count may belong to another instance or to freed memory. Owners and users run on the audio thread; the counter is
// atomic (relaxed, nothing is published through it) only so that engines on other threads never race on it.
extern std::atomic<u32> g_auModulatorLanesGeneration;
inline u32 AuModulatorLanesGeneration() { return g_auModulatorLanesGeneration.load(std::memory_order_relaxed); }
void AuModulatorLanesMoved();

// What an instance shares with the voices that use it and with the frame that renders it: the value the voices
// hear now, and once a frame is rendered, the value it ends the frame at (with, at audio rate, one value per
// sample), latched once every user has stepped past it; the users, their steps this frame and the paused ones;
// the state and the rate; and, while it runs, its owner's lanes and its hand-off there. Every change of what decides whether and how a
// frame renders (users, paused users, state, the release asked for, rate) or of the pending block clears the
// lane's settled tag: the owner's frame sets it once it has checked them, and steps a settled instance without
// checking them again. Such a step writes the lane alone: a lane whose hand-offs differ from those the signal has
// seen stands for a new frame handed off (next value the lane's level, pending, no steps yet, no pending block;
// the pending block is null while settled), which the signal takes in (Sync) before any of those fields is
// written.
struct AuModulatorSignal
{
    const f32* pendingBlock = nullptr;
    AuModulatorLanes* lanes = nullptr;
    AuModulatorHandoff* handoff = nullptr; // the instance's pair in lanes
    f32 currentValue = 0.0f;
    f32 nextValue = 0.0f;
    i32 users = 0;
    i32 steps = 0;
    i32 idleUsers = 0;
    u32 audioRateFrames = 0;
    u32 seen = 0; // the lane's hand-offs taken in
    u8 state = kAuModulatorActive;
    bool pending = false;
    bool stepping = false; // its owner steps it on the lane alone (the only time the lane hands off)
    // Stepping with at most one user, not terminated, and latched (not pending, no steps, no pending block) with
    // nothing changed since: a user's step latches the next frame the lane hands off by writing the values and
    // the hand-offs seen alone (in lanes with latches, the latch's, which stand for those fields while it holds).
    // Set by a latch; whatever changes one of those fields (or what decides a frame: Unsettle) clears it, taking
    // the latch's back first (CloseLatch).
    bool latchesAtOnce = false;

    // The users' latch in the lanes, open while latchesAtOnce holds there (null: the users latch on the fields).
    AuModulatorLatch* Latch() const { return lanes && lanes->latch ? &lanes->latch[Slot()] : nullptr; }
    // Whether the users latch in the lanes: the hand-offs seen and the current and next values are the latch's.
    bool LatchOpen() const { return latchesAtOnce && lanes && lanes->latch; }
    // The hand-offs taken in, and the value latched when the users latch in the lanes.
    u32 Seen() const { return LatchOpen() ? lanes->latch[Slot()].seen : seen; }
    f32 Current() const { return LatchOpen() ? lanes->latch[Slot()].value : currentValue; }
    f32 Next() const { return LatchOpen() ? lanes->latch[Slot()].value : nextValue; }
    // A hand-off the lane holds and the fields below do not.
    bool Behind() const { return stepping && handoff->count != Seen(); }
    // The instance's slot in its lanes.
    u32 Slot() const { return static_cast<u32>(handoff - lanes->handoff); }
    // Users latch at once from now on (after a latch; in the lanes when they have a latch).
    void OpenLatch()
    {
        latchesAtOnce = true;
        if (AuModulatorLatch* latch = Latch())
            *latch = {currentValue, seen, true};
    }
    // Users no longer latch at once: what they latched in the lanes goes back in the fields (a latch sets the
    // current and next values alike).
    void CloseLatch()
    {
        if (!latchesAtOnce)
            return;
        latchesAtOnce = false;
        if (AuModulatorLatch* latch = Latch())
        {
            latch->open = false;
            seen = latch->seen;
            currentValue = latch->value;
            nextValue = latch->value;
        }
    }
    // Takes in the lane's hand-offs.
    void Sync()
    {
        if (!Behind())
            return;
        CloseLatch();
        seen = handoff->count;
        nextValue = handoff->level;
        pending = true;
        steps = 0;
    }
    // Its owner steps it on the lane alone from now on, having handed off the lane's hand-offs up to taken.
    void StartStepping(u32 taken)
    {
        CloseLatch();
        seen = taken;
        stepping = true;
    }
    // Its owner renders its frames again.
    void StopStepping()
    {
        CloseLatch();
        stepping = false;
    }
    // What decides a frame changed: the owner checks it again.
    void Unsettle()
    {
        CloseLatch();
        if (lanes)
            lanes->settled[Slot()] = nullptr;
    }
};
static_assert(sizeof(AuModulatorSignal) <= 56, "the signal fits a cache line after the instance's table pointer");

// What every modulator instance keeps of its timing: its state, the frame of its release (none: kAuNoRelease) and
// the offset added when a release is scheduled, and its rate: 0 frames at control rate (one value per frame),
// else the frames per buffer of an audio-rate modulator (one value per sample). Whether audio rate may be chosen
// at all is the modulator definition's. An instance starts on a cache line (made by AuNew, which honours that),
// with its signal on the same line as its table pointer.
class alignas(64) CAuModulatorInstance
{
    AuModulatorSignal m_signal;

public:
    explicit CAuModulatorInstance(bool audioRateAllowed) : m_audioRateAllowed(audioRateAllowed) {}
    virtual ~CAuModulatorInstance() = default;
    CAuModulatorInstance(const CAuModulatorInstance&) = delete;
    CAuModulatorInstance& operator=(const CAuModulatorInstance&) = delete;

    // Sets one of the instance's parameters: true when the id is one of them.
    virtual bool SetModulatorParameter(u32 id, f32 value) = 0;
    // Chooses control or audio rate from the parameters.
    virtual void UpdateRate() = 0;

    // Schedules the release at frame (plus the release offset) unless one is scheduled; the state becomes
    // releasing unless terminated.
    void ScheduleRelease(i32 frame);
    void Terminate()
    {
        m_signal.state = kAuModulatorTerminated;
        m_signal.Unsettle();
    }
    void SetReleaseOffset(i32 frames) { m_releaseOffset = frames; }

    // Every user note-off reaches: a release at the offset's frame (envelopes; an LFO ignores it).
    virtual void NoteOff(i32 frameOffset) { ScheduleRelease(frameOffset); }

    u32 State() const { return m_signal.state; }
    i32 ReleasePosition() const { return m_releasePosition; }
    // 0 at control rate, else the frames per buffer.
    u32 AudioRateFrames() const { return m_signal.audioRateFrames; }

    // The signal the instance hands its users (see AuModulatorSignal).
    f32 CurrentValue() const { return m_signal.Current(); }
    void SetCurrentValue(f32 value)
    {
        if (m_signal.LatchOpen())
            m_signal.CloseLatch();
        m_signal.currentValue = value;
    }
    bool Pending() const { return m_signal.pending || m_signal.Behind(); }
    void SetPending(bool pending)
    {
        m_signal.Sync();
        m_signal.CloseLatch();
        m_signal.pending = pending;
    }
    f32 NextValue() const { return m_signal.Behind() ? m_signal.handoff->level : m_signal.Next(); }
    void SetNextValue(f32 value)
    {
        m_signal.Sync();
        if (m_signal.LatchOpen())
            m_signal.CloseLatch();
        m_signal.nextValue = value;
    }
    const f32* PendingBlock() const { return m_signal.pendingBlock; }
    void SetPendingBlock(const f32* block)
    {
        m_signal.pendingBlock = block;
        m_signal.Unsettle();
    }
    // The value a user reads for the end of the frame: the next one while it is pending.
    f32 TargetValue() const { return Pending() ? NextValue() : CurrentValue(); }

    // Lists that use the instance and the users whose play is paused: while every user is, the instance stands
    // still (unless it is global).
    i32 Users() const { return m_signal.users; }
    void SetUsers(i32 users)
    {
        m_signal.users = users;
        m_signal.Unsettle();
    }
    i32 IdleUsers() const { return m_signal.idleUsers; }
    void SetIdleUsers(i32 users)
    {
        m_signal.idleUsers = users;
        m_signal.Unsettle();
    }
    // A user stepped past the frame (or took its step back): once every user has, the pending value is latched.
    i32 Steps() const { return m_signal.Behind() ? 0 : m_signal.steps; }
    void StepPast()
    {
        AuModulatorSignal& s = m_signal;
        // Most steps of a settled envelope's one user find a frame its owner handed off on the lane since the
        // last latch: taking it in and latching it leave all but the values and the hand-offs seen as they are
        // (not pending, no steps, no pending block), and go to the users' latch in the lanes when there is one.
        if (s.latchesAtOnce)
        {
            const AuModulatorHandoff handoff = *s.handoff;
            if (AuModulatorLatch* latch = s.Latch())
            {
                if (handoff.count != latch->seen)
                {
                    latch->seen = handoff.count;
                    latch->value = handoff.level;
                    return;
                }
            }
            else if (handoff.count != s.seen)
            {
                s.seen = handoff.count;
                s.currentValue = handoff.level;
                s.nextValue = handoff.level;
                return;
            }
            s.CloseLatch();
        }
        // An instance its owner does not step on the lane (an oscillator, an envelope at audio rate or outside a
        // kept segment) has no hand-offs to take in and never latches at once.
        else if (s.stepping)
            s.Sync();
        ++s.steps;
        if (s.state == kAuModulatorTerminated || s.steps < s.users || !s.pending)
            return;
        s.currentValue = s.nextValue;
        s.pending = false;
        s.pendingBlock = nullptr;
        s.steps = 0;
        if (s.stepping && s.users <= 1)
            s.OpenLatch();
    }
    void TakeStepBack()
    {
        m_signal.Sync();
        m_signal.CloseLatch();
        --m_signal.steps;
    }

    // The signal, with the lane of the owner of a running instance (see AuModulatorSignal).
    AuModulatorSignal& Signal() { return m_signal; }
    const AuModulatorSignal& Signal() const { return m_signal; }

    // The references that keep the instance (made by AuNew).
    u32 references = 1;

protected:
    // Audio rate when wanted and allowed.
    void SetAudioRate(bool wanted);
    void SetReleasePosition(i32 frame)
    {
        m_releasePosition = frame;
        m_signal.Unsettle();
    }

    i32 m_releasePosition = kAuNoRelease;
    bool m_audioRateAllowed;
    i32 m_releaseOffset = 0;
};

// A user's hold on an instance (a reference and a user are the holder's to count): it steps past the instance's
// frames as StepPast does, and while the instance latches in its owner's lanes it keeps the slot's hand-off and
// latch, so that most steps read and write those alone and never the instance. A list of uses keeps their places
// under one lanes' generation, taken when a use joins it and taken again for all once the generation moved on:
// until then no slot moved or ended, and no lanes' block went (an instance joins its lanes before its users).
struct AuModulatorUse
{
    CAuModulatorInstance* instance = nullptr;
    const AuModulatorHandoff* handoff = nullptr;
    AuModulatorLatch* latch = nullptr; // null: no place kept

    void StepPast()
    {
        if (latch && latch->open)
        {
            const AuModulatorHandoff frame = *handoff;
            if (frame.count != latch->seen)
            {
                latch->seen = frame.count;
                latch->value = frame.level;
                return;
            }
        }
        instance->StepPast();
    }
    // Keeps the instance's slot in its owner's lanes, when it has one with a latch (else none).
    void KeepPlace()
    {
        const AuModulatorSignal& signal = instance->Signal();
        latch = signal.Latch();
        handoff = latch ? signal.handoff : nullptr;
    }
    // Whether the places kept under generation may still be used: false, with generation brought up to date, once
    // the lanes' generation moved on (every place is then kept anew).
    static bool PlacesHold(u32& generation)
    {
        const u32 current = AuModulatorLanesGeneration();
        if (generation == current)
            return true;
        generation = current;
        return false;
    }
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
