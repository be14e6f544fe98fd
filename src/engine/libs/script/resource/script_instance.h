// One running copy of a script graph. The instance holds the context that
// every module entry receives; activation starts the graph (time, seed,
// OnStart, event slots) and runs the module's activation entries; the owner
// then calls Update and CountActiveNodes every frame and forwards events and
// parameters. Module entries that the module left unset are skipped.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "resource/resource_instance.h"
#include "script/resource/script_resource.h"
#include "script/script_context.h"

namespace NZyrEngine
{
// Instance states as the module sees them.
constexpr u32 kScriptInstanceIdle = 0;
constexpr u32 kScriptInstanceStarted = 1;
constexpr u32 kScriptInstanceSignalling = 2;
constexpr u32 kScriptInstanceSignalled = 3;
constexpr u32 kScriptInstanceActive = 5;

class CScriptInstance : public CResourceInstanceT<CScriptResource>
{
public:
    // The context as a fresh instance has it; no event slots; state 0.
    CScriptInstance();
    // Frees the event slots; neither deactivates nor unloads.
    ~CScriptInstance() override;

    // Marks the instance activated, starts the graph, then OnActivateBegin, OnActivateSignal (empty symbol) and
    // OnActivateEnd, ending in state 5; 0.
    ErrCode Activate() override;
    // State 0, OnDeactivate, then clears the activated bit; 0.
    ErrCode Deactivate() override;
    // Refreshes the context's frame step and time from the frame clock and calls OnUpdate.
    void Update();
    // The records among the module's first GetNodeCount node states whose id is not -1 (0 for a count of 0 or less).
    u64 CountActiveNodes();
    // Posts an event record with the six arguments in order.
    void SendEvent(u64 event, u64 symbol1, u64 symbol2, u16 value16, u64 symbol3, u64 value64);
    // Stores the resolver that nodes use to find scene objects of the owner.
    void SetResolver(void* user, ScriptResolveFn resolve);
    // Parameter writes through the module's SetParameter (skipped when it has none), typed "REAL", "STRING",
    // "SYMBOL".
    void SetReal(u64 name, f32 value);
    void SetString(u64 name, const char* value);
    void SetSymbol(u64 name, u64 value);

    SScriptContext* GetContext() { return &m_context; }
    // The state word (kScriptInstanceIdle .. kScriptInstanceActive).
    u32 GetState() const { return m_state; }
    // Its address, through which a module may read it.
    const u32* GetStateAddress() const { return &m_state; }
    // The event slots reserved at start.
    const CArray<u64>& GetEventSlots() const { return m_eventSlots; }

private:
    // Starts the graph: asset symbol, clock times, seed, OnStart, event slots, state 1.
    void Start();
    // The bindings of the loaded resource, null when none is loaded.
    const SScriptBindings* Bindings() const;
    void SetParameter(u64 name, u64 type, const void* value);

    SScriptContext m_context;
    CArray<u64> m_eventSlots;
    u32 m_state = kScriptInstanceIdle;
    [[maybe_unused]] u32 m_reserved = 0;
};
} // namespace NZyrEngine
