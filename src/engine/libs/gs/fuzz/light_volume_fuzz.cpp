// Fuzz target for light-volume sections: the input is a section as a scene stores it. A section the parser or
// the set refuses must leave the set empty; an accepted one must answer every lookup with a volume of the section
// (or the default record) whose distance is no larger than any other volume's, and give draw records and
// registrations for every volume and light slot without reaching undefined behaviour.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "gs/light_volume_set.h"
#include "gs/stored_fields.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace NZyrEngine;

namespace
{
class CCountingSink : public ILightVolumeLightSink
{
public:
    u64 count = 0;
    void AddVolumeDirLight(const SGLightVolumeLight&) override { ++count; }
};

// The world distance² of a point from volume k's box, as Find measures it.
f32 BoxDistance2(const CGLightVolumeSet& set, const u8* volume, u64 k, const CVector3& point)
{
    CVector3 p;
    CMatrix44::TransformPoint(&p, point, set.GetMatrix(k));
    const f32 c[3] = {p.x, p.y, p.z};
    f32 d2 = 0.0f;
    for (int a = 0; a < 3; ++a)
    {
        const f32 clamped = c[a] < -1.0f ? -1.0f : (c[a] > 1.0f ? 1.0f : c[a]);
        const f32 outside = (c[a] - clamped) * LoadStored<f32>(volume, NLightVolumeRecord::kHalfExtents + a * 4);
        d2 += outside * outside;
    }
    return d2;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    SGLightVolumeData section;
    ErrCode code = ParseLightVolumeData(data, size, &section);
    CGLightVolumeSet set;
    if (code == kOk)
        code = set.Attach(section);
    if (code != kOk)
    {
        if (set.GetVolumeCount() != 0)
            std::abort();
        ReleaseError(&code);
        return 0;
    }
    const CVector3 points[] = {{0, 0, 0}, {1, -2, 3}, {100, 50, -20}, {-1e6f, 0, 1e6f}};
    for (const CVector3& point : points)
    {
        SGLightVolumeDrawInfo info;
        const u32 found = set.Lookup(point, &info);
        if (found == 0)
        {
            if (info.binding != GetDefaultLightVolumeBinding() || info.textureCount != 9)
                std::abort();
            continue;
        }
        if (info.volumeIndex >= set.GetVolumeCount() || info.binding != &set.GetBinding(info.volumeIndex) ||
            info.textureCount > kLightVolumeBindingSlots)
            std::abort();
        f32 best = 0.0f, priority = 0.0f;
        i64 index = -1;
        set.Find(point, &best, &priority, &index);
        for (u64 k = 0; k < set.GetVolumeCount(); ++k)
        {
            const f32 d2 = BoxDistance2(set, section.volumes + k * NLightVolumeRecord::kBytes, k, point);
            if (d2 < best)
                std::abort();
        }
    }
    SGLightSlotParams params[kLightSlotCount] = {};
    CMatrix44 parent{};
    parent.m[0] = parent.m[5] = parent.m[10] = parent.m[15] = 1.0f;
    for (u32 slot = 0; slot < 9; ++slot)
    {
        SGLightVolumeDrawInfo info;
        for (u64 k = 0; k < set.GetVolumeCount(); ++k)
            set.FillDrawInfo(k, params, slot, &info);
        CCountingSink sink;
        set.RegisterVolumeLights(parent, params, slot, sink);
        if (sink.count != (set.GetVolumeCount() == 0 ? 1 : set.GetVolumeCount()))
            std::abort();
    }
    return 0;
}
