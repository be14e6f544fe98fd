/*
 * Forwards datagrams between two sockets while dropping, doubling and delaying them. Pump drives
 * everything: Drain reads each socket, Take decides a datagram's fate and puts the survivors in
 * m_held with a due time, and Pump then sends what is due from the opposite socket. Nothing moves
 * between calls, so the owner must call Pump regularly after Open.
 */
#include "tools/udp_relay/udp_relay.h"

#include "containers/error.h"
#include "os/time_source.h"

#include <algorithm>

namespace NZyrEngine
{
CUdpRelay::~CUdpRelay()
{
    Close();
}

// Reopening drops held datagrams and the known client but keeps the direction settings, clock and
// counters.
bool CUdpRelay::Open(u16 frontPort, const SNetAddress& target, u64 seed)
{
    Close();
    m_front = CSysNet::CreateUdpSocket(0);
    m_back = CSysNet::CreateUdpSocket(0);
    u16 backPort = 0;
    m_frontPort = frontPort;
    if (m_front == kInvalidSocket || m_back == kInvalidSocket || !CSysNet::BindUdpSocket(m_front, &m_frontPort, 0) ||
        !CSysNet::BindUdpSocket(m_back, &backPort, 0))
    {
        Close();
        return false;
    }
    m_target = target;
    // The generator would stay at zero for ever from a zero state, so seed 0 acts as 1.
    m_random = seed != 0 ? seed : 1;
    return true;
}

void CUdpRelay::Close()
{
    CSysNet::CloseSocket(m_front);
    CSysNet::CloseSocket(m_back);
    m_front = kInvalidSocket;
    m_back = kInvalidSocket;
    m_held.clear();
    m_haveClient = false;
}

void CUdpRelay::SetDirection(bool towardTarget, const SRelayDirection& direction)
{
    m_directions[towardTarget ? 0 : 1] = direction;
}

void CUdpRelay::SetClock(u64 (*now)(void* context), void* context)
{
    m_now = now;
    m_nowContext = context;
}

u64 CUdpRelay::Now() const
{
    return m_now != nullptr ? m_now(m_nowContext) : GetTimeMicroseconds();
}

// An xorshift step whose top 53 bits are scaled by 2^-53, giving a value in [0, 1). A probability
// of 0 therefore never hits and 1 always does.
f64 CUdpRelay::Random()
{
    m_random ^= m_random >> 12;
    m_random ^= m_random << 25;
    m_random ^= m_random >> 27;
    return static_cast<f64>((m_random * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
}

void CUdpRelay::Take(bool towardTarget, const u8* data, u64 length)
{
    const SRelayDirection& direction = m_directions[towardTarget ? 0 : 1];
    m_offeredBytes[towardTarget ? 0 : 1] += length;
    if (Random() < direction.loss)
        return;
    const int copies = Random() < direction.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i)
    {
        // Each copy draws its own jitter: with delay 1000, jitter 500 and a draw of 0.5 it is due
        // 1250 after now.
        u64 due = Now() + direction.delay;
        if (direction.jitter != 0 && Random() < direction.reorder)
            due += static_cast<u64>(Random() * static_cast<f64>(direction.jitter));
        m_held.push_back(SHeld{due, m_order++, towardTarget, std::vector<u8>(data, data + length)});
    }
}

void CUdpRelay::Drain(SocketHandle socket, bool towardTarget)
{
    u8 buffer[65536];
    for (;;)
    {
        SNetAddress source;
        u32 length = sizeof(buffer);
        u32 status = 0;
        ErrCode code = CSysNet::ReceiveFrom(socket, &source, buffer, &length, &status);
        if (code != kOk)
        {
            ReleaseError(&code);
            return;
        }
        if (status != kNetStatusOkay || length == 0)
            return;
        if (towardTarget)
        {
            m_client = source;
            m_haveClient = true;
        }
        Take(towardTarget, buffer, length);
    }
}

void CUdpRelay::Pump()
{
    // Open leaves either both sockets valid or neither, so checking one is enough.
    if (m_front == kInvalidSocket)
        return;
    Drain(m_front, true);
    Drain(m_back, false);
    // Read after draining, so a datagram taken above with no delay is already due in this call.
    const u64 now = Now();
    std::stable_sort(m_held.begin(), m_held.end(),
                     [](const SHeld& a, const SHeld& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
    u64 sent = 0;
    for (; sent < m_held.size() && m_held[sent].due <= now; ++sent)
    {
        const SHeld& held = m_held[sent];
        // Skipping still advances sent, so an answer with no client to go to is dropped, as is a
        // datagram whose send returns an error.
        if (!held.towardTarget && !m_haveClient)
            continue;
        u32 length = static_cast<u32>(held.bytes.size());
        u32 status = 0;
        ErrCode code = CSysNet::SendTo(held.towardTarget ? m_back : m_front, held.towardTarget ? m_target : m_client,
                                       held.bytes.data(), &length, &status);
        if (code != kOk)
        {
            ReleaseError(&code);
            continue;
        }
        const int direction = held.towardTarget ? 0 : 1;
        ++m_forwarded[direction];
        m_forwardedBytes[direction] += held.bytes.size();
    }
    m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(sent));
}
} // namespace NZyrEngine
