/*
 * Renders frames through a small tree of mix buses into a test sink and compares the samples
 * submitted there with worked-out values. A test takes the master context of the main output,
 * creates children below it, writes constants into a context's mix and calls Render, which mixes
 * children into parents and the master into the sink. A context lives while it has an input or a
 * child, so tests hold one with AddInput and let it go with RemoveInput. Volume and matrix changes
 * ramp over a whole frame, which is why checks look at the first and last sample and often render
 * one more frame to see the settled value.
 */
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/lowerengine/bus_meter.h"
#include "engine/soundengine/lowerengine/bus_volume.h"
#include "engine/soundengine/lowerengine/mix_bus.h"
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"
#include "engine/soundengine/lowerengine/tests/riff_writer.h"

#include <cmath>
#include <new>
#include <vector>

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace NMixBusTest
{
using NLowerEngineTest::LowerEngineTest;
using NLowerEngineTest::SinkControl;

class MixBusTest : public LowerEngineTest
{
protected:
    void SetUp() override
    {
        LowerEngineTest::SetUp();
        // With one free buffer in the sink, one Render submits one frame, so submitted[n] is the
        // result of the Render call number n, counted from 0.
        m_control.freeBuffers = 1;
        InitWithFactory(m_control);
    }
    // Fills a context's mix with a constant, as an input would.
    static void Feed(CAuMixBus* bus, f32 value)
    {
        AuPluginBuffer& mix = bus->Mix();
        for (u32 i = 0; i < mix.Channels() * mix.maxFrames; ++i)
            mix.data[i] = value;
        // Writing the samples is not enough: validFrames states how many of them count, so it has
        // to be raised as well.
        mix.validFrames = mix.maxFrames;
    }
    SinkControl m_control;
};

TEST_F(MixBusTest, ChildrenPassTheirMixBeforeTheirParentsIntoTheDevice)
{
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    ASSERT_NE(master, nullptr);
    CAuMixBus* child = CAuMixBus::Create(5, kAuMainOutputKey, master);
    CAuMixBus* grandchild = CAuMixBus::Create(6, kAuMainOutputKey, child);
    ASSERT_NE(grandchild, nullptr);
    // Asking again for the same output returns the existing master and does not create a second
    // one.
    EXPECT_EQ(CAuMixBus::Master(kAuMainOutputKey), master);
    EXPECT_EQ(CAuMixBus::Find(6, kAuMainOutputKey), grandchild);
    EXPECT_EQ(CAuMixBus::Create(7, 99, nullptr), nullptr); // no such device
    // One input at the bottom is enough: the child and the master have none of their own and are
    // kept by the contexts below them.
    grandchild->AddInput();
    Feed(grandchild, 0.5f);
    Render();
    // LastPass grows in the order in which contexts are passed on, so a smaller number means mixed
    // earlier. A parent passed before its child would send out a mix that lacks it.
    EXPECT_LT(grandchild->LastPass(), child->LastPass());
    EXPECT_LT(child->LastPass(), master->LastPass());
    ASSERT_EQ(m_control.submitted.size(), 1u);
    const f32 g = 0.999039f; // 0 dB through the fast power, once per level
    // Three levels each scale by g: 0.5 x 0.999039 x 0.999039 x 0.999039 is about 0.49856.
    EXPECT_NEAR(m_control.submitted[0][0], 0.5f * g * g * g, 1e-6f);
    // Sample 2047 is the right channel of the last frame, 2 x 1023 + 1, so together with sample 0
    // this covers both channels and both ends of the buffer.
    EXPECT_NEAR(m_control.submitted[0][2047], 0.5f * g * g * g, 1e-6f);
    grandchild->RemoveInput();
}

TEST_F(MixBusTest, IdleContextsGoAtTheEndOfTheirFrameChildrenFirst)
{
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    CAuMixBus* child = CAuMixBus::Create(5, kAuMainOutputKey, master);
    child->AddInput();
    Render();
    EXPECT_EQ(CAuMixBus::Count(), 2u);
    child->RemoveInput();
    Render();
    // Both go in a single Render: once the child is gone the master has nothing left below it, and
    // it is released in the same sweep.
    EXPECT_EQ(CAuMixBus::Count(), 0u);
}

TEST_F(MixBusTest, VolumeChangesRampAcrossTheNextFrame)
{
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    // The input keeps the master, and with it the volume it last used, alive between the two
    // renders. A freshly created one would start at its new volume with no ramp.
    master->AddInput();
    master->SetVolumeDb(-6.0f);
    Feed(master, 1.0f);
    Render();
    // -6 dB is 10^(-6/20) = 10^-0.3, about 0.501.
    const f32 half = AuFastPow10(-0.3f);
    EXPECT_NEAR(m_control.submitted[0][0], half, 1e-6f); // a new context starts at its volume
    master->SetVolumeDb(0.0f);
    Feed(master, 1.0f);
    Render();
    EXPECT_NEAR(m_control.submitted[1][0], half, 1e-6f);
    // Index 2 x 1023 is the left sample of the last frame. The ramp has covered 1023/1024 of the
    // way there; the full new gain is reached with the first sample of the following buffer.
    EXPECT_NEAR(m_control.submitted[1][2 * 1023], half + (0.999039f - half) * 1023.0f / 1024.0f, 1e-4f);
    master->RemoveInput();
}

TEST_F(MixBusTest, VoicesReachTheMasterAndItGoesWithTheLastOne)
{
    NRiffTest::RiffWriter file;
    // An extensible format with one 16-bit channel at 48 kHz and 2 bytes per frame, so the 3000
    // data bytes hold 1500 frames.
    file.Chunk("fmt ", NRiffTest::Format(0xFFFE, 1, 48000, 2, 16, 0x4)).Chunk("data", std::vector<u8>(3000, 0x10));
    AuSourcePlayback playback{};
    // The playback holds a bare pointer into file.bytes, so file must stay alive and unchanged
    // until the voice has ended.
    playback.media = file.bytes.data();
    playback.mediaSize = static_cast<u32>(file.bytes.size());
    playback.loopCount = 1;
    AuResult result = 0;
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuPcmMemorySource));
    CAuVoice* voice = CAuVoice::Create(new (memory) CAuPcmMemorySource(&playback), &playback, 0.0f, 0.0f,
                                       {0.5f, 1.0f, 0.0f, true}, CAuLowerEngine::MainLayout(), &result);
    ASSERT_NE(voice, nullptr);
    voice->SetState(EAuVoiceState::Playing);
    CAuLowerEngine::AddVoice(voice);
    Render(); // 1,024 of its 1,500 frames
    ASSERT_EQ(CAuMixBus::Count(), 1u);
    // Adding the voice was enough to bring the master into being, and the voice counts as its one
    // input.
    EXPECT_EQ(CAuMixBus::At(0)->Inputs(), 1u);
    EXPECT_EQ(CAuMixBus::At(0)->BusId(), 0xFFFFFFFFu);
    Render(); // the last 476: the voice ends and its master goes with it
    EXPECT_EQ(CAuLowerEngine::VoiceCount(), 0u);
    EXPECT_EQ(CAuMixBus::Count(), 0u);
    ASSERT_EQ(m_control.submitted.size(), 2u);
    // The last buffer is submitted short, 1500 - 1024 = 476 stereo frames, and is not padded to
    // 1024.
    EXPECT_EQ(m_control.submitted[1].size(), 2u * 476);
}

// Swaps left and right through the matrix, halves the volume, and keeps what it was handed.
struct SVolumeCalls
{
    u32 calls = 0;
    AuBusVolumeRequest last{};
    f32 volume = 0.0f;
};
void SwapAndHalve(u32 /*busId*/, AuBusVolumeRequest& request, void* cookie)
{
    auto* calls = static_cast<SVolumeCalls*>(cookie);
    ++calls->calls;
    calls->last = request;
    // The request refers to the volume by pointer, so the value is read while the callback runs;
    // the copied request alone would not preserve it.
    calls->volume = *request.volume;
    const u32 row = AuMatrixRowFloats(request.parentLayout);
    // The matrix has one row per bus channel and one column per parent channel. Element 1
    // therefore sends left to right, and element row sends right to left; row is the padded row
    // length and not the channel count.
    request.matrix[0] = 0.0f;
    request.matrix[1] = 1.0f;
    request.matrix[row] = 1.0f;
    request.matrix[row + 1] = 0.0f;
    *request.gain = 0.5f;
}

// Fills each plane of a context's mix with its own constant.
void FeedPlanes(CAuMixBus* bus, const std::vector<f32>& values)
{
    AuPluginBuffer& mix = bus->Mix();
    // values needs at least one entry per channel of the mix, as it is indexed without a check.
    for (u32 c = 0; c < mix.Channels(); ++c)
        for (u32 i = 0; i < mix.maxFrames; ++i)
            mix.Plane(c)[i] = values[c];
    mix.validFrames = mix.maxFrames;
}

TEST_F(MixBusTest, AVolumeCallbackChangesTheBussMatrixAndGainEachFrame)
{
    EXPECT_EQ(AuBusVolume::Register(0, &SwapAndHalve, nullptr), kAuInvalidParameter) << "bus id 0 calls none";
    SVolumeCalls calls;
    // The cookie is the address of a local variable, so the callback has to be unregistered before
    // this test returns.
    ASSERT_EQ(AuBusVolume::Register(5, &SwapAndHalve, &calls), kAuSuccess);
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    CAuMixBus* child = CAuMixBus::Create(5, kAuMainOutputKey, master);
    ASSERT_NE(child, nullptr);
    child->AddInput();
    const f32 g = 0.999039f; // 0 dB through the fast power
    // Two equal frames show that the callback runs once per frame and that its changes do not pile
    // up: halving twice would give 0.25 in the second.
    for (u32 frame = 0; frame < 2; ++frame)
    {
        FeedPlanes(child, {1.0f, 0.25f});
        Render();
        ASSERT_EQ(m_control.submitted.size(), frame + 1);
        const std::vector<f32>& out = m_control.submitted[frame];
        // The left output is 0.25 x 0.5 x g x g, about 0.1248: the right plane, the callback's
        // gain, then the levels of the child and the master.
        EXPECT_NEAR(out[0], 0.25f * 0.5f * g * g, 1e-6f) << "left takes the right, at half volume";
        EXPECT_NEAR(out[1], 1.0f * 0.5f * g * g, 1e-6f);
        // The last frame equals the first, so the callback's gain applies in full from the start
        // and no ramp is under way.
        EXPECT_NEAR(out[2 * 1023 + 1], 1.0f * 0.5f * g * g, 1e-6f);
    }
    EXPECT_EQ(calls.calls, 2u);
    EXPECT_EQ(calls.last.busLayout, AuStandardLayout(0x3));
    EXPECT_EQ(calls.last.parentLayout, AuStandardLayout(0x3));
    EXPECT_NEAR(calls.volume, g, 1e-6f);
    EXPECT_EQ(calls.last.input, static_cast<CAuMixerInputContext*>(child));
    EXPECT_EQ(calls.last.parentMixer, nullptr);

    // Without the callback the bus adds its channels straight through again, the volume ramping back up.
    ASSERT_EQ(AuBusVolume::Register(5, nullptr, nullptr), kAuSuccess);
    FeedPlanes(child, {1.0f, 0.25f});
    Render();
    // The first frame after removal still ramps from half to full volume. Only this second one is
    // level from its first sample on, and it is the fourth submitted, index 3.
    FeedPlanes(child, {1.0f, 0.25f});
    Render();
    EXPECT_EQ(calls.calls, 2u);
    EXPECT_NEAR(m_control.submitted[3][0], 1.0f * g * g, 1e-6f);
    EXPECT_NEAR(m_control.submitted[3][1], 0.25f * g * g, 1e-6f);
    child->RemoveInput();
}

TEST_F(MixBusTest, ABusWithItsOwnPositioningPansItsMixIntoItsParent)
{
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    CAuMixBus* child = CAuMixBus::Create(5, kAuMainOutputKey, master);
    child->AddInput();
    child->SetNodePositioning(true);
    child->SetBusParameter(64, 1.0f, 0.0f);
    child->SetBusParameter(20, -100.0f, 0.0f); // hard left
    EXPECT_TRUE(child->HasPanning());
    // z starts at 1 so that the 0 expected below proves GetPanning wrote it.
    f32 x = 0.0f, y = 0.0f, z = 1.0f;
    child->GetPanning(&x, &y, &z);
    EXPECT_EQ(x, -1.0f);
    // A pan value of -100 becomes x = -1, so the parameter's range of 100 maps to a unit
    // coordinate.
    EXPECT_EQ(y, 0.0f);
    EXPECT_EQ(z, 0.0f);
    FeedPlanes(child, {1.0f, 1.0f});
    Render();
    const std::vector<f32>& hardLeft = m_control.submitted[0];
    EXPECT_GT(hardLeft[0], 0.5f) << "the left side sounds";
    EXPECT_NEAR(hardLeft[1], 0.0f, 1e-6f);
    // The right side is silent in the last frame too, so a new context starts at its panned matrix
    // and does not ramp into it.
    EXPECT_NEAR(hardLeft[2 * 1023 + 1], 0.0f, 1e-6f);

    // Back to the middle: the matrix ramps across the next frame, then both sides are equal.
    child->SetBusParameter(20, 0.0f, 0.0f);
    FeedPlanes(child, {1.0f, 1.0f});
    Render();
    EXPECT_NEAR(m_control.submitted[1][1], 0.0f, 1e-6f) << "the ramp starts from hard left";
    EXPECT_GT(m_control.submitted[1][2 * 1023 + 1], 0.5f);
    FeedPlanes(child, {1.0f, 1.0f});
    Render();
    // The second frame after the change has both matrix ends at the middle position, so left and
    // right match from the first sample.
    EXPECT_NEAR(m_control.submitted[2][0], m_control.submitted[2][1], 1e-6f);
    // Both buffers must hold MatrixFloats() values, as GetVolumeMatrices is given bare pointers.
    // The two matrices differ after a frame that ramps, so this check has to follow a steady one.
    std::vector<f32> current(child->MatrixFloats()), previous(child->MatrixFloats());
    child->GetVolumeMatrices(current.data(), previous.data());
    EXPECT_EQ(current, previous) << "no change in the last frame";
    child->RemoveInput();
}

TEST_F(MixBusTest, VirtualSpeakerSetsPanDirectionsOverTheirSpeakers)
{
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    ASSERT_NE(master, nullptr);
    CAuMixerPluginContext& context = *master;
    const f32 quarter = 0.78539816f;
    // Angles are in radians, with quarter equal to pi / 4 and positive values to the left. The
    // speakers are front left, front right, back left and back right, and the gains below follow
    // that order.
    const AuVirtualSpeaker square[4] = {{0, quarter, 0}, {0, -quarter, 0}, {0, 3 * quarter, 0}, {0, -3 * quarter, 0}};
    void* set = nullptr;
    EXPECT_EQ(context.CreateVirtualSpeakerSet(square, 0, &set), kAuInvalidParameter);
    EXPECT_EQ(set, nullptr);
    ASSERT_EQ(context.CreateVirtualSpeakerSet(square, 4, &set), kAuSuccess);
    ASSERT_NE(set, nullptr);
    struct SCase
    {
        f32 azimuth;
        f32 gains[4];
    };
    // The square root of one half: two speakers at h each have a total power of h x h + h x h = 1,
    // the same as one speaker at full gain.
    const f32 h = 0.70710678f;
    const SCase cases[] = {
        {quarter, {1, 0, 0, 0}},      // on a speaker
        {0.0f, {h, h, 0, 0}},         // between the front pair
        {2 * quarter, {h, 0, h, 0}},  // between front left and back left
        {4 * quarter, {0, 0, h, h}},  // straight behind
        {-2 * quarter, {0, h, 0, h}}, // right
    };
    // The direction straight behind is the awkward one: 4 x quarter is pi, and the speakers on
    // either side of it are at +135 and -135 degrees, so the search has to wrap around the circle.
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.azimuth);
        // Starting at -1 shows that the unused speakers' gains are really written as 0 and not
        // skipped.
        f32 gains[4] = {-1, -1, -1, -1};
        ASSERT_EQ(context.ComputeVirtualSpeakerGains(set, c.azimuth, 0.0f, gains), kAuSuccess);
        for (u32 i = 0; i < 4; ++i)
            EXPECT_NEAR(gains[i], c.gains[i], 1e-5f) << i;
    }
    f32 gains[4];
    EXPECT_EQ(context.ComputeVirtualSpeakerGains(nullptr, 0.0f, 0.0f, gains), kAuInvalidParameter);
    // The caller owns the set and hands it back to the context that created it.
    context.FreeVirtualSpeakerSet(set);

    // The device's own panning: straight ahead sits between the stereo pair at equal power.
    f32 pair[2] = {-1.0f, -1.0f};
    ASSERT_EQ(context.ComputeDirectionGains(0.0f, 0.0f, AuStandardLayout(0x3), pair), kAuSuccess);
    EXPECT_NEAR(pair[0], pair[1], 1e-6f);
    EXPECT_NEAR(pair[0] * pair[0] + pair[1] * pair[1], 1.0f, 1e-4f);
    f32 degrees[3] = {};
    // count is passed by address: it starts as the room in degrees and is read back after the
    // call.
    u32 count = 3;
    f32 height = -1.0f;
    ASSERT_EQ(context.GetSpeakerAngles(degrees, &count, &height), kAuSuccess);
    EXPECT_EQ(count, 3u);
    EXPECT_GT(degrees[0], 0.0f);
}

TEST_F(MixBusTest, TheMixerContextMetersWhatTheMixerAsksAndMixesSingleChannels)
{
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    master->AddInput();
    CAuMixerPluginContext& context = *master;
    Feed(master, 0.5f);
    Render();
    EXPECT_EQ(master->Meter(), nullptr) << "nobody asked for metering";
    // Bit 0x20 is there to be dropped. The flags take effect with the next Render, which is when
    // the meter appears or, for flags of 0, disappears.
    context.SetMeterFlags(CAuBusMeter::kPeak | 0x20);
    Feed(master, 0.5f);
    Render();
    ASSERT_NE(master->Meter(), nullptr);
    EXPECT_EQ(master->Meter()->Flags(), CAuBusMeter::kPeak) << "only meter flags are kept";
    ASSERT_NE(master->Meter()->Peaks(), nullptr);
    // The two factors almost cancel, 0.999039 x 1.0009619 being about 1, so the peak reads very
    // close to the 0.5 that was fed in.
    EXPECT_NEAR(master->Meter()->Peaks()[0], 0.5f * 0.999039f * 1.0009619f, 1e-5f);
    context.SetMeterFlags(0);
    Feed(master, 0.5f);
    Render();
    EXPECT_EQ(master->Meter(), nullptr);
    master->RemoveInput();

    // A ramp from 1 to 0 over four frames: 1, 0.75, 0.5, 0.25.
    const f32 src[4] = {2.0f, 2.0f, 2.0f, 2.0f};
    f32 dst[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    // The result is added to what dst already holds: 1 + 2 x 1 = 3 for the first frame, 1 + 2 x
    // 0.75 = 2.5 for the second. The end gain of 0 is not reached within the four frames.
    context.MixChannel(dst, src, 1.0f, 0.0f, 4);
    EXPECT_FLOAT_EQ(dst[0], 3.0f);
    EXPECT_FLOAT_EQ(dst[1], 2.5f);
    EXPECT_FLOAT_EQ(dst[2], 2.0f);
    EXPECT_FLOAT_EQ(dst[3], 1.5f);
    context.MixChannel(dst, src, 1.0f, 0.0f, 0);
    EXPECT_FLOAT_EQ(dst[0], 3.0f) << "no frames, nothing mixed";
}

// A 5.1 device: its contexts mix six planes with the LFE last, and the sink gets them in WAVE order.
class SurroundMixBusTest : public LowerEngineTest
{
protected:
    void SetUp() override
    {
        LowerEngineTest::SetUp();
        m_control.freeBuffers = 1;
        // The layout has to be set before the engine is initialised, because the main output is
        // opened with it there.
        AuEngine().settings.mainOutput.channelConfig = AuStandardLayout(0x60F);
        InitWithFactory(m_control);
    }
    SinkControl m_control;
};

TEST_F(SurroundMixBusTest, TheLfeOfA51BusLandsInTheDevicesLfeChannel)
{
    ASSERT_EQ(CAuLowerEngine::MainLayout(), AuStandardLayout(0x60F));
    // Planes FL FR FC SL SR LFE; WAVE order is FL FR FC LFE SL SR.
    const std::vector<f32> planes = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    // The 0.6 of plane 5 moves to position 3, and the two side channels each shift one place back.
    const f32 expected[6] = {0.1f, 0.2f, 0.3f, 0.6f, 0.4f, 0.5f};
    const f32 g = 0.999039f;
    struct SCase
    {
        const char* what;
        bool callback;
    };
    SVolumeCalls calls;
    for (const SCase& c : {SCase{"added channel by channel", false}, SCase{"through the bus's matrix", true}})
    {
        SCOPED_TRACE(c.what);
        // A callback that changes nothing still makes the bus mix through its matrix, so both
        // routes can be held to the same expected samples.
        const AuBusVolumeCallback leaveAlone = [](u32, AuBusVolumeRequest&, void*) {};
        ASSERT_EQ(AuBusVolume::Register(7, c.callback ? leaveAlone : nullptr, &calls), kAuSuccess);
        CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
        CAuMixBus* child = CAuMixBus::Create(7, kAuMainOutputKey, master);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->Mix().layout, AuStandardLayout(0x60F));
        child->AddInput();
        // Earlier frames are discarded so that index 0 is the frame rendered in this pass.
        m_control.submitted.clear();
        FeedPlanes(child, planes);
        Render();
        ASSERT_EQ(m_control.submitted.size(), 1u);
        const std::vector<f32>& out = m_control.submitted[0];
        ASSERT_EQ(out.size(), 6u * 1024);
        for (u32 frame : {0u, 1023u})
            for (u32 ch = 0; ch < 6; ++ch)
                EXPECT_NEAR(out[frame * 6 + ch], expected[ch] * g * g, 1e-6f) << "frame " << frame << " ch " << ch;
        // Each pass must end with no contexts left, so that the next one creates bus 7 afresh and
        // sees no ramp from the previous gains.
        child->RemoveInput();
        Render(); // the idle contexts go
        EXPECT_EQ(CAuMixBus::Count(), 0u);
    }
    // Registrations are not tied to a context, and the last one still refers to the local calls,
    // so it is removed before the test returns.
    AuBusVolume::Clear();
}
} // namespace NMixBusTest
} // namespace NZyrEngine
