// Configuration loading: settings copied from the databases, curves, names and network quanta.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include "gs/dynamic_instance_manager.h"

#include <algorithm>
#include <random>

namespace NZyrQorTest
{
namespace
{
// Each test writes its JSON into a scratch data directory first and only then constructs a
// CTestScene, because the scene reads its configuration while it is being built. The copied values
// are then read straight off the scene and its zone. Tests that expect the load to fail call
// LoadConfig once more to get hold of the error code, which they pass on to ReleaseError. The
// curve table test needs no scene and works on a table alone.
class QorConfig : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        m_json = UseScratchData();
    }
    void WriteCommon(const std::string& text) { WriteJson(m_json, "common_config.json", text); }
    void WriteCurves(const std::string& text) { WriteJson(m_json, "curves_config.json", text); }

    std::string m_json;
};

TEST_F(QorConfig, GravityIsReadAsRealsOnly)
{
    struct SCase
    {
        const char* common;
        f32 zoneY;
        f32 directionY;
    };
    // The y component counts only when its literal is a real: -20.0 is used, while -20 leaves the
    // default of -9.80665. The direction takes the sign of y, and a zero vector still gives -1, so
    // it is not zero in any of these cases.
    const SCase cases[] = {
        {R"({"gravity": [0, -20.0, 0]})", -20.0f, -1.0f},
        {R"({"gravity": [0, -20, 0]})", -9.80665f, -1.0f},
        {R"({})", -9.80665f, -1.0f},
        {R"({"gravity": [0.0, 0.0, 0.0]})", 0.0f, -1.0f},
        {R"({"gravity": [0.0, 5.0, 0.0]})", 5.0f, 1.0f},
    };
    for (const SCase& c : cases)
    {
        WriteCommon(c.common);
        CTestScene scene;
        ASSERT_NE(scene.GetZone(), nullptr);
        EXPECT_FLOAT_EQ(scene.GetZone()->gravity.y, c.zoneY) << c.common;
        EXPECT_FLOAT_EQ(scene.GetZone()->gravity.x, 0.0f) << c.common;
        EXPECT_FLOAT_EQ(scene.gravityDir.y, c.directionY) << c.common;
    }
}

TEST_F(QorConfig, SettingsCopiedFromTheCommonConfiguration)
{
    WriteCommon(R"({"collisiontypes": {"Character": 33}, "lod": {"player": 2.0, "back": 3},
                    "contact": {"blendspeed": [1.5, 2.5], "attach_dist": 0.75}})");
    CTestScene scene;
    // Type number 33 runs past a 32-bit mask and wraps: 33 - 32 = 1, and 1 << 1 is 2.
    EXPECT_EQ(scene.characterCollisionMask, 2u);
    EXPECT_EQ(scene.lodPlayer, 2.0f);
    EXPECT_EQ(scene.lodBack, 0.0f) << "an integer literal is not a real";
    EXPECT_EQ(scene.contactBlendSpeed[1], 2.5f);
    EXPECT_EQ(scene.contactAttachDist, 0.75f);
    EXPECT_EQ(scene.contactMinSpeed, 0.0f);
    EXPECT_EQ(scene.networkQuanta.pos[0], 0.0f) << "missing quanta are 0";
}

TEST_F(QorConfig, NetworkQuantaComeFromTheirIndexedPaths)
{
    // No file is rewritten here, so the expected numbers are those of the scratch data as SetUp
    // left it; editing that data breaks this test.
    CTestScene scene;
    EXPECT_FLOAT_EQ(scene.networkQuanta.pos[3], 0.008f);
    EXPECT_FLOAT_EQ(scene.networkQuanta.ori[1], 0.001f);
    EXPECT_FLOAT_EQ(scene.networkQuanta.avl[2], 0.04f);
    EXPECT_FLOAT_EQ(scene.networkQuanta.contactNormalY, 0.02f);
    EXPECT_FLOAT_EQ(scene.networkQuanta.contactNormalAzimuth[1], 0.05f);
    EXPECT_FLOAT_EQ(scene.GetWeaponParam("lobber", "ramp"), 1.5f);
    EXPECT_FLOAT_EQ(scene.GetWeaponParam("lobber", "missing"), 0.0f);
}

TEST_F(QorConfig, CurvesKeepOneOfTwoCaseVariantsAndDefaultTheirTensionToZero)
{
    WriteCurves(R"({"Ramp": {"points": [[0.0, 0.0], [1.0, 2.0]]}, "ramp": {"points": [[0.0, 9.0]]},
                    "flat": {"tension": 0.75}})");
    CTestScene scene;
    // Three members give two entries: "Ramp" and "ramp" hash to the same symbol, so the second one
    // met finds its key taken.
    ASSERT_EQ(scene.curves.Count(), 2u);
    const i64 ramp = scene.curves.Find(CSymbol64(CSymbol64::HashString("ramp")));
    ASSERT_GE(ramp, 0);
    const SQorKeySpline& spline = scene.curves.At(static_cast<u64>(ramp)).spline;
    // Whichever member the iteration gives first stays, whole.
    if (spline.keys.Count() == 2)
    {
        EXPECT_EQ(spline.keys[1].x, 1.0f);
        // The point carries a single value, 2.0, and component 2 reads it too, so one number is
        // spread over the components.
        EXPECT_EQ(spline.keys[1].value[2], 2.0f);
    }
    else
    {
        ASSERT_EQ(spline.keys.Count(), 1u);
        EXPECT_EQ(spline.keys[0].value[0], 9.0f);
    }
    EXPECT_EQ(spline.tension, 0.0f);
    const i64 flat = scene.curves.Find(CSymbol64(CSymbol64::HashString("flat")));
    ASSERT_GE(flat, 0);
    // A curve without points is still entered, with no keys, and keeps its tension.
    EXPECT_EQ(scene.curves.At(static_cast<u64>(flat)).spline.keys.Count(), 0u);
    EXPECT_EQ(scene.curves.At(static_cast<u64>(flat)).spline.tension, 0.75f);
}

TEST_F(QorConfig, WithoutCurvesTheLoadFailsAfterGravityLodAndContact)
{
    WriteCommon(R"({"gravity": [0.0, -3.0, 0.0], "lod": {"front": 7.0}, "contact": {"minspeed": 0.25}})");
    std::filesystem::remove(m_json + "/curves_config.json");
    CTestScene scene;
    EXPECT_EQ(scene.GetZone()->gravity.y, -3.0f);
    EXPECT_EQ(scene.lodFront, 7.0f);
    EXPECT_EQ(scene.contactMinSpeed, 0.25f);
    // Construction survives the failed load but cannot return its code, so the load is run again
    // to see it.
    ErrCode code = scene.LoadConfig();
    EXPECT_NE(code, kOk);
    ReleaseError(&code);
}

TEST_F(QorConfig, AMalformedFileStopsTheLoadThere)
{
    WriteJson(m_json, "powers.json", "{ \"dash\": ");
    CTestScene scene;
    // 0 tells this case from a missing setting, which would give -9.80665.
    EXPECT_EQ(scene.GetZone()->gravity.y, 0.0f) << "gravity was not reached: the zone keeps its own";
    ErrCode code = scene.LoadConfig();
    EXPECT_NE(code, kOk);
    ReleaseError(&code);
}

TEST(QorCurveTable, SortingLargeUnluckyOrdersNeedsLittleStack)
{
    // Orders that drive a middle-pivot quicksort deep: sorted, reversed, all equal, organ pipe and random.
    const u64 n = 3000;
    std::vector<std::vector<i64>> orders(5);
    for (u64 i = 0; i < n; ++i)
    {
        orders[0].push_back(static_cast<i64>(i));
        orders[1].push_back(static_cast<i64>(n - i));
        orders[2].push_back(42);
        // With n = 3000 this climbs from 0 to 1499 and then falls from 1500 to 1, so nearly all
        // keys occur twice.
        orders[3].push_back(static_cast<i64>(i < n / 2 ? i : n - i));
    }
    orders[4] = orders[0];
    std::mt19937_64 random(7);
    std::shuffle(orders[4].begin(), orders[4].end(), random);
    for (const std::vector<i64>& keys : orders)
    {
        SQorCurveTable table;
        for (i64 key : keys)
            ASSERT_NE(table.AppendUnsorted(CSymbol64(static_cast<u64>(key))), nullptr);
        table.At(0).spline.SetTension(0.3f);
        // Appending leaves the table marked as unsorted. The order is checked only after Find,
        // which has to sort before it can search.
        EXPECT_NE(table.GetFlags() & SQorCurveTable::kFlagUnsorted, 0u);
        const i64 found = table.Find(CSymbol64(static_cast<u64>(keys[n / 3])));
        ASSERT_GE(found, 0);
        // Equal keys make the index ambiguous, so the key is compared instead: in the organ pipe
        // order, 1000 was appended at positions 1000 and 2000.
        EXPECT_EQ(table.At(static_cast<u64>(found)).key.Signed(), keys[n / 3]);
        bool ordered = table.Count() == n;
        for (u64 i = 1; i < table.Count(); ++i)
            ordered = ordered && table.At(i - 1).key.Signed() <= table.At(i).key.Signed();
        EXPECT_TRUE(ordered);
    }
    SQorCurveTable table;
    // Insert returns 1 for a new key and 0 for one already held. Keys are ordered as signed
    // numbers, so ~0 goes ahead of 5, where an unsigned order would put it last.
    EXPECT_EQ(table.Insert(CSymbol64(5)), 1);
    EXPECT_EQ(table.Insert(CSymbol64(~0ull)), 1) << "-1 sorts first";
    EXPECT_EQ(table.Insert(CSymbol64(5)), 0);
    EXPECT_EQ(table.At(0).key.Signed(), -1);
    EXPECT_EQ(table.Find(CSymbol64(6)), -1);
}
TEST_F(QorConfig, InstancedMembersWhoseSlotsFailLeaveTheTableEmptyAndConstructionGoesOn)
{
    WriteCommon(R"({"instanced": {"crate": ["props/crate", 16], "barrel": ["props/barrel", 8]}})");
    {
        // Without the canvas's manager nothing is asked for.
        CTestScene scene;
        EXPECT_EQ(scene.instanceSlots.Count(), 0u);
    }
    // A manager without room for slots (never created) refuses both: each refusal is reported and skipped.
    CGDynInstanceManager manager;
    SetDynInstanceManager(&manager);
    {
        CTestScene scene;
        EXPECT_EQ(scene.instanceSlots.Count(), 0u);
        EXPECT_EQ(manager.GetSlotCount(), 0u) << "nothing of a refused slot stays registered";
        EXPECT_EQ(GetEntityHookCalls(EQorHook::CreateInstancedAssets), 2u);
    }
    // Read after the block has closed, when the second scene has been destroyed as well.
    EXPECT_EQ(GetEntityHookCalls(EQorHook::ReleaseInstancedAssets), 2u);
    // The manager is a local object, so the global pointer to it is cleared before it goes out of
    // scope.
    SetDynInstanceManager(nullptr);
}

TEST_F(QorConfig, ReleasingInstancedAssetsEmptiesTheTableAndReportsSlotsTheManagerLacks)
{
    WriteCommon(R"({})");
    CGDynInstanceManager manager;
    SetDynInstanceManager(&manager);
    CTestScene scene;
    // The entries are added by hand, so the table holds two symbols for which the manager has no
    // slot.
    scene.instanceSlots.Add(CSymbol64::HashString("crate"));
    scene.instanceSlots.Add(CSymbol64::HashString("props/crate"));
    scene.ReleaseInstancedAssets();
    EXPECT_EQ(scene.instanceSlots.Count(), 0u);
    // The scene is still alive here and is destroyed with no manager set; the manager, declared
    // before it, goes last.
    SetDynInstanceManager(nullptr);
}
} // namespace
} // namespace NZyrQorTest
