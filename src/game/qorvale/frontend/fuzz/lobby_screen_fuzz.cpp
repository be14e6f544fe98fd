// Fuzz target for the lobby screen's message handlers: byte 0 picks the message (join accepted, join rejected,
// start-game, server join accepted, voice entry, chat talking, slot change, removing entrant, added entrant, host
// connected, host gone, post-match, match start time, prepare match), byte 1 the screen's state, byte 2 the sender
// (the lobby's host peer or a stranger); the rest is the payload. The screen sits in a spawned offline lobby with a
// bot, so the handlers reach real entrants. Every input must end without a fault, leave a known state and keep the
// slot order a permutation of 0-7.
#include "containers/testing/fuzz_error_db.h"
#include "containers/symbol64.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/lobby_screen.h"
#include "game/qorvale/frontend/qor_user.h"
#include "broadcast/broadcast_wire.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_lobby.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <memory>

using namespace NZyrEngine;

namespace
{
class CQuietServices : public CQorUserServices
{
public:
    void QueueNotice(const char*, const char*, u32, f32) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return true; }
    void DisconnectServices(CNSLobby*) override {}
    void CreateHostedServer(bool) override {}
    void DestroyHostedServer() override {}
};

constexpr CSymbol64 kMessages[] = {
    kMsgLobbyJoinAccepted,
    kMsgLobbyJoinRejected,
    CSymbol64::Const("SQorGameStarting"),
    CSymbol64::Const("SQorServerJoinAccepted"),
    kMsgLobbyVoiceEntry,
    CSymbol64::Const("SNSChatTalking"),
    kMsgLobbyEntrantSlotChanged,
    kMsgLobbyRemovingEntrant,
    kMsgLobbyAddEntrantAccepted,
    kMsgLobbyHostConnected,
    kMsgLobbyHostDisconnected,
    CSymbol64::Const("SQorPostMatch"),
    CSymbol64::Const("SQorLobbyOnStartGame"),
    CSymbol64::Const("SQorPrepareMatch"),
};

// One user in a spawned offline lobby, made once: hosting takes frames of the broadcaster.
CQorUser* SharedUser()
{
    static CQorUser* s_user = []
    {
        // The broadcaster's set-up file, in a folder of this process.
        static const std::string s_folder =
            (std::filesystem::temp_directory_path() / ("lobby_screen_fuzz_" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(s_folder);
        std::ofstream(s_folder + "/netconfig_client.json")
            << R"({"broadcaster_init":{"port":0,"retries":8,"allow_incoming":true}})";
        CQorUser* user = new CQorUser(nullptr, nullptr, s_folder.c_str(), std::make_unique<CQuietServices>());
        std::filesystem::remove_all(s_folder);
        user->SetFrameLimiterEnabled(false);
        user->EnterState(kQorStateMainMenu);
        user->SetUpNetwork();
        SQorLocalUser local;
        local.platformIndex = 0;
        local.id.provider = 4;
        local.id.account = 5;
        user->AddLocalUser(local);
        user->EnterState(kQorStateMainMenu);
        (void)user->GetOfflineMatchSettings().ParseText(R"({"options":{"closedlobby":true}})", 32);
        user->HostLobby(true);
        for (int frame = 0; frame < 200 && user->GetState() != kQorStateInLobby; ++frame)
            user->Process(0.01f);
        if (CQorLobbyScreen* screen = user->GetLobbyScreen())
        {
            screen->AddDummy();
            for (int frame = 0; frame < 50 && screen->GetBotsAdded() == 0; ++frame)
                user->Process(0.01f);
        }
        return user;
    }();
    return s_user;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    if (size < 3)
        return 0;
    CQorUser* user = SharedUser();
    CQorLobbyScreen screen(user, "fuzz", "peer", nullptr);
    screen.SetState(static_cast<i32>(data[1] % 14));
    const u64 sender = (data[2] & 1) != 0 ? kPeerIdSelf : 0x1234;
    screen.DispatchForTest(kMessages[data[0] % std::size(kMessages)].Value(), sender, data + 3, size - 3);
    screen.Process(0.01f);
    screen.ProcessEarly(0.01f);
    u8 out[64];
    for (u64 slot = 0; slot < 9; ++slot)
        (void)screen.FeedVoice(slot, out, 32);
    if (screen.GetState() < 0 || screen.GetState() > CQorLobbyScreen::kHostWentAway)
        std::abort();
    u32 seen = 0;
    for (u64 i = 0; i < CQorLobbyScreen::kSlotRecords; ++i)
        seen |= 1u << screen.GetSlotOrder(i);
    if (seen != 0xFFu)
        std::abort();
    return 0;
}
