#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence_tagged.h"
#include "containers/symbol64.h"
#include "nodes/gpu_particle_system_node.h"
#include "numerics/transform.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;
class CNode;

// The process-wide spawner of GPU particle effects. Spawn makes a node,
// loads and starts its effect and hands the caller a handle; the node is
// attached to its parent and enabled at the next Update. Stop turns the
// emitters off and queues the node; the Update after that disables,
// detaches and recycles it (deactivated, unloaded, destroyed), which empties
// every handle that still referred to it. Spawn, Stop, Release and Update
// take the manager's spin lock, so any thread may spawn and stop effects;
// the tree changes happen only in Update, FlushReleases and Shutdown.
class CGPUParticleSystemManager
{
public:
    // Started effects, sorted by address, and stopped ones waiting for the next update; the lists are empty.
    CGPUParticleSystemManager();
    // Shuts the manager down when that was not done.
    ~CGPUParticleSystemManager();
    CGPUParticleSystemManager(const CGPUParticleSystemManager&) = delete;
    CGPUParticleSystemManager& operator=(const CGPUParticleSystemManager&) = delete;

    // Sets the allocator of the nodes and the lists; null means the thread's current allocator at each call.
    void SetAllocator(CAllocator* allocator);
    // Sets the factory that makes the nodes' effect instances (null: spawns fail to load).
    void SetEffectFactory(IGpuParticleEffectFactory* factory);
    // Sets the node that attached spawns without an attach-to node go under (the engine's physics root).
    void SetPhysicsRoot(CNode* root);

    // Makes a node for an effect asset, loads and starts it at transform (in attachTo's space, or the physics
    // root's when attach is non-zero and attachTo is null) and attaches outHandle to it; the node joins the tree
    // at the next Update when attach is non-zero. On a failure (reported at the error level) outHandle stays
    // empty. A handle that still refers to a node is emptied first. Returns outHandle.
    SGPUParticleSystemHandle* Spawn(SGPUParticleSystemHandle* outHandle, CSymbol64 effectAsset,
                                    const CTransformRTS& transform, CNode* attachTo, u32 attach);
    // Stops the handle's effect: out of the started list and the pending attachments, emitters off, queued for the
    // next Update; the handle still refers to the node. 1 when the node was started, else 0 and nothing changes.
    u32 Stop(SGPUParticleSystemHandle* handle);
    // Stop, then empties the handle when it stopped something; 1 then, else 0.
    u32 Release(SGPUParticleSystemHandle* handle);
    // Once per frame: attaches and enables the pending nodes, then disables, detaches and recycles stopped ones. A
    // pending node whose parent was destroyed since the spawn (found out through the parent's tag) stays out of the
    // tree, as it would be had the parent gone after the attachment.
    void Update();
    // The recycle half of Update, without the lock (level and environment tear-down).
    void FlushReleases();
    // FlushReleases under the manager's lock, for callers on any thread (an archive unload: stopped nodes may
    // still hold the archive's resources). Pending attachments stay pending.
    void FlushRetired();
    // Recycles every node, frees the lists and forgets the allocator.
    void Shutdown();

    // The id the next started effect gets.
    u64 GetNextId() const { return m_nextId; }
    // Started effects.
    u64 GetActiveCount() const { return m_active.Count(); }
    // Stopped effects waiting for the next update.
    u64 GetReleaseCount() const { return m_releases.Count(); }
    // Nodes waiting to be attached.
    u64 GetPendingAttachCount() const { return m_pendingAttach.Count(); }
    // True when node is in the started list.
    bool IsActive(const CGPUParticleSystemNode* node);
    // The allocator set by SetAllocator, null when none.
    CAllocator* GetAllocator() const { return m_allocator; }
    // The factory set by SetEffectFactory, null when none.
    IGpuParticleEffectFactory* GetEffectFactory() const { return m_effectFactory; }

private:
    // A node and the parent it joins at the next update, with the parent's tag pair, by which the update finds out
    // that the parent was destroyed meanwhile.
    struct SPendingAttach
    {
        CGPUParticleSystemNode* node;
        CNode* parent;
        SPresenceHandle parentHandle;
    };

    // False when the entry's parent was destroyed since the spawn, as far as the tag table tells.
    static bool IsParentAlive(const SPendingAttach& entry);
    // The index where node sits, or would sit, in the started list.
    u64 LowerBound(const CGPUParticleSystemNode* node) const;
    // Stop with the lock held.
    u32 StopLocked(SGPUParticleSystemHandle* handle);
    // FlushReleases with the lock held or not needed.
    void FlushReleasesLocked();
    // Deactivates, unloads and destroys node under the manager's allocator; errors are reported and the node is
    // destroyed anyway.
    void Recycle(CGPUParticleSystemNode* node);
    // The allocator nodes are made with: the set one, else the thread's current one.
    CAllocator* NodeAllocator() const;

    u64 m_nextId = 0;
    alignas(64) std::atomic<u32> m_lock{0};
    CAllocator* m_allocator = nullptr;
    IGpuParticleEffectFactory* m_effectFactory = nullptr;
    CNode* m_physicsRoot = nullptr;
    CArray<CGPUParticleSystemNode*> m_active;
    CArray<CGPUParticleSystemNode*> m_releases;
    CArray<SPendingAttach> m_pendingAttach;
};

// The process's GPU particle-system manager, null when none exists.
CGPUParticleSystemManager* GetGPUParticleSystemManager();
// Makes manager (or null) the process's GPU particle-system manager.
void SetGPUParticleSystemManager(CGPUParticleSystemManager* manager);
} // namespace NZyrEngine
