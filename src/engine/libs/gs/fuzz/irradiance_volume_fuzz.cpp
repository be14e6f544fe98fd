// Fuzz target for a level's irradiance volume section: the input is the section as a scene stores it, read in place.
// A section the reader or the set refuses must leave the set empty; an accepted one must answer every point with
// one of its volumes or none (the largest distance), and give lighting records for every volume and light slot
// that take only that slot's constants, without reaching undefined behaviour.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "gs/irradiance_volume_set.h"
#include "io/mem_stream.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    // An exact-size copy, so that a read past the input is caught.
    std::vector<u8> bytes(data, data + size);
    CMemStream stream;
    stream.Bind(bytes.data(), bytes.size(), true);
    SGSceneRecordBlock section;
    ErrCode code = SGSceneRecordBlock::Read(section, stream);
    CGIrradianceVolumeSet set;
    if (code == kOk)
        code = set.Attach(section);
    if (code != kOk)
    {
        if (set.GetVolumeCount() != 0)
            std::abort();
        ReleaseError(&code);
        return 0;
    }
    u8 lights[kLightSlotCount * kGpuLightRecordBytes];
    for (u32 i = 0; i < sizeof lights; ++i)
        lights[i] = static_cast<u8>(i / kGpuLightRecordBytes + 1);
    const u64 count = set.GetVolumeCount();
    const CVector3 points[] = {{0, 0, 0}, {1, -2, 3}, {100, 50, -20}, {-1e6f, 0, 1e6f}};
    for (const CVector3& point : points)
    {
        f32 distance = 0.0f, weight = 0.0f;
        i32 index = -2;
        set.Find(point, &distance, &weight, &index);
        if (index < -1 || (index >= 0 && static_cast<u64>(index) >= count) ||
            (index == -1 && distance != std::numeric_limits<f32>::max()))
            std::abort();
    }
    for (i32 slot = -1; slot < 9; ++slot)
        for (u64 k = 0; k <= count && k < 256; ++k)
        {
            SGLightingRecord record;
            InitLightingRecord(&record);
            set.GetRecord(static_cast<i32>(k), lights, slot, &record);
            if (k == count)
                continue;
            // A record that took constants holds one slot's bytes, all equal to that slot + 1.
            if (record.lightMode != 0 && record.environmentIndex < kLightSlotCount &&
                record.irradiance[0][0] != static_cast<u8>(record.environmentIndex + 1))
                std::abort();
            if (record.lightMode > 2 || record.b > kLightVolumeBindingSlots)
                std::abort();
        }
    return 0;
}
