/*
 * Checks how the option natives read and write the profile of the active network user. A fake user
 * keeps the profile in memory as typed values, and a test makes it active before loading a script,
 * then inspects the stored values or the script's globals. With no active user, the natives must
 * fall back to defaults.
 */
#include "game/qorvale/net_user_link.h"
#include "game/qorvale/script_natives.h"
#include "game/qorvale/tests/script_ui_test_support.h"

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A signed-in user whose profile is a map of path to value; every write is recorded.
class CFakeNetUser : public CQorNetUserLink
{
public:
    using Value = std::variant<bool, i64, f64>;
    // A value of another kind counts as missing: asking for a real where an integer is stored
    // returns false and leaves the output alone, so the caller's default stands.
    template <class T> bool Get(const char* path, T* value)
    {
        auto found = profile.find(path);
        if (found == profile.end() || !std::holds_alternative<T>(found->second))
            return false;
        *value = std::get<T>(found->second);
        return true;
    }
    bool GetProfileBool(const char* path, bool* value) override { return Get(path, value); }
    bool GetProfileInteger(const char* path, i64* value) override { return Get(path, value); }
    bool GetProfileReal(const char* path, f64* value) override { return Get(path, value); }
    void SetProfileBool(const char* path, bool value) override { Set(path, value); }
    void SetProfileInteger(const char* path, i64 value) override { Set(path, value); }
    void SetProfileReal(const char* path, f64 value) override { Set(path, value); }
    CJson* GetProfile() override { return nullptr; }
    void MarkProfileChanged() override {}
    void Set(const char* path, Value value)
    {
        profile[path] = value;
        writes.push_back(path);
    }

    std::map<std::string, Value> profile;
    std::vector<std::string> writes;
};

class ProfileNativesTest : public ScriptUiTest
{
protected:
    void SetUp() override
    {
        ScriptUiTest::SetUp();
        RegisterGeneralNatives(m_host);
    }
    void TearDown() override
    {
        // The active user is a global pointer to a member of this fixture, so it is cleared before
        // the fixture goes away. This also lets the next test start without a user.
        SetActiveNetUser(nullptr);
        ScriptUiTest::TearDown();
    }
    CFakeNetUser m_user;
};

TEST_F(ProfileNativesTest, WithoutAUserGettersGiveDefaultsAndSettersNothing)
{
    // Each setter runs before its getter, so a value kept somewhere outside a profile would show:
    // inverted would read true and the voice mode 1.
    CSquirrelScript* script = Load("opts", R"(
general.setinvertedcamera(true);
inv <- general.invertedcamera();
sens <- general.mousesensitivity();
general.next_voice_mode();
voice <- general.voice_mode();
)");
    ASSERT_NE(script, nullptr);
    EXPECT_FALSE(script->GetBool("inv", true, false));
    EXPECT_FLOAT_EQ(script->GetFloat("sens", 0.0f, false), 1.0f);
    EXPECT_EQ(script->GetInteger("voice", -1, false), 0);
}

TEST_F(ProfileNativesTest, OptionsGoToTheProfileAsTheirKinds)
{
    SetActiveNetUser(&m_user);
    CSquirrelScript* script = Load("opts", R"(
general.setcamerashakesenabled(true);
general.setnocrossplay(1);        // an integer is not a bool: stores false
general.setmousesensitivity(2);   // an integer is not a real: stores 0.0
shake <- general.camerashakesenabled();
sens <- general.mousesensitivity();
replays <- general.instantreplaysenabled();
)");
    ASSERT_NE(script, nullptr);
    // std::get throws when the stored kind differs, so these lines check the kind as well as the
    // value.
    EXPECT_TRUE(std::get<bool>(m_user.profile["options|camera|shake"]));
    EXPECT_FALSE(std::get<bool>(m_user.profile["options|network|nocrossplay"]));
    EXPECT_EQ(std::get<f64>(m_user.profile["options|keyboard_mouse|sensitivity"]), 0.0);
    EXPECT_TRUE(script->GetBool("shake", false, false));
    // The 0.0 comes from the stored value, since the default without a user is 1.0.
    EXPECT_FLOAT_EQ(script->GetFloat("sens", -1.0f, false), 0.0f);
    EXPECT_FALSE(script->GetBool("replays", true, false));
}

TEST_F(ProfileNativesTest, VoiceModeCyclesWithTheSignOfTheDividend)
{
    SetActiveNetUser(&m_user);
    // Each pass reads the mode before advancing it, so the list starts at 0 and wraps after 3,
    // giving four modes.
    CSquirrelScript* script = Load("voice", R"(
modes <- [];
for (local i = 0; i < 5; ++i) { modes.append(general.voice_mode()); general.next_voice_mode(); }
)");
    ASSERT_NE(script, nullptr);
    const i64 expected[] = {0, 1, 2, 3, 0};
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(script->GetInteger(("modes[" + std::to_string(i) + "]").c_str(), -9, false), expected[i]) << i;

    // The remainder keeps the sign of the dividend: (-3 + 1) % 4 is -2, where a remainder that is
    // never negative would give 2. Setting 6 wraps the same way, 6 % 4 = 2.
    m_user.profile["options|audio|voicemode"] = i64{-3};
    Load("next", "general.next_voice_mode();");
    EXPECT_EQ(std::get<i64>(m_user.profile["options|audio|voicemode"]), -2);
    Load("set", "general.set_voice_mode(6);");
    EXPECT_EQ(std::get<i64>(m_user.profile["options|audio|voicemode"]), 2);
}
} // namespace
} // namespace NZyrEngine
