#pragma once

#include "gs/gpu_buffer.h"
#include "gs/light_instance.h"
#include "gs/render_settings.h"
#include "gs/standalone_shader.h"
#include "numerics/matrix.h"

#include <atomic>

namespace NZyrEngine
{
class CGRawInterface;
class CGRenderTargetPool;
class CGRenderTexture;
class CGDepthBuffer;
class CGRenderer;

// Local shadow slots of the filtered shadow array, and the most requests of either kind a frame keeps.
constexpr u32 kShadowSlotCount = 16;
constexpr u32 kShadowRequestCapacity = 16;
// Below this many local lights every asker is re-rendered; above it cached lights are refreshed stalest first.
constexpr u32 kShadowRefreshBudget = 5;
constexpr u32 kCascadesPerLight = 4;

// Light-instance flag bits the shadow system reads: submitted this frame, and "its map may be kept" (cached).
constexpr u32 kLightInstanceSubmitted = 0x2;
constexpr u32 kLightInstanceShadowCached = 0x80;
// Light-record flag: the light casts shadows even when light shadows are switched off.
constexpr u32 kLightFlagAlwaysShadows = 0x400;
// Light-record f32 the filters blur by (texels before scaling).
constexpr u64 kLightShadowBlurWidth = 88;
// Light-record f32 added to the shadow bias slot value.
constexpr u64 kLightShadowBiasExtra = 180;

// The constant-buffer slot the geometry passes read a viewport's shadow constants at.
constexpr u8 kShadowViewConstantSlot = 5;
// Byte layout of a viewport's shadow constants (little-endian f32 unless noted).
constexpr u32 kShadowViewBytes = 1736;
constexpr u32 kShadowViewCascadeMatrix = 0;     // per cascade light: transposed world-to-texture of cascade 0
constexpr u32 kShadowViewLocalMatrix = 128;     // per local slot: transposed view-projection
constexpr u32 kShadowViewSplits = 1152;         // four (distance, 0, 0, 0)
constexpr u32 kShadowViewCascadeOffsets = 1216; // per cascade light: four (x, y, z, 0)
constexpr u32 kShadowViewCascadeScales = 1344;  // per cascade light: four (x, y, z, margin)
constexpr u32 kShadowViewSlotBias = 1472;       // per local slot: one value four times
constexpr u32 kShadowViewReusedMask = 1728;     // u32: cascades not re-rendered this frame
constexpr u32 kShadowViewCascadeCount = 1732;   // u32: 1-4

// The per-slot parameters the lit materials read beside the view constants, as "k_shadow_slot_params" (16 float4,
// slot s at s × 16): the share of the map's side the slot's depth viewport covers, and the near and far distances
// of its perspective warp (those FilterLocalMap converts with); all zero for a slot never written.
constexpr u32 kShadowSlotParamBytes = 16;

// Byte layout of the 68-byte EVSM filter constants.
constexpr u32 kEvsmConstantBytes = 68;

// One viewport's shadow constants: the CPU block and its GPU buffer.
struct SGShadowViewConstants
{
    alignas(16) u8 block[kShadowViewBytes] = {};
    CGBuffer buffer;
};

// What one EVSM filtering of a map does, worked out before any draw: the blur widths in texels (1-9), whether
// the separable blur runs and with which kernel each way, and the square viewport of the conversion.
struct SGEvsmFilterPlan
{
    f32 blurX = 1.0f;
    f32 blurY = 1.0f;
    bool blur = false;
    u32 kernelX = 0;
    u32 kernelY = 0;
    u32 viewportSize = 0;
};

// Works out a filtering: the filter scale (sx, sy) counts only with cascade blur scaling on; each width is
// scale × the filter-scale setting × blurWidth clamped to [1, 9]; a way's kernel is floor(width / 2 + 0.499);
// the conversion covers ceil(filteredWidth × resolutionScale) texels square.
SGEvsmFilterPlan PlanEvsmFilter(f32 scaleX, f32 scaleY, f32 blurWidth, f32 resolutionScale, u32 filteredWidth);

// The five warp constants of a depth map. Orthographic (cascade) depth is already linear: 1, 1, 0, 1, 0. A
// perspective map with near n and far f: f / (f − n), −n·f / (f − n), n, f, 1. Our conversion shaders read them
// as: linear distance d = z when c4 = 0, else c1 / (z − c0) (the inverse of z = c0 + c1 / d, 0 at n and 1 at f);
// t = (d − c2) / (c3 − c2) clamped to [0, 1]; then the moments of EvsmMoments (t).
void MakeEvsmWarp(bool perspective, f32 nearDistance, f32 farDistance, f32 out[5]);
// The exponent of both warps.
constexpr f32 kEvsmExponent = 5.0f;
// The four moments our conversion shaders write for a normalised linear depth t: exp(k (t − 1)), its square,
// exp(−k t), its square (k = kEvsmExponent). Both warps lie in (0, 1], so the 16-bit unorm maps hold them; the
// receiver tests exp(k (t − 1)) against the first pair and exp(−k t) against the second (Chebyshev each way).
void EvsmMoments(f32 t, f32 out[4]);
// Fills the 68-byte EVSM constant block.
void FillEvsmConstants(u8* out, const f32 filterScale[3], f32 blurX, f32 blurY, u32 slice, const f32 warp[5],
                       u32 filteredWidth, u32 filteredHeight, u32 depthWidth, u32 depthHeight);

// The side of the depth viewport a light's map is drawn into: floor(mapSize × shadowSize + 0.5).
u32 ShadowMapViewportSize(u64 mapSize, f32 shadowSize);
// The name suffix of a shadow MSAA level: "", "_msaa2x", "_msaa4x".
const char* ShadowMsaaSuffix(u32 level);

// The shadow machinery of a canvas: the depth maps and the EVSM arrays, the 16 persistent local slots, the
// cascade lights, the cascade matrices and each viewport's shadow constants.
//
// Per frame: BeginFrame clears the requests; the scene's light update asks (RequestLocalShadow /
// RequestCascadeShadow, any thread: an atomic increment reserves the entry, the light is written into it after);
// CollectShadowLights (once, after every request) chooses the frame's lights and slots; the shadow passes render
// and filter; SetupCascades places each viewport's cascades. Slot ownership lasts across frames: a light keeps its
// slot as long as it keeps asking and loses it at the first collection it did not ask before.
class CGShadowSystem
{
public:
    CGShadowSystem();
    ~CGShadowSystem();
    CGShadowSystem(const CGShadowSystem&) = delete;
    CGShadowSystem& operator=(const CGShadowSystem&) = delete;

    // Registers the six targets in the pool, loads the reduction and filter shaders, makes the buffers, the
    // per-view records and the matrices. The first error is returned and everything made before it released.
    ErrCode CreateResources(CGRenderTargetPool* pool);
    // Releases everything CreateResources made; 0 (errors are reported).
    ErrCode ReleaseResources();
    // 1 when the shadow or cascade resolution or the shadow MSAA level changed since the targets were sized (the
    // pool's fixed sizes are set to the new ones, to be made again with the canvas's targets), else 0.
    u32 CheckResize();

    // Frame start: no frame lights, no pending requests, no occupied slots.
    void BeginFrame();
    // 1 when accepted, 0 when refused: light shadows off and the record lacks kLightFlagAlwaysShadows, or 16
    // requests were already made this frame.
    u32 RequestLocalShadow(CGLightInstance* light);
    u32 RequestCascadeShadow(CGLightInstance* light);
    // Chooses the frame's shadow lights (primary: the main directional light, or null) at graphics frame number
    // frame; see the source for the order.
    void CollectShadowLights(CGLightInstance* primary, u64 frame);
    // Start of the canvas's render: pending counts 0, the depth-reduction dispatch count advanced.
    void FrameTick();

    // The cascade count of a viewport: its own setting, else the render parameters', clamped to [1, 4].
    static u32 GetCascadeCount(u32 viewport);
    // The world-to-clip matrix of a cascade (light index 0 or 1, cascade 0-3) of a viewport, or null.
    CMatrix44* GetCascadeMatrix(u32 viewport, u32 lightIndex, u32 cascade);
    // The matrix that cascade's map was last rendered with.
    const CMatrix44* GetCascadeReferenceMatrix(u32 viewport, u32 lightIndex, u32 cascade) const;
    // A viewport's shadow constants, or null.
    SGShadowViewConstants* GetViewConstants(u32 viewport);
    // Copies the viewport's 1,736 bytes into its buffer.
    void UploadViewConstants(CGRawInterface* raw, u32 viewport);
    // The four floats of a slot's parameters (see kShadowSlotParamBytes), or null past the slots.
    const f32* GetSlotParams(u32 slot) const { return slot < kShadowSlotCount ? m_slotParams[slot] : nullptr; }
    // Binds the viewport's shadow constants for the vertex and pixel stages at kShadowViewConstantSlot.
    void BindViewConstants(CGRawInterface* raw, u32 viewport) const;

    // The light and slot tables.
    u32 GetFrameLocalCount() const { return m_frameLocalCount; }
    CGLightInstance* GetFrameLocalLight(u32 i) const { return i < m_frameLocalCount ? m_frameLocal[i] : nullptr; }
    u32 GetFrameCascadeCount() const { return m_frameCascadeCount; }
    CGLightInstance* GetFrameCascadeLight(u32 i) const
    {
        return i < m_frameCascadeCount ? m_frameCascade[i] : nullptr;
    }
    CGLightInstance* GetSlotOwner(u32 slot) const { return slot < kShadowSlotCount ? m_slotOwner[slot] : nullptr; }
    u32 GetSlotCount() const { return m_slotCount; }
    u32 GetOccupiedSlotMask() const { return m_occupiedMask; }

    // The EVSM filtering of one map (conversion, then the optional blur); the plan and constants it used are kept
    // (GetLastFilterPlan, GetLastEvsmConstants). Without the targets or shaders nothing is drawn.
    void FilterCascadeMap(CGRawInterface* raw, CGRawInterface* async, u32 viewport, u32 cascade, u32 lightIndex,
                          f32 blurWidth, u32 depthTargetIndex);
    void FilterLocalMap(CGRawInterface* raw, CGRawInterface* async, u32 slot, f32 blurWidth, f32 resolutionScale,
                        f32 nearDistance, f32 farDistance);
    const SGEvsmFilterPlan& GetLastFilterPlan() const { return m_lastPlan; }
    const u8* GetLastEvsmConstants() const { return m_evsmBlock; }

    // Cascades (shadow_cascades.cpp).
    // Depth reduction runs: shadow pass on and bit 0 of the shadow parameters' flags.
    static bool IsDepthReductionActive();
    // The reduction also bounds x and y: bit 1 of the shadow parameters' flags, never in VR.
    static bool IsDepthReductionXy();
    // Frames between a reduction's dispatch and its read-back: 1 after a history reset, else the setting (0 → 1).
    u32 GetReadbackLatency() const;
    // The four split fractions of the view's depth range (strictly increasing), and their distances.
    void ComputeSplits(u32 viewport, f32 splits[4], f32 distances[4]);
    // Places the four cascades of a cascade light for a viewport: matrices, reference matrices and the
    // viewport's record. Nothing for a light without a shadow index.
    void SetupCascades(u32 viewport, CGLightInstance* light);
    // 1 when the cascade's map is rendered this frame (staggering skips cascade 2 on even and 3 on odd frames).
    u32 IsCascadeRefreshed(u32 cascade) const;
    // The depth-reduction read-back of a viewport (min and max of z, x, y in [0, 1]); the defaults 0 and 1 until a
    // read-back exists. Tests and the GPU path write it through SetReductionResult.
    void ReadReduction(u32 viewport, f32 minimum[3], f32 maximum[3]) const;
    // Takes one read-back of 48 floats (z, x, y blocks of 8 minima then 8 maxima) for a viewport's copy.
    void SetReductionCopy(u32 viewport, u32 copy, const f32 values[48]);
    // The renderer the cascades read their views from, and the graphics frame number staggering follows.
    void SetRenderer(CGRenderer* renderer) { m_renderer = renderer; }
    void SetFrameNumber(u64 frame) { m_frameNumber = frame; }
    u64 GetDispatchCount() const { return m_dispatchCount; }
    void SetDispatchCount(u64 count) { m_dispatchCount = m_nextDispatchCount = count; }

    // Depth reduction (shadow_depth_reduction.cpp): clears, reduces the scene depth ("k_default_depth") of a
    // viewport into its final buffer and copies that into the read-back copy of this dispatch; with a history reset
    // under a lag setting of 2 it runs twice so that both copies hold this frame's range. Nothing unless depth
    // reduction is active, the frame has a cascade light and the shaders and buffers exist.
    void DispatchDepthReduction(CGRawInterface* raw, u32 viewport);
    // The reduction shader of an MSAA level (0-2), lag and xy mode.
    static const char* DepthReductionShaderName(u32 msaa, bool lag, bool xy);

    // The named shaders this system loads, in load order (reduction, conversion, blur; 42 names).
    static u32 GetShaderNameCount();
    static const char* GetShaderName(u32 i, char* buffer, u32 bufferBytes);

private:
    struct SPriority;
    void Prioritise(u32* reservedMask);
    void WriteSlot(CGLightInstance* light, u32 slot);
    void Filter(CGRawInterface* raw, CGRenderTexture* depth, CGRenderTexture* filtered, CGRenderTexture* scratch,
                u32 slice, const f32 filterScale[3], f32 blurWidth, f32 resolutionScale, const f32 warp[5]);
    void ReleaseAll();
    u32 MatrixIndex(u32 viewport, u32 lightIndex, u32 cascade) const;

    // Targets.
    CGRenderTargetPool* m_pool = nullptr;
    CGRenderTexture* m_cascadeDepth = nullptr;
    CGRenderTexture* m_cascadeArray = nullptr;
    CGRenderTexture* m_cascadeScratch = nullptr;
    CGRenderTexture* m_localDepth = nullptr;
    CGRenderTexture* m_localArray = nullptr;
    CGRenderTexture* m_localScratch = nullptr;
    // Frame local lights, the slot table, frame cascade lights.
    CGLightInstance* m_frameLocal[kShadowRequestCapacity] = {};
    u32 m_frameLocalCount = 0;
    CGLightInstance* m_slotOwner[kShadowSlotCount] = {};
    u32 m_slotCount = 0;
    CGLightInstance* m_frameCascade[kShadowRequestCapacity] = {};
    u32 m_frameCascadeCount = 0;
    // Requests of the frame.
    std::atomic<u32> m_pendingLocalCount{0};
    std::atomic<u32> m_pendingCascadeCount{0};
    CGLightInstance* m_pendingLocal[kShadowRequestCapacity] = {};
    CGLightInstance* m_pendingCascade[kShadowRequestCapacity] = {};
    // Cascades: matrices, records, references.
    CMatrix44* m_cascadeMatrices = nullptr;
    CMatrix44* m_referenceMatrices = nullptr;
    u32 m_matrixCount = 0;
    u32 m_matrixSets = 0;
    SGShadowViewConstants* m_views = nullptr;
    u32 m_viewCount = 0;
    u32 m_occupiedMask = 0;
    // Shaders: 15 reduction, the conversion vertex shader, 3 + 3 conversion, 10 + 10 blur.
    CGStandaloneShader* m_shaders = nullptr;
    bool m_shadersMissing = false;
    bool m_shadersReported = false;
    // Depth reduction: read-back copies (two per viewport of 48 floats), dispatch counters.
    f32 (*m_reduction)[2][48] = nullptr;
    CGBuffer m_reductionAtoms;
    CGBuffer* m_reductionFinal = nullptr;
    // Per viewport two CPU-readable copies of its final buffer, and whether each holds an unread dispatch.
    IGsResource* (*m_reductionStaging)[2] = nullptr;
    bool (*m_reductionPending)[2] = nullptr;
    u32 m_reductionViews = 0;
    void ReduceOnce(CGRawInterface* raw, u32 viewport, u32 copy);
    void PullReadback(u32 viewport);
    void CreateReductionBuffers();
    void ReleaseReductionBuffers();
    u64 m_dispatchCount = 0;
    u64 m_nextDispatchCount = 0;
    // Per-slot parameters of the lit materials and their buffer (uploaded with the view constants).
    f32 m_slotParams[kShadowSlotCount][4] = {};
    CGBuffer m_slotBuffer;
    // Filter constants.
    CGBuffer m_evsmBuffer;
    CGBuffer m_reductionConstants;
    alignas(16) u8 m_evsmBlock[kEvsmConstantBytes] = {};
    SGEvsmFilterPlan m_lastPlan;
    // Sizes the targets were made with.
    u32 m_madeShadowResolution = 0;
    u32 m_madeCascadeResolution = 0;
    u32 m_madeShadowMsaa = 0;
    CGRenderer* m_renderer = nullptr;
    u64 m_frameNumber = 0;
};

// The canvas's shadow system while its resources exist (null otherwise).
CGShadowSystem* GetCurrentShadowSystem();
void SetCurrentShadowSystem(CGShadowSystem* system);
} // namespace NZyrEngine
