/*
 * Runs the GUI layer on a fake graphics service and checks it through its own getters, through
 * ImGui's internal state and through a recording target that Render fills. A typical test sets
 * input or layout, runs its calls between BeginFrame and EndFrame and then inspects the result,
 * sometimes over several frames because held keys, windows and mismatch reports carry over. The
 * layer is one per process, so a test that needs another Init shuts the fixture's GUI down first.
 * Later groups check the engine link, the font file checker, the value formats and the widgets.
 */
#include "containers/error.h"
#include "containers/error_db.h"
#include "gui/gui.h"
#include "gui/gui_engine_link.h"
#include "engine/input_action_map.h"
#include "engine/input_action_sync.h"
#include "engine/input_device_set.h"
#include "engine/input_devices.h"
#include "gui/font_file_check.h"
#include "gui/gui_fonts.h"
#include "gui/gui_input.h"
#include "gui/gui_layout.h"
#include "gui/gui_panels.h"
#include "gui/gui_render.h"
#include "gui/gui_state.h"
#include "gui/gui_viewports.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"
#include "gui/split_screen_layout.h"
#include "gui/testing/gui_test_graphics.h"
#include "gui/testing/tiny_font_writer.h"
#include "containers/testing/test_support.h"
#include "memory/testing/test_allocator.h"
#include "os/path_db.h"
#include "os/sys_file.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace NZyrGui
{
namespace
{
// The layer under test is process-wide, so SetUp and TearDown bracket it for each test. m_callback
// stays null here; tests that register fonts shut the layer down and call Init again with their
// own callback.
class GuiTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(Init(&m_allocator, nullptr, &m_graphics, "gui_tests", m_callback, this)); }
    void TearDown() override
    {
        // Harmless after a test that has already shut the GUI down. The split-screen layout lives
        // outside the GUI and would otherwise carry over to the next test.
        Shutdown();
        NZyrEngine::SetSplitScreenLayout(0);
    }
    // One frame around body.
    template <class TBody> void Frame(TBody body)
    {
        BeginFrame();
        // A failed assertion returns from this helper alone: the body and EndFrame are skipped,
        // but the calling test goes on.
        ASSERT_TRUE(IsFrameOpen());
        body();
        EndFrame();
    }
    void PressKeys(std::initializer_list<u32> keys)
    {
        // Word 0 stays zero and the key bits start at word 1: key 40 is bit 40 of block[1], key 70
        // is bit 6 of block[2]. Keys must stay below 128 to fit. The block replaces the previous
        // one, so a key left out is released and a key given stays held over later frames.
        u64 block[3] = {};
        for (u32 key : keys)
            block[1 + key / 64] |= 1ull << (key % 64);
        SetKeyBlock(block);
    }

    NZyrEngine::CTestAllocator m_allocator;
    CTestGuiGraphics m_graphics;
    FontCallback m_callback = nullptr;
};

TEST_F(GuiTest, AOneByOneDisplayOpensNoFrameAndWrappersAreOff)
{
    // The fixture's GUI has to go first, since Init fails while one exists.
    Shutdown();
    m_graphics.width = 1;
    m_graphics.height = 1;
    ASSERT_TRUE(Init(&m_allocator, nullptr, &m_graphics, "gui_tests", nullptr, nullptr));
    BeginFrame();
    EXPECT_FALSE(IsFrameOpen());
    // With no frame open Begin gives false and opens no scope, so there is no End to pair with it.
    EXPECT_FALSE(Begin("w", nullptr, 0));
    EXPECT_EQ(GetScopeDepth(), 0u);
    EndFrame();
    // Only the width grows. An 800 by 1 display already opens a frame, so a height of 1 alone is
    // no reason to refuse one.
    m_graphics.width = 800;
    BeginFrame();
    EXPECT_TRUE(IsFrameOpen());
    EndFrame();
}

TEST_F(GuiTest, ShutdownTwiceIsHarmlessAndReleasesWhatInitMade)
{
    // These three are the traces Init leaves in the graphics service: one font texture, made in
    // the layer's font format, and a hidden system cursor. Shutdown has to undo them.
    EXPECT_EQ(m_graphics.texturesLive, 1);
    EXPECT_EQ(m_graphics.textureFormat, kFontTextureFormat);
    EXPECT_TRUE(m_graphics.cursorHidden);
    Shutdown();
    Shutdown();
    EXPECT_EQ(m_graphics.texturesLive, 0);
    EXPECT_EQ(m_graphics.drawDataLive, 0);
    EXPECT_FALSE(m_graphics.cursorHidden);
    EXPECT_FALSE(Exists());
}

TEST_F(GuiTest, WrappersWorkUnderTheGuiAllocatorAndGiveTheCallersBack)
{
    // The current allocator is looked up through a slot that has to be published once. An earlier
    // test of the process may have done so already, hence the test of valid.
    if (!NZyrEngine::GetAllocatorTlsSlotRecord()->valid)
        NZyrEngine::PublishAllocatorTlsSlot(nullptr, nullptr);
    NZyrEngine::CTestAllocator caller;
    // The caller's allocator is current for the test only (also when an assertion ends it early).
    const NZyrEngine::CAllocatorScope callerScope(&caller);
    // A window is drawn from its second frame on.
    Frame([] {
        Begin("w", nullptr, 0);
        End();
    });
    std::vector<std::string> leaks;
    // Collects names instead of asserting, so that one wrapper leaving the wrong allocator current
    // does not hide the calls before it.
    const auto check = [&](const char* call)
    {
        if (NZyrEngine::GetCurrentAllocator() != &caller)
            leaks.push_back(call);
    };
    BeginFrame();
    check("BeginFrame");
    Begin("w", nullptr, 0);
    check("Begin");
    PushStyleColorU32(22, 0xFF00FF00u);
    check("PushStyleColorU32");
    Button("b", {});
    check("Button");
    BeginChild("c", {50, 50}, true, 0);
    check("BeginChild");
    PopStyleColor();
    check("PopStyleColor (closes the child first)");
    End();
    check("End");
    // The refused path returns early from Begin, and an early return is where restoring the
    // caller's allocator could be missed.
    BeginHideGui();
    EXPECT_FALSE(Begin("hidden", nullptr, 0));
    check("Begin while hidden");
    EndHideGui();
    EndFrame();
    check("EndFrame");
    CRecordingTarget target;
    // Asserted, because allocatorWhileMapped below tells something only if buffers were really
    // mapped for a draw.
    ASSERT_GT(Render(&target), 0u);
    check("Render");
    EXPECT_EQ(target.allocatorWhileMapped, &m_allocator) << "the upload runs under the GUI allocator";
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(leaks.empty()) << leaks.front();
}

TEST_F(GuiTest, TheScratchBlockIsOneMebibyteRewoundEachFrameAndGivenBackAtShutdown)
{
    // The block comes from the process's default allocator (the GUI allocator when no allocator set is installed).
    const NZyrEngine::SAllocatorSet* set = NZyrEngine::GetAllocatorSet();
    NZyrEngine::CAllocator* backing = set != nullptr && set->allocators[0] != nullptr
                                          ? set->allocators[0]
                                          : static_cast<NZyrEngine::CAllocator*>(&m_allocator);
    EXPECT_EQ(g_guiScratch.GetParent(), backing);
    EXPECT_EQ(g_guiScratch.GetCapacity(), kScratchBytes);
    Frame([] { ASSERT_NE(g_guiScratch.Allocate(1000), nullptr); });
    EXPECT_GE(g_guiScratch.GetUsedBytes(), 1000u);
    // Opened by hand instead of through Frame, to look at the used bytes before anything else in
    // the frame can allocate.
    BeginFrame();
    EXPECT_EQ(g_guiScratch.GetUsedBytes(), 0u) << "rewound at the frame's begin";
    EndFrame();
    const u64 usedBefore = backing->GetUsedBytes();
    Shutdown();
    EXPECT_EQ(g_guiScratch.GetBase(), nullptr);
    EXPECT_EQ(g_guiScratch.GetCapacity(), 0u);
    if (backing != &m_allocator)
    {
        // An upper bound, since Shutdown may give back other blocks as well. With 1,500,000 bytes
        // used before, at most 1,500,000 - 1,048,576 = 451,424 may remain.
        EXPECT_LE(backing->GetUsedBytes() + kScratchBytes, usedBefore) << "the block went back to its allocator";
    }
}

TEST_F(GuiTest, SettingsFilesLieInTheApplicationsGuiFolderUnderTheLocalRoot)
{
    Shutdown();
    NZyrEngine::CScratchFolder local;
    ASSERT_TRUE(local.IsValid());
    NZyrEngine::CPathDb db;
    std::snprintf(db.roots[NZyrEngine::kRootLocal], sizeof(db.roots[0]), "%s", local.Path().c_str());
    NZyrEngine::CPathDb* previous = NZyrEngine::GetPathDb();
    // The path database is swapped in around Init alone. The checks after it was put back show
    // that the paths were settled during Init and do not follow the database later.
    NZyrEngine::SetPathDb(&db);
    ASSERT_TRUE(Init(&m_allocator, nullptr, &m_graphics, "gui_tests", nullptr, nullptr));
    NZyrEngine::SetPathDb(previous);
    EXPECT_EQ(std::string(GetIniPath()), local.Path() + "/gui/gui_tests/gui.ini");
    EXPECT_EQ(std::string(GetLogPath()), local.Path() + "/gui/gui_tests/gui.txt");
    EXPECT_TRUE(NZyrEngine::CSysFile::IsDirectory((local.Path() + "/gui/gui_tests").c_str()));
    // Gives the library a window whose settings it can save.
    Frame([] {
        Begin("saved", nullptr, 0);
        End();
    });
    Shutdown();
    EXPECT_TRUE(NZyrEngine::CSysFile::Exists((local.Path() + "/gui/gui_tests/gui.ini").c_str()))
        << "the library saves its window settings at shutdown";
    // Starts a GUI again under the previous path database, so what TearDown shuts down no longer
    // writes into the scratch folder.
    ASSERT_TRUE(Init(&m_allocator, nullptr, &m_graphics, "gui_tests", nullptr, nullptr));
}

TEST_F(GuiTest, FirstFrameUsesTheDefaultStepLaterOnesAMeasuredPositiveOne)
{
    const f32 defaultStep = 1.0f / 60.0f;
    // The first frame has no earlier one to measure from and takes 1/60 s. ImGui demands a
    // positive step from then on, so even two frames in quick succession must not yield 0.
    Frame([&] { EXPECT_FLOAT_EQ(ImGui::GetIO().DeltaTime, defaultStep); });
    Frame([&] { EXPECT_GT(ImGui::GetIO().DeltaTime, 0.0f); });
}

TEST_F(GuiTest, EscapeTogglesHiddenUnderAutoHideAndSetAutoHideClearsIt)
{
    PressKeys({kKeyEscape});
    Frame([] {});
    EXPECT_TRUE(IsHidden());
    Frame([] {}); // still held: no second toggle
    EXPECT_TRUE(IsHidden());
    PressKeys({});
    // This frame without the key is needed: a press is a key that was up in the frame before.
    // Without it the second Escape would count as still held and the GUI would stay hidden.
    Frame([] {});
    PressKeys({kKeyEscape});
    Frame([] {});
    EXPECT_FALSE(IsHidden());
    // Hidden by call this time, not by the key. Turning automatic hiding off has to show the GUI
    // again in both cases, or there would be no Escape left to bring it back.
    HideGui();
    SetAutoHide(false);
    EXPECT_FALSE(IsHidden());
}

TEST_F(GuiTest, HiddenGuiDrawsOnlyInsideAForcedVisibleScope)
{
    HideGui();
    Frame([] {
        // A refused Begin opens no scope and gets no End. The same name works two lines further
        // down, inside the forced scope, and there End is required.
        EXPECT_FALSE(Begin("w", nullptr, 0));
        BeginVisibleGui();
        EXPECT_TRUE(Begin("w", nullptr, 0));
        End();
        EndVisibleGui();
        EXPECT_EQ(GetScopeDepth(), 1u) << "only the frame's base viewport";
    });
}

TEST_F(GuiTest, EndRestoresALeftOpenColourAndRecordsThePushsLocation)
{
    Frame([&] {
        // Copied before the push, because End must bring back exactly this colour although no
        // PopStyleColor is called.
        const ImVec4 before = ImGui::GetStyle().Colors[ImGuiCol_Button];
        Begin("w", nullptr, 0);
        // Pushes made until ClearScopeLocation carry this script position. The mismatch is found
        // later, in End, yet the report has to name the place of the push.
        SetScopeLocation("menu.nut", "draw", 42);
        // The layer's number 22 reaches ImGui's button colour. 0xFF0000FF is opaque red, hence the
        // x of 1.0 read back.
        PushStyleColorU32(22, 0xFF0000FFu);
        ClearScopeLocation();
        EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_Button].x, 1.0f);
        End();
        EXPECT_TRUE(HasNewScopeMismatch());
        const ImVec4 after = ImGui::GetStyle().Colors[ImGuiCol_Button];
        EXPECT_EQ(after.x, before.x);
        EXPECT_EQ(after.w, before.w);
        const char* source = nullptr;
        const char* function = nullptr;
        i64 line = 0;
        GetScopeMismatch(&source, &function, &line);
        EXPECT_STREQ(source, "menu.nut");
        EXPECT_STREQ(function, "draw");
        EXPECT_EQ(line, 42);
    });
}

TEST_F(GuiTest, PopFontUnderAStyleVariableClosesTheFontAndKeepsTheVariable)
{
    Frame([&] {
        Begin("w", nullptr, 0);
        ImFont* font = ImGui::GetFont();
        PushFont(kDefaultFont);
        SetScopeLocation("a.nut", "f", 7);
        PushStyleVar(0, 0.5f);
        ClearScopeLocation();
        // The innermost scope is the style variable, so this pop does not match it. The font below
        // it is closed all the same, and the variable is left for End to close.
        PopFont();
        EXPECT_TRUE(HasNewScopeMismatch());
        EXPECT_EQ(ImGui::GetFont(), font);
        EXPECT_FLOAT_EQ(ImGui::GetStyle().Alpha, 0.5f) << "the variable stays to the window's end";
        const char* source = nullptr;
        const char* function = nullptr;
        i64 line = 0;
        GetScopeMismatch(&source, &function, &line);
        EXPECT_EQ(line, 7);
        End();
    });
    // Both pushes are given back although only one pop was written: the font went in PopFont, the
    // variable in End.
    EXPECT_EQ(GetPushDepth(), 0);
}

TEST_F(GuiTest, TwoPopsForOnePushDropThePushDepthBelowItsStartWithAnEmptyLocation)
{
    Frame([&] {
        // Relative to the start because the frame may have pushes of its own open. The depth runs
        // start + 1, start, start - 1; it is not clamped, so a surplus pop stays visible to
        // whoever compares depths.
        const i32 start = GetPushDepth();
        PushStyleVar(6, 3.0f);
        PopStyleVar();
        PopStyleVar();
        EXPECT_EQ(GetPushDepth(), start - 1);
        const char* source = nullptr;
        const char* function = nullptr;
        i64 line = 0;
        GetScopeMismatch(&source, &function, &line);
        EXPECT_STREQ(source, "");
        // No open push is left that the surplus pop could be blamed on, so the location is the
        // empty text and -1.
        EXPECT_EQ(line, -1);
    });
}

TEST_F(GuiTest, AMismatchRepeatedEveryFrameIsReportedOnceAndAgainAfterACleanFrame)
{
    auto bad = [&] {
        Begin("w", nullptr, 0);
        PushStyleVar(0, 1.0f);
        PopFont();
        // Read before End, which closes the style variable still open and can record a mismatch
        // itself. What is asked here concerns PopFont alone.
        const bool reported = HasNewScopeMismatch();
        End();
        return reported;
    };
    bool reports[4] = {};
    Frame([&] { reports[0] = bad(); });
    Frame([&] { reports[1] = bad(); });
    // A frame without the fault makes the layer forget it. The four frames therefore run:
    // reported, silent, clean, reported again.
    Frame([] {});
    Frame([&] { reports[2] = bad(); });
    EXPECT_TRUE(reports[0]);
    EXPECT_FALSE(reports[1]);
    EXPECT_TRUE(reports[2]);
}

TEST_F(GuiTest, RefusedPushesStillOpenTheirScopes)
{
    Frame([&] {
        // Script code pops what it believes it pushed, so a refused push must still count. The
        // three bad pushes raise the depth by 3, and the three pops in reverse order bring it back
        // without disturbing ImGui's own stacks.
        const u64 depth = GetScopeDepth();
        PushStyleVarVec2(0, {1.0f, 1.0f}); // a real variable pushed as a vector
        PushStyleColorU32(18, 0xFFFFFFFFu); // no library colour
        PushStyleVar(99, 1.0f);
        EXPECT_EQ(GetScopeDepth(), depth + 3);
        PopStyleVar();
        PopStyleColor();
        PopStyleVar();
        EXPECT_EQ(GetScopeDepth(), depth);
        // ImGui needs a name to identify a window, so an empty one is turned down before it gets
        // there.
        EXPECT_FALSE(Begin("", nullptr, 0));
    });
}

TEST_F(GuiTest, ItemsWithoutAnIdOfTheirOwnAreRefusedAtAWindowsRoot)
{
    Frame([&] {
        ASSERT_TRUE(Begin("w", nullptr, 0));
        bool value = false;
        i32 choice = 0;
        // An empty label at the window's root would be the window's own id.
        EXPECT_FALSE(Button("", {0.0f, 0.0f}));
        EXPECT_FALSE(SmallButton(nullptr));
        EXPECT_FALSE(Checkbox("", &value));
        EXPECT_FALSE(RadioButton("", &choice, 1));
        EXPECT_FALSE(RadioButtonBool("", true));
        EXPECT_FALSE(Selectable("", false, 0, {0.0f, 0.0f}));
        // Taken after the refused items, which must not have moved the cursor for an item they did
        // not make. The accepted button below does move it.
        const SVec2 before = GetCursorPos();
        // ImGui hashes a label onto the id on top of its stack, and an empty label yields that id
        // itself. With "row" pushed it is no longer the window's id, so the button has an identity
        // of its own.
        PushID("row");
        (void)Button("", {10.0f, 10.0f});
        PopID();
        EXPECT_GT(GetCursorPos().y, before.y) << "under a pushed id the empty label is an item";
        End();
    });
}

TEST_F(GuiTest, ATreeNodeThatWouldNotPushItsIdStillPopsSafely)
{
    Frame([&] {
        Begin("w", nullptr, 0);
        // Forces the node open in its first frame; TreeNode would otherwise return false and the
        // TreePop under test would not run.
        ImGui::SetNextItemOpen(true);
        // With this flag ImGui pushes nothing when the node opens, so a plain tree pop would take
        // an id and an indent that belong to something else.
        if (TreeNode("n", ImGuiTreeNodeFlags_NoTreePushOnOpen, "node"))
            TreePop();
        End();
    });
    EXPECT_EQ(GetScopeDepth(), 0u);
}

TEST_F(GuiTest, PopFontUnderAnotherWindowWaitsForTheWindowOfItsPush)
{
    Frame([&] {
        Begin("a", nullptr, 0);
        PushFont(kDefaultFont);
        Begin("b", nullptr, 0);
        PopFont(); // the font's texture was pushed on window a's draw list
        Text("still drawable");
        End();
        End();
    });
    // Depth 0 after the frame: the delayed font scope was closed on the way out and did not remain
    // on the stack.
    EXPECT_EQ(GetScopeDepth(), 0u);
}

TEST_F(GuiTest, AWindowBoundCloserFoundBelowAnotherWindowWaitsForItsWindow)
{
    Frame([&] {
        Begin("a", nullptr, 0);
        PushID("x");
        Begin("b", nullptr, 0);
        PopID(); // the id belongs to window a: nothing closes yet
        // Scopes are named after the call that closes them. "End" on top means that window b is
        // still the innermost scope and PopID has removed nothing.
        EXPECT_STREQ(GetScopeName(GetScopeDepth() - 1), "End");
        End();
        End(); // closes the id of a first
    });
    EXPECT_EQ(GetScopeDepth(), 0u);
}

// One push: the split-screen layout in force, the viewport asked for and the one GetViewport then
// reports.
struct SViewportCase
{
    u32 layout;
    u64 pushed;
    u64 stored;
};

TEST_F(GuiTest, PushedViewportsAreStoredByTheViewportCount)
{
    // Viewport 5 takes the numbers the layout does not cover: {5, 7, 5} is past the end, and {0,
    // 1, 5} asks for a second viewport on an undivided screen. Viewport 4 is kept as given, and so
    // are numbers below the count, such as 3 under layout 8.
    const SViewportCase cases[] = {{5, 7, 5}, {5, 4, 4}, {5, 1, 1}, {0, 1, 5}, {8, 3, 3}};
    for (const SViewportCase& c : cases)
    {
        NZyrEngine::SetSplitScreenLayout(c.layout);
        Frame([&] {
            // Left open on purpose; the end of the frame closes it, so each case starts again from
            // the base viewport.
            PushViewport(c.pushed);
            EXPECT_EQ(GetViewport(), c.stored) << c.layout << " " << c.pushed;
        });
    }
    Frame([&] {
        // Viewport 0 is pushed 32 times on top of the frame's base viewport, yet 4 is reported: at
        // that depth GetViewport no longer gives the number pushed.
        for (int i = 0; i < 32; ++i)
            PushViewport(0);
        EXPECT_EQ(GetViewport(), 4u);
    });
}

TEST_F(GuiTest, ViewportMarginsScaleTheWholeDisplayAndTheScissor)
{
    SClientRecord record;
    // A quarter off each side leaves half of the width and height. The scale is then 1 / 0.5 = 2,
    // and a 1920 by 1080 display becomes 3840 by 2160 units. Of these 1920 by 1080 belong to the
    // client, after a left pad of 0.25 * 3840 = 960; items scale by 1 / 2.
    record.marginLeft = record.marginRight = record.marginTop = record.marginBottom = 0.25f;
    SetViewportLayout(0, 4, record);
    CRecordingTarget target;
    Frame([&] {}); // the display is seen and laid out
    Frame([&] {
        PushViewport(4);
        EXPECT_FLOAT_EQ(GetViewportScale(4).x, 2.0f);
        EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.x, 3840.0f);
        EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.y, 2160.0f);
        EXPECT_FLOAT_EQ(GetClientSize().x, 1920.0f);
        EXPECT_FLOAT_EQ(GetClientSize().y, 1080.0f);
        EXPECT_FLOAT_EQ(GetClientPadLeft(), 960.0f);
        EXPECT_FLOAT_EQ(GetClientItemScale(), 0.5f);
        BeginCanvas("c", {0, 0}, {400, 400}, false, 0xFFFFFFFFu);
        // In scaled units the clip is 100 by 50 at (10, 20). The scissor is in display pixels, so
        // halving gives x 5, y 10, width 50 and height 25, the four numbers searched for below.
        ImGui::PushClipRect(ImVec2(10, 20), ImVec2(110, 70), false);
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(300, 300), 0xFFFFFFFFu);
        ImGui::PopClipRect();
        EndCanvas();
    });
    Render(&target);
    // Looks through the recorded draws instead of taking the first, since the canvas background
    // makes commands with other scissors.
    bool found = false;
    for (const auto& draw : target.draws)
        found = found ||
                (draw.scissor[0] == 5 && draw.scissor[1] == 10 && draw.scissor[2] == 50 && draw.scissor[3] == 25);
    EXPECT_TRUE(found);
}

TEST_F(GuiTest, MarginsLeavingNoAreaKeepTheLastLayout)
{
    // Gives the layer a valid layout to fall back on before the bad margins arrive.
    Frame([] {});
    SClientRecord record;
    // 0.5 + 0.5 takes the whole width, and the scale would be 1 / 0. The old scale of 1 must stay,
    // and no infinity may reach the other viewports.
    record.marginLeft = record.marginRight = 0.5f;
    SetViewportLayout(0, 4, record);
    EXPECT_FLOAT_EQ(GetViewportScale(4).x, 1.0f);
    EXPECT_TRUE(std::isfinite(GetViewportScale(0).x));
    // A display of no size, as a minimised window can report, divides by zero in the same way and
    // is ignored too.
    m_graphics.width = 0;
    m_graphics.height = 0;
    Frame([] {});
    EXPECT_FLOAT_EQ(GetViewportScale(4).y, 1.0f);
}

TEST_F(GuiTest, ThreeViewportsUseTheThirdLayoutsRecords)
{
    SClientRecord record;
    record.userScale = 0.5f;
    // Records are kept per viewport count, at index count - 1: index 2 serves three viewports.
    // Switching the count to 3 brings the 0.5 into force, and switching to 1 shows the untouched
    // default of 1.
    SetViewportLayout(2, 4, record);
    SetViewportCount(3);
    EXPECT_FLOAT_EQ(GetClientRecord(4).userScale, 0.5f);
    SetViewportCount(1);
    EXPECT_FLOAT_EQ(GetClientRecord(4).userScale, 1.0f);
}

// One white quad of a command clipped to (0, 0, 200, 100) with a vertex at (110, 60), under transform.
template <class TPush, class TPop> void DrawTransformedQuad(TPush push, TPop pop)
{
    // push runs before the clip rectangle is set and pop after it is removed, so the quad's
    // command lies wholly inside the transform. The rectangle matters because the transforms turn
    // about its centre, here (100, 50).
    BeginCanvas("t", {0, 0}, {400, 400}, false, 0);
    push();
    ImGui::PushClipRect(ImVec2(0, 0), ImVec2(200, 100), false);
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(110, 60), ImVec2(120, 70), 0xFFFFFFFFu);
    ImGui::PopClipRect();
    pop();
    EndCanvas();
}

bool UploadedVertex(const CRecordingTarget& target, u64 vertexCount, f32 x, f32 y)
{
    for (u64 n = 0; n < vertexCount; ++n)
    {
        f32 vx = 0;
        f32 vy = 0;
        target.VertexPosition(n, &vx, &vy);
        // Compared with a tolerance, since sine and cosine of a rounded angle do not give exact
        // positions.
        if (std::fabs(vx - x) < 1e-3f && std::fabs(vy - y) < 1e-3f)
            return true;
    }
    return false;
}

TEST_F(GuiTest, RenderTransformsTurnTheVerticesOfTheirCommands)
{
    CRecordingTarget target;
    Frame([] { DrawTransformedQuad([] { PushRenderScale({2, 2}); }, [] { PopRenderScale(); }); });
    Render(&target);
    EXPECT_TRUE(UploadedVertex(target, static_cast<u64>(ImGui::GetDrawData()->TotalVtxCount), 120.0f, 70.0f));
    Frame([] {
        // The corner (110, 60) lies (10, 10) from the centre (100, 50). A quarter turn takes that
        // offset to (10, -10), so the corner is uploaded at (110, 40): with y pointing down, a
        // positive angle turns anticlockwise on the screen.
        DrawTransformedQuad([] { PushRenderRotate(3.14159265f / 2.0f); }, [] { PopRenderRotate(); });
    });
    Render(&target);
    EXPECT_TRUE(UploadedVertex(target, static_cast<u64>(ImGui::GetDrawData()->TotalVtxCount), 110.0f, 40.0f));
    // Read with no frame open; a push left on the stack would show here as another angle or scale.
    EXPECT_FLOAT_EQ(GetRenderRotation(), 0.0f) << "balanced pushes leave the defaults";
    EXPECT_FLOAT_EQ(GetRenderScale().x, 1.0f);
}

TEST_F(GuiTest, RenderWidensIndicesOfLargeWindowsAndSkipsFramesOverCapacity)
{
    CRecordingTarget target;
    Frame([] {
        BeginCanvas("big", {0, 0}, {800, 800}, false, 0);
        ImDrawList* list = ImGui::GetWindowDrawList();
        // Each rectangle takes 4 vertices, so 17000 of them make 68,000, more than the 65,536 a
        // 16-bit index can tell apart.
        for (int i = 0; i < 17000; ++i)
            list->AddRectFilled(ImVec2(1, 1), ImVec2(2, 2), 0xFFFFFFFFu);
        EndCanvas();
    });
    const ImDrawData* data = ImGui::GetDrawData();
    ASSERT_GT(data->TotalVtxCount, 65536);
    ASSERT_GT(Render(&target), 0u);
    u32 highest = 0;
    // Goes through the indices as they were uploaded. The highest must pass 65,535, or the later
    // rectangles would wrap round onto early vertices, and it must stay below the vertex count.
    for (u64 n = 0; n < static_cast<u64>(data->TotalIdxCount); ++n)
        highest = std::max(highest, target.Index(n));
    EXPECT_GE(highest, 65536u) << "indices past 16 bits reach the later vertices";
    EXPECT_LT(highest, static_cast<u32>(data->TotalVtxCount));
    CRecordingTarget small;
    // Far too small for the 68,000 vertices. The frame is dropped as a whole, without a partial
    // draw that would write past the buffer.
    small.vertexCapacity = 1000;
    EXPECT_EQ(Render(&small), 0u);
    EXPECT_TRUE(small.draws.empty());
}

TEST_F(GuiTest, KeyCaptureTakesTheLowerOfTwoKeysAndBackspaceIsAnEdge)
{
    BeginWaitingForKeyboard();
    PressKeys({40, 12});
    Frame([] {});
    EXPECT_EQ(GetWaitingForKeyboardStatus(), 12u);
    // Key 3 is lower than 12, but the first key captured stays the answer until the capture ends.
    PressKeys({3});
    Frame([] {});
    EXPECT_EQ(GetWaitingForKeyboardStatus(), 12u);
    EndWaitingForKeyboard();
    PressKeys({kKeyBackspace});
    // Backspace stays down over both frames, yet ImGui sees it in the first alone: the layer feeds
    // the press and not the held state.
    Frame([] { EXPECT_TRUE(ImGui::GetIO().KeysDown[ImGui::GetIO().KeyMap[ImGuiKey_Backspace]]); });
    Frame([] { EXPECT_FALSE(ImGui::GetIO().KeysDown[ImGui::GetIO().KeyMap[ImGuiKey_Backspace]]); });
    // Alt with Enter is held back from ImGui, while Alt with the numpad's Enter still arrives as
    // Enter. The two keys share one ImGui key, so the difference must be made before they are
    // merged.
    PressKeys({kKeyLeftAlt, kKeyEnter});
    Frame([] { EXPECT_FALSE(ImGui::GetIO().KeysDown[ImGui::GetIO().KeyMap[ImGuiKey_Enter]]); });
    PressKeys({kKeyLeftAlt, kKeyNumpadEnter});
    Frame([] { EXPECT_TRUE(ImGui::GetIO().KeysDown[ImGui::GetIO().KeyMap[ImGuiKey_Enter]]); });
}

// Keys pressed this frame type their characters in key order, from both words of the key set; a held key types
// nothing more and bits past the last key are no keys. Key capture reads the second word too.
TEST_F(GuiTest, PressedKeysTypeTheirCharactersInKeyOrderFromBothWordsOfTheKeySet)
{
    // Filled from the key table itself instead of from fixed numbers, in rising order. front() is
    // thus the lowest typing key and back() the highest, which has to lie in the second word for
    // the test to cover both.
    std::vector<u32> typing;
    for (u32 key = 0; key < kKeyCount; ++key)
        if (key != kKeyLeftControl && key != kKeyRightControl && KeyToCharacter(key, false) >= 0)
            typing.push_back(key);
    ASSERT_GE(typing.size(), 3u);
    const u32 low = typing.front();
    const u32 middle = typing[typing.size() / 2];
    const u32 high = typing.back();
    ASSERT_LT(low, 64u);
    ASSERT_GE(high, 64u) << "a typing key in the second word";
    // Built by hand with the keys out of order and one bit beyond the last key, to show that the
    // output order comes from the key numbers and that the stray bit types nothing.
    u64 block[3] = {};
    for (u32 key : {high, low, middle, kKeyCount + 3})
        block[1 + key / 64] |= 1ull << (key % 64);
    SetKeyBlock(block);
    const std::vector<ImWchar> expected = {static_cast<ImWchar>(KeyToCharacter(low, false)),
                                           static_cast<ImWchar>(KeyToCharacter(middle, false)),
                                           static_cast<ImWchar>(KeyToCharacter(high, false))};
    Frame(
        [&]
        {
            // Read inside the frame, as ImGui empties this queue when the frame ends.
            const ImVector<ImWchar>& queue = ImGui::GetIO().InputQueueCharacters;
            EXPECT_EQ(std::vector<ImWchar>(queue.begin(), queue.end()), expected);
        });
    Frame([] { EXPECT_EQ(ImGui::GetIO().InputQueueCharacters.Size, 0) << "held, not pressed again"; });
    // Releases the keys for one frame, so the capture below starts with nothing held.
    PressKeys({});
    Frame([] {});
    BeginWaitingForKeyboard();
    PressKeys({kKeyCount + 1});
    Frame([] {});
    EXPECT_EQ(GetWaitingForKeyboardStatus(), kNoKey) << "past the last key";
    // Two keys of the second word, 66 being the other. The lower one wins there as it does in the
    // first word.
    PressKeys({high, 64 + 2});
    Frame([] {});
    EXPECT_EQ(GetWaitingForKeyboardStatus(), std::min(high, 64u + 2u));
    EndWaitingForKeyboard();
}

// The font in use pushed again (also through an id without a font) opens a scope that pops in balance without
// touching the library's font stack or the draw list, and leaves the font current as the library's pop would;
// another font, or a font made current without a push, is the library's push as before.
TEST_F(GuiTest, TheFontInUsePushedAgainOpensAScopeButNoLibraryPush)
{
    Shutdown();
    // Needed before Init, since the callback runs inside Init and its AddFont may record an error.
    NZyrEngine::CreateThreadErrorDb();
    ASSERT_TRUE(Init(
        &m_allocator, nullptr, &m_graphics, "gui_tests",
        [](void*)
        {
            NZyrEngine::ErrCode code =
                AddFont(1, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 13.0f, {}, nullptr);
            EXPECT_EQ(code, 0);
            NZyrEngine::ReleaseError(&code);
        },
        nullptr));
    // Depends on the font file being installed; without font 1 the pushes below would all mean the
    // font already in use.
    ASSERT_TRUE(HasFont(1));
    Frame(
        []
        {
            Begin("w", nullptr, 0);
            ImFont* const base = ImGui::GetFont();
            const int fonts = GImGui->FontStack.Size;
            const u64 depth = GetScopeDepth();
            // Kept to compare at the end. A change of font texture can start a new draw command,
            // so an equal count shows that the pushes and pops left nothing behind in the list.
            const int commands = GImGui->CurrentWindow->DrawList->CmdBuffer.Size;
            PushFont(kDefaultFont); // an id without a font: the one in use
            EXPECT_EQ(GetScopeDepth(), depth + 1);
            EXPECT_EQ(GImGui->FontStack.Size, fonts);
            // A real change of font, so the library's stack grows by one. The two pushes after it
            // resolve to font 1 again and add scopes only: four scopes open in all, one library
            // push.
            PushFont(1);
            ImFont* const one = ImGui::GetFont();
            EXPECT_NE(one, base);
            EXPECT_EQ(GImGui->FontStack.Size, fonts + 1);
            PushFont(1); // in use now
            PushFont(kDefaultFont);
            EXPECT_EQ(GetScopeDepth(), depth + 4);
            EXPECT_EQ(GImGui->FontStack.Size, fonts + 1);
            EXPECT_EQ(ImGui::GetFont(), one);
            // These two pops close the repeated pushes of font 1. They must not reach the
            // library's stack, or font 1 would be gone before its own pop.
            PopFont();
            PopFont();
            EXPECT_EQ(ImGui::GetFont(), one) << "the repeated pushes popped nothing";
            EXPECT_EQ(GImGui->FontStack.Size, fonts + 1);
            PopFont();
            EXPECT_EQ(ImGui::GetFont(), base);
            EXPECT_EQ(GImGui->FontStack.Size, fonts);
            SetCurrentFont(1); // made current without a push: the scope's pop still gives the base font back
            PopFont();
            EXPECT_EQ(GetScopeDepth(), depth);
            EXPECT_EQ(GImGui->FontStack.Size, fonts);
            EXPECT_EQ(ImGui::GetFont(), base);
            EXPECT_EQ(GImGui->CurrentWindow->DrawList->CmdBuffer.Size, commands);
            // Font 1 current without a push is not the one a pop gives back: the push is the library's.
            SetCurrentFont(1);
            PushFont(1);
            EXPECT_EQ(GImGui->FontStack.Size, fonts + 1);
            PopFont();
            EXPECT_EQ(ImGui::GetFont(), base) << "the library's pop";
            End();
        });
    EXPECT_EQ(GetPushDepth(), 0);
    NZyrEngine::ReleaseThreadErrorDb();
}

TEST_F(GuiTest, TheRightButtonSetsCtrlExceptInKeyCapture)
{
    SGuiCursor* cursor = GetCursor();
    ASSERT_NE(cursor, nullptr);
    // The button stays down for both frames. The second frame turns key capture on, and the button
    // no longer counts as Ctrl there.
    cursor->buttons[2] = true;
    Frame([] { EXPECT_TRUE(ImGui::GetIO().KeyCtrl); });
    BeginWaitingForKeyboard();
    Frame([] { EXPECT_FALSE(ImGui::GetIO().KeyCtrl); });
}

TEST_F(GuiTest, TheAutoSwitchHandsOverAfterMovesPastTwoPixelsButNotRightAfterExclusivityChanges)
{
    HideGui();
    SGuiCursor* cursor = GetCursor();
    SetDemonEnabled(true);
    SetAutoDemonEnabled(true);
    // A move of exactly 2 pixels from the start at 0 is not past the limit, so the virtual cursor
    // stays active. The next move is measured from here: 4.1 - 2 = 2.1 pixels hands over to the
    // mouse.
    cursor->x = 2.0f;
    Update(0);
    EXPECT_TRUE(IsDemonActive());
    cursor->x = 4.1f;
    Update(0);
    EXPECT_FALSE(IsDemonActive()) << "2.1 pixels switches";

    // Exclusivity (hidden-cursor exclusive and no virtual cursor) changes when the virtual cursor comes back on:
    // that update and the two after it do not switch, the third does.
    SetCursorEnabled(false);
    SetDemonEnabled(false);
    SetHiddenCursorExclusive(true);
    // Lets the change to exclusive settle, so the wait counted below comes from the next change
    // alone.
    for (int i = 0; i < 4; ++i)
        Update(0);
    EXPECT_TRUE(IsMouseExclusive());
    SetDemonEnabled(true);
    for (int i = 0; i < 3; ++i)
    {
        // Ten pixels are far past the limit, so only the wait after the change of exclusivity can
        // keep the virtual cursor active in these three updates.
        cursor->x += 10.0f;
        Update(0);
        EXPECT_TRUE(IsDemonActive()) << i;
    }
    cursor->x += 10.0f;
    Update(0);
    EXPECT_FALSE(IsDemonActive());
}

TEST_F(GuiTest, AssigningToTheFirstFreeSlotFailsWhenEverySlotHasAGamepad)
{
    // One gamepad more than the eight player slots.
    NZyrEngine::CGamepadInputDevice pads[9] = {NZyrEngine::CGamepadInputDevice(0), NZyrEngine::CGamepadInputDevice(1),
                                               NZyrEngine::CGamepadInputDevice(2), NZyrEngine::CGamepadInputDevice(3),
                                               NZyrEngine::CGamepadInputDevice(4), NZyrEngine::CGamepadInputDevice(5),
                                               NZyrEngine::CGamepadInputDevice(6), NZyrEngine::CGamepadInputDevice(7),
                                               NZyrEngine::CGamepadInputDevice(8)};
    for (u32 i = 0; i < 8; ++i)
    {
        // -1 asks for the first free slot, and the call writes its choice back. It is set anew for
        // each pad, or the next call would ask for the slot just taken.
        i64 slot = -1;
        EXPECT_EQ(AssignInputDevice(&pads[i], &slot), GetInputActionMap(i));
        EXPECT_EQ(slot, static_cast<i64>(i));
    }
    i64 slot = -1;
    EXPECT_EQ(AssignInputDevice(&pads[8], &slot), nullptr);
    // A refusal leaves the caller's value as it was, so a caller can tell it both from the null
    // map and from the slot.
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(GetInputStyle(0), 0u) << "pad row 0";
    EXPECT_EQ(GetInputStyle(5), 1u) << "pad row 5";
    // Moving a pad to another slot takes it out of its old one.
    slot = 7;
    // A slot number of 0 or more is a request for that slot, here one that pad 7 already holds.
    // The pad leaves slot 0, whose style falls back to 2, the value for a slot without a pad.
    AssignInputDevice(&pads[0], &slot);
    EXPECT_EQ(GetInputStyle(0), 2u) << "no pad left in slot 0";
    RemoveInputDevice(&pads[0]);
    // Beyond the eight slots. The lookups that follow answer null and the no-pad style instead of
    // reading past the maps.
    SetActiveInputIndex(9);
    EXPECT_EQ(GetInputActionMap(9), nullptr);
    EXPECT_EQ(GetInputStyle(9), 2u);
}

TEST_F(GuiTest, TheGuiLendsItsPlayerMapsAndMouseFlagToTheInputLayer)
{
    const NZyrEngine::SInputGuiHook* hook = NZyrEngine::GetInputGuiHook();
    ASSERT_NE(hook, nullptr);
    // The hook must hand out the very same map object, not a copy, because bindings and devices
    // are attached to it.
    EXPECT_EQ(hook->getMap(3), GetInputActionMap(3));
    EXPECT_EQ(hook->isMouseEnabled(), IsCursorActive());
    // The hook's functions reach into the GUI's state, so shutdown has to withdraw it before the
    // input layer can call it again.
    Shutdown();
    EXPECT_EQ(NZyrEngine::GetInputGuiHook(), nullptr);
}

// Back-ends whose keyboard 0 is connected with a key set the test chooses.
class CKeyboardBackends : public NZyrEngine::CInputBackends
{
public:
    void RefreshGamepads() override {}
    void RefreshTouchPads() override {}
    i32 Update(i32, i64, void*) override { return NZyrEngine::kInputUpdateRead; }
    i32 UpdateKeyboard(i64, u64 (&set)[2], void*) override
    {
        // Copies the words the test has set and reports a successful read. The remaining overrides
        // do nothing or answer that no gamepad is present, so keyboard 0 is the sole source of
        // input.
        set[0] = keys[0];
        set[1] = keys[1];
        return NZyrEngine::kInputUpdateRead;
    }
    void SetCooperativeWindow(i32, i64, void*, bool) override {}
    void SetGamepadVibration(i64, f32, f32) override {}
    bool IsGamepadPresent(i64) override { return false; }
    u32 GetGamepadFamily(i64) override { return NZyrEngine::kGamepadFamilyOther; }
    void SetGamepadConnectionCallback(NZyrEngine::GamepadConnectionCallback, void*) override {}
    u64 keys[2] = {};
};

TEST_F(GuiTest, TheKeyBlockIsTheKeyboardsKeySet)
{
    CKeyboardBackends backends;
    // Bit 0 stands for keyboard 0; without it the device would count as missing and its keys would
    // not be read.
    backends.SetConnectedMask(NZyrEngine::kInputChangeKeyboard, 1u);
    NZyrEngine::CInputDeviceSet set;
    // Back-ends first, then the device set, since polling the set asks the back-ends which devices
    // are connected.
    NZyrEngine::SetInputBackends(&backends);
    NZyrEngine::SetInputDeviceSet(&set);
    set.PollInputDevices();
    // Key n is bit n % 64 of word n / 64. The numpad's Enter lies in the second word, so its bit
    // is the key number less 64.
    backends.keys[1] = 1ull << (kKeyNumpadEnter - 64);
    set.UpdateInputDevices();
    Frame([] { EXPECT_TRUE(IsKeyPressed(kKeyNumpadEnter)); });
    backends.keys[0] = 1ull << kKeyLeftShift;
    set.UpdateInputDevices();
    // Only Shift is new in this frame. Enter was down in the frame before, so it still reads as
    // down but no longer as pressed.
    Frame([] {
        EXPECT_TRUE(IsKeyDown(kKeyNumpadEnter));
        EXPECT_FALSE(IsKeyPressed(kKeyNumpadEnter));
        EXPECT_TRUE(IsShiftDown());
    });
    // The device set and the back-ends are locals of this test, so the global pointers to them are
    // cleared before they go out of scope.
    NZyrEngine::SetInputDeviceSet(nullptr);
    NZyrEngine::SetInputBackends(nullptr);
}

// A mouse whose controls read fixed values.
class CFixedMouse : public NZyrEngine::CInputDevice
{
public:
    CFixedMouse() : CInputDevice(NZyrEngine::kMouseDeviceName, 0) {}
    // The map may ask for controls this mouse does not have; those read 0 instead of running past
    // the array.
    f32 GetValue(i32 index) const override { return index >= 0 && index < 3 ? values[index] : 0.0f; }
    f32 values[3] = {};
};

TEST_F(GuiTest, TheMouseMapGivesTheAnalogDeltaAndTheWheel)
{
    CFixedMouse mouse;
    mouse.values[0] = 3.0f; // horizontal motion
    mouse.values[1] = -4.0f; // vertical motion
    mouse.values[2] = 1.0f; // wheel
    ASSERT_NE(GetMouseActionMap(), nullptr);
    GetMouseActionMap()->AddDevice(&mouse, true);
    Frame([] {
        EXPECT_FLOAT_EQ(GetMouseAnalogDelta().x, 3.0f);
        EXPECT_FLOAT_EQ(GetMouseAnalogDelta().y, -4.0f);
        EXPECT_FLOAT_EQ(ImGui::GetIO().MouseWheel, 1.0f);
    });
    // The mouse still reports 3, -4 and 1, so the zeros below come from hiding the GUI and not
    // from a mouse at rest.
    HideGui();
    Frame([] {
        EXPECT_FLOAT_EQ(GetMouseAnalogDelta().x, 0.0f) << "drawing is off";
        EXPECT_FLOAT_EQ(ImGui::GetIO().MouseWheel, 0.0f) << "the mouse is not active";
    });
    // The mouse is a local and the map belongs to the GUI, so it must be taken out before it is
    // destroyed.
    GetMouseActionMap()->RemoveDevice(&mouse, true);
}

TEST_F(GuiTest, AHiddenGuiWithEveryCursorSwitchOffFeedsNoMouse)
{
    SGuiCursor* cursor = GetCursor();
    cursor->x = 100.0f;
    cursor->y = 100.0f;
    HideGui();
    // A negative position is how ImGui is told that there is no mouse. The cursor itself stays at
    // 100, 100, which the frame after ShowGui reads again.
    Frame([] { EXPECT_LT(ImGui::GetIO().MousePos.x, 0.0f); });
    // The shown flag is set in Update and not by the frame, so it has to run before the flag is
    // checked.
    Update(0);
    EXPECT_FALSE(cursor->shown);
    ShowGui();
    Frame([] { EXPECT_FLOAT_EQ(ImGui::GetIO().MousePos.x, 100.0f); });
    Update(0);
    EXPECT_TRUE(cursor->shown);
}

// The line and text (message, or category for a plain record) of an error code of this thread.
struct SRecorded
{
    int line = 0;
    std::string category;
    std::string message;
};

SRecorded Recorded(NZyrEngine::ErrCode code)
{
    SRecorded out;
    NZyrEngine::CErrorDb* db = NZyrEngine::GetThreadErrorDb();
    auto* record = db != nullptr ? dynamic_cast<NZyrEngine::CBasicErr*>(db->GetRecord(code)) : nullptr;
    if (record == nullptr)
        return out;
    out.line = record->line;
    out.category = NZyrEngine::ErrorCategoryName(record->errorcode);
    out.message = record->GetMessage();
    return out;
}

TEST_F(GuiTest, AddFontOutsideTheCallbackIsRefused)
{
    NZyrEngine::CreateThreadErrorDb();
    NZyrEngine::ErrCode code = AddFont(1, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 13.0f, {}, nullptr);
    const SRecorded recorded = Recorded(code);
    // The recorded line is a fixed value that tells AddFont's ways of failing apart. It belongs to
    // the error's identity here and is tested as such.
    EXPECT_EQ(recorded.line, 1003);
    EXPECT_EQ(recorded.category, "NZyrGui::AddFont: can only be used from callback.");
    EXPECT_FALSE(HasFont(1));
    NZyrEngine::ReleaseError(&code);
    NZyrEngine::ReleaseThreadErrorDb();
}

struct SFontCase
{
    const char* path;
    bool expectFont;
};

void RegisterFonts(void* argument)
{
    // The codes are collected in call order and looked at after Init: a good font, the same id
    // again, a missing file, an empty file and a cut one. The indices in the test below rest on
    // this order.
    auto* results = static_cast<std::vector<NZyrEngine::ErrCode>*>(argument);
    results->push_back(AddFont(1, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 13.0f, {}, nullptr));
    results->push_back(AddFont(1, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 13.0f, {}, nullptr));
    results->push_back(AddFont(2, "/nonexistent/font.ttf", 13.0f, {}, nullptr));
    // Opening for writing creates or truncates the file, so closing it at once leaves 0 bytes
    // whatever an earlier run left there.
    std::FILE* empty = std::fopen("/tmp/gui_test_empty.ttf", "wb");
    if (empty != nullptr)
        std::fclose(empty);
    results->push_back(AddFont(3, "/tmp/gui_test_empty.ttf", 13.0f, {}, nullptr));
    // The first 4 KB of a real font: its tables run past the end.
    std::FILE* in = std::fopen("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "rb");
    std::FILE* out = std::fopen("/tmp/gui_test_cut.ttf", "wb");
    if (in != nullptr && out != nullptr)
    {
        char bytes[4096];
        const size_t got = std::fread(bytes, 1, sizeof(bytes), in);
        std::fwrite(bytes, 1, got, out);
    }
    if (in != nullptr)
        std::fclose(in);
    // Closed before AddFont reads the file, as the last bytes may still sit in the stream's
    // buffer.
    if (out != nullptr)
        std::fclose(out);
    results->push_back(AddFont(4, "/tmp/gui_test_cut.ttf", 13.0f, {}, nullptr));
}

TEST_F(GuiTest, FontsFromTheCallbackRegisterAndBadOnesFailWithoutLosingTheOthers)
{
    Shutdown();
    NZyrEngine::CreateThreadErrorDb();
    std::vector<NZyrEngine::ErrCode> results;
    ASSERT_TRUE(Init(&m_allocator, nullptr, &m_graphics, "gui_tests", &RegisterFonts, &results));
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0], 0);
    // Matched to results by index; entry 0 is a filler for the font that succeeded. The empty and
    // the cut file share 1017, because both exist and fail at the same check of their contents.
    const int lines[] = {0, 1007, 1011, 1017, 1017};
    // Read before the loop, which releases the codes and with them the records behind these texts.
    EXPECT_EQ(Recorded(results[2]).category, "ZYR:DATA ERROR");
    EXPECT_EQ(Recorded(results[2]).message, "NZyrGui::AddFont: font file '/nonexistent/font.ttf' does not exist");
    for (u64 i = 1; i < results.size(); ++i)
    {
        EXPECT_EQ(Recorded(results[i]).line, lines[i]) << i;
        NZyrEngine::ReleaseError(&results[i]);
    }
    EXPECT_EQ(Recorded(results[2]).line, 0) << "released";
    // The second AddFont with id 1 was refused, and that refusal must not take away the font
    // registered first.
    EXPECT_TRUE(HasFont(1));
    EXPECT_FALSE(HasFont(3));
    Frame([] {
        Begin("w", nullptr, 0);
        ImFont* before = ImGui::GetFont();
        // An id without a font leaves the current one in place, so a script with a wrong number
        // still draws text.
        SetCurrentFont(99);
        EXPECT_EQ(ImGui::GetFont(), before);
        PushFont(1);
        EXPECT_NE(ImGui::GetFont(), before);
        PopFont();
        End();
    });
    NZyrEngine::ReleaseThreadErrorDb();
}

TEST_F(GuiTest, PanelsDrawWhileHiddenAndARelativePanelAtOneOneFillingTheClientSitsAtItsTopLeft)
{
    HideGui();
    Frame([] {
        const f32 black[4] = {0, 0, 0, 1};
        // The panel is as large as the client, so no free room is left for the position (1, 1) to
        // use up: 1920 - 1920 = 0 in width, and the same in height. It lands at the top left and
        // not off the screen.
        EXPECT_TRUE(BeginRelativePanel("p", {1.0f, 1.0f}, {0, 0}, GetClientSize(), black, kDefaultFont, false, false));
        const SVec2 position = GetWindowPos();
        EXPECT_FLOAT_EQ(position.x, 0.0f);
        EXPECT_FLOAT_EQ(position.y, 0.0f);
        EndPanel();
    });
    // A panel forces itself visible between its begin and end. A count left over here would keep
    // the rest of the hidden GUI on the screen.
    EXPECT_EQ(GetForceVisibleDepth(), 0);
}

// The first window of the list that is not a viewport host (those are drawn first, transparent).
const char* FirstWindowName()
{
    for (const ImGuiWindow* window : GImGui->Windows)
        if (std::string(window->Name).rfind("<$vpx host", 0) != 0)
            return window->Name;
    return "";
}

TEST_F(GuiTest, AFullScreenPanelBehindEverythingIsFirstInTheWindowList)
{
    Frame([] {
        Begin("front", nullptr, 0);
        End();
        FullScreenPanel("back", 0xFF000000u, true);
        // ImGui draws its window list from front to back of the array, so index 0 lies behind
        // everything, even the hosts opened before it in this frame.
        EXPECT_STREQ(GImGui->Windows[0]->Name, "back") << "right after its creating call";
    });
    Frame([] {
        FullScreenPanel("back", 0xFF000000u, true);
        Begin("later", nullptr, 0);
        End();
        // In the second frame the hosts are passed over, and the panel must still come before
        // "front" and "later" although one of them is opened after it.
        EXPECT_STREQ(FirstWindowName(), "back");
    });
}

TEST_F(GuiTest, ItemsOutsideAnyWindowLandInTheHostOfTheCurrentViewport)
{
    NZyrEngine::SetSplitScreenLayout(5);
    Frame([] {
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 5") << "the frame's base viewport";
        PushViewport(1);
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 1");
        Text("in viewport 1");
        PushViewport(4);
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 4");
        PopViewport();
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 1");
        Begin("user", nullptr, 0);
        PushViewport(0); // a window of the caller's is open: it stays current
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "user");
        PopViewport();
        End();
        PopViewport();
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 5");
        PushViewport(0); // left open: the frame's end closes it before the hosts
    });
    Frame([] {
        // ImGui keeps a group's state with the window it was begun in. Changing to another host
        // inside it would end the group in the wrong window, so host 5 stays current. Neither
        // scope is closed here; the end of the frame does it.
        BeginGroup(); // bound to host 5 until it closes
        PushViewport(1);
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 5");
    });
    EXPECT_EQ(GetScopeDepth(), 0u);
    // The marker on a host window is its viewport number, which lets later code map the window
    // back to the viewport.
    EXPECT_EQ(WindowMarker(ImGui::FindWindowByName("<$vpx host 1")), 1);
}

// The hosts open this frame, by name (a window the library keeps from an earlier frame is not active).
std::vector<std::string> ActiveHosts()
{
    std::vector<std::string> names;
    // Sorted afterwards because the library reorders its list as windows gain focus, and the tests
    // compare whole lists.
    for (const ImGuiWindow* window : GImGui->Windows)
        if (window->Active && std::string(window->Name).rfind("<$vpx host", 0) == 0)
            names.emplace_back(window->Name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(GuiTest, ASplitScreenViewportPastTheCountDrawsInTheUnscaledHost)
{
    NZyrEngine::SetSplitScreenLayout(1); // two viewports
    Frame([] {
        // Hosts 0 and 1 serve the two viewports of this layout; 4 and 5 are there as well,
        // whatever the count.
        EXPECT_EQ(ActiveHosts(), (std::vector<std::string>{"<$vpx host 0", "<$vpx host 1", "<$vpx host 4",
                                                           "<$vpx host 5"}));
        // Viewport 3 is past the two the layout has, so its items go to host 5. A push of viewport
        // 1 on top changes to host 1, and the pop must lead back to host 5 and not to a host 3
        // that was not opened.
        PushViewport(3);
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 5");
        PushViewport(1);
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 1");
        PopViewport();
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 5");
        PopViewport();
        // The layout grows within the frame: viewport 2 now counts, but its host opens only with the next frame.
        NZyrEngine::SetSplitScreenLayout(9); // three viewports
        PushViewport(2);
        // The viewport number and the host differ for the rest of this frame: 2 is valid now and
        // is kept, but its window does not exist yet, so the items land in host 5.
        EXPECT_EQ(GetViewport(), 2u);
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 5");
        Text("in viewport 2");
        PushViewport(0);
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 0");
        PopViewport();
        PopViewport();
    });
    EXPECT_EQ(GetScopeDepth(), 0u);
    Frame([] {
        // Hosts 0, 1, 2, 4 and 5. Host 3 was asked for in the first frame but the layout had no
        // such viewport in either frame, so its window must not exist at all.
        EXPECT_EQ(ActiveHosts().size(), 5u);
        PushViewport(2);
        EXPECT_STREQ(GImGui->CurrentWindow->Name, "<$vpx host 2");
        PopViewport();
    });
    EXPECT_EQ(WindowMarker(ImGui::FindWindowByName("<$vpx host 2")), 2);
    EXPECT_EQ(ImGui::FindWindowByName("<$vpx host 3"), nullptr);
}

TEST_F(GuiTest, ArcImagesCoverTheirSweepAndAWholeTurnNothing)
{
    Frame([] {
        BeginCanvas("c", {0, 0}, {200, 200}, false, 0);
        // A start of 0 and an end of a full 2 pi count as the same angle, so there is no sweep to
        // draw and the result is 0.
        EXPECT_EQ(ArcImage(nullptr, {0, 0}, {1, 1}, {50, 50}, {20, 20}, {10, 10}, 0.0f, 6.28318530717958647692f, 0.0f,
                           0xFFFFFFFFu, 0),
                  0u);
        EXPECT_GT(ArcImage(nullptr, {0, 0}, {1, 1}, {50, 50}, {20, 20}, {10, 10}, 0.0f, 1.5707963f, 0.0f,
                           0xFFFFFFFFu, 0),
                  0u);
        // The quarter from 12 to 3 o'clock lies up and to the right of the pivot (window origin + 50).
        const ImDrawList* list = ImGui::GetWindowDrawList();
        const ImVec2 origin = ImGui::GetWindowPos();
        // The last vertex stands for the arc just drawn, as nothing else is added to the list in
        // between. With y pointing down, up and to the right means x at or above the pivot's and y
        // at or below it.
        const ImDrawVert* last = &list->VtxBuffer.back();
        EXPECT_GE(last->pos.x, origin.x + 50.0f - 1e-3f);
        EXPECT_LE(last->pos.y, origin.y + 50.0f + 1e-3f);
        EndCanvas();
    });
}

TEST_F(GuiTest, CroppingHalfFromEachSideLeavesAnImageOfNoWidth)
{
    Frame([] {
        BeginCanvas("c", {0, 0}, {200, 200}, false, 0);
        const ImDrawList* list = ImGui::GetWindowDrawList();
        const f32 none[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        CenteredImage(nullptr, {0, 0}, {1, 1}, {50, 50}, {40, 20}, {20, 10}, 0xFFFFFFFFu, 0, none);
        // An image adds four vertices, so the last one less 3 is its first corner, and entries 0
        // and 2 are opposite corners. They are read before the second image is drawn, since
        // growing the buffer may move it.
        const ImDrawVert* whole = &list->VtxBuffer.back() - 3;
        EXPECT_FLOAT_EQ(whole[2].pos.x - whole[0].pos.x, 40.0f);
        // 50 for the position less 20 for the pivot puts the left edge at 30.
        EXPECT_FLOAT_EQ(whole[0].pos.x, ImGui::GetWindowPos().x + 30.0f) << "the pivot lands on the position";
        // Entries 0 and 2 cut from the left and right. Half of 40 is 20, so the left edge moves
        // from 30 to 50 and the right from 70 to 50: no width, with both edges at u = 0.5.
        const f32 halves[4] = {0.5f, 0.0f, 0.5f, 0.0f};
        CenteredImage(nullptr, {0, 0}, {1, 1}, {50, 50}, {40, 20}, {20, 10}, 0xFFFFFFFFu, 0, halves);
        const ImDrawVert* cropped = &list->VtxBuffer.back() - 3;
        EXPECT_FLOAT_EQ(cropped[2].pos.x, cropped[0].pos.x);
        EXPECT_FLOAT_EQ(cropped[0].uv.x, 0.5f);
        EndCanvas();
    });
}

TEST_F(GuiTest, ADeepSubWindowOpensItsScopeButChangesNothing)
{
    Frame([] {
        BeginCanvas("c", {10, 10}, {300, 300}, false, 0);
        const SVec2 position = GetWindowPos();
        for (int i = 0; i < 33; ++i)
            BeginSubWindow({0, 0}, {300, 300}, false);
        // The depth counts the sub-windows too deep to take effect as well, so 33 ends balance 33
        // begins and the canvas gets its own position back.
        EXPECT_EQ(GetSubWindowDepth(), 33u);
        for (int i = 0; i < 33; ++i)
            EndSubWindow();
        EXPECT_FLOAT_EQ(GetWindowPos().x, position.x);
        EndCanvas();
    });
}

TEST_F(GuiTest, PopupChoiceWithNoItemsReadsNothingAndKeepsTheIndex)
{
    Frame([] {
        Begin("w", nullptr, 0);
        u32 selected = 3;
        // A null list is fine with a count of 0: nothing is read from it, and the index of 3 is
        // not forced into a range that has no entries.
        PopupChoice("id", "popup", &selected, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(selected, 3u);
        const char* items[] = {"a", "b"};
        // Now there are two items, so the 3 left over from above is past the end and is brought
        // down to the last index, 1.
        PopupChoice("id2", "popup2", &selected, items, 2, nullptr, nullptr);
        EXPECT_EQ(selected, 1u);
        End();
    });
}
} // namespace
} // namespace NZyrGui

namespace NZyrGui
{
namespace
{
TEST(GuiEngineLink, DrivesTheLayersLifeAndFrames)
{
    NZyrEngine::CTestAllocator allocator;
    CTestGuiGraphics graphics;
    CGuiEngineLink link(&graphics);
    ASSERT_TRUE(link.Init(&allocator, nullptr, "link_test", nullptr, nullptr));
    // The refused second Init must leave the first one running, which the frame opened next relies
    // on.
    EXPECT_FALSE(link.Init(&allocator, nullptr, "link_test", nullptr, nullptr)) << "one GUI per process";
    link.BeginFrame();
    EXPECT_TRUE(IsFrameOpen());
    link.Update(16000);
    EXPECT_FALSE(link.HasKeyboardFocus());
    // The link opens the frame but closing it is left to whoever draws it; with no draw pass in
    // this test, the test does so itself.
    EndFrame();
    link.Shutdown();
    link.Shutdown();
    EXPECT_FALSE(Exists());
    EXPECT_EQ(graphics.texturesLive, 0);
}
} // namespace
} // namespace NZyrGui

namespace NZyrGui
{
namespace
{
// The damage is a plain function pointer, so the lambdas in the table cannot capture anything.
struct SDamageCase
{
    const char* name;
    void (*damage)(STinyFont&);
};

TEST(FontFileCheck, ASoundFontPassesAndPacksItsGlyphs)
{
    const std::vector<u8> bytes = STinyFont().Write();
    ASSERT_TRUE(CheckFontFile(bytes.data(), bytes.size()));
    ImFontAtlas atlas;
    ImFontConfig config;
    // The bytes belong to the vector above, so the atlas must not free them. The vector is
    // declared first and so outlives the atlas that points into it.
    config.FontDataOwnedByAtlas = false;
    ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<u8*>(bytes.data()), static_cast<int>(bytes.size()), 16.0f,
                                              &config);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Asking for the pixels builds the atlas. The glyphs can be looked up only after that.
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    ASSERT_NE(pixels, nullptr);
    // The variant without fallback returns null for a missing glyph; the usual lookup would answer
    // with a substitute and hide the loss.
    ASSERT_NE(font->FindGlyphNoFallback('A'), nullptr);
    EXPECT_GT(font->FindGlyphNoFallback('A')->X1, font->FindGlyphNoFallback('A')->X0);
    EXPECT_NE(font->FindGlyphNoFallback('B'), nullptr) << "the composite glyph";
}

TEST(FontFileCheck, DamagedFontsAreRefused)
{
    const SDamageCase cases[] = {
        {"a collection", [](STinyFont& f) { f.sfntVersion = 0x74746366u; }},
        {"CFF outlines", [](STinyFont& f) { f.sfntVersion = 0x4F54544Fu; }},
        {"no line height", [](STinyFont& f) { f.descent = f.ascent; }},
        {"unknown loca format", [](STinyFont& f) { f.locaFormat = 2; }},
        {"no long metrics", [](STinyFont& f) { f.longMetrics = 0; }},
        {"more metrics than hmtx holds", [](STinyFont& f) { f.longMetrics = 4; }},
        {"a character map the packer stops on", [](STinyFont& f) { f.cmapFormat = 2; }},
        {"search fields that read past the map", [](STinyFont& f) { f.searchRange = 16; }},
        {"a composite of itself", [](STinyFont& f) { f.compositeGlyph = 2; }},
        {"a composite of a missing glyph", [](STinyFont& f) { f.compositeGlyph = 9; }},
        {"a component placed by matching points", [](STinyFont& f) { f.compositeFlags = 0; }},
        {"a glyph box far past the line height", [](STinyFont& f) { f.squareSize = 5000; }},
        {"more points than flags", [](STinyFont& f) { f.squarePoints = 40; }},
        {"no character map", [](STinyFont& f) { f.cmap = false; }},
        {"a glyph table at offset 0", [](STinyFont& f) { f.glyfAtZero = true; }},
        {"a character mapped past the last glyph", [](STinyFont& f) { f.mappedGlyph = 3; }},
        {"points above the glyph's box", [](STinyFont& f) { f.squareBoxHeight = 250; }},
        {"a last contour of one point off the curve",
         [](STinyFont& f) {
             f.squarePoints = 1;
             f.firstFlag = 0;
         }},
        {"a component moved out of the composite's box", [](STinyFont& f) { f.compositeOffset = 100; }},
    };
    for (const SDamageCase& c : cases)
    {
        // A fresh, sound font for each case, so a refusal can come from that one change alone.
        STinyFont font;
        c.damage(font);
        const std::vector<u8> bytes = font.Write();
        EXPECT_FALSE(CheckFontFile(bytes.data(), bytes.size())) << c.name;
    }
    const std::vector<u8> sound = STinyFont().Write();
    // The cuts fall before the first byte, one byte short of the 12-byte file header, inside the
    // table directory (12 + 16 + 12 = 40, part way through its second entry), in the middle and 4
    // bytes before the end.
    for (u64 cut : {u64{0}, u64{11}, u64{40}, u64{sound.size() / 2}, u64{sound.size() - 4}})
        EXPECT_FALSE(CheckFontFile(sound.data(), cut)) << "cut at " << cut;
}

TEST(FontFileCheck, TheSystemsDejaVuFontsPass)
{
    for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"})
    {
        std::FILE* file = std::fopen(path, "rb");
        // The skip leaves the test at once, so a missing first file also means that the second is
        // not looked at.
        if (file == nullptr)
            GTEST_SKIP() << path << " is not installed";
        std::vector<u8> bytes;
        u8 chunk[65536];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + got);
        std::fclose(file);
        EXPECT_TRUE(CheckFontFile(bytes.data(), bytes.size())) << path;
    }
}
} // namespace
} // namespace NZyrGui

namespace NZyrGui
{
namespace
{
struct SFormatCase
{
    const char* format;
    bool integer;
    const char* expected;
};

TEST(GuiFormats, ValueFormatsKeepExactlyOneConversionOfTheirKind)
{
    // "%d%%" stays, as a doubled percent sign prints one and takes no argument. "%*d" goes because
    // the star takes a second argument, "%ld" because its argument has another size. What is
    // turned down becomes "%.3f" or "%d", according to the kind asked for.
    const SFormatCase cases[] = {
        {"%.2f", false, "%.2f"},       {"x = %8.3e m", false, "x = %8.3e m"}, {"%d%%", true, "%d%%"},
        {"%s", false, "%.3f"},         {"%n", true, "%d"},                    {"%f %f", false, "%.3f"},
        {"%d", false, "%.3f"},         {"%.2f", true, "%d"},                  {"%ld", true, "%d"},
        {"%*d", true, "%d"},           {"100%", false, "%.3f"},               {nullptr, true, "%d"},
        {"no conversion", false, "%.3f"}};
    for (const SFormatCase& c : cases)
        EXPECT_STREQ(SafeFormat(c.format, c.integer), c.expected) << (c.format != nullptr ? c.format : "null");
}

// The same fixture under another name, which groups the widget tests apart.
class GuiWidgetTest : public GuiTest
{
};

TEST_F(GuiWidgetTest, AGraphWithAnEmptyXRangeDrawsItsGridButNoSeries)
{
    SGraphChart chart;
    chart.size = {200, 100};
    chart.xTicks = 3;
    chart.yTicks = 1;
    // Three points as x, y pairs: (0, 0), (1, 1) and (2, 0).
    const f32 points[] = {0, 0, 1, 1, 2, 0};
    const SGraphSeries series{0xFF00FF00u, 2.0f, 0, 3};
    int withSeries = 0;
    int withoutSeries = 0;
    Frame([&] {
        Begin("w", nullptr, 0);
        Graph("g", chart, &series, 1, points, 3);
        End();
    });
    // Graph draws in a child window, which ImGui names after its parent, a slash, the label and an
    // id, hence the search for "/g_". The vertices stay in its list after the frame has ended,
    // until the window is begun again.
    auto childVertices = [] {
        for (ImGuiWindow* window : GImGui->Windows)
            if (std::string(window->Name).find("/g_") != std::string::npos)
                return window->DrawList->VtxBuffer.Size;
        return 0;
    };
    withSeries = childVertices();
    // A range of 0 cannot be scaled to pixels. The grid does not depend on it and must still
    // appear.
    chart.xMax = chart.xMin;
    Frame([&] {
        Begin("w", nullptr, 0);
        Graph("g", chart, &series, 1, points, 3);
        End();
    });
    withoutSeries = childVertices();
    EXPECT_GT(withoutSeries, 0) << "the grid";
    EXPECT_GT(withSeries, withoutSeries);
    // First point 2 and count 5 reach up to point 7, while there are 3. The range is made valid
    // again below, so the bad series alone can be the reason that nothing but the grid is drawn.
    const SGraphSeries past{0xFF00FF00u, 2.0f, 2, 5};
    chart.xMax = 2.0f;
    Frame([&] {
        Begin("w", nullptr, 0);
        Graph("g", chart, &past, 1, points, 3);
        End();
    });
    EXPECT_EQ(childVertices(), withoutSeries) << "a series past the points draws nothing";
}

TEST_F(GuiWidgetTest, RefusedArgumentsGiveOffResults)
{
    Frame([] {
        Begin("w", nullptr, 0);
        EXPECT_FALSE(InvisibleButton("b", {0.0f, 10.0f}));
        EXPECT_EQ(GetColumnOffset(3), 0.0f) << "no such column";
        SetColumnOffset(0, 10.0f); // no columns open: nothing
        // A count of 0 is treated as 1, the state without columns.
        Columns(0, nullptr, false);
        EXPECT_EQ(GetColumnsCount(), 1);
        Columns(2, "c", true);
        EXPECT_EQ(GetColumnsCount(), 2);
        EXPECT_GT(GetColumnWidth(1), 0.0f);
        Columns(1, nullptr, false);
        const char* items[] = {"a", nullptr};
        i32 current = 0;
        EXPECT_FALSE(Combo("c", &current, items, 2, -1)) << "a missing item text";
        f32 value = 0.0f;
        // One float stands where 5 components are asked for, so the call has to be refused before
        // it reads or writes through the pointer.
        EXPECT_FALSE(DragFloatN("d", &value, 5, 1.0f, 0.0f, 1.0f, "%s", 1.0f));
        SetNextWindowPos({1, 1}, 3); // two conditions at once: refused
        EXPECT_FALSE(IsMouseDown(99));
        // The largest u32, 4,294,967,295. The count must be bounded, or this call would keep the
        // frame busy for a very long time.
        Spacing(~0u);
        End();
    });
    EXPECT_EQ(GetScopeDepth(), 0u);
}

TEST_F(GuiWidgetTest, ColumnsNarrowerThanAPixelStillMoveOn)
{
    Frame([] {
        BeginCanvas("narrow", {0, 0}, {20, 40}, false, 0);
        // 20 pixels over 64 columns give about 0.31 each. Stepping 70 times also goes past the
        // last column and wraps round; the test passes if the calls return and the scopes balance.
        Columns(64, "many", false);
        NextColumn(70);
        Columns(1, nullptr, false);
        EndCanvas();
    });
    EXPECT_EQ(GetScopeDepth(), 0u);
}

TEST_F(GuiWidgetTest, LocalToScreenAndBackLeaveTheCursorAndFramesCloseTheirOutline)
{
    Frame([] {
        Begin("w", nullptr, 0);
        const SVec2 cursor = GetCursorPos();
        // Taking a point to the screen and back must return the same point. The cursor is compared
        // afterwards, as a conversion that works by moving it has to put it back.
        const SVec2 screen = LocalToScreen({10.0f, 20.0f});
        const SVec2 back = ScreenToLocal(screen);
        EXPECT_FLOAT_EQ(back.x, 10.0f);
        EXPECT_FLOAT_EQ(back.y, 20.0f);
        EXPECT_FLOAT_EQ(GetCursorPos().x, cursor.x);
        const int before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
        // Written with its namespace because a plain Frame would find the fixture's helper of that
        // name.
        NZyrGui::Frame({0, 0}, {50, 30}, 0xFFFFFFFFu, 2.0f, 5.0f);
        EXPECT_GT(ImGui::GetWindowDrawList()->VtxBuffer.Size, before);
        End();
    });
}
} // namespace
} // namespace NZyrGui
