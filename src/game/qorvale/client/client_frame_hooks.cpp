/*
 * Keeps the table of functions the client frame calls, with a call counter for each kind. The
 * table starts as a copy of constant defaults, which count the call and in several cases then run
 * the client's own step. Writing an entry through GetClientFrameHooks installs an operation; the
 * defaults do the counting, so a replaced entry's count stands still.
 */
#include "game/qorvale/client/client_frame_hooks.h"

#include "game/qorvale/client/awards_state.h"
#include "game/qorvale/client/model_materials.h"
#include "game/qorvale/client/qor_client.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
std::atomic<u64> g_calls[static_cast<u32>(EQorClientFrameHook::Count)];

template <EQorClientFrameHook Kind> void Count()
{
    g_calls[static_cast<u32>(Kind)].fetch_add(1, std::memory_order_relaxed);
}

using H = EQorClientFrameHook;

// Entries match the struct's members by position, so their order must follow SQorClientFrameHooks.
// Several share a signature, and swapping two of those would still compile.
constexpr SQorClientFrameHooks kStandIns = {
    [](CQorClient*, f32) { Count<H::UpdateChooserEnvironment>(); },
    [](CQorClient* client) {
        Count<H::ChooserFrame>();
        client->UpdateChooserFrame();
    },
    [](CQorClient* client) {
        Count<H::TransitionFrame>();
        client->UpdateTransitionFrame();
    },
    [](CQorClient* client) {
        Count<H::PostMatchFrame>();
        UpdatePostMatchScreens(client);
    },
    [](CQorClient* client) {
        Count<H::AwardsFrame>();
        (void)UpdateAwards(client);
    },
    [](CQorClient*, f32) { Count<H::UpdateDisasters>(); },
    [](SQorLocalPlayer* player, f32 seconds) {
        Count<H::PlayerPlayingStep>();
        player->PredictShieldDeceleration(seconds);
    },
    [](CQorClient* client, SQorEntity* entity) {
        Count<H::EntityClientUpdate>();
        client->UpdateEntityParms(entity);
    },
    [](CQorClient*) { Count<H::CosmeticsAndCollectables>(); },
    [](CQorClient* client, u32 slot) {
        Count<H::PlayerMaterials>();
        UpdatePlayerDamageMaterials(client, slot);
    },
    [](CQorClient* client, f32) {
        Count<H::PlatformEvents>();
        client->UpdatePlatform();
    },
    [](SQorEntity*, const CMatrix34&) { Count<H::PlayerZoneFrame>(); },
    [](SQorLocalPlayer*) { Count<H::PlayerPostMatchStep>(); },
    [](SQorLocalPlayer* player, f32 seconds) {
        Count<H::PlayerPostJob>();
        player->RunPostJob(seconds);
    },
    [](SQorLocalPlayer* player) {
        Count<H::PredictPendingShot>();
        player->PredictPendingShot();
    },
    [](CQorClient*, SQorEntity*) { Count<H::PlayDestroyEffect>(); },
};

SQorClientFrameHooks g_hooks = kStandIns;
} // namespace

SQorClientFrameHooks& GetClientFrameHooks()
{
    return g_hooks;
}

// Task workers read the table without a lock, so a reset belongs where no frame jobs are running.
void ResetClientFrameHooks()
{
    g_hooks = kStandIns;
    for (std::atomic<u64>& calls : g_calls)
        calls.store(0, std::memory_order_relaxed);
}

// The hook must be a real kind: Count is the array's size, not an index into it.
u64 GetClientFrameHookCalls(EQorClientFrameHook hook)
{
    return g_calls[static_cast<u32>(hook)].load(std::memory_order_relaxed);
}
} // namespace NZyrEngine
