/*
 * Keeps the shop's view of what the user owns and fills the "lab_browser" screen. Item lists reach
 * the screen by two paths: an offline tree is cut down to unlocked items, while a login catalogue
 * is inflated, parsed and stripped of items without a known archive; both end in ShowItems.
 * Purchase results and profile refreshes write state and balances to the same screen. The unlocked
 * list is rebuilt from the read-only profile and kept sorted for lookup. Message handlers check
 * the sender and the length before reading the payload.
 */
#include "game/qorvale/frontend/lab_shop.h"

#include "broadcast/broadcast_callback.h"
#include "containers/error.h"
#include "game/qorvale/frontend/screen_values.h"
#include "io/compression.h"
#include "netservice/login_messages.h"
#include "tcp_broadcast/tcp_broadcaster.h"
#include "json/json.h"
#include "json/json_traversal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <strings.h>

namespace NZyrEngine
{
namespace
{
constexpr const char* kBrowser = "lab_browser";

// Builds the value from little-endian bytes one at a time, so neither the pointer's alignment nor
// the host's byte order matters; bytes 2C 01 followed by six zeros give 300.
u64 ReadU64(const u8* p)
{
    u64 value = 0;
    for (u64 i = 0; i < 8; ++i)
        value |= static_cast<u64>(p[i]) << (8 * i);
    return value;
}

i32 ReadI32(const u8* p)
{
    u32 value = 0;
    for (u64 i = 0; i < 4; ++i)
        value |= static_cast<u32>(p[i]) << (8 * i);
    return static_cast<i32>(value);
}

// The format must take a string and then an unsigned long long. snprintf cuts the result at 1099
// characters, so a longer key yields a shortened path instead of overrunning the buffer.
std::string Path(const char* format, const char* a, u64 index)
{
    char path[1100];
    std::snprintf(path, sizeof(path), format, a, static_cast<unsigned long long>(index));
    return path;
}
} // namespace

CQorLab::CQorLab(CQorScreenValues* screens, CQorNetUserLink* user, const CJson* readOnlyProfile, IQorLabAssets* assets)
    : m_screens(screens), m_user(user), m_readOnly(readOnlyProfile), m_assets(assets)
{
}

CQorLab::~CQorLab()
{
    // The registered callbacks hold a raw pointer to this object, so they must go before it does.
    // The broadcaster therefore has to outlive the shop once registered.
    if (m_login != nullptr)
        m_login->RemoveListenersOf(this);
}

void CQorLab::RegisterShopListeners(CTcpBroadcaster* login)
{
    m_login = login;
    using Handler = void (CQorLab::*)(u64, const void*, u64);
    static const Handler kHandlers[3] = {&CQorLab::OnItemPurchaseCatalog, &CQorLab::OnItemPurchaseResult,
                                         &CQorLab::OnRefreshProfileResult};
    const CSymbol64 messages[3] = {kMsgItemPurchaseCatalog, kMsgItemPurchaseResult, kMsgRefreshProfileResult};
    for (u64 i = 0; i < 3; ++i)
    {
        SBroadcastCallback callback;
        callback.owner = this;
        // The slot is stored as index plus one and the adapter subtracts it again: the purchase
        // result, index 1, is stored as 2 and calls kHandlers[1]. The handler and message arrays
        // must keep the same order.
        callback.handler[0] = static_cast<uintptr_t>(i + 1);
        callback.adapter = [](void* owner, const uintptr_t* handler, const void* payload, u64 length, u64, u64 sender)
        { (static_cast<CQorLab*>(owner)->*kHandlers[handler[0] - 1])(sender, payload, length); };
        login->AddListener(messages[i].Value(), callback);
    }
}

bool CQorLab::FromLogin(u64 sender) const
{
    // An explicitly set peer id wins. Otherwise the named peer is looked up on every call, and
    // with no broadcaster registered every sender is refused.
    if (m_loginPeer != ~0ull)
        return sender == m_loginPeer;
    return m_login != nullptr && sender == m_login->FindNamedPeer(kLoginPeerName.Value()).Value();
}

CJson* CQorLab::Browser()
{
    return m_screens != nullptr ? m_screens->Find(kBrowser) : nullptr;
}

void CQorLab::RefreshUnlockedItems()
{
    m_unlocked.clear();
    if (m_readOnly != nullptr)
    {
        const u64 count = m_readOnly->GetCount("unlockeditems");
        for (u64 i = 0; i < count; ++i)
            m_unlocked.push_back(
                m_readOnly->GetSymbol(Path("%s[%llu]", "unlockeditems", i).c_str(), CSymbol64()).Value());
    }
    // The binary search in IsItemUnlocked relies on this sort, which also puts duplicates side by
    // side, since std::unique removes only adjacent ones. Profile entries 7, 3, 7 end up as 3, 7.
    std::sort(m_unlocked.begin(), m_unlocked.end());
    m_unlocked.erase(std::unique(m_unlocked.begin(), m_unlocked.end()), m_unlocked.end());
    if (CJson* browser = Browser())
        (void)browser->SetBool("force_sort_selected_category", 1);
}

bool CQorLab::IsItemUnlocked(CSymbol64 item)
{
    return std::binary_search(m_unlocked.begin(), m_unlocked.end(), item.Value());
}

i64 CQorLab::CanPurchaseItem(const CJson& item)
{
    return NZyrEngine::CanPurchaseItem(item, m_user, this);
}

// Replaces the whole "item_unlocks" tree: the old one is removed before the copy, so entries of an
// earlier, longer list can't linger. Does nothing without a browser screen.
void CQorLab::ShowItems(CJson* items)
{
    CJson* browser = Browser();
    if (browser == nullptr)
        return;
    (void)browser->Remove("item_unlocks");
    CJsonTraversal copy;
    copy.Traverse(browser, items, "item_unlocks", "");
    (void)browser->SetBool("force_sort_selected_category", 1);
}

void CQorLab::ShowOfflineItems(const CJson& itemUnlocks)
{
    if (Browser() == nullptr)
        return;
    CJson items;
    if (items.CopyFrom(itemUnlocks) != 0)
        return;
    for (void* member = items.IterateMembers("", nullptr); member != nullptr; member = items.IterateMembers("", member))
    {
        const char* category = CJson::GetMemberKey(member);
        if (strcasecmp(category, "rarity") == 0)
            continue;
        // The index moves on only past a kept item, because a removal shifts the next element into
        // the same slot. With entries A, B, C and only B locked, A gets idx 0, B goes, and C is
        // then seen at 1 and gets idx 1. A failed removal ends the category, since retrying the
        // same slot could loop forever.
        u64 j = 0;
        while (j < items.GetCount(category))
        {
            const CSymbol64 name = items.GetSymbol(Path("%s[%llu]|name", category, j).c_str(), CSymbol64());
            if (IsItemUnlocked(name))
            {
                (void)items.SetInt(Path("%s[%llu]|idx", category, j).c_str(), static_cast<i64>(j));
                ++j;
            }
            else if (items.RemoveArrayElement(category, j) != 0)
            {
                break;
            }
        }
    }
    ShowItems(&items);
}

void CQorLab::UpdateCurrency(i64 strands, i64 gold)
{
    CJson* browser = Browser();
    if (browser == nullptr)
        return;
    bool changed = false;
    // A missing or non-integer value counts as a change even when the balance is 0, because
    // GetInt's fallback of 0 would otherwise look equal and the key would not be written.
    if (browser->GetInt("strandsamount", 0) != strands || !browser->IsInteger("strandsamount"))
    {
        (void)browser->SetInt("strandsamount", strands);
        changed = true;
    }
    if (browser->GetInt("goldamount", 0) != gold || !browser->IsInteger("goldamount"))
    {
        (void)browser->SetInt("goldamount", gold);
        changed = true;
    }
    if (changed)
        (void)browser->SetBool("refreshcurrency", 1);
}

bool CQorLab::UnpackCatalog(const void* payload, u64 length, CJson* catalog)
{
    if (length < kItemCatalogFixedBytes)
        return false;
    const u8* bytes = static_cast<const u8*>(payload);
    const u64 size = ReadU64(bytes);
    const u64 tail = length - kItemCatalogFixedBytes;
    if (size > kItemCatalogMaxBytes || tail > 0xFFFFFFFFull)
    {
        ReportError(ZYR_RAISE(kDataError, "Item catalog of %llu bytes refused (at most %llu)",
                              static_cast<unsigned long long>(size),
                              static_cast<unsigned long long>(kItemCatalogMaxBytes)));
        return false;
    }
    // One byte of room more than announced shows a stream that inflates to more.
    std::unique_ptr<char[]> text(new char[size + 1]);
    u64 produced = size + 1;
    const ErrCode code =
        CSysCompression::Uncompress(text.get(), &produced, bytes + kItemCatalogFixedBytes, static_cast<u32>(tail));
    if (code != 0)
    {
        ReportError(code);
        return false;
    }
    if (produced != size)
    {
        ReportError(ZYR_RAISE(kDataError, "Item catalog inflated to %llu bytes, %llu announced",
                              static_cast<unsigned long long>(produced), static_cast<unsigned long long>(size)));
        return false;
    }
    const ErrCode parsed = catalog->ParseText(text.get(), size);
    if (parsed != 0)
    {
        ReportError(parsed);
        return false;
    }
    return true;
}

void CQorLab::FilterCatalog(CJson* catalog)
{
    // Each form pack is loaded once per catalogue and shared by items naming the same file. A
    // failed load is stored as null, so it isn't tried again for the next item.
    std::map<u64, std::unique_ptr<CJson>> packs;
    for (void* member = catalog->IterateMembers("", nullptr); member != nullptr;
         member = catalog->IterateMembers("", member))
    {
        const char* category = CJson::GetMemberKey(member);
        if (std::strcmp(category, "taunt") == 0 || std::strcmp(category, "extra") == 0)
            continue;
        const u64 count = catalog->GetCount(category);
        // Runs from the last element down, so removing one leaves the indices still to be visited
        // unchanged. With three items k goes 2, 1, 0, and an empty category never enters the loop.
        for (u64 k = count; k-- > 0;)
        {
            const auto at = [&](const char* rest) { return Path("%s[%llu]", category, k) + rest; };
            CSymbol64 asset;
            if (std::strcmp(category, "form") == 0)
            {
                const char* file = catalog->GetString(at("|content|form|file").c_str(), "");
                const u64 key = CSymbol64::HashString(file);
                auto found = packs.find(key);
                if (found == packs.end())
                {
                    auto pack = std::make_unique<CJson>();
                    if (m_assets == nullptr || !m_assets->LoadFormPack(file, pack.get()))
                        pack.reset();
                    found = packs.emplace(key, std::move(pack)).first;
                }
                if (found->second != nullptr)
                {
                    const char* form = catalog->GetString(at("|content|form|name").c_str(), "");
                    char path[1100];
                    std::snprintf(path, sizeof(path), "%s|resource|scene", form);
                    asset = found->second->GetSymbol(path, CSymbol64());
                }
            }
            else if (std::strcmp(category, "head") == 0 || std::strcmp(category, "face") == 0 ||
                     std::strcmp(category, "back") == 0)
            {
                asset = catalog->GetSymbol(at("|content|style|model").c_str(), CSymbol64());
            }
            else if (std::strcmp(category, "emote") == 0)
            {
                asset = catalog->GetSymbol(at("|content|emote|fx_emote").c_str(), CSymbol64());
            }
            else if (std::strcmp(category, "tag") == 0)
            {
                asset = catalog->GetSymbol(at("|content|tag|fx_trigger").c_str(), CSymbol64());
            }
            // Without an asset source nothing counts as known, so every filtered category is
            // emptied.
            const bool known =
                asset.Value() != CSymbol64::kEmpty && m_assets != nullptr && m_assets->HasAssetArchive(asset);
            if (!known)
                (void)catalog->RemoveArrayElement(category, k);
        }
    }
}

void CQorLab::OnItemPurchaseCatalog(u64 sender, const void* payload, u64 length)
{
    if (!FromLogin(sender) || Browser() == nullptr)
        return;
    CJson catalog;
    if (!UnpackCatalog(payload, length, &catalog))
        return;
    FilterCatalog(&catalog);
    ShowItems(&catalog);
}

void CQorLab::OnItemPurchaseResult(u64 sender, const void* payload, u64 length)
{
    CJson* browser = Browser();
    if (!FromLogin(sender) || length < kItemPurchaseResultBytes || browser == nullptr)
        return;
    (void)browser->SetInt("purchase_state", 3);
    (void)browser->SetInt("purchase_result", ReadI32(static_cast<const u8*>(payload) + 16));
}

void CQorLab::OnRefreshProfileResult(u64 sender, const void* payload, u64 length)
{
    // Byte 20 is read only after the length test, which || guarantees by stopping at the first
    // true condition. Any other result code leaves the unlocked items and balances untouched.
    if (!FromLogin(sender) || length < kRefreshProfileResultBytes ||
        static_cast<const u8*>(payload)[20] != kRefreshProfileAccepted)
        return;
    RefreshUnlockedItems();
    if (m_readOnly != nullptr)
        UpdateCurrency(m_readOnly->GetInt("profile_stats|Strands", 0), m_readOnly->GetInt("profile_stats|Gold", 0));
}
} // namespace NZyrEngine
