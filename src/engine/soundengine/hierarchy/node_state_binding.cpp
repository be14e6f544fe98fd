/*
 * Supplies a node's property values from the state object bound to the current state and ties
 * running fades to the node's activity count. AddState fills the table of states, holding one
 * reference per entry, and StateValue and StateValues read from it. Recompute writes the current
 * state's values directly, or hands them to a fade or pending change already under way. Activity
 * taken for fades and pending changes has to be given back, which the destructor and
 * ChangesArrived do.
 */
#include "engine/soundengine/hierarchy/node_state_binding.h"

#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"
#include "engine/soundengine/hierarchy/state_object.h"

namespace NZyrEngine
{
CAuNodeStateBinding::~CAuNodeStateBinding()
{
    for (u32 property = 0; property < kAuStateProperties; ++property)
    {
        SValue& value = Value(property);
        if (value.transition && g_auTransitionList)
        {
            // The fade must let go of this binding before it is destroyed, and the activity the
            // fade held on the owner goes back with it.
            g_auTransitionList->RemoveUser(value.transition, this);
            value.transition = nullptr;
            DecrementActivity();
        }
    }
    // Done in this destructor's body, while virtual calls still reach this class and the state
    // table is intact.
    if (g_auStateManager)
        g_auStateManager->ForgetPending(*this);
    for (const SEntry& entry : m_states)
    {
        entry.object->ClearUser();
        entry.object->Release();
    }
    m_states.Term();
}

AuResult CAuNodeStateBinding::AddState(u32 state, u32 stateObject)
{
    // The lookup adds a reference. It passes to the new entry or is released on the ways out that
    // don't store the object.
    auto* object = static_cast<CAuState*>(g_auObjectIndex->Table(EAuIndexKind::State).GetAndAddRef(stateObject));
    for (u32 i = 0; i < m_states.Count(); ++i)
    {
        if (m_states[i].state != state)
            continue;
        if (m_states[i].object == object)
        {
            if (object)
                object->Release();
            return kAuSuccess;
        }
        // The old binding goes before the new object is known to be usable, so after a failed call
        // the state has no object and StateValue returns false for it.
        m_states[i].object->ClearUser();
        m_states[i].object->Release();
        m_states.RemoveAt(i);
        break;
    }
    if (!object)
        return kAuStateObjectNotLoaded;
    SEntry* slot = m_states.AddLast();
    if (!slot)
    {
        object->Release();
        return kAuInsufficientMemory;
    }
    *slot = SEntry{state, object};
    object->SetUser(m_owner);
    return kAuSuccess;
}

void CAuNodeStateBinding::Recompute()
{
    for (u32 property = 0; property < kAuStateProperties; ++property)
    {
        f32 value = 0;
        // A property the current state doesn't supply becomes 0, so nothing lingers from an
        // earlier state.
        if (!StateValue(CurrentState(), property, &value))
            value = 0;
        SValue& entry = Value(property);
        // With a fade running, the fade is redirected and the value isn't written here; with a
        // change pending, only its target moves.
        if (entry.transition)
            g_auTransitionList->Retarget(entry.transition, property, value, 0, kAuCurveLinear, 0);
        else if (Pending(property))
            entry.target = value;
        else
            entry.value = value;
        SetPresent(property);
    }
}

bool CAuNodeStateBinding::StateValue(u32 state, u32 property, f32* value) const
{
    for (const SEntry& entry : m_states)
        if (entry.state == state)
            return entry.object->Value(static_cast<u8>(property), value);
    // An unbound state leaves *value untouched, so callers set their own fallback.
    return false;
}

u32 CAuNodeStateBinding::StateValues(u32 state, f32* values) const
{
    const SEntry* found = nullptr;
    for (const SEntry& entry : m_states)
    {
        if (entry.state == state)
        {
            found = &entry;
            break;
        }
    }
    // Bit n stands for property n: a state object supplying 0 and 2 returns 5, and the other
    // values are set to 0. An unbound state returns 0 with every value 0.
    u32 present = 0;
    for (u32 property = 0; property < kAuStateProperties; ++property)
    {
        if (found && found->object->Value(static_cast<u8>(property), &values[property]))
            present |= 1u << property;
        else
            values[property] = 0;
    }
    return present;
}

bool CAuNodeStateBinding::IncrementActivity() { return m_owner->IncrementActivityCount(3); }

void CAuNodeStateBinding::DecrementActivity() { m_owner->DecrementActivityCount(3); }

u32 CAuNodeStateBinding::TakeState(u32 state, f32* targets)
{
    return TakeStateAs(*this, state, targets);
}

void CAuNodeStateBinding::ChangesArrived(u32 mask)
{
    // Clears the lowest set bit per round, so a mask of binary 101 gives back two activity counts.
    for (; mask; mask &= mask - 1)
        m_owner->DecrementActivityCount(3);
}
} // namespace NZyrEngine
