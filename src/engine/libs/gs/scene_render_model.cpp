/*
 * Adapts one model's scene object to the calls the render build makes on it, so these methods hold
 * almost no state or logic of their own beyond m_scene, which must be set before any of them runs.
 * View-driven calls turn an SSceneView into a viewport index, a camera position or a
 * view-projection matrix and pass that on. Draw calls wrap the job's draw context in a queue
 * context and record nothing when the job has none. Visibility, fades and culling are kept by the
 * scene per viewport, so the index passed must be that of the view being processed.
 */
#include "gs/scene_render_model.h"

#include "gs/render_settings.h"
#include "gs/renderer.h"
#include "gs/scene_services.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
// The cast is unchecked: the view's renderer must really point to a CGRenderer, or be null, which
// SceneViewCamera accepts.
CGRenderer* RendererOf(const SSceneView& view)
{
    return static_cast<CGRenderer*>(view.renderer);
}

// The draw context of a job as the scene's queue operations take it.
SGMeshQueueContext QueueContext(const SGSceneRenderParams& params)
{
    SGMeshQueueContext context;
    context.queue = params.drawContext;
    return context;
}

// The camera of the frame's first view (the origin without one).
CVector3 FirstCamera(const SGSceneRenderParams& params)
{
    // With no first view this falls back to viewport 0, whose camera may still be valid; the
    // origin results only when the renderer or its matrix is missing.
    const u32 viewport = params.firstView != nullptr ? params.firstView->viewportIndex : 0;
    return SceneViewCamera(params.renderer, viewport);
}
} // namespace

CVector3 SceneViewCamera(const CGRenderer* renderer, u32 viewport)
{
    // Elements 12 to 14 of the matrix hold its translation, which is taken as the camera position.
    const CMatrix44* camera = renderer != nullptr ? renderer->GetCameraMatrix(viewport, 2) : nullptr;
    return camera != nullptr ? CVector3{camera->m[12], camera->m[13], camera->m[14]} : CVector3{0.0f, 0.0f, 0.0f};
}

void CGSceneRenderModel::ComputeVisibility(const SSceneView& view)
{
    const CVector3 camera = SceneViewCamera(RendererOf(view), view.viewportIndex);
    m_scene->ComputeLevelVisibility(view.viewportIndex, camera, camera);
}

void CGSceneRenderModel::AddStreamingSamples(const SSceneView& view)
{
    m_scene->RequestTextures(SceneViewCamera(RendererOf(view), view.viewportIndex));
}

void CGSceneRenderModel::UpdateLightBounds()
{
    m_scene->UpdateLightBounds();
}

void CGSceneRenderModel::CullMeshes(const SSceneView& view)
{
    m_scene->CullLevel(view.viewportIndex, view.viewProjection);
}

void CGSceneRenderModel::UpdateMeshFade(const SSceneView& view)
{
    m_scene->ComputeMeshFades(view.viewportIndex, SceneViewCamera(RendererOf(view), view.viewportIndex));
}

void CGSceneRenderModel::UpdateLevelLightTransforms(const SSceneView& view)
{
    // The view supplies only the renderer here: the cameras of all current viewports are gathered,
    // whichever view is passed. The count is capped at the array's size, and entries past it stay
    // unset, so the scene must read no more than count.
    CVector3 cameras[kRenderMaxViewports];
    const u32 count = std::min<u32>(GetViewportCount(), kRenderMaxViewports);
    for (u32 k = 0; k < count; ++k)
        cameras[k] = SceneViewCamera(RendererOf(view), k);
    m_scene->UpdateLightTransforms(cameras, count, nullptr);
}

void CGSceneRenderModel::UpdateActorLightTransforms(const SSceneView& view)
{
    UpdateLevelLightTransforms(view);
}

u16 CGSceneRenderModel::ResolveViewMask(bool* needsQuery)
{
    *needsQuery = m_scene->ResolveActorViewports();
    // Read after ResolveActorViewports, so that the mask returned is the one that call leaves
    // behind.
    return m_scene->GetViewportVisibility();
}

SSceneSphere CGSceneRenderModel::GetWorldBoundingSphere() const
{
    const CSphere& s = m_scene->GetWorldSphere();
    return {s.centre.x, s.centre.y, s.centre.z, s.radius};
}

void CGSceneRenderModel::SetViewMask(u16 mask)
{
    m_scene->SetViewportVisibility(mask);
}

void CGSceneRenderModel::AddToView(const SSceneView& view)
{
    m_scene->CullActor(view.viewportIndex, view.viewProjection);
}

// Minimum corner first, then maximum, the same order as the cull records built in
// RenderCascadeShadow.
void CGSceneRenderModel::GetCascadeBounds(f32 box[6]) const
{
    const CAabb bounds = m_scene->GetCascadeBounds();
    box[0] = bounds.min.x;
    box[1] = bounds.min.y;
    box[2] = bounds.min.z;
    box[3] = bounds.max.x;
    box[4] = bounds.max.y;
    box[5] = bounds.max.z;
}

void CGSceneRenderModel::RenderLevel(const SGSceneRenderParams& params)
{
    CGSceneServices* services = GetCurrentSceneServices();
    // Runs even when the job has no draw context, unlike the draw below; without scene services
    // the exposure argument is null.
    m_scene->UpdateGpuEffectVisibility(services != nullptr ? &services->GetExposure() : nullptr);
    if (params.drawContext != nullptr)
        m_scene->RenderMainLevel(QueueContext(params));
}

u32 CGSceneRenderModel::GetMeshVisibilityWords() const
{
    // Rounds up to whole 32-bit words, one bit per mesh: 32 meshes give 63 / 32 = 1 word, 33 give
    // 64 / 32 = 2, and none give 0.
    return static_cast<u32>((m_scene->GetMeshCount() + 31) / 32);
}

bool CGSceneRenderModel::RenderShadowMeshes(CGLightInstance* light, u32* bits, u32 words,
                                            const SGSceneRenderParams& params)
{
    // False reports that nothing was drawn; the bit array is left untouched.
    if (params.drawContext == nullptr)
        return false;
    return m_scene->RenderLevelShadow(QueueContext(params), FirstCamera(params), light, bits, words);
}

void CGSceneRenderModel::RenderCascadeShadow(const SGSceneRenderParams& params)
{
    if (params.drawContext == nullptr)
        return;
    const CVector3 light = params.mainLight != nullptr ? params.mainLight->localPosition : CVector3{0.0f, 0.0f, 0.0f};
    // Each mesh's world box becomes one of the renderer's cull records, which each cascade's frustum tests.
    const auto addRecord = [](const CAabb& box, const void* user) -> i32 {
        // The lambda captures nothing, so the renderer reaches it through the user pointer, given
        // as the last argument of RenderLevelCascades. Without a renderer it returns -1 in place
        // of a record index.
        CGRenderer* renderer = static_cast<CGRenderer*>(const_cast<void*>(user));
        const f32 record[6] = {box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z};
        return renderer != nullptr ? renderer->AddCullRecord(record) : -1;
    };
    m_scene->RenderLevelCascades(QueueContext(params), FirstCamera(params), light, addRecord, params.renderer);
}

void CGSceneRenderModel::RenderMain(const SGSceneRenderParams& params)
{
    if (params.drawContext != nullptr)
        m_scene->RenderMainActor(QueueContext(params));
}

void CGSceneRenderModel::RenderShadow(CGLightInstance* light, const SGSceneRenderParams& params)
{
    if (params.drawContext != nullptr)
        m_scene->RenderActorShadow(QueueContext(params), FirstCamera(params), light);
}

// The record is passed on unchanged, including -1, which stands for drawing in every cascade.
void CGSceneRenderModel::RenderCascadeCaster(i32 record, const SGSceneRenderParams& params)
{
    if (params.drawContext != nullptr)
        m_scene->RenderActorCascades(QueueContext(params), FirstCamera(params), record);
}
} // namespace NZyrEngine
