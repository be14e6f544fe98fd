#pragma once

#include "base/types.h"
#include "gs/gpu_particle_effect.h"
#include "gs/gpu_particle_emitter.h"
#include "nodes/gpu_particle_system_node.h"
#include "resource/quantizer_resource.h"
#include "resource/resource_instance.h"

#include <memory>

namespace NZyrEngine
{
class CGDynamicInstanceInstance;
class CGExposure;
class CGGPUParticleManager;
class CGObjectConstantSet;
class CGRenderer;
class CGTexture;

using CGParticleCurveInstance = CResourceInstanceT<CQuantizerResource>;

// The run-time instance of a GPU particle effect asset: the curves, textures and mesh instances its emitters name,
// and one emitter per definition. Each frame UpdateFrame moves the effect to its transform and steps every emitter;
// AttachToSimulation then hands the emitters that have emitted to the GPU particle manager, which simulates and
// draws them. The emitters never move after Load (the manager keeps pointers to them).
//
// Load resolves the asset and loads everything it names in order (curves, textures, mesh instances, emitters);
// an error stops it with what was loaded kept, and Unload gives back whatever is there.
class CGGPUParticleEffectInstance : public CGpuParticleEffectBase
{
public:
    CGGPUParticleEffectInstance();
    ~CGGPUParticleEffectInstance() override;
    CGGPUParticleEffectInstance(const CGGPUParticleEffectInstance&) = delete;
    CGGPUParticleEffectInstance& operator=(const CGGPUParticleEffectInstance&) = delete;

    // Resolves the effect and loads its curves, textures and mesh instances, then sets up one emitter per
    // definition with a seed from the thread's random generator. 0 or the first error.
    ErrCode Load(CSymbol64 asset, u32 flags) override;
    // Releases emitters, curves, textures, the object constants and the mesh instances; the first error.
    ErrCode Unload(u32 flags) override;
    // Activates curves and textures, then restarts every emitter. 0 or the first error.
    ErrCode Activate() override;
    // Takes the emitters out of the manager, then deactivates curves and textures.
    ErrCode Deactivate() override;

    // CGpuParticleEffectBase: the emitting switch, the frame update at the node's transform (the node's reset
    // flag restarts the motion history), nothing to record for drawing (the manager draws), and the hand-over.
    void SetEmitting(bool emitting) override { SetEmittersEnabled(emitting); }
    void Update(f32 dt, const STransformRow& transform) override;
    void Render(const SSceneRenderParams*) override {}
    void EndSimulation() override { AttachToSimulation(); }

    // Restarts every emitter and the effect factors; with remark also asks the manager to restart their systems.
    void Reset(bool remark);
    // The frame's step of dt seconds (scaled by the time scale) at transform. The distances to the views come
    // from cameras (count positions), or from the current renderer's viewports when cameras is null.
    void UpdateFrame(f32 dt, const CTransformRTS& transform, const CVector3* cameras = nullptr, u32 cameraCount = 0);
    // Registers with the manager (the given one, else the process's) every emitter that is alive and has emitted.
    void AttachToSimulation(CGGPUParticleManager* manager = nullptr);
    // Asks for a warm-up of seconds at the next hand-over: each emitter's system starts again with the particles
    // its current rate (times the emission multiplier) would have emitted over that time, at most its capacity,
    // aged and moved as if they had been born evenly over it. Nothing for a time that is not above 0 and finite
    // (at most an hour is used).
    void RequestWarmUp(f32 seconds);
    // Asks the attached manager to restart every emitter's system.
    void MarkEmitterSlots();
    // Sets or clears the owner's enable bit of every emitter.
    void SetEmittersEnabled(bool on);
    // Resets the object constants' transforms and queues them with renderer (effects with mesh instances).
    void ResetObjectConstants(CGRenderer& renderer);
    // Hands every emitter to the exposure measurement as a sphere at its position (its two exposure values: radius
    // and strength) while the effect is shown and visible.
    void SubmitExposureSpheres(CGExposure& exposure) const;
    // True when mesh emitters or lit billboard or ribbon slots need the scene's lighting.
    bool NeedsMeshLighting() const;

    u64 GetEmitterCount() const { return m_emitterCount; }
    SGPUEmitter& GetEmitter(u64 i) { return m_emitters[i]; }
    const SGPUEmitter& GetEmitter(u64 i) const { return m_emitters[i]; }
    u64 GetCurveCount() const { return m_curveCount; }
    u64 GetTextureCount() const { return m_textureCount; }
    u64 GetMeshInstanceCount() const { return m_meshCount; }
    CGDynamicInstanceInstance& GetMeshInstance(u64 i);
    CGObjectConstantSet* GetObjectConstants() const { return m_objectConstants.get(); }
    CGGPUParticleManager* GetManager() const { return m_manager; }
    const CGPUParticleEffectResource* GetResource() const { return m_resource.Get(); }
    // The reference point and extent of the effect (zero without a resource).
    CVector3 GetReferencePoint() const;
    CVector3 GetExtent() const;
    const CTransformRTS& GetCurrentTransform() const { return m_current; }
    // Places the effect: transform becomes both its current and its previous transform.
    void SetPlacement(const CTransformRTS& transform)
    {
        m_current = transform;
        m_previous = transform;
    }
    const CTransformRTS& GetPreviousTransform() const { return m_previous; }

    SGPUEffectMultipliers multipliers;
    // Bit 0 shown, bit 1 visible: the effect is enabled when both are set.
    u32 visibility = 3;
    // The placement's visibility index (all ones: none).
    u32 visibilityIndex = ~0u;
    // 1 makes the next UpdateFrame start the emitters' motion history afresh.
    u16 firstFrame = 0;
    f32 timeScale = 1.0f;
    f32 elapsed = 0.0f;
    // The views an effect is drawn in (bit v for viewport v).
    u32 viewportMask = ~0u;

private:
    CResourceInstanceT<CGPUParticleEffectResource> m_resource;
    CTransformRTS m_current;
    CTransformRTS m_previous;
    std::unique_ptr<SGPUEmitter[]> m_emitters;
    u64 m_emitterCount = 0;
    std::unique_ptr<CGParticleCurveInstance[]> m_curves;
    std::unique_ptr<const CQuantizer*[]> m_curvePointers;
    u64 m_curveCount = 0;
    std::unique_ptr<CGTexture[]> m_textures;
    std::unique_ptr<CGTexture*[]> m_texturePointers;
    u64 m_textureCount = 0;
    std::unique_ptr<CGDynamicInstanceInstance[]> m_meshes;
    u64 m_meshCount = 0;
    std::unique_ptr<CGObjectConstantSet> m_objectConstants;
    CGGPUParticleManager* m_manager = nullptr;
};

// Makes the effect instances of GPU particle nodes.
class CGGPUParticleEffectFactory : public IGpuParticleEffectFactory
{
public:
    CGpuParticleEffectBase* CreateEffect() override;
    void DestroyEffect(CGpuParticleEffectBase* effect) override;
    // The process's factory.
    static CGGPUParticleEffectFactory& Get();
};
} // namespace NZyrEngine
