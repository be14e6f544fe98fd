// The stand-in users module's platform queries. The platform's signed-in
// player is given by the environment variable ZYR_SVC_USER as
// "<account>:<online name>" (one per process, so two processes are two
// players); without it nobody is signed in and there is no account. Local
// guests (user indexes 1-3) have neither account nor online name.
#include "base/types.h"
#include "game/qorvale/plugins/plugin_common.h"

#include <cstdlib>
#include <cstring>

namespace
{
// The account and name of the primary user; false without a usable variable.
bool ReadPlatformUser(long long* account, const char** name)
{
    const char* text = std::getenv("ZYR_SVC_USER");
    if (text == nullptr)
        return false;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != ':' || value < 0)
        return false;
    *account = value;
    *name = end + 1;
    return true;
}
} // namespace

extern "C"
{
    __attribute__((visibility("default"))) int LoggedOn()
    {
        long long account = 0;
        const char* name = nullptr;
        return ReadPlatformUser(&account, &name) ? 1 : 0;
    }

    __attribute__((visibility("default"))) NZyrEngine::i64 GetAccountID(NZyrEngine::u32 userIndex)
    {
        long long account = 0;
        const char* name = nullptr;
        return userIndex == 0 && ReadPlatformUser(&account, &name) ? account : -1;
    }

    __attribute__((visibility("default"))) const char* GetOnlineID(NZyrEngine::u32 userIndex)
    {
        long long account = 0;
        const char* name = nullptr;
        return userIndex == 0 && ReadPlatformUser(&account, &name) ? name : nullptr;
    }
}
