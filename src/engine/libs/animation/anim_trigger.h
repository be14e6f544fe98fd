#pragma once

#include "base/types.h"
#include "containers/presence.h"
#include "containers/presence_type.h"

namespace NZyrEngine
{
// The type record of the triggers: their type pair, then the trigger's
// description, the registry it enters itself into and the scene context a
// light-quantizer trigger searches. The classes' own records hold nulls.
class CAnimTriggerInit : public CPresenceInit
{
public:
    CAnimTriggerInit(CSymbol64 categorySymbol, CSymbol64 classSymbol, const void* descriptionRecord = nullptr,
                     void* registryArray = nullptr, void* sceneContext = nullptr)
        : CPresenceInit(categorySymbol, classSymbol), description(descriptionRecord), registry(registryArray),
          context(sceneContext)
    {
    }

    const void* description;
    void* registry;
    void* context;
};

// Trigger flag bits.
constexpr u32 kAnimTriggerStarted = 1u << 0;
constexpr u32 kAnimTriggerBegun = 1u << 1;
constexpr u32 kAnimTriggerEnded = 1u << 2;
constexpr u32 kAnimTriggerActive = 1u << 3;
constexpr u32 kAnimTriggerFired = 1u << 4;

// A presence that reacts to a time window of an animation. This class holds
// the trigger's state and the pointers of its type record; starting, stopping
// and the registry entries are the trigger timeline's.
class CAnimTrigger : public CPresence
{
    ZYR_PRESENCE_TYPE(CAnimTrigger, CPresence, true, "AnimTrigger")

public:
    // Time 0, flags 0, no owner; description, registry and context from init when it is a CAnimTriggerInit, else
    // null.
    explicit CAnimTrigger(const CPresenceInit& init = GetInit());
    ~CAnimTrigger() override;

    // Microseconds of the last start; 0 after construction.
    u64 GetTime() const { return m_time; }
    // Flag bits (kAnimTriggerStarted ...); 0 after construction.
    u32 GetFlags() const { return m_flags; }
    // The creator's link, null until the creator sets it.
    void* GetOwner() const { return m_owner; }
    void SetOwner(void* owner) { m_owner = owner; }
    // The trigger's description record, owned by the creator; null for a trigger made from the class's own record.
    const void* GetDescription() const { return m_description; }
    // The trigger registry (a sorted array owned by the creator), or null.
    void* GetRegistry() const { return m_registry; }

protected:
    // The scene context from the type record, or null.
    void* GetContext() const { return m_context; }

    u64 m_time = 0;
    u32 m_flags = 0;
    void* m_owner = nullptr;
    const void* m_description = nullptr;
    void* m_registry = nullptr;
    void* m_context = nullptr;
};

// A trigger that plays a light-quantizer animation on a dynamic instance of
// the graphics scene for the length of its window. Without a scene context it
// drives no slot.
class CLightQuantizerAnimTrigger : public CAnimTrigger
{
    ZYR_PRESENCE_TYPE(CLightQuantizerAnimTrigger, CAnimTrigger, false, "LightQuantizerTrigger")

public:
    // The base trigger; the slot stays null (no scene context to search here).
    explicit CLightQuantizerAnimTrigger(const CPresenceInit& init = GetInit());
    ~CLightQuantizerAnimTrigger() override;

    // The class symbol, LightQuantizerTrigger.
    virtual CSymbol64 GetTypeSymbol() const { return kTypeSymbol; }
    // The dynamic-instance slot driven by the trigger, null when none matched.
    void* GetSlot() const { return m_slot; }

private:
    void* m_slot = nullptr;
};
} // namespace NZyrEngine
