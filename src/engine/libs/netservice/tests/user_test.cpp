#include "io/compression.h"
#include "login_echo.h"
#include "netservice/login_messages.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_user.h"
#include "netservice/platform_front_ends.h"
#include "netservice_test_support.h"
#include "os/sys_file.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace NZyrEngine
{
namespace
{
// A user whose provider operations are counted.
class CTestUser final : public CNSUser
{
public:
    CTestUser(CBroadcaster* local, CTcpBroadcaster* login, u32 index, u64 provider, i64 account)
        : CNSUser(local, login, index, provider, account)
    {
    }
    i64 DoSetCredentials(const char*, const u8*, u64, i32) override { return 0; }
    i64 DoLogin() override { return 0; }
    void DoGetLoginToken(SNSLoginToken*) override {}
    void DoUpdate() override {}
    void OnProfileInteger(const char*, i64) override { ++profileCalls; }
    void OnProfileBool(const char*, bool) override { ++profileCalls; }
    void OnProfileReal(const char*, f32) override { ++profileCalls; }
    void OnProfileString(const char*, const char*) override { ++profileCalls; }
    i32 UsesOnlineName() override { return usesOnlineName; }
    i32 NeedsCredentials() override { return 0; }
    void OnProfileSent() override { ++profilesSent; }

    u64 profileCalls = 0;
    u64 profilesSent = 0;
    i32 usesOnlineName = 0;
};

// Login results posted locally.
struct SLoginResults
{
    std::vector<SNSLoginResult> results;
    static void Handle(void* owner, const SBroadcastEnvelope& envelope)
    {
        SNSLoginResult result;
        std::memcpy(&result, envelope.fixed, sizeof(result));
        static_cast<SLoginResults*>(owner)->results.push_back(result);
    }
};

// Profile updates that came back from the echo server.
struct SUpdates
{
    std::vector<std::string> texts;
    static void Handle(void* owner, const SBroadcastEnvelope& envelope)
    {
        static_cast<SUpdates*>(owner)->texts.emplace_back(reinterpret_cast<const char*>(envelope.tail),
                                                          envelope.tailLength);
    }
};

std::vector<u8> Deflate(const std::string& text)
{
    uLongf size = compressBound(text.size());
    std::vector<u8> out(size);
    compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(size);
    return out;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class User : public CNetServiceTest
{
protected:
    void SetUp() override
    {
        CNetServiceTest::SetUp();
        CScopedEnvironment account("ZYR_SVC_USER", "4242:Ferris");
        CPlatformUsers::Initialize();
        ASSERT_TRUE(m_echo.Start()) << m_echo.Error();
        CNSProvider::SetUsersFolder(m_scratch.Path().c_str());
        m_echo.Local()->AddListener(kMsgLoginResult.Value(), 0,
                                    MakeBroadcastCallback<sizeof(SNSLoginResult)>(&m_results, &SLoginResults::Handle),
                                    0);
        m_echo.Login().AddListener(kMsgUpdateProfile.Value(),
                                   MakeBroadcastCallback<sizeof(SNSTokenAndId)>(&m_updates, &SUpdates::Handle));
        m_user = std::make_unique<CTestUser>(m_echo.Local(), &m_echo.Login(), 0, kProviderZyr, 4242);
        const u8 zero[16] = {};
        m_user->RegisterHandlers(zero);
    }
    void TearDown() override
    {
        m_user.reset();
        CPlatformUsers::Shutdown();
        CNetServiceTest::TearDown();
    }

    // Sends an SNSLoginProfileResult through the echo server and waits for the local result.
    void Answer(u8 result, u32 stale, const std::vector<u8>& tail, u64 inflatedSize)
    {
        SNSLoginProfileResult answer = {};
        std::memset(answer.token, 0x33, sizeof(answer.token));
        answer.id = m_user->GetOnlineId();
        answer.staleInventory = stale;
        answer.result = result;
        answer.inflatedSize = inflatedSize;
        const u64 before = m_results.results.size();
        m_echo.Login().SendToNamedPeer(kLoginPeerName.Value(), kMsgLoginProfileResult.Value(), &answer,
                                       sizeof(answer), tail.data(), tail.size());
        ASSERT_TRUE(m_echo.PumpUntil([&] { return m_results.results.size() > before; }));
    }
    void Accept(const std::string& rw, const std::string& ro)
    {
        const std::string text = rw + std::string(1, '\0') + ro;
        Answer(kLoginAccepted, 0, Deflate(text), text.size());
    }

    CScratchFolder m_scratch;
    CLoginEcho m_echo;
    SLoginResults m_results;
    SUpdates m_updates;
    std::unique_ptr<CTestUser> m_user;
};

TEST_F(User, AnAcceptedLoginKeepsTheTokenTheProfilesAndTheirFiles)
{
    const std::string longName(80, 'n');
    m_user->Login();
    EXPECT_TRUE(m_user->IsLoginPending());
    Accept("{\"displayname\": \"" + longName + "\", \"volume\": 3}", "{\"level\": 12}");
    ASSERT_EQ(m_results.results.size(), 1u);
    EXPECT_EQ(m_results.results[0].result, kLoginAccepted);
    EXPECT_TRUE(m_user->IsLoggedIn());
    EXPECT_FALSE(m_user->IsLoginPending());
    EXPECT_EQ(m_user->GetSessionToken()[15], 0x33);
    EXPECT_EQ(std::string(m_user->GetName()), longName.substr(0, 63));
    EXPECT_EQ(m_user->GetProfileInteger("volume", 0), 3);
    EXPECT_EQ(m_user->GetProfileInteger("level", 0), 12);
    EXPECT_NE(ReadFile(m_scratch / "4242/profile_rw.json").find("\"volume\""), std::string::npos);
    EXPECT_NE(ReadFile(m_scratch / "4242/profile_ro.json").find("\"level\""), std::string::npos);
}

TEST_F(User, ARefusedLoginPostsItsResultAndStaleFlag)
{
    m_user->Login();
    Answer(1, 1, {}, 0);
    ASSERT_EQ(m_results.results.size(), 1u);
    EXPECT_EQ(m_results.results[0].result, 1);
    EXPECT_EQ(m_results.results[0].staleInventory, 1u);
    EXPECT_FALSE(m_user->IsLoggedIn());
    EXPECT_FALSE(m_user->IsLoginPending());
}

TEST_F(User, ProfilesThatDoNotUnpackGiveResultEightAndKeepNothing)
{
    const std::string good = std::string("{}") + '\0' + "{}";
    const std::string noNul = "{\"a\": 1}";
    const struct
    {
        const char* name;
        std::vector<u8> tail;
        u64 inflatedSize;
    } cases[] = {
        {"not zlib", {1, 2, 3, 4, 5}, 5},
        {"announced larger than inflated", Deflate(good), good.size() + 1},
        {"announced smaller than inflated", Deflate(good), good.size() - 1},
        {"no NUL between the profiles", Deflate(noNul), noNul.size()},
        {"announced past the cap", Deflate(good), kMaxLoginProfilesSize + 1},
        {"announced near 2^64", Deflate(good), ~0ull},
        {"nothing announced", Deflate(good), 0},
    };
    for (const auto& c : cases)
    {
        m_results.results.clear();
        m_user->Login();
        Answer(kLoginAccepted, 1, c.tail, c.inflatedSize);
        ASSERT_EQ(m_results.results.size(), 1u) << c.name;
        EXPECT_EQ(m_results.results[0].result, kLoginUnpackFailed) << c.name;
        EXPECT_EQ(m_results.results[0].staleInventory, 0u) << c.name;
        EXPECT_FALSE(m_user->IsLoggedIn()) << c.name;
        EXPECT_EQ(m_user->GetSessionToken()[0], 0) << c.name;
    }
    EXPECT_FALSE(CSysFile::Exists((m_scratch / "4242/profile_rw.json").c_str()));
}

TEST_F(User, AChangeBeforeTheLoginGoesOutOnTheFirstUpdateAfterIt)
{
    m_user->SetProfileBool("options|music", true);
    EXPECT_EQ(m_user->profileCalls, 1u);
    m_user->SetProfileBool("options|music", true);
    EXPECT_EQ(m_user->profileCalls, 1u); // unchanged: nothing
    m_user->Update();
    EXPECT_TRUE(m_user->IsProfileDirty());
    m_user->Login();
    Accept("{\"options\": {\"music\": false}}", "{}");
    m_user->SetProfileBool("options|music", true);
    m_user->Update();
    EXPECT_FALSE(m_user->IsProfileDirty());
    EXPECT_EQ(m_user->profilesSent, 1u);
    m_user->Update(); // nothing more to send
    ASSERT_TRUE(m_echo.PumpUntil([&] { return !m_updates.texts.empty(); }));
    EXPECT_EQ(m_updates.texts.size(), 1u);
    EXPECT_NE(m_updates.texts[0].find("\"music\":true"), std::string::npos) << m_updates.texts[0];
    EXPECT_EQ(m_updates.texts[0].back(), '\0');
}

TEST_F(User, AProfileTooLargeForAFrameStaysPendingIsReportedOnceAndSaved)
{
    m_user->Login();
    Accept("{}", "{}");
    m_user->SetProfileInteger("small", 1);
    m_user->Update();
    EXPECT_EQ(m_user->profilesSent, 1u);
    CJson& profile = m_user->GetProfile();
    ASSERT_EQ(profile.SetString("notes", std::string(CNSUser::kMaxProfileUpdateTail, 'x').c_str()), kOk);
    m_user->MarkProfileDirty();
    m_user->Update();
    m_user->Update();
    EXPECT_TRUE(m_user->IsProfileDirty());
    EXPECT_EQ(m_user->profilesSent, 1u);
    EXPECT_EQ(Logged(kLogError, "more than the 16336 a profile update can carry"), 1u) << AllLogged(kLogError);
    EXPECT_NE(ReadFile(m_scratch / "4242/profile_rw.json").find("xxxx"), std::string::npos);
    // Once it fits again it goes out.
    ASSERT_EQ(profile.SetString("notes", "short"), kOk);
    m_user->Update();
    EXPECT_FALSE(m_user->IsProfileDirty());
    EXPECT_EQ(m_user->profilesSent, 2u);
}

TEST_F(User, AGuestsChangesAreNeitherForwardedNorSent)
{
    m_user->SetGuest(7);
    EXPECT_TRUE(m_user->IsGuest());
    EXPECT_FALSE(m_user->IsSignedOut());
    m_user->SetProfileBool("options|music", true);
    EXPECT_TRUE(m_user->IsProfileDirty());
    EXPECT_EQ(m_user->profileCalls, 0u);
    m_user->Update();
    EXPECT_FALSE(m_user->IsProfileDirty());
    EXPECT_EQ(m_user->profilesSent, 0u);
}

TEST_F(User, ReadsPreferTheReadOnlyProfileWhenItHoldsThePath)
{
    m_user->Login();
    Accept("{\"a\": 1, \"b\": 2, \"c\": 3}", "{\"a\": 10, \"c\": {\"x\": 1}}");
    EXPECT_EQ(m_user->GetProfileInteger("a", -1), 10);
    EXPECT_EQ(m_user->GetProfileInteger("b", -1), 2);
    EXPECT_EQ(m_user->GetProfileInteger("c", -1), -1);
    EXPECT_EQ(m_user->GetProfileInteger("d", -1), -1);
}

TEST_F(User, TextIdsAndGuestNames)
{
    CTestUser steam(nullptr, nullptr, 0, kProviderSteam, 0xABC);
    char text[32];
    steam.GetIdText(text);
    EXPECT_STREQ(text, "Steam|0000000000000abc");
    CTestUser guest(nullptr, nullptr, 2, kProviderSteam | kProviderGuestBit, 5);
    guest.GetIdText(text);
    EXPECT_EQ(std::string(text).rfind("Guest|", 0), 0u);

    CTestUser primary(nullptr, nullptr, 0, kProviderZyr, 1);
    primary.SetName(std::string(62, 'p').c_str());
    guest.MakeGuestName(primary);
    EXPECT_EQ(std::string(guest.GetName()), std::string(60, 'p') + "(2)");
    primary.SetName("Ann");
    guest.MakeGuestName(primary);
    EXPECT_STREQ(guest.GetName(), "Ann(2)");
}

TEST_F(User, OfflineProfilesComeFromTheFilesElseFromTheDefaults)
{
    CJson defaults;
    ASSERT_EQ(defaults.ParseText("{\"displayname\": \"x\", \"volume\": 5}", 33), kOk);
    CJson readOnly;
    ASSERT_EQ(readOnly.ParseText("{\"level\": 1}", 12), kOk);
    m_user->LoadOfflineProfiles(defaults, readOnly, "Offline Olga");
    EXPECT_TRUE(m_user->IsOffline());
    EXPECT_STREQ(m_user->GetName(), "Offline Olga");
    EXPECT_EQ(m_user->GetProfileInteger("volume", 0), 5);
    EXPECT_EQ(m_user->profileCalls, 0u);
    m_user->SetProfileInteger("volume", 6);
    m_user->Update();
    EXPECT_FALSE(m_user->IsProfileDirty());
    EXPECT_EQ(m_user->profilesSent, 0u);
    m_user->SaveLocalProfileFile(m_user->GetProfile(), "profile_rw.json");

    CTestUser again(nullptr, nullptr, 0, kProviderZyr, 4242);
    again.LoadOfflineProfiles(defaults, readOnly, "ignored");
    EXPECT_STREQ(again.GetName(), "x");
    EXPECT_EQ(again.GetProfileInteger("volume", 0), 6);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
TEST_F(User, ARefreshReplacesTheReadOnlyProfileWholeAndForwardsItsValues)
{
    m_user->Login();
    Accept("{}", "{\"level\": 3, \"old\": true}");
    const u64 callsBefore = m_user->profileCalls;
    auto answer = [&](u8 result, const std::string& text)
    {
        SNSRefreshProfileResult fixed = {};
        fixed.id = m_user->GetOnlineId();
        fixed.result = result;
        const std::string tail = text + std::string(1, '\0');
        m_echo.Login().SendToNamedPeer(kLoginPeerName.Value(), kMsgRefreshProfileResult.Value(), &fixed,
                                       sizeof(fixed), tail.data(), tail.size());
    };
    answer(1, "{\"level\": 99}"); // refused: ignored
    answer(kLoginAccepted, "{\"level\": 4, \"stats\": {\"wins\": 2}}");
    ASSERT_TRUE(m_echo.PumpUntil([&] { return m_user->GetProfileInteger("level", 0) == 4; }));
    EXPECT_EQ(m_user->GetReadOnlyProfile().HasPath("old"), 0);
    EXPECT_EQ(m_user->GetProfileInteger("stats|wins", 0), 2);
    EXPECT_EQ(m_user->profileCalls, callsBefore + 2);
    EXPECT_NE(ReadFile(m_scratch / "4242/profile_ro.json").find("\"wins\""), std::string::npos);
}
} // namespace
} // namespace NZyrEngine
