// An entity's script instances, loaded from a compiled test graph module that logs what each instance receives:
// making them (and the emitter with the first), the order events and parameters fan out in, the client's round
// flag, the chooser's parameter, running and releasing them.
#include "containers/sound_symbol.h"
#include "game/qorvale/environment/tests/qorenv_sound_recorder.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/environment/tests/test_graph_scripts.h"
#include "game/qorvale/tests/script_ui_test_support.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <vector>

namespace NZyrQorTest
{
namespace
{
constexpr const char* kGraph = CTestGraphScripts::kGraph;

CSymbol64 ScriptSymbol(const char* text)
{
    return CTestGraphScripts::Symbol(text);
}

std::string Hex(u64 value)
{
    return CTestGraphScripts::Hex(value);
}

// Every test here gets a scratch configuration, graphics switched on, a recording sound system and
// the installed test graph module. Tests add scripts to entities, clear the module's log, act on
// an entity and compare the log lines, which begin with the label given to each instance.
class QorEntityScripts : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        const std::string json = UseScratchData();
        // The position deliberately has no name for y, which the collision test relies on. The
        // other names come back in the tests as the chooser's parameter and as the sound and
        // script event of "shown".
        WriteJson(json, "client_config.json", R"({"chooser": {"common": {"script_in_chooser": "in_chooser"}},
            "shown": {"sound": "boom", "script": "hit"},
            "events": {"entity": {"fx_parms": {"collision": {"position": {"x": "px", "z": "pz"},
                                                            "rotation": {"x": "rx", "y": "ry", "z": "rz"}}}}}})");
        // Scripts need scene objects, and those need graphics. One test sets this back to 0 to see
        // AddScript refuse.
        GetQorGameState().graphics = 1;
        sound.Install();
        // The module is installed under the scratch path, so UseScratchData has to come first.
        m_graphs.Install(m_scratch.Path(), m_pathDb);
    }
    void TearDown() override
    {
        // The module goes before the base fixture is torn down, the reverse of the order in SetUp.
        m_graphs.Remove();
        CQorEnvTest::TearDown();
    }

    std::vector<std::string> Log(const CTestGraphScripts::TNames& names) { return CTestGraphScripts::Log(names); }
    void ResetLog(const CScriptInstance* any) { CTestGraphScripts::ResetLog(any); }
    static std::string Event(const char* name) { return CTestGraphScripts::Event(name); }

    // Keeps the emitters in the order they were made, so emitters[0] belongs to the first entity
    // of a test that got a script or an emitter.
    CRecordingSound sound;
    CTestGraphScripts m_graphs;
};

// The tree is a with children b and d, and b with child c. Depth first means that c hears an event
// before d does, although d is a direct child of a.
TEST_F(QorEntityScripts, EventsAndParametersFanOutToOwnScriptsThenChildrenDepthFirst)
{
    CTestCommon host(1, kQorEnvServer | kQorEnvHosting);
    SQorEntity* a = host.CreateEntity(~0ull, nullptr);
    SQorEntity* b = host.CreateEntity(~0ull, nullptr);
    SQorEntity* c = host.CreateEntity(~0ull, nullptr);
    SQorEntity* d = host.CreateEntity(~0ull, nullptr);
    std::snprintf(a->name, sizeof(a->name), "parent");
    // Two scripts on one entity share its emitter, so the five scripts of this test make only four
    // emitters.
    ASSERT_TRUE(a->AddScript(kGraph));
    ASSERT_TRUE(a->AddScript(kGraph));
    ASSERT_TRUE(b->AddScript(kGraph));
    ASSERT_TRUE(c->AddScript(kGraph));
    ASSERT_TRUE(d->AddScript(kGraph));
    a->children.Add(b->id);
    a->children.Add(4242); // gone: skipped
    a->children.Add(d->id);
    b->children.Add(c->id);
    c->flags |= SQorEntity::kFlagBeingReleased; // a child being released still hears
    const std::vector<std::pair<const CScriptInstance*, std::string>> names = {{a->scripts[0]->instance, "A1"},
                                                                               {a->scripts[1]->instance, "A2"},
                                                                               {b->scripts[0]->instance, "B"},
                                                                               {c->scripts[0]->instance, "C"},
                                                                               {d->scripts[0]->instance, "D"}};
    // The first script made the emitter, named after the entity.
    ASSERT_EQ(sound.emitters.size(), 4u);
    EXPECT_EQ(sound.emitters[0]->name, "parent");
    EXPECT_EQ(a->scripts[0]->ownerId, a->id);

    // The log belongs to the module, so clearing it through one instance clears it for all five.
    ResetLog(names[0].first);
    a->SendScriptEvent(ScriptSymbol("hit"));
    a->SetScriptParm(ScriptSymbol("speed"), 2.5f);
    // An event with the empty symbol is sent to nobody: the expected log holds five lines for the
    // hit and five for the speed, and nothing after them.
    a->SendScriptEvent(CSymbol64());
    // A parameter line holds the kind, the symbol's value in hex and the number, so the test
    // computes the hex from the name instead of spelling it out.
    const std::string speed = "|real|" + Hex(ScriptSymbol("speed").Value()) + "|2.5";
    EXPECT_EQ(Log(names), (std::vector<std::string>{"A1" + Event("hit"), "A2" + Event("hit"), "B" + Event("hit"),
                                                    "C" + Event("hit"), "D" + Event("hit"), "A1" + speed, "A2" + speed,
                                                    "B" + speed, "C" + speed, "D" + speed}));

    ResetLog(names[0].first);
    // Unlike events and parameters, running stays with the entity's own scripts: only A1 and A2
    // log an update and no child does.
    a->RunScripts();
    EXPECT_EQ(Log(names), (std::vector<std::string>{"A1|update|0000000000000000|", "A2|update|0000000000000000|"}));
    a->ReleaseScripts();
    EXPECT_TRUE(a->scripts.IsEmpty());
    // The flag was set by hand and not by a real release, so it is taken back before the
    // environment is destroyed.
    c->flags &= ~SQorEntity::kFlagBeingReleased;
}

// The block applies at the entity the event is sent to, and so covers the whole tree below it.
TEST_F(QorEntityScripts, AClientHoldsScriptEventsBackWhileItsRoundIsNotPrepared)
{
    CTestCommon client(1, kQorEnvClient);
    CTestClientClock clock;
    client.clientClock = &clock;
    SQorEntity* parent = client.CreateEntity(~0ull, nullptr);
    SQorEntity* child = client.CreateEntity(~0ull, nullptr);
    ASSERT_TRUE(parent->AddScript(kGraph));
    ASSERT_TRUE(child->AddScript(kGraph));
    parent->children.Add(child->id);
    const std::vector<std::pair<const CScriptInstance*, std::string>> names = {{parent->scripts[0]->instance, "P"},
                                                                               {child->scripts[0]->instance, "C"}};
    ResetLog(names[0].first);
    parent->SendScriptEvent(ScriptSymbol("hit"));
    EXPECT_TRUE(Log(names).empty()) << "not even to the child";
    clock.roundPrepared = true;
    // Only the second event shows up, once for each instance. The one sent before the round was
    // prepared was dropped, not queued for later.
    parent->SendScriptEvent(ScriptSymbol("hit"));
    EXPECT_EQ(Log(names), (std::vector<std::string>{"P" + Event("hit"), "C" + Event("hit")}));
}

// Three separate reasons for a refusal: an environment that does not host the local user, a graph
// that cannot be found, and graphics switched off. AddScript returns false for each.
TEST_F(QorEntityScripts, ScriptsAreMadeOnlyWhereSceneObjectsAreAndNotFromAFailingAsset)
{
    CTestCommon dedicated(1, kQorEnvServer);
    SQorEntity* entity = dedicated.CreateEntity(~0ull, nullptr);
    EXPECT_FALSE(entity->AddScript(kGraph)) << "a server without the local user";
    CTestScene scene;
    SQorEntity* other = scene.CreateEntity(~0ull, nullptr);
    // The failure has to come before anything is attached to the entity, so neither a script entry
    // nor an emitter stays behind.
    EXPECT_FALSE(other->AddScript("qorenv_no_such_graph"));
    EXPECT_TRUE(other->scripts.IsEmpty());
    EXPECT_TRUE(sound.emitters.empty()) << "no emitter either";
    // The same graph loads in a scene like this one in the other tests, so the graphics setting
    // alone causes this refusal.
    GetQorGameState().graphics = 0;
    EXPECT_FALSE(other->AddScript(kGraph)) << "no graphics, no scene objects";
}

// The parameter's name is not fixed in code but read from the configuration, where the fixture
// sets it to "in_chooser".
TEST_F(QorEntityScripts, AChoosersScriptsHaveTheirChooserParameterAtOne)
{
    CTestScene chooser;
    chooser.flags |= kQorEnvChooser;
    SQorEntity* entity = chooser.CreateEntity(~0ull, nullptr);
    CScriptInstance* probe = nullptr;
    {
        // The log is the module's: one instance reads it for all.
        CTestScene match;
        // The parameter is set while the script is being added, so the log must be cleared before
        // the entity has any instance of its own. An instance from a second, ordinary scene does
        // that.
        SQorEntity* other = match.CreateEntity(~0ull, nullptr);
        ASSERT_TRUE(other->AddScript(kGraph));
        probe = other->scripts[0]->instance;
        ResetLog(probe);
        // Nothing is called between this and the reading of the log, so the line found there was
        // written by AddScript itself.
        ASSERT_TRUE(entity->AddScript(kGraph));
        EXPECT_EQ(Log({{entity->scripts[0]->instance, "S"}}),
                  std::vector<std::string>{"S|real|" + Hex(ScriptSymbol("in_chooser").Value()) + "|1"});
    }
}

// SetCollisionFxParms sends the contact position and the angles of the turn from straight up to
// the normal, each under the name the configuration gives it. Angles are in degrees.
TEST_F(QorEntityScripts, CollisionEffectParametersTurnUpOntoTheNormal)
{
    CTestScene scene;
    SQorEntity* entity = scene.CreateEntity(~0ull, nullptr);
    ASSERT_TRUE(entity->AddScript(kGraph));
    const std::vector<std::pair<const CScriptInstance*, std::string>> names = {{entity->scripts[0]->instance, "S"}};
    auto real = [](const char* name, const char* value)
    { return "S|real|" + Hex(ScriptSymbol(name).Value()) + "|" + value; };
    // Straight up: no turn. Straight down: the half turn about x (the from-to turn has no axis there).
    ResetLog(names[0].first);
    entity->SetCollisionFxParms({1.5f, 2.0f, -3.0f}, {0.0f, 1.0f, 0.0f});
    // The values go out axis by axis, position before rotation: px, rx, then ry alone because y
    // has no position name, then pz, rz.
    EXPECT_EQ(Log(names), (std::vector<std::string>{real("px", "1.5"), real("rx", "0"), real("ry", "0"),
                                                    real("pz", "-3"), real("rz", "0")}))
        << "no symbol for position y: skipped";
    ResetLog(names[0].first);
    entity->SetCollisionFxParms({0.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f});
    const std::vector<std::string> lines = Log(names);
    ASSERT_EQ(lines.size(), 5u);
    // A half turn can be written with either sign and on different axes, so any angle of 180 or
    // -180 is accepted.
    bool halfTurn = false;
    for (const std::string& line : lines)
        halfTurn = halfTurn || line.find("|180") != std::string::npos || line.find("|-180") != std::string::npos;
    EXPECT_TRUE(halfTurn) << lines[1] << " " << lines[2] << " " << lines[4];
}

// The configured entry carries both a sound and a script event. The sound plays on the entity's
// own emitter, while the script event also goes to its children, but not to theirs as
// SendScriptEvent would send it.
TEST_F(QorEntityScripts, AConfiguredEventInAChooserReachesTheEntityAndItsDirectChildren)
{
    CTestScene chooser;
    chooser.flags |= kQorEnvChooser;
    SQorEntity* entity = chooser.CreateEntity(~0ull, nullptr);
    SQorEntity* child = chooser.CreateEntity(~0ull, nullptr);
    SQorEntity* grandchild = chooser.CreateEntity(~0ull, nullptr);
    // The entity gets its script first, which makes its emitter number 0 in the recorder.
    for (SQorEntity* e : {entity, child, grandchild})
        ASSERT_TRUE(e->AddScript(kGraph));
    entity->children.Add(child->id);
    child->children.Add(grandchild->id);
    const std::vector<std::pair<const CScriptInstance*, std::string>> names = {{entity->scripts[0]->instance, "E"},
                                                                               {child->scripts[0]->instance, "C"},
                                                                               {grandchild->scripts[0]->instance, "G"}};
    ResetLog(names[0].first);
    entity->PlayConfigEvent(&chooser, "shown", nullptr);
    EXPECT_EQ(Log(names), (std::vector<std::string>{"E" + Event("hit"), "C" + Event("hit")})) << "one level only";
    EXPECT_EQ(sound.emitters[0]->events.size(), 1u);
    // Playing a configured event leaves this flag bit set on the entity. The lab test below checks
    // the same bit.
    EXPECT_NE(entity->flags & (1ull << 27), 0u);

    // Outside a chooser nothing plays.
    CTestScene match;
    ResetLog(names[0].first);
    // The environment passed in decides, not the one the entity lives in: the entity still belongs
    // to the chooser, yet with the match nothing is logged and the sound count stays at 1.
    entity->PlayConfigEvent(&match, "shown", nullptr);
    EXPECT_TRUE(Log(names).empty());
    EXPECT_EQ(sound.emitters[0]->events.size(), 1u);
}
// ResolveScriptTarget starts from the owner named by the link and returns the scene object of the
// owner or of a matching direct child.
TEST_F(QorEntityScripts, AnAttachmentNameFindsTheFirstChildOfThatNameOrWithABodyOfThatTag)
{
    CTestScene scene;
    CCubeMaker cubes;
    SQorEntity* owner = scene.CreateEntity(~0ull, nullptr);
    SQorEntity* arm = AddBodyEntity(&scene, cubes.Make(scene.GetZone(), {0.0f, 0.0f, 0.0f}));
    SQorEntity* claw = AddBodyEntity(&scene, cubes.Make(scene.GetZone(), {2.0f, 0.0f, 0.0f}));
    // The two children are set up for different rules: one matches by its own name symbol, the
    // other only by a tag on its root body.
    arm->nameSymbol = ScriptSymbol("Arm");
    PhGetBody(claw->GetRootBodyHandle())->tags.Add(ScriptSymbol("Claw"));
    // The scene objects are the emitters' nodes; the resolver only hands them on, so stand-in addresses serve.
    alignas(16) static char nodes[3][16];
    SQorEntity* const entities[3] = {owner, arm, claw};
    for (u32 i = 0; i < 3; ++i)
    {
        entities[i]->CreateSoundEmitter("e");
        // The emitter just made is the last in the recorder, so node i belongs to entity i.
        sound.emitters.back()->node = reinterpret_cast<CNode3D*>(nodes[i]);
    }
    owner->children.Add(arm->id);
    owner->children.Add(claw->id);
    // The link names the owner by id and environment, so the resolver has to look the entity up.
    SQorScriptLink link;
    link.environment = &scene;
    link.ownerId = owner->id;
    // A null name stands for the empty symbol, which asks for the entity itself. The cast to char
    // pointers lets the results be compared with the node buffers by address.
    auto resolve = [&](const char* attachment)
    {
        return reinterpret_cast<char*>(SQorEntity::ResolveScriptTarget(
            &link, CSymbol64::kEmpty, attachment != nullptr ? ScriptSymbol(attachment).Value() : CSymbol64::kEmpty, 0));
    };
    EXPECT_EQ(resolve(nullptr), nodes[0]);
    EXPECT_EQ(resolve("Arm"), nodes[1]);
    EXPECT_EQ(resolve("Claw"), nodes[2]) << "found by its body's tag";
    EXPECT_EQ(resolve("Leg"), nodes[0]) << "no match keeps the entity itself";
    // This differs from script events, which still reach a child that is being released.
    claw->flags |= SQorEntity::kFlagBeingReleased;
    EXPECT_EQ(resolve("Claw"), nodes[0]) << "a child being released is passed over";
}

// The form's entry is looked up in a script table by form index and event name, and then plays
// like a configured event: the sound on the entity, the script event also on its direct child.
TEST_F(QorEntityScripts, ALabFormEventPlaysTheFormsSoundAndScriptEventOnlyInTheLabWithAValidIndex)
{
    // The set-up goes from the heap to the host to the global link, and the end of the test undoes
    // it in the opposite order.
    ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
    auto* host = new CSquirrelHost("", 0);
    CUiTestHostLink link(host);
    CQorvale::GetLinks().scriptHost = &link;
    // The array has a single form, so index 0 is valid and index 1 is the first one past the end.
    const char* text = R"(forms <- [{fc = {taunt = {sound = "roar", script = "hit"}}}];)";
    ASSERT_TRUE(host->LoadScriptFromBuffer("lab", text, std::strlen(text), 1));
    CSquirrelScript* lab = host->FindScript(ScriptSymbol("lab"), true);
    ASSERT_NE(lab, nullptr);
    // The script is queued and then run by the update below, which has to happen before the first
    // event because it defines the forms table.
    ASSERT_TRUE(host->QueueScript(lab->GetNameSymbol()));
    host->Update(0.016f);

    CTestScene scene;
    scene.flags |= kQorEnvLab;
    SQorEntity* entity = scene.CreateEntity(~0ull, nullptr);
    SQorEntity* child = scene.CreateEntity(~0ull, nullptr);
    ASSERT_TRUE(entity->AddScript(kGraph));
    ASSERT_TRUE(child->AddScript(kGraph));
    entity->children.Add(child->id);
    const std::vector<std::pair<const CScriptInstance*, std::string>> names = {{entity->scripts[0]->instance, "E"},
                                                                               {child->scripts[0]->instance, "C"}};
    ResetLog(names[0].first);
    // The bit is cleared first, so that finding it set afterwards proves that this call set it.
    entity->flags &= ~(1ull << 27);
    entity->PlayLabFormEvent(&scene, "taunt", 0);
    EXPECT_EQ(Log(names), (std::vector<std::string>{"E" + Event("hit"), "C" + Event("hit")}));
    ASSERT_EQ(sound.emitters[0]->events.size(), 1u);
    EXPECT_EQ(sound.emitters[0]->events[0], MakeSoundSymbol("roar"));
    EXPECT_NE(entity->flags & (1ull << 27), 0u);

    // An index past the forms, another environment, or an entity being made play nothing; -1 reads no form.
    CTestScene match;
    ResetLog(names[0].first);
    // Each of the four calls differs from the successful one in a single condition, so each
    // refusal has one cause. Together they must leave the log empty and the sound count at 1.
    entity->PlayLabFormEvent(&scene, "taunt", 1);
    entity->PlayLabFormEvent(&match, "taunt", 0);
    entity->flags |= SQorEntity::kFlagBeingCreated;
    entity->PlayLabFormEvent(&scene, "taunt", 0);
    // The flag is taken off again so that the last call is turned down for its index alone.
    entity->flags &= ~SQorEntity::kFlagBeingCreated;
    entity->PlayLabFormEvent(&scene, "taunt", -1);
    EXPECT_TRUE(Log(names).empty());
    EXPECT_EQ(sound.emitters[0]->events.size(), 1u);

    // The global link is cleared before the host is deleted, so nothing can reach a deleted host
    // through it. The heap is shut down last.
    CQorvale::GetLinks().scriptHost = nullptr;
    delete host;
    ShutdownSquirrelFastHeap();
}
} // namespace
} // namespace NZyrQorTest
