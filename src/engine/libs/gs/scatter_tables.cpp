#include "gs/scatter_tables.h"

#include "gs/fog_tables.h"
#include "gs/gpu_textures.h"
#include "gs/render_target_pool.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kProfileTerms = 6;
// Variances (mm²) of the profile's Gaussians and their red, green and blue weights.
constexpr f64 kVariances[kProfileTerms] = {0.0064, 0.0484, 0.187, 0.567, 1.99, 7.41};
constexpr f64 kWeights[3][kProfileTerms] = {{0.233, 0.100, 0.118, 0.113, 0.358, 0.078},
                                            {0.455, 0.336, 0.198, 0.007, 0.004, 0.0},
                                            {0.649, 0.344, 0.0, 0.007, 0.0, 0.0}};
// Samples of each Gaussian's ring integral on one side.
constexpr u32 kRingSamples = 12;
constexpr u32 kFormatRgb10A2 = 45;

struct STables
{
    std::vector<u32> diffuse;
    std::vector<u32> sh;
};

// Band l's zonal projection of the plain clamped cosine, ∫ max(μ, 0) P_l(μ) dμ over [−1, 1].
constexpr f64 kClampedCosineBands[3] = {1.0 / 2.0, 1.0 / 3.0, 1.0 / 8.0};

f64 Legendre(u32 band, f64 mu)
{
    return band == 0 ? 1.0 : band == 1 ? mu : 0.5 * (3.0 * mu * mu - 1.0);
}

STables BuildTables()
{
    STables tables;
    tables.diffuse.resize(static_cast<u64>(kDiffuseScatterSize) * kDiffuseScatterSize);
    tables.sh.resize(static_cast<u64>(kSkinShScatterWidth) * kSkinShScatterHeight);
    const f64 pi = std::acos(-1.0);
    // cos θ and sin θ of every column.
    std::vector<f64> cosines(kDiffuseScatterSize);
    std::vector<f64> sines(kDiffuseScatterSize);
    for (u32 c = 0; c < kDiffuseScatterSize; ++c)
    {
        cosines[c] = (2.0 * c + 1.0) / kDiffuseScatterSize - 1.0;
        sines[c] = std::sqrt(std::max(0.0, 1.0 - cosines[c] * cosines[c]));
    }
    std::vector<f64> row(static_cast<u64>(kDiffuseScatterSize) * 3);
    for (u32 r = 0; r < kDiffuseScatterSize; ++r)
    {
        const f64 radius = kDiffuseScatterSize / (2.0 * r + 1.0);
        // Each Gaussian is integrated on its own, over its own ±4σ of arc (at most the half ring), by the midpoint
        // rule on one side with the mirrored sample added: D = Σ w N / Σ w T per channel, N the lit and T the
        // whole integral of a term.
        f64 cosX[kProfileTerms][kRingSamples];
        f64 sinX[kProfileTerms][kRingSamples];
        f64 weight[kProfileTerms][kRingSamples];
        f64 whole[kProfileTerms] = {};
        f64 halves[kProfileTerms] = {};
        // Σ 2 w cos x: a column whose ±half-arc stays lit sees cos θ times this.
        f64 litWhole[kProfileTerms] = {};
        for (u32 t = 0; t < kProfileTerms; ++t)
        {
            const f64 half = std::min(pi, 4.0 * std::sqrt(kVariances[t]) / radius);
            halves[t] = half;
            const f64 step = half / kRingSamples;
            for (u32 j = 0; j < kRingSamples; ++j)
            {
                const f64 x = (j + 0.5) * step;
                const f64 distance = 2.0 * radius * std::sin(0.5 * x);
                cosX[t][j] = std::cos(x);
                sinX[t][j] = std::sin(x);
                weight[t][j] = step * std::exp(-distance * distance / (2.0 * kVariances[t])) / (2.0 * pi * kVariances[t]);
                whole[t] += 2.0 * weight[t][j];
                litWhole[t] += 2.0 * weight[t][j] * cosX[t][j];
            }
        }
        for (u32 c = 0; c < kDiffuseScatterSize; ++c)
        {
            f64 lit[kProfileTerms] = {};
            const f64 theta = std::acos(cosines[c]);
            for (u32 t = 0; t < kProfileTerms; ++t)
            {
                // Only arcs that cross the terminator need the sum: wholly lit or wholly dark otherwise.
                if (theta + halves[t] <= 0.5 * pi)
                {
                    lit[t] = cosines[c] * litWhole[t];
                    continue;
                }
                if (theta - halves[t] >= 0.5 * pi)
                    continue;
                for (u32 j = 0; j < kRingSamples; ++j)
                {
                    // cos(θ ± x), clamped: the light the neighbouring points at ±x receive.
                    const f64 a = cosines[c] * cosX[t][j];
                    const f64 b = sines[c] * sinX[t][j];
                    lit[t] += weight[t][j] * (std::max(0.0, a - b) + std::max(0.0, a + b));
                }
            }
            for (u32 k = 0; k < 3; ++k)
            {
                f64 sum = 0.0;
                f64 total = 0.0;
                for (u32 t = 0; t < kProfileTerms; ++t)
                {
                    sum += kWeights[k][t] * lit[t];
                    total += kWeights[k][t] * whole[t];
                }
                row[c * 3 + k] = total > 0.0 ? sum / total : std::max(0.0, cosines[c]);
            }
            tables.diffuse[static_cast<u64>(r) * kDiffuseScatterSize + c] =
                PackScatterTexel(static_cast<f32>(row[c * 3]), static_cast<f32>(row[c * 3 + 1]),
                                 static_cast<f32>(row[c * 3 + 2]));
        }
        // The row's zonal bands against the clamped cosine's, integrated over μ by the column midpoints.
        for (u32 band = 0; band < kSkinShScatterWidth; ++band)
        {
            f64 projection[3] = {};
            for (u32 c = 0; c < kDiffuseScatterSize; ++c)
                for (u32 k = 0; k < 3; ++k)
                    projection[k] += row[c * 3 + k] * Legendre(band, cosines[c]) * (2.0 / kDiffuseScatterSize);
            tables.sh[static_cast<u64>(r) * kSkinShScatterWidth + band] =
                PackScatterTexel(static_cast<f32>(projection[0] / kClampedCosineBands[band]),
                                 static_cast<f32>(projection[1] / kClampedCosineBands[band]),
                                 static_cast<f32>(projection[2] / kClampedCosineBands[band]));
        }
    }
    return tables;
}

const STables& Tables()
{
    static const STables tables = BuildTables();
    return tables;
}

u32 PackChannel(f32 value)
{
    const f32 clamped = value > 0.0f ? std::min(value, 1.0f) : 0.0f;
    return static_cast<u32>(clamped * 1023.0f);
}
} // namespace

u32 PackScatterTexel(f32 red, f32 green, f32 blue)
{
    return PackChannel(red) | PackChannel(green) << 10 | PackChannel(blue) << 20 | 3u << 30;
}

const u32* GetDiffuseScatterTable()
{
    return Tables().diffuse.data();
}

const u32* GetSkinShScatterTable()
{
    return Tables().sh.data();
}

void CGScatterTables::Create(CGRenderTargetPool* pool)
{
    Release();
    u64 size = 0;
    CreateTexture2D(&m_diffuse, kDiffuseScatterSize, kDiffuseScatterSize, &size, kFormatRgb10A2, 1, 0, 0, 0, 1, 0, 0,
                    0, 0, GetDiffuseScatterTable());
    ReportTextureCreationFailure(m_diffuse, "Diffuse Scatter Data");
    m_bytes += m_diffuse != nullptr ? size : 0;
    size = 0;
    CreateTexture2D(&m_sh, kSkinShScatterWidth, kSkinShScatterHeight, &size, kFormatRgb10A2, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                    GetSkinShScatterTable());
    ReportTextureCreationFailure(m_sh, "Skin SH Scatter Data");
    m_bytes += m_sh != nullptr ? size : 0;
    if (pool != nullptr)
    {
        pool->RegisterTexture(ZYR_SYM("k_diffuse_scatter_map"), &m_diffuse);
        pool->RegisterTexture(ZYR_SYM("k_skin_sh_scatter_map"), &m_sh);
    }
}

void CGScatterTables::Release()
{
    SafeRelease(&m_diffuse);
    SafeRelease(&m_sh);
    m_bytes = 0;
}
} // namespace NZyrEngine
