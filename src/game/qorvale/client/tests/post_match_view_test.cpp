// The post-match view: the camera the post-match message poses from the "game_data" screen, and the name tags it
// draws over the players who have landed and were not kicked, until the awards state removes it.
#include "game/qorvale/client/client_frame_hooks.h"
#include "game/qorvale/client/player_chooser.h"
#include "game/qorvale/client/post_match_view.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/client/tests/hud_recording_canvas.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "numerics/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace NZyrQorTest
{
namespace
{
const CSymbol64 kPlatform(CSymbol64::HashString("arena"));

// Three players (slots 0-2) stand at z = 20 in front of the origin, 4 units apart; the level lies below them.
class CPostMatchViewTest : public CQorClientTest
{
protected:
    void SetUp() override
    {
        CQorClientTest::SetUp();
        WriteJson(m_json, "postmatchtags_config.json", R"({"smarttags": {"fadetime": 0.25, "small_transit": 0.1, "small_tag_dist": 100.0}})");
        scripts = std::make_unique<CScriptHostScope>();
        MakeClient();
        client->showsGraphics = true;
        client->hudCanvas = &canvas;
        const u64 platform = kPlatform.Value();
        std::memcpy(client->matchInfo, &platform, sizeof(platform));
        const char* names[3] = {"Ann", "Bob", "Cid"};
        for (u64 slot = 0; slot < 3; ++slot)
        {
            SQorEntity* player = AddBodyEntity(
                client.get(), cubes.Make(client->GetZone(), {4.0f * static_cast<f32>(slot) - 4.0f, 0.0f, 20.0f}, true));
            player->playerSlot = slot;
            client->playerIds[slot] = client->activePlayerIds[slot] = player->id;
            client->roundSlotWords[slot] = 1;
            client->slotTeams[slot] = static_cast<i32>(slot);
            std::strcpy(reinterpret_cast<char*>(client->matchInfo + CQorClient::kMatchEntryOffset +
                                                slot * CQorClient::kMatchEntryBytes +
                                                CQorClient::kMatchEntryNameOffset),
                        names[slot]);
        }
        SQorEntity* level = AddBodyEntity(client.get(), cubes.Make(client->GetZone(), {0.0f, -5.0f, 0.0f}, false));
        client->levelEntity = level->id;
    }
    void TearDown() override
    {
        client.reset();
        scripts.reset();
        CQorClientTest::TearDown();
    }
    // The "game_data" screen with the platform's post-match entry (script text after "platforms <- ").
    void GameData(const std::string& platforms, const std::string& rest = "")
    {
        const std::string text = "platforms <- {[" + std::to_string(static_cast<i64>(kPlatform.Value())) +
                                  "] = " + platforms + "};\nalliances <- [[0, 11], [0, 22], [0, 33]];\n" + rest;
        ASSERT_NE(scripts->Load("game_data", text.c_str()), nullptr);
    }
    // A wave report with the slot bits landed and kicked (all landed slots activated).
    void Report(u8 landed, u8 kicked)
    {
        u8 payload[28] = {};
        const u32 word = landed | (landed << 8) | (kicked << 16);
        std::memcpy(payload + 8, &word, 4);
        Post("SQorPostMatchServer", payload, sizeof(payload));
    }
    void Present(int frames)
    {
        for (int i = 0; i < frames; ++i)
        {
            client->scaledFrameTime = 1.0f / 30.0f;
            client->Present();
        }
    }
    SQorPostMatchView& View() { return *client->postMatchView; }
    u64 Id(u64 slot) const { return client->playerIds[slot]; }

    std::unique_ptr<CScriptHostScope> scripts;
    CCubeMaker cubes;
    CRecordingHudCanvas canvas;
};

TEST_F(CPostMatchViewTest, TheCameraStandsWhereTheGameDataPlacesIt)
{
    struct SCase
    {
        const char* platform;
        CVector3 position;
        CVector3 forward;
        f32 fov;
    };
    // One screen for every case: each case's platform names its own entry (or none).
    const auto key = [](const char* name)
    { return "[" + std::to_string(static_cast<i64>(CSymbol64::HashString(name))) + "] = "; };
    const std::string text =
        "platforms <- {" + key("named") + R"({postmatch = "pm_arena"}, )" + key("inline") +
        R"({postmatch = {camera = {position = [0.0, 5.0, 0.0], forward = [0.0, 0.0, -2.0]}}}, )" + key("down") +
        R"({postmatch = {camera = {forward = [0.0, -1.0, 0.0]}}}};)"
        "\npm_arena <- {camera = {position = [1.0, 2.0, -3.0], forward = [3.0, 0.0, 4.0], scale = 0.75}};\n";
    ASSERT_NE(scripts->Load("game_data", text.c_str()), nullptr);
    const SCase cases[] = {
        {"named", {1.0f, 2.0f, -3.0f}, {0.6f, 0.0f, 0.8f}, 0.75f},
        {"inline", {0.0f, 5.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, 1.0f},
        {"absent", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 1.0f},
        {"down", {0.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 1.0f},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.platform);
        const u64 platform = CSymbol64::HashString(c.platform);
        std::memcpy(client->matchInfo, &platform, sizeof(platform));
        Post("SQorPostMatch", nullptr, 0);
        ASSERT_NE(client->postMatchView, nullptr);
        const SQorCamera* camera = client->GetPostMatchCamera();
        ASSERT_EQ(camera, &View().camera);
        CVector3 position;
        CVector4 q;
        camera->GetPose(&position, &q);
        EXPECT_NEAR(position.x, c.position.x, 1e-6f);
        EXPECT_NEAR(position.y, c.position.y, 1e-6f);
        EXPECT_NEAR(position.z, c.position.z, 1e-6f);
        EXPECT_FLOAT_EQ(camera->fov, c.fov);
        // The pose's rows are the view's side, up and forward axes: forward as given, side level (y = 0) and
        // orthonormal.
        f32 rows[9];
        QuatToRows(q, rows, rows + 3, rows + 6);
        const f32* axes[3] = {View().view.sideAxis, View().view.upAxis, View().view.forwardAxis};
        for (u32 r = 0; r < 3; ++r)
            for (u32 k = 0; k < 3; ++k)
                EXPECT_NEAR(rows[3 * r + k], axes[r][k], 1e-5f) << "row " << r;
        EXPECT_NEAR(rows[6], c.forward.x, 1e-5f);
        EXPECT_NEAR(rows[7], c.forward.y, 1e-5f);
        EXPECT_NEAR(rows[8], c.forward.z, 1e-5f);
        EXPECT_NEAR(rows[1], 0.0f, 1e-6f);
        EXPECT_NEAR(rows[0] * rows[0] + rows[1] * rows[1] + rows[2] * rows[2], 1.0f, 1e-5f);
        EXPECT_NEAR(rows[0] * rows[6] + rows[1] * rows[7] + rows[2] * rows[8], 0.0f, 1e-5f);
        EXPECT_NEAR(rows[3] * rows[6] + rows[4] * rows[7] + rows[5] * rows[8], 0.0f, 1e-5f);
        EXPECT_NEAR(rows[0] * rows[3] + rows[1] * rows[4] + rows[2] * rows[5], 0.0f, 1e-5f);
        for (u32 k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(View().view.eyePosition[k], (&c.position.x)[k]);
        // The level faces its players to the camera by the heading of its forward axis.
        const f32 angle = client->FindEntity(client->levelEntity)
                              ->GetParm(CSymbol64(CSymbol64::HashString(
                                            "events|platform|parms|post_match|face_camera_angle")),
                                        -100.0f);
        EXPECT_FLOAT_EQ(angle, PostMatchFaceCameraAngle(q));
    }
}

TEST_F(CPostMatchViewTest, TheFaceCameraAngleIsTheHeadingOfTheForwardAxis)
{
    // Looking along +z the heading is pi (the formula's sign); along +x it is pi / 2 either way round.
    SQorPostMatchView view(*client);
    view.SetPose({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 1.0f);
    EXPECT_NEAR(std::fabs(PostMatchFaceCameraAngle(view.camera.freeRotation)), 3.14159265f, 1e-5f);
    view.SetPose({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, 1.0f);
    EXPECT_NEAR(PostMatchFaceCameraAngle(view.camera.freeRotation), 0.0f, 1e-5f);
    view.SetPose({0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 1.0f);
    EXPECT_NEAR(std::fabs(PostMatchFaceCameraAngle(view.camera.freeRotation)), 1.5707963f, 1e-5f);
}

TEST_F(CPostMatchViewTest, LandedPlayersAreTaggedUntilTheyAreKicked)
{
    GameData("{postmatch = {camera = {position = [0.0, 0.0, 0.0], forward = [0.0, 0.0, 1.0], scale = 1.0}}}");
    Post("SQorPostMatch", nullptr, 0);
    ASSERT_NE(client->postMatchView, nullptr);
    // Slots 0 and 1 land (the own slot is tagged too: the post-match view has none); slot 2 never does.
    Report(0x03, 0x00);
    canvas.calls.clear();
    Present(10);
    EXPECT_EQ(View().frames, 10u);
    EXPECT_EQ(View().targets[0], Id(0));
    EXPECT_EQ(View().targets[1], Id(1));
    EXPECT_EQ(View().targets[2], ~0ull);
    ASSERT_NE(View().tags.tags.Find(Id(0)), nullptr);
    ASSERT_NE(View().tags.tags.Find(Id(1)), nullptr);
    EXPECT_EQ(View().tags.tags.Find(Id(2)), nullptr);
    EXPECT_GT(View().tags.tags.Find(Id(1))->fade, 0.2f);
    EXPECT_TRUE(View().tags.markers.Find(Id(0)) == nullptr) << "no aware markers after the match";
    // Names, team colours and the viewport: drawn in viewport 0 with the names of the landed slots.
    EXPECT_FALSE(canvas.Find("viewport 0").empty());
    EXPECT_FALSE(canvas.Find("text Ann").empty());
    EXPECT_FALSE(canvas.Find("text Bob").empty());
    EXPECT_TRUE(canvas.Find("text Cid").empty());
    EXPECT_EQ(View().view.players[1].colour, 22u) << "alliances[1][1]";
    EXPECT_EQ(View().view.players[1].iconCell, 0) << "a present slot without a form configuration";
    EXPECT_EQ(View().view.players[1].team, 1);

    // Slot 1 is kicked: no longer a target, its tag fades out over the fade time and is gone.
    Report(0x03, 0x02);
    Present(1);
    EXPECT_EQ(View().targets[1], ~0ull);
    Present(15);
    EXPECT_EQ(View().tags.tags.Find(Id(1)), nullptr);
    EXPECT_NE(View().tags.tags.Find(Id(0)), nullptr);
    canvas.calls.clear();
    Present(1);
    EXPECT_TRUE(canvas.Find("text Bob").empty());
    for (const std::string& call : canvas.calls)
        EXPECT_EQ(call.find("nan"), std::string::npos) << call;
}

TEST_F(CPostMatchViewTest, PlayersBehindTheCameraGetNoTag)
{
    GameData("{postmatch = {camera = {position = [0.0, 0.0, 0.0], forward = [0.0, 0.0, -1.0]}}}");
    Post("SQorPostMatch", nullptr, 0);
    Report(0x07, 0x00);
    Present(10);
    for (u64 slot = 0; slot < 3; ++slot)
    {
        EXPECT_EQ(View().targets[slot], Id(slot));
        EXPECT_EQ(View().tags.tags.Find(Id(slot)), nullptr) << slot;
    }
}

// The awards state: the match's world goes (entities, player ids, platform pieces, cloth) and the local player's
// camera stands frozen at the platform's awards camera, looking along its forward axis.
TEST_F(CPostMatchViewTest, TheAwardsStateClearsTheMatchWorldAndPosesTheLocalCameraAtTheAwardsCamera)
{
    GameData(R"({awards = "aw_arena", postmatch = {camera = {position = [9.0, 9.0, 9.0]}}})",
             "aw_arena <- {camera = {position = [1.0, 2.0, -3.0], forward = [3.0, 0.0, 4.0], scale = 0.5}};\n");
    client->platformComponents.push_back(client->levelEntity);
    client->clothRecords.resize(1);
    client->clothPlanes.assign(4, 0.0f);
    client->clothRuns.assign(2, 1);
    ASSERT_FALSE(client->localPlayers.empty());
    ASSERT_NE(client->localPlayers[0]->camera, nullptr);
    Post("SQorPostMatch", nullptr, 0);
    Post("SQorAwardsState", nullptr, 0);
    ASSERT_EQ(client->phase, CQorClient::kPhaseAwards);
    u64 left = 0;
    client->GetRootEntityTable().ForEach([&](u64, SQorEntity&) { ++left; });
    EXPECT_EQ(left, 0u) << "the match's entities went";
    for (u64 slot = 0; slot < 8; ++slot)
    {
        EXPECT_EQ(client->playerIds[slot], ~0ull) << slot;
        EXPECT_EQ(client->activePlayerIds[slot], ~0ull) << slot;
    }
    EXPECT_TRUE(client->platformComponents.empty());
    EXPECT_TRUE(client->clothRecords.empty());
    EXPECT_TRUE(client->clothPlanes.empty());
    EXPECT_TRUE(client->clothRuns.empty());
    const SQorCamera& camera = *client->localPlayers[0]->camera;
    EXPECT_EQ(camera.flags & (SQorCamera::kFreeCamera | SQorCamera::kFrozen),
              SQorCamera::kFreeCamera | SQorCamera::kFrozen);
    CVector3 position;
    CVector4 q;
    camera.GetPose(&position, &q);
    EXPECT_NEAR(position.x, 1.0f, 1e-6f);
    EXPECT_NEAR(position.y, 2.0f, 1e-6f);
    EXPECT_NEAR(position.z, -3.0f, 1e-6f);
    EXPECT_FLOAT_EQ(camera.fov, 0.5f);
    f32 rows[9];
    QuatToRows(q, rows, rows + 3, rows + 6);
    EXPECT_NEAR(rows[6], 0.6f, 1e-5f);
    EXPECT_NEAR(rows[7], 0.0f, 1e-5f);
    EXPECT_NEAR(rows[8], 0.8f, 1e-5f);
    EXPECT_NEAR(rows[1], 0.0f, 1e-6f) << "the side axis stays level";
}

// A client the server hosts shares the server's entities: the awards state forgets its ids but leaves the
// entities to the server.
TEST_F(CPostMatchViewTest, AHostedClientsAwardsStateLeavesTheServersEntities)
{
    client.reset();
    MakeHostedClient();
    SQorEntity* entity = AddBodyEntity(server, cubes.Make(server->GetZone(), {0.0f, 0.0f, 0.0f}, true));
    client->playerIds[0] = client->activePlayerIds[0] = entity->id;
    Post("SQorAwardsState", nullptr, 0);
    EXPECT_EQ(client->phase, CQorClient::kPhaseAwards);
    EXPECT_EQ(client->playerIds[0], ~0ull);
    EXPECT_NE(server->FindEntity(entity->id), nullptr) << "the server's entity stays";
}

TEST_F(CPostMatchViewTest, ALocalPlayersEntityLeftForTheAwardsStandsAtTheAwardPositionFacingTheCamera)
{
    client.reset();
    MakeHostedClient(1);
    const u64 platform = kPlatform.Value();
    std::memcpy(client->matchInfo, &platform, sizeof(platform));
    SQorEntity* entity = AddBodyEntity(server, cubes.Make(server->GetZone(), {-2.0f, 1.0f, 0.0f}, true));
    CPhBody* root = PhGetBody(entity->GetRootBodyHandle());
    ASSERT_NE(root, nullptr);
    root->UpdateCentre();
    const CVector3 from = root->centre;
    entity->bodySet->position = from; // the body set's frame is where it stands
    // The camera stands level with it, 6 units along +x.
    char text[256];
    std::snprintf(text, sizeof(text),
                  "aw_arena <- {camera = {position = [%.6f, %.6f, %.6f]}, player = {position = [1.0, 1.0, 0.0]}};\n",
                  static_cast<double>(from.x + 6.0f), static_cast<double>(from.y), static_cast<double>(from.z));
    GameData(R"({awards = "aw_arena"})", text);
    ASSERT_FALSE(client->localPlayers.empty());
    client->localPlayers[0]->ownEntity = static_cast<i64>(entity->id);
    Post("SQorAwardsState", nullptr, 0);
    root->UpdateCentre();
    EXPECT_NEAR(root->centre.x, 1.0f, 1e-4f);
    EXPECT_NEAR(root->centre.y, 1.0f, 1e-4f);
    EXPECT_NEAR(root->centre.z, 0.0f, 1e-4f);
    // Its rows are side, up and forward: forward points at the camera (+x), up stays up, side is up x forward.
    CMatrix33 rows;
    QuatToMatrix33(&rows, root->orientation);
    const f32 expected[9] = {0.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    for (u32 i = 0; i < 9; ++i)
        EXPECT_NEAR(rows.m[i], expected[i], 1e-4f) << i;
    EXPECT_EQ(root->GetShapeStiffness(), 1.0f);
}

// The awards stand in the chooser environment: the awards state makes it for the scene the platform names, gives
// the local player its chooser there started at once, each awards frame updates it, and closing the chooser ends
// both.
TEST_F(CPostMatchViewTest, TheAwardsStateMakesTheChooserEnvironmentOfThePlatformsSceneWithStartedChoosers)
{
    struct SRecord
    {
        std::string scene;
        u32 environments = 0;
        const void* data = nullptr;
        u64 values[2] = {~0ull, ~0ull};
        u32 choosersLive = 0;
    };
    static SRecord record;
    record = SRecord{};
    class CStubChooser final : public IQorChooser
    {
    public:
        CStubChooser() { ++record.choosersLive; }
        ~CStubChooser() override { --record.choosersLive; }
        void Update() override {}
        void Draw(const u8*) override {}
        void EndFrame() override {}
    };
    SetQorChooserEnvFactory(
        [](CQorClient*, const char* scene) -> SQorEnvironment*
        {
            record.scene = scene;
            ++record.environments;
            return NewFromCurrent<SQorEnvironment>(nullptr, 0, CSymbol64(), 0, nullptr);
        });
    SetQorChooserFactory(
        [](SQorLocalPlayer*, const SQorChooserArgs& args) -> IQorChooser*
        {
            record.data = args.data;
            record.values[0] = args.values[0];
            record.values[1] = args.values[1];
            return new CStubChooser();
        });
    GameData(R"({chooser = "podium"})");
    Post("SQorAwardsState", nullptr, 0);
    ASSERT_NE(client->chooserEnvironment, nullptr);
    EXPECT_EQ(record.environments, 1u);
    EXPECT_EQ(record.scene, "podium");
    EXPECT_EQ(record.data, client->chooserEnvironment) << "the chooser stands in the environment";
    EXPECT_EQ(record.values[0], 1u) << "one local player";
    EXPECT_EQ(record.values[1], 1u) << "started at once";
    EXPECT_EQ(record.choosersLive, 1u);
    ResetClientFrameHooks();
    client->Process(1.0f / 60.0f);
    EXPECT_EQ(GetClientFrameHookCalls(EQorClientFrameHook::UpdateChooserEnvironment), 1u);
    Post("SQorAwardsState", nullptr, 0);
    EXPECT_EQ(record.environments, 1u) << "one environment at a time";
    client->CloseChooser();
    EXPECT_EQ(client->chooserEnvironment, nullptr);
    EXPECT_EQ(record.choosersLive, 0u);
    SetQorChooserEnvFactory(nullptr);
    SetQorChooserFactory(nullptr);
}

TEST_F(CPostMatchViewTest, TheAwardsStateRemovesTheViewAndNoGraphicsMakeNone)
{
    GameData("{}");
    Post("SQorPostMatch", nullptr, 0);
    ASSERT_NE(client->GetPostMatchCamera(), nullptr);
    Post("SQorAwardsState", nullptr, 0);
    EXPECT_EQ(client->postMatchView, nullptr);
    EXPECT_EQ(client->GetPostMatchCamera(), nullptr);

    client->showsGraphics = false;
    client->SetPhase(CQorClient::kPhasePlaying);
    Post("SQorPostMatch", nullptr, 0);
    EXPECT_EQ(client->phase, CQorClient::kPhasePostMatch);
    EXPECT_EQ(client->postMatchView, nullptr);
}
} // namespace
} // namespace NZyrQorTest
