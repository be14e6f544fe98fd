/*
 * Computes lookup tables for single-scattering fog on the CPU and keeps them, with a two-slice
 * ramp, as textures. The F table is integrated numerically, and the two G tables are integrated
 * over a hemisphere by sampling F, so asking for a G table builds F first. Create uploads the
 * tables and then runs SetRampCurves and BuildRamp, the same path ApplyLevelRenderParams takes
 * when a level's parameters are applied. The render-target pool is given the addresses of the view
 * members, so a rebuilt ramp needs no new registration. The current-tables pointer is a plain
 * global that owns nothing.
 */
#include "gs/fog_tables.h"

#include "gs/canvas.h"
#include "gs/engine_formats.h"
#include "gs/gpu_textures.h"
#include "gs/render_target_pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr f64 kHalfPi = 1.57079632679489661923;
constexpr f64 kPi = 3.14159265358979323846;

// Eight-point Gauss-Legendre nodes and weights on [-1, 1] (symmetric pairs).
constexpr f64 kNodes[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363};
// The four weights add up to 1 and each serves two mirrored nodes, so a constant integrand of 1
// yields 2 * half, the full width of a piece.
constexpr f64 kWeights[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};

// ∫ exp(−u·tan ξ) dξ over [a, b] in `pieces` equal parts.
f64 IntegrateAirlight(f64 u, f64 a, f64 b, u32 pieces)
{
    const f64 step = (b - a) / pieces;
    f64 sum = 0.0;
    for (u32 p = 0; p < pieces; ++p)
    {
        // A piece is mapped from [-1, 1] to its midpoint plus or minus half its width; the nodes
        // lie strictly inside, so tan is never taken at the interval's upper end, even when that
        // is π/2.
        const f64 mid = a + (p + 0.5) * step;
        const f64 half = 0.5 * step;
        for (u32 k = 0; k < 4; ++k)
            sum += kWeights[k] * half *
                   (std::exp(-u * std::tan(mid - half * kNodes[k])) + std::exp(-u * std::tan(mid + half * kNodes[k])));
    }
    return sum;
}

// The F table by rows: each column adds the integral over its interval to the previous column's value; the last
// interval, where tan grows without bound, is cut finer.
std::vector<f32> MakeFTable()
{
    std::vector<f32> table(kFogFTableSize * kFogFTableSize);
    const f64 last = kFogFTableSize - 1;
    for (u32 r = 0; r < kFogFTableSize; ++r)
    {
        // Row 0 is u = 0 and row 511 is u = 2, the same scaling SampleF inverts.
        const f64 u = 2.0 * r / last;
        f64 value = 0.0;
        table[r * kFogFTableSize] = 0.0f;
        for (u32 c = 1; c < kFogFTableSize; ++c)
        {
            const f64 a = kHalfPi * (c - 1) / last;
            const f64 b = kHalfPi * c / last;
            // With u = 0 the integrand is 1 and the interval's width is the exact answer.
            // Otherwise two pieces of eight points do for a narrow column, and the last column
            // takes 64.
            value += u == 0.0 ? b - a : IntegrateAirlight(u, a, b, c + 1 == kFogFTableSize ? 64 : 2);
            table[r * kFogFTableSize + c] = static_cast<f32>(value);
        }
    }
    return table;
}

// F(u, v) from the table, bilinear; u clamped into [0, 2], v into [0, π/2].
f64 SampleF(const f32* table, f64 u, f64 v)
{
    const f64 last = kFogFTableSize - 1;
    const f64 x = std::clamp(v / kHalfPi, 0.0, 1.0) * last;
    const f64 y = std::clamp(u / 2.0, 0.0, 1.0) * last;
    // Stopping at 510 keeps x0 + 1 inside the table. At v = π/2, x is 511, so x0 is 510 and fx is
    // 1, which returns the last column exactly.
    const u32 x0 = std::min(static_cast<u32>(x), kFogFTableSize - 2);
    const u32 y0 = std::min(static_cast<u32>(y), kFogFTableSize - 2);
    const f64 fx = x - x0;
    const f64 fy = y - y0;
    const f32* row0 = table + y0 * kFogFTableSize;
    const f32* row1 = row0 + kFogFTableSize;
    const f64 top = row0[x0] + (row0[x0 + 1] - row0[x0]) * fx;
    const f64 bottom = row1[x0] + (row1[x0 + 1] - row1[x0]) * fx;
    return top + (bottom - top) * fy;
}

// Airlight reaching a surface along a ray that leaves it at angle gamma to the source of optical distance t:
// exp(−t·cos γ) / (2π·t·sin γ) · (F(t·sin γ, π/2) − F(t·sin γ, γ/2)), with sin γ kept away from 0.
f64 SurfaceAirlight(const f32* fTable, f64 t, f64 gamma)
{
    const f64 s = std::max(std::sin(gamma), 1e-3);
    // The product gets its own floor because t is 0 in the first row of the G tables, where the
    // division below would otherwise be by zero.
    const f64 ts = std::max(t * s, 1e-4);
    // The difference of two F values is the integral from γ/2 to π/2, so one table serves every
    // lower bound.
    return std::exp(-t * std::cos(gamma)) / (2.0 * kPi * ts) *
           (SampleF(fTable, ts, kHalfPi) - SampleF(fTable, ts, gamma * 0.5));
}

// One surface table: for each (T, angle between normal and source) the hemisphere integral of the airlight
// weighted by cos^exponent of the angle to the normal (times cos for the diffuse lobe, normalised by the lobe).
std::vector<f32> MakeGTable(u32 exponent)
{
    const f32* fTable = GetFogFTable();
    constexpr u32 kThetaSteps = 8;
    constexpr u32 kPhiSteps = 16;
    std::vector<f32> table(kFogGTableSize * kFogGTableSize);
    for (u32 r = 0; r < kFogGTableSize; ++r)
    {
        // Row 63 reaches an optical distance of 10, and column 63 below a source angle of π,
        // directly behind the surface.
        const f64 t = 10.0 * r / (kFogGTableSize - 1);
        for (u32 c = 0; c < kFogGTableSize; ++c)
        {
            const f64 source = kPi * c / (kFogGTableSize - 1);
            // The source direction in the normal's frame (normal = +z).
            const f64 sx = std::sin(source);
            const f64 sz = std::cos(source);
            f64 sum = 0.0;
            f64 norm = 0.0;
            for (u32 i = 0; i < kThetaSteps; ++i)
            {
                // Theta and phi are sampled at cell midpoints, 8 by 16 directions; the first theta
                // is π/32, so the pole itself, where the solid angle vanishes, is not sampled.
                const f64 theta = kHalfPi * (i + 0.5) / kThetaSteps;
                const f64 cosTheta = std::cos(theta);
                // Exponent 0 selects the diffuse lobe, which is a plain cosine and not a constant
                // weight.
                const f64 lobe = std::pow(cosTheta, exponent == 0 ? 1.0 : static_cast<f64>(exponent));
                const f64 solid = std::sin(theta) * (kHalfPi / kThetaSteps) * (2.0 * kPi / kPhiSteps);
                for (u32 j = 0; j < kPhiSteps; ++j)
                {
                    const f64 phi = 2.0 * kPi * (j + 0.5) / kPhiSteps;
                    // This is the dot product of the sample direction and the source, whose y
                    // component is 0. The clamp keeps rounding from pushing the value outside the
                    // domain of acos, which would put NaN into the sum.
                    const f64 cosGamma =
                        std::clamp(std::sin(theta) * std::cos(phi) * sx + cosTheta * sz, -1.0, 1.0);
                    sum += lobe * solid * SurfaceAirlight(fTable, t, std::acos(cosGamma));
                    norm += lobe * solid;
                }
            }
            // Dividing by the summed weights makes the entry a weighted mean: an airlight of 0.3
            // in every direction would give 0.3 whatever the lobe.
            table[r * kFogGTableSize + c] = static_cast<f32>(sum / norm);
        }
    }
    return table;
}

// A 2-D immutable texture of one mip; reported when refused.
IGsView* MakeTable(u32 width, u32 height, u32 slices, u32 format, const void* data, u64* size, const char* name)
{
    IGsView* view = nullptr;
    *size = 0;
    // Two or more slices also switch the last flag before the data to 1; the ramp is the one table
    // here that does so.
    CreateTexture2D(&view, width, height, size, format, 1, 0, 0, 0, slices, 0, 0, 0, slices > 1 ? 1 : 0, data);
    ReportTextureCreationFailure(view, name);
    return view;
}
// Not owned: whoever sets it has to reset it to null before the tables are destroyed, since users
// test only for null.
CGFogTables* g_currentFogTables = nullptr;
} // namespace

CGFogTables* GetCurrentFogTables()
{
    return g_currentFogTables;
}

void SetCurrentFogTables(CGFogTables* tables)
{
    g_currentFogTables = tables;
}

void ApplyLevelRenderParams(const SRenderParams* source)
{
    SRenderParams* params = GetCurrentRenderParams();
    if (params == nullptr)
        return;
    // The whole block is copied as raw bytes, so source must not overlap the current block.
    if (source != nullptr)
        std::memcpy(static_cast<void*>(params), source, sizeof(SRenderParams));
    else
        params->SetDefaults();
    // The curves are read from the current block after it was filled, so a reset to defaults also
    // replaces the previous level's curves. A failure is reported, not returned, and the
    // parameters stay applied.
    if (CGFogTables* fog = GetCurrentFogTables(); fog != nullptr)
        if (const ErrCode code = fog->SetRampCurves(params->fog.curveA, params->fog.curveB); code != kOk)
            ReportError(code, kLogError);
}

void ReportTextureCreationFailure(IGsView* view, const char* name)
{
    if (view != nullptr)
        return;
    const ErrCode code = ZYR_RAISE(kDataError, "Couldn't create texture %s", name);
    ReportError(code, kLogError);
}

f64 FogAirlightIntegral(f64 u, f64 v)
{
    // Exact result for an integrand of 1, matching row 0 of the table.
    if (u == 0.0)
        return v;
    // The number of pieces grows with the range: v = 1.5 gives 8 + 96 = 104.
    const u32 pieces = 8 + static_cast<u32>(v * 64.0);
    // The last stretch below π/2 is cut finer: tan grows without bound there.
    const f64 split = std::max(0.0, v - 0.05);
    // For v below 0.05 the split is 0, so the first integral covers an empty range and adds
    // nothing.
    return IntegrateAirlight(u, 0.0, split, pieces) + IntegrateAirlight(u, split, v, 64);
}

const f32* GetFogFTable()
{
    // Built on the first call and kept until the process ends, so the returned pointer stays valid
    // and callers may hold it.
    static const std::vector<f32> table = MakeFTable();
    return table.data();
}

const f32* GetFogGTable(u32 lobe)
{
    // The first call builds both tables whichever lobe is asked for, and F before them, so it
    // costs far more than later calls. Any lobe other than 0 returns the specular table.
    static const std::vector<f32> diffuse = MakeGTable(0);
    static const std::vector<f32> specular = MakeGTable(20);
    return lobe == 0 ? diffuse.data() : specular.data();
}

void ComputeFogRamp(const CQuantizer* curveA, const CQuantizer* curveB, u16 out[2 * kFogRampSize])
{
    const CQuantizer* curves[2] = {curveA, curveB};
    for (u32 s = 0; s < 2; ++s)
        for (u32 j = 0; j < kFogRampSize; ++j)
        {
            // Multiplying by 257 stretches 0..255 exactly onto 0..65535, since 255 * 257 = 65535;
            // this is the linear ramp of a missing curve.
            u32 value = 257 * j;
            if (curves[s] != nullptr)
            {
                // The curve is evaluated at 0 for the first entry and at 1 for the last. A result
                // of 0.5 becomes 32767, as the conversion drops the fraction.
                const f32 y = curves[s]->Evaluate(static_cast<f32>(j) / 255.0f);
                // NaN counts as 0.
                value = static_cast<u32>(65535.0f * (y > 0.0f ? std::min(y, 1.0f) : 0.0f));
            }
            out[s * kFogRampSize + j] = static_cast<u16>(value);
        }
}

const CQuantizer* CGFogTables::GetCurve(u32 slice) const
{
    // A slice of 2 or more, or a curve that is not loaded, yields null, which ComputeFogRamp turns
    // into the linear ramp.
    const CQuantizerResource* curve = slice < 2 ? m_curves[slice].Get() : nullptr;
    return curve != nullptr && m_curves[slice].IsLoaded() ? curve->GetQuantizer() : nullptr;
}

ErrCode CGFogTables::Create()
{
    u64 size = 0;
    m_tableBytes = 0;
    // Releasing the old view first allows Create to be called again without leaking it.
    SafeRelease(&m_fView);
    m_fView = MakeTable(kFogFTableSize, kFogFTableSize, 1, kEngineFormatR32Float, GetFogFTable(), &size, "Fog F Data");
    m_tableBytes += size;
    SafeRelease(&m_g0View);
    m_g0View = MakeTable(kFogGTableSize, kFogGTableSize, 1, kEngineFormatR32Float, GetFogGTable(0), &size, "Fog G0 Data");
    m_tableBytes += size;
    SafeRelease(&m_g20View);
    m_g20View = MakeTable(kFogGTableSize, kFogGTableSize, 1, kEngineFormatR32Float, GetFogGTable(1), &size, "Fog G20 Data");
    m_tableBytes += size;
    CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    if (pool != nullptr)
    {
        // The pool receives the member's address, not the view, so this object must stay in place
        // for as long as the pool uses the name.
        pool->RegisterTexture(ZYR_SYM("k_fog_data"), &m_fView);
        pool->RegisterTexture(ZYR_SYM("k_fog_g0_data"), &m_g0View);
        pool->RegisterTexture(ZYR_SYM("k_fog_g20_data"), &m_g20View);
    }
    // Two empty names load nothing, which leaves the linear ramp. BuildRamp itself returns no
    // error, so a failure here comes from unloading an earlier curve.
    const ErrCode code = SetRampCurves(CSymbol64(), CSymbol64());
    if (code == kOk && pool != nullptr)
        pool->RegisterTexture(ZYR_SYM("k_fog_ramp"), &m_rampView);
    return code;
}

ErrCode CGFogTables::Release()
{
    SafeRelease(&m_fView);
    SafeRelease(&m_g0View);
    SafeRelease(&m_g20View);
    ErrCode code = kOk;
    // After a failed unload the loop tries no further curve, but the ramp view and the sizes below
    // are still cleared.
    for (CResourceInstanceT<CQuantizerResource>& curve : m_curves)
        if (code == kOk)
            code = curve.DeactivateAndUnload();
    SafeRelease(&m_rampView);
    m_tableBytes = 0;
    m_rampBytes = 0;
    return code;
}

ErrCode CGFogTables::SetRampCurves(CSymbol64 curveA, CSymbol64 curveB)
{
    // Both old curves go before either new one is loaded. An early return here or below skips
    // BuildRamp, so the previous ramp texture stays in use.
    for (CResourceInstanceT<CQuantizerResource>& curve : m_curves)
        if (const ErrCode code = curve.DeactivateAndUnload(); code != kOk)
            return code;
    const CSymbol64 names[2] = {curveA, curveB};
    for (u32 s = 0; s < 2; ++s)
        if (!names[s].IsEmpty())
            if (const ErrCode code = m_curves[s].LoadAndActivate(names[s]); code != kOk)
                return code;
    return BuildRamp();
}

ErrCode CGFogTables::BuildRamp()
{
    // The new view lands in the same member, so the slot registered with the pool remains right.
    SafeRelease(&m_rampView);
    u16 values[2 * kFogRampSize];
    ComputeFogRamp(GetCurve(0), GetCurve(1), values);
    m_rampView = MakeTable(kFogRampSize, 1, 2, kEngineFormatR16Unorm, values, &m_rampBytes, "Fog Ramp");
    // A refused texture has already been reported by MakeTable and leaves the view null; it does
    // not count as an error.
    return kOk;
}
} // namespace NZyrEngine
