#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/lowerengine/mix_bus.h"
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"
#include "engine/soundengine/lowerengine/tests/riff_writer.h"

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
        m_control.freeBuffers = 1;
        InitWithFactory(m_control);
    }
    // Fills a context's mix with a constant, as an input would.
    static void Feed(CAuMixBus* bus, f32 value)
    {
        AuPluginBuffer& mix = bus->Mix();
        for (u32 i = 0; i < mix.Channels() * mix.maxFrames; ++i)
            mix.data[i] = value;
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
    EXPECT_EQ(CAuMixBus::Master(kAuMainOutputKey), master);
    EXPECT_EQ(CAuMixBus::Find(6, kAuMainOutputKey), grandchild);
    EXPECT_EQ(CAuMixBus::Create(7, 99, nullptr), nullptr); // no such device
    grandchild->AddInput();
    Feed(grandchild, 0.5f);
    Render();
    EXPECT_LT(grandchild->LastPass(), child->LastPass());
    EXPECT_LT(child->LastPass(), master->LastPass());
    ASSERT_EQ(m_control.submitted.size(), 1u);
    const f32 g = 0.999039f; // 0 dB through the fast power, once per level
    EXPECT_NEAR(m_control.submitted[0][0], 0.5f * g * g * g, 1e-6f);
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
    EXPECT_EQ(CAuMixBus::Count(), 0u);
}

TEST_F(MixBusTest, VolumeChangesRampAcrossTheNextFrame)
{
    CAuMixBus* master = CAuMixBus::Master(kAuMainOutputKey);
    master->AddInput();
    master->SetVolumeDb(-6.0f);
    Feed(master, 1.0f);
    Render();
    const f32 half = AuFastPow10(-0.3f);
    EXPECT_NEAR(m_control.submitted[0][0], half, 1e-6f); // a new context starts at its volume
    master->SetVolumeDb(0.0f);
    Feed(master, 1.0f);
    Render();
    EXPECT_NEAR(m_control.submitted[1][0], half, 1e-6f);
    EXPECT_NEAR(m_control.submitted[1][2 * 1023], half + (0.999039f - half) * 1023.0f / 1024.0f, 1e-4f);
    master->RemoveInput();
}

TEST_F(MixBusTest, VoicesReachTheMasterAndItGoesWithTheLastOne)
{
    NRiffTest::RiffWriter file;
    file.Chunk("fmt ", NRiffTest::Format(0xFFFE, 1, 48000, 2, 16, 0x4)).Chunk("data", std::vector<u8>(3000, 0x10));
    AuSourcePlayback playback{};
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
    EXPECT_EQ(CAuMixBus::At(0)->Inputs(), 1u);
    EXPECT_EQ(CAuMixBus::At(0)->BusId(), 0xFFFFFFFFu);
    Render(); // the last 476: the voice ends and its master goes with it
    EXPECT_EQ(CAuLowerEngine::VoiceCount(), 0u);
    EXPECT_EQ(CAuMixBus::Count(), 0u);
    ASSERT_EQ(m_control.submitted.size(), 2u);
    EXPECT_EQ(m_control.submitted[1].size(), 2u * 476);
}
} // namespace NMixBusTest
} // namespace NZyrEngine
