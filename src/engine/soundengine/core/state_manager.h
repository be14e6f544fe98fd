#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/group_listener.h"

namespace NZyrEngine
{
class CAuGameObject;

constexpr AuResult kAuStateGroupNotRegistered = 20;

// The state id of the name "none", which means no state.
constexpr u32 kAuStateNone = 0x2CA33BDB;

// The hook through which music defers a state change to a musical boundary: true when it takes the change over.
using AuStateChangeHook = bool (*)(u32 group, u32 state);

// State groups, their transition times and bound nodes, the group listeners, the trigger listeners and the
// records of prepared state and switch values. A state change tells the group's listeners first (in the order
// they were added; one removed meanwhile is skipped and purged afterwards), may be taken over by the music hook,
// then cross-fades the six state properties of every bound node from their values to the new state's over the
// time stored for the pair (old, new), else the group's default. Audio thread only, except the preparation
// records, which the bank thread fills under the manager's lock.
class CAuStateManager final : public IAuTransitionUser
{
public:
    CAuStateManager() = default;
    ~CAuStateManager()
    {
        Term();
        m_vacant.~CAuStateBinding();
    }
    CAuStateManager(const CAuStateManager&) = delete;
    CAuStateManager& operator=(const CAuStateManager&) = delete;

    AuResult Init();
    // Frees every group, listener node and preparation record (their listeners are not called).
    void Term();

    // 1 when the group exists or was added; 2 when memory runs out.
    AuResult AddStateGroup(u32 group);
    // 20 for an unknown group.
    AuResult SetDefaultTransitionTime(u32 group, u32 ms);
    // Stores the time of (from, to), and of (to, from) when bothWays: 1; 20; 2 when memory runs out.
    AuResult SetTransitionTime(u32 group, u32 from, u32 to, u32 ms, bool bothWays);
    // Removes every group, or when keepBound only those without bound nodes (changes of no time waiting in a removed
    // group's bindings still arrive at the next update).
    void RemoveStateGroups(bool keepBound);
    u32 GroupCount() const { return m_groups.Count(); }

    // Binds a node to a group (walked newest first): 1 (also when bound to it already); 20; 2 when memory runs out.
    AuResult RegisterStateNode(u32 group, CAuStateBinding* binding);
    // Unbinds a node, dropping its waiting changes of no time: 1 (also when it isn't bound to the group), or 20.
    AuResult UnregisterStateNode(u32 group, CAuStateBinding* binding);

    // The group's current state; 0 for an unknown group.
    u32 GetState(u32 group) const;
    // Changes a group's state ("none" means 0); see the class comment.
    void SetState(u32 group, u32 state, bool skipTransition, bool skipExtraProcessing);
    void SetStateChangeHook(AuStateChangeHook hook) { m_hook = hook; }

    // 31 for null; 2 when memory runs out; else 1.
    AuResult AddGroupListener(CAuGroupListener* listener, u32 group);
    AuResult RemoveGroupListener(CAuGroupListener* listener);
    // Registers a listener for the triggers posted on an object (null: every object): 1, or 2.
    AuResult AddTriggerListener(IAuTriggerListener* listener, CAuGameObject* object);
    AuResult RemoveTriggerListener(IAuTriggerListener* listener);
    // Tells the trigger to the listeners of the object (every listener when the object is null).
    void PostTrigger(u32 trigger, CAuGameObject* object);

    // Prepares or unprepares a value of a state (kind 1) or switch group, telling the group's preparation
    // listeners (a failing one rolls the prepare back): 1, 52, or the listener's failure.
    AuResult PrepareValue(u8 kind, u32 group, u32 value, bool prepare);
    // Links a preparation listener to a group's record (newest first): 1, or 52.
    AuResult AddPreparationListener(u8 kind, u32 group, IAuPreparationListener* listener);
    void RemovePreparationListener(u8 kind, u32 group, IAuPreparationListener* listener);
    // Whether a value is prepared.
    bool IsPrepared(u8 kind, u32 group, u32 value);

    // A binding is going: its changes of no time that still wait are dropped (the activity they held given back), and
    // it leaves the list of leaving bindings.
    void ForgetPending(CAuStateBinding& binding);
    // The changes of no time of the frame arrive at the next update (the end of the one transition that carries them
    // all).
    void ReceiveValue(u64 word, f32 value, bool done) override;

private:
    struct SGroup;
    struct SListenerNode
    {
        SListenerNode* next;
        CAuGroupListener* listener;
        u32 group;
    };
    struct STriggerNode
    {
        STriggerNode* next;
        IAuTriggerListener* listener;
        u32 filter;
        CAuGameObject* object;
    };
    struct SPreparation;

    SGroup* FindGroup(u32 group) const;
    // Whether the binding is at its slot in the group's table.
    static bool IsBound(const SGroup& group, const CAuStateBinding& binding);
    // Drops the empty slots at the end of a group's table, and moves its bindings down over the empty ones once half
    // the slots are: only while no walk runs (walks keep slots as they are).
    void Squeeze(SGroup& group);
    // A walk over a group's table ends: the groups removed during the walks are freed once none runs.
    void EndWalk();
    void FreeRemovedGroups();
    void NotifyListeners(u32 group, u32 oldState, u32 newState);
    // Fades one binding to the state over a time (inlined into the walk over a group's bindings).
    __attribute__((always_inline)) inline void FadeBinding(CAuStateBinding& binding, u32 state, u32 ms);
    // A property's timed change, or any change of one a transition moves: true when the value was set at once
    // (the node is to be told).
    __attribute__((noinline)) bool FadeProperty(CAuStateBinding& binding, u32 property, f32 target, u32 ms);
    // The walk of a change of no time over a group's bindings: what moves waits for the next update.
    void ChangeAtNextUpdate(SGroup* group, u32 state);
    // The general way of a change of no time at a binding that took it only in part (busy, or an activity refused):
    // the properties left waiting (not 0 when any waits).
    __attribute__((noinline)) u32 ChangeAfterTake(CAuStateBinding& binding, u32 take, const f32* targets);
    // The walk of one binding with changes waiting already or a property moving: the general walk, then the node
    // told as needed; true when a change waits.
    __attribute__((noinline)) bool ChangeWaitingBinding(CAuStateBinding& binding, u32 walk, const f32* targets);
    // The same walk over the properties of walk for a binding with a property moving or waiting already: the
    // properties left waiting, with kAuTellNode when the node is to be told.
    __attribute__((noinline)) u32 ChangeBusyBinding(CAuStateBinding& binding, u32 walk, const f32* targets);
    // The rest of an idle binding's walk from a property whose activity the node refused (the walk's lowest bit):
    // the node told, and the properties left waiting returned (waiting: those already counted below it).
    __attribute__((noinline)) u32 ChangeRefusedBinding(CAuStateBinding& binding, u32 waiting, u32 walk,
                                                       const f32* targets);
    // A property whose activity the node refused takes its target at once: kAuTellNode.
    __attribute__((noinline)) static u32 TakeAtOnce(CAuStateBinding& binding, u32 property);
    // Makes the transition of no time whose end delivers the waiting changes, unless there is one.
    void QueueZeroChanges();
    // Delivers every waiting change of no time.
    void DeliverZeroChanges();
    // Delivers a binding's waiting changes, if any, and tells its node once.
    __attribute__((always_inline)) inline void DeliverBinding(CAuStateBinding& binding);
    // Puts a binding on the list of leaving ones, unless it is there.
    void ListLeaving(CAuStateBinding& binding);
    SPreparation* GetPreparationRecord(u8 kind, u32 group, bool create);
    void PurgeRemovedListeners();

    CAuArray<AuKeyPointer> m_groups{1};
    SListenerNode* m_listeners = nullptr;
    u8 m_notifying = 0;
    u8 m_purgePending = 0;
    STriggerNode* m_triggers = nullptr;
    CCriticalSection m_lock;
    SPreparation* m_preparations[2] = {};
    AuStateChangeHook m_hook = nullptr;
    // The groups whose bindings have changes of no time waiting, and the transition of no time whose end delivers
    // them: one for all the bindings of a frame rather than one per bound property.
    SGroup* m_waitingGroups = nullptr;
    CAuTransition* m_zeroChanges = nullptr;
    // The group a change of no time is walking, and the bindings that left a group while it was walked or with
    // changes waiting when it was removed (delivered from this list).
    SGroup* m_walking = nullptr;
    CAuStateBinding* m_leaving = nullptr;
    // The parts of the lists a delivery under way has still to reach.
    SGroup* m_deliveringGroups = nullptr;
    CAuStateBinding* m_deliveringLeaving = nullptr;
    // The walks over groups' tables under way (nested through nodes' calls), and the groups removed meanwhile (freed
    // when the last walk ends).
    u32 m_walks = 0;
    SGroup* m_removedGroups = nullptr;
    // What holds the slot of a binding that left a group's table until the table is squeezed: a binding of no values,
    // which walks find idle with nothing waiting (see AuVacantStateBinding).
    // (The storage comes first: members are made in this order.)
    alignas(CAuStateBinding) unsigned char m_vacantStorage[sizeof(CAuStateBinding)];
    CAuStateBinding& m_vacant = AuVacantStateBinding(m_vacantStorage);
};

extern CAuStateManager* g_auStateManager;
} // namespace NZyrEngine
