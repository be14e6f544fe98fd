// The smart tags' view of a client's match: bodies and heads projected through the local player's look-at camera,
// what makes an entity untaggable, the slots' entries of the view, and the tags the client's own HUD keeps.
#include "game/qorvale/client/client_hud.h"
#include "game/qorvale/client/client_tag_world.h"
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/client/tests/hud_recording_canvas.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "physics/ph_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Slots 0 (the local player) and 1 are unit cubes at x = 0 and x = 3; the eye is 10 units behind them looking
// along +z with the default 60-degree field of view.
class CClientTagWorldTest : public CQorClientTest
{
protected:
    void SetUp() override
    {
        CQorClientTest::SetUp();
        WriteJson(m_json, "hud_config.json", R"({"smarttags": {"fadetime": 0.25, "small_transit": 0.1}})");
        MakeClient();
        u8 info[CQorClient::kMatchInfoBytes] = {};
        std::strcpy(reinterpret_cast<char*>(info + CQorClient::kMatchEntryOffset + CQorClient::kMatchEntryBytes +
                                            CQorClient::kMatchEntryNameOffset),
                    "Bob");
        client->hudCanvas = &canvas;
        Post("SQorPrepareMatch", info, sizeof(info));
        ASSERT_NE(client->localPlayers[0]->hud, nullptr);
        for (u64 slot : {0, 1})
        {
            SQorEntity* entity = AddServerBodyEntity(
                client.get(), 100 + slot,
                m_cubes.Make(client->GetZone(), {3.0f * static_cast<f32>(slot), 0.0f, 0.0f}, true));
            entity->playerSlot = slot;
            client->playerIds[slot] = client->activePlayerIds[slot] = entity->id;
            client->roundSlotWords[slot] = 1;
            client->slotTeams[slot] = static_cast<i32>(slot);
        }
        client->GetZone()->gravity = {0.0f, -10.0f, 0.0f};
        player = client->localPlayers[0];
        player->lookAtCamera->eye[0] = player->lookAtCamera->eye[1] = 0.0f;
        player->lookAtCamera->eye[2] = -10.0f;
        world = std::make_unique<CQorClientTagWorld>(*client, *player);
    }
    void TearDown() override
    {
        world.reset();
        CQorClientTest::TearDown();
    }
    CPhBody* Body(u64 id) { return PhGetBody(client->FindEntity(id)->GetRootBodyHandle()); }

    CCubeMaker m_cubes;
    CRecordingHudCanvas canvas;
    SQorLocalPlayer* player = nullptr;
    std::unique_ptr<CQorClientTagWorld> world;
};

TEST_F(CClientTagWorldTest, BodyAndHeadProjectThroughTheLookAtCamera)
{
    SQorTagView view;
    u64 ids[8];
    ASSERT_TRUE(world->FillView(view, ids, 1280.0f, 720.0f));
    SQorTagProbe probe;
    ASSERT_TRUE(world->Probe(101, &probe));
    // The cube's centre c lies c.z + 10 in front of the eye: c.x / (depth tan 30deg x 16/9) of the half width to
    // the left (screen right is -x); the head is the cube's top face, 0.5 above the centre.
    const CVector3 c = Body(101)->centre;
    const f32 depth = c.z + 10.0f;
    const f32 t = std::tan(0.5235988f);
    EXPECT_NEAR(probe.bodyCentre[0], c.x, 1e-6f);
    EXPECT_GT(c.x, 2.0f);
    EXPECT_TRUE(probe.bodyProjected);
    EXPECT_NEAR(probe.body[0], 640.0f - c.x / (depth * t * 1280.0f / 720.0f) * 640.0f, 0.05f);
    EXPECT_NEAR(probe.body[1], 360.0f - c.y / (depth * t) * 360.0f, 0.05f);
    ASSERT_TRUE(probe.headProjected);
    EXPECT_NEAR(probe.head[0], probe.body[0], 0.05f);
    EXPECT_NEAR(probe.head[1], 360.0f - (c.y + 0.5f) / (depth * t) * 360.0f, 0.05f);
    // Gravity along +x puts the head on the body's -x face instead.
    client->GetZone()->gravity = {10.0f, 0.0f, 0.0f};
    ASSERT_TRUE(world->Probe(101, &probe));
    EXPECT_NEAR(probe.head[1], probe.body[1], 0.05f);
    EXPECT_GT(probe.head[0], probe.body[0]);
}

TEST_F(CClientTagWorldTest, ABodyBehindTheEyeIsProbedButNotProjected)
{
    SQorTagView view;
    u64 ids[8];
    ASSERT_TRUE(world->FillView(view, ids, 1280.0f, 720.0f));
    Body(101)->Teleport({0.0f, 0.0f, -20.0f}, false, true, false);
    SQorTagProbe probe;
    ASSERT_TRUE(world->Probe(101, &probe)) << "the aware marker still needs its centre";
    EXPECT_FALSE(probe.headProjected);
    EXPECT_FALSE(probe.bodyProjected);
    EXPECT_LT(probe.bodyCentre[2], -10.0f);
    EXPECT_FALSE(world->Probe(999, &probe)) << "no entity";
}

TEST_F(CClientTagWorldTest, VisibilityComesFromTheLocalPlayersRecords)
{
    SQorTagView view;
    u64 ids[8];
    ASSERT_TRUE(world->FillView(view, ids, 1280.0f, 720.0f));
    SQorTagProbe probe;
    ASSERT_TRUE(world->Probe(101, &probe));
    EXPECT_EQ(probe.visibility, 0u) << "no record";
    player->FindOrAddVisibility(101, nullptr)->flags = 0x7u;
    ASSERT_TRUE(world->Probe(101, &probe));
    EXPECT_EQ(probe.visibility, SQorTagProbe::kOnScreen | SQorTagProbe::kOccluded);
}

TEST_F(CClientTagWorldTest, HiddenEntitiesAndCloakedPlayersAreLeftOut)
{
    EXPECT_TRUE(world->IsTaggable(101));
    EXPECT_FALSE(world->IsTaggable(~0ull));
    EXPECT_FALSE(world->IsTaggable(555));
    client->FindEntity(101)->flags |= SQorEntity::kFlagSmartTagHidden;
    EXPECT_FALSE(world->IsTaggable(101));

    EXPECT_FALSE(world->IsCloaked(1));
    SetPlayerStateBit(&client->currentState.players[1], kStatePowerActive, true);
    EXPECT_FALSE(world->IsCloaked(1)) << "an active power that is not the cloak";
    const CSymbol64 cloak = ZYR_SYM("cloak");
    std::memcpy(reinterpret_cast<u8*>(client->currentState.players[1].words) + 8, &cloak, sizeof(cloak));
    EXPECT_TRUE(world->IsCloaked(1));
    EXPECT_FALSE(world->IsCloaked(8));
}

TEST_F(CClientTagWorldTest, TheViewTakesTheSlotsAndTheBall)
{
    SetPlayerStateBit(&client->currentState.players[1], kStatePowerActive, false);
    SQorTagView view;
    u64 ids[8];
    ASSERT_TRUE(world->FillView(view, ids, 1280.0f, 720.0f));
    EXPECT_EQ(view.world, world.get());
    EXPECT_EQ(ids[0], 100u);
    EXPECT_EQ(ids[1], 101u);
    for (u64 i = 2; i < 8; ++i)
        EXPECT_EQ(ids[i], ~0ull) << i;
    EXPECT_STREQ(view.players[1].name, "Bob");
    EXPECT_EQ(view.players[1].team, 1);
    EXPECT_EQ(view.players[1].iconCell, 255) << "no class configuration";
    EXPECT_EQ(view.forwardAxis[2], 1.0f);
    EXPECT_EQ(view.eyePosition[2], -10.0f);
    EXPECT_EQ(view.extraTargetCount, 0u);

    // A slot that leaves the round has no entity in the view even while its entity lingers.
    client->roundSlotWords[1] = 0;
    SQorEntity* ball = AddServerBodyEntity(client.get(), 300, m_cubes.Make(client->GetZone(), {0, 0, 5}, true));
    client->ballId = ball->id;
    ASSERT_TRUE(world->FillView(view, ids, 1280.0f, 720.0f));
    EXPECT_EQ(ids[1], ~0ull);
    ASSERT_EQ(view.extraTargetCount, 1u);
    EXPECT_EQ(view.extraTargets[0].id, 300u);
}

TEST_F(CClientTagWorldTest, WithoutALookAtCameraNothingIsTagged)
{
    player->lookAtCamera.reset();
    SQorTagView view;
    u64 ids[8];
    EXPECT_FALSE(world->FillView(view, ids, 1280.0f, 720.0f));
}

TEST_F(CClientTagWorldTest, TheClientsHudTagsTheOtherPlayerAndNeverItsOwn)
{
    client->phase = CQorClient::kPhasePlaying;
    client->scaledFrameTime = 1.0f / 30.0f;
    for (int i = 0; i < 20; ++i)
        client->PresentHuds();
    SQorSmartTagSet& tags = player->hud->hud.smartTags;
    ASSERT_NE(tags.tags.Find(101), nullptr);
    EXPECT_EQ(tags.tags.Find(100), nullptr) << "the own slot";
    EXPECT_EQ(tags.tags.Count(), 1u);
    const SQorSmartTag& tag = *tags.tags.Find(101);
    EXPECT_EQ(tag.slot, 1);
    EXPECT_NEAR(tag.fade, 0.25f, 1e-6f) << "faded fully in";
    // The tags are drawn over the HUD's own view.
    const std::string own = "viewport " + std::to_string(player->hud->source.GetViewIndex());
    const std::vector<std::string> viewports = canvas.Find("viewport ");
    ASSERT_EQ(viewports.size(), 2u * 20u);
    for (const std::string& pushed : viewports)
        EXPECT_EQ(pushed, own);
    EXPECT_GT(tag.head[0], 0.0f);
    EXPECT_LT(tag.head[0], 640.0f);
    // Hidden by a script: the tag fades out and is dropped.
    client->FindEntity(101)->flags |= SQorEntity::kFlagSmartTagHidden;
    for (int i = 0; i < 20; ++i)
        client->PresentHuds();
    EXPECT_EQ(tags.tags.Find(101), nullptr);
}
} // namespace
} // namespace NZyrQorTest
