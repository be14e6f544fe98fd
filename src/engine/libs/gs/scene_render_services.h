#pragma once

#include "gs/scene_render_build.h"

namespace NZyrEngine
{
class CGSceneList;

// The graphics services the engine hands its scene's render build: the canvas's dynamic instances get their
// per-slot lighting jobs and queue their main, shadow and cascade draws into the build's draw contexts, and the frame's shadow lights are the current
// shadow system's choice. Models whose scene has no graphics side of its own add no jobs of theirs.
class CGSceneRenderServices : public IGRenderBuildServices
{
public:
    // A model whose scene the model scene factory made gives that scene's render model while it is active with
    // graphics; other models add no jobs of theirs.
    IGRenderBuildModel* GetRenderModel(ISceneModel* model) override;
    // The manager's slots take one lighting job each (probe, irradiance) over the canvas's scene list.
    u32 GetDynamicInstanceCount() const override;
    void ApplyDynamicInstanceProbes(u32 slot) override;
    void UpdateDynamicInstanceIrradiance(u32 slot) override;
    // Before the draw jobs: the slots' object constants reset and queued with the renderer.
    void SubmitDynamicInstances(CGRenderer* renderer) override;
    void RenderDynamicInstancesMain(const SGSceneRenderParams& params) override;
    // Shadow casters of the light's map (its shadow slot as the pass value).
    void RenderDynamicInstancesShadow(CGLightInstance* light, const SGSceneRenderParams& params) override;
    void RenderDynamicInstancesCascade(const SGSceneRenderParams& params) override;
    // The lighting manager's primary light of the frame, chosen among the candidates the scenes' light updates
    // gave it (null without the canvas's lighting).
    CGLightInstance* SelectMainDirectionalLight() override;

    // The frame's levels become the scenes of the scene list (the first level of a frame replaces the last frame's
    // scenes; a frame without levels empties it at BeginVisibilityFrame), which then answers the lighting lookups of
    // the frame's jobs; its volume tables live from BeginVisibilityFrame to EndVisibilityFrame, and an actor's view
    // mask is the value of the volume holding its bounding sphere's centre.
    void AddVisibilityScene(IGRenderBuildModel* level) override;
    bool HasVisibilityData() const override;
    void BeginVisibilityFrame() override;
    void EndVisibilityFrame() override;
    void QueryVisibility(const SSceneSphere* spheres, u16* results, u32 count) override;
    // The scene list used (null: the canvas's current one).
    void SetSceneList(CGSceneList* list) { m_sceneList = list; }

private:
    CGSceneList* SceneList() const;

    CGSceneList* m_sceneList = nullptr;
    // Whether a level was registered since the last BeginVisibilityFrame.
    bool m_levelsAdded = false;
};

// Installs the engine's build over tables (null uninstalls) with the process's one set of services.
void InstallSceneRenderBuild(CSceneNodeTables* tables);
} // namespace NZyrEngine
