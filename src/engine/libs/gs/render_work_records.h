#pragma once

#include "base/critical_section.h"
#include "containers/array.h"
#include "gs/gpu_buffer.h"
#include "gs/render_constants.h"
#include "gs/render_pass.h"
#include "memory/scratch_array.h"
#include "numerics/geometry.h"
#include "numerics/matrix.h"

namespace NZyrEngine
{
// Orders the first n passes of list ascending by phase (unsigned), equal phases keeping their order: runs of 8 by
// insertion, then a bottom-up merge through scratch. The scratch is consumed: afterwards its storage is freed and
// its fields are zero. With a scratch of fewer than n slots (its storage could not be had) the list is sorted in
// place by a stable insertion sort instead, so the merge never writes past the scratch.
void SortRenderPassesByPhase(CGRenderPass** list, CScratchArray<CGRenderPass*>& scratch, u64 n);
// A copy of source's count entries in storage of its own capacity from the thread's current allocator; when that
// storage cannot be had (or capacity is 0) the copy is empty with all fields zero.
void CopyScratchArray(CScratchArray<CGRenderPass*>& out, const CScratchArray<CGRenderPass*>& source);

// One draw announced for a frame: the drawing object, its bucket, the views it belongs to, its sort priority and
// its sort value (a sphere index of the collector in depth-sorted buckets, else the key itself).
struct SGDrawEntry
{
    void* item;
    u16 bucket;
    u16 viewMask;
    i32 priority;
    u64 sortValue;
};

// Where the frame's draws are collected before the renderer distributes them to its draw lists; the lock guards
// the locked additions. Both arrays grow by at least 512 elements and keep their storage between frames.
class CGDrawCollector
{
public:
    static constexpr u64 kGrowStep = 512;

    CCriticalSection lock;
    CArray<SGDrawEntry> entries{kGrowStep};
    CArray<CSphere> spheres{kGrowStep};

    // Appends one entry (the sort value kept in the low 32 bits); false, nothing added, when the array cannot grow.
    bool Add(u16 bucket, void* item, u16 viewMask, i32 priority, u32 sortValue);
    // Add under the lock, for producers that share the collector between jobs.
    bool AddLocked(u16 bucket, void* item, u16 viewMask, i32 priority, u32 sortValue);
    // A shadow geometry draw, priority 0: the cascade geometry bucket becomes its second-cascade bucket with the
    // flag, other buckets stay.
    bool AddGeometry(u32 sortValue, void* item, u16 bucket, u16 viewMask, bool secondCascade);
    // An instanced draw, priority 0 and sort value 0: with the flag always the second cascade's instanced bucket.
    bool AddInstanced(void* item, u16 bucket, u16 viewMask, bool secondCascade);
    // Priority 0 and no bounds (sort value 0xFFFFFFFF).
    bool AddUnsorted(u16 bucket, void* item, u16 viewMask);
    // Every view, priority 0.
    bool AddAllViews(u32 sortValue, void* item, u16 bucket);
    // Appends a bounding sphere; its index, or 0xFFFFFFFF (no bounds) when the array cannot grow.
    u64 AddSphere(const CVector3& centre, f32 radius);
    u64 AddSphereLocked(const CVector3& centre, f32 radius);
    // Both counts to 0, storage kept.
    void Clear();
};

// One bucket's draws for one view: items in the order added, a key each, and two index orders of which the current
// one is valid (a sort writes the other and makes it current). Arrays grow by 32 elements.
class CGDrawList
{
public:
    static constexpr u64 kGrowStep = 32;

    CArray<u32> orderA{kGrowStep};
    CArray<u32> orderB{kGrowStep};
    CArray<u32>* currentOrder = &orderA;
    CArray<u32> keys{kGrowStep};
    CArray<void*> items{kGrowStep};

    CGDrawList() = default;
    // Orders the current order by key, largest first, equal keys in insertion order: every key is complemented in
    // place and a stable radix sort writes the other order, which becomes current. Fewer than 2 entries: nothing.
    void SortByKey();
    CGDrawList(const CGDrawList&) = delete;
    CGDrawList& operator=(const CGDrawList&) = delete;
};

// Matrix arrays of a view, each for the left eye, the right eye and the centre.
constexpr u32 kViewMatrixArrays = 13;
constexpr u32 kViewEyes = 3;
// The matrix array holding the camera-to-world transform.
constexpr u32 kViewCameraToWorld = 1;

// One viewport's view: its shader constants and their GPU copy, its transforms (identity until set), the clip
// distances and whether its constants must be rebuilt.
struct SGViewData
{
    SGViewConstants constants;
    CGBuffer constantBuffer;
    CMatrix44 matrices[kViewMatrixArrays][kViewEyes];
    f32 nearClip = 0.1f;
    f32 farClip = 1000.0f;
    u32 viewChanged = 0;

    SGViewData();
};
} // namespace NZyrEngine
