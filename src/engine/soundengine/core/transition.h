#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// Something a transition moves: receives every value (word says what moves; done on the last one).
class IAuTransitionUser
{
public:
    virtual void ReceiveValue(u64 word, f32 value, bool done) = 0;

protected:
    ~IAuTransitionUser() = default;
};

// Target words the list itself knows: the reset word, game-parameter ramps, and the two fade words.
constexpr u64 kAuTransitionResetWord = 0x20000000;
constexpr u64 kAuTransitionRampWord = 0x10000000;
constexpr u64 kAuTransitionFadeWordA = 0x2000000;
constexpr u64 kAuTransitionFadeWordB = 0x4000000;

// States of a transition.
enum class EAuTransitionState : u32
{
    Created = 0,
    Running = 1,
    PauseRequested = 2,
    Paused = 3,
    ResumeRequested = 4,
    Finished = 6,
};

// The request to start a transition.
struct AuTransitionParams
{
    IAuTransitionUser* user;
    u64 word;
    f32 start;
    f32 target;
    u32 durationMs;
    u32 curve;
    u8 decibels;          // start and target are dB; the value moves in linear gain
    u8 mirrorWhenFalling; // a falling value runs curve 8 - curve (except 3 and 5)
    u8 filtering;         // exponential filtering instead of a curve
};

// One value moving from a start to a target over whole audio frames.
class CAuTransition
{
public:
    // Whether the word is one of the two fade words that playing instances test.
    static bool IsFadeWord(const CAuTransition* transition)
    {
        return transition->m_word == kAuTransitionFadeWordA || transition->m_word == kAuTransitionFadeWordB;
    }

    u64 Word() const { return m_word; }
    f32 Current() const { return m_current; }
    f32 Target() const { return m_target; }
    u32 Curve() const { return m_curve; }
    u32 StartFrame() const { return m_startFrame; }
    u32 Duration() const { return m_duration; }
    f32 Progress() const { return m_progress; }
    EAuTransitionState State() const { return m_state; }
    u32 UserCount() const { return (m_user ? 1u : 0u) + m_moreUsers.Count(); }

private:
    friend class CAuTransitionList;
    CAuTransition() : m_moreUsers(4) {}
    bool Start(const AuTransitionParams& params, u32 frame);
    bool Evaluate(u32 frame);
    void Reset();
    // The users in order: the first in place, the rest in the array (which is empty while the first is).
    IAuTransitionUser* UserAt(u32 index) const { return index == 0 ? m_user : m_moreUsers[index - 1]; }
    bool HasUser(const IAuTransitionUser* user) const;
    bool AppendUser(IAuTransitionUser* user);
    // Removes the user at index; the last takes its place.
    void RemoveUserAt(u32 index);

    u64 m_word = kAuTransitionResetWord;
    f32 m_start = 0;
    f32 m_target = 0;
    f32 m_current = 0;
    u32 m_startFrame = 0;
    u32 m_duration = 0;
    f32 m_progress = 0;
    u32 m_pauseFrame = 0;
    IAuTransitionUser* m_user = nullptr;
    CAuArray<IAuTransitionUser*> m_moreUsers;
    u32 m_curve = 0;
    EAuTransitionState m_state = EAuTransitionState::Created;
    u8 m_flags = 0;
    f32 m_coefficient = 0;
};

// Every running transition, in two lists: list 0 for everything but states, list 1 for state-property transitions,
// which pause and resume as a group. Update advances both once per rendered frame. The transitions live in slots
// made at Init, as many as both lists can hold, so starting and ending one takes no allocation (a transition with a
// single user, the usual case, keeps it in place). Audio thread only.
class CAuTransitionList
{
public:
    // Retarget mode that adds the new target to the old one (multiplies in decibel mode).
    static constexpr u32 kRelative = 2;

    // Allocates both lists for capacity transitions (0 means 255): 1, or 52.
    AuResult Init(u32 capacity);
    // Finishes every transition at its end (users receive the target as done) and frees everything.
    void Term();
    // Starts a transition on list (1, else 0), running when startRunning; when none can be had the user receives
    // the target as done at once and the result is null.
    CAuTransition* Add(const AuTransitionParams& params, bool startRunning, u32 list);
    // Restarts a transition from its current value at the current frame towards a new target.
    void Retarget(CAuTransition* transition, u64 word, f32 target, u32 durationMs, u32 curve, u32 mode);
    // 1; 2 when the user is already listed or the array can't grow.
    AuResult AddUser(CAuTransition* transition, IAuTransitionUser* user);
    // 29 when the user isn't listed; else removes it (state 6 when it was the last) and gives 1.
    AuResult RemoveUser(CAuTransition* transition, IAuTransitionUser* user);
    // Running becomes pause requested; resume requested becomes paused.
    void Pause(CAuTransition* transition);
    // Paused becomes resume requested; pause requested becomes running. Returns the previous state.
    EAuTransitionState Resume(CAuTransition* transition);
    // Pause or Resume on every transition of list 1.
    void PauseAll();
    void ResumeAll();
    // Advances both lists to frame.
    void Update(u32 frame);

    u32 Count(u32 list) const { return m_lists[list == 1 ? 1 : 0].count; }

private:
    struct SList
    {
        CAuTransition** items;
        u32 count;
        u32 capacity;
        // Every transition listed has progress 0, as the last steal's scan found; progress moves only when the
        // list is updated, which clears this, so steals until then take item 0 without scanning again.
        u8 allAtStart;
    };
    void Destroy(CAuTransition* transition);
    void ProcessList(SList& list, u32 frame);

    u32 m_capacity = 0;
    SList m_lists[2] = {};
    CAuTransition* m_slots = nullptr;
    CAuTransition** m_freeSlots = nullptr;
    u32 m_slotCount = 0;
    u32 m_freeCount = 0;
    bool m_stealingAllowed = true;
};

// The one transition list; null while the engine is not initialised.
extern CAuTransitionList* g_auTransitionList;

// Whole audio frames of a duration in milliseconds (0 for 0 ms).
u32 AuMsToFrames(i32 ms);
// The current audio frame (frames rendered since Init).
u32 AuCurrentFrame();
} // namespace NZyrEngine
