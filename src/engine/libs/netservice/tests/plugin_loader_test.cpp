/*
 * Checks how plug-in modules are loaded and started, how the users and system front ends answer
 * with and without their modules, and how language names are derived. Most tests first point the
 * "CPlugin" alias at a folder with a small purpose-built module; the others use the program's own
 * module folder set by the base fixture. Results are checked through return values and through the
 * captured log lines. The front ends are static, so each test that initializes one also shuts it
 * down before the next test runs.
 */
#include "netservice/platform_front_ends.h"
#include "netservice/plugin_loader.h"
#include "netservice/system_languages.h"
#include "netservice_test_support.h"

namespace NZyrEngine
{
namespace
{
class PluginLoader : public CNetServiceTest
{
};

using CountFn = int (*)();

TEST_F(PluginLoader, ASecondLoadGivesTheSameHandleWithoutStartingItAgain)
{
    UsePluginFolder(std::string(ZYR_NETSERVICE_MODULES_DIR) + "/modules_ns_counting_plugin");
    void* first = LoadPluginModuleByName("counting");
    ASSERT_NE(first, nullptr);
    void* second = LoadPluginModuleByName("counting");
    EXPECT_EQ(second, first);
    auto initCount = reinterpret_cast<CountFn>(FindPluginExport(first, "InitCount"));
    ASSERT_NE(initCount, nullptr);
    // The counter lives in the module and grows in ZyrPluginInit, so 1 after two loads shows that
    // the second load did not run it again.
    EXPECT_EQ(initCount(), 1);
    // The set-up exports it lacks are not printed.
    EXPECT_EQ(Logged(kLogError, "CModuleMethod"), 0u);
    // Two loads are balanced by two unloads, even though both gave the same handle. initCount
    // points into the module and is not used after this.
    UnloadPluginModule(second);
    UnloadPluginModule(first);
}

TEST_F(PluginLoader, AFailingMainIsPrintedAndTheLoadGivesNull)
{
    UsePluginFolder(std::string(ZYR_NETSERVICE_MODULES_DIR) + "/modules_ns_counting_plugin");
    // Set before the load, because the module's main entry reads the variable while it is being
    // started.
    CScopedEnvironment fail("ZYR_TEST_FAIL_MAIN", "1");
    EXPECT_EQ(LoadPluginModuleByName("counting"), nullptr);
    EXPECT_EQ(Logged(kLogError, "Encountered an error:"), 1u) << AllLogged(kLogError);
    // The text comes from the plug-in, which finds ZyrPluginHostRaise with dlsym. Had that lookup
    // failed, main would return 1 without passing any text.
    EXPECT_EQ(Logged(kLogError, "counting plug-in refuses to start"), 1u) << AllLogged(kLogError);
}

TEST_F(PluginLoader, AMissingModuleGivesNullAndPrintsNothing)
{
    EXPECT_EQ(LoadPluginModuleByName("no_such_module"), nullptr);
    EXPECT_EQ(Logged(kLogError, ""), 0u);
}

TEST_F(PluginLoader, WithoutTheUsersModuleTheUsersFrontEndAnswersItsDefaults)
{
    // A folder chosen because it holds no users module, so Initialize finds nothing to load.
    UsePluginFolder(std::string(ZYR_NETSERVICE_MODULES_DIR) + "/modules_ns_language_system");
    CPlatformUsers::Initialize();
    EXPECT_EQ(CPlatformUsers::GetModule(), nullptr);
    // Without a module, user 0 still gets account 0, while another index gets -1 and an empty
    // text.
    EXPECT_EQ(CPlatformUsers::GetAccountID(0), 0);
    EXPECT_EQ(CPlatformUsers::GetAccountID(1), -1);
    EXPECT_STREQ(CPlatformUsers::GetAccountIDText(0), "0");
    EXPECT_STREQ(CPlatformUsers::GetAccountIDText(1), "");
    CPlatformUsers::LoggedOn(0);
    EXPECT_FALSE(CPlatformUsers::IsSignedOut());
    EXPECT_EQ(CPlatformUsers::GetOnlineID(0), nullptr);
    CPlatformUsers::Shutdown();
}

TEST_F(PluginLoader, AUsersModuleWithoutAnAccountExportGivesTheUnsignedTextOfMinusOne)
{
    UsePluginFolder(std::string(ZYR_NETSERVICE_MODULES_DIR) + "/modules_ns_bare_users");
    CPlatformUsers::Initialize();
    ASSERT_NE(CPlatformUsers::GetModule(), nullptr);
    EXPECT_EQ(CPlatformUsers::GetAccountID(0), -1);
    // The text form prints the 64 bits unsigned, so -1 becomes 2^64 - 1.
    EXPECT_STREQ(CPlatformUsers::GetAccountIDText(0), "18446744073709551615");
    CPlatformUsers::LoggedOn(0);
    // This module's LoggedOn returns 0, which counts as signed out; with no module at all the user
    // is not signed out.
    EXPECT_TRUE(CPlatformUsers::IsSignedOut());
    CPlatformUsers::Shutdown();
}

TEST_F(PluginLoader, ThePlatformUserComesFromTheUsersModule)
{
    // Account and name are split at the colon, giving 4242 and "Ferris". The variable is set
    // before Initialize.
    CScopedEnvironment user("ZYR_SVC_USER", "4242:Ferris");
    CPlatformUsers::Initialize();
    ASSERT_NE(CPlatformUsers::GetModule(), nullptr);
    EXPECT_EQ(CPlatformUsers::GetAccountID(0), 4242);
    EXPECT_EQ(CPlatformUsers::GetAccountID(1), -1);
    EXPECT_STREQ(CPlatformUsers::GetAccountIDText(0), "4242");
    EXPECT_STREQ(CPlatformUsers::GetOnlineID(0), "Ferris");
    CPlatformUsers::LoggedOn(0);
    EXPECT_FALSE(CPlatformUsers::IsSignedOut());
    CPlatformUsers::Shutdown();
}

TEST_F(PluginLoader, TheSystemLanguageComesFromThePlatformNameElseFromTheLocale)
{
    UsePluginFolder(std::string(ZYR_NETSERVICE_MODULES_DIR) + "/modules_ns_language_system");
    CPlatformService::Initialize();
    ASSERT_NE(CPlatformService::GetModule(), nullptr);
    // A known platform name decides regardless of case; otherwise the locale does. "klingon" is
    // unknown, so es_MX.UTF-8 gives SpanishLA.
    const struct
    {
        const char* platformName;
        const char* locale;
        const char* expected;
    } cases[] = {
        {"KOREANA", "C", "Korean"},          {"Koreana", "C", "Korean"},
        {"brazilian", "C", "PortugueseBR"},  {"klingon", "es_MX.UTF-8", "SpanishLA"},
        {"", "C", "EnglishUS"},              {"", "de_AT", "German"},
        {"", "zh_TW.UTF-8", "ChineseT"},     {"", "tlh_QO", "EnglishUS"},
    };
    for (const auto& c : cases)
    {
        // The module reads its variable on every call, so the rows need no reload between them.
        CScopedEnvironment language("ZYR_TEST_LANGUAGE", c.platformName);
        CScopedEnvironment all("LC_ALL", c.locale);
        EXPECT_EQ(CPlatformService::SystemLanguage(), CSymbol64(CSymbol64::HashString(c.expected)))
            << c.platformName << " / " << c.locale;
    }
    // The module exports SystemLanguage alone, so this 1 is the front end's default.
    EXPECT_EQ(CPlatformService::SystemUIEnabled(), 1);
    CPlatformService::Shutdown();
}

TEST(SystemLanguages, LocaleIdsMapByTheTable)
{
    // The whole value is compared: 0x10407 has the low 16 bits of German 0x0407 but still falls
    // back to EnglishUS.
    const struct
    {
        u32 lcid;
        const char* expected;
    } cases[] = {{0x080A, "SpanishLA"}, {0x0409, "EnglishUS"}, {0x0000, "EnglishUS"},
                 {0x10407, "EnglishUS"}, {0x0407, "German"}, {0x0C04, "ChineseT"},
                 {0x0816, "PortuguesePT"}, {0x0438, "Faeroese"}};
    for (const auto& c : cases)
        EXPECT_EQ(LanguageOfLocaleId(c.lcid), CSymbol64(CSymbol64::HashString(c.expected))) << std::hex << c.lcid;
    EXPECT_EQ(LocaleIdOfPosixName("C"), 0x0409u);
    EXPECT_EQ(LocaleIdOfPosixName("C.UTF-8"), 0x0409u);
    // The codeset and the modifier are ignored, leaving pt_BR. The bare "pt" below takes
    // Portugal's id, not Brazil's.
    EXPECT_EQ(LocaleIdOfPosixName("pt_BR.UTF-8@euro"), 0x0416u);
    EXPECT_EQ(LocaleIdOfPosixName("pt"), 0x0816u);
    // Unknown names give 0, which the table above turns into EnglishUS.
    EXPECT_EQ(LocaleIdOfPosixName("xx_YY"), 0u);
    // An unknown platform name gives an empty symbol, not English, which leaves room for the
    // locale to decide.
    EXPECT_TRUE(LanguageOfPlatformName("martian").IsEmpty());
}

} // namespace
} // namespace NZyrEngine
