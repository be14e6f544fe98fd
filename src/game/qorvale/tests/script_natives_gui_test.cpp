/*
 * Runs short Squirrel scripts, each in a GUI frame under its own script name, and then checks what
 * they left behind: the script's variables, Dear ImGui's windows and draw lists, and the reported
 * data errors. Arrays carry the results, because a native can write into an array that the script
 * still holds. A few tests skip the script and call the C++ drawing code between BeginFrame and
 * EndFrame. The pad tests add fixed-value devices whose controls are set before a frame, so that
 * the natives read them during it. GUI visibility, the viewport count, the front-end link and the
 * active input outlive a frame, so the tests put them back after use.
 */
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_gui_args.h"
#include "game/qorvale/tests/script_natives_test_support.h"
#include "game/qorvale/ui_rect.h"
#include "game/qorvale/ui_sheet.h"
#include "gui/gui_layout.h"
#include "gui/gui_windows.h"
#include "gui/split_screen_layout.h"

namespace NZyrEngine
{
namespace
{
// Runs text as a script of its own in one frame: the frame's draw lists can then be read.
class GuiNativeBodiesTest : public GuiNativesTest
{
protected:
    // The vertices of a window's draw list after the frame of text (-1 without the window).
    i64 VerticesOf(const char* name, const char* text)
    {
        (void)RunInFrame(name, text);
        // The name passed in belongs to the script; the window looked up is "w" whatever that name
        // is, so the text has to open a window called "w".
        const ImGuiWindow* window = Window("w");
        return window != nullptr ? window->DrawList->VtxBuffer.Size : -1;
    }
    // The number of vertices drawn into window "w" by body beyond an empty window.
    i64 VerticesAddedBy(const std::string& body)
    {
        // The empty window is measured in a frame of its own and subtracted, so the vertices of
        // the window's own background and frame drop out. A body that draws nothing therefore
        // gives exactly 0.
        const i64 empty = VerticesOf(("e" + std::to_string(m_run)).c_str(), "gui.begin(\"w\"); gui.end();");
        const i64 full =
            VerticesOf(("f" + std::to_string(m_run)).c_str(), ("gui.begin(\"w\");" + body + "gui.end();").c_str());
        // Raised only after both runs, so a pair shares its number (e0 and f0, then e1 and f1) and
        // no script name comes back within a test.
        ++m_run;
        return full - empty;
    }
    // Numbers the script pairs of VerticesAddedBy.
    int m_run = 0;
};

// Calls each name in the native table without arguments. Bad or missing arguments may be reported,
// but a name that has no implementation behind it may not.
TEST_F(GuiNativeBodiesTest, EveryGuiNativeHasABody)
{
    // The position in the table is fixed here, and the name check below stops the test if the
    // namespaces are reordered, before another namespace's names are called as GUI natives.
    const SNativeNamespace& gui = kNativeNamespaces[4];
    ASSERT_STREQ(gui.name, "gui");
    std::string text = "gui.begin(\"w\");\n";
    for (u32 i = 0; i < gui.count; ++i)
        text += std::string("gui.") + gui.names[i] + "();\n";
    // Reached only when no call before it ended the script, so the flag proves that the whole list
    // ran.
    text += "done <- true;";
    CSquirrelScript* every = RunInFrame("every", text.c_str());
    EXPECT_TRUE(every->GetBool("done", false, true));
    // Errors about missing arguments are expected from such calls, so the error list need not be
    // empty; only the "not available" text counts as a failure.
    for (const std::string& error : DataErrors())
        EXPECT_EQ(error.find("not available"), std::string::npos) << error;
}

TEST_F(GuiNativeBodiesTest, ValueWidgetsTakeOneToFourValuesAndWriteThemBack)
{
    // Numbers are passed by value in Squirrel, so each widget takes its values in an array and
    // writes them back there. The array's length chooses how many components the widget has: one,
    // two and five are tried here, and no array at all.
    CSquirrelScript* s = RunInFrame(
        "values", "gui.begin(\"w\");"
                  "five <- [1, 2, 3, 4, 5]; r5 <- gui.dragint(\"five\", five, 1.0, 0, 10);"
                  "one <- [3]; r1 <- gui.dragint(\"one\", one, 1.0, 0, 10);"
                  "odd <- [null, 2.5]; rodd <- gui.sliderreal(\"odd\", odd, 0.0, 10.0);"
                  "none <- gui.dragint(\"none\");"
                  "col <- [0.5, 0.25, 1.0]; rcol <- gui.coloredit(\"c\", col);"
                  "flag <- [true]; gui.checkbox(\"flag\", flag); radio <- [4]; gui.radiobutton(\"r\", radio, 4);"
                  "gui.end();");
    // A null result tells a refused call from a widget that ran and saw no change, which returns
    // false. r1 below is such a bool.
    EXPECT_EQ(s->GetType("r5"), CSquirrelScript::kTypeNone) << "five values: nothing runs";
    EXPECT_EQ(s->GetInteger("five[4]", 0, true), 5);
    EXPECT_EQ(s->GetType("r1"), CSquirrelScript::kTypeBool);
    // The element has to come back as an integer: an integer widget must not turn the script's
    // number into a real.
    EXPECT_EQ(s->GetType("one[0]"), CSquirrelScript::kTypeInteger);
    EXPECT_EQ(s->GetInteger("one[0]", 0, true), 3);
    // A value that is not a number reads as 0; a null element takes the number written back.
    EXPECT_EQ(s->GetType("odd[0]"), CSquirrelScript::kTypeReal);
    // The null was read as 0 and written back as the real 0.0, while its neighbour 2.5 lies within
    // 0 to 10 and stays as it was.
    EXPECT_FLOAT_EQ(s->GetFloat("odd[0]", -1.0f, true), 0.0f);
    EXPECT_FLOAT_EQ(s->GetFloat("odd[1]", -1.0f, true), 2.5f);
    EXPECT_EQ(s->GetType("none"), CSquirrelScript::kTypeNone);
    EXPECT_EQ(s->GetType("rcol"), CSquirrelScript::kTypeNone) << "a colour edit needs exactly four";
    EXPECT_TRUE(s->GetBool("flag[0]", false, true));
    EXPECT_EQ(s->GetInteger("radio[0]", 0, true), 4);
}

// Covers the two limits on lists: the index is brought into the list before use, and the list
// itself is cut at a fixed length. A combo takes each item wrapped in an array of its own, while
// popupchoice and listbox take plain strings.
TEST_F(GuiNativeBodiesTest, ItemListsLimitTheirIndexAndTheirItems)
{
    std::string text = "gui.begin(\"w\");"
                       "seven <- [7]; rs <- gui.combo(\"c\", seven, [[\"a\"], [\"b\"], [\"c\"]]);"
                       "neg <- [-1]; gui.combo(\"d\", neg, [[\"a\"], [\"b\"], [\"c\"]]);"
                       "choice <- [-1]; gui.popupchoice(\"p\", \"pp\", choice, [\"a\", \"bb\", \"cccccc\"]);"
                       "button <- []; gui.itemrectsize(button); label <- []; gui.calctextsize(label, \"cccccc\");"
                       "pad <- []; gui.framepadding(pad);"
                       "empty <- [5]; re <- gui.listbox(\"l\", empty, []);"
                       "local many = []; for (local i = 0; i < 600; i += 1) many.append(\"i\" + i);"
                       "big <- [599]; gui.listbox(\"m\", big, many);"
                       "gui.end();";
    CSquirrelScript* s = RunInFrame("items", text.c_str());
    // Three items have the indices 0 to 2, so 7 becomes 2, and the limited index is written back
    // although nobody touched the widget.
    EXPECT_EQ(s->GetInteger("seven[0]", 0, true), 2);
    EXPECT_EQ(s->GetType("rs"), CSquirrelScript::kTypeBool);
    EXPECT_EQ(s->GetInteger("neg[0]", 0, true), -1) << "a negative index passes unchanged";
    // Read as unsigned, -1 is the largest value there is and so lies above 2. The button then
    // shows "cccccc", which the width check at the end of this test relies on.
    EXPECT_EQ(s->GetInteger("choice[0]", 0, true), 2) << "compared unsigned: the last item";
    // There is no last item to limit to in an empty list, so the index 5 stays untouched and the
    // call returns null instead of a bool.
    EXPECT_EQ(s->GetInteger("empty[0]", 0, true), 5);
    EXPECT_EQ(s->GetType("re"), CSquirrelScript::kTypeNone);
    // Of the 600 strings only the first 512 are taken, so 599 is limited to 511 and not to the
    // script's own last index.
    EXPECT_EQ(s->GetInteger("big[0]", 0, true), 511) << "lists stop at 512 items";
    // The choice button shows the text of the chosen item: its width is that text's and the frame's padding.
    EXPECT_FLOAT_EQ(s->GetFloat("button[0]", 0.0f, true),
                    s->GetFloat("label[0]", -1.0f, true) + 2.0f * s->GetFloat("pad[0]", -1.0f, true));
}

// Texts longer than the edit buffer come back shortened, with one byte kept for the closing NUL:
// 2000 characters become 1023 in a 1024-byte buffer, and 6000 become 4095 in the 4096 bytes of the
// multiline input. The cut happens even when the user types nothing, as the array gets the
// buffer's content.
TEST_F(GuiNativeBodiesTest, TextInputsCutLongTextsToTheirBuffer)
{
    const std::string text = "gui.begin(\"w\"); local t = \"\"; for (local i = 0; i < 2000; i += 1) t += \"x\";"
                             "short <- [t]; gui.inputtext(\"a\", short);"
                             "small <- [t]; gui.inputtext(\"b\", small, -5);"
                             "multi <- [t + t + t]; gui.inputtextmultiline(\"c\", multi, 0, [100.0, 50.0]);"
                             "gui.end();";
    CSquirrelScript* s = RunInFrame("texts", text.c_str());
    EXPECT_EQ(std::strlen(s->GetString("short[0]", "", true)), 1023u);
    EXPECT_EQ(std::strlen(s->GetString("small[0]", "", true)), 1023u) << "a capacity below 1 uses the whole buffer";
    EXPECT_EQ(std::strlen(s->GetString("multi[0]", "", true)), 4095u);
}

// With the GUI hidden the widgets still read their arguments and write them back, so a script
// finds usable values and false results instead of nulls.
TEST_F(GuiNativeBodiesTest, AClosedGateWritesBackWhatWasRead)
{
    NZyrGui::HideGui();
    CSquirrelScript* s = RunInFrame("closed", "v <- [7.5, 2.0]; r <- gui.sliderreal(\"s\", v, 0.0, 1.0);"
                                              "c <- [9]; rc <- gui.combo(\"c\", c, [[\"a\"]]); col <- gui.columnindex();"
                                              "b <- gui.button(\"b\"); sc <- [1]; gui.stylecolor(2, sc);");
    // Shown again straight after the run, so that a hidden GUI does not carry over into other
    // tests.
    NZyrGui::ShowGui();
    // The fallback given to the getter differs from the expected value, so a slot the script
    // failed to set cannot pass as a correct answer. The same is done in the other tests.
    EXPECT_FALSE(s->GetBool("r", true, true));
    // 7.5 lies outside the slider's range of 0 to 1 and still comes back unchanged: the range is
    // not applied to a value that was only read.
    EXPECT_FLOAT_EQ(s->GetFloat("v[0]", 0.0f, true), 7.5f);
    EXPECT_FALSE(s->GetBool("rc", true, true));
    EXPECT_EQ(s->GetInteger("c[0]", -5, true), 0) << "limited to the one item";
    EXPECT_EQ(s->GetInteger("col", 0, true), -1);
    EXPECT_FALSE(s->GetBool("b", true, true));
    EXPECT_EQ(s->GetInteger("sc[0]", -1, true), 0);
}

// The text holds printf conversions without arguments for them. Drawing must not format it, so the
// drawn item has to be as wide as the same characters measured by calctextsize.
TEST_F(GuiNativeBodiesTest, TextIsDrawnAsItStands)
{
    CSquirrelScript* s = RunInFrame("percent", "gui.begin(\"w\"); gui.text(\"%d%s\"); drawn <- [0.0, 0.0];"
                                               "gui.itemrectsize(drawn); plain <- [0.0, 0.0];"
                                               "gui.calctextsize(plain, \"%d%s\"); gui.end();");
    // Rules out that the two widths agree only because both are 0.
    EXPECT_GT(s->GetFloat("plain[0]", 0.0f, true), 0.0f);
    EXPECT_FLOAT_EQ(s->GetFloat("drawn[0]", 0.0f, true), s->GetFloat("plain[0]", -1.0f, true));
}

// The expected rectangles belong to a screen of 1920 by 1080. Two players get halves 540 high but
// only 1200 wide, the second one pushed to the right edge (1920 - 1200 = 720). The third of three
// players is centred in the lower half at (1920 - 960) / 2 = 480, whereas the third of four sits
// at the left edge. A count of 0 with index 3 gives the bottom right quarter.
TEST_F(GuiNativeBodiesTest, SplitScreenBoundsOfEachPlayerCount)
{
    struct SCase
    {
        i64 players;
        i64 index;
        f32 x, y, w, h;
    };
    const SCase cases[] = {
        {2, 1, 720, 540, 1200, 540}, {2, 0, 0, 0, 1200, 540},   {3, 2, 480, 540, 960, 540},
        {4, 0, 0, 0, 960, 540},      {1, 0, 0, 0, 1920, 1080},  {0, 3, 960, 540, 960, 540},
        {3, 1, 960, 0, 960, 540},    {4, 2, 0, 540, 960, 540},
    };
    for (const SCase& c : cases)
    {
        // Both arrays start empty, so the native has to add the two elements itself.
        const std::string text = "at <- []; size <- []; gui.splitscreenbounds(at, size, " + std::to_string(c.players) +
                                 ", " + std::to_string(c.index) + ");";
        // Count times ten plus index keeps the script names apart, for example split21 and
        // split20.
        CSquirrelScript* s = RunInFrame(("split" + std::to_string(c.players * 10 + c.index)).c_str(), text.c_str());
        EXPECT_FLOAT_EQ(s->GetFloat("at[0]", -1.0f, true), c.x) << c.players << " " << c.index;
        EXPECT_FLOAT_EQ(s->GetFloat("at[1]", -1.0f, true), c.y) << c.players << " " << c.index;
        EXPECT_FLOAT_EQ(s->GetFloat("size[0]", -1.0f, true), c.w) << c.players << " " << c.index;
        EXPECT_FLOAT_EQ(s->GetFloat("size[1]", -1.0f, true), c.h) << c.players << " " << c.index;
    }
}

// With two viewports set, pushing 1 or 4 makes that same viewport current, while pushing 3 lands
// on 5, the number fullscreenviewport also reports. 4 is the global viewport.
TEST_F(GuiNativeBodiesTest, ViewportsAndTheFullScreenPanel)
{
    NZyrGui::SetViewportCount(2);
    SetSplitScreenLayout(7);
    CSquirrelScript* s = RunInFrame(
        "viewports", "gui.pushviewport(3); a <- gui.viewport(); gui.popviewport(); gui.pushviewport(4);"
                     "b <- gui.viewport(); gui.popviewport(); gui.pushviewport(1); c <- gui.viewport(); gui.popviewport();"
                     "g <- gui.globalviewport(); f <- gui.fullscreenviewport();"
                     "gui.fullscreenpanel(\"front\", 0xFF202020); gui.fullscreenpanel(\"back\", 0xFF202020, true);");
    // Put back before the checks below, because a failing ASSERT leaves the test at once and would
    // skip any later clean-up.
    SetSplitScreenLayout(0);
    NZyrGui::SetViewportCount(1);
    EXPECT_EQ(s->GetInteger("a", -1, true), 5);
    EXPECT_EQ(s->GetInteger("b", -1, true), 4);
    EXPECT_EQ(s->GetInteger("c", -1, true), 1);
    EXPECT_EQ(s->GetInteger("g", -1, true), 4);
    EXPECT_EQ(s->GetInteger("f", -1, true), 5);
    ImGuiWindow* front = Window("front");
    ImGuiWindow* back = Window("back");
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(front->Flags, 0x313F);
    EXPECT_EQ(back->Flags, 0x313F) << "the keep-order bit goes no further than the layer";
    int frontAt = -1;
    int backAt = -1;
    for (int i = 0; i < GImGui->Windows.Size; ++i)
    {
        // Dear ImGui keeps its windows in display order from back to front, so the lower index is
        // the window drawn first. "back" is opened second in the script and still has to come
        // first here.
        frontAt = GImGui->Windows[i] == front ? i : frontAt;
        backAt = GImGui->Windows[i] == back ? i : backAt;
    }
    EXPECT_LT(backAt, frontAt) << "kept behind the other panel";
    EXPECT_EQ(m_depthAtEnd, 0u);
}

// A packed colour holds red in the lowest byte and alpha in the highest. Components are scaled by
// 255 and rounded, so 0.5 gives 127.5 and then 128, which makes [0.5, 0.5, 0.5, 1.0] into
// 0xFF808080.
TEST_F(GuiNativeBodiesTest, ColoursPackAndScale)
{
    CSquirrelScript* s = RunInFrame(
        "colours", "w <- gui.colorim([1.0, 1.0, 1.0, 1.0]); g <- gui.colorim([0.5, 0.5, 0.5, 1.0]);"
                   "n <- gui.colorim([-0.01, 0.0, 0.0, 1.0]); z <- gui.colorim([-0.001, 0.0, 0.0, 1.0]);"
                   "s <- gui.colorim([\"x\", 0.0, 0.0, 1.0]); d <- gui.colorim();"
                   "a <- gui.multiplyalpha(4278190080, 0.5); m <- gui.multiplyalpha(-1, -1.0);"
                   "b <- gui.multiplybgr(0x80402010, 2.0);"
                   "v <- []; gui.color4v(0x80FF0000, v);"
                   "gui.begin(\"w\"); gui.pushstylecolor(2, -1); white <- [0]; gui.stylecolor(2, white);"
                   "reals <- []; gui.stylecolor_(2, reals); gui.popstylecolor();"
                   "gui.pushstylecolor(99, -1); gui.popstylecolor(); out <- [7]; gui.stylecolor(99, out);"
                   "gui.pushstylevar(0, [1.0, 1.0]); gui.popstylevar(); gui.end();");
    // White is 0xFFFFFFFF, which colorim hands to the script as a signed 32-bit number and hence
    // as -1. The other negative numbers below are packed colours read the same way.
    EXPECT_EQ(s->GetInteger("w", 0, true), -1);
    EXPECT_EQ(s->GetInteger("g", 0, true), -8355712);
    // This is 0xFF0000FF: the red component -0.01 scales to -2.55, and a result below zero ends as
    // 255, not 0. The next case, -0.001, scales to -0.255, rounds to 0 and leaves plain black,
    // 0xFF000000.
    EXPECT_EQ(s->GetInteger("n", 0, true), -16776961);
    EXPECT_EQ(s->GetInteger("z", 0, true), -16777216);
    EXPECT_EQ(s->GetInteger("s", 0, true), -16777216) << "a non-numeric component reads as 0";
    EXPECT_EQ(s->GetInteger("d", -1, true), 0);
    // 4278190080 is 0xFF000000. Half of its alpha 255 is 127.5, rounded to 128, so the result is
    // 0x80000000.
    EXPECT_EQ(s->GetInteger("a", 0, true), -2147483648);
    // A factor of -1.0 takes the alpha below zero, which ends as 255 just as in colorim, so white
    // stays white.
    EXPECT_EQ(s->GetInteger("m", 0, true), -1);
    // Each of the three colour bytes is doubled (0x40 to 0x80, 0x20 to 0x40, 0x10 to 0x20), while
    // the alpha byte 0x80 is left alone.
    EXPECT_EQ(s->GetInteger("b", 0, true), static_cast<i32>(0x80804020u));
    // In 0x80FF0000 the full byte is the third one, so it arrives as element 2, and the alpha 0x80
    // as 128 / 255 in element 3.
    EXPECT_FLOAT_EQ(s->GetFloat("v[2]", 0.0f, true), 1.0f);
    EXPECT_NEAR(s->GetFloat("v[3]", 0.0f, true), 128.0f / 255.0f, 1e-6);
    // stylecolor writes the same white as an unsigned number, unlike colorim above, so a script
    // cannot compare the two results directly.
    EXPECT_EQ(s->GetInteger("white[0]", 0, true), 4294967295);
    EXPECT_FLOAT_EQ(s->GetFloat("reals[3]", 0.0f, true), 1.0f);
    EXPECT_EQ(s->GetInteger("out[0]", -1, true), 0) << "a colour the library lacks reads as 0";
    EXPECT_EQ(m_depthAtEnd, 0u);
    // The push of colour 99 has to stay balanced with its pop even though there is no such colour.
    // If only one of the two took effect, the depth would not return to 0.
    EXPECT_EQ(NZyrGui::GetPushDepth(), 0);
}

TEST_F(GuiNativeBodiesTest, ImagesDrawWithTheTexturesOfTheTable)
{
    // Only the address matters: it serves as the texture's id in the draw commands. Being static,
    // it can be used by the lambdas without a capture and stays valid after the textures are
    // freed.
    static int view = 0;
    SetGuiTextureClass({[]() -> std::unique_ptr<CResourceInstance> { return std::make_unique<CStandInTexture>(); },
                        [](CResourceInstance*) -> void* { return &view; }});
    // The texture is looked up by the symbol of its name. Adding 1 to that symbol gives one that
    // is not in the table, which exercises the fallback image.
    CSquirrelScript* s = RunInFrame("images", "gui.addimage(\"icon\"); local icon = general.calculatesymbol(\"icon\");"
                                              "gui.begin(\"w\"); gui.image(icon, [16.0, 16.0], [0.0, 0.0], [1.0, 1.0]);"
                                              "gui.image(icon + 1, [16.0, 16.0]); at <- []; gui.cursorpos(at);"
                                              "gui.imageonbutton(\"i\", [40.0, 30.0], -1, icon, 2, 3);"
                                              "after <- []; gui.cursorpos(after); gui.end();");
    // The textures go while the class that made them is still set; only then is the class reset.
    FreeGuiTextures();
    SetGuiTextureClass({});
    const ImGuiWindow* window = Window("w");
    ASSERT_NE(window, nullptr);
    int withView = 0;
    int withFont = 0;
    for (const ImDrawCmd& command : window->DrawList->CmdBuffer)
    {
        // Commands without elements draw nothing and are left out of the count, because a draw
        // list may hold empty ones.
        withView += command.ElemCount > 0 && command.TextureId == &view ? 1 : 0;
        withFont += command.ElemCount > 0 && command.TextureId == ImGui::GetIO().Fonts->TexID ? 1 : 0;
    }
    EXPECT_GE(withView, 1) << "the loaded texture's view";
    EXPECT_GE(withFont, 1) << "a texture not in the table draws with the font texture";
    // The icon button keeps the line: the cursor moves on by its width.
    EXPECT_FLOAT_EQ(s->GetFloat("after[0]", 0.0f, true), s->GetFloat("at[0]", -1.0f, true) + 40.0f);
    EXPECT_FLOAT_EQ(s->GetFloat("after[1]", 0.0f, true), s->GetFloat("at[1]", -1.0f, true));
}

TEST_F(GuiNativeBodiesTest, ShapesDrawAtTheLayoutOrigin)
{
    // The cursor is first moved to (30, 40), so that finding it at (0, 0) afterwards is the work
    // of the circle call and not the state it started with.
    CSquirrelScript* s = RunInFrame("circle", "gui.begin(\"w\"); gui.setcursorpos([30.0, 40.0]);"
                                              "gui.circle([0.0, 0.0], 10.0, -1, 24); at <- []; gui.cursorpos(at);"
                                              "gui.end();");
    // The layout origin is where the cursor position (0, 0) lies: the cursor is left there.
    EXPECT_FLOAT_EQ(s->GetFloat("at[0]", -1.0f, true), 0.0f);
    EXPECT_FLOAT_EQ(s->GetFloat("at[1]", -1.0f, true), 0.0f);
    // The disc's vertices surround the window's layout origin.
    const ImGuiWindow* window = Window("w");
    ASSERT_NE(window, nullptr);
    const ImVec2 origin(window->Pos.x - window->Scroll.x, window->Pos.y - window->Scroll.y);
    // The bounds start inside out, so that the first vertex sets both of them.
    ImVec2 low(1e9f, 1e9f);
    ImVec2 high(-1e9f, -1e9f);
    const ImDrawList* list = window->DrawList;
    // The circle has 24 points and is the last thing drawn in the window, so its 24 * 2 = 48
    // vertices are the tail of the list. Anything drawn after it in the script would shift this
    // range.
    for (int i = list->VtxBuffer.Size - 48; i < list->VtxBuffer.Size; ++i) // an anti-aliased fill: two per point
    {
        low = ImVec2(std::min(low.x, list->VtxBuffer[i].pos.x), std::min(low.y, list->VtxBuffer[i].pos.y));
        high = ImVec2(std::max(high.x, list->VtxBuffer[i].pos.x), std::max(high.y, list->VtxBuffer[i].pos.y));
    }
    // The disc is symmetric, so the middle of its bounds is its centre, compared with one pixel of
    // tolerance for the smoothed edge.
    EXPECT_NEAR((low.x + high.x) / 2.0f, origin.x, 1.0f);
    EXPECT_NEAR((low.y + high.y) / 2.0f, origin.y, 1.0f);

    EXPECT_EQ(VerticesAddedBy("gui.centeredsheetimage();"), 0);
    EXPECT_EQ(VerticesAddedBy("gui.centeredsheetimage(\"tex\", 0, 2, 64, 64, 0, 0, 1, 1, [10.0, 10.0]);"), 0)
        << "a sheet without columns has no cells";
    EXPECT_GT(VerticesAddedBy("gui.centeredsheetimage(\"tex\", 4, 2, 64, 64, 0, 0, 1, 1, [10.0, 10.0], 1.0, [1.0, 1.0]);"),
              0);
    EXPECT_EQ(VerticesAddedBy("gui.rectangle([0.0, 0.0], [10.0, 10.0], 0x00FFFFFF);"), 0) << "alpha 0";
    // 1500 points are given here, and the second script gives only the first 1024 of the same
    // formula. Equal vertex counts mean that the rest was dropped without spoiling the part that
    // was kept.
    const std::string points = "local p = []; for (local i = 0; i < 1500; i += 1) p.append([i * 0.5, (i % 7) * 1.0]);";
    const i64 many = VerticesAddedBy(points + "gui.polyline(p, -1, 1.0);");
    const std::string capped = "local p = []; for (local i = 0; i < 1024; i += 1) p.append([i * 0.5, (i % 7) * 1.0]);";
    EXPECT_GT(many, 0);
    EXPECT_EQ(many, VerticesAddedBy(capped + "gui.polyline(p, -1, 1.0);")) << "point lists stop at 1024";
}

// Script text that builds a draw sequence of entries: image symbol (-1 none) and text colour (0 no text) each.
std::string DrawSequence(const std::string& entries, const std::string& texts, int count)
{
    // The order and widths of these writes are the entry's binary layout, which draw_seq_cache has
    // to read back field by field. With 'l' writing 8 bytes, the image comes first, the text
    // colour sits at byte 80 and a whole entry takes 96 bytes. The count is passed separately from
    // the entries, so that a test can claim more than the blob holds. The rectangle taken after
    // the call is that of the last item drawn.
    return "function entry(b, image, colour) {"
           "  b.writen(image, 'l'); foreach (v in [1, 1, 8, 8, 0, 0, 1, 1]) b.writen(v, 'i');"
           "  foreach (v in [0.0, 0.0, 1.0, 1.0, 1.0]) b.writen(v, 'f'); b.writen(-1, 'i'); b.writen(-1, 'l');"
           "  b.writen(0.0, 'f'); b.writen(0.0, 'f'); b.writen(colour, 'i'); b.writen(0, 'i');"
           "  b.writen(0.0, 'f'); b.writen(0.0, 'f'); }"
           "seq <- {r_count = " +
           std::to_string(count) + ", r_ = blob(0), s_ = blob(0)};" + entries + texts +
           "gui.begin(\"w\"); gui.draw_seq_cache(seq); last <- []; gui.itemrectsize(last);"
           "wide <- []; gui.calctextsize(wide, \"WWWWWW\"); gui.end();";
}

// Texts lie one after another in their own blob, each closed by a NUL, and an entry takes the next
// one only if it has a text colour. Here entries two and four do, so they take "A" and "WWWWWW".
// If entry one or three used up a text, the last item would not be as wide as "WWWWWW".
TEST_F(GuiNativeBodiesTest, DrawSequencesTakeTheirTextsInEntryOrder)
{
    const std::string entries = "entry(seq.r_, -1, 0); entry(seq.r_, -1, -1); entry(seq.r_, -1, 0);"
                                "entry(seq.r_, -1, -1);";
    const std::string texts = "foreach (c in \"A\") seq.s_.writen(c, 'c'); seq.s_.writen(0, 'c');"
                              "foreach (c in \"WWWWWW\") seq.s_.writen(c, 'c'); seq.s_.writen(0, 'c');";
    CSquirrelScript* s = RunInFrame("seq", DrawSequence(entries, texts, 4).c_str());
    EXPECT_EQ(s->GetState(), CSquirrelScript::kStateFinished);
    EXPECT_GT(s->GetFloat("wide[0]", 0.0f, true), 0.0f);
    EXPECT_FLOAT_EQ(s->GetFloat("last[0]", 0.0f, true), s->GetFloat("wide[0]", -1.0f, true))
        << "the fourth entry draws the second text";

    // More entries claimed than the blob holds, and a last text without its NUL: two entries, one text drawn.
    const std::string cut = "foreach (c in \"A\") seq.s_.writen(c, 'c'); seq.s_.writen(0, 'c');"
                            "foreach (c in \"WWWWWW\") seq.s_.writen(c, 'c');";
    // 1000 entries are claimed but only two are there, so reading has to stop at the end of the
    // blob. The second entry's text lacks its NUL and is not drawn, which leaves the last item
    // narrower than "WWWWWW".
    CSquirrelScript* t =
        RunInFrame("seq2", DrawSequence("entry(seq.r_, -1, -1); entry(seq.r_, 12345, -1);", cut, 1000).c_str());
    EXPECT_EQ(t->GetState(), CSquirrelScript::kStateFinished);
    EXPECT_LT(t->GetFloat("last[0]", 0.0f, true), t->GetFloat("wide[0]", 0.0f, true));
    // Without entries nothing is drawn; a member that is not a blob is reported.
    EXPECT_EQ(VerticesAddedBy("gui.draw_seq_cache({r_count = 2, r_ = \"text\"}); gui.draw_seq_cache(5);"), 0);
    // The errors may hold other reports as well, so the list is searched for the one that names
    // the member r_.
    bool reported = false;
    for (const std::string& error : DataErrors())
        reported = reported || error.find("failed to get blob $1|r_") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(GuiNativeBodiesTest, ALayoutRectangleOpensARegionWindowItsEndCloses)
{
    CJson layout;
    // The nested keys become the path "hud|score" that BeginUiRect is given below.
    const char* text = R"({"hud": {"score": {"location": [1, 0], "padding": [50, 20], "originloc": [0.5, 0.5]}}})";
    ASSERT_EQ(layout.ParseText(text, std::strlen(text)), kOk);
    ASSERT_EQ(layout.BuildCache(), kOk);
    NZyrGui::BeginFrame();
    ASSERT_TRUE(NZyrGui::Begin("hud", nullptr, 0));
    // Taken inside the "hud" window, so that only the scopes opened by the rectangle itself are
    // compared.
    const u64 depth = NZyrGui::GetScopeDepth();
    const NZyrGui::SVec2 origin = BeginUiRect(layout, "hud|score");
    EXPECT_GT(NZyrGui::GetScopeDepth(), depth);
    // Has to come before End: the rectangle's scopes lie within the "hud" window and must be
    // closed while it is still the current one.
    EndUiRect();
    EXPECT_EQ(NZyrGui::GetScopeDepth(), depth);
    NZyrGui::End();
    NZyrGui::EndFrame();
    EXPECT_FLOAT_EQ(origin.x, 50.0f);
    EXPECT_FLOAT_EQ(origin.y, 20.0f);
    EXPECT_EQ(NZyrGui::GetForceVisibleDepth(), 0);
}

// Vertex counts are taken between the calls, so each difference belongs to one kind of drawing.
// Both calls on the empty sheet come first and share one check.
TEST_F(GuiNativeBodiesTest, SheetsDrawTurnedAndSweptCellsOnlyWhenTheyHaveCells)
{
    const SUiSheet sheet{CSymbol64(9), 4.0f, 2.0f, 64.0f, 64.0f};
    // A count of 0 in one direction is enough to leave the sheet without cells, even though the
    // other is 4.
    const SUiSheet empty{CSymbol64(9), 4.0f, 0.0f, 64.0f, 64.0f};
    const i32 cell[2] = {1, 1};
    const i32 span[2] = {1, 1};
    NZyrGui::BeginFrame();
    ASSERT_TRUE(NZyrGui::Begin("w", nullptr, 0));
    const ImDrawList* list = ImGui::GetWindowDrawList();
    const int start = list->VtxBuffer.Size;
    empty.DrawRotated(cell, span, {50.0f, 50.0f}, 0.5f, 1.0f, {}, {-1.0f, -1.0f}, {}, 0xFFFFFFFFu, 0);
    empty.DrawArc(cell, span, {50.0f, 50.0f}, 0.0f, 3.0f, 0.0f, 1.0f, {}, {-1.0f, -1.0f}, {}, 0xFFFFFFFFu, 0);
    const int afterEmpty = list->VtxBuffer.Size;
    sheet.DrawRotated(cell, span, {50.0f, 50.0f}, 0.5f, 1.0f, {}, {-1.0f, -1.0f}, {}, 0xFFFFFFFFu, 0);
    const int afterRotated = list->VtxBuffer.Size;
    sheet.DrawArc(cell, span, {50.0f, 50.0f}, 0.0f, 3.0f, 0.0f, 1.0f, {}, {-1.0f, -1.0f}, {}, 0xFFFFFFFFu, 0);
    const int afterArc = list->VtxBuffer.Size;
    NZyrGui::End();
    NZyrGui::EndFrame();
    EXPECT_EQ(afterEmpty, start);
    EXPECT_GT(afterRotated, afterEmpty);
    EXPECT_GT(afterArc, afterRotated);
}

// The width of the vertices from first on and the alpha of the last one.
struct SQuadDrawn
{
    f32 width = 0.0f;
    u32 alpha = 0;
};
// Measures only what was added since first, so the caller notes the list's size before each draw.
// If nothing was added, the width comes out as -2e9 and the alpha as 0, which fits none of the
// expected results.
SQuadDrawn Drawn(const ImDrawList* list, int first)
{
    f32 low = 1e9f;
    f32 high = -1e9f;
    for (int i = first; i < list->VtxBuffer.Size; ++i)
    {
        low = std::min(low, list->VtxBuffer[i].pos.x);
        high = std::max(high, list->VtxBuffer[i].pos.x);
    }
    // The alpha is the highest byte of the packed vertex colour.
    return {high - low, list->VtxBuffer.Size > first ? list->VtxBuffer.back().col >> 24 : 0u};
}

// The cells are 64 wide. DrawCell with a span of two gives 2 * 64 = 128, and DrawScaled doubles
// that to 256. DrawSimple takes no span and draws one cell of 64, and DrawSingleScaled draws one
// cell at three times the size, 192.
TEST_F(GuiNativeBodiesTest, SheetDrawerVariantsFixTheirSpanAlphaAndScale)
{
    const SUiSheet sheet{CSymbol64(9), 4.0f, 2.0f, 64.0f, 32.0f};
    const i32 cell[2] = {1, 0};
    const i32 two[2] = {2, 1};
    const f32 noCrop[4] = {};
    NZyrGui::BeginFrame();
    ASSERT_TRUE(NZyrGui::Begin("w", nullptr, 0));
    const ImDrawList* list = ImGui::GetWindowDrawList();
    SQuadDrawn drawn[4];
    int first = list->VtxBuffer.Size;
    sheet.DrawCell(cell, two, {100.0f, 100.0f}, {}, {-1.0f, -1.0f}, {}, 0xFFFFFFFFu, 0, noCrop);
    drawn[0] = Drawn(list, first);
    first = list->VtxBuffer.Size;
    sheet.DrawScaled(cell, two, {100.0f, 100.0f}, 0.5f, 2.0f, {}, {-1.0f, -1.0f}, {}, 0xFFFFFFFFu, 0, noCrop);
    drawn[1] = Drawn(list, first);
    first = list->VtxBuffer.Size;
    sheet.DrawSimple(cell, {100.0f, 100.0f}, {}, {-1.0f, -1.0f}, {}, 0xFFFFFFFFu, 0, noCrop);
    drawn[2] = Drawn(list, first);
    first = list->VtxBuffer.Size;
    sheet.DrawSingleScaled(cell, {100.0f, 100.0f}, 1.0f, 3.0f, {}, {-1.0f, -1.0f}, {}, 0xFFFFFFFFu, 0, noCrop);
    drawn[3] = Drawn(list, first);
    NZyrGui::End();
    NZyrGui::EndFrame();
    EXPECT_FLOAT_EQ(drawn[0].width, 128.0f);
    EXPECT_EQ(drawn[0].alpha, 255u);
    EXPECT_FLOAT_EQ(drawn[1].width, 256.0f);
    // 255 * 0.5 is 127.5, cut to 127. The native multiplyalpha rounds the same product up to 128,
    // so the two must not be swapped for each other.
    EXPECT_EQ(drawn[1].alpha, 127u) << "the alpha byte times 0.5, truncated";
    EXPECT_FLOAT_EQ(drawn[2].width, 64.0f);
    EXPECT_FLOAT_EQ(drawn[3].width, 192.0f);
}

// A stand-in front end: its presence makes the pad natives use the input index they are given.
class CPresentFrontEnd : public CQorFrontEndLink
{
public:
    void Process(f32) override {}
    void FrameSync() override {}
    void DrawOverlay() override {}
    void RemoveListenersOf(void*) override {}
    bool IsClientRunning() override { return false; }
    i64 GetRoundTimeMilliseconds() override { return -1; }
    void RecordFrameStats(const SQorFrameStatsSample&) override {}
    void Destroy() override {}
};

class GuiPadNativesTest : public GuiNativeBodiesTest
{
protected:
    // Gives slots 0 and 3 a pad each. Actions 0 to 7 sit on the controls of the same number; 12 to
    // 15 share controls 4 to 7, and 20 shares control 2, so one control can feed two actions at
    // once.
    void SetUp() override
    {
        GuiNativeBodiesTest::SetUp();
        for (u32 slot : {0u, 3u})
        {
            CInputActionMap* map = NZyrGui::GetInputActionMap(slot);
            const u64 device = map->AddDevice(&m_pads[slot == 0 ? 0 : 1], true);
            for (u32 action = 0; action < 8; ++action)
                map->Bind(CSymbol64(action), static_cast<i32>(action), device);
            map->Bind(CSymbol64(12), 4, device);
            map->Bind(CSymbol64(13), 5, device);
            map->Bind(CSymbol64(14), 6, device);
            map->Bind(CSymbol64(15), 7, device);
            map->Bind(CSymbol64(20), 2, device);
        }
    }
    // Sets pad 0's controls, one per action 0-7.
    void Press(std::initializer_list<std::pair<int, f32>> values)
    {
        // Controls that are not listed are released, so Press({}) lets go of everything on pad 0.
        // Pad 1 is not touched.
        for (f32& v : m_pads[0].values)
            v = 0.0f;
        for (const auto& [control, value] : values)
            m_pads[0].values[control] = value;
    }
    CFixedValueDevice m_pads[2];
};

TEST_F(GuiPadNativesTest, ConfirmIgnoresAltAndTheKeyboardCaptureStopsPresses)
{
    // Control 0 is confirm and control 1 is back. Alt takes away only the confirm, so the mask
    // keeps just bit 1, which is the value 2.
    Press({{0, 1.0f}, {1, 1.0f}});
    PressKey(NZyrGui::kKeyLeftAlt);
    CSquirrelScript* alt = RunInFrame("alt", "ok <- gui.input_ok(); cancel <- gui.input_cancel(); mask <- gui.input_mask();");
    EXPECT_FALSE(alt->GetBool("ok", true, true));
    EXPECT_TRUE(alt->GetBool("cancel", false, true));
    EXPECT_EQ(alt->GetInteger("mask", 0, true), 2) << "confirm with Alt is no confirm";

    Press({});
    u64 none[3] = {};
    // Lets go of the Alt key. The empty frame after it lets the maps see the controls released, so
    // that the next Press counts as a new one.
    NZyrGui::SetKeyBlock(none);
    (void)RunInFrame("release", "");
    Press({{0, 1.0f}, {4, 0.5f}, {3, 1.0f}});
    NZyrGui::BeginFrame();
    // Set after BeginFrame, because Dear ImGui works this flag out anew at the start of a frame.
    // That is why the frame is opened by hand here instead of through RunInFrame.
    ImGui::GetIO().WantCaptureKeyboard = true;
    CSquirrelScript* captured = RunText("captured", "ok <- gui.input_ok(); start <- gui.input_start(); "
                                                    "left <- gui.input_menu_navigate_left(); analog <- gui.leftanalog();"
                                                    "navigate <- gui.input_navigate();");
    NZyrGui::EndFrame();
    EXPECT_FALSE(captured->GetBool("ok", true, true));
    EXPECT_FALSE(captured->GetBool("start", true, true));
    EXPECT_FALSE(captured->GetBool("left", true, true));
    EXPECT_FLOAT_EQ(captured->GetFloat("analog", 0.0f, true), 0.5f) << "analog amounts ignore the capture";
    EXPECT_EQ(captured->GetInteger("navigate", -1, true), 0);
}

TEST_F(GuiPadNativesTest, HeldNeedsTheVirtualCursorAndAnalogsComeInTheirOrder)
{
    // Each analog control has a value of its own, so a swapped pair would show in the results.
    Press({{0, 1.0f}, {2, 7.0f}, {4, 0.1f}, {5, 0.2f}, {6, 0.3f}, {7, 0.4f}});
    NZyrGui::SetCursorEnabled(true);
    // Confirm stays down over ten frames before the check, so a false result cannot come from a
    // hold that has only just begun.
    for (int frame = 0; frame < 10; ++frame)
        (void)RunInFrame(("hold" + std::to_string(frame)).c_str(), "");
    CSquirrelScript* s = RunInFrame("held", "held <- gui.input_ok_held(); r <- []; gui.r_analog(r);"
                                            "t <- gui.lefttrigger(); demon <- gui.demonenabled();");
    EXPECT_FALSE(s->GetBool("demon", true, true));
    EXPECT_FALSE(s->GetBool("held", true, true)) << "the mouse drives the GUI";
    // Second left, up, right, down: actions 12, 14, 13, 15 on controls 4, 6, 5, 7.
    EXPECT_FLOAT_EQ(s->GetFloat("r[0]", 0.0f, true), 0.1f);
    EXPECT_FLOAT_EQ(s->GetFloat("r[1]", 0.0f, true), 0.3f);
    EXPECT_FLOAT_EQ(s->GetFloat("r[2]", 0.0f, true), 0.2f);
    EXPECT_FLOAT_EQ(s->GetFloat("r[3]", 0.0f, true), 0.4f);
    // Control 2 is set to 7.0, far beyond the range, and is limited to 1.0.
    EXPECT_FLOAT_EQ(s->GetFloat("t", 0.0f, true), 1.0f) << "triggers stay within [0, 1]";
}

TEST_F(GuiPadNativesTest, NavigateHandsTheGuiToTheVirtualCursor)
{
    // A hidden GUI with the cursor switched on: the mouse is in use until the hand-over switches it off.
    NZyrGui::HideGui();
    NZyrGui::SetCursorEnabled(true);
    // The hand-over expected from input_navigate below takes place with this switched on.
    NZyrGui::SetAutoDemonEnabled(true);
    (void)RunInFrame("idle", "");
    Press({{1, 1.0f}});
    CSquirrelScript* s = RunInFrame("navigate", "word <- gui.input_navigate(); demon <- gui.demonenabled();"
                                                "again <- gui.input_navigate();");
    // The back press is bit 1. The hand-over adds bit 31, and the 32-bit word 0x80000002 is then
    // widened with its sign, which fills the upper half with ones. A script that masks the word
    // has to allow for that.
    EXPECT_EQ(s->GetInteger("word", 0, true), static_cast<i64>(0xFFFFFFFF80000002ull));
    EXPECT_TRUE(s->GetBool("demon", false, true));
    // The first call changes the state at once, so a second call in the same frame already returns
    // the press without the mark.
    EXPECT_EQ(s->GetInteger("again", 0, true), 2) << "already handed over: the plain word";
    NZyrGui::ShowGui();
}

TEST_F(GuiPadNativesTest, WithAFrontEndTheIndexChoosesTheMap)
{
    // Set directly, since Press reaches only pad 0. Slot 0, the active one, stays without a press,
    // so a true result can come only from slot 3.
    m_pads[1].values[0] = 1.0f;
    CPresentFrontEnd frontEnd;
    CQorvale::GetLinks().frontEnd = &frontEnd;
    CSquirrelScript* s = RunInFrame("users", "three <- gui.input_ok(3); active <- gui.input_ok(); wrong <- gui.input_ok(3.0);");
    // The link is a plain pointer to a local object, so it has to be cleared before this function
    // returns. It also sets up the second half of the test, which runs without a front end.
    CQorvale::GetLinks().frontEnd = nullptr;
    EXPECT_TRUE(s->GetBool("three", false, true));
    EXPECT_FALSE(s->GetBool("active", true, true));
    EXPECT_FALSE(s->GetBool("wrong", true, true)) << "a real is no index: the active map";
    CSquirrelScript* without = RunInFrame("nouser", "three <- gui.input_ok(3);");
    EXPECT_FALSE(without->GetBool("three", true, true)) << "without a front end the active map";
}

// A front end whose local user has a state and flag word of the test's choice.
class CPadLocalUser final : public CQorFrontEndLink, public CQorLocalUserLink
{
public:
    void Process(f32) override {}
    void FrameSync() override {}
    void DrawOverlay() override {}
    void RemoveListenersOf(void*) override {}
    bool IsClientRunning() override { return false; }
    i64 GetRoundTimeMilliseconds() override { return -1; }
    void RecordFrameStats(const SQorFrameStatsSample&) override {}
    void Destroy() override {}
    // The object is its own local user, so the natives that ask the link for the user read the
    // state and flags kept below.
    CQorLocalUserLink* GetLocalUser() override { return this; }

    i32 GetState() override { return state; }
    u32 GetOfflineReason() override { return 0; }
    bool IsSpawnedOffline() override { return false; }
    u64 CountSignedIn() override { return 1; }
    bool GetActiveUser(u32*, const char**) override { return false; }
    CJson& GetOfflineMatchSettings() override { return settings; }
    void StartOfflineMatch() override {}
    const CJson* FindReadOnlyProfile(i64) override { return nullptr; }
    u32 GetFlags() override { return flags; }

    // The test changes these between frames, and the next native call sees the new values through
    // GetState and GetFlags.
    i32 state = 0;
    u32 flags = 0;
    // Kept as a member because GetOfflineMatchSettings returns a reference, which needs an object
    // that lives on.
    CJson settings;
};

// Each case presses one control on one pad and checks two things: whether the native reports the
// press, and which input is active afterwards. The second matters because an accepted press from
// another controller may hand the menus to it.
TEST_F(GuiPadNativesTest, StartAndBackPressesComeFromTheMapsTheUserTakesPressesFrom)
{
    CPadLocalUser user;
    CQorvale::GetLinks().frontEnd = &user;
    struct SCase
    {
        const char* native;
        u32 pad;     // 0: the map of slot 0 (the active input), 1: the map of slot 3
        u32 control; // 0 start/confirm, 1 back
        i32 state;
        u32 flags;
        bool pressed;
        // The expected active input index afterwards: 3 if the pad in slot 3 has taken over, 0 if
        // nothing changed.
        u64 activeAfter;
    };
    const u32 any = kQorUserFlagAnyController;
    const SCase cases[] = {
        {"press_start", 0, 0, 0, 0, true, 0},
        {"press_start", 1, 0, 0, 0, false, 0},       // another controller counts only with the flag
        {"press_start", 1, 0, 0, any, true, 3},      // and then becomes the active input
        {"press_start", 0, 1, 0, any, false, 0},     // a back press is no start
        {"press_back", 0, 1, 0, 0, true, 0},
        {"press_back", 1, 1, 0, any, false, 0},      // below the error screens only the active input
        {"press_back", 1, 1, 1000, any, true, 3},    // an error screen takes any controller
        {"press_back", 1, 1, 2000, any, true, 0},    // without handing it the menus
        {"press_back", 1, 1, 1000, 0, false, 0},
    };
    int run = 0;
    for (const SCase& c : cases)
    {
        // An earlier case may have left 3 as the active input, so each one starts again from slot
        // 0.
        NZyrGui::SetActiveInputIndex(0);
        user.state = c.state;
        user.flags = c.flags;
        // Both pads are released for a whole frame, so that the control set next counts as a fresh
        // press and not as one still held from the case before.
        for (CFixedValueDevice& pad : m_pads)
            for (f32& v : pad.values)
                v = 0.0f;
        (void)RunInFrame(("release" + std::to_string(run)).c_str(), "");
        m_pads[c.pad].values[c.control] = 1.0f;
        const std::string text = std::string("r <- general.") + c.native + "();";
        // The number is raised here, after the release frame has used it, so both scripts of a
        // case carry the same one.
        CSquirrelScript* s = RunInFrame(("press" + std::to_string(run++)).c_str(), text.c_str());
        EXPECT_EQ(s->GetBool("r", !c.pressed, true), c.pressed) << c.native << " pad " << c.pad << " state " << c.state;
        EXPECT_EQ(NZyrGui::GetActiveInputIndex(), c.activeAfter) << c.native << " pad " << c.pad << " state " << c.state;
    }

    // Alt with the confirm key is no start; the back press does not mind it.
    Press({});
    (void)RunInFrame("release_alt", "");
    Press({{0, 1.0f}, {1, 1.0f}});
    PressKey(NZyrGui::kKeyLeftAlt);
    CSquirrelScript* alt = RunInFrame("alt", "start <- general.press_start(); back <- general.press_back();");
    EXPECT_FALSE(alt->GetBool("start", true, true));
    EXPECT_TRUE(alt->GetBool("back", false, true));
    // The Alt key, the link to the local user object and the active input would otherwise reach
    // into later tests; the link would also point to an object that is gone.
    u64 none[3] = {};
    NZyrGui::SetKeyBlock(none);
    CQorvale::GetLinks().frontEnd = nullptr;
    NZyrGui::SetActiveInputIndex(0);
}

// Global because the observer is a plain function pointer and has no way to be handed an object of
// the test.
struct SMismatchLog
{
    int calls = 0;
    std::string source;
    std::string function;
    i64 line = 0;
} g_mismatches;

void RecordMismatch(const char* source, i64 line, const char* function)
{
    ++g_mismatches.calls;
    // Copied into strings, so the log does not depend on how long the observer's arguments stay
    // valid.
    g_mismatches.source = source;
    g_mismatches.function = function;
    g_mismatches.line = line;
}

TEST_F(GuiNativeBodiesTest, AScopeMismatchReachesTheHookOncePerRunOfBadFrames)
{
    // The log outlives a test, so it is emptied before the observer is set.
    g_mismatches = SMismatchLog();
    SetScopeMismatchObserver(&RecordMismatch);
    const char* bad = "function draw() {\n"
                      "  gui.begin(\"w\");\n"
                      "  gui.pushstylevar(1, [2.0, 2.0]);\n"
                      "  gui.popfont();\n"
                      "  gui.popstylevar();\n"
                      "  gui.end();\n"
                      "}\n"
                      "draw();\n";
    // Opens and closes its scopes in matching order. One such frame ends the run of bad ones and
    // lets the next mismatch be reported again.
    const char* clean = "gui.begin(\"w\"); gui.pushid(\"x\"); gui.popid(); gui.end();";
    (void)RunInFrame("bad1", bad);
    EXPECT_EQ(g_mismatches.calls, 1);
    EXPECT_EQ(g_mismatches.line, 3);
    EXPECT_EQ(g_mismatches.function, "draw");
    EXPECT_EQ(g_mismatches.source, "bad1") << "the script's source name";
    (void)RunInFrame("bad2", bad);
    (void)RunInFrame("bad3", bad);
    EXPECT_EQ(g_mismatches.calls, 1) << "repeated every frame: reported once";
    (void)RunInFrame("clean", clean);
    (void)RunInFrame("bad4", bad);
    EXPECT_EQ(g_mismatches.calls, 2) << "after a clean frame";
    EXPECT_EQ(g_mismatches.source, "bad4");
    // Without this the hook would go on writing to the log during other tests.
    SetScopeMismatchObserver(nullptr);
}
} // namespace
} // namespace NZyrEngine
