#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The GPU particle renderer's shader tables (compute, vertex, hull, domain, pixel), by the names its shaders are
// loaded under, in slot order.
constexpr u32 kGpuParticleShaderTables = 5;
constexpr u32 kGpuParticleShaderCounts[kGpuParticleShaderTables] = {43, 8, 2, 2, 10};
// The names of table t (kGpuParticleShaderCounts[t] of them).
const char* const* GetGpuParticleShaderNames(u32 table);

// The canvas's GPU particle renderer as it stands before graphics start: its shader tables named and unloaded and
// the bounds of the frame's particles empty (any point added becomes both ends). Creating its GPU objects and
// drawing come with the GPU particle system.
class CGGPUParticleRenderer
{
public:
    // The empty bounds: min (+inf, +inf, +inf), max (-inf, -inf, -inf).
    CGGPUParticleRenderer() { ResetBounds(); }

    void ResetBounds();
    // Grows the bounds to hold a point.
    void AddPoint(const CVector3& point);
    const CVector3& GetBoundsMin() const { return m_min; }
    const CVector3& GetBoundsMax() const { return m_max; }
    // Shader tables loaded (none before graphics start).
    u32 GetLoadedShaderCount() const { return m_loaded; }

private:
    CVector3 m_min{0.0f, 0.0f, 0.0f};
    CVector3 m_max{0.0f, 0.0f, 0.0f};
    u32 m_loaded = 0;
};
} // namespace NZyrEngine
