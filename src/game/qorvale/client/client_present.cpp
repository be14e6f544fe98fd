// The client's presentation step, once a frame after its simulation frame: the round's panels, then by phase the
// local players' presentation with the per-player effects jobs around it, the shadow range widened while a local
// player spawns, and a requested shield shown at once in the displayed state.
#include "game/qorvale/client/qor_client.h"

#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/client/post_match_view.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
constexpr f32 kSpawnShadowDistance = 300.0f;
constexpr u64 kShieldRequest = 1ull << 20;
} // namespace

void CQorClient::Present()
{
    if (!showsGraphics)
        return;
    const u32 e = phase;
    PresentRound(realFrameTime);
    if (e <= kPhaseTransition)
    {
        for (SQorLocalPlayer* player : localPlayers)
            player->Present(scaledFrameTime);
        return;
    }
    if (phase == kPhasePostRound || phase == kPhaseEnded)
        return;

    // While a local player spawns the shadows reach at least the spawn distance; afterwards the level's again.
    bool spawning = false;
    if (chooserEnvironment == nullptr)
        for (const SQorLocalPlayer* player : localPlayers)
            if (const SQorPlayerState* state = GetPlayerState(player->GetSlot());
                state != nullptr && SQorPlayerStateView(*state).Has(kStateSpawning))
            {
                spawning = true;
                break;
            }
    if (spawning && (clientFlags & kFlagShadowRaised) == 0)
    {
        renderer.SetShadowCascadeDistance(std::max(levelShadowDistance, kSpawnShadowDistance));
        clientFlags |= kFlagShadowRaised;
    }
    else if (!spawning && (clientFlags & kFlagShadowRaised) != 0)
    {
        renderer.SetShadowCascadeDistance(levelShadowDistance);
        clientFlags &= ~kFlagShadowRaised;
    }

    // A requested shield shows at once; bit 52 tells that this client put it there.
    for (const SQorLocalPlayer* player : localPlayers)
        if ((player->currentInput.buttons & kShieldRequest) != 0)
            if (SQorPlayerState* state = GetPlayerState(player->GetSlot());
                state != nullptr && !SQorPlayerStateView(*state).Has(kStateShielding))
            {
                SetPlayerStateBit(state, kStateShielding, true);
                SetPlayerStateBit(state, kStateShieldPredicted, true);
            }

    StartEffectsJobs();
    for (SQorLocalPlayer* player : localPlayers)
        player->Present(scaledFrameTime);
    FinishEffectsJobs();
    PresentHuds();
    // The post-match camera holds its pose; the name tags of the landed players are drawn from it.
    if (postMatchView != nullptr)
        postMatchView->Present(hudCanvas, scaledFrameTime);
}

bool CQorClient::IsRecordingFrames() const
{
    const u32 states = (clientFlags & kStatesReceivedMask) >> kStatesReceivedShift;
    return phase == kPhasePlaying && recorderClipOpen && states >= 2;
}
} // namespace NZyrEngine
