/*
 * Runs short Squirrel scripts against the general and archive natives and checks the results from
 * both sides: the script's own globals and the engine state the natives write. The base fixture
 * supplies the script host and the natives are registered on it before a script loads. Tests of
 * the local user then plug a fake front end into the global link table, set its fields, and run a
 * script that reads or changes them. Viewport records, the viewport layout, the fiber setting, the
 * link table and the locale variables outlive a single test, so the code puts them back
 * afterwards.
 */
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_natives.h"
#include "json/json.h"
#include "game/qorvale/script_viewports.h"
#include "game/qorvale/system_language.h"
#include "game/qorvale/tests/script_ui_test_support.h"
#include "gs/render_settings.h"
#include "os/fiber.h"

#include <cstdlib>
#include <string>

namespace NZyrEngine
{
namespace
{
// Keeps global viewport state from leaking between tests: records are reset on both sides of a
// test, and the layout found at the start is put back at the end.
class PlatformNativesTest : public ScriptUiTest
{
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because the registration below works on its host.
        ScriptUiTest::SetUp();
        RegisterGeneralNatives(m_host);
        ResetViewportRecords();
        // Saved before the test body runs, since a test may overwrite the layout to choose how
        // many viewports are live.
        m_layout = GetRenderSettings().viewportLayout;
    }
    void TearDown() override
    {
        GetRenderSettings().viewportLayout = m_layout;
        ResetViewportRecords();
        ScriptUiTest::TearDown();
    }
    u32 m_layout = 0;
};

TEST_F(PlatformNativesTest, ViewportFadeStoresTheInverseAndIgnoresBadIndexes)
{
    // The setter takes the opposite of what the getter reports: 0.25 goes in and 1 - 0.25 = 0.75
    // comes out. The oversized 7.0 reads back as 0, the same as a full 1.0 would, and the integer
    // 1 counts as 0, so it reads back as 1 - 0 = 1.
    CSquirrelScript* script = Load("fades", R"(
general.setviewportfade(0, 0.25);
a <- general.viewportfade(0);
general.setviewportfade(-1, 0.5);
general.setviewportfade(4, 0.5);
bad <- general.viewportfade(-1);
general.setviewportfade(1, 7.0);
clamped <- general.viewportfade(1);
general.setviewportfade(2, 1);  // an integer fade reads as 0
whole <- general.viewportfade(2);
)");
    ASSERT_NE(script, nullptr);
    EXPECT_FLOAT_EQ(script->GetFloat("a", -1.0f, false), 0.75f);
    EXPECT_FLOAT_EQ(script->GetFloat("bad", -1.0f, false), 0.0f);
    EXPECT_FLOAT_EQ(script->GetFloat("clamped", -1.0f, false), 0.0f);
    EXPECT_FLOAT_EQ(script->GetFloat("whole", -1.0f, false), 1.0f);
    // Index 4 is the first one past the end, so its refused write must not spill into the last
    // record, 3.
    EXPECT_FLOAT_EQ(GetViewportFade(3), 0.0f); // untouched by the refused writes
}

TEST_F(PlatformNativesTest, ViewportPlacementOnlyForLiveViewports)
{
    GetRenderSettings().viewportLayout = 1; // two viewports
    // Layout 1 makes indexes 0 and 1 live. The 9.0 values are markers that would show up if a
    // write to index -1 or 2 got through.
    CSquirrelScript* script = Load("parms", R"(
r <- [general.viewportready(0), general.viewportready(1), general.viewportready(2), general.viewportready(-1)];
general.setviewportparms(1, [0.5, 0.25], [0.5, 0.75]);
general.setviewportparms(-1, [9.0, 9.0], [9.0, 9.0]);
general.setviewportparms(2, [9.0, 9.0], [9.0, 9.0]);
general.setviewportparms(0, [0.1, "x"], 3);
)");
    ASSERT_NE(script, nullptr);
    const bool ready[] = {true, true, false, false};
    // The fallback passed to GetBool is the opposite of the expected value, so a missing array
    // element fails the check instead of passing by luck.
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(script->GetBool(("r[" + std::to_string(i) + "]").c_str(), !ready[i], false), ready[i]) << i;
    f32 placement[4];
    GetViewportPlacement(1, placement);
    // The first script array fills elements 0 and 1 and the second fills 2 and 3, so 0.5 is the
    // first value of the first pair and 0.75 the last value of the second. The size scale returns
    // that second pair alone.
    EXPECT_FLOAT_EQ(placement[0], 0.5f);
    EXPECT_FLOAT_EQ(placement[3], 0.75f);
    f32 scale[2];
    GetViewportSizeScale(1, scale);
    EXPECT_FLOAT_EQ(scale[1], 0.75f);
    GetViewportPlacement(2, placement);
    EXPECT_FLOAT_EQ(placement[0], 0.0f);
    // Non-numeric elements and a non-array argument keep their zero presets.
    GetViewportPlacement(0, placement);
    // Conversion is per element: 0.1 is kept although its neighbour "x" is not a number, and the
    // plain 3 in place of the second array leaves that pair at zero.
    EXPECT_FLOAT_EQ(placement[0], 0.1f);
    EXPECT_FLOAT_EQ(placement[1], 0.0f);
    EXPECT_FLOAT_EQ(placement[2], 0.0f);
}

TEST_F(PlatformNativesTest, UnloadBySymbolRestoresTheFiberYieldSetting)
{
    RegisterArchiveNatives(m_host);
    // Both starting values are tried, because a native that simply left the setting at 0 or at 1
    // would pass with one of them.
    for (const i32 before : {0, 1})
    {
        SetFiberYieldDisabled(before);
        CSquirrelScript* script = Load(before == 0 ? "unload0" : "unload1", "r <- archive.unload_sym(12345);");
        ASSERT_NE(script, nullptr);
        EXPECT_TRUE(script->GetBool("r", false, false)); // not loaded: nothing to unload
        EXPECT_EQ(IsFiberYieldDisabled(), before);
    }
    SetFiberYieldDisabled(0);
}

// No front end is linked in this fixture, so each native has to answer without a user. Busy is
// true here, which fits offline_match returning false: with nobody to play, no match may start.
TEST_F(PlatformNativesTest, WithoutALocalUserTheUserNativesAreNeutral)
{
    CSquirrelScript* script = Load("user", R"(
busy <- general.user_busy(); count <- general.logincount(); name <- general.loggedinas();
id <- general.primary_localid(); off <- general.offline(); reason <- general.offline_reason();
party <- general.is_local_party(); start <- general.press_start(); back <- general.press_back();
match <- general.offline_match({}); ping <- general.playerping(0); overlay <- general.notify_if_no_overlay();
q <- [5, 5]; general.connection_quality(3, q);
)");
    ASSERT_NE(script, nullptr);
    EXPECT_TRUE(script->GetBool("busy", false, false));
    EXPECT_EQ(script->GetInteger("count", -1, false), 0);
    EXPECT_STREQ(script->GetString("name", "", false), "<ERROR>");
    // The fallback is 0 and not -1, so the check can tell a real -1 from a variable the script did
    // not set.
    EXPECT_EQ(script->GetInteger("id", 0, false), -1);
    EXPECT_FALSE(script->GetBool("off", true, false));
    EXPECT_EQ(script->GetInteger("reason", -1, false), 0);
    EXPECT_TRUE(script->GetBool("party", false, false));
    EXPECT_FALSE(script->GetBool("start", true, false));
    EXPECT_FALSE(script->GetBool("back", true, false));
    EXPECT_FALSE(script->GetBool("match", true, false));
    EXPECT_EQ(script->GetInteger("ping", -1, false), 0);
    EXPECT_FALSE(script->GetBool("overlay", true, false)); // no system service: the overlay counts as enabled
    // Without a broadcaster: quality 0 and ping 0 (integer elements of another kind are kept, so reals are used).
    EXPECT_EQ(script->GetType("q[0]"), CSquirrelScript::kTypeInteger);
    CSquirrelScript* reals = Load("quality", "q <- [null, null]; general.connection_quality(3, q);");
    ASSERT_NE(reals, nullptr);
    EXPECT_FLOAT_EQ(reals->GetFloat("q[0]", -1.0f, false), 0.0f);
    EXPECT_FLOAT_EQ(reals->GetFloat("q[1]", -1.0f, false), 0.0f);
}

// A front end whose local user the test sets up.
class CFakeLocalUser final : public CQorFrontEndLink, public CQorLocalUserLink
{
public:
    void Process(f32) override {}
    void FrameSync() override {}
    void DrawOverlay() override {}
    void RemoveListenersOf(void*) override {}
    bool IsClientRunning() override { return false; }
    i64 GetRoundTimeMilliseconds() override { return -1; }
    void RecordFrameStats(const SQorFrameStatsSample&) override {}
    void Destroy() override {}
    // The object plays both roles. Clearing made gives a front end that exists but has no local
    // user, a different case from having no front end at all.
    CQorLocalUserLink* GetLocalUser() override { return made ? this : nullptr; }

    i32 GetState() override { return state; }
    u32 GetOfflineReason() override { return reason; }
    bool IsSpawnedOffline() override { return spawned; }
    u64 CountSignedIn() override { return signedIn; }
    // On false the two outputs are left untouched, so a caller may read them only after a true
    // result.
    bool GetActiveUser(u32* index, const char** name) override
    {
        if (activeName == nullptr)
            return false;
        *index = activeIndex;
        *name = activeName;
        return true;
    }
    // Handed out by reference, so what a native merges in is visible to the test in settings.
    CJson& GetOfflineMatchSettings() override { return settings; }
    void StartOfflineMatch() override { ++matchesStarted; }
    // The unsigned activeIndex widens to 64 bits for the comparison, so a negative index cannot
    // match. activeName plays no part, so a profile can be found without a name being set.
    const CJson* FindReadOnlyProfile(i64 index) override { return index == activeIndex ? &profile : nullptr; }

    bool made = true;
    i32 state = 0;
    u32 reason = 0;
    bool spawned = false;
    u64 signedIn = 0;
    u32 activeIndex = 0;
    const char* activeName = nullptr;
    CJson settings;
    int matchesStarted = 0;
    CJson profile;
};

// Links the fake user for the length of one test. Fields of m_user can be changed at any time,
// even between two scripts, because the link is a plain pointer to it.
class LocalUserNativesTest : public PlatformNativesTest
{
protected:
    void SetUp() override
    {
        PlatformNativesTest::SetUp();
        CQorvale::GetLinks().frontEnd = &m_user;
    }
    void TearDown() override
    {
        // The fake is a member of the fixture and dies with it, so the global link must be cleared
        // here or it would dangle into the next test.
        CQorvale::GetLinks().frontEnd = nullptr;
        PlatformNativesTest::TearDown();
    }
    CFakeLocalUser m_user;
};

TEST_F(LocalUserNativesTest, BusyAboveTheLastMenuStateAndWithoutAUser)
{
    // States 12 and 13 sit on either side of the limit: 12 is still free and 13 is already busy.
    // The last row has the free state 0 but no user, which counts as busy.
    const struct
    {
        bool made;
        i32 state;
        bool busy;
    } cases[] = {{true, 0, false}, {true, 12, false}, {true, 13, true}, {true, 1000, true}, {false, 0, true}};
    // Gives each script a name of its own, busy0 to busy4.
    int run = 0;
    for (const auto& c : cases)
    {
        m_user.made = c.made;
        m_user.state = c.state;
        const std::string name = "busy" + std::to_string(run++);
        CSquirrelScript* script = Load(name.c_str(), "busy <- general.user_busy();");
        ASSERT_NE(script, nullptr);
        EXPECT_EQ(script->GetBool("busy", !c.busy, false), c.busy) << "state " << c.state << " made " << c.made;
    }
}

TEST_F(LocalUserNativesTest, TheSignedInUserAndTheOfflineStateComeFromTheLocalUser)
{
    // Offline follows from the reason: 2 reads as offline, and after it is set to 0 below the same
    // native reports false.
    m_user.signedIn = 2;
    m_user.activeIndex = 3;
    m_user.activeName = "Wren";
    m_user.reason = 2;
    m_user.spawned = true;
    CSquirrelScript* script = Load("who", R"(
count <- general.logincount(); name <- general.loggedinas(); id <- general.primary_localid();
off <- general.offline(); reason <- general.offline_reason(); spawned <- general.spawned_offline();
)");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->GetInteger("count", -1, false), 2);
    EXPECT_STREQ(script->GetString("name", "", false), "Wren");
    EXPECT_EQ(script->GetInteger("id", -1, false), 3);
    EXPECT_TRUE(script->GetBool("off", false, false));
    EXPECT_EQ(script->GetInteger("reason", -1, false), 2);
    EXPECT_TRUE(script->GetBool("spawned", false, false));

    // A local user without a signed-in user: no name, no index; online again.
    m_user.activeName = nullptr;
    m_user.reason = 0;
    CSquirrelScript* none = Load("none", "name <- general.loggedinas(); id <- general.primary_localid(); off <- general.offline();");
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none->GetString("name", "", false), "<ERROR>");
    EXPECT_EQ(none->GetInteger("id", 0, false), -1);
    EXPECT_FALSE(none->GetBool("off", true, false));
}

// Settings travel both ways. The script's bots = 2 replaces the stored 4, rounds = 5 is added, and
// level, which the script does not mention, survives and comes back in out.
TEST_F(LocalUserNativesTest, OfflineMatchSettingsGoToTheUserAndBackMergedByPath)
{
    ASSERT_EQ(m_user.settings.SetInt("bots", 4), kOk);
    ASSERT_EQ(m_user.settings.SetString("level", "arena"), kOk);
    CSquirrelScript* script = Load("settings", R"(
general.set_spawned_offline_settings({ bots = 2, rounds = 5 });
out <- {};
general.spawned_offline_settings(out);
)");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(m_user.settings.GetInt("bots", 0), 2);
    // A bar separates the steps of a path, so this reads the bots slot of the table out.
    EXPECT_EQ(script->GetInteger("out|bots", 0, false), 2);
    EXPECT_EQ(script->GetInteger("out|rounds", 0, false), 5);
    EXPECT_STREQ(script->GetString("out|level", "", false), "arena") << "values at other paths stay";
}

TEST_F(LocalUserNativesTest, AnOfflineMatchStartsOnlyWhenTheUserIsNotBusy)
{
    // 13 is the lowest busy state in these tests. The busy check has to come before the merge, or
    // a refused match would still change the stored settings.
    m_user.state = 13;
    CSquirrelScript* busy = Load("busy_match", "started <- general.offline_match({ bots = 2 });");
    ASSERT_NE(busy, nullptr);
    EXPECT_FALSE(busy->GetBool("started", true, false));
    EXPECT_EQ(m_user.matchesStarted, 0);
    EXPECT_FALSE(m_user.settings.HasPath("bots")) << "the settings stay as they were";

    // One state lower the same call goes through: settings merged, one match started, true
    // returned.
    m_user.state = 12;
    CSquirrelScript* idle = Load("idle_match", "started <- general.offline_match({ bots = 2 });");
    ASSERT_NE(idle, nullptr);
    EXPECT_TRUE(idle->GetBool("started", false, false));
    EXPECT_EQ(m_user.matchesStarted, 1);
    EXPECT_EQ(m_user.settings.GetInt("bots", 0), 2);
}

TEST_F(LocalUserNativesTest, ProfileDataOfThePlayerWithThatPlatformIndex)
{
    // The fake knows a profile for index 1 alone, so the request for index 0 finds none and the
    // table keeps its single entry.
    m_user.activeIndex = 1;
    ASSERT_EQ(m_user.profile.SetInt("stats|wins", 9), kOk);
    CSquirrelScript* script = Load("profile", R"(
mine <- {}; general.get_profile_data(mine, 1);
other <- { keep = 1 }; general.get_profile_data(other, 0);
)");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->GetInteger("mine|stats|wins", 0, false), 9);
    EXPECT_EQ(script->GetSize("other"), 1u) << "no player with index 0: nothing copied";
}

TEST_F(PlatformNativesTest, LanguagesWriteEveryKeyAndText)
{
    CSquirrelScript* script = Load("langs", "syms <- {}; names <- {}; general.languages(syms, names);");
    ASSERT_NE(script, nullptr);
    // Both tables hold one entry per language, so adding or removing a language means changing
    // these two counts.
    EXPECT_EQ(script->GetSize("syms"), 47u);
    EXPECT_EQ(script->GetSize("names"), 47u);
    EXPECT_STREQ(script->GetString("names|kFaeroese", "", false), "Faeroese");
    EXPECT_STREQ(script->GetString("names|kChineseS", "", false), "Chinese (Simplified)");
    // The key carries a leading k but the hash is taken from the name without it. The cast matches
    // the signed 64-bit integers that scripts use.
    EXPECT_EQ(script->GetInteger("syms|kAfrikaans", 0, false),
              static_cast<i64>(CSymbol64::HashString("Afrikaans")));
}

TEST_F(PlatformNativesTest, LocaleNamesTheLanguage)
{
    // The encoding after the dot and the modifier after @ do not matter. The region matters where
    // a language has variants: es_MX gives SpanishLA and es_ES gives Spanish. C, POSIX, an empty
    // string and unknown codes fall back to EnglishUS.
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE.UTF-8", "German"}, {"pt_BR", "PortugueseBR"}, {"pt_PT.UTF-8", "PortuguesePT"},
        {"zh_TW", "ChineseT"},     {"zh_CN.GB2312", "ChineseS"}, {"en_GB", "EnglishUK"},
        {"es_MX", "SpanishLA"},    {"es_ES", "Spanish"},       {"C", "EnglishUS"},
        {"POSIX", "EnglishUS"},    {"", "EnglishUS"},          {"xx_YY", "EnglishUS"},
        {"fo", "Faeroese"},        {"nb_NO", "Norwegian"},     {"sr_RS@latin", "Serbian"},
    };
    for (const auto& [locale, key] : cases)
        EXPECT_STREQ(LanguageKeyOfLocale(locale), key) << locale;

    // The text is copied into kept because setenv may invalidate pointers from getenv. Afterwards
    // saved serves just to tell a variable that was unset from one that was empty.
    const char* saved[3] = {std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")};
    std::string kept[3];
    for (u32 i = 0; i < 3; ++i)
        kept[i] = saved[i] != nullptr ? saved[i] : "";
    ::setenv("LC_ALL", "", 1);
    ::setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    // An empty LC_ALL is passed over and LC_MESSAGES wins over LANG, so the answer is French and
    // not German.
    CSquirrelScript* script = Load("loc", "l <- general.locale();");
    const char* names[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // Restored before the assertion below, which leaves the function on failure and would
    // otherwise let the changed locale reach later tests.
    for (u32 i = 0; i < 3; ++i)
        if (saved[i] != nullptr)
            ::setenv(names[i], kept[i].c_str(), 1);
        else
            ::unsetenv(names[i]);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->GetInteger("l", 0, false), static_cast<i64>(CSymbol64::HashString("French")));
}
} // namespace
} // namespace NZyrEngine
