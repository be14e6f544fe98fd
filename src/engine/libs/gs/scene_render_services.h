#pragma once

#include "gs/scene_render_build.h"

namespace NZyrEngine
{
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
};

// Installs the engine's build over tables (null uninstalls) with the process's one set of services.
void InstallSceneRenderBuild(CSceneNodeTables* tables);
} // namespace NZyrEngine
