// Stand-in net-service provider: answers the entries the game calls at
// start-up, every frame and at shutdown, and logs them. It offers no online
// service: there is no overlay and no user.
#include "game/qorvale/plugins/plugin_common.h"
#include "game/qorvale/plugins/provider_social.h"

namespace
{
using NZyrEngine::ErrCode;
using NZyrEngine::u32;
using NZyrEngine::u64;

// A social object that only logs its start and release.
class CStandInSocial final : public NZyrEngine::CQorProviderSocial
{
public:
    void ProviderOperation0() override {}
    void ProviderOperation1() override {}
    void ProviderOperation2() override {}
    ErrCode Start(u32 flags) override
    {
        PluginLog("Social: start(%u)", flags);
        return 0;
    }
    void ProviderOperation4() override {}
    void Release() override { PluginLog("Social: release"); }
};

// Counts the frame updates and logs the count when the module is unloaded.
struct SUpdateCount
{
    u64 count = 0;
    u64 microseconds = 0;
    ~SUpdateCount()
    {
        PluginLog("Update called %llu times over %llu us", static_cast<unsigned long long>(count),
                  static_cast<unsigned long long>(microseconds));
    }
};

CStandInSocial g_social;
SUpdateCount g_updates;
} // namespace

extern "C"
{
    __attribute__((visibility("default"))) void InitGlobals(void* allocator)
    {
        PluginLog("InitGlobals(%s)", allocator != nullptr ? "allocator" : "null");
    }

    __attribute__((visibility("default"))) NZyrEngine::CQorProviderSocial* Social()
    {
        return &g_social;
    }

    // Logs the first update and counts the others; the count is logged when the module is unloaded.
    __attribute__((visibility("default"))) void Update(u64 microseconds, void* context)
    {
        if (g_updates.count == 0)
            PluginLog("Update(%llu us, %s) first frame", static_cast<unsigned long long>(microseconds),
                      context != nullptr ? "update table" : "no table");
        ++g_updates.count;
        g_updates.microseconds += microseconds;
    }

    __attribute__((visibility("default"))) NZyrEngine::i32 ModalUIVisible()
    {
        return 0;
    }
}
