// Forms whose scenes are archives of the data root: the chooser's load fiber loads each form's archive into the
// stage, the form is made from its model with its body on the stage, and the chooser finds and chooses it.
#include "game/qorvale/environment/qor_archives.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/tests/archive_game_fixture.h"
#include "game/qorvale/environment/tests/physics_archive_support.h"
#include "game/qorvale/frontend/chooser_stage.h"
#include "game/qorvale/frontend/chooser_stage_host.h"
#include "game/qorvale/frontend/credits_scene.h"
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/lab_scene.h"
#include "game/qorvale/frontend/platform_preview.h"
#include "game/qorvale/frontend/preview_scene.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/screen_values.h"
#include "game/qorvale/frontend/stage_activity.h"
#include "nodes/physics_node.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"
#include "tools/physics_writer/arena_assets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
namespace W = NZyrEngine::NPhysicsWriter;

constexpr const char* kBall = "t_player";

// Services without a network or notices.
class CQuietServices final : public CQorUserServices
{
public:
    void QueueNotice(const char*, const char*, u32, f32) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return false; }
    void DisconnectServices(CNSLobby*) override {}
};

// Every loadout is the ball form; the client's events are recorded.
class CBallFormsHost final : public CQorChooserStageHost
{
public:
    explicit CBallFormsHost(CQorChooserEnv* stage) : CQorChooserStageHost(stage, 0, 2)
    {
        const char* text = R"({"form_name": "ball", "resource": {"scene": "t_player"}})";
        EXPECT_EQ(form.ParseText(text, std::strlen(text)), kOk);
    }
    const CJson* GetFormConfig(u64) override { return &form; }
    i32 GetPhase() override { return 2; }
    bool HasChooserScreen() override { return true; }
    u64 GetClassCards() override { return 2; }
    void Post(const char* event, EQorChooserEventSource) override { posted.push_back(event); }
    void PlaySound(const char*) override {}

    CJson form;
    std::vector<std::string> posted;
};

class ChooserStageAssetsTest : public CQorArchiveGameTest
{
protected:
    void SetUp() override
    {
        CQorArchiveGameTest::SetUp();
        if (HasFatalFailure())
            return;
        WritePhysicsArchive(DataRoot(), kBall, kBall, W::PlayerAsset());
        char text[256];
        std::snprintf(text, sizeof(text), R"({"%016llX": {"asset": "%s", "archive": "%s"}})",
                      static_cast<unsigned long long>(CSymbol64(CSymbol64::HashString(kBall)).Value()), kBall, kBall);
        SetAssetTable(text);
        const char* settings = R"({"chooser":{"default":{"cam_focus":[0,0,0],"cam_distance":6,"distrib_arclen":6,
            "move_delay":0.1,"constraint_radius":0.5,"constraint_smooth":0,"constraint_maxspeed":1000}}})";
        ASSERT_EQ(m_config.ParseText(settings, std::strlen(settings)), kOk);
    }

    CJson m_config;
};

TEST_F(ChooserStageAssetsTest, EachFormLoadsItsSceneArchiveAndStandsWithItsBodyOnTheStage)
{
    CQorChooserEnv stage(&m_game, 1, "default");
    CBallFormsHost host(&stage);
    SQorChooserSetup setup;
    setup.config = &m_config;
    setup.loadoutCount = 2;
    setup.fallNow = true;
    CQorChooser chooser(&host, setup);
    for (int frame = 0; frame < 2000 && (chooser.GetSelection().GetFlags() & kChooserSlotsLoaded) == 0; ++frame)
        chooser.Update(SQorChooserInput(), 1.0f / 60.0f);
    ASSERT_NE(chooser.GetSelection().GetFlags() & kChooserSlotsLoaded, 0u) << CLogCapture::All(kLogError);
    ASSERT_EQ(chooser.GetSlots().size(), 2u);
    for (const SQorChooserSlot& slot : chooser.GetSlots())
    {
        const SQorEntity* form = stage.FindEntity(slot.entityId);
        ASSERT_NE(form, nullptr);
        EXPECT_STREQ(form->name, "ball");
        EXPECT_STREQ(form->category, "form");
        CVector3 centre;
        bool contact = true;
        ASSERT_TRUE(host.FindForm(slot.entityId, &centre, &contact)) << "the form has its body";
        EXPECT_FALSE(contact);
        const CVector3 offset = centre - slot.position;
        EXPECT_LT(std::sqrt(offset.x * offset.x + offset.y * offset.y + offset.z * offset.z), 1.0f)
            << "the body stands at its slot";
    }
    const CVector3 apart = chooser.GetSlots()[0].position - chooser.GetSlots()[1].position;
    EXPECT_GT(std::fabs(apart.x) + std::fabs(apart.z), 1.0f) << "two places of the ring";
    EXPECT_TRUE(CLogCapture::All(kLogError).empty()) << CLogCapture::All(kLogError);

    // The form in front is found, so the player can choose it.
    SQorChooserInput choose;
    choose.chosenPressed = true;
    chooser.Update(choose, 1.0f / 60.0f);
    EXPECT_TRUE(chooser.GetSelection().IsChosen());
    ASSERT_FALSE(host.posted.empty());
    EXPECT_EQ(host.posted[0], "events|chooser|chosen");

    // A form pushed 3 units off its place is pulled back to the constraint circle by the solver.
    const SQorChooserSlot& front = chooser.GetSlots()[0];
    bool contact = false;
    CVector3 before;
    ASSERT_TRUE(host.FindForm(front.entityId, &before, &contact));
    host.TranslateForm(front.entityId, {3.0f, 0.0f, 0.0f}, false);
    CVector3 pushed;
    ASSERT_TRUE(host.FindForm(front.entityId, &pushed, &contact));
    EXPECT_NEAR(pushed.x - before.x, 3.0f, 1e-4f) << "every particle moved";
    chooser.SolveSlots();
    CVector3 pulled;
    ASSERT_TRUE(host.FindForm(front.entityId, &pulled, &contact));
    const f32 dx = pulled.x - front.position.x, dz = pulled.z - front.position.z;
    EXPECT_NEAR(std::sqrt(dx * dx + dz * dz), chooser.GetRing().constraintRadius, 1e-3f);
    EXPECT_NEAR(pulled.y, pushed.y, 1e-5f) << "only the horizontal plane counts";
}
// The root body's centre height of an entity of the stage (NaN without one).
f32 CentreHeight(CQorChooserEnv* stage, u64 id)
{
    const SQorEntity* entity = stage->FindEntity(id);
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return std::nanf("");
    body->UpdateCentre();
    return body->centre.y;
}

TEST_F(ChooserStageAssetsTest, AFormFallsUnderTheStagesOwnGravity)
{
    struct Case
    {
        f32 g;
        bool falls;
    };
    for (const Case c : {Case{10.0f, true}, Case{0.0f, false}})
    {
        CQorChooserEnv stage(&m_game, 1, "default");
        const std::string settings =
            R"({"chooser":{"default":{"environment":[],"gravity":)" + std::to_string(c.g) + "}}}";
        ASSERT_EQ(stage.clientConfig.ParseText(settings.c_str(), settings.size()), kOk);
        stage.SetGravity();
        stage.archives.LoadArchiveNow(CSymbol64(CSymbol64::HashString(kBall)));
        CJson form;
        const char* text = R"({"form_name": "ball", "resource": {"scene": "t_player"}})";
        ASSERT_EQ(form.ParseText(text, std::strlen(text)), kOk);
        SQorFormSpawn spawn;
        spawn.config = &form;
        spawn.position = {0.0f, 5.0f, 0.0f};
        const u64 id = stage.SpawnForm(spawn);
        const f32 start = CentreHeight(&stage, id);
        ASSERT_FALSE(std::isnan(start)) << CLogCapture::All(kLogError);
        for (int frame = 0; frame < 30; ++frame)
            stage.Update(1.0f / 60.0f);
        const f32 drop = start - CentreHeight(&stage, id);
        // Half a second of free fall at 10 units/s^2 is 1.25 units.
        if (c.falls)
            EXPECT_GT(drop, 0.5f) << "g " << c.g;
        else
            EXPECT_NEAR(drop, 0.0f, 1e-3f) << "g " << c.g;
    }
}

// The try-outs on a form of the stage: a jump ripples the form and sends it up at the jump speed; a rotation turns
// it toward its new orientation, where it stays.
TEST_F(ChooserStageAssetsTest, AFormsJumpAndRotationTryOutsMoveItsBody)
{
    CQorChooserEnv stage(&m_game, 1, "default");
    const char* settings = R"({"chooser":{"default":{"environment":[],"gravity":0}}})";
    ASSERT_EQ(stage.clientConfig.ParseText(settings, std::strlen(settings)), kOk);
    stage.SetGravity();
    ASSERT_TRUE(stage.commonConfig.HasPath("ripple_animations|ripple_small"));
    stage.archives.LoadArchiveNow(CSymbol64(CSymbol64::HashString(kBall)));
    CBallFormsHost host(&stage);
    const char* text = R"({"form_name": "ball", "resource": {"scene": "t_player"}, "jump": {"anim": "ripple_small"}})";
    ASSERT_EQ(host.form.ParseText(text, std::strlen(text)), kOk);
    const auto spawn = [&](const CVector3& at)
    {
        SQorFormSpawn where;
        where.config = &host.form;
        where.position = at;
        return stage.SpawnForm(where);
    };
    const u64 jumper = spawn({-3.0f, 2.0f, 0.0f});
    const u64 turner = spawn({0.0f, 2.0f, 0.0f});
    const u64 still = spawn({3.0f, 2.0f, 0.0f});
    const auto body = [&](u64 id)
    {
        const SQorEntity* entity = stage.FindEntity(id);
        return entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    };
    ASSERT_NE(body(jumper), nullptr) << CLogCapture::All(kLogError);
    ASSERT_NE(body(turner), nullptr);
    ASSERT_NE(body(still), nullptr);

    host.TryOut(jumper, EQorTryOut::kJump, &host.form, {0.0f, -1.0f, 0.0f}, 4.0f);
    EXPECT_NEAR(body(jumper)->linearVelocity.y, 4.0f, 1e-3f);
    EXPECT_TRUE(stage.FindEntity(jumper)->HasRunningRipples());
    const f32 start = CentreHeight(&stage, jumper);

    CVector4 quarter;
    (void)QuatFromAxisAngle(&quarter, 1.5707964f, {0.0f, 1.0f, 0.0f});
    // Yaw of a body: the angle its fitted orientation turns +Z about +Y.
    const auto yaw = [&](u64 id)
    {
        CPhBody* b = body(id);
        b->UpdateCentre();
        b->FitOrientation();
        CVector3 z;
        (void)QuatRotateVector(&z, {0.0f, 0.0f, 1.0f}, b->orientation);
        return std::atan2(z.x, z.z);
    };
    const f32 turnerBefore = yaw(turner);
    const f32 stillBefore = yaw(still);
    host.RotateForm(turner, quarter);
    host.RotateForm(~0ull, quarter); // no such form: nothing
    const CVector4 target = body(turner)->placementOrientation;
    EXPECT_NEAR(std::fabs(target.y), std::sqrt(0.5f), 1e-4f) << "a quarter turn about +Y";
    EXPECT_NEAR(std::fabs(target.w), std::sqrt(0.5f), 1e-4f);
    for (int frame = 0; frame < 60; ++frame)
        stage.Update(1.0f / 60.0f);
    EXPECT_NEAR(yaw(turner) - turnerBefore, 1.5707964f, 0.05f) << "the form turned toward +X and stays there";
    EXPECT_NEAR(yaw(still) - stillBefore, 0.0f, 1e-3f);

    // A second at 4 units/s without gravity.
    EXPECT_NEAR(CentreHeight(&stage, jumper) - start, 4.0f, 0.4f);
}

// A ball of the scene's loaded ball archive at 5 units up; its root body (null when it has none).
CPhBody* AddBall(SQorEnvironment* scene)
{
    scene->archives.LoadArchiveNow(CSymbol64(CSymbol64::HashString(kBall)));
    ErrCode error = kOk;
    SQorEntity* ball = scene->CreateEntity(~0ull, &error);
    if (ball == nullptr)
        return nullptr;
    const u64 id = ball->id;
    ball->SetEnvironment(scene);
    ball->SetActive(true);
    scene->InitEntity(ball, id, CSymbol64(CSymbol64::HashString(kBall)), "ball",
                      CSymbol64(CSymbol64::HashString("ball")), "", {0.0f, 5.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f},
                      false);
    const SQorEntity* made = scene->FindEntity(id);
    CPhBody* body = made != nullptr ? PhGetBody(made->GetRootBodyHandle()) : nullptr;
    if (body != nullptr)
        body->UpdateCentre();
    return body;
}

// Half a second of a scene's steps: the body falls (at least half a unit) under gravity g > 0, else stays put.
template <class TScene> void ExpectFallUnder(TScene* scene, CPhBody* body, f32 g)
{
    const f32 start = body->centre.y;
    for (int frame = 0; frame < 30; ++frame)
        scene->Step(1.0f / 60.0f);
    body->UpdateCentre();
    if (g > 0.0f)
        EXPECT_GT(start - body->centre.y, 0.5f) << "g " << g;
    else
        EXPECT_NEAR(start - body->centre.y, 0.0f, 1e-3f) << "g " << g;
}

// The credits' scene runs physics of its own under the gravity its screen names, its zone set up as a stand-alone
// scene's: the request word's bit 2 off and bit 40 on, the zone word's bit 25 off and bits 4, 14 and 24 on; the
// bits the set-up does not name keep their values, and a scene without its screen keeps its zone as made.
TEST_F(ChooserStageAssetsTest, AFormFallsInTheCreditsSceneUnderItsScreensGravity)
{
    const CQorCreditsScene idle(&m_game, nullptr, CJson());
    ASSERT_NE(idle.GetZone(), nullptr);
    const CPhZone* made = idle.GetZone();
    EXPECT_NE(made->zoneFlags & 0x2000000ull, 0u) << "without its screen the zone keeps its defaults";
    EXPECT_EQ(made->zoneFlags & 0x1004010ull, 0u);
    EXPECT_EQ(made->requestFlags & (1ull << 40), 0u);
    for (const f32 g : {10.0f, 0.0f})
    {
        CQorScreenValues screens;
        const std::string values = R"({"cam_distance":5,"gravity":)" + std::to_string(g) + "}";
        ASSERT_EQ(screens.Make("credits").ParseText(values.c_str(), values.size()), kOk);
        CQorCreditsScene scene(&m_game, &screens, CJson());
        ASSERT_NE(scene.GetZone(), nullptr);
        EXPECT_EQ(scene.GetZone()->gravity.y, -g);
        const CPhZone* zone = scene.GetZone();
        EXPECT_EQ(zone->requestFlags & (1ull << 2), 0u);
        EXPECT_NE(zone->requestFlags & (1ull << 40), 0u);
        EXPECT_EQ(zone->zoneFlags & 0x2000000ull, 0u);
        EXPECT_EQ(zone->zoneFlags & 0x1004010ull, 0x1004010ull);
        const u64 namedRequest = (1ull << 2) | (1ull << 40);
        EXPECT_EQ(zone->requestFlags & ~namedRequest, made->requestFlags & ~namedRequest);
        const u64 namedZone = 0x2000000ull | 0x1004010ull;
        EXPECT_EQ(zone->zoneFlags & ~namedZone, made->zoneFlags & ~namedZone);
        CPhBody* body = AddBall(&scene);
        ASSERT_NE(body, nullptr) << CLogCapture::All(kLogError);
        ExpectFallUnder(&scene, body, g);
    }
}

// The chooser's stage and the lab's step their zones as front-end stages: the request word loses bit 2 and gains
// bit 40, the zone word loses bit 25 and gains bits 4, 14 and 24; every other bit stays as a plain environment has
// it. The lab without its screen stays idle with the defaults.
TEST_F(ChooserStageAssetsTest, TheChooserAndLabStagesZonesStepAsFrontEndStages)
{
    const SQorEnvironment plain(&m_game, 1, CSymbol64(CSymbol64::HashString("qor_plain")), ~0u, nullptr);
    ASSERT_NE(plain.GetZone(), nullptr);
    const CPhZone* base = plain.GetZone();
    ASSERT_EQ(base->requestFlags & (1ull << 40), 0u) << "a plain environment's zone lacks the stage bits";
    ASSERT_NE(base->zoneFlags & 0x2000000ull, 0u);

    CQorScreenValues screens;
    ASSERT_EQ(screens.Make("lab").ParseText(R"({"gravity":0})", 13), kOk);
    const CQorChooserEnv chooser(&m_game, 1, "default");
    const CQorLabScene lab(&m_game, &screens);
    const CQorLabScene idleLab(&m_game, nullptr);
    EXPECT_TRUE(lab.IsSetUp());
    EXPECT_FALSE(idleLab.IsSetUp());
    struct SCase
    {
        const char* name;
        const SQorEnvironment* stage;
        bool staged;
    };
    const SCase cases[] = {{"chooser", &chooser, true}, {"lab", &lab, true}, {"idle lab", &idleLab, false}};
    const u64 namedRequest = (1ull << 2) | (1ull << 40);
    const u64 namedZone = 0x2000000ull | 0x1004010ull;
    for (const SCase& c : cases)
    {
        const CPhZone* zone = c.stage->GetZone();
        ASSERT_NE(zone, nullptr) << c.name;
        const u64 request = c.staged ? (1ull << 40) : (base->requestFlags & namedRequest);
        const u64 zoneBits = c.staged ? 0x1004010ull : (base->zoneFlags & namedZone);
        EXPECT_EQ(zone->requestFlags & namedRequest, request) << c.name;
        EXPECT_EQ(zone->zoneFlags & namedZone, zoneBits) << c.name;
        EXPECT_EQ(zone->requestFlags & ~namedRequest, base->requestFlags & ~namedRequest) << c.name;
        EXPECT_EQ(zone->zoneFlags & ~namedZone, base->zoneFlags & ~namedZone) << c.name;
    }
}

// A form falls on the lab's stage under the "lab" screen's gravity, and only there does the lab find it alive with a
// root body; with gravity 0 it floats.
TEST_F(ChooserStageAssetsTest, AFormFallsOnTheLabsStageUnderItsScreensGravity)
{
    for (const f32 g : {10.0f, 0.0f})
    {
        CQorScreenValues screens;
        const std::string values = R"({"gravity":)" + std::to_string(g) + "}";
        ASSERT_EQ(screens.Make("lab").ParseText(values.c_str(), values.size()), kOk);
        CQorLabScene scene(&m_game, &screens);
        EXPECT_EQ(scene.GetZone()->gravity.y, -g);
        CPhBody* body = AddBall(&scene);
        ASSERT_NE(body, nullptr) << CLogCapture::All(kLogError);
        u64 id = ~0ull;
        scene.GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) { id = entity.id; });
        EXPECT_TRUE(scene.IsEntityAlive(id));
        EXPECT_TRUE(scene.HasRootBody(id));
        EXPECT_FALSE(scene.IsEntityAlive(id + 1));
        ExpectFallUnder(&scene, body, g);
    }
}

// The credits opened from the main menu of the game's own front end: their scene joins the running game and a
// ball in it falls under the screen's gravity as the user object's frames run.
TEST_F(ChooserStageAssetsTest, TheCreditsOfTheGamesFrontEndStepTheirPhysicsInTheGame)
{
    CQorFrontEnd frontEnd(std::make_unique<CQuietServices>());
    CQorUser& user = frontEnd.GetUser();
    user.SetFrameLimiterEnabled(false);
    SQorLocalUser local;
    local.id.provider = 4;
    local.id.account = 100;
    user.AddLocalUser(local);
    user.GetDeviceBindings().AddUser();
    const char* values = R"({"cam_distance":5,"gravity":10})";
    ASSERT_EQ(user.GetScreens().Make("credits").ParseText(values, std::strlen(values)), kOk);
    user.EnterState(kQorStateMainMenu);
    (void)user.GetScreens().Make("main_menu").SetBool("command_credits", 1);
    user.UpdateMenus();
    ASSERT_EQ(user.GetState(), kQorStateCredits);
    const auto frame = [&user]
    {
        user.Process(1.0f / 60.0f);
        user.UpdateMenus();
        user.FrameSync();
    };
    for (int i = 0; i < 3; ++i)
        frame();
    const CQorStageActivity* stage = user.GetStageActivity();
    ASSERT_NE(stage, nullptr);
    ASSERT_EQ(stage->Flow().GetState(), CQorStageFlow::kRunning);
    auto* scene = const_cast<CQorCreditsScene*>(stage->GetCreditsScene());
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(scene->engine, &m_game);
    ASSERT_NE(scene->GetZone(), nullptr);
    EXPECT_EQ(scene->GetZone()->gravity.y, -10.0f);
    ASSERT_NE(scene->GetPhysicsNode(), nullptr);
    EXPECT_EQ(scene->GetPhysicsNode()->GetParent(), m_game.GetRootNode()) << "the scene's physics is the game's";

    CPhBody* body = AddBall(scene);
    ASSERT_NE(body, nullptr) << CLogCapture::All(kLogError);
    const f32 start = body->centre.y;
    for (int i = 0; i < 30; ++i)
        frame();
    body->UpdateCentre();
    EXPECT_GT(start - body->centre.y, 0.5f);
}

// The lobby's preview of a platform: its preview level and parts in a scene of their own, the camera's orbit round
// the named pivot; another platform clears the scene behind the fade.
class PreviewSceneTest : public ChooserStageAssetsTest
{
protected:
    void SetUp() override
    {
        ChooserStageAssetsTest::SetUp();
        if (HasFatalFailure())
            return;
        WritePhysicsArchive(DataRoot(), "t_arena", "t_arena", W::ArenaAsset());
        char text[512];
        std::snprintf(text, sizeof(text),
                      R"({"platforms":{"#%llu":{"preview":"t_arena","preview_camera":{"pivot":[1,2,-3]},"height":3,)"
                      R"("preview_parts":[["t_player","model",""]]},"#%llu":{"height":2}}})",
                      static_cast<unsigned long long>(kArena.Value()), static_cast<unsigned long long>(kEmpty.Value()));
        ASSERT_EQ(m_gameData.ParseText(text, std::strlen(text)), kOk);
    }

    // A lobby frame: the preview's step, then the rest of the frame's time lent to the loader's tasks.
    static void Frame(CQorPlatformPreview* preview)
    {
        preview->Update(1.0f / 60.0f);
        QorArchiveWaitStep(false);
    }
    // Runs frames until the preview shows its scene.
    static void UpdateUntilShown(CQorPlatformPreview* preview)
    {
        for (int frame = 0; frame < 5000 && !preview->IsShown(); ++frame)
            Frame(preview);
    }

    const CSymbol64 kArena{CSymbol64::HashString("arena")};
    const CSymbol64 kEmpty{CSymbol64::HashString("empty")};
    CJson m_gameData;
};

TEST_F(PreviewSceneTest, ThePlatformsLevelAndPartsStandInTheSceneAndTheOrbitTurnsRoundItsPivot)
{
    CQorPreviewScene scene(&m_game, &m_gameData, CJson(), 0);
    {
        CQorPlatformPreview preview(&scene);
        preview.SetPlatform(kArena);
        UpdateUntilShown(&preview);
        ASSERT_TRUE(preview.IsShown()) << CLogCapture::All(kLogError);
        ASSERT_EQ(scene.GetLoadedIds().size(), 2u) << CLogCapture::All(kLogError);
        const SQorEntity* level = scene.FindEntity(scene.GetLoadedIds()[0]);
        ASSERT_NE(level, nullptr);
        EXPECT_NE(PhGetBody(level->GetRootBodyHandle()), nullptr) << "the level stands with its body";
        const SQorEntity* part = scene.FindEntity(scene.GetLoadedIds()[1]);
        ASSERT_NE(part, nullptr);
        EXPECT_NE(PhGetBody(part->GetRootBodyHandle()), nullptr) << "the part is its model with its body";
        // The orbit turns round the pivot the data names at the height it names; the test arena's bodies carry
        // no collision category, so none of them is ground and the orbit keeps no radius.
        EXPECT_EQ(scene.GetCamera().orbitPivot.x, 1.0f);
        EXPECT_EQ(scene.GetCamera().orbitPivot.y, 2.0f);
        EXPECT_EQ(scene.GetCamera().orbitPivot.z, -3.0f);
        EXPECT_EQ(scene.GetCamera().orbitHeightBase, 3.0f);
        EXPECT_EQ(scene.GetCamera().orbitRadiusBase, 0.0f);

        // Another platform, one without a preview level: the scene is emptied and shown empty.
        preview.SetPlatform(kEmpty);
        for (int frame = 0; frame < 5000 && (preview.IsFadeOutPending() || !preview.IsShown()); ++frame)
            Frame(&preview);
        EXPECT_TRUE(preview.IsShown());
        EXPECT_TRUE(scene.GetLoadedIds().empty());
        u64 entities = 0;
        scene.GetRootEntityTable().ForEach([&](u64, SQorEntity&) { ++entities; });
        EXPECT_EQ(entities, 0u);
        EXPECT_EQ(scene.GetCamera().orbitHeightBase, 3.0f) << "an empty platform leaves the camera as it was";
        while (!preview.AbortLoad())
        {
        }
    }
}

// The graphics scene's side of the preview: the instance records the level's scene places, and the levels asked.
class CInstanceSceneLink final : public IQorSceneLink
{
public:
    SQorSceneInstance CreateDynamicInstance(SQorEnvironment*, u64) override { return {}; }
    void ReleaseDynamicInstance(const SQorSceneInstance&) override {}
    void RegisterLevel(CLevel*) override {}
    void UnregisterLevel(CLevel*) override {}
    void ClearFogRamp() override {}
    ErrCode ReadSceneInstances(CSymbol64 level, std::vector<SQorSceneInstanceRecord>* out) override
    {
        levels.push_back(level);
        out->clear();
        if (unreadable)
            return ZYR_RAISE(kCodeError, "scene t_arena not found");
        *out = records;
        return kOk;
    }

    std::vector<SQorSceneInstanceRecord> records;
    std::vector<CSymbol64> levels;
    // Set: the scene cannot be loaded.
    bool unreadable = false;
};

// The level's scene instances become models at their places named after their assets; a player-power compound
// among them stays inactive unless player powers are shown. The platform's camera table sets the orbit's ranges.
class PreviewInstancesTest : public PreviewSceneTest
{
protected:
    void SetUp() override
    {
        PreviewSceneTest::SetUp();
        if (HasFatalFailure())
            return;
        WritePhysicsArchive(DataRoot(), kPower, kPower, W::PlayerAsset());
        char text[512];
        std::snprintf(text, sizeof(text),
                      R"({"%016llX": {"asset": "%s", "archive": "%s"}, "%016llX": {"asset": "%s", "archive": "%s"}})",
                      static_cast<unsigned long long>(CSymbol64(CSymbol64::HashString(kBall)).Value()), kBall, kBall,
                      static_cast<unsigned long long>(CSymbol64(CSymbol64::HashString(kPower)).Value()), kPower,
                      kPower);
        SetAssetTable(text);
        // The game's JSON with two assets named in the common configuration, one a player-power compound.
        const std::filesystem::path json = std::filesystem::path(m_scratch.Path()) / "source" / "game" / "json" / "qorvale";
        std::filesystem::create_directories(json);
        std::filesystem::copy(std::string(ZYR_SOURCE_DB_DIR) + "/game/json/qorvale", json,
                              std::filesystem::copy_options::recursive);
        CJson common;
        const std::string commonPath = (json / "common_config.json").string();
        ASSERT_EQ(common.LoadFile(commonPath.c_str(), 1), kOk);
        ASSERT_EQ(common.SetBool("assets|t_player|compound|ball", 1), kOk);
        ASSERT_EQ(common.SetBool("assets|t_power|compound|player_power", 1), kOk);
        ASSERT_EQ(common.SaveFile(commonPath.c_str(), 0, 1), kOk);
        SetSourceDbRoot((std::filesystem::path(m_scratch.Path()) / "source").string());

        std::snprintf(text, sizeof(text),
                      R"({"platforms":{"#%llu":{"preview":"t_arena","preview_camera":{"pivot":[1,2],)"
                      R"("anim_orbitr":[4,6],"anim_polarr":[10,30],"anim_velocity":[1,2]}}}})",
                      static_cast<unsigned long long>(kArena.Value()));
        ASSERT_EQ(m_gameData.ParseText(text, std::strlen(text)), kOk);
        SQorSceneInstanceRecord ball;
        ball.asset = CSymbol64(CSymbol64::HashString(kBall));
        ball.position = {2.0f, 0.0f, 1.0f};
        SQorSceneInstanceRecord power;
        power.asset = CSymbol64(CSymbol64::HashString(kPower));
        power.position = {-2.0f, 0.0f, 0.0f};
        m_link.records = {ball, power};
        SetQorSceneLink(&m_link);
    }

    // Loads the arena; the instances' entities (after the level).
    std::vector<const SQorEntity*> Load(CQorPreviewScene* scene)
    {
        CQorPlatformPreview preview(scene);
        preview.SetPlatform(kArena);
        UpdateUntilShown(&preview);
        EXPECT_TRUE(preview.IsShown()) << CLogCapture::All(kLogError);
        std::vector<const SQorEntity*> instances;
        for (u64 i = 1; i < scene->GetLoadedIds().size(); ++i)
            instances.push_back(scene->FindEntity(scene->GetLoadedIds()[i]));
        while (!preview.AbortLoad())
        {
        }
        return instances;
    }

    static constexpr const char* kPower = "t_power";
    CInstanceSceneLink m_link;
};

TEST_F(PreviewInstancesTest, TheLevelsSceneInstancesStandAtTheirPlacesNamedAfterTheirAssets)
{
    CQorPreviewScene scene(&m_game, &m_gameData, CJson(), 0);
    const std::vector<const SQorEntity*> instances = Load(&scene);
    ASSERT_EQ(m_link.levels.size(), 1u);
    EXPECT_EQ(m_link.levels[0], CSymbol64(CSymbol64::HashString("t_arena"))) << "the level's own scene is read";
    ASSERT_EQ(instances.size(), 2u) << CLogCapture::All(kLogError);
    ASSERT_NE(instances[0], nullptr);
    ASSERT_NE(instances[1], nullptr);
    EXPECT_STREQ(instances[0]->name, kBall);
    EXPECT_STREQ(instances[1]->name, kPower);
    EXPECT_TRUE((instances[0]->flags & SQorEntity::kFlagActive) != 0);
    EXPECT_TRUE((instances[1]->flags & SQorEntity::kFlagActive) != 0) << "player powers are shown from construction";
    EXPECT_EQ(instances[0]->spawnPosition.x, 2.0f);
    EXPECT_EQ(instances[0]->spawnPosition.z, 1.0f);
    EXPECT_EQ(instances[1]->spawnPosition.x, -2.0f);
    // The platform's camera table: its ranges (a two-element pivot is not one: the orbit turns round the level).
    EXPECT_EQ(scene.GetCamera().radiusMotion.rangeA.min, 4.0f);
    EXPECT_EQ(scene.GetCamera().radiusMotion.rangeA.max, 6.0f);
    EXPECT_EQ(scene.GetCamera().azimuthMotion.rangeA.min, 10.0f);
    EXPECT_EQ(scene.GetCamera().azimuthMotion.rangeA.max, 30.0f);
    EXPECT_EQ(scene.GetCamera().radiusMotion.speedRange.max, 2.0f);
    EXPECT_TRUE(CLogCapture::All(kLogError).empty()) << CLogCapture::All(kLogError);
}

TEST_F(PreviewInstancesTest, APlayerPowerCompoundStaysInactiveWithoutShowPlayerPower)
{
    CQorPreviewScene scene(&m_game, &m_gameData, CJson(), 0);
    scene.SetShowPlayerPower(false);
    const std::vector<const SQorEntity*> instances = Load(&scene);
    ASSERT_EQ(instances.size(), 2u) << CLogCapture::All(kLogError);
    ASSERT_NE(instances[0], nullptr);
    ASSERT_NE(instances[1], nullptr);
    EXPECT_TRUE((instances[0]->flags & SQorEntity::kFlagActive) != 0) << "a compound of another kind is shown";
    EXPECT_FALSE((instances[1]->flags & SQorEntity::kFlagActive) != 0);
}

// A scene that cannot be read leaves the level and the parts; the failure is reported.
TEST_F(PreviewInstancesTest, AnUnreadableSceneLeavesTheLevelAndIsReported)
{
    m_link.unreadable = true;
    CQorPreviewScene scene(&m_game, &m_gameData, CJson(), 0);
    EXPECT_TRUE(Load(&scene).empty());
    EXPECT_EQ(scene.GetLoadedIds().size(), 1u) << "the level stays";
    EXPECT_NE(CLogCapture::All(kLogError).find("scene t_arena not found"), std::string::npos);
    EXPECT_EQ(scene.GetCamera().radiusMotion.rangeA.max, 6.0f) << "the camera is still fitted";
}

// Aborting a load that is under way stops it with the scene's records intact; a new load then runs to the end.
TEST_F(PreviewSceneTest, AnAbortedLoadLeavesTheSceneToTheNextOne)
{
    CQorPreviewScene scene(&m_game, &m_gameData, CJson(), 0);
    CQorPlatformPreview preview(&scene);
    preview.SetPlatform(kArena);
    Frame(&preview);
    int frames = 0;
    while (!preview.AbortLoad() && frames < 1000)
        ++frames;
    EXPECT_FALSE(preview.IsShown());
    preview.SetPlatform(kArena);
    UpdateUntilShown(&preview);
    ASSERT_TRUE(preview.IsShown());
    EXPECT_EQ(scene.GetLoadedIds().size(), 2u);
    u64 entities = 0;
    scene.GetRootEntityTable().ForEach([&](u64, SQorEntity&) { ++entities; });
    EXPECT_EQ(entities, 2u) << "the aborted load's entities went with the restart";
    while (!preview.AbortLoad())
    {
    }
}
} // namespace
} // namespace NZyrQorTest
