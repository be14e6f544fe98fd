/*
 * Spreads the draws that producers record in jobs over per-viewport and shared draw lists, and
 * orders the back-to-front ones for rendering. In a frame, jobs are acquired from the pool and
 * filled with items and bounds, Distribute appends the items to every list they target, and Sort
 * then orders the lists that need it. Distribute never empties a list, so Clear has to run between
 * frames, as ResetAll does for the job records. The tables at the top map list ids to names and
 * presets and material types to lists; the presets are process-wide state.
 */
#include "gs/draw_lists.h"

#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "os/task_kernel.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr const char* kDrawListNames[kDrawListIdCount] = {"Prepass Opaques",
                                                          "Prepass Alpha Tested",
                                                          "Skydome Prepass",
                                                          "Prepass Solid Transparents",
                                                          "Skirts",
                                                          "Alternate FX Geo",
                                                          "Forward Opaques",
                                                          "Opaque Alpha-Tested",
                                                          "Transparents",
                                                          "Forward Opaques Timed",
                                                          "Opaque Alpha-Tested Timed",
                                                          "Transparents Timed",
                                                          "LowResTransparents",
                                                          "Dynamic Transparents (No ZTest)",
                                                          "Refraction",
                                                          "Skydome",
                                                          "Velocity",
                                                          "Transparents (Post AA)",
                                                          "Particles",
                                                          "Low-res Particles",
                                                          "Light Shafts (Back Face)",
                                                          "Light Shafts (Front Face)",
                                                          "Air light (Back Face)",
                                                          "Air light (Front Face)",
                                                          "Directional Air Light",
                                                          "Debug Opaques",
                                                          "Debug Transparents",
                                                          "Prepass Dynamic Opaques",
                                                          "Dynamic Forward Opaques",
                                                          "Dynamic Transparents",
                                                          "Cascaded Shadow Map Geometry",
                                                          "Cascaded Shadow Map Instanced",
                                                          "Cascaded Shadow Map Dynamics",
                                                          "Cascaded Shadow Map Geo 2",
                                                          "Cascaded Shadow Map Instanced Geo 2",
                                                          "Outlines",
                                                          "Outlines Depth-Fail",
                                                          "Shadow Map Geometry",
                                                          "Shadow Map Instanced",
                                                          "Shadow Map Dynamics",
                                                          "Debug 2D",
                                                          "Opaques 2D",
                                                          "Transparents 2D",
                                                          "Text",
                                                          "UI2"};

// Bit per id of the back-to-front lists.
constexpr u64 kSortedMask = 0x200C1110u;

// Both tables are indexed by material type, and 45 means the type has no such list. Type 4 draws
// into list 8 with prepass list 3, while type 2 draws into list 8 without a prepass.
constexpr u8 kMainListOfType[] = {6, 6, 8, 12, 8, 45, 18, 45, 45, 7, 4, 14, 7, 15, 35, 36, 17};
constexpr u8 kPrepassListOfType[] = {0, 0, 45, 45, 3, 45, 45, 45, 45, 1, 45, 45, 1, 2, 45, 45, 45};

// The extra record at index 45 is the scratch one handed out for ids out of range, so a lookup
// never yields null.
SGPipelineState g_presets[kDrawListIdCount + 1];

// The sort task: one list.
void SortTaskEntry(CTaskKernel*, STaskDesc* task)
{
    // The task carries the bare list pointer that Sort submitted, so the list must stay alive
    // until the wait in Sort has finished.
    SortDrawList(static_cast<CGDrawList*>(task->data));
}

// Sort tasks carry this tag colour.
constexpr u32 kSortTaskColour = 0x800000FFu;
constexpr const char* kSyncLabel = "<sync>";
} // namespace

const char* GetDrawListName(u32 id)
{
    return id < kDrawListIdCount ? kDrawListNames[id] : "";
}

bool IsSortedDrawList(u32 id)
{
    // The range test comes first because shifting a 64-bit mask by 64 or more is undefined.
    return id < kDrawListIdCount && ((kSortedMask >> id) & 1) != 0;
}

u32 GetDrawListForMaterialType(u32 type)
{
    // The table elements are single bytes, so sizeof is also the number of types; changing the
    // element type would break this bound.
    return type < sizeof(kMainListOfType) ? kMainListOfType[type] : kDrawListNone;
}

u32 GetPrepassListForMaterialType(u32 type)
{
    return type < sizeof(kPrepassListOfType) ? kPrepassListOfType[type] : kDrawListNone;
}

u32 GetCascadeShadowList(bool dynamic, bool instanced)
{
    // Dynamic wins over instanced: with both set the answer is 32, not 31.
    return dynamic ? 32 : instanced ? 31 : 30;
}

u32 GetShadowMapList(bool dynamic, bool instanced)
{
    return dynamic ? 39 : instanced ? 38 : 37;
}

SGPipelineState* GetPipelineStatePreset(u32 id)
{
    return &g_presets[id < kDrawListIdCount ? id : kDrawListIdCount];
}

void SetPipelineStatePreset(u32 id, const SGPipelineState& state)
{
    // Writes to an id out of range are dropped, so they do not reach the scratch record.
    if (id < kDrawListIdCount)
        g_presets[id] = state;
}

void ResetPipelineStatePresets()
{
    for (SGPipelineState& preset : g_presets)
        preset = SGPipelineState{};
}

// The priority level fills the top 8 bits and the depth the low 24, so a higher priority outranks
// any depth. With priority 0, radius 0, a far plane of 1000 and a centre 500 ahead of the camera,
// the level is 128, the depth 500 / 2000 + 0.5 = 0.75 and the key 0x80BFFFFF.
u32 ComputeDrawDepthKey(i32 priority, const CSphere& bounds, const CVector3& p, const CVector3& f, f32 farPlane)
{
    // Widening to 64 bits first keeps a priority near the i32 maximum from overflowing before the
    // clamp.
    const i64 raised = static_cast<i64>(priority) + 128;
    const u32 level = static_cast<u32>(std::clamp<i64>(raised, 0, 255));
    const CVector3 d = bounds.centre - p;
    const f32 along = d.x * f.x + d.y * f.y + d.z * f.z;
    // Adding the radius measures to the far side of the sphere. The offset of 0.5 puts the camera
    // plane in the middle of the range, so items behind the camera still get distinct keys, down
    // to one far-plane distance behind it.
    const f32 depth = (along + bounds.radius) / (2.0f * farPlane) + 0.5f;
    // NaN fails both comparisons and takes the depth bits 0.
    u32 bits = 0;
    // Handled apart so that a huge or infinite depth is never converted to an integer, which would
    // be undefined.
    if (depth >= 1.0f)
        bits = 0xFFFFFFu;
    else if (depth > 0.0f)
        bits = static_cast<u32>(depth * 16777215.0f);
    return level << 24 | bits;
}

bool AppendToDrawList(CGDrawList* list, void* item, const u32* key)
{
    // Room is secured in all four arrays before any is written; otherwise a failure halfway would
    // leave them with different lengths.
    if (!list->keys.Reserve(1) || !list->items.Reserve(1) || !list->orderA.Reserve(1) || !list->orderB.Reserve(1))
        return false;
    const u32 index = static_cast<u32>(list->items.Count());
    // The slot is appended even for a null key, so that keys and items keep matching indices; its
    // value is then left unwritten.
    u32* slot = list->keys.AppendUnwritten(1);
    if (key != nullptr)
        *slot = *key;
    list->items.Add(item);
    // Either array can be the current order, so the new index goes into both.
    list->orderA.Add(index);
    list->orderB.Add(index);
    return true;
}

void ClearDrawList(CGDrawList* list)
{
    list->orderA.Clear();
    list->orderB.Clear();
    list->keys.Clear();
    list->items.Clear();
}

void SortDrawList(CGDrawList* list)
{
    list->SortByKey();
}

bool AddDrawItem(CGDrawJob* job, const SGDrawItem& item)
{
    return job->entries.Add(item) != nullptr;
}

bool AddDrawItemLocked(CGDrawJob* job, const SGDrawItem& item)
{
    // Plain AddDrawItem does not take this lock, so producers that share a record must all use the
    // locked form.
    CCriticalSectionScope lock(job->lock);
    return AddDrawItem(job, item);
}

u32 AddDrawBounds(CGDrawJob* job, const CSphere& bounds)
{
    // The index is only meaningful within this job: Distribute looks it up in the spheres of the
    // job that holds the item, so item and bounds must go into the same record.
    return static_cast<u32>(job->AddSphere(bounds.centre, bounds.radius));
}

bool CGDrawListSet::Create(u32 maxViewports)
{
    Release();
    const u32 m = std::clamp(maxViewports, 1u, 4u);
    // Four viewports give 4 × 35 + 10 = 150 lists and one gives 45. The fixed arrays in Distribute
    // are sized for 150, so raising the clamp means enlarging them too.
    const u32 count = m * kDrawListsPerViewport + (kDrawListIdCount - kDrawListsPerViewport);
    if (!m_lists.Reserve(count))
        return false;
    for (u32 i = 0; i < count; ++i)
    {
        CGDrawList* list = NewWith<CGDrawList>(GetStandardAllocator(0));
        if (list == nullptr)
        {
            Release();
            return false;
        }
        m_lists.Add(list);
    }
    // Set only once every list exists; until then Get answers null for every id.
    m_maxViewports = m;
    return true;
}

void CGDrawListSet::Release()
{
    for (CGDrawList* list : m_lists)
        DeleteWith(GetStandardAllocator(0), list);
    m_lists.Free();
    m_maxViewports = 0;
}

CGDrawList* CGDrawListSet::Get(u32 id, u32 viewport)
{
    if (id >= kDrawListIdCount || m_maxViewports == 0)
        return nullptr;
    // Shared lists follow the blocks of all viewports. With two viewports, id 37 is entry 70 + 2 =
    // 72, and id 8 of viewport 1 is entry 35 + 8 = 43. ListIndex repeats this layout, so the two
    // must change together.
    if (id >= kDrawListsPerViewport)
        return m_lists[m_maxViewports * kDrawListsPerViewport + (id - kDrawListsPerViewport)];
    return viewport < m_maxViewports ? m_lists[viewport * kDrawListsPerViewport + id] : nullptr;
}

u64 CGDrawListSet::GetCount(u32 id, u32 viewport)
{
    CGDrawList* list = Get(id, viewport);
    return list != nullptr ? GetDrawListCount(*list) : 0;
}

void CGDrawListSet::Clear()
{
    for (CGDrawList* list : m_lists)
        if (!list->items.IsEmpty())
            ClearDrawList(list);
}

namespace
{
// Where an item goes: the table entry of its list for viewport v, or none.
inline u32 ListIndex(u32 id, u32 viewport, u32 maxViewports)
{
    return id >= kDrawListsPerViewport ? maxViewports * kDrawListsPerViewport + (id - kDrawListsPerViewport)
                                       : viewport * kDrawListsPerViewport + id;
}

// The lists an item lands in, one call per list: shared lists once, per-viewport lists once per viewport of its
// mask below n.
template <class TVisit> inline void ForEachTarget(const SGDrawItem& item, u32 n, u32 maxViewports, TVisit&& visit)
{
    const u32 id = item.bucket;
    if (id >= kDrawListIdCount)
        return;
    // The view mask is not looked at for shared lists: an item with mask 0 still lands there once.
    // For the other lists, mask 5 with two viewports reaches viewport 0 only, as bit 2 lies past
    // n.
    if (id >= kDrawListsPerViewport)
    {
        visit(ListIndex(id, 0, maxViewports), 0u);
        return;
    }
    for (u32 v = 0; v < n; ++v)
        if (((item.viewMask >> v) & 1) != 0)
            visit(ListIndex(id, v, maxViewports), v);
}
} // namespace

bool CGDrawListSet::Distribute(CGDrawJob* const* jobs, u32 jobCount, u32 viewportCount, const SGDrawCamera* cameras)
{
    // Two passes: the first counts what each list receives so that every list grows once; the second writes
    // through plain pointers.
    const u32 n = std::min(viewportCount, m_maxViewports);
    const u32 listCount = static_cast<u32>(m_lists.Count());
    u32 counts[4 * kDrawListsPerViewport + (kDrawListIdCount - kDrawListsPerViewport)] = {};
    u64 total = 0;
    for (u32 j = 0; j < jobCount; ++j)
        for (const SGDrawItem& item : jobs[j]->entries)
            ForEachTarget(item, n, m_maxViewports,
                          [&counts, &total](u32 index, u32)
                          {
                              ++counts[index];
                              ++total;
                          });
    // Nothing to place counts as success and leaves the lists as they were.
    if (total == 0)
        return true;

    struct SCursor
    {
        u32* keys;
        void** items;
        u32* orderA;
        u32* orderB;
        u32 next;
    };
    SCursor cursors[4 * kDrawListsPerViewport + (kDrawListIdCount - kDrawListsPerViewport)];
    bool whole = true;
    for (u32 i = 0; i < listCount; ++i)
    {
        // A cursor with null keys marks a list that receives nothing, either because no item
        // targets it or because it could not grow; the second pass skips it.
        cursors[i] = SCursor{};
        if (counts[i] == 0)
            continue;
        CGDrawList* list = m_lists[i];
        if (!list->keys.Reserve(counts[i]) || !list->items.Reserve(counts[i]) || !list->orderA.Reserve(counts[i]) ||
            !list->orderB.Reserve(counts[i]))
        {
            // This list keeps what it had; its items of this frame are dropped.
            whole = false;
            continue;
        }
        // New entries are numbered after those already held: with three in the list, the next two
        // get indices 3 and 4.
        const u32 base = static_cast<u32>(list->items.Count());
        cursors[i] = {list->keys.AppendUnwritten(counts[i]), list->items.AppendUnwritten(counts[i]),
                      list->orderA.AppendUnwritten(counts[i]), list->orderB.AppendUnwritten(counts[i]), base};
    }

    // This pass must meet exactly the items the first one counted, since the cursors have no end
    // check. The jobs must therefore not change while Distribute runs.
    for (u32 j = 0; j < jobCount; ++j)
    {
        const CGDrawJob& job = *jobs[j];
        const u64 boundsCount = job.spheres.Count();
        const CSphere* bounds = job.spheres.Data();
        for (const SGDrawItem& item : job.entries)
        {
            const bool sorted = IsSortedDrawList(item.bucket);
            ForEachTarget(item, n, m_maxViewports,
                          [&](u32 index, u32 v)
                          {
                              SCursor& cursor = cursors[index];
                              if (cursor.keys == nullptr)
                                  return;
                              // Items of unsorted lists keep their sort value as the key. For
                              // sorted lists it is a bounds index instead, and the key is computed
                              // for each viewport, so one item can rank differently in two views.
                              // All sorted ids are below 35, so v is a real viewport and cameras
                              // needs an entry for each of the n viewports.
                              u32 key = static_cast<u32>(item.sortValue);
                              // A bounds index past the record's bounds counts as none.
                              if (sorted)
                                  key = item.sortValue < boundsCount
                                            ? ComputeDrawDepthKey(item.priority, bounds[item.sortValue],
                                                                  cameras[v].position, cameras[v].forward,
                                                                  cameras[v].farPlane)
                                            : kDrawKeyNoBounds;
                              *cursor.keys++ = key;
                              *cursor.items++ = item.item;
                              *cursor.orderA++ = cursor.next;
                              *cursor.orderB++ = cursor.next;
                              ++cursor.next;
                          });
        }
    }
    // False means some list lost its new items; the other lists are still filled and usable.
    return whole;
}

void CGDrawListSet::Sort(u32 viewportCount, CTaskScheduler* scheduler, std::atomic<u64>* counter)
{
    const u32 n = std::min(viewportCount, m_maxViewports);
    const bool parallel = scheduler != nullptr && counter != nullptr && scheduler->IsInitialised();
    for (u32 v = 0; v < n; ++v)
    {
        bool submitted = false;
        for (u32 id : kSortedDrawLists)
        {
            // Get cannot answer null here, because v is below the maximum and all six ids are
            // per-viewport ones.
            CGDrawList* list = Get(id, v);
            // A list of fewer than two entries is in order already: no task for it.
            if (GetDrawListCount(*list) < 2)
                continue;
            // A submit that returns 0 falls through to sorting on this thread, so no list is left
            // unsorted.
            if (parallel && scheduler->Submit(&SortTaskEntry, list, 0, counter, nullptr, kTaskNoWorker, kTaskAnyWorker,
                                              1, GetDrawListName(id), kSortTaskColour) != 0)
                submitted = true;
            else
                SortDrawList(list);
        }
        // With every list short or sorted inline there is no task to wait for.
        if (!submitted)
            continue;
        // A thread whose kernel belongs to this scheduler waits through that kernel; any other
        // thread polls and yields. The acquire load keeps later reads of the lists from moving
        // ahead of the moment the counter is seen at 0. Other work counted on the same counter
        // would prolong the wait.
        CTaskKernel* kernel = GetThreadTaskKernel();
        if (kernel != nullptr && kernel->GetScheduler() == scheduler)
            kernel->WaitForCounter(counter, kSyncLabel);
        else
            while (counter->load(std::memory_order_acquire) != 0)
                CSysThread::YieldSlice();
    }
}

bool CGDrawJobPool::Create(u32 count)
{
    Release();
    for (u32 i = 0; i < count; ++i)
    {
        CGDrawJob* job = NewWith<CGDrawJob>(GetStandardAllocator(0));
        if (job == nullptr || m_records.Add(job) == nullptr)
        {
            // A job that could not be added is not in the table, so Release would miss it and it
            // is deleted here.
            if (job != nullptr)
                DeleteWith(GetStandardAllocator(0), job);
            Release();
            return false;
        }
    }
    return true;
}

void CGDrawJobPool::Release()
{
    // Every pointer handed out by Acquire dies here, so no producer may still hold one.
    for (CGDrawJob* job : m_records)
        DeleteWith(GetStandardAllocator(0), job);
    m_records.Free();
    m_used = 0;
}

CGDrawJob* CGDrawJobPool::Acquire()
{
    // With 24 records all in use, the next call makes a 25th, which later frames reuse after
    // ResetAll. The used count is a plain integer without a lock, so calls must not overlap.
    if (m_used == m_records.Count())
    {
        // The records live on their own, so growing the table moves no record a producer holds.
        CGDrawJob* job = NewWith<CGDrawJob>(GetStandardAllocator(0));
        if (job == nullptr)
            return nullptr;
        if (m_records.Add(job) == nullptr)
        {
            DeleteWith(GetStandardAllocator(0), job);
            return nullptr;
        }
    }
    return m_records[m_used++];
}

void CGDrawJobPool::ResetAll()
{
    // Records past the count in use were reset when their frame ended.
    for (u32 i = 0; i < m_used; ++i)
        m_records[i]->Clear();
    // Records stay allocated and are handed out again from the first, so pointers from the
    // finished frame must not be written through any more.
    m_used = 0;
}
} // namespace NZyrEngine
