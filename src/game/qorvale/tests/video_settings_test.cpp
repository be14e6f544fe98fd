// The video settings record: defaults and presets, reading with clamps, writing, and handing the settings to
// the engine and the renderer.
#include "game/qorvale/video_settings.h"

#include "json/json.h"
#include "json/tests/json_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

using namespace NZyrEngine;

namespace
{
using QorVideoSettingsTest = CJsonTest;
// What -1 becomes when it is stored in a u32 field.
constexpr u32 kAllOnes = std::numeric_limits<u32>::max();

TEST(QorGraphicsQuality, PresetsFillTheRecordAndOtherLevelsLeaveIt)
{
    SQorGraphicsQuality quality;
    SQorGraphicsQuality::SetPreset(1, &quality);
    EXPECT_EQ(quality.shadowResolution, 384u);
    EXPECT_EQ(quality.bloom, 0u);
    SQorGraphicsQuality::SetPreset(3, &quality);
    EXPECT_EQ(quality.msaa, 2u);
    EXPECT_EQ(quality.temporalAntialiasing, 1u);
    EXPECT_EQ(quality.cascadeResolution, 2048u);
    EXPECT_FLOAT_EQ(quality.cascadeDistance, 1.0f);
    EXPECT_EQ(quality.dof, 3u);
    // 0 and 4 lie just outside the presets 1 to 3. The record still holds preset 3's 2048, which
    // shows that neither call wrote to it.
    for (u32 level : {0u, 4u})
    {
        SQorGraphicsQuality::SetPreset(level, &quality);
        EXPECT_EQ(quality.cascadeResolution, 2048u) << level;
    }
}

TEST(QorVideoSettings, DefaultsUsePresetTwoAndSetDefaultsRestoresThem)
{
    SQorVideoSettings settings;
    EXPECT_EQ(settings.dynamicResTargetFps, 30u);
    EXPECT_EQ(settings.frameCap, 60u);
    EXPECT_EQ(settings.windowMode, 1u);
    EXPECT_EQ(settings.vsync, 1u);
    EXPECT_EQ(settings.qualityLevel, 2u);
    // The active record and the custom one both start from preset 2.
    for (const SQorGraphicsQuality* quality : {&settings.quality, &settings.user})
    {
        EXPECT_EQ(quality->shadowResolution, 512u);
        EXPECT_EQ(quality->dof, 2u);
        EXPECT_FLOAT_EQ(quality->shadowFilterScale, 0.5f);
    }
    // One change at the top level, one in the nested custom record and one in the resolution, so a
    // reset that skipped a part would show.
    settings.frameCap = 0;
    settings.user.msaa = 2;
    settings.resolution = {800, 600};
    settings.SetDefaults();
    EXPECT_EQ(settings.frameCap, 60u);
    EXPECT_EQ(settings.user.msaa, 0u);
    EXPECT_EQ(settings.resolution.x, 0);
}

TEST_F(QorVideoSettingsTest, MissingObjectKeepsTheFieldsButStillClamps)
{
    CJson db;
    // The "framecap" under another key must not be picked up: only the object named in the call is
    // searched.
    Load(db, R"({"other": {"framecap": 10}})");
    SQorVideoSettings settings;
    settings.frameCap = 45;
    // 9 is above the highest window mode, 2. Clamping covers the whole record and not just the
    // keys found, so a bad value already in memory is corrected too.
    settings.windowMode = 9;
    EXPECT_EQ(SQorVideoSettings::Read(&db, "gfx", &settings), kOk);
    EXPECT_EQ(settings.frameCap, 45u);
    EXPECT_EQ(settings.windowMode, 2u);
}

// One read case: the "gfx" object's text and the field it must leave at a value.
struct SReadCase
{
    const char* gfx;
    // The fields differ in type, and the result is widened to u64. A negative signed field would
    // come out as a huge number, so the -5 case also shows that the clamp to 0 came first.
    std::function<u64(const SQorVideoSettings&)> field;
    u64 expected;
};

TEST_F(QorVideoSettingsTest, IntegerKeysReadWithTheBooleanAndRangeRulesThenClamp)
{
    const auto msaa = [](const SQorVideoSettings& s) { return s.quality.msaa; };
    // The value is stored first and clamped afterwards. For msaa, -1 wraps to 4294967295 and is
    // then cut to 2, while bloom keeps the wrapped value. In vsync -1 is let through but 7 is cut
    // to 4. Booleans read as 1 or 0. A fraction or a string is not taken, so the field keeps its
    // default. Shadow resolution is held between 256 and 4096, so 100 and 10000 end up at the
    // limits.
    const SReadCase cases[] = {
        {R"({"quality": {"msaa": true}})", msaa, 1},
        {R"({"quality": {"msaa": 5}})", msaa, 2},
        {R"({"quality": {"msaa": -1}})", msaa, 2},
        {R"({"quality": {"msaa": 1.5}})", msaa, 0},
        {R"({"quality": {"msaa": "high"}})", msaa, 0},
        {R"({"quality": {"bloom": -1}})", [](const SQorVideoSettings& s) { return s.quality.bloom; }, kAllOnes},
        {R"({"quality": {"bloom": false}})", [](const SQorVideoSettings& s) { return s.quality.bloom; }, 0},
        {R"({"quality": {"shadowresolution": 100}})",
         [](const SQorVideoSettings& s) { return s.quality.shadowResolution; }, 256},
        {R"({"quality": {"shadowresolution": 10000}})",
         [](const SQorVideoSettings& s) { return s.quality.shadowResolution; }, 4096},
        {R"({"quality": {"dof": 7}})", [](const SQorVideoSettings& s) { return s.quality.dof; }, 3},
        {R"({"resolution": {"x": -5, "y": 720}})", [](const SQorVideoSettings& s) { return s.resolution.x; }, 0},
        {R"({"resolution": {"x": -5, "y": 720}})", [](const SQorVideoSettings& s) { return s.resolution.y; }, 720},
        {R"({"vsync": -1})", [](const SQorVideoSettings& s) { return s.vsync; }, kAllOnes},
        {R"({"vsync": 7})", [](const SQorVideoSettings& s) { return s.vsync; }, 4},
        {R"({"dynamicresolution": 3})", [](const SQorVideoSettings& s) { return s.dynamicResolution; }, 1},
        {R"({"windowmodedebug": 5})", [](const SQorVideoSettings& s) { return s.windowModeDebug; }, 2},
        {R"({"qualitylevel": 9})", [](const SQorVideoSettings& s) { return s.qualityLevel; }, 3},
        {R"({"framecap": 0})", [](const SQorVideoSettings& s) { return s.frameCap; }, 0},
        {R"({"refreshnum": 4294967295})", [](const SQorVideoSettings& s) { return s.refreshNum; }, kAllOnes},
        // The custom record is read but never clamped.
        {R"({"user": {"msaa": 9}})", [](const SQorVideoSettings& s) { return s.user.msaa; }, 9},
    };
    for (const SReadCase& c : cases)
    {
        CJson db;
        Load(db, (std::string(R"({"gfx": )") + c.gfx + "}").c_str());
        // A new record for each case, so a value that is ignored shows the default and not the
        // previous case's result.
        SQorVideoSettings settings;
        // A value of the wrong kind is skipped without an error, so the code is kOk in those cases
        // too.
        EXPECT_EQ(SQorVideoSettings::Read(&db, "gfx", &settings), kOk) << c.gfx;
        EXPECT_EQ(c.field(settings), c.expected) << c.gfx;
    }
}

TEST_F(QorVideoSettingsTest, FloatKeysTakeOnlyRealsAndAreClamped)
{
    CJson db;
    Load(db, R"({"gfx": {"resolutionscale": 0.75, "quality": {"cascadedistance": 1, "shadowfilterscale": 2.5},
                 "user": {"cascadedistance": 0.25}}})");
    SQorVideoSettings settings;
    ASSERT_EQ(SQorVideoSettings::Read(&db, "gfx", &settings), kOk);
    EXPECT_FLOAT_EQ(settings.resolutionScale, 0.75f);
    // The 1 in the text is an integer and this key takes only reals, so the default 0.5 stays. A
    // value of 1.0 would have been read.
    EXPECT_FLOAT_EQ(settings.quality.cascadeDistance, 0.5f);
    // 2.5 is a real and is read, then clamped to the upper limit of 1.
    EXPECT_FLOAT_EQ(settings.quality.shadowFilterScale, 1.0f);
    EXPECT_FLOAT_EQ(settings.user.cascadeDistance, 0.25f);
}

TEST_F(QorVideoSettingsTest, OutOfRangeIntegerStopsReadingWithItsPath)
{
    CJson db;
    // 4294967296 is 2 to the power 32, one more than a u32 can hold. Unlike -1, it is an error and
    // is not wrapped.
    Load(db, R"({"gfx": {"framecap": 30, "windowmode": 4294967296, "vsync": 0, "quality": {"msaa": 2}}})");
    SQorVideoSettings settings;
    const ErrCode code = SQorVideoSettings::Read(&db, "gfx", &settings);
    EXPECT_TRUE(IsError(code, kDataError, "Integer is out of the range supported by its storage type",
                        "\n\nPath: gfx|windowmode"));
    // The code stands for an open error record, which the caller has to release.
    Release(code);
    // Reading stops at the first error and undoes nothing: the frame cap read earlier stays at 30,
    // while the failing field and those after it keep their old values.
    EXPECT_EQ(settings.frameCap, 30u);
    EXPECT_EQ(settings.windowMode, 1u);
    EXPECT_EQ(settings.vsync, 1u);
    EXPECT_EQ(settings.quality.msaa, 0u);

    // 2147483648 is one above the largest i32, so the signed fields have their own limit. The
    // record is reused, and y and vsync still hold their defaults because the failure in x comes
    // before both.
    Load(db, R"({"gfx": {"resolution": {"x": 2147483648, "y": 600}, "vsync": 0}})");
    const ErrCode signedCode = SQorVideoSettings::Read(&db, "gfx", &settings);
    EXPECT_TRUE(IsError(signedCode, kDataError, "Path: gfx|resolution|x"));
    Release(signedCode);
    EXPECT_EQ(settings.resolution.y, 0);
    EXPECT_EQ(settings.vsync, 1u);
}

TEST_F(QorVideoSettingsTest, WriteCreatesEveryKeyAndReadsBackTheSameRecord)
{
    CJson db;
    SQorVideoSettings written;
    // The values differ from the defaults, so a read that did nothing could not pass the
    // comparison below.
    written.frameCap = 144;
    written.resolution = {2560, 1440};
    written.resolutionScale = 0.5f;
    written.qualityLevel = 0;
    SQorGraphicsQuality::SetPreset(3, &written.quality);
    written.user.msaa = 1;
    ASSERT_EQ(SQorVideoSettings::Write(&db, "gfx", &written), kOk);
    EXPECT_EQ(db.GetCount("gfx"), 16u);
    EXPECT_EQ(db.GetCount("gfx|quality"), 12u);
    EXPECT_EQ(db.GetCount("gfx|user"), 12u);
    EXPECT_EQ(db.GetInt("gfx|resolution|x", 0), 2560);
    // Preset 3 sets this to exactly 1. Written as a plain 1 it would be an integer, and Read would
    // skip it.
    EXPECT_TRUE(db.IsReal("gfx|quality|cascadedistance"));
    // Preset 3 turns temporal antialiasing on, yet no key is written for it, so the setting does
    // not survive a save and load.
    EXPECT_EQ(Text(db).find("temporal"), std::string::npos);

    SQorVideoSettings read;
    // Starting from preset 1 ensures that the 2048 checked below can only have come from the text.
    SQorGraphicsQuality::SetPreset(1, &read.quality);
    ASSERT_EQ(SQorVideoSettings::Read(&db, "gfx", &read), kOk);
    EXPECT_EQ(read.frameCap, 144u);
    EXPECT_EQ(read.resolution.y, 1440);
    EXPECT_FLOAT_EQ(read.resolutionScale, 0.5f);
    EXPECT_EQ(read.qualityLevel, 0u);
    EXPECT_EQ(read.quality.cascadeResolution, 2048u);
    EXPECT_EQ(read.user.msaa, 1u);
}

TEST_F(QorVideoSettingsTest, WriteReplacesValuesOfTheWrongKindAndLeavesCachedMode)
{
    CJson db;
    // Three mismatches: a boolean where an integer belongs, a number where an object belongs, and
    // an integer where a real belongs. Write has to replace each one, the second with a whole
    // object.
    Load(db, R"({"gfx": {"framecap": true, "resolution": 5, "quality": {"cascadedistance": 1}}, "keep": 1})");
    ASSERT_EQ(db.BuildCache(), kOk);
    SQorVideoSettings settings;
    settings.windowMode = 7;
    ASSERT_EQ(SQorVideoSettings::Write(&db, "gfx", &settings), kOk);
    // Write changes the tree, so it gives up the cache. A caller that relies on cached lookups has
    // to build it again.
    EXPECT_EQ(db.cache, nullptr);
    EXPECT_EQ(db.GetInt("gfx|framecap", -1), 60);
    EXPECT_EQ(db.GetInt("gfx|resolution|y", -1), 0);
    EXPECT_FLOAT_EQ(db.GetFloat("gfx|quality|cascadedistance", -1.0f), 0.5f);
    // The record is clamped before it is written.
    EXPECT_EQ(db.GetInt("gfx|windowmode", -1), 2);
    // The clamp acts on the caller's own record, so Write may change its argument: 7 has become 2
    // here as well as in the text.
    EXPECT_EQ(settings.windowMode, 2u);
    EXPECT_EQ(db.GetInt("keep", 0), 1);
}

TEST_F(QorVideoSettingsTest, WriteReportsAValueItCannotStoreAndStillWritesTheRest)
{
    CJson db;
    Load(db, R"({"gfx": {"resolutionscale": 0.5}})");
    SQorVideoSettings settings;
    // JSON has no notation for infinity, so this value cannot be stored.
    settings.resolutionScale = std::numeric_limits<f32>::infinity();
    settings.vsync = 0;
    const ErrCode code = SQorVideoSettings::Write(&db, "gfx", &settings);
    EXPECT_TRUE(IsError(code, kDataError, "resolutionscale"));
    Release(code);
    // Releasing the single returned code leaves no record open, so Write hands over everything it
    // has reported.
    EXPECT_EQ(OpenRecords(), 0u);
    // The key that failed keeps its old value, while the keys after it are still written. The
    // result is a mix of old and new settings, and the code is the only sign of it.
    EXPECT_FLOAT_EQ(db.GetFloat("gfx|resolutionscale", 0.0f), 0.5f);
    EXPECT_EQ(db.GetInt("gfx|vsync", -1), 0);
    EXPECT_EQ(db.GetCount("gfx|user"), 12u);
}

TEST_F(QorVideoSettingsTest, ApplyFeedsRendererEngineAndFrameLimiter)
{
    SQorVideoSettings settings;
    // The record is filled by hand with values outside the ranges and does not pass through Read,
    // so the limits checked below are the ones Apply enforces itself.
    settings.frameCap = 0;
    settings.dynamicResTargetFps = 0;
    settings.resolutionScale = 0.004f;
    settings.vsync = 3;
    settings.display = 1;
    settings.resolution = {1280, 720};
    settings.refreshNum = 60000;
    settings.refreshDenom = 1001;
    settings.quality.msaa = 0;
    settings.quality.temporalAntialiasing = 1;
    settings.quality.shadowMsaa = 5;
    settings.quality.shadowFilterScale = -1.0f;
    settings.quality.shadowResolution = 9000;
    // Starts empty, so Apply has to create both frame limiter keys.
    CJson usersettings;
    SQorRendererVideoSettings renderer;
    SQorEngineWindowState engine;
    ASSERT_EQ(settings.Apply(&renderer, &engine, &usersettings), kOk);
    // A cap of 0 gives lock mode 0, and the cap of 75 further down gives mode 2. The cap itself
    // goes to "max_fps" in both cases.
    EXPECT_EQ(usersettings.GetInt("fpslockmode", -1), 0);
    EXPECT_EQ(usersettings.GetInt("max_fps", -1), 0);
    EXPECT_EQ(renderer.antialiasing, 1u);
    EXPECT_EQ(renderer.temporalAntialiasing, 1u);
    EXPECT_EQ(renderer.shadowMsaa, 2u);
    EXPECT_FLOAT_EQ(renderer.shadowFilterScale, 0.0f);
    EXPECT_EQ(renderer.shadowResolution, 4096u);
    // This field was not touched, so 1024 is the value from the default preset.
    EXPECT_EQ(renderer.cascadeResolution, 1024u);
    // A target of 0 is raised to 1.
    EXPECT_EQ(renderer.dynamicResolutionTargetFps, 1u);
    EXPECT_FLOAT_EQ(renderer.resolutionScale, 0.01f);
    // The minimum is half the scale but not below 0.01. Half of the already raised 0.01 would be
    // 0.005, so the floor applies; with 0.8 the half, 0.4, is used.
    EXPECT_FLOAT_EQ(renderer.dynamicResolutionMinScale, 0.01f);
    // The renderer takes values up to 2 only, although the record itself allows 4.
    EXPECT_EQ(renderer.vsync, 2u);
    EXPECT_EQ(renderer.displayIndex, 1u);
    EXPECT_EQ(engine.requestedDisplayMode.width, 1280);
    EXPECT_EQ(engine.requestedDisplayMode.refreshDenominator, 1001u);

    settings.frameCap = 75;
    settings.resolutionScale = 0.8f;
    ASSERT_EQ(settings.Apply(&renderer, &engine, &usersettings), kOk);
    EXPECT_EQ(usersettings.GetInt("fpslockmode", -1), 2);
    EXPECT_EQ(usersettings.GetInt("max_fps", -1), 75);
    EXPECT_FLOAT_EQ(renderer.dynamicResolutionMaxScale, 0.8f);
    EXPECT_FLOAT_EQ(renderer.dynamicResolutionMinScale, 0.4f);
}

TEST_F(QorVideoSettingsTest, ApplyMapsDepthOfFieldAndWindowModes)
{
    // Indexed by the dof level. Level 0 switches the effect off but still sets the strength to 1,
    // the same as level 3.
    const f32 strengths[] = {1.0f, 0.29f, 0.6f, 1.0f};
    SQorVideoSettings settings;
    SQorRendererVideoSettings renderer;
    SQorEngineWindowState engine;
    for (u32 dof = 0; dof < 4; ++dof)
    {
        settings.quality.dof = dof;
        // The settings database is optional: with a null pointer Apply skips the frame limiter
        // keys and still returns kOk.
        ASSERT_EQ(settings.Apply(&renderer, &engine, nullptr), kOk);
        EXPECT_EQ(renderer.depthOfField, dof != 0 ? 1u : 0u) << dof;
        EXPECT_FLOAT_EQ(renderer.depthOfFieldStrength, strengths[dof]) << dof;
    }
    // Mode 1 sets the engine's flag, mode 2 clears it, mode 0 leaves it.
    const struct
    {
        u32 mode;
        u16 flagBefore;
        u16 flagAfter;
    } modes[] = {{1, 0, 1}, {2, 1, 0}, {0, 1, 1}, {0, 0, 0}};
    // One engine state serves all rows, so the flag is set by hand before each call. Mode 0 has
    // two rows because a single one could not tell leaving the flag alone from setting or clearing
    // it.
    for (const auto& m : modes)
    {
        settings.windowMode = m.mode;
        engine.windowMode1Flag = m.flagBefore;
        ASSERT_EQ(settings.Apply(&renderer, &engine, nullptr), kOk);
        EXPECT_EQ(engine.windowMode, m.mode);
        EXPECT_EQ(engine.windowMode1Flag, m.flagAfter) << m.mode;
    }
}

TEST_F(QorVideoSettingsTest, ApplyReportsAFrameLimiterKeyItCannotStore)
{
    CJson usersettings;
    Load(usersettings, R"({"max_fps": 30})");
    // Values cannot be stored while the database is in cached mode. Write leaves that mode by
    // itself, but Apply reports an error, so callers must pass a database without a cache.
    ASSERT_EQ(usersettings.BuildCache(), kOk);
    SQorVideoSettings settings;
    SQorRendererVideoSettings renderer;
    SQorEngineWindowState engine;
    const ErrCode code = settings.Apply(&renderer, &engine, &usersettings);
    // A failure is a positive code with a record behind it, released on the next line.
    EXPECT_GT(code, 0);
    Release(code);
    EXPECT_EQ(OpenRecords(), 0u);
}

TEST(QorVideoSettings, CopyToEngineSettingsFillsTheDisplayFields)
{
    SQorVideoSettings settings;
    settings.quality.msaa = 2;
    settings.vsync = 0;
    settings.videoCard = 1;
    settings.display = 2;
    settings.windowMode = 0;
    settings.resolution = {3840, 2160};
    settings.refreshNum = 144;
    settings.refreshDenom = 1;
    settings.resolutionScale = 0.6f;
    SQorEngineVideoSettings engine;
    SQorRendererVideoSettings renderer;
    // Needs no database and returns no code. Display fields go to the engine's record, and the
    // scale goes to the renderer's.
    settings.CopyToEngineSettings(&engine, &renderer);
    EXPECT_EQ(engine.msaaLevel, 2u);
    EXPECT_EQ(engine.vsync, 0u);
    EXPECT_EQ(engine.videoCardIndex, 1u);
    EXPECT_EQ(engine.displayIndex, 2u);
    EXPECT_EQ(engine.windowMode, 0u);
    EXPECT_EQ(engine.windowRect.x, 0);
    // The window rectangle is separate from the display mode: it is 1920 by 1080 at the origin,
    // while the mode carries the full 3840 by 2160.
    EXPECT_EQ(engine.windowRect.width, 1920);
    EXPECT_EQ(engine.windowRect.height, 1080);
    EXPECT_EQ(engine.displayMode.width, 3840);
    EXPECT_EQ(engine.displayMode.refreshNumerator, 144u);
    EXPECT_FLOAT_EQ(renderer.resolutionScale, 0.6f);
    // Half of 0.6, by the same rule as in Apply.
    EXPECT_FLOAT_EQ(renderer.dynamicResolutionMinScale, 0.3f);
}

TEST(QorVideoSettings, ShadowQualityIndexFollowsTheShadowMapSize)
{
    // Sizes on both sides of each step: below 512 gives 0, 512 to 767 gives 1, and 768 or more
    // gives 2. The outer values 256 and 4096 are the limits that Read clamps to.
    const struct
    {
        u32 size;
        u32 index;
    } cases[] = {{256, 0}, {511, 0}, {512, 1}, {767, 1}, {768, 2}, {4096, 2}};
    SQorVideoSettings settings;
    for (const auto& c : cases)
    {
        settings.quality.shadowResolution = c.size;
        EXPECT_EQ(settings.ShadowQualityIndex(), c.index) << c.size;
    }
}
} // namespace
