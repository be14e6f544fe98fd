#include "lobby_test_support.h"
#include "netservice/session_endpoints.h"

namespace NZyrEngine
{
namespace
{
// Key material of one descriptor: the sequence number and three blocks of the given lengths, bytes 1, 2, 3.
std::vector<u8> Material(u64 sequence, u64 macLength, u64 aesLength, u64 ivLength)
{
    std::vector<u8> out(8);
    std::memcpy(out.data(), &sequence, 8);
    out.insert(out.end(), macLength, 1);
    out.insert(out.end(), aesLength, 2);
    out.insert(out.end(), ivLength, 3);
    return out;
}

SNSLobbySessionSuccessFixed Session(u64 a, u64 b)
{
    SNSLobbySessionSuccessFixed fixed;
    std::memset(static_cast<void*>(&fixed), 0, sizeof(fixed));
    fixed.securityA = a;
    fixed.securityB = b;
    return fixed;
}

TEST(SessionEndpoints, BothDescriptorsComeOutWithTheirKeyBlocks)
{
    const u64 a = SChannelKeys::MakeFlags(true, true, 32, 1, 64, 16, 16);
    const u64 b = SChannelKeys::MakeFlags(false, true, 16, 2, 8, 0, 0);
    std::vector<u8> tail = Material(0x8000000000000005ull, 64, 16, 16);
    const std::vector<u8> second = Material(9, 8, 0, 0);
    tail.insert(tail.end(), second.begin(), second.end());
    SChannelKeys outA = {};
    SChannelKeys outB = {};
    ASSERT_TRUE(DecodeSessionEndpoints(Session(a, b), tail.data(), tail.size(), &outA, &outB));
    EXPECT_EQ(outA.flags, a);
    EXPECT_EQ(outA.initialSequence, 5u); // top bit cleared
    EXPECT_EQ(static_cast<const u8*>(outA.macKey), tail.data() + 8);
    EXPECT_EQ(static_cast<const u8*>(outA.aesKey), tail.data() + 8 + 64);
    EXPECT_EQ(static_cast<const u8*>(outA.ivKey), tail.data() + 8 + 80);
    EXPECT_EQ(outB.flags, b);
    EXPECT_EQ(outB.initialSequence, 9u);
    EXPECT_EQ(static_cast<const u8*>(outB.macKey), tail.data() + 104 + 8);
    EXPECT_EQ(*static_cast<const u8*>(outB.macKey), 1);
}

TEST(SessionEndpoints, ATailThatIsNotExactlyTheMaterialIsRefused)
{
    const u64 a = SChannelKeys::MakeFlags(true, true, 32, 1, 64, 16, 16);
    std::vector<u8> tail = Material(1, 64, 16, 16);
    const std::vector<u8> second = Material(2, 0, 0, 0);
    tail.insert(tail.end(), second.begin(), second.end());
    SChannelKeys outA = {};
    SChannelKeys outB = {};
    EXPECT_FALSE(DecodeSessionEndpoints(Session(a, 0), tail.data(), tail.size() - 1, &outA, &outB));
    tail.push_back(0);
    EXPECT_FALSE(DecodeSessionEndpoints(Session(a, 0), tail.data(), tail.size(), &outA, &outB));
    EXPECT_FALSE(DecodeSessionEndpoints(Session(a, 0), nullptr, 0, &outA, &outB));
    // Lengths at their largest (4,095 bytes a block) against an empty tail never wrap the check.
    EXPECT_FALSE(DecodeSessionEndpoints(Session(~0ull, ~0ull), tail.data(), 8, &outA, &outB));
    EXPECT_EQ(outA.flags, 0u);
}

class SessionSuccessOnTheHost : public CLobbyPairTest
{
};

TEST_F(SessionSuccessOnTheHost, AGoodSessionOpensAPeerThatLearnsItsAddressABadOneNothing)
{
    HostLocally();
    const u64 a = SChannelKeys::MakeFlags(false, true, 32, 1, 64, 0, 0);
    std::vector<u8> tail = Material(1, 64, 0, 0);
    const std::vector<u8> second = Material(2, 64, 0, 0);
    tail.insert(tail.end(), second.begin(), second.end());
    const SNSLobbySessionSuccessFixed fixed = Session(a, a);
    std::vector<u8> payload(sizeof(fixed));
    std::memcpy(payload.data(), &fixed, sizeof(fixed));
    const u64 peers = m_host->broadcaster->PeerCount();
    std::vector<u8> bad = payload;
    bad.insert(bad.end(), tail.begin(), tail.end() - 1);
    m_host->broadcaster->PostLocalEvent(kMsgLobbySessionSuccess.Value(), "SNSLobbySessionSuccess", bad.data(),
                                        bad.size());
    EXPECT_EQ(m_host->broadcaster->PeerCount(), peers);
    payload.insert(payload.end(), tail.begin(), tail.end());
    m_host->broadcaster->PostLocalEvent(kMsgLobbySessionSuccess.Value(), "SNSLobbySessionSuccess", payload.data(),
                                        payload.size());
    EXPECT_EQ(m_host->broadcaster->PeerCount(), peers + 1);
}
} // namespace
} // namespace NZyrEngine
