// Joining and leaving: quitting clients, the lobby's entrant events, the disconnection record and the penalties'
// award changes.
#include "game/qorvale/server/tests/server_test_support.h"
#include "network/uri_container.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Two human peers in slots 0 (alliance 0) and 1 (alliance 1) and a bot in slot 2 (alliance 1).
class CLobbyEntrantsTest : public CServerTest
{
protected:
    void SetUp() override
    {
        // The order matters: the server must exist before players are added, and AddPeer fills idA
        // and idB, which AddPlayer then takes.
        CServerTest::SetUp();
        MakeServer();
        a = AddPeer("a", 0, &idA);
        b = AddPeer("b", 1, &idB);
        server->AddPlayer(0, 0, idA, false);
        server->AddPlayer(1, 1, idB, false);
        // The bot has no peer behind it, so it is added with an all-ones id in place of one from
        // AddPeer.
        server->AddPlayer(2, 1, ~0ull, true);
        server->match.lobbySlots[2].words[0] = 3;
    }
    // Registers the online service so that profile work goes ahead.
    void KnowLoginService()
    {
        // The address only has to parse: the tests here need the name "login" to be registered and
        // wait for no answer. A failing ASSERT leaves just this helper, not the calling test.
        CURIContainer uri;
        ASSERT_EQ(uri.Parse("tcp://127.0.0.1:1"), kOk);
        server->tcpBroadcaster->AddNamedPeer(ZYR_SYM("login").Value(), 1, uri);
    }
    CQorStatCounter* Profile(u32 slot, const char* name)
    {
        // The name arrives as a run-time string, so it is hashed here. Callers use the result
        // without a null check, so the name must be one that the profile set holds.
        return server->slotProfiles[slot].Find(CSymbol64(CSymbol64::HashString(name)));
    }

    CTestPeer* a = nullptr;
    CTestPeer* b = nullptr;
    u64 idA = 0;
    u64 idB = 0;
};
} // namespace

TEST_F(CLobbyEntrantsTest, AClientsQuitSendsItBackToTheLobbyAndTheHostsEndsTheGame)
{
    // A state other than idle, so that the check after the client's quit can tell "left alone"
    // from "ended".
    server->matchState = kMatchStatePreRound;
    // The message has no payload: the sender's id alone says who quits. The same message 6 from
    // kPeerIdSelf below takes the host's path.
    DeliverServerMessage(server, 6, idB, nullptr, 0);
    PumpFor(5);
    EXPECT_EQ(b->Of("SQorKickedToLobby").size(), 1u);
    EXPECT_EQ(a->Of("SQorKickedToLobby").size(), 0u);
    EXPECT_EQ(broadcaster->GetPeerGroups(idB) & kQorPeerGroupMatch, 0u);
    EXPECT_EQ(server->GetPlayer(1), nullptr) << "no form was loaded: the record goes";
    EXPECT_TRUE(server->disconnectedThisRound);
    EXPECT_EQ(server->matchState, kMatchStatePreRound);
    // The removal is a death of cause 0 with no killer.
    const auto deaths = a->Of("SQorPlayerDeath");
    ASSERT_EQ(deaths.size(), 1u);
    EXPECT_EQ(ReadAt<u16>(deaths[0].bytes, 0), 0x0018);

    DeliverServerMessage(server, 6, kPeerIdSelf, nullptr, 0);
    PumpFor(5);
    EXPECT_EQ(server->matchState, kMatchStateIdle);
    EXPECT_EQ(a->Of("SQorServerEndGame").size(), 1u);
    EXPECT_EQ(server->GetPlayer(0), nullptr);
}

TEST_F(CLobbyEntrantsTest, ThePlayerOfAnAllianceLeftWithoutConnectedPlayersTakesItsScoresAlong)
{
    KnowLoginService();
    for (u32 slot = 0; slot < 3; ++slot)
    {
        // Non-zero values, so that a wrongly cleared stat or score would show in the checks below.
        server->slotStats[slot].Find(ZYR_SYM("ModeScore"))->SetInt(5);
        server->slotStats[slot].Find(ZYR_SYM("PlayScore"))->SetInt(6);
    }
    server->match.allianceScores[0] = 9;
    server->match.allianceScores[1] = 9;
    // Alliance 1 keeps the bot: nothing is cleared.
    server->ProcessDisconnect(1);
    EXPECT_EQ(server->match.allianceScores[1], 9u);
    EXPECT_EQ(server->GetStatInt(2, ZYR_SYM("PlayScore")), 6);
    // Alliance 0 has no one left.
    server->ProcessDisconnect(0);
    EXPECT_EQ(server->match.allianceScores[0], 0u);
    PumpFor(5);
    const auto notes = b->Of("SQorPlayerDisconnect");
    ASSERT_EQ(notes.size(), 2u) << "an open online lobby tells the match";
    // Notes stand in the order of the two calls, so notes[1] is for slot 0 in alliance 0, packed
    // as 0, and notes[0] for slot 1 in alliance 1, packed as 1 + 16 = 17.
    EXPECT_EQ(ReadAt<u32>(notes[1].bytes, 0), 0u);
    EXPECT_EQ(ReadAt<u32>(notes[0].bytes, 0), 1u | (1u << 4));
}

TEST_F(CLobbyEntrantsTest, LobbyEventsComeOnlyFromTheHostAndNameSlotsZeroToSeven)
{
    // Slot 2 is entered twice, at places 0 and 3, to show that the move rewrites each entry that
    // names it and doesn't stop at the first.
    server->rankingOrder[0] = 2;
    server->rankingOrder[3] = 2;
    server->slotStats[2].Find(ZYR_SYM("Kills"))->SetInt(4);
    struct SCase
    {
        const char* what;
        u64 sender;
        u64 from;
        u64 to;
    };
    const u64 peerA = idA;
    // Each case breaks one rule and keeps the rest valid. 8 is the first slot out of range; ~0ull
    // >> 1 is 2^63 - 1, which is still positive when read as signed, so a test for negative values
    // alone would let it through.
    const SCase refused[] = {
        {"a peer", peerA, 2, 5}, {"old slot 8", kPeerIdSelf, 8, 5}, {"new slot huge", kPeerIdSelf, 2, ~0ull >> 1}};
    for (const SCase& c : refused)
    {
        const u64 slots[2] = {c.from, c.to};
        DeliverServerMessage(server, 0, c.sender, slots, sizeof(slots));
        EXPECT_NE(server->GetPlayer(2), nullptr) << c.what;
    }
    // The payload is two 64-bit numbers, the old slot and then the new one. Player, stats and
    // ranking entries must all follow from 2 to 5, and the old slot must read 0 afterwards.
    const u64 slots[2] = {2, 5};
    DeliverServerMessage(server, 0, kPeerIdSelf, slots, sizeof(slots));
    ASSERT_EQ(server->GetPlayer(2), nullptr);
    ASSERT_NE(server->GetPlayer(5), nullptr);
    EXPECT_EQ(server->GetPlayer(5)->Slot(), 5u);
    EXPECT_EQ(server->GetStatInt(5, ZYR_SYM("Kills")), 4);
    EXPECT_EQ(server->GetStatInt(2, ZYR_SYM("Kills")), 0);
    EXPECT_EQ(server->rankingOrder[0], 5);
    EXPECT_EQ(server->rankingOrder[3], 5);

    // An accepted entrant forgets its profile, only from the host and only for slots 0-7.
    server->slotIds[1] = SNSOnlineId{4, 77};
    // Two refusals come first, slot 9 from the host and slot 1 from a peer. The id must survive
    // both, so that the last message, with sender and slot both right, is what clears it.
    const u64 bad = 9;
    DeliverServerMessage(server, 1, kPeerIdSelf, &bad, sizeof(bad));
    const u64 one = 1;
    DeliverServerMessage(server, 1, peerA, &one, sizeof(one));
    EXPECT_TRUE(server->slotIds[1].IsValid());
    DeliverServerMessage(server, 1, kPeerIdSelf, &one, sizeof(one));
    EXPECT_FALSE(server->slotIds[1].IsValid());
}

TEST_F(CLobbyEntrantsTest, ThePendingPenaltyCountStaysWithinFourBits)
{
    // Dropping at zero must leave zero. In the other direction, 20 additions stop at 15, the
    // largest value four bits can hold; a sixteenth without the limit would wrap to 0.
    server->DropPendingPenalty();
    EXPECT_EQ(server->pendingPenalties, 0u);
    for (int i = 0; i < 20; ++i)
        server->AddPendingPenalty();
    EXPECT_EQ(server->pendingPenalties, 15u);
}

TEST_F(CLobbyEntrantsTest, AwardChangesNeverTakeACounterBelowZero)
{
    CQorStatSet& stats = server->slotProfiles[0];
    Profile(0, "PlayerXP")->SetInt(300);
    Profile(0, "Gold")->SetInt(50);
    Profile(0, "PenaltyLevel")->SetFloat(2.0f);
    server->AddPendingPenalty();
    // Traced by argument: PenaltyLevel 2 - 10 stops at 0, PlayerXP 300 - 1000 stops at 0,
    // PrestigeXP gains 2.5 and reads 3, Gold 50 - 20.4 = 29.6 reads 30. The call also uses up the
    // pending penalty added just before.
    server->ModifyAwards(0, &stats, -10.0f, -1000.0f, 2.5f, -20.4f);
    EXPECT_EQ(Profile(0, "PlayerXP")->GetInt(), 0);
    EXPECT_EQ(Profile(0, "PrestigeXP")->GetInt(), 3) << "halves round up";
    EXPECT_EQ(Profile(0, "Gold")->GetInt(), 30);
    EXPECT_FLOAT_EQ(Profile(0, "PenaltyLevel")->GetFloat(), 0.0f);
    EXPECT_EQ(server->pendingPenalties, 0u);
    // A slot outside 0-7 changes nothing.
    server->ModifyAwards(8, &stats, 5.0f, 100.0f, 0.0f, 0.0f);
    EXPECT_EQ(Profile(0, "PlayerXP")->GetInt(), 0);
    EXPECT_EQ(server->MinutesSinceDisconnect(8), SQorEntity::kInfinity);
}

TEST_F(CLobbyEntrantsTest, ADisconnectionOverwritesTheOlderTimeAndRaisesThePenalty)
{
    // Times are in seconds and results in minutes: 600 s is 10 minutes and 1200 s is 20, so the
    // expected 20 shows that the older entry counts. The tolerance of 0.1 minute allows 6 seconds
    // of running time.
    const i64 now = static_cast<i64>(std::time(nullptr));
    Profile(0, "DisconnectTime1")->SetInt(now - 600);
    Profile(0, "DisconnectTime2")->SetInt(now - 1200);
    EXPECT_NEAR(server->MinutesSinceDisconnect(0), 20.0f, 0.1f) << "from the older time";
    // Without the service nothing is recorded.
    server->RecordDisconnection(0, 1.5f);
    EXPECT_EQ(Profile(0, "DisconnectTime2")->GetInt(), now - 1200);
    KnowLoginService();
    server->RecordDisconnection(0, 1.5f);
    EXPECT_EQ(Profile(0, "DisconnectTime1")->GetInt(), now - 600);
    // Not an exact match, because the clock may have moved on since now was read.
    EXPECT_GE(Profile(0, "DisconnectTime2")->GetInt(), now);
    EXPECT_FLOAT_EQ(Profile(0, "PenaltyLevel")->GetFloat(), 1.5f);
    // Bots and slots outside 0-7 record nothing.
    server->RecordDisconnection(2, 1.0f);
    server->RecordDisconnection(12, 1.0f);
    // The service is registered by this point, so the bot's level stays at 0 because of the slot
    // and not for want of a service.
    EXPECT_FLOAT_EQ(Profile(2, "PenaltyLevel")->GetFloat(), 0.0f);
}
