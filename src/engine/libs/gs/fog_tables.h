#pragma once

#include "base/types.h"
#include "containers/error.h"
#include "containers/symbol64.h"
#include "gs/platform/gs_api.h"
#include "resource/quantizer_resource.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
struct SRenderParams;

// Sizes of the fog tables.
constexpr u32 kFogFTableSize = 512;
constexpr u32 kFogGTableSize = 64;
constexpr u32 kFogRampSize = 256;

// The airlight function of single scattering in a homogeneous medium, F(u, v) = ∫₀^v exp(−u·tan ξ) dξ, for u ≥ 0
// and v in [0, π/2] (radians), by composite Gauss-Legendre quadrature.
f64 FogAirlightIntegral(f64 u, f64 v);
// The 512 × 512 F table, computed once per process: texel (row r, column c) = F(2r/511, (π/2)·c/511).
const f32* GetFogFTable();
// The two 64 × 64 surface tables of the same model, computed once per process from the F table: the light a
// surface gathers from the lit medium over its hemisphere, row r for the source's optical distance T = 10r/63,
// column c for the angle between the surface normal and the source, π·c/63; lobe 0 is the diffuse one (cosine
// weighted), lobe 1 the specular lobe of exponent 20.
const f32* GetFogGTable(u32 lobe);
// The ramp's 2 × 256 values: slice s, entry j is trunc(65535 · clamp(curve s at j/255, 0, 1)) when curve s is
// given, else 257·j.
void ComputeFogRamp(const CQuantizer* curveA, const CQuantizer* curveB, u16 out[2 * kFogRampSize]);

// The analytic fog tables ("Fog F Data", "Fog G0 Data", "Fog G20 Data") and the fog ramp ("Fog Ramp", two
// slices of 256 R16 values shaped by two optional quantizer curves). Create makes them and registers their views
// with the current render-target pool as "k_fog_data", "k_fog_g0_data", "k_fog_g20_data" and "k_fog_ramp" (the
// pool reads the views through their slots here, so the ramp may be rebuilt under the same name). A texture the
// device refuses is reported at level 8 and its view stays null; creation goes on.
class CGFogTables
{
public:
    CGFogTables() = default;
    // Releases; a failed curve unload is reported at level 8.
    ~CGFogTables()
    {
        if (const ErrCode code = Release(); code != kOk)
            ReportError(code, kLogError);
    }
    CGFogTables(const CGFogTables&) = delete;
    CGFogTables& operator=(const CGFogTables&) = delete;

    // Creates the three tables, then the linear ramp; 0 or the first error.
    ErrCode Create();
    // Releases the views, unloads the curves (the first failure is returned) and zeroes the sizes.
    ErrCode Release();
    // Unloads both curves, loads the named ones (the empty symbol: none) and rebuilds the ramp; the first failing
    // load returns its code and the ramp is then not rebuilt.
    ErrCode SetRampCurves(CSymbol64 curveA, CSymbol64 curveB);
    // Rebuilds the ramp from the loaded curves.
    ErrCode BuildRamp();

    IGsView* const* GetFTableSlot() const { return &m_fView; }
    IGsView* const* GetG0TableSlot() const { return &m_g0View; }
    IGsView* const* GetG20TableSlot() const { return &m_g20View; }
    IGsView* const* GetRampSlot() const { return &m_rampView; }
    // Bytes of the three tables and of the ramp.
    u64 GetTableBytes() const { return m_tableBytes; }
    u64 GetRampBytes() const { return m_rampBytes; }
    // The curve of slice 0 or 1, null when none is loaded.
    const CQuantizer* GetCurve(u32 slice) const;

private:
    IGsView* m_fView = nullptr;
    IGsView* m_g0View = nullptr;
    IGsView* m_g20View = nullptr;
    CResourceInstanceT<CQuantizerResource> m_curves[2];
    IGsView* m_rampView = nullptr;
    u64 m_tableBytes = 0;
    u64 m_rampBytes = 0;
};

// The fog tables levels hand their ramp curves to (set by their owner while they exist; null otherwise).
CGFogTables* GetCurrentFogTables();
void SetCurrentFogTables(CGFogTables* tables);

// Makes a level's render parameters the current ones: copies source over the canvas's block, or with null resets
// the block to the engine defaults; then hands the block's two fog-ramp curves to the current fog tables (a
// failing curve load is reported at level 8 and the ramp stays as it was). Nothing without a current block.
void ApplyLevelRenderParams(const SRenderParams* source);

// Reports a texture the device refused (null view) at level 8, naming it; the caller goes on with the null view.
void ReportTextureCreationFailure(IGsView* view, const char* name);
} // namespace NZyrEngine
