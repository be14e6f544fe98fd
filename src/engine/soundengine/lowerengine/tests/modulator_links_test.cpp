/*
 * Checks how a modulator list combines its modulators' values into products, blocks and ramps, and
 * how lists share one modulator. A list becomes a user of a modulator and holds a reference when
 * it is added, and gives both up on release. Tests that set references to 0 right after creation
 * leave the modulator to the lists, which free it with the last release; the others delete it
 * themselves. A frame runs from a pending next value, through one step per user, to the value
 * becoming current.
 */
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/lowerengine/modulator_links.h"
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace NModulatorLinksTest
{
using ModulatorLinks = NLowerEngineTest::LowerEngineTest;

// Volume and make-up gain both fall under the volume mask and multiply together; pitch lies
// outside it and must not affect those products.
constexpr u32 kVolume = 0;
constexpr u32 kMakeUp = 36;
constexpr u32 kPitch = 2;

TEST_F(ModulatorLinks, ProductsTakeEveryContributionOfTheMask)
{
    CAuModulatorList* list = CAuModulatorList::Create();
    ASSERT_NE(list, nullptr);
    auto* lfo = AuNew<CAuLfoInstance>(true);
    auto* envelope = AuNew<CAuEnvelopeInstance>(true);
    envelope->references = 0; // the list's alone
    lfo->SetCurrentValue(0.2f);
    envelope->SetCurrentValue(0.5f);
    // A contribution is offset, scale and parameter: the LFO's 0.2 gives 0.5 + 0.5 x 0.2 = 0.6 for
    // volume, the envelope's 0.5 gives 0 + 1 x 0.5 for make-up.
    const AuModulatorContribution onLfo[2] = {{0.5f, 0.5f, kVolume}, {0.0f, 2.0f, kPitch}};
    const AuModulatorContribution onEnvelope[1] = {{0.0f, 1.0f, kMakeUp}};
    ASSERT_EQ(list->Add(lfo, onLfo, 2), kAuSuccess);
    ASSERT_EQ(list->Add(envelope, onEnvelope, 1), kAuSuccess);
    // The repeated add succeeds without adding a user, and the contributions given first stay in
    // force, as the products below show.
    ASSERT_EQ(list->Add(lfo, nullptr, 0), kAuSuccess) << "a modulator is held once";
    EXPECT_EQ(list->Count(), 2u);
    EXPECT_EQ(lfo->Users(), 1);
    EXPECT_FLOAT_EQ(list->CurrentProduct(kAuVolumeModulationMask), 0.6f * 0.5f);
    EXPECT_FLOAT_EQ(list->CurrentProduct(AuParameterBit(kVolume)), 0.6f);
    EXPECT_EQ(list->CurrentProduct(AuParameterBit(7)), 1.0f) << "no contribution: exactly 1";
    // The frame's end values: the envelope has rendered to 1.0, the LFO has nothing pending.
    envelope->SetPending(true);
    // A pending modulator enters the target product with its next value, one without anything
    // pending with its current value: 0.6 x 1.0.
    envelope->SetNextValue(1.0f);
    EXPECT_FLOAT_EQ(list->TargetProduct(kAuVolumeModulationMask), 0.6f * 1.0f);
    list->ClearContributions();
    EXPECT_EQ(list->CurrentProduct(kAuVolumeModulationMask), 1.0f);
    // The list lets go: the envelope (the list's alone) is freed, the LFO keeps its maker's reference.
    list->Release();
    EXPECT_EQ(lfo->Users(), 0);
    EXPECT_EQ(lfo->references, 1u);
    // The maker's reference is still counted, so releasing the list did not free the LFO.
    AuDelete(lfo);
}

TEST_F(ModulatorLinks, ASharedModulatorLatchesOnlyAfterItsLastUserStepped)
{
    CAuModulatorList* a = CAuModulatorList::Create();
    CAuModulatorList* b = CAuModulatorList::Create();
    auto* lfo = AuNew<CAuLfoInstance>(true);
    // Must come before the adds, which count the lists' own references on top.
    lfo->references = 0; // owned by the lists alone
    const AuModulatorContribution volume{0.0f, 1.0f, kVolume};
    ASSERT_EQ(a->Add(lfo, &volume, 1), kAuSuccess);
    ASSERT_EQ(b->Add(lfo, &volume, 1), kAuSuccess);
    lfo->SetCurrentValue(0.25f);
    lfo->SetPending(true);
    lfo->SetNextValue(0.75f);
    a->AdvanceFrame();
    EXPECT_EQ(lfo->CurrentValue(), 0.25f) << "one of two users stepped";
    // If the step taken back still counted, the next one would look like the second user's and
    // latch 0.75 too early.
    a->UndoStep();
    a->AdvanceFrame();
    EXPECT_EQ(lfo->CurrentValue(), 0.25f) << "a step taken back does not count";
    b->AdvanceFrame();
    EXPECT_EQ(lfo->CurrentValue(), 0.75f);
    EXPECT_FALSE(lfo->Pending());
    // The next frame counts its users' steps afresh: the first does not latch for both.
    lfo->SetPending(true);
    lfo->SetNextValue(0.5f);
    a->AdvanceFrame();
    EXPECT_EQ(lfo->CurrentValue(), 0.75f) << "one of two users stepped in the second frame";
    b->AdvanceFrame();
    EXPECT_EQ(lfo->CurrentValue(), 0.5f);
    // b still holds a reference here, so the modulator outlives the first release.
    a->Release();
    b->Release(); // the last reference frees the modulator (the pool check sees it)
}

TEST_F(ModulatorLinks, AudioRateModulatorsGiveBlocksAndTheRestRamps)
{
    CAuModulatorList* list = CAuModulatorList::Create();
    auto* fast = AuNew<CAuLfoInstance>(true);
    fast->references = 0;
    // Writing the field directly skips the parameter setter, so the rate has to be worked out
    // again by hand.
    fast->frequency = 20.0f;
    fast->UpdateRate();
    ASSERT_NE(fast->AudioRateFrames(), 0u);
    auto* slow = AuNew<CAuLfoInstance>(true);
    slow->references = 0;
    const AuModulatorContribution volume{0.5f, 0.5f, kVolume};
    ASSERT_EQ(list->Add(fast, &volume, 1), kAuSuccess);
    ASSERT_EQ(list->Add(slow, &volume, 1), kAuSuccess);
    std::vector<f32> block(1024, 1.0f);
    fast->SetPending(true);
    // The modulator keeps a pointer to these samples, so the vector has to outlive its use and
    // later changes to it are seen.
    fast->SetPendingBlock(block.data());
    slow->SetCurrentValue(1.0f);
    slow->SetPending(true);
    slow->SetNextValue(0.0f);
    u32 audio = 0, control = 0;
    // The counts tell how many blocks and ramps to make room for; the arrays below hold exactly
    // one of each.
    list->CountContributions(kAuVolumeModulationMask, &audio, &control);
    EXPECT_EQ(audio, 1u);
    EXPECT_EQ(control, 1u);
    AuModulatorBlock blocks[1];
    AuModulatorRamp ramps[1];
    u32 blockCount = 0, rampCount = 0;
    list->GatherRamps(kAuVolumeModulationMask, blocks, 1, &blockCount, ramps, 1, &rampCount);
    ASSERT_EQ(blockCount, 1u);
    EXPECT_EQ(blocks[0].values, block.data());
    ASSERT_EQ(rampCount, 1u);
    // Offset and scale are already applied to a ramp's ends: 0.5 + 0.5 x 1 = 1 and 0.5 + 0.5 x 0 =
    // 0.5. A block is handed over as raw values.
    EXPECT_FLOAT_EQ(ramps[0].start, 1.0f);
    EXPECT_FLOAT_EQ(ramps[0].end, 0.5f);

    // On a buffer: every sample x (1 x 0.5 + 0.5) from the block, and the ramp 1 -> 0.5 over the valid frames.
    std::vector<f32> samples(1024, 0.8f);
    block[10] = 0.0f; // this sample of the block halves its frame
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 1024, 1024};
    AuApplyVoiceModulation(*list, buffer);
    EXPECT_FLOAT_EQ(samples[0], 0.8f);
    // Block and ramp multiply: at frame 10 the block gives 0.5 and the ramp about 0.995, so 0.8
    // becomes about 0.398.
    EXPECT_FLOAT_EQ(samples[10], 0.8f * 0.5f * (1.0f - 0.5f * 10.0f / 1024.0f));
    EXPECT_FLOAT_EQ(samples[512], 0.8f * 0.75f);
    list->Release();
}

TEST_F(ModulatorLinks, ANoteOffReleasesTheEnvelopesAtItsOffset)
{
    CAuModulatorList* list = CAuModulatorList::Create();
    auto* envelope = AuNew<CAuEnvelopeInstance>(true);
    envelope->references = 0;
    // Without contributions the envelope affects no parameter, yet the note-off still has to reach
    // it.
    ASSERT_EQ(list->Add(envelope, nullptr, 0), kAuSuccess);
    list->NoteOff(300);
    EXPECT_EQ(envelope->ReleasePosition(), 300);
    EXPECT_EQ(envelope->State(), kAuModulatorReleasing);
    list->Release();
}
} // namespace NModulatorLinksTest
} // namespace NZyrEngine
namespace NZyrEngine::NModulatorLinksTest
{
TEST_F(ModulatorLinks, APausedListCountsAmongItsModulatorsIdleUsersUntilItResumesOrGoes)
{
    CAuModulatorList* a = CAuModulatorList::Create();
    CAuModulatorList* b = CAuModulatorList::Create();
    // The maker's reference is kept so that the counts can still be read after both lists have
    // gone.
    auto* lfo = AuNew<CAuLfoInstance>(true);
    const AuModulatorContribution volume{0.0f, 1.0f, kVolume};
    ASSERT_EQ(a->Add(lfo, &volume, 1), kAuSuccess);
    a->SetIdle(true);
    a->SetIdle(true); // once per list
    EXPECT_EQ(lfo->IdleUsers(), 1);
    b->SetIdle(true);
    // Joining through a paused list raises both counts, so idle users stay a part of all users.
    ASSERT_EQ(b->Add(lfo, &volume, 1), kAuSuccess); // joins while paused
    EXPECT_EQ(lfo->IdleUsers(), 2);
    EXPECT_EQ(lfo->Users(), 2);
    a->SetIdle(false);
    EXPECT_EQ(lfo->IdleUsers(), 1);
    // Releasing a paused list must take back its idle count as well as its user count, or the
    // modulator would go on counting a list that is gone.
    b->Release(); // goes while paused
    EXPECT_EQ(lfo->IdleUsers(), 0);
    EXPECT_EQ(lfo->Users(), 1);
    a->Release();
    EXPECT_EQ(lfo->Users(), 0);
    AuDelete(lfo);
}
} // namespace NZyrEngine::NModulatorLinksTest
