// Entity references in script arguments: which references name a ready, a busy or no entity, writing a reference
// over an element of another kind, and removal requests that cancel a pending creation or queue a removal.
#include "game/qorvale/environment/script_entity_refs.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "json/json.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <cstring>
#include <string>

namespace NZyrQorTest
{
namespace
{
// Shared state: a native function receives only the VM, so the entity that MakeNative writes has
// to be reachable from outside the fixture. SetUp sets it for each test and TearDown clears it
// before the scene goes.
SQorEntity* g_entity = nullptr;

SQInteger ReadyNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script->ReturnBool(GetArgEntity(script) != nullptr);
}

SQInteger UnloadedNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script->ReturnBool(IsArgEntityUnloaded(script));
}

// Returning 0 tells Squirrel there is no return value. The outcome is read from the script's own
// array afterwards, where element 0 has been changed.
SQInteger DestroyNative(HSQUIRRELVM vm)
{
    DestroyArgEntity(CSquirrelScript::FromVm(vm));
    return 0;
}

// "$1" is the path of the call's first argument, and -1 is the number that ends up in element 0.
// The array is changed in place, so the script's variable shows the result.
SQInteger MakeNative(HSQUIRRELVM vm)
{
    WriteEntityRef(CSquirrelScript::FromVm(vm), "$1", -1, *g_entity);
    return 0;
}

class QorScriptEntityRefs : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        // The heap is set up before the host is made, and TearDown shuts it down only after the
        // host is deleted. Keep the two orders mirrored.
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = new CSquirrelHost("", 0);
        CSquirrelScript* global = m_host->GetGlobalScript();
        ASSERT_TRUE(global->SetNativeFunction("global|ready", &ReadyNative));
        ASSERT_TRUE(global->SetNativeFunction("global|unloaded", &UnloadedNative));
        ASSERT_TRUE(global->SetNativeFunction("global|destroy", &DestroyNative));
        ASSERT_TRUE(global->SetNativeFunction("global|make", &MakeNative));
        m_scene = std::make_unique<CTestScene>();
        g_entity = m_scene->CreateEntity(~0ull, nullptr);
        ASSERT_NE(g_entity, nullptr);
        // Ref() puts this index into the script text, and a reference with environment -1 counts
        // as unloaded, so a negative index would spoil the cases that expect a ready entity.
        ASSERT_GE(m_scene->environmentIndex, 0);
    }
    void TearDown() override
    {
        g_entity = nullptr;
        m_scene.reset();
        delete m_host;
        ShutdownSquirrelFastHeap();
        CQorEnvTest::TearDown();
    }
    // Runs text as a script of its own and returns it.
    CSquirrelScript* Run(const std::string& text)
    {
        // Each call takes a new name (refs0, refs1, ...), so the lookup by symbol below finds the
        // script just loaded and not one from an earlier call.
        const std::string name = "refs" + std::to_string(m_runs++);
        EXPECT_TRUE(m_host->LoadScriptFromBuffer(name.c_str(), text.c_str(), text.size(), 1));
        const CSymbol64 symbol(CSymbol64::HashString(name.c_str()));
        m_host->RunScriptNow(symbol);
        return m_host->FindScript(symbol, true);
    }
    // True when the host's message log holds text.
    bool Logged(const std::string& text) const
    {
        const CJson& log = m_host->GetMessageLog();
        for (u64 i = 0; i < log.GetCount("out"); ++i)
        {
            // Messages are compared whole, so text must be the complete entry; a part of one does
            // not match.
            const std::string path = "out[" + std::to_string(i) + "]";
            if (text == log.GetString(path.c_str(), ""))
                return true;
        }
        return false;
    }
    // The script text of a reference to the test's entity in its environment.
    std::string Ref() const
    {
        // With id 5 in environment 0 this gives "[-1, 5, 0]". Element 0 is the request number, and
        // -1 stands for no request under way.
        return "[-1, " + std::to_string(g_entity->id) + ", " + std::to_string(m_scene->environmentIndex) + "]";
    }

    CSquirrelHost* m_host = nullptr;
    std::unique_ptr<CTestScene> m_scene;
    int m_runs = 0;
};
} // namespace

TEST_F(QorScriptEntityRefs, ReadyUnloadedAndBusyEntities)
{
    const std::string id = std::to_string(g_entity->id);
    const std::string env = std::to_string(m_scene->environmentIndex);
    const struct
    {
        std::string ref;
        u64 flags;
        bool ready;
        bool unloaded;
    } cases[] = {
        {Ref(), 0, true, false},
        {"[-1, " + id + "]", 0, false, true},                          // two elements name no entity
        {"[-1, " + id + ", 999]", 0, false, true},                     // unregistered environment
        {"[-1, " + id + ", -1]", 0, false, true},
        {"[-1, 123456, " + env + "]", 0, false, true},                 // no such id
        {Ref(), SQorEntity::kFlagBeingCreated, false, false},          // loading: neither
        {Ref(), SQorEntity::kFlagBeingReleased, false, false},
        {"[-1, \"" + id + "\", " + env + "]", 0, false, true},         // an id of another kind reads as -1
    };
    // Each case adds its flags to this saved value, so the busy flag of one case does not leak
    // into the next.
    const u64 flags = g_entity->flags;
    for (const auto& c : cases)
    {
        g_entity->flags = flags | c.flags;
        CSquirrelScript* script = Run("r <- " + c.ref + "; a <- ready(r); b <- unloaded(r);");
        ASSERT_NE(script, nullptr);
        // The fallback is the opposite of the expected value, so a variable the script never set
        // fails the check instead of passing by luck.
        EXPECT_EQ(script->GetBool("a", !c.ready, false), c.ready) << c.ref << " flags " << c.flags;
        EXPECT_EQ(script->GetBool("b", !c.unloaded, false), c.unloaded) << c.ref << " flags " << c.flags;
    }
    g_entity->flags = flags;
}

TEST_F(QorScriptEntityRefs, WritingKeepsAnElementOfAnotherKindAndWritesTheRest)
{
    // The two arrays contrast the kinds: a string in element 0 is kept and logged, while null
    // elements accept the numbers.
    CSquirrelScript* script = Run("r <- [\"keep\", 0, 0]; make(r); fresh <- [null, null, null]; make(fresh);");
    ASSERT_NE(script, nullptr);
    EXPECT_STREQ(script->GetString("r[0]", "", false), "keep");
    EXPECT_EQ(script->GetInteger("r[1]", 0, false), static_cast<i64>(g_entity->id));
    // SetUp made sure the index is not negative, so the fallback -5 cannot be mistaken for it.
    EXPECT_EQ(script->GetInteger("r[2]", -5, false), m_scene->environmentIndex);
    EXPECT_TRUE(Logged("cannot change type of $1[0]"));
    EXPECT_FALSE(Logged("cannot change type of $1[1]"));
    EXPECT_EQ(script->GetInteger("fresh[0]", 0, false), -1);
    EXPECT_EQ(script->GetInteger("fresh[1]", 0, false), static_cast<i64>(g_entity->id));
}

TEST_F(QorScriptEntityRefs, DestroyQueuesARemovalOrCancelsAPendingCreation)
{
    // Copied now because the entity can no longer be found once the removal has run.
    const u64 id = g_entity->id;
    CSquirrelScript* script = Run("r <- " + Ref() + "; destroy(r); short_ref <- [7, 1]; destroy(short_ref);");
    ASSERT_NE(script, nullptr);
    EXPECT_GE(script->GetInteger("r[0]", -1, false), 0) << "the removal's request number";
    EXPECT_EQ(script->GetInteger("short_ref[0]", 0, false), 7) << "two elements: nothing happens";
    // Two destroy calls but one queued request: the two-element reference added nothing.
    EXPECT_EQ(m_scene->entityLoadFiber.PendingCount(), 1u);
    m_scene->entityLoadFiber.Finish();
    EXPECT_EQ(m_scene->FindEntity(id), nullptr);

    // A creation still waiting in the queue is cancelled instead.
    u64 pending = 0;
    // The call returns the request number and fills pending with the id reserved for the entity.
    // With the request number in element 0 instead of -1, destroy cancels that request.
    const u64 request = m_scene->RequestLevel(&pending, CSymbol64(CSymbol64::HashString("arena")));
    const std::string ref = "[" + std::to_string(request) + ", " + std::to_string(pending) + ", " +
                            std::to_string(m_scene->environmentIndex) + "]";
    CSquirrelScript* cancel = Run("p <- " + ref + "; destroy(p);");
    ASSERT_NE(cancel, nullptr);
    // Cancelling puts -1 back into element 0, whereas the queued removal above left a new request
    // number there.
    EXPECT_EQ(cancel->GetInteger("p[0]", 0, false), -1);
    // Runs whatever is still queued, so the lookup below would find the entity had the creation
    // not been cancelled.
    m_scene->entityLoadFiber.Finish();
    EXPECT_EQ(m_scene->FindEntity(pending), nullptr) << "the cancelled creation never ran";
}
} // namespace NZyrQorTest
