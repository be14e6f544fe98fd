#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/game_param_key.h"
#include "engine/soundengine/core/transition.h"

#include <bit>
#include <cstring>

namespace NZyrEngine
{
struct AuOverrideCheck;

// An object that follows a state or switch group: told the group's new value, the key of the change (the global
// key for states, the object's key for switches) and, for driven switches, an override check.
class CAuGroupListener
{
public:
    virtual ~CAuGroupListener() = default;
    virtual void GroupChanged(u32 value, const AuGameParamKey& key, const AuOverrideCheck* check) = 0;

    // Leaves whatever group it followed, then follows group of a type (0 switch, 1 state): 1 (group 0 only
    // leaves); 31 for another type; else the manager's failure.
    AuResult SubscribeGroup(u32 group, u32 type);
    // Leaves both the switch and the state manager.
    void UnsubscribeGroup();
    // A group's value now: a state group's state, or a switch group's switch for the key (0: none).
    static u32 GroupValue(const AuGameParamKey& key, u32 group, u32 type);
};

// An object that reacts to posted triggers.
class IAuTriggerListener
{
public:
    virtual void Triggered(u32 trigger) = 0;

protected:
    ~IAuTriggerListener() = default;
};

// An object that loads data per prepared state or switch value: 1, or the failure that rolls the prepare back.
class IAuPreparationListener
{
public:
    virtual AuResult ValuePrepared(u32 value, bool prepared) = 0;
    IAuPreparationListener* nextPreparation = nullptr;

protected:
    ~IAuPreparationListener() = default;
};

// The state-dependent properties 0-5 a state change cross-fades: volume, the second decibel value, pitch, the two
// filter amounts and bus volume.
constexpr u32 kAuStateProperties = 6;
// Whether a state property moves in decibels (and so fades in linear gain).
constexpr bool AuStatePropertyIsDecibel(u32 property) { return property == 0 || property == 1 || property == 5; }

// The index of a mask's lowest set bit (the mask is not 0) as a 64-bit index. On x86-64 the instruction writes the
// whole register, which the compiler's count (an int) would have it clear before and widen after: two instructions
// per walked property.
inline u64 AuLowestBit(u32 mask)
{
#if defined(__x86_64__)
    u64 index;
    asm("bsf %k1, %k0" : "=r"(index) : "rm"(mask) : "cc");
    return index;
#else
    return static_cast<u32>(__builtin_ctz(mask));
#endif
}

class CAuStateBinding;
// Makes in storage (of a binding's size and alignment) a binding with no values whose calls do nothing. Its class
// lives in a file of its own, so that no code calling bindings guesses their calls to be its own.
CAuStateBinding& AuVacantStateBinding(void* storage);

// A node's binding to one state group: the current value of each state property and the transition moving it.
// The node supplies the state values and its activity; the state manager drives the values.
class CAuStateBinding : public IAuTransitionUser
{
public:
    // One property's value, the value a change of no time brings at the next update, and the transition moving it.
    // Whether the value is set and whether a change of no time waits (with an activity counted for it) are bits of
    // the binding, so that a state change walks only the properties that ever took a value.
    struct SValue
    {
        f32 value = 0;
        f32 target = 0;
        CAuTransition* transition = nullptr;
    };

    virtual ~CAuStateBinding() = default;
    // The value property has in the state's object: false when the state has no object or it lacks the property.
    virtual bool StateValue(u32 state, u32 property, f32* value) const = 0;
    // Every state property's value in the state's object at once: bit p of the result says property p has one,
    // then in values[p] (0 otherwise). The default asks StateValue for each.
    virtual u32 StateValues(u32 state, f32* values) const;
    // Counts a running state transition as activity of the node (parent and bus): false when refused.
    virtual bool IncrementActivity() = 0;
    virtual void DecrementActivity() = 0;
    // The node's properties changed.
    virtual void NotifyParamsChanged() = 0;
    // The waiting changes of no time of the properties of mask (bit p: property p) arrived, their values set: the
    // activity each held is given back and the node told once. By default DecrementActivity for each, then
    // NotifyParamsChanged; a binding whose node does both at once overrides it, so that a delivery calls the node once
    // per binding.
    virtual void ChangesArrived(u32 mask);

    // What a change of no time did at a binding: the properties left waiting (bits 0-5), or, where the walk goes on
    // the general way, the properties it has still to walk from bit kTakeRestShift, with kTakeBusy when a change waited
    // or a property moved at the binding already (none waits then), else after a refused activity (those below the
    // refused property, the rest's lowest, waiting).
    static constexpr u32 kTakeRestShift = 8;
    static constexpr u32 kTakeBusy = 1u << 31;
    // A change of no time to state reaching the binding: the state's values (into targets, for the general way) and
    // the binding's own taken; at an idle binding each property whose value changes waits for the next update (its
    // target stored, counted as activity) until one is refused. By default TakeStateAs over this class's calls; a
    // binding whose calls are final overrides it with TakeStateAs over its own class, so that the walk calls it once.
    virtual u32 TakeState(u32 state, f32* targets);

    // A transition's value: stored; the last one releases the transition and the activity it held.
    void ReceiveValue(u64 word, f32 value, bool done) override;

    // Indexed by a 64-bit property so that the walks' counts of trailing zeros index it as they are.
    SValue& Value(u64 property) { return m_values[property]; }
    const SValue& Value(u64 property) const { return m_values[property]; }
    // Bit p: property p holds a value (one that a transition or a waiting change moves too).
    u32 PresentMask() const { return m_flags[kPresent]; }
    bool Present(u32 property) const { return (m_flags[kPresent] >> property) & 1u; }
    void SetPresent(u32 property) { m_flags[kPresent] = static_cast<u8>(m_flags[kPresent] | (1u << property)); }
    // Bit p: a change of no time of property p waits for the next update.
    u32 PendingMask() const { return m_flags[kWaiting]; }
    bool Pending(u32 property) const { return (m_flags[kWaiting] >> property) & 1u; }
    // A waiting change that will not arrive (its activity given back by the caller).
    void DropPending(u32 property) { m_flags[kWaiting] = static_cast<u8>(m_flags[kWaiting] & ~(1u << property)); }
    // Marks the properties of mask as set and waiting (their targets stored).
    void AddPending(u32 mask)
    {
        m_flags[kPresent] = static_cast<u8>(m_flags[kPresent] | mask);
        m_flags[kWaiting] = static_cast<u8>(m_flags[kWaiting] | mask);
    }
    // Bit p: a transition moves property p (set whenever one is stored in its value, cleared when it ends; a set bit
    // with no transition only sends the binding the longer way).
    void SetMoving(u32 property) { m_flags[kMoving] = static_cast<u8>(m_flags[kMoving] | (1u << property)); }
    void ClearMoving(u32 property) { m_flags[kMoving] = static_cast<u8>(m_flags[kMoving] & ~(1u << property)); }
    // Whether the binding is on the state manager's list of bindings that left their group while changes of no time
    // could still come to wait (delivered from there rather than from the group).
    bool Listed() const { return m_flags[kListed] != 0; }
    void SetListed(bool listed) { m_flags[kListed] = listed ? 1 : 0; }
    // Nothing waits or moves and the binding is on no list: what a state change finds at almost every binding.
    bool Idle() const { return (FlagWord() & ~0xFFu) == 0; }
    // For an idle binding: the properties of mask are set and waiting.
    void WaitIdle(u32 mask)
    {
        m_flags[kPresent] = static_cast<u8>(m_flags[kPresent] | mask);
        m_flags[kWaiting] = static_cast<u8>(mask);
    }
    // The waiting properties; afterwards none waits.
    u32 TakePending()
    {
        const u32 pending = m_flags[kWaiting];
        m_flags[kWaiting] = 0;
        return pending;
    }
    u32 CurrentState() const { return m_currentState; }
    void SetCurrentState(u32 state) { m_currentState = state; }

protected:
    template <class TBinding> static u32 TakeStateAs(TBinding& self, u32 state, f32* targets);

private:
    friend class CAuStateManager;
    // The flag bytes, read as one little-endian word where a walk asks several at once (byte i is bits 8i to 8i+7).
    enum : u32
    {
        kPresent,
        kWaiting,
        kListed,
        kMoving,
    };
    u32 FlagWord() const
    {
        u32 word = 0;
        std::memcpy(&word, m_flags, sizeof(word));
        return word;
    }
    // What a state change reads and writes of every binding lies at the front, after the object's table pointer: the
    // flags, the state, the slot, then the values (the value and target of properties 0-2 within the first 64 bytes).
    // The present, waiting and moving properties (a bit each) and whether the binding is listed: side by side, so
    // that a state change tells an idle binding by one test.
    u8 m_flags[4] = {};
    static_assert(std::endian::native == std::endian::little, "the flag word reads byte 0 as its low bits");
    u32 m_currentState = 0;
    // The binding's index in its group's table of bindings (the state manager's; kNoSlot while unbound).
    static constexpr u32 kNoSlot = ~0u;
    u32 m_groupSlot = kNoSlot;
    SValue m_values[kAuStateProperties];
    // The state manager's list of bindings that left their group (the link is kept only while listed).
    CAuStateBinding* m_nextLeaving = nullptr;
};

template <class TBinding> u32 CAuStateBinding::TakeStateAs(TBinding& self, u32 state, f32* targets)
{
    self.SetCurrentState(state);
    // Absent properties come back as 0, and a property that never took a value holds 0 (the state's values come from
    // the node's objects, which leave the binding's own as they are).
    const u32 present = self.PresentMask();
    u32 walk = self.StateValues(state, targets) | present;
    // No value in the state and none of its own: nothing to change, whatever waits or moves.
    if (!walk)
        return 0;
    if (__builtin_expect(!self.Idle(), 0))
        return kTakeBusy | walk << kTakeRestShift;
    // Every walked property waits unless its value is the target already.
    u32 waiting = walk;
    do
    {
        const u64 property = AuLowestBit(walk);
        SValue& entry = self.Value(property);
        const f32 target = targets[property];
        if (entry.value == target)
        {
            waiting ^= walk & (0 - walk);
            continue;
        }
        entry.target = target;
        // Refused: the walk's lowest property is the refused one; those below it wait as counted.
        if (__builtin_expect(!self.IncrementActivity(), 0))
            return waiting | walk << kTakeRestShift;
    } while (walk &= walk - 1);
    // Stored even when nothing waits (the binding stays idle): no test.
    self.WaitIdle(waiting);
    return waiting;
}
} // namespace NZyrEngine
