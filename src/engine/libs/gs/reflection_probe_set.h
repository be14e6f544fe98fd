#pragma once

#include "base/types.h"
#include "gs/gpu_buffer.h"
#include "gs/probe_resources.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// What a draw binds for reflections: the probes' cube-map array and the view of their box buffer.
struct SGProbeBinding
{
    IGsView* cubeMap = nullptr;
    IGsView* boxes = nullptr;
};

// The binding handed out when a scene has no probes (until the shared pass resources publish theirs, both views
// are null: shaders read the default textures bound there).
const SGProbeBinding* GetDefaultProbeBinding();

// The GPU side of a scene's reflection probes: the probe cube maps and a dynamic structured buffer of the probes'
// 152-byte boxes ("probe box buffer"; a 3 × 3 matrix, a position, then the record's other bytes). Without probes
// the set hands out the default binding.
class CGReflectionProbeSet
{
public:
    CGReflectionProbeSet() = default;
    ~CGReflectionProbeSet() { (void)Release(); }
    CGReflectionProbeSet(const CGReflectionProbeSet&) = delete;
    CGReflectionProbeSet& operator=(const CGReflectionProbeSet&) = delete;

    // Takes the resource's cube-map view (not owned) and builds the boxes from its probe record. 0.
    ErrCode Bind(const CGReflectionProbeResource& resource);
    // Uses record's probes: with none, or enable 0, the default binding; else the box buffer from the bounds
    // records and the binding {cube maps, boxes}.
    void CreateBoxes(const u8* record, u32 enable);
    // Drops the binding, releases the box buffer and the cube-map view unless it came from a resource. 0.
    ErrCode Release();
    // Rewrites every box for world: matrix × its upper 3 × 3, position + its translation (not rotated).
    void UpdateBoxes(const CMatrix44& world);
    // The binding and, in *index, the probe serving point (best: the running squared distance, read and
    // written); null with *index untouched when there is no probe data or no probe serves it.
    const SGProbeBinding* FindReflectionProbe(const CVector3& point, u32* index, f32* best) const;
    // Writes 0 to *index and returns the default binding.
    static const SGProbeBinding* GetDefaultReflectionProbe(u32* index);

    const SGProbeBinding& GetBinding() const { return m_binding; }
    const CGBuffer& GetBoxBuffer() const { return m_boxes; }
    bool IsBoundFromResource() const { return m_boundFromResource != 0; }

private:
    u64 ProbeCount() const;

    const u8* m_probeData = nullptr;
    IGsView* m_cubeMap = nullptr;
    CGBuffer m_boxes;
    SGProbeBinding m_binding;
    u32 m_boundFromResource = 0;
};
} // namespace NZyrEngine
