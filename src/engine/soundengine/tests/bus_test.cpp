#include "bank_fixture.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/bus.h"
#include "engine/soundengine/hierarchy/sound_node.h"

#include <gtest/gtest.h>

#include <deque>

namespace NZyrEngine
{
namespace
{
constexpr u32 kBusTone = 0x7777;
u32 g_muteCalls = 0;
u8 g_lastMute = 0xFF;

class Buses : public AuBankFixture
{
protected:
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings& platform) override
    {
        AuBankFixture::Configure(settings, platform);
        g_muteCalls = 0;
        g_lastMute = 0xFF;
        settings.externalMuteCallback = [](u8 muted, void* user) {
            ++g_muteCalls;
            g_lastMute = muted;
            EXPECT_EQ(user, &g_muteCalls);
        };
        settings.externalMuteUser = &g_muteCalls;
    }
    BW::CAlignedBank& Bank(u32 bankId, const std::vector<BW::SItem>& items)
    {
        m_banks.push_back(BW::CBankBuilder()
                              .Header(bankId, BW::kBankVersion, 0)
                              .Media({{kBusTone, BW::ToneWave(440.0f, 20)}})
                              .Hierarchy(items)
                              .Aligned());
        return m_banks.back();
    }
    static BW::SItem Bus(const BW::SBus& bus, bool auxiliary = false)
    {
        return {auxiliary ? BW::kItemAuxBus : BW::kItemBus, BW::BusPayload(bus)};
    }
    static CAuBus* FindBus(u32 id)
    {
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(id, true);
        if (found)
            found->Release();
        return static_cast<CAuBus*>(found);
    }
    static u32 Count(EAuIndexKind kind) { return g_auObjectIndex->Table(kind).Count(); }
    std::deque<BW::CAlignedBank> m_banks;
};

TEST_F(Buses, ParentlessBusesBecomeThePrimaryThenTheSecondaryMaster)
{
    BW::CAlignedBank& bank = Bank(1, {Bus({.id = 10}), Bus({.id = 11}), Bus({.id = 12}), Bus({.id = 20, .parent = 10}),
                                      Bus({.id = 21, .parent = 11}), Bus({.id = 30}, true)});
    ASSERT_EQ(Load(bank), kAuSuccess);
    EXPECT_EQ(CAuBus::PrimaryMaster(), FindBus(10));
    EXPECT_EQ(CAuBus::SecondaryMaster(), FindBus(11));
    EXPECT_TRUE(FindBus(10)->InPrimaryTree());
    EXPECT_FALSE(FindBus(11)->InPrimaryTree());
    EXPECT_TRUE(FindBus(20)->InPrimaryTree()) << "a child takes the tree of its output bus";
    EXPECT_FALSE(FindBus(21)->InPrimaryTree());
    EXPECT_EQ(FindBus(10)->ChildBusCount(), 1u);
    EXPECT_EQ(FindBus(20)->OutputBus(), FindBus(10));
    EXPECT_EQ(FindBus(30)->Category(), AuNodeCategory_AuxBus);
    EXPECT_TRUE(FindBus(30)->RendersOwnMix());
    EXPECT_FALSE(FindBus(20)->RendersOwnMix());
    EXPECT_TRUE(FindBus(10)->RendersOwnMix()) << "a bus without output bus mixes itself";
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
    EXPECT_EQ(Count(EAuIndexKind::Bus), 0u);
    EXPECT_EQ(CAuBus::PrimaryMaster(), nullptr);
    EXPECT_EQ(CAuBus::SecondaryMaster(), nullptr);
    // The next bank's first parentless bus is the primary again.
    BW::CAlignedBank& next = Bank(2, {Bus({.id = 12})});
    ASSERT_EQ(Load(next), kAuSuccess);
    EXPECT_EQ(CAuBus::PrimaryMaster(), FindBus(12));
    EXPECT_EQ(Unload(2, next.Data()), kAuSuccess);
}

TEST_F(Buses, ARecordNamingAnUnloadedParentFails)
{
    BW::CAlignedBank& bank = Bank(3, {Bus({.id = 10}), Bus({.id = 20, .parent = 99})});
    EXPECT_EQ(Load(bank), kAuFail);
    EXPECT_EQ(Count(EAuIndexKind::Bus), 0u);
    EXPECT_EQ(Manager().BankCount(), 0u);
}

TEST_F(Buses, ChannelConfigurationsAndRecoveryTimes)
{
    struct SCase
    {
        u32 config;
        u32 recoveryMs;
        u32 storedConfig;
        u32 recoverySamples;
    };
    const SCase cases[] = {
        // Type 1: the mask loses bits outside 0x3FF3F and the count is recounted.
        {(0xFFFFFu << 12) | 0x100 | 2, 0, (0x3FF3Fu << 12) | 0x100 | 16, 0},
        {(0x3u << 12) | 0x100 | 7, 21, (0x3u << 12) | 0x100 | 2, 0},        // 1,008 samples: within one frame
        {(0xFFFFFu << 12) | 0x200 | 2, 22, (0xFFFFFu << 12) | 0x200 | 2, 1056}, // other types are kept
        {0, 1000, 0, 48000},
    };
    u32 id = 40;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.config);
        ++id;
        BW::CAlignedBank& bank = Bank(id, {Bus({.id = id, .channelConfig = c.config, .recoveryMs = c.recoveryMs})});
        ASSERT_EQ(Load(bank), kAuSuccess);
        EXPECT_EQ(FindBus(id)->ChannelConfig(), c.storedConfig);
        EXPECT_EQ(FindBus(id)->RecoverySamples(), c.recoverySamples);
        EXPECT_EQ(Unload(id, bank.Data()), kAuSuccess);
    }
}

TEST_F(Buses, NodesRouteIntoLoadedBuses)
{
    BW::CAlignedBank& bank =
        Bank(5, {Bus({.id = 10, .ducks = {{11, -6.0f, 100, 200, 4, 0}}}),
                 {BW::kItemSound, BW::SoundPayload({.id = 52, .sourceId = kBusTone, .outputBus = 10})},
                 {BW::kItemSound, BW::SoundPayload({.id = 51, .sourceId = kBusTone, .outputBus = 10})}});
    ASSERT_EQ(Load(bank), kAuSuccess);
    CAuBus* bus = FindBus(10);
    ASSERT_EQ(bus->ChildNodeCount(), 2u);
    EXPECT_EQ(bus->ChildNode(0)->Id(), 51u);
    ASSERT_EQ(bus->DuckCount(), 1u);
    EXPECT_EQ(bus->Duck(0).volumeDb, -6.0f);
    EXPECT_EQ(bus->Duck(0).fadeInMs, 200u);
    // A child node is removed by its id only with the is-bus byte clear.
    bus->RemoveChildById(51, true);
    EXPECT_EQ(bus->ChildNodeCount(), 2u);
    CAuHierarchyNode* sound = bus->ChildNode(0);
    bus->RemoveChildById(51, false);
    EXPECT_EQ(bus->ChildNodeCount(), 1u);
    EXPECT_EQ(sound->OutputBus(), nullptr);
    EXPECT_EQ(Unload(5, bank.Data()), kAuSuccess);
    EXPECT_EQ(Count(EAuIndexKind::Bus), 0u);
    EXPECT_EQ(Count(EAuIndexKind::Node), 0u);
}

TEST_F(Buses, TheExternalMuteCallsBackOncePerChange)
{
    BW::CAlignedBank& first = Bank(6, {Bus({.id = 10}), Bus({.id = 11, .parent = 10, .flagsB = 8})});
    ASSERT_EQ(Load(first), kAuSuccess);
    EXPECT_TRUE(FindBus(11)->InExternalMuteList());
    EXPECT_FALSE(FindBus(10)->InExternalMuteList());
    CAuBus::SetExternalMute(true);
    CAuBus::SetExternalMute(true);
    EXPECT_EQ(g_muteCalls, 1u);
    EXPECT_EQ(g_lastMute, 1);
    EXPECT_TRUE(FindBus(11)->ExternallyMuted());
    EXPECT_FALSE(FindBus(10)->ExternallyMuted());
    // A bus loaded while the mute is on starts muted.
    BW::CAlignedBank& second = Bank(7, {Bus({.id = 12, .parent = 10, .flagsB = 8})});
    ASSERT_EQ(Load(second), kAuSuccess);
    EXPECT_TRUE(FindBus(12)->ExternallyMuted());
    CAuBus::SetExternalMute(false);
    EXPECT_EQ(g_muteCalls, 2u);
    EXPECT_EQ(g_lastMute, 0);
    EXPECT_FALSE(FindBus(12)->ExternallyMuted());
    EXPECT_EQ(Unload(7, second.Data()), kAuSuccess);
    EXPECT_EQ(Unload(6, first.Data()), kAuSuccess);
}
} // namespace
} // namespace NZyrEngine
