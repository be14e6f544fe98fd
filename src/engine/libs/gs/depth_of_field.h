#pragma once

#include "gs/gpu_buffer.h"
#include "gs/standalone_shader.h"

namespace NZyrEngine
{
class CGDepthBuffer;
class CGRawInterface;
class CGRenderTexture;

// Quality tiers of the bokeh gather.
constexpr u32 kDofTierHigh = 0;
constexpr u32 kDofTierMedium = 1;
constexpr u32 kDofTierLow = 2;
constexpr u32 kDofShapes = 8;

// The depth-of-field shader names: "dofdownscale_ps" / "dofcomposite_ps" with the MSAA, alternate-effects and
// fog-blur suffixes (or the MSAA suffix and "_faronly"), and "dofgather_ps_<shape 00-07>_<tier>[_faronly]".
void DofStageShaderName(const char* base, u32 msaaLevel, bool alt, bool fogBlur, bool farOnly, char* out, u64 capacity);
void DofGatherShaderName(u32 shape, u32 tier, bool farOnly, char* out, u64 capacity);
// The tier of a strength: "hi" above 0.6, "med" above 0.3, else "low".
u32 DofTierOfStrength(f32 strength);

// Whether depth of field runs this frame: the depth-of-field setting is on and the active parameters ask for it
// (a strength above zero, the alternate strength with its flag, or either fog blur with its fog colour's fourth
// value above zero, the alternate one with its flag).
bool IsDepthOfFieldActive();

// The depth-of-field chain of a view: downscale into far and near layers, the near mask (compute, then a
// separable blur; full path only), a gather through the bokeh shape of the parameters at the tier of the
// strength, a flood fill and the composite into "k_dof". Without the full path the far-only variants run and
// the near mask is skipped. Several stage targets share textures (the flood fill writes over the downscale).
class CGDepthOfField
{
public:
    // What the last Render chose.
    struct SChoice
    {
        IGsShader* downscale = nullptr;
        IGsShader* gather = nullptr;
        IGsShader* composite = nullptr;
        bool nearMask = false;
    };

    CGDepthOfField() = default;
    ~CGDepthOfField();
    CGDepthOfField(const CGDepthOfField&) = delete;
    CGDepthOfField& operator=(const CGDepthOfField&) = delete;

    // Looks the targets up in the current pool, loads every variant and makes the constant buffer; 0 or the first
    // error.
    ErrCode Create();
    // Unloads (errors reported at level 8) and releases the buffer.
    void Release();
    // The five stages for a view.
    void Render(CGRawInterface* raw, u32 view);

    bool IsCreated() const { return m_created; }
    const SChoice& GetLastChoice() const { return m_last; }
    IGsShader* GetGatherShader(u32 shape, u32 tier, bool farOnly) const
    {
        return shape < kDofShapes && tier < 3 ? m_gather[shape][tier][farOnly ? 1 : 0].GetShader() : nullptr;
    }
    IGsShader* GetDownscaleShader(u32 msaaLevel, bool alt, bool fogBlur) const
    {
        return msaaLevel < 3 ? m_downscale[msaaLevel][alt ? 1 : 0][fogBlur ? 1 : 0].GetShader() : nullptr;
    }
    IGsShader* GetFarOnlyDownscaleShader(u32 msaaLevel) const
    {
        return msaaLevel < 3 ? m_farDownscale[msaaLevel].GetShader() : nullptr;
    }

private:
    // Fills the constants for a target's area, binds them, binds up to two targets and sets the viewport.
    void BeginStage(CGRawInterface* raw, u32 view, CGRenderTexture* first, CGRenderTexture* second);
    void Area(u32 view, const CGRenderTexture* target, u32* width, u32* height) const;

    CGStandaloneShader m_vertex;
    CGStandaloneShader m_downscale[3][2][2];
    CGStandaloneShader m_composite[3][2][2];
    CGStandaloneShader m_farDownscale[3];
    CGStandaloneShader m_farComposite[3];
    CGStandaloneShader m_gather[kDofShapes][3][2];
    CGStandaloneShader m_floodFill[2];
    CGStandaloneShader m_computeNearMask;
    CGStandaloneShader m_dilateNearMask;
    CGStandaloneShader m_nearBlurH;
    CGStandaloneShader m_nearBlurV;
    CGRenderTexture* m_source = nullptr;
    CGDepthBuffer* m_depth = nullptr;
    IGsView* const* m_altFx = nullptr;
    IGsView* const* m_fogRamp = nullptr;
    CGRenderTexture* m_downscaleNear = nullptr;
    CGRenderTexture* m_downscaleFar = nullptr;
    CGRenderTexture* m_nearMask = nullptr;
    CGRenderTexture* m_nearMaskTemp = nullptr;
    CGRenderTexture* m_gatherNear = nullptr;
    CGRenderTexture* m_gatherFar = nullptr;
    CGRenderTexture* m_floodNear = nullptr;
    CGRenderTexture* m_floodFar = nullptr;
    CGRenderTexture* m_output = nullptr;
    CGBuffer m_constants;
    SChoice m_last;
    bool m_created = false;
};
} // namespace NZyrEngine
