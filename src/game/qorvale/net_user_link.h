#pragma once

#include "base/types.h"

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
};

// The active signed-in user; null when none is signed in.
CQorNetUserLink* GetActiveNetUser();
// Makes user the active signed-in user (null: none); the online services call it on sign-in and sign-out.
void SetActiveNetUser(CQorNetUserLink* user);
} // namespace NZyrEngine
