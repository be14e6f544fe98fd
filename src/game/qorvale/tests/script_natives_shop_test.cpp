/*
 * Runs the script natives that consult the signed-in player: whether an item can be bought, and
 * copying the loadout out of and back into the JSON profile. One stub stands in for both the user
 * and the lab link, so ownership and funds are decided by its unlocked set and its profile. A test
 * installs the stub first, then runs a short script and reads the script's variables back.
 */
#include "game/qorvale/net_user_link.h"
#include "game/qorvale/script_natives.h"
#include "game/qorvale/tests/script_ui_test_support.h"
#include "json/json.h"

#include <cstring>
#include <set>
#include <string>

namespace NZyrEngine
{
namespace
{
// A signed-in user over one JSON profile, and a lab with a set of unlocked items.
class CJsonUser : public CQorNetUserLink, public CQorLabLink
{
public:
    bool GetProfileBool(const char*, bool*) override { return false; }
    bool GetProfileInteger(const char* path, i64* value) override
    {
        // A path that is absent or holds no integer leaves the caller's value untouched.
        if (!profile.IsInteger(path))
            return false;
        *value = profile.GetInt(path, 0);
        return true;
    }
    bool GetProfileReal(const char*, f64*) override { return false; }
    void SetProfileBool(const char*, bool) override {}
    void SetProfileInteger(const char*, i64) override {}
    void SetProfileReal(const char*, f64) override {}
    CJson* GetProfile() override { return &profile; }
    void MarkProfileChanged() override { ++changes; }
    bool IsItemUnlocked(CSymbol64 item) override { return unlocked.count(item.Value()) != 0; }

    CJson profile;
    std::set<u64> unlocked;
    u32 changes = 0;
};

class ShopNativesTest : public ScriptUiTest
{
protected:
    void SetUp() override
    {
        ScriptUiTest::SetUp();
        RegisterGeneralNatives(m_host);
        const char* text = R"({"profile_stats": {"PlayerLevel": 5, "PrestigeRank": 1, "Gold": 100, "Gems": 3},
                               "loadout": [{"slot": "a"}, {"slot": "b"}]})";
        ASSERT_EQ(static_cast<int>(m_user.profile.ParseText(text, std::strlen(text))), 0);
        m_user.unlocked.insert(CSymbol64::HashString("owned_hat"));
    }
    void TearDown() override
    {
        // Both links point into m_user, a member of the fixture, so they are dropped before it is
        // destroyed.
        SetActiveNetUser(nullptr);
        SetLocalLab(nullptr);
        ScriptUiTest::TearDown();
    }
    CJsonUser m_user;
};

TEST_F(ShopNativesTest, CanPurchaseItemFollowsOwnershipPrerequisitesAndPrices)
{
    const char* text = R"(
r <- [
  general.canpurchaseitem({name = "free_hat", cost = {}}),
  general.canpurchaseitem({name = "owned_hat", cost = {gold = 1}}),
  general.canpurchaseitem({name = "elite_hat", prereqs = {level = 6}, cost = {}}),
  general.canpurchaseitem({name = "rank_hat", prereqs = {prestige = 2}, cost = {}}),
  general.canpurchaseitem({name = "gold_hat", cost = {gold = 100, gems = 4}}),
  general.canpurchaseitem({name = "fair_hat", prereqs = {level = 5}, cost = {gold = 100, gems = 3}}),
];)";
    // Loaded before a user is installed, so it covers the signed-out answer of -1.
    CSquirrelScript* without = Load("nouser", "r <- general.canpurchaseitem({name = \"x\"});");
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(without->GetInteger("r", 0, false), -1);
    SetActiveNetUser(&m_user);
    SetLocalLab(&m_user);
    CSquirrelScript* script = Load("shop", text);
    ASSERT_NE(script, nullptr);
    // Ownership wins over price (0), then unmet prerequisites (1), then short funds (2); 3 means
    // it can be bought. Limits are inclusive: level 5, gold 100 and gems 3 just suffice for
    // fair_hat, while gold_hat fails on 4 gems against 3.
    const i64 expected[] = {3, 0, 1, 1, 2, 3};
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(script->GetInteger(("r[" + std::to_string(i) + "]").c_str(), -9, false), expected[i]) << i;
}

TEST_F(ShopNativesTest, LoadoutsKeepTheStoredLength)
{
    SetActiveNetUser(&m_user);
    CSquirrelScript* script = Load("loadouts", R"(
out <- [];
got <- general.profileloadout(out);
other <- general.profileloadout([], 3);
saved <- general.saveprofileloadout([{slot = "x"}, {slot = "y"}, {slot = "z"}]);
)");
    ASSERT_NE(script, nullptr);
    EXPECT_TRUE(script->GetBool("got", false, false));
    EXPECT_STREQ(script->GetString("out[1]|slot", "", false), "b");
    EXPECT_FALSE(script->GetBool("other", true, false));
    EXPECT_TRUE(script->GetBool("saved", false, false));
    // Three entries were offered to a stored array of two: x and y replace a and b, z is dropped,
    // and the profile is marked changed once.
    EXPECT_EQ(m_user.profile.GetCount("loadout"), 2u);
    EXPECT_STREQ(m_user.profile.GetString("loadout[1]|slot", ""), "y");
    EXPECT_EQ(m_user.changes, 1u);
}
} // namespace
} // namespace NZyrEngine
