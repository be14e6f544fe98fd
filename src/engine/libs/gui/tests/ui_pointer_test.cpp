// The debug GUI's pointer: input kinds, press and release listeners, the window and client tests, the frame step,
// and its cursor node made through the graphics layer's sprites on the null device (placed nodes keep their
// position in a scene container, which these tests do not make).
#include "gui/ui_pointer.h"

#include "engine/ui_sprites.h"
#include "gs/graphics_globals.h"
#include "gs/tests/gs_test_support.h"
#include "nodes/node_ui.h"

#include <vector>

namespace NZyrGui
{
namespace
{
// Records the arguments a listener is called with; stops the walk when asked.
struct SRecorder
{
    std::vector<SUIPointerButton> calls;
    bool stop = false;
};
// The context arrives as the address of the listener's context field, so one dereference gives the
// recorder. The button record is copied because OnInput builds it on its own stack.
bool RecordButton(void** context, const void* arguments)
{
    auto* recorder = static_cast<SRecorder*>(*context);
    recorder->calls.push_back(*static_cast<const SUIPointerButton*>(arguments));
    return recorder->stop;
}
u32 g_frames = 0;
// Counts in a global because the listener is added with a null context; false lets the walk go on.
bool CountFrame(void**, const void*)
{
    ++g_frames;
    return false;
}

// A window whose frame is (100, 50)-(740, 540) with a client area of 632 × 482 (a 4-pixel border each side).
constexpr i32 kWindow[4] = {100, 50, 740, 540};
constexpr i32 kClient[4] = {0, 0, 632, 482};

class CUIPointerTest : public CNullGraphicsTest
{
protected:
    // The listeners go straight into a pointer that has not been through Create, which would empty
    // the lists. It therefore has no cursor node and gets its events by direct OnInput calls.
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        m_pointer.SetWindowRects(kWindow, kClient);
        m_pointer.AddPressListener({0, &m_presses, &RecordButton});
        m_pointer.AddReleaseListener({0, &m_releases, &RecordButton});
    }
    // An event carries one axis, so the client position is right only after both. For a moment it
    // pairs the new x with the old y.
    void Move(f32 x, f32 y)
    {
        m_pointer.OnInput({x, kPointerX});
        m_pointer.OnInput({y, kPointerY});
    }

    // Declared before the recorders, so it is destroyed after them; that works because its
    // destructor calls no listener.
    CUIPointer m_pointer;
    SRecorder m_presses;
    SRecorder m_releases;
};

TEST_F(CUIPointerTest, MovesGiveTheClientPositionFromTheBottomInsideTheBorder)
{
    EXPECT_EQ(m_pointer.border, 4.0f);
    Move(204.0f, 240.0f);
    EXPECT_EQ(m_pointer.client[0], 100.0f) << "204 − 100 − 4";
    EXPECT_EQ(m_pointer.client[1], 296.0f) << "540 − 240 − 4";
    EXPECT_TRUE(m_pointer.IsInsideClient());
    // 104 − 100 − 4 = 0 and 540 − 536 − 4 = 0; the comparisons include both ends.
    Move(104.0f, 536.0f);
    EXPECT_TRUE(m_pointer.IsInsideClient()) << "the corner (0, 0) is inside";
    // 99 − 100 − 4 = −5, so x alone fails the test.
    Move(99.0f, 240.0f);
    EXPECT_FALSE(m_pointer.IsInsideClient());
}

TEST_F(CUIPointerTest, PressesOutsideTheWindowCallNoPressListenerButTheirReleaseIsHeard)
{
    Move(50.0f, 60.0f); // left of the window
    // The state slot is set before the window test, which is why the release below finds a held
    // button and reaches its listener.
    m_pointer.OnInput({1.0f, 6});
    EXPECT_TRUE(m_presses.calls.empty());
    EXPECT_EQ(m_pointer.buttons[0], 1u);
    m_pointer.OnInput({0.0f, 6});
    ASSERT_EQ(m_releases.calls.size(), 1u);
    EXPECT_EQ(m_releases.calls[0].button, kPointerButtonLeft);
    m_pointer.OnInput({0.0f, 6});
    EXPECT_EQ(m_releases.calls.size(), 1u) << "a release without a press is nothing";
}

TEST_F(CUIPointerTest, ButtonKindsGiveTheirCodesAndStates)
{
    Move(300.0f, 300.0f);
    // No button is released between cases. The slots are separate, so an earlier press does not
    // disturb a later one.
    struct SCase
    {
        u64 kind;
        u32 code;
        u32 slot;
    } const cases[] = {{6, 1, 0}, {8, 2, 1}, {7, 4, 2}, {9, 1, 3}, {10, 1, 4}};
    for (const SCase& c : cases)
    {
        // Emptied so that the size of 1 below speaks for this kind alone.
        m_presses.calls.clear();
        m_pointer.OnInput({1.0f - 1.0f / 4194304.0f, c.kind}); // within 2^-21 of 1
        ASSERT_EQ(m_presses.calls.size(), 1u) << c.kind;
        EXPECT_EQ(m_presses.calls[0].button, c.code) << c.kind;
        EXPECT_EQ(m_presses.calls[0].clientX, 196.0f);
        EXPECT_EQ(m_pointer.buttons[c.slot], 1u) << c.kind;
    }
    m_pointer.OnInput({0.5f, 11});
    EXPECT_EQ(m_presses.calls.size(), 1u) << "kind 11 is no button";

    m_pointer.acceptsButtons = false;
    m_releases.calls.clear();
    // The loop left kind 6 pressed, so this release would be heard if buttons were still accepted.
    m_pointer.OnInput({0.0f, 6});
    EXPECT_TRUE(m_releases.calls.empty()) << "buttons are ignored while the GUI does not take them";
}

TEST_F(CUIPointerTest, AListenerThatAnswersTrueStopsTheWalk)
{
    SRecorder second;
    // The fixture's listener was added first, so the walk meets it before the second one.
    m_presses.stop = true;
    m_pointer.AddPressListener({0, &second, &RecordButton});
    Move(300.0f, 300.0f);
    m_pointer.OnInput({1.0f, 6});
    EXPECT_EQ(m_presses.calls.size(), 1u);
    EXPECT_TRUE(second.calls.empty());
}

TEST_F(CUIPointerTest, TheFrameStepRunsInsideTheWindowOnly)
{
    // The counter is a global that outlives a test, so it starts again here.
    g_frames = 0;
    m_pointer.AddFrameListener({0, nullptr, &CountFrame});
    Move(300.0f, 300.0f);
    m_pointer.OnInput({1.0f, 6});
    m_pointer.Update(7);
    EXPECT_EQ(m_pointer.pressedThisFrame, 1u);
    EXPECT_EQ(m_pointer.lastUpdate, 7u);
    m_pointer.Update(8);
    EXPECT_EQ(m_pointer.pressedThisFrame, 0u) << "held, not pressed again";
    // 10 lies left of the window's 100, so the next Update returns before touching any field:
    // lastUpdate stays 8 and the frame count stays 2.
    Move(10.0f, 10.0f);
    m_pointer.Update(9);
    EXPECT_EQ(m_pointer.lastUpdate, 8u);
    EXPECT_EQ(g_frames, 2u);
}

TEST_F(CUIPointerTest, TheCursorIsAnArrowQuadAboveEverythingHiddenFarAway)
{
    StartWithOneOutput();
    // Has to come before Create, which makes no cursor while no renderer is set.
    SetUISpriteRenderer(GetEngineUISpriteRenderer());
    CSpriteUI root;
    // No archive holds "cursor_arrow" here: its load is reported and the quad is still made.
    EXPECT_EQ(m_pointer.Create(&root, kWindow, kClient, 0xFFFFFFFFu), kOk);
    ASSERT_NE(m_pointer.cursor, nullptr);
    EXPECT_EQ(m_pointer.cursor->GetParent(), &root);
    EXPECT_FALSE(m_pointer.cursor->IsEnabled());
    EXPECT_EQ(m_pointer.cursor->GetSortKey(), kPointerCursorOrder);
    auto* sprite = dynamic_cast<CEngineUISprite*>(m_pointer.cursor->GetSprite());
    ASSERT_NE(sprite, nullptr);
    // Vertices 0 and 2 are opposite corners. The quad reaches from −32 up to 0, so the arrow hangs
    // below and to the right of the node's position.
    const SGSpriteVertex* v = &sprite->Sprite().GetVertices()[0];
    EXPECT_EQ(v[0].x, 0.0f);
    EXPECT_EQ(v[0].y, -32.0f);
    EXPECT_EQ(v[0].v, 1.0f);
    EXPECT_EQ(v[2].x, 32.0f);
    EXPECT_EQ(v[2].y, 0.0f);
    EXPECT_EQ(v[2].u, 1.0f);
    EXPECT_EQ(v[2].v, 0.0f);
    m_pointer.ShowCursor();
    EXPECT_TRUE(m_pointer.cursor->IsEnabled());
    m_pointer.HideCursor();
    EXPECT_FALSE(m_pointer.cursor->IsEnabled());
    // Called here because root is a local and would be gone before the fixture's pointer is
    // destroyed, while the cursor is still its child.
    m_pointer.Destroy();
    SetUISpriteRenderer(nullptr);
}
} // namespace
} // namespace NZyrGui
