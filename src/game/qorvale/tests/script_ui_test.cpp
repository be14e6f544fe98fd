/*
 * Checks the native side of the UI scripts: text and colour lookup, screen switching, notification
 * queues and the fader. Each test first loads small script texts that declare the tables, classes
 * and variables the native functions work on, then calls those functions and inspects the script's
 * state by path. A call's return value and its effect are checked separately, because a function
 * can return the script it found and still refuse to change it. Several checks depend on the state
 * left by the calls before them.
 */
#include "game/qorvale/script_ui.h"
#include "game/qorvale/tests/script_ui_test_support.h"

#include <string>

namespace NZyrEngine
{
namespace
{
// Keys are the numeric ids. The three text entries cover a plain string, a value of the wrong type
// and an array of lines.
constexpr const char* kTextData = R"(
game_text <- { [1] = "Play", [2] = 42, [3] = ["first", "second"] };
game_color <- { [1] = 0xFF00FF00 };
)";

// The central class builds its arrays in the constructor because Squirrel shares an array given as
// a member's default among all instances. The queues are deliberately few: a viewport number
// without a queue of its own shows where such entries go.
constexpr const char* kNotificator = R"(
class notification { line1 = null; line2 = null; id = null; duration = 0.0; backcol = 0; }
class central_notification { message = null; bold = null; color = null; timeleft = 0.0; scalefx = false;
    constructor() { message = ["", "", ""]; bold = [false, false, false]; color = [0, 0, 0]; } }
class special_notification { message = ""; color = 0; timeleft = 0.0; scalefx = false; rotfx = false; }
q_viewp0 <- []; q_global <- []; c_viewp0 <- []; c_viewp2 <- []; lt_viewp0 <- []; s_viewp0 <- [];
)";

constexpr const char* kFader = R"(
phases <- { ready = 1, wait = 2, fadein = 3, fadeout = 4 };
status <- 2; fadeins <- 0.5; fadeouts <- 1.0; viewportmask <- 0; donotwait <- false; longfadein <- false;
fade <- 0.0;
)";

TEST_F(ScriptUiTest, TextsAndColoursComeFromTextData)
{
    // Before the table is loaded the text is a different marker from the one for a missing entry,
    // while the colour falls back to opaque white in both cases.
    EXPECT_STREQ(GetGameText(1), "<$ERROR>");
    EXPECT_EQ(GetGameColor(1), 0xFFFFFFFFu);
    Load("text_data", kTextData);
    EXPECT_STREQ(GetGameText(1), "Play");
    EXPECT_STREQ(GetGameText(2), "<$NOT FOUND>"); // an integer entry
    EXPECT_STREQ(GetGameText(9), "<$NOT FOUND>");
    EXPECT_STREQ(GetGameTextLine(3, 1), "second");
    EXPECT_STREQ(GetGameTextLine(3, 2), "<$NOT FOUND>");
    EXPECT_EQ(GetGameColor(1), 0xFF00FF00u);
    EXPECT_EQ(GetGameColor(2), 0xFFFFFFFFu);
}

TEST_F(ScriptUiTest, ScreenSwitchHonoursTheLock)
{
    CSquirrelScript* master = Load("ui_master", "active <- \"title\"; locked <- true; transition <- true;");
    CSquirrelScript* lobby = Load("lobby", "");
    // The screen is found and returned although the lock keeps the active name at "title"; the
    // return value alone does not tell whether the switch took place.
    EXPECT_EQ(ActivateUiScreen("lobby", true, false, true), lobby);
    EXPECT_STREQ(master->GetString("active", "", false), "title");
    // Only the third argument differs from the call above, and it overrides the lock.
    EXPECT_EQ(ActivateUiScreen("lobby", true, true, true), lobby);
    EXPECT_STREQ(master->GetString("active", "", false), "lobby");
    // Without graphics only a forced switch changes the screen; an unknown screen is switched to but not found.
    EXPECT_EQ(ActivateUiScreen("options", true, false, false), nullptr);
    EXPECT_STREQ(master->GetString("active", "", false), "lobby");
    EXPECT_EQ(ActivateUiScreen("options", false, false, true), nullptr);
    EXPECT_STREQ(master->GetString("active", "", false), "lobby");
    EXPECT_TRUE(IsUiTransitioning());
}

TEST_F(ScriptUiTest, NotificationsGoToTheirViewportQueues)
{
    EXPECT_EQ(QueueUiNotification("a", "b", nullptr, 0, 0, 0.0f), nullptr); // no notificator
    CSquirrelScript* script = Load("ui_notificator", kNotificator);
    EXPECT_EQ(QueueUiNotification("", nullptr, "x", 0, 0, 1.0f), nullptr);
    // There is no queue for viewport 4, so the entry goes to q_global.
    EXPECT_EQ(QueueUiNotification("Goal", nullptr, "id7", 4, 0x112233, 2.5f), script);
    EXPECT_EQ(QueueUiNotification("Again", "two", nullptr, 4, 5, 0.0f), script);
    ASSERT_EQ(script->GetSize("q_global"), 2u);
    EXPECT_STREQ(script->GetString("q_global[0]|line1", "", false), "Goal");
    EXPECT_STREQ(script->GetString("q_global[0]|id", "", false), "id7");
    EXPECT_FLOAT_EQ(script->GetFloat("q_global[0]|duration", 0.0f, false), 2.5f);
    EXPECT_EQ(script->GetInteger("q_global[1]|backcol", 0, false), 5);
    // A null id leaves the member as the class declares it, null, and a null value has type none.
    EXPECT_EQ(script->GetType("q_global[1]|id"), CSquirrelScript::kTypeNone);

    SUiNotificationLine lines[3] = {{"", 0, 0}, {"Round two", 1, 0xFF0000FF}, {"", 0, 0}};
    EXPECT_EQ(ShowCentralNotification(&lines[0], nullptr, &lines[2], 7, 3.0f, true), nullptr); // all empty
    // Viewport 7 has no central queue and falls back to viewport 0. One line with text is enough,
    // and it keeps its slot: the text lands in message[1], not in message[0].
    EXPECT_EQ(ShowCentralNotification(&lines[0], &lines[1], &lines[2], 7, 3.0f, true), script);
    ASSERT_EQ(script->GetSize("c_viewp0"), 1u);
    EXPECT_STREQ(script->GetString("c_viewp0[0]|message[1]", "", false), "Round two");
    EXPECT_STREQ(script->GetString("c_viewp0[0]|message[0]", "?", false), "");
    EXPECT_TRUE(script->GetBool("c_viewp0[0]|bold[1]", false, false));
    // The value stays the positive 4278190335; a colour passed through a signed 32-bit integer
    // would come back negative.
    EXPECT_EQ(script->GetInteger("c_viewp0[0]|color[1]", 0, false), 0xFF0000FF);
    EXPECT_TRUE(script->GetBool("c_viewp0[0]|scalefx", false, false));
    // Viewport 2 does have a central queue, so the entry is not sent to viewport 0.
    EXPECT_EQ(ShowCentralNotification(&lines[1], nullptr, nullptr, 2, 0.0f, false), script);
    EXPECT_EQ(script->GetSize("c_viewp2"), 1u);
    EXPECT_EQ(QueueLowerNotification(&lines[1], nullptr, nullptr, 9, 1.0f), script);
    // This call takes no scale flag; the fallback true proves that the entry holds false.
    EXPECT_FALSE(script->GetBool("lt_viewp0[0]|scalefx", true, false));

    EXPECT_EQ(ShowSpecialNotification("", nullptr, 0, 1.0f, true, true), nullptr);
    const i64 colour = 77;
    // Viewport 5 falls back to viewport 0 as well. Of the two flags at the end the second one sets
    // rotfx.
    EXPECT_EQ(ShowSpecialNotification("Overtime", &colour, 5, 0.0f, false, true), script);
    EXPECT_STREQ(script->GetString("s_viewp0[0]|message", "", false), "Overtime");
    EXPECT_EQ(script->GetInteger("s_viewp0[0]|color", 0, false), 77);
    EXPECT_TRUE(script->GetBool("s_viewp0[0]|rotfx", false, false));
}

TEST_F(ScriptUiTest, FaderRefusesFadesLongerThanItsOwn)
{
    EXPECT_FALSE(UiFaderIsWaiting());
    CSquirrelScript* fader = Load("ui_fader", kFader);
    EXPECT_TRUE(UiFaderIsWaiting());
    // A fade of 2.0 is longer than fadeouts, so it is refused: the script is still returned, but
    // status and mask keep their values.
    EXPECT_EQ(UiFaderFadeOut(2.0f, true, 3), fader);
    EXPECT_EQ(fader->GetInteger("status", 0, false), 2);
    EXPECT_EQ(fader->GetInteger("viewportmask", -1, false), 0);
    // The limit is inclusive: 1.0 equals fadeouts and starts the fade, storing the mask and the
    // donotwait flag too.
    UiFaderFadeOut(1.0f, true, 3);
    EXPECT_TRUE(UiFaderIsFadingOut());
    EXPECT_EQ(fader->GetInteger("viewportmask", -1, false), 3);
    EXPECT_TRUE(fader->GetBool("donotwait", false, false));
    // 0.5 equals fadeins and is accepted, even while the fade out is still the current phase. The
    // flag longfadein is set along with status 3.
    UiFaderLongFadeIn(0.5f, false, 1);
    EXPECT_EQ(fader->GetInteger("status", 0, false), 3);
    EXPECT_TRUE(fader->GetBool("longfadein", false, false));
    // The fade level is capped, so 1.5 is stored as 1.0. This call has no mask argument, and the
    // mask 1 of the fade in remains.
    UiFaderSetReady(1.5f);
    EXPECT_EQ(fader->GetInteger("status", 0, false), 1);
    EXPECT_FLOAT_EQ(fader->GetFloat("fade", 0.0f, false), 1.0f);
    EXPECT_EQ(fader->GetInteger("viewportmask", -1, false), 1);
}
} // namespace
} // namespace NZyrEngine
