#pragma once

#include "base/types.h"
#include "gs/gpu_buffer.h"
#include "gs/static_mesh_entry.h"
#include "gs/visibility_data.h"

#include <atomic>
#include <cstring>
#include <memory>

namespace NZyrEngine
{
class CGStaticInstanceResource;
class CTaskScheduler;

class CAllocator;

// Element index of an instance array as stored (unaligned).
template <class T> inline T LoadInstanceField(const u8* base, u64 index)
{
    T value;
    std::memcpy(&value, base + index * sizeof(T), sizeof(T));
    return value;
}
// Temporary memory of the instance passes: the thread's stack allocator, else the standard one.
CAllocator* GetInstanceScratchAllocator();

// One view's LOD fade amounts: four per fade group, each group 16-byte aligned.
struct SGLodFadeOutput
{
    f32* values = nullptr;
    u64 count = 0;
};

// The instance arrays of a static instance resource, checked once when a set starts its set-up: every index they
// hold is used unchecked afterwards. Rows are the resource's meshes; row r holds instances [first[r], first[r + 1])
// (the last up to the instance count).
struct SGStaticInstanceArrays
{
    const u8* positions = nullptr; // 16 bytes an instance: x, y, z, w
    const u8* ramps = nullptr;     // 64 bytes a group: slope A, offset A, slope B, offset B rows of four lanes
    const u8* parents = nullptr;   // 12 bytes each: parent entry, first entry, entry count
    const u8* groups = nullptr;    // four u16 instance indices a group
    const u8* rowFirst = nullptr;  // u32 a row
    const u8* cascadeBytes = nullptr;
    const u8* visBits = nullptr;     // u16 an instance
    const u8* fadeIndices = nullptr; // u32 an instance
    u64 instanceCount = 0;
    u64 rowCount = 0;
    u64 groupCount = 0;
    u64 parentCount = 0;
    // The largest visibility bit of any instance (0 without instances) and the fade values a view's output holds.
    u32 maxVisBit = 0;
    u64 fadeValueCount = 0;

    // Takes the arrays of a resource and checks them; a data error (naming the fault) leaves out empty.
    static ErrCode FromResource(const CGStaticInstanceResource& resource, SGStaticInstanceArrays* out);
    u32 RowFirst(u64 row) const;
    u32 RowCount(u64 row) const;
};

// Job split of the fade passes: one job per 1,024 elements, and none (run inline) when only one results.
constexpr u32 kLodFadeJobSize = 1024;
struct SGLodFadeJobRange
{
    u32 first;
    u32 end;
};
// The jobs for n elements (0 or 1: run inline) and the range of job i.
u32 GetLodFadeJobCount(u64 n);
SGLodFadeJobRange GetLodFadeJobRange(u64 n, u32 i);
// The two passes over ranges, as the jobs and the inline path run them: distances of instances [first, end) from
// the camera (the stored w enters as its square) and fades of groups [first, end) (min of the two ramps clamped to
// [0, 1], four lanes at a time).
void ComputeCamDistances(f32* distances, u32 first, u32 end, const f32 camera[3], const SGStaticInstanceArrays& data);
void ComputeCamFades(f32* out, u32 first, u32 end, const f32* distances, const SGStaticInstanceArrays& data);
// out[first, first + count) *= x, with x read before the range is touched.
void ApplyFadeParents(f32* out, const SGStaticInstanceArrays& data);

// The static instances of a level drawn with instancing from per-view lists of visible instance numbers. Set-up
// runs over several frames (32 meshes a call); each frame the scene maps the three GPU buffers, computes LOD fades
// per view and builds the lists in its culling jobs, which write disjoint ranges and share only the row bits
// (atomic OR), then unmaps them.
//
// Per-view lists: the list of row r for view v starts at element v × N + first[r] of the visible-instance buffer
// (u16 instance numbers within the row); visibleCount holds (row, view) counts row-major, fadingCount (row,
// viewport) counts, and the opaque-count buffer (row, viewport) u16 counts. A list builder given a row or viewport
// past the set, or bit sets or fades too small for the rows' largest visibility bit or fade index, writes a count of
// 0 and nothing else.
class CGStaticInstanceSet
{
public:
    static constexpr u32 kStateNew = 0;
    static constexpr u32 kStateMeshes = 2;
    static constexpr u32 kStateFinishing = 3;
    static constexpr u32 kStateReady = 4;
    static constexpr u32 kMeshesPerCall = 32;

    // Sets up meshes [first, first + count) of the resource; 0 or an error (retried on the next call).
    using MeshSetupFn = ErrCode (*)(void* context, u64 first, u64 count);
    // Hands row r its slices of the count arrays (per-view counts, views of them).
    using RowListsFn = void (*)(void* context, u64 row, const u32* visibleCounts, u64 views);

    CGStaticInstanceSet() = default;
    ~CGStaticInstanceSet() { (void)Release(); }
    CGStaticInstanceSet(const CGStaticInstanceSet&) = delete;
    CGStaticInstanceSet& operator=(const CGStaticInstanceSet&) = delete;

    // The scheduler whose workers run the fade jobs and lend the sync counter (null: everything inline).
    void SetScheduler(CTaskScheduler* scheduler) { m_scheduler = scheduler; }
    // Replaces the mesh entries' set-up (tests count it): hooks that set meshes up and take the rows' count slices.
    void SetMeshHooks(MeshSetupFn setup, RowListsFn lists, void* context);
    // What every mesh entry is set up from (the per-row fields are filled by the set); without hooks, set-up makes
    // one entry per row from it.
    void SetEntryTemplate(const SGStaticMeshEntryDesc& desc) { m_template = desc; }

    // One step of set-up; 0 while in progress or when ready (state 4), else the error: a resource whose arrays fail
    // their check is refused with a data error and the set stays empty.
    ErrCode Setup(const CGStaticInstanceResource& resource);
    u32 GetState() const { return m_state; }
    u64 GetProgress() const { return m_progress; }

    // Clears the row bits and maps the three buffers for writing; UnmapBuffers unmaps what is mapped.
    void MapBuffers();
    void UnmapBuffers();

    // Distances and LOD fades of every instance for a camera (scene space) into out (at least the fade values the
    // data holds; a smaller output is left alone). Runs as jobs on the scheduler when more than 1,024 instances or
    // groups make more than one job, and waits for them.
    void ComputeLodFades(SGLodFadeOutput& out, const f32 camera[3]);

    // The main view list of a viewport's row: instances whose bit is set in visible and whose bit bitOffset + bit
    // is set in offsetBits with |fade| > 2^-21; the fully faded-in (|fade - 1| <= 2^-21) first, in order, then the
    // fading ones, in order; counts, fading and opaque counts written.
    void BuildMainViewList(u32 viewport, u64 row, const SGVisibilityWords& offsetBits, const SGVisibilityWords& visible,
                           const SGLodFadeOutput& fades, u32 bitOffset);
    // A cascade split's list: fully faded-in instances (fade + 2^-21 >= 1) whose cascade byte (0 when bit 7 is set)
    // has bit shift and whose bit is set in visible; the masked form also needs bit extraOffset + bit of extraBits.
    void BuildCascadeList(u32 viewport, u64 row, const SGVisibilityWords& visible, const SGLodFadeOutput& fades,
                          u32 shift, u32 split);
    void BuildCascadeListMasked(u32 viewport, u64 row, const SGVisibilityWords& extraBits,
                                const SGVisibilityWords& visible, const SGLodFadeOutput& fades, u32 extraOffset,
                                u32 shift, u32 split);
    // A view's list of instances fully faded in in at least one viewport of the layout (fades per viewport) whose
    // bit extraOffset + bit of extraBits is set; the unmasked form tests their bit of visible instead.
    void BuildViewListAnyViewport(u64 row, const SGVisibilityWords& extraBits, const SGLodFadeOutput* perViewportFades,
                                  u32 extraOffset, u32 view);
    void BuildViewListAnyViewportUnmasked(u64 row, const SGVisibilityWords& visible,
                                          const SGLodFadeOutput* perViewportFades, u32 view);

    // Rows whose bit is set: main-view counts per viewport of the layout, a view's count, a cascade's four splits.
    u32 GetMainViewportMask(u64 row) const;
    bool HasViewInstances(u64 row, u32 view) const;
    u32 GetCascadeViewportMask(u64 row, u32 cascade) const;

    // Queues the entries whose lists are not empty: main draws for the viewports of the layout with instances in
    // their main view, pass draws for the context's view (its value), shadow casters for the viewports of the
    // context's cascade within mask. Whether any entry was queued.
    bool QueueMainEntries(const SGMeshQueueContext& context);
    bool QueueViewEntries(const SGMeshQueueContext& context, u32 view);
    bool QueueCascadeEntries(const SGMeshQueueContext& context, u32 viewportMask);

    // Releases the entries (the first error is returned), the buffers, the arrays and the sync counter; state 0.
    ErrCode Release();
    SGStaticMeshEntry* GetEntry(u64 row) const { return row < m_entryCount ? &m_entries[row] : nullptr; }

    const SGStaticInstanceArrays& GetArrays() const { return m_data; }
    u64 GetRowCount() const { return m_data.rowCount; }
    u64 GetInstanceCount() const { return m_data.instanceCount; }
    u32 GetViewCount() const { return m_views; }
    u32 GetVisibleCount(u64 row, u32 view) const { return m_visibleCount[row * m_views + view]; }
    u32 GetFadingCount(u64 row, u32 viewport) const { return m_fadingCount[row * m_viewports + viewport]; }
    bool IsRowVisible(u64 row) const;
    const CGBuffer& GetVisibleBuffer() const { return m_visibleBuffer; }
    const CGBuffer& GetSecondBuffer() const { return m_secondBuffer; }
    const CGBuffer& GetOpaqueCountBuffer() const { return m_opaqueBuffer; }
    // The mapped lists (null while unmapped).
    const u16* GetMappedVisible() const { return m_visibleMapped; }
    const u16* GetMappedOpaqueCounts() const { return m_opaqueMapped; }

private:
    ErrCode CreateBuffers(const CGStaticInstanceResource& resource);
    void FinishSetup();
    // Runs a pass of n elements inline or as jobs.
    void RunFadePass(u64 n, bool distances, f32* out, f32* distanceArray, const f32 camera[3]);
    // Whether a bit set holds bit offset + the rows' largest visibility bit.
    bool Covers(const SGVisibilityWords& bits, u64 offset) const;
    bool FadesCover(const SGLodFadeOutput& fades) const;
    // Writes a finished list of count instances for a view and sets the row bit when it is not empty.
    void FinishList(u64 row, u32 view, u32 count);
    u16* ListAt(u64 row, u32 view) const;
    // The shared loop of the cascade and any-viewport lists: instances for which keep(j) holds, in order.
    template <class Keep> void BuildFilteredList(u64 row, u32 view, Keep keep);

    SGStaticInstanceArrays m_data;
    u32 m_state = kStateNew;
    u64 m_progress = 0;
    u32 m_views = 0;
    u32 m_viewports = 0;
    u64 m_secondCount = 0;
    u64 m_storedCount = 0;
    std::unique_ptr<u32[]> m_visibleCount;
    std::unique_ptr<u32[]> m_fadingCount;
    std::unique_ptr<std::atomic<u32>[]> m_rowVisible;
    u64 m_rowWords = 0;
    CGBuffer m_visibleBuffer;
    CGBuffer m_secondBuffer;
    CGBuffer m_opaqueBuffer;
    u16* m_visibleMapped = nullptr;
    void* m_secondMapped = nullptr;
    u16* m_opaqueMapped = nullptr;
    CTaskScheduler* m_scheduler = nullptr;
    std::atomic<u64>* m_sync = nullptr;
    static ErrCode SetupEntries(void* context, u64 first, u64 count);
    static void GiveEntryLists(void* context, u64 row, const u32* visibleCounts, u64 views);

    std::unique_ptr<SGStaticMeshEntry[]> m_entries;
    u64 m_entryCount = 0;
    SGStaticMeshEntryDesc m_template;
    const CGStaticInstanceResource* m_resource = nullptr;
    MeshSetupFn m_meshSetup = nullptr;
    RowListsFn m_rowLists = nullptr;
    void* m_hookContext = nullptr;
};
} // namespace NZyrEngine
