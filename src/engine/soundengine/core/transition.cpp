/*
 * Moves values from a start to a target over audio frames and hands each new value to the users
 * listening to it. Add takes a transition from a fixed pool of slots, Update evaluates the running
 * ones, and a finished one goes back to the pool. When the pool or a list is full, Add ends the
 * transition furthest on and reuses its slot, or else gives the new target to the user at once.
 * Users are called from inside Evaluate and may call back into the list, so m_stealingAllowed bars
 * stealing while a list is being walked or a victim ended. Init must succeed before Add, and Term
 * releases everything.
 */
#include "engine/soundengine/core/transition.h"

#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/engine_settings.h"

#include <cmath>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr u8 kDecibels = 1;
constexpr u8 kProduced = 2;
constexpr u8 kFiltering = 4;

// The time constant is a fifth of the duration, in samples at 48 kHz, so about exp(-5), or 0.7 %,
// of the gap is left after the full duration. With 1024 samples per frame and 1000 ms this is
// exp(-1024 / 9600), about 0.899. The duration must not be 0, which both callers check.
f32 FilterCoefficient(u32 durationMs)
{
    return std::exp(-static_cast<f32>(AuEngine().samplesPerFrame) /
                    (static_cast<f32>(durationMs) * 0.2f * 0.001f * 48000.0f));
}

// Curves 3 and 5 run the same way for rising and falling values; without this test 8 - curve would
// swap them.
bool KeepsCurve(u32 curve) { return curve == 3 || curve == 5; }
} // namespace

CAuTransitionList* g_auTransitionList = nullptr;

u32 AuMsToFrames(i32 ms)
{
    const AuEngineState& engine = AuEngine();
    const i32 frameMs = engine.samplesPerMs ? static_cast<i32>(engine.samplesPerFrame / engine.samplesPerMs) : 1;
    // Rounds up so that a short duration still takes one frame. With 1024 samples per frame and 48
    // per ms, frameMs is 21, and 100 ms gives (100 + 20) / 21 = 5 frames.
    if (ms <= 0 || frameMs <= 0)
        return 0;
    return static_cast<u32>((ms + frameMs - 1) / frameMs);
}

bool CAuTransition::Start(const AuTransitionParams& params, u32 frame)
{
    m_word = params.word;
    m_flags = static_cast<u8>((params.decibels ? kDecibels : 0) | (params.filtering ? kFiltering : 0));
    f32 start = params.start;
    f32 target = params.target;
    if (params.decibels)
    {
        start = AuDbToLin(start);
        target = AuDbToLin(target);
    }
    m_start = start;
    m_current = start;
    m_target = target;
    // Equal start and target count as falling. A mirrored curve 1 becomes 7, while 4 maps to
    // itself.
    m_curve = params.mirrorWhenFalling && target <= start && !KeepsCurve(params.curve) ? 8 - params.curve : params.curve;
    m_startFrame = frame;
    m_progress = 0;
    m_duration = AuMsToFrames(static_cast<i32>(params.durationMs));
    if (params.filtering && params.durationMs != 0)
        m_coefficient = FilterCoefficient(params.durationMs);
    // Fails only when the user can't be stored. In a reset slot the first user goes into m_user,
    // which needs no array growth.
    return HasUser(params.user) || AppendUser(params.user);
}

bool CAuTransition::HasUser(const IAuTransitionUser* user) const
{
    for (u32 i = 0; i < UserCount(); ++i)
        if (UserAt(i) == user)
            return true;
    return false;
}

bool CAuTransition::AppendUser(IAuTransitionUser* user)
{
    if (!m_user)
    {
        m_user = user;
        return true;
    }
    IAuTransitionUser** slot = m_moreUsers.AddLast();
    if (!slot)
        return false;
    *slot = user;
    return true;
}

// Keeps the rule that m_moreUsers is empty whenever m_user is null. With users A, B, C, removing
// index 0 puts C in m_user and leaves B in the array.
void CAuTransition::RemoveUserAt(u32 index)
{
    const u32 more = m_moreUsers.Count();
    if (more == 0)
    {
        m_user = nullptr;
        return;
    }
    IAuTransitionUser* last = m_moreUsers[more - 1];
    if (index == 0)
        m_user = last;
    else
        m_moreUsers[index - 1] = last;
    m_moreUsers.RemoveSwap(more - 1);
}

bool CAuTransition::Evaluate(u32 frame)
{
    bool done = false;
    f32 value = 0;
    // Gives the exact target on the last frame, free of curve rounding. A duration of 0 ends on
    // the first evaluation, and Term and Add pass this very frame to force the end.
    if (frame >= m_startFrame + m_duration)
    {
        value = m_target;
        done = true;
    }
    else if ((m_flags & kFiltering) && m_coefficient != 0)
    {
        // Scales the remaining gap by the coefficient, so the speed depends on one call per frame
        // and not on the frame number. From 0 towards 10 with 0.9, this step gives 1.
        value = (m_current - m_target) * m_coefficient + m_target;
    }
    else
    {
        // The comparison keeps the unsigned subtraction from wrapping when frame is before the
        // start. With start frame 100 and duration 8, frame 102 gives 0.25.
        m_progress = frame <= m_startFrame ? 0.0f : static_cast<f32>(frame - m_startFrame) / static_cast<f32>(m_duration);
        value = AuInterpolate(m_progress, m_start, m_target, m_curve);
    }
    if (m_flags & kDecibels)
        value = AuLinToDb(value);
    // Tells Retarget that m_current now holds a value as sent to the users, in dB for a decibel
    // transition; until then it is the linear start.
    m_flags |= kProduced;
    m_current = value;
    // Re-read the count at every step: a user may remove itself.
    for (u32 i = 0; i < UserCount(); ++i)
        UserAt(i)->ReceiveValue(m_word, value, done);
    return done;
}

// Slots are reused without being constructed again, so what Start doesn't set must be cleared
// here: the old users, the state, the progress and the pause frame.
void CAuTransition::Reset()
{
    m_user = nullptr;
    m_moreUsers.Term();
    m_pauseFrame = 0;
    m_flags = 0;
    m_word = kAuTransitionResetWord;
    m_state = EAuTransitionState::Created;
    m_progress = 0;
    m_coefficient = 0;
}

u32 AuCurrentFrame() { return AuEngine().frameCount; }

// A failure returns with the earlier allocations still held. Term can release them, because it
// checks each pointer and m_slotCount stays 0 until the slots are constructed.
AuResult CAuTransitionList::Init(u32 capacity)
{
    m_capacity = capacity == 0 ? 255 : capacity;
    for (SList& list : m_lists)
    {
        list.items = static_cast<CAuTransition**>(
            AU::MemoryMgr::Malloc(AuDefaultPool(), u64{m_capacity} * sizeof(CAuTransition*)));
        if (!list.items)
            return kAuInsufficientMemory;
        list.count = 0;
        list.allAtStart = 0;
        list.capacity = m_capacity;
    }
    // Each list holds at most capacity transitions, so twice that many slots never run out.
    const u32 slots = m_capacity * 2;
    m_slots = static_cast<CAuTransition*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{slots} * sizeof(CAuTransition)));
    m_freeSlots = static_cast<CAuTransition**>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{slots} * sizeof(CAuTransition*)));
    if (!m_slots || !m_freeSlots)
        return kAuInsufficientMemory;
    // Filled backwards because Add pops from the end: the last entry is slot 0, so slots are first
    // handed out in ascending order.
    for (u32 i = 0; i < slots; ++i)
        m_freeSlots[i] = new (&m_slots[slots - 1 - i]) CAuTransition();
    m_slotCount = slots;
    m_freeCount = slots;
    m_stealingAllowed = true;
    return kAuSuccess;
}

// Resets the slot but leaves it constructed until Term. Each slot may be given back only once per
// Add, or two transitions would share it.
void CAuTransitionList::Destroy(CAuTransition* transition)
{
    transition->Reset();
    m_freeSlots[m_freeCount++] = transition;
}

void CAuTransitionList::Term()
{
    for (SList& list : m_lists)
    {
        for (u32 i = 0; i < list.count; ++i)
        {
            CAuTransition* transition = list.items[i];
            transition->Evaluate(transition->m_startFrame + transition->m_duration);
            Destroy(transition);
        }
        if (list.items)
            AU::MemoryMgr::Free(AuDefaultPool(), list.items);
        list = {};
    }
    for (u32 i = 0; i < m_slotCount; ++i)
        m_slots[i].~CAuTransition();
    if (m_slots)
        AU::MemoryMgr::Free(AuDefaultPool(), m_slots);
    if (m_freeSlots)
        AU::MemoryMgr::Free(AuDefaultPool(), m_freeSlots);
    m_slots = nullptr;
    m_freeSlots = nullptr;
    m_slotCount = 0;
    m_freeCount = 0;
}

CAuTransition* CAuTransitionList::Add(const AuTransitionParams& params, bool startRunning, u32 listIndex)
{
    SList& list = m_lists[listIndex == 1 ? 1 : 0];
    CAuTransition* transition = nullptr;
    if (list.count < m_capacity && m_freeCount != 0)
        transition = m_freeSlots[--m_freeCount];
    if (!transition && m_stealingAllowed && list.count != 0)
    {
        // The transition furthest on goes (the first of equals). New ones start at progress 0, so once a scan
        // finds every progress at 0 the first item stays the one to take until the next update.
        u32 victim = 0;
        if (!list.allAtStart)
        {
            // Below any progress, so the first item is taken even at 0, and the strict comparison
            // keeps the first of equals: 0.2, 0.7, 0.7 picks index 1.
            f32 best = -1.0f;
            bool allAtStart = true;
            for (u32 i = 0; i < list.count; ++i)
            {
                const f32 progress = list.items[i]->m_progress;
                allAtStart = allAtStart && progress == 0.0f;
                if (progress > best)
                {
                    best = progress;
                    victim = i;
                }
            }
            list.allAtStart = allAtStart ? 1 : 0;
        }
        transition = list.items[victim];
        // The victim is still listed while its users get their last value, so an Add made from
        // there must not steal as well.
        m_stealingAllowed = false;
        transition->Evaluate(transition->m_startFrame + transition->m_duration);
        // The slot skips the free list because Start fills it again below; without the reset the
        // new user would join the old ones.
        transition->Reset();
        list.items[victim] = list.items[list.count - 1];
        --list.count;
        m_stealingAllowed = true;
    }
    if (transition && !transition->Start(params, AuCurrentFrame()))
    {
        Destroy(transition);
        transition = nullptr;
    }
    if (!transition)
    {
        // Sends the target in the units the caller gave, dB included, as Evaluate would at the
        // end.
        params.user->ReceiveValue(params.word, params.target, true);
        return nullptr;
    }
    list.items[list.count++] = transition;
    // Otherwise the state stays Created, which Update steps over and Pause and Resume leave alone.
    if (startRunning)
        transition->m_state = EAuTransitionState::Running;
    return transition;
}

// The new start must be set before the curve is chosen, since mirroring compares it with the new
// target. Falling values are mirrored here without a flag to ask for it.
void CAuTransitionList::Retarget(CAuTransition* t, u64 word, f32 target, u32 durationMs, u32 curve, u32 mode)
{
    const u64 oldWord = t->m_word;
    t->m_word = word;
    if ((t->m_flags & kFiltering) && durationMs != 0)
        t->m_coefficient = FilterCoefficient(durationMs);
    if (t->m_flags & kDecibels)
    {
        if (t->m_flags & kProduced)
            t->m_start = std::pow(10.0f, t->m_current / 20.0f);
        f32 linear = target < -740.0f ? 0.0f : std::pow(10.0f, target / 20.0f);
        // Adding decibels is multiplying gains: +6 dB on a target of about 0.501 gives about 1.
        if (mode == kRelative)
            linear *= t->m_target;
        t->m_target = linear;
    }
    else
    {
        if (t->m_flags & kProduced)
            t->m_start = t->m_current;
        t->m_target = mode == kRelative ? t->m_target + target : target;
    }
    t->m_curve = t->m_target <= t->m_start && !KeepsCurve(curve) ? 8 - curve : curve;
    const u32 frame = AuCurrentFrame();
    const u32 frames = AuMsToFrames(static_cast<i32>(durationMs));
    // Repeating the same word within this mask, which covers both fade words, can shorten the time
    // left but not extend it. Started at frame 100 for 50 frames, at frame 130 it has 20 left: a
    // request for 40 keeps 20, one for 10 takes 10.
    if (oldWord == word && (word & 0xF000000) != 0)
    {
        const u32 remaining = t->m_startFrame + t->m_duration - frame;
        t->m_duration = frames < remaining ? frames : remaining;
    }
    else
    {
        t->m_duration = frames;
    }
    t->m_startFrame = frame;
    // If it is paused now, resuming must shift the new start only by the time paused after this
    // point.
    t->m_pauseFrame = frame;
}

AuResult CAuTransitionList::AddUser(CAuTransition* transition, IAuTransitionUser* user)
{
    if (transition->HasUser(user) || !transition->AppendUser(user))
        return kAuFail;
    return kAuSuccess;
}

AuResult CAuTransitionList::RemoveUser(CAuTransition* transition, IAuTransitionUser* user)
{
    for (u32 i = 0; i < transition->UserCount(); ++i)
    {
        if (transition->UserAt(i) == user)
        {
            transition->RemoveUserAt(i);
            // Only marks it; the next Update frees the slot, so a user may remove itself during
            // Evaluate without the list changing underneath.
            if (transition->UserCount() == 0)
                transition->m_state = EAuTransitionState::Finished;
            return kAuSuccess;
        }
    }
    return kAuNotThere;
}

// The request waits for ProcessList, which records the pause frame. Cancelling a resume goes
// straight back to Paused, and the recorded frame still holds.
void CAuTransitionList::Pause(CAuTransition* transition)
{
    if (transition->m_state == EAuTransitionState::Running)
        transition->m_state = EAuTransitionState::PauseRequested;
    else if (transition->m_state == EAuTransitionState::ResumeRequested)
        transition->m_state = EAuTransitionState::Paused;
}

EAuTransitionState CAuTransitionList::Resume(CAuTransition* transition)
{
    const EAuTransitionState previous = transition->m_state;
    // A real pause needs its start frame shifted by ProcessList, while a pause only requested has
    // recorded no frame and can simply run on.
    if (previous == EAuTransitionState::Paused)
        transition->m_state = EAuTransitionState::ResumeRequested;
    else if (previous == EAuTransitionState::PauseRequested)
        transition->m_state = EAuTransitionState::Running;
    return previous;
}

void CAuTransitionList::PauseAll()
{
    for (u32 i = 0; i < m_lists[1].count; ++i)
        Pause(m_lists[1].items[i]);
}

void CAuTransitionList::ResumeAll()
{
    for (u32 i = 0; i < m_lists[1].count; ++i)
        Resume(m_lists[1].items[i]);
}

void CAuTransitionList::ProcessList(SList& list, u32 frame)
{
    list.allAtStart = 0;
    u32 i = 0;
    while (i < list.count)
    {
        CAuTransition* transition = list.items[i];
        bool remove = false;
        switch (transition->m_state)
        {
        case EAuTransitionState::Finished:
            remove = true;
            break;
        case EAuTransitionState::PauseRequested:
            transition->m_pauseFrame = frame;
            transition->m_state = EAuTransitionState::Paused;
            break;
        case EAuTransitionState::ResumeRequested:
            transition->m_state = EAuTransitionState::Running;
            // Leaves the paused time out: started at 100, paused at 110 and resumed at 150, the
            // start becomes 140 and 10 frames still count as elapsed.
            transition->m_startFrame += frame - transition->m_pauseFrame;
            break;
        default:
            break;
        }
        if (!remove && transition->m_state == EAuTransitionState::Running)
            remove = transition->Evaluate(frame);
        if (remove)
        {
            Destroy(transition);
            // The last item fills the gap, so i stays put to process it in this pass.
            list.items[i] = list.items[list.count - 1];
            --list.count;
            continue;
        }
        ++i;
    }
}

void CAuTransitionList::Update(u32 frame)
{
    // A steal by a user's callback would reorder the items being walked and could reset the
    // transition under evaluation.
    m_stealingAllowed = false;
    ProcessList(m_lists[0], frame);
    ProcessList(m_lists[1], frame);
    m_stealingAllowed = true;
}
} // namespace NZyrEngine
