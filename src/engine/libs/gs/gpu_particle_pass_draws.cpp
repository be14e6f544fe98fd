#include "gs/gpu_particle_manager.h"
#include "gs/renderer.h"
#include "numerics/frustum.h"
#include "numerics/geometry.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The centre eye of a view's matrices.
constexpr u32 kCentreEye = 2;
} // namespace

bool CGGPUParticleManager::MakeDrawView(const CGRenderer& renderer, u32 viewport, SGParticleDrawView* out)
{
    const CMatrix44* viewProjection = renderer.GetViewProjectionMatrix(viewport, kCentreEye);
    const CMatrix44* camera = renderer.GetCameraMatrix(viewport, kCentreEye);
    if (viewProjection == nullptr || camera == nullptr)
        return false;
    // Row vectors: the camera-to-world rows are its right, up and forward axes, then its position.
    const f32* m = camera->m;
    out->viewProjection = *viewProjection;
    out->right = {m[0], m[1], m[2]};
    out->up = {m[4], m[5], m[6]};
    out->eye = {m[12], m[13], m[14]};
    out->viewport = viewport;
    return true;
}

void CGGPUParticleManager::DrawForPass(const CGRenderer& renderer, u32 viewport, bool lowRes,
                                       const SGParticleLighting* lighting)
{
    SGParticleDrawView view;
    if (!MakeDrawView(renderer, viewport, &view))
        return;
    DrawMeshes(view, lowRes, lighting);
    DrawSprites(view, lowRes, lighting);
    if (lowRes)
        DrawVolumetric(view, lighting);
}

void CGGPUParticleManager::GetCascadeCasters(const CMatrix44& cascade, std::vector<const SGPUEmitter*>* out) const
{
    GetShadowCasters(out);
    CFrustum frustum;
    frustum.SetFromMatrix(cascade, false);
    const auto outside = [&frustum](const SGPUEmitter* e) {
        const SGEmitterFrame& f = e->frame;
        const f32 radius = std::sqrt(std::max(LengthSquared(f.boundsMin), LengthSquared(f.boundsMax)));
        if (!(radius > 0.0f) || !std::isfinite(radius))
            return false;
        const CVector3 reach = {radius, radius, radius};
        return frustum.TestBoxNoNear(CAabb{f.position - reach, f.position + reach}) == 0;
    };
    out->erase(std::remove_if(out->begin(), out->end(), outside), out->end());
}
} // namespace NZyrEngine
