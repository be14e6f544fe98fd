#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/group_listener.h"

namespace NZyrEngine
{
class CAuHierarchyNode;
class CAuState;

constexpr AuResult kAuStateObjectNotLoaded = 16;

// A node's binding to one state group: which state object supplies the node's state values in each state. The
// state manager fades the values on state changes; a running fade keeps the node active.
class CAuNodeStateBinding final : public CAuStateBinding
{
public:
    CAuNodeStateBinding(CAuHierarchyNode* owner, u32 group) : m_owner(owner), m_group(group), m_states(2) {}
    // Releases the state objects and stops the fades still running.
    ~CAuNodeStateBinding() override;
    // Binds a loaded state object to a state: 1; 16 when the object isn't loaded; 52.
    AuResult AddState(u32 state, u32 stateObject);
    // Sets every value to the current state's at once.
    void Recompute();

    bool StateValue(u32 state, u32 property, f32* value) const override;
    u32 StateValues(u32 state, f32* values) const override;
    bool IncrementActivity() override;
    void DecrementActivity() override;
    void NotifyParamsChanged() override {}
    // The activity of each arrived change given back (the node sums its bindings' values where it reads them).
    void ChangesArrived(u32 mask) override;
    // A change of no time taken over this class's own calls.
    u32 TakeState(u32 state, f32* targets) override;

    u32 Group() const { return m_group; }
    u8 syncKind = 0;
    CAuNodeStateBinding* nextBinding = nullptr;

private:
    struct SEntry
    {
        u32 state;
        CAuState* object;
    };
    CAuHierarchyNode* m_owner;
    u32 m_group;
    CAuArray<SEntry> m_states;
};
} // namespace NZyrEngine
