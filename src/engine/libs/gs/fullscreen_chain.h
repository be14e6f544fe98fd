#pragma once

#include "gs/bloom_blur.h"
#include "gs/depth_of_field.h"
#include "gs/fullscreen_effect.h"
#include "gs/lens_flares.h"

namespace NZyrEngine
{
class CGRawInterface;
class CGRenderer;
class CGRenderTexture;

// The full-screen steps of the effects pass, by role.
enum EGFullScreenStep : u32
{
    kFsToneMapViewport = 0,
    kFsToneMapped,
    kFsBloomThreshold,
    kFsBloomDownsample0,
    kFsBloomDownsample1,
    kFsBloomBlurH,
    kFsBloomBlurV,
    kFsBloomUpscale0,
    kFsBloomUpscale1,
    kFsVelocityTiles2,
    kFsVelocityTiles4,
    kFsVelocityTiles8,
    kFsVelocityTiles16,
    kFsVelocityTiles32,
    kFsVelocityNeighbourMax,
    kFsMotionBlur,
    kFsFxaa,
    kFsDofDisabled,
    kFsFlareThreshold,
    kFsFlareDownscale,
    kFsStepCount,
};

// The tone-mapping key of an operator (0-7) and the FXAA key of a quality (0-6); out-of-range values take the
// nearest end.
u32 ToneMappingOperatorKey(i32 op);
u32 FxaaQualityKey(i32 quality);

// Turns a view's resolved scene colour into the tone-mapped, anti-aliased viewport target: motion blur (velocity
// tiles, neighbour maximum, blur), depth of field (or, when it is not active, a copy), bloom (threshold, two downsamples, passes of a
// separable blur, two upscales; or the compute blur in place), the flare threshold, downscale and lens flares, tone mapping and FXAA, each a full-screen
// effect whose key the render settings and parameters choose per frame. Targets are pool names, several of them
// aliases of one texture (the motion-blur output is the depth-of-field input; the bloom upscale writes back into
// the threshold target). Render thread only.
class CGFullScreenChain
{
public:
    CGFullScreenChain() = default;
    CGFullScreenChain(const CGFullScreenChain&) = delete;
    CGFullScreenChain& operator=(const CGFullScreenChain&) = delete;

    // Registers every step's keys and inputs and creates it from the current pool; 0 or the first error.
    ErrCode Create();
    // Releases every step; the first error (the rest are still released).
    ErrCode Release();
    // The chain for a view (see the class comment).
    void Render(CGRenderer* renderer, CGRawInterface* raw, u32 view);

    CGFullScreenEffect& GetStep(EGFullScreenStep step) { return m_steps[step]; }
    const CGFullScreenEffect& GetStep(EGFullScreenStep step) const { return m_steps[step]; }

    const CGLensFlares& GetLensFlares() const { return m_flares; }
    const CGBloomBlur& GetBloomBlur() const { return m_bloomBlur; }
    const CGDepthOfField& GetDepthOfField() const { return m_dof; }
    // Whether the last Render ran the depth-of-field chain.
    bool DrewDepthOfField() const { return m_dofDrawn; }

    // What the last Render chose: each step's key, 0 for a step that did not run.
    const u32* GetLastKeys() const { return m_lastKeys; }
    // Whether the last Render drew the lens flares.
    bool DrewLensFlares() const { return m_flaresDrawn; }
    // The passes the compute blur was given by the last Render (0 when it did not run).
    u32 GetLastComputeBlurPasses() const { return m_lastBlurPasses; }

private:
    void RenderStep(EGFullScreenStep step, CGRawInterface* raw, u32 view, u32 key);
    void RenderMotionBlur(CGRenderer* renderer, CGRawInterface* raw, u32 view);
    void RenderBloom(CGRawInterface* raw, u32 view, bool alt);

    CGFullScreenEffect m_steps[kFsStepCount];
    CGLensFlares m_flares;
    CGBloomBlur m_bloomBlur;
    CGDepthOfField m_dof;
    bool m_dofDrawn = false;
    CGRenderTexture* m_resolve = nullptr;
    CGRenderTexture* m_dofTexture = nullptr;
    u32 m_lastKeys[kFsStepCount] = {};
    bool m_flaresDrawn = false;
    u32 m_lastBlurPasses = 0;
};
} // namespace NZyrEngine
