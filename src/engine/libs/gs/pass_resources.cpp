/*
 * Builds, publishes and tears down the GPU objects that rendering passes share. CreateResources
 * first releases what exists, then loads materials and textures by name and makes the built-in
 * meshes, buffers and default textures, handing several of them to the current render-target pool
 * under fixed symbols. Views are owned by one set of members, while the slot arrays and the volume
 * table only alias them, so ReleaseResources frees the owners and merely clears the aliases.
 * FillLightEffectResources lends the light-volume meshes and materials to the light effects and
 * relies on the counts used when the meshes were built.
 */
#include "gs/pass_resources.h"

#include "gs/engine_formats.h"
#include "gs/gpu_textures.h"
#include "gs/half_vectors.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/render_target_pool.h"
#include "numerics/random.h"

#include <cstring>
#include <utility>

namespace NZyrEngine
{
namespace
{
constexpr u32 kIndex16 = 2;
constexpr u32 kBokehCount = 8;
constexpr const char* kBokehNames[kBokehCount] = {"bokeh_circle",   "bokeh_nonagon", "bokeh_octagon",
                                                  "bokeh_heptagon", "bokeh_hex",     "bokeh_pentagon",
                                                  "bokeh_cross",    "bokeh_square"};
// The sphere's segments around.
constexpr u32 kSphereSegments = 8;
// Bytes of the default reflection box record.
constexpr u32 kAmbientBoxBytes = 152;

// A 1 × 1 two-slice immutable texture whose slices both hold texel; reported when refused.
IGsView* MakeLightmap(u32 format, const void* texel, u32 texelBytes, const char* name)
{
    // Holds both slices back to back, so a texel may have at most 8 bytes. A 2-byte texel fills
    // bytes 0 to 3 and the rest stays zero.
    u8 data[16] = {};
    std::memcpy(data, texel, texelBytes);
    std::memcpy(data + texelBytes, texel, texelBytes);
    IGsView* view = nullptr;
    u64 size = 0;
    CreateTexture2D(&view, 1, 1, &size, format, 1, 0, 0, 0, 2, 0, 0, 0, 1, data);
    ReportTextureCreationFailure(view, name);
    return view;
}

// Vertex and 16-bit index buffers of a mesh (positions only, or the layout the caller's vertices have).
void MakeMesh(CGBuffer* vertices, CGBuffer* indices, const void* vertexData, u32 vertexBytes, const u16* indexData,
              u32 indexCount, const char* name)
{
    vertices->CreateVertexBuffer(vertexBytes, 0, 0, vertexData, name);
    indices->CreateIndexBuffer(indexCount, kIndex16, 0, 0, indexData, name);
}

// A closed light volume, drawn with its outward faces as the fronts: the light-effect lists cull backs with the
// camera outside (the near side draws, depth-tested) and fronts with it inside (the far side draws). The CPU copy
// keeps the generator's winding, whose face normals point outwards for the box planes.
ErrCode MakeVolumeMesh(CGBuffer* vertices, CGBuffer* indices, const void* vertexData, u32 vertexBytes,
                       const u16* indexData, u32 indexCount, const char* name)
{
    // The winding is reversed in a scratch copy because the caller's indexData is const, and for
    // the cone and the box it is the array kept for CPU use.
    CArray<u16> turned;
    if (!turned.Reset(indexCount))
        return ZYR_RAISE(kCodeError, "Out of memory for the %s", name);
    std::memcpy(turned.Data(), indexData, indexCount * sizeof(u16));
    ReverseTriangleWinding(turned.Data(), indexCount);
    MakeMesh(vertices, indices, vertexData, vertexBytes, turned.Data(), indexCount, name);
    return kOk;
}
} // namespace

void MakeRandomValues(f32 out[kRandomValueCount])
{
    CRandom random(0);
    // The fixed seed gives the same table on every run. Keeping 23 bits makes each value exact in
    // an f32 and below 1: masked bits of 0x400000 give 0.5, and the largest, 0x7FFFFF, stays just
    // under 1.
    for (u32 j = 0; j < kRandomValueCount; ++j)
        out[j] = static_cast<f32>(random.NextU32() & 0x7FFFFFu) / 8388608.0f;
}

void MakeMultiResMaskIndices(u16 ring[96], u16 full[12])
{
    // Each entry is the first vertex of a cell on a grid four vertices wide. 5 is left out as the
    // centre cell, and 3 and 7 because they lie in the last column, where no cell starts.
    constexpr u16 kCells[8] = {0, 1, 2, 4, 6, 8, 9, 10};
    u32 n = 0;
    for (u16 grid = 0; grid < 2; ++grid)
        for (u16 cell : kCells)
        {
            // Cell 4 of the second grid starts at vertex 20 and gives 20, 21, 25, 25, 24, 20. Two
            // grids of eight cells with six indices each fill the 96 entries exactly.
            const u16 a = static_cast<u16>(cell + grid * 16);
            const u16 quad[6] = {a, static_cast<u16>(a + 1), static_cast<u16>(a + 5),
                                 static_cast<u16>(a + 5), static_cast<u16>(a + 4), a};
            std::memcpy(ring + n, quad, sizeof quad);
            n += 6;
        }
    // Two quads over vertices 0 to 3 and 4 to 7. The vertices of each quad run row by row, so its
    // outline is 0, 1, 3, 2 and not 0, 1, 2, 3.
    constexpr u16 kFull[12] = {0, 1, 3, 3, 2, 0, 4, 5, 7, 7, 6, 4};
    std::memcpy(full, kFull, sizeof kFull);
}

CGPassResources::~CGPassResources()
{
    // A destructor has no way to return the code, so it is reported here instead.
    if (const ErrCode code = ReleaseResources(); code != kOk)
        ReportError(code, kLogError);
}

ErrCode CGPassResources::CreateResources()
{
    // Releasing first lets this be called again, including after an attempt that stopped halfway
    // and left some objects in place.
    if (const ErrCode code = ReleaseResources(); code != kOk)
        return code;
    const std::pair<CGMaterial*, const char*> lights[3] = {
        {&m_airlight, "airlight"}, {&m_lightshaft, "lightshaft"}, {&m_volumelight, "volumelight"}};
    for (const auto& [material, name] : lights)
        if (const ErrCode code = material->LoadAndActivate(CSymbol64(CSymbol64::HashString(name))); code != kOk)
            return code;
    if (const ErrCode code = m_fog.Create(); code != kOk)
        return code;
    // The tables become current only after Create has succeeded, so a failed creation never
    // publishes them from here.
    SetCurrentFogTables(&m_fog);
    m_scatter.Create(GetCurrentRenderTargetPool());
    if (const ErrCode code = m_depthOnly.LoadAndActivate(ZYR_SYM("depthonly")); code != kOk)
        return code;
    m_depthOnly.SetBlendMode(kDepthOnlyBlendState);
    const std::pair<CGMaterial*, const char*> more[3] = {
        {&m_altFxDraw, "altfxdraw"}, {&m_prepass, "prepass"}, {&m_velocity, "velocity"}};
    for (const auto& [material, name] : more)
        if (const ErrCode code = material->LoadAndActivate(CSymbol64(CSymbol64::HashString(name))); code != kOk)
            return code;
    for (u32 i = 0; i < kBokehCount; ++i)
        if (const ErrCode code = m_bokeh[i].LoadAndActivate(CSymbol64(CSymbol64::HashString(kBokehNames[i]))); code != kOk)
            return code;
    if (const ErrCode code = CreateBuiltInResources(); code != kOk)
        return code;
    // The pool may be null; the views are still created, only their registration under a symbol is
    // skipped.
    CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    if (const ErrCode code = m_irisIrradiance.LoadAndActivate(ZYR_SYM("iris_irradiance")); code != kOk)
        return code;
    // The pool is given the address of the member, not the view itself, so the member is filled
    // before it is registered.
    m_irisView = m_irisIrradiance.GetView();
    if (pool != nullptr)
        pool->RegisterTexture(ZYR_SYM("k_iris_light_map"), &m_irisView);
    if (const ErrCode code = m_alphaTestGradient.LoadAndActivate(ZYR_SYM("def_alpha_test_grad")); code != kOk)
        return code;
    m_ditherView = m_alphaTestGradient.GetView();
    if (pool != nullptr)
        pool->RegisterTexture(ZYR_SYM("k_dither_fade_pattern_map"), &m_ditherView);
    return CreateGeometry();
}

ErrCode CGPassResources::CreateBuiltInResources()
{
    // The light volumes are the one step here that can return an error. The later steps report a
    // refused texture and carry on, so a kOk result does not promise that every view is non-null.
    if (const ErrCode code = CreateLightVolumes(); code != kOk)
        return code;
    CreateDefaultTextures();
    CreateRandomResources();
    CreateAmbientDefaults();
    CreateLightmapDefaults();
    return kOk;
}

ErrCode CGPassResources::CreateLightVolumes()
{
    // The quad.
    const SGLightVolumeVertex quad[4] = {{-1, 1, 1}, {1, 1, 1}, {1, -1, 1}, {-1, -1, 1}};
    // Same four corners as the quad in CreateGeometry but wound the other way. These indices go
    // straight to MakeMesh, without the reversal MakeVolumeMesh applies to the closed volumes.
    const u16 quadIndices[6] = {0, 2, 1, 2, 0, 3};
    MakeMesh(&m_volumeVertices[kLightVolumeQuad], &m_volumeIndices[kLightVolumeQuad], quad, sizeof quad, quadIndices,
             6, "light volume quad");

    // The sphere.
    const u16 sphereVertexCount = SphereMeshVertexCount(kSphereSegments);
    // The array sizes and the builder must use the same segment count, and
    // FillLightEffectResources derives its draw counts from that constant too.
    const u16 sphereIndexCount = SphereMeshIndexCount(kSphereSegments);
    CArray<SGLightVolumeVertex> sphere;
    CArray<u16> sphereIndices;
    if (!sphere.Reset(sphereVertexCount) || !sphereIndices.Reset(sphereIndexCount))
        return ZYR_RAISE(kCodeError, "Out of memory for the light volume sphere");
    u16 vertexCursor = 0;
    u16 indexCursor = 0;
    BuildSphereMesh(vertexCursor, indexCursor, sphere.Data(), sphereIndices.Data(), &m_sphereScale, kSphereSegments);
    if (const ErrCode code = MakeVolumeMesh(&m_volumeVertices[kLightVolumeSphere], &m_volumeIndices[kLightVolumeSphere],
                                            sphere.Data(), sphereVertexCount * sizeof(SGLightVolumeVertex),
                                            sphereIndices.Data(), sphereIndexCount, "light volume sphere");
        code != kOk)
        return code;

    // The cone and the box, whose CPU copies stay for the light code.
    m_coneVertices.Free();
    m_coneIndices.Free();
    m_boxIndices.Free();
    // The box's vertices are needed only for the upload, so they stay on the stack; its indices go
    // into a member, because FillLightEffectResources hands them out.
    SGLightVolumeVertex box[8];
    // The sizes 22, 120 and 36 are repeated in the uploads below and in FillLightEffectResources.
    // Changing a mesh means changing all of them together.
    if (!m_coneVertices.Reset(22) || !m_coneIndices.Reset(120) || !m_boxIndices.Reset(36))
        return ZYR_RAISE(kCodeError, "Out of memory for the light volume copies");
    vertexCursor = 0;
    indexCursor = 0;
    BuildConeMesh(vertexCursor, indexCursor, m_coneVertices.Data(), m_coneIndices.Data(), &m_coneScale);
    if (const ErrCode code = MakeVolumeMesh(&m_volumeVertices[kLightVolumeCone], &m_volumeIndices[kLightVolumeCone],
                                            m_coneVertices.Data(), 22 * sizeof(SGLightVolumeVertex),
                                            m_coneIndices.Data(), 120, "light volume cone");
        code != kOk)
        return code;
    vertexCursor = 0;
    indexCursor = 0;
    // This builder takes the index cursor first, unlike the sphere and cone builders. Both cursors
    // are u16, so swapping them would compile without complaint.
    BuildUnitCubeMesh(indexCursor, vertexCursor, box, m_boxIndices.Data());
    if (const ErrCode code = MakeVolumeMesh(&m_volumeVertices[kLightVolumeBox], &m_volumeIndices[kLightVolumeBox], box,
                                            sizeof box, m_boxIndices.Data(), 36, "light volume box");
        code != kOk)
        return code;
    // The directional quad needs no enlargement; FillLightEffectResources passes the first of
    // these as its scale.
    m_unitScales[0] = 1.0f;
    m_unitScales[1] = 1.0f;
    return kOk;
}

void CGPassResources::CreateDefaultTextures()
{
    u64 size = 0;
    const u8 black[4] = {0, 0, 0, 0};
    CreateTexture2D(&m_default2D, 1, 1, &size, kEngineFormatR8G8B8A8Unorm, 1, 0, 0, 0, 1, 0, 0, 0, 0, black);
    ReportTextureCreationFailure(m_default2D, "default 2D texture");
    CreateTexture3D(&m_default3D[0], 1, 1, 1, &size, 1, kEngineFormatR8G8B8A8Unorm, 0, 0, 0, 0, black);
    ReportTextureCreationFailure(m_default3D[0], "default 3D texture");
    // Both bytes set make 0xFFFF, which a 16-bit unorm texel reads as 1.0.
    const u8 white[2] = {0xFF, 0xFF};
    CreateTexture3D(&m_default3D[1], 1, 1, 1, &size, 1, kEngineFormatR16Unorm, 0, 0, 0, 0, white);
    ReportTextureCreationFailure(m_default3D[1], "default 3D texture");
    // With ten entries, i = 0 to 8 take the black volume and i = 9 the white one. Several entries
    // share one view, so the table must never be released entry by entry.
    for (u32 i = 0; i < kDefaultVolumeCount; ++i)
        m_volumes[i] = i + 1 < kDefaultVolumeCount ? m_default3D[0] : m_default3D[1];
}

void CGPassResources::CreateRandomResources()
{
    // One table feeds both the structured buffer and the 64 × 64 texture. The texture reads
    // exactly 4096 floats, so its dimensions and kRandomValueCount must change together.
    f32 values[kRandomValueCount];
    MakeRandomValues(values);
    m_randomBuffer.CreateStructuredBuffer(4, kRandomValueCount, 0, 0, 0, 0, 0, values, "random buffer");
    u64 size = 0;
    CreateTexture2D(&m_randomTexture, 64, 64, &size, kEngineFormatR32Float, 1, 0, 0, 0, 1, 0, 0, 0, 0, values);
    ReportTextureCreationFailure(m_randomTexture, "k_random_texture");
    if (CGRenderTargetPool* pool = GetCurrentRenderTargetPool(); pool != nullptr)
    {
        pool->RegisterBuffer(ZYR_SYM("k_random_buffer"), &m_randomBuffer);
        pool->RegisterTexture(ZYR_SYM("k_random_texture"), &m_randomTexture);
    }
}

void CGPassResources::CreateAmbientDefaults()
{
    // One packed 32-bit black texel for each of the six cube faces.
    const u32 zeros[6] = {};
    u64 size = 0;
    CreateCubeTexture(&m_ambientCube, 1, kEngineFormatR11G11B10Float, 1, zeros, &size, 1, 0);
    ReportTextureCreationFailure(m_ambientCube, "ambient_spec_default");
    f32 box[kAmbientBoxBytes / 4] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, -1000, -1000, -1000, 1000, 1000, 1000};
    // The initialiser sets the first 18 floats: an identity 3 × 3, three zeros, then −1000 and
    // 1000 three times each. The record has 152 / 4 = 38 floats, so this loop replaces the 20
    // implicit zeros that follow with ones.
    for (u32 i = 18; i < kAmbientBoxBytes / 4; ++i)
        box[i] = 1.0f;
    m_ambientBox.CreateStructuredBuffer(kAmbientBoxBytes, 1, 0, 0, 0, 0, 0, box, "ambient_spec_box_default");
    // The slots borrow the view and the buffer's srv, so they are filled only after both creations
    // and hold whatever those left, null included.
    m_ambientCubeSlot = m_ambientCube;
    m_ambientBoxSlot = m_ambientBox.srv;
}

void CGPassResources::CreateLightmapDefaults()
{
    const u32 zero = 0;
    // Four half floats make one 8-byte texel, with only the first channel set. That is the largest
    // texel MakeLightmap can take.
    const u16 ao[4] = {FloatToHalf(2.5066273f), 0, 0, 0};
    const u16 aoZero[4] = {};
    const u16 white = 0xFFFF;
    m_lightmaps[0] = MakeLightmap(kEngineFormatR11G11B10Float, &zero, 4, "gi_lightmap_default");
    m_lightmaps[1] = MakeLightmap(kEngineFormatR16G16B16A16Float, ao, 8, "ao0_lightmap_default");
    m_lightmaps[2] = MakeLightmap(kEngineFormatR16G16B16A16Float, aoZero, 8, "ao0_lightmap_default");
    m_lightmaps[3] = MakeLightmap(kEngineFormatR16Unorm, &white, 2, "baked_shadow_map_default");
    m_lightmaps[4] = MakeLightmap(kEngineFormatR16Unorm, &white, 2, "baked_shadow_map_default");
    // The slots start as aliases of the default views; ownership stays with m_lightmaps.
    std::memcpy(m_lightmapSlots, m_lightmaps, sizeof m_lightmaps);
}

ErrCode CGPassResources::CreateGeometry()
{
    // Position then texture coordinate, 20 bytes a vertex.
    const f32 triangle[3][5] = {{-1, 1, 1, 0, 0}, {3, 1, 1, 2, 0}, {-1, -3, 1, 0, 2}};
    const u16 triangleIndices[3] = {0, 1, 2};
    MakeMesh(&m_triangleVertices, &m_triangleIndices, triangle, sizeof triangle, triangleIndices, 3, "Procedural_FS");
    const f32 quad[4][5] = {{-1, 1, 1, 0, 0}, {1, 1, 1, 1, 0}, {1, -1, 1, 1, 1}, {-1, -1, 1, 0, 1}};
    const u16 quadIndices[6] = {0, 1, 2, 2, 3, 0};
    MakeMesh(&m_quadVertices, &m_quadIndices, quad, sizeof quad, quadIndices, 6, "Procedural_FS");
    u16 ring[96];
    u16 full[12];
    MakeMultiResMaskIndices(ring, full);
    m_maskRing.CreateIndexBuffer(96, kIndex16, 0, 0, ring, "Multi-Res Mask IB");
    m_maskFull.CreateIndexBuffer(12, kIndex16, 0, 0, full, "Multi-Res Mask IB");
    return kOk;
}

ErrCode CGPassResources::ReleaseResources()
{
    for (u32 i = 0; i < kLightVolumeCount; ++i)
    {
        m_volumeVertices[i].Release();
        m_volumeIndices[i].Release();
    }
    ErrCode first = kOk;
    const auto unload = [&first](CResourceInstance& instance) {
        const ErrCode code = instance.DeactivateAndUnload();
        // Unloading goes on after a failure so that nothing later is left loaded. The first code
        // is kept for the caller, and further ones from this helper are reported at once because
        // only one can be returned.
        if (code != kOk && first == kOk)
            first = code;
        else if (code != kOk)
            ReportError(code, kLogError);
    };
    for (CGMaterial* material : {&m_airlight, &m_lightshaft, &m_volumelight})
        unload(*material);
    for (CGTexture& bokeh : m_bokeh)
        unload(bokeh);
    for (CGMaterial* material : {&m_depthOnly, &m_altFxDraw, &m_prepass, &m_velocity})
        unload(*material);
    m_randomBuffer.Release();
    SafeRelease(&m_randomTexture);
    SafeRelease(&m_default2D);
    SafeRelease(&m_default3D[0]);
    SafeRelease(&m_default3D[1]);
    SafeRelease(&m_ambientCube);
    m_ambientBox.Release();
    for (IGsView*& lightmap : m_lightmaps)
        SafeRelease(&lightmap);
    unload(m_irisIrradiance);
    unload(m_alphaTestGradient);
    m_irisView = nullptr;
    m_ditherView = nullptr;
    // From here to the clearing of m_volumes, the aliases are nulled without a release of their
    // own; the views behind them were released through their owning members above.
    m_ambientCubeSlot = nullptr;
    m_ambientBoxSlot = nullptr;
    std::memset(m_lightmapSlots, 0, sizeof m_lightmapSlots);
    for (CGBuffer* buffer : {&m_triangleVertices, &m_triangleIndices, &m_quadVertices, &m_quadIndices, &m_maskRing,
                             &m_maskFull})
        buffer->Release();
    m_scatter.Release();
    // The global pointer is cleared only if it still refers to this object's tables, since another
    // instance may have published its own. It happens before m_fog is released so that the pointer
    // does not outlive the tables' contents.
    if (GetCurrentFogTables() == &m_fog)
        SetCurrentFogTables(nullptr);
    if (const ErrCode code = m_fog.Release(); code != kOk && first == kOk)
        first = code;
    std::memset(m_volumes, 0, sizeof m_volumes);
    return first;
}

void CGPassResources::FillLightEffectResources(SGLightEffectResources* out)
{
    SGVertexLayout layout;
    layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    // All three arrays follow the EGLightVolume order of sphere, cone, quad, box, so index m picks
    // the same mesh in each. The counts must equal those used in CreateLightVolumes.
    const u32 vertexCounts[kLightVolumeCount] = {SphereMeshVertexCount(kSphereSegments), 22, 4, 8};
    const u32 indexCounts[kLightVolumeCount] = {SphereMeshIndexCount(kSphereSegments), 120, 6, 36};
    SGLightEffectMesh* meshes[kLightVolumeCount] = {&out->pointMesh, &out->shaftMesh, &out->directionalMesh,
                                                    &out->volumeMesh};
    for (u32 m = 0; m < kLightVolumeCount; ++m)
    {
        IGsResource* vertices = nullptr;
        m_volumeVertices[m].GetBuffer(&vertices);
        InitVertexInput(&meshes[m]->input, layout, vertices, 0, vertexCounts[m]);
        // The output points into this object, so it must not be used after this object is gone.
        meshes[m]->indices = &m_volumeIndices[m];
        meshes[m]->indexCount = indexCounts[m];
    }
    out->lightShaft = &m_lightshaft;
    out->airLight = &m_airlight;
    out->volumeLight = &m_volumelight;
    out->shaftScale = m_coneScale;
    out->pointAirScale = m_sphereScale;
    out->directionalAirScale = m_unitScales[0];
    // CreateLightVolumes frees and reallocates this array, so the output has to be filled again
    // after the resources are recreated.
    out->boxIndices = m_boxIndices.Data();
    out->boxIndexCount = m_boxIndices.Count();
}
} // namespace NZyrEngine
