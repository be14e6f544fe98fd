/*
 * Tests the UDP layer and its address records, for the most part with real sockets on the local
 * machine. A typical case binds two sockets to ports the OS chose, sends from one, waits until the
 * other is readable, then checks bytes, length, sender and status. Lengths work both ways: they
 * hold the size or capacity before a call and the bytes moved after it, so they are set again
 * before reuse. A status often starts at 99, a value outside the known ones, to show that the call
 * wrote it. The fixture closes registered sockets even when an assertion ends a test early.
 */
#include "os/network/sys_net.h"

#include "net_test_support.h"

#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
class SysNetTest : public CNetTest
{
protected:
    // A bound non-blocking UDP socket; its port is written to *outPort.
    SocketHandle BoundSocket(u16* outPort)
    {
        SocketHandle socket = Keep(CSysNet::CreateUdpSocket(0));
        EXPECT_NE(socket, kInvalidSocket);
        *outPort = 0;
        // BindUdpSocket answers 1 for success and 0 for failure, unlike the calls that return an
        // ErrCode.
        EXPECT_EQ(CSysNet::BindUdpSocket(socket, outPort, 0), 1);
        return socket;
    }

    // Receives one datagram, waiting at most two seconds for it to arrive.
    ErrCode ReceiveWaiting(SocketHandle socket, SNetAddress* from, void* buffer, u32* inOutLength, u32* status)
    {
        // Without the wait, the receive could run before the datagram is queued. The result is not
        // needed: after a time-out the non-blocking receive gives no bytes, and the caller's
        // checks fail.
        WaitReadable(static_cast<int>(socket), 2000);
        return CSysNet::ReceiveFrom(socket, from, buffer, inOutLength, status);
    }
};

TEST_F(SysNetTest, StartupCountsItsUsers)
{
    // The count is shared by the whole process, so the test needs it at zero on entry and brings
    // it back to zero at the end.
    ASSERT_FALSE(CSysNet::IsStarted());
    EXPECT_EQ(CSysNet::Startup(), kOk);
    EXPECT_EQ(CSysNet::Startup(), kOk);
    // The count goes 1, 2, 1, 0, so this first shutdown must leave the layer started.
    CSysNet::Shutdown();
    EXPECT_TRUE(CSysNet::IsStarted());
    CSysNet::Shutdown();
    EXPECT_FALSE(CSysNet::IsStarted());
    // A surplus shutdown must not make the next startup a second user.
    CSysNet::Shutdown();
    EXPECT_EQ(CSysNet::Startup(), kOk);
    EXPECT_TRUE(CSysNet::IsStarted());
    CSysNet::Shutdown();
    EXPECT_FALSE(CSysNet::IsStarted());
}

TEST_F(SysNetTest, BindingToPortZeroReturnsTheChosenPort)
{
    u16 port = 0;
    SocketHandle socket = BoundSocket(&port);
    EXPECT_NE(port, 0);
    sockaddr_in bound = {};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohs(bound.sin_port), port);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));

    // The same port cannot be bound twice; the caller's port is left as it was.
    SocketHandle second = Keep(CSysNet::CreateUdpSocket(-1));
    // A copy is passed because the call can write to it; comparing it with port then shows that
    // the failure left it alone.
    u16 taken = port;
    EXPECT_EQ(CSysNet::BindUdpSocket(second, &taken, 65536), 0);
    EXPECT_EQ(taken, port);
    EXPECT_EQ(CSysNet::BindUdpSocket(kInvalidSocket, &taken, 0), 0);
}

TEST_F(SysNetTest, BufferSizesAreAppliedUnlessZeroOrMinusOne)
{
    SocketHandle plain = Keep(CSysNet::CreateUdpSocket(0));
    SocketHandle sized = Keep(CSysNet::CreateUdpSocket(64 * 1024));
    int plainSize = 0;
    int sizedSize = 0;
    socklen_t length = sizeof(int);
    ::getsockopt(static_cast<int>(plain), SOL_SOCKET, SO_SNDBUF, &plainSize, &length);
    ::getsockopt(static_cast<int>(sized), SOL_SOCKET, SO_SNDBUF, &sizedSize, &length);
    EXPECT_NE(plainSize, sizedSize);
    // Linux reports twice the size that was set, so 65536 can read back as 131072; the check is
    // therefore a minimum, not an equality.
    EXPECT_GE(sizedSize, 64 * 1024);
}

TEST_F(SysNetTest, AnEmptyReceiveGivesNothingAndStatusOkay)
{
    u16 port = 0;
    SocketHandle socket = BoundSocket(&port);
    SNetAddress from;
    // The record is filled with junk so that zeros afterwards prove that ReceiveFrom cleared it.
    std::memset(&from, 0xAB, sizeof(from));
    char buffer[64];
    u32 length = sizeof(buffer);
    u32 status = 99;
    // An empty queue is not an error. Only the status tells it from an empty datagram, which also
    // has length 0 but reads as closed.
    EXPECT_EQ(CSysNet::ReceiveFrom(socket, &from, buffer, &length, &status), kOk);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(status, kNetStatusOkay);
    const SNetAddress zero = {};
    EXPECT_EQ(std::memcmp(&from, &zero, sizeof(zero)), 0);
}

TEST_F(SysNetTest, ADatagramToLoopbackArrivesWhole)
{
    u16 receiverPort = 0;
    u16 senderPort = 0;
    SocketHandle receiver = BoundSocket(&receiverPort);
    SocketHandle sender = BoundSocket(&senderPort);

    std::vector<u8> payload(1200);
    // The pattern starts 3, 10, 17 and repeats only after 256 bytes, because 7 and 256 share no
    // factor; a copy shifted by a few bytes would not match.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<u8>(i * 7 + 3);
    u32 length = static_cast<u32>(payload.size());
    u32 status = 99;
    ASSERT_EQ(CSysNet::SendTo(sender, LoopbackAddress(receiverPort), payload.data(), &length, &status), kOk);
    EXPECT_EQ(length, payload.size());
    EXPECT_EQ(status, kNetStatusOkay);

    std::vector<u8> buffer(2048, 0);
    SNetAddress from;
    // The variable still holds the 1200 bytes sent, so it is set to the capacity of 2048 before it
    // goes in again.
    length = static_cast<u32>(buffer.size());
    ASSERT_EQ(ReceiveWaiting(receiver, &from, buffer.data(), &length, &status), kOk);
    EXPECT_EQ(status, kNetStatusOkay);
    ASSERT_EQ(length, payload.size());
    EXPECT_EQ(std::memcmp(buffer.data(), payload.data(), payload.size()), 0);
    EXPECT_TRUE(from.IsIpv4());
    EXPECT_EQ(from.GetIp(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(from.GetPort()), senderPort);
}

TEST_F(SysNetTest, AnEmptyDatagramReadsAsClosed)
{
    u16 receiverPort = 0;
    u16 senderPort = 0;
    SocketHandle receiver = BoundSocket(&receiverPort);
    SocketHandle sender = BoundSocket(&senderPort);
    u32 length = 0;
    u32 status = 99;
    // UDP can carry a datagram with no payload, so a send of 0 bytes still puts something in the
    // receiver's queue.
    ASSERT_EQ(CSysNet::SendTo(sender, LoopbackAddress(receiverPort), "", &length, &status), kOk);
    char buffer[16];
    SNetAddress from;
    length = sizeof(buffer);
    ASSERT_EQ(ReceiveWaiting(receiver, &from, buffer, &length, &status), kOk);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(status, kNetStatusClosed);
    // The sender's port is filled in, which shows that a datagram really was taken from the queue.
    EXPECT_EQ(ntohs(from.GetPort()), senderPort);
}

TEST_F(SysNetTest, ADatagramLongerThanTheBufferIsAnErrorNotACutSuccess)
{
    u16 receiverPort = 0;
    u16 senderPort = 0;
    SocketHandle receiver = BoundSocket(&receiverPort);
    SocketHandle sender = BoundSocket(&senderPort);
    const char payload[] = "a datagram of forty bytes or thereabouts";
    // sizeof counts the terminator, so 41 bytes go out and must not fit the buffer of 8 below.
    u32 length = sizeof(payload);
    u32 status = 99;
    ASSERT_EQ(CSysNet::SendTo(sender, LoopbackAddress(receiverPort), payload, &length, &status), kOk);

    char buffer[8];
    SNetAddress from;
    length = sizeof(buffer);
    ErrCode err = ReceiveWaiting(receiver, &from, buffer, &length, &status);
    // 0x2738 is 10040, the Winsock number for a message that is too long. The length must be 0
    // although the buffer may have been written, so a caller cannot take the cut data for a whole
    // datagram.
    EXPECT_TRUE(IsError(err, kWinsockError, "Winsock Error 0x00002738:\n\t'"));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(status, kNetStatusInvalidState);
}

TEST_F(SysNetTest, SendingToAnUnavailableAddressGivesBadAddress)
{
    u16 port = 0;
    SocketHandle sender = BoundSocket(&port);
    const SNetAddress targets[] = {
        SNetAddress::FromIpPort({htonl(INADDR_ANY), htons(port)}),
        SNetAddress::FromIpPort({htonl(INADDR_LOOPBACK), 0}),
    };
    for (const SNetAddress& target : targets)
    {
        u32 length = 4;
        u32 status = 99;
        // An unavailable address is an expected outcome: the call succeeds and only the status and
        // the zero length tell of it.
        EXPECT_EQ(CSysNet::SendTo(sender, target, "ping", &length, &status), kOk);
        EXPECT_EQ(status, kNetStatusBadAddress);
        EXPECT_EQ(length, 0u);
    }
    // Nothing reached the local machine in their place.
    EXPECT_FALSE(WaitReadable(static_cast<int>(sender), 50));
}

TEST_F(SysNetTest, UnmappedErrorsAreRaisedWithInvalidState)
{
    u16 port = 0;
    SocketHandle sender = BoundSocket(&port);
    // A zeroed record has no IPv4 family. The expected 0x273F is 10047, address family not
    // supported.
    const SNetAddress notIpv4 = {};
    u32 length = 4;
    u32 status = 99;
    ErrCode err = CSysNet::SendTo(sender, notIpv4, "ping", &length, &status);
    EXPECT_TRUE(IsError(err, kWinsockError, "Winsock Error 0x0000273F:\n\t'"));
    EXPECT_EQ(status, kNetStatusInvalidState);
    EXPECT_EQ(length, 0u);

    // The failed send has set the length to 0, so it needs its value again. The next two errors,
    // 0x2736, are 10038, not a socket.
    length = 4;
    err = CSysNet::SendTo(kInvalidSocket, LoopbackAddress(port), "ping", &length, &status);
    EXPECT_TRUE(IsError(err, kWinsockError, "Winsock Error 0x00002736:"));
    SNetAddress from;
    char buffer[4];
    length = sizeof(buffer);
    err = CSysNet::ReceiveFrom(kInvalidSocket, &from, buffer, &length, &status);
    EXPECT_TRUE(IsError(err, kWinsockError, "0x00002736"));
    EXPECT_EQ(status, kNetStatusInvalidState);
}

TEST_F(SysNetTest, StatusTexts)
{
    const char* const texts[] = {"okay",          "closed",           "buffer full", "network unreachable",
                                 "network reset", "reset by host",    "bad address", "internal abort",
                                 "host is down",  "no route to host", "timed out",   "ip address was released",
                                 "invalid state"};
    // The index is the status number, so the order of the texts fixes the numbers 0 to 12.
    for (u32 status = 0; status < sizeof(texts) / sizeof(texts[0]); ++status)
        EXPECT_STREQ(GetNetStatusText(status), texts[status]) << status;
    // Numbers past the table share the text of the last entry instead of reading beyond it.
    EXPECT_STREQ(GetNetStatusText(42), "invalid state");
    EXPECT_STREQ(GetNetStatusText(0xFFFFFFFFu), "invalid state");
}

TEST_F(SysNetTest, AddressRecordsKeepTheOsLayout)
{
    SNetAddress address;
    // Junk in the record first shows that the assignment also writes the padding, which is checked
    // byte by byte at the end.
    std::memset(&address, 0xCD, sizeof(address));
    // FromIpPort takes both values in network order, hence the conversions; 0x0A000102 is
    // 10.0.1.2.
    address = SNetAddress::FromIpPort({htonl(0x0A000102), htons(27015)});
    EXPECT_TRUE(address.IsIpv4());
    EXPECT_EQ(address.GetIp(), htonl(0x0A000102));
    EXPECT_EQ(address.GetPort(), htons(27015));
    sockaddr_in os;
    // The record is handed to the OS as a sockaddr_in, so the fields must sit at the same offsets;
    // copying the bytes tests just that.
    std::memcpy(&os, &address, sizeof(os));
    EXPECT_EQ(os.sin_family, AF_INET);
    EXPECT_EQ(os.sin_port, htons(27015));
    EXPECT_EQ(os.sin_addr.s_addr, htonl(0x0A000102));
    for (u8 byte : address.unused)
        ASSERT_EQ(byte, 0);
}

TEST_F(SysNetTest, ResolvingGivesTheFirstIpv4AddressOrZeros)
{
    SNetAddress address;
    CSysNet::ResolveAddress(&address, "127.0.0.1", 4000);
    EXPECT_TRUE(address.IsIpv4());
    EXPECT_EQ(address.GetIp(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(address.GetPort()), 4000);

    // A name that can never resolve (an empty label), so no name server is asked.
    std::memset(&address, 0x5A, sizeof(address));
    CSysNet::ResolveAddress(&address, "no-such-host..invalid", 4000);
    const SNetAddress zero = {};
    // This lookup reports failure only through the record: family and port are zeroed too, whereas
    // the TCP version keeps them and returns an error.
    EXPECT_EQ(std::memcmp(&address, &zero, sizeof(zero)), 0);
    EXPECT_FALSE(address.IsIpv4());

    CSysNet::GetLocalAddress(&address, 4001);
    // The local address depends on the machine, so only the family and the port are checked.
    EXPECT_TRUE(address.IsIpv4());
    EXPECT_EQ(ntohs(address.GetPort()), 4001);
}

TEST_F(SysNetTest, AddressTexts)
{
    const SNetAddress address = LoopbackAddress(5000);
    char text[64];
    CSysNet::AddressToText(address, text, sizeof(text), true);
    EXPECT_STREQ(text, "[127.0.0.1:5000]");

    // The host is cut so that brackets, colon, port and terminator fit: 12 - 4 - 4 leaves 4 characters.
    char small[12];
    CSysNet::AddressToText(address, small, sizeof(small), true);
    EXPECT_STREQ(small, "[127.:5000]");
    // Too small even for the port: cut but terminated, nothing written past the capacity.
    char tiny[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    // The array has 6 bytes but the stated capacity is 4: the terminator must land at index 3, and
    // index 4 must keep its mark.
    CSysNet::AddressToText(address, tiny, 4, true);
    EXPECT_EQ(tiny[3], '\0');
    EXPECT_EQ(tiny[4], 'x');

    // The longest dotted address has 15 characters, which with the terminator fill this array
    // exactly.
    char ip[16];
    CSysNet::IpToText(SNetAddress::FromIpPort({htonl(0xC0A80A01), 0}), ip);
    EXPECT_STREQ(ip, "192.168.10.1");
    // The longest text, with brackets, a 15-character address, a colon and a 5-digit port, has 23
    // characters and needs 24 bytes.
    char formatted[24];
    FormatNetAddress(formatted, address);
    EXPECT_STREQ(formatted, "[127.0.0.1:5000]");
    // These values read the same in either byte order, so they need no conversion.
    FormatNetAddress(formatted, SNetAddress::FromIpPort({0xFFFFFFFFu, 0xFFFF}));
    EXPECT_STREQ(formatted, "[255.255.255.255:65535]");
}
} // namespace
