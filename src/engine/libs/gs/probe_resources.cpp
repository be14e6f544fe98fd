/*
 * Attaches reflection probe and light map records to their streams and answers queries about the
 * probes. For probes, Load attaches the primary stream's record, maps the GPU stream by the size
 * stored in it, and builds one cube array texture if the data passes the checks.
 * SGReflectionProbeMetadata reads that record in place, and FindProbe picks a probe for a position
 * from boxes, spheres and points. Light maps need only their record array.
 */
#include "gs/probe_resources.h"

#include "gs/engine_formats.h"
#include "gs/gpu_textures.h"
#include "gs/graphics_context.h"
#include "io/binary_stream_attach.h"
#include "io/mem_stream.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{

constexpr SAttachField kProbeFields[] = {
    {NProbeRecord::kBoxes, NProbeRecord::kBoxBytes, nullptr},   {NProbeRecord::kSpheres, NProbeRecord::kSphereBytes, nullptr},        {NProbeRecord::kPoints, NProbeRecord::kPointBytes, nullptr},
    {NProbeRecord::kMipCounts, 4, nullptr},       {NProbeRecord::kBoundingBoxes, NProbeRecord::kBoundsBytes, nullptr}, {NProbeRecord::kGpuOffsets, 4, nullptr},
};
constexpr SAttachLayout kProbeLayout = {NProbeRecord::kBytes, kProbeFields, std::size(kProbeFields)};

f32 ProbeFloat(const u8* at, u64 index)
{
    return LoadStored<f32>(at, 4 * index);
}

// Bytes of the texels of one 9-mip cube of a format; 0 for formats cube maps are not made in.
u64 CubeBytes(u32 format)
{
    if (format >= kEngineFormatFirstDepth)
        return 0;
    const u64 element = GetEngineFormatBytes(format);
    u64 bytes = 0;
    for (u32 mip = 0; mip < kProbeCubeMips; ++mip)
    {
        // Small mips stop at one texel, and a compressed mip still takes whole blocks: edge 2
        // gives (2 + 3) / 4 = 1 block per side, edge 8 gives 2.
        const u64 edge = std::max(1u, kProbeCubeEdge >> mip);
        bytes += IsEngineFormatBlockCompressed(format) ? ((edge + 3) / 4) * ((edge + 3) / 4) * element
                                                       : edge * edge * element;
    }
    return bytes * 6;
}
} // namespace

u64 SGReflectionProbeMetadata::GetProbeCount() const
{
    return Array(NProbeRecord::kBoundingBoxes).count;
}

// Only starts are stored, so a probe ends where the next begins and the last one at the total
// size: offsets 0 and 100 with 250 bytes give sizes 100 and 150. A bad index, or a range that is
// empty or runs backwards, gives -1 and size 0.
i64 SGReflectionProbeMetadata::GetProbeDataRange(u64 i, u64* size) const
{
    *size = 0;
    const SStoredArray offsets = Array(NProbeRecord::kGpuOffsets);
    if (i >= offsets.count)
        return -1;
    const u64 start = LoadStored<u32>(offsets.data, 4 * i);
    const u64 end = i + 1 == offsets.count ? GetGpuMemSize() : LoadStored<u32>(offsets.data, 4 * (i + 1));
    if (end <= start)
        return -1;
    *size = end - start;
    return static_cast<i64>(start);
}

// One probe without mips or data fails the whole set; with no probes the answer is true, so
// CreateProbeTexture tests the count itself.
bool SGReflectionProbeMetadata::AreProbesValid() const
{
    const SStoredArray mips = Array(NProbeRecord::kMipCounts);
    for (u64 i = 0; i < GetProbeCount(); ++i)
    {
        u64 size = 0;
        if (i >= mips.count || LoadStored<u32>(mips.data, 4 * i) == 0 || GetProbeDataRange(i, &size) == -1 ||
            size == 0)
            return false;
    }
    return true;
}

// best is input and output: it starts as the caller's limit and only a strictly smaller error
// replaces it, so ties keep the earlier shape and kNoProbe means nothing beat the limit. Once an
// overlapping box or sphere is chosen, boxes and spheres that do not overlap can no longer win,
// even with a smaller error.
u32 SGReflectionProbeMetadata::FindProbe(const SGProbeQuery& query, f32* best) const
{
    u32 result = kNoProbe;
    bool inside = false;
    const f32 radius2 = query.radius * query.radius;
    const SStoredArray boxes = Array(NProbeRecord::kBoxes);
    for (u64 b = 0; b < boxes.count; ++b)
    {
        const u8* box = boxes.At(b, NProbeRecord::kBoxBytes);
        // Floats 0 to 3 are the rotation, 4 to 6 the origin, 7 to 12 the low and high bounds. The
        // rotation is applied as stored and must be of unit length, or the offset is distorted.
        const f32 qx = ProbeFloat(box, 0), qy = ProbeFloat(box, 1), qz = ProbeFloat(box, 2), qw = ProbeFloat(box, 3);
        const f32 dx = query.x - ProbeFloat(box, 4), dy = query.y - ProbeFloat(box, 5), dz = query.z - ProbeFloat(box, 6);
        // t := 2 (q × d); local := d + w t + q × t.
        const f32 tx = 2 * (qy * dz - qz * dy), ty = 2 * (qz * dx - qx * dz), tz = 2 * (qx * dy - qy * dx);
        const f32 local[3] = {dx + qw * tx + (qy * tz - qz * ty), dy + qw * ty + (qz * tx - qx * tz),
                              dz + qw * tz + (qx * ty - qy * tx)};
        f32 e = 0;
        for (u32 axis = 0; axis < 3; ++axis)
        {
            const f32 low = ProbeFloat(box, 7 + axis), high = ProbeFloat(box, 10 + axis);
            // Distance beyond the box on this axis, zero within it: bounds -1 to 1 and local 3
            // give 2, adding 4 to e.
            const f32 d = local[axis] < low ? low - local[axis] : (local[axis] > high ? local[axis] - high : 0.0f);
            e += d * d;
        }
        if (e < radius2 && e < *best)
        {
            *best = e;
            result = LoadStored<u32>(box, 52);
            inside = true;
        }
        else if (!inside && e < *best)
        {
            *best = e;
            result = LoadStored<u32>(box, 52);
        }
    }
    const SStoredArray spheres = Array(NProbeRecord::kSpheres);
    for (u64 s = 0; s < spheres.count; ++s)
    {
        const u8* sphere = spheres.At(s, NProbeRecord::kSphereBytes);
        const f32 dx = query.x - ProbeFloat(sphere, 0), dy = query.y - ProbeFloat(sphere, 1), dz = query.z - ProbeFloat(sphere, 2);
        const f32 reach = ProbeFloat(sphere, 3) + query.radius;
        // A difference of squares, not a squared distance: 5 away with a reach of 3 gives 25 - 9 =
        // 16, not 4. Overlapping spheres get an error of 0, which nothing later can beat.
        const f32 term = dx * dx + dy * dy + dz * dz - reach * reach;
        const f32 e = std::max(term, 0.0f);
        if (term < 0 && e < *best)
        {
            *best = e;
            result = LoadStored<u32>(sphere, 16);
            inside = true;
        }
        else if (!inside && e < *best)
        {
            *best = e;
            result = LoadStored<u32>(sphere, 16);
        }
    }
    const SStoredArray points = Array(NProbeRecord::kPoints);
    for (u64 p = 0; p < points.count; ++p)
    {
        const u8* point = points.At(p, NProbeRecord::kPointBytes);
        const f32 dx = ProbeFloat(point, 0) - query.x, dy = ProbeFloat(point, 1) - query.y, dz = ProbeFloat(point, 2) - query.z;
        const f32 e = dx * dx + dy * dy + dz * dz;
        // Points ignore inside, so a near point may still replace an overlapping box whose error
        // is above 0.
        if (e < *best)
        {
            *best = e;
            result = LoadStored<u32>(point, 12);
        }
    }
    return result;
}

u32 SGReflectionProbeMetadata::GetGpuMemSize() const
{
    return LoadStored<u32>(m_record, NProbeRecord::kGpuMemSize);
}

u32 SGReflectionProbeMetadata::GetTextureFormat() const
{
    return LoadStored<u32>(m_record, NProbeRecord::kTextureFormat);
}

// Data that fails a check yields no view but still kOk, so an unusable probe set does not fail the
// load.
ErrCode SGReflectionProbeMetadata::CreateProbeTexture(const u8* gpu, u64 gpuSize, IGsView** view) const
{
    const u64 count = GetProbeCount();
    if (count == 0 || gpu == nullptr || !AreProbesValid())
        return kOk;
    const u64 cube = CubeBytes(GetTextureFormat());
    // Dividing avoids the overflow that count * cube could run into: 1000 bytes with cubes of 300
    // allow 3.
    if (cube == 0 || count > gpuSize / cube || count > 2048)
        return kOk;
    u64 size = 0;
    CreateCubeTexture(view, kProbeCubeEdge, GetTextureFormat(), kProbeCubeMips, gpu, &size,
                      static_cast<u32>(count), 1);
    if (*view != nullptr)
    {
        // GetResource adds a reference, which has to be released once the texture is named.
        IGsResource* texture = nullptr;
        (*view)->GetResource(&texture);
        if (texture != nullptr)
        {
            texture->SetDebugName("probe map array");
            texture->Release();
        }
        (*view)->SetDebugName("probe map array");
    }
    return kOk;
}

ZYR_PRESENCE_TYPE_DEFINE(CGReflectionProbeResource)

CGReflectionProbeResource::~CGReflectionProbeResource()
{
    Unload();
}

// Only the texture is released; the record and GPU pointers are just forgotten.
void CGReflectionProbeResource::Unload()
{
    m_record = nullptr;
    m_gpu = nullptr;
    SafeRelease(&m_texture);
}

ErrCode CGReflectionProbeResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    u8* record = nullptr;
    if (const ErrCode code = AttachRecordBytes(&streams[kAssetVariantPrimary], kProbeLayout, &record); code != kOk)
        return code;
    const SGReflectionProbeMetadata metadata(record);
    void* gpu = nullptr;
    // A size of 0 skips the mapping; gpu stays null and CreateProbeTexture then makes nothing.
    if (const u32 size = metadata.GetGpuMemSize(); size != 0)
        if (const ErrCode code = streams[kAssetVariantGpu].Map(&gpu, size); code != kOk)
            return code;
    // Set only after both streams succeeded, so a failed attach or map leaves the members
    // untouched.
    m_record = record;
    m_gpu = static_cast<u8*>(gpu);
    return metadata.CreateProbeTexture(m_gpu, metadata.GetGpuMemSize(), &m_texture);
}

ZYR_PRESENCE_TYPE_DEFINE(CGLightMapResource)

CGLightMapResource::~CGLightMapResource() = default;

void CGLightMapResource::Unload()
{
    m_records.Clear();
}

ErrCode CGLightMapResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    // Only the primary stream is read; the GPU stream plays no part for light maps.
    return AttachCountedArray(streams[kAssetVariantPrimary], m_records);
}
} // namespace NZyrEngine
