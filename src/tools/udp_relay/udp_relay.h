#pragma once

#include "base/types.h"
#include "os/network/sys_net.h"

#include <vector>

namespace NZyrEngine
{
// What the relay does to the datagrams of one direction: loss, duplication and reordering probabilities
// (0-1), a fixed delay and, for reordered datagrams, an extra random delay of up to jitter (microseconds).
struct SRelayDirection
{
    f32 loss = 0.0f;
    f32 duplicate = 0.0f;
    f32 reorder = 0.0f;
    u64 delay = 0;
    u64 jitter = 0;
};

// A UDP relay between one client and a target for testing the message transport over a bad network: the client
// sends to the front port, the relay forwards from its back socket to the target and the target's answers back to
// the last client address. Every random choice comes from a seeded generator, so a run repeats exactly; time
// comes from a clock the owner may drive.
class CUdpRelay
{
public:
    CUdpRelay() = default;
    ~CUdpRelay();
    CUdpRelay(const CUdpRelay&) = delete;
    CUdpRelay& operator=(const CUdpRelay&) = delete;

    // Binds the front port (0: any) and a back socket towards target; false when a socket cannot be had.
    bool Open(u16 frontPort, const SNetAddress& target, u64 seed);
    // Closes both sockets and drops held datagrams.
    void Close();
    // The bound front port (host order).
    u16 FrontPort() const { return m_frontPort; }
    // Sets the treatment of the client-to-target (towardTarget) or target-to-client direction.
    void SetDirection(bool towardTarget, const SRelayDirection& direction);
    // The clock in microseconds; null reads the performance counter.
    void SetClock(u64 (*now)(void* context), void* context);
    // Reads every arrived datagram and forwards the ones that are due.
    void Pump();
    // Datagrams and bytes forwarded per direction (0 toward the target, 1 toward the client).
    u64 Forwarded(int direction) const { return m_forwarded[direction]; }
    u64 ForwardedBytes(int direction) const { return m_forwardedBytes[direction]; }
    // Bytes the relay received per direction, before any loss: what the two ends put on the wire.
    u64 OfferedBytes(int direction) const { return m_offeredBytes[direction]; }

private:
    struct SHeld
    {
        u64 due;
        u64 order;
        bool towardTarget;
        std::vector<u8> bytes;
    };

    u64 Now() const;
    f64 Random();
    void Take(bool towardTarget, const u8* data, u64 length);
    void Drain(SocketHandle socket, bool towardTarget);

    SocketHandle m_front = kInvalidSocket;
    SocketHandle m_back = kInvalidSocket;
    u16 m_frontPort = 0;
    SNetAddress m_target = {};
    SNetAddress m_client = {};
    bool m_haveClient = false;
    SRelayDirection m_directions[2];
    u64 m_random = 1;
    u64 m_order = 0;
    u64 (*m_now)(void*) = nullptr;
    void* m_nowContext = nullptr;
    std::vector<SHeld> m_held;
    u64 m_forwarded[2] = {0, 0};
    u64 m_forwardedBytes[2] = {0, 0};
    u64 m_offeredBytes[2] = {0, 0};
};
} // namespace NZyrEngine
