// match_guest's command line: good lines give their values; every bad argument is refused with its name in the
// error and the output left as it was.
#include "game/qorvale/client/tools/match_guest_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZyrQorGuest
{
namespace
{
bool Parse(std::vector<const char*> words, SMatchGuestArgs* out, std::string* error)
{
    // The parser expects the program's name in front, as main receives it. The list is taken by
    // value, so the insertion does not touch the caller's.
    words.insert(words.begin(), "match_guest");
    return ParseMatchGuestArgs(static_cast<int>(words.size()), words.data(), out, error);
}

TEST(MatchGuestArgsTest, AGoodLineGivesItsValues)
{
    SMatchGuestArgs args;
    std::string error;
    // Three of these values are the largest accepted: 255 in the address, port 65535 and slot 7.
    // The table of bad arguments below holds their neighbours 256, 65536 and 8.
    ASSERT_TRUE(Parse({"10.1.200.255", "65535", "7", "2"}, &args, &error)) << error;
    EXPECT_EQ(args.host[0], 10);
    EXPECT_EQ(args.host[1], 1);
    EXPECT_EQ(args.host[2], 200);
    EXPECT_EQ(args.host[3], 255);
    EXPECT_EQ(args.port, 65535);
    EXPECT_EQ(args.slot, 7u);
    EXPECT_EQ(args.rounds, 2u);
    // The same structure is used again with rounds still at 2, so reading 1 afterwards proves that
    // the default is written and not merely left in place.
    ASSERT_TRUE(Parse({"127.0.0.1", "1", "0"}, &args, &error)) << error;
    EXPECT_EQ(args.port, 1);
    EXPECT_EQ(args.rounds, 1u) << "one round when none is given";
}

TEST(MatchGuestArgsTest, EachBadArgumentIsRefusedByNameAndNothingIsKept)
{
    struct SCase
    {
        std::vector<const char*> words;
        const char* named;
    };
    // Each row has one wrong argument and good ones around it, so the name in the error can come
    // from that argument alone. The rows cover range ends, trailing characters, a leading space,
    // empty text and a number too large for an integer.
    const SCase cases[] = {
        {{"127.0.0.1", "40000"}, "usage"},
        {{"127.0.0.1", "40000", "1", "1", "x"}, "usage"},
        {{"127.0.0.256", "40000", "1"}, "host"},
        {{"127.0.0", "40000", "1"}, "host"},
        {{"127.0.0.1.", "40000", "1"}, "host"},
        {{"127.0.0.0001", "40000", "1"}, "host"},
        {{"localhost", "40000", "1"}, "host"},
        {{"", "40000", "1"}, "host"},
        {{"127.0.0.1", "0", "1"}, "port"},
        {{"127.0.0.1", "65536", "1"}, "port"},
        {{"127.0.0.1", "-5", "1"}, "port"},
        {{"127.0.0.1", "40000x", "1"}, "port"},
        {{"127.0.0.1", "99999999999999999999", "1"}, "port"},
        {{"127.0.0.1", "40000", "8"}, "slot"},
        {{"127.0.0.1", "40000", "15"}, "slot"},
        {{"127.0.0.1", "40000", ""}, "slot"},
        {{"127.0.0.1", "40000", "1", "0"}, "rounds"},
        {{"127.0.0.1", "40000", "1", "17"}, "rounds"},
        {{"127.0.0.1", "40000", "1", " 2"}, "rounds"},
    };
    for (const SCase& c : cases)
    {
        // These are values a default structure or a row's good arguments would not produce
        // together, so a parser that stored fields before finding the bad one would be caught.
        SMatchGuestArgs args;
        args.port = 123;
        args.slot = 5;
        args.rounds = 9;
        std::string error;
        EXPECT_FALSE(Parse(c.words, &args, &error)) << c.named;
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_EQ(args.port, 123);
        EXPECT_EQ(args.slot, 5u);
        EXPECT_EQ(args.rounds, 9u);
    }
}
} // namespace
} // namespace NZyrQorGuest
