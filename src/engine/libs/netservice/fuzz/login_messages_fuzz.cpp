// Feeds login-service and matchmaker answers to an online user and a lobby as if they came from their services.
// Input: [u8 kind][payload]. Kind 0: SNSLoginProfileResult (its id made the user's, so the profile unpacking is
// reached); 1: SNSRefreshProfileResult (id made the user's, result accepted); 2-7: the matchmaker answers
// (directory, ping request, session success and failure, player sessions success and failure) to a lobby that
// is joining a host.
#include "broadcast/broadcaster.h"
#include "containers/testing/fuzz_error_db.h"
#include "netservice/lobby_messages.h"
#include "netservice/login_messages.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_user.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
class CFuzzUser final : public CNSUser
{
public:
    CFuzzUser() : CNSUser(nullptr, nullptr, 0, kProviderZyr, 4242) {}
    i64 DoSetCredentials(const char*, const u8*, u64, i32) override { return 0; }
    i64 DoLogin() override { return 0; }
    void DoGetLoginToken(SNSLoginToken*) override {}
    void DoUpdate() override {}
    void OnProfileInteger(const char*, i64) override {}
    void OnProfileBool(const char*, bool) override {}
    void OnProfileReal(const char*, f32) override {}
    void OnProfileString(const char*, const char*) override {}
    i32 UsesOnlineName() override { return 0; }
    i32 NeedsCredentials() override { return 0; }
    void OnProfileSent() override {}
};

const CSymbol64 kMatchmakerAnswers[] = {kMsgLobbyDirectory,        kMsgLobbyPingRequest,
                                        kMsgLobbySessionSuccess,   kMsgLobbySessionFailure,
                                        kMsgPlayerSessionsSuccess, kMsgPlayerSessionsFailure};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    if (size == 0)
        return 0;
    const u8 kind = data[0] % 8;
    std::vector<u8> payload(data + 1, data + size);
    if (kind <= 1)
    {
        CFuzzUser user;
        const SNSOnlineId id = user.GetOnlineId();
        if (kind == 0)
        {
            if (payload.size() >= sizeof(SNSLoginProfileResult))
                std::memcpy(payload.data() + 16, &id, sizeof(id));
            user.ApplyLoginProfileResult(payload.data(), payload.size());
        }
        else
        {
            if (payload.size() >= sizeof(SNSRefreshProfileResult))
            {
                std::memcpy(payload.data(), &id, sizeof(id));
                payload[20] = kLoginAccepted;
            }
            user.ApplyRefreshProfileResult(payload.data(), payload.size());
        }
        return 0;
    }
    CBroadcaster* broadcaster = CBroadcaster::Create();
    {
        CNSLobby lobby(broadcaster);
        const SNSOnlineId id{kProviderZyr, 4242};
        const u8 tokens[1][16] = {};
        lobby.JoinHost(htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), 9, -1, ZYR_SYM("ZYR"), tokens, &id, 1, false,
                       0, 0);
        lobby.DispatchMatchmakerForTest(kMatchmakerAnswers[kind - 2].Value(), 0, payload.data(), payload.size());
    }
    CBroadcaster::Destroy(&broadcaster);
    return 0;
}
