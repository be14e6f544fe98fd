/*
 * Spawns, tracks and retires the process's GPU particle effects. A started node sits in the
 * address-sorted m_active, and also in m_pendingAttach while it waits for a parent; stopping moves
 * it to m_releases, and the next flush destroys it. Update attaches the pending nodes first and
 * then flushes the stopped ones, so spawning and stopping leave the parent links alone. The lists
 * change under the spin word m_lock except in FlushReleases, whose caller must keep other threads
 * out of the manager meanwhile.
 */
#include "nodes/gpu_particle_system_manager.h"

#include "base/spin_word.h"
#include "containers/error.h"
#include "containers/presence.h"
#include "memory/allocator_set.h"
#include "nodes/node3d.h"

#include <atomic>
#include <functional>

namespace NZyrEngine
{
namespace
{
constinit std::atomic<CGPUParticleSystemManager*> g_manager{nullptr};
} // namespace

CGPUParticleSystemManager* GetGPUParticleSystemManager()
{
    return g_manager.load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in the getter, so a thread that reads the pointer
// also sees the manager as it was built before publication. The pointer is not owned: replacing it
// destroys nothing.
void SetGPUParticleSystemManager(CGPUParticleSystemManager* manager)
{
    g_manager.store(manager, std::memory_order_release);
}

CGPUParticleSystemManager::CGPUParticleSystemManager() = default;

CGPUParticleSystemManager::~CGPUParticleSystemManager()
{
    Shutdown();
}

void CGPUParticleSystemManager::SetAllocator(CAllocator* allocator)
{
    CSpinWordGuard guard(m_lock);
    // Stored before NodeAllocator is asked, which then returns the new allocator, or the thread's
    // current one for null.
    m_allocator = allocator;
    // Lists that hold no storage yet take theirs from the new allocator; the others keep their owner.
    CAllocator* owner = NodeAllocator();
    if (!m_active.block.HasStorage())
        m_active.block.allocator = owner;
    if (!m_releases.block.HasStorage())
        m_releases.block.allocator = owner;
    if (!m_pendingAttach.block.HasStorage())
        m_pendingAttach.block.allocator = owner;
}

void CGPUParticleSystemManager::SetEffectFactory(IGpuParticleEffectFactory* factory)
{
    CSpinWordGuard guard(m_lock);
    m_effectFactory = factory;
}

void CGPUParticleSystemManager::SetPhysicsRoot(CNode* root)
{
    CSpinWordGuard guard(m_lock);
    m_physicsRoot = root;
}

CAllocator* CGPUParticleSystemManager::NodeAllocator() const
{
    return m_allocator != nullptr ? m_allocator : GetCurrentAllocator();
}

// Binary search for the first entry not before node. With entries at 0x100, 0x200 and 0x300, node
// 0x250 looks at index 1 (before it, low = 2), then index 2 (not before, high = 2) and gives 2,
// the place that keeps the list sorted. The result equals Count() when every entry is before node,
// so callers check the range before they index.
u64 CGPUParticleSystemManager::LowerBound(const CGPUParticleSystemNode* node) const
{
    u64 low = 0;
    u64 high = m_active.Count();
    // std::less orders any two pointers, which a plain < does not promise for separately allocated
    // objects.
    const std::less<const CGPUParticleSystemNode*> before;
    while (low < high)
    {
        const u64 mid = low + (high - low) / 2;
        if (before(m_active[mid], node))
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

bool CGPUParticleSystemManager::IsActive(const CGPUParticleSystemNode* node)
{
    CSpinWordGuard guard(m_lock);
    const u64 i = LowerBound(node);
    // Only addresses are compared and node is not dereferenced. A stopped node gives false at
    // once, even while handles still refer to it.
    return node != nullptr && i < m_active.Count() && m_active[i] == node;
}

SGPUParticleSystemHandle* CGPUParticleSystemManager::Spawn(SGPUParticleSystemHandle* outHandle, CSymbol64 effectAsset,
                                                           const CTransformRTS& transform, CNode* attachTo, u32 attach)
{
    if (outHandle == nullptr)
        return nullptr;
    CSpinWordGuard guard(m_lock);
    // A handle that is still attached would otherwise be linked into two lists.
    if (outHandle->node != nullptr)
        outHandle->node->RemoveHandle(outHandle);

    // Covers the list growth, the node and the effect instance that its constructor requests from
    // the factory.
    CAllocatorScope scope(NodeAllocator());
    // Room in the lists first, so that a started effect is never lost for want of a list entry.
    if (!m_active.Reserve(1) || (attach != 0 && !m_pendingAttach.Reserve(1)))
    {
        ReportError(ZYR_RAISE(kCodeError, "GPU particle system manager cannot grow its lists to spawn %s",
                              CSymbol64::ToString(effectAsset)));
        return outHandle;
    }

    // 1. The node and its effect.
    CGPUParticleSystemNode* node = NewPresence<CGPUParticleSystemNode>(m_effectFactory);
    if (node == nullptr)
    {
        ReportError(ZYR_RAISE(kCodeError, "GPU particle system manager cannot make a node for %s",
                              CSymbol64::ToString(effectAsset)));
        return outHandle;
    }
    // Without a factory the node has no effect, and the spawn ends here with the error from Load.
    ErrCode code = node->Load(effectAsset);
    if (code != kOk)
    {
        ReportError(code);
        DestroyPresence(node);
        return outHandle;
    }

    // 2. The start transform: in the attach-to node's space, or the physics root's.
    CTransformRTS start = transform;
    CNode* parent = attachTo;
    // With attach 0, attachTo is ignored: the effect starts at transform as given and the node
    // gets no pending entry.
    if (attach != 0)
    {
        if (parent != nullptr)
            start.PreMultiply(CNode3D::GetWorldTransform(parent));
        else
        {
            parent = m_physicsRoot;
            const CTransform inverse = CNode3D::GetInverseWorldTransform(parent);
            CTransformRTS child;
            child.rotation = inverse.rotation;
            child.translation = inverse.translation;
            child.scale = {inverse.scale, inverse.scale, inverse.scale};
            start.PostMultiply(child);
        }
    }

    // 3. Start.
    code = node->Start(start);
    if (code != kOk)
    {
        ReportError(code);
        // The effect is loaded by now, so the node goes through Recycle, which unloads it, and not
        // straight to DestroyPresence as after a failed load.
        Recycle(node);
        return outHandle;
    }

    // 4. Started: listed, numbered, emitting, placed, owned by the manager.
    m_active.InsertAt(LowerBound(node), node);
    // Not null here, because Start fails on a node without an effect.
    CGpuParticleEffectBase* effect = node->GetEffect();
    // Failed spawns return earlier and use up no id; the first started effect gets 0.
    effect->instanceId = m_nextId++;
    effect->SetEmitting(true);
    // The node keeps the caller's transform, relative to its future parent, while the effect was
    // started with the combined one in start.
    node->SetPosition(transform.translation);
    node->SetRotation(transform.rotation);
    node->SetScale(transform.scale);
    node->SetFlags(CNode::kFlagNotOwned);
    if (attach != 0)
        m_pendingAttach.Add(SPendingAttach{node, parent, parent != nullptr ? parent->GetHandle() : SPresenceHandle{}});
    // Linked last, so each failure path above returns an empty handle.
    node->AddHandle(outHandle);
    return outHandle;
}

u32 CGPUParticleSystemManager::StopLocked(SGPUParticleSystemHandle* handle)
{
    CGPUParticleSystemNode* node = handle != nullptr ? handle->node : nullptr;
    if (node == nullptr)
        return 0;
    // A second Stop through the same handle ends here with 0, since the first took the node out of
    // m_active.
    const u64 i = LowerBound(node);
    if (i >= m_active.Count() || m_active[i] != node)
        return 0;
    // The release entry is secured before the node leaves the started list.
    CAllocatorScope scope(NodeAllocator());
    if (!m_releases.Reserve(1))
        return 0;
    m_active.RemoveAt(i);
    // Walks backwards so that a removal does not shift unvisited entries. A node stopped before
    // its first Update thus never joins the tree, and no entry outlives its node.
    for (u64 j = m_pendingAttach.Count(); j-- > 0;)
    {
        if (m_pendingAttach[j].node == node)
            m_pendingAttach.RemoveAt(j);
    }
    if (CGpuParticleEffectBase* effect = node->GetEffect())
        effect->SetEmitting(false);
    m_releases.Add(node);
    return 1;
}

u32 CGPUParticleSystemManager::Stop(SGPUParticleSystemHandle* handle)
{
    CSpinWordGuard guard(m_lock);
    return StopLocked(handle);
}

u32 CGPUParticleSystemManager::Release(SGPUParticleSystemHandle* handle)
{
    CSpinWordGuard guard(m_lock);
    if (StopLocked(handle) == 0)
        return 0;
    // A result of 1 proves that handle and its node are not null. Other handles on the node stay
    // linked until it is recycled.
    handle->node->RemoveHandle(handle);
    return 1;
}

bool CGPUParticleSystemManager::IsParentAlive(const SPendingAttach& entry)
{
    // Without a tag (no tag table when the parent was made) nothing can be told: the parent is taken as alive.
    if (entry.parent == nullptr || entry.parentHandle.tag == kNoTag)
        return true;
    CPresenceReg* reg = GetPresenceReg();
    // The parent pointer is only compared, never followed, as its memory may be gone. A tag that
    // resolves to another object, or to none, means the parent was destroyed.
    return reg == nullptr || reg->Resolve(entry.parentHandle) == entry.parent;
}

void CGPUParticleSystemManager::Update()
{
    CSpinWordGuard guard(m_lock);
    for (u64 i = 0; i < m_pendingAttach.Count(); ++i)
    {
        // A skipped entry is dropped with the rest by the Clear below and not tried again; its
        // node stays in m_active and can still be stopped.
        const SPendingAttach entry = m_pendingAttach[i];
        if (!IsParentAlive(entry))
            continue;
        entry.node->SetParent(entry.parent);
        entry.node->SetEnabled(1);
    }
    m_pendingAttach.Clear();
    FlushReleasesLocked();
}

void CGPUParticleSystemManager::FlushReleases()
{
    FlushReleasesLocked();
}

void CGPUParticleSystemManager::FlushRetired()
{
    CSpinWordGuard guard(m_lock);
    FlushReleasesLocked();
}

void CGPUParticleSystemManager::FlushReleasesLocked()
{
    for (u64 i = 0; i < m_releases.Count(); ++i)
    {
        CGPUParticleSystemNode* node = m_releases[i];
        // Disabled and detached while still whole, so that the tree holds no link to the node when
        // Recycle destroys it.
        node->SetEnabled(0);
        node->SetParent(nullptr);
        Recycle(node);
    }
    m_releases.Clear();
}

void CGPUParticleSystemManager::Recycle(CGPUParticleSystemNode* node)
{
    CAllocatorScope scope(NodeAllocator());
    // Also empties the node's handles, before the effect is deactivated.
    const ErrCode code = node->DeactivateAndUnload();
    if (code != kOk)
        ReportError(code);
    DestroyPresence(node);
}

void CGPUParticleSystemManager::Shutdown()
{
    CSpinWordGuard guard(m_lock);
    // Pending entries can go without a recycle: their nodes are in m_active too. A node is in
    // either m_active or m_releases, so the two loops below destroy each one once.
    m_pendingAttach.Free();
    for (u64 i = 0; i < m_releases.Count(); ++i)
        Recycle(m_releases[i]);
    m_releases.Free();
    for (u64 i = 0; i < m_active.Count(); ++i)
        Recycle(m_active[i]);
    m_active.Free();
    // Cleared last, because Recycle still picks its allocator through NodeAllocator. The factory,
    // the physics root and the id counter keep their values.
    m_allocator = nullptr;
}
} // namespace NZyrEngine
