// The fixture of the form command tests: a scene with one entity on a unit-cube body and a script host whose
// global natives, the tests' own, hand the calling script to the environment's form commands.
#pragma once

#include "game/qorvale/environment/tests/qor_deform_test_support.h"
#include "game/qorvale/qorvale.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <string>

namespace NZyrQorTest
{
// The environment the natives call and what the last native call answered.
inline SQorEnvironment* g_formEnvironment = nullptr;
inline bool g_formResult = false;
inline i64 g_formTarget = -2;

template <bool (SQorEnvironment::*TCommand)(CSquirrelScript*)> SQInteger FormCommandNative(HSQUIRRELVM vm)
{
    g_formResult = (g_formEnvironment->*TCommand)(CSquirrelScript::FromVm(vm));
    return 0;
}

// Names of the simple commands, for NamedCommandNative.
inline constexpr char kFloating[] = "form_floating";
inline constexpr char kTumbler[] = "form_tumbler";
inline constexpr char kTumblerPost[] = "form_tumblerpost";
inline constexpr char kHasContact[] = "form_has_contact";
inline constexpr char kContactPlane[] = "form_contact_plane";
inline constexpr char kCore[] = "form_core";
inline constexpr char kScripts[] = "form_scripts";
inline constexpr char kEffects[] = "form_fx";
inline constexpr char kUnknown[] = "form_juggle";

// A native of the named simple command (RunFormCommand).
template <const char* TCommand> SQInteger NamedCommandNative(HSQUIRRELVM vm)
{
    g_formResult = g_formEnvironment->RunFormCommand(CSquirrelScript::FromVm(vm), TCommand);
    return 0;
}

// Records the id of the entity "$2" names, -1 when it resolves to nothing.
inline SQInteger FormTargetNative(HSQUIRRELVM vm)
{
    SQorEntity* entity = g_formEnvironment->GetTargetEntity(CSquirrelScript::FromVm(vm));
    g_formTarget = entity != nullptr ? static_cast<i64>(entity->id) : -1;
    return 0;
}

class CFormScriptTest : public CDeformTest
{
protected:
    void SetUp() override
    {
        CDeformTest::SetUp();
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_host = new CSquirrelHost("", 0);
        g_formEnvironment = m_scene.get();
        m_body = MakeBody(RootMesh());
        m_entity = Entity(m_body);
        m_entity->CreateSquishAnim();
        m_entity->CreateBendAnim();
        Native("form_anim", FormCommandNative<&SQorEnvironment::FormAnim>);
        Native("form_nav_action", FormCommandNative<&SQorEnvironment::FormNavAction>);
        Native("form_modify_physics", FormCommandNative<&SQorEnvironment::FormModifyPhysics>);
        Native("form_smart_tags", FormCommandNative<&SQorEnvironment::FormSmartTags>);
        Native("configure_smart_tags", FormCommandNative<&SQorEnvironment::ConfigureSmartTags>);
        Native("target", FormTargetNative);
    }
    void TearDown() override
    {
        g_formEnvironment = nullptr;
        delete m_host;
        ShutdownSquirrelFastHeap();
        CDeformTest::TearDown();
    }
    void Native(const char* name, SQFUNCTION function)
    {
        ASSERT_TRUE(m_host->GetGlobalScript()->SetNativeFunction(("global|" + std::string(name)).c_str(), function));
    }
    // The script text of a reference to entity in the environment of index.
    static std::string Ref(const SQorEntity* entity, i64 index)
    {
        return "[0, " + std::to_string(entity->id) + ", " + std::to_string(index) + "]";
    }
    std::string Form(const SQorEntity* entity) const
    {
        return "{en = " + Ref(entity, m_scene->environmentIndex) + ", fp = {}}";
    }
    // Runs text as a script of its own, with the local "form" holding the form of entity (the test's by default),
    // once.
    void Run(const std::string& text, const SQorEntity* entity = nullptr)
    {
        const std::string name = "call" + std::to_string(m_calls++);
        const std::string source = "local form = " + Form(entity != nullptr ? entity : m_entity) + "; " + text;
        ASSERT_TRUE(m_host->LoadScriptFromBuffer(name.c_str(), source.c_str(), source.size(), 1));
        CSquirrelScript* script = m_host->FindScript(CSymbol64(CSymbol64::HashString(name.c_str())), true);
        ASSERT_NE(script, nullptr);
        ASSERT_TRUE(m_host->QueueScript(script->GetNameSymbol()));
        m_host->Update(0.016f);
    }
    // What the command call answers; false when it did not run.
    bool Call(const std::string& call, const SQorEntity* entity = nullptr)
    {
        g_formResult = false;
        Run(call + ";", entity);
        return g_formResult;
    }

    CSquirrelHost* m_host = nullptr;
    u64 m_calls = 0;
    CPhBody* m_body = nullptr;
    SQorEntity* m_entity = nullptr;
};
} // namespace NZyrQorTest
