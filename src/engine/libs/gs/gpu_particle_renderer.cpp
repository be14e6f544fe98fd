/*
 * Keeps the particle shader names in one table per shader stage and tracks the box around the
 * points it is given. GetGpuParticleShaderNames picks a table by stage number, and the caller then
 * indexes it by slot. The bounds work separately: ResetBounds empties them and each AddPoint
 * widens them until the next reset.
 */
#include "gs/gpu_particle_renderer.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// An entry's position is its slot, and the kGps constants index this table, so inserting or
// reordering names shifts what they select. Slot 13, kGpsEmit, is emitparticles_cs.
constexpr const char* kComputeShaders[43] = {
    "clearparticleblocks_cs", "updateparticleblocks_cs", "updatepblocklists_cs", "updateparticles_cs",
    "warmupparticles_cs", "updatevolumetrics_cs", "updatebillboardsprites_cs", "warmupbillboardsprites_cs",
    "updatemeshparticles_cs", "warmupmeshparticles_cs", "meshparticleinstances_cs", "updateribbonparticles_cs",
    "updatesubemitters_cs", "emitparticles_cs", "emitparticles_sub_cs", "emitbillboardsprites_cs",
    "emitbillboardsprites_sub_cs", "emitmeshparticles_cs", "emitmeshparticles_sub_cs", "emitribbonparticles_cs",
    "emitribbonparticles_sub_cs", "countparticles_cs", "bspritedrawargs_cs", "bspritedrawargs_stereo_cs",
    "meshparticleargs_cs", "meshparticledrawargs_cs", "meshparticledrawargs_stereo_cs", "meshparticlevis_cs",
    "sortmeshparticles_firstpass_a_asc_cs", "sortmeshparticles_firstpass_a_desc_cs",
    "sortmeshparticles_firstpass_b_asc_cs", "sortmeshparticles_firstpass_b_desc_cs",
    "sortmeshparticles_iteration_asc_cs", "sortmeshparticles_iteration_desc_cs", "ribbonparticleargs_cs",
    "ribbonparticleargs_stereo_cs", "ribbonparticleverts_cs", "sortribbons_firstpass_a_cs",
    "sortribbons_firstpass_b_cs", "sortribbons_iteration_cs", "pointspriteargs_cs", "pointspriteargs_stereo_cs",
    "binparticleforces_cs"};
// Slots 1 to 6 hold billboard variants in pairs, the plain one first and its flowmap form one slot
// later.
constexpr const char* kVertexShaders[8] = {"renderparticles_vs",
                                           "renderbillboardsprites_vs",
                                           "renderbillboardsprites_flowmap_vs",
                                           "renderbillboardsprites_spec_vs",
                                           "renderbillboardsprites_spec_flowmap_vs",
                                           "renderbillboardsprites_tess_vs",
                                           "renderbillboardsprites_tess_flowmap_vs",
                                           "renderribbon_vs"};
// Lists its two variants in the same order as the domain table, so one slot number selects a
// matching hull and domain pair.
constexpr const char* kHullShaders[2] = {"renderbillboardsprites_tess_hs", "renderbillboardsprites_tess_flowmap_hs"};
constexpr const char* kDomainShaders[2] = {"renderbillboardsprites_tess_ds", "renderbillboardsprites_tess_flowmap_ds"};
// Slots 1 to 8 are again plain and flowmap pairs; the emissive ones sit at 3, 4, 7 and 8, and the
// spec ones at 5 to 8.
constexpr const char* kPixelShaders[10] = {"renderparticles_ps",
                                           "renderbillboardsprites_ps",
                                           "renderbillboardsprites_flowmap_ps",
                                           "renderbillboardsprites_emissive_ps",
                                           "renderbillboardsprites_emissive_flowmap_ps",
                                           "renderbillboardsprites_spec_ps",
                                           "renderbillboardsprites_spec_flowmap_ps",
                                           "renderbillboardsprites_spec_emissive_ps",
                                           "renderbillboardsprites_spec_emissive_flowmap_ps",
                                           "renderribbon_ps"};
// The order here defines the table numbers, 0 for compute up to 4 for pixel, and has to match
// kGpuParticleShaderCounts. The pointers carry no lengths, so callers must take the limit from
// that array.
constexpr const char* const* kTables[kGpuParticleShaderTables] = {kComputeShaders, kVertexShaders, kHullShaders,
                                                                   kDomainShaders, kPixelShaders};
} // namespace

const char* const* GetGpuParticleShaderNames(u32 table)
{
    // A table number of 5 or more yields null instead of reading past the array.
    return table < kGpuParticleShaderTables ? kTables[table] : nullptr;
}

void CGGPUParticleRenderer::ResetBounds()
{
    // Inverted infinities let the first point replace both corners. Starting from zero would pull
    // the origin into the box.
    m_min = {INFINITY, INFINITY, INFINITY};
    m_max = {-INFINITY, -INFINITY, -INFINITY};
}

void CGGPUParticleRenderer::AddPoint(const CVector3& point)
{
    // Each axis grows on its own: (1, 5, 0) and then (3, 2, 0) give min (1, 2, 0) and max (3, 5,
    // 0). The stored value is the first argument, so a NaN coordinate compares false and leaves
    // the bound as it was.
    m_min = {std::min(m_min.x, point.x), std::min(m_min.y, point.y), std::min(m_min.z, point.z)};
    m_max = {std::max(m_max.x, point.x), std::max(m_max.y, point.y), std::max(m_max.z, point.z)};
}
} // namespace NZyrEngine
