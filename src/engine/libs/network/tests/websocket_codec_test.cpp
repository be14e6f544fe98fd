/*
 * Runs a CWebSocketCodec with no socket beneath it: bytes go straight into its framer, and two
 * sinks record what it sends and what it delivers. The path to an open codec is Init, Start, then
 * a 101 response whose accept value fits the codec's key; frames are fed after that. Tests that
 * loop over cases build a new codec for each case but share the fixture's two records, so they
 * clear the records they compare. Failures are checked by category and message text.
 */
#include "network/websocket_codec.h"

#include "websocket_test_support.h"

#include "containers/testing/test_support.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Each sink call adds one string to sent or received, so tests can check how many calls the codec
// made and not just which bytes came out.
class CodecTest : public CErrorDbTest
{
public:
    // The sinks get only the fixture's address here. The vectors they append to are declared after
    // codec and are not constructed yet, so a sink must not be called while the codec is being
    // constructed.
    CodecTest() : codec(SByteSink::Of<&CodecTest::OnOutput>(this), SByteSink::Of<&CodecTest::OnInput>(this)) {}

    ErrCode OnOutput(SByteView bytes)
    {
        sent.emplace_back(reinterpret_cast<const char*>(bytes.data), bytes.size);
        return kOk;
    }
    // An empty view is recorded as an empty string rather than dropped. The tests rely on this to
    // see the views that carry no payload, such as the one that announces the open connection.
    ErrCode OnInput(SByteView bytes)
    {
        received.emplace_back(reinterpret_cast<const char*>(bytes.data), bytes.size);
        return kOk;
    }

protected:
    // Initializes the codec for a URI and sends the request.
    void Start(const char* text = "ws://h/")
    {
        CURIContainer uri;
        ASSERT_EQ(uri.Parse(text), kOk);
        ASSERT_EQ(codec.Init(uri), kOk);
        ASSERT_EQ(codec.Start(), kOk);
        // Taken after Start, when codec.key is the key that went out in the request; a response is
        // accepted only if it is computed from this text.
        keyText = Base64Of(codec.key, sizeof(codec.key));
    }
    // Hands the error back instead of asserting, so the same helper serves tests that expect a
    // failure.
    ErrCode Feed(const std::string& bytes)
    {
        return codec.framer.Feed(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
    }
    // Starts and feeds a valid response; forgets what that sent and delivered.
    void Open()
    {
        Start();
        ASSERT_EQ(Feed(SwitchingResponse(keyText)), kOk);
        ASSERT_EQ(codec.state, CWebSocketCodec::kStateOpen);
        // The request is in sent and the opening empty view is in received by now. Without the two
        // clears, a later check such as sent.size() == 1 after a ping would count them too.
        sent.clear();
        received.clear();
    }
    // The payloads delivered, joined.
    std::string Joined() const
    {
        // Joining drops empty views and piece boundaries, so a payload compares equal however the
        // codec split it.
        std::string all;
        for (const std::string& piece : received)
            all += piece;
        return all;
    }

    CWebSocketCodec codec;
    std::vector<std::string> sent;
    std::vector<std::string> received;
    std::string keyText;
};

TEST_F(CodecTest, TheRequestNamesTargetHostPortAndAFreshKey)
{
    struct SCase
    {
        const char* uri;
        const char* requestLine;
        const char* hostLine;
    };
    // In the third case the user part and the fragment vanish, and port 0 leaves Host without a
    // port. The first has no path, so the request line gets a "/" before "?a=1". The last keeps
    // the brackets around the IPv6 host.
    const SCase cases[] = {
        {"ws://h:8280?a=1", "GET /?a=1 HTTP/1.1", "Host: h:8280"},
        {"ws://h/x", "GET /x HTTP/1.1", "Host: h"},
        {"ws://u@h:0/p/q?a=b&c#frag", "GET /p/q?a=b&c HTTP/1.1", "Host: h"},
        {"wss://[::1]:9/", "GET / HTTP/1.1", "Host: [::1]:9"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.uri);
        // The test framework has already run SetUp once, so each case tears down first and then
        // sets up again. The framework's own TearDown at the end matches the last SetUp.
        CodecTest::TearDown();
        CodecTest::SetUp();
        // Init refuses a codec that is already initialized, so every case needs its own.
        CWebSocketCodec fresh(SByteSink::Of<&CodecTest::OnOutput>(this), SByteSink::Of<&CodecTest::OnInput>(this));
        sent.clear();
        CURIContainer uri;
        ASSERT_EQ(uri.Parse(c.uri), kOk);
        ASSERT_EQ(fresh.Init(uri), kOk);
        ASSERT_EQ(fresh.Start(), kOk);
        ASSERT_EQ(sent.size(), 1u);
        const std::string key = Base64Of(fresh.key, sizeof(fresh.key));
        // A 16-byte key makes five full groups of three bytes and one byte over: six groups of
        // four characters, 24 in all, the last one padded with "==".
        ASSERT_EQ(key.size(), 24u);
        EXPECT_EQ(key.substr(22), "==");
        // Comparing the whole string also fixes the order of the fields and rules out extra ones.
        EXPECT_EQ(sent[0], std::string(c.requestLine) + "\r\n" + c.hostLine +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                               "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_EQ(fresh.state, CWebSocketCodec::kStateHandshakeSent);
    }
}

TEST_F(CodecTest, TheAcceptValueFollowsTheRfcExample)
{
    char accept[kWebSocketAcceptLength + 1];
    ASSERT_EQ(CWebSocketCodec::ComputeAccept("dGhlIHNhbXBsZSBub25jZQ==", accept), kOk);
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(CodecTest, AValidResponseOpensWithOneEmptyViewBeforeAnyPayload)
{
    Start();
    // Response and first frame arrive in one call, so the bytes behind the blank line must be read
    // as a frame and not as more header text.
    ASSERT_EQ(Feed(SwitchingResponse(keyText) + ServerFrame(kWsOpBinary, "hello")), kOk);
    EXPECT_EQ(codec.state, CWebSocketCodec::kStateOpen);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], "");
    EXPECT_EQ(received[1], "hello");
}

TEST_F(CodecTest, AResponseCutAtAnyPointOrIntoSingleBytesOpensTheSame)
{
    Start();
    const std::string key = keyText;
    // Names and values in other letter cases, blanks around values, and a field the codec does not read.
    const std::string response = "HTTP/1.1 101 Switching Protocols\r\nupgrade:WebSocket\r\nServer: test\r\n"
                                 "CONNECTION:   upgrade\r\nsec-websocket-accept: " +
                                 ExpectedAccept(key) + "\r\n\r\n" + ServerFrame(kWsOpText, "ok");
    // The loop includes both ends: at cut 0 the first Feed gets no bytes, and at the full size the
    // second gets none. An empty Feed must succeed and change nothing.
    for (size_t cut = 0; cut <= response.size(); ++cut)
    {
        SCOPED_TRACE(cut);
        CWebSocketCodec fresh(SByteSink::Of<&CodecTest::OnOutput>(this), SByteSink::Of<&CodecTest::OnInput>(this));
        CURIContainer uri;
        ASSERT_EQ(uri.Parse("ws://h/"), kOk);
        ASSERT_EQ(fresh.Init(uri), kOk);
        ASSERT_EQ(fresh.Start(), kOk);
        // Start has given this codec a key of its own. Overwriting it with the fixture's key lets
        // one response text fit every codec in the loop, which works because the accept value is
        // checked against the key held when the response arrives.
        std::memcpy(fresh.key, codec.key, sizeof(fresh.key));
        received.clear();
        const u8* bytes = reinterpret_cast<const u8*>(response.data());
        ASSERT_EQ(fresh.framer.Feed(bytes, cut), kOk);
        ASSERT_EQ(fresh.framer.Feed(bytes + cut, response.size() - cut), kOk);
        EXPECT_EQ(fresh.state, CWebSocketCodec::kStateOpen);
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received[0], "");
        EXPECT_EQ(Joined(), "ok");
    }
    // The fixture's codec has been waiting for its response since Start; now it gets the same text
    // one byte at a time, so every token and line end is split.
    received.clear();
    for (char ch : response)
        ASSERT_EQ(Feed(std::string(1, ch)), kOk);
    EXPECT_EQ(codec.state, CWebSocketCodec::kStateOpen);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0], "");
    EXPECT_EQ(Joined(), "ok");
    // The field arrived as "CONNECTION:   upgrade". It is found under its lower-case name, and its
    // value has lost the leading blanks.
    const CString* connection = codec.headers.Find(CSymbol64::Const("connection"));
    ASSERT_NE(connection, nullptr);
    EXPECT_STREQ(connection->CStr(), "upgrade");
}

TEST_F(CodecTest, BadResponsesFailWithTheirMessage)
{
    struct SCase
    {
        std::string head;
        const char* message;
    };
    const std::string upgrade = "Upgrade: websocket\r\n";
    const std::string connection = "Connection: Upgrade\r\n";
    // "@" is not a usable accept value. The cases that contain it must still fail on the
    // connection or upgrade field, which shows that those two are checked before the accept field.
    const std::string accept = "Sec-WebSocket-Accept: @\r\n";
    const std::string longName(2100, 'n');
    // A null message marks the one head that must be taken without an error, though it has no
    // closing blank line yet. Together with the last case it brackets the value limit: 16,383
    // characters pass and 16,385 overflow.
    const SCase cases[] = {
        {"HTTP/1.0 101 Switching Protocols\r\n", "handshake response contained invalid version"},
        {"http/1.1 101 Switching Protocols\r\n", "handshake response contained invalid version"},
        {"HTTP/1.1 403 Forbidden\r\n", "handshake response with status 403 Forbidden"},
        {"\r\n", "response header was empty"},
        {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + accept + "\r\n",
         "handshake response missing or invalid connection field"},
        {"HTTP/1.1 101 OK\r\n" + connection + accept + "\r\n", "handshake response missing or invalid upgrade field"},
        {"HTTP/1.1 101 OK\r\nUpgrade: h2c\r\n" + connection + accept + "\r\n",
         "handshake response missing or invalid upgrade field"},
        {"HTTP/1.1 101 OK\r\n" + upgrade + connection + "\r\n", "handshake response missing accept field"},
        {"HTTP/1.1 101 OK\r\n" + upgrade + connection + "Sec-WebSocket-Accept: short\r\n\r\n",
         "handshake response missing accept field"},
        {"HTTP/1.1 101 OK\r\n" + upgrade + connection + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         "handshake response has invalid accept field"},
        {"HTTP/1.1 101 OK\r\n" + upgrade + "upgrade: websocket\r\n", "duplicate header field upgrade"},
        {"HTTP/1.1 101 OK\r\n" + upgrade + "no separator here\r\n", "handshake response header line without \":\""},
        {"HTTP/1.1 101 OK\r\n" + longName, "handshake header field name overflow"},
        {std::string(2048, 'x'), "handshake response header field overflow"},
        {"HTTP/1.1 101 OK\r\nX: " + std::string(16383, 'v') + "\r\n", nullptr},
        {"HTTP/1.1 101 OK\r\nX: " + std::string(16385, 'v') + "\r\n", "handshake header field value overflow"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.head.substr(0, 60));
        CodecTest::TearDown();
        CodecTest::SetUp();
        CWebSocketCodec fresh(SByteSink::Of<&CodecTest::OnOutput>(this), SByteSink::Of<&CodecTest::OnInput>(this));
        CURIContainer uri;
        ASSERT_EQ(uri.Parse("ws://h/"), kOk);
        ASSERT_EQ(fresh.Init(uri), kOk);
        ASSERT_EQ(fresh.Start(), kOk);
        received.clear();
        // Long texts go in 1,000-byte reads, as a socket would deliver them.
        ErrCode err = kOk;
        // The loop stops at the first error, so err keeps the failure that is checked below. The
        // accepted long head has 17 + 3 + 16,383 + 2 = 16,405 bytes and takes 17 feeds, so its
        // value has to be collected across calls.
        for (size_t at = 0; at < c.head.size() && err == kOk; at += 1000)
        {
            const std::string piece = c.head.substr(at, 1000);
            err = fresh.framer.Feed(reinterpret_cast<const u8*>(piece.data()), piece.size());
        }
        if (c.message == nullptr)
        {
            EXPECT_EQ(err, kOk);
            continue;
        }
        ASSERT_TRUE(IsError(err, kWebSocketError, c.message));
        // A refused response must not deliver even the empty view, since that view tells the owner
        // that the connection is open.
        EXPECT_NE(fresh.state, CWebSocketCodec::kStateOpen);
        EXPECT_TRUE(received.empty());
    }
}

TEST_F(CodecTest, AResponseReceivedInPlaceNeverLeavesTheRingFullWithoutFailing)
{
    // Received the way the socket side does it: into the ring's write space, then committed. A ring left full
    // without an error would never be read into again, and the connection would hang.
    struct SCase
    {
        std::string head;
        // The status line arrives by itself first, so that the next line starts at the ring's start; otherwise
        // the line wraps around the ring's end.
        bool statusFirst;
        const char* message;
    };
    const std::string status = "HTTP/1.1 101 OK\r\n";
    // A line whose last byte in the ring is a CR that may still become a line end.
    const std::string nameLine = std::string(2047, 'n') + "\r\n";
    // Take the second case with a ring of 2,048 bytes. The first write holds the 17-byte status
    // line and 2,031 of the name's bytes. Once the status line is consumed, 17 bytes are free:
    // they take the last 16 name bytes and the CR. The ring is now full, the LF cannot enter, and
    // the codec has to fail at that point.
    const SCase cases[] = {
        {std::string(2048, 'x') + "\r\n", false, "handshake response header field overflow"},
        {status + nameLine, false, "handshake header field name overflow"},
        {status + nameLine, true, "handshake header field name overflow"},
    };
    for (size_t index = 0; index < sizeof(cases) / sizeof(cases[0]); ++index)
    {
        const SCase& c = cases[index];
        SCOPED_TRACE(index);
        CodecTest::TearDown();
        CodecTest::SetUp();
        CWebSocketCodec fresh(SByteSink::Of<&CodecTest::OnOutput>(this), SByteSink::Of<&CodecTest::OnInput>(this));
        CURIContainer uri;
        ASSERT_EQ(uri.Parse("ws://h/"), kOk);
        ASSERT_EQ(fresh.Init(uri), kOk);
        ASSERT_EQ(fresh.Start(), kOk);
        size_t at = 0;
        // The separate Feed lets the codec consume the status line before the loop begins, and at
        // then skips those bytes so they are not sent twice.
        if (c.statusFirst)
        {
            ASSERT_EQ(fresh.framer.Feed(reinterpret_cast<const u8*>(status.data()), status.size()), kOk);
            at = status.size();
        }
        ErrCode err = kOk;
        while (at < c.head.size() && err == kOk)
        {
            u64 space = 0;
            u8* target = fresh.framer.buffer.WriteSpace(&space);
            // With no space left, count would be 0 and the loop would never end. Leaving with err
            // still kOk makes the assertion below fail and report how far it got.
            if (space == 0)
                break;
            const u64 count = std::min<u64>(space, c.head.size() - at);
            std::memcpy(target, c.head.data() + at, count);
            at += count;
            // Commit makes the copied bytes part of the ring and lets the codec parse them, so the
            // error for an overfull line comes back from here.
            err = fresh.framer.Commit(count);
        }
        ASSERT_TRUE(IsError(err, kWebSocketError, c.message)) << "stopped after " << at << " bytes";
    }
}

TEST_F(CodecTest, WrongStatesAreRefused)
{
    // The calls walk one codec through its states in order, and each refused call must leave the
    // state as it was, because the next step depends on it. Calling Start or Send too early gives
    // kCodeError; repeating Init or Start, or sending during the handshake, gives kWebSocketError.
    ErrCode err = codec.Start();
    EXPECT_TRUE(IsError(err, kCodeError, "codec not initialized"));
    // State 0 passes bytes through unframed.
    const u8 raw[3] = {1, 2, 3};
    ASSERT_EQ(codec.Send(SByteView{raw, 3}), kOk);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::string("\x01\x02\x03", 3));
    CURIContainer uri;
    ASSERT_EQ(uri.Parse("ws://h/"), kOk);
    ASSERT_EQ(codec.Init(uri), kOk);
    err = codec.Init(uri);
    EXPECT_TRUE(IsError(err, kWebSocketError, "codec already initialized"));
    err = codec.Send(SByteView{raw, 3});
    EXPECT_TRUE(IsError(err, kCodeError, "codec not started"));
    ASSERT_EQ(codec.Start(), kOk);
    err = codec.Start();
    EXPECT_TRUE(IsError(err, kWebSocketError, "codec already started"));
    err = codec.Send(SByteView{raw, 3});
    EXPECT_TRUE(IsError(err, kWebSocketError, "codec handshake not complete"));
}

TEST_F(CodecTest, SentFramesAreMaskedWithTheShortestLengthForm)
{
    Open();
    struct SCase
    {
        u64 size;
        u64 headerLength;
    };
    // The sizes sit on both sides of each length form. Two header bytes and the four-byte mask
    // make 6 up to 125 bytes; from 126 a 16-bit length adds two, giving 8; from 65,536 a 64-bit
    // length adds eight to the basic six, giving 14.
    for (const SCase& c : {SCase{1, 6}, SCase{125, 6}, SCase{126, 8}, SCase{65535, 8}, SCase{65536, 14}})
    {
        SCOPED_TRACE(c.size);
        std::string payload(c.size, '\0');
        for (u64 i = 0; i < c.size; ++i)
            payload[i] = static_cast<char>(i * 7 + 3);
        sent.clear();
        ASSERT_EQ(codec.Send(SByteView{reinterpret_cast<const u8*>(payload.data()), payload.size()}), kOk);
        // Header and payload must leave in a single output call, as ParseClientFrame is given just
        // this one string.
        ASSERT_EQ(sent.size(), 1u);
        SClientFrame frame;
        ASSERT_TRUE(ParseClientFrame(sent[0], &frame));
        EXPECT_EQ(frame.headerLength, c.headerLength);
        EXPECT_TRUE(frame.fin);
        EXPECT_EQ(frame.opcode, kWsOpBinary);
        EXPECT_EQ(frame.payload, payload);
    }
    // Removes the last data frame, so that the check after the empty Send shows that no frame at
    // all is produced for it.
    sent.clear();
    ASSERT_EQ(codec.Send(SByteView{}), kOk);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(codec.SendPing(), kOk);
    SClientFrame ping;
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(ParseClientFrame(sent[0], &ping));
    EXPECT_EQ(ping.opcode, kWsOpPing);
    // Even without a payload a client frame carries its mask: two header bytes plus four mask
    // bytes.
    EXPECT_EQ(sent[0].size(), 6u);
}

TEST_F(CodecTest, APingIsAnsweredWithAMaskedPongAndOneEmptyView)
{
    Open();
    ASSERT_EQ(Feed(ServerFrame(kWsOpPing, "abc")), kOk);
    ASSERT_EQ(sent.size(), 1u);
    SClientFrame pong;
    ASSERT_TRUE(ParseClientFrame(sent[0], &pong));
    EXPECT_EQ(pong.opcode, kWsOpPong);
    EXPECT_EQ(pong.payload, "abc");
    // The ping's text goes back in the pong only; the input sink sees an empty view instead. The
    // pong fed next adds a second one.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "");
    ASSERT_EQ(Feed(ServerFrame(kWsOpPong, "")), kOk);
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(CodecTest, ACloseIsEchoedAndEndsTheConnection)
{
    Open();
    // The payload is the close code 1000 in network byte order, 3 * 256 + 232. Even this normal
    // close comes back as an error from Feed, and the echo has been sent by the time it returns.
    ErrCode err = Feed(ServerFrame(kWsOpClose, "\x03\xE8"));
    ASSERT_TRUE(IsError(err, kWebSocketError, "websocket received close"));
    ASSERT_EQ(sent.size(), 1u);
    SClientFrame close;
    ASSERT_TRUE(ParseClientFrame(sent[0], &close));
    EXPECT_EQ(close.opcode, kWsOpClose);
    EXPECT_EQ(close.payload, "\x03\xE8");
}

TEST_F(CodecTest, ProtocolViolationsFailWithTheirMessage)
{
    struct SCase
    {
        std::string bytes;
        const char* message;
    };
    // The third argument of ServerFrame is the fin bit and the fourth asks for masking. The ping
    // has 126 bytes because 125 is the most that fits without an extended length. In the last case
    // "b" carries fin and ends the message, so "c" has nothing to continue.
    const SCase cases[] = {
        {ServerFrame(kWsOpBinary, "x", true, true), "received websocket header with masking while in client mode"},
        {ServerFrame(11, ""), "websocket received unknown message"},
        {ServerFrame(15, "abc"), "websocket received unknown message"},
        {ServerFrame(kWsOpPing, std::string(126, 'p')),
         "received websocket header with control opcode and extended length"},
        {ServerFrame(kWsOpContinuation, "x"), "received websocket header with continuation after a frame with fin"},
        {ServerFrame(kWsOpText, "a", false) + ServerFrame(kWsOpContinuation, "b") + ServerFrame(kWsOpContinuation, "c"),
         "received websocket header with continuation after a frame with fin"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.message);
        CodecTest::TearDown();
        CodecTest::SetUp();
        CWebSocketCodec fresh(SByteSink::Of<&CodecTest::OnOutput>(this), SByteSink::Of<&CodecTest::OnInput>(this));
        CURIContainer uri;
        ASSERT_EQ(uri.Parse("ws://h/"), kOk);
        ASSERT_EQ(fresh.Init(uri), kOk);
        ASSERT_EQ(fresh.Start(), kOk);
        // The response is rebuilt for each case because each codec has its own key. The codec must
        // be open first, or the bad frame would be parsed as part of the handshake.
        const std::string response = SwitchingResponse(Base64Of(fresh.key, sizeof(fresh.key)));
        ASSERT_EQ(fresh.framer.Feed(reinterpret_cast<const u8*>(response.data()), response.size()), kOk);
        ASSERT_EQ(fresh.state, CWebSocketCodec::kStateOpen);
        ErrCode err = fresh.framer.Feed(reinterpret_cast<const u8*>(c.bytes.data()), c.bytes.size());
        EXPECT_TRUE(IsError(err, kWebSocketError, c.message));
    }
}

TEST_F(CodecTest, AMessageInFragmentsWithAPingBetweenIsDeliveredWhole)
{
    Open();
    // The ping and the pong have fin set, but that must not end the text message around them. If
    // it did, the next continuation would be refused as following a frame with fin.
    const std::string stream = ServerFrame(kWsOpText, "hel", false) + ServerFrame(kWsOpPing, "p") +
                               ServerFrame(kWsOpContinuation, "lo", false) + ServerFrame(kWsOpPong, "") +
                               ServerFrame(kWsOpContinuation, "!");
    for (size_t at = 0; at < stream.size(); ++at)
        ASSERT_EQ(Feed(stream.substr(at, 1)), kOk);
    EXPECT_EQ(Joined(), "hello!");
    // One answer for the ping and none for the pong.
    ASSERT_EQ(sent.size(), 1u);
    SClientFrame pong;
    ASSERT_TRUE(ParseClientFrame(sent[0], &pong));
    EXPECT_EQ(pong.payload, "p");
}

// An empty frame has no payload byte whose arrival could finish it, so it has to be completed as
// soon as its header is read.
TEST_F(CodecTest, AnEmptyDataFrameDoesNotHoldUpTheFramesBehindIt)
{
    Open();
    ASSERT_EQ(Feed(ServerFrame(kWsOpBinary, "") + ServerFrame(kWsOpBinary, "data")), kOk);
    EXPECT_EQ(Joined(), "data");
    // An empty frame with a 16-bit length form also finishes at once.
    ASSERT_EQ(Feed(std::string("\x82\x7E\x00\x00", 4) + ServerFrame(kWsOpBinary, "more")), kOk);
    // received was not cleared in between, so the earlier "data" is still in front.
    EXPECT_EQ(Joined(), "datamore");
}

TEST_F(CodecTest, LongFramesArriveInPiecesInOrder)
{
    Open();
    std::string payload(70000, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i % 251);
    const std::string stream =
        ServerFrame(kWsOpBinary, payload.substr(0, 256)) + ServerFrame(kWsOpBinary, payload.substr(256));
    // 256 is 01 00 as a 16-bit length, so reading the two bytes in the wrong order would give 1.
    // The other 69,744 bytes exceed 65,535 and use the 64-bit form.
    EXPECT_EQ(static_cast<u8>(stream[1]), 126);
    for (size_t at = 0; at < stream.size(); at += 1500)
        ASSERT_EQ(Feed(stream.substr(at, 1500)), kOk);
    EXPECT_EQ(Joined(), payload);
}
} // namespace
