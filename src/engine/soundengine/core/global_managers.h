#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/playing_manager.h"
#include "engine/soundengine/core/position_repository.h"

namespace NZyrEngine
{
// The global managers that Init creates besides the object index, the registry and the transition list. Each has
// an Init that returns a result code and a Term. The later parts of the engine (banks, game syncs, playback) fill
// them in; here they keep what the core itself needs.

// Game parameters: values per scope, ramps and subscriptions.
class CAuGameParameterManager
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term() {}
    // A game parameter's value for a game object (or the global one): false when it has none.
    bool GetValue(u32 gameParameter, u64 gameObject, f32* value, bool* fromObject) const;
    // Whether the game parameter exists, and its default value.
    bool GetDefault(u32 gameParameter, f32* value) const;
};

// The six environment curves of the voice pipeline.
class CAuEnvironmentCurves
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term() {}
};

// Bank requests (banks/bank_manager.h).
class CAuBankManager;

// Modulator outputs and their subscribers.
class CAuModulatorSubscriptions
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term() {}
};

// Position paths.
class CAuPathManager
{
public:
    AuResult Init(u32 capacity)
    {
        m_capacity = capacity == 0 ? 255 : capacity;
        return kAuSuccess;
    }
    void Term() {}
    void Update(u32) {}

private:
    u32 m_capacity = 0;
};

// Switch values per game object.
class CAuSwitchManager
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term() {}
};

// The state id of the name "none", which means no state.
constexpr u32 kAuStateNone = 0x2CA33BDB;

// States of state groups.
class CAuStateManager
{
public:
    AuResult Init() { return kAuSuccess; }
    void Term() { m_states.Term(); }
    // Sets a group's state ("none" is stored as 0); 1, or 52.
    AuResult SetState(u32 group, u32 state);
    // A group's state, 0 for an unknown group.
    u32 GetState(u32 group) const;

private:
    struct SState
    {
        u32 group;
        u32 state;
    };
    CAuArray<SState> m_states{4};
};

extern CAuGameParameterManager* g_auGameParameterManager;
extern CAuEnvironmentCurves* g_auEnvironmentCurves;
extern CAuBankManager* g_auBankManager;
extern CAuModulatorSubscriptions* g_auModulatorSubscriptions;
extern CAuPathManager* g_auPathManager;
extern CAuSwitchManager* g_auSwitchManager;
extern CAuStateManager* g_auStateManager;
} // namespace NZyrEngine
