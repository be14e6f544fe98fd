// Feeds lobby messages to a host lobby (local mode, a session of 8 slots, its own user joined, one more member
// connected) or to a member lobby joining a host. Input: [u8 role: bit 0 set = member][records...], each record
// [u8 message index][u8 sender: 0 self, 1 the host peer, 2 a member peer, 3 a stranger][u16 length][payload].
// The lobby runs half a second after every record. Nothing may crash, leak or read out of bounds; slot counts and
// record counts near 2^64 never wrap a size check.
#include "base/byte_order.h"
#include "broadcast/broadcaster.h"
#include "containers/testing/fuzz_error_db.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_lobby.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
const CSymbol64 kMessages[] = {
    kMsgLobbyJoinRequest,          kMsgLobbyJoinRejectedInternal,  kMsgLobbyJoinSetup,
    kMsgLobbyEntrantState,         kMsgLobbyOwnerState,            kMsgLobbyJoinAccepted,
    kMsgLobbyPassOwnership,        kMsgLobbyLockEntrants,          kMsgLobbyUnlockEntrants,
    kMsgLobbyEntrantRemoved,       kMsgLobbyEntrantSlotChanged,    kMsgLobbyEntrantSlotChangeDone,
    kMsgLobbyAddEntrantRequest,    kMsgLobbyAddEntrantAccepted,    kMsgLobbyAddEntrantRejected,
    kMsgLobbySmiteEntrant,         kMsgLobbyUpdatePings,           kMsgLobbyChatEntry,
    kMsgLobbyVoiceEntry,           kMsgLobbyHostDisconnected,      kMsgLobbyRegistrationSuccess,
    kMsgLobbyRegistrationFailure,  kMsgLobbyAcceptPlayersSuccess,  kMsgLobbyAcceptPlayersFailure,
    kMsgLobbyStartSession,         kMsgLobbySessionSuccess,
};

// The broadcaster's clock: 12 ms a frame.
u64 g_now = 0;
u64 ReadClock(void*)
{
    return g_now;
}

ErrCode GrantFirstFree(void* object, u64 wanted, std::vector<u64>* slots)
{
    auto* lobby = static_cast<CNSLobby*>(object);
    for (u64 slot = 0; slot < lobby->GetHostSlotCount() && slots->size() < wanted; ++slot)
        if (lobby->GetHostSlotState(slot) == SNSLobbyHostSlot::kFree)
            slots->push_back(slot);
    return kOk;
}

void Frame(CBroadcaster* broadcaster, CNSLobby* lobby, f32 dt)
{
    g_now += 12000;
    broadcaster->Update();
    lobby->Update(dt);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    if (size == 0)
        return 0;
    CBroadcaster* broadcaster = CBroadcaster::Create();
    broadcaster->SetClock(SMicrosecondClock{&ReadClock, nullptr});
    const u64 flags = kBroadcastAllowIncoming;
    if (!broadcaster->Open("F", 0, &flags, 0, 0, 0, 0, 0, 0, 0))
    {
        CBroadcaster::Destroy(&broadcaster);
        return 0;
    }
    {
        CNSLobby lobby(broadcaster);
        const bool member = (data[0] & 1) != 0;
        const SNSOnlineId id{kProviderZyr, 4242};
        SNetIpPort nowhere;
        nowhere.ip = htonl(INADDR_LOOPBACK);
        nowhere.port = htons(9);
        const u64 memberPeer = broadcaster->Connect(SNetAddress::FromIpPort(nowhere), nullptr, nullptr);
        if (member)
        {
            const u8 tokens[1][16] = {};
            lobby.JoinHost(htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), 7, -1, ZYR_SYM("ZYR"), tokens, &id, 1,
                           false, 0, 0);
        }
        else
        {
            lobby.RegisterHost(ZYR_SYM("eu"), ZYR_SYM("v1"), 8, nullptr, SNSSlotAssigner{&lobby, &GrantFirstFree},
                               true);
            Frame(broadcaster, &lobby, 0.0f);
            CJson settings;
            const char* text = R"({"gametype":"deathmatch","options":{"closedlobby":true},"list":[1,2.5,"x"]})";
            if (settings.ParseText(text, std::strlen(text)) == kOk)
                lobby.StartHostedSession(&id, 1, 8, settings);
            for (int i = 0; i < 3; ++i)
                Frame(broadcaster, &lobby, 0.0f);
            broadcaster->GetPeerGroups(memberPeer) |= CNSLobby::kGroupMember;
        }
        const u64 senders[4] = {kPeerIdSelf, member ? lobby.GetHostPeer() : kPeerIdSelf, memberPeer, 77};
        u64 at = 1;
        while (at + 4 <= size)
        {
            const CSymbol64 message = kMessages[data[at] % (sizeof(kMessages) / sizeof(kMessages[0]))];
            const u64 sender = senders[data[at + 1] % 4];
            const u64 length = LoadU16(data + at + 2);
            at += 4;
            const u64 take = length < size - at ? length : size - at;
            const std::vector<u8> payload(data + at, data + at + take);
            at += take;
            lobby.DispatchForTest(message.Value(), sender, payload.data(), payload.size());
            Frame(broadcaster, &lobby, 0.5f);
        }
    }
    CBroadcaster::Destroy(&broadcaster);
    return 0;
}
