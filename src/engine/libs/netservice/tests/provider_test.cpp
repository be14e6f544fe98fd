#include "login_echo.h"
#include "netservice/leaderboards.h"
#include "netservice/login_messages.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_social.h"
#include "netservice/ns_user.h"
#include "netservice/platform_front_ends.h"
#include "netservice_test_support.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
class Provider : public CNetServiceTest
{
protected:
    void TearDown() override
    {
        CNSProvider::Shutdown(&m_module);
        CNetServiceTest::TearDown();
    }

    void* m_module = nullptr;
};

// Counts the local events of one message.
struct SEventCounter
{
    u64 count = 0;
    static void Handle(void* owner, const SBroadcastEnvelope&) { ++static_cast<SEventCounter*>(owner)->count; }
};

TEST_F(Provider, AMissingEntryIsPrintedAndAnsweredWithItsDefault)
{
    ASSERT_EQ(CNSProvider::Load(&m_module, "svc_system"), kOk);
    EXPECT_EQ(CNSProvider::CreateUser(m_module, 0), nullptr);
    EXPECT_EQ(GetNSUserCount(), 0u);
    const std::string expected = std::string("Method 'CreateUser' is unimplemented for net service provider '") +
                                 ZYR_PROGRAM_MODULES_DIR + "/svc_system.so'";
    EXPECT_EQ(Logged(kLogError, expected), 1u) << AllLogged(kLogError);
    EXPECT_EQ(CNSProvider::GetVoipSampleRate(m_module), 0u);
    EXPECT_TRUE(CNSProvider::GetProviderId(m_module).IsEmpty());

    void* none = nullptr;
    EXPECT_FALSE(CNSProvider::AllowGuests(none));
    EXPECT_EQ(Logged(kLogError, "Net service provider not initialized"), 1u);
}

TEST_F(Provider, AModuleThatCannotBeLoadedIsRefusedByName)
{
    const ErrCode code = CNSProvider::Load(&m_module, "netprov_none");
    EXPECT_TRUE(IsError(code, kCodeError, "Failed to load net service provider 'netprov_none'"));
    EXPECT_EQ(m_module, nullptr);
}

TEST_F(Provider, TheMainAndDemoProvidersAnswerTheirEntries)
{
    ASSERT_EQ(CNSProvider::Load(&m_module, "netprov_main"), kOk);
    EXPECT_EQ(CNSProvider::GetProviderId(m_module), ZYR_SYM("ZYR"));
    EXPECT_TRUE(CNSProvider::AllowGuests(m_module));
    EXPECT_EQ(CNSProvider::GetVoipSampleRate(m_module), 16000u);
    // No leaderboards: the program keeps none and its calls do nothing.
    EXPECT_FALSE(NSHasLeaderboards(m_module));
    NSInitLeaderboards(m_module, nullptr);
    NSUpdateLeaderboards();
    NSShutdownLeaderboards();
    CNSProvider::InitGlobals(m_module, nullptr);
    // A party of one: never in a party, leading its own lobby.
    CNSSocial* social = CNSProvider::GetSocial(m_module);
    ASSERT_NE(social, nullptr);
    EXPECT_EQ(social->Start(8), kOk);
    EXPECT_FALSE(social->IsInParty());
    EXPECT_EQ(social->CountMembersWithGuests(), 0u);
    EXPECT_EQ(social->GetLobbyId(), -1);
    social->SetLobby(7);
    EXPECT_EQ(social->GetLobbyId(), 7);
    EXPECT_EQ(social->GetPartyData().GetInt("lobbyid", -1), 7);
    EXPECT_EQ(social->GetUserData(0, nullptr), nullptr);
    social->AddLocalUser(0);
    EXPECT_NE(social->GetUserData(0, nullptr), nullptr);
    social->LeaveLobby();
    EXPECT_EQ(social->GetLobbyId(), -1);
    social->Stop();
    CNSUser* user = CNSProvider::CreateUser(m_module, 0);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->GetProviderWord(), kProviderZyr);
    EXPECT_EQ(user->NeedsCredentials(), 1);
    EXPECT_EQ(user->GetFlags() & CNSUser::kHasCredentials, 0u);

    // The microphone: 0.1 s of recording gives 1,600 samples of a tone, decoded as they are.
    CNSProvider::AudioStartRecording(m_module);
    CNSProvider::Update(m_module, 100000, nullptr);
    ASSERT_EQ(CNSProvider::AudioDataAvailable(m_module), 3200u);
    std::vector<i16> samples(1600);
    EXPECT_EQ(CNSProvider::AudioRead(m_module, samples.data(), 3200), 3200u);
    EXPECT_EQ(CNSProvider::AudioDataAvailable(m_module), 0u);
    EXPECT_EQ(CNSProvider::AudioRead(m_module, nullptr, 64), 0u);
    i16 loudest = 0;
    for (i16 sample : samples)
        loudest = std::max<i16>(loudest, sample);
    EXPECT_GT(loudest, 7000);
    std::vector<i16> decoded(1600);
    EXPECT_EQ(CNSProvider::AudioDecode(m_module, decoded.data(), 3200, samples.data(), 3200), 3200u);
    EXPECT_EQ(decoded, samples);
    CNSProvider::AudioEndRecording(m_module);

    ASSERT_EQ(CNSProvider::Load(&m_module, "netprov_alt"), kOk);
    EXPECT_EQ(GetNSUserCount(), 0u); // reloading destroyed the user
    EXPECT_EQ(CNSProvider::GetProviderId(m_module), ZYR_SYM("Demo"));
    EXPECT_FALSE(CNSProvider::AllowGuests(m_module));
    user = CNSProvider::CreateUser(m_module, 0);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->GetProviderWord(), kProviderDemo);
    EXPECT_NE(user->GetFlags() & CNSUser::kHasCredentials, 0u);
}

TEST_F(Provider, RemovingTheMiddleUserKeepsTheOrderAndTheLastResetsTheToken)
{
    CLoginEcho echo;
    ASSERT_TRUE(echo.Start()) << echo.Error();
    ASSERT_EQ(CNSProvider::Load(&m_module, "netprov_alt"), kOk);
    for (u32 index = 0; index < 3; ++index)
        ASSERT_NE(CNSProvider::CreateUser(m_module, index), nullptr);
    EXPECT_EQ(GetNSUser(3), nullptr);
    EXPECT_EQ(GetNSUser(4), nullptr);

    // An accepted login from the "login" peer gives the session token; one from elsewhere or refused does not.
    SNSLoginProfileResult answer = {};
    std::memset(answer.token, 0x5A, sizeof(answer.token));
    answer.result = kLoginAccepted;
    CNSProvider::HandleLoginProfileResult(STcpPeerId::Self().Value(), &answer, sizeof(answer));
    EXPECT_EQ(CNSProvider::GetSessionToken()[0], 0);
    answer.result = 1;
    echo.Login().SendToNamedPeer(kLoginPeerName.Value(), kMsgLoginProfileResult.Value(), &answer, sizeof(answer));
    answer.result = kLoginAccepted;
    echo.Login().SendToNamedPeer(kLoginPeerName.Value(), kMsgLoginProfileResult.Value(), &answer, sizeof(answer));
    ASSERT_TRUE(echo.PumpUntil([] { return CNSProvider::GetSessionToken()[0] == 0x5A; }));

    CNSProvider::DestroyUser(1);
    ASSERT_EQ(GetNSUserCount(), 2u);
    EXPECT_EQ(GetNSUser(0)->GetUserIndex(), 0u);
    EXPECT_EQ(GetNSUser(1)->GetUserIndex(), 2u);
    EXPECT_EQ(GetNSUser(2), nullptr);
    EXPECT_EQ(CNSProvider::FindUserSlot(2), 1);
    EXPECT_EQ(CNSProvider::GetSessionToken()[0], 0x5A);
    CNSProvider::DestroyUser(0);
    CNSProvider::DestroyUser(7); // not there: nothing
    EXPECT_EQ(CNSProvider::GetSessionToken()[0], 0x5A);
    CNSProvider::DestroyUser(2);
    EXPECT_EQ(GetNSUserCount(), 0u);
    const u8 zero[16] = {};
    EXPECT_EQ(std::memcmp(CNSProvider::GetSessionToken(), zero, 16), 0);
}

TEST_F(Provider, LoginAddressesGetTheirSchemesDefaultPort)
{
    // hostOnly: the address keeps its host and loses its scheme (the parser takes no such text).
    const struct
    {
        const char* text;
        bool hostOnly;
        const char* expected;
    } cases[] = {{"tcp://login.example", true, "tcp://login.example:8280"},
                 {"wss://login.example", false, "wss://login.example:443"},
                 {"ws://login.example", false, "ws://login.example:34712"},
                 {"tls://login.example", false, "tls://login.example:443"},
                 {"tcp://login.example:9999", false, "tcp://login.example:9999"}};
    CTcpBroadcaster login;
    login.Create();
    for (const auto& c : cases)
    {
        CURIContainer uri;
        ASSERT_EQ(uri.Parse(c.text), kOk) << c.text;
        if (c.hostOnly)
            uri.kind = kUriKindNone;
        EXPECT_EQ(CNSProvider::SetupLogin(nullptr, &login, &uri), kOk);
        EXPECT_STREQ(uri.Format().CStr(), c.expected);
        EXPECT_TRUE(CNSProvider::HasLoginPeer());
    }
    CNSProvider::DisconnectLogin();
    EXPECT_FALSE(CNSProvider::HasLoginPeer());
    CNSProvider::ResetLoginState();
}

TEST(OnlineId, IdsMatchByAccountAndKindOrWhenBothAreGuests)
{
    const struct
    {
        u64 a;
        u64 b;
        bool match;
    } cases[] = {{9, 13, true}, {1, 2, false}, {1, 9, true}, {4, 4, true}, {8, 12, true}, {5, 12, false}};
    for (const auto& c : cases)
    {
        const SNSOnlineId a{c.a, 77};
        const SNSOnlineId b{c.b, 77};
        EXPECT_EQ(a.Matches(b), c.match) << c.a << " " << c.b;
    }
    EXPECT_FALSE((SNSOnlineId{4, 77}.Matches(SNSOnlineId{4, 78})));
    EXPECT_STREQ(ProviderName(ZYR_SYM("PS4")), "PS4");
    EXPECT_STREQ(ProviderName(ZYR_SYM("Quake")), "Unknown");
    EXPECT_STREQ(ProviderName(CSymbol64()), "Unknown");
    EXPECT_EQ(ProviderFlagsFromSymbol(ZYR_SYM("Guest")), kProviderGuestBit);
    EXPECT_EQ(ProviderSymbolOfWord(13), ZYR_SYM("Guest"));
    EXPECT_EQ(ProviderSymbolOfWord(5), ZYR_SYM("Demo"));
    EXPECT_TRUE(ProviderSymbolOfWord(6).IsEmpty());
}

TEST_F(Provider, TheOverlayPostsOneVisibleAndOneHidden)
{
    ASSERT_EQ(CNSProvider::Load(&m_module, "netprov_main"), kOk);
    CBroadcaster* local = CBroadcaster::Create();
    SEventCounter visible;
    SEventCounter hidden;
    local->AddListener(kMsgProviderUIVisible.Value(), 0, MakeBroadcastCallback<0>(&visible, &SEventCounter::Handle), 0);
    local->AddListener(kMsgProviderUIHidden.Value(), 0, MakeBroadcastCallback<0>(&hidden, &SEventCounter::Handle), 0);
    EXPECT_EQ(CNSProvider::SetupLogin(local, nullptr, nullptr), kOk);

    CNSProvider::UpdateModalUI(m_module);
    CNSProvider::OpenURL(m_module, "https://example.org/");
    for (int frame = 0; frame < 30; ++frame)
    {
        CNSProvider::UpdateModalUI(m_module);
        CNSProvider::Update(m_module, 50000, nullptr);
    }
    EXPECT_EQ(visible.count, 1u);
    EXPECT_EQ(hidden.count, 1u);
    EXPECT_FALSE(CNSProvider::IsModalUIVisible(m_module));
    CNSProvider::ResetLoginState();
    CBroadcaster::Destroy(&local);
}
} // namespace
} // namespace NZyrEngine
