/*
 * Draws GPU particles for one viewport of a pass and prepares the inputs those draws share.
 * DrawForPass gets the camera data from MakeDrawView, takes the caller's lighting or gathers its
 * own through MakePassLighting, then hands both to the mesh, sprite and, for low-resolution
 * passes, volumetric draws. GetCasterSphere stands apart and turns an emitter's local box into a
 * sphere.
 */
#include "gs/gpu_particle_manager.h"
#include "gs/canvas.h"
#include "gs/lighting_manager.h"
#include "gs/raw_interface.h"
#include "gs/renderer.h"
#include "gs/scene_services.h"
#include "io/render_params.h"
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
    // Both matrices are checked before the first write, so a false return leaves the output
    // untouched.
    if (viewProjection == nullptr || camera == nullptr)
        return false;
    // Row vectors: the camera-to-world rows are its right, up and forward axes, then its position.
    const f32* m = camera->m;
    out->viewProjection = *viewProjection;
    out->right = {m[0], m[1], m[2]};
    out->up = {m[4], m[5], m[6]};
    out->forward = {m[8], m[9], m[10]};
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
    SGParticleLighting scene;
    if (lighting == nullptr)
    {
        scene = MakePassLighting(viewport);
        lighting = &scene;
    }
    DrawMeshes(view, lowRes, lighting);
    DrawSprites(view, lowRes, lighting);
    if (lowRes)
        DrawVolumetric(view, lighting);
    // Only the local lighting's view is released, never the caller's. When the caller supplies
    // lighting, scene is not filled, so its lights pointer has to start out null.
    SafeRelease(&scene.lights);
}

SGParticleLighting CGGPUParticleManager::MakePassLighting(u32 viewport)
{
    SGParticleLighting out;
    if (const SRenderParams* params = GetCurrentRenderParams(); params != nullptr)
    {
        const f32* c = params->ambient.colours;
        // The fourth component scales the other three: {0.5, 1, 0.2, 2} gives (1, 2, 0.4).
        out.ambient = {c[0] * c[3], c[1] * c[3], c[2] * c[3]};
    }
    CGSceneServices* services = GetCurrentSceneServices();
    if (services == nullptr || !services->HasLighting())
        return out;
    CGLightingManager& manager = services->GetLightingManager();
    out.manager = &manager;
    out.slot = viewport;
    const CGBuffer& records = manager.GetParticleLightBuffer();
    // The buffer must hold this viewport's whole block, so viewport 1 needs at least 2 ×
    // kParticleLightsPerViewport records. Otherwise the result keeps its manager and slot but
    // carries no light view.
    if (viewport >= manager.GetViewportSlots() || records.count < kParticleLightsPerViewport * (viewport + 1))
        return out;
    const u32* counts = manager.GetLists(viewport).particleCount;
    // Clamped because the view created below spans exactly one block.
    out.count = std::min(counts[0] + counts[1] + counts[2], kParticleLightsPerViewport);
    if (out.count != 0)
        records.CreateRangeView(&out.lights, kParticleLightsPerViewport * viewport, kParticleLightsPerViewport);
    // Keeps a nonzero count from ever going with a null view.
    if (out.lights == nullptr)
        out.count = 0;
    return out;
}

CSphere CGGPUParticleManager::GetCasterSphere(const SGPUEmitter& emitter)
{
    const SGEmitterFrame& f = emitter.frame;
    const CVector3 middle = (f.boundsMin + f.boundsMax) * 0.5f;
    // Half the diagonal encloses the box: extents (2, 4, 4) have length 6, so the radius is 3.
    const f32 radius = 0.5f * Length(f.boundsMax - f.boundsMin);
    // Written as a negated comparison so that a NaN radius fails too. Radius −1 marks bounds that
    // are empty or not finite.
    if (!(radius > 0.0f) || !std::isfinite(radius) || !std::isfinite(LengthSquared(middle)))
        return {f.position, -1.0f};
    // The box lies in the emitter's axes: x, y = z × x and z.
    const CVector3 y = Cross(f.zAxis, f.xAxis);
    return {f.position + f.xAxis * middle.x + y * middle.y + f.zAxis * middle.z, radius};
}
} // namespace NZyrEngine
