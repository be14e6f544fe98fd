#pragma once

#include "containers/presence_type.h"
#include "gs/platform/gs_api.h"
#include "gs/stored_fields.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// The stored reflection-probe record (344 bytes, attached in place): offsets of its fields.
namespace NProbeRecord
{
constexpr u64 kBoxes = 0;           // SGProbeBox entries, 56 bytes
constexpr u64 kSpheres = 56;        // SGProbeSphere entries, 20 bytes
constexpr u64 kPoints = 112;        // SGProbePoint entries, 16 bytes
constexpr u64 kMipCounts = 168;     // u32 per probe
constexpr u64 kBoundingBoxes = 224; // SGProbeBounds entries, 152 bytes; their count is the probe count
constexpr u64 kGpuOffsets = 280;    // u32 per probe
constexpr u64 kGpuMemSize = 336;    // u32
constexpr u64 kTextureFormat = 340; // u32 engine format code
constexpr u64 kBytes = 344;
constexpr u64 kBoxBytes = 56, kSphereBytes = 20, kPointBytes = 16, kBoundsBytes = 152;
} // namespace NProbeRecord

// Edge and mip levels of every probe's cube map.
constexpr u32 kProbeCubeEdge = 256;
constexpr u32 kProbeCubeMips = 9;
constexpr u32 kNoProbe = 0xFFFFFFFFu;

// A query sphere.
struct SGProbeQuery
{
    f32 x, y, z, radius;
};

// The attached probe metadata and the questions asked of it.
class SGReflectionProbeMetadata
{
public:
    explicit SGReflectionProbeMetadata(const u8* record) : m_record(record) {}

    // The number of bounds records.
    u64 GetProbeCount() const;
    // Probe i's offset in the GPU block with *size its bytes (to the next offset, or to the block's end for the
    // last); −1 when the range is empty or probe i has no offset entry.
    i64 GetProbeDataRange(u64 i, u64* size) const;
    // False as soon as a probe below the count has no mip count, mip count 0 or an empty or missing data range.
    bool AreProbesValid() const;
    // The probe whose volume best serves the sphere: boxes, then spheres, then points, strictly better terms only,
    // a volume that holds the sphere beating any later one that does not; best is read and written (the winner's
    // term). kNoProbe when nothing beats best.
    u32 FindProbe(const SGProbeQuery& query, f32* best) const;
    u32 GetGpuMemSize() const;
    u32 GetTextureFormat() const;
    // Makes the probe texture when there are probes, all valid, and the GPU block (gpuSize bytes) holds a 9-mip
    // 256² cube per probe in the record's format: a cube-map array named "probe map array" into *view. 0 always
    // (nothing made otherwise).
    ErrCode CreateProbeTexture(const u8* gpu, u64 gpuSize, IGsView** view) const;

private:
    SStoredArray Array(u64 offset) const { return LoadStoredArray(m_record, offset); }

    const u8* m_record;
};

// A level's reflection probes: influence volumes, per-probe bounds and one cube-map array of all probes.
class CGReflectionProbeResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGReflectionProbeResource, CResource, false, "CGReflectionProbeResource")
    ZYR_RESOURCE_ASSET_TYPES(5912319788ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGReflectionProbeResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGReflectionProbeResource() override;

    // Forgets the record and GPU block and releases the texture.
    void Unload() override;
    // Attaches the record (size check included), maps its GPU block and makes the texture when the probes are
    // valid. 0 or a stream error; invalid probes load without a texture.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    const u8* GetRecord() const { return m_record; }
    SGReflectionProbeMetadata GetMetadata() const { return SGReflectionProbeMetadata(m_record); }
    IGsView* GetTexture() const { return m_texture; }

private:
    u8* m_record = nullptr;
    u8* m_gpu = nullptr;
    IGsView* m_texture = nullptr;
};

// A level's light maps: 40-byte records read by the scene, stored as a u32 count and the records.
class CGLightMapResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGLightMapResource, CResource, false, "CGLightMapResource")
    ZYR_RESOURCE_ASSET_TYPES(1455149371ull, kAssetMaskPrimary)

public:
    explicit CGLightMapResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGLightMapResource() override;

    // Empties the record array.
    void Unload() override;
    // Attaches the records. 0 or the stream's error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    const CArray<SStoredRecord<40>>& GetRecords() const { return m_records; }

private:
    CArray<SStoredRecord<40>> m_records{32};
};
} // namespace NZyrEngine
