/*
 * Loads small banks of bus, sound and duck records into the engine and checks the bus graph they
 * leave: master slots, parent links, child lists, external mute and ducking. Each test builds its
 * records, loads them, looks buses up by id, and unloads again so the index counts can be compared
 * with zero. The ducking tests then drive source buses by hand with start and stop calls and
 * render frames to let fades and recovery advance, while reading the summed duck on the target.
 * Mute calls are counted in globals, because the callback is a plain function without captured
 * state.
 */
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
// 0xFF is neither of the two values the tests expect, so a callback that has not run cannot pass
// for a mute (1) or an unmute (0).
u8 g_lastMute = 0xFF;

class Buses : public AuBankFixture
{
protected:
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings& platform) override
    {
        // The base goes first, so the mute callback is set on top of the settings it prepares.
        AuBankFixture::Configure(settings, platform);
        g_muteCalls = 0;
        g_lastMute = 0xFF;
        settings.externalMuteCallback = [](u8 muted, void* user)
        {
            ++g_muteCalls;
            g_lastMute = muted;
            EXPECT_EQ(user, &g_muteCalls);
        };
        // The address of the counter serves as the user pointer, which lets the callback check
        // that the engine hands back exactly what was registered.
        settings.externalMuteUser = &g_muteCalls;
    }
    BW::CAlignedBank& Bank(u32 bankId, const std::vector<BW::SItem>& items)
    {
        // Tests keep references to earlier banks while adding new ones. A deque leaves its
        // elements in place on push_back, where a growing vector would move them and leave those
        // references dangling.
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
    // The result is borrowed: the reference the lookup added is given back before returning, so
    // the pointer is good only while the loaded bank keeps the bus alive. An id that is not in the
    // index gives null.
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
    // Record order decides the masters. Bus 10 takes the primary slot and 11 the secondary; 12 has
    // no parent either, but both slots are taken by then and stay as they are.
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
    // Bus 12 was neither master in the first bank. Here it becomes primary, so the role comes from
    // the slots being free at load time and not from the id.
    ASSERT_EQ(Load(next), kAuSuccess);
    EXPECT_EQ(CAuBus::PrimaryMaster(), FindBus(12));
    EXPECT_EQ(Unload(2, next.Data()), kAuSuccess);
}

TEST_F(Buses, ARecordNamingAnUnloadedParentFails)
{
    // Bus 10 is valid and comes before the failing record, yet no bus and no bank may remain: a
    // failed load takes back what it had already added, so there is nothing to unload.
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
    // A configuration holds a channel count in the low 8 bits, a type in the next 4 and a mask
    // from bit 12. For type 1, mask 0xFFFFF has 20 bits and loses 4 of them, so the stored count
    // is 16 whatever the record said. Recovery time becomes samples at 48 per ms: 22 ms gives
    // 1,056, which is kept, while 21 ms gives 1,008, less than a frame of 1,024, and is stored as
    // 0.
    const SCase cases[] = {
        // Type 1: the mask loses bits outside 0x3FF3F and the count is recounted.
        {(0xFFFFFu << 12) | 0x100 | 2, 0, (0x3FF3Fu << 12) | 0x100 | 16, 0},
        {(0x3u << 12) | 0x100 | 7, 21, (0x3u << 12) | 0x100 | 2, 0},            // 1,008 samples: within one frame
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
    // The duck names bus 11, which this bank does not contain. Unlike an unknown parent, an
    // unknown duck target does not fail the load, and the entry is still stored.
    BW::CAlignedBank& bank =
        Bank(5, {Bus({.id = 10, .ducks = {{11, -6.0f, 100, 200, 4, 0}}}),
                 {BW::kItemSound, BW::SoundPayload({.id = 52, .sourceId = kBusTone, .outputBus = 10})},
                 {BW::kItemSound, BW::SoundPayload({.id = 51, .sourceId = kBusTone, .outputBus = 10})}});
    ASSERT_EQ(Load(bank), kAuSuccess);
    CAuBus* bus = FindBus(10);
    ASSERT_EQ(bus->ChildNodeCount(), 2u);
    // Sound 52 is loaded before 51, yet 51 is child 0, so a child's index does not follow load
    // order.
    EXPECT_EQ(bus->ChildNode(0)->Id(), 51u);
    ASSERT_EQ(bus->DuckCount(), 1u);
    EXPECT_EQ(bus->Duck(0).volumeDb, -6.0f);
    EXPECT_EQ(bus->Duck(0).fadeInMs, 200u);
    // A child node is removed by its id only with the is-bus byte clear.
    bus->RemoveChildById(51, true);
    EXPECT_EQ(bus->ChildNodeCount(), 2u);
    // Taken before the removal, since the bus no longer leads to the sound afterwards. Removing
    // the child must clear the link on both sides, which is why the sound's output bus is checked
    // as well.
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
    // Bit 8 of flagsB puts a bus in the external mute list. Bus 10 lacks it and stays unmuted
    // throughout, although it is the parent of a muted bus.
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
    // The count goes from 1 to 2 only through the unmute; loading bus 12 in the muted state made
    // no call of its own.
    EXPECT_EQ(g_muteCalls, 2u);
    EXPECT_EQ(g_lastMute, 0);
    EXPECT_FALSE(FindBus(12)->ExternallyMuted());
    // Bank 7 goes first because its bus 12 outputs to bus 10, which belongs to bank 6.
    EXPECT_EQ(Unload(7, second.Data()), kAuSuccess);
    EXPECT_EQ(Unload(6, first.Data()), kAuSuccess);
}
class Ducking : public Buses
{
protected:
    // Target 10 (maximum duck volume maxDb), sources 20 (-6 dB) and 21 (-10 dB) with fade-outs, fade-ins and
    // recovery times in ms.
    void LoadTree(f32 maxDb, u32 fadeOutMs, u32 fadeInMs, u32 recoveryMs)
    {
        m_bank = &Bank(
            9,
            {Bus({.id = 10, .maxDuckDb = maxDb}),
             Bus({.id = 20, .parent = 10, .recoveryMs = recoveryMs, .ducks = {{10, -6.0f, fadeOutMs, fadeInMs, 4, 0}}}),
             Bus({.id = 21,
                  .parent = 10,
                  .recoveryMs = recoveryMs,
                  .ducks = {{10, -10.0f, fadeOutMs, fadeInMs, 4, 0}, {99, -3.0f, 0, 0, 4, 5}}})});
        ASSERT_EQ(Load(*m_bank), kAuSuccess);
        m_target = FindBus(10);
    }
    void TearDown() override
    {
        // A null bank means the test has already unloaded it. Otherwise it goes before the base
        // fixture is torn down.
        if (m_bank)
        {
            EXPECT_EQ(Unload(9, m_bank->Data()), kAuSuccess);
        }
        Buses::TearDown();
    }
    BW::CAlignedBank* m_bank = nullptr;
    CAuBus* m_target = nullptr;
};

TEST_F(Ducking, DucksOfSeveralSourcesAddUpToTheMaximum)
{
    struct SCase
    {
        f32 maxDb;
        f32 both;
    };
    // The two sources give -6 + -10 = -16 dB. A maximum of -96.3 leaves that sum alone, while a
    // maximum of -12 stops it at -12.
    for (const SCase c : {SCase{-96.3f, -16.0f}, SCase{-12.0f, -12.0f}})
    {
        SCOPED_TRACE(c.maxDb);
        LoadTree(c.maxDb, 0, 0, 0);
        FindBus(20)->StartDucking();
        EXPECT_FLOAT_EQ(m_target->GetDuckSum(0), -6.0f);
        EXPECT_EQ(m_target->DuckChanges(), 1u) << "a fade-out of 0 changes the volume at once, announced once";
        FindBus(21)->StartDucking();
        EXPECT_FLOAT_EQ(m_target->GetDuckSum(0), c.both);
        EXPECT_FLOAT_EQ(m_target->GetDuckSum(5), 0.0f) << "the bus volume is not ducked";
        // Recovery and fade-in are both 0, so the target is back at 0 dB without a frame being
        // rendered.
        FindBus(20)->OnDuckSourceStopped();
        FindBus(21)->OnDuckSourceStopped();
        EXPECT_FLOAT_EQ(m_target->GetDuckSum(0), 0.0f);
        EXPECT_EQ(Unload(9, m_bank->Data()), kAuSuccess);
        // The next round loads bank 9 again, and clearing the pointer keeps TearDown from
        // unloading the last one twice.
        m_bank = nullptr;
    }
}

TEST_F(Ducking, WithoutRecoveryTheFadeInStartsWhenTheSourceStops)
{
    LoadTree(-96.3f, 0, 100, 0);
    CAuBus* source = FindBus(20);
    source->StartDucking();
    EXPECT_FLOAT_EQ(m_target->GetDuckSum(0), -6.0f);
    source->OnDuckSourceStopped();
    EXPECT_EQ(source->DuckState(), AuDuckState_Idle);
    // One frame covers 1,024 of the fade's 4,800 samples, so the duck must lie strictly between
    // its full depth and zero.
    Render(1);
    const f32 fading = m_target->GetDuckSum(0);
    EXPECT_GT(fading, -6.0f) << "the fade-in runs from the first frame";
    EXPECT_LT(fading, 0.0f);
    Render(6); // 100 ms is five frames of 1,024 samples
    EXPECT_FLOAT_EQ(m_target->GetDuckSum(0), 0.0f);
}

TEST_F(Ducking, ARestartDuringRecoveryDucksAgainAndTheLateRecoveryDoesNothing)
{
    LoadTree(-96.3f, 0, 0, 100); // 4,800 samples: the recovery action runs in the fifth frame
    CAuBus* source = FindBus(20);
    source->StartDucking();
    source->OnDuckSourceStopped();
    EXPECT_EQ(source->DuckState(), AuDuckState_Recovering);
    Render(2);
    EXPECT_FLOAT_EQ(m_target->GetDuckSum(0), -6.0f) << "held for the recovery time";
    source->StartDucking();
    EXPECT_EQ(source->DuckState(), AuDuckState_Ducking);
    // With the two frames before the restart this makes eight since the stop, well past the fifth,
    // in which the first stop's recovery comes due. It must find the source ducking again and
    // leave it alone.
    Render(6);
    EXPECT_EQ(source->DuckState(), AuDuckState_Ducking);
    EXPECT_FLOAT_EQ(m_target->GetDuckSum(0), -6.0f) << "ducked once, not twice";
    // Stopped again, the recovery runs its course and restores the target.
    source->OnDuckSourceStopped();
    // The recovery time counts anew from this second stop, so six frames are enough again, and a
    // fade-in of 0 restores the target at once.
    Render(6);
    EXPECT_EQ(source->DuckState(), AuDuckState_Idle);
    EXPECT_FLOAT_EQ(m_target->GetDuckSum(0), 0.0f);
}
// A source that stops while its fade-out runs holds the fade where it is; playing again before the next frame turns
// the same fade back towards its duck volume, which it reaches and does not pass.
TEST_F(Ducking, ARestartWhileTheFadeIsHeldEndsAtTheDuckVolume)
{
    LoadTree(-96.3f, 100, 100, 100);
    CAuBus* source = FindBus(20);
    source->StartDucking();
    // Two frames are 2,048 of the 4,800 samples of the fade-out, so the stop below lands in the
    // middle of it.
    Render(2);
    const f32 held = m_target->GetDuckSum(0);
    ASSERT_LT(held, 0.0f);
    ASSERT_GT(held, -6.0f);
    source->OnDuckSourceStopped();
    source->StartDucking();
    for (u32 frame = 0; frame < 10; ++frame)
    {
        Render(1);
        // Checked after every frame, because a fade that overshoots and comes back would go unseen
        // at the end. Ten frames are over twice the fade's length; the small margin allows for
        // float rounding.
        EXPECT_GE(m_target->GetDuckSum(0), -6.0f - 1e-3f) << "frame " << frame;
    }
    EXPECT_FLOAT_EQ(m_target->GetDuckSum(0), -6.0f);
}
} // namespace
} // namespace NZyrEngine
