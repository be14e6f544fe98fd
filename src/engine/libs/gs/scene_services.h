#pragma once

#include "gs/blend_shapes.h"
#include "gs/dynamic_instance_manager.h"
#include "gs/exposure.h"
#include "gs/lighting_manager.h"
#include "gs/weighted_masks.h"

namespace NZyrEngine
{
class CGRenderer;
class CGRawInterface;

// The dynamic instance manager the canvas makes: instances, slots and draws per slot.
constexpr u32 kCanvasDynInstanceCapacity = 25000;
constexpr u32 kCanvasDynInstanceSlots = 30;
constexpr u32 kCanvasDynInstanceDrawsPerSlot = 5;

// The scene-wide graphics objects the canvas owns besides its passes, made in this order: the lighting manager,
// the weighted masks, the blend shapes, the exposure measurement and the dynamic instance manager (released in
// reverse). A component whose shaders or buffers cannot be made is reported once and left out: the passes skip
// it and the canvas carries on (a host without the engine's shaders still renders).
//
// The frame: BeginFrame empties the lighting lists; PrepareFrame (before the scene's render build) gives the
// lighting manager each viewport's camera; the passes then call the steps below in the frame's order (blend
// shapes before the views; per viewport the prepass's light upload, mask flattening, clusters and AO volumes;
// the shadow pass's dynamic instance culling; the effects' exposure); Present uploads the dynamic instances
// before the passes run and EndFrame closes the frame. Main (render) thread only.
class CGSceneServices
{
public:
    CGSceneServices() = default;
    ~CGSceneServices();
    CGSceneServices(const CGSceneServices&) = delete;
    CGSceneServices& operator=(const CGSceneServices&) = delete;

    // Makes every component for an output of width × height pixels (see the class comment); installs the
    // blend-shape set factory of meshes while the blend shapes exist.
    void Create(u32 width, u32 height);
    // Releases every component in reverse order; the first error (the release goes on).
    ErrCode Release();
    // Remakes what depends on the output size (the lighting manager's size-dependent buffers, the exposure
    // targets); the first error.
    ErrCode Resize(u32 width, u32 height);

    // Start of a canvas frame: empties the lighting lists of every viewport.
    void BeginFrame();
    // Before the scene is built: each viewport's camera from the renderer's view data (near, far, matrices, its
    // render size within the output).
    void PrepareFrame(CGRenderer* renderer, u32 outputWidth, u32 outputHeight);
    // When the canvas presents, before the passes: packs the dynamic instances.
    void UploadDynamicInstances();
    // End of a canvas frame: the lighting manager remembers whether AO volumes were off.
    void EndFrame();

    // The blend-shape pass: deforms every changed set.
    void ComputeBlendShapes(CGRawInterface* raw);
    // The prepass of a viewport before its depth: the light records and flattened masks (first viewport only),
    // then the viewport's light clusters.
    void BeginPrepass(CGRawInterface* raw, u32 viewport);
    // The prepass of a viewport after its depth: the AO volumes (or the clear of the AO target).
    void EndPrepass(CGRawInterface* raw, u32 viewport);
    // The shadow pass's render views (index and view-projection of each): the dynamic instances' culling, draw
    // arguments and sorting.
    void CullDynamicInstances(CGRawInterface* raw, u32 count, const u32* views, const CMatrix44* matrices);
    // The full-screen effects of a viewport: the exposure measurement of its resolved image.
    void RenderExposure(CGRenderer* renderer, CGRawInterface* raw, u32 viewport);

    CGLightingManager& GetLightingManager() { return m_lighting; }
    CGWeightedMaskManager& GetWeightedMasks() { return m_masks; }
    CGBlendShapeManager& GetBlendShapes() { return m_blendShapes; }
    CGExposure& GetExposure() { return m_exposure; }
    CGDynInstanceManager& GetDynInstanceManager() { return m_dynInstances; }
    // Whether a component was made (it is skipped otherwise).
    bool HasLighting() const { return m_lightingReady; }
    bool HasWeightedMasks() const { return m_masksReady; }
    bool HasBlendShapes() const { return m_blendShapesReady; }
    bool HasExposure() const { return m_exposureReady; }
    bool HasDynInstances() const { return m_dynInstancesReady; }

private:
    CGLightingManager m_lighting;
    CGWeightedMaskManager m_masks;
    CGBlendShapeManager m_blendShapes;
    CGExposure m_exposure;
    CGDynInstanceManager m_dynInstances;
    bool m_lightingReady = false;
    bool m_masksReady = false;
    bool m_blendShapesReady = false;
    bool m_exposureReady = false;
    bool m_dynInstancesReady = false;
    u32 m_viewportSlots = 0;
};

// The canvas's services while its resources exist (null otherwise).
CGSceneServices* GetCurrentSceneServices();
void SetCurrentSceneServices(CGSceneServices* services);
} // namespace NZyrEngine
