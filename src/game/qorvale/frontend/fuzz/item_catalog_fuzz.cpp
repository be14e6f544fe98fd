// Fuzz target for the lab's item catalogue: the input is a catalogue message (announced size, zlib stream). It
// goes through inflation, the content walk and the browser, then every item shown is checked for purchase, and
// the same tree goes through the offline list walk. Every input must end without a fault and every purchase
// answer must lie in -1..3.
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/frontend/lab_shop.h"
#include "game/qorvale/frontend/screen_values.h"
#include "json/json.h"
#include "json/json_traversal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace NZyrEngine;

namespace
{
class CFuzzUser final : public CQorNetUserLink
{
public:
    bool GetProfileBool(const char*, bool*) override { return false; }
    bool GetProfileInteger(const char* path, i64* value) override
    {
        *value = std::strcmp(path, "profile_stats|Gold") == 0 ? 50 : 3;
        return true;
    }
    bool GetProfileReal(const char*, f64*) override { return false; }
    void SetProfileBool(const char*, bool) override {}
    void SetProfileInteger(const char*, i64) override {}
    void SetProfileReal(const char*, f64) override {}
    CJson* GetProfile() override { return nullptr; }
    void MarkProfileChanged() override {}
};

class CFuzzAssets final : public IQorLabAssets
{
public:
    bool LoadFormPack(const char* file, CJson* pack) override
    {
        const char* text = R"({"a":{"resource":{"scene":"s"}},"b":{"resource":{"scene":7}}})";
        return file[0] == 'p' && pack->ParseText(text, std::strlen(text)) == 0;
    }
    bool HasAssetArchive(CSymbol64 asset) override { return (asset.Value() & 1) == 0; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    CJson profile;
    const char* text = R"({"unlockeditems":["x","y",5]})";
    if (profile.ParseText(text, std::strlen(text)) != 0)
        std::abort();
    CFuzzUser user;
    CFuzzAssets assets;
    CQorScreenValues screens;
    screens.Make("lab_browser");
    CQorLab lab(&screens, &user, &profile, &assets);
    lab.SetLoginPeer(1);
    lab.RefreshUnlockedItems();
    lab.OnItemPurchaseCatalog(1, data, size);
    CJson* browser = screens.Find("lab_browser");
    CJson catalog;
    if (CQorLab::UnpackCatalog(data, size, &catalog))
        lab.ShowOfflineItems(catalog);
    for (void* member = browser->IterateMembers("item_unlocks", nullptr); member != nullptr;
         member = browser->IterateMembers("item_unlocks", member))
    {
        char path[1200];
        const char* category = CJson::GetMemberKey(member);
        std::snprintf(path, sizeof(path), "item_unlocks|%s", category);
        const u64 count = browser->GetCount(path);
        for (u64 i = 0; i < count && i < 64; ++i)
        {
            std::snprintf(path, sizeof(path), "item_unlocks|%s[%llu]", category, static_cast<unsigned long long>(i));
            // The item record as the script hands it over: a copy of the element.
            CJson item;
            CJsonTraversal copy;
            copy.Traverse(&item, browser, "", path);
            const i64 answer = lab.CanPurchaseItem(item);
            if (answer < -1 || answer > 3)
                std::abort();
        }
    }
    return 0;
}
