// The lab's item shop: the purchase check, the offline list, the currencies and the service's messages.
#include "game/qorvale/frontend/lab_shop.h"
#include "game/qorvale/frontend/screen_values.h"
#include "tcp_broadcast/tcp_broadcaster.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A signed-in user whose profile integers come from a JSON tree.
class CShopUser final : public CQorNetUserLink
{
public:
    explicit CShopUser(const CJson* stats) : m_stats(stats) {}
    bool GetProfileBool(const char*, bool*) override { return false; }
    // Reports a missing path by returning false and leaves the value alone, so the shop can tell a
    // currency the profile lacks from one that stands at zero.
    bool GetProfileInteger(const char* path, i64* value) override
    {
        if (!m_stats->IsInteger(path))
            return false;
        *value = m_stats->GetInt(path, 0);
        return true;
    }
    bool GetProfileReal(const char*, f64*) override { return false; }
    void SetProfileBool(const char*, bool) override {}
    void SetProfileInteger(const char*, i64) override {}
    void SetProfileReal(const char*, f64) override {}
    CJson* GetProfile() override { return nullptr; }
    void MarkProfileChanged() override {}

private:
    // Not a copy: the tree must outlive this user, and what a test writes into it later is seen by
    // the next read.
    const CJson* m_stats;
};

// Form packs and archives the catalogue's content resolves to.
class CShopAssets final : public IQorLabAssets
{
public:
    // Counts failed loads as well. "core" is the one pack there is; its "ghost" parses well but
    // names the scene "lost", which HasAssetArchive doesn't know, so the two ways for a form to
    // fail can be tested apart.
    bool LoadFormPack(const char* file, CJson* pack) override
    {
        ++packLoads;
        if (std::strcmp(file, "core") != 0)
            return false;
        const char* text = R"({"brute":{"resource":{"scene":"scene_brute"}},"ghost":{"resource":{"scene":"lost"}}})";
        return pack->ParseText(text, std::strlen(text)) == 0;
    }
    bool HasAssetArchive(CSymbol64 asset) override
    {
        // The symbol is matched by its hash, so the known names are hashed for the comparison.
        for (const char* known : {"scene_brute", "hat_model", "wave_fx"})
            if (asset.Value() == CSymbol64::HashString(known))
                return true;
        return false;
    }
    int packLoads = 0;
};

// A failed ASSERT returns from this helper alone; the calling test carries on with an empty or
// partial tree and is still marked as failed.
void Parse(CJson* json, const char* text)
{
    ASSERT_EQ(json->ParseText(text, std::strlen(text)), 0) << text;
}

class LabShopTest : public ::testing::Test
{
protected:
    // The lab was built while the profile was still empty, so the unlocked items have to be
    // refreshed once it is filled. "hat" is listed twice on purpose, and 7 becomes the one peer
    // whose messages count.
    void SetUp() override
    {
        Parse(&m_profile, R"({"unlockeditems":["hat","brute","hat","cape"],
            "profile_stats":{"PlayerLevel":5,"PrestigeRank":1,"Gold":100,"Strands":20}})");
        m_screens.Make("lab_browser");
        m_lab.SetLoginPeer(7);
        m_lab.RefreshUnlockedItems();
    }

    // The answers are 0 for an item already owned, 1 for an unmet prerequisite, 2 for too little
    // money and 3 for an item that can be bought; -1 means that there is no user to ask.
    i64 Check(const char* item)
    {
        CJson json;
        Parse(&json, item);
        return m_lab.CanPurchaseItem(json);
    }

    CJson m_profile;
    CShopUser m_user{&m_profile};
    CShopAssets m_assets;
    CQorScreenValues m_screens;
    // Declared last because it holds pointers to the members above, which must be built before it
    // and outlive it.
    CQorLab m_lab{&m_screens, &m_user, &m_profile, &m_assets};
};

TEST_F(LabShopTest, UnlockedItemsAreSortedAndUnique)
{
    // The profile lists four names, of which the second "hat" is dropped.
    EXPECT_EQ(m_lab.GetUnlockedItems().size(), 3u);
    EXPECT_TRUE(std::is_sorted(m_lab.GetUnlockedItems().begin(), m_lab.GetUnlockedItems().end()));
    EXPECT_TRUE(m_lab.IsItemUnlocked(CSymbol64(CSymbol64::HashString("cape"))));
    EXPECT_FALSE(m_lab.IsItemUnlocked(CSymbol64(CSymbol64::HashString("crown"))));
    // Set by the refresh in SetUp, so that the browser sorts its current category anew.
    EXPECT_TRUE(m_screens.GetBool("lab_browser", "force_sort_selected_category", false));
}

TEST_F(LabShopTest, PurchaseCheckOrder)
{
    struct Case
    {
        const char* item;
        i64 want;
    };
    // The player has level 5, prestige 1, 100 gold and 20 strands. Having exactly enough is
    // enough: level 5 with a price of 100 and 20 gives 3, while 21 strands gives 2. Prerequisites
    // are checked before the price, and every listed currency has to be covered, so 101 gold fails
    // although 1 strand is there.
    const Case cases[] = {
        {R"({"name":"hat","prereqs":{"level":99},"cost":{"gold":1000}})", 0}, // owned beats everything
        {R"({"name":"crown","prereqs":{"level":6},"cost":{"gold":1}})", 1},
        {R"({"name":"crown","prereqs":{"prestige":2}})", 1},
        {R"({"name":"crown","prereqs":{"level":5,"prestige":1},"cost":{"gold":100,"strands":21}})", 2},
        {R"({"name":"crown","cost":{"gold":101,"strands":1}})", 2},
        {R"({"name":"crown","cost":{"gems":1}})", 2}, // a currency the profile lacks
        {R"({"name":"crown","prereqs":{"level":5},"cost":{"gold":100,"strands":20}})", 3},
        {R"({"name":"crown"})", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Check(c.item), c.want) << c.item;
    // Without a user the answer is -1 even for "hat", which the profile lists as unlocked.
    CQorLab nobody(&m_screens, nullptr, &m_profile, &m_assets);
    CJson item;
    Parse(&item, R"({"name":"hat"})");
    EXPECT_EQ(nobody.CanPurchaseItem(item), -1);
}

TEST_F(LabShopTest, OfflineListKeepsOnlyUnlockedItemsNumberedPerCategory)
{
    CJson unlocks;
    Parse(&unlocks, R"({"form":[{"name":"ghost"},{"name":"brute"}],
                        "head":[{"name":"hat"},{"name":"crown"},{"name":"cape"},{"name":"wig"}],
                        "Rarity":[{"name":"common"}]})");
    // Numbers are given after the locked items are gone: "ghost" drops out and "brute" becomes 0,
    // and in "head" the loss of "crown" makes "cape" 1 rather than 2. "Rarity" passes through
    // unfiltered and unnumbered, although "common" isn't unlocked.
    m_lab.ShowOfflineItems(unlocks);
    CJson* browser = m_screens.Find("lab_browser");
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->GetCount("item_unlocks|form"), 1u);
    EXPECT_STREQ(browser->GetString("item_unlocks|form[0]|name", ""), "brute");
    EXPECT_EQ(browser->GetInt("item_unlocks|form[0]|idx", -1), 0);
    EXPECT_EQ(browser->GetCount("item_unlocks|head"), 2u);
    EXPECT_STREQ(browser->GetString("item_unlocks|head[1]|name", ""), "cape");
    EXPECT_EQ(browser->GetInt("item_unlocks|head[1]|idx", -1), 1);
    EXPECT_EQ(browser->GetCount("item_unlocks|Rarity"), 1u) << "rarity is not a category";
    EXPECT_FALSE(browser->HasPath("item_unlocks|Rarity[0]|idx"));
}

TEST_F(LabShopTest, CurrencyRefreshesOnlyOnChange)
{
    // Strands come first, then gold.
    m_lab.UpdateCurrency(20, 100);
    // Taking the command also clears it. Without that, the flag of the first update would still be
    // set and the check after the repeated one would fail.
    EXPECT_TRUE(m_screens.TakeCommand("lab_browser", "refreshcurrency"));
    EXPECT_EQ(m_screens.GetInt("lab_browser", "goldamount", -1), 100);
    m_lab.UpdateCurrency(20, 100);
    EXPECT_FALSE(m_screens.GetBool("lab_browser", "refreshcurrency", false)) << "equal values change nothing";
    // A change in one of the two amounts is enough.
    m_lab.UpdateCurrency(21, 100);
    EXPECT_TRUE(m_screens.GetBool("lab_browser", "refreshcurrency", false));
    EXPECT_EQ(m_screens.GetInt("lab_browser", "strandsamount", -1), 21);
}

// A catalogue message: the announced size, then the zlib stream of the text.
std::vector<u8> CatalogMessage(const std::string& text, u64 announced)
{
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    // The first 8 bytes hold the announced size. It is passed in apart from the text, so that
    // tests can announce a wrong one.
    std::vector<u8> message(8 + size);
    // Lowest byte first: a size of 300, which is 0x12C, is written as 2C 01 and six zeros.
    for (u64 i = 0; i < 8; ++i)
        message[i] = static_cast<u8>(announced >> (8 * i));
    EXPECT_EQ(compress2(message.data() + 8, &size, reinterpret_cast<const Bytef*>(text.data()),
                        static_cast<uLong>(text.size()), 6),
              Z_OK);
    // compress2 has set size to the real stream length, so the unused rest of the worst-case
    // buffer is cut off here.
    message.resize(8 + size);
    return message;
}

TEST_F(LabShopTest, CatalogKeepsOnlyItemsWithKnownContent)
{
    const std::string text = R"({"form":[{"name":"a","content":{"form":{"file":"core","name":"brute"}}},
                                         {"name":"b","content":{"form":{"file":"core","name":"ghost"}}},
                                         {"name":"c","content":{"form":{"file":"gone","name":"brute"}}},
                                         {"name":"d","content":{"form":{"file":"core","name":"brute"}}}],
                                 "head":[{"name":"e","content":{"style":{"model":"hat_model"}}},
                                         {"name":"f","content":{"style":{"model":"nothing"}}}],
                                 "emote":[{"name":"g","content":{"emote":{"fx_emote":"wave_fx"}}}],
                                 "tag":[{"name":"h","content":{"tag":{"fx_trigger":"nothing"}}}],
                                 "taunt":[{"name":"i"}],"extra":[{"name":"j"}],
                                 "spaceships":[{"name":"k"}]})";
    // In "form", "b" falls out because its scene has no archive and "c" because its pack can't be
    // loaded; "d" repeats the content of "a" and stays. "f" and "h" name assets that don't exist.
    // "taunt" and "extra" items are kept without any content.
    const std::vector<u8> message = CatalogMessage(text, text.size());
    m_lab.OnItemPurchaseCatalog(3, message.data(), message.size());
    EXPECT_FALSE(m_screens.Find("lab_browser")->HasPath("item_unlocks")) << "only the login peer is heard";
    m_lab.OnItemPurchaseCatalog(7, message.data(), message.size());
    CJson* browser = m_screens.Find("lab_browser");
    // One load for "core", though three items name it, and one failed load for "gone". The count
    // runs from the start of the test, so it also shows that the message from peer 3 loaded
    // nothing.
    EXPECT_EQ(m_assets.packLoads, 2) << "each pack is loaded once per message";
    EXPECT_EQ(browser->GetCount("item_unlocks|form"), 2u);
    EXPECT_STREQ(browser->GetString("item_unlocks|form[0]|name", ""), "a");
    EXPECT_STREQ(browser->GetString("item_unlocks|form[1]|name", ""), "d");
    EXPECT_EQ(browser->GetCount("item_unlocks|head"), 1u);
    EXPECT_EQ(browser->GetCount("item_unlocks|emote"), 1u);
    EXPECT_EQ(browser->GetCount("item_unlocks|tag"), 0u);
    EXPECT_EQ(browser->GetCount("item_unlocks|taunt"), 1u);
    EXPECT_EQ(browser->GetCount("item_unlocks|extra"), 1u);
    EXPECT_EQ(browser->GetCount("item_unlocks|spaceships"), 0u) << "an unknown category is emptied";
    EXPECT_TRUE(browser->GetBool("force_sort_selected_category", 0));
}

TEST_F(LabShopTest, BadCatalogsAreDroppedAndTheListStays)
{
    CJson previous;
    Parse(&previous, R"({"taunt":[{"name":"kept"}]})");
    m_lab.ShowOfflineItems(previous); // "kept" is locked: an empty taunt list stays behind
    const std::string text = R"({"taunt":[{"name":"new"}]})";
    // The text is 26 bytes long, so 27 and 25 miss it by one on either side. The 9 is the true
    // length of "{not json", so that message inflates well and is refused by the parser alone.
    const std::vector<std::vector<u8>> bad = {
        CatalogMessage(text, text.size() + 1), // inflates to less than announced
        CatalogMessage(text, text.size() - 1), // to more
        CatalogMessage(text, kItemCatalogMaxBytes + 1),
        CatalogMessage(text, ~0ull),
        CatalogMessage("{not json", 9),
        {1, 2, 3},                                                                // shorter than its fixed part
        {static_cast<u8>(text.size()), 0, 0, 0, 0, 0, 0, 0, 0x78, 0x9c, 1, 2, 3}, // a broken stream
    };
    for (const std::vector<u8>& message : bad)
    {
        m_lab.OnItemPurchaseCatalog(7, message.data(), message.size());
        // An accepted message would put "new" into the list and make this 1.
        EXPECT_EQ(m_screens.Find("lab_browser")->GetCount("item_unlocks|taunt"), 0u);
    }
    // The same text with its true size goes through, so the refusals above were due to the size
    // and not to the content.
    const std::vector<u8> good = CatalogMessage(text, text.size());
    m_lab.OnItemPurchaseCatalog(7, good.data(), good.size());
    EXPECT_EQ(m_screens.Find("lab_browser")->GetCount("item_unlocks|taunt"), 1u);
}

TEST_F(LabShopTest, PurchaseAndProfileResults)
{
    // The result is a 32-bit signed number in bytes 16 to 19 of a 24-byte message; FE FF FF FF
    // reads as -2.
    u8 result[24] = {};
    result[16] = 0xFE; // -2, little-endian
    result[17] = result[18] = result[19] = 0xFF;
    // One byte short of the full message.
    m_lab.OnItemPurchaseResult(7, result, 23);
    EXPECT_EQ(m_screens.GetInt("lab_browser", "purchase_state", -1), -1) << "short messages are dropped";
    m_lab.OnItemPurchaseResult(7, result, sizeof(result));
    // The state becomes 3 when a result arrives, even a negative one; the result itself is kept
    // next to it.
    EXPECT_EQ(m_screens.GetInt("lab_browser", "purchase_state", -1), 3);
    EXPECT_EQ(m_screens.GetInt("lab_browser", "purchase_result", 0), -2);

    // Index 4 is one past the four names in the profile, so this appends. From here on the profile
    // holds "crown" and 40 gold, but the lab must go on using its old list until a refresh is
    // accepted.
    ASSERT_EQ(m_profile.SetString("unlockeditems[4]", "crown"), 0);
    ASSERT_EQ(m_profile.SetInt("profile_stats|Gold", 40), 0);
    u8 refresh[24] = {};
    // Byte 20 carries the verdict of the refresh, and 8 stands for any value other than the
    // accepted one.
    refresh[20] = 8;
    m_lab.OnRefreshProfileResult(7, refresh, sizeof(refresh));
    EXPECT_FALSE(m_lab.IsItemUnlocked(CSymbol64(CSymbol64::HashString("crown")))) << "only an accepted refresh";
    refresh[20] = kRefreshProfileAccepted;
    m_lab.OnRefreshProfileResult(9, refresh, sizeof(refresh));
    EXPECT_FALSE(m_lab.IsItemUnlocked(CSymbol64(CSymbol64::HashString("crown")))) << "only from the login peer";
    m_lab.OnRefreshProfileResult(7, refresh, sizeof(refresh));
    EXPECT_TRUE(m_lab.IsItemUnlocked(CSymbol64(CSymbol64::HashString("crown"))));
    // An accepted refresh brings the currencies along too: the new 40 gold and the 20 strands that
    // were there from the start.
    EXPECT_EQ(m_screens.GetInt("lab_browser", "goldamount", -1), 40);
    EXPECT_EQ(m_screens.GetInt("lab_browser", "strandsamount", -1), 20);
}
TEST_F(LabShopTest, ListenersTakeOnlyTheLoginPeersMessagesAndLeaveWithTheLab)
{
    // A real broadcaster this time, sending to the program itself, so the messages reach the lab
    // through its registered listeners and not through direct calls. Each send is followed by
    // Update before the screen is read.
    CTcpBroadcaster login;
    login.Create();
    u8 result[24] = {};
    result[16] = 5;
    {
        // The inner scope destroys the lab while the broadcaster lives on. No login peer is set
        // yet, so the first message has to be ignored.
        CQorLab lab(&m_screens, &m_user, &m_profile, &m_assets);
        lab.RegisterShopListeners(&login);
        login.Send(STcpPeerId::Self(), kMsgItemPurchaseResult.Value(), result, sizeof(result));
        login.Update();
        EXPECT_EQ(m_screens.GetInt("lab_browser", "purchase_state", -1), -1) << "the program itself is no login peer";
        lab.SetLoginPeer(STcpPeerId::Self().Value());
        login.Send(STcpPeerId::Self(), kMsgItemPurchaseResult.Value(), result, sizeof(result));
        login.Update();
        EXPECT_EQ(m_screens.GetInt("lab_browser", "purchase_result", -1), 5);
    }
    // The lab is gone: its listeners must not be reached.
    result[16] = 6;
    login.Send(STcpPeerId::Self(), kMsgItemPurchaseResult.Value(), result, sizeof(result));
    login.Update();
    // A 6 here would mean that the last message still reached a listener of the destroyed lab.
    EXPECT_EQ(m_screens.GetInt("lab_browser", "purchase_result", -1), 5);
    login.Destroy();
}
} // namespace
} // namespace NZyrEngine
