/*
 * Keeps a table of mesh slots, each with a pool of packed instance records, and turns the live
 * ones into GPU buffers and draw entries once a frame. The table is sorted by key and mirrored in
 * a hashed index that must be rebuilt after every change, since transform writes go through the
 * index alone. Create has to succeed before slots can be added; instances are then allocated in a
 * slot, written, and gathered by Upload. Upload also leaves each slot's mean position behind,
 * which the probe and irradiance steps use as their sampling point.
 */
#include "gs/dynamic_instance_manager.h"

#include "containers/error.h"
#include "gs/material.h"
#include "gs/render_settings.h"
#include "gs/render_views.h"
#include "gs/renderer.h"
#include "gs/scene_list.h"
#include "gs/standalone_shader.h"
#include "gs/stored_fields.h"
#include "gs/symbol_text.h"
#include "os/scoped_handles.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <immintrin.h>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Not owned: SetDynInstanceManager only stores the pointer, so whoever sets it must clear it
// before the manager goes away.
CGDynInstanceManager* g_manager = nullptr;

constexpr u32 kUintFormat = 33;
constexpr u32 kFloatFormat = 35;
constexpr u64 kVisibilityConstantBytes = 196;
constexpr u64 kSortConstantBytes = 24;
// An index stream record: its index count after the data offset.
constexpr u64 kIndexStreamCount = 4;

// The order is the index into m_shaders, because Create loads name i into shader i. A name added
// or moved here shifts the shaders behind it.
const char* const kShaderNames[CGDynInstanceManager::kComputeShaderCount] = {
    "dyninstancevis_cs",
    "dyninstancevis_depth_cs",
    "sortdyninstances_firstpass_a_cs",
    "sortdyninstances_firstpass_b_cs",
    "sortdyninstances_iteration_cs",
    "meshparticledrawargs_cs",
    "meshparticledrawargs_stereo_cs",
};

// The sub-meshes of mesh i of the resource, clamped to the sub-mesh array.
void SubMeshRange(const SGMeshData& data, u64 mesh, u64* first, u64* count)
{
    // Both values are clamped so that a loop over the range stays inside the array. With 10
    // sub-meshes, a record of first 8 and count 5 gives 8 and 2, and a record of first 12 gives 10
    // and 0.
    const SGMesh& record = data.meshes[mesh];
    const u64 subCount = data.subMeshes.Count();
    *first = std::min<u64>(record.U32(SGMesh::kFirstSubMesh), subCount);
    *count = std::min<u64>(record.U32(SGMesh::kSubMeshCount), subCount - *first);
}

// The index count of mesh i (0 when it names no index stream).
u32 MeshIndexCount(const SGMeshData& data, u64 mesh)
{
    const u32 stream = data.meshes[mesh].U32(SGMesh::kIndexStream);
    return stream < data.indexStreams.Count() ? data.indexStreams[stream].U32(kIndexStreamCount) : 0;
}
} // namespace

CGDynInstanceManager* GetDynInstanceManager()
{
    return g_manager;
}

void SetDynInstanceManager(CGDynInstanceManager* manager)
{
    g_manager = manager;
}

CGDynInstanceManager::CGDynInstanceManager() : m_lock(&m_lockWord) {}

CGDynInstanceManager::~CGDynInstanceManager()
{
    (void)Destroy();
}

u32 CGDynInstanceManager::SortPassCount(u32 n)
{
    // Without this case the code below would answer 1 pass for an empty slot.
    if (n == 0)
        return 0;
    // The first pass covers one group of 512 and each further pass doubles what is covered. For n
    // = 1300 there are 3 blocks, covered goes 1, 2, 4, and the answer is 3 passes; 512 gives 1 and
    // 513 gives 2.
    const u32 blocks = (n + kSortGroupSize - 1) / kSortGroupSize;
    u32 passes = 1;
    for (u32 covered = 1; covered < blocks; covered *= 2)
        ++passes;
    return passes;
}

ErrCode CGDynInstanceManager::Create(u32 maxInstances, u32 slotCount, u32 drawCallsPerSlot)
{
    (void)Destroy();
    if (maxInstances == 0 || slotCount == 0 || drawCallsPerSlot == 0)
        return ZYR_RAISE(kCodeError, "Dynamic instances: the limits must not be 0");
    // A non-zero m_maxInstances is what marks the manager as created, for IsCreated and Destroy
    // alike. The failure paths below therefore release the buffers themselves and set it back to
    // 0.
    m_maxInstances = maxInstances;
    m_slotCapacity = slotCount;
    // Holds half of the draw entries: the buffers and Upload both use twice this number, so the
    // two places must change together. 64 slots of 4 draws give 256 here and 512 entries.
    m_halfBudget = slotCount * drawCallsPerSlot;
    m_drawEntries = 0;
    m_slots.reserve(slotCount);
    // The view counts are read once and size the buffers below. Upload lays out its offsets with
    // this stored m_views, not with the current setting, so offsets and buffer sizes agree.
    m_views = std::max(1u, GetRenderViewCount());
    m_maxViewports = std::max(1u, GetMaxViewportCount());
    const u32 budget = 2 * m_halfBudget;

    // Sized in 4-byte words rather than in records, which is why Upload passes this buffer's
    // offset as an instance index times the words per record.
    m_data.CreateStructuredBuffer(4, maxInstances * kDynInstanceDataWords, 1, 0, 0, 0, 0, nullptr,
                                  "Dynamic instance data buffer");
    m_prevTransforms.CreateStructuredBuffer(4, maxInstances * kDynInstancePrevTransformWords, 1, 0, 0, 0, 0, nullptr,
                                            "Dynamic instance prev xform buffer");
    m_visible.CreateTypedBuffer(m_views * drawCallsPerSlot * maxInstances, kUintFormat, 0, 1, 1, nullptr,
                                "Dynamic instance visible index buffer");
    // One count per slot and view, with a slot's views side by side. The first word of each draw
    // call entry points into this layout.
    m_counts.CreateTypedBuffer(m_views * slotCount, kUintFormat, 0, 1, 1, nullptr, "Dynamic instance count buffer");
    m_sortIndices.CreateTypedBuffer(maxInstances * m_maxViewports, kUintFormat, 0, 1, 1, nullptr,
                                    "Dynamic instance temp sort idx buffer");
    m_sortDepths[0].CreateTypedBuffer(maxInstances * m_maxViewports, kFloatFormat, 0, 1, 1, nullptr,
                                      "Dynamic instance temp sort depth buffer 0");
    m_sortDepths[1].CreateTypedBuffer(maxInstances * m_maxViewports, kFloatFormat, 0, 1, 1, nullptr,
                                      "Dynamic instance temp sort depth buffer 1");
    // One element is the three 32-bit words that Upload writes per sub-mesh entry.
    m_drawCalls.CreateStructuredBuffer(12, budget, 1, 0, 0, 0, 0, nullptr, "Dynamic instance draw call data buffer");
    m_visibilityConstants.CreateConstantBuffer(kVisibilityConstantBytes, 1, 0, 3, nullptr,
                                               "Dynamic instance visibility constant buffer");
    m_sortConstants.CreateConstantBuffer(kVisibilityConstantBytes, 1, 0, 3, nullptr,
                                         "Dynamic instance sort constant buffer");
    m_drawArgsConstants.CreateConstantBuffer(4, 1, 0, 3, nullptr, "Dynamic instance draw args constant buffer");
    // Each draw entry owns one 20-byte argument record per view, so entry 3 with 2 views starts at
    // byte 20 * 2 * 3 = 120.
    CreateIndirectArgsBuffer(&m_drawArgs, kDrawArgsBytes * m_views * budget, 0, 1, nullptr,
                             "Dyn Instance Mgr Draw Args");
    CreateRawBufferUAV(&m_drawArgsView, m_drawArgs);
    // A buffer added to the class belongs in this list and in the one in ReleaseGpu; otherwise its
    // failure goes unnoticed here or it is not released there.
    const CGBuffer* made[] = {&m_data,          &m_prevTransforms,   &m_visible,
                              &m_counts,        &m_sortIndices,      &m_sortDepths[0],
                              &m_sortDepths[1], &m_drawCalls,        &m_visibilityConstants,
                              &m_sortConstants, &m_drawArgsConstants};
    const bool buffersMade =
        std::all_of(std::begin(made), std::end(made), [](const CGBuffer* buffer) { return buffer->buffer != nullptr; });
    // The draw list is set up last, and only when every buffer exists, because it is handed
    // pointers to three of them.
    if (!buffersMade || m_drawArgsView == nullptr ||
        !m_drawList.Init(&m_data, &m_prevTransforms, &m_visible, slotCount, budget))
    {
        ReleaseGpu();
        m_maxInstances = 0;
        return ZYR_RAISE(kCodeError, "Dynamic instances: the device refused a buffer");
    }

    m_shaders = std::make_unique<CGStandaloneShader[]>(kComputeShaderCount);
    for (u32 i = 0; i < kComputeShaderCount; ++i)
        if (const ErrCode code = m_shaders[i].Load(kShaderNames[i], EGsStage::Compute); code != kOk)
        {
            // A manager without its shaders would take slots it can never cull or draw: nothing is kept.
            ReleaseGpu();
            m_maxInstances = 0;
            return code;
        }
    return kOk;
}

void CGDynInstanceManager::ReleaseGpu()
{
    // The draw list was given pointers to the instance buffers, so it is released before they are.
    m_drawList.Release();
    for (CGBuffer* buffer :
         {&m_data, &m_prevTransforms, &m_visible, &m_counts, &m_sortIndices, &m_sortDepths[0], &m_sortDepths[1],
          &m_drawCalls, &m_visibilityConstants, &m_sortConstants, &m_drawArgsConstants})
        buffer->Release();
    if (m_drawArgsView != nullptr)
        m_drawArgsView->Release();
    if (m_drawArgs != nullptr)
        m_drawArgs->Release();
    // Cleared so that a second call, for example from a failed Create after an earlier Destroy,
    // does not release them twice.
    m_drawArgsView = nullptr;
    m_drawArgs = nullptr;
    m_shaders.reset();
}

ErrCode CGDynInstanceManager::Destroy()
{
    // Also makes the destructor harmless after an explicit Destroy, and lets Create call this
    // unconditionally.
    if (m_maxInstances == 0)
        return kOk;
    ErrCode first = kOk;
    // Taken from the back so that no entries have to move. A failing removal does not stop the
    // loop: every slot is removed and the first error is kept.
    while (!m_slots.empty())
        if (const ErrCode code = RemoveSlotAt(static_cast<u32>(m_slots.size() - 1)); code != kOk && first == kOk)
            first = code;
    ReleaseGpu();
    m_slots = {};
    RebuildSlotIndex();
    m_maxInstances = 0;
    m_halfBudget = 0;
    m_drawEntries = 0;
    m_uploaded.clear();
    return first;
}

u32 CGDynInstanceManager::LowerBound(u64 key) const
{
    // Gives the table size when every key is smaller. AddSlot uses the result both to detect a
    // duplicate and as the insertion point, which is what keeps the table sorted.
    const auto it = std::lower_bound(m_slots.begin(), m_slots.end(), key,
                                     [](const SSlotEntry& entry, u64 k) { return entry.key < k; });
    return static_cast<u32>(it - m_slots.begin());
}

void CGDynInstanceManager::RebuildSlotIndex()
{
    // A power of two lets the probe wrap with a mask, and a table at most a quarter full
    // guarantees an empty entry to end each search. A capacity of 100 needs 400 entries and gets
    // 512.
    u64 size = 16;
    while (size < 4ull * std::max<u64>(m_slotCapacity, m_slots.size()))
        size *= 2;
    m_slotIndex.assign(size, SSlotIndexEntry{0, nullptr, nullptr, nullptr, 0});
    m_slotIndexMask = size - 1;
    // Taken again each time because the assignment above may have moved the storage.
    m_slotIndexEntries = m_slotIndex.data();
    for (const SSlotEntry& entry : m_slots)
    {
        // Linear probing from the home position. It must step exactly as FindIndexEntry does, or a
        // stored key would not be found.
        u64 at = SlotIndexHome(entry.key, size - 1);
        while (m_slotIndex[at].slot != nullptr)
            at = (at + 1) & (size - 1);
        SDynInstanceSlot& slot = *entry.slot;
        // These raw pointers stay valid because AddSlot sizes both vectors once, before the index
        // is rebuilt, and nothing here resizes them later. The smaller of the two sizes becomes
        // the capacity, so the single range check of a transform write covers the records too.
        m_slotIndex[at] = {entry.key, &slot, slot.states.data(), slot.records.data(),
                           std::min<u64>(slot.pool.GetCapacity(), slot.records.size())};
    }
}

u32 CGDynInstanceManager::FindSlotIndex(CSymbol64 group, CSymbol64 asset) const
{
    // Only the combined key is compared, not the two symbols, just as in AddSlot and RemoveSlot.
    const u64 key = group.Value() ^ asset.Value();
    const u32 at = LowerBound(key);
    return at < m_slots.size() && m_slots[at].key == key ? at : ~0u;
}

ErrCode CGDynInstanceManager::AddSlot(CSymbol64 group, CSymbol64 asset, u32 maxCount)
{
    CSpinLockScope scope(m_lock);
    const u64 key = group.Value() ^ asset.Value();
    const u32 at = LowerBound(key);
    if (at < m_slots.size() && m_slots[at].key == key)
    {
        char groupText[24], assetText[24];
        return ZYR_RAISE(kCodeError, "An instance slot of name '%s:%s' already exists!", SymbolText(group, groupText),
                         SymbolText(asset, assetText));
    }
    if (m_slots.size() >= m_slotCapacity)
        return ZYR_RAISE(kCodeError, "Exceeded the number of allocated dynamic instance slots! Bump the maximum "
                                     "count 'kMaxDynamicInstanceSlots' in config.ini");
    // The table holds the slot as a plain pointer and owns it until RemoveSlotAt takes it back.
    // Being on the heap, the slot keeps its address when table entries shift.
    auto* slot = new SDynInstanceSlot;
    slot->group = group;
    slot->asset = asset;
    slot->pool.Init(maxCount);
    slot->records.assign(maxCount, SDynInstanceRecords{});
    slot->states.assign(maxCount, kInstanceFree);
    // Inserting moves the table index of every slot with a larger key, so an index from
    // FindSlotIndex does not outlive a slot change. Instance handles carry the key for this
    // reason.
    m_slots.insert(m_slots.begin() + at, SSlotEntry{key, slot});
    RebuildSlotIndex();
    // Runs after the slot is in the table, so whatever a failed build has already made is still
    // reached by RemoveSlot or Destroy.
    return BuildSlot(*slot);
}

ErrCode CGDynInstanceManager::BuildSlot(SDynInstanceSlot& slot)
{
    // Made before the meshes, whose set-up below is given the addresses of these buffers.
    slot.constants.CreateBuffers(true, true);
    if (const ErrCode code = slot.instance.LoadAndActivate(slot.asset); code != kOk)
        return code;
    const CGDynamicInstanceResource* resource = slot.instance.Get();
    const SGMeshData& data = resource->GetData();
    const u64 parts = data.meshes.Count();
    slot.meshes = std::make_unique<CGMesh[]>(parts);
    f32 lo[3], hi[3];
    for (u32 k = 0; k < 3; ++k)
    {
        // Inverted infinite bounds, so that the first part's box replaces them whatever its
        // values.
        lo[k] = std::numeric_limits<f32>::infinity();
        hi[k] = -std::numeric_limits<f32>::infinity();
    }
    for (u64 i = 0; i < parts; ++i)
    {
        SGMeshSetupDesc desc;
        desc.dynamicInstance = resource;
        desc.meshIndex = i;
        // Null when the asset names no materials, since element 0 of an empty array must not be
        // referenced; the shader sets are handled likewise.
        desc.materials = slot.instance.GetMaterialCount() != 0 ? &slot.instance.GetMaterial(0) : nullptr;
        desc.materialCount = slot.instance.GetMaterialCount();
        desc.shaderSets = slot.instance.GetShaderSetCount() != 0 ? &slot.instance.GetShaderSet(0) : nullptr;
        desc.shaderSetCount = slot.instance.GetShaderSetCount();
        desc.passA = 1;
        desc.ownerBuffer = &slot.constants.GetObjectBuffer();
        desc.lightingBuffer = &slot.constants.GetLightingBuffer();
        desc.vertexBinding = &slot.constants.GetProbeBuffer();
        // Counted before the set-up so that a failed part is released with the others.
        slot.meshCount = i + 1;
        if (const ErrCode code = slot.meshes[i].Setup(desc); code != kOk)
            return code;
        // One sorted part is enough to mark the whole slot, as sorting is decided per slot.
        if (slot.meshes[i].IsSorted())
            slot.sorted = 1;
        for (u32 k = 0; k < 3; ++k)
        {
            lo[k] = std::min(lo[k], data.meshes[i].F32(NMeshRecord::kBoxMin + 4 * k));
            hi[k] = std::max(hi[k], data.meshes[i].F32(NMeshRecord::kBoxMax + 4 * k));
        }
    }
    // With no parts the bounds are still infinite, so the sphere keeps its zero default.
    if (parts != 0)
    {
        // The radius is half the box diagonal, so the sphere encloses the box. A box from (0, 0,
        // 0) to (2, 4, 4) has centre (1, 2, 2), a squared diagonal of 4 + 16 + 16 = 36 and a
        // radius of 3.
        f32 extent = 0.0f;
        for (u32 k = 0; k < 3; ++k)
        {
            slot.sphere[k] = (lo[k] + hi[k]) * 0.5f;
            extent += (hi[k] - lo[k]) * (hi[k] - lo[k]);
        }
        slot.sphere[3] = std::sqrt(extent) * 0.5f;
    }
    return kOk;
}

ErrCode CGDynInstanceManager::RemoveSlot(CSymbol64 group, CSymbol64 asset)
{
    CSpinLockScope scope(m_lock);
    const u64 key = group.Value() ^ asset.Value();
    const u32 at = LowerBound(key);
    if (at >= m_slots.size() || m_slots[at].key != key)
    {
        char groupText[24], assetText[24];
        return ZYR_RAISE(kCodeError, "Instance slot '%s:%s' not found!", SymbolText(group, groupText),
                         SymbolText(asset, assetText));
    }
    return RemoveSlotAt(at);
}

ErrCode CGDynInstanceManager::RemoveSlotAt(u32 index)
{
    // Takes no lock itself, since RemoveSlot already holds it when it calls.
    SDynInstanceSlot* slot = m_slots[index].slot;
    // The slot leaves the table and the index before anything is torn down, so a lookup by key no
    // longer reaches it. The memory goes at return, when the owning pointer below ends.
    m_slots.erase(m_slots.begin() + index);
    RebuildSlotIndex();
    std::unique_ptr<SDynInstanceSlot> owned(slot);
    ErrCode first = kOk;
    for (u64 i = 0; i < slot->meshCount; ++i)
    {
        // The draw list refers to meshes by pointer, so a mesh's draws go before the mesh is
        // released.
        m_drawList.RemoveMeshDraws(&slot->meshes[i]);
        if (const ErrCode code = slot->meshes[i].Release(); code != kOk && first == kOk)
            first = code;
    }
    // Comes after the meshes, which were set up from this instance's resource, materials and
    // shader sets.
    if (const ErrCode code = slot->instance.DeactivateAndUnload(); code != kOk && first == kOk)
        first = code;
    return first;
}

void CGDynInstanceManager::SetSlotViewMask(CSymbol64 group, CSymbol64 asset, i32 mask)
{
    CSpinLockScope scope(m_lock);
    if (SDynInstanceSlot* slot = FindSlot(group.Value() ^ asset.Value()))
        slot->viewMask = mask;
}

SDynInstanceHandle CGDynInstanceManager::AllocateInstance(CSymbol64 group, CSymbol64 asset)
{
    CSpinLockScope scope(m_lock);
    const u64 key = group.Value() ^ asset.Value();
    SDynInstanceSlot* slot = FindSlot(key);
    if (slot == nullptr)
        return {};
    // The pool answers ~0 when it is full, which becomes the empty handle.
    const u64 index = slot->pool.Take();
    if (index == ~0ull)
        return {};
    // The default transform with no reflection probe; the first write restarts the history.
    const SDynInstanceTransform transform;
    PackDynInstanceRecordsFrom(&slot->records[index].data, &slot->records[index].previous, &transform, 0xFF, 0xFFFF, 0,
                               -1, 0xFFFFFFFFu);
    // Makes the first SetInstanceTransform pack without history, so the instance does not appear
    // to move from the default position. Upload goes by the pool's used bits and not by this
    // state, so an instance not yet written is already uploaded with the default transform.
    slot->states[index] = kInstanceFresh;
    return {key, index};
}

u64 CGDynInstanceManager::FreeInstance(const SDynInstanceHandle& handle)
{
    if (handle.index == ~0ull)
        return 0;
    CSpinLockScope scope(m_lock);
    SDynInstanceSlot* slot = FindSlot(handle.slotKey);
    if (slot == nullptr)
        return 0;
    // The state changes only when the pool really freed the index. From then on, writes through an
    // old handle are ignored until the index is allocated again.
    if (slot->pool.Free(handle.index))
        slot->states[handle.index] = kInstanceFree;
    return slot->pool.GetLiveCount();
}

void CGDynInstanceManager::ResetObjectTransforms(CGRenderer* renderer)
{
    CSpinLockScope scope(m_lock);
    const CMatrix44 identity{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    for (const SSlotEntry& entry : m_slots)
    {
        // Instances carry their own transforms in their records, so the slot's object transform
        // must stay neutral.
        entry.slot->constants.SetTransforms(identity, identity, 0);
        if (renderer != nullptr)
            renderer->AddFrameUpdateObject(&entry.slot->constants);
    }
}

void CGDynInstanceManager::ApplyReflectionProbes(u32 i, const CGSceneList& scenes)
{
    if (i >= m_slots.size())
        return;
    SDynInstanceSlot& slot = *m_slots[i].slot;
    // The centroid is the one left by the last Upload, or the origin for a slot that has not
    // uploaded any instances yet.
    const i32 probe = scenes.FindProbeForPoint(slot.centroid, static_cast<u32>(slot.viewMask));
    const u32 words[4] = {static_cast<u32>(probe), 0, 0, 0xFFFFFFFFu};
    slot.constants.SetProbeConstants(words);
    // The draw byte of every record names the probe (the next Upload copies them).
    const u32 drawWord = 0xFFFF0000u | (static_cast<u32>(probe) & 0xFFu);
    // The highest used index is inclusive, and the second test keeps a slot without records from
    // being read at index 0.
    for (u64 k = 0; k <= slot.pool.GetHighestUsed() && k < slot.records.size(); ++k)
        if (slot.pool.IsUsed(k))
            slot.records[k].data.words[7] = drawWord;
}

void CGDynInstanceManager::UpdateIrradiance(u32 i, const CGSceneList& scenes)
{
    if (i >= m_slots.size())
        return;
    SDynInstanceSlot& slot = *m_slots[i].slot;
    SGLightingRecord record;
    scenes.SampleIrradiance(slot.centroid, &record, static_cast<u32>(slot.viewMask));
    slot.constants.SetLighting(record);
}

void CGDynInstanceManager::ClampedCounts(std::vector<u32>* counts) const
{
    counts->assign(m_slots.size(), 0);
    u64 total = 0;
    // Slots are served in table order until the budget is spent. With a budget of 100 and 60, 50
    // and 20 live instances, the counts are 60, 40 and 0.
    for (size_t s = 0; s < m_slots.size() && total < m_maxInstances; ++s)
    {
        const u64 live = m_slots[s].slot->pool.GetLiveCount();
        const u64 n = std::min<u64>(live, m_maxInstances - total);
        (*counts)[s] = static_cast<u32>(n);
        total += n;
    }
}

namespace
{
// Copies count instances' records into the buffers' arrays and adds their positions (the data records' first
// three words) to four running sums taken in turn (each addition waits on the one four instances back rather than on
// the last).
void CopyRecords(const SDynInstanceRecords* records, u32 count, SGDynInstanceData* data,
                 SGDynInstancePrevTransform* prev, __m128 sums[4])
{
    // The fourth lane (quaternion bits) is masked off: as a float it may be a denormal.
    const __m128 lanes = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    const auto load = [](const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); };
    const auto store = [](void* at, __m128i value) { _mm_storeu_si128(static_cast<__m128i*>(at), value); };
    // Both records in 16-byte loads and stores, the last of each overlapping the one before it; the position. The
    // pointers step on (indexed addressing of the 44- and 28-byte arrays costs several instructions a record).
    const auto copy = [&]()
    {
        // A record is 72 bytes: the instance data in bytes 0 to 43 and the previous transform in
        // 44 to 71. Changing either struct means changing the offsets below.
        const u8* from = reinterpret_cast<const u8*>(records++);
        u8* dataBytes = reinterpret_cast<u8*>((data++)->words);
        u8* prevBytes = reinterpret_cast<u8*>((prev++)->words);
        const __m128i low = load(from);
        store(dataBytes, low);
        store(dataBytes + 16, load(from + 16));
        // Bytes 28 to 43, repeating 28 to 31, so that the copy ends exactly at the data record's
        // end. The last load of the previous transform, at 56, likewise ends at byte 72.
        store(dataBytes + 28, load(from + 28));
        store(prevBytes, load(from + 44));
        store(prevBytes + 12, load(from + 56));
        return _mm_and_ps(_mm_castsi128_ps(low), lanes);
    };
    __m128 s0 = sums[0], s1 = sums[1], s2 = sums[2], s3 = sums[3];
    u32 k = 0;
    for (; k + 4 <= count; k += 4)
    {
        s0 = _mm_add_ps(s0, copy());
        s1 = _mm_add_ps(s1, copy());
        s2 = _mm_add_ps(s2, copy());
        s3 = _mm_add_ps(s3, copy());
    }
    // The up to three records left over all go to the first sum; the caller adds the four sums
    // together anyway.
    for (; k < count; ++k)
        s0 = _mm_add_ps(s0, copy());
    sums[0] = s0;
    sums[1] = s1;
    sums[2] = s2;
    sums[3] = s3;
}
} // namespace

void CGDynInstanceManager::Upload()
{
    CSpinLockScope scope(m_lock);
    // Cleared before any early return, so that last frame's draws do not survive when there are no
    // slots or a buffer cannot be mapped.
    m_drawList.Clear();
    m_drawEntries = 0;
    m_uploaded.assign(m_slots.size(), 0);
    if (m_slots.empty() || m_maxInstances == 0)
        return;
    // Discarding drops the old contents, so each Upload has to write every live instance again,
    // changed or not.
    auto* data = static_cast<SGDynInstanceData*>(m_data.MapDiscard());
    auto* prev = static_cast<SGDynInstancePrevTransform*>(m_prevTransforms.MapDiscard());
    auto* calls = static_cast<u32*>(m_drawCalls.MapDiscard());
    // If one buffer cannot be mapped, the frame goes without dynamic instances: the draw list, the
    // entry count and the uploaded counts are already reset.
    if (data == nullptr || prev == nullptr || calls == nullptr)
    {
        for (const CGBuffer* buffer : {&m_data, &m_prevTransforms, &m_drawCalls})
            buffer->Unmap();
        return;
    }
    ClampedCounts(&m_uploaded);
    const u32 budget = 2 * m_halfBudget;
    // Three running positions: the next instance in the two record buffers, the next place in the
    // visible index buffer, and the next draw entry.
    u32 first = 0, visibleBase = 0, entry = 0;
    for (size_t s = 0; s < m_slots.size(); ++s)
    {
        SDynInstanceSlot& slot = *m_slots[s].slot;
        const u32 n = m_uploaded[s];
        // Such a slot takes no offsets record and keeps its earlier centroid, and the division by
        // n below never sees 0.
        if (n == 0)
            continue;
        const u32 record = m_drawList.PushOffsets(first * kDynInstanceDataWords, first, visibleBase, n);
        const CGDynamicInstanceResource* resource = slot.instance.Get();
        // A full offsets table answers kFull: such a slot's meshes get no entries (they would name no record).
        if (record != CGDynInstanceOffsetTable::kFull && resource != nullptr)
        {
            const SGMeshData& meshData = resource->GetData();
            // The budget is tested in both loops because the argument and draw call buffers hold
            // exactly that many entries. The mesh is given the byte offset of its first entry, the
            // step from one sub-mesh to the next and the step from one view to the next: 120, 40
            // and 20 for entry 3 with 2 views.
            for (u64 i = 0; i < slot.meshCount && entry < budget; ++i)
            {
                (void)m_drawList.AddMeshDraw(&slot.meshes[i], record, static_cast<u32>(slot.viewMask), slot.centroid,
                                             m_drawArgs, kDrawArgsBytes * m_views * entry, kDrawArgsBytes * m_views,
                                             kDrawArgsBytes);
                u64 subFirst = 0, subCount = 0;
                SubMeshRange(meshData, i, &subFirst, &subCount);
                const u32 indexCount = MeshIndexCount(meshData, i);
                for (u64 k = 0; k < subCount && entry < budget; ++k, ++entry)
                {
                    // The position of the slot's first count in the count buffer. It uses the
                    // table index s, so empty slots keep their place: slot 3 with 2 views gives 6.
                    calls[3 * entry] = static_cast<u32>(s) * m_views;
                    calls[3 * entry + 1] = indexCount;
                    calls[3 * entry + 2] = 0;
                }
            }
        }
        // The live records as their writes packed them, a run of consecutive used indices at a time (found a
        // used-bit word at a time), and the sum of their positions for the centroid.
        __m128 sums[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        u32 written = 0;
        const u64 lastWord = slot.pool.GetHighestUsed() >> 6;
        // Walks the used bits 64 indices at a time, so a run that crosses a word boundary is
        // copied in two pieces. Gaps are closed up in the buffers, so an instance's place there is
        // not its pool index.
        for (u64 w = 0; w <= lastWord && written < n; ++w)
            for (u64 bits = slot.pool.GetUsedWord(w); bits != 0 && written < n;)
            {
                const u64 start = static_cast<u64>(std::countr_zero(bits));
                // The cap matters when the budget cuts the slot short in the middle of a run.
                const u32 length = std::min<u32>(static_cast<u32>(std::countr_one(bits >> start)), n - written);
                const u64 at = (w << 6) + start;
                CopyRecords(slot.records.data() + at, length, data + first + written, prev + first + written, sums);
                written += length;
                // Clears the run (a run reaching the top bit carries out of the word).
                bits &= bits + (bits & (~bits + 1));
            }
        const __m128 total = _mm_add_ps(_mm_add_ps(sums[0], sums[1]), _mm_add_ps(sums[2], sums[3]));
        alignas(16) f32 sum[4];
        _mm_store_ps(sum, total);
        // Averages over the uploaded instances only, so those cut by the budget do not count
        // towards the centroid.
        const f32 share = 1.0f / static_cast<f32>(n);
        slot.centroid = CVector3{sum[0] * share, sum[1] * share, sum[2] * share};
        first += n;
        // Any view may see all n instances, so each gets room for n indices: 10 instances and 3
        // views take 30.
        visibleBase += n * m_views;
    }
    m_data.Unmap();
    m_prevTransforms.Unmap();
    m_drawCalls.Unmap();
    m_drawEntries = entry;
    m_drawList.Upload();
}
} // namespace NZyrEngine
