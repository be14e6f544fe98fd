/*
 * Checks what a bank's settings, environment and platform chunks leave behind in the engine, and
 * how damaged ones are refused. A test describes a chunk as plain data, has a writer turn it into
 * bytes, wraps these in a bank with LoadChunks and then asks the global managers what they now
 * hold. Broken input is made by cutting a well-formed payload or by writing its fields by hand.
 * Banks that loaded stay in the engine for the whole test and are unloaded before the base fixture
 * is torn down.
 */
#include "bank_fixture.h"
#include "engine/soundengine/core/environment_curves.h"
#include "engine/soundengine/core/global_managers.h"
#include "tools/bank_writer/settings_writer.h"

#include <gtest/gtest.h>

#include <deque>

namespace NZyrEngine
{
namespace
{
constexpr u32 kGroup = 0x600;
constexpr u32 kSwitchGroup = 0x700;
constexpr u32 kParam = 0x800;

class SettingsChunks : public AuBankFixture
{
protected:
    // Loads a bank of the given chunks and returns its result; the bank stays loaded until tear-down.
    AuResult LoadChunks(u32 bankId, const std::vector<std::pair<u32, std::vector<u8>>>& chunks)
    {
        BW::CBankBuilder builder;
        builder.Header(bankId);
        for (const auto& [tag, payload] : chunks)
            builder.Chunk(tag, payload);
        // The bank is stored before it is loaded, so its bytes have a fixed home that outlasts
        // this call.
        m_banks.push_back(builder.Aligned());
        const AuResult result = Load(m_banks.back());
        // A refused bank is left out, so tear-down unloads just the ids that the engine accepted.
        if (result == kAuSuccess)
            m_loaded.push_back(bankId);
        return result;
    }
    void TearDown() override
    {
        for (size_t i = 0; i < m_loaded.size(); ++i)
            Unload(m_loaded[i], nullptr);
        AuBankFixture::TearDown();
    }
    // A valid starting point that tests alter one field at a time. The mapping's points are
    // constant segments: parameter values from 0 up to 50 give switch 0xA, and from 50 on 0xB.
    static BW::SSettings Typical()
    {
        BW::SSettings settings;
        settings.volumeThreshold = -60.0f;
        settings.maxVoices = 40;
        settings.groups = {{kGroup, 500, {{1, 2, 2000}}}};
        settings.mappings = {{kSwitchGroup, kParam, 0, {{0, 0xA, kAuCurveConstant}, {50, 0xB, kAuCurveConstant}}}};
        settings.params = {{kParam, 25.0f, 1, 10.0f, 20.0f, 0}, {kParam + 1, 0, 0, 0, 0, 3}};
        return settings;
    }
    // Growing a deque at its end does not move its elements, so banks loaded earlier keep their
    // address.
    std::deque<BW::CAlignedBank> m_banks;
    std::vector<u32> m_loaded;
};

TEST_F(SettingsChunks, GlobalSettingsReachEveryManager)
{
    ASSERT_EQ(LoadChunks(1, {{BW::kTagGlobals, BW::SettingsPayload(Typical())}}), kAuSuccess);
    EXPECT_FLOAT_EQ(AU::SoundEngine::GetVolumeThresholdDb(), -60.0f);
    EXPECT_EQ(AU::SoundEngine::GetMaxVoices(), 40u);
    EXPECT_EQ(g_auStateManager->SetDefaultTransitionTime(kGroup, 500), kAuSuccess) << "the group exists";
    bool found = false;
    EXPECT_EQ(g_auGameParameterManager->GetDefaultValue(kParam, &found), 25.0f);
    // The switch follows the parameter's default through the mapping: 25 lies in A's segment.
    EXPECT_EQ(g_auSwitchManager->GetSwitch(kSwitchGroup, AuGameParamKey{}), 0xAu);
    // A value of 60 lies past the point at 50, so the mapping must now give 0xB; a frame is
    // rendered before the switch is read.
    ASSERT_EQ(AU::SoundEngine::SetGameParamValue(kParam, 60.0f, kAuGlobalGameObject, 0, 4, 1), kAuSuccess);
    Render();
    EXPECT_EQ(g_auSwitchManager->GetSwitch(kSwitchGroup, AuGameParamKey{}), 0xBu);
}

TEST_F(SettingsChunks, ARefusedThresholdDoesNotEndTheChunk)
{
    // Both leading fields hold refused values, -100 dB and 0 voices. The engine keeps -96.3 and
    // 256, and the parameter default of 25, stored further back, shows that reading went on.
    BW::SSettings settings = Typical();
    settings.volumeThreshold = -100.0f;
    settings.maxVoices = 0;
    ASSERT_EQ(LoadChunks(1, {{BW::kTagGlobals, BW::SettingsPayload(settings)}}), kAuSuccess);
    EXPECT_FLOAT_EQ(AU::SoundEngine::GetVolumeThresholdDb(), -96.3f);
    EXPECT_EQ(AU::SoundEngine::GetMaxVoices(), 256u);
    bool found = false;
    EXPECT_EQ(g_auGameParameterManager->GetDefaultValue(kParam, &found), 25.0f);
    EXPECT_TRUE(found);
}

TEST_F(SettingsChunks, AMappingWithoutPointsChangesNothing)
{
    BW::SSettings settings = Typical();
    // The empty mapping goes in front, so the usual one is found only if the reader steps over
    // exactly the empty record.
    settings.mappings.insert(settings.mappings.begin(), BW::SSwitchMapping{kSwitchGroup + 1, kParam, 0, {}});
    ASSERT_EQ(LoadChunks(1, {{BW::kTagGlobals, BW::SettingsPayload(settings)}}), kAuSuccess);
    EXPECT_EQ(g_auSwitchManager->GetSwitch(kSwitchGroup + 1, AuGameParamKey{}), 0u);
    EXPECT_EQ(g_auSwitchManager->GetSwitch(kSwitchGroup, AuGameParamKey{}), 0xAu);
}

TEST_F(SettingsChunks, CountsPastThePayloadFailWithSeven)
{
    // Each cut lands inside a different count's records; the load fails with 7 and reads nothing past the end.
    const std::vector<u8> whole = BW::SettingsPayload(Typical());
    // Going by the fields written by hand below, 3 bytes end inside the 4-byte threshold, and 20
    // end inside the transition count, which starts at 4 + 2 + 4 + 4 + 4 = 18.
    for (const size_t cut : {size_t{3}, size_t{20}, size_t{40}, whole.size() - 1})
    {
        std::vector<u8> payload(whole.begin(), whole.begin() + static_cast<long>(cut));
        EXPECT_EQ(LoadChunks(10 + static_cast<u32>(cut), {{BW::kTagGlobals, payload}}), kAuInvalidFile) << cut;
    }
    // A huge transition count is refused before anything is read for it.
    BW::CByteWriter huge;
    // With records of a multiple of 4 bytes, 0x40000000 of them make a multiple of 2^32 bytes. A
    // size computed in 32 bits would wrap to 0 and seem to fit.
    huge.F32(-50);
    huge.U16(10);
    huge.U32(1);
    huge.U32(kGroup);
    huge.U32(0);
    huge.U32(0x40000000);
    EXPECT_EQ(LoadChunks(9, {{BW::kTagGlobals, huge.Data()}}), kAuInvalidFile);
}

TEST_F(SettingsChunks, VolumeCurvesAreMadeLinear)
{
    using BW::ValuePoint;
    const std::vector<BW::SEnvCurve> curves = {
        {1, kAuScaleLinToDb, {ValuePoint(0, -1.0f), ValuePoint(100, 0.0f)}},
        {0, 0, {ValuePoint(0, 5.0f)}},
        {1, 3, {}},
        {1, 0, {ValuePoint(0, -6.0f), ValuePoint(100, 0.0f)}},
    };
    // Linear volume curves are stored as gain minus one: -1 becomes 0 and 0 becomes 1, and the
    // scaling is dropped. A decibel curve keeps its points and gets a scaling that converts its
    // result.
    ASSERT_EQ(LoadChunks(1, {{BW::kTagEnvironment, BW::EnvironmentPayload(curves)}}), kAuSuccess);
    const CAuEnvironmentCurves& env = *g_auEnvironmentCurves;
    ASSERT_EQ(env.Curve(0).Count(), 2u);
    EXPECT_EQ(env.Curve(0).Scaling(), 0u);
    EXPECT_EQ(env.Curve(0).Points()[0].y, 0.0f);
    EXPECT_EQ(env.Curve(0).Points()[1].y, 1.0f);
    EXPECT_TRUE(env.Enabled(0));
    EXPECT_FALSE(env.Enabled(1));
    EXPECT_EQ(env.Curve(1).Scaling(), 0u) << "only volume curves change";
    EXPECT_EQ(env.Curve(1).Points()[0].y, 5.0f);
    EXPECT_TRUE(env.Enabled(2));
    EXPECT_EQ(env.Curve(2).Count(), 0u) << "a curve of 0 points is empty, not a memory error";
    EXPECT_EQ(env.Curve(3).Scaling(), kAuScaleDbToLin);
    EXPECT_EQ(env.Curve(3).Points()[0].y, -6.0f);
}

TEST_F(SettingsChunks, EnvironmentFailures)
{
    EXPECT_EQ(LoadChunks(1, {{BW::kTagEnvironment, {}}}), kAuFail);
    std::vector<u8> cut = BW::EnvironmentPayload({{1, 0, {BW::ValuePoint(0, 1), BW::ValuePoint(1, 1)}}});
    // The curve announces two points, but the 16 bytes kept end before the second is complete.
    cut.resize(4 + 12);
    EXPECT_EQ(LoadChunks(2, {{BW::kTagEnvironment, cut}}), kAuInvalidFile);
}

TEST_F(SettingsChunks, PlatformNamesMustMatchByteForByte)
{
    ASSERT_EQ(LoadChunks(1, {{BW::kTagPlatform, BW::PlatformPayload("Linux")}}), kAuSuccess);
    EXPECT_EQ(LoadChunks(2, {{BW::kTagPlatform, BW::PlatformPayload("Linux")}}), kAuSuccess);
    EXPECT_EQ(LoadChunks(3, {{BW::kTagPlatform, BW::PlatformPayload("linux")}}), kAuPlatformMismatch);
    EXPECT_EQ(LoadChunks(4, {{BW::kTagPlatform, {}}}), kAuSuccess);
    std::vector<u8> longer = BW::PlatformPayload("Linux");
    // The name now claims 200 bytes, far more than the chunk holds.
    longer[0] = 200;
    EXPECT_EQ(LoadChunks(5, {{BW::kTagPlatform, longer}}), kAuInvalidFile);
}
} // namespace
} // namespace NZyrEngine
