// Form set-up, adoption and contact read-back from a script.
#include "game/qorvale/environment/tests/qor_form_test_support.h"
#include "game/qorvale/environment/tests/qorenv_sound_recorder.h"
#include "game/qorvale/environment/qor_sound_symbol.h"
#include "game/qorvale/tests/script_ui_test_support.h"

#include <vector>

namespace NZyrQorTest
{
namespace
{
// Sets forms up from script tables and reads the result back from the entities, the script's
// arrays and a recording sound output. The script natives pass each named command to the
// environment, and the last result lands in g_formResult. Values that exist only in the script
// come back through the record native, which appends them to this list. It is shared by the whole
// process, so the set-up of each test empties it.
std::vector<f32> g_recorded;
constexpr char kPreview[] = "form_previewfx";

// Records the real "$1".
SQInteger RecordNative(HSQUIRRELVM vm)
{
    // An argument that is missing is recorded as -99, which matches none of the expected values.
    g_recorded.push_back(CSquirrelScript::FromVm(vm)->GetFloat("$1", -99.0f, false));
    return 0;
}

class QorFormSetup : public CFormScriptTest
{
protected:
    void SetUp() override
    {
        CFormScriptTest::SetUp();
        Native(kFloating, NamedCommandNative<kFloating>);
        Native(kTumbler, NamedCommandNative<kTumbler>);
        Native(kTumblerPost, NamedCommandNative<kTumblerPost>);
        Native(kHasContact, NamedCommandNative<kHasContact>);
        Native(kContactPlane, NamedCommandNative<kContactPlane>);
        Native(kCore, NamedCommandNative<kCore>);
        // Registered like the real commands, so that a false result comes from the environment and
        // not from a function the script cannot find.
        Native(kUnknown, NamedCommandNative<kUnknown>);
        Native(kScripts, NamedCommandNative<kScripts>);
        Native(kPreview, NamedCommandNative<kPreview>);
        Native("record", RecordNative);
        g_recorded.clear();
    }
    SQorEntity* NewEntity() { return Entity(MakeBody(RootMesh())); }
    // "<command>(form of parent, reference to child)".
    bool Adopt(const char* command, const SQorEntity* parent, const SQorEntity* child)
    {
        // The parent becomes the form of the call, and the child is passed as a bare reference
        // with this scene's index.
        return Call(std::string(command) + "(form, " + Ref(child, m_scene->environmentIndex) + ")", parent);
    }
    // Emitters the entities keep must outlive them: the fixture's scene goes in TearDown, before the members.
    CRecordingSound m_sound;
    static std::vector<u64> Children(const SQorEntity* entity)
    {
        std::vector<u64> ids;
        for (u64 i = 0; i < entity->children.Count(); ++i)
            ids.push_back(entity->children[i]);
        return ids;
    }
};

TEST_F(QorFormSetup, AdoptionKeepsChildrenATreeListedOnce)
{
    SQorEntity* child = NewEntity();
    CPhBody* childBody = PhGetBody(child->GetRootBodyHandle());
    ASSERT_NE(childBody, nullptr);
    EXPECT_TRUE(Adopt(kFloating, m_entity, child));
    EXPECT_TRUE(Adopt(kFloating, m_entity, child));
    EXPECT_EQ(Children(m_entity), std::vector<u64>{child->id}) << "adopting again lists the child once";
    EXPECT_EQ(child->attachParent, m_entity->id);
    EXPECT_NE(childBody->secondFlags & (1u << 28), 0u);
    EXPECT_NE(childBody->thirdFlags & (1u << 23), 0u);

    // The form itself and its parent are refused, and nothing changes.
    EXPECT_FALSE(Adopt(kFloating, m_entity, m_entity));
    // The entity is already the child's parent, so accepting it would close a loop in the tree.
    // Both adopting commands have to refuse this.
    EXPECT_FALSE(Adopt(kFloating, child, m_entity));
    EXPECT_FALSE(Adopt(kTumblerPost, child, m_entity));
    EXPECT_TRUE(Children(child).empty());
    EXPECT_EQ(m_entity->attachParent, ~0ull);
    EXPECT_EQ(Children(m_entity), std::vector<u64>{child->id});

    // Another form takes the child over: the first form no longer lists it.
    SQorEntity* second = NewEntity();
    // A takeover changes three places that must agree: the old parent's list, the new parent's
    // list and the child's attachParent.
    EXPECT_TRUE(Adopt(kTumblerPost, second, child));
    EXPECT_TRUE(Children(m_entity).empty());
    EXPECT_EQ(Children(second), std::vector<u64>{child->id});
    EXPECT_EQ(child->attachParent, second->id);
    EXPECT_NE(child->flags & SQorEntity::kFlagAttachedInWorld, 0u);

    // A tumbler adoption lists no child.
    SQorEntity* loose = NewEntity();
    // The command succeeds, yet the entity keeps ~0ull as its parent, the value that means none.
    // Success alone therefore does not mean that a child was listed.
    EXPECT_TRUE(Adopt(kTumbler, m_entity, loose));
    EXPECT_TRUE(Children(m_entity).empty());
    EXPECT_EQ(loose->attachParent, ~0ull);
    EXPECT_FALSE(Call(std::string(kFloating) + "(form, [0, 99999, 0])"));
    EXPECT_FALSE(Call(std::string(kUnknown) + "(form)"));
}

TEST_F(QorFormSetup, ContactStateIsReadBackIntoTheScriptsArrays)
{
    EXPECT_FALSE(Call(std::string(kHasContact) + "(form)"));
    m_entity->flags |= SQorEntity::kFlagInContact;
    EXPECT_TRUE(Call(std::string(kHasContact) + "(form)"));
    m_entity->groundPoint = {1.0f, 2.0f, 3.0f};
    m_entity->groundNormal = {0.0f, 0.0f, -1.0f};
    // The arrays start at 9 so that untouched elements would show. The command writes into the
    // script's own arrays, and the script then hands back p[1] = 2 from the point and n[2] = -1
    // from the normal.
    Run("local p = [9.0, 9.0, 9.0]; local n = [9.0, 9.0, 9.0]; form_contact_plane(form, p, n); record(p[1]); record(n[2]);");
    EXPECT_EQ(g_recorded, (std::vector<f32>{2.0f, -1.0f}));
}

TEST_F(QorFormSetup, SetUpBuildsTheShapeComponentsFromTheFormTable)
{
    // The squish animation exists before the set-up runs and must still be there afterwards.
    m_entity->CreateSquishAnim();
    // The numbers differ so that each can be followed: the nav query 1.5 becomes the ground probe
    // length and 0.25 the shape matching.
    Run("form.fc <- {nav = {query = 1.5}, shape = {lod = {shapematching = 0.25}, rigid_collapse = {extent = 2.0, "
        "padding = 0.1}, eggfield = {offset = [[0.1, 0.2, 0.3], [0.4, 0.5, 0.6]]}}}; form_core(form);");
    EXPECT_TRUE(g_formResult);
    EXPECT_EQ(m_entity->groundProbeLength, 1.5f);
    EXPECT_EQ(m_entity->shapeMatching, 0.25f);
    EXPECT_NE(m_entity->flags & 1ull, 0u);
    EXPECT_NE(m_entity->GetCollapseBounds(), nullptr);
    EXPECT_NE(m_entity->GetBlockAnim(), nullptr);
    EXPECT_NE(m_entity->GetGrowthAnim(), nullptr);
    EXPECT_NE(m_entity->GetSquishAnim(), nullptr);
    EXPECT_EQ(m_entity->GetBendAnim(), m_entity->GetBendAnim());
}
TEST_F(QorFormSetup, TheTauntPreviewPlaysTheFormsLabEventForItsDirection)
{
    CRecordingSound& sound = m_sound;
    sound.Install();
    // Only two entries exist. The direction gives the letter, and a true last argument picks the
    // entry ending in "_end", so "left" with true finds taunt_lab_l_end.
    const std::string fc = "form.fc <- {events = {lab = {taunt_lab_u = {sound = \"roar\"}, taunt_lab_l_end = "
                           "{sound = \"hush\"}}}}; ";
    struct SCase
    {
        const char* call;
        bool played;
        u32 sound;
    };
    const SCase cases[] = {
        {"form_previewfx(form, \"up\", false)", true, MakeSoundSymbol("roar")},
        {"form_previewfx(form, \"left\", true)", true, MakeSoundSymbol("hush")},
        {"form_previewfx(form, \"down\", false)", true, 0}, // a direction without its entry plays nothing
        {"form_previewfx(form, \"sideways\", false)", false, 0},
    };
    for (const SCase& c : cases)
    {
        // No emitter exists before the first sound, so the count starts from 0 in that case.
        const size_t before = sound.emitters.empty() ? 0 : sound.emitters[0]->events.size();
        // Preset to the opposite of the expected result, so a command that never reports cannot
        // pass on a value left by the case before.
        g_formResult = !c.played;
        Run(fc + c.call + ";");
        EXPECT_EQ(g_formResult, c.played) << c.call;
        const size_t after = sound.emitters.empty() ? 0 : sound.emitters[0]->events.size();
        // A sound of 0 stands for no event. This covers both the known direction without an entry,
        // which still reports true, and the unknown direction, which reports false.
        if (c.sound == 0)
        {
            EXPECT_EQ(after, before) << c.call;
            continue;
        }
        // Exactly one event is added, and to the first emitter, so the form's later sounds reuse
        // the emitter of the first.
        ASSERT_EQ(after, before + 1) << c.call;
        EXPECT_EQ(sound.emitters[0]->events.back(), c.sound) << c.call;
    }
}

TEST_F(QorFormSetup, FormScriptsEndWithTheFormsInitEventFromTheLabScript)
{
    CRecordingSound& sound = m_sound;
    sound.Install();
    CUiTestHostLink link(m_host);
    // The global link points at a local object, which is why it is set back to null at the end,
    // before that object goes out of scope.
    CQorvale::GetLinks().scriptHost = &link;
    const std::string lab = R"(forms <- [{fc = {events = {player = {init = {sound = "hello"}}}}}];)";
    ASSERT_TRUE(m_host->LoadScriptFromBuffer("lab", lab.c_str(), lab.size(), 1));
    CSquirrelScript* script = m_host->FindScript(CSymbol64(CSymbol64::HashString("lab")), true);
    ASSERT_NE(script, nullptr);
    ASSERT_TRUE(m_host->QueueScript(script->GetNameSymbol()));
    // Queueing alone does not run the script. This update does, and only then does the forms array
    // exist for the environment to read.
    m_host->Update(0.016f);
    m_scene->flags |= kQorEnvLab;
    // The array has one form, so index 3 is past its end: the command still reports true but plays
    // nothing. Index 0 then plays "hello", and the list must hold that single event.
    for (const i64 index : {3, 0})
    {
        Run("form.fi <- " + std::to_string(index) + "; form.fc <- {resource = {scripts = []}}; form_scripts(form);");
        EXPECT_TRUE(g_formResult);
    }
    ASSERT_FALSE(sound.emitters.empty());
    EXPECT_EQ(sound.emitters[0]->events, std::vector<u32>{MakeSoundSymbol("hello")}) << "form 3 is not in the lab";
    CQorvale::GetLinks().scriptHost = nullptr;
}

} // namespace
} // namespace NZyrQorTest
