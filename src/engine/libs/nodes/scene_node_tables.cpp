/*
 * Hands out slots in ten per-kind tables of scene nodes and turns the level and model tables into
 * the model and feature lists of a frame. Reset comes first: it takes the tables, lists and views
 * from the current allocator and readies the job graph, its records and a pair of sync counters.
 * Nodes then take slots with Acquire and give them back with Release, both under the table's own
 * spin lock, while RebuildFrameLists walks the tables without it. Teardown returns tables, lists,
 * views and counters, and the destructor runs it too.
 */
#include "nodes/scene_node_tables.h"

#include "base/spin_word.h"
#include "containers/error.h"
#include "memory/allocator_set.h"
#include "nodes/node3d.h"
#include "os/task_kernel.h"

namespace NZyrEngine
{
namespace
{
// True when a model takes part in the frame: scene loaded (flag 0x100 and load state 8) and not skipped (0x200).
bool IsModelLoaded(ISceneModel* model)
{
    const CNode3D* node = model->GetSceneNode();
    if (node == nullptr)
        return false;
    const u32 flags = node->GetFlags();
    // The load state is compared as a whole value, not as a bit. Flags 0x100 with state 8 pass;
    // flags 0x300 fail whatever the state.
    return (flags & kSceneModelFlagLoaded) != 0 && (flags & kSceneModelFlagSkipped) == 0 &&
           model->GetLoadState() == kSceneModelLoaded;
}

// An entry without a scene node counts as disabled, so the frame lists leave it out.
bool IsEntryEnabled(ISceneNodeEntry* entry)
{
    const CNode3D* node = entry->GetSceneNode();
    return node != nullptr && node->IsEnabled();
}
} // namespace

bool CSceneNodeTableBase::Acquire(void* entry, u64* outIndex)
{
    {
        CSpinWordGuard guard(lock);
        // A table without arrays and a full table both fall through to the error, which is
        // reported once the guard's scope has ended, so the lock is not held during the report.
        if (entries != nullptr && freeCount != 0)
        {
            // The free slots form a stack. After a reset it yields 0, 1, 2 and so on; later the
            // slot released last is handed out first.
            const u64 index = freeSlots[--freeCount];
            if (index > highestSlot)
                highestSlot = index;
            // The entry before the bit: the scene jobs read the table without the lock.
            entries[index] = entry;
            usedSlots.Set(index);
            *outIndex = index;
            return true;
        }
    }
    ReportError(ZYR_RAISE(kCodeError, "A scene node table of %llu slots has no free slot",
                          static_cast<unsigned long long>(capacity)));
    return false;
}

// Takes no lock. The fields go back to the empty state, so a second call frees nothing again and
// Acquire fails until ResetTable has run.
void CSceneNodeTableBase::Free()
{
    if (allocator != nullptr)
    {
        allocator->FreeAligned(entries);
        allocator->FreeAligned(freeSlots);
    }
    usedSlots.Release();
    entries = nullptr;
    freeSlots = nullptr;
    freeCount = 0;
    highestSlot = 0;
    capacity = 0;
    allocator = nullptr;
}

// The position in m_tables is the node kind, which Release uses as its index, so this order must
// match ESceneNodeKind.
CSceneNodeTables::CSceneNodeTables()
    : m_tables{&m_audioShapes,        &m_soundEmitters,    &m_soundListeners, &m_listenerLocators, &m_dynamicMeshes,
               &m_gpuParticleSystems, &m_dynamicInstances, &m_models,         &m_particleSystems,  &m_levels}
{
}

CSceneNodeTables::~CSceneNodeTables()
{
    Teardown();
}

void CSceneNodeTables::ReleaseSyncCounters()
{
    // m_scheduler is set only while both counters are held, and it is the scheduler that gave
    // them, so they go back to their owner even if the current scheduler has changed.
    if (m_scheduler != nullptr)
    {
        m_scheduler->FreeSyncCounter(m_phaseCounter);
        m_scheduler->FreeSyncCounter(m_animationCounter);
    }
    m_phaseCounter = nullptr;
    m_animationCounter = nullptr;
    m_scheduler = nullptr;
}

// May be called again: tables and counters already held are released before new ones are taken. An
// error return keeps what was taken up to that point, and Teardown frees it.
ErrCode CSceneNodeTables::Reset(u32 maxViewports)
{
    CAllocator* allocator = GetCurrentAllocator();
    if (allocator == nullptr)
        return ZYR_RAISE(kCodeError, "The scene node tables need a current allocator");
    static constexpr u32 kResetOrder[kSceneKindCount] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 7};
    for (u32 kind : kResetOrder)
    {
        if (!ResetTable(m_tables[kind], kTableCapacity, allocator))
            return ZYR_RAISE(kCodeError, "No memory for the scene node table of kind %u", kind);
    }
    CScratchArray<ISceneModel*>* modelLists[] = {&m_simulatedModels, &m_actors, &m_levelModels, &m_visibleActors};
    for (CScratchArray<ISceneModel*>* list : modelLists)
    {
        if (!list->Reset(allocator, kListCapacity))
            return ZYR_RAISE(kCodeError, "No memory for the scene's per-frame lists");
    }
    CScratchArray<ISceneModelFeature*>* featureLists[] = {&m_animationFeatures, &m_physicsFeatures,
                                                          &m_skinningFeatures};
    for (CScratchArray<ISceneModelFeature*>* list : featureLists)
    {
        if (!list->Reset(allocator, kListCapacity))
            return ZYR_RAISE(kCodeError, "No memory for the scene's feature lists");
    }
    if (!m_visibleActorSpheres.Reset(allocator, kListCapacity))
        return ZYR_RAISE(kCodeError, "No memory for the scene's visible-actor spheres");
    m_built = 0;

    // The graph's Run waits through the context of the thread that calls Reset. A thread without
    // one leaves the graph's worker as it was.
    if (CTaskKernel* worker = GetThreadTaskKernel(); worker != nullptr)
        m_jobGraph.SetWorker(worker);

    ReleaseSyncCounters();
    if (CTaskScheduler* scheduler = GetTaskScheduler(); scheduler != nullptr && scheduler->IsInitialised())
    {
        std::atomic<u64>* phase = scheduler->AllocSyncCounter();
        std::atomic<u64>* animation = scheduler->AllocSyncCounter();
        if (phase != nullptr && animation != nullptr)
        {
            m_scheduler = scheduler;
            m_phaseCounter = phase;
            m_animationCounter = animation;
        }
        else
        {
            // Both or neither: without a pair the phases run inline.
            scheduler->FreeSyncCounter(phase);
            scheduler->FreeSyncCounter(animation);
        }
    }

    if (!m_jobRecords.Reserve(kReservedJobRecords))
        return ZYR_RAISE(kCodeError, "No memory for the scene's job records");

    // With maxViewports 0 the old views are still released and none are taken.
    m_views.Release();
    if (maxViewports != 0 && !m_views.Reset(allocator, maxViewports))
        return ZYR_RAISE(kCodeError, "No memory for %u scene views", maxViewports);
    return kOk;
}

void CSceneNodeTables::Teardown()
{
    for (CSceneNodeTableBase* table : m_tables)
        table->Free();
    m_simulatedModels.Release();
    m_actors.Release();
    m_levelModels.Release();
    m_visibleActors.Release();
    m_visibleActorSpheres.Release();
    m_animationFeatures.Release();
    m_physicsFeatures.Release();
    m_skinningFeatures.Release();
    ReleaseSyncCounters();
    m_views.Release();
}

// Drops all entries of the table, so slot indices from before the call are void: releasing one
// later could free the slot of another node. The fields are filled in only after every allocation
// has succeeded, so a failure leaves the table without storage.
bool CSceneNodeTables::ResetTable(CSceneNodeTableBase* table, u64 n, CAllocator* allocator)
{
    table->Free();
    if (n == 0)
        return true;
    if (allocator == nullptr)
        return false;
    void** entries = static_cast<void**>(allocator->AllocateAligned(16, n * sizeof(void*)));
    u64* freeSlots = entries != nullptr ? static_cast<u64*>(allocator->AllocateAligned(16, n * sizeof(u64))) : nullptr;
    if (freeSlots == nullptr || !table->usedSlots.Reset(allocator, n))
    {
        allocator->FreeAligned(freeSlots);
        allocator->FreeAligned(entries);
        return false;
    }
    for (u64 i = 0; i < n; ++i)
    {
        entries[i] = nullptr;
        // The lowest slot ends on top of the stack: with n = 4 it holds 3, 2, 1, 0, and Acquire
        // pops the 0 first.
        freeSlots[i] = n - 1 - i;
    }
    table->entries = entries;
    table->freeSlots = freeSlots;
    table->freeCount = n;
    table->highestSlot = 0;
    table->capacity = n;
    table->allocator = allocator;
    return true;
}

// The caller must hold the table's lock; Release does.
void CSceneNodeTables::ReleaseSlot(CSceneNodeTableBase* table, u64 i)
{
    // A slot that is not in use would enter the free stack twice and later go to two nodes.
    if (!table->IsUsed(i))
        return;
    table->freeSlots[table->freeCount++] = i;
    table->usedSlots.Clear(i);
    table->entries[i] = nullptr;
    if (i == table->highestSlot)
    {
        u64 below = 0;
        // With slots 0, 2 and 5 in use, releasing 5 lowers the mark to 2, while releasing 2 leaves
        // it at 5. An empty table also ends at 0, so the mark alone does not tell that slot 0 is
        // used.
        table->highestSlot = table->usedSlots.FindLastSetBelow(i, &below) ? below : 0;
    }
}

void CSceneNodeTables::Release(const SSceneSlot& slot)
{
    if (slot.index == kSceneSlotNone || slot.kind >= kSceneKindCount)
        return;
    CSceneNodeTableBase* table = m_tables[slot.kind];
    // The lock spans the used test and the push, so two releases of the same slot cannot both pass
    // the test.
    CSpinWordGuard guard(table->lock);
    ReleaseSlot(table, slot.index);
}

void CSceneNodeTables::RebuildFrameLists()
{
    // Only the counts are reset; the storage from Reset is reused. The visible-actor lists are
    // emptied here but not filled.
    m_simulatedModels.count = 0;
    m_levelModels.count = 0;
    m_actors.count = 0;
    m_visibleActors.count = 0;
    m_visibleActorSpheres.count = 0;
    m_animationFeatures.count = 0;
    m_physicsFeatures.count = 0;
    m_skinningFeatures.count = 0;
    if (m_levels.IsEmpty() && m_models.IsEmpty())
        return;

    if (m_levels.HasStorage())
    {
        // The bound is inclusive because the mark is a slot, not a count, hence the used test even
        // for slot 0.
        for (u64 i = 0; i <= m_levels.GetHighestSlot(); ++i)
        {
            if (!m_levels.IsUsed(i))
                continue;
            ISceneLevel* level = m_levels.GetEntry(i);
            if (level == nullptr || !IsEntryEnabled(level))
                continue;
            ISceneModel* model = level->GetInnerModel();
            // The level's node decides whether it is enabled; the inner model is asked only for
            // its loaded and skipped state.
            if (model != nullptr && IsModelLoaded(model))
            {
                m_simulatedModels.Push(model);
                m_levelModels.Push(model);
            }
        }
    }
    if (m_models.HasStorage())
    {
        for (u64 i = 0; i <= m_models.GetHighestSlot(); ++i)
        {
            if (!m_models.IsUsed(i))
                continue;
            ISceneModel* model = m_models.GetEntry(i);
            if (model != nullptr && IsEntryEnabled(model) && IsModelLoaded(model))
            {
                m_simulatedModels.Push(model);
                m_actors.Push(model);
            }
        }
    }
    // Level models were pushed before actors, so the feature lists keep that order. Suspension
    // drops only the animation feature; the same model's skinning and physics are still listed.
    for (u64 i = 0; i < m_simulatedModels.count; ++i)
    {
        ISceneModel* model = m_simulatedModels[i];
        ISceneModelFeature* animation = model->GetAnimationFeature();
        if (animation != nullptr && (animation->GetFeatureFlags() & kSceneFeatureSuspended) == 0)
            m_animationFeatures.Push(animation);
        if (ISceneModelFeature* skinning = model->GetSkinningFeature(); skinning != nullptr)
            m_skinningFeatures.Push(skinning);
        if (ISceneModelFeature* physics = model->GetPhysicsFeature(); physics != nullptr)
            m_physicsFeatures.Push(physics);
    }
    m_built = 1;
}
} // namespace NZyrEngine
