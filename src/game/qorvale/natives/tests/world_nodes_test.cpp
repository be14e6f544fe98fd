// The world nodes of a script graph end to end: a node of the graph, run by its registered executor through the
// world view the world natives publish, reaches the scripts of its target entities in a client environment.
#include "game/qorvale/environment/qor_script_link.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/environment/tests/test_graph_scripts.h"
#include "game/qorvale/natives/script_world_view.h"
#include "game/qorvale/script_nodes.h"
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
} // namespace
} // namespace NZyrQorTest
