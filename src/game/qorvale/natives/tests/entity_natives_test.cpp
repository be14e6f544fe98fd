// The entity natives against registered test environments: load and destroy requests, finding entities by kind,
// and the form natives resolving their environment and entity before the environment's form operations run.
#include "game/qorvale/environment/tests/qor_form_test_support.h"
#include "game/qorvale/natives/tests/native_test_host.h"
#include "nodes/level_effects.h"
#include "nodes/level_node.h"

#include <cstring>
#include <string>

namespace NZyrQorTest
{
namespace
{
// Runs scripts that call the entity natives on a scene registered as an environment, then compares
// what the scripts get back with the scene's own entities and load requests. A script names an
// entity by an array of request number (-1 when there is none), entity id and environment index;
// loads and searches fill such arrays and later calls take them. Tests splice ids and the index
// into script text, leave results in globals and read them there. The form natives run in a second
// fixture, built on a form script's host and entity.
class EntityNativesTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        m_natives.Install();
        m_scene = std::make_unique<CTestScene>();
        ASSERT_GE(m_scene->environmentIndex, 0);
    }
    void TearDown() override
    {
        m_scene.reset();
        m_natives.Uninstall();
        CQorEnvTest::TearDown();
    }
    std::string Index() const { return std::to_string(m_scene->environmentIndex); }
    // Reads element i of a global script array. The fallback -99 differs from the -1 that the
    // natives write, so a missing element cannot pass for a cleared one.
    i64 Element(const char* array, u32 i)
    {
        char path[64];
        std::snprintf(path, sizeof(path), "global|%s[%u]", array, i);
        return m_natives.Global()->GetInteger(path, -99, true);
    }
    // Given ~0 the scene picks the id, which tests read back from the entity. The category is what
    // the searches compare, and it may carry a further part after a bar, as in model|crate.
    SQorEntity* Entity(const char* category)
    {
        SQorEntity* entity = m_scene->CreateEntity(~0ull, nullptr);
        std::strcpy(entity->category, category);
        return entity;
    }

    CNativeTestHost m_natives;
    std::unique_ptr<CTestScene> m_scene;
};

// Each flag that is false adds its own bit, the first 4 and the second 8: "false, true" queues 4
// and "false, false" queues 12.
TEST_F(EntityNativesTest, ModelLoadsQueueTheModeOfTheirTwoFlags)
{
    const struct
    {
        const char* flags;
        u32 mode;
    } cases[] = {{"true, true", 0}, {"false, true", 4}, {"true, false", 8}, {"false, false", 12}};
    for (const auto& c : cases)
    {
        // The array goes in holding only the environment index, as a selector; the load then fills
        // in the entity id at 1 and the environment index at 2.
        m_natives.Run("local r = [" + Index() + "]; entity.load_model(r, \"crate\", \"box\", [1.0, 2.0, 3.0], 0.5," +
                      " [0.0, 1.0, 0.0], " + c.flags + "); ::r <- r;");
        ASSERT_EQ(Element("r", 2), m_scene->environmentIndex) << c.flags;
        const SQorEntityLoadRequest* request = m_scene->entityLoadFiber.requests.Find(static_cast<u64>(Element("r", 1)));
        ASSERT_NE(request, nullptr) << c.flags;
        EXPECT_EQ(request->requestFlags, c.mode) << c.flags;
        EXPECT_STREQ(request->name, "box");
        EXPECT_EQ(request->position.y, 2.0f);
        // An angle of 0.5 about the y axis makes a quaternion whose y is sin(0.5 / 2), about
        // 0.2474.
        EXPECT_NEAR(request->rotation.y, std::sin(0.25f), 1e-6f) << "half the angle about the axis";
    }
    EXPECT_EQ(m_natives.Integer("entity.environment_id(" + Index() + ")"), m_scene->environmentIndex);
    EXPECT_EQ(m_natives.Integer("entity.environment_id()"), m_scene->environmentIndex) << "the latest";
    EXPECT_EQ(m_natives.Integer("entity.environment_id(\"viewer\")"), -1);
}

TEST_F(EntityNativesTest, ADestroyRightAfterALevelLoadCancelsIt)
{
    // The load's reference is cloned to ::before because destroy rewrites r in place: its element
    // 0 becomes -1, and the request number would be lost.
    m_natives.Run("local r = []; entity.load_level(r, \"arena\", " + Index() + "); ::before <- clone r;"
                  "entity.destroy(r); ::r <- r; ::ready <- entity.ready(r); ::gone <- entity.unloaded(r);");
    const u64 id = static_cast<u64>(Element("before", 1));
    EXPECT_GE(Element("before", 0), 0) << "the load's request number";
    EXPECT_EQ(Element("r", 0), -1) << "cancelled";
    // The fallbacks are the opposite of the expected answers, so a result that never reached the
    // global would fail here.
    EXPECT_FALSE(m_natives.Global()->GetBool("global|ready", true, true));
    EXPECT_TRUE(m_natives.Global()->GetBool("global|gone", false, true));
    // Either outcome will do: the request already out of the queue, or still there with its
    // cancelled flag.
    const SQorEntityLoadRequest* request = m_scene->entityLoadFiber.requests.Find(id);
    EXPECT_TRUE(request == nullptr || (request->requestFlags & SQorEntityLoadRequest::kCancelled) != 0);
    m_scene->entityLoadFiber.Finish();
    EXPECT_EQ(m_scene->FindEntity(id), nullptr) << "never created";
}

// entity.ready of every shape a script may pass, each answered with a bool: only a whole reference to a found
// entity that is neither being created nor released is ready.
TEST_F(EntityNativesTest, ReadyAnswersABoolForEveryShapeOfReference)
{
    SQorEntity* entity = Entity("model");
    const std::string id = std::to_string(entity->id);
    // Element 0 does not decide readiness: -1 and 7 both pass below when the id and index are
    // good.
    const std::string ref = "[-1, " + id + ", " + Index() + "]";
    const struct
    {
        std::string argument;
        u64 flags;
        bool ready;
    } cases[] = {
        {ref, 0, true},
        {"[7, " + id + ", " + Index() + ", \"more\"]", 0, true}, // elements past the third are not read
        {ref, SQorEntity::kFlagBeingCreated, false},
        {ref, SQorEntity::kFlagBeingReleased, false},
        {"[-1, " + id + "]", 0, false},               // too short
        {"[]", 0, false},
        {"[-1, " + id + ", 999]", 0, false},          // no such environment
        {"[-1, " + id + ", -1]", 0, false},
        {"[-1, " + id + ", " + Index() + ".0]", 0, false}, // an index of another kind
        {"[-1, " + id + ".0, " + Index() + "]", 0, false}, // an id of another kind
        {"[-1, 987654, " + Index() + "]", 0, false},  // no such entity
        {id, 0, false},                               // not an array
        {"null", 0, false},
        {"", 0, false},                               // no argument
    };
    const u64 flags = entity->flags;
    for (const auto& c : cases)
    {
        // Built from the saved flags each time, so one case's flag does not carry into the next.
        entity->flags = flags | c.flags;
        // Asked twice, once for the type and once for the value: the value alone could not tell a
        // false answer from a missing one.
        m_natives.Run("::kind <- typeof entity.ready(" + c.argument + "); ::out <- entity.ready(" + c.argument + ");");
        EXPECT_STREQ(m_natives.Global()->GetString("global|kind", "", true), "bool") << c.argument;
        EXPECT_EQ(m_natives.Global()->GetBool("global|out", !c.ready, true), c.ready) << c.argument << " " << c.flags;
    }
    entity->flags = flags;
}

// A reference held by a script is looked up again at every check: an entity released, or its environment gone,
// between two checks is no longer ready.
TEST_F(EntityNativesTest, ReadyLooksTheReferenceUpAtEveryCheck)
{
    SQorEntity* kept = Entity("model");
    SQorEntity* released = Entity("model");
    const u64 releasedId = released->id;
    m_natives.Run("::a <- [-1, " + std::to_string(kept->id) + ", " + Index() + "]; ::b <- [-1, " +
                  std::to_string(releasedId) + ", " + Index() + "];");
    EXPECT_TRUE(m_natives.Bool("entity.ready(::b)"));
    ASSERT_TRUE(m_scene->RemoveEntity(releasedId));
    EXPECT_FALSE(m_natives.Bool("entity.ready(::b)"));
    EXPECT_TRUE(m_natives.Bool("entity.ready(::a)"));
    m_scene.reset();
    EXPECT_FALSE(m_natives.Bool("entity.ready(::a)")) << "the environment is no longer registered";
    m_scene = std::make_unique<CTestScene>();
}

// The kind compared is the category up to the bar, without regard to case: both "model" and
// "MODEL" find model|crate. An empty filter is no wildcard, it matches only an empty category.
// Each result is written as a three-element reference, at the array position of its rank in the
// search.
TEST_F(EntityNativesTest, FindAllFiltersByKindInAscendingIds)
{
    SQorEntity* level = Entity("level");
    SQorEntity* modelA = Entity("model");
    SQorEntity* blank = Entity("");
    SQorEntity* modelB = Entity("model|crate");
    (void)level;
    m_natives.Run("local r = []; entity.find_all(r, \"model\"); ::r <- r;"
                  "local e = []; entity.find_all(e, \"\"); ::e <- e;"
                  "local s = [" + Index() + "]; entity.find_all(s, \"MODEL\"); ::s <- s;");
    CSquirrelScript* g = m_natives.Global();
    ASSERT_EQ(g->GetSize("global|r"), 2u);
    EXPECT_EQ(g->GetInteger("global|r[0][1]", -1, true), static_cast<i64>(modelA->id));
    EXPECT_EQ(g->GetInteger("global|r[1][1]", -1, true), static_cast<i64>(modelB->id));
    EXPECT_LT(modelA->id, modelB->id);
    EXPECT_EQ(g->GetInteger("global|r[0][0]", 0, true), -1);
    EXPECT_EQ(g->GetInteger("global|r[1][2]", -1, true), m_scene->environmentIndex);
    ASSERT_EQ(g->GetSize("global|e"), 1u) << "an empty filter: only the entity of empty kind";
    EXPECT_EQ(g->GetInteger("global|e[0][1]", -1, true), static_cast<i64>(blank->id));
    // The selector in element 0 refuses the first result's writes; the second arrives.
    EXPECT_EQ(g->GetInteger("global|s[1][1]", -1, true), static_cast<i64>(modelB->id));
    EXPECT_EQ(g->GetInteger("global|s[0]", -1, true), m_scene->environmentIndex) << "the selector stays";

    // Elements already there are written over: an array keeps what lies past its first three, one holding a value
    // of another kind is refused.
    m_natives.Run("local p = [" + Index() + ", [5, 5, 5, 5]]; entity.find_all(p, \"model\"); ::p <- p;"
                  "local q = [" + Index() + ", [\"text\"]]; entity.find_all(q, \"model\"); ::q <- q;");
    // Result 0 is lost on the selector again, so p[1] takes result 1: [5, 5, 5, 5] becomes [-1, id
    // of modelB, environment index, 5].
    EXPECT_EQ(g->GetInteger("global|p[1][0]", 0, true), -1);
    EXPECT_EQ(g->GetInteger("global|p[1][1]", -1, true), static_cast<i64>(modelB->id));
    EXPECT_EQ(g->GetInteger("global|p[1][3]", -1, true), 5);
    // The write is refused as a whole: the string stays and the array is not lengthened to three.
    EXPECT_STREQ(g->GetString("global|q[1][0]", "", true), "text");
    EXPECT_EQ(g->GetSize("global|q[1]"), 1u);
}

// Every body of the sphere's zone query names its owner; an entity with several bodies inside is listed once.
TEST_F(EntityNativesTest, FindAllOfASphereListsAnEntityOnceForAllItsBodies)
{
    CCubeMaker cubes;
    CPhZone* zone = m_scene->GetZone();
    ASSERT_NE(zone, nullptr);
    // Makes a body entity of kind category at x whose bodies belong to owner (itself when ~0); its id.
    const auto make = [&](const char* category, f32 x, u64 owner = ~0ull) {
        SQorEntity* entity = AddBodyEntity(m_scene.get(), cubes.Make(zone, {x, 0.0f, 0.0f}, true));
        std::strcpy(entity->category, category);
        // The search lists the owner id its bodies name, not the entity a body was added with, so
        // a body given to the pair never brings in its own entity.
        entity->SetBodiesOwnerId(owner == ~0ull ? entity->id : owner);
        return entity->id;
    };
    const u64 pair = make("model|pair", 1.0f);
    (void)make("model", 2.0f, pair); // a second body of the pair
    const u64 far = make("model", 30.0f);
    const u64 level = make("level", 0.0f);
    (void)far;
    // The fourth number is the radius: 3 about x = 1.5 spans -1.5 to 4.5, taking in the bodies at
    // 0, 1 and 2 but not the one at 30.
    m_natives.Run("local r = []; entity.find_all(r, \"model\", [1.5, 0.0, 0.0, 3.0]); ::r <- r;"
                  "local l = []; entity.find_all(l, \"level\", [1.5, 0.0, 0.0, 3.0]); ::l <- l;"
                  "local e = []; entity.find_all(e, \"\", [1.5, 0.0, 0.0, 3.0]); ::e <- e;");
    CSquirrelScript* g = m_natives.Global();
    ASSERT_EQ(g->GetSize("global|r"), 1u) << "two bodies, one entity; the far one outside";
    EXPECT_EQ(g->GetInteger("global|r[0][1]", -1, true), static_cast<i64>(pair));
    ASSERT_EQ(g->GetSize("global|l"), 1u);
    EXPECT_EQ(g->GetInteger("global|l[0][1]", -1, true), static_cast<i64>(level));
    EXPECT_EQ(g->GetSize("global|e"), 0u) << "every entity here has a kind";
}

// A renderer that counts the render parameters it was handed.
class CCountingLevelRenderer : public ILevelRenderer
{
public:
    ILevelEffects* CreateEffects() override { return nullptr; }
    void DestroyEffects(ILevelEffects*) override {}
    void ApplyRenderParams(const ILevelEffects*) override { ++applied; }
    int applied = 0;
};

// Parameters are applied only when the entity has both the level flag and a level node. Each of
// the first three calls lacks at least one of them, so the count stays 0 until the flag joins the
// node on levelEntity.
TEST_F(EntityNativesTest, GlobalEffectsComeOnlyFromAReadyLevelEntity)
{
    CCountingLevelRenderer renderer;
    SetLevelRenderer(&renderer);
    CLevel level;
    SQorEntity* plain = Entity("model");
    SQorEntity* marked = Entity("level");
    SQorEntity* levelEntity = Entity("level");
    marked->flags |= SQorEntity::kFlagHasLevel; // marked, but without its level node
    levelEntity->level = &level;
    const auto call = [&](u64 id) {
        m_natives.Run("entity.setglobaleffects([-1, " + std::to_string(id) + ", " + Index() + "]);");
    };
    call(plain->id);
    call(marked->id);
    call(levelEntity->id);
    EXPECT_EQ(renderer.applied, 0) << "a level node without the entity's level flag does nothing";
    levelEntity->flags |= SQorEntity::kFlagHasLevel;
    call(levelEntity->id);
    EXPECT_EQ(renderer.applied, 1);
    call(0xDEAD);
    m_natives.Run("entity.setglobaleffects();");
    EXPECT_EQ(renderer.applied, 1) << "no entity: nothing";
    // The level and the renderer live on this stack, but the entity stays in the scene until
    // TearDown, so both pointers are cleared before returning.
    levelEntity->level = nullptr;
    SetLevelRenderer(nullptr);
}

// These natives are called from a form's script, so the fixture takes its host and m_entity from
// CFormScriptTest and registers the natives on that host instead of using CNativeTestHost.
class FormNativesTest : public CFormScriptTest
{
protected:
    void SetUp() override
    {
        CFormScriptTest::SetUp();
        InstallWorldNatives();
        RegisterEntityNatives(m_host);
    }
    // Evaluates one call through a global. False is also the fallback, so a false answer can mean
    // that no bool came back; a true one cannot.
    bool Answer(const std::string& call)
    {
        Run("::out <- " + call + ";");
        return m_host->GetGlobalScript()->GetBool("global|out", false, true);
    }
};

TEST_F(FormNativesTest, FormNativesFindTheirEntityOrDoNothing)
{
    // An animation name that is refused must also leave the squish idle; "block" then starts it,
    // with nothing but the name changed.
    EXPECT_FALSE(Answer("entity.form_anim(form, \"wobble\", \"land\")"));
    EXPECT_FALSE(m_entity->IsSquishActive());
    EXPECT_TRUE(Answer("entity.form_anim(form, \"block\", \"land\")"));
    EXPECT_TRUE(m_entity->IsSquishActive());
    EXPECT_FALSE(Answer("entity.form_anim([0, " + std::to_string(m_entity->id) + "], \"halt\")"))
        << "two elements name no entity";
    EXPECT_TRUE(Answer("entity.form_anim(" + Ref(m_entity, m_scene->environmentIndex) + ", \"halt\")"));

    EXPECT_TRUE(Answer("entity.form_modify_physics(form, \"posct_rad3d\", 2.0)"));
    // Taken after posct_rad3d with 2.0: posct_targ3d with the same 2.0 has to end at this slack
    // and these flags, even with a posct_rad2d of 7.0 in between.
    const f32 slack = m_entity->tetherSlack;
    const u64 flags = m_entity->flags;
    EXPECT_TRUE(Answer("entity.form_modify_physics(form, \"posct_rad2d\", 7.0)"));
    EXPECT_TRUE(Answer("entity.form_modify_physics(form, \"posct_targ3d\", 2.0)"));
    EXPECT_EQ(m_entity->tetherSlack, slack);
    EXPECT_EQ(m_entity->flags, flags) << "rad3d and targ3d leave the same state";

    EXPECT_TRUE(Answer("entity.form_nav_frame(form, [[0, 0, 0], [0, 0, 0], [0, 0, 0]])"));
    EXPECT_TRUE(Answer("entity.form_frame(form, {t = [0, 0, 0], r = [0, 0, 0], s = 0.0})"));
    // This call is checked by the flag it sets on the entity, not by an answer.
    Run("entity.form_broadcast_events(form, true);");
    EXPECT_NE(m_entity->flags & SQorEntity::kFlagReplicateMessages, 0u);
    EXPECT_FALSE(Answer("entity.form_frame([0, 1], {})"));
}
} // namespace
} // namespace NZyrQorTest
