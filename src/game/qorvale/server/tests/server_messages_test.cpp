// The message table as peers on loopback reach it: minimum sizes, the empty adapter, and the player input
// handler's merging, blocking and sender checks.
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Plays a connected client against the server and checks what its messages do to the player record
// of the slot they name. The fixture gives slot 1 to the peer, and each test then builds an input
// record, sends it and pumps the network before reading handler counts, the record's inputs and
// flags, or captured log lines. Time matters: moving the server's clockMicros on by 33333 opens a
// new tick, and inputs delivered without that step fall into the same tick and are merged.
constexpr u32 kClientReady = 5;
constexpr u32 kInput = 7;

// An input record written field by field: axes, the word at 64, the two vectors and the flags.
SQorInputRecord MakeInput(f32 x, f32 y, u64 flags, u64 word = 0)
{
    SQorInputRecord input;
    input.Write<f32>(0, x);
    input.Write<f32>(4, y);
    input.Write<u64>(64, word);
    // Three components for each vector: offsets 72, 76 and 80, then 84, 88 and 92, so the second
    // vector ends where the flags begin at 96.
    for (u32 i = 0; i < 3; ++i)
    {
        input.Write<f32>(72 + 4 * i, 0.25f * static_cast<f32>(i));
        input.Write<f32>(84 + 4 * i, -0.5f);
    }
    input.Write<u64>(96, flags);
    return input;
}

class CServerMessagesTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        MakeServer();
        peer = AddPeer("client", 1, &peerId);
        // The player is bound to the id AddPeer filled in, so inputs from this peer for slot 1
        // pass the sender check.
        record = server->AddPlayer(1, 0, peerId, false);
    }
    // The default length of 153 is one slot byte plus the 152 bytes of the record; a smaller
    // length cuts the message short.
    void Deliver(const SQorInputRecord& input, u8 slot = 1, u64 length = 153)
    {
        peer->SendInput(slot, input, length);
        PumpFor(4);
    }

    CTestPeer* peer = nullptr;
    u64 peerId = ~0ull;
    SQorPlayerRecord* record = nullptr;
};
} // namespace

TEST_F(CServerMessagesTest, InputNeedsItsWholeRecordAndAnEmptyReadyAlwaysArrives)
{
    // One byte short of 153: the message is dropped before the handler is counted, and the axis
    // keeps its 0.
    Deliver(MakeInput(0.5f, 0.0f, 0), 1, 152);
    EXPECT_EQ(GetServerHandlerCalls(kInput), 0u);
    EXPECT_EQ(record->latestInput.Axis(0), 0.0f);
    Deliver(MakeInput(0.5f, 0.0f, 0), 1, 153);
    EXPECT_EQ(GetServerHandlerCalls(kInput), 1u);
    EXPECT_EQ(record->latestInput.Axis(0), 0.5f);

    peer->SendClientReady();
    PumpFor(4);
    EXPECT_EQ(GetServerHandlerCalls(kClientReady), 1u);
    // The ready message has no minimum size, so a payload of three bytes is accepted just as an
    // empty one is.
    const u8 bytes[3] = {1, 2, 3};
    peer->SendClientReady(bytes, sizeof(bytes));
    PumpFor(4);
    EXPECT_EQ(GetServerHandlerCalls(kClientReady), 2u);
}

TEST_F(CServerMessagesTest, PreRoundAnswerNeedsOneByte)
{
    peer->SendPreRoundClient(1);
    PumpFor(4);
    EXPECT_EQ(GetServerHandlerCalls(9), 1u);
    // The same message sent by hand with no payload; the count stays at 1 because the size check
    // stops it.
    peer->Broadcaster()->Send(ZYR_SYM("SQorPreRoundClient").Value(), 0, nullptr, 0, nullptr, 0, peer->serverPeer, ~0ull,
                              1.0f, ~0ull);
    PumpFor(4);
    EXPECT_EQ(GetServerHandlerCalls(9), 1u);
}

TEST_F(CServerMessagesTest, SecondInputOfATickReplacesTheFirstKeepingItsFlags)
{
    // These flags make 0x118. The next input adds 0x200 without the clock moving, so the merged
    // word is 0x318 while the axis is simply replaced, 0.1 by 0.2.
    Deliver(MakeInput(0.1f, 0.0f, 0x100 | 0x10 | 0x8));
    EXPECT_EQ(record->flags & (SQorPlayerRecord::kChargeReleased | SQorPlayerRecord::kShootReleased), 0u)
        << "both controls held";
    Deliver(MakeInput(0.2f, 0.0f, 0x200));
    EXPECT_EQ(record->latestInput.Axis(0), 0.2f);
    EXPECT_EQ(record->latestInput.Flags(), 0x318u) << "the first input's flags stay";
    EXPECT_EQ(std::memcmp(record->currentInput.bytes, record->latestInput.bytes, 152), 0);
    EXPECT_EQ(record->flags & SQorPlayerRecord::kChargeReleased, 0u) << "the merged word still holds the control";

    // A new tick: the first input takes the slot again; a jump request in it makes the tick's later inputs go.
    server->clockMicros += 33333;
    Deliver(MakeInput(0.3f, 0.0f, SQorInputRecord::kFlagJumpRequest));
    // The merged input of the last tick has moved to previousInput. The new word no longer holds
    // the controls that 0x318 held, which is what sets the release flag.
    EXPECT_EQ(record->previousInput.Axis(0), 0.2f);
    EXPECT_NE(record->flags & SQorPlayerRecord::kChargeReleased, 0u) << "the release is latched";
    // Still the tick of the jump request, so this input is dropped whole: neither its axis 0.4 nor
    // its flag 0x2 shows up below.
    Deliver(MakeInput(0.4f, 0.0f, 0x2));
    EXPECT_EQ(record->latestInput.Axis(0), 0.3f);
    EXPECT_EQ(record->latestInput.Flags(), SQorInputRecord::kFlagJumpRequest);
}

TEST_F(CServerMessagesTest, PlayerThatCannotActKeepsItsCurrentInputButLosesItsActions)
{
    struct SCase
    {
        const char* what;
        u64 flags;
        f32 timer;
    };
    for (const SCase& c : {SCase{"out of play", SQorPlayerRecord::kOutOfPlay, 0.0f},
                           SCase{"grabbing", SQorPlayerRecord::kGrabbing, 0.0f}, SCase{"blocking timer", 0, 0.25f}})
    {
        // Keeps the low six bits and clears the rest before adding the case's flag, so that one
        // case does not leak into the next.
        record->flags = (record->flags & 0x3F) | c.flags;
        record->blockTimers[1] = c.timer;
        server->clockMicros += 33333;
        const u64 sent = 0xFFFFull;
        Deliver(MakeInput(0.7f, -0.7f, sent));
        EXPECT_EQ(record->latestInput.Axis(0), 0.0f) << c.what;
        EXPECT_EQ(record->latestInput.Axis(1), 0.0f) << c.what;
        // Bits 1 and 3 to 12 are taken away: 0xFFFF becomes 0xE005. Only latestInput is stripped;
        // currentInput below keeps the axes and the whole word.
        EXPECT_EQ(record->latestInput.Flags(), sent & ~0x1FFAull) << c.what;
        EXPECT_EQ(record->currentInput.Axis(0), 0.7f) << c.what;
        EXPECT_EQ(record->currentInput.Flags(), sent) << c.what;
    }
}

TEST_F(CServerMessagesTest, InputForASlotTheSenderDoesNotHoldIsRefusedOnce)
{
    // Slot 2 belongs to another peer id and slot 3 to a bot, whose id is all ones; slot 6 stays
    // empty.
    SQorPlayerRecord* other = server->AddPlayer(2, 1, 999, false);
    SQorPlayerRecord* bot = server->AddPlayer(3, 1, ~0ull, true);
    for (int i = 0; i < 2; ++i)
    {
        // Each round is a new tick, so the second round's inputs cannot be lost to merging.
        server->clockMicros += 33333;
        Deliver(MakeInput(0.9f, 0.0f, 0x2), 2);
        Deliver(MakeInput(0.9f, 0.0f, 0x2), 3);
        Deliver(MakeInput(0.9f, 0.0f, 0x2), 6);
    }
    EXPECT_EQ(other->latestInput.Axis(0), 0.0f);
    EXPECT_EQ(bot->latestInput.Axis(0), 0.0f);
    EXPECT_EQ(CLogCapture::Count(kLogWarning, "does not hold the slot"), 1u) << "one report per peer and kind";

    // This process speaks for its bots.
    u8 payload[153];
    // Same layout as on the wire: the slot byte first, then the 152 bytes of the record.
    payload[0] = 3;
    const SQorInputRecord input = MakeInput(0.6f, 0.0f, 0);
    std::memcpy(payload + 1, input.bytes, 152);
    // Posted inside the process instead of sent by a peer, and handled at once without pumping.
    // This is the route by which a bot's slot accepts input.
    broadcaster->PostLocalEventBySymbol(ZYR_SYM("SQorPlayerInputUpdate").Value(), payload, sizeof(payload));
    EXPECT_EQ(bot->latestInput.Axis(0), 0.6f);
}

// A client sends from its first match frame, which may come before the server made its player: inputs for an
// empty or out-of-range slot are dropped without a record and change no player.
TEST_F(CServerMessagesTest, InputForASlotWithoutAPlayerIsDroppedQuietly)
{
    // Slots 0, 5 and 7 are in range but empty; 8 and 255 lie past the last slot.
    for (const u8 slot : {u8{0}, u8{5}, u8{7}, u8{8}, u8{255}})
    {
        server->clockMicros += 33333;
        Deliver(MakeInput(0.9f, 0.0f, 0x2), slot);
    }
    // The handler does run for all five, so the slot is checked inside it and not by the size
    // check.
    EXPECT_EQ(GetServerHandlerCalls(kInput), 5u);
    EXPECT_EQ(record->latestInput.Axis(0), 0.0f);
    EXPECT_EQ(CLogCapture::Count(kLogWarning, "refused"), 0u);
    EXPECT_EQ(CLogCapture::Count(kLogError, "refused"), 0u);

    // Once the player exists its inputs arrive.
    SQorPlayerRecord* made = server->AddPlayer(5, 0, peerId, false);
    server->clockMicros += 33333;
    Deliver(MakeInput(0.4f, 0.0f, 0), 5);
    EXPECT_EQ(made->latestInput.Axis(0), 0.4f);
}

TEST_F(CServerMessagesTest, InputWithAxesOrVectorsThatAreNotFiniteIsDropped)
{
    // A good input first, so that a dropped one can be told from one that wrote zeros.
    Deliver(MakeInput(0.5f, 0.0f, 0));
    SQorInputRecord bad = MakeInput(std::numeric_limits<f32>::quiet_NaN(), 0.0f, 0x2);
    server->clockMicros += 33333;
    Deliver(bad);
    SQorInputRecord worse = MakeInput(0.1f, 0.0f, 0x2);
    // Offset 88 is the middle component of the second vector; the axes of this record are finite,
    // so only the vector check can reject it.
    worse.Write<f32>(88, std::numeric_limits<f32>::infinity());
    Deliver(worse);
    EXPECT_EQ(record->latestInput.Axis(0), 0.5f);
    EXPECT_EQ(record->latestInput.Flags(), 0u);
}
