/*
 * Loads small hierarchies and checks the values that a playing instance gathers from its node, the
 * node's parents and the buses it is routed to. The first tests call GatherParameters on a node
 * directly; later ones use CAuInstanceParameters, which turns the gathered block into a volume, a
 * gain and a list of sends, or a whole instance on a null voice. Volumes are in decibels and add
 * up along the chains, while the entries in the contribution list are factors that multiply.
 * Contributions and random offsets live in the fixture, so they carry over from one gathering pass
 * to the next within a test.
 */
#include "bank_fixture.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/bus.h"
#include "engine/soundengine/hierarchy/instance_parameters.h"
#include "engine/soundengine/hierarchy/parent_node.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/testing/null_voices.h"

#include <gtest/gtest.h>

#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr u32 kGatherTone = 0x7777;

class ParameterGathering : public AuBankFixture
{
protected:
    // Call this once per test, before any Node lookup: there is a single m_bank and its bank id is
    // fixed at 1.
    void LoadItems(const std::vector<BW::SItem>& items)
    {
        m_bank = BW::CBankBuilder()
                     .Header(1, BW::kBankVersion, 0)
                     .Media({{kGatherTone, BW::ToneWave(440.0f, 20)}})
                     .Hierarchy(items)
                     .Aligned();
        ASSERT_EQ(Load(m_bank), kAuSuccess);
        // A failed load returns at the assertion above and leaves the flag false, so TearDown
        // skips the unload.
        m_loaded = true;
    }
    void TearDown() override
    {
        if (m_loaded)
        {
            EXPECT_EQ(Unload(1, m_bank.Data()), kAuSuccess);
        }
        AuBankFixture::TearDown();
    }
    // Bus ids are looked up separately from other nodes, so the flag has to match the item. The
    // pointer is borrowed and stays usable only while the bank is loaded.
    static CAuHierarchyNode* Node(u32 id, bool bus = false)
    {
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(id, bus);
        if (found)
            found->Release();
        return static_cast<CAuHierarchyNode*>(found);
    }
    // Property values are stored as raw 32-bit words, so this passes on the float's bit pattern
    // and converts nothing. It serves pitch, priority and send levels as well as volumes.
    static u32 Db(f32 value) { return BW::FloatBits(value); }
    // One pass from node with every group and the bus chain.
    AuParameterBlock Gather(CAuHierarchyNode* node, bool first = true)
    {
        // The block starts afresh in each pass, while m_contributions and m_offsets keep what
        // earlier passes left in them.
        AuParameterBlock block;
        node->GatherParameters(block, kAuGatherAll, m_contributions, first, m_offsets, true);
        return block;
    }
    BW::CAlignedBank m_bank;
    bool m_loaded = false;
    AuGainContributions m_contributions;
    AuParameterOffsets m_offsets;
};

TEST_F(ParameterGathering, VolumesAddUpTheNodeAndBusChains)
{
    // The bus volume (property 5) of a master belongs to its own mixing stage, not to the instance.
    LoadItems({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {{0, Db(-6.0f)}, {5, Db(-20.0f)}}})},
               {BW::kItemSound, BW::SoundPayload({.id = 51,
                                                  .sourceId = kGatherTone,
                                                  .outputBus = 10,
                                                  .properties = {{0, Db(-6.0f)}, {2, Db(1200.0f)}}})}});
    const AuParameterBlock block = Gather(Node(51));
    // The sound's -6 and the bus's -6. Had the bus volume been taken in as well, this would be
    // -32.
    EXPECT_FLOAT_EQ(block.volume, -12.0f);
    EXPECT_FLOAT_EQ(block.pitch, 1200.0f);
    // Nothing ducks or mutes here, so no factor is entered.
    EXPECT_EQ(m_contributions.count, 0u);
}

TEST_F(ParameterGathering, OnlyTheLowestRoutedNodeAddsItsOutputBusValuesAndChain)
{
    // Both the mixer and the sound name an output bus. The -30 dB on the mixer's bus 11 would make
    // a visit to the wrong chain easy to see.
    BW::SActorMixer mixer{.id = 60, .children = {51}};
    mixer.node.outputBus = 11;
    mixer.node.properties = {{0, Db(-1.0f)}, {23, Db(-5.0f)}, {24, Db(7.0f)}};
    LoadItems({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {{0, Db(-2.0f)}}})},
               {BW::kItemBus, BW::BusPayload({.id = 11, .parent = 10, .properties = {{0, Db(-30.0f)}}})},
               {BW::kItemBus, BW::BusPayload({.id = 12, .parent = 10, .properties = {{0, Db(-4.0f)}}})},
               {BW::kItemSound, BW::SoundPayload({.id = 51,
                                                  .sourceId = kGatherTone,
                                                  .outputBus = 12,
                                                  .properties = {{0, Db(-3.0f)}, {23, Db(-8.0f)}, {25, Db(2.0f)}}})},
               {BW::kItemActorMixer, BW::ActorMixerPayload(mixer)}});
    const AuParameterBlock block = Gather(Node(51));
    // Sound -3, mixer -1, bus 12 -4, master -2; bus 11 (the mixer's) is never visited.
    EXPECT_FLOAT_EQ(block.volume, -10.0f);
    // These come from the sound alone. Adding the mixer's values would give -13 for the bus volume
    // and 7 in place of the 0 below.
    EXPECT_FLOAT_EQ(block.outputBusVolume, -8.0f);
    EXPECT_FLOAT_EQ(block.outputBusFilter62, 2.0f);
    EXPECT_FLOAT_EQ(block.outputBusFilter61, 0.0f);
}

TEST_F(ParameterGathering, RangedOffsetsAreDrawnOnTheFirstPassOnly)
{
    // The volume range has equal ends, so its draw is known to be -2, while the pitch may fall
    // anywhere within 100 either way.
    LoadItems({{BW::kItemSound,
                BW::SoundPayload({.id = 51,
                                  .sourceId = kGatherTone,
                                  .rangedProperties = {{0, Db(-2.0f), Db(-2.0f)}, {2, Db(-100.0f), Db(100.0f)}}})}});
    Gather(Node(51), true);
    EXPECT_FLOAT_EQ(m_offsets.volume, -2.0f);
    EXPECT_GE(m_offsets.pitch, -100.0f);
    EXPECT_LE(m_offsets.pitch, 100.0f);
    const AuParameterOffsets drawn = m_offsets;
    // With the flag false the earlier draw must be kept bit for bit, hence the exact comparison. A
    // new draw in each pass would make volume and pitch jump while the sound plays.
    Gather(Node(51), false);
    EXPECT_EQ(m_offsets.volume, drawn.volume);
    EXPECT_EQ(m_offsets.pitch, drawn.pitch);
}

TEST_F(ParameterGathering, PriorityComesFromTheNearestNodeThatSetsItAndNaNIsFifty)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // Sound 51 sets no priority, so the walk goes on to the mixer for both values. Sound 52 sets
    // its own and never gets that far.
    BW::SActorMixer mixer{.id = 60, .children = {51, 52}};
    mixer.node.properties = {{6, Db(nan)}, {7, Db(-30.0f)}};
    mixer.node.priorityFlags = 2; // uses its offset at maximum distance
    LoadItems(
        {{BW::kItemSound, BW::SoundPayload({.id = 51, .sourceId = kGatherTone})},
         {BW::kItemSound,
          BW::SoundPayload({.id = 52, .sourceId = kGatherTone, .priorityFlags = 1, .properties = {{6, Db(80.0f)}}})},
         {BW::kItemActorMixer, BW::ActorMixerPayload(mixer)}});
    f32 base = 0;
    f32 offset = 0;
    Node(51)->GetPriority(&base, &offset);
    EXPECT_EQ(base, 50.0f) << "the mixer's NaN priority falls back to 50";
    EXPECT_EQ(offset, -30.0f);
    Node(52)->GetPriority(&base, &offset);
    EXPECT_EQ(base, 80.0f) << "a node that sets its own priority stops the walk";
    // The variable still held -30 from the first call, so GetPriority writes the offset even when
    // the node has none to apply.
    EXPECT_EQ(offset, 0.0f);
}

TEST_F(ParameterGathering, DucksAndTheExternalMuteReachTheInstances)
{
    LoadItems({{BW::kItemBus, BW::BusPayload({.id = 10})},
               {BW::kItemBus, BW::BusPayload({.id = 11, .parent = 10, .flagsB = 8})},
               {BW::kItemBus, BW::BusPayload({.id = 12, .parent = 10, .ducks = {{11, -6.0f, 0, 0, 4, 0}}})},
               {BW::kItemSound, BW::SoundPayload({.id = 51, .sourceId = kGatherTone, .outputBus = 11})}});
    // Bus 12 ducks bus 11, so the sound gets quieter although it does not play through bus 12.
    // Ducking is started directly here, without a play to cause it.
    static_cast<CAuBus*>(Node(12, true))->StartDucking();
    EXPECT_FLOAT_EQ(Gather(Node(51)).volume, -6.0f);
    // The duck arrives in decibels in the block's volume, so the product of factors stays 1. The
    // mute below works the other way and arrives as a factor of 0.
    EXPECT_EQ(m_contributions.Product(), 1.0f);
    CAuBus::SetExternalMute(true);
    Gather(Node(51));
    EXPECT_EQ(m_contributions.Product(), 0.0f);
    // The mute is static and shared by all buses, so leaving it on would carry over into later
    // tests.
    CAuBus::SetExternalMute(false);
    // Takes back the StartDucking above before the buses are unloaded.
    static_cast<CAuBus*>(Node(12, true))->OnDuckSourceStopped();
}
TEST(GainContributions, OneIsNoFactorUnlessExclusiveOfKindZero)
{
    // Owners are told apart by address alone, so any two variables will do.
    int owner = 0;
    int other = 0;
    AuGainContributions list;
    list.Set(&owner, 0, 0.5f);
    list.Set(&other, 1, 0.5f);
    EXPECT_EQ(list.Product(), 0.25f);
    // Setting the same owner and kind again changes the existing entry and adds no second one.
    // What remains is the other owner's kind-1 factor of 0.5.
    list.Set(&owner, 0, 1.0f);
    EXPECT_EQ(list.count, 1u) << "a factor of exactly 1 removes its entry";
    list.Set(&other, 0, 1.0f, true);
    EXPECT_EQ(list.count, 1u) << "an exclusive kind-0 factor stays even at 1 and removes the kind-1 entry";
    EXPECT_EQ(list.entries[0].kind, 0u);
    EXPECT_EQ(list.Product(), 1.0f);
    // If this factor were accepted, the product would drop to 0.1.
    list.Set(&other, 1, 0.1f, true);
    EXPECT_EQ(list.Product(), 1.0f) << "an exclusive kind-1 factor is ignored beside a kind-0 entry";
    // The last argument marks the entry as persistent. The kind-0 entry was set without it, so
    // DropTransient removes that one although it is exclusive.
    list.Set(&owner, 1, 0.5f, false, true);
    list.DropTransient();
    EXPECT_EQ(list.count, 1u) << "only the persistent entry is left";
    EXPECT_EQ(list.entries[0].owner, &owner);
}

TEST_F(ParameterGathering, AnInstanceOnAMasterAtMinusSixPlaysAtMinusTwelve)
{
    LoadItems({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {{0, Db(-6.0f)}, {5, Db(-6.0f)}}})},
               {BW::kItemBus, BW::BusPayload({.id = 11, .parent = 10, .properties = {{5, Db(-4.0f)}}})},
               {BW::kItemSound,
                BW::SoundPayload({.id = 51, .sourceId = kGatherTone, .outputBus = 10, .properties = {{0, Db(-6.0f)}}})},
               {BW::kItemSound, BW::SoundPayload({.id = 52, .sourceId = kGatherTone, .outputBus = 11})}});
    CAuInstanceParameters parameters;
    parameters.Compute(Node(51));
    EXPECT_FLOAT_EQ(parameters.Volume(), -12.0f);
    EXPECT_EQ(parameters.Gain(), 1.0f);
    // The exact value of 10^(-12/20) is 0.251189, which lies outside this tolerance. The expected
    // number is what the engine's own AuDbToLin gives, so a more exact conversion would fail here.
    EXPECT_NEAR(AuDbToLin(parameters.Volume()), 0.250912f, 1e-5f);
    EXPECT_EQ(parameters.Block().outputBusVolume, 0.0f) << "the master mixes its bus volume itself";
    // Bus 11 does not mix itself: the instances below it add its bus volume.
    CAuInstanceParameters routed;
    routed.Compute(Node(52));
    // Only bus 11's -4 is added. The walk also passes the master, but its -6 stays out, or the sum
    // would be -10.
    EXPECT_FLOAT_EQ(routed.Block().outputBusVolume, -4.0f);
    routed.SetPauseFactor(0.0f);
    // The pause factor reaches Gain only through this call. A gain of 0 then puts the instance
    // below the threshold whatever its volume in decibels.
    routed.UpdateGain();
    EXPECT_EQ(routed.Gain(), 0.0f);
    EXPECT_TRUE(routed.IsBelowThreshold());
}

TEST_F(ParameterGathering, ANullVoiceLogsTheVolumeItsInstanceGathers)
{
    LoadItems({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {{0, Db(-6.0f)}, {5, Db(-6.0f)}}})},
               {BW::kItemSound,
                BW::SoundPayload({.id = 51, .sourceId = kGatherTone, .outputBus = 10, .properties = {{0, Db(-6.0f)}}})}});
    CAuNullVoices voices;
    CAuTransitionList fades;
    ASSERT_EQ(fades.Init(4), kAuSuccess);
    CAuSoundInstance instance(Node(51), 0, 9, 50.0f, &voices, &fades);
    // Started paused, the voice logs without reporting a duration to the engine's event queue.
    ASSERT_EQ(instance.Play({0, 4}, true, false), kAuSuccess);
    voices.RenderFrame(1, 1024);
    ASSERT_EQ(voices.Log().size(), 1u);
    // The node and bus volumes are logged in decibels and are not folded into the gain, which
    // stays at 1.
    EXPECT_FLOAT_EQ(voices.Log()[0].volumeDb, -12.0f);
    EXPECT_EQ(voices.Log()[0].gain, 1.0f);
    EXPECT_EQ(voices.Log()[0].node, Node(51));
    // The voice refers to an instance on this stack frame, so it has to let go of it before the
    // instance is destroyed.
    voices.DropInstance(&instance);
    fades.Term();
}

TEST_F(ParameterGathering, TheVolumeThresholdSitsBetweenMinus96Point3AndMinus96Point5)
{
    LoadItems(
        {{BW::kItemSound, BW::SoundPayload({.id = 51, .sourceId = kGatherTone, .properties = {{0, Db(-96.3f)}}})},
         {BW::kItemSound, BW::SoundPayload({.id = 52, .sourceId = kGatherTone, .properties = {{0, Db(-96.5f)}}})}});
    CAuInstanceParameters at;
    at.Compute(Node(51));
    // As with -12 dB above, the expected value follows AuDbToLin and not the exact power, which
    // would be about 1.5311e-5.
    EXPECT_NEAR(AuDbToLin(at.Volume()), 1.52946e-5f, 1e-9f);
    EXPECT_FALSE(at.IsBelowThreshold());
    CAuInstanceParameters under;
    under.Compute(Node(52));
    EXPECT_TRUE(under.IsBelowThreshold());
}

TEST_F(ParameterGathering, SendsOfTheGameObjectThenOfTheNodeAtMostEight)
{
    // Four user sends (flags: ids given, game sends used), one of them below the threshold, and four game sends.
    LoadItems({{BW::kItemSound, BW::SoundPayload({.id = 51,
                                                  .sourceId = kGatherTone,
                                                  .properties = {{18, Db(-3.0f)}, {19, Db(-200.0f)}, {22, Db(-6.0f)}},
                                                  .auxFlags = 8 | 2,
                                                  .auxBuses = {31, 32, 33, 34}})}});
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(5), kAuSuccess);
    const AuAuxSend sends[4] = {{21, 1.0f}, {22, 0.5f}, {23, 0.0f}, {24, 1.0f}};
    ASSERT_EQ(AU::SoundEngine::SetAuxSends(5, sends, 4), kAuSuccess);
    // The render lets the engine carry out the registration and the sends before the object is
    // looked up.
    Render();
    CAuGameObject* object = g_auGameObjectRegistry->GetObjectAndAddRef(5);
    ASSERT_NE(object, nullptr);
    CAuInstanceParameters parameters;
    parameters.Compute(Node(51));
    // One slot more than the call may fill. The marker in the last slot would change if the list
    // ran over.
    AuSendEntry out[CAuInstanceParameters::kMaxSends + 1];
    out[CAuInstanceParameters::kMaxSends].busId = 0xDEAD;
    const u32 count = parameters.GetAuxSends(object, out);
    // Game sends 21, 22, 24 (23 is silent), then user sends 31, 33, 34 (32 is below the threshold).
    ASSERT_EQ(count, 6u);
    EXPECT_EQ(out[0].busId, 21u);
    // Type 1 marks a send of the game object and type 2 a user send of the node.
    EXPECT_EQ(out[0].type, 1u);
    // The send's own 0.5 times the -6 dB of property 22 gives about 0.25.
    EXPECT_NEAR(out[1].gain, 0.5f * AuDbToLin(-6.0f), 1e-6f);
    EXPECT_EQ(out[2].busId, 24u);
    EXPECT_EQ(out[3].busId, 31u);
    EXPECT_EQ(out[3].type, 2u);
    EXPECT_EQ(out[4].busId, 33u);
    EXPECT_EQ(out[6].busId, 0u) << "a short list ends with bus id 0";
    EXPECT_EQ(out[CAuInstanceParameters::kMaxSends].busId, 0xDEADu) << "nothing is written past eight entries";
    object->Release();
}
} // namespace
} // namespace NZyrEngine
