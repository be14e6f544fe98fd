#pragma once

#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
class CGRenderTargetPool;

// Edges of the skin-scattering lookup tables.
constexpr u32 kDiffuseScatterSize = 512;
constexpr u32 kSkinShScatterWidth = 3;
constexpr u32 kSkinShScatterHeight = 512;

// One texel of the 10-10-10-2 tables: truncate(channel × 1023) in bits 0-9, 10-19 and 20-29 (channels clamped to
// [0, 1], NaN as 0) and 3 in bits 30-31.
u32 PackScatterTexel(f32 red, f32 green, f32 blue);

// The skin lookup tables, computed once per process from a six-Gaussian skin diffusion profile (red, green and blue
// weights over variances 0.0064 to 7.41 mm²) wrapped around a ring of radius 1/κ:
// - diffuse: texel (column c, row r) is the scattered clamped cosine at cos θ = (2c + 1) / 512 − 1 for curvature
//   κ = (2r + 1) / 512 per mm, D(θ) = ∫ max(cos(θ + x), 0) R(2 sin(x / 2) / κ) dx / ∫ R(2 sin(x / 2) / κ) dx;
// - spherical harmonics: texel (band l, row r) is the zonal coefficient of band l (0-2) of that row's D over that
//   of the plain clamped cosine (1 for a flat surface, falling with curvature for bands 1 and 2).
// Both are packed as PackScatterTexel; rows run from low to high curvature.
const u32* GetDiffuseScatterTable();
const u32* GetSkinShScatterTable();

// The two scatter textures of the shared pass resources ("Diffuse Scatter Data", 512 × 512, and "Skin SH Scatter
// Data", 3 × 512, both engine format 45, immutable), registered in the pool as "k_diffuse_scatter_map" and
// "k_skin_sh_scatter_map". A texture the device refuses is reported at level 8 and stays null.
class CGScatterTables
{
public:
    CGScatterTables() = default;
    ~CGScatterTables() { Release(); }
    CGScatterTables(const CGScatterTables&) = delete;
    CGScatterTables& operator=(const CGScatterTables&) = delete;

    // Releases, then makes both textures and registers them in the pool (when there is one).
    void Create(CGRenderTargetPool* pool);
    // Releases both views; the byte count becomes 0.
    void Release();

    IGsView* const* GetDiffuseSlot() const { return &m_diffuse; }
    IGsView* const* GetShSlot() const { return &m_sh; }
    // Bytes the two textures occupy.
    u64 GetBytes() const { return m_bytes; }

private:
    IGsView* m_diffuse = nullptr;
    IGsView* m_sh = nullptr;
    u64 m_bytes = 0;
};
} // namespace NZyrEngine
