// Fuzz target for static instance arrays: the first byte of the input says how many of the following bytes form the
// GPU stream (taken from the end), the rest is the primary stream of a static instance asset, loaded on the null
// device. A loaded asset's instance arrays are either refused by the static instance set (which then stays empty)
// or give consistent lists: every listed instance lies in its row, the fully faded-in ones come first in order,
// then the fading ones in order, and the counts add up.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "gs/fuzz/asset_loads.h"
#include "gs/instance_resources.h"
#include "gs/render_views.h"
#include "gs/static_instance_set.h"
#include "io/mem_stream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace NZyrEngine;

namespace
{
ErrCode NoMeshes(void*, u64, u64)
{
    return kOk;
}

void NoLists(void*, u64, const u32*, u64) {}

// Builds every row's main list of viewport 0 with everything visible and checks it.
void CheckLists(CGStaticInstanceSet& set)
{
    const SGStaticInstanceArrays& data = set.GetArrays();
    std::vector<f32> fades(data.fadeValueCount + 4, 0.0f);
    SGLodFadeOutput output{fades.data(), data.fadeValueCount};
    const f32 camera[3] = {1.0f, 2.0f, 3.0f};
    set.ComputeLodFades(output, camera);
    for (const f32 fade : fades)
        FuzzCheck(!(fade < 0.0f) && !(fade > 1.0f));
    std::vector<u32> all(data.maxVisBit / 32 + 1, ~0u);
    const SGVisibilityWords visible{all.data(), all.size()};
    set.MapBuffers();
    const u32 view = GetMainViewIndex(0);
    for (u64 row = 0; row < data.rowCount && row < 64; ++row)
    {
        set.BuildMainViewList(0, row, visible, visible, output, 0);
        const u32 count = set.GetVisibleCount(row, view);
        const u32 fading = set.GetFadingCount(row, 0);
        FuzzCheck(count <= data.RowCount(row) && fading <= count);
        const u16* list = set.GetMappedVisible();
        if (list == nullptr)
            continue;
        list += static_cast<u64>(view) * data.instanceCount + data.RowFirst(row);
        for (u32 i = 0; i < count; ++i)
        {
            FuzzCheck(list[i] < data.RowCount(row));
            if (i != 0 && i != count - fading)
                FuzzCheck(list[i] > list[i - 1]);
        }
        set.BuildCascadeList(0, row, visible, output, 1, 0);
        FuzzCheck(set.GetVisibleCount(row, GetCascadeViewIndex(0, 0, 0)) <= data.RowCount(row));
    }
    set.UnmapBuffers();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    (void)FuzzThreadErrorDb();
    StartFuzzGraphics();
    const u64 rest = size - 1;
    const u64 gpuBytes = data[0] < rest ? data[0] : rest;
    std::vector<u8> primary(data + 1, data + 1 + (rest - gpuBytes));
    std::vector<u8> gpu(data + 1 + (rest - gpuBytes), data + size);
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(primary.data(), primary.size(), true);
    streams[kAssetVariantGpu].Bind(gpu.data(), gpu.size(), true);
    CGStaticInstanceResource resource;
    ErrCode code = resource.Load(streams);
    if (code != kOk)
    {
        ReleaseError(&code);
        return 0;
    }
    {
        CGStaticInstanceSet set;
        set.SetMeshHooks(&NoMeshes, &NoLists, nullptr);
        for (int i = 0; i < 1000 && set.GetState() != CGStaticInstanceSet::kStateReady; ++i)
        {
            code = set.Setup(resource);
            if (code != kOk)
            {
                ReleaseError(&code);
                FuzzCheck(set.GetState() == CGStaticInstanceSet::kStateNew && set.GetRowCount() == 0 &&
                      set.GetVisibleBuffer().buffer == nullptr);
                break;
            }
        }
        if (set.GetState() == CGStaticInstanceSet::kStateReady)
            CheckLists(set);
        FuzzCheck(set.Release() == kOk);
    }
    resource.Unload();
    return 0;
}
