#include "engine/vr_link.h"
#include "engine_test_support.h"

#include "containers/testing/test_support.h"

namespace NZyrEngineTest
{
namespace
{
using namespace NZyrEngine;

CallLog* g_vrLog = nullptr;
ErrCode g_vrInitResult = 0;

ErrCode FakeVrInit()
{
    g_vrLog->push_back("vr.Init");
    return g_vrInitResult != kOk ? ZYR_RAISE(kCodeError, "headset refused") : kOk;
}

void FakeVrShutdown()
{
    g_vrLog->push_back("vr.Shutdown");
}

void FakeEyeSize(i32* width, i32* height)
{
    *width = 1;
    *height = 1;
}

class EngineVrLinkTest : public CErrorDbTest
{
protected:
    void TearDown() override
    {
        SetEngineVrLink(nullptr);
        CErrorDbTest::TearDown();
    }
};

TEST_F(EngineVrLinkTest, TheLinkConnectsOnlyWithTheVrFlag)
{
    CallLog log;
    g_vrLog = &log;
    g_vrInitResult = kOk;
    CFakeVr frames(&log);
    const SEngineVrLink link{&FakeVrInit, &FakeVrShutdown, &frames, &FakeEyeSize};
    SetEngineVrLink(&link);
    for (const u32 vr : {0u, 1u})
    {
        log.clear();
        CEngine engine;
        SEngineSettings settings = TestSettings(0, 0, false);
        settings.renderPreset.vr = vr;
        ASSERT_EQ(engine.Init(&settings, 0), kOk);
        EXPECT_EQ(engine.Shutdown(), kOk);
        const CallLog expected = vr != 0 ? CallLog{"vr.Init", "vr.Shutdown"} : CallLog{};
        EXPECT_EQ(log, expected) << vr;
    }
}

TEST_F(EngineVrLinkTest, AFailingConnectionEndsInitWithItsCode)
{
    CallLog log;
    g_vrLog = &log;
    g_vrInitResult = 1;
    CFakeVr frames(&log);
    const SEngineVrLink link{&FakeVrInit, &FakeVrShutdown, &frames, &FakeEyeSize};
    SetEngineVrLink(&link);
    CEngine engine;
    SEngineSettings settings = TestSettings(0, 0, false);
    settings.renderPreset.vr = 1;
    ErrCode code = engine.Init(&settings, 0);
    EXPECT_GE(code, 1);
    ReleaseError(&code);
    // Shutdown after the failed start still disconnects (a no-op for a runtime that never connected).
    EXPECT_EQ(engine.Shutdown(), kOk);
    EXPECT_EQ(log, (CallLog{"vr.Init", "vr.Shutdown"}));
}
} // namespace
} // namespace NZyrEngineTest
