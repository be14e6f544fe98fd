#pragma once

#include "gs/scene_render_build.h"

namespace NZyrEngine
{
// The graphics services the engine hands its scene's render build: the canvas's dynamic instances queue their
// main, shadow and cascade draws into the build's draw contexts, and the frame's shadow lights are the current
// shadow system's choice. Models whose scene has no graphics side of its own add no jobs of theirs.
class CGSceneRenderServices : public IGRenderBuildServices
{
public:
    void RenderDynamicInstancesMain(const SGSceneRenderParams& params) override;
    // Shadow casters of the light's map (its shadow slot as the pass value).
    void RenderDynamicInstancesShadow(CGLightInstance* light, const SGSceneRenderParams& params) override;
    void RenderDynamicInstancesCascade(const SGSceneRenderParams& params) override;
};

// Installs the engine's build over tables (null uninstalls) with the process's one set of services.
void InstallSceneRenderBuild(CSceneNodeTables* tables);
} // namespace NZyrEngine
