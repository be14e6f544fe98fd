#pragma once

#include "gs/draw_records.h"
#include "gs/render_work_records.h"
#include "numerics/vector.h"

#include <atomic>

namespace NZyrEngine
{
class CTaskScheduler;

// The job record a producer writes its draws into, and its draw item.
using CGDrawJob = CGDrawCollector;
using SGDrawItem = SGDrawEntry;

// Draw-list ids: 0-34 exist once per viewport, 35-44 once for all viewports; 45 is no list.
constexpr u32 kDrawListsPerViewport = 35;
constexpr u32 kDrawListIdCount = 45;
constexpr u32 kDrawListNone = 45;
constexpr u32 kDrawListTransparents = 8;
// The unculled lists CPU particle systems draw into: full resolution and low resolution.
constexpr u32 kDrawListParticles = 18;
constexpr u32 kDrawListLowresParticles = 19;
constexpr u32 kDrawListAlternateFxGeo = 5;
constexpr u32 kDrawListOutlines = 35;
constexpr u32 kDrawListOutlinesDepthFail = 36;
// The back-to-front lists, in the order their sorts are issued.
constexpr u32 kSortedDrawLists[] = {8, 12, 4, 29, 18, 19};
constexpr u32 kSortedDrawListCount = 6;
// Job records the renderer makes when its passes get their resources; more are made on demand.
constexpr u32 kDrawJobPoolSize = 24;
// A sort value of a sorted list's item without bounds; also the key such an item gets.
constexpr u32 kDrawKeyNoBounds = 0xFFFFFFFFu;

// The list's name ("Prepass Opaques" ... "UI2"); "" past the last id.
const char* GetDrawListName(u32 id);
// The same name under the bucket vocabulary of the producers.
inline const char* GetDrawBucketName(u32 bucket)
{
    return GetDrawListName(bucket);
}
// True for the six back-to-front lists.
bool IsSortedDrawList(u32 id);
// The lists a material type (0-16) draws into: main and prepass; kDrawListNone for none or a type past 16.
u32 GetDrawListForMaterialType(u32 type);
u32 GetPrepassListForMaterialType(u32 type);
// Cascade shadow list 32, 31 or 30; local-light shadow list 39, 38 or 37.
u32 GetCascadeShadowList(bool dynamic, bool instanced);
u32 GetShadowMapList(bool dynamic, bool instanced);
// The pipeline-state preset of a list (45 process-wide records; an id past 44 reads a scratch record).
SGPipelineState* GetPipelineStatePreset(u32 id);
void SetPipelineStatePreset(u32 id, const SGPipelineState& state);
// Puts every preset back to the unset record.
void ResetPipelineStatePresets();

// The back-to-front key of a bounded item seen from a camera at p looking along unit f with far plane farPlane:
// clamp(priority + 128, 0, 255) << 24 | truncate(depth × 2^24 − 1), with depth = clamp((dot(c − p, f) + r) / (2 ×
// far) + 0.5, 0, 1). A NaN depth (NaN centre, far 0 with the centre on the camera plane) gives depth bits 0.
u32 ComputeDrawDepthKey(i32 priority, const CSphere& bounds, const CVector3& p, const CVector3& f, f32 farPlane);

// Appends an item to a list: the key (when given), the item, and its index to both index orders. False when the
// storage cannot grow (the list is unchanged).
bool AppendToDrawList(CGDrawList* list, void* item, const u32* key);
// Empties a list, keeping its storage.
void ClearDrawList(CGDrawList* list);
// Orders a list of two or more entries by descending key (equal keys keep their order): complements the keys and
// radix-sorts the current order into the other, which becomes current.
void SortDrawList(CGDrawList* list);
// The number of entries.
inline u64 GetDrawListCount(const CGDrawList& list)
{
    return list.items.Count();
}

// Appends a draw to a job record: plain, or holding the record's lock (for producers that share a record). The
// sort value of a sorted list is the index of the bounds in the record (kDrawKeyNoBounds: none).
bool AddDrawItem(CGDrawJob* job, const SGDrawItem& item);
bool AddDrawItemLocked(CGDrawJob* job, const SGDrawItem& item);
// Appends bounds to a job record; their index, or kDrawKeyNoBounds when the storage cannot grow.
u32 AddDrawBounds(CGDrawJob* job, const CSphere& bounds);

// The camera a viewport's keys are computed from: position, unit forward axis and far plane.
struct SGDrawCamera
{
    CVector3 position;
    CVector3 forward;
    f32 farPlane;
};

// The renderer's draw lists for up to M viewports: viewport v's list d (d < 35) is entry v × 35 + d, shared list
// d is entry M × 35 + (d − 35). Frames distribute the job records' items into them and sort the six back-to-front
// lists of every active viewport, inline or one task per list on the task kernel.
class CGDrawListSet
{
public:
    CGDrawListSet() = default;
    ~CGDrawListSet() { Release(); }
    CGDrawListSet(const CGDrawListSet&) = delete;
    CGDrawListSet& operator=(const CGDrawListSet&) = delete;

    // Makes M × 35 + 10 lists (M clamped to 1-4); false when memory runs out (nothing is kept).
    bool Create(u32 maxViewports);
    void Release();
    u32 GetListCount() const { return static_cast<u32>(m_lists.Count()); }
    u32 GetMaxViewports() const { return m_maxViewports; }
    // The list of an id for a viewport (ignored for shared ids); null for an id past 44 or a viewport past M − 1.
    CGDrawList* Get(u32 id, u32 viewport);
    u64 GetCount(u32 id, u32 viewport);
    // Empties every list.
    void Clear();
    // Distributes the items of jobs[0..jobCount) in order into the lists of viewports 0..viewportCount − 1 (at
    // most M); the keys of sorted lists come from each viewport's camera. False when a list could not grow.
    bool Distribute(CGDrawJob* const* jobs, u32 jobCount, u32 viewportCount, const SGDrawCamera* cameras);
    // Sorts the six back-to-front lists of viewports 0..viewportCount − 1: with a scheduler and a sync counter one
    // task per list and a wait after each viewport's six, else inline.
    void Sort(u32 viewportCount, CTaskScheduler* scheduler, std::atomic<u64>* counter);

private:
    CArray<CGDrawList*> m_lists{64};
    u32 m_maxViewports = 0;
};

// The renderer's job records: handed out in order, reset together at the end of a frame. Records are made on
// demand past the pool's first 24 and keep their addresses until Release.
class CGDrawJobPool
{
public:
    CGDrawJobPool() = default;
    ~CGDrawJobPool() { Release(); }
    CGDrawJobPool(const CGDrawJobPool&) = delete;
    CGDrawJobPool& operator=(const CGDrawJobPool&) = delete;

    // Makes count records; false when memory runs out.
    bool Create(u32 count);
    void Release();
    // The next record, made when every record is in use; null only when memory runs out.
    CGDrawJob* Acquire();
    // Resets every record and sets the count in use to 0.
    void ResetAll();
    u32 GetUsedCount() const { return m_used; }
    u32 GetRecordCount() const { return static_cast<u32>(m_records.Count()); }
    CGDrawJob* const* GetRecords() const { return m_records.Data(); }

private:
    CArray<CGDrawJob*> m_records{32};
    u32 m_used = 0;
};
} // namespace NZyrEngine
