/*
 * Keeps the provider module's leaderboards object in one global and forwards calls to it. Update
 * and shutdown do nothing while no object is held.
 */
#include "netservice/leaderboards.h"

#include "netservice/ns_provider.h"

namespace NZyrEngine
{
namespace
{
CNSLeaderboards* g_leaderboards = nullptr;
} // namespace

bool NSHasLeaderboards(void* providerModule)
{
    return CNSProvider::GetLeaderboards(providerModule) != nullptr;
}

void NSInitLeaderboards(void* providerModule, CJson* definitions)
{
    g_leaderboards = static_cast<CNSLeaderboards*>(CNSProvider::GetLeaderboards(providerModule));
    if (g_leaderboards != nullptr)
        g_leaderboards->Init(definitions);
}

void NSUpdateLeaderboards()
{
    if (g_leaderboards != nullptr)
        g_leaderboards->Update();
}

void NSShutdownLeaderboards()
{
    if (g_leaderboards != nullptr)
        g_leaderboards->Shutdown();
    // Cleared so that a later update or second shutdown cannot reach the stopped object.
    g_leaderboards = nullptr;
}
} // namespace NZyrEngine
