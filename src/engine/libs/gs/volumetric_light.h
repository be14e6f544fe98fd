#pragma once

#include "gs/light_effects.h"

namespace NZyrEngine
{
// A level's box of lit air as the scene hands it over (272 bytes).
struct SGVolumetricLightParams
{
    u64 reserved;
    // Local centre of the box and its radius (the radius also raises axis0's fourth value when drawn).
    f32 centre[4];
    // Colour; the scene rewrites it every frame as base colour × fade.
    f32 colour[4];
    // The three local box axes, each with a fourth value passed to the shader.
    f32 axis0[4];
    f32 axis1[4];
    f32 axis2[4];
    // Local box corners, in the order of the shared box's index list.
    f32 corners[8][3];
    // Shader constants 228, 248 and 260; paramD is kept only.
    f32 paramA, paramB, paramC, paramD;
    SGDistanceFade fade;
    // 1: the fade depends on the distance to the centre only.
    i32 shape;
    u64 layerMask[4];
    u64 layerThreshold;
};
static_assert(sizeof(SGVolumetricLightParams) == 272);

// Face planes of a box: for each face (six indices of the triangle list, the first triangle) the plane through
// its corners c0, c1, c2 with normal normalise((c1 − c0) × (c2 − c0)) and d = normal · c0. Six entries, each
// (0, 0, 1, 0) until a face writes it; a degenerate face keeps that default rather than a NaN normal.
void BuildBoxPlanes(const CVector3 corners[8], const u16* indices, u64 indexCount, CVector4 planes[6]);
// The camera's largest signed distance to the planes over its near-plane radius (corner (1, 1, 0, 1)): below 0
// inside the box, 0 to 1 outside by less than the near plane's reach, 1 or more outside.
f32 MaxPlaneDistance(const CMatrix44& inverseProjection, const CVector3& cameraPos, const CVector4 planes[6]);

// A box of lit air drawn with the volumelight material: per viewport the variant for a camera outside (bucket 21),
// inside or just outside (bucket 20), each viewport only while its distance fade is above 0.
class CGVolumetricLight
{
public:
    CGVolumetricLight() = default;
    ~CGVolumetricLight() { (void)Release(); }
    CGVolumetricLight(const CGVolumetricLight&) = delete;
    CGVolumetricLight& operator=(const CGVolumetricLight&) = delete;

    // Copies the parameters and builds the three bindings (outside key 8, inside | 0x10, just outside | 0x20,
    // VR | 0x100000); a missing key raises "Light shaft material doesn't have permutation %08X".
    ErrCode Create(const SGVolumetricLightParams& params);
    // World axes, centre and corners from the local ones (row vectors, v × world).
    void UpdateTransform(const CMatrix44& world);
    // Fills the block and queues the viewports of the mask; drawnMask gets the viewports drawn.
    void Render(CGDrawCollector& collector, const SGEffectViews& views, u32 viewportMask, u32& drawnMask);
    void Render(const CGRenderer& renderer, CGDrawCollector& collector, u32 viewportMask, u32& drawnMask);
    // Releases the bindings; the first error.
    ErrCode Release();
    // The axis-aligned box of the world corners.
    void GetWorldBounds(CAabb& out) const;

    SGVolumetricLightParams& GetParams() { return m_params; }
    const CGDrawBinding& GetBinding(u32 i) const { return m_bindings[i]; }
    u32 GetBuiltCount() const { return m_built; }
    const SGLightShaftConstants& GetConstants() const { return m_block; }
    const CVector4& GetWorldCentre() const { return m_centre; }

private:
    CGDrawBinding m_bindings[3];
    CGBuffer m_constants[3];
    SGVolumetricLightParams m_params{};
    CVector4 m_axis0{}, m_axis2{}, m_axis1{};
    CVector4 m_centre{};
    CVector3 m_corners[8]{};
    u32 m_built = 0;
    SGLightShaftConstants m_block{};
};
} // namespace NZyrEngine
