// The lab's item shop: which customisation items the signed-in user has unlocked, what the "lab_browser" screen
// offers, whether an item can be bought (level, prestige, gold and strands), and the login service's answers
// (the item catalogue, a purchase's result, the refreshed profile). Unlocked items and balances come from the
// user's read-only profile. The service's messages are taken from the "login" peer only.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "game/qorvale/net_user_link.h"

#include <vector>

namespace NZyrEngine
{
class CJson;
class CQorScreenValues;
class CTcpBroadcaster;

// The login service's shop messages.
inline constexpr CSymbol64 kMsgItemPurchaseCatalog = ZYR_SYM("SNSItemPurchaseCatalog");
inline constexpr CSymbol64 kMsgItemPurchaseResult = ZYR_SYM("SNSItemPurchaseResult");

// Largest item catalogue the lab inflates, in bytes; a message announcing more is dropped.
constexpr u64 kItemCatalogMaxBytes = 16ull << 20;
// Fixed parts of the service's messages, in bytes.
constexpr u64 kItemCatalogFixedBytes = 8;
constexpr u64 kItemPurchaseResultBytes = 24;
constexpr u64 kRefreshProfileResultBytes = 24;
// The refresh result that carries a new profile.
constexpr u8 kRefreshProfileAccepted = 9;

// Where the catalogue's items find their content.
class IQorLabAssets
{
public:
    virtual ~IQorLabAssets() = default;
    // Loads the form pack "formpacks|<file>.json" of the game data into *pack; false when it is missing.
    virtual bool LoadFormPack(const char* file, CJson* pack) = 0;
    // True when an archive is known for the asset.
    virtual bool HasAssetArchive(CSymbol64 asset) = 0;
};

class CQorLab final : public CQorLabLink
{
public:
    // screens, user, readOnlyProfile and assets are not owned; user null means no one is signed in.
    CQorLab(CQorScreenValues* screens, CQorNetUserLink* user, const CJson* readOnlyProfile, IQorLabAssets* assets);
    // Removes the shop's listeners.
    ~CQorLab() override;
    CQorLab(const CQorLab&) = delete;
    CQorLab& operator=(const CQorLab&) = delete;

    // Listens for the catalogue, purchase results and profile refreshes on the login broadcaster (appended after
    // the listeners already there, so the user's own profile refresh has run first). Only messages from its
    // "login" peer are taken.
    void RegisterShopListeners(CTcpBroadcaster* login);

    // Rebuilds the sorted unlocked items from the profile's "unlockeditems" and asks the browser to re-sort.
    void RefreshUnlockedItems();
    // True when the item's symbol is among the unlocked items.
    bool IsItemUnlocked(CSymbol64 item) override;
    // -1 no user, 0 unlocked already, 1 level or prestige short, 2 a currency short, 3 purchasable.
    i64 CanPurchaseItem(const CJson& item);
    // Shows the offline list from item_unlocks.json's tree: only unlocked items, numbered by "idx" within each
    // category; "rarity" is not a category and stays as it is.
    void ShowOfflineItems(const CJson& itemUnlocks);
    // Writes the balances to the browser when they changed, and then asks it to refresh them.
    void UpdateCurrency(i64 strands, i64 gold);

    // Takes messages from this peer id as the login service's (the registered broadcaster's "login" peer
    // otherwise).
    void SetLoginPeer(u64 peer) { m_loginPeer = peer; }
    // The service's messages (payload = fixed part and tail).
    void OnItemPurchaseCatalog(u64 sender, const void* payload, u64 length);
    void OnItemPurchaseResult(u64 sender, const void* payload, u64 length);
    void OnRefreshProfileResult(u64 sender, const void* payload, u64 length);

    // Inflates a catalogue message's tail and parses it; false (reported) when the announced size is over
    // kItemCatalogMaxBytes, the data does not inflate to exactly that size, or the text is not JSON.
    static bool UnpackCatalog(const void* payload, u64 length, CJson* catalog);
    // Removes the items whose content has no known archive; unknown categories are emptied, "taunt" and
    // "extra" kept whole.
    void FilterCatalog(CJson* catalog);

    const std::vector<u64>& GetUnlockedItems() const { return m_unlocked; }

private:
    CJson* Browser();
    void ShowItems(CJson* items);
    // True when sender is the login service.
    bool FromLogin(u64 sender) const;

    CQorScreenValues* m_screens;
    CQorNetUserLink* m_user;
    const CJson* m_readOnly;
    IQorLabAssets* m_assets;
    std::vector<u64> m_unlocked;
    CTcpBroadcaster* m_login = nullptr;
    u64 m_loginPeer = ~0ull;
};
} // namespace NZyrEngine
