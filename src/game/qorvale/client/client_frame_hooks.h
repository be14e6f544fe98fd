// The client frame's calls into presentation and player-control parts that are built elsewhere: the chooser and
// transition screens, the post-match and awards screens, the disasters, the per-entity client update, the
// cosmetics and collectables passes, the player materials, the platform events, the local players' playing step,
// zone frame, post-match step, post job and shot prediction, and the destroy effect of a removed entity. The frame
// (client_frame.cpp) calls them in its order; until a part installs its operation each entry is a stand-in that
// counts its calls (atomically: the player materials and the post job run on task workers); the chooser and
// transition entries count their calls and run the client's own screen steps, the player materials entry the
// client's damage materials.
#pragma once

#include "base/types.h"
#include "numerics/matrix.h"

namespace NZyrEngine
{
class CQorClient;
struct SQorEntity;
struct SQorLocalPlayer;

enum class EQorClientFrameHook : u32
{
    UpdateChooserEnvironment,
    ChooserFrame,
    TransitionFrame,
    PostMatchFrame,
    AwardsFrame,
    UpdateDisasters,
    PlayerPlayingStep,
    EntityClientUpdate,
    CosmeticsAndCollectables,
    PlayerMaterials,
    PlatformEvents,
    PlayerZoneFrame,
    PlayerPostMatchStep,
    PlayerPostJob,
    PredictPendingShot,
    PlayDestroyEffect,
    Count,
};

struct SQorClientFrameHooks
{
    // The chooser environment's update (phases 0 and 4, while one exists) with the scaled frame time.
    void (*updateChooserEnvironment)(CQorClient* client, f32 seconds);
    // The screens of phases 2 (chooser), 3 (transition), 7 (post-match) and 8 (awards).
    void (*chooserFrame)(CQorClient* client);
    void (*transitionFrame)(CQorClient* client);
    void (*postMatchFrame)(CQorClient* client);
    void (*awardsFrame)(CQorClient* client);
    // The disaster motion with the scaled frame time (play and post-match, not lagging).
    void (*updateDisasters)(CQorClient* client, f32 seconds);
    // Phase 5: each local player's playing step (scaled frame time), every entity's client update in used-list
    // order, the cosmetics and collectables passes, then each slot's materials (slot 0-7, on a task worker).
    void (*playerPlayingStep)(SQorLocalPlayer* player, f32 seconds);
    void (*entityClientUpdate)(CQorClient* client, SQorEntity* entity);
    void (*cosmeticsAndCollectables)(CQorClient* client);
    void (*playerMaterials)(CQorClient* client, u32 slot);
    // The platform events after the entities' post step (play and post-match, not lagging).
    void (*platformEvents)(CQorClient* client, f32 seconds);
    // A player entity follows the zone's frame (the zone's orientation as a 3×4 matrix).
    void (*playerZoneFrame)(SQorEntity* entity, const CMatrix34& zoneFrame);
    // Phase 7: each local player's post-match step (its aim frame).
    void (*playerPostMatchStep)(SQorLocalPlayer* player);
    // One local player's post job (camera and aim, abilities, visibility; on a task worker).
    void (*playerPostJob)(SQorLocalPlayer* player, f32 seconds);
    // After the frame's job wait: each local player's pending-shot prediction.
    void (*predictPendingShot)(SQorLocalPlayer* player);
    // An entity removed with its children plays its destroy effect first.
    void (*playDestroyEffect)(CQorClient* client, SQorEntity* entity);
};

// The table in use.
SQorClientFrameHooks& GetClientFrameHooks();
// Puts every stand-in back and clears the counts.
void ResetClientFrameHooks();
// Calls counted by the stand-in of a kind.
u64 GetClientFrameHookCalls(EQorClientFrameHook hook);
} // namespace NZyrEngine
