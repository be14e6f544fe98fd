/*
 * Validates a stored volume section and answers point lookups and lighting records from the light
 * volume set it feeds. Build and Attach both release the old set and run the section through
 * ReadVolumeData; they differ in whether textures are loaded. Find yields an index that GetRecord
 * accepts as it is, including the -1 for no volume. The light constants come from GetRecord's
 * caller or from the copy kept by CopyLightConstants.
 */
#include "gs/irradiance_volume_set.h"

#include "containers/error.h"
#include "gs/stored_fields.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr u64 kMaxVolumes = 65536;
constexpr u64 kMaxTextures = 1ull << 20;
// Every third texture symbol of this value means "none".
constexpr u64 kNoThirdTexture = ~0ull;

// Positive finite half extents, a finite position and a finite orientation of non-zero length: the box maps points
// to finite coordinates.
bool IsSoundBox(const u8* volume)
{
    f32 length2 = 0.0f;
    for (u64 a = 0; a < 4; ++a)
    {
        const f32 q = LoadStored<f32>(volume, NLightVolumeRecord::kOrientation + a * 4);
        if (!std::isfinite(q))
            return false;
        length2 += q * q;
    }
    // The negated comparison would refuse a NaN as well. An orientation of (0, 0, 0, 0) gives 0
    // and fails because it describes no rotation.
    if (!(length2 > 0.0f))
        return false;
    for (u64 a = 0; a < 3; ++a)
    {
        const f32 half = LoadStored<f32>(volume, NLightVolumeRecord::kHalfExtents + a * 4);
        if (!std::isfinite(LoadStored<f32>(volume, NLightVolumeRecord::kPosition + a * 4)) || !std::isfinite(half) ||
            !(half > 0.0f))
            return false;
    }
    return true;
}
} // namespace

// The output is written after the last check, so a refused section leaves it as it was. Its
// pointers lead into the section's own lists, which therefore have to outlive their use.
ErrCode CGIrradianceVolumeSet::ReadVolumeData(const SGSceneRecordBlock& section, SGLightVolumeData* out)
{
    const u64 volumes = section.records.Count();
    const u64 textures = section.list1.Count();
    if (volumes > kMaxVolumes || textures > kMaxTextures)
        return ZYR_RAISE(kDataError, "The irradiance volume section names %llu volumes and %llu textures",
                         static_cast<unsigned long long>(volumes), static_cast<unsigned long long>(textures));
    if (section.list2.Count() != volumes || section.list3.Count() != volumes)
        return ZYR_RAISE(kDataError,
                         "The irradiance volume section has %llu volumes but %llu second and %llu third textures",
                         static_cast<unsigned long long>(volumes),
                         static_cast<unsigned long long>(section.list2.Count()),
                         static_cast<unsigned long long>(section.list3.Count()));
    // The lists borrow the stream in place: records and symbols are contiguous.
    SGLightVolumeData data;
    data.volumeCount = volumes;
    data.textureCount = textures;
    data.noThirdTexture = kNoThirdTexture;
    // An empty list has no element 0 to take the bytes of. One test covers three lists because
    // their counts were found equal above.
    if (volumes != 0)
    {
        data.volumes = section.records[0].bytes;
        data.secondTextures = section.list2[0].bytes;
        data.thirdTextures = section.list3[0].bytes;
    }
    if (textures != 0)
        data.textures = section.list1[0].bytes;
    if (const ErrCode code = ValidateLightVolumeData(data); code != kOk)
        return code;
    for (u64 k = 0; k < volumes; ++k)
        if (!IsSoundBox(data.volumes + k * NLightVolumeRecord::kBytes))
            return ZYR_RAISE(kDataError,
                             "Irradiance volume %llu is no box: its half extents must be positive and its position "
                             "and orientation finite",
                             static_cast<unsigned long long>(k));
    *out = data;
    return kOk;
}

ErrCode CGIrradianceVolumeSet::Build(const SGSceneRecordBlock& section)
{
    // The old volumes are gone even when the new section turns out to be refused.
    if (const ErrCode code = Release(); code != kOk)
        return code;
    SGLightVolumeData data;
    if (const ErrCode code = ReadVolumeData(section, &data); code != kOk)
        return code;
    return m_volumes.Load(data);
}

ErrCode CGIrradianceVolumeSet::Attach(const SGSceneRecordBlock& section)
{
    if (const ErrCode code = Release(); code != kOk)
        return code;
    SGLightVolumeData data;
    if (const ErrCode code = ReadVolumeData(section, &data); code != kOk)
        return code;
    return m_volumes.Attach(data);
}

ErrCode CGIrradianceVolumeSet::Release()
{
    // The copied lights are cleared too, so CopyLightConstants has to be called again after Build
    // or Attach.
    std::memset(m_lights, 0, sizeof m_lights);
    m_lightSlot = -1;
    return m_volumes.Release();
}

void CGIrradianceVolumeSet::Update(const CMatrix44& inverseWorld)
{
    m_volumes.UpdateMatrices(inverseWorld);
}

void CGIrradianceVolumeSet::CopyLightConstants(const u8* lights, i32 lightSlot)
{
    static_assert(sizeof m_lights == kLightSlotCount * kGpuLightRecordBytes);
    // Null keeps the lights copied earlier, while the light slot below is replaced either way.
    if (lights != nullptr)
        std::memcpy(m_lights, lights, sizeof m_lights);
    m_lightSlot = lightSlot;
}

void CGIrradianceVolumeSet::Find(const CVector3& point, f32* distance, f32* weight, i32* index) const
{
    // These starting values are the answer when no volume is found.
    f32 d2 = std::numeric_limits<f32>::max();
    f32 priority = 0.0f;
    i64 found = -1;
    m_volumes.Find(point, &d2, &priority, &found);
    *distance = d2;
    *weight = priority;
    *index = static_cast<i32>(found);
}

void CGIrradianceVolumeSet::GetRecord(i32 index, const u8* lights, i32 lightSlot, SGLightingRecord* record) const
{
    // Find's -1 ends here, and the record keeps its contents.
    if (index < 0 || static_cast<u64>(index) >= m_volumes.GetVolumeCount())
        return;
    SGLightSlotParams params[kLightSlotCount];
    // The bytes are copied into typed storage because a plain byte pointer promises no alignment.
    if (lights != nullptr)
        std::memcpy(params, lights, sizeof params);
    else
        std::memcpy(params, m_lights, sizeof params);
    SGLightVolumeDrawInfo info{};
    m_volumes.FillDrawInfo(static_cast<u64>(index), params, static_cast<u32>(lightSlot), &info);
    record->matrix = info.matrix;
    record->a = info.type;
    record->b = info.textureCount;
    record->lightMode = info.slotMode;
    // With mode 0 the record's environment index and irradiance keep the caller's values; with a
    // slot above 6 the index is set but the irradiance is kept.
    if (info.slotMode != 0)
    {
        record->environmentIndex = info.slot;
        if (info.slot < kLightSlotCount)
            std::memcpy(record->irradiance, &info.slotParams, sizeof record->irradiance);
    }
    record->irradianceTexture = reinterpret_cast<u64>(info.binding);
}
} // namespace NZyrEngine
