// Fuzz target for the front end's service and lobby messages: byte 0 picks the message (licence, directory,
// session error, join failure, service script, connection events, terminate, session success, registration,
// join accepted, host gone, session starting, login result, profile from the server), byte 1 the front end's state, the
// rest is the payload. Every input must end without a fault and leave the state a known one.
#include "containers/testing/fuzz_error_db.h"
#include "containers/symbol64.h"
#include "game/qorvale/frontend/qor_user.h"
#include "netservice/lobby_messages.h"
#include "netservice/login_messages.h"
#include "tcp_broadcast/tcp_peer_id.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace NZyrEngine;

namespace
{
class CQuietServices : public CQorUserServices
{
public:
    void QueueNotice(const char*, const char*, u32, f32) override {}
    bool IsLoginConnected() override { return true; }
    bool IsInternetConnected() override { return true; }
    void DisconnectServices(CNSLobby*) override {}
};

constexpr CSymbol64 kMessages[] = {
    CSymbol64::Const("SNSEula"),
    kMsgLobbyDirectory,
    CSymbol64::Const("SNSLobbySessionError"),
    CSymbol64::Const("SNSLobbyJoinSessionFailure"),
    CSymbol64::Const("SNSScript"),
    kTcpConnectionFailedEvent,
    kTcpConnectionLostEvent,
    kTcpConnectionRestoredEvent,
    CSymbol64::Const("SNSLobbyTerminateProcess"),
    kMsgLobbySessionSuccess,
    kMsgLobbyRegistrationSuccess,
    kMsgLobbyJoinAccepted,
    kMsgLobbyHostDisconnected,
    kMsgLobbySessionStarting,
    kMsgLoginResult,
    CSymbol64::Const("SNSRefreshProfileFromServer"),
};
constexpr i32 kStates[] = {0, 2, 3, 4, 5, 11, 12, 13, 14, 15, 16, 17, 18, 22, 1000, 1001, 2000, 2016};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    if (size < 2)
        return 0;
    CQorUser user(nullptr, nullptr, "", std::make_unique<CQuietServices>());
    SQorLocalUser local;
    local.platformIndex = 0;
    local.id.provider = 4;
    local.id.account = 0;
    user.AddLocalUser(local);
    // The screens the handlers write to (the licence text needs its screen).
    for (const char* screen : {"eula", "lobby_find", "lobby_browser"})
        (void)user.GetScreens().Make(screen);
    user.EnterState(kStates[data[1] % std::size(kStates)]);
    user.MarkDirectoryRequested();
    user.Dispatch(kMessages[data[0] % std::size(kMessages)].Value(), data + 2, size - 2);
    if (user.GetState() < 0)
        std::abort();
    return 0;
}
