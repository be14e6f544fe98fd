#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CJson;
}

namespace NZyrEngine
{
// The active signed-in online user as the script natives use it: profile values by path ('|'-separated), read
// from the read-only profile first and then the read-write one, and written into the read-write profile. A write
// of the value already stored changes nothing; any other marks the profile changed and, for a user that is not a
// guest, goes on to the online profile service. The online services provide the user; until they exist there is
// none and the natives give their defaults.
class CQorNetUserLink
{
public:
    virtual ~CQorNetUserLink() = default;
    // True when the profiles hold a value of that kind at path; *value receives it.
    virtual bool GetProfileBool(const char* path, bool* value) = 0;
    virtual bool GetProfileInteger(const char* path, i64* value) = 0;
    virtual bool GetProfileReal(const char* path, f64* value) = 0;
    virtual void SetProfileBool(const char* path, bool value) = 0;
    virtual void SetProfileInteger(const char* path, i64 value) = 0;
    virtual void SetProfileReal(const char* path, f64 value) = 0;
    // The read-write profile for whole records (loadouts); null when the user has none.
    virtual CJson* GetProfile() = 0;
    // Marks the read-write profile changed after a direct edit of GetProfile.
    virtual void MarkProfileChanged() = 0;
};

// The lab of the local user: the items the user has unlocked. The front end provides it.
class CQorLabLink
{
public:
    virtual ~CQorLabLink() = default;
    // True when the sorted list of unlocked items holds item.
    virtual bool IsItemUnlocked(CSymbol64 item) = 0;
};

// The active signed-in user; null when none is signed in.
CQorNetUserLink* GetActiveNetUser();
// Makes user the active signed-in user (null: none); the online services call it on sign-in and sign-out.
void SetActiveNetUser(CQorNetUserLink* user);
// The local user's lab; null without a local user or lab.
CQorLabLink* GetLocalLab();
void SetLocalLab(CQorLabLink* lab);

// What a purchase of an item record ("name", "prereqs|level", "prereqs|prestige", "cost" with one integer price
// per currency) would meet: -1 without a signed-in user, 0 owned already, 1 prerequisites missing, 2 a currency
// short (the profile stat "profile_stats|<Currency>" with the name's first letter upper-cased), 3 purchasable.
i64 CanPurchaseItem(const CJson& item, CQorNetUserLink* user, CQorLabLink* lab);
} // namespace NZyrEngine
