// The chooser stage: spawning forms with their attachments in one viewport, a chooser loading its forms onto the
// stage, removing forms with their attachments, the stage's name and gravity.
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_scene_link.h"
#include "game/qorvale/frontend/chooser_stage.h"
#include "game/qorvale/frontend/chooser_stage_host.h"
#include "game/qorvale/game_state.h"
#include "json/json.h"
#include "nodes/camera_node.h"
#include "numerics/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The graphics side as the stage reaches it: which viewports each entity is shown in.
class CViewportRecorder final : public IQorSceneLink
{
public:
    // Installs itself as the one current scene link and keeps the one it displaced, which the
    // destructor puts back. Recorders must therefore end in the reverse order of their creation,
    // and a recorder has to exist before the stage whose masks it is to catch.
    CViewportRecorder() : m_previous(GetQorSceneLink()) { SetQorSceneLink(this); }
    ~CViewportRecorder() override { SetQorSceneLink(m_previous); }
    SQorSceneInstance CreateDynamicInstance(SQorEnvironment*, u64) override { return {}; }
    void ReleaseDynamicInstance(const SQorSceneInstance&) override {}
    // Keyed by entity id, so a later mask for the same entity overwrites the earlier one and the
    // size of the map is the number of distinct entities that were given a mask.
    void SetViewportMask(SQorEntity* entity, u32 mask) override { masks[entity->id] = mask; }
    void RegisterLevel(CLevel*) override {}
    void UnregisterLevel(CLevel*) override {}
    void ClearFogRamp() override {}

    std::map<u64, u32> masks;

private:
    IQorSceneLink* m_previous;
};

// A form with two floating attachments (one unnamed, one named) and a tumbling one, none with a scene.
constexpr const char* kDressedForm = R"({"form_name": "brute", "nav": {"query": 2},
    "resource": {"attachments": {"floating": [-1, ["Feather", -1]], "tumbling": [-1]}},
    "player_event_parms": {"mood": "calm", "speed": 2}})";

TEST(ChooserStageTest, ASpawnedFormAndEachAttachmentShowOnlyInTheChoosersViewport)
{
    CViewportRecorder viewports;
    CQorChooserEnv stage(nullptr, 0, "default");
    CJson config;
    ASSERT_EQ(config.ParseText(kDressedForm, std::strlen(kDressedForm)), 0);
    SQorFormSpawn spawn;
    spawn.config = &config;
    spawn.position = {1.0f, 2.0f, 3.0f};
    // 37 is 32 + 5, so the low five bits leave 5, and the mask expected below is 1 << 5, that is
    // 32.
    spawn.viewport = 37; // only the low five bits count
    spawn.ownerSlot = 5;
    const u64 id = stage.SpawnForm(spawn);
    const SQorEntity* form = stage.FindEntity(id);
    ASSERT_NE(form, nullptr);
    EXPECT_STREQ(form->name, "brute");
    EXPECT_EQ(form->ownerSlot, 5);
    EXPECT_NE(form->flags & SQorEntity::kFlagNetworked, 0u);
    EXPECT_NE(form->flags & SQorEntity::kFlagGroundFilter, 0u);
    EXPECT_EQ(form->spawnPosition.z, 3.0f);
    ASSERT_EQ(form->children.Count(), 3u);
    // The floating list comes first and the tumbling one after it, with one index running through
    // both. An unnamed entry takes its name from that index, and the named one still uses up a
    // number, so the tumbling attachment is 2 and not 1.
    const char* names[3] = {"Attachment 0", "Feather", "Attachment 2"};
    for (u64 i = 0; i < 3; ++i)
    {
        const SQorEntity* attachment = stage.FindEntity(form->children[i]);
        ASSERT_NE(attachment, nullptr) << i;
        EXPECT_STREQ(attachment->name, names[i]);
        EXPECT_EQ(attachment->attachParent, id);
        EXPECT_EQ((attachment->flags & SQorEntity::kFlagAttachedInWorld) != 0, i == 2) << "only the tumbling one";
    }
    ASSERT_EQ(viewports.masks.size(), 4u) << "the form and its three attachments";
    for (const auto& [entity, mask] : viewports.masks)
        EXPECT_EQ(mask, 1u << 5) << "entity " << entity;
    // The index wraps at 32 rather than shifting a 32-bit value out of range: 31 gives the top
    // bit, and 32 comes round to viewport 0 with mask 1.
    EXPECT_EQ(ChooserViewportMask(0), 1u);
    EXPECT_EQ(ChooserViewportMask(31), 1u << 31);
    EXPECT_EQ(ChooserViewportMask(32), 1u);
}

TEST(ChooserStageTest, ABareFormIsARecordWithoutAttachmentsInItsViewport)
{
    CViewportRecorder viewports;
    CQorChooserEnv stage(nullptr, 0, "default");
    SQorFormSpawn spawn;
    // No configuration is set on this spawn. The form must still become an entity and receive its
    // mask, 1 << 2 = 4.
    spawn.viewport = 2;
    const u64 id = stage.SpawnForm(spawn);
    const SQorEntity* form = stage.FindEntity(id);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->children.Count(), 0u);
    EXPECT_EQ(viewports.masks[id], 4u);
}

// A chooser standing its forms on a real stage; the loadouts' configurations load across a yield each (as an
// archive would) and every form event is recorded.
class CStageChooserHost final : public CQorChooserStageHost
{
public:
    // The 3 given to the base equals the matchSlot the fixture puts in its setup. The ring test
    // expects that number both as the ownerSlot of the forms and as the matchSlot of the slots.
    CStageChooserHost(CQorChooserEnv* stage, u64 viewport) : CQorChooserStageHost(stage, viewport, 3)
    {
        for (int i = 0; i < 3; ++i)
        {
            // Gives form0, form1 and form2, each with two unnamed floating attachments, so every
            // loaded form adds three entities to the stage.
            const std::string text = R"({"form_name": "form)" + std::to_string(i) +
                                     R"(", "resource": {"attachments": {"floating": [-1, -1]}}})";
            // Each document has its own heap allocation, so the raw pointers handed out by
            // GetFormConfig do not depend on where the vector keeps its elements.
            configs.push_back(std::make_unique<CJson>());
            // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function
            // and cannot be used in a constructor.
            EXPECT_EQ(configs.back()->ParseText(text.c_str(), text.size()), 0);
        }
    }
    const CJson* GetFormConfig(u64 loadout) override
    {
        // Recorded before the yield, so a test can see that a load has begun while it is still
        // suspended. The yield also means this method has to be called from inside a fiber.
        loadouts.push_back(loadout);
        CFiber::Yield(true);
        return loadout < configs.size() ? configs[loadout].get() : nullptr;
    }
    void PostFormEvent(u64 id, const char* event, const CJson* config) override
    {
        // The id is joined to the event name so that one string comparison checks both which event
        // came and for which form. The base still gets the event afterwards, so its own handling
        // stays in play.
        events.push_back(std::string(event) + " @" + std::to_string(id));
        CQorChooserStageHost::PostFormEvent(id, event, config);
    }
    i32 GetPhase() override { return 2; }
    bool HasChooserScreen() override { return true; }
    u64 GetClassCards() override { return 0; }
    void Post(const char*, EQorChooserEventSource) override {}
    void PlaySound(const char* event) override { sounds.push_back(event); }

    std::vector<std::unique_ptr<CJson>> configs;
    std::vector<u64> loadouts;
    std::vector<std::string> events;
    std::vector<std::string> sounds;
};

class ChooserStageFormsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The tests look for these numbers again: the y of 4 in spawn_offset as the height of the
        // slots, and cam_near, cam_far and cam_fov in the camera test.
        const char* text = R"({"chooser":{"default":{"cam_focus":[0,0,0],"cam_distance":6,"distrib_arclen":6,
            "spawn_offset":[0,4,0],"cam_fov":60,"cam_near":0.5,"cam_far":300}}})";
        ASSERT_EQ(config.ParseText(text, std::strlen(text)), 0);
        setup.config = &config;
        // Must agree with the viewport the host is built with below; viewport 1 gives the mask 1
        // << 1 = 2 that the tests expect.
        setup.viewport = 1;
        setup.matchSlot = 3;
        setup.loadoutCount = 3;
        // Selects the middle slot. It is the one that enters the front during a load and the one
        // that stays when the forms are locked.
        setup.formIndex = 1;
        // Makes the chooser begin its first fall without a BeginFall call from the test, which is
        // why the second-fall test counts two fall_begin sounds after calling it once.
        setup.fallNow = true;
    }
    void LoadAll(CQorChooser* chooser)
    {
        // Each loadout needs more than one update because its configuration yields. The bound of
        // 50 turns a load that never finishes into a failure instead of a hang.
        for (int i = 0; i < 50 && (chooser->GetSelection().GetFlags() & kChooserSlotsLoaded) == 0; ++i)
            chooser->Update(SQorChooserInput(), 0.016f);
        // A fatal failure here leaves only this helper; the calling test goes on with its next
        // line.
        ASSERT_NE(chooser->GetSelection().GetFlags() & kChooserSlotsLoaded, 0u);
    }
    std::vector<std::string> EnterFronts() const
    {
        std::vector<std::string> out;
        // Searching backwards from position 0 can match only at the start of the string, so this
        // is a prefix test that ignores the id at the end. The events keep the order in which they
        // were posted.
        for (const std::string& event : host.events)
            if (event.rfind("events|player|chooser|enter_front", 0) == 0)
                out.push_back(event);
        return out;
    }

    // The order of these members matters. The recorder is in place before the stage exists and is
    // destroyed after it, and the host takes the address of the stage, so the stage has to come
    // before it.
    CViewportRecorder viewports;
    CQorChooserEnv stage{nullptr, 0, "default"};
    CStageChooserHost host{&stage, 1};
    CJson config;
    SQorChooserSetup setup;
};

TEST_F(ChooserStageFormsTest, EachLoadoutsFormStandsOnItsRingPlaceWithItsAttachmentsInTheChoosersViewport)
{
    CQorChooser chooser(&host, setup);
    LoadAll(&chooser);
    // Each loadout is asked for once and in slot order, even though the load is suspended in
    // between.
    EXPECT_EQ(host.loadouts, (std::vector<u64>{0, 1, 2}));
    const std::vector<SQorChooserSlot>& slots = chooser.GetSlots();
    ASSERT_EQ(slots.size(), 3u);
    for (u64 i = 0; i < 3; ++i)
    {
        const SQorEntity* form = stage.FindEntity(slots[i].entityId);
        ASSERT_NE(form, nullptr) << i;
        EXPECT_STREQ(form->name, ("form" + std::to_string(i)).c_str());
        EXPECT_EQ(form->ownerSlot, 3);
        EXPECT_EQ(slots[i].matchSlot, 3);
        EXPECT_FLOAT_EQ(form->spawnPosition.y, slots[i].position.y);
        EXPECT_FLOAT_EQ(slots[i].position.y, 4.0f) << "the ring place lifted by the spawn offset";
        ASSERT_EQ(form->children.Count(), 2u);
    }
    EXPECT_NE(slots[0].position.x, slots[1].position.x) << "each on its own place of the ring";
    // Three forms with two attachments each make 3 * (1 + 2) = 9 entities.
    EXPECT_EQ(viewports.masks.size(), 9u) << "three forms and six attachments";
    for (const auto& [entity, mask] : viewports.masks)
        EXPECT_EQ(mask, 2u) << "entity " << entity;
    EXPECT_EQ(EnterFronts(), (std::vector<std::string>{"events|player|chooser|enter_front @" +
                                                       std::to_string(slots[1].entityId)}))
        << "only the selected slot enters the front while loading";
}

TEST_F(ChooserStageFormsTest, ASecondFallLetsTheRunningLoadEndThenSpawnsEveryFormAgain)
{
    CQorChooser chooser(&host, setup);
    // One update starts the load and runs it to the first yield, so only loadout 0 has been asked
    // for.
    chooser.Update(SQorChooserInput(), 0.016f);
    ASSERT_EQ(host.loadouts.size(), 1u) << "the load is under way";
    chooser.BeginFall();
    // No update lies between BeginFall and this check, so BeginFall itself must have carried the
    // suspended load through loadouts 1 and 2. The second round has not asked for anything yet.
    EXPECT_EQ(host.loadouts, (std::vector<u64>{0, 1, 2})) << "the running load ended first";
    // Taken between the two loads as a dividing mark: entities created from here on get this id or
    // a higher one, so a slot still holding a form of the first load would show a smaller id.
    const u64 firstLoadForms = stage.nextEntityId;
    LoadAll(&chooser);
    EXPECT_EQ(host.loadouts, (std::vector<u64>{0, 1, 2, 0, 1, 2})) << "then every slot loaded again";
    const std::vector<SQorChooserSlot>& slots = chooser.GetSlots();
    for (const SQorChooserSlot& slot : slots)
        EXPECT_GE(slot.entityId, firstLoadForms) << "the slots hold the forms of the second load";
    const std::vector<std::string> fronts = EnterFronts();
    ASSERT_EQ(fronts.size(), 2u) << "one selected form per load";
    EXPECT_EQ(fronts[1], "events|player|chooser|enter_front @" + std::to_string(slots[1].entityId));
    EXPECT_EQ(host.sounds, (std::vector<std::string>{"events|chooser|fall_begin", "events|chooser|fall_begin"}));
}

TEST_F(ChooserStageFormsTest, LockingTheFormsRemovesTheOthersWithTheirAttachments)
{
    CQorChooser chooser(&host, setup);
    LoadAll(&chooser);
    // The attachment ids are gathered before the lock, since the child list of a removed form can
    // no longer be read afterwards.
    std::vector<u64> attachments[3];
    // A copy and not a reference, so the ids stay those of the loaded forms whatever LockForms
    // does to the slots of the chooser.
    const std::vector<SQorChooserSlot> slots = chooser.GetSlots();
    for (u64 i = 0; i < 3; ++i)
    {
        const SQorEntity* form = stage.FindEntity(slots[i].entityId);
        ASSERT_NE(form, nullptr);
        for (u64 k = 0; k < form->children.Count(); ++k)
            attachments[i].push_back(form->children[k]);
    }
    chooser.LockForms();
    for (u64 i = 0; i < 3; ++i)
    {
        EXPECT_EQ(stage.FindEntity(slots[i].entityId) != nullptr, i == 1) << i;
        for (const u64 attachment : attachments[i])
            EXPECT_EQ(stage.FindEntity(attachment) != nullptr, i == 1) << i;
    }
    EXPECT_EQ(host.events.back(), "events|player|chooser|forms_locked @" + std::to_string(slots[1].entityId));

    // Another player's form joins the lineup on the stage, in this chooser's viewport only.
    viewports.masks.clear();
    // The 6 comes back as the ownerSlot of the new form, and the third configuration names it
    // form2. With the masks cleared just before, the count of 3 below covers this form and its two
    // attachments alone.
    chooser.AddLineupEntry(6, 1, host.configs[2].get());
    ASSERT_EQ(chooser.GetLineup().Records().size(), 1u);
    const SQorEntity* other = stage.FindEntity(chooser.GetLineup().Records()[0].entityId);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->ownerSlot, 6);
    EXPECT_STREQ(other->name, "form2");
    EXPECT_EQ(viewports.masks.size(), 3u) << "the form and its two attachments";
    for (const auto& [entity, mask] : viewports.masks)
        EXPECT_EQ(mask, 2u) << "entity " << entity;
}

// The renderer's viewports as a camera reaches them: which viewport got a camera, with which planes.
class CViewportCameras final : public ISceneViewports
{
public:
    // Unlike the scene link recorder, this one keeps no predecessor: its end leaves no viewports
    // set at all, so only one may be in use at a time.
    CViewportCameras() { SetSceneViewports(this); }
    ~CViewportCameras() { SetSceneViewports(nullptr); }
    void GetOutputSize(u64* width, u64* height) const override
    {
        *width = 1280;
        *height = 720;
    }
    f32 GetViewportAspect(u32, u64 width, u64 height) const override
    {
        // Worked out from the size passed in; with the output size above, 1280 / 720 gives the
        // 16:9 picture on which the expected field of view rests.
        return static_cast<f32>(width) / static_cast<f32>(height);
    }
    ErrCode SetViewportCamera(u32 viewport, const CMatrix44&, const CMatrix44&, f32 nearPlane, f32 farPlane) override
    {
        applied.push_back({viewport, nearPlane, farPlane});
        return 0;
    }
    struct SApplied
    {
        u32 viewport;
        f32 nearPlane;
        f32 farPlane;
    };
    std::vector<SApplied> applied;
};

// A viewport's camera node that keeps where it was placed.
class CPlacedCamera final : public CCameraNode
{
public:
    // Both setters only store the value and do not call the base, so the test reads exactly what
    // the chooser passed in.
    void SetPosition(const CVector3& p) override { position = p; }
    void SetRotation(const CVector4& r) override { rotation = r; }
    CVector3 position = {0.0f, 0.0f, 0.0f};
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 0.0f};
};

TEST_F(ChooserStageFormsTest, WithGraphicsTheChoosersCameraBecomesItsViewportsCameraThroughTheStageZone)
{
    CViewportCameras viewportCameras;
    CQorChooser chooser(&host, setup);
    CPlacedCamera camera;
    CTransformRTS zone;
    // Only the translation is set, so the camera should move by 10 along x while its z and its
    // orientation stay as the chooser has them.
    zone.translation = {10.0f, 0.0f, 0.0f};
    chooser.ApplyViewportCamera(&camera, &zone);
    EXPECT_TRUE(viewportCameras.applied.empty()) << "nothing without graphics";
    // The game state is shared by the whole process. It is put back before the next ASSERT, which
    // could otherwise leave the test early with graphics still switched on for later tests.
    const i32 graphics = GetQorGameState().graphics;
    GetQorGameState().graphics = 1;
    chooser.ApplyViewportCamera(&camera, &zone);
    // A viewport without a camera node must add nothing, so exactly one recorded camera is
    // expected after both calls.
    chooser.ApplyViewportCamera(nullptr, &zone);
    GetQorGameState().graphics = graphics;
    ASSERT_EQ(viewportCameras.applied.size(), 1u);
    // Here the plain viewport index is passed, not the mask of 2 that the entities get.
    EXPECT_EQ(viewportCameras.applied[0].viewport, 1u) << "the chooser's viewport";
    EXPECT_EQ(viewportCameras.applied[0].nearPlane, 0.5f);
    EXPECT_EQ(viewportCameras.applied[0].farPlane, 300.0f);
    const SQorChooserCamera& own = chooser.GetCamera();
    EXPECT_FLOAT_EQ(camera.position.x, own.position.x + 10.0f) << "carried through the zone";
    EXPECT_FLOAT_EQ(camera.position.z, own.position.z);
    EXPECT_NE(own.position.z, 0.0f) << "the camera stands back from its focus";
    EXPECT_FLOAT_EQ(camera.rotation.w, own.orientation[3]);
    // The lens takes the horizontal field of a 16:9 picture whose vertical field is 60 degrees.
    EXPECT_NEAR(camera.GetFieldOfView(), 2.0 * std::atan(std::tan(3.14159265 / 6.0) * 16.0 / 9.0), 1e-5);
}

TEST(ChooserStageTest, RemovingAFormRemovesItsAttachmentsDepthFirst)
{
    CQorChooserEnv stage(nullptr, 0, "default");
    EXPECT_EQ(stage.GetName(), "chooser|default");
    SQorEntity* form = stage.CreateEntity(~0ull, nullptr);
    SQorEntity* hat = stage.CreateEntity(~0ull, nullptr);
    SQorEntity* feather = stage.CreateEntity(~0ull, nullptr);
    SQorEntity* other = stage.CreateEntity(~0ull, nullptr);
    ASSERT_TRUE(form != nullptr && hat != nullptr && feather != nullptr && other != nullptr);
    // The ids are copied out first because the entities cannot be read once they have been
    // removed.
    const u64 formId = form->id, hatId = hat->id, featherId = feather->id, otherId = other->id;
    // Children are held as ids and not as pointers. The chain of form, hat and feather is two
    // levels deep, so a removal that took only direct children would leave the feather behind.
    form->children.Add(&hatId);
    hat->children.Add(&featherId);
    EXPECT_TRUE(stage.RemoveEntity(formId));
    EXPECT_EQ(stage.FindEntity(formId), nullptr);
    EXPECT_EQ(stage.FindEntity(hatId), nullptr);
    EXPECT_EQ(stage.FindEntity(featherId), nullptr);
    EXPECT_NE(stage.FindEntity(otherId), nullptr);
    EXPECT_FALSE(stage.RemoveEntity(formId)) << "an id that names no entity";
}

TEST(ChooserStageTest, StageNameAndGravity)
{
    CJson data;
    const char* text = R"({"platforms":{"#7":{"chooser":"volcano"}}})";
    ASSERT_EQ(data.ParseText(text, std::strlen(text)), 0);
    // Platform 7 is looked up under the key "#7". A platform without an entry, or no data at all,
    // falls back to "default".
    EXPECT_EQ(ChooserStageName(&data, 7), "volcano");
    EXPECT_EQ(ChooserStageName(&data, 8), "default");
    EXPECT_EQ(ChooserStageName(nullptr, 7), "default");
    // The stage name alone has 33 characters, so the result has to be cut to reach 31.
    EXPECT_EQ(ChooserEnvironmentName("a_very_long_stage_name_indeed_xyz").size(), 31u);
    CJson config;
    const char* settings = R"({"chooser":{"volcano":{"gravity":9.5}}})";
    ASSERT_EQ(config.ParseText(settings, std::strlen(settings)), 0);
    // The environment name carries the "chooser|" prefix while the settings are keyed by the bare
    // stage name. The positive 9.5 of the settings becomes a downward pull of -9.5 on y, and a
    // stage without settings gets 0.
    const CVector3 g = ChooserStageGravity(&config, "chooser|volcano");
    EXPECT_FLOAT_EQ(g.y, -9.5f);
    EXPECT_EQ(g.x, 0.0f);
    EXPECT_EQ(ChooserStageGravity(&config, "chooser|default").y, 0.0f);
}
TEST(ChooserStageTest, AnEmptyStageLoadsAtOnce)
{
    CQorChooserEnv stage(nullptr, 0, "default");
    const char* text = R"({"chooser":{"default":{"environment":[]}}})";
    // The list of archives is read from this configuration, so it has to be filled in before the
    // first UpdateLoad.
    ASSERT_EQ(stage.clientConfig.ParseText(text, std::strlen(text)), 0);
    EXPECT_TRUE(stage.UpdateLoad());
    EXPECT_EQ(stage.GetLevelCount(), 0u);
    // Calling again after the load has ended keeps reporting true, so a caller may go on polling.
    EXPECT_TRUE(stage.UpdateLoad());
}

TEST(ChooserStageTest, EveryListedArchiveGetsALevelEntity)
{
    CQorChooserEnv stage(nullptr, 0, "volcano");
    const char* text = R"({"chooser":{"volcano":{"environment":["volcano_floor", "volcano_sky"]}}})";
    ASSERT_EQ(stage.clientConfig.ParseText(text, std::strlen(text)), 0);
    bool loaded = false;
    // UpdateLoad is polled until it reports the end, with a limit of 100 calls so that a stuck
    // load fails the test instead of blocking it.
    for (int i = 0; i < 100 && !loaded; ++i)
        loaded = stage.UpdateLoad();
    ASSERT_TRUE(loaded);
    // On a fresh stage the next free id also tells how many entities were created: two archives
    // take ids 0 and 1, which leaves 2.
    EXPECT_EQ(stage.nextEntityId, 2u) << "one entity per archive, whether its level loads or not";
}
} // namespace
} // namespace NZyrEngine
