/*
 * Chooses how many mips each registered texture should have and loads or drops mips to match.
 * Requests gather in one of two lists; Update swaps the lists and starts a pass in which tasks
 * turn requests into bits in per-set masks, and a final task reduces those to one wanted level per
 * table entry. WaitForPass ends the pass and starts the loads, each held in a slot until its image
 * is installed or dropped. Functions that change the sets or the texture table call WaitForPass
 * first, because the tasks read both. A frame calls Update and later EndFrame, which empties the
 * processed list.
 */
#include "gs/texture_streamer.h"

#include "containers/date_time.h"
#include "containers/error.h"
#include "io/streaming_io.h"
#include "numerics/vector.h"
#include "os/task_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Ends the free list, both as a slot's link and as the low half of the head.
constexpr u32 kNoSlot = 0xFFFFFFFFu;
// Greater than any bit number from 0 to 31, so a request for all mips wins the comparison in
// Flatten.
constexpr u16 kAllMips = 0xFFFF;
// Must equal STextureStreamHandle::kModeDistance; CalcRequest treats any other mode as a request
// by region.
constexpr u32 kRequestModeDistance = 1;

// The order used by the sort and by both binary searches, which must agree. The address breaks
// ties, so two resource objects of one asset get separate entries.
bool TableLess(const SGTextureStreamingTexture& a, u64 asset, const CGTextureResource* resource)
{
    return a.asset != asset ? a.asset < asset : a.resource < resource;
}

// Whether the viewer lies in a region: an all-infinite region everywhere, else strictly inside its box.
bool RegionCovers(const SGStreamingRegion& region, const f32 viewer[3])
{
    const f32 hx = region.F32(28), hy = region.F32(32), hz = region.F32(36);
    if (std::isinf(hx) && hx > 0 && std::isinf(hy) && hy > 0 && std::isinf(hz) && hz > 0)
        return true;
    // The conjugate undoes the box's rotation, bringing the viewer's offset into the box's own
    // axes, where each axis is compared with its half-extent.
    const CVector4 q{region.F32(12), region.F32(16), region.F32(20), region.F32(24)};
    CVector3 local;
    QuatRotateVector(&local, CVector3{viewer[0] - region.F32(0), viewer[1] - region.F32(4), viewer[2] - region.F32(8)},
                     QuatConjugate(q));
    return std::fabs(local.x) < hx && std::fabs(local.y) < hy && std::fabs(local.z) < hz;
}

// Sizes of a texture whose largest mips are dropped or added: edges of the target count and the mips' bytes.
struct STargetShape
{
    u64 total = 0;
    u32 width = 1;
    u32 height = 1;
    u32 linearSize = 0;
};

// Sizes come through sizeOf because an upgrade may take them from the set's mip table instead of
// the header. target must not exceed the header's mip count, or the shift would wrap. A 1024 x 256
// texture of 11 mips with target 8 has shift 3 and edges 128 x 32.
template <class TSizeOf> STargetShape ShapeOf(const STextureHeaderRecord& header, u32 target, TSizeOf sizeOf)
{
    STargetShape shape;
    for (u32 m = 0; m < target; ++m)
        shape.total += sizeOf(m);
    const u32 shift = header.mipCount - target;
    shape.width = std::max(1u, header.width >> shift);
    shape.height = std::max(1u, header.height >> shift);
    shape.linearSize = target != 0 ? sizeOf(target - 1) : 0;
    return shape;
}

i64 PerformanceNow()
{
    return GetPerformanceCounter();
}

std::atomic<CGTextureStreamer*> gSceneTextureStreamer{nullptr};
} // namespace

CGTextureStreamer* GetSceneTextureStreamer()
{
    // Pairs with the release store, so a thread that sees the pointer also sees what was written
    // to the streamer before it was set.
    return gSceneTextureStreamer.load(std::memory_order_acquire);
}

void SetSceneTextureStreamer(CGTextureStreamer* streamer)
{
    gSceneTextureStreamer.store(streamer, std::memory_order_release);
}

CGTextureStreamer::CGTextureStreamer()
{
    // Chains the slots in order, 0 to 1 and so on, the last one ending the list. The done word and
    // the owner stay with the slot for good; the static callbacks reach the streamer through the
    // owner.
    for (u32 k = 0; k < kLoadSlots; ++k)
    {
        m_slots[k].link.store(k + 1 < kLoadSlots ? k + 1 : kNoSlot, std::memory_order_relaxed);
        m_slots[k].record.done = &m_doneWords[k];
        m_slots[k].record.owner = this;
    }
    m_freeHead.store(0, std::memory_order_relaxed);
}

CGTextureStreamer::~CGTextureStreamer()
{
    // Comes before the sets are dropped, so that loads still under way end while their textures
    // exist.
    Shutdown();
    for (u64 row = 0; row < m_sets.size(); ++row)
        if (m_sets[row].live != 0)
        {
            ErrCode code = UnregisterSet(static_cast<i64>(row));
            ReleaseError(&code);
        }
}

ErrCode CGTextureStreamer::Init(CTaskScheduler* scheduler, CStreamingIOProcessor* io)
{
    m_scheduler = scheduler;
    m_io = io;
    m_clock = &PerformanceNow;
    m_frequency = GetPerformanceFrequency();
    m_lastFailure = 0;
    return kOk;
}

void CGTextureStreamer::SetClock(i64 (*now)(), i64 frequency)
{
    m_clock = now != nullptr ? now : &PerformanceNow;
    // At least 1, because IssueLoads divides by it.
    m_frequency = now != nullptr ? std::max<i64>(1, frequency) : GetPerformanceFrequency();
}

i64 CGTextureStreamer::Now() const
{
    return (m_clock != nullptr ? m_clock : &PerformanceNow)();
}

const SGTextureStreamingSet* CGTextureStreamer::GetSet(i64 row) const
{
    // A freed row still gives a pointer, so callers must test live as well.
    return row >= 0 && static_cast<u64>(row) < m_sets.size() ? &m_sets[static_cast<u64>(row)] : nullptr;
}

void CGTextureStreamer::WaitForPass()
{
    if (m_tasksPending == 0)
        return;
    // Waiting for the flatten counter covers the whole pass, since that task itself waits for the
    // calc tasks. The scheduler is null when the pass had no requests or ran inside Update.
    if (m_passScheduler != nullptr)
        m_passScheduler->GetContext(m_passScheduler->GetContextCount() - 1)->WaitForCounter(&m_flattenCounter, "<sync>");
    // Loads start on the calling thread, once m_best is complete.
    IssueLoads();
    // Clearing this makes later calls return at once, so one pass never issues its loads twice.
    m_tasksPending = 0;
}

ErrCode CGTextureStreamer::RegisterSet(const CGTextureStreamingData* data, i64* row)
{
    *row = -1;
    if (!IsTextureStreamingEnabled())
        return kOk;
    // The code below may move m_sets and reorders m_textures, which the running tasks read.
    WaitForPass();
    char path[kPathCapacity] = {};
    // Resolved before a row is taken, so a failure here leaves nothing to undo.
    if (data->HasPackfile())
        if (const ErrCode code = CResourceLoader::ResolveAssetPath(
                MakeAssetTypeSymbol(CSymbol64(CSymbol64::HashString("TexturePackfile")), kAssetVariantPrimary),
                CSymbol64(data->packfile), path);
            code != kOk)
            return code;
    u64 index = 0;
    if (!m_freeRows.empty())
    {
        index = m_freeRows.back();
        m_freeRows.pop_back();
    }
    else
    {
        index = m_sets.size();
        m_sets.emplace_back();
    }
    SGTextureStreamingSet& set = m_sets[index];
    std::memcpy(set.path, path, sizeof set.path);
    set.textureCount = static_cast<u32>(data->textures.Count());
    set.textures.reset(new CGTexture[set.textureCount]);
    set.masks.reset(new std::atomic<u32>[set.textureCount]);
    for (u32 i = 0; i < set.textureCount; ++i)
        set.masks[i].store(0, std::memory_order_relaxed);
    set.data = data;
    set.hasPackfile = data->HasPackfile() ? 1 : 0;
    // Set before the textures load, because UnregisterSet, which undoes a failed registration,
    // ignores rows that are not live.
    set.live = 1;
    *row = static_cast<i64>(index);
    // The first existing entries must be in order for the binary search in the loop.
    SortTable();
    const u64 existing = m_textures.size();
    for (u32 i = 0; i < set.textureCount; ++i)
    {
        if (const ErrCode code = set.textures[i].Load(CSymbol64(data->TextureAsset(i)), 0); code != kOk)
        {
            // A set that cannot load all its textures is not kept: its entries and loaded textures are dropped.
            m_unsorted = true;
            ErrCode undo = UnregisterSet(static_cast<i64>(index));
            ReleaseError(&undo);
            *row = -1;
            return code;
        }
        CGTextureResource* resource = set.textures[i].Get();
        if (resource == nullptr)
            continue;
        const u64 asset = data->TextureAsset(i);
        // Entries that existed before this set are sorted; the ones it adds are searched in order.
        auto found = std::lower_bound(m_textures.begin(), m_textures.begin() + static_cast<i64>(existing), asset,
                                      [&](const SGTextureStreamingTexture& e, u64) { return TableLess(e, asset, resource); });
        // lower_bound gives the first entry that is not less, which may be another texture or the
        // end of the sorted part.
        if (found != m_textures.begin() + static_cast<i64>(existing) && found->asset == asset &&
            found->resource == resource)
        {
            ++found->references;
            continue;
        }
        // Finds a texture that this set names more than once. Each naming adds a reference,
        // matching UnregisterSet, which takes one off for each texture of the set.
        auto added = std::find_if(m_textures.begin() + static_cast<i64>(existing), m_textures.end(),
                                  [&](const SGTextureStreamingTexture& e) { return e.asset == asset && e.resource == resource; });
        if (added != m_textures.end())
            ++added->references;
        else
            m_textures.push_back({resource, asset, 1});
    }
    m_unsorted = true;
    SortTable();
    return kOk;
}

void CGTextureStreamer::SortTable()
{
    if (!m_unsorted)
        return;
    std::sort(m_textures.begin(), m_textures.end(), [](const SGTextureStreamingTexture& a, const SGTextureStreamingTexture& b) {
        return TableLess(a, b.asset, b.resource);
    });
    m_unsorted = false;
}

// The index returned holds only until the table is next sorted, extended or erased from.
i64 CGTextureStreamer::FindTexture(u64 asset, const CGTextureResource* resource)
{
    SortTable();
    auto found = std::lower_bound(m_textures.begin(), m_textures.end(), asset,
                                  [&](const SGTextureStreamingTexture& e, u64) { return TableLess(e, asset, resource); });
    if (found == m_textures.end() || found->asset != asset || found->resource != resource)
        return -1;
    return found - m_textures.begin();
}

ErrCode CGTextureStreamer::UnregisterSet(i64 row)
{
    if (!IsTextureStreamingEnabled() || GetSet(row) == nullptr || m_sets[static_cast<u64>(row)].live == 0)
        return kOk;
    WaitForPass();
    // The row number may go to another set before the next Update, which would then receive these
    // requests. The other list has already been read by the pass just waited for.
    auto& filling = m_requests[m_current ^ 1];
    filling.erase(std::remove_if(filling.begin(), filling.end(),
                                 [&](const SGTextureStreamingRequest& r) { return r.row == static_cast<u32>(row); }),
                  filling.end());
    SGTextureStreamingSet& set = m_sets[static_cast<u64>(row)];
    // The loop goes on after a failure so that the whole set is dropped; the first error is
    // returned and later ones are released.
    ErrCode first = kOk;
    for (u32 i = 0; i < set.textureCount; ++i)
    {
        CGTextureResource* resource = set.textures[i].Get();
        if (resource != nullptr)
        {
            const i64 entry = FindTexture(set.data->TextureAsset(i), resource);
            if (entry >= 0 && --m_textures[static_cast<u64>(entry)].references == 0)
            {
                // A load of a texture that leaves the table is dropped when it completes.
                for (SLoadSlot& slot : m_slots)
                    if (slot.record.texture == resource)
                        slot.record.texture = nullptr;
                // Erasing keeps the remaining entries in order, so no new sort is needed.
                m_textures.erase(m_textures.begin() + entry);
            }
        }
        // Comes after the table lookup, which needs the resource pointer that the instance still
        // holds.
        ErrCode code = set.textures[i].Unload(1);
        if (first == kOk)
            first = code;
        else
            ReleaseError(&code);
    }
    // Frees the arrays and clears live before the row is offered for reuse.
    set = SGTextureStreamingSet{};
    m_freeRows.push_back(static_cast<u64>(row));
    return first;
}

void CGTextureStreamer::AddRequest(i64 row, u32 mode, const f32 viewer[3], const f32 sphere[4], f32 distanceBias)
{
    if (!IsTextureStreamingEnabled())
        return;
    SGTextureStreamingRequest request{};
    std::memcpy(request.sphere, sphere, sizeof request.sphere);
    std::memcpy(request.viewer, viewer, sizeof request.viewer);
    // CalcRequest turns this value back into -1 and ignores the request.
    request.row = row < 0 ? 0xFFFFFFFFu : static_cast<u32>(row);
    request.mode = mode;
    request.distanceBias = distanceBias;
    // Goes to the list the running pass does not read, so requests may be added while its tasks
    // work. The list is a plain vector without a lock, so calls must not overlap each other.
    m_requests[m_current ^ 1].push_back(request);
}

void CGTextureStreamer::Update()
{
    if (!IsTextureStreamingEnabled())
        return;
    WaitForPass();
    // The requests gathered since the last swap become the ones processed, and new ones go to the
    // other list. Tasks read m_current, so it may change only after the wait above.
    m_current ^= 1;
    // Bits from the last pass would otherwise keep old levels wanted.
    for (SGTextureStreamingSet& set : m_sets)
        if (set.live != 0)
            for (u32 i = 0; i < set.textureCount; ++i)
                set.masks[i].store(0, std::memory_order_relaxed);
    // Done before the tasks start, so that CalcRequest compares against the mip counts of images
    // that were waiting.
    ApplyLater();
    // Set even when there are no requests; WaitForPass then finds no valid entry and only clears
    // it.
    m_tasksPending = 1;
    m_loadsIssued = 0;
    // One entry for each texture in the table, at the same index. An entry that no request reaches
    // stays invalid, and its texture keeps the mips it has.
    m_best.assign(m_textures.size(), SGTextureStreamingBest{});
    const std::vector<SGTextureStreamingRequest>& processed = m_requests[m_current];
    m_passScheduler = nullptr;
    if (processed.empty())
        return;
    CTaskScheduler* scheduler = m_scheduler != nullptr ? m_scheduler : GetTaskScheduler();
    if (scheduler == nullptr || !scheduler->IsInitialised())
    {
        // Without a task kernel the pass runs here.
        for (const SGTextureStreamingRequest& request : processed)
            CalcRequest(request);
        Flatten();
        return;
    }
    m_passScheduler = scheduler;
    // One task per request, with the request's index as its argument. When Submit returns 0, this
    // thread runs one task itself before trying again, so that the queued work moves on.
    for (u64 k = 0; k < processed.size(); ++k)
        while (scheduler->Submit(&CalcTask, this, k, &m_calcCounter, nullptr, kTaskNoWorker, kTaskAnyWorker, 3,
                                   "CalcMipRequirementsTask", 0) == 0)
            scheduler->GetContext(scheduler->GetContextCount() - 1)->RunOne();
    // Submitted after all calc tasks, so that the counter it waits for already covers them.
    while (scheduler->Submit(&FlattenTask, this, 0, &m_flattenCounter, &m_calcCounter, kTaskNoWorker, kTaskAnyWorker,
                               2, "FlattenMipRequirementsTask", 0) == 0)
        scheduler->GetContext(scheduler->GetContextCount() - 1)->RunOne();
}

void CGTextureStreamer::EndFrame()
{
    if (!IsTextureStreamingEnabled())
        return;
    // The tasks hold references into the list cleared next, so they must have ended. Once cleared,
    // it is ready to be filled after the next swap.
    WaitForPass();
    m_requests[m_current].clear();
}

void CGTextureStreamer::CalcTask(CTaskKernel*, STaskDesc* task)
{
    auto* self = static_cast<CGTextureStreamer*>(task->data);
    self->CalcRequest(self->m_requests[self->m_current][task->argument]);
}

void CGTextureStreamer::FlattenTask(CTaskKernel*, STaskDesc* task)
{
    static_cast<CGTextureStreamer*>(task->data)->Flatten();
}

void CGTextureStreamer::CalcRequest(const SGTextureStreamingRequest& request)
{
    const SGTextureStreamingSet* set = GetSet(request.row == 0xFFFFFFFFu ? -1 : static_cast<i64>(request.row));
    if (set == nullptr || set->live == 0)
        return;
    const CGTextureStreamingData& data = *set->data;
    // Several tasks may mark the same texture at once, hence the atomic OR. Relaxed order is
    // enough because Flatten runs after the tasks' counter. Texture indices outside the set are
    // ignored.
    auto orInto = [&](i32 texture, u32 bits) {
        if (texture >= 0 && static_cast<u32>(texture) < set->textureCount)
            set->masks[texture].fetch_or(bits, std::memory_order_relaxed);
    };
    if (request.mode == kRequestModeDistance)
    {
        const f32 dx = request.viewer[0] - request.sphere[0], dy = request.viewer[1] - request.sphere[1],
                  dz = request.viewer[2] - request.sphere[2];
        // The distance to the sphere's surface less the bias, never below 0. A viewer 20 m from
        // the centre of a 5 m sphere with a bias of 3 gets 12.
        const f32 d = std::fmax(0.0f, std::sqrt(dx * dx + dy * dy + dz * dz) - request.sphere[3] - request.distanceBias);
        for (u64 e = 0; e < data.densities.Count(); ++e)
        {
            const i32 texture = data.densities[e].Texture();
            if (texture < 0 || static_cast<u32>(texture) >= set->textureCount)
                continue;
            const f32 rho = data.densities[e].Density();
            u32 level = MipLevelForDensity(rho, d);
            const CGTextureResource* resource = set->textures[texture].Get();
            // A texture about to lose mips is judged again as if 3 m nearer, and the higher level
            // counts. At 12 m the level for 9 m is tried too, so a viewer hovering around a
            // threshold does not drop and reload the same mip.
            if (resource != nullptr && level < resource->GetResidentMips())
                level = std::max(level, MipLevelForDensity(rho, std::fmax(0.0f, d - 3.0f)));
            // Capped at 31 because shifting a 32-bit value by 32 or more is undefined.
            orInto(texture, 1u << std::min(level, 31u));
        }
        return;
    }
    for (u64 r = 0; r < data.regions.Count(); ++r)
    {
        if (!RegionCovers(data.regions[r], request.viewer))
            continue;
        const CArray<SGStreamingLevel>& list = data.regionLists[r];
        for (u64 e = 0; e < list.Count(); ++e)
        {
            const i32 level = list[e].Level();
            // Level -1 sets every bit, which Flatten reads as a request for all mips.
            orInto(list[e].Texture(), level == -1 ? 0xFFFFFFFFu : 1u << std::min(static_cast<u32>(level), 31u));
        }
        // The first region that holds the viewer decides alone, so the order of overlapping
        // regions matters.
        return;
    }
}

void CGTextureStreamer::Flatten()
{
    // Sorting once here leaves the FindTexture calls below with nothing to sort.
    SortTable();
    for (u64 row = 0; row < m_sets.size(); ++row)
    {
        const SGTextureStreamingSet& set = m_sets[row];
        if (set.live == 0)
            continue;
        for (u32 i = 0; i < set.textureCount; ++i)
        {
            const u32 mask = set.masks[i].load(std::memory_order_relaxed);
            CGTextureResource* resource = set.textures[i].Get();
            // Skipping an empty mask is also needed for the bit scan below, which is undefined for
            // 0.
            if (mask == 0 || resource == nullptr)
                continue;
            const i64 entry = FindTexture(set.data->TextureAsset(i), resource);
            if (entry < 0)
                continue;
            // The highest set bit is the largest level asked for: bits 3 and 5 give mask 40, which
            // has 26 leading zeros, so the level is 5.
            const u16 level = mask == 0xFFFFFFFFu ? kAllMips : static_cast<u16>(31 - __builtin_clz(mask));
            SGTextureStreamingBest& best = m_best[static_cast<u64>(entry)];
            // Sets may share a texture. The highest level wins, and the winner's row and index
            // tell StartUpgrade whose packfile and mip table to use.
            if (best.valid == 0 || level > best.level)
                best = {resource, static_cast<u16>(row), static_cast<u16>(i), level, 1};
        }
    }
}

void CGTextureStreamer::IssueLoads()
{
    u32 upgrades = 0, downgrades = 0;
    for (const SGTextureStreamingBest& best : m_best)
    {
        if (best.valid == 0)
            continue;
        CGTextureResource* texture = best.resource;
        const STextureHeaderRecord* header = texture->GetHeader();
        // A missing header means there is no mip chain to work from, a failed mark lasts, and a
        // chain shorter than the minimum is left alone.
        if (header == nullptr || header->failed != 0 || header->mipCount < kMinimumMips)
            continue;
        const u32 resident = texture->GetResidentMips();
        if (resident < kMinimumMips)
            continue;
        const u32 requested = best.level == kAllMips ? header->mipCount : best.level;
        // Keeps the target between kMinimumMips and the full count, which the test above has shown
        // to be no smaller. A request for 20 of 11 mips gives 11.
        const u32 target = std::min(header->mipCount, std::max(requested, kMinimumMips));
        if (target == resident)
            continue;
        const bool upgrade = resident < target;
        // Each direction has its own limit, so the loop goes on: a later texture may still need
        // the other one.
        if ((upgrade && upgrades >= kUpgradesPerPass) || (!upgrade && downgrades >= kDowngradesPerPass))
            continue;
        // The resident count changes only when a load is installed, so without this test a second
        // load of the same texture would start.
        if (SlotHolds(texture))
            continue;
        // After an image could not be grown, upgrades pause for kUpgradeBlockMs while downgrades
        // go on and can give memory back. 0 means no failure is recorded. At a frequency of
        // 1000000, a difference of 500000 ticks is 500 ms.
        if (upgrade && m_lastFailure != 0 &&
            (Now() - m_lastFailure) * 1000 / m_frequency < kUpgradeBlockMs)
            continue;
        SLoadSlot* slot = TakeSlot();
        // Without a free slot no other texture could start either, so the pass ends here.
        if (slot == nullptr)
            break;
        ErrCode code = upgrade ? StartUpgrade(slot, texture, resident, target, best.row, best.index)
                               : StartDowngrade(slot, texture, target);
        ReportError(code, kLogError);
        // Starts that fail count too, so the limits bound attempts and not just successes.
        ++m_loadsIssued;
        ++(upgrade ? upgrades : downgrades);
    }
}

bool CGTextureStreamer::SlotHolds(const CGTextureResource* texture)
{
    for (const SLoadSlot& slot : m_slots)
        if (slot.record.texture == texture)
            return true;
    return false;
}

CGTextureStreamer::SLoadSlot* CGTextureStreamer::TakeSlot()
{
    // A free slot's link holds the head value that follows it; the head's high half is the version of its slot
    // when it was freed, which a take raises, so a slot taken and freed again meanwhile fails the exchange.
    u64 head = m_freeHead.load(std::memory_order_acquire);
    for (;;)
    {
        // The low half of the head is the slot's index; the conversion drops the version in the
        // high half.
        const u32 index = static_cast<u32>(head);
        if (index == kNoSlot)
            return nullptr;
        // May be out of date if another thread takes the slot first; the exchange then fails, head
        // is reloaded and the loop tries again.
        const u64 next = m_slots[index].link.load(std::memory_order_acquire);
        if (m_freeHead.compare_exchange_weak(head, next, std::memory_order_acq_rel, std::memory_order_acquire))
        {
            m_slotsInUse.fetch_add(1, std::memory_order_acq_rel);
            SLoadSlot& slot = m_slots[index];
            ++slot.version;
            slot.link.store(kNoSlot, std::memory_order_relaxed);
            return &slot;
        }
    }
}

void CGTextureStreamer::FreeSlot(SLoadSlot* slot)
{
    const u32 index = static_cast<u32>(slot - m_slots);
    // Everything is reset before the slot goes back on the list, since another take may get it at
    // once. The image is only forgotten here, so the caller must have installed or released it
    // already.
    slot->record.texture = nullptr;
    slot->record.image = SGTextureImage{};
    slot->record.pendingReads.store(0, std::memory_order_relaxed);
    slot->record.failedReads.store(0, std::memory_order_relaxed);
    *slot->record.done = 0;
    // Slot 3 at version 2 gives 0x0000000200000003.
    const u64 replacement = index | (static_cast<u64>(slot->version) << 32);
    u64 head = m_freeHead.load(std::memory_order_acquire);
    // Each try links the slot to the head just seen; a failed exchange refreshes head for the next
    // try.
    do
        slot->link.store(head, std::memory_order_release);
    while (!m_freeHead.compare_exchange_weak(head, replacement, std::memory_order_acq_rel, std::memory_order_acquire));
    m_slotsInUse.fetch_sub(1, std::memory_order_acq_rel);
}

CGTextureStreamer::SLoadSlot* CGTextureStreamer::SlotOf(SGTextureLoadRecord* record)
{
    // Steps back from the member to the slot around it, so the record must be one that lies inside
    // a slot.
    return reinterpret_cast<SLoadSlot*>(reinterpret_cast<u8*>(record) - offsetof(SLoadSlot, record));
}

// Grows the image and queues one read for each missing mip, then returns without waiting for them.
// Once a read is queued, the completion callbacks normally end the load and free the slot; a path
// that fails before that must free it itself.
ErrCode CGTextureStreamer::StartUpgrade(SLoadSlot* slot, CGTextureResource* texture, u32 resident, u32 target, u32 row,
                                        u32 index)
{
    const SGTextureStreamingSet& set = m_sets[row];
    const STextureHeaderRecord& header = *texture->GetHeader();
    // The mip table: the set's own when it has a packfile, else the texture's header record.
    const bool fromSet = set.hasPackfile != 0 && index < set.data->mipTables.Count();
    // These three hide which table is in use, so the code below is the same for both sources.
    auto offsetOf = [&](u32 m) { return fromSet ? set.data->mipTables[index].Offset(m) : header.mipOffsets[m]; };
    auto storedOf = [&](u32 m) { return fromSet ? set.data->mipTables[index].StoredSize(m) : header.storedMipSizes[m]; };
    auto sizeOf = [&](u32 m) { return fromSet ? set.data->mipTables[index].Size(m) : header.mipSizes[m]; };
    char path[kPathCapacity] = {};
    if (fromSet)
        std::memcpy(path, set.path, sizeof path);
    else if (const ErrCode code = CResourceLoader::ResolveAssetPath(
                 MakeAssetTypeSymbol(CSymbol64(CSymbol64::HashString("RawTexturePackfile")), kAssetVariantPrimary),
                 texture->GetAssetSymbol(), path);
             code != kOk)
    {
        FreeSlot(slot);
        return code;
    }
    // A stored mip larger than its place in the image would overrun it: the texture cannot be streamed.
    for (u32 m = resident; m < target; ++m)
        if (storedOf(m) > sizeOf(m))
        {
            // IssueLoads skips the texture from now on instead of failing again in every pass.
            texture->MarkStreamingFailed();
            FreeSlot(slot);
            return ZYR_RAISE(kDataError, "Texture %016llx: stored mip %u of %u bytes does not fit its %u",
                             static_cast<unsigned long long>(texture->GetAssetSymbol().Value()), m, storedOf(m),
                             sizeOf(m));
        }
    SGTextureLoadRecord& record = slot->record;
    record.texture = texture;
    // Set in full before the first Enqueue, because a read may complete while the others are still
    // being queued.
    record.pendingReads.store(target - resident, std::memory_order_relaxed);
    const STargetShape shape = ShapeOf(header, target, sizeOf);
    if (m_io == nullptr || GrowImage(texture, shape.total, shape.width, shape.height, target, shape.linearSize,
                                     &record.image, record.done) == 0)
    {
        // Starts the pause on upgrades. The lack of a block is not reported as an error; the
        // texture keeps its mips and a later pass may try again.
        m_lastFailure = Now();
        FreeSlot(slot);
        return kOk;
    }
    u8* at = record.image.data;
    // Runs from the largest mip down, matching the image's layout. With 4 resident and target 7 it
    // queues mips 6, 5 and 4, just before the resident ones.
    for (u32 m = target; m-- > resident;)
    {
        SStreamingFileInfo file{};
        ErrCode code = SStreamingFileInfo::Init(&file, path, kStreamingNoHandle, kStreamingModeRaw,
                                                static_cast<u64>(offsetOf(m)) + kRawPackfilePrefixBytes, storedOf(m));
        SStreamingTarget destination{};
        SStreamingTarget::Init(&destination, &record, m, nullptr, at, sizeOf(m), 16, 0);
        if (code == kOk)
            code = m_io->Enqueue(kReadPriority, file, destination, &OnStreamRequestComplete, &OnStreamReadDone);
        if (code != kOk)
        {
            // The reads not queued never complete: count them off as failed, and when none was queued end here.
            record.failedReads.fetch_add(1, std::memory_order_acq_rel);
            // Takes off this read and those after it. With 4 resident, target 7 and a failure at
            // mip 5, that is 2. If exactly 2 were pending, the read of mip 6 had already finished
            // without being the last, so the clean-up falls to this thread. Otherwise the last
            // queued read finds the failure counted and cleans up.
            if (record.pendingReads.fetch_sub(m - resident + 1, std::memory_order_acq_rel) == m - resident + 1)
            {
                record.image.Release();
                FreeSlot(slot);
            }
            return code;
        }
        at += sizeOf(m);
    }
    return kOk;
}

// The smaller mips are already in the resource's block, so nothing is read and the sizes come from
// the header.
ErrCode CGTextureStreamer::StartDowngrade(SLoadSlot* slot, CGTextureResource* texture, u32 target)
{
    const STextureHeaderRecord& header = *texture->GetHeader();
    SGTextureLoadRecord& record = slot->record;
    record.texture = texture;
    record.pendingReads.store(0, std::memory_order_relaxed);
    const STargetShape shape = ShapeOf(header, target, [&](u32 m) { return header.mipSizes[m]; });
    if (ShrinkImage(texture, shape.total, shape.width, shape.height, target, shape.linearSize, &record.image,
                    record.done) == 0)
    {
        FreeSlot(slot);
        return kOk;
    }
    // The new image is installed by the next ApplyLater; until then the slot keeps the texture
    // from being chosen again.
    m_applyLater.push_back(&record);
    return kOk;
}

void CGTextureStreamer::OnStreamReadDone(SStreamingTarget* target)
{
    auto* record = static_cast<SGTextureLoadRecord*>(target->owner);
    // Counted before pendingReads goes down, so that the read that brings it to 0 sees every
    // failure.
    if (target->status != kStreamingStatusDone)
        record->failedReads.fetch_add(1, std::memory_order_acq_rel);
    // The completion callback acts only for the read that finished the image, whichever read that is; a failure
    // of any read of the image fails it.
    const u32 before = record->pendingReads.fetch_sub(1, std::memory_order_acq_rel);
    // Passes the count to OnStreamRequestComplete: three reads get 3, 2 and 1, and 1 marks the
    // last.
    target->flags = before;
    if (before == 1 && record->failedReads.load(std::memory_order_acquire) != 0)
        target->status = kStreamingStatusDecodeFailed;
}

void CGTextureStreamer::OnStreamRequestComplete(SStreamingTarget* target)
{
    // An earlier read of the same image; its last read does the work.
    if (target->flags != 1)
        return;
    auto* record = static_cast<SGTextureLoadRecord*>(target->owner);
    CGTextureStreamer* self = record->owner;
    SLoadSlot* slot = self->SlotOf(record);
    // UnregisterSet cleared the texture while its reads were under way, so the new image has no
    // owner.
    if (record->texture == nullptr)
    {
        record->image.Release();
        self->FreeSlot(slot);
        return;
    }
    // The GPU texture is made here, on the thread that dispatches completions: our OpenGL device takes calls on
    // its context's thread only.
    ErrCode finish = target->status == kStreamingStatusDone ? record->image.FinishImage() : kOk;
    if (target->status != kStreamingStatusDone || finish != kOk)
    {
        ReportError(finish, kLogError);
        record->image.Release();
        record->texture->MarkStreamingFailed();
        self->FreeSlot(slot);
        return;
    }
    if (!self->ApplyLoad(record))
        self->m_applyLater.push_back(record);
}

// Returns true once the load is over. The slot has then been freed, so the caller must not use the
// record again.
bool CGTextureStreamer::ApplyLoad(SGTextureLoadRecord* record)
{
    if (*record->done == 0)
        return false;
    // A texture may also leave the table while its finished image waits here; the image is then
    // released.
    if (record->texture != nullptr)
        record->texture->InstallImage(record->image);
    else
        record->image.Release();
    FreeSlot(SlotOf(record));
    return true;
}

void CGTextureStreamer::ApplyLater()
{
    // Runs backwards, so erasing an entry does not move those still to be visited.
    for (u64 i = m_applyLater.size(); i-- > 0;)
        if (ApplyLoad(m_applyLater[i]))
            m_applyLater.erase(m_applyLater.begin() + static_cast<i64>(i));
}

void CGTextureStreamer::Shutdown()
{
    if (m_tasksPending != 0)
    {
        // May issue new loads, so it comes before the wait for reads.
        WaitForPass();
        m_requests[m_current].clear();
    }
    if (m_io != nullptr && m_io->IsRunning())
    {
        ErrCode code = m_io->WaitForPriority(kReadPriority);
        ReleaseError(&code);
    }
    // Comes last, to install or release the finished images that are still waiting.
    ApplyLater();
}
} // namespace NZyrEngine
