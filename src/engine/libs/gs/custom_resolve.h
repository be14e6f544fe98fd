#pragma once

#include "gs/gpu_buffer.h"
#include "gs/standalone_shader.h"

namespace NZyrEngine
{
class CGDepthBuffer;
class CGRenderer;
class CGRenderTexture;

// The resolve shader's constants (28 bytes, pixel stage): the view's render size, the last resolve's size over
// it, the history weight, the largest blend and the largest history weight.
struct SGResolveConstants
{
    f32 size[2];
    f32 lastOverCurrent[2];
    f32 historyWeight;
    f32 blendMax;
    f32 historyWeightMax;
};
static_assert(sizeof(SGResolveConstants) == 28);

// Resolve shader variants.
constexpr u32 kResolvePlain = 0;
constexpr u32 kResolveTemporal = 1;
constexpr u32 kResolveMultiRes = 2;
constexpr u32 kResolveVariants = 3;
constexpr u32 kResolveMsaaLevels = 3;

// Makes the single-sample "k_resolve_map" the full-screen effects read from the main colour target after the
// transparent pass. With the custom resolve on, a full-screen triangle runs the resolve shader of the target's
// MSAA level over the main target, the view's history image, the velocities and the depth: the temporal variant
// unless temporal AA is off or any view's history was reset this frame; with temporal AA the result is then
// copied into the view's history ("k_prev_frame_map<view>"). Otherwise the main target is resolved (MSAA) or
// copied. Per view the size of its last resolve and the frame it happened in are kept, so a view resolved in
// the previous frame rescales its history by last / current size; any other view, and every view in frame 0,
// starts from ratio 1. In VR with the temporal resolve the inner and outer regions of the multi-resolution
// mask are not drawn apart here: the whole view takes the full-screen triangle. Render thread only.
class CGCustomResolve
{
public:
    CGCustomResolve() = default;
    ~CGCustomResolve();
    CGCustomResolve(const CGCustomResolve&) = delete;
    CGCustomResolve& operator=(const CGCustomResolve&) = delete;

    // Looks the targets up in the current pool, loads "dof_vs", "multiresinnermask_vs", "multiresmask_vs" and
    // the nine "customresolve_ps…" variants and makes the two constant buffers; 0 or the first error.
    ErrCode Create();
    // Unloads the shaders and releases the buffers; 0 or the first error.
    ErrCode Release();
    // Resolves a view (see the class comment).
    void Resolve(CGRenderer* renderer, CGRawInterface* raw, u32 view);

    bool IsCreated() const { return m_created; }
    // The constants of the last custom resolve.
    const SGResolveConstants& GetConstants() const { return m_values; }
    // Whether the last custom resolve used the temporal variant.
    bool LastWasTemporal() const { return m_lastTemporal; }
    IGsShader* GetPixelShader(u32 msaaLevel, u32 variant) const
    {
        return msaaLevel < kResolveMsaaLevels && variant < kResolveVariants ? m_pixel[msaaLevel][variant].GetShader()
                                                                          : nullptr;
    }

private:
    static constexpr u32 kViews = 4;

    CGRenderTexture* m_main = nullptr;
    CGRenderTexture* m_resolve = nullptr;
    CGRenderTexture* m_velocity = nullptr;
    CGRenderTexture* m_history[kViews] = {};
    IGsView* const* m_exposure = nullptr;
    CGDepthBuffer* m_depth = nullptr;
    u32 m_lastSize[kViews][2] = {};
    i64 m_lastFrame[kViews] = {-1, -1, -1, -1};
    CGStandaloneShader m_fullScreenVs;
    CGStandaloneShader m_innerMaskVs;
    CGStandaloneShader m_maskVs;
    CGStandaloneShader m_pixel[kResolveMsaaLevels][kResolveVariants];
    CGBuffer m_constants;
    CGBuffer m_maskConstants;
    SGResolveConstants m_values{};
    bool m_lastTemporal = false;
    bool m_created = false;
};

// The name of a resolve pixel shader: "customresolve_ps", the MSAA suffix ("", "_msaa2x", "_msaa4x") and the
// variant's ("", "_temporal", "_temporal_novelocity_multires").
void ResolveShaderName(u32 msaaLevel, u32 variant, char* out, u64 capacity);
} // namespace NZyrEngine
