#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/group_listener.h"
#include "engine/soundengine/hierarchy/continuation.h"
#include "engine/soundengine/hierarchy/parent_node.h"

namespace NZyrEngine
{
// A child id listed twice under one switch value.
constexpr AuResult kAuInvalidSwitchType = 57;

// A container that follows a switch group (per game object) or a state group (global): a play plays every child
// listed under the group's current value, or under the default value when the current one has no list. With
// follow-changes on, it remembers each play until a stop reaches it; when the value changes for a game object, the
// old value's children are stopped (with their fade-out, or left to play to their end) and the new value's started
// (with their fade-in) for every remembered play of that object, sparing children listed under both values that
// continue across changes. A child may play only the first time in a row that its value is chosen. The last value
// and how many times in a row it was chosen are kept per game object. With game-sync preparation on in the
// engine's settings, preparing the container prepares only the children of the values the game prepared, and
// follows later preparations of values while it stays prepared. Audio thread, except reading (bank thread under
// the global lock).
class CAuSwitchContainer final : public CAuParentNode, public CAuGroupListener, public IAuPreparationListener
{
public:
    // Group kinds.
    static constexpr u8 kSwitchGroup = 0;
    static constexpr u8 kStateGroup = 1;
    // Child settings flag bits.
    static constexpr u8 kOnChangeMask = 0x07; // 1: stop with the fade-out; anything else: play to the end
    static constexpr u8 kFirstOnly = 0x08;    // play only the first time in a row
    static constexpr u8 kContinue = 0x10;     // keep playing across a change to a value that lists it too

    // A container entered into the node table, or null when memory runs out.
    static CAuSwitchContainer* Create(u32 id);
    ~CAuSwitchContainer() override;

    u8 Category() const override { return AuNodeCategory_Switch; }
    // Reads an item payload (id, node block, group, default, follow flag, children, switch entries, child
    // settings): 1; 7 for a record that ends early; 57 for a child twice under one value; 31 for an unknown group
    // kind; 2 when memory runs out.
    AuResult ReadBankRecord(const u8* record, u32 size, bool feedback);

    // Plays the children of the current value for the request (the last child's result; 1 when the value lists
    // nothing; 2 when every child was skipped or not loaded), remembering the play when following changes.
    AuResult Play(AuPlayRequest& request) override;
    // Stops and breaks forget the matching remembered plays (and the object's history); pauses and resumes mark
    // them so later starts start paused; then every child gets the action.
    void ExecuteAction(const AuActionParams& params) override;
    // As ExecuteAction on the remembered plays of the game object (any playing id), then the children but the
    // excepted ones.
    void ExecuteActionExcept(const AuActionParams& params) override;
    void RemoveChild(CAuHierarchyNode* node) override;
    // The group's value changed for a game object (or for all): swaps the children of the remembered plays.
    void GroupChanged(u32 value, const AuGameParamKey& key, const AuOverrideCheck* check) override;
    // Without game-sync preparation: every child. With it: the children of the prepared values; the first
    // preparation joins the group's preparation listeners, later ones only count. 1, or the first failure (what
    // was prepared is undone).
    AuResult PrepareData() override;
    void UnprepareData() override;
    // A value of the group was prepared or released: its children follow while the container is prepared.
    AuResult ValuePrepared(u32 value, bool prepared) override;

    // Settings made by the game or by tests.
    AuResult SetGroup(u8 kind, u32 group);
    void SetDefaultSwitch(u32 value) { m_default = value; }
    void SetFollowChanges(bool on) { m_follow = on; }
    // Lists child under value (57 when listed already, 2 without memory).
    AuResult AddSwitchChild(u32 value, u32 child);
    // Sets a child's flags and fade times.
    AuResult SetChildSettings(u32 child, u8 flags, i32 fadeOutMs, i32 fadeInMs);

    u8 GroupKind() const { return m_groupKind; }
    u32 GroupId() const { return m_groupId; }
    u32 DefaultSwitch() const { return m_default; }
    bool FollowsChanges() const { return m_follow; }
    u32 EntryCount() const { return m_entries.Count(); }
    u32 RememberedPlays() const { return m_plays.Count(); }
    // The last value chosen for a game object and how many times in a row (0, 0 when none).
    void History(u64 gameObject, u32* value, u32* times) const;

private:
    struct SEntry
    {
        u32 value;
        u32* children;
        u32 count;
        u32 capacity;
    };
    struct SChildSettings
    {
        u32 child;
        i32 fadeOutMs;
        i32 fadeInMs;
        u8 flags;
    };
    struct SPlay
    {
        AuCustomParams custom;
        u32 playingId;
        CAuGameObject* gameObject; // holds a reference
        u32 startPaused;
    };
    struct SHistory
    {
        u64 gameObject;
        u32 value;
        u32 times;
    };

    explicit CAuSwitchContainer(u32 id) : CAuParentNode(id) {}
    void Unsubscribe();
    u32 CurrentValue(const AuPlayRequest& request) const;
    const SEntry* FindEntry(u32 value) const;
    SEntry* FindOrAddEntry(u32 value);
    const SChildSettings* FindSettings(u32 child) const;
    static bool Lists(const SEntry* entry, u32 child);
    AuResult Remember(const AuPlayRequest& request);
    // A node action on the remembered plays it matches: stops and breaks forget them, pauses and resumes mark them.
    void ApplyToRemembered(const AuActionParams& params, bool anyPlayingId);
    void ReleasePlay(u32 index);
    void SetHistory(u64 gameObject, u32 value, u32 times);
    void RemoveHistory(const CAuGameObject* gameObject);
    // Drops the history of every object none of whose plays is remembered any longer.
    void ForgetUnplayedHistory();
    static bool PreparesBySyncs();
    // Prepares the children of one entry (each keeps its lookup reference); the first failure undoes the entry.
    AuResult PrepareEntry(const SEntry& entry);
    void UnprepareEntry(const SEntry& entry, u32 count);
    bool ValuePreparedNow(u32 value) const;
    // Swaps the children of the old value for those of value on one game object.
    AuResult SwitchChange(u32 value, CAuGameObject* gameObject);
    void StopChild(u32 child, CAuGameObject* gameObject, const SChildSettings* settings);
    AuResult StartChild(u32 child, const SPlay& play, const SChildSettings* settings);

    CAuArray<SEntry> m_entries{4};
    CAuArray<SChildSettings> m_settings{4};
    CAuArray<SPlay> m_plays{4};
    CAuArray<SHistory> m_history{4};
    CAuBranchTracker m_branches;
    u32 m_groupId = 0;
    u32 m_default = 0;
    u8 m_groupKind = kSwitchGroup;
    u32 m_prepareCount = 0;
    bool m_subscribed = false;
    bool m_follow = false;
};
} // namespace NZyrEngine
