/*
 * Gathers draw items and their spheres for later use, and sorts a draw list by key. The geometry,
 * instanced, unsorted and all-view adders end in Add, which appends one entry and returns false
 * when the array does not take it. The Locked forms hold the lock around the same work, while the
 * plain forms and Clear take none, so their callers must keep other threads out.
 */
#include "containers/sort.h"
#include "gs/render_work_records.h"

namespace NZyrEngine
{
namespace
{
// Buckets the shadow producers redirect for the second cascade.
constexpr u16 kCascadeGeometryBucket = 30;
constexpr u16 kSecondCascadeGeometryBucket = 33;
constexpr u16 kSecondCascadeInstancedBucket = 34;
constexpr u32 kNoBounds = 0xFFFFFFFFu;
} // namespace

bool CGDrawCollector::Add(u16 bucket, void* item, u16 viewMask, i32 priority, u32 sortValue)
{
    return entries.Add(SGDrawEntry{item, bucket, viewMask, priority, sortValue}) != nullptr;
}

bool CGDrawCollector::AddLocked(u16 bucket, void* item, u16 viewMask, i32 priority, u32 sortValue)
{
    CCriticalSectionScope scope(lock);
    return Add(bucket, item, viewMask, priority, sortValue);
}

bool CGDrawCollector::AddGeometry(u32 sortValue, void* item, u16 bucket, u16 viewMask, bool secondCascade)
{
    // Only bucket 30 is redirected, to 33; the others keep the bucket passed in.
    if (secondCascade && bucket == kCascadeGeometryBucket)
        bucket = kSecondCascadeGeometryBucket;
    return Add(bucket, item, viewMask, 0, sortValue);
}

bool CGDrawCollector::AddInstanced(void* item, u16 bucket, u16 viewMask, bool secondCascade)
{
    return Add(secondCascade ? kSecondCascadeInstancedBucket : bucket, item, viewMask, 0, 0);
}

bool CGDrawCollector::AddUnsorted(u16 bucket, void* item, u16 viewMask)
{
    return Add(bucket, item, viewMask, 0, kNoBounds);
}

bool CGDrawCollector::AddAllViews(u32 sortValue, void* item, u16 bucket)
{
    return Add(bucket, item, 0xFFFF, 0, sortValue);
}

u64 CGDrawCollector::AddSphere(const CVector3& centre, f32 radius)
{
    if (spheres.Add(CSphere{centre, radius}) == nullptr)
        return kNoBounds;
    // The first sphere gets index 0; a failed add gives 0xFFFFFFFF instead.
    return spheres.Count() - 1;
}

u64 CGDrawCollector::AddSphereLocked(const CVector3& centre, f32 radius)
{
    CCriticalSectionScope scope(lock);
    return AddSphere(centre, radius);
}

void CGDrawCollector::Clear()
{
    entries.Clear();
    spheres.Clear();
}

void CGDrawList::SortByKey()
{
    const u64 count = items.Count();
    if (count < 2)
        return;
    u32* keyData = keys.Data();
    // Complementing reverses unsigned order: 5 becomes 0xFFFFFFFA and 9 becomes 0xFFFFFFF6. The
    // keys stay complemented, so they must be refilled before another sort.
    for (u64 i = 0; i < count; ++i)
        keyData[i] = ~keyData[i];
    CArray<u32>* other = currentOrder == &orderA ? &orderB : &orderA;
    RadixSortIndices(keyData, currentOrder->Data(), other->Data(), static_cast<u32>(count), 0);
    currentOrder = other;
}
} // namespace NZyrEngine
