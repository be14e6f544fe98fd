// A UDP relay for trying the message transport over a bad network:
//   zyr_udp_relay <front port> <target host> <target port> [loss] [duplicate] [reorder] [delay ms] [jitter ms] [seed]
// Both directions get the same treatment; the relay runs until it is killed.
#include "tools/udp_relay/udp_relay.h"

#include "os/time_source.h"
#include "tools/tool_args/tool_args.h"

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
    // Every argument is checked before use: a port that does not fit 16 bits would wrap onto another port, and a
    // negative or non-finite delay has no microsecond count.
    bool valid = true;
    auto number = [&](int index, const char* what, f64 fallback, f64 lo, f64 hi, bool whole)
    {
        f64 value = fallback;
        if (argc > index && !ParseNumberArgument(argv[0], what, argv[index], lo, hi, whole, &value))
            valid = false;
        return value;
    };
    const f64 frontPort = number(1, "front port", 0, 0, 65535, true);
    const f64 targetPort = number(3, "target port", 0, 1, 65535, true);
    constexpr f64 kMaxMilliseconds = 3.6e6;
    SRelayDirection direction;
    direction.loss = static_cast<f32>(number(4, "loss", 0, 0, 1, false));
    direction.duplicate = static_cast<f32>(number(5, "duplicate", 0, 0, 1, false));
    direction.reorder = static_cast<f32>(number(6, "reorder", 0, 0, 1, false));
    direction.delay = static_cast<u64>(number(7, "delay", 0, 0, kMaxMilliseconds, false) * 1000);
    direction.jitter = static_cast<u64>(number(8, "jitter", 0, 0, kMaxMilliseconds, false) * 1000);
    const f64 seed = number(9, "seed", 1, 0, 9007199254740992.0, true);
    if (!valid)
        return 2;
    if (CSysNet::Startup() != 0)
        return 1;
    SNetAddress target;
    CSysNet::ResolveAddress(&target, argv[2], static_cast<u16>(targetPort));
    if (!target.IsIpv4())
    {
        std::fprintf(stderr, "cannot resolve %s\n", argv[2]);
        return 1;
    }
    CUdpRelay relay;
    if (!relay.Open(static_cast<u16>(frontPort), target, static_cast<u64>(seed)))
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
