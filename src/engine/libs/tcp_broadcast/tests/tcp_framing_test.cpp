/*
 * Feeds byte streams to a peer's framer and checks which messages reach the sink. Frames are built
 * by hand as a 16-byte header, symbol then length as little-endian 64-bit values, followed by the
 * body. The header writer is checked separately against literal bytes.
 */
#include "tcp_broadcast/tcp_peer.h"

#include "containers/testing/test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace
{
// Collects what the framing hands on.
struct SCollector final : ITcpMessageSink
{
    struct SMessage
    {
        u64 symbol;
        std::vector<u8> payload;
    };
    std::vector<SMessage> messages;
    void OnPeerMessage(u32, u64 symbol, const u8* payload, u64 length) override
    {
        // Copies the bytes, so payloads can be compared after Feed has returned without relying on
        // the framer's buffer.
        messages.push_back({symbol, std::vector<u8>(payload, payload + length)});
    }
};

// Writes a frame byte by byte, independently of the peer's own header writer.
void AppendFrame(std::vector<u8>* out, u64 symbol, u64 announced, u64 bodyBytes, u8 fill)
{
    // The lowest byte goes first: 0x1122334455667788 starts with 0x88.
    for (int i = 0; i < 8; ++i)
        out->push_back(static_cast<u8>(symbol >> (8 * i)));
    for (int i = 0; i < 8; ++i)
        out->push_back(static_cast<u8>(announced >> (8 * i)));
    // The body size is independent of the announced length, so a header can promise bytes that
    // never follow.
    out->insert(out->end(), bodyBytes, fill);
}

class TcpFraming : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        peer.sink = &sink;
        std::snprintf(peer.name, sizeof(peer.name), "[10.0.0.1:7]");
        ASSERT_EQ(peer.InitFraming(), kOk);
    }
    CTcpSocketPeer peer;
    SCollector sink;
};

TEST_F(TcpFraming, SplitsAStreamIntoMessagesWhateverTheChunking)
{
    std::vector<u8> stream;
    AppendFrame(&stream, 0x1122334455667788ull, 3, 3, 0xA1);
    AppendFrame(&stream, 7, 0, 0, 0);
    AppendFrame(&stream, 9, kTcpMaxMessageBytes, kTcpMaxMessageBytes, 0xB2);
    AppendFrame(&stream, 10, 1, 1, 0xC3);
    // Size 1 cuts inside headers and bodies, 16 equals one header, and the last size delivers the
    // whole stream in one call.
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{16}, size_t{4099}, stream.size()})
    {
        SCOPED_TRACE(chunk);
        // Only the sink is reset. The same framer runs through each chunk size, so it must end a
        // pass on a frame boundary.
        sink.messages.clear();
        for (size_t at = 0; at < stream.size(); at += chunk)
            ASSERT_EQ(peer.framer.Feed(stream.data() + at, std::min(chunk, stream.size() - at)), kOk);
        ASSERT_EQ(sink.messages.size(), 4u);
        EXPECT_EQ(sink.messages[0].symbol, 0x1122334455667788ull);
        EXPECT_EQ(sink.messages[0].payload, std::vector<u8>(3, 0xA1));
        EXPECT_TRUE(sink.messages[1].payload.empty());
        EXPECT_EQ(sink.messages[2].payload, std::vector<u8>(kTcpMaxMessageBytes, 0xB2));
        EXPECT_EQ(sink.messages[3].payload, std::vector<u8>(1, 0xC3));
    }
}

TEST_F(TcpFraming, AnAnnouncedLengthPastTheLimitIsRefusedAtTheHeader)
{
    std::vector<u8> stream;
    // With 16385 announced and no body sent, the refusal can only come from the header.
    AppendFrame(&stream, 5, kTcpMaxMessageBytes + 1, 0, 0);
    const ErrCode err = peer.framer.Feed(stream.data(), stream.size());
    EXPECT_TRUE(IsError(err, "tcpmessage", "CTcpBroadcaster: Rejecting peer [10.0.0.1:7]",
                        "exceeding the max message size (max: 16384, msg: 16385)"));
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(TcpFraming, HeaderHelpersAreLittleEndian)
{
    u8 header[kTcpHeaderBytes];
    WriteTcpHeader(header, 0x0102030405060708ull, 0x1234);
    const u8 expected[kTcpHeaderBytes] = {8, 7, 6, 5, 4, 3, 2, 1, 0x34, 0x12, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<u8>(header, header + 16), std::vector<u8>(expected, expected + 16));
}
} // namespace
} // namespace NZyrEngine
