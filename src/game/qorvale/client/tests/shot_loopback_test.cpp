// Predicted shots over loopback: a guest client's local player predicts a shot, the hosting server fires its own
// tribs for it and acknowledges every cluster, and the guest's count of unanswered shots returns to 0; a bot's
// shot goes to the server itself with no client-only tribs. The server's tribs are cubes made by the rules tests'
// entity hook.
#include "broadcast/broadcast_callback.h"
#include "game/qorvale/client/bot_players.h"
#include "game/qorvale/client/client_hud.h"
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/client/tests/hud_recording_canvas.h"
#include "game/qorvale/server/tests/action_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace NZyrQorTest
{
namespace
{
constexpr const char* kWeapons = R"({
    "pea": {"clusters_per_shot": {"low": 3.0, "high": 3.0}, "tribs_per_cluster": {"low": 4.0, "high": 4.0},
            "velocity": {"low": 10.0, "high": 10.0}, "timeout": 2.0}})";
constexpr const char* kForm = R"({"fire": {"primary": "pea"}, "collectables": {"max_tribs": 50}})";

class CShotLoopbackTest : public CActionTest
{
protected:
    const char* Weapons() const override { return kWeapons; }
    void TearDown() override
    {
        client.reset();
        if (server != nullptr)
            TearDownBotPlayer(server, 2);
        CActionTest::TearDown();
    }
    u32 Pending(const SQorLocalPlayer* player) const
    {
        return static_cast<u32>(player->currentInput.buttons >> SQorPlayerInput::kPendingShotsShift) & 0xF;
    }

    // The guest of slot 1 with 12 tribs on its server record and in its client state, its form a cube of its own
    // under the server's id; returns its local player (the guest's peer and record in guest and record).
    SQorLocalPlayer* SeatGuest()
    {
        u64 guestId = 0;
        guest = AddPeer("guest", 1, &guestId);
        guest->Listen("SQorTribFireAck");
        record = Seat(1, 0, kForm, {0.0f, 0.0f, 0.0f}, guestId);
        record->tribs = 12;
        const u64 formId = record->entityId;
        user.slot = 1;
        SQorClientSetup setup;
        setup.broadcaster = guest->Broadcaster();
        setup.serverPeer = guest->serverPeer;
        setup.userDevices = {&device};
        setup.userEntries = {&user};
        client = std::make_unique<CQorClient>(setup);
        client->phase = CQorClient::kPhasePlaying;
        EXPECT_EQ(client->weaponsConfig.ParseText(kWeapons, std::strlen(kWeapons)), kOk);
        const char* pool = R"({"tribspool": {"tribs": [[0, "tribsmall"]]}})";
        EXPECT_EQ(client->commonConfig.ParseText(pool, std::strlen(pool)), kOk);
        EXPECT_EQ(clientForm.ParseText(kForm, std::strlen(kForm)), kOk);
        EXPECT_EQ(clientForm.BuildCache(), kOk);
        client->playerConfigs[1] = &clientForm;
        client->playerConfigMask |= 2;
        AddServerBodyEntity(client.get(), formId, m_cubes.Make(client->GetZone(), {0.0f, 0.0f, 0.0f}, true));
        client->playerIds[1] = client->activePlayerIds[1] = formId;
        SQorLocalPlayer* player = client->localPlayers[0];
        player->ownEntity = static_cast<i64>(formId);
        client->currentState.players[1].words[17] = 12;
        SetPlayerStateBit(&client->currentState.players[1], kStateCanFire, true);
        return player;
    }

    std::unique_ptr<CQorClient> client;
    CTimelineDevice device;
    CTestPeer* guest = nullptr;
    SQorPlayerRecord* record = nullptr;
    SQorUserEntry user;
    CJson clientForm;
};

TEST_F(CShotLoopbackTest, AGuestsPredictedShotIsFiredByTheServerAndEveryClusterAcknowledged)
{
    SQorLocalPlayer* player = SeatGuest();
    // Two shots in a row, the second before the first is answered.
    for (int shot = 0; shot < 2; ++shot)
    {
        player->flags |= SQorLocalPlayer::kShotPending;
        player->PredictPendingShot();
    }
    EXPECT_EQ(Pending(player), 2u);
    EXPECT_EQ(player->predictedTribs.size(), 6u);
    for (int i = 0; i < 20 && Pending(player) != 0; ++i)
        Pump();
    EXPECT_EQ(Pending(player), 0u);
    EXPECT_EQ(record->tribs, 0u) << "the first shot took the whole stock; the second found none and was answered all the same";
    EXPECT_EQ(OfKind("actor|npc|trib|projectile").size() + OfKind("actor|npc|trib").size(), 3u);
    EXPECT_EQ(player->predictedShots, 2u);
    // Every prediction was paired (three with the server's tribs, three refused) and none flies on.
    EXPECT_TRUE(player->predictedTribs.empty());
    u64 clientOnly = 0;
    client->GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) {
        clientOnly += (entity.flags & SQorEntity::kFlagClientOnly) != 0 ? 1 : 0;
    });
    EXPECT_EQ(clientOnly, 0u);
    client->playerConfigs[1] = nullptr;
}

TEST_F(CShotLoopbackTest, EachPredictedShotKicksTheGuestsHudReticleAndAShotWithoutTribsDoesNot)
{
    WriteJson(m_json, "hud_config.json", R"({"firereticle_len": 0.25})");
    SQorLocalPlayer* player = SeatGuest();
    CRecordingHudCanvas canvas;
    client->hudCanvas = &canvas;
    client->CreateHuds();
    ASSERT_NE(player->hud, nullptr);
    SQorHud& hud = player->hud->hud;
    EXPECT_EQ(hud.source.GetLocalSlot(), 1u);

    player->flags |= SQorLocalPlayer::kShotPending;
    player->PredictPendingShot();
    ASSERT_EQ(player->predictedShots, 1u);
    EXPECT_FLOAT_EQ(hud.fireReticleTimer, 0.25f);

    // Out of tribs: nothing is fired and the reticle stays still.
    hud.fireReticleTimer = 0.0f;
    client->currentState.players[1].words[17] = 0;
    player->flags |= SQorLocalPlayer::kShotPending;
    player->PredictPendingShot();
    EXPECT_EQ(player->predictedShots, 1u);
    EXPECT_FLOAT_EQ(hud.fireReticleTimer, 0.0f);
    client->playerConfigs[1] = nullptr;
}

TEST_F(CShotLoopbackTest, ABotsShotGoesToTheServerItselfWithoutClientTribs)
{
    SQorPlayerRecord* record = Seat(2, 1, kForm, {5.0f, 0.0f, 0.0f});
    record->tribs = 12;
    server->matchState = kMatchStatePlaying;
    InstallBotPlayerHooks();
    SQorLocalPlayer* bot = SetUpBotPlayer(server, 2);
    ASSERT_NE(bot, nullptr);
    bot->ownEntity = static_cast<i64>(record->entityId);
    server->PackPlayerStates();
    watcher->Listen("SQorTribFire");
    bot->flags |= SQorLocalPlayer::kShotPending;
    server->SyncBotPlayers();
    EXPECT_EQ(bot->flags & SQorLocalPlayer::kShotPending, 0u);
    EXPECT_EQ(Pending(bot), 1u);
    PumpFor(6);
    EXPECT_EQ(record->tribs, 0u);
    const std::vector<CTestPeer::SMessage> fire = Received("SQorTribFire");
    ASSERT_EQ(fire.size(), 1u);
    EXPECT_EQ(fire[0].bytes.size(), 8u + 3 * 32u);
}
} // namespace
} // namespace NZyrQorTest
