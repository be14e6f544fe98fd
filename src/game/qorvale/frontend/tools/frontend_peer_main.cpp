// A player program over the real front end: one CQorUser, the "netprov_main" provider module and the services
// at a URI, its menu screens the repository's screen scripts in a script host of their own. Like a player at the
// screens it presses start, signs in (the host types its password on the login screen, the member signs in by
// the login remembered in its user settings), chooses play and then hosts a lobby (host) or finds one and joins
// it (member). Without a reachable service it plays offline and the host hosts a spawned offline lobby. Every
// state change is printed as a JSON line {"state":N}; once two players are in the lobby the entrants' names as
// {"entrants":["a","b"]}. The member then leaves the lobby ({"left":true}) and the host ends when the member is
// gone. Arguments: host|member <service URI> <name> <secret>. Exit codes: 0 done, 1 a step failed, 2 bad
// arguments, 3 time-out (60 s).
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/login_credential.h"
#include "game/qorvale/frontend/qor_user.h"

#include "containers/error.h"
#include "containers/error_db.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_host_link.h"
#include "json/json.h"
#include "memory/allocator_set.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/platform_front_ends.h"
#include "netservice/plugin_loader.h"
#include "os/network/sys_net.h"
#include "os/path_db.h"
#include "os/sys_module.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"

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
    // The screens are the game's own scripts; the front end loads them at its first menu step.
    if (!InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts))
        return 1;
    CSquirrelHost* scriptHost =
        CreateGameScriptHost(GetStandardAllocator(0), ZYR_FRONTEND_SOURCE_DB_DIR, SQorScriptSettings(), false);
    if (scriptHost == nullptr)
        return 1;
    auto scripts = std::make_unique<CQorSquirrelHostLink>(GetStandardAllocator(0), scriptHost, false, false);
    CQorvale::GetLinks().scriptHost = scripts.get();
    int result = 3;
    {
        CQorUser user(&config, &settings, ZYR_FRONTEND_JSON_DIR, std::make_unique<CPrintingServices>());
        user.SetProviderModule(module);
        user.SetFrameLimiterEnabled(false);
        CQorScreenValues& screens = user.GetScreens();
        // What the player chooses on a screen; its script takes it at its next run. False while the screen is
        // not there yet (its script is loaded at the first menu step and runs from the next frame).
        const auto press = [&](const char* screen, const char* what) {
            CJson* values = screens.Find(screen);
            return values != nullptr && values->SetString("press", what) == kOk;
        };

        std::printf("{\"state\":%d}\n", user.GetState());
        bool typed = false;
        bool listed = false;
        bool sawMember = false;
        f32 findClock = 0.0f;
        const auto start = std::chrono::steady_clock::now();
        i32 lastState = -1;
        i32 pressedIn = -1;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        {
            bool showUi = false;
            scripts->Update(0.005f, &showUi);
            user.Process(0.005f);
            user.UpdateMenus();
            const i32 state = user.GetState();
            CNSLobby* lobby = user.GetLobby();
            // A menu's choice is pressed once each time the menu comes.
            if (state != lastState)
            {
                lastState = state;
                pressedIn = -1;
            }
            const auto pressOnce = [&](const char* screen, const char* what) {
                if (pressedIn != state && press(screen, what))
                    pressedIn = state;
            };
            if (state == kQorStateTitle)
                pressOnce("press_to_start", "start");
            else if (state == kQorStateLoginScreen && !typed && screens.Exists("login"))
            {
                CJson* login = screens.Find("login");
                (void)login->SetString("profile", name);
                (void)login->SetString("textpass", secret);
                press("login", "login");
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
                    pressOnce("main_menu", "play");
            }
            else if (state == kQorStateLobbyFind)
            {
                // The host hosts here; the member takes quick play. Asked again while nothing is found.
                findClock -= 0.005f;
                if (findClock <= 0.0f && press("lobby_find", host ? "host" : "quick"))
                    findClock = 0.5f;
            }
            else if (state >= kQorStateLobbyCreateFailed && state <= kQorStateJoinErrorFull)
                pressOnce("main_info", "back");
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
    // The scripts' errors, for the log of a failed run.
    const CJson& log = scriptHost->GetMessageLog();
    for (u64 i = 0; i < log.GetCount("out"); ++i)
    {
        char path[48];
        std::snprintf(path, sizeof(path), "type[%llu]", static_cast<unsigned long long>(i));
        if (log.GetInt(path, 0) == 0)
            continue;
        std::snprintf(path, sizeof(path), "out[%llu]", static_cast<unsigned long long>(i));
        std::fprintf(stderr, "script: %s\n", log.GetString(path, ""));
    }
    CQorvale::GetLinks().scriptHost = nullptr;
    scripts.reset();
    ShutdownSquirrelFastHeap();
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
