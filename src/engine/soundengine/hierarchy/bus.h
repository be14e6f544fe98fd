#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/transition.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"

namespace NZyrEngine
{
// One duck a bus applies to another bus while it plays.
struct AuDuckTarget
{
    u32 busId;
    f32 volumeDb;
    u32 fadeOutMs;
    u32 fadeInMs;
    u8 curve;
    u8 property; // 0 volume, 5 bus volume
};

class CAuBus;

// States of a ducking bus.
enum AuDuckState : u8
{
    AuDuckState_Idle = 0, // or restoring its targets
    AuDuckState_Ducking = 1,
    AuDuckState_Recovering = 2, // its last instance ended; the targets are held for the recovery time
};

// The duck one source bus applies to one property of a target bus: a negative dB value that fades through the
// transition list.
struct AuDuckRecord final : IAuTransitionUser
{
    u32 sourceId = 0;
    u8 property = 0;
    CAuBus* owner = nullptr;
    CAuTransition* transition = nullptr;
    f32 valueDb = 0.0f;
    f32 targetDb = 0.0f; // where the running fade ends: a finished fade lands on it exactly
    void ReceiveValue(u64 word, f32 value, bool done) override;
};

// A bus: the mixing side of the tree. It holds child nodes and child buses (each kept by ascending id), routes into
// its own output bus, or is one of the two masters when it has none (the first parentless bus loaded is the
// primary master, the second the secondary), and may belong to the external mute. The child buses and nodes hold
// one reference on it each. Auxiliary buses are buses that receive sends.
class CAuBus : public CAuHierarchyNode
{
public:
    // A bus (or auxiliary bus) of the id entered into the bus table; null when memory runs out.
    static CAuBus* Create(u32 id, bool auxiliary = false);
    ~CAuBus() override;

    u8 Category() const override { return m_auxiliary ? AuNodeCategory_AuxBus : AuNodeCategory_Bus; }
    // A bus's parent is its output bus.
    void SetParent(CAuHierarchyNode*) override {}
    // Stores the output bus; the primary master's tree flag follows it down through the child buses.
    void SetOutputBus(CAuHierarchyNode* bus) override;
    AuResult AddChild(CAuHierarchyNode* node) override;
    void RemoveChild(CAuHierarchyNode* node) override;
    // Volume (with the ducks), pitch and filters, the external mute as a gain of 0, then the output bus's.
    void GatherParameters(AuParameterBlock& block, u32 mask, AuGainContributions& contributions, bool first,
                          AuParameterOffsets& offsets, bool includeBus) override;
    // 21 when node routes into a bus already; 23 for this bus itself; 5 when it is listed; 1.
    AuResult CanAddChild(const CAuHierarchyNode* node) const override;
    // Detaches the child of that id from the bus list (isBus) or the node list.
    void RemoveChildById(u32 id, bool isBus);
    AuResult PrepareData() override;
    void UnprepareData() override;
    // While anything plays below: with the all-objects marker set, every child node from the last to the first,
    // then every child bus.
    void ExecuteAction(const AuActionParams& params) override;
    // An action on everything: pauses (kind 1) or resumes (kind 2) every running parameter transition first, then
    // both masters carry it down.
    static void ExecuteActionOnMasters(const AuActionParams& params);
    // Every child node, then every child bus, but those in the exception list (no activity test).
    void ExecuteActionExcept(const AuActionParams& params) override;
    // Both masters carry an all-except action down.
    static void ExecuteActionExceptOnMasters(const AuActionParams& params);

    // Reads an item payload (see the bus record layout in bus.cpp). 1; 2 for a parent bus that is not loaded or
    // refuses it, an unknown state group or motion bus; 7 for a record that ends early; 52 when memory runs out.
    AuResult ReadBankRecord(const u8* record, u32 size, bool feedback);

    u32 ChildCount() const { return m_childNodes.Count() + m_childBuses.Count(); }
    u32 ChildBusCount() const { return m_childBuses.Count(); }
    CAuBus* ChildBus(u32 index) const { return m_childBuses[index]; }
    u32 ChildNodeCount() const { return m_childNodes.Count(); }
    CAuHierarchyNode* ChildNode(u32 index) const { return m_childNodes[index]; }
    u32 ChannelConfig() const { return m_channelConfig; }
    // Duck recovery time in samples; 0 when not longer than one audio frame.
    u32 RecoverySamples() const { return m_recoverySamples; }
    f32 MaxDuckVolumeDb() const { return m_maxDuckDb; }
    u32 DuckCount() const { return m_ducks.Count(); }
    const AuDuckTarget& Duck(u32 index) const { return m_ducks[index]; }
    u32 ExtraEffectId() const { return m_extraEffectId; }
    // Whether the bus belongs to the primary master's tree.
    bool InPrimaryTree() const { return (m_busFlags & kInPrimaryTree) != 0; }
    // Whether the bus is in the external-mute list, and so silent while the external mute is on.
    bool InExternalMuteList() const { return (m_busFlags & kInMuteList) != 0; }
    // Whether the external mute silences the bus now.
    bool ExternallyMuted() const { return InExternalMuteList() && ExternalMute(); }
    // Ducking, as the source bus: its first instance starts (ducks every target), its last one ended (holds them
    // for the recovery time, then restores them with their fade-in times; at once without recovery time).
    void StartDucking();
    void OnDuckSourceStopped();
    // The recovery time of a stop has passed: restores the targets unless the bus ducks again.
    void OnDuckRecoveryElapsed();
    AuDuckState DuckState() const { return static_cast<AuDuckState>(m_busFlags & kDuckStateMask); }
    // As the target: the sum of the ducks on property 0 (volume) or 5 (bus volume), not below the maximum duck
    // volume; and how many times the sum changed.
    f32 GetDuckSum(u8 property) const;
    u32 DuckChanges() const { return m_duckChanges; }
    // A duck record delivers a new value.
    void OnDuckValue(AuDuckRecord& record, f32 valueDb, bool finished);
    // Property 0 (volume) or 5 (bus volume) with its ducks, plus the output bus's while that one does not mix
    // itself (dB).
    f32 GetBusVolume(u8 property) const;
    // Whether the bus renders a mixing stage of its own.
    bool RendersOwnMix() const;

    // The two master buses (null when none).
    static CAuBus* PrimaryMaster();
    static CAuBus* SecondaryMaster();
    // Forgets both masters; the next parentless bus becomes the primary.
    static void ResetMasters();
    // Whether a bus item was read since the masters were last reset.
    static bool& MasterSeen();

    // The external mute: on, every bus of the list is silent; the init settings' callback hears each change once.
    static void SetExternalMute(bool muted);
    static bool ExternalMute();
    // Frees the external-mute list (engine shutdown).
    static void TermExternalMute();
    void AddToExternalMuteList();
    void RemoveFromExternalMuteList();

protected:
    CAuBus(u32 id, bool auxiliary) : CAuHierarchyNode(id, EAuIndexKind::Bus), m_auxiliary(auxiliary) {}
    void OnFirstPlay() override { StartDucking(); }
    void OnLastPlay() override { OnDuckSourceStopped(); }

private:
    AuResult ReadParentBus(u32 parentId);
    AuResult ReadDucks(CAuItemCursor& cursor);
    AuResult ReadBusEffects(CAuItemCursor& cursor);
    template <typename T> static u32 FindIn(const CAuArray<T*>& list, u32 id, bool* found);
    // Copies the primary tree flag to this bus and its child buses.
    void SetPrimaryTree(bool inPrimary);
    void SetDuckState(AuDuckState state) { m_busFlags = static_cast<u8>((m_busFlags & ~kDuckStateMask) | state); }
    // Carries the duck state to every target that is loaded.
    void ApplyDucking();
    AuDuckRecord* FindDuck(u32 sourceId, u8 property);
    void DuckTarget(u32 sourceId, const AuDuckTarget& duck);
    void HoldDuck(u32 sourceId);
    void SetDuckValue(AuDuckRecord& record, f32 valueDb, u32 mode, u32 curve, u32 timeMs);
    void FreeDucks();

    static constexpr u8 kDuckStateMask = 0x07;
    static constexpr u8 kDynamicsMode = 0x08;
    static constexpr u32 kMaxDucks = 100;
    static constexpr u8 kInPrimaryTree = 0x40;
    static constexpr u8 kInMuteList = 0x80;

    CAuArray<CAuHierarchyNode*> m_childNodes{1};
    CAuArray<CAuBus*> m_childBuses{1};
    CAuArray<AuDuckTarget> m_ducks{1};
    CAuArray<AuDuckRecord*> m_received[2] = {CAuArray<AuDuckRecord*>{1}, CAuArray<AuDuckRecord*>{1}};
    u32 m_duckChanges = 0;
    u32 m_recoverySamples = 0;
    u32 m_channelConfig = 0;
    f32 m_maxDuckDb = -96.3f;
    u32 m_extraEffectId = 0;
    u8 m_extraEffectShareSet = 0;
    u8 m_busFlags = 0x30;
    u8 m_ownFlags = 0; // flags A bit 0 (own positioning) and flags C bit 0 (own mix)
    bool m_auxiliary;
};
} // namespace NZyrEngine
