#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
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
    // 21 when node routes into a bus already; 23 for this bus itself; 5 when it is listed; 1.
    AuResult CanAddChild(const CAuHierarchyNode* node) const override;
    // Detaches the child of that id from the bus list (isBus) or the node list.
    void RemoveChildById(u32 id, bool isBus);
    AuResult PrepareData() override;
    void UnprepareData() override;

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

private:
    CAuBus(u32 id, bool auxiliary) : CAuHierarchyNode(id, EAuIndexKind::Bus), m_auxiliary(auxiliary) {}
    AuResult ReadParentBus(u32 parentId);
    AuResult ReadDucks(CAuItemCursor& cursor);
    AuResult ReadBusEffects(CAuItemCursor& cursor);
    template <typename T> static u32 FindIn(const CAuArray<T*>& list, u32 id, bool* found);
    // Copies the primary tree flag to this bus and its child buses.
    void SetPrimaryTree(bool inPrimary);

    static constexpr u8 kDynamicsMode = 0x08;
    static constexpr u8 kInPrimaryTree = 0x40;
    static constexpr u8 kInMuteList = 0x80;

    CAuArray<CAuHierarchyNode*> m_childNodes{1};
    CAuArray<CAuBus*> m_childBuses{1};
    CAuArray<AuDuckTarget> m_ducks{1};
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
