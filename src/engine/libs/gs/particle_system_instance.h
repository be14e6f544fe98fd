#pragma once

#include "gs/draw_binding.h"
#include "gs/draw_lists.h"
#include "gs/gpu_buffer.h"
#include "gs/material.h"
#include "gs/particle_system.h"
#include "gs/particle_system_source.h"
#include "gs/particle_update.h"
#include "gs/procedural_particle_renderer.h"
#include "numerics/matrix.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
// Material types a particle system draws with: "Forward Transparent", "Low-Res Transparent" and "Particles".
constexpr u32 kParticleMaterialTypeMask = (1u << 2) | (1u << 3) | (1u << 6);
// The material permutation particle grids draw with.
constexpr u32 kParticleDrawPermutation = 8;
// The instance's own constant block (slot 3): the matrix (4 × 4 f32, row vectors) that takes the grids' vertices
// from the particles' space to clip space, then bytes the particle shaders keep for themselves (zero).
constexpr u64 kParticleConstantBytes = 136;
// Material flag word bits.
constexpr u32 kMaterialFlagProbeLit = 1u << 5;
constexpr u32 kMaterialFlagDoubleSided = 1u << 6;

// The graphics side of a CPU particle system: its definition asset with curves, its material, the simulated
// system, the update as a job of the frame and the hand-over to the procedural particle renderer. Life cycle:
// Load, Activate, then every frame Update (any thread; the work runs on a worker) and, once the frame's updates
// are waited for, PrepareDraw; Deactivate and Unload end it. Simulation and drawing of one instance never overlap:
// the renderer reads the states only after the frame's update counter has been waited on.
//
// Drawing needs a material: each generated job becomes one draw binding of the material's particle permutation
// over the job's slice of the frame's vertex ring, with the instance's constant block. The bindings of a frame are
// reused from the next Update on, so a frame's draw lists must have run before the instance's next Update.
class CGParticleSystemInstance : public IGParticleSimulation, public IGParticleDrawSource
{
public:
    CGParticleSystemInstance() = default;
    ~CGParticleSystemInstance() override;
    CGParticleSystemInstance(const CGParticleSystemInstance&) = delete;
    CGParticleSystemInstance& operator=(const CGParticleSystemInstance&) = delete;

    // Loads the definition and its curves; with withMaterial also the material the definition names, which must
    // be of a particle material type (else the type error, the material unloaded again). 0 or the first error,
    // nothing kept on failure.
    ErrCode Load(CSymbol64 asset, bool withMaterial);
    // Deactivates an active instance, then destroys the system and gives back the material, the curves and the
    // definition.
    ErrCode Unload();
    // Binds the system to the definition, activates the material, restarts the system with its start delay and
    // sets the grid side to 4. 0 or the first error.
    ErrCode Activate();
    // Deactivates the material and drops the system's particles.
    ErrCode Deactivate();

    // The frame's update of dt seconds under a parent transform: a job on the frame's counter, or at once
    // without a scheduler or counter.
    void Update(SParticleUpdateSync& sync, f32 seconds, const CMatrix44& parent);
    // Queues the particles for a viewport: the transform is local × world (world alone for definitions that keep
    // their particles in world space); model-view × projection (camera to clip) goes to the constant block.
    // False when the renderer took nothing.
    bool PrepareDraw(CGProceduralParticleRenderer& renderer, CGDrawCollector& collector, const CMatrix44& world,
                     const SGParticleView& view, const CMatrix44& projection);

    // IGParticleSimulation
    void SetWorldTransform(const CMatrix44& world) override;
    void Update(f32 seconds, const CMatrix44& local, const CMatrix44& parent) override;
    void PostUpdate() override;

    // IGParticleDrawSource
    const f32* GetParticleStates(u64* stateCount) const override;
    const SGParticleEmitterLook& GetEmitterLook() const override { return m_look; }
    bool IsWorldSpace() const override;
    void QueueParticleDraw(CGDrawCollector& collector, const SGParticleDrawJob& job) override;

    // Where drawn particles go: the collector list of the queued draws. Activate chooses the list its material's
    // type draws unculled in ("Low-res Particles" for a "Low-Res Transparent" material, else "Particles"); a list
    // set afterwards stays until the next Activate.
    void SetDrawList(u32 list) { m_drawList = list; }
    u32 GetDrawList() const { return m_drawList; }

    CParticleSystem& GetSystem() { return m_system; }
    const CParticleSystemSource& GetSource() const { return m_source; }
    CGMaterial& GetMaterial() { return m_material; }
    bool HasMaterial() const { return m_material.GetResource() != nullptr; }
    bool IsActive() const { return m_active; }
    bool IsDoubleSided() const { return m_doubleSided; }
    const CGBuffer& GetConstants() const { return m_constants; }
    // The draw bindings queued since the last Update.
    u32 GetQueuedDrawCount() const { return m_drawsUsed; }
    const CGDrawBinding& GetQueuedDraw(u32 i) const { return *m_draws[i]; }
    u32 GetGridSide() const { return m_gridSide; }
    const f32* GetCameraPosition() const { return m_camera; }

    // The system's placement in its parent (row vectors).
    CMatrix44 local = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    // The system's index among its scene's visibility objects; all ones: always visible.
    u32 visibilityIndex = ~0u;

private:
    CParticleSystemSource m_source;
    CParticleSystem m_system;
    CGMaterial m_material;
    SGParticleEmitterLook m_look;
    CGBuffer m_constants;
    std::vector<std::unique_ptr<CGDrawBinding>> m_draws;
    u32 m_drawsUsed = 0;
    bool m_doubleSided = false;
    f32 m_camera[3] = {0.0f, 0.0f, 0.0f};
    u32 m_gridSide = 4;
    u32 m_drawList = kDrawListParticles;
    bool m_active = false;
};
} // namespace NZyrEngine
