#pragma once

#include "gs/graphics_scene.h"
#include "gs/scene_render_build.h"

namespace NZyrEngine
{
// The render build's view of one graphics scene: a level's visibility, culling, fades and main, shadow and
// cascade draws, or an actor's viewports, culling and draws, each forwarded to the scene's own per-frame members
// with the job's draw context. The camera of a view is its renderer's centre-eye camera (the origin without a
// renderer). The scene must outlive the model and stay active while builds use it.
class CGSceneRenderModel : public IGRenderBuildModel
{
public:
    explicit CGSceneRenderModel(CGScene* scene) : m_scene(scene) {}

    CGScene* GetScene() const { return m_scene; }

    // Levels: potentially-visible sets, frustum bits, lights and mesh fades of a view.
    void ComputeVisibility(const SSceneView& view) override;
    void UpdateLightBounds() override;
    void CullMeshes(const SSceneView& view) override;
    void UpdateMeshFade(const SSceneView& view) override;
    // Levels and actors: the scene's textures asked of the streamer as seen from the view's camera.
    void AddStreamingSamples(const SSceneView& view) override;
    // Lights of levels and actors after culling, with every viewport's camera of the view's renderer, asking the
    // current shadow system for their shadows.
    void UpdateLevelLightTransforms(const SSceneView& view) override;
    void UpdateActorLightTransforms(const SSceneView& view) override;
    // Actors: the viewports before culling (a query when the actor has meshes), and culling per view.
    u16 ResolveViewMask(bool* needsQuery) override;
    SSceneSphere GetWorldBoundingSphere() const override;
    void SetViewMask(u16 mask) override;
    void AddToView(const SSceneView& view) override;
    void GetCascadeBounds(f32 box[6]) const override;
    // Draws: a level's meshes (main, one bit per mesh for a light's casters, cascades), an actor's meshes (main,
    // a light's map, cascades).
    void RenderLevel(const SGSceneRenderParams& params) override;
    u32 GetMeshVisibilityWords() const override;
    bool RenderShadowMeshes(CGLightInstance* light, u32* bits, u32 words, const SGSceneRenderParams& params) override;
    void RenderCascadeShadow(const SGSceneRenderParams& params) override;
    void RenderMain(const SGSceneRenderParams& params) override;
    void RenderShadow(CGLightInstance* light, const SGSceneRenderParams& params) override;
    void RenderCascadeCaster(i32 record, const SGSceneRenderParams& params) override;

private:
    CGScene* m_scene;
};

// The camera position (world space) of viewport v under renderer (the origin without one).
CVector3 SceneViewCamera(const CGRenderer* renderer, u32 viewport);
} // namespace NZyrEngine
