#pragma once

#include "base/types.h"
#include "game/qorvale/trophy_table.h"
#include "netservice/platform_front_ends.h"
#include "netservice/plugin_loader.h"

namespace NZyrEngine
{
// The trophies service over the platform module "svc_trophy".
class CQorPlatformTrophies : public CQorTrophyService
{
public:
    // Loads and starts the module.
    void Initialize() override { CPlatformTrophies::Initialize(); }
    // Stops and unloads the module.
    void Shutdown() override { CPlatformTrophies::Shutdown(); }
    // Passes the unlock to the module's "UnlockTrophy" when it exports one; otherwise nothing.
    void UnlockTrophy(u32 userIndex, const char* platformId) override
    {
        CPlatformTrophies::UnlockTrophy(userIndex, platformId);
    }
};
} // namespace NZyrEngine
