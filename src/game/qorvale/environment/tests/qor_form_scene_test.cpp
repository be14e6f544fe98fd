// A form set up from a script plays its animations through whole frames while a smart tag follows it.
#include "game/qorvale/environment/qor_hud_context.h"
#include "game/qorvale/environment/tests/qor_form_test_support.h"
#include "os/task_kernel.h"

#include <cmath>
#include <vector>

namespace NZyrQorTest
{
namespace
{

// Counts draws and keeps the keys of the last.
class CDrawCounter : public IQorSmartTagDrawer
{
public:
    // Copies the eight keys, so that the test can read them after the call without relying on the
    // caller's array.
    void Draw(SQorSmartTagTables&, const SQorHudView&, const i64 keys[8]) override
    {
        ++draws;
        last.assign(keys, keys + 8);
    }
    u32 draws = 0;
    std::vector<i64> last;
};

// Adds a running task scheduler, the set-up commands and a counting drawer to the script fixture,
// so that whole frames can be played. The scheduler and drawer are reached through global pointers
// while this fixture owns the objects, so both pointers must be cleared before the objects go.
class QorFormScene : public CFormScriptTest
{
protected:
    void SetUp() override
    {
        CFormScriptTest::SetUp();
        m_kernel = std::make_unique<CTaskScheduler>();
        ASSERT_EQ(m_kernel->Init(1024, 256, 256, 64, 1, true), kOk);
        SetTaskScheduler(m_kernel.get());
        Native(kCore, NamedCommandNative<kCore>);
        Native(kScripts, NamedCommandNative<kScripts>);
        Native(kEffects, NamedCommandNative<kEffects>);
        QorSmartTagDrawer() = &m_drawer;
    }
    void TearDown() override
    {
        // The drawer is a member and dies with the fixture, so the global pointer is emptied
        // first. The scheduler is likewise unhooked before its shutdown, and the base tears down
        // last, when neither can be reached any more.
        QorSmartTagDrawer() = nullptr;
        SetTaskScheduler(nullptr);
        m_kernel->Shutdown();
        m_kernel.reset();
        CFormScriptTest::TearDown();
    }
    std::unique_ptr<CTaskScheduler> m_kernel;
    CDrawCounter m_drawer;
};

TEST_F(QorFormScene, ASetUpFormPlaysSquishBendAndRippleForSixtyFramesWithItsTagDrawnEachFrame)
{
    m_scene->flags |= 1;
    SQorEntity* face = Entity(MakeBody(RootMesh(), {0.0f, 2.0f, 0.0f}));
    const std::string faceRef = Ref(face, m_scene->environmentIndex);
    Run("form.fi <- 0;"
        "form.fc <- {nav = {query = 0.5}, shape = {lod = {shapematching = 1.0},"
        "  rigid_collapse = {extent = 2.0, padding = 0.1},"
        "  eggfield = {offset = [[0.1, 0.1, 0.1], [0.2, 0.2, 0.2]], offset_2nd = [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]}},"
        "  resource = {scripts = [5, [\"missing\", \"nobody\"]]}, player_event_parms = {speed = 2.0, mood = \"calm\"}};"
        "form.db_fx <- {left = \"l\", right = \"r\", down = \"d\", up = \"u\"};"
        "form.tu <- {face = " + faceRef + "};"
        "form_core(form); form_scripts(form); form_fx(form);");
    ASSERT_TRUE(g_formResult);
    // These parts must exist before the animations below are started, so a missing one stops the
    // test here and not in the middle of a frame.
    ASSERT_NE(m_entity->GetCollapseBounds(), nullptr);
    ASSERT_NE(m_entity->GetBlockAnim(), nullptr);
    ASSERT_NE(m_entity->GetGrowthAnim(), nullptr);
    ASSERT_NE(m_entity->GetSquishAnim(), nullptr);
    m_entity->CreateBendAnim();

    EXPECT_TRUE(Call("form_anim(form, \"squish\", \"land\")"));
    EXPECT_TRUE(Call("form_anim(form, \"bend\", \"lean\", 0.0, 0.0, 1.0)"));
    EXPECT_TRUE(Call("form_anim(form, \"ripple\", \"hit\", 1.0, 0.0, 0.0)"));
    EXPECT_TRUE(Call("form_smart_tags(form, \"bind\", \"former\", -1, 255, 2)"));
    EXPECT_TRUE(m_entity->IsSquishActive());
    EXPECT_TRUE(m_entity->IsBendActive());

    // The body is looked up once and used for all frames, so the form has to keep the same root
    // body throughout.
    CPhBody* body = PhGetBody(m_entity->GetRootBodyHandle());
    ASSERT_NE(body, nullptr);
    for (u32 frame = 0; frame < 60; ++frame)
    {
        // One frame is update, physics step, then post update. Sixty frames of 1/60 add up to one
        // second of play.
        m_scene->UpdateEntities(1.0f / 60.0f);
        m_scene->AdvancePhysics(1.0f / 60.0f);
        m_scene->UpdateEntitiesPost(1.0f / 60.0f);
        for (u64 p = 0; p < body->GetParticleCount(); ++p)
        {
            const CVector3& q = body->positions[p];
            // A single test of the sum is enough, because a NaN or an infinity in one coordinate
            // leaves the sum not finite.
            ASSERT_TRUE(std::isfinite(q.x + q.y + q.z)) << "frame " << frame << " particle " << p;
        }
    }
    // One bound tag gives exactly one draw in each frame, so 60 in all; a skipped or doubled draw
    // changes the count.
    EXPECT_EQ(m_drawer.draws, 60u);
    ASSERT_EQ(m_drawer.last.size(), 8u);
    EXPECT_EQ(m_drawer.last[2], static_cast<i64>(m_entity->id));
}
} // namespace
} // namespace NZyrQorTest
