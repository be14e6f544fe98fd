/*
 * Tests CWebSocket over real loopback sockets. One group plays the server by hand with a listener,
 * so it can see when the request leaves and what it contains; another calls the codec's input
 * callback directly to check how Read hands out bytes. The last test runs a table of unusual
 * server behaviours against a scripted peer, with a new connection for each. Nothing moves unless
 * the test pumps, so every wait is a pump loop.
 */
#include "network/websocket.h"

#include "websocket_client_support.h"
#include "websocket_test_support.h"

#include "os/network/sys_tcp_ip.h"
#include "os/network/tests/net_test_support.h"

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
using WebSocketTest = CNetTest;

TEST_F(WebSocketTest, AWssAddressPreparesTheTlsCodecUnderTheWebSocketCodec)
{
    CURIContainer uri;
    ASSERT_EQ(uri.Parse("wss://127.0.0.1:1/path"), kOk);
    CWebSocket socket;
    // The connect to port 1 may be refused at once; the layers are prepared before it either way.
    ErrCode err = socket.Open(uri);
    ReleaseError(&err);
    // The codec is ready but has not begun its handshake, and nothing is queued, because no byte
    // may be produced before the socket is connected.
    EXPECT_EQ(socket.tlsCodec.state, CTlsCodec::kStateInitialized);
    EXPECT_TRUE(socket.sendBuffer.IsEmpty());
    EXPECT_FALSE(socket.IsOpen());
}

TEST_F(WebSocketTest, AFailedConnectShowsInThePump)
{
    CWebSocketDriver driver;
    // The refusal shows either at once or when the pump checks the connect, depending on how fast the loopback answers.
    ErrCode err = driver.Open(ClosedPort(), "/");
    // Set here because the pump, which would otherwise write it, is skipped when Open itself
    // reports the refusal.
    bool timedOut = false;
    if (err == kOk)
        err = driver.PumpUntilOpen(&timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(IsError(err, kWinsockError, "WSAECONNREFUSED"));
}

TEST_F(WebSocketTest, TheHandshakeLeavesOnlyOnceTheSocketIsConnectedAndTheResponseOpensIt)
{
    u16 port = 0;
    const int listener = Listener(&port);
    CWebSocketDriver driver;
    ASSERT_EQ(driver.Open(port, "/chat?room=1"), kOk);
    EXPECT_TRUE(driver.socket.sendBuffer.IsEmpty());
    bool timedOut = false;
    // The connect can complete before accept is called, because the kernel finishes it for a
    // listening socket. The accept below then finds the connection waiting.
    ASSERT_EQ(driver.PumpUntil([&] { return driver.socket.connected != 0; }, &timedOut), kOk);
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    m_fds.push_back(peer);
    std::string request;
    // The request is sent only while the client is pumped and may arrive in pieces, so each round
    // pumps once, then collects what is readable until the blank line has come.
    while (request.find("\r\n\r\n") == std::string::npos)
    {
        ASSERT_EQ(driver.socket.Pump(), kOk);
        char buffer[512];
        if (WaitReadable(peer, 10))
        {
            const ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
            ASSERT_GT(n, 0);
            request.append(buffer, static_cast<size_t>(n));
        }
    }
    // rfind with position 0 can match only at the very start, which makes this a prefix check. The
    // port is part of Host because it is not the default one.
    ASSERT_EQ(request.rfind("GET /chat?room=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n", 0), 0u);
    // 19 is the length of "Sec-WebSocket-Key: ", so keyAt points at the first of the key's 24
    // characters.
    const size_t keyAt = request.find("Sec-WebSocket-Key: ") + 19;
    // The first frame travels right behind the response, so a read that ends the handshake may
    // already contain payload, which must not be lost.
    const std::string response = SwitchingResponse(request.substr(keyAt, 24)) + ServerFrame(kWsOpBinary, "first");
    ASSERT_EQ(::send(peer, response.data(), response.size(), 0), static_cast<ssize_t>(response.size()));
    ASSERT_EQ(driver.PumpUntil([&] { return driver.received == "first"; }, &timedOut), kOk);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(driver.socket.IsOpen());

    // The server closing the stream is a lost connection.
    CloseEarly(peer);
    ErrCode err = driver.PumpUntil([] { return false; }, &timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(IsError(err, kCodeError, "WebSocket lost connection (closed)"));
}

TEST_F(WebSocketTest, ReadTakesTheOldestPayloadFirst)
{
    CWebSocket socket;
    const std::string payload = "0123456789";
    // Calling the codec's input callback directly fills the receive side without any connection.
    ASSERT_EQ(socket.OnCodecInput(SByteView{reinterpret_cast<const u8*>(payload.data()), payload.size()}), kOk);
    // The empty view must add nothing: the reads below still return 4 + 6 = 10 bytes in total.
    ASSERT_EQ(socket.OnCodecInput(SByteView{}), kOk);
    u8 out[16] = {};
    // size goes in as the room in the buffer and comes back as the number of bytes read.
    u64 size = 4;
    ASSERT_EQ(socket.Read(out, &size), kOk);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "0123");
    size = sizeof(out);
    ASSERT_EQ(socket.Read(out, &size), kOk);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "456789");
    size = sizeof(out);
    ASSERT_EQ(socket.Read(out, &size), kOk);
    // Having nothing to read is a success with size 0, not an error; the driver's Drain stops on
    // exactly this.
    EXPECT_EQ(size, 0u);
}

// One case of the byte-level server: what the client must receive, or the error it must end with.
struct SOddCase
{
    // Also used as the request path, by which the server picks its behaviour.
    const char* name;
    // Null if the case must end in an error; category and error are then set, and otherwise they
    // are null.
    const char* payload;
    const char* category;
    const char* error;
};

TEST_F(WebSocketTest, OddServerBehaviourIsHandledCase_by_case)
{
    CPeerProcess server;
    ASSERT_TRUE(server.Start(PythonPeer("odd_case_server.py"), {})) << server.Error();
    const SOddCase cases[] = {
        {"one_byte", "hello bytes", nullptr, nullptr},
        {"reserved_data", "reserved", nullptr, nullptr},
        {"ping_between_fragments", "hello!", nullptr, nullptr},
        {"empty_then_data", "data", nullptr, nullptr},
        {"split_crlf", "split ok", nullptr, nullptr},
        {"masked", nullptr, kWebSocketError, "received websocket header with masking while in client mode"},
        {"reserved_control", nullptr, kWebSocketError, "websocket received unknown message"},
        {"bad_version", nullptr, kWebSocketError, "handshake response contained invalid version"},
        {"forbidden", nullptr, kWebSocketError, "handshake response with status 403 Forbidden"},
        {"no_colon", nullptr, kWebSocketError, "handshake response header line without \":\""},
        {"connection_list", nullptr, kWebSocketError, "handshake response missing or invalid connection field"},
        {"duplicate_field", nullptr, kWebSocketError, "handshake request contained duplicate header field upgrade"},
        {"bad_accept", nullptr, kWebSocketError, "handshake response has invalid accept field"},
        {"close_after_handshake", nullptr, kCodeError, "WebSocket lost connection (closed)"},
        {"server_close", nullptr, kWebSocketError, "websocket received close"},
    };
    for (const SOddCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new driver for each case, so neither received bytes nor a failed socket carry over,
        // while the one server process handles them all.
        CWebSocketDriver driver;
        ASSERT_EQ(driver.Open(server.Port(), std::string("/") + c.name), kOk);
        bool timedOut = false;
        // A std::string must not be built from a null pointer, so error cases get an empty text.
        const std::string expected = c.payload != nullptr ? c.payload : "";
        // For an error case the condition stays false whatever arrives. Without the null check, an
        // expected size of 0 would end the wait after the first successful pump.
        ErrCode err = driver.PumpUntil(
            [&] { return c.payload != nullptr && driver.received.size() >= expected.size(); }, &timedOut);
        EXPECT_FALSE(timedOut);
        if (c.payload != nullptr)
        {
            EXPECT_EQ(err, kOk);
            EXPECT_EQ(driver.received, expected);
        }
        else
        {
            EXPECT_TRUE(IsError(err, c.category, c.error));
        }
        ReleaseError(&err);
    }
}
} // namespace
