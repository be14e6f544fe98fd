// The world nodes of a script graph end to end: a node of the graph, run by its registered executor through the
// world view the world natives publish, reaches the scripts of its target entities in a client environment.
#include "game/qorvale/environment/qor_script_link.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/environment/tests/test_graph_scripts.h"
#include "game/qorvale/natives/script_world_view.h"
#include "game/qorvale/scene_set_table.h"
#include "game/qorvale/script_nodes.h"
#include "nodes/model_node.h"
#include "nodes/testing/headless_scene.h"
#include "os/frame_clock.h"
#include "script/script_registry.h"
#include "script/tests/script_test_support.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
class WorldNodesTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        GetQorGameState().graphics = 1;
        m_graphs.Install(m_scratch.Path(), m_pathDb);
        if (GetScriptExecutorRegistry() == nullptr)
        {
            ASSERT_TRUE(CreateScriptRegistries());
            m_ownRegistries = true;
            ASSERT_TRUE(RegisterBuiltInScriptNodes());
        }
        ASSERT_TRUE(RegisterQorScriptNodes());
        PublishWorldScriptView();
        m_scene = std::make_unique<CTestScene>();
        m_scene->flags |= kQorEnvClient;
        door = Entity("door", "model");
        hat = Entity("hat", "");
        crate = Entity("crate", "model|prop");
        door->children.Add(hat->id);
        m_link.ownerId = door->id;
        m_link.environment = m_scene.get();
    }
    void TearDown() override
    {
        SetQorScriptWorldView(nullptr);
        m_scene.reset();
        if (m_ownRegistries)
            DestroyScriptRegistries();
        m_graphs.Remove();
        CQorEnvTest::TearDown();
    }
    SQorEntity* Entity(const char* name, const char* category)
    {
        SQorEntity* entity = m_scene->CreateEntity(~0ull, nullptr);
        entity->nameSymbol = CTestGraphScripts::Symbol(name);
        std::strcpy(entity->category, category);
        entity->SetEnvironment(m_scene.get());
        EXPECT_TRUE(entity->AddScript(CTestGraphScripts::kGraph)) << name;
        return entity;
    }
    // A node of the door's graph: constructed, its run-time part owned by its state in the door's script context.
    std::unique_ptr<CNodeHarness> Node(const char* name, i32 runtimeOffset)
    {
        auto node = std::make_unique<CNodeHarness>(name);
        node->context.resolveUser = &m_link;
        node->Step();
        SScriptNodeState* owner = &node->state;
        std::memcpy(node->block + runtimeOffset, &owner, sizeof(owner));
        return node;
    }
    std::vector<std::string> Log()
    {
        return CTestGraphScripts::Log({{door->scripts[0]->instance, "door"},
                                       {hat->scripts[0]->instance, "hat"},
                                       {crate->scripts[0]->instance, "crate"}});
    }

    CTestGraphScripts m_graphs;
    bool m_ownRegistries = false;
    std::unique_ptr<CTestScene> m_scene;
    SQorScriptLink m_link;
    SQorEntity* door = nullptr;
    SQorEntity* hat = nullptr;
    SQorEntity* crate = nullptr;
};

constexpr i32 kSetParmRuntime = 88;
constexpr i32 kSetHiddenRuntime = 72;
constexpr i32 kEnableSceneSetRuntime = 32;

TEST_F(WorldNodesTest, SetParmWritesARealOrASymbolParameterIntoTheTargetsScripts)
{
    ASSERT_NE(door->scripts[0]->instance, nullptr) << CLogCapture::All(kLogError);
    CTestGraphScripts::ResetLog(door->scripts[0]->instance);

    // The graph's own entity (its scripts and, as every parameter does, its children's).
    auto real = Node("QorScriptNodeSetParm", kSetParmRuntime);
    real->Bind("parm", EScriptValueKind::Symbol, CSymbol64::HashString("glow"));
    real->Bind("value", EScriptValueKind::Real, 0.5f);
    real->Bind("self", EScriptValueKind::Integer, i32{1});
    real->Step();
    // Every entity of a type: a symbol value is written as a symbol.
    auto symbol = Node("QorScriptNodeSetParm", kSetParmRuntime);
    symbol->Bind("parm", EScriptValueKind::Symbol, CSymbol64::HashString("colour"));
    symbol->Bind("symvalue", EScriptValueKind::Symbol, CSymbol64::HashString("red"));
    symbol->Bind("value", EScriptValueKind::Real, 9.0f);
    const char* prop = "model|prop";
    symbol->Bind("type", EScriptValueKind::StringPointer, prop);
    symbol->Step();

    const std::string glow = CTestGraphScripts::Real("glow", "0.5");
    EXPECT_EQ(Log(), (std::vector<std::string>{"door" + glow, "hat" + glow,
                                               "crate" + CTestGraphScripts::SymbolParm("colour", "red")}));
}
// SetHidden with the attachment "all" hides the scene models of the graph entity's children (tumbling ones too) and
// leaves the entity's own model drawn; "floating" picks the children not attached in the world; hidden 0 shows them.
TEST_F(WorldNodesTest, SetHiddenOfAllChildrenHidesTheirSceneModelsAndNotTheOwners)
{
    CHeadlessSceneFactory scenes;
    SetModelSceneFactory(&scenes);
    SQorEntity* cape = Entity("cape", "");
    cape->flags |= SQorEntity::kFlagAttachedInWorld;
    door->children.Add(cape->id);
    for (SQorEntity* entity : {door, hat, cape, crate})
    {
        entity->model = NewPresence<CModel>();
        ASSERT_NE(entity->model, nullptr);
        entity->flags |= SQorEntity::kFlagHasModel;
    }
    EXPECT_EQ(scenes.alive, 4) << "each model has its headless scene";
    const auto hidden = [](const SQorEntity* entity) { return (entity->model->GetFlags() & CModel::kFlagHidden) != 0; };
    const auto run = [&](const char* attachment, i32 hide) {
        auto node = Node("QorScriptNodeSetHidden", kSetHiddenRuntime);
        node->Bind("self", EScriptValueKind::Integer, i32{1});
        node->Bind("attachment", EScriptValueKind::Symbol, CSymbol64::HashString(attachment));
        node->Bind("hidden", EScriptValueKind::Integer, hide);
        node->Step();
    };

    run("all", 1);
    EXPECT_FALSE(hidden(door)) << "the graph entity itself stays drawn";
    EXPECT_TRUE(hidden(hat));
    EXPECT_TRUE(hidden(cape)) << "a child attached in the world is one of all";
    EXPECT_FALSE(hidden(crate)) << "not a child";

    run("floating", 0);
    EXPECT_FALSE(hidden(hat));
    EXPECT_TRUE(hidden(cape)) << "a tumbling child is not floating";
    run("tumbling", 0);
    EXPECT_FALSE(hidden(cape));
    EXPECT_FALSE(hidden(door));

    for (SQorEntity* entity : {door, hat, cape, crate})
    {
        entity->DestroyModelNode();
        entity->flags &= ~SQorEntity::kFlagHasModel;
    }
    EXPECT_EQ(scenes.alive, 0);
    SetModelSceneFactory(nullptr);
}
// EnableSceneSet on the level's scene-set table read from its file, found through the world view: the graph's
// entity has no table, so the environment's level lends its own. Behaviour 2 with enable 1 on viewports 0 and 1,
// the set shown in 0 only, hides it at Stop in 1 only; a second node meanwhile finds the set locked and changes
// nothing; once the lock is released a node changes it again.
TEST_F(WorldNodesTest, EnableSceneSetDrivesTheLevelsTableReadFromItsFile)
{
    const auto name = [](const char* text) { return CSymbol64::HashString(text); };
    SQorSceneSetTableDesc desc;
    desc.viewports = 2;
    desc.groups = {name("doors")};
    desc.sets = {{name("open"), 0, false}, {name("shut"), 0, true}, {name("banner"), -1, true}};
    SQorEntity* arena = Entity("arena", "level");
    m_scene->levelIds.Add(arena->id);
    auto file = std::make_unique<CQorSceneSetTable>();
    const std::vector<u8> bytes = WriteQorSceneSetTable(desc);
    ASSERT_EQ(file->Read(bytes.data(), bytes.size()), kOk);
    CQorSceneSetTable* table = file.get();
    m_scene->sceneSetTables[arena->id] = std::move(file);
    table->Visible(1).Clear(2);

    CClock clock;
    CClock* const previousClock = GetProcessClock();
    SetProcessClock(&clock);
    const auto sceneSet = [&](const char* actor, const char* set, i32 behaviour, i32 enable, i32 exclusive) {
        auto node = Node("QorScriptNodeEnableSceneSet", kEnableSceneSetRuntime);
        node->Bind("actor", EScriptValueKind::Symbol, actor != nullptr ? name(actor) : CSymbol64::kEmpty);
        node->Bind("name", EScriptValueKind::Symbol, name(set));
        node->Bind("behavior", EScriptValueKind::Integer, behaviour);
        node->Bind("enable", EScriptValueKind::Integer, enable);
        node->Bind("exclusive", EScriptValueKind::Integer, exclusive);
        node->Bind("viewportmask", EScriptValueKind::Integer, i32{3});
        return node;
    };

    auto banner = sceneSet(nullptr, "banner", 2, 1, 0);
    banner->state.deadline = 1000000;
    EXPECT_EQ(banner->Step(), -1);
    EXPECT_TRUE(table->Visible(0).Test(2));
    EXPECT_TRUE(table->Visible(1).Test(2));
    EXPECT_TRUE(table->Locks().Test(2));
    EXPECT_EQ(sceneSet(nullptr, "banner", 0, 0, 0)->Step(), 0);
    EXPECT_TRUE(table->Visible(0).Test(2) && table->Visible(1).Test(2)) << "a second node on a locked set";
    clock.gameTime = 1000000;
    EXPECT_EQ(banner->Step(), 0);
    EXPECT_TRUE(table->Visible(0).Test(2)) << "shown there before the node";
    EXPECT_FALSE(table->Visible(1).Test(2));
    EXPECT_FALSE(table->Locks().Test(2));
    EXPECT_EQ(sceneSet("arena", "banner", 0, 0, 0)->Step(), 0);
    EXPECT_FALSE(table->Visible(0).Test(2)) << "unlocked, the level named as the actor";

    // An exclusive set turns the rest of its group off; a named actor that does not exist finds no table.
    EXPECT_EQ(sceneSet(nullptr, "open", 0, 1, 1)->Step(), 0);
    for (u32 viewport : {0u, 1u})
    {
        EXPECT_TRUE(table->Visible(viewport).Test(0));
        EXPECT_FALSE(table->Visible(viewport).Test(1));
    }
    EXPECT_EQ(sceneSet("nobody", "shut", 0, 1, 1)->Step(), 0);
    EXPECT_FALSE(table->Visible(0).Test(1));

    // The table goes with its level.
    const u64 arenaId = arena->id;
    (void)m_scene->RemoveEntity(arenaId);
    EXPECT_EQ(m_scene->FindSceneSets(arenaId), nullptr);
    EXPECT_TRUE(m_scene->sceneSetTables.empty());
    EXPECT_EQ(sceneSet(nullptr, "shut", 0, 1, 1)->Step(), 0) << "runs through its states without a table";
    SetProcessClock(previousClock);
}
} // namespace
} // namespace NZyrQorTest
