// The lab as the front end runs it: forms from the "lab" screen, the fade-in once they are all there, editing
// against a purchase in progress, and a new form count.
#include "game/qorvale/frontend/lab_session.h"
#include "game/qorvale/frontend/screen_values.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Stands in for the game around the lab and writes fades, sounds and events into one log, which
// the tests count by exact text. An event is logged as its name, a space and the form index.
class CLabHost final : public IQorLabHost
{
public:
    bool IsFaderWaiting() override { return true; }
    void FadeIn() override { log.push_back("fade in"); }
    void FadeOut() override { log.push_back("fade out"); }
    void PostSound(const char* event) override { log.push_back(event); }
    void StopMenuReplay() override {}
    void QueueScript() override {}
    void ApplyLevelSettings() override {}
    void StepScene(f32) override { ++steps; }
    void SyncScene(f32) override {}
    void Post(const char* event, i64 index) override
    {
        log.push_back(std::string(event) + " " + std::to_string(index));
    }
    void EndAnimations(u64) override {}
    // The range covers the ids 100 to 103 that SetUp gives the four forms.
    bool IsEntityAlive(u64 id) override { return id >= 100 && id < 110; }
    bool HasRootBody(u64) override { return true; }

    int Count(const std::string& entry) const { return static_cast<int>(std::count(log.begin(), log.end(), entry)); }

    int steps = 0;
    std::vector<std::string> log;
};

class LabSessionTest : public ::testing::Test
{
protected:
    // Both screens must exist before the first frame: the session takes its forms and delays from
    // "lab", and the purchase test sets its state on "lab_browser".
    void SetUp() override
    {
        CJson& lab = m_screens.Make("lab");
        const char* text = R"({"ready_delay":0.25,"move_delay":0.1,"distrib_arclen":2,"move_speed":10,
            "forms":[{"en":[0,100]},{"en":[0,101]},{"en":[0,102]},{"en":[0,103]}]})";
        ASSERT_EQ(lab.ParseText(text, std::strlen(text)), 0);
        m_screens.Make("lab_browser");
    }

    // One game frame of 0.1 s, in the order the session is driven: menu, then input and
    // simulation, then the sync.
    void Frame(const SQorLabInput& input = SQorLabInput())
    {
        m_session.MenuStep();
        m_session.Process(input, 0.1f);
        m_session.FrameSync();
    }

    CQorScreenValues m_screens;
    CLabHost m_host;
    // Declared last because it keeps the addresses of the screens and the host; members are built
    // in this order and destroyed in reverse.
    CQorLabSession m_session{&m_screens, &m_host, nullptr, nullptr, nullptr};
};

TEST_F(LabSessionTest, FadesInOnceAllFormsAreThereAndKeepsTheFrontFormEntered)
{
    Frame();                   // load requested
    m_session.SetFormCount(3); // the script made its forms
    // Ten frames make 1 s, well past the ready delay of 0.25 s. With one enter_front per running
    // frame, at least nine of them have to be running for the count below.
    for (int i = 0; i < 10; ++i)
        Frame();
    EXPECT_EQ(m_session.Flow().GetState(), CQorStageFlow::kRunning);
    EXPECT_EQ(m_session.Ring().Forms().size(), 3u);
    EXPECT_EQ(m_host.Count("fade in"), 1);
    EXPECT_EQ(m_host.Count("events|lab|begin"), 1);
    EXPECT_GE(m_host.Count("events|player|chooser|enter_front 0"), 9) << "every running frame";
    EXPECT_EQ(m_screens.GetInt("lab", "selected", -1), 0);
}

TEST_F(LabSessionTest, GoBackWaitsForAPurchaseAndANewCountSelectsTheFirst)
{
    Frame();
    m_session.SetFormCount(4);
    Frame();
    SQorLabInput right;
    right.nextPressed = true;
    Frame(right);
    EXPECT_EQ(m_screens.GetInt("lab", "selected", -1), 1);
    m_session.StartEditing();
    Frame();
    EXPECT_TRUE(m_screens.GetBool("lab", "editing", false));
    m_screens.SetInt("lab_browser", "purchase_state", 1);
    SQorLabInput back;
    back.goBackPressed = true;
    // The same press is sent again further down, so purchase_state is the only thing that can make
    // the difference between staying and leaving.
    Frame(back);
    EXPECT_TRUE(m_screens.GetBool("lab", "editing", false)) << "a purchase is in progress";
    m_screens.SetInt("lab_browser", "purchase_state", 0); // the browser took the result
    Frame(back);
    EXPECT_FALSE(m_screens.GetBool("lab", "editing", true));
    // The selection stands at 1, which would still be valid among two forms; it must go back to 0
    // all the same.
    m_session.SetFormCount(2);
    Frame();
    EXPECT_EQ(m_session.Ring().Forms().size(), 2u);
    EXPECT_EQ(m_screens.GetInt("lab", "selected", -1), 0);
    // A w of 1 is the identity rotation, so the ring isn't turned.
    EXPECT_FLOAT_EQ(m_session.Ring().GetDisplayedRotation().w, 1.0f);
}

TEST_F(LabSessionTest, SignOutUnloadsWithoutTheEndCue)
{
    Frame();
    m_session.SetFormCount(3);
    for (int i = 0; i < 5; ++i)
        Frame();
    m_session.ScheduleUnload();
    // With the screen's own flag cleared, the true from MenuStep can't come from it and has to
    // come from the scheduled unload.
    m_screens.SetBool("lab", "unload_scheduled", false);
    EXPECT_TRUE(m_session.MenuStep());
    EXPECT_EQ(m_host.Count("events|lab|end"), 0);
}
} // namespace
} // namespace NZyrEngine
