/*
 * Drives the display options pages through the free functions that read, write, fill, reset,
 * compare and apply them. Choices are set as script integers on the two page scripts, and results
 * are checked either in a local settings structure or in the game's shared settings. Those
 * functions take no page argument, so both pages must be loaded before a call, and the mode list
 * stored by the fixture must be in place before resolutions are looked up. Later tests run the
 * same work from script text through the registered natives, and the last one checks the behaviour
 * once the pages are unloaded.
 */
#include "game/qorvale/script_ui_display.h"
#include "game/qorvale/tests/script_ui_test_support.h"
#include "gs/display_modes.h"
#include "gs/graphics_context.h"
#include "game/qorvale/script_natives.h"

#include <cstdint>
#include <string>

namespace NZyrEngine
{
namespace
{
// Output 0: three modes, the 1920 x 1080 one in the middle; output 1: no modes.
class DisplayPageTest : public ScriptUiTest
{
protected:
    void SetUp() override
    {
        // The base fixture comes first because Load needs its script host.
        ScriptUiTest::SetUp();
        // Refresh rates are fractions: 60000 / 1001 is 59.94 Hz. The order matters, since tests
        // address the modes by index and expect 1920 x 1080 at index 1.
        const SGDisplayMode modes[] = {{1280, 720, 60000, 1001}, {1920, 1080, 60, 1}, {2560, 1440, 144, 1}};
        // Each pair is the first mode's index and the number of modes. Output 0 covers modes 0 to
        // 2; output 1 starts past the last one and has none.
        const SGDisplayOutputModes outputs[] = {{0, 3}, {3, 0}};
        StoreDisplayModeList(modes, 3, outputs, 2);
        m_page = Load("options_display", "");
        m_user = Load("options_display_user", "");
        // A fatal failure in SetUp makes gtest skip the test body, so the tests use both pointers
        // without checking them again.
        ASSERT_NE(m_page, nullptr);
        ASSERT_NE(m_user, nullptr);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the mode list goes before the host and the saved game settings
        // are dealt with by the base.
        FreeDisplayModeList();
        ScriptUiTest::TearDown();
    }
    // A path such as "minfp|choice" names the member choice inside the page's entry minfp.
    void SetChoices(std::initializer_list<std::pair<const char*, i64>> choices)
    {
        for (const auto& [path, value] : choices)
            m_page->SetInteger(path, value);
    }
    // Both scripts belong to the host. They are not released here, and must not be used after the
    // host unloads them.
    CSquirrelScript* m_page = nullptr;
    CSquirrelScript* m_user = nullptr;
};

TEST_F(DisplayPageTest, FrameRateChoicesReadAndWriteBack)
{
    // Frame rate choices count in steps of 30: choice 1 is 30 fps, 2 is 60 and 4 is 120, while 0
    // means no limit. In the second case the maximum choice 1 would be 30, but the minimum of 60
    // lifts it to 60.
    struct SCase
    {
        i64 minimum, maximum, adaptive;
        u32 wantMinimum, wantMaximum, wantAdaptive;
    };
    const SCase cases[] = {
        {0, 0, 1, 0, 0, 0},    // no minimum: adaptive resolution stays off
        {2, 1, 0, 60, 60, 0},  // a maximum below the minimum reads as the minimum
        {1, 4, 1, 30, 120, 1}, // both limits
    };
    for (const SCase& c : cases)
    {
        SetChoices({{"minfp|choice", c.minimum}, {"maxfp|choice", c.maximum}, {"adptr|choice", c.adaptive}});
        SQorVideoSettings settings;
        ReadDisplayOptions(&settings);
        EXPECT_EQ(settings.dynamicResTargetFps, c.wantMinimum) << c.minimum;
        EXPECT_EQ(settings.frameCap, c.wantMaximum) << c.maximum;
        EXPECT_EQ(settings.dynamicResolution, c.wantAdaptive) << c.minimum;
    }

    // A damaged page's huge choices wrap in 32 bits (no overflow); the maximum still respects the minimum.
    SetChoices({{"minfp|choice", INT64_MAX}, {"maxfp|choice", INT64_MIN + 1}});
    SQorVideoSettings damaged;
    ReadDisplayOptions(&damaged);
    // The low 32 bits of INT64_MAX are all ones, so the product wraps to 2^32 - 30 = 4294967266.
    // The cast to u64 makes the test's own multiplication unsigned, where wrapping is defined. The
    // maximum's low 32 bits are 1, which alone would give 30, far below that minimum.
    EXPECT_EQ(damaged.dynamicResTargetFps, static_cast<u32>(static_cast<u64>(INT64_MAX) * 30));
    EXPECT_GE(damaged.frameCap, damaged.dynamicResTargetFps);

    // A reference to the live settings, so the assignments below are what WriteDisplayOptions
    // sees.
    SQorVideoSettings& game = CQorvale::GetGraphicsSettings();
    game.dynamicResTargetFps = 0;
    game.dynamicResolution = 1;
    WriteDisplayOptions();
    // With no minimum frame rate the adaptive choice is written as 0 although dynamicResolution is
    // 1. The fallback -1 tells a missing member from a written 0.
    EXPECT_EQ(m_page->GetInteger("adptr|choice", -1, false), 0);
    game.dynamicResTargetFps = 60;
    game.frameCap = 0;
    WriteDisplayOptions();
    // Writing applies the same rule as reading: a cap of 0 under a minimum of 60 is shown as
    // choice 2, which is 60 fps, and not as choice 0.
    EXPECT_EQ(m_page->GetInteger("maxfp|choice", -1, false), 2);
    EXPECT_EQ(m_page->GetInteger("minfp|choice", -1, false), 2);
}

TEST_F(DisplayPageTest, QualityPresetChoicesMapBothWays)
{
    // Choices 0 to 2 are presets 1 to 3, one higher than the choice. Other values, here 5 and -1,
    // give 0, the custom level.
    const std::pair<i64, u32> reads[] = {{0, 1}, {1, 2}, {2, 3}, {5, 0}, {-1, 0}};
    for (const auto& [choice, preset] : reads)
    {
        SetChoices({{"rendr|choice", choice}});
        SQorVideoSettings settings;
        ReadDisplayOptions(&settings);
        EXPECT_EQ(settings.qualityLevel, preset) << choice;
    }
    // Custom, level 0, is written as choice 3, the entry after the three presets, so the mapping
    // is not a plain subtraction of one.
    const std::pair<u32, i64> writes[] = {{1, 0}, {2, 1}, {3, 2}, {0, 3}};
    for (const auto& [preset, choice] : writes)
    {
        CQorvale::GetGraphicsSettings().qualityLevel = preset;
        WriteDisplayOptions();
        EXPECT_EQ(m_page->GetInteger("rendr|choice", -1, false), choice) << preset;
    }
}

TEST_F(DisplayPageTest, ResolutionChoiceStoresModesOnlyWithinTheList)
{
    struct SCase
    {
        i64 output, choice;
        i32 width;
        u32 numerator;
    };
    const SCase cases[] = {
        {0, 2, 2560, 144}, // a mode of the list
        {0, 1, 0, 0},      // the default 1920 x 1080 entry stores zeros
        {0, -1, 0, 0},     // a negative choice reads nothing before the list
        {0, 3, 0, 0},      // past the list
        {1, 0, 0, 0},      // a monitor without modes
        {5, 0, 0, 0},      // a monitor past the outputs
    };
    for (const SCase& c : cases)
    {
        SetChoices({{"monit|choice", c.output}, {"resol|choice", c.choice}});
        SQorVideoSettings settings;
        // No case expects 7, so a width of 0 shows that the read stored a zero and did not just
        // leave the field alone.
        settings.resolution = {7, 7};
        ReadDisplayOptions(&settings);
        EXPECT_EQ(settings.resolution.x, c.width) << c.output << "," << c.choice;
        EXPECT_EQ(settings.refreshNum, c.numerator) << c.output << "," << c.choice;
    }
}

TEST_F(DisplayPageTest, ChoiceListsFollowTheOutputs)
{
    SQorVideoSettings& game = CQorvale::GetGraphicsSettings();
    // The settings name the third mode of output 0 in full, size and refresh fraction, so the fill
    // can find it at index 2.
    game.display = 0;
    game.resolution = {2560, 1440};
    game.refreshNum = 144;
    game.refreshDenom = 1;
    gContext.adaptercount = 0;
    FillDisplayChoices();
    EXPECT_EQ(m_page->GetSize("adapt|choices"), 1u); // one element even without an adapter
    EXPECT_EQ(m_page->GetSize("monit|choices"), 2u);
    EXPECT_EQ(m_page->GetSize("resol|choices"), 3u);
    // The label shows the fraction as a rate with two decimals: 60000 / 1001 becomes 59.94.
    EXPECT_STREQ(m_page->GetString("resol|choices[0]", "", false), "1280x720 59.94Hz");
    EXPECT_STREQ(m_page->GetString("resol|choices[1]", "", false), "1920x1080 60.00Hz");
    // The fallback is -9 because -1 is a real value here: it is what the choice holds when the
    // list is empty.
    EXPECT_EQ(m_page->GetInteger("resol|choice", -9, false), 2); // the settings' own mode

    // A zero resolution stands for the default, the counterpart of choice 1 storing zeros when the
    // page is read.
    game.resolution = {};
    FillDisplayChoices();
    EXPECT_EQ(m_page->GetInteger("resol|choice", -9, false), 1); // the 1920 x 1080 default

    // The monitor is taken from the page, since game.display is still 0. Output 1 has no modes, so
    // the three old entries must go and the choice becomes -1.
    SetChoices({{"monit|choice", 1}});
    FillResolutionChoices();
    EXPECT_EQ(m_page->GetInteger("resol|choice", -9, false), -1);
    EXPECT_EQ(m_page->GetSize("resol|choices"), 0u);
}

TEST_F(DisplayPageTest, ResetWritesThePageDefaults)
{
    ResetDisplayOptions();
    // By the mappings tested above, rendr 1 is preset 2, minfp 1 is 30 fps and maxfp 2 is 60 fps,
    // so the default maximum lies above the minimum.
    const std::pair<const char*, i64> wanted[] = {{"dmode|choice", 1}, {"rendr|choice", 1}, {"vsync|choice", 1},
                                                  {"minfp|choice", 1}, {"adptr|choice", 1}, {"adpts|choice", 1},
                                                  {"maxfp|choice", 2}};
    for (const auto& [path, value] : wanted)
        EXPECT_EQ(m_page->GetInteger(path, -1, false), value) << path;
    EXPECT_FLOAT_EQ(m_page->GetFloat("rescl|svalue", 0.0f, false), 1.0f);
}

TEST_F(DisplayPageTest, ChangeTestsCompareWithTheGameSettings)
{
    SQorVideoSettings& game = CQorvale::GetGraphicsSettings();
    game.SetDefaults();
    // Writing the settings to the pages first makes both sides equal; without it the two false
    // results below would have no basis.
    WriteDisplayOptions();
    EXPECT_FALSE(DisplayOptionsChanged());
    EXPECT_FALSE(UserDisplayOptionsChanged());
    // One differing choice is enough to report a change.
    SetChoices({{"vsync|choice", 0}});
    EXPECT_TRUE(DisplayOptionsChanged());

    // The user page is compared separately from the main page. Choice 2 reads back as a shadow
    // resolution of 768.
    m_user->SetInteger("shadq|choice", 2); // preset 3's shadows
    EXPECT_TRUE(UserDisplayOptionsChanged());
    SQorGraphicsQuality quality;
    ReadUserDisplayOptions(&quality);
    EXPECT_EQ(quality.shadowResolution, 768u);
    // The integer member is removed before the string is stored, and both steps are asserted, so
    // the next read surely meets a value of the wrong type.
    ASSERT_TRUE(m_user->Delete("bloom|choice"));
    ASSERT_TRUE(m_user->SetString("bloom|choice", "damaged")); // a mistyped member reads as off
    ReadUserDisplayOptions(&quality);
    EXPECT_EQ(quality.bloom, 0u);
}

TEST_F(DisplayPageTest, NativesDriveThePagesFromScripts)
{
    // The natives must be registered before Load, because Load runs the text at once and that text
    // calls them.
    RegisterGeneralNatives(m_host);
    SQorVideoSettings& game = CQorvale::GetGraphicsSettings();
    game.SetDefaults();
    // Card 0 is the baseline for the restart check: the page's adapter choice agrees with it until
    // the test sets that choice to 1.
    game.videoCard = 0;
    // The text keeps each answer in a script variable, so the order of the calls can be checked
    // afterwards: pending is taken after the reset alone, after once the page has been filled from
    // the settings.
    CSquirrelScript* menu = Load("menu", R"(
general.setsettingsdefault();
pending <- general.pendingdisplaysettingchanges();
general.setuifromnativesettings();
after <- general.pendingdisplaysettingchanges();
restart <- general.changesrequirerestart();
)");
    ASSERT_NE(menu, nullptr);
    // The fallback is the opposite of the expected value here and in the checks below, so a
    // variable the script failed to set makes the test fail.
    EXPECT_FALSE(menu->GetBool("restart", true, false));
    m_page->SetInteger("adapt|choice", 1);
    // The first script has already run, so a second one is loaded to ask again after the adapter
    // choice changed.
    CSquirrelScript* check = Load("check", "restart <- general.changesrequirerestart();");
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->GetBool("restart", false, false));
    EXPECT_EQ(m_page->GetInteger("maxfp|choice", -1, false), 2);
    EXPECT_EQ(m_page->GetInteger("resol|choice", -9, false), 1);
    EXPECT_TRUE(menu->GetBool("pending", false, false)); // the reset left no resolution choice
    EXPECT_FALSE(menu->GetBool("after", true, false));
}

TEST_F(DisplayPageTest, ApplyingThePageFollowsThePreset)
{
    SQorVideoSettings& game = CQorvale::GetGraphicsSettings();
    game.SetDefaults();
    // Fills both pages from the defaults, so that the edits below are the differences that get
    // applied.
    WriteDisplayOptions();
    m_page->SetInteger("rendr|choice", 3); // custom: the quality block is the user page
    m_user->SetInteger("bloom|choice", 0);
    m_user->SetInteger("msaam|choice", 4);
    ApplyDisplaySettingsFromUi(false);
    EXPECT_EQ(game.qualityLevel, 0u);
    EXPECT_EQ(game.quality.msaa, 4u);
    EXPECT_EQ(game.quality.bloom, 0u);
    // Choice 0 is preset 1. The user page still holds msaam 4 and bloom 0, but the quality block
    // must now come from the preset.
    m_page->SetInteger("rendr|choice", 0);
    ApplyDisplaySettingsFromUi(false);
    SQorGraphicsQuality preset;
    SQorGraphicsQuality::SetPreset(1, &preset);
    EXPECT_EQ(game.quality.shadowResolution, preset.shadowResolution);
    EXPECT_EQ(game.quality.msaa, preset.msaa);
}

TEST_F(DisplayPageTest, MissingPagesChangeNothing)
{
    // From here m_page and m_user point at unloaded scripts, so the rest of the test goes through
    // the free functions alone.
    m_host->UnloadScript("options_display");
    m_host->UnloadScript("options_display_user");
    SQorVideoSettings settings;
    // A marker value: it survives only if the read leaves the structure untouched when there is no
    // page.
    settings.frameCap = 77;
    ReadDisplayOptions(&settings);
    EXPECT_EQ(settings.frameCap, 77u);
    EXPECT_FALSE(DisplayOptionsChanged());
    EXPECT_FALSE(UserDisplayOptionsChanged());
    // Nothing is left to compare after this call; the test is that it returns normally without
    // pages.
    WriteDisplayOptions();
}
} // namespace
} // namespace NZyrEngine
