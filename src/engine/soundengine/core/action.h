#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/object_index.h"

namespace NZyrEngine
{
class CAuGameObject;
struct AuPendingAction;

// Action type codes: the high byte is the kind, the low byte the scope; bit 0 set means "on a game object".
constexpr u16 kAuActionPlay = 0x0403;
constexpr u16 kAuActionPlayAndContinue = 0x0503;
constexpr u16 kAuActionEvent = 0x2103;
constexpr u16 kAuActionDynamicSequence = 0x1820;
constexpr u16 kAuActionResumeKind = 0x03;

// Base of the actions of events: what the audio manager schedules and launches. The hierarchy's actions derive
// from it and do their work in Execute.
class CAuAction : public CAuIndexable
{
public:
    CAuAction(u32 id, u16 type, u32 delaySamples, u32 targetId)
        : CAuIndexable(id, EAuIndexKind::Action), m_type(type), m_delaySamples(delaySamples), m_targetId(targetId)
    {
    }
    // Carries the action out for one pending record (game object, playing id, sample offset in the frame).
    virtual void Execute(AuPendingAction& record) = 0;
    // Whether the target id names a bus rather than a node.
    virtual bool TargetIsBus() const { return false; }
    // The delay before the action runs, in samples; drawn anew for each queued record when it is randomised.
    virtual u32 GetDelay() { return m_delaySamples; }
    u16 Type() const { return m_type; }
    u32 DelaySamples() const { return m_delaySamples; }
    u32 TargetId() const { return m_targetId; }
    bool IsPlay() const { return m_type == kAuActionPlay || m_type == kAuActionPlayAndContinue; }
    // The bank that holds a play's target, as the bank names it (~0u: none named).
    virtual u32 TargetBankId() const { return ~0u; }
    // Bank preparations that event preparations took through this play and still hold (bank thread).
    u32 BankPreparations() const { return m_bankPreparations; }
    void CountBankPreparation(bool taken)
    {
        m_bankPreparations = taken ? m_bankPreparations + 1 : m_bankPreparations - 1;
    }

protected:
    void SetTargetId(u32 targetId) { m_targetId = targetId; }

private:
    u16 m_type;
    u32 m_delaySamples;
    u32 m_targetId;
    u32 m_bankPreparations = 0;
};

// An event: an ordered list of actions, each held with a reference.
class CAuEvent : public CAuIndexable
{
public:
    explicit CAuEvent(u32 id) : CAuIndexable(id, EAuIndexKind::Event), m_actions(1) {}
    ~CAuEvent() override;
    // Appends an action (taking a reference): 1, or 52.
    AuResult AddAction(CAuAction* action);
    u32 ActionCount() const { return m_actions.Count(); }
    CAuAction* Action(u32 index) const { return static_cast<CAuAction*>(m_actions[index]); }
    // How many preparations of the event are outstanding (bank thread).
    u32 PrepareCount() const { return m_prepareCount; }
    void SetPrepareCount(u32 count) { m_prepareCount = count; }

private:
    u32 m_prepareCount = 0;
    CAuPtrArray m_actions;
};

// One external source given to a post: the source's two ids, its file name (UTF-16, copied) and its in-memory data.
struct AuExternalSource
{
    u32 cookie;
    u32 codecId;
    const char16_t* fileName;
    const void* inMemory;
    u32 inMemorySize;
};

// The external sources of one post, shared by the post message and every pending action made from it.
struct AuPostSourceArray
{
    i32 refCount;
    u32 count;
    AuExternalSource entries[1];

    // Copies count entries and their file names into the default pool; null when memory runs out.
    static AuPostSourceArray* Create(const AuExternalSource* sources, u32 count);
    void AddRef() { ++refCount; }
    // Drops one reference; the last frees the names and the array.
    void Release();
};

// Custom parameters carried from a post to its actions.
struct AuCustomParams
{
    i64 value;
    u32 flags;
    AuPostSourceArray* sources;
};

// An action waiting for its frame, or being launched.
struct AuPendingAction
{
    CAuAction* action = nullptr; // holds a reference
    u32 launchFrame = 0;
    u32 sampleOffset = 0;
    u32 framesWhenPaused = 0;
    AuCustomParams custom{};
    u32 playingId = 0;
    u32 pauseCount = 0;
    u32 targetPlayingId = 0;
    CAuGameObject* gameObject = nullptr; // holds a reference

    // Drops the game-object and source references.
    virtual ~AuPendingAction();
};
} // namespace NZyrEngine
