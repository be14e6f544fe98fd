#pragma once

#include "broadcast/broadcast_messages.h"
#include "broadcast/broadcaster.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
// A clock the test advances by hand.
struct SManualClock
{
    u64 now = 1000000;
    static u64 Read(void* context) { return static_cast<SManualClock*>(context)->now; }
    SMicrosecondClock Get() { return SMicrosecondClock{&Read, this}; }
};

inline SNetAddress Loopback(u16 port)
{
    return SNetAddress::FromIpPort({htonl(INADDR_LOOPBACK), htons(port)});
}

// One message as a listener saw it.
struct SSeenMessage
{
    u64 message;
    u64 sender;
    u64 key;
    std::vector<u8> payload;
};

// A broadcaster on a loopback port with a manual clock, recording its log lines and the messages its listeners
// receive.
class CTestStation
{
public:
    CTestStation(const char* name, SManualClock* clock, bool allowIncoming)
    {
        broadcaster = CBroadcaster::Create();
        broadcaster->SetClock(clock->Get());
        const u64 flags = allowIncoming ? kBroadcastAllowIncoming : 0;
        opened = broadcaster->Open(name, 0, &flags, 0, 0, 0, 0, 0, 0, 0);
        broadcaster->SetLogging(true);
        broadcaster->SetLogCallback(MakeBroadcastPayloadCallback(this, &OnLog));
    }
    ~CTestStation() { CBroadcaster::Destroy(&broadcaster); }
    CTestStation(const CTestStation&) = delete;
    CTestStation& operator=(const CTestStation&) = delete;

    // Records every message with this symbol.
    void Listen(u64 message)
    {
        m_captures.push_back(std::make_unique<SCapture>(SCapture{this, message}));
        broadcaster->AddListener(message, 1, MakeBroadcastCallback<0>(m_captures.back().get(), &OnMessage), 0);
    }
    u16 Port() { return broadcaster->GetEndpoint().GetPort(); }
    SNetAddress Address() { return Loopback(Port()); }
    // Messages seen with a symbol.
    std::vector<SSeenMessage> Seen(u64 message) const
    {
        std::vector<SSeenMessage> out;
        for (const SSeenMessage& m : seen)
            if (m.message == message)
                out.push_back(m);
        return out;
    }
    // Log lines containing text.
    u64 LinesWith(const std::string& text) const
    {
        u64 n = 0;
        for (const std::string& line : lines)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    CBroadcaster* broadcaster = nullptr;
    bool opened = false;
    std::vector<SSeenMessage> seen;
    std::vector<std::string> lines;

private:
    struct SCapture
    {
        CTestStation* station;
        u64 message;
    };
    static void OnLog(void* owner, const void* text, u64 length)
    {
        static_cast<CTestStation*>(owner)->lines.emplace_back(static_cast<const char*>(text), length);
    }
    static void OnMessage(void* owner, const SBroadcastEnvelope& envelope)
    {
        SCapture* capture = static_cast<SCapture*>(owner);
        capture->station->seen.push_back(
            SSeenMessage{capture->message, envelope.sender, envelope.key,
                         std::vector<u8>(envelope.tail, envelope.tail + envelope.tailLength)});
    }
    std::vector<std::unique_ptr<SCapture>> m_captures;
};

// A bound UDP socket that reads everything sent to it and answers nothing.
class CSilentSocket
{
public:
    CSilentSocket()
    {
        socket = CSysNet::CreateUdpSocket(0);
        CSysNet::BindUdpSocket(socket, &port, 0);
    }
    ~CSilentSocket() { CSysNet::CloseSocket(socket); }
    CSilentSocket(const CSilentSocket&) = delete;
    CSilentSocket& operator=(const CSilentSocket&) = delete;

    // Every datagram waiting on the socket.
    std::vector<std::vector<u8>> Drain()
    {
        std::vector<std::vector<u8>> out;
        for (;;)
        {
            u8 buffer[2048];
            SNetAddress from;
            u32 length = sizeof(buffer);
            u32 status = 0;
            if (CSysNet::ReceiveFrom(socket, &from, buffer, &length, &status) != 0 || length == 0)
                return out;
            out.emplace_back(buffer, buffer + length);
            sender = from;
        }
    }
    SNetAddress Address() const { return Loopback(port); }

    SocketHandle socket = kInvalidSocket;
    u16 port = 0;
    SNetAddress sender = {};
};
// Stations on one manual clock, stepped a frame at a time.
class CStationFixture : public ::testing::Test
{
protected:
    static constexpr u64 kStep = 12000; // one frame: more than the send interval

    // Advances the clock by us and updates the stations.
    void Step(std::initializer_list<CTestStation*> stations, u64 us = kStep)
    {
        clock.now += us;
        for (CTestStation* station : stations)
            station->broadcaster->Update();
    }
    // Steps until both stations have seen their connect event; false after 100 steps.
    bool ConnectPair(CTestStation& a, CTestStation& b)
    {
        for (int i = 0; i < 100; ++i)
        {
            Step({&a, &b});
            if (!a.Seen(kMsgConnect).empty() && !b.Seen(kMsgConnect).empty())
                return true;
        }
        return false;
    }

    SManualClock clock;
};
} // namespace NZyrEngine
