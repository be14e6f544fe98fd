/*
 * Exercises the net service provider interface against real modules: a test loads one into a
 * handle, passes that handle to the static calls and checks answers, log lines and events. Users,
 * the session token and the login peer belong to the static interface, not to the handle, so tests
 * reset what they set up. Login traffic is tested from two sides: an echo server returns messages
 * as if the login service had sent them, and a raw socket talks to the service that the main
 * provider opens itself.
 */
#include "login_echo.h"
#include "netservice/leaderboards.h"
#include "netservice/login_messages.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_social.h"
#include "netservice/ns_user.h"
#include "netservice/platform_front_ends.h"
#include "netservice_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
class Provider : public CNetServiceTest
{
protected:
    void TearDown() override
    {
        // Also runs after a failed ASSERT, and with a null handle when a load was refused. It
        // comes before the base tear-down, which releases the module folder's alias and the log.
        CNSProvider::Shutdown(&m_module);
        CNetServiceTest::TearDown();
    }

    // Filled by Load. Loading again through the same handle replaces the module it holds.
    void* m_module = nullptr;
};

// Counts the local events of one message.
struct SEventCounter
{
    u64 count = 0;
    // The owner pointer is the counter given at registration, so a counter must outlive the
    // deliveries to its listener.
    static void Handle(void* owner, const SBroadcastEnvelope&) { ++static_cast<SEventCounter*>(owner)->count; }
};

TEST_F(Provider, AMissingEntryIsPrintedAndAnsweredWithItsDefault)
{
    // This module loads although it lacks provider entries: a missing entry shows only when it is
    // called.
    ASSERT_EQ(CNSProvider::Load(&m_module, "svc_system"), kOk);
    EXPECT_EQ(CNSProvider::CreateUser(m_module, 0), nullptr);
    EXPECT_EQ(GetNSUserCount(), 0u);
    // The message names the module by its full path, built from the folder alias and the module
    // extension, not by the short name given to Load.
    const std::string expected = std::string("Method 'CreateUser' is unimplemented for net service provider '") +
                                 ZYR_PROGRAM_MODULES_DIR + "/svc_system.so'";
    EXPECT_EQ(Logged(kLogError, expected), 1u) << AllLogged(kLogError);
    EXPECT_EQ(CNSProvider::GetVoipSampleRate(m_module), 0u);
    EXPECT_TRUE(CNSProvider::GetProviderId(m_module).IsEmpty());

    void* none = nullptr;
    // A null handle gets the same kind of default answer but a different message, since there is
    // no module to name.
    EXPECT_FALSE(CNSProvider::AllowGuests(none));
    EXPECT_EQ(Logged(kLogError, "Net service provider not initialized"), 1u);
}

TEST_F(Provider, AModuleThatCannotBeLoadedIsRefusedByName)
{
    const ErrCode code = CNSProvider::Load(&m_module, "netprov_none");
    EXPECT_TRUE(IsError(code, kCodeError, "Failed to load net service provider 'netprov_none'"));
    // The handle stays null, so the tear-down's Shutdown has no module to work on.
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
    // The calls are made in their usual order although the provider has no leaderboards, to show
    // that callers need not test for them first.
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
    // The lobby id is kept in two places, the id itself and the party data's "lobbyid"; both must
    // follow a change.
    social->SetLobby(7);
    EXPECT_EQ(social->GetLobbyId(), 7);
    EXPECT_EQ(social->GetPartyData().GetInt("lobbyid", -1), 7);
    // User data does not exist until the local user has been added.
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
    // The main provider's user needs credentials and starts without them; the demo provider's user
    // further down has them from creation.
    EXPECT_EQ(user->GetFlags() & CNSUser::kHasCredentials, 0u);

    // The microphone: 0.1 s of recording gives 1,600 samples of a tone, decoded as they are.
    CNSProvider::AudioStartRecording(m_module);
    // 100,000 microseconds at 16,000 samples a second are 1,600 samples, or 3,200 bytes at two
    // bytes each. The audio calls count bytes, the vectors count samples.
    CNSProvider::Update(m_module, 100000, nullptr);
    ASSERT_EQ(CNSProvider::AudioDataAvailable(m_module), 3200u);
    std::vector<i16> samples(1600);
    EXPECT_EQ(CNSProvider::AudioRead(m_module, samples.data(), 3200), 3200u);
    // Reading removes the data, so a second read finds nothing.
    EXPECT_EQ(CNSProvider::AudioDataAvailable(m_module), 0u);
    EXPECT_EQ(CNSProvider::AudioRead(m_module, nullptr, 64), 0u);
    i16 loudest = 0;
    for (i16 sample : samples)
        loudest = std::max<i16>(loudest, sample);
    // A peak check is enough to tell the tone from silence without fixing its exact samples.
    EXPECT_GT(loudest, 7000);
    std::vector<i16> decoded(1600);
    EXPECT_EQ(CNSProvider::AudioDecode(m_module, decoded.data(), 3200, samples.data(), 3200), 3200u);
    EXPECT_EQ(decoded, samples);
    CNSProvider::AudioEndRecording(m_module);

    // The handle still holds the main provider here. The old user pointer is dead after this call,
    // so user is fetched again below.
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
    // Destroyed at the end of the test body, so the login is disconnected before the fixture shuts
    // the provider down.
    CLoginEcho echo;
    ASSERT_TRUE(echo.Start()) << echo.Error();
    ASSERT_EQ(CNSProvider::Load(&m_module, "netprov_alt"), kOk);
    for (u32 index = 0; index < 3; ++index)
        ASSERT_NE(CNSProvider::CreateUser(m_module, index), nullptr);
    // Positions at or past the user count give null.
    EXPECT_EQ(GetNSUser(3), nullptr);
    EXPECT_EQ(GetNSUser(4), nullptr);

    // An accepted login from the "login" peer gives the session token; one from elsewhere or refused does not.
    SNSLoginProfileResult answer = {};
    std::memset(answer.token, 0x5A, sizeof(answer.token));
    answer.result = kLoginAccepted;
    // Called directly with this program's own peer id: the accepted result is ignored because the
    // sender is not the login peer.
    CNSProvider::HandleLoginProfileResult(STcpPeerId::Self().Value(), &answer, sizeof(answer));
    EXPECT_EQ(CNSProvider::GetSessionToken()[0], 0);
    answer.result = 1;
    // The echo server sends this back, so it arrives from the "login" peer as a real answer would.
    // The refused one goes out before the accepted one.
    echo.Login().SendToNamedPeer(kLoginPeerName.Value(), kMsgLoginProfileResult.Value(), &answer, sizeof(answer));
    answer.result = kLoginAccepted;
    echo.Login().SendToNamedPeer(kLoginPeerName.Value(), kMsgLoginProfileResult.Value(), &answer, sizeof(answer));
    // The answers are only taken in while the login broadcaster is updated, which PumpUntil does.
    ASSERT_TRUE(echo.PumpUntil([] { return CNSProvider::GetSessionToken()[0] == 0x5A; }));

    // Takes a user index, not a list position. After it the list holds users 0 and 2, so user 2
    // sits at position 1, which is what FindUserSlot(2) gives.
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
    // The last user goes, and the session token is cleared with it; removing the earlier ones left
    // it alone.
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
    // One login broadcaster serves all rows, so each pass sets the login up again over the
    // previous one.
    CTcpBroadcaster login;
    login.Create();
    for (const auto& c : cases)
    {
        CURIContainer uri;
        ASSERT_EQ(uri.Parse(c.text), kOk) << c.text;
        if (c.hostOnly)
            uri.kind = kUriKindNone;
        // The set-up completes the address in place, so the result is read from the same uri. A
        // port already given, such as 9999, is kept.
        EXPECT_EQ(CNSProvider::SetupLogin(nullptr, &login, &uri), kOk);
        EXPECT_STREQ(uri.Format().CStr(), c.expected);
        EXPECT_TRUE(CNSProvider::HasLoginPeer());
    }
    CNSProvider::DisconnectLogin();
    EXPECT_FALSE(CNSProvider::HasLoginPeer());
    // Done while login still exists, because the provider was given its address.
    CNSProvider::ResetLoginState();
}

TEST(OnlineId, IdsMatchByAccountAndKindOrWhenBothAreGuests)
{
    // The guest bit is 8, so 13 is Demo's 5 as a guest. 1 and 9 match because they share the kind
    // 1, and 8 and 12 because both are guests. 5 and 12 differ in kind and only one is a guest.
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
    // The same provider word with a different account does not match.
    EXPECT_FALSE((SNSOnlineId{4, 77}.Matches(SNSOnlineId{4, 78})));
    EXPECT_STREQ(ProviderName(ZYR_SYM("PS4")), "PS4");
    // A name comes back only for known providers; other symbols, the empty one included, read
    // "Unknown".
    EXPECT_STREQ(ProviderName(ZYR_SYM("Quake")), "Unknown");
    EXPECT_STREQ(ProviderName(CSymbol64()), "Unknown");
    EXPECT_EQ(ProviderFlagsFromSymbol(ZYR_SYM("Guest")), kProviderGuestBit);
    // The guest bit wins over the provider below it: 13 reads as Guest, while 5 alone reads as
    // Demo.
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
    // No login connection is needed; this only gives the provider the broadcaster on which it
    // posts its events.
    EXPECT_EQ(CNSProvider::SetupLogin(local, nullptr, nullptr), kOk);

    // Runs once before a page is open; the final counts of one each show that it posted nothing.
    CNSProvider::UpdateModalUI(m_module);
    CNSProvider::OpenURL(m_module, "https://example.org/");
    // 30 frames of 50,000 microseconds make 1.5 s of provider time, in which the overlay both
    // appears and goes away again.
    for (int frame = 0; frame < 30; ++frame)
    {
        CNSProvider::UpdateModalUI(m_module);
        CNSProvider::Update(m_module, 50000, nullptr);
    }
    EXPECT_EQ(visible.count, 1u);
    EXPECT_EQ(hidden.count, 1u);
    EXPECT_FALSE(CNSProvider::IsModalUIVisible(m_module));
    // Comes before the broadcaster is destroyed, since the provider still holds it.
    CNSProvider::ResetLoginState();
    CBroadcaster::Destroy(&local);
}

// A plain TCP client of the main provider's login service stand-in (127.0.0.1:47810).
class CLoginClient
{
public:
    // A failure is only recorded, as a constructor cannot use ASSERT; tests check Connected()
    // before sending.
    CLoginClient()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(47810);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = m_socket >= 0 && ::connect(m_socket, reinterpret_cast<const sockaddr*>(&address),
                                                 sizeof(address)) == 0;
    }
    ~CLoginClient()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    bool Connected() const { return m_connected; }
    // Sends bytes as they are.
    void SendRaw(const void* bytes, u64 size)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test program.
        ASSERT_EQ(::send(m_socket, bytes, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    }
    // Sends one frame: the header (symbol, announced length) and the payload bytes.
    void Send(u64 symbol, u64 announced, const void* payload, u64 size)
    {
        // The announced length is separate from size so that a test can send a header that does
        // not fit its payload.
        std::vector<u8> frame(16 + size);
        std::memcpy(frame.data(), &symbol, 8);
        std::memcpy(frame.data() + 8, &announced, 8);
        if (size != 0)
            std::memcpy(frame.data() + 16, payload, size);
        SendRaw(frame.data(), frame.size());
    }
    // Reads up to size bytes within 10 s; what arrived (empty once the service closed the connection).
    std::vector<u8> Read(u64 size)
    {
        std::vector<u8> bytes;
        // TCP keeps no message borders, so one frame may need several reads.
        while (bytes.size() < size)
        {
            pollfd polled{m_socket, POLLIN, 0};
            // The wait of 10 s starts anew for each piece.
            if (::poll(&polled, 1, 10000) <= 0)
                break;
            u8 buffer[256];
            // Never asks for more than is still missing, so bytes of a following frame stay in the
            // socket.
            const ssize_t got = ::recv(m_socket, buffer, std::min<u64>(sizeof(buffer), size - bytes.size()), 0);
            if (got <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }

private:
    int m_socket = -1;
    bool m_connected = false;
};

// The main provider opens a stand-in of the login service when it is set up: it answers every login request with
// a refusal for the request's id, in frames of the broadcaster's kind, reads past keep-alives and messages it does
// not know (also when they arrive a byte at a time), and closes a connection whose frame announces too much.
TEST_F(Provider, TheMainProvidersLoginServiceRefusesEveryLoginAndSkipsOtherMessages)
{
    ASSERT_EQ(CNSProvider::Load(&m_module, "netprov_main"), kOk);
    // Opens the login service, so it has to come before the client connects.
    CNSProvider::InitGlobals(m_module, nullptr);
    CLoginClient client;
    ASSERT_TRUE(client.Connected());
    client.Send(ZYR_SYM("keepalive").Value(), 0, nullptr, 0);
    const u8 unknown[5] = {1, 2, 3, 4, 5};
    // A skipped message still has to be consumed to its announced length, or the service would
    // take payload bytes for the next header.
    client.Send(kMsgUpdateProfile.Value(), sizeof(unknown), unknown, sizeof(unknown));
    client.Send(kMsgLoginRequest.Value(), 4, unknown, 4); // too short for a login request: skipped
    SNSLoginRequest request = {};
    request.id.provider = kProviderZyr;
    request.id.account = 1234;
    std::strcpy(request.name, "hana");
    // Built by hand rather than with Send, because it is to be cut into pieces.
    u8 frame[16 + sizeof(request)];
    const u64 symbol = kMsgLoginRequest.Value();
    const u64 length = sizeof(request);
    std::memcpy(frame, &symbol, 8);
    std::memcpy(frame + 8, &length, 8);
    std::memcpy(frame + 16, &request, sizeof(request));
    // The request arrives in pieces of 7 bytes.
    for (u64 at = 0; at < sizeof(frame); at += 7)
    {
        // The 16-byte header alone spans three pieces (7 + 7 + 2); the minimum trims the last
        // piece to what is left.
        client.SendRaw(frame + at, std::min<u64>(7, sizeof(frame) - at));
        // Pausing makes it likely that the service sees the pieces separately instead of merged by
        // TCP.
        usleep(1000);
    }
    const std::vector<u8> answer = client.Read(16 + sizeof(SNSLoginProfileResult));
    ASSERT_EQ(answer.size(), 16 + sizeof(SNSLoginProfileResult));
    u64 answerSymbol = 0;
    u64 answerLength = 0;
    std::memcpy(&answerSymbol, answer.data(), 8);
    std::memcpy(&answerLength, answer.data() + 8, 8);
    // This is the first frame received, so none of the three earlier messages was answered.
    EXPECT_EQ(answerSymbol, kMsgLoginProfileResult.Value());
    EXPECT_EQ(answerLength, sizeof(SNSLoginProfileResult));
    SNSLoginProfileResult result;
    std::memcpy(&result, answer.data() + 16, sizeof(result));
    // The refusal repeats the id of the request, so the asker can tell which user it concerns.
    EXPECT_EQ(result.id.provider, kProviderZyr);
    EXPECT_EQ(result.id.account, 1234);
    EXPECT_NE(result.result, kLoginAccepted);
    EXPECT_NE(result.result, kLoginCryptError);
    EXPECT_EQ(result.inflatedSize, 0u);
    // Setting the module up again keeps the one service.
    CNSProvider::InitGlobals(m_module, nullptr);
    // A frame announcing more than the service reads closes the connection.
    client.Send(ZYR_SYM("SNSHuge").Value(), 1ull << 40, nullptr, 0);
    // An empty read is what a closed connection gives; the 2^40 bytes announced were never sent.
    EXPECT_TRUE(client.Read(1).empty());
}
} // namespace
} // namespace NZyrEngine
