#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/group_listener.h"
#include "engine/soundengine/core/value_tree.h"

namespace NZyrEngine
{
class CAuGameObject;

// One binding point of a driven switch group as banks store it: a game-parameter value, the switch it starts and
// the interpolation of its segment.
struct AuSwitchBankPoint
{
    f32 value;
    u32 switchId;
    u32 interpolation;
};

// Switch groups: per group the switch of each game object and the global one, or, for a group driven by a game
// parameter, a curve from the parameter's value to an index into the group's switch ids. Listeners follow one group
// each and are told every switch set (also to the value already set) and every change of a driven index.
// Subscriptions changed by a listener while listeners are being told are queued and applied when the outermost
// notification ends. Audio thread only, except the bindings a bank's settings make on the bank thread.
class CAuSwitchManager
{
public:
    CAuSwitchManager() = default;
    ~CAuSwitchManager() { Term(); }
    CAuSwitchManager(const CAuSwitchManager&) = delete;
    CAuSwitchManager& operator=(const CAuSwitchManager&) = delete;

    AuResult Init();
    // Destroys every group (values, binding, arrays) and subscription.
    void Term();
    // Sets the switch of an object (null: the global switch) and tells the group's listeners unless the group is
    // driven: 1, or 52.
    AuResult SetSwitch(u32 group, u32 switchId, CAuGameObject* object);
    // The switch for the key: the driven switch, else the object's, else the global one; 0 for none.
    u32 GetSwitch(u32 group, const AuGameParamKey& key) const;
    // Drives the group by a game parameter (source kind 2: a modulator) through n points (n = 0 undrives it): 1;
    // 52, or the subscription's failure.
    AuResult SetGameParamBinding(u32 group, u32 gameParam, u8 sourceKind, const AuSwitchBankPoint* points, u32 n);
    // Makes a listener follow a group (leaving any other): 1; 52 for a null listener or no memory; while listeners
    // are being told the change is queued (1, or 2 when the queue can't grow).
    AuResult SubscribeListener(CAuGroupListener* listener, u32 group);
    // Stops a listener following its group; while listeners are being told it is skipped at once and removed later.
    void UnsubscribeListener(CAuGroupListener* listener);
    // Clears the object's switch in every group.
    void RemoveObjectValues(CAuGameObject* object);
    void BeginNotify() { ++m_depth; }
    void EndNotify();
    u32 GroupCount() const { return m_groupCount; }
    u32 SubscriptionCount() const { return m_subscriptionCount; }

private:
    struct SGroup;
    struct SSubscription;
    struct SPendingOp
    {
        u32 operation; // 0 subscribe, 1 unsubscribe
        CAuGroupListener* listener;
        u32 group;
    };
    static constexpr u32 kBuckets = 193;

    SGroup* FindGroup(u32 group) const;
    SGroup* GetOrCreateGroup(u32 group);
    SSubscription* FindSubscription(const CAuGroupListener* listener) const;
    void ClearBinding(SGroup& group);
    static bool SameBinding(const SGroup& group, const AuSwitchBankPoint* points, u32 n);
    void TellListeners(SGroup& group, u32 switchId, const AuGameParamKey& key, const AuOverrideCheck* check);
    void DrivenChange(SGroup& group, const AuGameParamKey& key, f32 output, const AuOverrideCheck* check);
    AuResult SubscribeNow(CAuGroupListener* listener, u32 group);
    void UnsubscribeNow(CAuGroupListener* listener);

    SGroup* m_groups[kBuckets] = {};
    u32 m_groupCount = 0;
    SSubscription* m_subscriptions[kBuckets] = {};
    u32 m_subscriptionCount = 0;
    CAuArray<SPendingOp> m_pending{1};
    i32 m_depth = 0;
};

// The index a driven group's curve output names: the output truncated to an unsigned index; a non-finite output
// or one past 32 bits gives an index past every switch id.
u32 AuDrivenSwitchIndex(f32 output);

extern CAuSwitchManager* g_auSwitchManager;
} // namespace NZyrEngine
