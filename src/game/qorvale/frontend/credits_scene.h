// The credits' scene: an environment of its own with its physics under the "credits" screen's gravity and an
// orbiting camera. The camera stands at the screen's focus, distance, yaw and pitch; three random animations then
// wander its distance, yaw and pitch within the screen's ranges. While the credits run, each step hands the
// camera's pose to the scripts' "credits_camera" native and steps the entities and the physics.
#pragma once

#include "base/types.h"
#include "game/qorvale/client/game_camera.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/frontend/stage_flow.h"

#include <memory>

namespace NZyrEngine
{
class CJson;
class CQorScreenValues;

// The camera pose of a viewer camera: rotation q = yaw (degrees, about +Y) then pitch (degrees, about +X), the
// position distance back from focus along the rotated +Z.
void MakeCreditsViewerPose(const CVector3& focus, f32 distance, f32 yawDegrees, f32 pitchDegrees, CVector3* position,
                           CVector4* rotation);

class CQorCreditsScene final : public SQorEnvironment
{
public:
    // engine may be null; screens is not owned. Sets the scene up from the "credits" screen when it exists
    // (otherwise the scene stays idle: no camera, no steps).
    CQorCreditsScene(CQorvale* engine, CQorScreenValues* screens, const CJson& clientConfig);
    // Withdraws the camera pose from the scripts.
    ~CQorCreditsScene() override;

    // The simulation step of seconds: the camera's animations, its pose to the scripts, the entities, the physics
    // and their post update. Nothing without a camera.
    void Step(f32 seconds);
    // The end-of-frame step: the camera's view.
    void Sync(f32 seconds);
    // Applies the level's render settings and ambience.
    void ApplySettings() { ApplyLevelSettings(); }

    // The camera, null when the scene was not set up.
    const SQorCamera* GetCamera() const { return m_camera.get(); }
    const SQorCameraView& GetView() const { return m_view; }

private:
    void Setup(const CJson& clientConfig);

    CQorScreenValues* m_screens;
    std::unique_ptr<SQorCamera> m_camera;
    CVector3 m_focus = {0.0f, 0.0f, 0.0f};
    SQorCameraView m_view;
    SQorCreditsCameraPose m_pose = {};
};
} // namespace NZyrEngine
