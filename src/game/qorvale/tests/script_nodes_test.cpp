#include "game/qorvale/script_nodes.h"
#include "script/tests/script_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace NZyrEngine;

namespace
{
class QorScriptNodesTest : public CScriptTest
{
protected:
    void SetUp() override
    {
        CScriptTest::SetUp();
        ASSERT_TRUE(RegisterQorScriptNodes());
        settings = {};
        settings.bloom = 2.0f;
        settings.chromaticShift[1] = 4.0f;
        settings.chromaticRadiusScale = 1.0f;
        settings.tint[2] = 1.0f;
        settings.vignetteExposureOffset = -1.0f;
        SetQorFullScreenSettings(&settings);
    }
    void TearDown() override
    {
        SetQorFullScreenSettings(nullptr);
        CScriptTest::TearDown();
    }

    SQorFullScreenSettings settings;
};

constexpr auto kReal = EScriptValueKind::Real;
constexpr auto kInteger = EScriptValueKind::Integer;
} // namespace

TEST_F(QorScriptNodesTest, EveryGameNodeAndExpressionIsRegisteredAfterTheEngines)
{
    EXPECT_EQ(GetScriptExecutorRegistry()->Count(), kBuiltInScriptNodeCount + kQorScriptNodeCount);
    EXPECT_EQ(GetScriptExpressionRegistry()->Count(), kBuiltInScriptExpressionCount + 7u);
    for (const SQorScriptNodeEntry& entry : kQorScriptNodes)
        EXPECT_EQ(FindScriptNodeExecutor(Sym(entry.name)), entry.executor) << entry.name;
    for (const char* name : {"RealToString", "IntToString", "SecondsToTime", "QorAllianceViewportsExpression",
                             "QorEntityViewportIDExpression", "QorEntityAllianceViewportsExpression",
                             "QorLocalPlayerViewportsExpression"})
        EXPECT_NE(FindScriptExpression(Sym(name)), &ScriptEmptyExpression) << name;
}

TEST_F(QorScriptNodesTest, WithoutADeadlineEachNodeFinishesAsItsStepsSay)
{
    // Only the motor node keeps running by itself (health 1 by default); every other node has no update step or
    // one that completes at once here.
    for (const SQorScriptNodeEntry& entry : kQorScriptNodes)
    {
        CNodeHarness node(entry.name);
        ASSERT_EQ(node.Step(), -1) << entry.name;
        const bool keepsRunning = std::string(entry.name) == "QorScriptNodeRumbleDirect";
        EXPECT_EQ(node.Step(), keepsRunning ? -1 : 0) << entry.name;
    }
    CNodeHarness motors("QorScriptNodeRumbleDirect");
    motors.Step();
    motors.Step();
    motors.Bind("health", kReal, 0.0f);
    EXPECT_EQ(motors.Step(), 0);
}

TEST_F(QorScriptNodesTest, ADeadlineKeepsAnyNodeRunningUntilTheContextTimeReachesIt)
{
    CNodeHarness node("QorScriptNodePlaySound");
    node.Step();
    node.state.deadline = 5000000;
    SetGameSeconds(4.0);
    EXPECT_EQ(node.Step(), -1);
    SetGameSeconds(5.0);
    EXPECT_EQ(node.Step(), 0);
}

TEST_F(QorScriptNodesTest, ConstructionWritesTheDefaultsAndLeavesPinsWithoutOne)
{
    CNodeHarness hidden("QorScriptNodeSetHidden");
    hidden.Step();
    EXPECT_EQ(hidden.Read<const char*>(0), nullptr);
    EXPECT_EQ(hidden.Read<u64>(8), CSymbol64::kEmpty);
    EXPECT_TRUE(std::isinf(hidden.Read<f32>(44)));
    EXPECT_EQ(hidden.Read<i32>(64), 1);
    EXPECT_EQ(hidden.Read<SScriptNodeState*>(72), &hidden.state);

    CNodeHarness mesh("QorScriptNodeShowMesh");
    mesh.Step();
    EXPECT_EQ(mesh.Read<f32>(60), 1.0f);
    EXPECT_EQ(mesh.Read<i64>(72), -1);
    EXPECT_EQ(mesh.Read<i64>(80), -1);
    EXPECT_EQ(mesh.Read<f32>(100), 1.0f);

    CNodeHarness sceneSet("QorScriptNodeEnableSceneSet");
    sceneSet.Step();
    EXPECT_EQ(sceneSet.Read<i32>(28), -1);
    EXPECT_EQ(sceneSet.Read<i32>(40), -1);
    EXPECT_EQ(sceneSet.Read<i32>(56), -1);

    CNodeHarness bloom("QorScriptNodeSetFullScreenBloom");
    bloom.Step();
    EXPECT_EQ(bloom.Read<u32>(0), 0xCDCDCDCDu) << "full-screen targets have no default";
    EXPECT_EQ(bloom.Read<u32>(12), 0u) << "the reserved word is cleared";

    CNodeHarness shake("QorScriptNodeCameraShake");
    shake.Step();
    EXPECT_STREQ(shake.Read<const char*>(0), "");
    EXPECT_EQ(shake.Read<f32>(16), 1.0f);
}

TEST_F(QorScriptNodesTest, PinPathsBindByTheDescriptorsOfTheGameNodes)
{
    const struct
    {
        const char* node;
        const char* path;
        u32 kind;
        i32 offset;
        ScriptPinSetterFn setter;
    } cases[] = {
        {"QorScriptNodeSetFullScreenChromAber", "rgbshift.y", 1, 4, &Copy32},
        {"QorScriptNodeSetFullScreenChromAber", "rgbshift", 1, 0, &ScriptEmptySetter},
        {"QorScriptNodeSetFullScreenChromAber", "radiusscale.x", 1, 0, &ScriptEmptySetter},
        {"QorScriptNodeSetFullScreenChromAber", "rgbshift.radiusscale", 1, 16, &Copy32},
        {"QorScriptNodeSetFullScreenChromAber", "pad_", 1, 0, &ScriptEmptySetter},
        {"QorScriptNodeSendEvent", "pad0", 0, 0, &ScriptEmptySetter},
        {"QorScriptNodeSendEvent", "event", 3, 72, &ScriptEmptySetter},
        {"QorScriptNodeSendEvent", "event", 7, 0, &ScriptEmptySetter},
        {"QorScriptNodeSendEvent", "maxspeed", 0, 44, &SetRealFromInteger},
        {"QorScriptNodeSetParm", "self", 4, 84, &SetIntegerFromBoolean},
        {"QorScriptNodeSetSmartTagHidden", "hidden", 1, 0, &SetUnsignedFromReal},
        {"QorScriptNodePlaySound", "soundevent", 6, 8, &SetStringFromInline},
        {"QorScriptNodeSetFullScreenVignette", "exposurelerp", 1, 12, &Copy32},
        {"QorScriptNodeSetFullScreenTint", "restore", 4, 24, &SetIntegerFromBoolean},
    };
    for (const auto& c : cases)
    {
        i32 offset = -1;
        ScriptPinSetterFn setter = nullptr;
        InspectScriptNodePin(Sym(c.node), c.path, c.kind, &offset, &setter);
        EXPECT_EQ(offset, c.offset) << c.node << " " << c.path << " " << c.kind;
        EXPECT_EQ(setter, c.setter) << c.node << " " << c.path << " " << c.kind;
    }
}

TEST_F(QorScriptNodesTest, IntegerPinsTruncateRealsThroughSixtyFourBits)
{
    CNodeHarness node("QorScriptNodeEnableSceneSet");
    node.Step();
    node.Bind("behavior", kReal, 3.9f);
    node.Bind("viewportmask", kReal, -1.0f);
    EXPECT_EQ(node.Read<i32>(16), 3);
    EXPECT_EQ(node.Read<u32>(28), 0xFFFFFFFFu);
}

TEST_F(QorScriptNodesTest, AFullScreenNodeBlendsFromTheSavedValuesAndRestoresThemWhenAsked)
{
    // restore and no deadline: blended once and written back in the same call.
    CNodeHarness restored("QorScriptNodeSetFullScreenBloom");
    restored.Step();
    restored.Bind("bloom", kReal, 10.0f);
    restored.Bind("bloomlerp", kReal, 0.5f);
    restored.Bind("restore", kInteger, i32{1});
    EXPECT_EQ(restored.Step(), 0);
    EXPECT_EQ(settings.bloom, 2.0f);

    // Without restore the blend stays.
    CNodeHarness kept("QorScriptNodeSetFullScreenBloom");
    kept.Step();
    kept.Bind("bloom", kReal, 10.0f);
    kept.Bind("bloomlerp", kReal, 0.25f);
    kept.Bind("restore", kInteger, i32{0});
    EXPECT_EQ(kept.Step(), 0);
    EXPECT_EQ(settings.bloom, 4.0f);

    // With a deadline every update blends from the value saved at the start, and the stop step restores.
    CNodeHarness shift("QorScriptNodeSetFullScreenChromAber");
    shift.Step();
    shift.Bind("rgbshift.y", kReal, 8.0f);
    shift.Bind("radiusscale", kReal, 3.0f);
    shift.Bind("rgblerp", kReal, 0.5f);
    shift.Bind("radiuslerp", kReal, 1.0f);
    shift.Bind("strengthlerp", kReal, 0.0f);
    shift.Bind("strengthoffset", kReal, 9.0f);
    shift.Bind("restore", kInteger, i32{1});
    shift.state.deadline = 1000000;
    EXPECT_EQ(shift.Step(), -1);
    EXPECT_EQ(settings.chromaticShift[1], 6.0f);
    EXPECT_EQ(settings.chromaticShift[0], 0.0f);
    EXPECT_EQ(settings.chromaticRadiusScale, 3.0f);
    EXPECT_EQ(settings.chromaticStrengthOffset, 0.0f);
    shift.Bind("rgblerp", kReal, 1.0f);
    EXPECT_EQ(shift.Step(), -1);
    EXPECT_EQ(settings.chromaticShift[1], 8.0f);
    SetGameSeconds(1.0);
    EXPECT_EQ(shift.Step(), 0);
    EXPECT_EQ(settings.chromaticShift[1], 4.0f);
    EXPECT_EQ(settings.chromaticRadiusScale, 1.0f);
}

TEST_F(QorScriptNodesTest, TintAndVignetteBlendTheirOwnValues)
{
    CNodeHarness tint("QorScriptNodeSetFullScreenTint");
    tint.Step();
    tint.Bind("tintb", kReal, 0.0f);
    tint.Bind("saturation", kReal, 2.0f);
    tint.Bind("tintlerp", kReal, 0.5f);
    tint.Bind("saturationlerp", kReal, 0.5f);
    tint.Bind("restore", kInteger, i32{0});
    EXPECT_EQ(tint.Step(), 0);
    EXPECT_EQ(settings.tint[2], 0.5f);
    EXPECT_EQ(settings.saturation, 1.0f);

    CNodeHarness vignette("QorScriptNodeSetFullScreenVignette");
    vignette.Step();
    vignette.Bind("curve", kReal, 1.0f);
    vignette.Bind("exposureoffset", kReal, 1.0f);
    vignette.Bind("curvelerp", kReal, 0.0f);
    vignette.Bind("exposurelerp", kReal, 0.75f);
    vignette.Bind("restore", kInteger, i32{0});
    EXPECT_EQ(vignette.Step(), 0);
    EXPECT_EQ(settings.vignetteCurve, 0.0f);
    EXPECT_EQ(settings.vignetteExposureOffset, 0.5f);
}

TEST_F(QorScriptNodesTest, WithoutPublishedSettingsAFullScreenNodeStillRunsThroughItsStates)
{
    SetQorFullScreenSettings(nullptr);
    CNodeHarness node("QorScriptNodeSetFullScreenExposure");
    node.Step();
    node.Bind("restore", kInteger, i32{1});
    EXPECT_EQ(node.Step(), 0);
}
