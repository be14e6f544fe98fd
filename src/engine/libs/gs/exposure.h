#pragma once

#include "base/types.h"
#include "gs/gpu_buffer.h"
#include "gs/render_target.h"
#include "gs/standalone_shader.h"
#include "io/render_params.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CGRenderTargetPool;

constexpr u32 kExposureMaxTargets = 4;
constexpr u32 kExposureMaxViewports = 4;
constexpr u32 kExposureSamplesPerViewport = 256;
constexpr u32 kExposureMaxSpheres = 256;

// A bright sphere weighed into the next measurement (12 bytes of halves): centre in viewport 0's view space,
// radius, falloff sqrt(ln(|strength| + 16.118095)) / radius, and the signed strength.
struct SExposureSphere
{
    u16 centre[3];
    u16 radius;
    u16 falloff;
    u16 strength;
};
static_assert(sizeof(SExposureSphere) == 12);

// The measurement's constant block (40 bytes, compute slot 3).
struct SExposureConstants
{
    f32 frameTime;
    f32 parameterA;
    u32 adapt;
    f32 parameterB;
    f32 parameterC;
    f32 parameterD;
    u32 windowStart;
    u32 current;
    u32 sphereCount;
    u32 viewport;
};
static_assert(sizeof(SExposureConstants) == 40);

// The constant block of a viewport's pass at a frame counter: the exposure block's parameters, adaptation (flag
// bit 2) only after the first frame, and the sample window in the viewport's ring of 256.
SExposureConstants MakeExposureConstants(const CExposureParams& params, f32 frameTime, u64 counter, u32 viewport,
                                         u32 sphereCount);
// The sphere record of a view-space centre, radius and strength.
SExposureSphere MakeExposureSphere(const CVector3& viewCentre, f32 radius, f32 strength);
// The reduction chain of an output: sizes after each ⌈/16⌉ step while either side is 2 or more, at most four.
u32 ExposureChainSizes(u32 width, u32 height, u32 (*sizes)[2]);

// Measures each viewport's average luminance on the GPU and keeps its exposure and adapted luminance: a first pass
// takes the log-luminance of 16 × 16-pixel blocks of the source image (spheres added), further passes average 16 ×
// 16 blocks of the previous target, and the final pass stores the frame's sample, averages the sample window and
// adapts. The shaders are "luminancereduction_firstpass" (with "_spheres" and "_spheres_msaa"),
// "luminancereduction" and "luminancereduction_finalpass".
class CGExposure
{
public:
    CGExposure();
    ~CGExposure() { ReleaseResources(); }
    CGExposure(const CGExposure&) = delete;
    CGExposure& operator=(const CGExposure&) = delete;

    // The source image and depth target (looked up as k_resolve_map and k_default_depth in the current pool when
    // not given), the chain for the output, the shaders, the buffers; "Exposure buffer" is published in the pool
    // as k_exposure_buffer. 0 or the first shader-load or target error.
    ErrCode CreateResources(u32 outputWidth, u32 outputHeight, bool stereo, CGRenderTexture* source = nullptr,
                            CGDepthBuffer* depth = nullptr);
    // The reduction chain for an output size (halved width in stereo); 0 or a target's error.
    ErrCode CreateTargets(u32 outputWidth, u32 outputHeight, bool stereo);
    void ReleaseTargets();
    // Releases targets, shaders (unload errors reported, release goes on) and buffers.
    void ReleaseResources();
    // A sphere for the next pass: dropped at strength 2^-21 or less, or when 256 are listed.
    void AddSphere(const CVector3& worldCentre, f32 radius, f32 strength);
    // The world-to-view matrix of viewport 0's centre eye, for AddSphere.
    void SetSphereView(const CMatrix44& view) { m_sphereView = view; }
    // The inverse projection of the viewport being measured (row vectors), for the spheres' view positions.
    void SetInverseProjection(const CMatrix44& inverseProjection) { m_inverseProjection = inverseProjection; }
    // Whether luminance reduction runs (the render setting; on by default).
    void SetEnabled(bool on) { m_enabled = on; }
    // The pass of viewport v (below 4): constants, first pass, reductions, final pass; the frame counter becomes
    // counter + 1 (counter 0 after a history reset).
    void Render(u32 viewport, CGRawInterface* raw, const CExposureParams& params, f32 frameTime, bool historyReset,
                bool multisampled);

    u32 GetTargetCount() const { return m_targetCount; }
    const CGRenderTexture& GetTarget(u32 i) const { return m_targets[i]; }
    u64 GetFrameCounter(u32 viewport) const { return m_counters[viewport]; }
    u32 GetSphereCount() const { return m_sphereCount; }
    const SExposureSphere& GetSphere(u32 i) const { return m_spheres[i]; }
    const SExposureConstants& GetLastConstants() const { return m_lastConstants; }
    const CGBuffer& GetExposureBuffer() const { return m_exposure; }
    const CGBuffer& GetAdaptedLuminanceBuffer() const { return m_adapted; }
    const CGBuffer& GetSampleBuffer() const { return m_samples; }

private:
    CGStandaloneShader m_reduce;
    CGStandaloneShader m_first;
    CGStandaloneShader m_firstSpheres;
    CGStandaloneShader m_firstSpheresMsaa;
    CGStandaloneShader m_final;
    CGRenderTexture m_targets[kExposureMaxTargets];
    u32 m_targetCount = 0;
    CGRenderTexture* m_source = nullptr;
    CGDepthBuffer* m_depth = nullptr;
    CGBuffer m_constants;
    CGBuffer m_viewConstants;
    CGBuffer m_samples;
    CGBuffer m_exposure;
    CGBuffer m_adapted;
    u64 m_counters[kExposureMaxViewports] = {};
    CGBuffer m_sphereBuffer;
    SExposureSphere m_spheres[kExposureMaxSpheres] = {};
    u32 m_sphereCount = 0;
    CMatrix44 m_sphereView{};
    CMatrix44 m_inverseProjection{};
    SExposureConstants m_lastConstants{};
    bool m_enabled = true;
    bool m_created = false;
};
} // namespace NZyrEngine
