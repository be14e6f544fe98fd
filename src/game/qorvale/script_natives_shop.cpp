// The general namespace's loadout and item-shop natives: the signed-in user's saved loadouts and what the lab's
// shop would let the user buy.
#include "game/qorvale/net_user_link.h"
#include "game/qorvale/script_native_bodies.h"
#include "json/json.h"
#include "script/squirrel_script.h"

#include <cctype>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// Not owned, and null until SetLocalLab is called; the natives test it on each call.
CQorLabLink* g_lab = nullptr;

// The user of a script user index: the active one for a negative index or 0 (the only signed-in user until the
// online services keep more); null otherwise.
CQorNetUserLink* UserOfIndex(i64 index)
{
    return index <= 0 ? GetActiveNetUser() : nullptr;
}

// The user must not be null, as it is used unchecked. A stat that cannot be read counts as 0, so a
// currency the user has never held is an empty balance.
i64 ProfileStat(CQorNetUserLink* user, const char* path)
{
    i64 value = 0;
    return user->GetProfileInteger(path, &value) ? value : 0;
}
} // namespace

CQorLabLink* GetLocalLab()
{
    return g_lab;
}

void SetLocalLab(CQorLabLink* lab)
{
    g_lab = lab;
}

// Gives -1 without a user, 0 for an item already unlocked, 1 when level or prestige is too low, 2
// when a currency is short and 3 when the item can be bought. The first match wins, so an unlocked
// item gives 0 even if the user could not afford it. A null lab only skips the unlock test.
i64 CanPurchaseItem(const CJson& item, CQorNetUserLink* user, CQorLabLink* lab)
{
    if (user == nullptr)
        return -1;
    if (lab != nullptr && lab->IsItemUnlocked(item.GetSymbol("name", CSymbol64())))
        return 0;
    const u64 level = static_cast<u64>(ProfileStat(user, "profile_stats|PlayerLevel"));
    const u64 prestige = static_cast<u64>(ProfileStat(user, "profile_stats|PrestigeRank"));
    // A prerequisite the item lacks defaults to 0, which any unsigned level or prestige meets.
    if (level < static_cast<u64>(item.GetInt("prereqs|level", 0)) ||
        prestige < static_cast<u64>(item.GetInt("prereqs|prestige", 0)))
        return 1;
    // Passing null starts the walk and passing the last member continues it. An item with no cost
    // members falls through to 3.
    for (void* member = item.IterateMembers("cost", nullptr); member != nullptr;
         member = item.IterateMembers("cost", member))
    {
        const char* currency = CJson::GetMemberKey(member);
        char path[300];
        std::snprintf(path, sizeof(path), "cost|%s", currency);
        const i64 price = item.GetInt(path, 0);
        // The balance is stored under the currency's name with its first letter in upper case:
        // "gold" has its price at cost|gold and its balance at profile_stats|Gold. The cast is
        // needed because toupper is undefined for negative characters.
        std::snprintf(path, sizeof(path), "profile_stats|%c%s",
                      std::toupper(static_cast<unsigned char>(currency[0])), currency[0] != '\0' ? currency + 1 : "");
        // A balance equal to the price is enough. Each currency is tested by itself, and the first
        // short one ends the check.
        if (ProfileStat(user, path) < price)
            return 2;
    }
    return 3;
}

SQInteger GeneralCanPurchaseItemNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    // Without a lab the answer is -1 here, before CanPurchaseItem could go on without its unlock
    // test.
    CQorLabLink* lab = GetLocalLab();
    if (lab == nullptr)
        return script->ReturnInteger(-1);
    CJson item;
    script->CopyToJson(&item, "$1", "");
    return script->ReturnInteger(CanPurchaseItem(item, GetActiveNetUser(), lab));
}

SQInteger GeneralItemUnlockedNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    CQorLabLink* lab = GetLocalLab();
    return script->ReturnBool(lab != nullptr && lab->IsItemUnlocked(script->GetSymbol("$1", CSymbol64(), false)));
}

SQInteger GeneralProfileLoadoutNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    // An omitted index reads as -1, which UserOfIndex maps to the active user.
    CQorNetUserLink* user = UserOfIndex(script->GetInteger("$2", -1, false));
    CJson* profile = user != nullptr ? user->GetProfile() : nullptr;
    if (profile == nullptr)
        return script->ReturnBool(false);
    const char* path = script->GetString("$3", "loadout", false);
    const u64 count = profile->GetCount(path);
    for (u64 i = 0; i < count; ++i)
    {
        char from[1100];
        char to[64];
        // The path is cut to 1023 characters, the same limit as when saving, so both natives
        // address the same entry. With brackets, up to 20 digits and the terminator that needs
        // 1046 bytes, within the 1100.
        std::snprintf(from, sizeof(from), "%.1023s[%llu]", path, static_cast<unsigned long long>(i));
        std::snprintf(to, sizeof(to), "$1[%llu]", static_cast<unsigned long long>(i));
        script->CopyFromJson(*profile, from, to);
    }
    return script->ReturnBool(true);
}

SQInteger GeneralSaveProfileLoadoutNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (script == nullptr)
        return 0;
    CQorNetUserLink* user = UserOfIndex(script->GetInteger("$2", -1, false));
    CJson* profile = user != nullptr ? user->GetProfile() : nullptr;
    if (profile == nullptr)
        return script->ReturnBool(false);
    char path[1024];
    std::snprintf(path, sizeof(path), "%s", script->GetString("$3", "loadout", false));
    // The stored loadout keeps its length: elements of $1 beyond it are not stored.
    const u64 count = profile->GetCount(path);
    (void)profile->Remove(path);
    // The count has to be taken before the removal, since afterwards the old length is gone. With
    // 3 stored elements and 5 in $1, elements 0 to 2 are written; with a count of 0 nothing is
    // written and the result is still true.
    for (u64 i = 0; i < count; ++i)
    {
        char from[64];
        char to[1100];
        std::snprintf(from, sizeof(from), "$1[%llu]", static_cast<unsigned long long>(i));
        std::snprintf(to, sizeof(to), "%s[%llu]", path, static_cast<unsigned long long>(i));
        script->CopyToJson(profile, from, to);
    }
    // The edits went straight into the profile's JSON, so the user object has to be told of them
    // separately, once they are complete.
    user->MarkProfileChanged();
    return script->ReturnBool(true);
}
} // namespace NZyrEngine
