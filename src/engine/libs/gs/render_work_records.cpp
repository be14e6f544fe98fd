#include "gs/render_work_records.h"

#include "memory/allocator_set.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Runs this short are put in order by insertion before merging starts.
constexpr u64 kInsertionRun = 8;

// Stable: an entry moves left only past entries of a greater phase.
void InsertionSortByPhase(CGRenderPass** list, u64 n)
{
    for (u64 i = 1; i < n; ++i)
    {
        CGRenderPass* pass = list[i];
        u64 j = i;
        for (; j > 0 && list[j - 1]->phase > pass->phase; --j)
            list[j] = list[j - 1];
        list[j] = pass;
    }
}

// Merges the ordered runs [begin, middle) and [middle, end) through scratch; the left run wins ties.
void MergeRuns(CGRenderPass** list, CGRenderPass** scratch, u64 begin, u64 middle, u64 end)
{
    u64 left = begin;
    u64 right = middle;
    for (u64 out = begin; out < end; ++out)
    {
        if (left < middle && right < end && list[left]->phase > list[right]->phase)
            scratch[out] = list[right++];
        else if (left < middle)
            scratch[out] = list[left++];
        else
            scratch[out] = list[right++];
    }
    std::memcpy(list + begin, scratch + begin, (end - begin) * sizeof(CGRenderPass*));
}
} // namespace

void SortRenderPassesByPhase(CGRenderPass** list, CScratchArray<CGRenderPass*>& scratch, u64 n)
{
    if (n > 1 && (scratch.data == nullptr || scratch.capacity < n))
        InsertionSortByPhase(list, n);
    else if (n > 1)
    {
        // Short runs are ordered in place first; then runs of width w are merged pairwise, and a pair already in
        // order (the left run's last phase not above the right run's first) costs one comparison.
        for (u64 begin = 0; begin < n; begin += kInsertionRun)
            InsertionSortByPhase(list + begin, kInsertionRun < n - begin ? kInsertionRun : n - begin);
        for (u64 width = kInsertionRun; width < n; width *= 2)
            for (u64 begin = 0; begin < n; begin += 2 * width)
            {
                const u64 middle = begin + width;
                const u64 end = 2 * width < n - begin ? begin + 2 * width : n;
                if (middle >= end || list[middle - 1]->phase <= list[middle]->phase)
                    continue;
                MergeRuns(list, scratch.data, begin, middle, end);
            }
    }
    scratch.Release();
}

void CopyScratchArray(CScratchArray<CGRenderPass*>& out, const CScratchArray<CGRenderPass*>& source)
{
    out.Release();
    if (source.capacity == 0 || !out.Reset(GetCurrentAllocator(), source.capacity))
        return;
    const u64 count = source.count < source.capacity ? source.count : source.capacity;
    if (count != 0)
        std::memcpy(out.data, source.data, count * sizeof(CGRenderPass*));
    out.count = count;
}

SGViewData::SGViewData()
{
    for (auto& eyes : matrices)
        for (CMatrix44& matrix : eyes)
        {
            std::memset(matrix.m, 0, sizeof matrix.m);
            matrix.m[0] = matrix.m[5] = matrix.m[10] = matrix.m[15] = 1.0f;
        }
}
} // namespace NZyrEngine
