#pragma once

#include "base/types.h"
#include "containers/bit_array.h"
#include "memory/scratch_array.h"
#include "nodes/scene_interfaces.h"
#include "nodes/scene_job_graph.h"
#include "numerics/matrix.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;
class CTaskScheduler;

// The slot index of a node that holds no slot.
constexpr u64 kSceneSlotNone = 0xFFFFFFFFull;

// A node's entry in a node table; {kSceneKindNone, kSceneSlotNone} while the node is not registered.
struct SSceneSlot
{
    u32 kind = kSceneKindNone;
    u64 index = kSceneSlotNone;
};

// The storage of one node table: entry pointers by slot, a stack of free
// slots (the lowest index on top), the used bits and the highest used slot.
// Acquire and release take the table's lock; the scene jobs read the table
// without it.
class CSceneNodeTableBase
{
public:
    CSceneNodeTableBase() = default;
    ~CSceneNodeTableBase() { Free(); }
    CSceneNodeTableBase(const CSceneNodeTableBase&) = delete;
    CSceneNodeTableBase& operator=(const CSceneNodeTableBase&) = delete;

    // Takes the lowest free slot for entry under the lock; false, with an error report, when every slot is in use
    // or the table has no storage.
    bool Acquire(void* entry, u64* outIndex);
    // Gives the table's storage back; the table is then empty with capacity 0.
    void Free();

    // True when no slot is in use.
    bool IsEmpty() const { return freeCount == capacity; }
    // True once the table has storage.
    bool HasStorage() const { return entries != nullptr; }
    // True when slot i is in use.
    bool IsUsed(u64 i) const { return usedSlots.Test(i); }
    // The highest slot in use, 0 when none.
    u64 GetHighestSlot() const { return highestSlot; }
    // Slots in the table.
    u64 GetCapacity() const { return capacity; }
    // Slots free.
    u64 GetFreeCount() const { return freeCount; }

    alignas(64) std::atomic<u32> lock{0};
    void** entries = nullptr;
    u64* freeSlots = nullptr;
    u64 freeCount = 0;
    CBitArray usedSlots;
    u64 highestSlot = 0;
    u64 capacity = 0;
    CAllocator* allocator = nullptr;
};

// A node table whose entries are of the kind's interface T.
template <class T> class CSceneNodeTable : public CSceneNodeTableBase
{
public:
    // The entry in slot i (meaningful while the slot is used).
    T* GetEntry(u64 i) const { return static_cast<T*>(entries[i]); }
};

// A world bounding sphere: centre and radius.
struct SSceneSphere
{
    f32 x, y, z, radius;
};

// A view the canvas renders this frame: its renderer, view-projection matrix and viewport (0 to 3).
struct SSceneView
{
    void* renderer;
    CMatrix44 viewProjection;
    u32 viewportIndex;
    u32 reserved;
};

// The per-kind node tables of the scene and the working data of the scene
// jobs: the per-frame lists, the render job graph with its records, the
// phases' counters and the per-view records.
class CSceneNodeTables
{
public:
    // Slots of every node table.
    static constexpr u64 kTableCapacity = 8192;
    // Capacity of every per-frame list.
    static constexpr u64 kListCapacity = 16384;
    // Job records kept ready at reset.
    static constexpr u64 kReservedJobRecords = 8192;

    // Empty tables and lists without storage; the job records come from the current allocator.
    CSceneNodeTables();
    // Tears the tables down when that was not done.
    ~CSceneNodeTables();
    CSceneNodeTables(const CSceneNodeTables&) = delete;
    CSceneNodeTables& operator=(const CSceneNodeTables&) = delete;

    // Gives every table and list its storage from the current allocator, takes the kernel's counters when a task
    // kernel exists and keeps maxViewports per-view records (none for 0); an error code when memory is short.
    ErrCode Reset(u32 maxViewports = 0);
    // Frees every table and list and gives the counters back to the kernel.
    void Teardown();
    // Rebuilds the simulated-model, actor, level-model and feature lists from the level and model tables.
    void RebuildFrameLists();
    // Gives a node's slot back; a slot of kind 10 or with the none index changes nothing.
    void Release(const SSceneSlot& slot);

    // Phases of the frame, each with the frame's step in seconds; each returns when its jobs have finished.
    void SimulationBefore(f32 dt);
    void Simulation(f32 dt);
    void SimulationAfter(f32 dt);

    // Gives table storage for n slots from allocator (free stack n-1 .. 0); false (table empty) on failure.
    static bool ResetTable(CSceneNodeTableBase* table, u64 n, CAllocator* allocator);
    // Gives slot i back to table (the caller holds its lock); a slot that is not in use changes nothing.
    static void ReleaseSlot(CSceneNodeTableBase* table, u64 i);

    // Registration of a node in its kind's table; the none slot when the table is full.
    SSceneSlot AcquireAudioShape(ISceneAudioShape* entry)
    {
        return AcquireIn(&m_audioShapes, kSceneKindAudioShape, entry);
    }
    SSceneSlot AcquireSoundEmitter(ISceneSoundEmitter* entry)
    {
        return AcquireIn(&m_soundEmitters, kSceneKindSoundEmitter, entry);
    }
    SSceneSlot AcquireSoundListener(ISceneSoundListener* entry)
    {
        return AcquireIn(&m_soundListeners, kSceneKindSoundListener, entry);
    }
    SSceneSlot AcquireListenerLocator(ISceneSoundListener* entry)
    {
        return AcquireIn(&m_listenerLocators, kSceneKindListenerLocator, entry);
    }
    SSceneSlot AcquireDynamicMesh(ISceneRenderedNode* entry)
    {
        return AcquireIn(&m_dynamicMeshes, kSceneKindDynamicMesh, entry);
    }
    SSceneSlot AcquireGpuParticleSystem(ISceneGpuParticleSystem* entry)
    {
        return AcquireIn(&m_gpuParticleSystems, kSceneKindGpuParticleSystem, entry);
    }
    SSceneSlot AcquireDynamicInstance(ISceneRenderedNode* entry)
    {
        return AcquireIn(&m_dynamicInstances, kSceneKindDynamicInstance, entry);
    }
    SSceneSlot AcquireModel(ISceneModel* entry) { return AcquireIn(&m_models, kSceneKindModel, entry); }
    SSceneSlot AcquireParticleSystem(ISceneParticleSystem* entry)
    {
        return AcquireIn(&m_particleSystems, kSceneKindParticleSystem, entry);
    }
    SSceneSlot AcquireLevel(ISceneLevel* entry) { return AcquireIn(&m_levels, kSceneKindLevel, entry); }

    // The table of a kind, null for kind 10 and above.
    CSceneNodeTableBase* GetTable(u32 kind) const { return kind < kSceneKindCount ? m_tables[kind] : nullptr; }
    // The typed tables.
    CSceneNodeTable<ISceneAudioShape>& GetAudioShapes() { return m_audioShapes; }
    CSceneNodeTable<ISceneSoundEmitter>& GetSoundEmitters() { return m_soundEmitters; }
    CSceneNodeTable<ISceneSoundListener>& GetSoundListeners() { return m_soundListeners; }
    CSceneNodeTable<ISceneSoundListener>& GetListenerLocators() { return m_listenerLocators; }
    CSceneNodeTable<ISceneRenderedNode>& GetDynamicMeshes() { return m_dynamicMeshes; }
    CSceneNodeTable<ISceneGpuParticleSystem>& GetGpuParticleSystems() { return m_gpuParticleSystems; }
    CSceneNodeTable<ISceneRenderedNode>& GetDynamicInstances() { return m_dynamicInstances; }
    CSceneNodeTable<ISceneModel>& GetModels() { return m_models; }
    CSceneNodeTable<ISceneParticleSystem>& GetParticleSystems() { return m_particleSystems; }
    CSceneNodeTable<ISceneLevel>& GetLevels() { return m_levels; }

    // The per-frame lists.
    const CScratchArray<ISceneModel*>& GetSimulatedModels() const { return m_simulatedModels; }
    const CScratchArray<ISceneModel*>& GetActors() const { return m_actors; }
    const CScratchArray<ISceneModel*>& GetLevelModels() const { return m_levelModels; }
    CScratchArray<ISceneModel*>& GetVisibleActors() { return m_visibleActors; }
    CScratchArray<SSceneSphere>& GetVisibleActorSpheres() { return m_visibleActorSpheres; }
    const CScratchArray<ISceneModelFeature*>& GetAnimationFeatures() const { return m_animationFeatures; }
    const CScratchArray<ISceneModelFeature*>& GetPhysicsFeatures() const { return m_physicsFeatures; }
    const CScratchArray<ISceneModelFeature*>& GetSkinningFeatures() const { return m_skinningFeatures; }
    // The render job graph and its records.
    CSceneJobGraph& GetJobGraph() { return m_jobGraph; }
    CSceneJobRecords& GetJobRecords() { return m_jobRecords; }
    // 1 after RebuildFrameLists built the lists.
    u32 GetBuiltFlag() const { return m_built; }
    // Clears the built flag (the render build does at its end).
    void ClearBuiltFlag() { m_built = 0; }
    // The phases' counters, null without a task kernel.
    std::atomic<u64>* GetPhaseCounter() const { return m_phaseCounter; }
    std::atomic<u64>* GetAnimationCounter() const { return m_animationCounter; }
    // The kernel the counters came from, null without one.
    CTaskScheduler* GetScheduler() const { return m_scheduler; }
    // The per-view records the canvas fills before rendering.
    CScratchArray<SSceneView>& GetViews() { return m_views; }

private:
    // Gives the phase and animation counters back to the scheduler that made them.
    void ReleaseSyncCounters();
    template <class T> SSceneSlot AcquireIn(CSceneNodeTable<T>* table, u32 kind, T* entry)
    {
        u64 index = 0;
        if (entry == nullptr || !table->Acquire(static_cast<void*>(entry), &index))
            return SSceneSlot{};
        return SSceneSlot{kind, index};
    }

    CSceneNodeTable<ISceneAudioShape> m_audioShapes;
    CSceneNodeTable<ISceneSoundEmitter> m_soundEmitters;
    CSceneNodeTable<ISceneSoundListener> m_soundListeners;
    CSceneNodeTable<ISceneSoundListener> m_listenerLocators;
    CSceneNodeTable<ISceneRenderedNode> m_dynamicMeshes;
    CSceneNodeTable<ISceneGpuParticleSystem> m_gpuParticleSystems;
    CSceneNodeTable<ISceneRenderedNode> m_dynamicInstances;
    CSceneNodeTable<ISceneModel> m_models;
    CSceneNodeTable<ISceneParticleSystem> m_particleSystems;
    CSceneNodeTable<ISceneLevel> m_levels;
    CSceneNodeTableBase* m_tables[kSceneKindCount];

    CScratchArray<ISceneModel*> m_simulatedModels;
    CScratchArray<ISceneModel*> m_actors;
    CScratchArray<ISceneModel*> m_levelModels;
    CScratchArray<ISceneModel*> m_visibleActors;
    CScratchArray<SSceneSphere> m_visibleActorSpheres;
    CScratchArray<ISceneModelFeature*> m_animationFeatures;
    CScratchArray<ISceneModelFeature*> m_physicsFeatures;
    CScratchArray<ISceneModelFeature*> m_skinningFeatures;
    CSceneJobGraph m_jobGraph;
    CSceneJobRecords m_jobRecords;
    u32 m_built = 0;
    std::atomic<u64>* m_phaseCounter = nullptr;
    std::atomic<u64>* m_animationCounter = nullptr;
    CTaskScheduler* m_scheduler = nullptr;
    CScratchArray<SSceneView> m_views;
};
} // namespace NZyrEngine
