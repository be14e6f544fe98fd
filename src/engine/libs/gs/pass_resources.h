#pragma once

#include "containers/array.h"
#include "gs/fog_tables.h"
#include "gs/gpu_buffer.h"
#include "gs/light_effects.h"
#include "gs/light_volume_meshes.h"
#include "gs/material.h"
#include "gs/scatter_tables.h"
#include "gs/texture_resource.h"

namespace NZyrEngine
{
// Light-volume meshes of the pass resources, in order.
enum EGLightVolume : u32
{
    kLightVolumeSphere = 0,
    kLightVolumeCone = 1,
    kLightVolumeQuad = 2,
    kLightVolumeBox = 3,
    kLightVolumeCount = 4,
};

// Lightmap default slots: the GI map, two AO maps and two baked shadow maps.
constexpr u32 kLightmapDefaultCount = 5;
// Entries of the default volume table (the first nine black, the last white).
constexpr u32 kDefaultVolumeCount = 10;
// Values of the random buffer and texture (64 × 64).
constexpr u32 kRandomValueCount = 4096;
// The blend-state index the depth-only material is drawn with.
constexpr u32 kDepthOnlyBlendState = 16;

// The random values: MT19937 seeded with 0, value j = (output j AND 0x7FFFFF) / 2^23.
void MakeRandomValues(f32 out[kRandomValueCount]);
// The multi-resolution mask indices: the ring (96: the eight outer cells of a 3 × 3 cell grid on a 4 × 4 vertex
// grid, then the same for a second grid at vertex 16) and the full quads (12).
void MakeMultiResMaskIndices(u16 ring[96], u16 full[12]);

// GPU objects several passes share that do not depend on the output size: materials loaded by name, light-volume
// meshes, the full-screen triangle and quad, 1 × 1 default textures and lightmaps, the random buffer and texture,
// the fog tables, the bokeh shapes and the multi-resolution mask indices. CreateResources releases what exists,
// then makes everything in a fixed order and stops at the first failure (what was made stays until the next
// release). Names other code looks up are registered with the current render-target pool. A texture the device
// refuses is reported at level 8 and its view stays null.
class CGPassResources
{
public:
    CGPassResources() = default;
    // Releases; a failure is reported at level 8.
    ~CGPassResources();
    CGPassResources(const CGPassResources&) = delete;
    CGPassResources& operator=(const CGPassResources&) = delete;

    // Everything, in order; 0 or the first error.
    ErrCode CreateResources();
    // Releases everything (the CPU mesh copies stay); the first failed unload is returned after the rest.
    ErrCode ReleaseResources();
    // The objects made without assets: light-volume meshes, default textures and volume table, random buffer
    // and texture, ambient defaults and lightmap defaults (the middle of CreateResources).
    ErrCode CreateBuiltInResources();
    // The full-screen geometry and the mask index buffers (the end of CreateResources).
    ErrCode CreateGeometry();

    CGFogTables& GetFogTables() { return m_fog; }
    const CGScatterTables& GetScatterTables() const { return m_scatter; }
    const CGMaterial& GetDepthOnlyMaterial() const { return m_depthOnly; }
    const CGBuffer& GetRandomBuffer() const { return m_randomBuffer; }
    IGsView* const* GetRandomTextureSlot() const { return &m_randomTexture; }
    IGsView* GetDefault2DTexture() const { return m_default2D; }
    // The default volume table: nine black volumes, then a white one.
    IGsView* const* GetDefaultVolumes() const { return m_volumes; }
    IGsView* const* GetLightmapSlots() const { return m_lightmapSlots; }
    IGsView* GetAmbientCubeSlot() const { return m_ambientCubeSlot; }
    IGsView* GetAmbientBoxSlot() const { return m_ambientBoxSlot; }
    const CGBuffer& GetLightVolumeVertices(u32 mesh) const { return m_volumeVertices[mesh]; }
    const CGBuffer& GetLightVolumeIndices(u32 mesh) const { return m_volumeIndices[mesh]; }
    // The sphere's and the cone's enlargement factors.
    f32 GetSphereScale() const { return m_sphereScale; }
    f32 GetConeScale() const { return m_coneScale; }
    const CArray<SGLightVolumeVertex>& GetConeVertices() const { return m_coneVertices; }
    const CArray<u16>& GetConeIndices() const { return m_coneIndices; }
    const CArray<u16>& GetBoxIndices() const { return m_boxIndices; }
    // The light effects' shared objects: the three effect materials, the cone (shafts), sphere (point air
    // lights), quad (directional air lights) and box (volumes) with their scales, and the box's index list.
    void FillLightEffectResources(SGLightEffectResources* out);
    // The full-screen triangle (alternate: the quad).
    const CGBuffer& GetFullScreenVertices(bool quad) const { return quad ? m_quadVertices : m_triangleVertices; }
    const CGBuffer& GetFullScreenIndices(bool quad) const { return quad ? m_quadIndices : m_triangleIndices; }
    const CGBuffer& GetMaskRingIndices() const { return m_maskRing; }
    const CGBuffer& GetMaskFullIndices() const { return m_maskFull; }

private:
    ErrCode CreateLightVolumes();
    void CreateDefaultTextures();
    void CreateRandomResources();
    void CreateAmbientDefaults();
    void CreateLightmapDefaults();

    CGMaterial m_airlight;
    CGMaterial m_lightshaft;
    CGMaterial m_volumelight;
    CGBuffer m_volumeVertices[kLightVolumeCount];
    CGBuffer m_volumeIndices[kLightVolumeCount];
    f32 m_sphereScale = 1.0f;
    f32 m_coneScale = 1.0f;
    f32 m_unitScales[2] = {1.0f, 1.0f};
    CGMaterial m_depthOnly;
    CGMaterial m_altFxDraw;
    CGMaterial m_prepass;
    CGMaterial m_velocity;
    CGTexture m_bokeh[8];
    CGFogTables m_fog;
    CGScatterTables m_scatter;
    IGsView* m_default2D = nullptr;
    IGsView* m_default3D[2] = {};
    CGBuffer m_randomBuffer;
    IGsView* m_randomTexture = nullptr;
    IGsView* m_ambientCube = nullptr;
    CGBuffer m_ambientBox;
    IGsView* m_lightmaps[kLightmapDefaultCount] = {};
    IGsView* m_volumes[kDefaultVolumeCount] = {};
    CGTexture m_irisIrradiance;
    CGTexture m_alphaTestGradient;
    IGsView* m_irisView = nullptr;
    IGsView* m_ditherView = nullptr;
    IGsView* m_ambientCubeSlot = nullptr;
    IGsView* m_ambientBoxSlot = nullptr;
    IGsView* m_lightmapSlots[kLightmapDefaultCount] = {};
    CArray<SGLightVolumeVertex> m_coneVertices;
    CArray<u16> m_coneIndices;
    CArray<u16> m_boxIndices;
    CGBuffer m_triangleVertices;
    CGBuffer m_triangleIndices;
    CGBuffer m_quadVertices;
    CGBuffer m_quadIndices;
    CGBuffer m_maskRing;
    CGBuffer m_maskFull;
};
} // namespace NZyrEngine
