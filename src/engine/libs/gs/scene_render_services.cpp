/*
 * Answers the render build's requests by forwarding them to process-wide objects looked up at each
 * call: the scene list, the current scene services and the dynamic instance manager. When a lookup
 * yields null, the request does nothing or returns zero, false or null. Levels have to be
 * registered before BeginVisibilityFrame, which builds the list's volume tables; mask queries
 * belong between it and EndVisibilityFrame, which releases them. The m_levelsAdded flag links
 * these calls by telling whether the list already holds scenes of the coming frame.
 */
#include "gs/scene_render_services.h"

#include "gs/canvas.h"
#include "gs/dynamic_instance_manager.h"
#include "gs/model_scene.h"
#include "gs/scene_list.h"
#include "gs/scene_render_model.h"
#include "gs/scene_services.h"
#include "nodes/model_node.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
// The draw context of a job as the manager's queue operations take it.
SGMeshQueueContext QueueContext(const SGSceneRenderParams& params, u32 value)
{
    // The value is 0 for main and cascade draws; only the shadow draws pass something else, the
    // light's shadow slot.
    SGMeshQueueContext context;
    context.queue = params.drawContext;
    context.value = value;
    return context;
}
} // namespace

IGRenderBuildModel* CGSceneRenderServices::GetRenderModel(ISceneModel* model)
{
    // A dynamic_cast of a null pointer gives null, so a null model and a node without a scene end
    // in the same null result as a model of another type.
    auto* node = dynamic_cast<CModel*>(model);
    auto* scene = node != nullptr ? dynamic_cast<CGModelScene*>(node->GetScene()) : nullptr;
    return scene != nullptr ? scene->GetRenderModel() : nullptr;
}

CGSceneList* CGSceneRenderServices::SceneList() const
{
    return m_sceneList != nullptr ? m_sceneList : GetCurrentSceneList();
}

void CGSceneRenderServices::AddVisibilityScene(IGRenderBuildModel* level)
{
    CGSceneList* list = SceneList();
    const auto* model = dynamic_cast<CGSceneRenderModel*>(level);
    if (list == nullptr || model == nullptr || model->GetScene() == nullptr)
        return;
    // Only the first accepted level clears the list: with levels A and B, A drops the old scenes
    // and B is appended, leaving A and B. A rejected level has returned above and leaves both list
    // and flag alone.
    if (!m_levelsAdded)
        list->ClearScenes();
    m_levelsAdded = true;
    list->AddScene(model->GetScene());
}

bool CGSceneRenderServices::HasVisibilityData() const
{
    const CGSceneList* list = SceneList();
    return list != nullptr && list->HasVolumeSet();
}

void CGSceneRenderServices::BeginVisibilityFrame()
{
    CGSceneList* list = SceneList();
    if (list == nullptr)
        return;
    if (!m_levelsAdded)
        list->ClearScenes();
    // Cleared here so that the next AddVisibilityScene starts a new set; without it, scenes would
    // pile up from frame to frame.
    m_levelsAdded = false;
    list->BuildVolumeTables();
}

void CGSceneRenderServices::EndVisibilityFrame()
{
    if (CGSceneList* list = SceneList(); list != nullptr)
        list->ReleaseVolumeTables();
}

void CGSceneRenderServices::QueryVisibility(const SSceneSphere* spheres, u16* results, u32 count)
{
    // Actor visibility jobs ask at once: the points are each call's own.
    const CGSceneList* list = SceneList();
    // Zeroed before the list is tested, so the caller reads defined masks even without a list.
    std::fill(results, results + count, u16{0});
    if (list == nullptr)
        return;
    // Centres pass through a fixed stack buffer, which avoids an allocation and keeps concurrent
    // calls apart. For 150 spheres the chunks are 64, 64 and 22; a count of 0 skips the loop.
    constexpr u32 kChunk = 64;
    CVector3 points[kChunk];
    for (u32 first = 0; first < count; first += kChunk)
    {
        const u32 n = std::min(kChunk, count - first);
        for (u32 i = 0; i < n; ++i)
            points[i] = CVector3{spheres[first + i].x, spheres[first + i].y, spheres[first + i].z};
        list->AssignVolumeValues(points, results + first, n);
    }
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
    // Takes the canvas's current list, not the one given to SetSceneList, which serves the
    // visibility calls only.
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
    // The slot is signed, and a negative one is rejected before the cast, which would turn -1 into
    // 4294967295.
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
    // Built at the first call and kept until the process ends, so the installed pointer stays
    // valid. Its list pointer and level flag survive an uninstall and a later install.
    static CGSceneRenderServices services;
    SetSceneRenderBuild(tables, tables != nullptr ? &services : nullptr);
}
} // namespace NZyrEngine
