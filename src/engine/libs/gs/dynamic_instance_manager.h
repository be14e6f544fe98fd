#pragma once

#include "containers/symbol64.h"
#include "gs/dynamic_instance_data.h"
#include "gs/dynamic_instance_instance.h"
#include "gs/dynamic_instance_offsets.h"
#include "gs/dynamic_instance_pack.h"
#include "gs/dynamic_instance_pool.h"
#include "gs/gpu_buffer.h"
#include "gs/mesh.h"
#include "gs/object_constant_set.h"
#include "numerics/vector.h"
#include "os/sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace NZyrEngine
{
class CMatrix44;
class CGRawInterface;
class CGStandaloneShader;
class CGRenderer;
class CGSceneList;

// The caller's name of one instance: the slot key (group XOR asset) and the index in the slot. {~0, ~0} is none.
struct SDynInstanceHandle
{
    u64 slotKey = ~0ull;
    u64 index = ~0ull;
};

// What the caller writes for an instance every simulation frame (64 bytes, written whole).
struct SDynInstanceTransform
{
    f32 rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    f32 position[3] = {0.0f, 0.0f, 0.0f};
    f32 scale[3] = {1.0f, 1.0f, 1.0f};
    // Not read by the manager.
    u32 flags[2] = {0, 0};
    f32 colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
};
static_assert(sizeof(SDynInstanceTransform) == 64);

// Both GPU records of one instance index side by side, so that a write touches one run of memory.
struct SDynInstanceRecords
{
    SGDynInstanceData data;
    SGDynInstancePrevTransform previous;
};
static_assert(sizeof(SDynInstanceRecords) == 72);

// One registered slot: the mesh asset's instance and a mesh per mesh part (drawn with the slot's object
// constants), the instance pool, the bounding sphere of the parts' boxes in the mesh's space (xyz centre, w radius),
// the mean position of the instances of the last Upload, whether any part draws sorted, and the viewport bits.
// Per instance index: both records as the last write packed them, side by side (Upload copies the live ones into
// the two buffers, a run of consecutive indices at a time; a record's first three words are the position, its draw
// byte the reflection probe), and its state for the writes: free, live, or fresh (allocated and not yet written:
// the first write restarts the history). The caller keeps its transforms: the manager keeps their packed form only.
struct SDynInstanceSlot
{
    CSymbol64 group;
    CSymbol64 asset;
    CGDynamicInstanceInstance instance;
    CGDynInstancePool pool;
    std::vector<SDynInstanceRecords> records;
    std::vector<u8> states;
    std::unique_ptr<CGMesh[]> meshes;
    u64 meshCount = 0;
    CGObjectConstantSet constants;
    f32 sphere[4] = {};
    CVector3 centroid{0.0f, 0.0f, 0.0f};
    u32 sorted = 0;
    i32 viewMask = -1;
};

// The one manager of movable mesh copies: game code registers a slot per (group, mesh asset), allocates instances
// in it and writes their transforms during simulation. Once a frame Upload packs every live instance (up to the
// instance budget, slots in ascending key order) into the instance and previous-transform buffers and the draw
// list's entries; Render then culls each slot against every listed view on the GPU (visible indices appended per
// slot and view), writes the indexed indirect arguments from the counts and sorts the visible instances of sorted
// slots by view depth in every viewport's main view.
//
// A transform write packs the instance's record at once, in place in the slot's record array (the record of the
// write before it becomes the previous transform's record), so that Upload only copies the live records: the
// packing runs while the caller's transform is at hand, once per write, and the previous transform is never packed
// a second time.
//
// Slot changes, allocation, freeing and Upload take the spin lock; transform writes and Render rely on the frame
// order (writes during simulation, Upload and Render in the canvas's render step).
class CGDynInstanceManager
{
public:
    static constexpr u32 kComputeShaderCount = 7;
    // An instance index's state (SDynInstanceSlot::states).
    static constexpr u8 kInstanceFree = 0;
    static constexpr u8 kInstanceLive = 1;
    static constexpr u8 kInstanceFresh = 2;
    // Bytes of one indexed indirect draw.
    static constexpr u32 kDrawArgsBytes = 20;
    // Elements the sort shaders handle per group.
    static constexpr u32 kSortGroupSize = 512;

    CGDynInstanceManager();
    ~CGDynInstanceManager();
    CGDynInstanceManager(const CGDynInstanceManager&) = delete;
    CGDynInstanceManager& operator=(const CGDynInstanceManager&) = delete;

    // Sizes the buffers for maxInstances live instances, slotCount slots and drawCallsPerSlot draws per slot at the
    // render settings' current view counts, then loads the seven compute shaders; the first error (nothing kept).
    ErrCode Create(u32 maxInstances, u32 slotCount, u32 drawCallsPerSlot);
    // Removes every slot and releases everything; the first removal error. 0 at once when never created.
    ErrCode Destroy();
    bool IsCreated() const { return m_maxInstances != 0; }

    // Registers the slot (group, asset) with room for maxCount instances, loads the asset and builds its meshes.
    // A duplicate or a full table is refused (nothing changed); a load or build error is returned with the slot
    // left registered until it is removed.
    ErrCode AddSlot(CSymbol64 group, CSymbol64 asset, u32 maxCount);
    // Removes the slot; "Instance slot '%s:%s' not found!" when absent.
    ErrCode RemoveSlot(CSymbol64 group, CSymbol64 asset);
    // Sets the viewport bits the slot draws in; nothing for an unknown slot.
    void SetSlotViewMask(CSymbol64 group, CSymbol64 asset, i32 mask);
    // A new instance with the default transform; {~0, ~0} when the slot is unknown or full.
    SDynInstanceHandle AllocateInstance(CSymbol64 group, CSymbol64 asset);
    // Frees the handle's index; the slot's remaining live count (0 for the invalid index or an unknown slot). An
    // index that is not in use is left alone.
    u64 FreeInstance(const SDynInstanceHandle& handle);
    // Stores the transform; the previous transform becomes the last one written (or this one, after allocation).
    // A handle naming no slot or a free index is ignored. Inline: callers write many instances in a loop, each a
    // slot lookup and the packing of one record, in place.
    void SetInstanceTransform(const SDynInstanceHandle& handle, const SDynInstanceTransform& transform)
    {
        const SSlotIndexEntry& slot = FindIndexEntry(handle.slotKey);
        const u64 index = handle.index;
        if (index >= slot.capacity)
            return;
        u8& state = slot.states[index];
        if (state != kInstanceLive) [[unlikely]]
        {
            if (state == kInstanceFree)
                return;
            state = kInstanceLive;
            NDynInstancePack::PackMotion(&slot.records[index].data, &slot.records[index].previous,
                                         reinterpret_cast<const u8*>(&transform), false);
            return;
        }
        SDynInstanceRecords& records = slot.records[index];
        // Callers commonly write a slot's instances in index order, interleaved with other slots' (too many
        // streams for the hardware's prefetcher): the records two indices on are fetched ahead (a prefetch past the
        // array's end is harmless).
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(&records) + 2 * sizeof(records)),
                     _MM_HINT_T0);
        NDynInstancePack::PackMotion(&records.data, &records.previous, reinterpret_cast<const u8*>(&transform), true);
    }

    // Once a frame: packs the instances and the draw entries into the buffers (see the class comment).
    void Upload();
    // Culling, draw arguments and sorting for viewCount render views (their indices and view-projection
    // matrices); nothing without draw entries or without the compute shaders.
    void Render(CGRawInterface* raw, u32 viewCount, const u32* viewIndices, const CMatrix44* viewProjections);

    // Every slot's object constants get identity world and previous world and are queued with the renderer
    // (once a frame, before the draw jobs).
    void ResetObjectTransforms(CGRenderer* renderer);
    // The per-slot lighting jobs of slot table index i (nothing past the table): the reflection probe the scenes
    // find at the slot's centroid within its view mask, written into its probe constants and every live
    // instance's record; the irradiance sampled there into its lighting constants.
    void ApplyReflectionProbes(u32 i, const CGSceneList& scenes);
    void UpdateIrradiance(u32 i, const CGSceneList& scenes);

    // The draw jobs: the meshes of the last Upload queued for the main pass (main and prepass draws at each slot's
    // centroid), as shadow casters, and for the cascades.
    void RenderMain(const SGMeshQueueContext& context) { m_drawList.QueueMainDraws(context); }
    void RenderShadows(const SGMeshQueueContext& context) { m_drawList.QueueShadowDraws(context); }
    void RenderCascadeShadows(const SGMeshQueueContext& context) { m_drawList.QueueShadowDraws(context); }

    // Sort passes a sorted slot of n instances needs: 0 for none, 1 up to 512, then one more per doubling.
    static u32 SortPassCount(u32 n);

    u32 GetSlotCount() const { return static_cast<u32>(m_slots.size()); }
    const SDynInstanceSlot& GetSlot(u32 i) const { return *m_slots[i].slot; }
    // The slot's table index, or ~0.
    u32 FindSlotIndex(CSymbol64 group, CSymbol64 asset) const;
    u32 GetDrawEntryCount() const { return m_drawEntries; }
    // The instances each slot uploaded in the last Upload (after the budget cut), in table order.
    const std::vector<u32>& GetUploadedCounts() const { return m_uploaded; }
    u32 GetViewCount() const { return m_views; }
    const CGDynInstanceOffsetTable& GetDrawList() const { return m_drawList; }
    CGDynInstanceOffsetTable& GetDrawList() { return m_drawList; }
    const CGBuffer& GetInstanceDataBuffer() const { return m_data; }
    const CGBuffer& GetPrevTransformBuffer() const { return m_prevTransforms; }
    const CGBuffer& GetVisibleIndexBuffer() const { return m_visible; }
    const CGBuffer& GetCountBuffer() const { return m_counts; }
    const CGBuffer& GetDrawCallBuffer() const { return m_drawCalls; }
    IGsResource* GetDrawArgsBuffer() const { return m_drawArgs; }
    // The dispatches the last Render issued.
    u32 GetLastDispatchCount() const { return m_dispatches; }

private:
    struct SSlotEntry
    {
        u64 key;
        SDynInstanceSlot* slot;
    };
    // An entry of the hashed index: the slot and, beside it, what a transform write reads of it (its states,
    // capacity and records, which stay in place for the slot's life), so that a write reaches its records through
    // one line of the index rather than a chain of loads through the slot.
    struct alignas(64) SSlotIndexEntry
    {
        u64 key;
        SDynInstanceSlot* slot;
        u8* states;
        SDynInstanceRecords* records;
        u64 capacity;
    };

    // Lower bound of key in the table.
    u32 LowerBound(u64 key) const;
    // The home position of a key in the index (Fibonacci hashing of the symbol bits).
    static u64 SlotIndexHome(u64 key, u64 mask) { return (key * 0x9E3779B97F4A7C15ull >> 32) & mask; }
    // The index entry of key, or the empty entry (no slot, capacity 0) where its search ends when absent: an
    // empty entry matching a key of 0 is that same answer. The index always has room: until the first slot change
    // it is one shared empty entry, so that a manager that never gets a slot allocates nothing.
    const SSlotIndexEntry& FindIndexEntry(u64 key) const
    {
        for (u64 at = SlotIndexHome(key, m_slotIndexMask);; at = (at + 1) & m_slotIndexMask)
        {
            const SSlotIndexEntry& entry = m_slotIndexEntries[at];
            if (entry.key == key || entry.slot == nullptr)
                return entry;
        }
    }
    SDynInstanceSlot* FindSlot(u64 key) const { return FindIndexEntry(key).slot; }
    static constexpr SSlotIndexEntry kNoSlotIndexEntry{0, nullptr, nullptr, nullptr, 0};
    // Refills the hashed index from the table (after every slot change).
    void RebuildSlotIndex();
    // Loads the slot's asset and builds its meshes (the pool and entries are sized before).
    ErrCode BuildSlot(SDynInstanceSlot& slot);
    ErrCode RemoveSlotAt(u32 index);
    // This frame's instance count of each slot in table order under the budget.
    void ClampedCounts(std::vector<u32>* counts) const;
    void Cull(CGRawInterface* raw, u32 viewCount, const u32* viewIndices, const CMatrix44* viewProjections,
              const std::vector<u32>& counts);
    void WriteDrawArgs(CGRawInterface* raw);
    void Sort(CGRawInterface* raw, const std::vector<u32>& counts);
    void ReleaseGpu();

    std::atomic<u32> m_lockWord{0};
    CSpinLock m_lock;
    std::vector<SSlotEntry> m_slots;
    // The slots by key, open addressing over a power of two at least four times the slot capacity (a transform
    // write finds its slot in one probe, nearly always, where the sorted table's search mispredicts its branches).
    std::vector<SSlotIndexEntry> m_slotIndex;
    // The index searched: m_slotIndex's entries, or the shared empty entry before the first slot change.
    const SSlotIndexEntry* m_slotIndexEntries = &kNoSlotIndexEntry;
    u64 m_slotIndexMask = 0;
    CGDynInstanceOffsetTable m_drawList;
    CGBuffer m_data;
    CGBuffer m_prevTransforms;
    CGBuffer m_visible;
    CGBuffer m_counts;
    CGBuffer m_sortIndices;
    CGBuffer m_sortDepths[2];
    CGBuffer m_drawCalls;
    CGBuffer m_visibilityConstants;
    CGBuffer m_sortConstants;
    CGBuffer m_drawArgsConstants;
    IGsResource* m_drawArgs = nullptr;
    IGsView* m_drawArgsView = nullptr;
    std::unique_ptr<CGStandaloneShader[]> m_shaders;
    u32 m_maxInstances = 0;
    u32 m_slotCapacity = 0;
    u32 m_halfBudget = 0;
    u32 m_drawEntries = 0;
    u32 m_views = 0;
    u32 m_maxViewports = 0;
    u32 m_dispatches = 0;
    std::vector<u32> m_uploaded;
};

// The packers read a transform in place as a source record.
static_assert(offsetof(SDynInstanceTransform, rotation) == offsetof(SGDynInstanceSource, rotation) &&
              offsetof(SDynInstanceTransform, position) == offsetof(SGDynInstanceSource, position) &&
              offsetof(SDynInstanceTransform, scale) == offsetof(SGDynInstanceSource, scale) &&
              offsetof(SDynInstanceTransform, colour) == offsetof(SGDynInstanceSource, tint) &&
              sizeof(SDynInstanceTransform) == sizeof(SGDynInstanceSource));

// The shadow pass's render-view hook for the manager given as argument: its Render on the default raw interface
// for every view of the frame (the shape of SGShadowPassHooks::renderViews).
void HandDynInstanceRenderViews(void* manager, u32 count, const u32* views, const CMatrix44* matrices);

// The canvas's manager, or null while no canvas exists.
CGDynInstanceManager* GetDynInstanceManager();
void SetDynInstanceManager(CGDynInstanceManager* manager);
} // namespace NZyrEngine
