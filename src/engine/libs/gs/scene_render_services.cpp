#include "gs/scene_render_services.h"

#include "gs/canvas.h"
#include "gs/dynamic_instance_manager.h"
#include "gs/model_scene.h"
#include "gs/scene_services.h"
#include "nodes/model_node.h"

namespace NZyrEngine
{
namespace
{
// The draw context of a job as the manager's queue operations take it.
SGMeshQueueContext QueueContext(const SGSceneRenderParams& params, u32 value)
{
    SGMeshQueueContext context;
    context.queue = params.drawContext;
    context.value = value;
    return context;
}
} // namespace

IGRenderBuildModel* CGSceneRenderServices::GetRenderModel(ISceneModel* model)
{
    auto* node = dynamic_cast<CModel*>(model);
    auto* scene = node != nullptr ? dynamic_cast<CGModelScene*>(node->GetScene()) : nullptr;
    return scene != nullptr ? scene->GetRenderModel() : nullptr;
}

CGLightInstance* CGSceneRenderServices::SelectMainDirectionalLight()
{
    CGSceneServices* services = GetCurrentSceneServices();
    return services != nullptr && services->HasLighting() ? services->GetLightingManager().SelectPrimaryLight() : nullptr;
}

u32 CGSceneRenderServices::GetDynamicInstanceCount() const
{
    const CGDynInstanceManager* manager = GetDynInstanceManager();
    return manager != nullptr ? manager->GetSlotCount() : 0;
}

void CGSceneRenderServices::ApplyDynamicInstanceProbes(u32 slot)
{
    CGDynInstanceManager* manager = GetDynInstanceManager();
    if (const CGSceneList* scenes = GetCurrentSceneList(); manager != nullptr && scenes != nullptr)
        manager->ApplyReflectionProbes(slot, *scenes);
}

void CGSceneRenderServices::UpdateDynamicInstanceIrradiance(u32 slot)
{
    CGDynInstanceManager* manager = GetDynInstanceManager();
    if (const CGSceneList* scenes = GetCurrentSceneList(); manager != nullptr && scenes != nullptr)
        manager->UpdateIrradiance(slot, *scenes);
}

void CGSceneRenderServices::SubmitDynamicInstances(CGRenderer* renderer)
{
    if (CGDynInstanceManager* manager = GetDynInstanceManager(); manager != nullptr)
        manager->ResetObjectTransforms(renderer);
}

void CGSceneRenderServices::RenderDynamicInstancesMain(const SGSceneRenderParams& params)
{
    if (CGDynInstanceManager* manager = GetDynInstanceManager(); manager != nullptr && params.drawContext != nullptr)
        manager->RenderMain(QueueContext(params, 0));
}

void CGSceneRenderServices::RenderDynamicInstancesShadow(CGLightInstance* light, const SGSceneRenderParams& params)
{
    if (CGDynInstanceManager* manager = GetDynInstanceManager();
        manager != nullptr && params.drawContext != nullptr && light != nullptr && light->shadowSlot >= 0)
        manager->RenderShadows(QueueContext(params, static_cast<u32>(light->shadowSlot)));
}

void CGSceneRenderServices::RenderDynamicInstancesCascade(const SGSceneRenderParams& params)
{
    if (CGDynInstanceManager* manager = GetDynInstanceManager(); manager != nullptr && params.drawContext != nullptr)
        manager->RenderCascadeShadows(QueueContext(params, 0));
}

void InstallSceneRenderBuild(CSceneNodeTables* tables)
{
    static CGSceneRenderServices services;
    SetSceneRenderBuild(tables, tables != nullptr ? &services : nullptr);
}
} // namespace NZyrEngine
