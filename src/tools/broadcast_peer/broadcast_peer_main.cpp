// A message-transport peer for trying the broadcaster between programs:
//   zyr_broadcast_peer <port> <seconds> [<host> <port> <count>]
// Opens a broadcaster on the port (incoming connections allowed), optionally connects to host:port and sends
// count numbered messages (100 per frame) once connected, and prints every connection event and every numbered
// message that arrives: "connected <peer>", "arrived <number> from <peer>", "disconnected <peer>",
// "connect failed <peer>". It stops after the given seconds.
#include "broadcast/broadcast_messages.h"
#include "broadcast/broadcaster.h"
#include "os/time_source.h"
#include "tools/tool_args/tool_args.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace NZyrEngine;

namespace
{
constexpr u64 kNumbered = ZYR_SYM("SPeerNumberedMessage").Value();

struct SPeerState
{
    CBroadcaster* broadcaster = nullptr;
    u64 connected = kPeerIdInvalid;
};

void OnConnect(void* owner, const SBroadcastEnvelope& envelope)
{
    SPeerState* state = static_cast<SPeerState*>(owner);
    state->connected = envelope.sender;
    std::printf("connected %s\n", state->broadcaster->GetPeerName(envelope.sender));
}

void OnDisconnect(void* owner, const SBroadcastEnvelope& envelope)
{
    std::printf("disconnected %s\n", static_cast<SPeerState*>(owner)->broadcaster->GetPeerName(envelope.sender));
}

void OnConnectFailed(void* owner, const SBroadcastEnvelope& envelope)
{
    std::printf("connect failed %s\n", static_cast<SPeerState*>(owner)->broadcaster->GetPeerName(envelope.sender));
}

void OnNumbered(void* owner, const SBroadcastEnvelope& envelope)
{
    u32 number = 0;
    std::memcpy(&number, envelope.fixed, sizeof(number));
    std::printf("arrived %u from %s\n", number,
                static_cast<SPeerState*>(owner)->broadcaster->GetPeerName(envelope.sender));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 6)
    {
        std::fprintf(stderr, "usage: %s <port> <seconds> [<host> <port> <count>]\n", argv[0]);
        return 2;
    }
    // The arguments are checked before use: a port beyond 16 bits would wrap onto another one, and a negative
    // time or count would turn into a huge unsigned one.
    f64 port = 0;
    f64 seconds = 0;
    f64 targetPort = 0;
    f64 messages = 0;
    if (!ParseNumberArgument(argv[0], "port", argv[1], 0, 65535, true, &port) ||
        !ParseNumberArgument(argv[0], "seconds", argv[2], 0, 1e6, false, &seconds) ||
        (argc == 6 && (!ParseNumberArgument(argv[0], "port", argv[4], 1, 65535, true, &targetPort) ||
                       !ParseNumberArgument(argv[0], "count", argv[5], 0, 4294967295.0, true, &messages))))
        return 2;
    if (CSysNet::Startup() != 0)
        return 1;
    SPeerState state;
    state.broadcaster = CBroadcaster::Create();
    const u64 flags = kBroadcastAllowIncoming;
    if (!state.broadcaster->Open("peer", static_cast<u16>(port), &flags, 0, 0, 0, 0, 0, 0, 0))
    {
        std::fprintf(stderr, "cannot open port %s\n", argv[1]);
        return 1;
    }
    state.broadcaster->AddListener(kMsgConnect, 1, MakeBroadcastCallback<16>(&state, &OnConnect), 0);
    state.broadcaster->AddListener(kMsgDisconnect, 1, MakeBroadcastCallback<0>(&state, &OnDisconnect), 0);
    state.broadcaster->AddListener(kMsgConnectFailed, 1, MakeBroadcastCallback<0>(&state, &OnConnectFailed), 0);
    state.broadcaster->AddListener(kNumbered, 1, MakeBroadcastCallback<4>(&state, &OnNumbered), 0);
    std::printf("open on port %u\n", static_cast<unsigned>(state.broadcaster->GetEndpoint().GetPort()));

    u32 count = 0;
    if (argc == 6)
    {
        SNetAddress target;
        CSysNet::ResolveAddress(&target, argv[3], static_cast<u16>(targetPort));
        count = static_cast<u32>(messages);
        if (state.broadcaster->Connect(target, nullptr, nullptr) == kPeerIdInvalid)
        {
            std::fprintf(stderr, "cannot connect to %s:%s\n", argv[3], argv[4]);
            return 1;
        }
    }
    const u64 end = GetTimeMicroseconds() + static_cast<u64>(seconds * 1e6);
    u32 sent = 0;
    while (GetTimeMicroseconds() < end)
    {
        if (state.connected != kPeerIdInvalid)
            for (u32 i = 0; i < 100 && sent < count; ++i, ++sent)
                state.broadcaster->Send(kNumbered, 0, &sent, sizeof(sent), nullptr, 0, state.connected, kNoSymbol, 1.0f,
                                        kNoSymbol);
        state.broadcaster->Update();
        std::fflush(stdout);
        SleepMicroseconds(1000);
    }
    CBroadcaster::Destroy(&state.broadcaster);
    CSysNet::Shutdown();
    return 0;
}
