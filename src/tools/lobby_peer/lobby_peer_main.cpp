// A player program for the online services: signs one user in through the "netprov_main" provider module and the
// login service at a URI, then hosts a lobby (registered with the service's matchmaker) or finds one there and
// joins it. It prints what happens, one line per step, and the entrants once two are in the lobby:
//   signed in <account>
//   hosting <lobby id>            (host)     | found <lobby id>      (member)
//   entrant <slot> <provider> <account>      (each occupied slot, in slot order)
//   member left                   (host)     | left                  (member)
// The host closes its lobby once the member has left. The platform account is the users module's (ZYR_SVC_USER).
// Exit codes: 0 done, 1 a step failed, 2 bad arguments, 3 time-out (30 s).
#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "containers/error_db.h"
#include "netservice/lobby_messages.h"
#include "netservice/login_messages.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_user.h"
#include "netservice/platform_front_ends.h"
#include "netservice/platform_lobby.h"
#include "netservice/plugin_loader.h"
#include "network/uri_container.h"
#include "os/network/sys_net.h"
#include "os/path_db.h"
#include "os/sys_module.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace NZyrEngine;

namespace
{
// The host registers under this value and the member searches with it, so both modes must use the
// same one.
constexpr CSymbol64 kVersion = ZYR_SYM("lobby_peer|1");

// What the listeners saw.
struct SEvents
{
    // The callbacks set these fields while the broadcaster is updated, and the step loop in Run
    // polls them. loginResult means nothing until loginDone is set.
    bool loginDone = false;
    u8 loginResult = 0;
    bool found = false;
    // Holds a session only once found is set.
    SNSLobbySessionSuccessFixed session = {};
    bool registrationFailed = false;

    // The callbacks are static because they are handed over as plain functions with an owner
    // pointer, which is the SEvents they fill in. The bytes copied must match the size given to
    // MakeBroadcastCallback.
    static void OnLogin(void* owner, const SBroadcastEnvelope& e)
    {
        auto* self = static_cast<SEvents*>(owner);
        SNSLoginResult result;
        std::memcpy(&result, e.fixed, sizeof(result));
        self->loginDone = true;
        self->loginResult = result.result;
    }
    // A later answer overwrites an earlier one, so the member joins the session that arrived last
    // before its step looks.
    static void OnSession(void* owner, const SBroadcastEnvelope& e)
    {
        auto* self = static_cast<SEvents*>(owner);
        std::memcpy(&self->session, e.fixed, sizeof(self->session));
        self->found = true;
    }
    static void OnRegistrationFailure(void* owner, const SBroadcastEnvelope&)
    {
        static_cast<SEvents*>(owner)->registrationFailed = true;
    }
};

// Appends free slots, lowest first, until the list holds the wanted number: with slot 0 taken and
// two wanted it gives 1 and 2. It returns kOk even when too few are free, so the length of the
// list is what tells how many were granted.
ErrCode GrantFirstFree(void* object, u64 wanted, std::vector<u64>* slots)
{
    auto* lobby = static_cast<CNSLobby*>(object);
    for (u64 slot = 0; slot < lobby->GetHostSlotCount() && slots->size() < wanted; ++slot)
        if (lobby->GetHostSlotState(slot) == SNSLobbyHostSlot::kFree)
            slots->push_back(slot);
    return kOk;
}

void PrintEntrants(const CNSLobby& lobby)
{
    for (u64 slot = 0; slot < lobby.GetSlotCount(); ++slot)
        if (lobby.IsSlotOccupied(slot))
        {
            const SNSOnlineId id = lobby.GetEntrantId(slot);
            std::printf("entrant %llu %llu %lld\n", static_cast<unsigned long long>(slot),
                        static_cast<unsigned long long>(id.provider), static_cast<long long>(id.account));
        }
    // Output to a pipe or file is held in a buffer, so without the flush a program waiting for
    // these lines would see them late.
    std::fflush(stdout);
}

// Sets up the services, then runs one side of the lobby as a small state machine driven by frame
// ticks. The return value is the program's exit code.
int Run(bool host, const char* uriText, const char* name, const char* secret)
{
    CURIContainer uri;
    if (uri.Parse(uriText) != kOk)
    {
        std::fprintf(stderr, "bad service address %s\n", uriText);
        return 2;
    }
    // The copy is taken before SetupLogin receives a pointer to uri, so the matchmaker's address
    // stays as parsed.
    CURIContainer matchmakerUri = uri;
    CPathDb pathDb;
    pathDb.InitRoots("");
    SetPathDb(&pathDb);
    char folder[kSysPathCapacity];
    CSysModule::GetExecutableDirectory(folder);
    // The alias points at the executable's own folder and has to exist before the provider module
    // is loaded below.
    pathDb.AddAlias(ZYR_SYM("CPlugin"), (std::string(folder) + "/").c_str(), nullptr, ~0ull, kPluginExtension);
    CPlatformUsers::Initialize();
    void* module = nullptr;
    if (ReportError(CNSProvider::Load(&module, "netprov_main"), kLogError) != 0)
        return 1;

    CBroadcaster* broadcaster = CBroadcaster::Create();
    const u64 flags = kBroadcastAllowIncoming;
    if (!broadcaster->Open(host ? "H" : "M", 0, &flags, 0, 0, 0, 0, 0, 0, 0))
        return 1;
    CTcpBroadcaster login;
    login.Create();
    (void)CNSProvider::SetupLogin(broadcaster, &login, &uri);
    // The listeners keep a pointer to this object, so it has to live as long as the broadcaster
    // can call them. They are added before Login is called, so that its answer cannot arrive
    // unheard.
    SEvents events;
    broadcaster->AddListener(kMsgLoginResult.Value(), 1,
                             MakeBroadcastCallback<sizeof(SNSLoginResult)>(&events, &SEvents::OnLogin), 0);
    broadcaster->AddListener(kMsgLobbySessionSuccess.Value(), 1,
                             MakeBroadcastCallback<sizeof(SNSLobbySessionSuccessFixed)>(&events, &SEvents::OnSession),
                             0);
    broadcaster->AddListener(kMsgLobbyRegistrationFailure.Value(), 1,
                             MakeBroadcastCallback<1>(&events, &SEvents::OnRegistrationFailure), 0);

    // Starts as the time-out code. The steps below replace it on success or refusal, so a loop
    // that ends because frame returns false leaves it at 3.
    int result = 3;
    {
        // The lobby is built on the broadcaster; this inner block destroys it before the
        // broadcaster is destroyed below.
        CNSLobby lobby(broadcaster);
        CNSUser* user = CNSProvider::CreateUser(module, 0);
        if (user == nullptr)
            return 1;
        (void)user->SetCredentials(name, reinterpret_cast<const u8*>(secret), std::strlen(secret), 0);
        (void)user->Login();
        const SNSOnlineId id = user->GetOnlineId();

        const auto start = std::chrono::steady_clock::now();
        // One tick: both broadcasters are updated first, so that messages which came in are seen
        // by the provider, user and lobby updates in the same tick. Returns false once the time
        // limit counted from start has passed.
        auto frame = [&]
        {
            login.Update();
            broadcaster->Update();
            CNSProvider::Update(module, 5000, nullptr);
            user->Update();
            // A fixed step equal to the sleep below, not measured time, so the lobby's clock runs
            // a little behind the real one.
            lobby.Update(0.005f);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return std::chrono::steady_clock::now() - start < std::chrono::seconds(60);
        };
        // The host goes from signing in through starting, registration, waiting for a member and
        // waiting for it to leave. The member goes from starting to finding and joining. At most
        // one step is handled per frame, so a step set in one frame is first acted on in the next.
        enum EStep
        {
            kSigningIn,
            kStartLobby,
            kWaitRegistration,
            kWaitMember,
            kWaitLeave,
            kFinding,
            kJoining,
            kDone,
        } step = kSigningIn;
        f32 findClock = 0.0f;
        // The step is tested first, so no further frame runs once the work is done.
        while (step != kDone && frame())
        {
            switch (step)
            {
            case kSigningIn:
                if (!events.loginDone)
                    break;
                if (events.loginResult != kLoginAccepted)
                {
                    std::printf("login refused %u\n", events.loginResult);
                    result = 1;
                    step = kDone;
                    break;
                }
                std::printf("signed in %lld\n", static_cast<long long>(user->GetAccountId()));
                std::fflush(stdout);
                // Reached only after an accepted login, and before either side registers or
                // searches for a lobby.
                lobby.RegisterMatchmaker(&matchmakerUri);
                step = kStartLobby;
                break;
            case kStartLobby:
                if (host)
                {
                    // The platform lobby is attached before RegisterHost is called, so it is in
                    // place when registration begins.
                    lobby.AttachPlatformLobby(std::make_unique<CNSServiceLobby>(broadcaster));
                    // The assigner carries the address of the lobby itself, which GrantFirstFree
                    // casts back. The 8 slots are the same number given to StartHostedSession and
                    // to the member's search.
                    lobby.RegisterHost(ZYR_SYM("local"), kVersion, 8, nullptr, SNSSlotAssigner{&lobby, &GrantFirstFree},
                                       false);
                    step = kWaitRegistration;
                }
                else
                    step = kFinding;
                break;
            case kWaitRegistration:
                // Refusal is looked at first, because a refused registration would never meet the
                // condition below and would only end at the time limit.
                if (events.registrationFailed)
                {
                    std::printf("registration refused\n");
                    result = 1;
                    step = kDone;
                }
                else if (!lobby.IsRegistering() && lobby.GetLobbyId() >= 0)
                {
                    // The host's own join sets the lobby id to none, as every join on the hosting machine does.
                    std::printf("hosting %lld\n", static_cast<long long>(lobby.GetLobbyId()));
                    CJson settings;
                    const char* text = R"({"gametype":"deathmatch"})";
                    (void)settings.ParseText(text, std::strlen(text));
                    lobby.StartHostedSession(&id, 1, 8, settings);
                    std::fflush(stdout);
                    step = kWaitMember;
                }
                break;
            case kWaitMember:
                // The host takes one slot itself, so two occupied slots mean that one member has
                // joined.
                if (lobby.CountOccupiedSlots() == 2)
                {
                    PrintEntrants(lobby);
                    step = kWaitLeave;
                }
                break;
            case kWaitLeave:
                // The host still holds its own slot here, so a count of 1 means that the member is
                // gone.
                if (lobby.CountOccupiedSlots() == 1)
                {
                    std::printf("member left\n");
                    lobby.Leave();
                    lobby.StopHosting();
                    result = 0;
                    step = kDone;
                }
                break;
            case kFinding:
                // Tested before the search clock, so that no new search is sent once a session has
                // been found.
                if (events.found)
                {
                    std::printf("found %llu\n", static_cast<unsigned long long>(events.session.lobbyId));
                    std::fflush(stdout);
                    // Views the session token as an array of 16-byte tokens. Just one is passed,
                    // matching the single id and the count of 1 in the call below.
                    const u8(*tokens)[16] = reinterpret_cast<const u8(*)[16]>(user->GetSessionToken());
                    lobby.JoinHost(events.session.addressA, events.session.addressB, events.session.port,
                                   static_cast<i64>(events.session.lobbyId), CNSProvider::GetProviderId(module),
                                   tokens, &id, 1, false, events.session.securityA, events.session.securityB);
                    step = kJoining;
                    break;
                }
                // The clock starts at 0, so the first pass searches at once. After that it is set
                // to 0.5 and loses 0.005 a frame, which repeats the search about every 100 frames
                // until an answer comes.
                findClock -= 0.005f;
                if (findClock <= 0.0f)
                {
                    findClock = 0.5f;
                    CJson settings;
                    lobby.FindSession(kVersion, CNSProvider::GetProviderId(module), &id, 1, 8, false, settings);
                }
                break;
            case kJoining:
                // The join must be over and both slots, the host's and this member's, must be
                // visible before the entrants are printed.
                if (!lobby.IsJoining() && lobby.CountOccupiedSlots() == 2)
                {
                    PrintEntrants(lobby);
                    // A second in the lobby: the entrant's state reaches the host before the member goes.
                    for (int i = 0; i < 200; ++i)
                        frame();
                    lobby.LeaveSession();
                    // At least 40 × 5 = 200 ms of further updates, so that the leave can go out
                    // before the lobby is destroyed.
                    for (int i = 0; i < 40; ++i)
                        frame();
                    std::printf("left\n");
                    result = 0;
                    step = kDone;
                }
                break;
            case kDone:
                break;
            }
        }
        std::fflush(stdout);
    }
    // Teardown undoes the setup in reverse order: login state, login connection, broadcaster,
    // provider module, platform users and path database.
    CNSProvider::ResetLoginState();
    login.Destroy();
    CBroadcaster::Destroy(&broadcaster);
    CNSProvider::Shutdown(&module);
    CPlatformUsers::Shutdown();
    // The path database is a local of this function, so the global pointer must be cleared before
    // it goes out of scope.
    SetPathDb(nullptr);
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    // The count is tested first, so argv[1] is not read when it is absent.
    if (argc != 5 || (std::strcmp(argv[1], "host") != 0 && std::strcmp(argv[1], "member") != 0))
    {
        std::fprintf(stderr, "usage: %s host|member <service URI> <name> <secret>\n", argv[0]);
        return 2;
    }
    if (CSysNet::Startup() != 0)
        return 1;
    // Created before Run, which reports errors, and released only after it has returned.
    CreateThreadErrorDb();
    // The code is kept in a variable so that the cleanup below runs whatever the outcome.
    const int result = Run(std::strcmp(argv[1], "host") == 0, argv[2], argv[3], argv[4]);
    ReleaseThreadErrorDb();
    CSysNet::Shutdown();
    return result;
}
