#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence.h"
#include "containers/presence_type.h"

namespace NZyrEngine
{
class CAnimTrigger;

// A trigger's description as its creator keeps it: key (none: not registered), the window's start and end in
// microseconds (compared unsigned; an end of ~0 has no end), the dynamic-instance slot a light-quantizer trigger
// drives and the light-quantizer asset it plays.
struct SAnimTriggerDescription
{
    u64 unused = 0;
    CSymbol64 key;
    u64 start = 0;
    u64 end = ~u64{0};
    CSymbol64 target;
    CSymbol64 quantizer;
};

// One entry of a trigger registry: the key as a signed value, the owner value and the trigger.
struct SAnimTriggerRegistryEntry
{
    i64 key;
    u64 owner;
    CAnimTrigger* trigger;
};
// The registry a trigger's creator owns: entries sorted by signed key, equal keys newest first.
using CAnimTriggerRegistry = CArray<SAnimTriggerRegistryEntry>;

// The light playback state of a dynamic instance.
struct SLightQuantizerPlayback
{
    f32 position = 0.0f;
    f32 rate = 0.0f;
};

// Flags of a dynamic instance driven by light quantizers.
constexpr u32 kDynInstanceQuantizerRunning = 0x100;
constexpr u32 kDynInstanceQuantizerUsers = 0x200;

// The record of a dynamic instance of the graphics scene as triggers see it.
struct SDynInstanceRecord
{
    CSymbol64 symbol;
    u32 flags = 0;
    u32 countsUsers = 0;
    i32 userCount = 0;
    SLightQuantizerPlayback playback;
};

// One dynamic-instance slot of a scene: its instance and the binding of its light quantizer.
class CDynInstanceSlot
{
public:
    virtual ~CDynInstanceSlot() = default;
    // Redraws the instance's random light value, then loads and activates asset unless it is already bound.
    virtual void BindQuantizer(CSymbol64 asset) = 0;
    // Unloads the bound quantizer, forgets the asset and restores the instance's default light values.
    virtual void UnbindQuantizer() = 0;

    SDynInstanceRecord* instance = nullptr;
};

// The dynamic-instance slots a light-quantizer trigger searches.
struct SDynInstanceSlots
{
    CDynInstanceSlot** slots = nullptr;
    u64 count = 0;
};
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

// A presence that reacts to a time window of an animation: started at a time
// inside its closed window [start, end] it begins, stopped after that it ends;
// subclasses attach effects to both moments. A trigger with a key enters itself
// into its creator's registry at every start (equal keys newest first, the
// owner pointer as owner value) and takes all its entries out when destroyed.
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

    // Registers the trigger (when it has a key), records t and, inside the window, begins it as QueryFire allows.
    virtual void Start(u64 t);
    // Ends an active trigger (End with the same arguments); clears the started flag in every case.
    virtual void Stop(u64 a, u64 b, u64 c);
    // The trigger began; fired is the active answer of QueryFire. Nothing in the base.
    virtual void Begin(u32 fired);
    // The trigger ended. Nothing in the base.
    virtual void End(u64 a, u64 b, u64 c);
    // Lets a subclass veto or split active and begin (both 1 on entry) and set extra (0). Nothing in the base.
    virtual void QueryFire(u32& active, u32& begin, u64& extra);

protected:
    const SAnimTriggerDescription* Description() const
    {
        return static_cast<const SAnimTriggerDescription*>(m_description);
    }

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
    // The base trigger, then the first slot of the context (an SDynInstanceSlots) whose instance's symbol is the
    // description's target; none without a context or a match.
    explicit CLightQuantizerAnimTrigger(const CPresenceInit& init = GetInit());
    // Ends the trigger first when it is active, so its slot's quantizer and user count are given back.
    ~CLightQuantizerAnimTrigger() override;

    // The class symbol, LightQuantizerTrigger.
    virtual CSymbol64 GetTypeSymbol() const { return kTypeSymbol; }
    // The dynamic-instance slot driven by the trigger, null when none matched.
    CDynInstanceSlot* GetSlot() const { return m_slot; }

    // Marks the instance running, counts a user, binds the quantizer and plays it from 0 at 1 / window seconds.
    // Begun again before it ended (a start inside the window while active), it plays from 0 again without
    // counting a second user.
    void Begin(u32 fired) override;
    // Clears the running mark, gives the trigger's user back and unbinds the quantizer.
    void End(u64 a, u64 b, u64 c) override;

private:
    CDynInstanceSlot* m_slot = nullptr;
    // The trigger counts as one user of its slot's instance between Begin and End.
    bool m_countsUser = false;
};
} // namespace NZyrEngine
