/*
 * Feeds hand-built messages to the decoders for the licence text, the lobby directory and the
 * service script, and checks two small profile figures. Helpers build a valid fixed part and tail,
 * and the refusal tests then change one length, count or byte at a time. Outputs are filled with
 * marker values beforehand, because a refused message must leave the caller's old data as it was.
 */
#include "game/qorvale/frontend/frontend_payloads.h"

#include "containers/error.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// compressBound gives the worst-case size for the buffer; compress2 then writes the real size back
// into size, and the final resize cuts the vector down to exactly the stream.
std::vector<u8> Deflate(const std::string& text)
{
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<u8> out(size);
    EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6), Z_OK);
    out.resize(size);
    return out;
}

SQorEulaFixed EulaFixed(u64 length)
{
    SQorEulaFixed fixed{};
    fixed.textLength = length;
    return fixed;
}

// Lays the tail out as the decoder expects it: the raw entries back to back, then the JSON text,
// then one zero byte. Entry 1 gets lobby 101, port 5001 and the name "host1".
std::vector<u8> DirectoryTail(const std::vector<u64>& players, const std::string& json)
{
    std::vector<u8> tail(players.size() * sizeof(SQorDirectoryEntry));
    for (u64 i = 0; i < players.size(); ++i)
    {
        SQorDirectoryEntry entry{};
        entry.lobbyId = 100 + i;
        entry.port = static_cast<u16>(5000 + i);
        std::snprintf(entry.peerName, sizeof(entry.peerName), "host%llu", static_cast<unsigned long long>(i));
        entry.playerCount = players[i];
        std::memcpy(tail.data() + i * sizeof(entry), &entry, sizeof(entry));
    }
    tail.insert(tail.end(), json.begin(), json.end());
    tail.push_back(0);
    return tail;
}
} // namespace

TEST(EulaText, InflatesTheAnnouncedLength)
{
    const std::string text = "You agree to play nicely.";
    const std::vector<u8> tail = Deflate(text);
    std::string out = "old";
    ASSERT_EQ(DecompressEulaText(EulaFixed(text.size()), tail.data(), tail.size(), &out), kOk);
    EXPECT_EQ(out, text);
    // Length zero is a valid empty text even with a null pointer, and it must overwrite the text
    // left by the call before.
    ASSERT_EQ(DecompressEulaText(EulaFixed(0), nullptr, 0, &out), kOk);
    EXPECT_EQ(out, "");
}

TEST(EulaText, RefusesBadLengthsAndData)
{
    const std::string text(100, 'x');
    const std::vector<u8> tail = Deflate(text);
    struct SCase
    {
        u64 length;
        const char* why;
    };
    // A length of 2^64 - 1 once wrapped the buffer size to zero; above the cap nothing is allocated at all.
    const SCase cases[] = {{~0ull, "wraps"}, {kQorMaxEulaTextBytes + 1, "above cap"}, {99, "shorter"}, {101, "longer"}};
    for (const SCase& c : cases)
    {
        // A fresh marker for each case, so that one case's write can't hide behind another's.
        std::string out = "kept";
        ErrCode code = DecompressEulaText(EulaFixed(c.length), tail.data(), tail.size(), &out);
        EXPECT_NE(code, kOk) << c.why;
        EXPECT_EQ(out, "kept") << c.why;
        ReleaseError(&code);
    }
    // The low four bits of the first byte would have to be 8 for a zlib stream; here they are 1,
    // so inflating already stops at the header.
    const u8 garbage[] = {1, 2, 3, 4};
    std::string out = "kept";
    ErrCode code = DecompressEulaText(EulaFixed(4), garbage, sizeof(garbage), &out);
    EXPECT_NE(code, kOk);
    EXPECT_EQ(out, "kept");
    ReleaseError(&code);
}

TEST(LobbyDirectoryPayload, DecodesEntriesAndJson)
{
    const std::vector<u8> tail = DirectoryTail({3, 8}, "{\"lobbies\":{}}");
    SQorDirectoryFixed fixed{2, 7};
    SQorLobbyDirectory out;
    ASSERT_TRUE(DecodeLobbyDirectory(fixed, tail.data(), tail.size(), &out));
    ASSERT_EQ(out.entries.size(), 2u);
    EXPECT_EQ(out.serversPool, 7u);
    EXPECT_EQ(out.entries[1].lobbyId, 101u);
    EXPECT_EQ(out.entries[1].playerCount, 8u);
    EXPECT_STREQ(out.entries[0].peerName, "host0");
    EXPECT_EQ(out.json, "{\"lobbies\":{}}");
}

TEST(LobbyDirectoryPayload, RefusesTailsThatDoNotHoldTheEntries)
{
    const std::vector<u8> tail = DirectoryTail({3, 8}, "{}");
    SQorLobbyDirectory out;
    out.serversPool = 42;
    struct SCase
    {
        u64 count;
        u64 length;
        const char* why;
    };
    // The whole tail is 2 * 72 + 2 + 1 = 147 bytes. Three entries would need 216. A length of 144
    // leaves nothing for the zero. The huge count times 72 wraps round to 56, which would pass a
    // plain comparison with 147. A length of 146 ends on the closing brace instead of the zero.
    const SCase cases[] = {
        {3, tail.size(), "more entries than the tail holds"},
        {2, 2 * sizeof(SQorDirectoryEntry), "no room for the terminating zero (length - 72 n - 1 wrapped)"},
        {~0ull / 72 + 1, tail.size(), "entry bytes overflow"},
        {2, tail.size() - 1, "text not terminated"},
    };
    for (const SCase& c : cases)
    {
        EXPECT_FALSE(DecodeLobbyDirectory(SQorDirectoryFixed{c.count, 1}, tail.data(), c.length, &out)) << c.why;
        EXPECT_EQ(out.serversPool, 42u) << c.why;
        EXPECT_TRUE(out.entries.empty()) << c.why;
    }
    // Even an empty directory needs its terminating zero, so no bytes at all is refused.
    EXPECT_FALSE(DecodeLobbyDirectory(SQorDirectoryFixed{0, 1}, nullptr, 0, &out));
}

TEST(ServiceScript, GateAndName)
{
    const char text[] = "print(1)";
    struct SCase
    {
        const char* name;
        u64 gate;
        bool run;
    };
    // The highest gate that still runs is 1792, and 0 runs too. "loginx" shows that the whole name
    // is compared, not just its start.
    const SCase cases[] = {
        {"login", 1792, true}, {"login", 1793, false}, {"login", 0, true}, {"menu", 0, false}, {"loginx", 0, false},
    };
    for (const SCase& c : cases)
    {
        // The zeroed struct supplies the name's terminating zero, since the copy below takes only
        // strlen bytes.
        SQorScriptFixed fixed{};
        std::memcpy(fixed.name, c.name, std::strlen(c.name));
        fixed.gate = c.gate;
        fixed.runFlag = 1;
        fixed.parameter = 9;
        SQorServiceScript out;
        // sizeof counts the literal's zero, so 9 bytes go in and the decoded text has 8
        // characters.
        EXPECT_EQ(DecodeServiceScript(fixed, reinterpret_cast<const u8*>(text), sizeof(text), &out), c.run)
            << c.name << " " << c.gate;
        if (c.run)
        {
            EXPECT_EQ(out.text, "print(1)");
            EXPECT_TRUE(out.run);
            EXPECT_EQ(out.parameter, 9);
        }
    }
    // A full 64-character name without its zero is cut at 63 and read no further.
    SQorScriptFixed fixed{};
    std::memset(fixed.name, 'a', sizeof(fixed.name));
    SQorServiceScript out;
    EXPECT_FALSE(DecodeServiceScript(fixed, nullptr, 0, &out));
}

TEST(ProfileFigures, LargestCountKeepsTheEarlierOnTies)
{
    // With no count above zero there is no winner, hence -1 and not index 0.
    EXPECT_EQ(LargestCountIndex({0, 0, 0, 0, 0}), -1);
    EXPECT_EQ(LargestCountIndex({1, 5, 5, 2, 0}), 1);
    EXPECT_EQ(LargestCountIndex({0, 0, 0, 0, 3}), 4);
    EXPECT_EQ(LargestCountIndex({7, 7, 7, 7, 7}), 0);
}

TEST(ProfileFigures, RatioOfAZeroCountIsZero)
{
    // Plain floating-point division would give infinity here and NaN for 0 / 0.
    EXPECT_EQ(RatioOrZero(5.0, 0.0), 0.0);
    EXPECT_EQ(RatioOrZero(0.0, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(RatioOrZero(3.0, 4.0), 0.75);
}
