/*
 * Collects a frame's lights, AO capsules and volume lights into fixed-capacity lists, then writes
 * them out as tightly packed GPU records. Registration filters each light by its flags and type
 * and stores pointers per viewport slot, so the lights and area descriptions must stay alive until
 * UploadFrameData reads them. A frame runs ResetFrame, then the registrations and
 * SelectPrimaryLight, then the upload, which also needs each slot's camera from SetView. Primary
 * candidates follow their own cycle: jobs add them through an atomic counter, and
 * SelectPrimaryLight, not ResetFrame, empties them.
 */
#include "gs/lighting_manager.h"

#include "gs/clustered_lights.h"
#include "gs/half_vectors.h"
#include "gs/light_volume_meshes.h"
#include "gs/stored_fields.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kAreaLightBytes = 80;
// Twelve floats, the size of SGVolumeDirLight::parameters, which the upload copies whole.
constexpr u64 kVolumeParameterBytes = 48;

// The type range matters as much as the flags: AddLight uses the type unchecked as an index into
// the two-entry clustered arrays.
bool IsClusteredLight(u32 flags, i32 type)
{
    return (flags & (kLightFlagClustered | kLightFlagClusteredAlt)) != 0 && type >= 0 && type < 2;
}
bool LightsParticles(u32 flags, i32 type)
{
    // Only the three light types have particle lists; a record of another type lights nothing.
    if ((flags & kLightFlagLightsParticles) == 0 || type < 0 || type > 2)
        return false;
    // A directional light with either clustered flag is kept out of the particle lists; other
    // types may enter both kinds of list.
    return !(type == static_cast<i32>(kLightDirectional) &&
             (flags & (kLightFlagClustered | kLightFlagClusteredAlt)) != 0);
}

void PutHalves(u8* out, const u8* description, u64 offset, u32 count)
{
    for (u32 i = 0; i < count; ++i)
    {
        // Source floats are 4 bytes apart and halves 2, so offset 16 with count 3 reads bytes 16,
        // 20 and 24 and writes 6 bytes.
        const u16 half = FloatToHalf(LoadStored<f32>(description, offset + 4 * i));
        std::memcpy(out + 2 * i, &half, sizeof half);
    }
}

// The scale the unit light meshes need to enclose their shapes (the generators return it).
f32 PointMeshScale()
{
    // The static runs the generator once, on first use. The mesh in the local arrays is discarded
    // and only the scale written through k is kept.
    static const f32 scale = []
    {
        SGLightVolumeVertex vertices[64];
        u16 indices[256];
        u16 v = 0;
        u16 i = 0;
        f32 k = 1.0f;
        BuildSphereMesh(v, i, vertices, indices, &k, 8);
        return k;
    }();
    return scale;
}
f32 SpotMeshScale()
{
    static const f32 scale = []
    {
        SGLightVolumeVertex vertices[32];
        u16 indices[128];
        u16 v = 0;
        u16 i = 0;
        f32 k = 1.0f;
        BuildConeMesh(v, i, vertices, indices, &k);
        return k;
    }();
    return scale;
}
} // namespace

void PackClusteredLight(u8* out, const u8* description)
{
    // Bytes 22 to 27 are not written by any later step, so this clear is what makes them zero.
    std::memset(out, 0, kAreaLightBytes);
    std::memcpy(out, description, 16);
    PutHalves(out + 16, description, 16, 3);
    PutHalves(out + 28, description, 28, 4);
    PutHalves(out + 36, description, 44, 4);
    // Source bytes 60 to 95 land at 44 to 79, which exactly fills the 80-byte record.
    std::memcpy(out + 44, description + 60, 36);
}

void CGLightingManager::Resize(u32 viewportSlots, u32 outputWidth, u32 outputHeight)
{
    // Assigning discards the previous contents, cameras included, so SetView has to be called
    // again after a resize. References obtained from GetView or GetLists become invalid.
    m_views.assign(viewportSlots, SLightingViewLists{});
    m_cameras.assign(viewportSlots, SGLightingView{});
    m_tilesX = ClusterTileCount(outputWidth);
    m_tilesY = ClusterTileCount(outputHeight);
}

void CGLightingManager::SetAOVolumes(bool supported, bool enabled, u32 maxVolumes)
{
    m_aoSupported = supported;
    m_aoEnabled = enabled;
    // Clamped to the size of the per-viewport array: a request for 500 gives 128.
    m_aoLimit = std::min(maxVolumes, kAOVolumesPerViewport);
}

void CGLightingManager::SetView(u32 slot, const SGLightingView& view)
{
    if (slot < m_cameras.size())
        m_cameras[slot] = view;
}

void CGLightingManager::ResetFrame()
{
    for (SLightingViewLists& lists : m_views)
    {
        // Resetting the counts is enough to empty the lists; old pointers stay in the arrays but
        // lie past the counts. Cameras are not touched, so a slot without a new SetView keeps its
        // last one.
        std::fill(std::begin(lists.clusteredCount), std::end(lists.clusteredCount), 0u);
        std::fill(std::begin(lists.particleCount), std::end(lists.particleCount), 0u);
        std::fill(std::begin(lists.cameraInsideCount), std::end(lists.cameraInsideCount), 0u);
        lists.aoVolumeCount = 0;
        lists.capsuleCount = 0;
        lists.requestedParticleLights = 0;
        lists.requestedClusteredLights[0] = lists.requestedClusteredLights[1] = 0;
        lists.requestedAOVolumes = 0;
    }
    std::fill(std::begin(m_areaCounts), std::end(m_areaCounts), 0u);
    m_volumeCount = 0;
    m_frameLights.clear();
}

void CGLightingManager::AddLight(const CGLightInstance* light, u32 viewportMask)
{
    const u32 flags = LoadStored<u32>(light->record, kLightFlags);
    const i32 type = LoadStored<i32>(light->record, kLightType);
    const bool clustered = IsClusteredLight(flags, type);
    const bool particles = LightsParticles(flags, type);
    if (!clustered && !particles)
        return;
    // Capped at 32 because the mask has 32 bits and a larger shift would be undefined. With two
    // slots, mask 5 registers the light in slot 0 only.
    const u32 slots = std::min<u32>(static_cast<u32>(m_views.size()), 32);
    for (u32 slot = 0; slot < slots; ++slot)
    {
        if ((viewportMask & (1u << slot)) == 0)
            continue;
        SLightingViewLists& lists = m_views[slot];
        if (particles)
        {
            // The viewport's particle region holds 64 records for all three lists together.
            const u32 total = lists.particleCount[0] + lists.particleCount[1] + lists.particleCount[2];
            if (total < kParticleLightsPerViewport)
                lists.particle[type][lists.particleCount[type]++] = light;
            ++lists.requestedParticleLights;
        }
        if (clustered)
        {
            if (lists.clusteredCount[type] < kClusteredListCapacity)
                lists.clustered[type][lists.clusteredCount[type]++] = light;
            ++lists.requestedClusteredLights[type];
        }
    }
}

bool CGLightingManager::AddCapsule(const SGAOCapsule& capsule, u32 slot)
{
    // This test is also true for a slot out of range, so it guards the indexing below as well as
    // the capacity.
    if (IsCapsuleListFull(slot))
        return false;
    SLightingViewLists& lists = m_views[slot];
    lists.capsules[lists.capsuleCount++] = capsule;
    return true;
}

void CGLightingManager::AddAreaLight(const u8* description, u32 kind)
{
    // The limit applies to the sum of the kinds: with 200 lights of kind 0 and 56 of kind 1, a
    // light of kind 2 is dropped.
    if (kind >= kAreaLightKinds || m_areaCounts[0] + m_areaCounts[1] + m_areaCounts[2] >= kAreaLightCapacity)
        return;
    m_areaLights[kind][m_areaCounts[kind]++] = description;
}

void CGLightingManager::AddVolumeDirLight(const SGVolumeDirLight& light)
{
    if (m_volumeCount >= kVolumeDirLightCapacity)
        return;
    u32 at = 0;
    // Stops at the first strictly smaller priority, which puts equals after those already stored.
    // Adding 2 to 4, 2, 1 stops at index 2, moves the 1 up and gives 4, 2, 2, 1.
    while (at < m_volumeCount && !(m_volumeLights[at].priority < light.priority))
        ++at;
    // Runs from the end downwards so that no entry is overwritten before it has been moved.
    for (u32 i = m_volumeCount; i > at; --i)
        m_volumeLights[i] = m_volumeLights[i - 1];
    m_volumeLights[at] = light;
    ++m_volumeCount;
}

void CGLightingManager::AddPrimaryLightCandidate(CGLightInstance* light)
{
    // Each caller owns the slot its increment returned; the render thread reads them after joining the jobs.
    const u64 index = m_candidateCount.fetch_add(1, std::memory_order_relaxed);
    if (index < kPrimaryCandidateCapacity)
        m_candidates[index] = light;
}

CGLightInstance* CGLightingManager::SelectPrimaryLight()
{
    // The counter keeps rising after the array is full, so it must be clamped: 20 additions leave
    // 14 readable entries.
    const u64 count = std::min<u64>(m_candidateCount.load(std::memory_order_acquire), kPrimaryCandidateCapacity);
    if (count == 0)
        m_primary = nullptr;
    else if (std::find(m_candidates, m_candidates + count, m_primary) == m_candidates + count)
    {
        // Reached only when the previous choice is no longer a candidate. Keeping that choice
        // otherwise makes the result independent of the order in which jobs took their slots.
        for (u64 i = 0; i < count; ++i)
        {
            const u32 flags = LoadStored<u32>(m_candidates[i]->record, kLightFlags);
            if ((flags & (kLightFlagClustered | kLightFlagClusteredAlt)) != 0)
            {
                m_primary = m_candidates[i];
                break;
            }
        }
    }
    m_candidateCount.store(0, std::memory_order_relaxed);
    return m_primary;
}

u32 CGLightingManager::GetAreaLightPermutation() const
{
    // Counts of 2, 1 and 3 give 0x030102.
    return (m_areaCounts[0] | m_areaCounts[1] << 8 | m_areaCounts[2] << 16) & 0xFFFFFFu;
}

void CGLightingManager::UploadParticleLights(u32 slot, u8* records) const
{
    const SLightingViewLists& lists = m_views[slot];
    const SGLightingView& view = m_cameras[slot];
    // Each slot owns a fixed block of 64 records, so slot 2 starts at record 128. The shared limit
    // in AddLight keeps a slot inside its block.
    u8* out = records + static_cast<u64>(slot) * kParticleLightsPerViewport * kGpuLightBytes;
    // The lists follow each other without gaps: counts 2, 0 and 1 fill records 0 to 2, with list 2
    // at record 2. Records beyond that are left unwritten, so readers need the counts.
    for (u32 type = 0; type < 3; ++type)
        for (u32 n = 0; n < lists.particleCount[type]; ++n, out += kGpuLightBytes)
        {
            const CGLightInstance& light = *lists.particle[type][n];
            light.PackLightRecord(out,
                                  SegmentDistanceFade(view.camera, light.fadeStart, light.fadeEnd, light.distanceFade));
        }
}

void CGLightingManager::UploadFrameData(const SGLightingUploadTargets& targets)
{
    // Particle and area lights depend on this switch too, while the primary and volume lights
    // below are written regardless.
    if (m_clustered)
    {
        for (u32 slot = 0; slot < m_views.size(); ++slot)
        {
            UploadClusteredLights(&m_views[slot], slot, m_cameras[slot], PointMeshScale(), SpotMeshScale(),
                                  targets.clusteredLights, reinterpret_cast<SClusterLightBounds*>(targets.clusterBounds),
                                  targets.clusterIndices);
            if (targets.particleLights != nullptr)
                UploadParticleLights(slot, targets.particleLights);
        }
        if (targets.areaLights != nullptr)
        {
            // The output pointer runs on across kinds, so with two lights of kind 0, kind 1 starts
            // at byte 160.
            u8* out = targets.areaLights;
            for (u32 kind = 0; kind < kAreaLightKinds; ++kind)
                for (u32 n = 0; n < m_areaCounts[kind]; ++n, out += kAreaLightBytes)
                    PackClusteredLight(out, m_areaLights[kind][n]);
        }
    }
    if (AreAOVolumesEnabled() && targets.aoVolumes != nullptr)
        UploadAOVolumes(targets.aoVolumes);
    if (targets.primaryLight != nullptr)
    {
        // Cleared first so that a frame without a primary light uploads an all-zero record.
        std::memset(targets.primaryLight, 0, kGpuLightBytes);
        if (m_primary != nullptr)
            m_primary->PackLightRecord(targets.primaryLight, 1.0f);
    }
    if (targets.volumeDirLights != nullptr)
        for (u32 i = 0; i < kVolumeDirLightCapacity; ++i)
        {
            u8* out = targets.volumeDirLights + i * kVolumeParameterBytes;
            if (i < m_volumeCount)
                std::memcpy(out, m_volumeLights[i].parameters, kVolumeParameterBytes);
            else
                std::memset(out, 0, kVolumeParameterBytes);
        }
}
} // namespace NZyrEngine
