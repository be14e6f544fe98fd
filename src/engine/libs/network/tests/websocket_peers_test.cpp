#include "network/websocket.h"

#include "websocket_client_support.h"

#include "containers/testing/test_support.h"

#include <string>

using namespace NZyrEngine;

namespace
{
enum class EPeer
{
    kPythonWebsockets,
    kNodeWs,
};

// The client against a python3-websockets server and a node ws server on 127.0.0.1.
class WebSocketPeerTest : public CErrorDbTest, public ::testing::WithParamInterface<EPeer>
{
protected:
    void SetUp() override
    {
        // The base fixture is set up before the server is started, and each test gets a server
        // process of its own.
        CErrorDbTest::SetUp();
        const bool started = GetParam() == EPeer::kPythonWebsockets
                                 ? server.Start(PythonPeer("websockets_echo_server.py"), {})
                                 : server.Start(NodePeer("ws_echo_server.js"), NodeEnvironment());
        ASSERT_TRUE(started) << server.Error();
    }

    // Opens a connection to a path of the server and waits for the handshake.
    void Connect(const char* path)
    {
        ASSERT_EQ(driver.Open(server.Port(), path), kOk);
        // A timeout also returns kOk from the pump loop, so the flag has to be checked next to the
        // error code.
        bool timedOut = false;
        ASSERT_EQ(driver.PumpUntilOpen(&timedOut), kOk);
        ASSERT_FALSE(timedOut);
    }

    // Members are destroyed in reverse order, so the driver's socket goes away before the server
    // process object.
    CPeerProcess server;
    CWebSocketDriver driver;
};

TEST_P(WebSocketPeerTest, EchoesOfEverySizeComeBackIntact)
{
    Connect("/echo");
    // An empty write sends nothing.
    ASSERT_EQ(driver.socket.Write(nullptr, 0), kOk);
    EXPECT_TRUE(driver.socket.sendBuffer.IsEmpty());
    // Both sides of the 125/126 and 65,535/65,536 length steps are covered, and the last size has
    // to be drained through many 4,096-byte reads.
    for (u64 size : {1ull, 125ull, 126ull, 65535ull, 65536ull, 1000000ull})
    {
        SCOPED_TRACE(size);
        std::string message(size, '\0');
        // Adding the size gives each message another first byte (1, 125, 126, 255, 0, 64), so
        // leftovers of an earlier echo cannot pass for the current one.
        for (u64 i = 0; i < size; ++i)
            message[i] = static_cast<char>((i * 131 + size) & 0xFF);
        driver.received.clear();
        ASSERT_EQ(driver.socket.Write(reinterpret_cast<const u8*>(message.data()), message.size()), kOk);
        bool timedOut = false;
        // Waiting for "at least" the size means surplus bytes end the wait too and are then caught
        // by the comparison.
        ASSERT_EQ(driver.PumpUntil([&] { return driver.received.size() >= size; }, &timedOut), kOk);
        ASSERT_FALSE(timedOut);
        EXPECT_TRUE(driver.received == message);
    }
}

TEST_P(WebSocketPeerTest, ServerPingsAreAnswered)
{
    Connect("/ping");
    bool timedOut = false;
    // The test never answers a ping itself; the pongs that the server reports must come out of
    // Pump alone.
    ASSERT_EQ(driver.PumpUntil([&] { return driver.received == "pongs 2"; }, &timedOut), kOk);
    EXPECT_FALSE(timedOut);
}

TEST_P(WebSocketPeerTest, AServerCloseIsEchoedAndEndsTheConnection)
{
    Connect("/close");
    const u8 byte = 7;
    ASSERT_EQ(driver.socket.Write(&byte, 1), kOk);
    bool timedOut = false;
    // The condition never holds, so only a failed pump or the timeout can end the loop, and
    // timedOut tells the two apart.
    ErrCode err = driver.PumpUntil([] { return false; }, &timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(IsError(err, kWebSocketError, "websocket received close"));
    // The echoed close has left with the failing pump.
    EXPECT_TRUE(driver.socket.sendBuffer.IsEmpty());
}

TEST_P(WebSocketPeerTest, AServerThatDropsTheConnectionIsALostConnection)
{
    Connect("/drop");
    const u8 byte = 7;
    ASSERT_EQ(driver.socket.Write(&byte, 1), kOk);
    bool timedOut = false;
    ErrCode err = driver.PumpUntil([] { return false; }, &timedOut);
    EXPECT_FALSE(timedOut);
    // A connection lost without a close frame has its own category, kCodeError, where a received
    // close gives kWebSocketError.
    EXPECT_TRUE(IsError(err, kCodeError, "WebSocket lost connection (closed)"));
}

// The function supplies the suffix of each test name, which must be unique and free of
// punctuation. Any value other than kPythonWebsockets is named NodeWs, so a further peer needs its
// own branch here.
INSTANTIATE_TEST_SUITE_P(Peers, WebSocketPeerTest, ::testing::Values(EPeer::kPythonWebsockets, EPeer::kNodeWs),
                         [](const ::testing::TestParamInfo<EPeer>& info)
                         { return info.param == EPeer::kPythonWebsockets ? "PythonWebsockets" : "NodeWs"; });
} // namespace

namespace
{
// wss:// to a python3-websockets server under Python's ssl (TLS 1.2, AES128-SHA256) with the built-in certificate.
class SecureWebSocketTest : public CErrorDbTest
{
};

TEST_F(SecureWebSocketTest, EchoesRoundTripOverTlsAndTheUpgradeWaitsForTheTlsHandshake)
{
    CPeerProcess server;
    const std::string data = std::string(ZYR_NETWORK_TEST_DATA_DIR);
    std::vector<std::string> argv = PythonPeer("websockets_echo_server.py");
    argv.insert(argv.end(), {"--tls", data + "/server_certificate.pem", data + "/server_key.pem"});
    ASSERT_TRUE(server.Start(argv, {})) << server.Error();
    CWebSocketDriver driver;
    ASSERT_EQ(driver.Open(server.Port(), "/echo", "wss"), kOk);
    // Until the TLS handshake is over, every byte queued for the socket is a TLS record of the handshake or the
    // change of cipher: never a plaintext upgrade request.
    bool timedOut = false;
    ErrCode err = driver.PumpUntil(
        [&]
        {
            // The condition runs after every pump and therefore sees what that pump left queued;
            // bytes that have already gone out are not examined.
            if (!driver.socket.sendBuffer.IsEmpty() && driver.socket.tlsCodec.state != CTlsCodec::kStateEstablished)
            {
                // The first byte of a TLS record is its type: 22 for handshake, 20 for change of
                // cipher. A plaintext request would begin with "G", which is 71.
                EXPECT_TRUE(driver.socket.sendBuffer[0] == 22 || driver.socket.sendBuffer[0] == 20);
            }
            return driver.socket.IsOpen();
        },
        &timedOut);
    // The message is looked up only for a positive code, since kOk has no record to read.
    ASSERT_EQ(err, kOk) << (err > 0 ? Record(err)->GetMessage() : "");
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(driver.socket.tlsCodec.state, CTlsCodec::kStateEstablished);
    // A TLS record holds at most 16,384 bytes of plaintext, so the larger message needs at least
    // five records and must be put together again in order.
    for (u64 size : {5ull, 70000ull})
    {
        std::string message(size, '\0');
        for (u64 i = 0; i < size; ++i)
            message[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        driver.received.clear();
        ASSERT_EQ(driver.socket.Write(reinterpret_cast<const u8*>(message.data()), message.size()), kOk);
        ASSERT_EQ(driver.PumpUntil([&] { return driver.received.size() >= size; }, &timedOut), kOk);
        ASSERT_FALSE(timedOut);
        EXPECT_EQ(driver.received, message);
    }
}
} // namespace
