// The static instance set: the check of the resource's instance arrays, set-up over frames, the mapped GPU
// buffers and the per-row masks the render passes queue from.
#include "gs/static_instance_set.h"

#include "containers/error.h"
#include "gs/engine_formats.h"
#include "gs/instance_resources.h"
#include "gs/render_settings.h"
#include "gs/render_views.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "os/task_kernel.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
// Element format of the visible lists and the opaque counts, both written through u16 pointers
// once mapped.
constexpr u32 kFormatU16 = 20;
constexpr u32 kFormatUnorm16 = 18;
// Instance numbers within a row are stored as u16.
constexpr u64 kMaxRowInstances = 65536;

// Matches arguments to %llu on platforms where u64 is a different 64-bit type.
unsigned long long Ull(u64 v)
{
    return static_cast<unsigned long long>(v);
}
} // namespace

// Threads without a stack allocator fall back to the standard one, so list and fade jobs can call
// this anywhere. Memory must go back to the allocator that was returned, so callers keep the
// pointer.
CAllocator* GetInstanceScratchAllocator()
{
    CStackAllocator* stack = GetThreadStackAllocator();
    return stack != nullptr ? static_cast<CAllocator*>(stack) : GetStandardAllocator(0);
}

u32 SGStaticInstanceArrays::RowFirst(u64 row) const
{
    return LoadInstanceField<u32>(rowFirst, row);
}

// A row ends where the next one starts, and the last ends at instanceCount: starts 0, 10 and 25
// with 40 instances give 10, 15 and 15. The subtraction relies on the ascending starts that
// FromResource checks.
u32 SGStaticInstanceArrays::RowCount(u64 row) const
{
    const u64 end = row + 1 < rowCount ? RowFirst(row + 1) : instanceCount;
    return static_cast<u32>(end - RowFirst(row));
}

// Checks everything that the fade and list loops later index without checking. Work happens in a
// local copy that reaches out only at the end, so a failure leaves out empty. The pointers refer
// to the resource's own memory, which must outlive the arrays.
ErrCode SGStaticInstanceArrays::FromResource(const CGStaticInstanceResource& resource, SGStaticInstanceArrays* out)
{
    *out = {};
    SGStaticInstanceArrays d;
    const u64 asset = resource.GetAssetSymbol().Value();
    d.instanceCount = resource.GetPositions().Count();
    d.rowCount = resource.GetMeshData().meshes.Count();
    const u64 entries = resource.GetFadeEntryCount();
    // Bounds the count before the arithmetic below, so rounding up and multiplying by four cannot
    // overflow.
    if (entries > (1ull << 40))
        return ZYR_RAISE(kDataError, "Static instances %016llx: %llu fade entries", Ull(asset), Ull(entries));
    // A partly filled last group counts as whole: five entries make two groups and eight fade
    // values.
    d.groupCount = (entries + 3) / 4;
    d.fadeValueCount = d.groupCount * 4;
    d.parentCount = resource.GetFadeParents().Count();
    const u64 n = d.instanceCount;
    if (n > 0xFFFFFFFFull || resource.GetCascadeBytes().Count() < n || resource.GetVisibilityBits().Count() < n ||
        resource.GetFadeIndices().Count() < n)
        return ZYR_RAISE(kDataError,
                         "Static instances %016llx: %llu instances but %llu cascade bytes, %llu visibility bits and "
                         "%llu fade indices",
                         Ull(asset), Ull(n), Ull(resource.GetCascadeBytes().Count()),
                         Ull(resource.GetVisibilityBits().Count()), Ull(resource.GetFadeIndices().Count()));
    // Each group takes four records from either array: four u16 instance numbers and four rows of
    // ramp coefficients.
    if (resource.GetFadeGroups().Count() / 4 < d.groupCount || resource.GetFadeRamps().Count() / 4 < d.groupCount)
        return ZYR_RAISE(kDataError, "Static instances %016llx: %llu fade groups need more group and ramp records",
                         Ull(asset), Ull(d.groupCount));
    if (resource.GetRowFirsts().Count() < d.rowCount)
        return ZYR_RAISE(kDataError, "Static instances %016llx: %llu rows but %llu row starts", Ull(asset),
                         Ull(d.rowCount), Ull(resource.GetRowFirsts().Count()));
    // The LOD fade buffer holds one value per fade entry (or instance) and viewport, rounded up to whole groups.
    const u64 fadeSlots = (std::max(d.fadeValueCount, n) + 3) / 4 * 4;
    if (resource.GetClosingValue(1) > fadeSlots)
        return ZYR_RAISE(kDataError, "Static instances %016llx: %u LOD fade values for %llu fade slots", Ull(asset),
                         resource.GetClosingValue(1), Ull(fadeSlots));
    // Empty arrays have no element 0 to take the address of, so their pointers stay null; the
    // loops over them then run zero times.
    d.positions = n != 0 ? resource.GetPositions()[0].bytes : nullptr;
    d.ramps = d.groupCount != 0 ? resource.GetFadeRamps()[0].bytes : nullptr;
    d.parents = d.parentCount != 0 ? resource.GetFadeParents()[0].bytes : nullptr;
    d.groups = d.groupCount != 0 ? resource.GetFadeGroups()[0].bytes : nullptr;
    d.rowFirst = d.rowCount != 0 ? resource.GetRowFirsts()[0].bytes : nullptr;
    d.cascadeBytes = n != 0 ? resource.GetCascadeBytes()[0].bytes : nullptr;
    d.visBits = n != 0 ? resource.GetVisibilityBits()[0].bytes : nullptr;
    d.fadeIndices = n != 0 ? resource.GetFadeIndices()[0].bytes : nullptr;

    u64 previous = 0;
    for (u64 r = 0; r < d.rowCount; ++r)
    {
        const u64 first = d.RowFirst(r);
        const u64 end = r + 1 < d.rowCount ? d.RowFirst(r + 1) : n;
        // Starts must never decrease, so the rows' list ranges cannot overlap and jobs can write
        // them at the same time. Empty rows are allowed, and the size limit keeps row-relative
        // numbers within u16.
        if (first < previous || end < first || end > n || end - first > kMaxRowInstances)
            return ZYR_RAISE(kDataError, "Static instances %016llx: row %llu spans [%llu, %llu) of %llu instances",
                             Ull(asset), Ull(r), Ull(first), Ull(end), Ull(n));
        previous = first;
    }
    // The padding entries of the last group are checked too, because ComputeCamFades reads the
    // distances of all four.
    for (u64 g = 0; g < d.groupCount * 4; ++g)
        if (LoadInstanceField<u16>(d.groups, g) >= n)
            return ZYR_RAISE(kDataError, "Static instances %016llx: fade group %llu names instance %u of %llu",
                             Ull(asset), Ull(g / 4), LoadInstanceField<u16>(d.groups, g), Ull(n));
    for (u64 p = 0; p < d.parentCount; ++p)
    {
        const u8* record = d.parents + 12 * p;
        // Widened to 64 bits so that first + count cannot wrap around and slip past the range
        // check. ApplyFadeParents reads and multiplies these values with no check of its own.
        const u64 parent = LoadInstanceField<u32>(record, 0), first = LoadInstanceField<u32>(record, 1),
                  count = LoadInstanceField<u32>(record, 2);
        if (parent >= d.fadeValueCount || first + count > d.fadeValueCount)
            return ZYR_RAISE(kDataError,
                             "Static instances %016llx: fade parent %llu (%llu over [%llu, +%llu)) lies past %llu "
                             "fade values",
                             Ull(asset), Ull(p), Ull(parent), Ull(first), Ull(count), Ull(d.fadeValueCount));
    }
    for (u64 j = 0; j < n; ++j)
    {
        if (LoadInstanceField<u32>(d.fadeIndices, j) >= d.fadeValueCount)
            return ZYR_RAISE(kDataError, "Static instances %016llx: instance %llu has fade index %u of %llu",
                             Ull(asset), Ull(j), LoadInstanceField<u32>(d.fadeIndices, j), Ull(d.fadeValueCount));
        // The largest bit is remembered so that Covers can validate a whole visibility set with
        // one comparison.
        const u32 bit = LoadInstanceField<u16>(d.visBits, j);
        d.maxVisBit = bit > d.maxVisBit ? bit : d.maxVisBit;
    }
    *out = d;
    return kOk;
}

// Both hooks receive the same context. Hooks must be installed before Setup reaches the mesh
// stage, since Setup puts in the set's own entries when it finds no set-up hook.
void CGStaticInstanceSet::SetMeshHooks(MeshSetupFn setup, RowListsFn lists, void* context)
{
    m_meshSetup = setup;
    m_rowLists = lists;
    m_hookContext = context;
}

ErrCode CGStaticInstanceSet::CreateBuffers(const CGStaticInstanceResource& resource)
{
    // These two counts are kept as the strides of every per-row array and mapped buffer, so later
    // indexing uses them and not the current settings.
    m_views = GetRenderViewCount();
    m_viewports = GetMaxViewportCount();
    m_secondCount = resource.GetClosingValue(1);
    m_storedCount = resource.GetClosingValue(5);
    const u64 n = m_data.instanceCount, e = m_data.rowCount;
    // One full-length list per view, which gives each (row, view) pair a fixed place whatever the
    // other lists contain.
    if (n != 0)
        m_visibleBuffer.CreateTypedBuffer(static_cast<u32>(m_views * n), kFormatU16, 1, 0, 0, nullptr,
                                          "Static Instance Visible Lists");
    if (m_secondCount != 0)
        m_secondBuffer.CreateTypedBuffer(static_cast<u32>(m_viewports * m_secondCount), kFormatUnorm16, 1, 0, 0,
                                         nullptr, "Static Instance LOD Fades");
    if (e != 0)
        m_opaqueBuffer.CreateTypedBuffer(static_cast<u32>(m_viewports * e), kFormatU16, 1, 0, 0, nullptr,
                                         "Static Instance Opaque Counts");
    // Empty sets skip creation, so a null buffer is an error only where there were elements to
    // hold.
    if ((n != 0 && m_visibleBuffer.buffer == nullptr) || (e != 0 && m_opaqueBuffer.buffer == nullptr))
        return ZYR_RAISE(kDataError, "The device refused the static instance buffers (%llu instances, %llu rows)",
                         Ull(n), Ull(e));
    return kOk;
}

// Runs once all meshes are set up. The arrays are zeroed, so every row reads as empty until a list
// is built.
void CGStaticInstanceSet::FinishSetup()
{
    const u64 e = m_data.rowCount;
    m_visibleCount.reset(new u32[e * m_views]());
    m_fadingCount.reset(new u32[e * m_viewports]());
    // One bit per row in 32-bit words, rounded up: 33 rows take two words.
    m_rowWords = (e + 31) / 32;
    m_rowVisible.reset(new std::atomic<u32>[m_rowWords]());
    // Each mesh is given the address of its own row's m_views counts, so m_visibleCount must be
    // allocated before this loop.
    for (u64 r = 0; r < e && m_rowLists != nullptr; ++r)
        m_rowLists(m_hookContext, r, &m_visibleCount[r * m_views], m_views);
    // Without a counter, RunFadePass does the whole pass on the calling thread.
    if (m_data.instanceCount != 0 && m_scheduler != nullptr && m_scheduler->IsInitialised())
        m_sync = m_scheduler->AllocSyncCounter();
}

// Meant to be called repeatedly until the state is ready: kOk also comes back while meshes remain.
// The first call checks the data, creates the buffers and goes on to the first batch of meshes;
// the last batch falls through to finishing within the same call. Once ready, further calls do
// nothing.
ErrCode CGStaticInstanceSet::Setup(const CGStaticInstanceResource& resource)
{
    if (m_state == kStateReady)
        return kOk;
    if (m_state == kStateNew || m_state == 1)
    {
        m_state = 1;
        // A failure here or in CreateBuffers releases what exists and returns the set to its new
        // state, so a later call starts over.
        if (const ErrCode code = SGStaticInstanceArrays::FromResource(resource, &m_data); code != kOk)
        {
            (void)Release();
            return code;
        }
        if (const ErrCode code = CreateBuffers(resource); code != kOk)
        {
            (void)Release();
            return code;
        }
        // Kept by address for SetupEntries, and m_data points into the resource as well, so it
        // must stay alive until Release.
        m_resource = &resource;
        // With no caller hook the set owns one entry per row and acts as its own hook context.
        if (m_meshSetup == nullptr)
        {
            m_entries.reset(new SGStaticMeshEntry[m_data.rowCount]);
            m_entryCount = m_data.rowCount;
            SetMeshHooks(&SetupEntries, &GiveEntryLists, this);
        }
        m_progress = 0;
        m_state = kStateMeshes;
    }
    if (m_state == kStateMeshes)
    {
        const u64 e = m_data.rowCount;
        if (m_meshSetup != nullptr && m_progress < e)
        {
            // The last batch is cut to the rows left: were the batch size 8, 20 rows would take 8,
            // 8 and 4.
            const u64 count = e - m_progress < kMeshesPerCall ? e - m_progress : kMeshesPerCall;
            // Progress and state are unchanged on failure, so the next call repeats the same
            // batch.
            if (const ErrCode code = m_meshSetup(m_hookContext, m_progress, count); code != kOk)
                return code;
        }
        m_progress += kMeshesPerCall;
        if (m_progress < e)
            return kOk;
        m_state = kStateFinishing;
    }
    if (m_state == kStateFinishing)
    {
        FinishSetup();
        m_state = kStateReady;
    }
    return kOk;
}

// Must run before the list jobs, which write through these pointers. A buffer that is still mapped
// keeps its pointer.
void CGStaticInstanceSet::MapBuffers()
{
    // List jobs only add bits, so rows that have since become empty would stay marked without
    // this.
    for (u64 w = 0; w < m_rowWords; ++w)
        m_rowVisible[w].store(0, std::memory_order_relaxed);
    // Discarding gives memory with undefined contents, so only the entries covered by a row's
    // count mean anything.
    if (m_visibleBuffer.buffer != nullptr && m_visibleMapped == nullptr)
        m_visibleMapped = static_cast<u16*>(m_visibleBuffer.MapDiscard());
    if (m_secondBuffer.buffer != nullptr && m_secondMapped == nullptr)
        m_secondMapped = m_secondBuffer.MapDiscard();
    if (m_opaqueBuffer.buffer != nullptr && m_opaqueMapped == nullptr)
        m_opaqueMapped = static_cast<u16*>(m_opaqueBuffer.MapDiscard());
}

// Clearing the pointers makes a second call do nothing and makes ListAt return null, so lists
// built while unmapped come out empty.
void CGStaticInstanceSet::UnmapBuffers()
{
    if (m_visibleMapped != nullptr)
        m_visibleBuffer.Unmap();
    if (m_secondMapped != nullptr)
        m_secondBuffer.Unmap();
    if (m_opaqueMapped != nullptr)
        m_opaqueBuffer.Unmap();
    m_visibleMapped = nullptr;
    m_secondMapped = nullptr;
    m_opaqueMapped = nullptr;
}

// True when the row has instances in at least one view since the last MapBuffers. Before set-up
// m_rowWords is zero, so the range test fails and the array is not touched.
bool CGStaticInstanceSet::IsRowVisible(u64 row) const
{
    return row / 32 < m_rowWords && (m_rowVisible[row / 32].load(std::memory_order_relaxed) >> (row % 32) & 1u) != 0;
}

// Bit j stands for viewport j, so instances in viewports 0 and 2 give 5.
u32 CGStaticInstanceSet::GetMainViewportMask(u64 row) const
{
    u32 mask = 0;
    if (m_state != kStateReady || row >= m_data.rowCount)
        return 0;
    // Bounded by both the current viewport count and the one the arrays were sized for, as the
    // setting may differ from its value at set-up.
    for (u32 j = 0; j < GetViewportCount() && j < m_viewports; ++j)
        if (m_visibleCount[row * m_views + GetMainViewIndex(j)] != 0)
            mask |= 1u << j;
    return mask;
}

// The order of the tests matters: state and ranges are settled before the count array is indexed.
bool CGStaticInstanceSet::HasViewInstances(u64 row, u32 view) const
{
    return m_state == kStateReady && row < m_data.rowCount && view < m_views &&
           m_visibleCount[row * m_views + view] != 0;
}

// A viewport's bit is set as soon as one of its four splits has instances. View indices past
// m_views are skipped, since they would read the next row's counts.
u32 CGStaticInstanceSet::GetCascadeViewportMask(u64 row, u32 cascade) const
{
    u32 mask = 0;
    if (m_state != kStateReady || row >= m_data.rowCount)
        return 0;
    for (u32 j = 0; j < GetViewportCount() && j < m_viewports; ++j)
        for (u32 split = 0; split < 4; ++split)
            if (const u32 v = GetCascadeViewIndex(j, cascade, split); v < m_views && m_visibleCount[row * m_views + v])
                mask |= 1u << j;
    return mask;
}

// The context is the set itself. The descriptions point at the set's buffers and resource, so
// CreateBuffers must have succeeded and m_resource must be set before this runs.
ErrCode CGStaticInstanceSet::SetupEntries(void* context, u64 first, u64 count)
{
    auto* set = static_cast<CGStaticInstanceSet*>(context);
    for (u64 r = first; r < first + count && r < set->m_entryCount; ++r)
    {
        // A fresh copy of the template for each row, so that nothing set for one row carries over
        // to the next.
        SGStaticMeshEntryDesc desc = set->m_template;
        desc.mesh.meshList = nullptr;
        desc.mesh.dynamicInstance = nullptr;
        desc.mesh.staticInstances = set->m_resource;
        desc.mesh.meshIndex = r;
        desc.mesh.passA = 1; // instanced draws: their own depth and cascade lists and permutations
        desc.visibleIndices = &set->m_visibleBuffer;
        desc.instanceData = &set->m_resource->GetDataBuffer();
        desc.lodFadeAmounts = &set->m_secondBuffer;
        desc.lodFadeOffsets = &set->m_opaqueBuffer;
        desc.instanceTypeData = set->m_resource->GetInstanceViewSlot(r);
        // The resource may hold fewer reference positions than rows; rows past the end keep the
        // template's. The three floats lie at bytes 0, 4 and 8 of the record.
        if (const SStoredRecord<12>* reference =
                r < set->m_resource->GetReferencePositions().Count() ? &set->m_resource->GetReferencePositions()[r]
                                                                     : nullptr)
            desc.referencePosition = {reference->F32(0), reference->F32(4), reference->F32(8)};
        if (const ErrCode code = set->m_entries[r].Setup(desc); code != kOk)
            return code;
    }
    return kOk;
}

// The counterpart of SetupEntries, called from FinishSetup once per row with that row's slice of
// the counts.
void CGStaticInstanceSet::GiveEntryLists(void* context, u64 row, const u32* visibleCounts, u64 views)
{
    auto* set = static_cast<CGStaticInstanceSet*>(context);
    if (row < set->m_entryCount)
        set->m_entries[row].SetVisibilityLists(visibleCounts, views);
}

// Rows with no instances in a main view are skipped, and the mask limits the others to the
// viewports that need them. With the caller's own hooks there are no entries here, and the result
// is false.
bool CGStaticInstanceSet::QueueMainEntries(const SGMeshQueueContext& context)
{
    bool any = false;
    for (u64 r = 0; r < m_entryCount; ++r)
        if (const u32 mask = GetMainViewportMask(r); mask != 0)
        {
            m_entries[r].QueueMain(context, mask);
            any = true;
        }
    return any;
}

// Takes a single view, so the row's count for that view decides and no viewport mask is passed on.
bool CGStaticInstanceSet::QueueViewEntries(const SGMeshQueueContext& context, u32 view)
{
    bool any = false;
    for (u64 r = 0; r < m_entryCount; ++r)
        if (HasViewInstances(r, view))
        {
            m_entries[r].QueuePass(context);
            any = true;
        }
    return any;
}

bool CGStaticInstanceSet::QueueCascadeEntries(const SGMeshQueueContext& context, u32 viewportMask)
{
    bool any = false;
    // Only viewports that both have instances and were asked for remain: a row mask of 3 with a
    // viewportMask of 2 queues viewport 1 alone.
    for (u64 r = 0; r < m_entryCount; ++r)
        if (const u32 mask = GetCascadeViewportMask(r, context.cascade) & viewportMask; mask != 0)
        {
            m_entries[r].QueueShadowCasters(context, mask);
            any = true;
        }
    return any;
}

// Entries go first because they were set up with the set's buffers. If one fails, the function
// returns with the buffers, counts and state still in place.
ErrCode CGStaticInstanceSet::Release()
{
    for (u64 r = 0; r < m_entryCount; ++r)
        if (const ErrCode code = m_entries[r].Release(); code != kOk)
            return code;
    m_entries.reset();
    m_entryCount = 0;
    // Only the set's own hooks are removed, so hooks from a caller survive for another Setup,
    // while the built-in ones are installed again with new entries.
    if (m_meshSetup == &SetupEntries)
        SetMeshHooks(nullptr, nullptr, nullptr);
    m_resource = nullptr;
    // Comes before the releases so that no buffer is released while mapped.
    UnmapBuffers();
    m_visibleBuffer.Release();
    m_secondBuffer.Release();
    m_opaqueBuffer.Release();
    m_visibleCount.reset();
    m_fadingCount.reset();
    m_rowVisible.reset();
    m_rowWords = 0;
    // The counter goes back to the scheduler that allocated it.
    if (m_sync != nullptr && m_scheduler != nullptr)
        m_scheduler->FreeSyncCounter(m_sync);
    m_sync = nullptr;
    // Drops the pointers into the resource, which may be freed after this.
    m_data = {};
    m_progress = 0;
    m_state = kStateNew;
    return kOk;
}
} // namespace NZyrEngine
