/*
 * Checks how scripts read and change the player's key bindings, which live in a JSON database
 * reached through the game state's usercontrols pointer. The fixture parses a small set of
 * controls, builds its lookup cache and puts it in place of the real one. A test then loads a
 * script that calls general.getbindings or general.setbindings, and looks at the script's table or
 * at the stored arrays. Because the pointer is shared state, it is put back when the test ends.
 */
#include "game/qorvale/game_state.h"
#include "game/qorvale/script_bindings.h"
#include "game/qorvale/script_natives.h"
#include "game/qorvale/tests/script_ui_test_support.h"
#include "json/json.h"

#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// Fire is bound twice on the keyboard, with jump between the two, and once on the mouse. Removing
// it therefore leaves gaps that are not next to each other.
constexpr const char* kControls = R"({"input": {
  "client": {
    "keyboard": [["fire", "K_SPACE"], ["jump", "K_J"], ["fire", "K_F"], ["crouch", "K_C"]],
    "mouse": [["fire", "M_LEFT"], ["zoom", "M_RIGHT"]]
  },
  "menu": {"keyboard": [["accept", "K_ENTER"], ["back", "K_ESC"]], "mouse": [["accept", "M_LEFT"]]}
}})";

class BindingsTest : public ScriptUiTest
{
protected:
    void SetUp() override
    {
        ScriptUiTest::SetUp();
        // The natives must be registered before a test loads its script, because the script calls
        // them while it is being loaded.
        RegisterGeneralNatives(m_host);
        ASSERT_EQ(static_cast<int>(m_controls.ParseText(kControls, std::strlen(kControls))), 0);
        ASSERT_EQ(static_cast<int>(m_controls.BuildCache()), 0);
        m_saved = GetQorGameState().usercontrols;
        GetQorGameState().usercontrols = &m_controls;
    }
    void TearDown() override
    {
        // The old pointer goes back first: m_controls dies with the fixture, and the game state
        // must not keep pointing at it.
        GetQorGameState().usercontrols = m_saved;
        m_controls.DropCache();
        ScriptUiTest::TearDown();
    }
    // The fallback text tells a missing entry from one that holds an empty string.
    std::string Stored(const char* path) { return m_controls.GetString(path, "<none>"); }

    CJson m_controls;
    CJson* m_saved = nullptr;
};

TEST_F(BindingsTest, GetBindingsPrefersTheKeyboardAndClearsUnboundEntries)
{
    // The rows start with "x" in both places to be filled, so an entry the native left untouched
    // would show. Dance is bound nowhere and must come back as two empty strings, which the "?"
    // fallback tells from missing ones.
    CSquirrelScript* script = Load("controls", R"(
t <- {map = [["fire", 0, "x", "x"], ["zoom", 0, "x", "x"], ["dance", 0, "x", "x"]]};
general.getbindings(t);
)");
    ASSERT_NE(script, nullptr);
    EXPECT_STREQ(script->GetString("t|map[0][2]", "", false), "keyboard");
    EXPECT_STREQ(script->GetString("t|map[0][3]", "", false), "K_SPACE"); // the first of two keyboard bindings
    EXPECT_STREQ(script->GetString("t|map[1][2]", "", false), "mouse");
    EXPECT_STREQ(script->GetString("t|map[1][3]", "", false), "M_RIGHT");
    EXPECT_STREQ(script->GetString("t|map[2][2]", "?", false), "");
    EXPECT_STREQ(script->GetString("t|map[2][3]", "?", false), "");
}

TEST_F(BindingsTest, SetBindingsReplacesEveryStoredBindingAndCompacts)
{
    // An alias row names a source action, then the action that takes over its binding, then the
    // group that one is in. Accept in the menu thus gets fire's M_MIDDLE, while back loses K_ESC
    // because "missing" has no row in the map.
    CSquirrelScript* script = Load("controls", R"(
t <- {map = [["fire", 0, "mouse", "M_MIDDLE"], ["jump", 0, "", ""]],
      alias = [["fire", "accept", "menu"], ["missing", "back", "menu"]]};
general.setbindings(t);
)");
    ASSERT_NE(script, nullptr);
    // Client keyboard: both "fire" bindings and the unbound "jump" went, "crouch" moved down.
    EXPECT_EQ(m_controls.GetCount("input|client|keyboard"), 1u);
    EXPECT_EQ(Stored("input|client|keyboard[0][0]"), "crouch");
    EXPECT_EQ(m_controls.GetCount("input|client|mouse"), 2u);
    // The old mouse binding of fire was in front, so zoom moves from 1 to 0 and the new binding is
    // added behind it.
    EXPECT_EQ(Stored("input|client|mouse[0][0]"), "zoom");
    EXPECT_EQ(Stored("input|client|mouse[1][0]"), "fire");
    EXPECT_EQ(Stored("input|client|mouse[1][1]"), "M_MIDDLE");
    // The alias of "fire" follows it; the alias of a missing action only loses its bindings.
    EXPECT_EQ(m_controls.GetCount("input|menu|keyboard"), 0u);
    EXPECT_EQ(m_controls.GetCount("input|menu|mouse"), 1u);
    EXPECT_EQ(Stored("input|menu|mouse[0][0]"), "accept");
    EXPECT_EQ(Stored("input|menu|mouse[0][1]"), "M_MIDDLE");
    for (const char* array : {"input|client|keyboard", "input|client|mouse", "input|menu|mouse"})
        for (u64 i = 0; i < m_controls.GetCount(array); ++i)
            EXPECT_FALSE(m_controls.IsNull((std::string(array) + "[" + std::to_string(i) + "]").c_str()));
    // The database is frozen for lookups again: a direct store is refused.
    EXPECT_NE(static_cast<int>(m_controls.SetString("input|client|x", "y")), 0);
}

TEST_F(BindingsTest, AnEmptyTableOnlyCompacts)
{
    // The cache has to be dropped for the store, as the database refuses changes while it is
    // built. Nulling entry 1 (jump) leaves a gap; compaction takes the count from 4 to 3 and moves
    // the second fire from 2 to 1.
    m_controls.DropCache();
    ASSERT_EQ(static_cast<int>(m_controls.SetNull("input|client|keyboard[1]")), 0);
    ASSERT_EQ(static_cast<int>(m_controls.BuildCache()), 0);
    // The second call passes a number instead of a table; it must neither stop the script nor
    // change the arrays.
    CSquirrelScript* script = Load("controls", "general.setbindings({}); general.setbindings(5);");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(m_controls.GetCount("input|client|keyboard"), 3u);
    EXPECT_EQ(Stored("input|client|keyboard[1][0]"), "fire");
}
} // namespace
} // namespace NZyrEngine
