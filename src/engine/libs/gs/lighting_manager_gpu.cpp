/*
 * Creates, fills and frees the GPU buffers, shaders and textures that lighting uses, and draws
 * light volumes into a tile grid to build the light cluster buffer. CreateResources makes the
 * size-dependent set first and the fixed set after it; CreateSizeDependentResources can also run
 * alone, as it frees the old set itself. UploadFrameData writes the light lists into mapped
 * buffers, and GenerateLightClusters then draws from those bounds and indices for one viewport
 * slot. Both must agree that each slot owns kClusteredLightsPerViewport consecutive entries.
 * m_clustered selects real cluster buffers or one-record placeholders.
 */
#include "gs/clustered_lights.h"
#include "gs/engine_formats.h"
#include "gs/gpu_textures.h"
#include "gs/light_volume_meshes.h"
#include "gs/lighting_manager.h"
#include "gs/render_target_pool.h"

#include "containers/error.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kDepth32Float = 65;
constexpr u32 kEngineFormatR16Uint = 20;
constexpr u32 kTriangleList = 4;
constexpr u64 kAreaRecordBytes = 80;
constexpr u64 kVolumeRecordBytes = 48;

// The cluster pass's constants (slot 3): the first index-buffer position of the draw, the tiles across, and the
// view-projection of each eye.
struct SClusterPassConstants
{
    u32 firstIndex;
    u32 tilesAcross;
    // Fills the first 16 bytes, so the matrices begin on the 16-byte boundary that HLSL packing
    // gives them: 4 + 4 + 8 + 2 * 64 = 144, which is also a multiple of 16, as D3D11 asks of
    // constant buffers.
    u32 padding[2];
    CMatrix44 viewProjection[2];
};
static_assert(sizeof(SClusterPassConstants) == 144);

// Makes a light mesh's vertex records and 16-bit indices (immutable).
bool MakeMesh(bool sphere, CGBuffer* vertices, CGBuffer* indices, u32* indexCount)
{
    // The builders are given no capacities, so a mesh has to stay within 64 vertices and 256
    // indices; a finer one needs larger arrays.
    SGLightVolumeVertex v[64];
    u16 i[256];
    u16 vertexCursor = 0;
    u16 indexCursor = 0;
    if (sphere)
        BuildSphereMesh(vertexCursor, indexCursor, v, i, nullptr, 8);
    else
        BuildConeMesh(vertexCursor, indexCursor, v, i, nullptr);
    vertices->CreateStructuredBuffer(sizeof(SGLightVolumeVertex), vertexCursor, 0, 0, 0, 0, 0, v,
                                     sphere ? "Point Light Cluster Vertex Buffer" : "Spot Light Cluster Vertex Buffer");
    indices->CreateIndexBuffer(indexCursor, kIndexFormat16, 0, 0, i,
                               sphere ? "Point Light Cluster Index Buffer" : "Spot Light Cluster Index Buffer");
    *indexCount = indexCursor;
    return vertices->buffer != nullptr && indices->buffer != nullptr;
}

template <class T> T* Map(const CGBuffer& buffer)
{
    // Null stands for a buffer that was not made or could not be mapped. A discarding map gives up
    // the old contents, so the writer has to fill every record that will be read.
    return buffer.buffer != nullptr ? static_cast<T*>(buffer.MapDiscard()) : nullptr;
}
void UnmapIf(const CGBuffer& buffer, const void* mapped)
{
    if (mapped != nullptr)
        buffer.Unmap();
}
} // namespace

ErrCode CGLightingManager::CreateSizeDependentResources(u32 viewportSlots, u32 outputWidth, u32 outputHeight)
{
    // The same members are reused, so the old buffers are released before new ones are created in
    // them. After an error, those already made stay until the next release.
    ReleaseSizeDependentResources();
    Resize(viewportSlots, outputWidth, outputHeight);
    // Each slot gets its own run of records; slot 2 starts at 2 * kClusteredLightsPerViewport, as
    // GenerateLightClusters computes it. The minimum of 1 keeps the size valid with zero slots,
    // since D3D11 makes no empty buffers.
    const u32 records = std::max(1u, kClusteredLightsPerViewport * viewportSlots);
    if (m_clustered)
    {
        m_clusteredLights.CreateStructuredBuffer(kGpuLightBytes, records, 1, 0, 0, 0, 0, nullptr,
                                                 "Clustered Lights Buffer");
        m_particleLights.CreateStructuredBuffer(kGpuLightBytes, records, 1, 0, 0, 0, 0, nullptr,
                                                "Particle Lights Buffer");
        m_clusterBounds.CreateStructuredBuffer(sizeof(SClusterLightBounds), records, 1, 0, 0, 0, 0, nullptr,
                                               "Clustered Light Bounds Buffer");
        // The size has no factor for slots: a grid of 4 by 3 tiles takes 12 * kClusterWordsPerTile
        // words, and GenerateLightClusters fills it anew for each view.
        m_lightClusters.CreateByteAddressBuffer(std::max(1u, m_tilesX * m_tilesY * kClusterWordsPerTile), 0, 1, 1,
                                                nullptr, "Light Cluster Buffer");
        m_clusterIndices.CreateTypedBuffer(records, kEngineFormatR16Uint, 1, 0, 0, nullptr,
                                           "Clustered Light Instance Index Buffer");
        if (m_clusteredLights.buffer == nullptr || m_particleLights.buffer == nullptr ||
            m_clusterBounds.buffer == nullptr || m_lightClusters.buffer == nullptr ||
            m_clusterIndices.buffer == nullptr)
            return ZYR_RAISE(kCodeError, "Lighting: the clustered-light buffers could not be made");
        if (const ErrCode code = m_clusterDepth.CreateDepth(kDepth32Float, std::max(1u, m_tilesX),
                                                            std::max(1u, m_tilesY), 1, 0, 0, 0, 0,
                                                            ZYR_SYM("cluster_generation_depth"));
            code != kOk)
            return code;
    }
    else
    {
        // Placeholders so that materials can still bind the names.
        const u8 zeros[kGpuLightBytes] = {};
        // m_clusterBounds and m_clusterIndices stay empty on this path, and UploadFrameData does
        // not map these placeholders.
        m_clusteredLights.CreateStructuredBuffer(kGpuLightBytes, 1, 0, 0, 0, 0, 0, zeros, "Clustered Lights Buffer");
        m_particleLights.CreateStructuredBuffer(kGpuLightBytes, 1, 0, 0, 0, 0, 0, zeros, "Particle Lights Buffer");
        m_lightClusters.CreateByteAddressBuffer(1, 0, 0, 0, zeros, "Light Cluster Buffer");
    }
    if (m_aoSupported)
        m_aoVolumeBuffer.CreateStructuredBuffer(sizeof(SGAOVolumeRecord),
                                                std::max(1u, kAOVolumesPerViewport * viewportSlots), 1, 0, 0, 0, 0,
                                                nullptr, "AO Volume Buffer");
    else
    {
        const SGAOVolumeRecord zero{};
        m_aoVolumeBuffer.CreateStructuredBuffer(sizeof(SGAOVolumeRecord), 1, 0, 0, 0, 0, 0, &zero,
                                                "AO Volume Buffer");
    }
    if (m_aoVolumeBuffer.buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Lighting: the AO volume buffer could not be made");
    return kOk;
}

void CGLightingManager::ReleaseSizeDependentResources()
{
    for (CGBuffer* buffer : {&m_clusteredLights, &m_particleLights, &m_clusterBounds, &m_lightClusters,
                             &m_clusterIndices, &m_aoVolumeBuffer})
        buffer->Release();
    m_clusterDepth.ReleaseDepth();
}

ErrCode CGLightingManager::CreateResources(u32 viewportSlots, u32 outputWidth, u32 outputHeight)
{
    if (const ErrCode code = CreateSizeDependentResources(viewportSlots, outputWidth, outputHeight); code != kOk)
        return code;
    if (m_clustered)
    {
        // Type 0 is the sphere of point lights and type 1 the cone of spot lights;
        // GenerateLightClusters indexes its lists, meshes and counters the same way.
        for (u32 type = 0; type < 2; ++type)
            if (!MakeMesh(type == 0, &m_meshVertices[type], &m_meshIndices[type], &m_meshIndexCount[type]))
                return ZYR_RAISE(kCodeError, "Lighting: the light cluster meshes could not be made");
        const struct
        {
            CGStandaloneShader* shader;
            const char* name;
            EGsStage stage;
        } shaders[] = {{&m_clusterVertex, "clustergen_vs", EGsStage::Vertex},
                       {&m_clusterVertexStereo, "clustergen_vs_stereo", EGsStage::Vertex},
                       {&m_clusterFront, "clustergen_ps_front", EGsStage::Pixel},
                       {&m_clusterBack, "clustergen_ps_back", EGsStage::Pixel},
                       {&m_clusterIntersect, "clustergen_ps_intersect", EGsStage::Pixel}};
        for (const auto& entry : shaders)
            if (const ErrCode code = entry.shader->Load(entry.name, entry.stage); code != kOk)
                return code;
        m_areaLightBuffer.CreateStructuredBuffer(kAreaRecordBytes, kAreaLightCapacity, 1, 0, 0, 0, 0, nullptr,
                                                 "Area Lights buffer");
        m_passConstants.CreateConstantBuffer(sizeof(SClusterPassConstants), 1, 0, 3, nullptr,
                                             "Light Cluster Constants");
        if (m_areaLightBuffer.buffer == nullptr || m_passConstants.buffer == nullptr)
            return ZYR_RAISE(kCodeError, "Lighting: the area-light or cluster constant buffer could not be made");
    }
    if (m_aoSupported)
        if (const ErrCode code = CreateAOResources(); code != kOk)
            return code;
    m_volumeLightBuffer.CreateStructuredBuffer(kVolumeRecordBytes, kVolumeDirLightCapacity, 1, 0, 0, 0, 0, nullptr,
                                               "Volume dir lights buffer");
    if (m_volumeLightBuffer.buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Lighting: the volume-light buffer could not be made");
    const u8 noLight[kGpuLightBytes] = {};
    m_primaryLightBuffer.CreateStructuredBuffer(kGpuLightBytes, 1, 1, 0, 0, 0, 0, noLight, "Primary light buffer");
    if (m_primaryLightBuffer.buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Lighting: the primary-light buffer could not be made");
    if (const ErrCode code = m_pointSpriteShader.Load("pointspritelighting_cs", EGsStage::Compute); code != kOk)
        return code;
    u64 whiteBytes = 0;
    const u8 white[4] = {255, 255, 255, 255};
    CreateTexture2D(&m_volumeTextureWhite, 1, 1, &whiteBytes, kEngineFormatR8G8B8A8Unorm, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                    white);
    if (m_volumeTextureWhite == nullptr)
        return ZYR_RAISE(kCodeError, "Lighting: the volume lights' white texture could not be made");
    std::vector<u8> constants(kLightingConstantBytes);
    FillLightingConstants(0, {0.0f, 0.0f, 0.0f}, constants.data());
    m_lightingConstants.CreateConstantBuffer(kLightingConstantBytes, 1, 0, 3, constants.data(), "Lighting constants");
    if (m_lightingConstants.buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Lighting: the lighting constant buffer could not be made");
    // The pool is given the addresses of the member objects. CreateSizeDependentResources
    // recreates buffers inside those same objects without registering them again.
    if (CGRenderTargetPool* pool = GetCurrentRenderTargetPool(); pool != nullptr)
    {
        pool->RegisterBuffer(ZYR_SYM("k_clustered_lights"), &m_clusteredLights);
        pool->RegisterBuffer(ZYR_SYM("k_light_clusters"), &m_lightClusters);
        pool->RegisterBuffer(ZYR_SYM("k_ao_volumes"), &m_aoVolumeBuffer);
        pool->RegisterBuffer(ZYR_SYM("k_primary_light"), &m_primaryLightBuffer);
        if (m_clustered)
            pool->RegisterBuffer(ZYR_SYM("k_area_lights"), &m_areaLightBuffer);
    }
    return kOk;
}

ErrCode CGLightingManager::ReleaseResources()
{
    // The release goes on after a failed shader so that the remaining objects are still freed;
    // each shader error is reported, and the first one is returned.
    ErrCode first = kOk;
    for (CGStandaloneShader* shader :
         {&m_clusterVertex, &m_clusterVertexStereo, &m_clusterFront, &m_clusterBack, &m_clusterIntersect,
          &m_pointSpriteShader, &m_aoVolumesShader, &m_aoClearShader, &m_aoUpscaleShader[0], &m_aoUpscaleShader[1], &m_aoUpscaleShader[2]})
        if (const ErrCode code = shader->Release(); code != kOk)
        {
            ReportError(code, kLogError);
            if (first == kOk)
                first = code;
        }
    ReleaseSizeDependentResources();
    SafeRelease(&m_volumeTextureWhite);
    for (CGBuffer* buffer : {&m_meshVertices[0], &m_meshVertices[1], &m_meshIndices[0], &m_meshIndices[1],
                             &m_areaLightBuffer, &m_volumeLightBuffer, &m_primaryLightBuffer, &m_passConstants,
                             &m_aoConstants, &m_lightingConstants})
        buffer->Release();
    return first;
}

void CGLightingManager::UploadFrameData(CGRawInterface*)
{
    SGLightingUploadTargets targets;
    const bool clustered = m_clustered && m_clusterBounds.buffer != nullptr;
    if (clustered)
    {
        targets.clusteredLights = Map<u8>(m_clusteredLights);
        targets.clusterBounds = Map<u8>(m_clusterBounds);
        targets.clusterIndices = Map<u16>(m_clusterIndices);
        targets.particleLights = Map<u8>(m_particleLights);
        targets.areaLights = Map<u8>(m_areaLightBuffer);
    }
    if (AreAOVolumesEnabled())
        targets.aoVolumes = Map<SGAOVolumeRecord>(m_aoVolumeBuffer);
    targets.volumeDirLights = Map<u8>(m_volumeLightBuffer);
    targets.primaryLight = Map<u8>(m_primaryLightBuffer);
    UploadFrameData(targets);
    // D3D11 does not let a draw use a mapped buffer, so all of them are unmapped before
    // GenerateLightClusters binds any.
    UnmapIf(m_clusteredLights, targets.clusteredLights);
    UnmapIf(m_clusterBounds, targets.clusterBounds);
    UnmapIf(m_clusterIndices, targets.clusterIndices);
    UnmapIf(m_particleLights, targets.particleLights);
    UnmapIf(m_areaLightBuffer, targets.areaLights);
    UnmapIf(m_aoVolumeBuffer, targets.aoVolumes);
    UnmapIf(m_volumeLightBuffer, targets.volumeDirLights);
    UnmapIf(m_primaryLightBuffer, targets.primaryLight);
}

ErrCode CGLightingManager::GenerateLightClusters(CGRawInterface* raw, u32 slot)
{
    // Reset before the early returns, so the counters never show an earlier call's draws.
    m_lastDraws = SClusterDrawCounts{};
    if (!m_clustered || raw == nullptr || raw->context == nullptr || slot >= m_views.size() ||
        m_lightClusters.uav == nullptr || !m_clusterVertex.IsLoaded())
        return kOk;
    // Cleared before the test for lights, because a view without lights must end with an empty
    // grid, not the previous view's clusters. As this wipes the grid, work that reads one slot's
    // result has to be issued before the next slot's call.
    raw->ClearUAVUint(m_lightClusters.uav, 0);
    const SLightingViewLists& lists = m_views[slot];
    if (lists.clusteredCount[0] == 0 && lists.clusteredCount[1] == 0)
        return kOk;
    const SGLightingView& view = m_cameras[slot];
    const u32 tilesX = std::max(1u, ClusterTileCount(view.width));
    const u32 tilesY = std::max(1u, ClusterTileCount(view.height));
    // One pixel stands for one tile. The viewport is capped at the grid that the buffer and the
    // depth target were made for, so a larger view cannot rasterize outside it.
    raw->SetViewport(0, 0, std::min(tilesX, m_tilesX), std::min(tilesY, m_tilesY), 0.0f, 1.0f);
    raw->SetPrimitiveTopology(kTriangleList);
    raw->SetDepthStencilState(0);
    raw->SetBlendState(0);
    IGsView* depth = m_clusterDepth.depthStencilView;
    raw->context->OMSetRenderTargets(0, nullptr, depth);
    raw->SetComputeUAV(0, m_lightClusters.uav);
    // In stereo each light is drawn as two instances, one per eye, so every instance count below
    // is doubled.
    const u32 instancesPerLight = m_stereo ? 2 : 1;
    raw->SetVertexShader(m_stereo ? m_clusterVertexStereo.GetVertex() : m_clusterVertex.GetVertex());

    SClusterPassConstants constants{};
    // The full width the grid was sized with, not this view's own tile count, so rows keep one
    // stride when the view is smaller.
    constants.tilesAcross = m_tilesX;
    constants.viewProjection[0] = view.viewProjection[0];
    constants.viewProjection[1] = view.viewProjection[1];
    // SV_InstanceID counts from 0 in every D3D11 draw, so the position in m_clusterIndices travels
    // in the constants, which have to be rewritten whenever the next draw starts at another entry.
    const auto setFirst = [&](u32 first)
    {
        constants.firstIndex = first;
        if (void* mapped = m_passConstants.MapDiscard(); mapped != nullptr)
        {
            std::memcpy(mapped, &constants, sizeof constants);
            m_passConstants.Unmap();
        }
        m_passConstants.BindConstantBuffer(raw, kStageBitVertex | kStageBitPixel);
    };
    // Each slot's run holds two lists of kClusteredListCapacity entries, point lights then spot
    // lights, and each list starts with the lights whose volume holds the camera. In slot 0 with 3
    // of 10 point lights inside, the intersect draw starts at entry 0 with 3 lights, and the back
    // and front draws start at entry 3 with 7 each.
    u32 first = kClusteredLightsPerViewport * slot;
    for (u32 type = 0; type < 2; ++type)
    {
        const u32 inside = lists.cameraInsideCount[type];
        const u32 count = lists.clusteredCount[type];
        // The min keeps the unsigned difference from wrapping if inside exceeds count: 5 inside of
        // 4 gives 0, not 4294967295.
        const u32 outside = count - std::min(inside, count);
        setFirst(first);
        raw->SetVertexShaderResources(0, m_clusterBounds.srv, m_clusterIndices.srv, m_meshVertices[type].srv);
        const auto draw = [&](IGsShader* pixel, u32 rasterizer, u32 instances)
        {
            if (instances == 0)
                return;
            raw->SetPixelShader(pixel);
            raw->SetRasterizerState(rasterizer, 0);
            raw->DrawIndexedInstanced(m_meshIndexCount[type], m_meshIndices[type].buffer, kIndexFormat16, instances, 0);
            ++m_lastDraws.draws;
        };
        // From inside a convex volume just its far side is visible, so these lights get a single
        // draw with their own shader instead of the back and front pair used below.
        draw(m_clusterIntersect.GetShader(), 1, inside * instancesPerLight);
        m_lastDraws.intersect[type] = inside * instancesPerLight;
        first += inside;
        setFirst(first);
        draw(m_clusterBack.GetShader(), 1, outside * instancesPerLight);
        draw(m_clusterFront.GetShader(), 0, outside * instancesPerLight);
        m_lastDraws.back[type] = m_lastDraws.front[type] = outside * instancesPerLight;
        // inside was already added, so this completes one step of kClusteredListCapacity: with 3
        // inside, 3 + (capacity - 3) brings first to the next type's list, whatever the light
        // count.
        first += kClusteredListCapacity - inside;
    }
    // D3D11 does not keep a resource bound for reading and writing at once, so the cluster buffer
    // has to be let go here before a later pass can read it.
    raw->ClearVertexShaderResources(3);
    raw->ClearComputeUAVs(1);
    raw->ClearRenderTargets(1);
    raw->InvalidateStateCache();
    raw->ClearInputAssembler();
    raw->ClearVertexShader();
    raw->ClearPixelShader();
    return kOk;
}
} // namespace NZyrEngine
