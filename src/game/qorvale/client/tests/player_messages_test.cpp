/*
 * Checks how a local player reacts to game messages and what it sends itself. The first group of
 * tests builds raw payload bytes, hands them straight to the message handler and then reads the
 * player's fields or the texts its host recorded. The fixture tests go through a broadcaster
 * instead: one sends the pre-round choice from a client peer to the server and must pump before
 * looking for it, the other posts local events before and after the player is destroyed.
 */
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/player_messages.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Searches the message table by hashed name, since the entries hold symbols and not text. An
// unknown name gives the table's count, one past the last valid index, and the callers here pass
// the result on without checking it.
u32 IndexOf(const char* message)
{
    for (u32 i = 0; i < kQorPlayerMessageCount; ++i)
        if (kQorPlayerMessages[i].message == CSymbol64(CSymbol64::HashString(message)))
            return i;
    return kQorPlayerMessageCount;
}

// A payload in a block of exactly its size, so that a read past it shows under the address checker.
struct SExactPayload
{
    explicit SExactPayload(u64 n) : bytes(new u8[n]()), size(n) {}
    std::unique_ptr<u8[]> bytes;
    u64 size;
};

// Passes the size that was really allocated, so a handler that reads further leaves the block. A
// temporary payload is fine here, because it lives until the delivering statement ends.
void Deliver(SQorLocalPlayer* player, const char* message, const SExactPayload& payload)
{
    DeliverPlayerMessage(player, IndexOf(message), ~0ull, ~0ull, payload.bytes.get(), payload.size);
}

// The host must stay declared before the player: the player is built with the host's address, and
// members are destroyed in reverse order, so the host outlives it.
struct SPlayer
{
    explicit SPlayer(u64 slot) : player(nullptr, &host, nullptr, slot, SQorPlayerLink{}) {}
    CFakePlayerHost host;
    SQorLocalPlayer player;
};

TEST(QorPlayerMessages, APerfectFeatShowsOnItsOwnPlayerOnlyWithTheKindsText)
{
    struct SCase
    {
        u8 byte;
        CSymbol64 text;
    };
    // The high half of the byte picks the text and the low half names the slot. 0x21 is kind 2,
    // perfect_toss, for slot 1, so the player in slot 0 must show nothing. Kind 5 has no text, yet
    // the host is still called once, with an empty symbol.
    const SCase cases[] = {
        {0x01, ZYR_SYM("perfect_ram")},  {0x11, ZYR_SYM("perfect_block")}, {0x21, ZYR_SYM("perfect_toss")},
        {0x31, ZYR_SYM("perfect_lob")},  {0x51, CSymbol64()},
    };
    for (const SCase& c : cases)
    {
        SPlayer zero(0);
        SPlayer one(1);
        SExactPayload payload(1);
        payload.bytes[0] = c.byte;
        Deliver(&zero.player, "SQorPerfectEvent", payload);
        Deliver(&one.player, "SQorPerfectEvent", payload);
        EXPECT_TRUE(zero.host.shown.empty());
        ASSERT_EQ(one.host.shown.size(), 1u);
        EXPECT_EQ(one.host.shown[0].first, c.text) << static_cast<int>(c.byte);
        EXPECT_EQ(one.host.shown[0].second, 0u) << "the default viewport without a user";
    }
}

TEST(QorPlayerMessages, PreRoundResetsTheRecordButKeepsTheShotTimers)
{
    SPlayer p(2);
    p.player.ownEntity = 5;
    p.player.followedEntity = 6;
    // 0x67 sets bits 0, 1, 2, 5 and 6, the ones the message has to clear. The panel bit and
    // alliance 4 are set beside them to prove that the reset is selective.
    p.player.flags = 0x67u | (3u << SQorLocalPlayer::kFollowedShift) | SQorLocalPlayer::kScoreInfoPanel |
                     (4u << SQorLocalPlayer::kAllianceShift);
    p.player.clientState[7] = 9;
    p.player.currentInput.moveForward = 1.0f;
    p.player.currentInput.jumpTime = 77;
    p.player.previousInput.buttons = 0xFF;
    p.player.jumpWindow = 1.0f;
    p.player.powerWindow = 1.0f;
    p.player.shotWindow = 0.5f;
    p.player.shotRateTimer = 0.25f;
    Deliver(&p.player, "SQorPreRound", SExactPayload(4));
    SQorPlayerInput reset;
    reset.Reset();
    // Comparing whole records byte by byte covers each input field, including ones added later,
    // without naming them here.
    EXPECT_EQ(std::memcmp(&p.player.currentInput, &reset, sizeof(reset)), 0);
    EXPECT_EQ(std::memcmp(&p.player.previousInput, &reset, sizeof(reset)), 0);
    EXPECT_EQ(p.player.GetFollowedSlot(), 8u);
    EXPECT_EQ(p.player.flags, SQorLocalPlayer::kScoreInfoPanel | (4u << SQorLocalPlayer::kAllianceShift) |
                                  (8u << SQorLocalPlayer::kFollowedShift))
        << "bits 0-2, 5 and 6 cleared; the alliance and panels stay";
    EXPECT_EQ(p.player.ownEntity, -1);
    EXPECT_EQ(p.player.followedEntity, -1);
    EXPECT_EQ(p.player.clientState[7], 0u);
    EXPECT_EQ(p.player.jumpWindow, 0.0f);
    EXPECT_EQ(p.player.shotWindow, 0.5f);
    EXPECT_EQ(p.player.shotRateTimer, 0.25f);
    // The next update sends the default record but for the sampled axes and the stamp.
    p.player.SendInputUpdate(1.0f / 60.0f);
    EXPECT_EQ(p.player.currentInput.forward[2], 1.0f);
    EXPECT_EQ(p.player.currentInput.buttons, 0u);
}

TEST(QorPlayerMessages, PrepareMatchTakesTheAllianceOfTheOwnSlotAndNoneWithoutOne)
{
    struct SCase
    {
        u64 slot;
        u32 alliance;
    };
    const SCase cases[] = {{0, 5}, {3, 2}, {7, 7}, {8, 6}, {15, 6}};
    for (const SCase& c : cases)
    {
        SPlayer p(c.slot);
        // Starting from 6 shows that the old alliance is replaced and not merged: 6 combined with
        // 5 bit by bit would give 7, but slot 0 must end with 5. Slots 8 and 15 have no entry in
        // the payload and must read 6 afterwards.
        p.player.flags |= 6u << SQorLocalPlayer::kAllianceShift;
        SExactPayload payload(472);
        for (u64 slot = 0; slot < 8; ++slot)
        {
            // Entries are 56 bytes apart from byte 24, so eight of them end exactly at 24 + 8 * 56
            // = 472. The alliance sits above the two lowest bits, which are set to catch a missing
            // shift: alliance 5 is stored as 5 * 4 + 3 = 23.
            const u64 word = (static_cast<u64>(slot == 0 ? 5 : slot == 3 ? 2 : 7) << 2) | 0x3;
            std::memcpy(payload.bytes.get() + 24 + 56 * slot, &word, 8);
        }
        Deliver(&p.player, "SQorPrepareMatch", payload);
        EXPECT_EQ((p.player.flags & SQorLocalPlayer::kAllianceMask) >> SQorLocalPlayer::kAllianceShift, c.alliance)
            << "slot " << c.slot;
    }
    SPlayer p(0);
    DeliverPlayerMessage(&p.player, IndexOf("SQorPrepareMatch"), ~0ull, ~0ull, SExactPayload(471).bytes.get(), 471);
    EXPECT_EQ(p.player.flags & SQorLocalPlayer::kAllianceMask, 0u) << "471 bytes are dropped";
}

TEST(QorPlayerMessages, StateStreamsAndCameraPausesFollowTheirSlotAndPhase)
{
    SPlayer p(3);
    // Four bytes of slot number come first, then 40 bytes of state. Payload byte 4 therefore lands
    // in clientState[0] and byte 43, the last one, in clientState[39].
    SExactPayload state(44);
    const u32 other = 2;
    std::memcpy(state.bytes.get(), &other, 4);
    state.bytes[4] = 0xAB;
    Deliver(&p.player, "SQorClientPlayerStateUpdate", state);
    EXPECT_EQ(p.player.clientState[0], 0u) << "another slot's state";
    const u32 own = 3;
    std::memcpy(state.bytes.get(), &own, 4);
    state.bytes[43] = 0xCD;
    Deliver(&p.player, "SQorClientPlayerStateUpdate", state);
    EXPECT_EQ(p.player.clientState[0], 0xABu);
    EXPECT_EQ(p.player.clientState[39], 0xCDu);

    SExactPayload view(12);
    view.bytes[11] = 0x42;
    Deliver(&p.player, "SQorPreRoundServer", view);
    EXPECT_EQ(p.player.chooserView[11], 0x42u);

    // The camera has to be active at the start, otherwise the check after the pause would hold
    // even if the message did nothing.
    ASSERT_NE(p.player.lookAtCamera->flags & SQorLookAtCamera::kActive, 0u);
    Deliver(&p.player, "SQorPause", SExactPayload(4));
    EXPECT_EQ(p.player.lookAtCamera->flags & SQorLookAtCamera::kActive, 0u);
    Deliver(&p.player, "SQorResume", SExactPayload(4));
    EXPECT_NE(p.player.lookAtCamera->flags & SQorLookAtCamera::kActive, 0u);
    Deliver(&p.player, "SQorPostMatch", SExactPayload(0));
    EXPECT_EQ(p.player.lookAtCamera->flags & SQorLookAtCamera::kActive, 0u);

    // A throw acknowledgement without an own entity changes nothing.
    p.player.currentInput.buttons = 3ull << 16;
    SExactPayload ack(5);
    ack.bytes[4] = 0x13;
    Deliver(&p.player, "SQorThrowAck", ack);
    EXPECT_EQ(p.player.currentInput.buttons, 3ull << 16);
}

// Records the pre-round messages that reach the server's broadcaster.
struct SPreRoundArrivals
{
    // Copies what it needs so the test can look at it after pumping. The tail is taken by length
    // and not as a C string, which keeps its terminating zero visible to the test.
    static void On(void* owner, const SBroadcastEnvelope& envelope)
    {
        auto* self = static_cast<SPreRoundArrivals*>(owner);
        self->slotBytes.push_back(*static_cast<const u8*>(envelope.fixed));
        self->texts.emplace_back(reinterpret_cast<const char*>(envelope.tail), envelope.tailLength);
        self->keys.push_back(envelope.key);
    }
    std::vector<u8> slotBytes;
    std::vector<std::string> texts;
    std::vector<u64> keys;
};

class CQorPreRoundTest : public CServerTest
{
};

TEST_F(CQorPreRoundTest, ThePreRoundChoiceCarriesClassSlotReadyAndTheLoadoutUnder2048Bytes)
{
    MakeServer(true);
    u64 id = 0;
    CTestPeer* peer = AddPeer("client", 0, &id);
    SPreRoundArrivals seen;
    broadcaster->AddListener(ZYR_SYM("SQorPreRoundClient").Value(), 1,
                             MakeBroadcastCallback<1>(&seen, &SPreRoundArrivals::On), 1);
    CFakePlayerHost host;
    SQorLocalPlayer player(nullptr, &host, nullptr, 0, SQorPlayerLink{peer->Broadcaster(), peer->serverPeer});
    EXPECT_EQ(player.classIndex, 2u);
    // Index 1 selects the second loadout. Only that element is sent, as the root of the text,
    // which is why "form" is later read without a path in front of it.
    player.loadoutIndex = 1;
    CJson source;
    const std::string text = R"({"loadout": [{"form": "first"}, {"form": "second"}]})";
    ASSERT_EQ(source.ParseText(text.c_str(), text.size()), kOk);
    player.SendPreRoundClient(source, true);
    PumpFor(5);
    ASSERT_EQ(seen.slotBytes.size(), 1u);
    EXPECT_EQ(seen.slotBytes[0], 0xA0u) << "class 2, slot 0, ready";
    EXPECT_EQ(seen.keys[0], ZYR_SYM("preround_client").Value());
    ASSERT_FALSE(seen.texts[0].empty());
    EXPECT_EQ(seen.texts[0].back(), '\0') << "sent with its terminating zero";
    CJson back;
    ASSERT_EQ(back.ParseText(seen.texts[0].c_str(), seen.texts[0].size() - 1), kOk);
    EXPECT_STREQ(back.GetString("form", ""), "second");

    // A loadout whose text reaches 2,048 bytes is not sent.
    const std::string big = R"({"loadout": [{"form": ")" + std::string(2100, 'x') + R"("}]})";
    CJson large;
    ASSERT_EQ(large.ParseText(big.c_str(), big.size()), kOk);
    player.loadoutIndex = 0;
    player.SendPreRoundClient(large, false);
    // Pumps as long as for the first message, so an unchanged count means that nothing was sent
    // and not that it is still on its way.
    PumpFor(5);
    EXPECT_EQ(seen.slotBytes.size(), 1u);
}

TEST_F(CQorPreRoundTest, APlayersListenersGoWithIt)
{
    MakeServer(true);
    CFakePlayerHost host;
    // Held by pointer so that the player can be destroyed while the host and broadcaster live on.
    // It sits in slot 1, the slot that the low half of 0x21 addresses.
    auto player = std::make_unique<SQorLocalPlayer>(server, &host, nullptr, 1, SQorPlayerLink{broadcaster, 0});
    u8 perfect = 0x21;
    broadcaster->PostLocalEvent(ZYR_SYM("SQorPerfectEvent").Value(), "SQorPerfectEvent", &perfect, 1);
    EXPECT_EQ(host.shown.size(), 1u) << "registered on the broadcaster";
    player.reset();
    // If the destructor left its listener registered, this post would call into a destroyed
    // player. The host survives and its count must not move.
    broadcaster->PostLocalEvent(ZYR_SYM("SQorPerfectEvent").Value(), "SQorPerfectEvent", &perfect, 1);
    EXPECT_EQ(host.shown.size(), 1u);
}
} // namespace
} // namespace NZyrQorTest
