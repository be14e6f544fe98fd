// A UDP relay for trying the message transport over a bad network:
//   zyr_udp_relay <front port> <target host> <target port> [loss] [duplicate] [reorder] [delay ms] [jitter ms] [seed]
// Both directions get the same treatment; the relay runs until it is killed.
#include "tools/udp_relay/udp_relay.h"

#include "os/time_source.h"

#include <cstdio>
#include <cstdlib>

using namespace NZyrEngine;

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf(stderr,
                     "usage: %s <front port> <target host> <target port> [loss] [duplicate] [reorder] "
                     "[delay ms] [jitter ms] [seed]\n",
                     argv[0]);
        return 2;
    }
    auto number = [&](int index, f64 fallback) { return argc > index ? std::atof(argv[index]) : fallback; };
    SRelayDirection direction;
    direction.loss = static_cast<f32>(number(4, 0));
    direction.duplicate = static_cast<f32>(number(5, 0));
    direction.reorder = static_cast<f32>(number(6, 0));
    direction.delay = static_cast<u64>(number(7, 0) * 1000);
    direction.jitter = static_cast<u64>(number(8, 0) * 1000);
    if (CSysNet::Startup() != 0)
        return 1;
    SNetAddress target;
    CSysNet::ResolveAddress(&target, argv[2], static_cast<u16>(std::atoi(argv[3])));
    if (!target.IsIpv4())
    {
        std::fprintf(stderr, "cannot resolve %s\n", argv[2]);
        return 1;
    }
    CUdpRelay relay;
    if (!relay.Open(static_cast<u16>(std::atoi(argv[1])), target, static_cast<u64>(number(9, 1))))
    {
        std::fprintf(stderr, "cannot open port %s\n", argv[1]);
        return 1;
    }
    relay.SetDirection(true, direction);
    relay.SetDirection(false, direction);
    std::printf("relay on port %u\n", static_cast<unsigned>(relay.FrontPort()));
    std::fflush(stdout);
    for (;;)
    {
        relay.Pump();
        SleepMicroseconds(500);
    }
}
