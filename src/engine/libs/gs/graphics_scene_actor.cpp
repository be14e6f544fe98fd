// CGScene's per-frame culling and submission of an actor (a model's scene): its viewports, its visible mask per
// viewport and its main and shadow draws.
#include "gs/graphics_scene.h"
#include "gs/render_settings.h"
#include "gs/shadow_system.h"
#include "numerics/frustum.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace NZyrEngine
{
bool CGScene::ResolveActorViewports()
{
    m_viewportVisibility = 0;
    if (m_drawMeshCount == 0)
    {
        m_viewportVisibility = static_cast<u16>(ActiveViewportMask());
        return false;
    }
    return true;
}

void CGScene::CullActor(u32 viewport, const CMatrix44& viewProjection)
{
    if (viewport >= 32)
        return;
    const u32 bit = 1u << viewport;
    // Several viewports' jobs change their own bits of the one word at once.
    if ((m_viewportMask & bit) == 0)
    {
        SGSceneVisibilityArrays& v = m_visibilityArrays;
        if (v.frustumWords != 0 && static_cast<u64>(viewport + 1) * v.frustumWords <= v.frustum.size())
            std::fill_n(v.frustum.begin() + static_cast<i64>(viewport * v.frustumWords), v.frustumWords, 0u);
        m_viewportVisibleMask.fetch_and(~bit, std::memory_order_acq_rel);
        return;
    }
    CFrustum frustum;
    frustum.SetFromMatrix(viewProjection, false);
    if (frustum.TestSphere(m_worldSphere) != 0)
        m_viewportVisibleMask.fetch_or(bit, std::memory_order_acq_rel);
    else
        m_viewportVisibleMask.fetch_and(~bit, std::memory_order_acq_rel);
    // The actor's lights keep their bits in the viewport's frustum row.
    CullLights(viewport, frustum);
}

void CGScene::RenderMainActor(const SGMeshQueueContext& context)
{
    const u32 mask = GetViewportVisibleMask();
    if (mask == 0)
        return;
    SGMeshQueueContext own = context;
    own.world = &m_world;
    for (u64 i = 0; i < m_drawMeshCount; ++i)
        m_drawMeshes[i].QueueMain(own, mask);
}

void CGScene::RenderActorShadow(const SGMeshQueueContext& context, const CVector3& camera, CGLightInstance* light)
{
    if (!m_castsShadows || light == nullptr || light->shadowSlot < 0)
        return;
    const CVector3 centre = m_worldSphere.centre;
    const f32 dx = camera.x - centre.x;
    const f32 dy = camera.y - centre.y;
    const f32 dz = camera.z - centre.z;
    SGMeshQueueContext own = context;
    own.world = &m_world;
    own.value = static_cast<u32>(light->shadowSlot);
    own.distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Every cascade bit of a mesh casts into a light's map.
    own.viewBits = ~0u;
    for (u64 i = 0; i < m_drawMeshCount; ++i)
        m_drawMeshes[i].QueuePass(own);
    // Actors of several jobs mark the one light.
    if (m_drawMeshCount != 0)
        std::atomic_ref<u32>(light->flags).fetch_or(kLightInstanceSubmitted, std::memory_order_relaxed);
}
} // namespace NZyrEngine
