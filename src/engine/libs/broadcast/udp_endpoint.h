#pragma once

#include "base/types.h"
#include "os/network/sys_net.h"

#include <vector>

namespace NZyrEngine
{
// A microsecond clock: now(context). The default reads the performance counter; tests drive their own.
struct SMicrosecondClock
{
    u64 (*now)(void* context) = nullptr;
    void* context = nullptr;

    // The clock's time in microseconds.
    u64 Now() const;
};

// One non-blocking IPv4 UDP socket with a receive queue that Pump fills and a delayed-send queue, plus a
// simulated bad network (fixed delay and random loss per direction). Records of both queues are
// [u64 length][u64 time in us][128-byte address][bytes]; length 0 is an unreachable report for the address.
// Send and receive failures that mean an address cannot be reached become unreachable reports; a datagram over
// 1,264 bytes is dropped and the pump reads on.
class CUdpEndpoint
{
public:
    static constexpr u64 kRecordHeader = 144;
    static constexpr u16 kPortClosed = 0xFFFF;

    CUdpEndpoint() = default;
    ~CUdpEndpoint();
    CUdpEndpoint(const CUdpEndpoint&) = delete;
    CUdpEndpoint& operator=(const CUdpEndpoint&) = delete;

    // Binds port (0: the system's choice; 0xFFFF refused), trying up to retries further ports when it is taken;
    // buffer sizes in bytes, 0 or -1 for the system's.
    bool Open(u16 port, u64 retries, i64 sendBufferSize, i64 receiveBufferSize);
    // Closes the socket and empties both queues.
    void Close();
    // Sends (or delays) a datagram; the length accepted, 0 when nothing was sent.
    u64 SendTo(const SNetAddress& address, const void* data, u64 length);
    // The next due record of the receive queue: true with its address and bytes (null and 0 for an unreachable
    // report); false when none is due.
    bool Receive(SNetAddress* outAddress, const u8** outData, u64* outLength);
    // Sends due delayed datagrams and moves arrived ones into the receive queue, for at most budget seconds
    // (+infinity: 0.01 s, 0: no limit).
    void Pump(f32 budgetSeconds);
    // Appends a datagram to the receive queue as if it had arrived from address now (tests, fuzzing, replays).
    void InjectReceived(const SNetAddress& address, const void* data, u64 length)
    {
        AppendReport(&m_receive, address, data, length);
    }
    // Drops consumed records from the front of both queues.
    void Compact();
    // The bound port, 0xFFFF when not open.
    u16 GetPort() const { return m_port; }
    // Simulation: delays in seconds (0 for negative or NaN, saturating at about 146,000 years for huge or infinite
    // ones), loss probabilities clamped to 0-1 (NaN: 0).
    void SetSendDelay(f32 seconds);
    void SetReceiveDelay(f32 seconds);
    void SetSendLoss(f32 probability);
    void SetReceiveLoss(f32 probability);
    // The clock that stamps records and times delays.
    void SetClock(const SMicrosecondClock& clock) { m_clock = clock; }

private:
    bool EnsureSocket();
    bool BindSocket(u16 port);
    void CloseSocket();
    // Sends now; 1 sent (or refused for a reason reported as unreachable), 0 the socket failed, 2 no buffer space.
    int SendNow(const SNetAddress& address, const void* data, u64 length);
    void AppendReport(std::vector<u8>* queue, const SNetAddress& address, const void* data, u64 length);
    void DrainUnreachableReports();
    bool Lose(f32 probability);

    SocketHandle m_socket = kInvalidSocket;
    u16 m_port = kPortClosed;
    u64 m_receiveRead = 0;
    u64 m_delayedRead = 0;
    u64 m_sendDelay = 0;
    u64 m_receiveDelay = 0;
    f32 m_sendLoss = 0.0f;
    f32 m_receiveLoss = 0.0f;
    i64 m_sendBufferSize = 0;
    i64 m_receiveBufferSize = 0;
    u64 m_random = 0x9E3779B97F4A7C15ull;
    std::vector<u8> m_receive;
    std::vector<u8> m_delayed;
    // What the pump reads a datagram into before it is queued.
    std::vector<u8> m_readBuffer;
    SMicrosecondClock m_clock;
};
} // namespace NZyrEngine
