// The post-match view: the fixed camera the end of a match is shown from and the name tags over the players who
// have landed on the platform. The post-match message makes it (with graphics): the camera stands where the
// "game_data" screen places the platform's post-match camera ("platforms|#<platform>|postmatch": a string naming
// the entry, or the entry itself), looks along its forward axis with up kept to +y, and holds that pose (a frozen
// free camera whose field of view is the entry's scale, in radians). Every presented frame of the post-match the
// tags of the slots that have landed and were not kicked are drawn from it into viewport 0; the awards state
// removes it. Main thread only.
#pragma once

#include "game/qorvale/client/client_tag_world.h"
#include "game/qorvale/client/game_camera.h"
#include "game/qorvale/client/smart_tags.h"

namespace NZyrEngine
{
class CQorClient;

struct SQorPostMatchView
{
    // A view of client's match: the camera from the client configuration's "camera|..." settings for viewport 0,
    // the tag view with the post-match tags configuration, no aware markers and no own slot.
    explicit SQorPostMatchView(CQorClient& client);

    // Poses the camera at position (world units) looking along forward (a zero forward looks along +z) with a
    // vertical field of view of fov radians; the tag view takes the same eye and axes (side, up, forward).
    void SetPose(const CVector3& position, const CVector3& forward, f32 fov);
    // One presented frame: applies the camera to its node by seconds, then draws the tags of the landed slots
    // that were not kicked on canvas (without one the tags are neither drawn nor aged).
    void Present(IQorHudCanvas* canvas, f32 seconds);

    CQorClient& client;
    SQorCamera camera;
    SQorCameraView node;
    CQorClientTagWorld world;
    SQorTagView view;
    SQorSmartTagSet tags;
    // The entity tagged for each slot this frame (~0: none).
    u64 targets[8] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    // Frames presented.
    u64 frames = 0;
};

// Poses camera as a frozen free camera at position (world units) looking along forward (a zero forward looks along
// +z) with up kept to +y (+z when looking straight up or down), with a vertical field of view of fov radians (1
// when not a positive number); axes receives its side, up and forward axes.
void PoseFrozenCamera(SQorCamera& camera, const CVector3& position, const CVector3& forward, f32 fov,
                      CVector3 (&axes)[3]);
// The platform's camera entry of kind ("postmatch", "awards") on the "game_data" screen: "platforms|#<platform>|
// <kind>" is a string naming the entry, or the entry itself; its "camera|position[0..2]" (0), "camera|forward[0..2]"
// (0, 0, 1), "camera|scale" (1) and, when player is given, "player|position[0..2]" (0). False without the screen
// (the defaults are given then).
bool ReadGameDataCamera(const CQorClient& client, const char* kind, CVector3* position, CVector3* forward, f32* scale,
                        CVector3* player = nullptr);
// The post-match message's view step: makes the client's view, poses it from the "game_data" screen and sets the
// level's "events|platform|parms|post_match|face_camera_angle" to the heading of the camera's forward axis.
void CreatePostMatchView(CQorClient* client);
// The heading of a camera orientation's forward axis as the level's post-match parameter takes it (radians).
f32 PostMatchFaceCameraAngle(const CVector4& q);
} // namespace NZyrEngine
