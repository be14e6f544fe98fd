/*
 * Drives a client from creation to destruction by posting server messages and checking which
 * handlers, workers and queued records run. A message below its minimum size never reaches its
 * handler. Depending on the phase, accepted work runs at once, is ignored or waits in the deferred
 * queue, which tests drain with PerformNextDeferredEvent until it returns false. Creation tests
 * replace the worker with one that fills the global g_created, so they clear it first. A hosted
 * client shares its server's queue, and those tests free the client before they clear the hosted
 * server.
 */
#include "broadcast/broadcast_wire.h"
#include "game/qorvale/client/bot_players.h"
#include "game/qorvale/client/client_frame_hooks.h"
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/sound_player.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/environment/qor_sound_symbol.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "game/qorvale/trophy_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// What the creation worker saw, in call order.
struct SSeenCreation
{
    u64 id;
    std::vector<u8> tail;
};
// Global because the worker is a plain function with no place for a test's own data.
std::vector<SSeenCreation> g_created;

void RecordCreation(CQorClient*, const u8* fixed, const u8* tail, u64 tailSize)
{
    u64 id;
    // The id is copied out by bytes, since a message buffer promises no alignment. The tail is
    // copied too, so it can be checked after the message is gone.
    std::memcpy(&id, fixed, 8);
    g_created.push_back({id, std::vector<u8>(tail, tail + tailSize)});
}

// A creation message: the entity id in the first 8 bytes of the 65-byte fixed part, then the tail.
std::vector<u8> CreationPayload(u64 id, u64 tailSize)
{
    std::vector<u8> payload(65 + tailSize);
    std::memcpy(payload.data(), &id, 8);
    // Each byte depends on its position and on the id, so a shifted or mixed-up tail does not
    // match. For id 12 the tail starts 12, 19, 26.
    for (u64 i = 0; i < tailSize; ++i)
        payload[65 + i] = static_cast<u8>(i * 7 + id);
    return payload;
}

TEST_F(CQorClientTest, TheTableHolds74MessagesEachListenedToWithItsMinimum)
{
    struct SSpot
    {
        u32 index;
        const char* name;
        bool reliable;
        u64 minimum;
    };
    // Pins single entries by index, so a message inserted or moved ahead of them fails here.
    const SSpot spots[] = {
        {0, "SQorRegisterString", true, 0},         {1, "SQorPrepareMatch", true, 472},
        {22, "SQorRoundState", true, 16450},        {24, "SQorGameStatsUpdate", false, 0},
        {27, "SQorCreateEntity", true, 65},         {57, "SQorExplosion", true, 128},
        {64, "SQorUpdateSim", false, 164},          {70, "SQorGameStateUpdate", false, 4},
        {73, "SNSPlayerRewardsFromServer", true, 1},
    };
    for (const SSpot& spot : spots)
    {
        EXPECT_EQ(kQorClientMessages[spot.index].message, CSymbol64(CSymbol64::HashString(spot.name))) << spot.name;
        EXPECT_EQ(kQorClientMessages[spot.index].reliable, spot.reliable) << spot.name;
        EXPECT_EQ(kQorClientMessages[spot.index].minimum, spot.minimum) << spot.name;
    }
    // If a message stood in the table twice, the lookup could return only one of the two indices
    // and the other would fail.
    for (u32 i = 0; i < kQorClientMessageCount; ++i)
        EXPECT_EQ(FindClientMessage(kQorClientMessages[i].message), static_cast<i32>(i)) << "each message once";

    MakeClient();
    // Large enough for the biggest minimum checked above, 16450 bytes.
    std::vector<u8> payload(17000, 0);
    for (u32 i = 0; i < kQorClientMessageCount; ++i)
    {
        const SQorClientMessage& entry = kQorClientMessages[i];
        const std::string name = CSymbol64::ToString(entry.message);
        // A minimum of 0 has no shorter payload, and subtracting 1 would wrap to a huge size.
        if (entry.minimum > 0)
            broadcaster->PostLocalEvent(entry.message.Value(), name.c_str(), payload.data(), entry.minimum - 1);
        // The zero also shows that none of the messages posted earlier in the loop reached this
        // handler.
        EXPECT_EQ(GetClientHandlerCalls(i), 0u) << i << " one byte short is dropped";
        broadcaster->PostLocalEvent(entry.message.Value(), name.c_str(), payload.data(), entry.minimum);
        EXPECT_EQ(GetClientHandlerCalls(i), 1u) << i << " the minimum arrives";
    }
}

TEST_F(CQorClientTest, PrepareMatchNeedsItsWhole472Bytes)
{
    MakeClient();
    std::vector<u8> payload(472, 0);
    // One byte short of the whole, so the message must be dropped.
    Post("SQorPrepareMatch", payload.data(), 471);
    EXPECT_EQ(Calls("SQorPrepareMatch"), 0u);
    Post("SQorPrepareMatch", payload.data(), 472);
    EXPECT_EQ(Calls("SQorPrepareMatch"), 1u);
}

TEST_F(CQorClientTest, CreationsWaitInTheQueueUntilTheShowIsOverAndRunInArrivalOrder)
{
    MakeClient();
    g_created.clear();
    SetClientWorker(EQorClientWorker::CreateEntity, &RecordCreation);
    client->phase = CQorClient::kPhaseShow;
    const std::vector<u8> first = CreationPayload(11, 0);
    // The tail is sized so that fixed part and tail make 2,000 bytes together.
    const std::vector<u8> big = CreationPayload(12, 2000 - 65);
    Post("SQorCreateEntity", first.data(), first.size());
    Post("SQorCreateEntity", big.data(), big.size());
    EXPECT_TRUE(g_created.empty()) << "phase 4 queues";
    EXPECT_TRUE(client->HasDeferredEvents());
    // Each call runs one record and returns false once the queue is empty.
    while (client->PerformNextDeferredEvent())
    {
    }
    ASSERT_EQ(g_created.size(), 2u);
    EXPECT_EQ(g_created[0].id, 11u);
    EXPECT_TRUE(g_created[0].tail.empty()) << "a 65-byte message has an empty tail";
    EXPECT_EQ(g_created[1].id, 12u);
    // The comparison skips the 65 fixed bytes, which the worker receives separately.
    EXPECT_EQ(g_created[1].tail, std::vector<u8>(big.begin() + 65, big.end())) << "the 2,000-byte record intact";
    EXPECT_FALSE(client->HasDeferredEvents());

    client->phase = CQorClient::kPhasePlaying;
    const std::vector<u8> now = CreationPayload(13, 3);
    Post("SQorCreateEntity", now.data(), now.size());
    // The count rises without a drain, so the creation did not pass through the queue.
    ASSERT_EQ(g_created.size(), 3u) << "phase 5 runs at once";
    EXPECT_EQ(g_created[2].tail.size(), 3u);
    EXPECT_FALSE(client->HasDeferredEvents());
}

TEST_F(CQorClientTest, QueuedCreationsHaveTheirEntityNodesMadeBeforeTheDrainTakesThem)
{
    MakeClient();
    // Stands in for the real creation and does only what matters here: it takes a node of the
    // table for the id.
    SetClientWorker(EQorClientWorker::CreateEntity, [](CQorClient* c, const u8* fixed, const u8*, u64) {
        u64 id = 0;
        std::memcpy(&id, fixed, sizeof(id));
        ASSERT_NE(c->GetRootEntityTable().FindOrAdd(id), nullptr);
    });
    client->phase = CQorClient::kPhaseShow;
    CQorEntityTable& table = client->GetRootEntityTable();
    // The table may already hold entities of the client, so the later check is relative to this
    // count.
    const u32 used = table.UsedCount();
    for (u64 id = 1; id <= 300; ++id)
    {
        const std::vector<u8> payload = CreationPayload(id, 0);
        Post("SQorCreateEntity", payload.data(), payload.size());
    }
    EXPECT_EQ(client->queuedCreations, 300u);
    // Each queued creation needs a free node ready before the drain starts, 300 in all.
    EXPECT_GE(table.FreeCount(), 300u);
    // Read after the queueing and before the drain, so pages added in advance are allowed and
    // those added by the drain are not.
    const u64 pages = table.PageCount();
    while (client->PerformNextDeferredEvent())
    {
    }
    EXPECT_EQ(table.UsedCount(), used + 300u);
    EXPECT_EQ(table.PageCount(), pages) << "no creation of the drain added a page";
    EXPECT_EQ(client->queuedCreations, 0u);

    // A queue emptied without running its records (a cleared queue) leaves no count behind.
    const std::vector<u8> late = CreationPayload(400, 0);
    Post("SQorCreateEntity", late.data(), late.size());
    // Empties the queue behind the client's back, so the record for id 400 never runs and cannot
    // lower the count.
    client->GetDeferredEventQueue()->bytes.Clear();
    client->GetDeferredEventQueue()->readOffset = 0;
    Post("SQorCreateEntity", late.data(), late.size());
    // The second message finds an empty queue and starts the count again, giving 1 instead of 2.
    EXPECT_EQ(client->queuedCreations, 1u);
}

TEST_F(CQorClientTest, RoundSetUpMessagesQueueOrAreIgnoredWhileIdle)
{
    MakeClient();
    const std::vector<u8> payload(128, 0);
    // The client is still idle, so these three must leave no trace. Two of them come again or are
    // counted at the end.
    Post("SQorPreRound", payload.data(), 4);
    Post("SQorPlayersPrepared", nullptr, 0);
    Post("SQorPreTransition", nullptr, 0);
    EXPECT_FALSE(client->HasDeferredEvents()) << "ignored in phase 0";
    Post("SQorSetPlatformData", payload.data(), 100);
    Post("SQorPrepareRound", payload.data(), 64);
    // The phase moves before any record is drained, which is why the messages that follow are
    // queued and no longer ignored.
    EXPECT_EQ(client->phase, CQorClient::kPhaseRoundPrepared) << "the preparation answers at once";
    Post("SQorPreShow", nullptr, 0);
    Post("SQorPreRound", payload.data(), 4);
    Post("SQorSetPlatformData", payload.data(), 100);
    while (client->PerformNextDeferredEvent())
    {
    }
    EXPECT_EQ(GetClientWorkerCalls(EQorClientWorker::PrepareRound), 1u);
    EXPECT_EQ(GetClientWorkerCalls(EQorClientWorker::PreShow), 1u);
    // This message was posted twice, but the one sent while idle does not count.
    EXPECT_EQ(GetClientWorkerCalls(EQorClientWorker::PreRound), 1u);
    EXPECT_EQ(GetClientWorkerCalls(EQorClientWorker::PlatformCloth), 1u) << "not in phase 0";
    // Posted only while idle, so its worker never runs.
    EXPECT_EQ(GetClientWorkerCalls(EQorClientWorker::PreTransition), 0u);
}

TEST_F(CQorClientTest, RegisteredStringsEndAtTheirZeroOrThePayloadAndKeep127Characters)
{
    MakeClient();
    struct SCase
    {
        std::string bytes; // what follows the payload's end is never read
        u64 length;
        // The text whose hash becomes the symbol. It is the whole registered text, even where the
        // stored name is cut.
        std::string hashed;
        std::string stored;
    };
    const std::string longText(200, 'q');
    // "crateXYZ" with length 5 registers as crate, and "ab" ends at its zero though two more bytes
    // follow. The text of 200 characters is hashed in full but stored as its first 127.
    const SCase cases[] = {
        {std::string("ball\0", 5), 5, "ball", "ball"},
        {"crateXYZ", 5, "crate", "crate"},
        {std::string("ab\0cd", 5), 5, "ab", "ab"},
        {longText, 200, longText, longText.substr(0, 127)},
    };
    for (const SCase& c : cases)
    {
        // The payload lives in a block of exactly its length, so a read past it shows under the address checker.
        std::unique_ptr<u8[]> payload(new u8[c.length]);
        std::memcpy(payload.get(), c.bytes.data(), c.length);
        Post("SQorRegisterString", payload.get(), c.length);
        EXPECT_EQ(std::string(client->GetSymbolName(CSymbol64(CSymbol64::HashString(c.hashed.c_str())))), c.stored)
            << c.hashed;
    }
}

TEST_F(CQorClientTest, AwardsUpdateSetsTheTimerAndPauseChangesNothing)
{
    MakeClient();
    const f32 seconds = 2.5f;
    // A float needs four bytes, so a payload of three leaves the timer at 0.
    Post("SQorAwardsServerUpdate", &seconds, 3);
    EXPECT_EQ(client->awardsTimer, 0.0f);
    Post("SQorAwardsServerUpdate", &seconds, 4);
    EXPECT_EQ(client->awardsTimer, 2.5f);
    const u32 word = 7;
    // Pause and resume reach the client as valid messages, and the checks below show that phase,
    // timer and queue are untouched.
    Post("SQorPause", &word, 4);
    Post("SQorResume", &word, 4);
    EXPECT_EQ(client->phase, CQorClient::kPhaseIdle);
    EXPECT_EQ(client->awardsTimer, 2.5f);
    EXPECT_FALSE(client->HasDeferredEvents());
}

TEST_F(CQorClientTest, LocalPlayersFollowTheDevicesUnlessAnOfflineMatchHasNoSecondary)
{
    struct SCase
    {
        bool offline;
        std::vector<std::string> options;
        u64 players;
    };
    // Four devices give four players. Only the offline match with no_secondary drops to one;
    // online the same option has no effect.
    const SCase cases[] = {
        {true, {"no_secondary"}, 1},
        {true, {}, 4},
        {false, {"no_secondary"}, 4},
        {true, {"no_chooser", "no_secondary"}, 1},
    };
    for (const SCase& c : cases)
    {
        MakeClient(4, c.offline, c.options);
        ASSERT_EQ(client->localPlayers.size(), c.players);
        for (u64 i = 0; i < c.players; ++i)
        {
            EXPECT_EQ(client->localPlayers[i]->GetSlot(), i);
            EXPECT_TRUE(client->localPlayers[i]->IsClient());
            // A player that follows a device has no bot device.
            EXPECT_EQ(client->localPlayers[i]->botDevice, nullptr);
            EXPECT_EQ(client->GetPlayerController(i), client->localPlayers[i]);
        }
        EXPECT_NE(client->flags & kQorEnvClient, 0u);
        // The hosting flag is set exactly when the match is offline.
        EXPECT_EQ((client->flags & kQorEnvHosting) != 0, c.offline);
        // Frees this client before the next case makes another in its place.
        client.reset();
    }
}

TEST_F(CQorClientTest, SettingsComeFromTheClientConfigurationOnlyWhenThePostMatchTagsLoad)
{
    MakeClient();
    EXPECT_EQ(client->stutterStrength[3], 2.0f);
    EXPECT_EQ(client->stutterDelay[1], 0.25f);
    EXPECT_EQ(client->stutterTime[2], 3.0f);
    EXPECT_EQ(client->quantizationSpring, 0.125f);
    // The entities read the same values through the environment's client clock.
    ASSERT_EQ(client->clientClock, static_cast<IQorClientClock*>(client.get()));
    f32 curve[4];
    client->clientClock->GetCurve(IQorClientClock::ECurve::Delay, curve);
    EXPECT_EQ(curve[1], 0.25f);
    EXPECT_EQ(client->clientClock->GetQuantizationSpring(), 0.125f);
    EXPECT_EQ(client->clientClock->GetLocalPlayerCount(), 1u);
    // The starting flags 0x1F00 are bits 8 to 12, and 0x1000 is the highest of them.
    EXPECT_TRUE(client->clientClock->IsRoundPrepared()) << "0x1000 of the initial flags";
    EXPECT_FALSE(client->clientClock->HasBodyUpdates());
    EXPECT_EQ(client->clientFlags, 0x1F00u);
    // All bits set stands for no round yet, and the game type below uses the same form.
    EXPECT_EQ(client->roundTimestamp, ~0u);
    CSymbol64 type;
    EXPECT_EQ(*client->GetGameType(&type), CSymbol64(~0ull));
    // The settings are read while a client is made, so the file is removed only once this one is
    // gone and a second one has to load them.
    client.reset();

    std::filesystem::remove(m_json + "/postmatchtags_config.json");
    MakeClient();
    // Values that come after the tags in the loading order keep their zeros.
    EXPECT_EQ(client->quantizationSpring, 0.0f) << "the settings stop at the failed load";
    EXPECT_EQ(client->stutterStrength[0], 0.0f);
}

TEST_F(CQorClientTest, DestroyingAnEndedClientSoundsTheAwardsEndThenTheClientEndAndLeavesNoListener)
{
    MakeClient(2);
    client->phase = CQorClient::kPhaseEnded;
    client.reset();
    // The order matters: the sound of the phase being left comes first, the client's own end last.
    EXPECT_EQ(sounds.posted, (std::vector<u32>{MakeSoundSymbol("awards_end"), MakeSoundSymbol("client_end")}));
    // Starts the counts again so that only messages posted after the destruction can show.
    ResetClientHandlerCalls();
    const f32 seconds = 9.0f;
    Post("SQorAwardsServerUpdate", &seconds, 4);
    Post("SQorRegisterString", "x", 2);
    EXPECT_EQ(Calls("SQorAwardsServerUpdate") + Calls("SQorRegisterString"), 0u);
    // The players' own listeners went with them (a call into a freed player would show under the address checker).
    const u8 perfect = 0x21;
    Post("SQorPerfectEvent", &perfect, 1);
    const u32 word = 0;
    Post("SQorPreRound", &word, 4);
    Post("SQorPause", &word, 4);

    // Without this the list would still hold the two sounds of the first client.
    sounds.posted.clear();
    MakeClient();
    client.reset();
    // This client never left the idle phase, so the chooser's end sounds in place of the awards'.
    EXPECT_EQ(sounds.posted, (std::vector<u32>{MakeSoundSymbol("chooser_end"), MakeSoundSymbol("client_end")}));
}
TEST_F(CQorClientTest, RegisteringTheServerMessagesAgainAddsNoSecondListener)
{
    MakeClient();
    // The client registered its messages when it was made, so this is the second registration.
    client->RegisterServerMessages();
    ResetClientHandlerCalls();
    const f32 seconds = 9.0f;
    Post("SQorAwardsServerUpdate", &seconds, 4);
    // A doubled listener would make this 2.
    EXPECT_EQ(Calls("SQorAwardsServerUpdate"), 1u) << "a message reaches its handler once";
}

TEST_F(CQorClientTest, EachSlotHoldsAMatchRecordAndTwoProfileRecords)
{
    MakeClient();
    // A set has its counters in a linked list, so the count comes from walking it to the null end.
    auto count = [](const CQorStatSet& set) {
        u32 n = 0;
        for (const CQorStatCounter* c = set.First(); c != nullptr; c = c->next)
            ++n;
        return n;
    };
    for (u32 slot = 0; slot < 8; ++slot)
    {
        EXPECT_EQ(count(client->matchStats[slot]), 57u);
        EXPECT_STREQ(client->matchStats[slot].First()->name, "TeamRank");
        EXPECT_EQ(count(client->profileStats[slot]), 81u);
        EXPECT_EQ(count(client->profileStatsBefore[slot]), 81u);
        EXPECT_STREQ(client->profileStats[slot].First()->name, "PenaltyLevel");
    }
    for (const CQorStatSet* set : {&client->matchStats[3], &client->profileStats[3]})
    {
        const CQorStatCounter* average = set->Find(ZYR_SYM("SurvivalStreak_avg"));
        ASSERT_NE(average, nullptr);
        // The suffix belongs to the lookup key only; the counter's name is stored without it.
        EXPECT_STREQ(average->name, "SurvivalStreak");
        EXPECT_EQ(average->count, 0u);
        // A key with no counter behind it returns null and adds nothing.
        EXPECT_EQ(set->Find(ZYR_SYM("Kills_rep")), nullptr);
    }
}
TEST_F(CQorClientTest, AClientOfAMatchThisProgramHostsIsTheServersChild)
{
    MakeHostedClient();
    EXPECT_EQ(client->parent, static_cast<SQorEnvironment*>(server));
    // The pointers are compared, so this is the same queue and not an equal one.
    EXPECT_EQ(client->GetDeferredEventQueue(), server->GetDeferredEventQueue()) << "one queue for both";
    // Queued creations wait in the shared queue and run when it drains.
    g_created.clear();
    SetClientWorker(EQorClientWorker::CreateEntity, &RecordCreation);
    const std::vector<u8> creation = CreationPayload(21, 0);
    Post("SQorCreateEntity", creation.data(), creation.size());
    // The message came in through the client, but draining the server's queue is what runs it.
    while (server->PerformNextDeferredEvent())
    {
    }
    ASSERT_EQ(g_created.size(), 1u);
    EXPECT_EQ(g_created[0].id, 21u);
    client->Process(1.0f / 60.0f);
    // No server message has arrived before this frame, which would not count as lag here.
    EXPECT_FALSE(client->IsLagging()) << "a hosted client hears itself";
    // The client goes first because its parent pointer leads to the server.
    client.reset();
    SetHostedServer(nullptr);
}

TEST_F(CQorClientTest, RemovingAnEntityTakesItsChildrenExceptThoseBeingMadeOrReleased)
{
    ResetClientFrameHooks();
    MakeClient();
    // Entities with the server's ids.
    const auto make = [this](u64 id)
    {
        // The id counter is set for one creation and then put back, so the client's own numbering
        // goes on undisturbed.
        const u64 seed = client->nextEntityId;
        client->nextEntityId = id;
        SQorEntity* entity = client->CreateEntity(~0ull, nullptr);
        client->nextEntityId = seed;
        return entity;
    };
    SQorEntity* parent = make(100);
    ASSERT_NE(parent, nullptr);
    struct SChild
    {
        u64 id;
        u64 flags;
        bool stays;
    };
    // The two flagged children must survive their parent, while 101 and 104 go with it.
    const SChild children[] = {{101, 0, false},
                               {102, SQorEntity::kFlagBeingReleased, true},
                               {103, SQorEntity::kFlagBeingCreated, true},
                               {104, 0, false}};
    for (const SChild& c : children)
    {
        make(c.id)->flags |= c.flags;
        parent->children.Add(c.id);
    }
    // A child id with no entity behind it must be passed over without stopping the removal.
    parent->children.Add(999); // already gone
    EXPECT_TRUE(client->RemoveEntity(100));
    EXPECT_EQ(client->FindEntity(100), nullptr);
    for (const SChild& c : children)
        EXPECT_EQ(client->FindEntity(c.id) != nullptr, c.stays) << c.id;
    // Three entities were removed but the effect played once, for the parent alone.
    EXPECT_EQ(GetClientFrameHookCalls(EQorClientFrameHook::PlayDestroyEffect), 1u);

    // An entity of the client's own (id bit 63) goes alone and without its effect.
    SQorEntity* own = client->CreateEntity(~0ull, nullptr);
    // Ids that the client hands out itself carry bit 63; those from the server, such as 100, do
    // not.
    ASSERT_NE(own->id & (1ull << 63), 0u);
    own->children.Add(101);
    // The first 101 went with the parent above, so it is made again to see whether it survives
    // this removal.
    make(101);
    EXPECT_TRUE(client->RemoveEntity(own->id));
    EXPECT_NE(client->FindEntity(101), nullptr);
    EXPECT_EQ(GetClientFrameHookCalls(EQorClientFrameHook::PlayDestroyEffect), 1u);
    // An id that no entity has returns false.
    EXPECT_FALSE(client->RemoveEntity(12345));
}

TEST_F(CQorClientTest, AHostedClientLeavesTheServersEntitiesToTheServer)
{
    ResetClientFrameHooks();
    MakeHostedClient();
    server->nextEntityId = 200;
    // Names the base class so that its version runs and not an override in the server.
    ASSERT_NE(server->SQorEnvironment::CreateEntity(~0ull, nullptr), nullptr);
    client->nextEntityId = 201;
    SQorEntity* clientOnly = client->CreateEntity(~0ull, nullptr);
    // Marks the entity as one the server does not have, so its removal falls to the client.
    clientOnly->flags |= SQorEntity::kFlagClientOnly;
    EXPECT_TRUE(client->RemoveEntity(200));
    // The removal asked of the client has taken the entity out of the server's own table.
    EXPECT_EQ(server->FindEntity(200), nullptr);
    EXPECT_EQ(GetClientFrameHookCalls(EQorClientFrameHook::PlayDestroyEffect), 0u) << "the server removed it";
    EXPECT_TRUE(client->RemoveEntity(201));
    // For its own entity the hosted client does the removal itself, effect included.
    EXPECT_EQ(GetClientFrameHookCalls(EQorClientFrameHook::PlayDestroyEffect), 1u);
    client.reset();
    SetHostedServer(nullptr);
}

// A trophies service that records its unlocks.
class CUnlockLog : public CQorTrophyService
{
public:
    void Initialize() override {}
    void Shutdown() override {}
    // Keeps the user index with the platform id, so a test can see which user got the trophy.
    void UnlockTrophy(u32 userIndex, const char* platformId) override { unlocks.emplace_back(userIndex, platformId); }
    std::vector<std::pair<u32, std::string>> unlocks;
};
// Kept outside the test so that the clock lambda needs no capture.
u64 g_trophyClockMs = 0;

TEST_F(CQorClientTest, ScriptRequestsReachTheLocalPlayerOfTheSlotAndItsUser)
{
    WriteJson(m_json, "trophy_test.json", R"({"first_blood": {"stm": "FB_01"}, "marathon": {"stm": "MAR_01",
                                               "required": 10.0}})");
    CUnlockLog service;
    // Each reading of the clock is 5 s after the last, past the spacing of unlocks.
    CQorTrophyTable trophies(&service, [] { return g_trophyClockMs += 5000; });
    trophies.Load((m_json + "/trophy_test.json").c_str());
    // Slot 3 and input index 1 differ on purpose: requests name the slot, while unlocks must
    // arrive with the index.
    SQorUserEntry user;
    user.slot = 3;
    user.inputIndex = 1;
    SQorClientSetup setup;
    setup.broadcaster = broadcaster;
    CTimelineDevice devices[2];
    // Two devices but one user entry, so the first local player takes slot 3 and the second one
    // has no user.
    setup.userDevices = {&devices[0], &devices[1]};
    setup.userEntries = {&user};
    client = std::make_unique<CQorClient>(setup);

    SQorLocalPlayer* first = client->RumblePlayerDirect(3, 0.5f, 0.2f);
    ASSERT_EQ(first, client->localPlayers[0]);
    EXPECT_EQ(client->RumblePlayerDirect(3, 0.3f, 0.4f), first);
    EXPECT_EQ(first->directRumble[0], 0.5f) << "levels only rise";
    // The first call set 0.5 and 0.2, the second asked for 0.3 and 0.4. Each motor keeps its
    // higher level, giving 0.5 and 0.4.
    EXPECT_EQ(first->directRumble[1], 0.4f);
    // No local player holds slot 6, so there is nobody to rumble.
    EXPECT_EQ(client->RumblePlayerDirect(6, 1.0f, 1.0f), nullptr);

    EXPECT_EQ(client->UnlockTrophy(3, CSymbol64(CSymbol64::HashString("first_blood"))), 0) << "no trophies yet";
    GetQorGameState().trophies = &trophies;
    const CSymbol64 marathon(CSymbol64::HashString("marathon"));
    EXPECT_EQ(client->UnlockTrophy(3, CSymbol64(CSymbol64::HashString("first_blood"))), 1);
    EXPECT_EQ(client->UnlockTrophy(1, marathon), 0) << "slot 1's player has no user";
    // The marathon needs 10, so 9.5 unlocks nothing and 10.0, the exact bound, does.
    EXPECT_EQ(client->SetTrophyProgress(3, marathon, 9.5f), 0);
    EXPECT_EQ(client->SetTrophyProgress(3, marathon, 10.0f), 1);
    // The table is a local of this test, so the global state must let go of it before the body
    // ends.
    GetQorGameState().trophies = nullptr;
    // Both unlocks carry user index 1, the input index, and not slot 3. The refused requests left
    // no entry.
    const std::vector<std::pair<u32, std::string>> expected = {{1, "FB_01"}, {1, "MAR_01"}};
    EXPECT_EQ(service.unlocks, expected);
}

TEST_F(CQorClientTest, ABotSlotOfAServerInThisProgramGetsItsRecordOnceAClientExists)
{
    MakeHostedClient();
    // A joined entrant with its bot value set is what makes ConfigureMatch give slot 6 a bot
    // player.
    lobby.entrants[6].joined = true;
    lobby.entrants[6].ints["bot"] = 1;
    server->ConfigureMatch();
    SQorLocalPlayer* bot = GetBotPlayer(server, 6);
    ASSERT_NE(bot, nullptr);
    // The reverse of a local player on a device: not a client's player, and driven by a bot
    // device.
    EXPECT_FALSE(bot->IsClient());
    EXPECT_NE(bot->botDevice, nullptr);
    client.reset();
    // The same pointer comes back after the client is gone.
    EXPECT_EQ(GetBotPlayer(server, 6), bot) << "the record belongs to the server, which frees it";
    SetHostedServer(nullptr);
}

TEST_F(CQorClientTest, ThePostRoundFadesTheUiOutAndTheEndReadiesTheFaderAndCompletesAWaitingMatchScript)
{
    CScriptHostScope scripts;
    CSquirrelScript* fader =
        scripts.Load("ui_fader", "fadeouts <- 2.0; phases <- {fadeout = 3, ready = 1}; status <- 0; viewportmask <- 5;"
                                 "donotwait <- true; longfadein <- true;");
    CSquirrelScript* match = scripts.Load("so_script", "completed_ <- false;");
    ASSERT_TRUE(fader != nullptr && match != nullptr);
    MakeClient();
    client->serverPeer = kPeerIdSelf;
    client->postRoundFadeTime = 1.5f;
    client->phase = CQorClient::kPhasePlaying;
    client->Process(1.0f / 60.0f);
    // A frame in play must leave the fader's status alone.
    EXPECT_EQ(fader->GetInteger("status", -1, true), 0) << "no fade in play";
    // Phase 6 follows playing, which is 5, and is where the fade is due.
    client->phase = 6;
    client->Process(1.0f / 60.0f);
    EXPECT_EQ(fader->GetInteger("status", -1, true), 3);
    EXPECT_EQ(fader->GetInteger("viewportmask", -1, true), 0);
    // The fallback is true, so a missing variable would fail here instead of passing as false.
    EXPECT_FALSE(fader->GetBool("donotwait", true, true));

    // A suspended script stands for a match script that waits for the client to finish.
    match->SetState(CSquirrelScript::kStateSuspended);
    // Destroying the client is what readies the fader and sets completed_ in the waiting script.
    client.reset();
    EXPECT_EQ(fader->GetInteger("status", -1, true), 1) << "ready again";
    EXPECT_TRUE(match->GetBool("completed_", false, true));
}
} // namespace
} // namespace NZyrQorTest
