// The smart tags' view of a client's match for one local player: which entities may be tagged, where their bodies
// and heads are on that player's screen, and what the tag of each player slot shows. Everything is in the zone
// space of the followed body, where the player's look-at camera keeps its eye and orientation; the camera is a
// pinhole of the look-at camera's field of view (vertical, 60 degrees while it has none) over the viewport size the
// HUD canvas gives, with pixel y growing downwards. A world without a local player (the post-match view) is seen
// from the camera SetCamera gives it; a target of it is on screen when its body projects inside the viewport.
// Main thread only.
#pragma once

#include "game/qorvale/client/smart_tags.h"

namespace NZyrEngine
{
class CQorClient;
struct SQorLocalPlayer;

class CQorClientTagWorld final : public IQorTagWorld
{
public:
    CQorClientTagWorld(CQorClient& client, SQorLocalPlayer& player) : m_client(client), m_player(&player) {}
    explicit CQorClientTagWorld(CQorClient& client) : m_client(client), m_player(nullptr) {}

    // Fills the view for this frame: camera axes and eye, the slots' names, teams, form icons, platforms, health
    // and colours, the ball as the one extra target, and the slots' entity ids (-1 for empty slots). Viewport
    // width and height are in pixels. False when the player has no look-at camera (nothing is tagged then).
    bool FillView(SQorTagView& view, u64 (&slotEntities)[8], f32 width, f32 height);
    // Sets the camera: eye and orthonormal axes in zone space (side = up x forward), the vertical field of view
    // in radians (60 degrees when not above 0) and the viewport size in pixels.
    void SetCamera(const f32 (&eye)[3], const f32 (&side)[3], const f32 (&up)[3], const f32 (&forward)[3], f32 fov,
                   f32 width, f32 height);

    bool IsTaggable(u64 id) const override;
    bool IsCloaked(u64 slot) const override;
    bool Probe(u64 id, SQorTagProbe* out) const override;

    // A point of zone space on the viewport of the last FillView, in pixels (y down); false when it lies behind
    // the near plane, beyond the far one, or the camera is degenerate.
    bool Project(const f32 (&point)[3], f32 out[2]) const;

private:
    CQorClient& m_client;
    SQorLocalPlayer* m_player;
    f32 m_eye[3] = {};
    f32 m_side[3] = {};
    f32 m_up[3] = {};
    f32 m_forward[3] = {};
    f32 m_tanHalfFov = 0.0f;
    f32 m_size[2] = {};
};
} // namespace NZyrEngine
