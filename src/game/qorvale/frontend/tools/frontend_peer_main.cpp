// A player program over the real front end: one CQorUser, the "netprov_main" provider module and the services
// at a URI. It presses start, signs in (the host types its password on the login screen, the member signs in by
// the login remembered in its user settings), chooses play and then hosts a lobby (host) or finds one and joins
// it (member). Without a reachable service it plays offline and the host hosts a spawned offline lobby. Every
// state change is printed as a JSON line {"state":N}; once two players are in the lobby the entrants' names as
// {"entrants":["a","b"]}. The member then leaves the lobby ({"left":true}) and the host ends when the member is
// gone. Arguments: host|member <service URI> <name> <secret>. Exit codes: 0 done, 1 a step failed, 2 bad
// arguments, 3 time-out (40 s).
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/login_credential.h"
#include "game/qorvale/frontend/qor_user.h"

#include "containers/error.h"
#include "containers/error_db.h"
#include "json/json.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/platform_front_ends.h"
#include "netservice/plugin_loader.h"
#include "os/network/sys_net.h"
#include "os/path_db.h"
#include "os/sys_module.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <thread>

using namespace NZyrEngine;

namespace
{
// Prints every state the front end enters.
class CPrintingServices : public CQorUserServices
{
public:
    void StateChanged(i32 state) override
    {
        std::printf("{\"state\":%d}\n", state);
        std::fflush(stdout);
    }
};

void PrintEntrants(const CNSLobby& lobby)
{
    std::string line = "{\"entrants\":[";
    bool first = true;
    for (u64 slot = 0; slot < lobby.GetSlotCount(); ++slot)
        if (lobby.IsSlotOccupied(slot))
        {
            line += first ? "\"" : ",\"";
            line += lobby.GetEntrantName(slot, false);
            line += "\"";
            first = false;
        }
    std::printf("%s]}\n", line.c_str());
    std::fflush(stdout);
}

int Run(bool host, const char* uri, const char* name, const char* secret)
{
    CPathDb pathDb;
    pathDb.InitRoots("");
    SetPathDb(&pathDb);
    char folder[kSysPathCapacity];
    CSysModule::GetExecutableDirectory(folder);
    pathDb.AddAlias(ZYR_SYM("CPlugin"), (std::string(folder) + "/").c_str(), nullptr, ~0ull, kPluginExtension);
    CPlatformUsers::Initialize();
    void* module = nullptr;
    if (ReportError(CNSProvider::Load(&module, "netprov_main"), kLogError) != 0)
        return 1;

    CJson config;
    (void)config.ParseText("{}", 2);
    (void)config.SetString("login_host", uri);
    (void)config.SetString("matchmaker_host", uri);
    CJson settings;
    (void)settings.ParseText("{}", 2);
    if (!host)
    {
        // The member signs in by the login remembered from an earlier run.
        SQorCredential credential;
        std::memcpy(credential.bytes, secret, strnlen(secret, kQorCredentialBytes));
        credential.length = static_cast<u32>(strnlen(secret, kQorCredentialBytes));
        char hex[2 * kQorCredentialBytes + 1];
        CredentialToHex(credential, hex);
        (void)settings.SetString("last_used_profile", name);
        (void)settings.SetString("last_used_password", hex);
    }
    int result = 3;
    {
        CQorUser user(&config, &settings, ZYR_FRONTEND_JSON_DIR, std::make_unique<CPrintingServices>());
        user.SetProviderModule(module);
        user.SetFrameLimiterEnabled(false);
        CQorScreenValues& screens = user.GetScreens();
        for (const char* screen : {"press_to_start", "login", "main_menu", "main_info", "lobby_find", "lobby_browser"})
            screens.Make(screen);
        (void)screens.Find("press_to_start")->SetBool("command_start", 1);

        std::printf("{\"state\":%d}\n", user.GetState());
        bool typed = false;
        bool listed = false;
        bool sawMember = false;
        f32 findClock = 0.0f;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(40))
        {
            user.Process(0.005f);
            user.UpdateMenus();
            const i32 state = user.GetState();
            CNSLobby* lobby = user.GetLobby();
            if (state == kQorStateLoginScreen && !typed)
            {
                CJson* login = screens.Find("login");
                (void)login->SetString("profile", name);
                (void)login->SetString("textpass", secret);
                (void)login->SetBool("command_login", 1);
                typed = true;
            }
            else if (state == kQorStateMainMenu)
            {
                if (user.IsOffline())
                {
                    if (!host)
                    {
                        result = 1;
                        break;
                    }
                    user.HostLobby(true);
                }
                else
                    (void)screens.Find("main_menu")->SetBool("command_play", 1);
            }
            else if (state == kQorStateLobbyFind)
            {
                CJson* find = screens.Find("lobby_find");
                (void)find->SetBool("settings|develop|cloud", host ? 0 : 1);
                (void)find->SetInt("player_limit", 8);
                findClock -= 0.005f;
                if (findClock <= 0.0f)
                {
                    findClock = 0.5f;
                    (void)find->SetBool("command_find", 1);
                }
            }
            else if (state >= kQorStateLobbyCreateFailed && state <= kQorStateJoinErrorFull)
                (void)screens.Find("main_info")->SetBool("command_back", 1);
            else if (state == kQorStateInLobby && lobby != nullptr)
            {
                const u64 occupied = lobby->CountOccupiedSlots();
                if (user.IsOffline())
                {
                    result = occupied == 1 ? 0 : 1;
                    break;
                }
                if (occupied == 2 && !listed)
                {
                    PrintEntrants(*lobby);
                    listed = true;
                    sawMember = true;
                }
                if (!host && listed)
                {
                    // A moment in the lobby so that the entrant's state reaches the host, then back out.
                    for (int i = 0; i < 200; ++i)
                    {
                        user.Process(0.005f);
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    user.LeaveLobby();
                    for (int i = 0; i < 40; ++i)
                    {
                        user.Process(0.005f);
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    std::printf("{\"left\":true}\n");
                    result = user.GetState() == kQorStateMainMenu ? 0 : 1;
                    break;
                }
                if (host && sawMember && occupied == 1)
                {
                    std::printf("{\"member_left\":true}\n");
                    result = 0;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::fflush(stdout);
        user.DestroyLobbyScreen();
        CNSProvider::DestroyAllUsers();
    }
    CNSProvider::ResetLoginState();
    CNSProvider::Shutdown(&module);
    CPlatformUsers::Shutdown();
    SetPathDb(nullptr);
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || (std::strcmp(argv[1], "host") != 0 && std::strcmp(argv[1], "member") != 0))
    {
        std::fprintf(stderr, "usage: %s host|member <service URI> <name> <secret>\n", argv[0]);
        return 2;
    }
    if (CSysNet::Startup() != 0)
        return 1;
    CreateThreadErrorDb();
    const int result = Run(std::strcmp(argv[1], "host") == 0, argv[2], argv[3], argv[4]);
    ReleaseThreadErrorDb();
    CSysNet::Shutdown();
    return result;
}
