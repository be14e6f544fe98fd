// Per-player configurations built from form texts and classes, player parameters and interaction shapes.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include "game/qorvale/form_pack_overlay.h"

namespace NZyrQorTest
{
namespace
{
// Puts form text and a class index into a player slot, builds the slot with BuildPlayerConfig, and
// reads the merged result back as numbers, a scene symbol, interaction shapes and event
// configuration. What a form derives from is laid down before its own keys, and class values
// replace the pack's. Without a built configuration, reads give zero or null, and shapes are made
// from the player's sphere. The derived chains are also loaded straight from JSON, without an
// environment.
class QorPlayer : public CQorEnvTest
{
protected:
    f32 Param(CTestCommon& common, u64 slot, const char* path, f32 a, f32 b)
    {
        return common.GetPlayerParam(slot, CJson::PathSymbol(path), a, b);
    }
};

TEST_F(QorPlayer, ParametersBlendNumbersPairsAndPairsOfPairs)
{
    CTestCommon common(1, 0);
    common.forms[2] = R"({"x": 0.5, "y": [1.0, 3.0], "z": [[1.0, 2.0], 3.0], "w": [[1, 2], 3], "i": 4})";
    common.classes[2] = 99; // no class of that index: the whole classes database is overlaid
    ASSERT_TRUE(common.BuildPlayerConfig(2));
    EXPECT_EQ(common.playerConfigMask, 1u << 2);
    struct SCase
    {
        const char* path;
        f32 expected;
    };
    // At levels a = 0.25 and b = 0.8, y goes a quarter of the way from 1 to 3. In z, b weighs the
    // inner pair's first number, 0.8 * 1 + 0.2 * 2 = 1.2, and a then blends that toward 3: 0.75 *
    // 1.2 + 0.25 * 3 = 1.65. Whole numbers are not taken as floats, so w and i read 0 like a
    // missing path.
    const SCase cases[] = {
        {"x", 0.5f}, {"y", 1.5f}, {"z", 1.65f}, {"w", 0.0f}, {"i", 0.0f}, {"missing", 0.0f},
    };
    for (const SCase& c : cases)
        EXPECT_NEAR(Param(common, 2, c.path, 0.25f, 0.8f), c.expected, 1e-6f) << c.path;
    // Levels above 1 extrapolate.
    EXPECT_NEAR(Param(common, 2, "y", 2.0f, 0.0f), 5.0f, 1e-6f);
    EXPECT_EQ(Param(common, 3, "x", 0.25f, 0.8f), 0.0f) << "a slot without configuration";
    EXPECT_TRUE(common.classesConfig.GetCount("classes") == 2);
    // With the whole database overlaid, a class's values sit under its name; for a valid index
    // they sit at the root, as jump|slopelimit does in the next test.
    EXPECT_NEAR(Param(common, 2, "class_light|jump|slopelimit", 0.0f, 1.0f), 50.0f, 1e-6f);
}

TEST_F(QorPlayer, TheFormsDerivedChainAndTheClassBuildTheConfiguration)
{
    CTestCommon common(1, 0);
    common.forms[0] = R"({"derived_from": ["base_forms", "quadruped"], "speed": 9.0, "own": 1.0})";
    common.classes[0] = 1;
    ASSERT_TRUE(common.BuildPlayerConfig(0));
    EXPECT_EQ(Param(common, 0, "speed", 0, 1), 9.0f) << "the form's own keys come last";
    EXPECT_EQ(Param(common, 0, "own", 0, 1), 1.0f);
    // The class replaces the pack's slope limit; the pack's scene stays.
    EXPECT_EQ(Param(common, 0, "jump|slopelimit", 0, 1), 35.0f);
    EXPECT_EQ(common.GetPlayerSceneSymbol(0), CSymbol64(CSymbol64::HashString("scene_biped")));
    // The level 0.25 blends between 0.48 and 1.2, giving 0.36 + 0.3 = 0.66.
    EXPECT_NEAR(Param(common, 0, "grab|carry|compression", 0.25f, 0.8f), 0.75f * 0.48f + 0.25f * 1.2f, 1e-5f);
}

TEST_F(QorPlayer, AnUnparsableFormLeavesAnEmptyDatabaseWithItsBitClear)
{
    CTestCommon common(1, 0);
    common.forms[1] = R"({"x": 0.5)";
    ASSERT_TRUE(common.BuildPlayerConfig(1) == false);
    // The database exists although the text lacks its closing brace, so a non-null pointer does
    // not mean a usable configuration; the mask bit tells.
    EXPECT_NE(common.playerConfigs[1], nullptr);
    EXPECT_EQ(common.playerConfigMask & 2u, 0u);
    EXPECT_EQ(Param(common, 1, "x", 0.25f, 0.8f), 0.0f);
    EXPECT_EQ(CLogCapture::Count(kLogError, "Encountered an error"), 1u);
}

TEST_F(QorPlayer, DerivedChainsThatNeverEndAreRefused)
{
    const std::string text = R"({"me": {"derived_from": "me", "a": 1.0}, "p": {"derived_from": "q"},
                                 "q": {"derived_from": "p"}, "ok": {"derived_from": "base", "b": 2.0},
                                 "base": {"a": 3.0}})";
    CJson source;
    ASSERT_EQ(source.ParseText(text.c_str(), text.size()), kOk);
    // me names itself, and p and q name each other, so following derived_from would never stop.
    // The depth limit ends both, with one error logged for each path.
    for (const char* path : {"me", "p"})
    {
        CJson destination;
        EXPECT_FALSE(LoadFormPackOverlay(&destination, &source, path, nullptr, nullptr, false)) << path;
    }
    EXPECT_EQ(CLogCapture::Count(kLogError, "derived_from chain is deeper than 16"), 2u);
    CJson destination;
    ASSERT_TRUE(LoadFormPackOverlay(&destination, &source, "ok", nullptr, nullptr, false));
    EXPECT_EQ(destination.GetFloat("a", 0.0f), 3.0f);
    EXPECT_EQ(destination.GetFloat("b", 0.0f), 2.0f);
    CJson missing;
    CJson packForm;
    const std::string packText = R"({"derived_from": ["no_such_pack", "x"]})";
    ASSERT_EQ(packForm.ParseText(packText.c_str(), packText.size()), kOk);
    // An array names a pack and a path in it, where a plain string names a path in the same
    // source. A pack that cannot be found fails the load.
    EXPECT_FALSE(LoadFormPackOverlay(&missing, &packForm, "", nullptr, nullptr, false));
}

TEST_F(QorPlayer, ShapesWithoutConfigurationSpanTheSphereAhead)
{
    CTestCommon common(1, 0);
    common.playerSpheres[4].centre = {1.0f, 2.0f, 3.0f};
    common.playerSpheres[4].radius = 0.5f;
    SQorInteractionShape grab;
    common.GetGrabShape(4, CJson::PathSymbol("grab|player_shape"), {0.0f, 5.0f, 0.0f}, &grab);
    EXPECT_EQ(grab.fromCentre.x, 1.0f);
    EXPECT_EQ(grab.fromCentre.z, 3.0f);
    // The direction (0, 5, 0) has no horizontal part to follow, so the far centre falls back to
    // +z, one radius ahead: 3 + 0.5.
    EXPECT_EQ(grab.toCentre.z, 3.5f) << "straight up faces (0, 0, 1)";
    EXPECT_EQ(grab.fromRadius, 0.5f);
    EXPECT_EQ(grab.toRadius, 0.5f);
    EXPECT_EQ(grab.bottom, -0.5f);
    EXPECT_EQ(grab.top, 0.5f);
    EXPECT_EQ(grab.baseOffset, 2.0f);
    EXPECT_TRUE(std::isinf(grab.lookAtWeight));
    SQorInteractionShape vacuum;
    common.GetVacuumShape(4, {2.0f, 0.0f, 0.0f}, &vacuum);
    // The direction is normalised first: (2, 0, 0) puts the far centre at 1 + 0.5 and not at 1 + 2
    // * 0.5.
    EXPECT_EQ(vacuum.toCentre.x, 1.5f);
    EXPECT_EQ(vacuum.bottom, -0.5f);
}

TEST_F(QorPlayer, ShapesFromTheClassConfiguration)
{
    CTestCommon common(1, 0);
    common.forms[0] = "{}";
    common.classes[0] = 0;
    ASSERT_TRUE(common.BuildPlayerConfig(0));
    common.playerSpheres[0].centre = {0.0f, 0.0f, 0.0f};
    common.playerSpheres[0].radius = 1.0f;
    SQorInteractionShape grab;
    common.GetGrabShape(0, CJson::PathSymbol("grab|player_shape"), {1.0f, 0.0f, 0.0f}, &grab);
    EXPECT_FLOAT_EQ(grab.toCentre.x, 2.0f);
    EXPECT_FLOAT_EQ(grab.fromRadius, 1.1f);
    EXPECT_FLOAT_EQ(grab.top, 1.4f);
    EXPECT_FLOAT_EQ(grab.cutoffOffset, 0.1f - 1.0f);
    EXPECT_FLOAT_EQ(grab.lookAtWeight, 0.5f);
    SQorInteractionShape vacuum;
    common.GetVacuumShape(0, {1.0f, 0.0f, 0.0f}, &vacuum);
    EXPECT_FLOAT_EQ(vacuum.toRadius, 1.6f);
    EXPECT_FLOAT_EQ(vacuum.bottom, -1.6f) << "the slab widens to hold both spheres";
    EXPECT_FLOAT_EQ(vacuum.top, 1.6f);
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST(QorPlayerState, AResetStateHasLevelAAtZeroAndLevelBAtOne)
{
    SQorPlayerState state;
    // With the words filled with 0xAB first, a checked word that Reset left alone would fail below
    // instead of passing by chance.
    std::memset(state.words, 0xAB, sizeof(state.words));
    state.Reset();
    EXPECT_EQ(state.words[0], 1u << 24);
    u64 symbol = 0;
    std::memcpy(&symbol, reinterpret_cast<const u8*>(state.words) + 8, 8);
    EXPECT_EQ(symbol, CSymbol64().Value());
    EXPECT_EQ(DequantizeLevel63(&state.LevelA()), 0.0f);
    EXPECT_EQ(DequantizeLevel63(&state.LevelB()), 1.0f);
    EXPECT_EQ(state.words[9], 63u);
    EXPECT_EQ(state.words[10], 63u);
    EXPECT_EQ(state.words[35], ~0u);
    EXPECT_EQ(state.words[36], ~0u);
    EXPECT_EQ(state.words[42], 0u);
}

TEST_F(QorPlayer, EventsOfAFormReadItsPlayersBuiltConfiguration)
{
    CTestCommon common(1, 0);
    SQorEntity* form = common.CreateEntity(~0ull, nullptr);
    SQorEntity* prop = common.CreateEntity(~0ull, nullptr);
    form->playerSlot = 5;
    // A form with a slot does not fall back to the client's configuration while its own is
    // unbuilt; the prop, which was given no slot, does read the client's.
    EXPECT_EQ(form->GetEventConfig(), nullptr) << "not built yet";
    common.forms[5] = "{}";
    ASSERT_TRUE(common.BuildPlayerConfig(5));
    EXPECT_EQ(form->GetEventConfig(), common.playerConfigs[5]);
    EXPECT_EQ(prop->GetEventConfig(), &common.clientConfig);
    CTestScene scene;
    SQorEntity* sceneForm = scene.CreateEntity(~0ull, nullptr);
    sceneForm->playerSlot = 0;
    EXPECT_EQ(sceneForm->GetEventConfig(), &scene.clientConfig) << "outside a match every entity reads the client's";
}
} // namespace
} // namespace NZyrQorTest
