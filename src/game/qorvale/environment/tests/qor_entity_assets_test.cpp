// Entities made from level and model archives in a running game without graphics (headless), and with level and
// model nodes when graphics are forced on; the environment's archive list and the load fiber's archive unloading.
// The archives are written by the archive and physics writers, independent of the readers under test.
#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "audio/sound_player.h"
#include "engine/testing/engine_test_capacities.h"
#include "features/physics_feature.h"
#include "game/qorvale/environment/qor_sound_scene_link.h"
#include "game/qorvale/environment/tests/archive_game_fixture.h"
#include "game/qorvale/environment/tests/physics_archive_support.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/sound_link.h"
#include "nodes/level_node.h"
#include "nodes/model_node.h"
#include "nodes/testing/headless_scene.h"
#include "os/fiber.h"
#include "os/sys_os.h"
#include "physics/ph_zone.h"
#include "physics/physics_resource.h"
#include "script/squirrel_script.h"
#include "tools/archive_writer/archive_writer.h"
#include "tools/physics_writer/arena_assets.h"
#include "tools/physics_writer/physics_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

namespace NZyrQorTest
{
namespace
{
namespace W = NZyrEngine::NPhysicsWriter;

// Archive and asset names of the fixtures.
constexpr const char* kLevelArchive = "qor_test_level";
constexpr const char* kModelArchive = "qor_test_models";
constexpr const char* kCrate = "qor_test_crate";
constexpr const char* kMissingArchive = "qor_test_missing";
constexpr u32 kRootFallback = 1u << 28;
// Scene asset flag of a model with physics.
constexpr u32 kScenePhysics = 0x2;

CSymbol64 Sym(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

// What the scene link was asked.
class CRecordingSceneLink : public IQorSceneLink
{
public:
    SQorSceneInstance CreateDynamicInstance(SQorEnvironment*, u64 slot) override
    {
        ++live;
        return {{slot, ++made}};
    }
    void ReleaseDynamicInstance(const SQorSceneInstance&) override { --live; }
    void RegisterLevel(CLevel*) override { ++registered; }
    void UnregisterLevel(CLevel*) override { ++unregistered; }
    void ClearFogRamp() override {}

    u64 made = 0;
    i32 live = 0;
    u32 registered = 0;
    u32 unregistered = 0;
};

// A running game without graphics whose data root holds a level archive (one fixed body with the provisional-root
// mark at (0, -1, 0)), a model archive (the three-body chain: main mark on the first body, fallback on the last) and
// an asset table that sends the crate to the model archive.
class QorEntityAssets : public CQorArchiveGameTest
{
protected:
    void SetUp() override
    {
        CQorArchiveGameTest::SetUp();
        if (HasFatalFailure())
            return;
        const std::string root = DataRoot();
        W::SAsset level;
        level.bodies = {W::TetraBody({0.0f, -1.0f, 0.0f}, 0.5f, CPhBody::kStateFixed | kRootFallback)};
        WritePhysicsArchive(root, kLevelArchive, kLevelArchive, level);
        WritePhysicsArchive(root, kModelArchive, kCrate, W::MakeChain3Asset());
        char text[256];
        std::snprintf(text, sizeof(text), R"({"%016llX": {"asset": "%s", "archive": "%s"}})",
                      static_cast<unsigned long long>(Sym(kCrate).Value()), kCrate, kModelArchive);
        SetAssetTable(text);
    }

    // The references the loader's archive of name holds, 0 when it holds none.
    static i32 References(const char* name)
    {
        CArchiveResource* archive = nullptr;
        return GetArchiveLoader()->GetArchive(Sym(name), &archive) ? archive->GetReferenceCount() : 0;
    }
};

// A headless match server (no local client to host).
class CHeadlessServer : public CTestCommon
{
public:
    explicit CHeadlessServer(CQorvale* game) : CTestCommon(1, kQorEnvServer, nullptr, 33333, game) {}
};

TEST_F(QorEntityAssets, AHeadlessLevelSitsAtTheOriginAndAHeadlessModelIsMadeThroughTheLoadFiber)
{
    CHeadlessServer server(&m_game);
    ASSERT_FALSE(server.BuildsSceneObjects());

    // The level is asked for at a transform it does not get.
    SQorEntity* level = server.CreateEntity(~0ull, nullptr);
    ASSERT_NE(level, nullptr);
    const u64 levelId = level->id;
    EXPECT_EQ(level->CreateLevel(levelId, Sym(kLevelArchive), "arena", {4.0f, 5.0f, 6.0f}, {0.0f, 0.0f, 1.0f, 0.0f}),
              kOk);
    EXPECT_STREQ(level->name, "arena");
    EXPECT_STREQ(level->category, "level");
    EXPECT_EQ(level->nameSymbol, Sym("arena"));
    EXPECT_EQ(level->assetSymbol, Sym(kLevelArchive));
    EXPECT_NE(level->resourceOwner, nullptr) << "a headless level keeps its archive";
    EXPECT_EQ(level->flags & SQorEntity::kFlagBeingCreated, 0u);
    const CPhBody* floor = PhGetBody(level->GetRootBodyHandle());
    ASSERT_NE(floor, nullptr) << "the fallback mark makes the root when no body is a root candidate";
    EXPECT_NEAR(floor->centre.x, 0.0f, 1e-5f);
    EXPECT_NEAR(floor->centre.y, -1.0f, 1e-5f);
    EXPECT_NEAR(floor->centre.z, 0.0f, 1e-5f);
    EXPECT_EQ(floor->ownerWord, levelId);
    EXPECT_TRUE(floor->IsEnabled());
    EXPECT_EQ(References(kLevelArchive), 1);

    // The model comes through the load fiber, its archive through the environment's list.
    u64 modelId = ~0ull;
    server.RequestModel(&modelId, Sym(kCrate), {5.0f, 10.0f, 0.0f}, kQuatIdentity, "crate", true, true);
    server.entityLoadFiber.Finish();
    EXPECT_TRUE(server.archives.IsLoaded(Sym(kModelArchive)));
    SQorEntity* crate = server.FindEntity(modelId);
    ASSERT_NE(crate, nullptr);
    EXPECT_STREQ(crate->name, "crate");
    EXPECT_STREQ(crate->category, "model");
    EXPECT_EQ(crate->nameSymbol, Sym("crate"));
    ASSERT_NE(crate->bodySet, nullptr);
    ASSERT_EQ(crate->bodySet->bodies.Count(), 3u);
    EXPECT_TRUE(crate->GetRootBodyHandle().IsSameItem(crate->bodySet->bodies[0])) << "the root candidate wins";
    EXPECT_TRUE(crate->bodySet->secondaryBody.IsSameItem(crate->bodySet->bodies[0]));
    for (u64 i = 0; i < 3; ++i)
    {
        const CPhBody* body = crate->GetBodyByIndex(i);
        ASSERT_NE(body, nullptr);
        EXPECT_NEAR(body->centre.x, 5.0f, 1e-4f) << i;
        EXPECT_NEAR(body->centre.y, 10.0f + static_cast<f32>(i), 1e-4f) << i;
        EXPECT_EQ(body->ownerWord, modelId);
        EXPECT_TRUE(body->IsEnabled());
        EXPECT_EQ(Length(body->linearVelocity), 0.0f);
    }
    // A step later the chain has begun to fall.
    server.AdvancePhysics(1.0f / 30.0f);
    EXPECT_LT(crate->GetBodyByIndex(0)->centre.y, 10.0f);

    // Releasing twice is harmless; the level's archive reference goes with the first.
    EXPECT_EQ(level->ReleaseAssets(true, false), kOk);
    EXPECT_EQ(level->ReleaseAssets(true, false), kOk);
    EXPECT_EQ(level->bodySet, nullptr);
    EXPECT_EQ(level->resourceOwner, nullptr);
    EXPECT_STREQ(level->name, "");
    GetArchiveLoader()->WaitForUnloadTasks();
    EXPECT_EQ(References(kLevelArchive), 0);
}

TEST_F(QorEntityAssets, FailedCreationsEndReleasedWithErrorNames)
{
    CHeadlessServer server(&m_game);
    // A model asset that no archive holds: reported, nothing kept.
    SQorEntity* model = server.CreateEntity(~0ull, nullptr);
    ASSERT_NE(model, nullptr);
    model->CreateModel(model->id, Sym("qor_test_nothing"), "nothing", Sym("nothing"), {0.0f, 0.0f, 0.0f},
                       kQuatIdentity, false);
    EXPECT_EQ(model->model, nullptr);
    EXPECT_EQ(model->bodySet, nullptr);
    EXPECT_STREQ(model->name, "$$ERROR$$");
    EXPECT_STREQ(model->category, "$$ERROR$$");
    EXPECT_EQ(model->flags & SQorEntity::kFlagBeingCreated, 0u);

    // A level whose archive cannot be loaded ends the wait at the first failure instead of asking again.
    CLogCapture::Lines().clear();
    const u64 requests = GetArchiveLoader()->GetRequestCount();
    SQorEntity* level = server.CreateEntity(~0ull, nullptr);
    ASSERT_NE(level, nullptr);
    level->CreateLevelHeadless(level->id, Sym(kMissingArchive), "nowhere", {0.0f, 0.0f, 0.0f}, kQuatIdentity);
    EXPECT_STREQ(level->name, "$$ERROR$$");
    EXPECT_STREQ(level->category, "$$ERROR$$");
    EXPECT_EQ(level->resourceOwner, nullptr);
    EXPECT_EQ(level->bodySet, nullptr);
    EXPECT_EQ(level->flags & SQorEntity::kFlagBeingCreated, 0u);
    EXPECT_EQ(CLogCapture::Count(kLogError, "Error occured while streaming archive"), 1u)
        << CLogCapture::All(kLogError);
    EXPECT_EQ(GetArchiveLoader()->GetRequestCount(), requests) << "no request is left behind";
}

TEST_F(QorEntityAssets, TheArchiveListLoadsEachArchiveOnceAndUnloadsOnlyWhatItLoaded)
{
    CTestScene scene(1);
    SQorArchives& list = scene.archives;
    list.LoadArchive(Sym(kModelArchive));
    list.LoadArchive(Sym(kModelArchive));
    list.LoadArchiveForAsset(Sym(kCrate));
    EXPECT_EQ(list.loaded.Count(), 1u);
    EXPECT_EQ(References(kModelArchive), 1) << "a loaded id never reaches the loader again";

    // A failing archive: LoadArchive leaves it out; an asset whose archive fails to load is kept out the same
    // way when the failure comes during the wait.
    list.LoadArchive(Sym(kMissingArchive));
    EXPECT_FALSE(list.IsLoaded(Sym(kMissingArchive)));

    // An id only requested is not unloaded; completion moves it to loaded.
    list.RequestArchive(Sym(kLevelArchive));
    EXPECT_TRUE(list.IsPending(Sym(kLevelArchive)));
    list.UnloadArchive(Sym(kLevelArchive));
    EXPECT_TRUE(list.IsPending(Sym(kLevelArchive)));
    for (u32 i = 0; i < 10000 && list.IsPending(Sym(kLevelArchive)); ++i)
        QorArchiveWaitStep(false), list.CompletePendingLoads();
    EXPECT_TRUE(list.IsLoaded(Sym(kLevelArchive)));
    EXPECT_EQ(References(kLevelArchive), 1);

    list.UnloadArchive(Sym(kModelArchive));
    EXPECT_FALSE(list.IsLoaded(Sym(kModelArchive)));
    list.UnloadAll();
    EXPECT_TRUE(list.loaded.IsEmpty());
    GetArchiveLoader()->WaitForUnloadTasks();
    EXPECT_EQ(References(kModelArchive), 0);
    EXPECT_EQ(References(kLevelArchive), 0);
}

// An id asked for again while its first request is still pending costs the loader no second reference: the list
// gives back one reference for it, so the archive must end up unloaded.
TEST_F(QorEntityAssets, AnArchiveAskedForAgainWhilePendingHoldsOneReference)
{
    CTestScene scene(1);
    SQorArchives& list = scene.archives;
    list.RequestArchive(Sym(kLevelArchive));
    list.RequestArchive(Sym(kLevelArchive));
    EXPECT_EQ(list.pending.Count(), 1u);
    for (u32 i = 0; i < 10000 && list.IsPending(Sym(kLevelArchive)); ++i)
        QorArchiveWaitStep(false), list.CompletePendingLoads();
    ASSERT_TRUE(list.IsLoaded(Sym(kLevelArchive)));
    EXPECT_EQ(References(kLevelArchive), 1) << "two requests of one pending id";

    list.RequestArchive(Sym(kModelArchive));
    list.LoadArchive(Sym(kModelArchive));
    EXPECT_TRUE(list.IsLoaded(Sym(kModelArchive)));
    EXPECT_FALSE(list.IsPending(Sym(kModelArchive))) << "the wait completed the pending load";
    EXPECT_EQ(References(kModelArchive), 1) << "a load of a pending id";

    list.UnloadAll();
    GetArchiveLoader()->WaitForUnloadTasks();
    EXPECT_EQ(References(kLevelArchive), 0);
    EXPECT_EQ(References(kModelArchive), 0);

    list.RequestArchive(Sym(kModelArchive));
    list.LoadArchiveNow(Sym(kModelArchive));
    EXPECT_TRUE(list.IsLoaded(Sym(kModelArchive)));
    EXPECT_FALSE(list.IsPending(Sym(kModelArchive)));
    EXPECT_EQ(References(kModelArchive), 1) << "a load on this thread of a pending id";
    list.UnloadAll();
    GetArchiveLoader()->WaitForUnloadTasks();
    EXPECT_EQ(References(kModelArchive), 0);
}

// Two fibers that load the same archive into one list (the load fibers of a hosting server and of its local client
// both load into the server's list) leave it with one reference between them.
TEST_F(QorEntityAssets, TwoFibersLoadingOneArchiveHoldOneReference)
{
    class CLoadingFiber : public CFiber
    {
    public:
        explicit CLoadingFiber(SQorArchives* list) : m_list(list) {}
        void Run() override { m_list->LoadArchive(Sym(kLevelArchive)); }

    private:
        SQorArchives* m_list;
    };
    CTestScene scene(1);
    CLoadingFiber first(&scene.archives);
    CLoadingFiber second(&scene.archives);
    ASSERT_EQ(first.Create(), kOk);
    ASSERT_EQ(second.Create(), kOk);
    for (u32 i = 0; i < 10000 && !(first.IsFinished() && second.IsFinished()); ++i)
    {
        first.Resume();
        second.Resume();
        QorArchiveWaitStep(false);
    }
    ASSERT_TRUE(first.IsFinished() && second.IsFinished());
    first.Finish();
    second.Finish();
    EXPECT_TRUE(scene.archives.IsLoaded(Sym(kLevelArchive)));
    EXPECT_FALSE(scene.archives.IsPending(Sym(kLevelArchive)));
    EXPECT_EQ(References(kLevelArchive), 1);
    scene.archives.UnloadAll();
    GetArchiveLoader()->WaitForUnloadTasks();
    EXPECT_EQ(References(kLevelArchive), 0);
}

TEST_F(QorEntityAssets, TheLoadFiberUnloadsAnArchiveOnlyARemovedEntityUsed)
{
    CHeadlessServer server(&m_game);
    server.entityLoadFiber.fiberFlags |= CQorEntityLoadFiber::kUnloadArchives;
    u64 id = ~0ull;
    server.RequestModel(&id, Sym(kCrate), {0.0f, 5.0f, 0.0f}, kQuatIdentity, "crate", true, true);
    server.entityLoadFiber.Finish();
    ASSERT_NE(server.FindEntity(id), nullptr);
    EXPECT_TRUE(server.archives.IsLoaded(Sym(kModelArchive))) << "the entity still uses it";
    server.RequestRemoval(&id);
    server.entityLoadFiber.Finish();
    EXPECT_FALSE(server.archives.IsLoaded(Sym(kModelArchive)));
    GetArchiveLoader()->WaitForUnloadTasks();
    EXPECT_EQ(References(kModelArchive), 0);
}

TEST_F(QorEntityAssets, WithGraphicsLevelsAndModelsGetSceneNodesWhosePhysicsFeaturesHoldTheBodies)
{
    GetQorGameState().graphics = 1;
    CHeadlessSceneFactory scenes;
    scenes.assets[Sym(kLevelArchive).Value()].flags = kScenePhysics;
    scenes.assets[Sym(kCrate).Value()].flags = kScenePhysics;
    SetModelSceneFactory(&scenes);
    CRecordingSceneLink link;
    SetQorSceneLink(&link);
    CTestScene scene(1);
    scene.engine = &m_game;
    ASSERT_TRUE(scene.BuildsSceneObjects());

    // A level made twice on one record: the first is released before the second, its id listed twice.
    SQorEntity* level = scene.CreateEntity(~0ull, nullptr);
    ASSERT_NE(level, nullptr);
    level->SetEnvironment(&scene);
    for (u32 i = 0; i < 2; ++i)
        ASSERT_EQ(level->CreateLevel(level->id, Sym(kLevelArchive), "arena", {0.0f, 0.0f, 0.0f}, kQuatIdentity),
                  kOk)
            << CLogCapture::All(kLogError);
    ASSERT_EQ(scene.levelIds.Count(), 2u);
    EXPECT_EQ(scene.levelIds[0], level->id);
    EXPECT_EQ(scene.levelIds[1], level->id);
    EXPECT_EQ(link.registered, 2u);
    EXPECT_EQ(link.unregistered, 1u);
    ASSERT_NE(level->level, nullptr);
    EXPECT_TRUE(level->level->IsLoaded());
    EXPECT_EQ(level->bodySet, nullptr) << "the level's feature holds its bodies";
    const CPhBody* floor = level->BodiesBegin().Body();
    ASSERT_NE(floor, nullptr);
    EXPECT_EQ(floor->ownerValue, level->id) << "the level's load names the entity as the owner";
    EXPECT_EQ(References(kLevelArchive), 1) << "the first level's reference went with it";

    // A model drawn through a dynamic instance: visibility makes and drops the instance, not the hidden flag.
    scene.instanceSlots.Add(Sym(kCrate).Value());
    scene.instanceSlots.Add(7);
    scene.archives.LoadArchiveForAsset(Sym(kCrate));
    SQorEntity* crate = scene.CreateEntity(~0ull, nullptr);
    ASSERT_NE(crate, nullptr);
    crate->SetEnvironment(&scene);
    crate->CreateModelByName(crate->id, Sym(kCrate), "crate", {2.0f, 3.0f, 0.0f}, kQuatIdentity, false);
    ASSERT_NE(crate->model, nullptr) << CLogCapture::All(kLogError);
    EXPECT_STREQ(crate->category, "model");
    EXPECT_EQ(crate->globEntry, 7u);
    EXPECT_NE(crate->flags & SQorEntity::kFlagSceneGlob, 0u);
    EXPECT_TRUE(crate->sceneInstance.IsSet());
    const u32 hidden = crate->model->GetFlags() & CModel::kFlagHidden;
    EXPECT_NE(hidden, 0u) << "the instance draws the model";
    crate->SetVisible(false);
    EXPECT_FALSE(crate->sceneInstance.IsSet());
    EXPECT_EQ(crate->model->GetFlags() & CModel::kFlagHidden, hidden);
    crate->SetVisible(true);
    EXPECT_TRUE(crate->sceneInstance.IsSet());
    u32 bodies = 0;
    for (SQorBodyIterator it = crate->BodiesBegin(); !it.AtEnd(); it.Next())
    {
        const CPhBody* body = it.Body();
        ASSERT_NE(body, nullptr);
        EXPECT_NEAR(body->centre.x, 2.0f, 1e-4f);
        EXPECT_EQ(body->ownerWord, crate->id);
        ++bodies;
    }
    EXPECT_EQ(bodies, 3u);

    // Deactivation hides the model and takes its feature out of the world.
    crate->SetActive(false);
    EXPECT_FALSE(crate->sceneInstance.IsSet());
    EXPECT_EQ(crate->GetPhysicsFeature()->GetFeatureFlags() & CPhysicsFeature::kFlagInWorld, 0u);
    EXPECT_FALSE(PhGetBody(crate->GetRootBodyHandle())->IsEnabled());

    // A body set that survives the release joins the new model: the feature adopts its bodies, the two sets never
    // collide, and the set's root stands for the model.
    SQorEntity* joined = scene.CreateEntity(~0ull, nullptr);
    ASSERT_NE(joined, nullptr);
    joined->SetEnvironment(&scene);
    joined->CreateModelHeadless(joined->id, Sym(kCrate), "kept", {0.0f, 8.0f, 0.0f}, kQuatIdentity);
    ASSERT_NE(joined->bodySet, nullptr);
    const SPhItemHandle keptRoot = joined->bodySet->rootBody;
    const SPhItemHandle keptBody = joined->bodySet->bodies[1];
    joined->CreateModelByName(joined->id, Sym(kCrate), "joined", {4.0f, 8.0f, 0.0f}, kQuatIdentity, true);
    ASSERT_NE(joined->model, nullptr) << CLogCapture::All(kLogError);
    ASSERT_NE(joined->bodySet, nullptr);
    const CPhysicsAssetInstance* instance = joined->GetPhysicsFeature()->GetInstance();
    ASSERT_EQ(instance->bodies.Count(), 6u);
    EXPECT_TRUE(joined->GetRootBodyHandle().IsSameItem(keptRoot));
    EXPECT_TRUE(joined->GetPhysicsFeature()->GetMainBody().IsSameItem(keptRoot));
    EXPECT_TRUE(joined->bodySet->secondaryBody.IsSameItem(instance->bodies[0]));
    EXPECT_TRUE(joined->HasTwoBodies());
    CPhZone* zone = PhGetBody(keptBody)->GetZone();
    ASSERT_NE(zone, nullptr);
    const SPhItemHandle modelRoot = instance->bodies[0];
    EXPECT_TRUE(zone->exceptionSet.HasPair(modelRoot, keptBody, 0xFFFF));
    EXPECT_EQ(joined->ReleaseAssets(true, false), kOk);
    EXPECT_FALSE(zone->exceptionSet.HasPair(modelRoot, keptBody, 0xFFFF));
    EXPECT_EQ(joined->bodySet, nullptr);

    // Release, twice, leaves empty shells and gives everything back.
    for (SQorEntity* entity : {crate, level})
        for (u32 i = 0; i < 2; ++i)
        {
            EXPECT_EQ(entity->ReleaseAssets(true, false), kOk);
            EXPECT_EQ(entity->model, nullptr);
            EXPECT_EQ(entity->level, nullptr);
            EXPECT_EQ(entity->nodeA, nullptr);
        }
    EXPECT_EQ(link.live, 0);
    EXPECT_EQ(link.unregistered, 2u);
    EXPECT_EQ(scenes.alive, 0);
}
TEST_F(QorEntityAssets, ReplicatedScriptMessagesReachTheScriptQueueAtOnceOrThroughTheDeferredQueue)
{
    CSquirrelScript* script = CQorvale::GetSquirrelHost()->GetGlobalScript();
    ASSERT_NE(script, nullptr);
    const char* queue = "global|broadcaster|q_";
    ASSERT_EQ(script->GetSize(queue), 0u);

    // A front-end scene writes at once; only a player's form carries a pid.
    CTestScene scene(1);
    SQorEntity* form = scene.CreateEntity(~0ull, nullptr);
    ASSERT_NE(form, nullptr);
    form->SetEnvironment(&scene);
    form->playerSlot = 3;
    form->Replicate(SQorEntity::EScriptValue::Text, Sym("greet"), 0.0f, CSymbol64(), "hello");
    EXPECT_EQ(script->GetSize(queue), 0u) << "flag 45 clear: nothing replicates";
    form->flags |= SQorEntity::kFlagReplicateMessages;
    form->Replicate(SQorEntity::EScriptValue::Text, Sym("greet"), 0.0f, CSymbol64(), "hello");
    form->Replicate(SQorEntity::EScriptValue::Text, CSymbol64(), 0.0f, CSymbol64(), "empty message");
    ASSERT_EQ(script->GetSize(queue), 1u);
    EXPECT_EQ(script->GetInteger("global|broadcaster|q_[0]|message", 0, true), Sym("greet").Signed());
    EXPECT_EQ(script->GetInteger("global|broadcaster|q_[0]|sender", 0, true), -4);
    EXPECT_EQ(script->GetInteger("global|broadcaster|q_[0]|data|en[0]", 0, true), -1);
    EXPECT_EQ(script->GetInteger("global|broadcaster|q_[0]|data|en[1]", -1, true), static_cast<i64>(form->id));
    EXPECT_EQ(script->GetInteger("global|broadcaster|q_[0]|data|en[2]", -1, true), scene.environmentIndex);
    EXPECT_STREQ(script->GetString("global|broadcaster|q_[0]|data|value", "", true), "hello");
    EXPECT_EQ(script->GetInteger("global|broadcaster|q_[0]|data|pid", -1, true), 3);

    // A match environment queues the messages; a message of an entity gone by then is dropped.
    CHeadlessServer server(&m_game);
    SQorEntity* ball = server.CreateEntity(~0ull, nullptr);
    SQorEntity* gone = server.CreateEntity(~0ull, nullptr);
    ASSERT_NE(ball, nullptr);
    ASSERT_NE(gone, nullptr);
    for (SQorEntity* entity : {ball, gone})
    {
        entity->SetEnvironment(&server);
        entity->flags |= SQorEntity::kFlagReplicateMessages;
    }
    ball->Replicate(SQorEntity::EScriptValue::Real, Sym("speed"), 2.5f, CSymbol64(), nullptr);
    gone->Replicate(SQorEntity::EScriptValue::None, Sym("bye"), 0.0f, CSymbol64(), nullptr);
    ball->Replicate(SQorEntity::EScriptValue::Symbol, Sym("team"), 0.0f, Sym("red"), nullptr);
    EXPECT_TRUE(server.HasDeferredEvents());
    EXPECT_EQ(script->GetSize(queue), 1u);
    ASSERT_TRUE(server.RemoveEntity(gone->id));
    server.FlushDeferredEvents();
    EXPECT_FALSE(server.HasDeferredEvents());
    ASSERT_EQ(script->GetSize(queue), 3u);
    EXPECT_EQ(script->GetInteger("global|broadcaster|q_[1]|message", 0, true), Sym("speed").Signed());
    EXPECT_FLOAT_EQ(script->GetFloat("global|broadcaster|q_[1]|data|value", 0.0f, true), 2.5f);
    EXPECT_EQ(script->GetInteger("global|broadcaster|q_[1]|data|pid", -1, false), -1) << "not a player's form";
    EXPECT_EQ(script->GetInteger("global|broadcaster|q_[2]|message", 0, true), Sym("team").Signed());
    EXPECT_EQ(script->GetInteger("global|broadcaster|q_[2]|data|value", 0, true), Sym("red").Signed());
}
TEST_F(QorEntityAssets, WithoutALinkOfItsOwnALevelRegistersWithTheEnginesSoundPlayer)
{
    CSoundPlayer* player = GetSoundPlayer();
    ASSERT_NE(player, nullptr) << "the synthetic run makes the silent player";
    GetQorGameState().graphics = 1;
    CHeadlessSceneFactory scenes;
    scenes.assets[Sym(kLevelArchive).Value()].flags = kScenePhysics;
    SetModelSceneFactory(&scenes);
    SetQorSceneLink(nullptr);
    CTestScene scene(1);
    scene.engine = &m_game;
    ASSERT_EQ(GetQorSceneLink(), &GetSoundSceneLink()) << "an environment installs it when none is installed";
    ASSERT_TRUE(scene.BuildsSceneObjects());

    const u64 before = player->Levels().Count();
    SQorEntity* level = scene.CreateEntity(~0ull, nullptr);
    ASSERT_NE(level, nullptr);
    level->SetEnvironment(&scene);
    ASSERT_EQ(level->CreateLevel(level->id, Sym(kLevelArchive), "arena", {0.0f, 0.0f, 0.0f}, kQuatIdentity), kOk)
        << CLogCapture::All(kLogError);
    ASSERT_EQ(player->Levels().Count(), before + 1);
    EXPECT_EQ(player->Levels()[before].level, level->level);
    EXPECT_FALSE(level->sceneInstance.IsSet()) << "this link makes no dynamic instance";

    EXPECT_EQ(level->ReleaseAssets(true, false), kOk);
    EXPECT_EQ(player->Levels().Count(), before) << "the release unregistered it";

    // A link installed beforehand is kept.
    CRecordingSceneLink own;
    SetQorSceneLink(&own);
    CTestScene second(1);
    EXPECT_EQ(GetQorSceneLink(), &own);
}

// The test arena level and player model in archives of their own names, the player sent to its archive by the
// asset table.
class QorArenaAssets : public QorEntityAssets
{
protected:
    void SetUp() override
    {
        QorEntityAssets::SetUp();
        if (HasFatalFailure())
            return;
        const std::string root = DataRoot();
        WritePhysicsArchive(root, "t_arena", "t_arena", W::ArenaAsset());
        WritePhysicsArchive(root, "t_player", "t_player", W::PlayerAsset());
        char text[256];
        std::snprintf(text, sizeof(text), R"({"%016llX": {"asset": "t_player", "archive": "t_player"}})",
                      static_cast<unsigned long long>(Sym("t_player").Value()));
        SetAssetTable(text);
    }
};

TEST_F(QorArenaAssets, APlayerModelDroppedIntoTheArenaLevelComesToRestOnItsFloor)
{
    CHeadlessServer server(&m_game);
    SQorEntity* level = server.CreateEntity(~0ull, nullptr);
    ASSERT_NE(level, nullptr);
    ASSERT_EQ(level->CreateLevel(level->id, Sym("t_arena"), "arena", {0.0f, 0.0f, 0.0f}, kQuatIdentity), kOk)
        << CLogCapture::All(kLogError);
    const CPhBody* floor = PhGetBody(level->GetRootBodyHandle());
    ASSERT_NE(floor, nullptr) << "the arena's body is the level's root";
    EXPECT_TRUE(floor->IsFixed());

    u64 playerId = ~0ull;
    server.RequestModel(&playerId, Sym("t_player"), {1.0f, 2.0f, -1.5f}, kQuatIdentity, "player", true, true);
    server.entityLoadFiber.Finish();
    SQorEntity* player = server.FindEntity(playerId);
    ASSERT_NE(player, nullptr) << CLogCapture::All(kLogError);
    ASSERT_NE(player->bodySet, nullptr);
    ASSERT_EQ(player->bodySet->bodies.Count(), 1u);
    const CPhBody* ball = player->GetBodyByIndex(0);
    ASSERT_NE(ball, nullptr);
    EXPECT_NEAR(ball->centre.y, 2.0f, 1e-4f);

    // Four seconds of play: it falls half a metre and a bit, lands and settles.
    f32 lowest = 2.0f;
    for (u32 step = 0; step < 240; ++step)
    {
        server.AdvancePhysics(1.0f / 60.0f);
        for (const CVector3& p : ball->positions)
            lowest = std::min(lowest, p.y);
    }
    EXPECT_GT(lowest, -0.02f) << "the ball never sinks through the floor";
    // The ball's particles are a polyhedron round its radius and it squashes a little under its weight: it rests
    // with its lowest particle on the floor and its centre somewhat below one radius up.
    f32 restingLowest = 2.0f;
    for (const CVector3& p : ball->positions)
        restingLowest = std::min(restingLowest, p.y);
    EXPECT_NEAR(restingLowest, 0.0f, 0.02f) << "it rests on the floor";
    EXPECT_GT(ball->centre.y, W::kPlayerRadius - 0.12f);
    EXPECT_LT(ball->centre.y, W::kPlayerRadius + 0.02f);
    EXPECT_NEAR(ball->centre.x, 1.0f, 0.25f);
    EXPECT_NEAR(ball->centre.z, -1.5f, 0.25f);
    EXPECT_LT(Length(ball->linearVelocity), 0.05f);
}
} // namespace
} // namespace NZyrQorTest
