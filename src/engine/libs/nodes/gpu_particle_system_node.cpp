/*
 * Drives one GPU particle effect from a scene node and keeps the list of handles that refer to the
 * node. The constructor obtains the effect from the factory; Load and then Start bring it to life,
 * and each simulation step hands it a transform derived from the node's world matrix. Deactivation
 * empties the handles before it touches the effect, and the destructor empties them again for
 * nodes destroyed by another route. A node without an effect fails to load or start, while its
 * other steps do nothing.
 */
#include "nodes/gpu_particle_system_node.h"

#include "containers/error.h"
#include "os/frame_clock.h"

#include <cmath>

namespace NZyrEngine
{
SGPUParticleSystemHandle::~SGPUParticleSystemHandle()
{
    if (node != nullptr)
        node->RemoveHandle(this);
}

CGPUParticleSystemNode::CGPUParticleSystemNode(IGpuParticleEffectFactory* factory, const CPresenceInit& init)
    : CNode3D(init), m_factory(factory)
{
    if (m_factory != nullptr)
        m_effect = m_factory->CreateEffect();
}

CGPUParticleSystemNode::~CGPUParticleSystemNode()
{
    // A handle must never be left pointing at freed memory, whoever destroys the node.
    ClearHandles();
    // An effect only ever comes from m_factory, so the factory is not null here; it must outlive
    // the nodes it served.
    if (m_effect != nullptr)
        m_factory->DestroyEffect(m_effect);
    m_effect = nullptr;
}

SSceneSlot CGPUParticleSystemNode::AcquireSceneSlot()
{
    CSceneNodeTables* tables = GetContainer() != nullptr ? GetContainer()->GetNodeTables() : nullptr;
    return tables != nullptr ? tables->AcquireGpuParticleSystem(this) : SSceneSlot{};
}

ErrCode CGPUParticleSystemNode::Load(CSymbol64 effectAsset)
{
    if (m_effect == nullptr)
        return ZYR_RAISE(kCodeError, "GPU particle system node has no effect instance to load %s",
                         CSymbol64::ToString(effectAsset));
    return m_effect->Load(effectAsset, 1);
}

ErrCode CGPUParticleSystemNode::Start(const CTransformRTS& transform)
{
    if (m_effect == nullptr)
        return ZYR_RAISE(kCodeError, "GPU particle system node has no effect instance to start");
    // On failure the transforms and the reset flag stay as they were.
    const ErrCode code = m_effect->Activate();
    if (code != kOk)
        return code;
    STransformRow row = {};
    row.transform = transform;
    // Both rows get the same value, so the first frame shows no motion from the zeroed default to
    // the start point.
    m_effect->currentTransform = row;
    m_effect->previousTransform = row;
    m_effect->reset = 1;
    return kOk;
}

// A scale of 0.5 gives 2, 2 gives 0.5, 0 is raised to 0.001 and gives 1000, and -1 gives 0.
f32 CGPUParticleSystemNode::TimeFactorForScale(f32 timeScale)
{
    if (timeScale < 0.0f)
        return 0.0f;
    // A paused clock (scale 0) or a scale that is not a number would give an infinite or undefined factor.
    if (!(timeScale >= kMinTimeScale))
        timeScale = kMinTimeScale;
    return 1.0f / timeScale;
}

STransformRow CGPUParticleSystemNode::ComputeDriveTransform() const
{
    CMatrix34 world = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    if (const CMatrix34* matrix = GetContainerWorldMatrix())
        world = *matrix;
    // Elements 0 to 8 are the three axis rows and 9 to 11 the translation; a row's length is the
    // scale along that axis.
    const f32* m = world.m;
    const f32 squared[3] = {m[0] * m[0] + m[1] * m[1] + m[2] * m[2], m[3] * m[3] + m[4] * m[4] + m[5] * m[5],
                            m[6] * m[6] + m[7] * m[7] + m[8] * m[8]};

    STransformRow out = {};
    out.transform.translation = {m[9], m[10], m[11]};
    if (keepLocalRotation != 0)
    {
        const CTransformRTS* local = GetLocalTransform();
        out.transform.rotation = local != nullptr ? local->rotation : kQuatIdentity;
        // The per-axis lengths belong to the world axes, which this branch does not use, so the
        // largest serves for all three: squared lengths 1, 4 and 9 give a uniform scale of 3.
        f32 largest = squared[0];
        if (squared[1] > largest)
            largest = squared[1];
        if (squared[2] > largest)
            largest = squared[2];
        const f32 s = std::sqrt(largest);
        out.transform.scale = {s, s, s};
        return out;
    }

    f32 lengths[3];
    CMatrix33 rotation;
    for (int row = 0; row < 3; ++row)
    {
        // The scale is divided out to leave a pure rotation: row (0, 2, 0) has squared length 4,
        // so its scale is 2 and the row becomes (0, 1, 0).
        lengths[row] = std::sqrt(squared[row]);
        // A collapsed axis keeps its zero row rather than dividing by zero.
        const f32 inverse = lengths[row] > 0.0f ? 1.0f / lengths[row] : 0.0f;
        for (int column = 0; column < 3; ++column)
            rotation.m[row * 3 + column] = m[row * 3 + column] * inverse;
    }
    CVector4 q;
    QuatFromMatrix33(&q, rotation);
    QuatNormalize(&q);
    out.transform.rotation = q;
    out.transform.scale = {lengths[0], lengths[1], lengths[2]};
    return out;
}

void CGPUParticleSystemNode::SimulationAfter(f32 dt)
{
    if (m_effect == nullptr)
        return;
    if ((m_flags & kFlagUnscaledTime) != 0)
    {
        // Written before Update so that this step already uses it. Without a process clock the
        // factor keeps its last value, 1 at first.
        if (const CClock* clock = GetProcessClock())
            m_effect->timeFactor = TimeFactorForScale(clock->timeScale);
    }
    m_effect->Update(dt, ComputeDriveTransform());
}

void CGPUParticleSystemNode::EndEffectSimulation()
{
    if (m_effect != nullptr)
        m_effect->EndSimulation();
}

void CGPUParticleSystemNode::Render(const SSceneRenderParams* params)
{
    if (m_effect != nullptr)
        m_effect->Render(params);
}

void CGPUParticleSystemNode::AddHandle(SGPUParticleSystemHandle* handle)
{
    if (handle == nullptr)
        return;
    // The handle must be empty: linking one that is already in a list would corrupt that list,
    // which is why Spawn unlinks it first.
    handle->next = m_handles;
    handle->node = this;
    m_handles = handle;
}

void CGPUParticleSystemNode::RemoveHandle(SGPUParticleSystemHandle* handle)
{
    if (handle == nullptr)
        return;
    // A handle of another node is in that node's list.
    if (handle->node != nullptr && handle->node != this)
    {
        // Goes one level deep at most, since on that node handle->node equals this.
        handle->node->RemoveHandle(handle);
        return;
    }
    // link points at the pointer that leads to the current handle, so the head needs no special
    // case: in A, B, C, removing B finds link at A's next and sets it to C.
    for (SGPUParticleSystemHandle** link = &m_handles; *link != nullptr; link = &(*link)->next)
    {
        if (*link == handle)
        {
            *link = handle->next;
            break;
        }
    }
    handle->next = nullptr;
    handle->node = nullptr;
}

void CGPUParticleSystemNode::ClearHandles()
{
    SGPUParticleSystemHandle* handle = m_handles;
    m_handles = nullptr;
    while (handle != nullptr)
    {
        // Read before the handle is cleared, or the walk would stop after the first one.
        SGPUParticleSystemHandle* next = handle->next;
        handle->next = nullptr;
        handle->node = nullptr;
        handle = next;
    }
}

ErrCode CGPUParticleSystemNode::Deactivate()
{
    // Done first, so callers lose the node even when the effect then fails to deactivate.
    ClearHandles();
    return m_effect != nullptr ? m_effect->Deactivate() : kOk;
}

ErrCode CGPUParticleSystemNode::DeactivateAndUnload()
{
    const ErrCode code = Deactivate();
    if (code != kOk)
        return code;
    return Unload();
}

ErrCode CGPUParticleSystemNode::Unload()
{
    // Having no effect counts as success, as in Deactivate.
    return m_effect != nullptr ? m_effect->Unload(1) : kOk;
}

ZYR_PRESENCE_TYPE_DEFINE(CGPUParticleSystemNode)
} // namespace NZyrEngine
