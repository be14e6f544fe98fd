#include "broadcast/udp_endpoint.h"

#include "broadcast/broadcast_wire.h"
#include "containers/error.h"
#include "os/time_source.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Consecutive failed reads after which the pump gives the socket up.
constexpr u32 kMaxReadFailures = 16;
// Consumed bytes at the front of a queue after which it is compacted.
constexpr u64 kCompactBytes = 4096;
// The longest simulated delay (microseconds, about 146,000 years): far enough to mean "never", near enough that a
// time stamp plus the delay cannot wrap.
constexpr u64 kMaxDelayMicros = 1ull << 62;

// Seconds as delay microseconds: 0 for zero, negative or NaN seconds, kMaxDelayMicros past it (infinity too).
u64 DelayMicros(f32 seconds)
{
    if (!(seconds > 0.0f))
        return 0;
    const f64 micros = static_cast<f64>(seconds) * 1e6;
    return micros >= static_cast<f64>(kMaxDelayMicros) ? kMaxDelayMicros : static_cast<u64>(micros);
}

// A probability clamped to [0, 1]; NaN reads as 0 (no loss).
f32 LossProbability(f32 probability)
{
    return probability > 0.0f ? (probability < 1.0f ? probability : 1.0f) : 0.0f;
}
// The largest payload a UDP datagram can have.
constexpr u64 kMaxUdpPayload = 65536;

bool IsUnreachableStatus(u32 status)
{
    return status == kNetStatusResetByHost || status == kNetStatusNoRoute || status == kNetStatusNetworkUnreachable ||
           status == kNetStatusNetworkReset;
}

void DropFront(std::vector<u8>* queue, u64* read)
{
    queue->erase(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(*read));
    *read = 0;
}
} // namespace

u64 SMicrosecondClock::Now() const
{
    return now != nullptr ? now(context) : GetTimeMicroseconds();
}

CUdpEndpoint::~CUdpEndpoint()
{
    Close();
}

void CUdpEndpoint::CloseSocket()
{
    CSysNet::CloseSocket(m_socket);
    m_socket = kInvalidSocket;
}

bool CUdpEndpoint::BindSocket(u16 port)
{
    m_socket = CSysNet::CreateUdpSocket(static_cast<i32>(m_sendBufferSize));
    if (m_socket == kInvalidSocket)
        return false;
    u16 bound = port;
    if (!CSysNet::BindUdpSocket(m_socket, &bound, static_cast<i32>(m_receiveBufferSize)) ||
        (port != 0 && bound != port))
    {
        CloseSocket();
        return false;
    }
    CSysNet::EnableUnreachableReports(m_socket);
    m_port = bound;
    return true;
}

bool CUdpEndpoint::Open(u16 port, u64 retries, i64 sendBufferSize, i64 receiveBufferSize)
{
    if (port == kPortClosed)
        return false;
    Close();
    m_sendBufferSize = sendBufferSize;
    m_receiveBufferSize = receiveBufferSize;
    for (u64 attempt = 0; attempt <= retries; ++attempt)
    {
        if (BindSocket(port))
            return true;
        if (port == 0 || port == kPortClosed - 1)
            break;
        ++port;
    }
    m_port = kPortClosed;
    return false;
}

void CUdpEndpoint::Close()
{
    CloseSocket();
    m_port = kPortClosed;
    m_receive.clear();
    m_receive.shrink_to_fit();
    m_delayed.clear();
    m_delayed.shrink_to_fit();
    m_receiveRead = 0;
    m_delayedRead = 0;
}

bool CUdpEndpoint::EnsureSocket()
{
    if (m_socket != kInvalidSocket)
        return true;
    if (m_port == kPortClosed)
        return false;
    return BindSocket(m_port);
}

void CUdpEndpoint::AppendReport(std::vector<u8>* queue, const SNetAddress& address, const void* data, u64 length)
{
    const u64 at = queue->size();
    queue->resize(at + kRecordHeader + length);
    StoreU64(queue->data() + at, length);
    StoreU64(queue->data() + at + 8, m_clock.Now());
    std::memcpy(queue->data() + at + 16, &address, sizeof(address));
    if (length != 0)
        std::memcpy(queue->data() + at + kRecordHeader, data, length);
}

void CUdpEndpoint::DrainUnreachableReports()
{
    SNetAddress address;
    while (m_socket != kInvalidSocket && CSysNet::ReadUnreachableReport(m_socket, &address))
    {
        if (address.IsIpv4())
            AppendReport(&m_receive, address, nullptr, 0);
    }
}

bool CUdpEndpoint::Lose(f32 probability)
{
    if (probability <= 0.0f)
        return false;
    m_random ^= m_random >> 12;
    m_random ^= m_random << 25;
    m_random ^= m_random >> 27;
    const f64 r = static_cast<f64>((m_random * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
    return r < probability;
}

int CUdpEndpoint::SendNow(const SNetAddress& address, const void* data, u64 length)
{
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (!EnsureSocket())
            return 0;
        u32 sent = static_cast<u32>(length);
        u32 status = kNetStatusOkay;
        ErrCode code = CSysNet::SendTo(m_socket, address, data, &sent, &status);
        if (code != kOk)
        {
            // A failed socket is recreated on the same port and the datagram tried once more.
            ReportError(code, kLogError);
            CloseSocket();
            continue;
        }
        if (status == kNetStatusOkay)
            return 1;
        if (status == kNetStatusBufferFull)
            return 2;
        if (attempt == 0 && IsUnreachableStatus(status))
        {
            // The failure may be the pending report of an earlier datagram: take the reports, then try again.
            DrainUnreachableReports();
            continue;
        }
        AppendReport(&m_receive, address, nullptr, 0);
        return 1;
    }
    CloseSocket();
    return 0;
}

u64 CUdpEndpoint::SendTo(const SNetAddress& address, const void* data, u64 length)
{
    if (!EnsureSocket() || length == 0)
        return 0;
    if (Lose(m_sendLoss))
        return 0;
    if (m_sendDelay != 0)
    {
        AppendReport(&m_delayed, address, data, length);
        return length;
    }
    const int result = SendNow(address, data, length);
    if (result == 0)
        return 0;
    if (result == 2)
        AppendReport(&m_receive, address, nullptr, 0);
    return length;
}

bool CUdpEndpoint::Receive(SNetAddress* outAddress, const u8** outData, u64* outLength)
{
    if (m_receiveRead >= m_receive.size())
        return false;
    const u8* record = m_receive.data() + m_receiveRead;
    const u64 length = LoadU64(record);
    const u64 time = LoadU64(record + 8);
    if (length > 0 && m_receiveDelay != 0)
    {
        const u64 now = m_clock.Now();
        if (now >= time && now < time + m_receiveDelay)
            return false;
    }
    std::memcpy(outAddress, record + 16, sizeof(SNetAddress));
    *outData = length > 0 ? record + kRecordHeader : nullptr;
    *outLength = length;
    m_receiveRead += kRecordHeader + length;
    return true;
}

void CUdpEndpoint::Pump(f32 budgetSeconds)
{
    if (std::isinf(budgetSeconds))
        budgetSeconds = 0.01f;
    const u64 start = m_clock.Now();
    const u64 deadline = start + static_cast<u64>(budgetSeconds * 1e6f);
    const bool limited = budgetSeconds > 0.0f;

    while (m_delayedRead < m_delayed.size())
    {
        if (!EnsureSocket())
            return;
        const u8* record = m_delayed.data() + m_delayedRead;
        const u64 length = LoadU64(record);
        const u64 time = LoadU64(record + 8);
        const u64 now = m_clock.Now();
        if (now >= time && now < time + m_sendDelay)
            break;
        SNetAddress address;
        std::memcpy(&address, record + 16, sizeof(address));
        const int result = SendNow(address, record + kRecordHeader, length);
        if (result == 0)
            return;
        if (result == 2)
            break;
        m_delayedRead += kRecordHeader + length;
        if (m_delayedRead >= kCompactBytes)
            DropFront(&m_delayed, &m_delayedRead);
        if (limited && m_clock.Now() >= deadline)
            break;
    }

    u32 failures = 0;
    // Reads take room for the largest UDP datagram: one over the size limit is then an ordinary read whose
    // datagram is dropped here, not a failed read (failed reads in a row close the socket and lose what is
    // still queued in it, and anyone can send over-long datagrams).
    m_readBuffer.resize(kMaxUdpPayload);
    while (EnsureSocket())
    {
        SNetAddress source;
        u32 length = static_cast<u32>(m_readBuffer.size());
        u32 status = kNetStatusOkay;
        ErrCode code = CSysNet::ReceiveFrom(m_socket, &source, m_readBuffer.data(), &length, &status);
        if (code != kOk)
        {
            // A failed read is dropped; the datagrams behind it are still read.
            ReleaseError(&code);
            if (++failures >= kMaxReadFailures)
            {
                CloseSocket();
                return;
            }
            continue;
        }
        failures = 0;
        if (status == kNetStatusOkay && length == 0)
            return;
        if (status != kNetStatusOkay && status != kNetStatusClosed)
        {
            DrainUnreachableReports();
            continue;
        }
        // An empty or over-long datagram carries nothing; a lost one is dropped by the simulation.
        if (status == kNetStatusOkay && length <= kMaxDatagramBytes && !Lose(m_receiveLoss))
        {
            const u64 at = m_receive.size();
            m_receive.resize(at + kRecordHeader + length);
            StoreU64(m_receive.data() + at, length);
            StoreU64(m_receive.data() + at + 8, m_clock.Now());
            std::memcpy(m_receive.data() + at + 16, &source, sizeof(source));
            std::memcpy(m_receive.data() + at + kRecordHeader, m_readBuffer.data(), length);
        }
        if (limited && m_clock.Now() >= deadline)
            return;
    }
}

void CUdpEndpoint::Compact()
{
    if (m_receiveRead > kCompactBytes)
        DropFront(&m_receive, &m_receiveRead);
    if (m_delayedRead > kCompactBytes)
        DropFront(&m_delayed, &m_delayedRead);
}

void CUdpEndpoint::SetSendDelay(f32 seconds)
{
    m_sendDelay = DelayMicros(seconds);
}
void CUdpEndpoint::SetReceiveDelay(f32 seconds)
{
    m_receiveDelay = DelayMicros(seconds);
}
void CUdpEndpoint::SetSendLoss(f32 probability)
{
    m_sendLoss = LossProbability(probability);
}
void CUdpEndpoint::SetReceiveLoss(f32 probability)
{
    m_receiveLoss = LossProbability(probability);
}
} // namespace NZyrEngine
