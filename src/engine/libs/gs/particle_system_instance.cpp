/*
 * Carries one CPU particle system from its loaded definition to queued draws. Load fills the
 * source and optionally the material, and Activate binds the simulation to that source and creates
 * the constant block. Each frame, Update wraps this object in a job, then PrepareDraw writes the
 * matrix and submits the object to the renderer, which gets its draws through QueueParticleDraw.
 * The count m_drawsUsed links the two halves of a frame: Update resets it and QueueParticleDraw
 * advances it through a pool of reusable bindings.
 */
#include "gs/particle_system_instance.h"

#include "containers/error.h"
#include "gs/render_work_records.h"

#include <cstring>

namespace NZyrEngine
{
CGParticleSystemInstance::~CGParticleSystemInstance()
{
    (void)Deactivate();
    (void)Unload();
}

ErrCode CGParticleSystemInstance::Load(CSymbol64 asset, bool withMaterial)
{
    (void)Unload();
    if (const ErrCode code = m_source.Load(asset); code != kOk)
        return code;
    if (withMaterial)
    {
        const CSymbol64 material(CParticleDef(m_source.GetDefinition()).U64(NParticleDef::kMaterial));
        ErrCode code = m_material.Load(material, 1);
        if (code == kOk)
        {
            // The type can only be checked once the material is loaded, so a mismatch has to give
            // the material back here. If that unload fails too, its error replaces the type error.
            code = CheckMaterialType(m_material, kParticleMaterialTypeMask);
            if (code != kOk)
            {
                const ErrCode unloaded = m_material.Unload(1);
                if (unloaded != kOk)
                    code = unloaded;
            }
        }
        if (code != kOk)
        {
            // The definition goes as well, so a material failure does not leave a half-loaded
            // instance that Activate would accept.
            m_source.Unload();
            return code;
        }
    }
    return kOk;
}

ErrCode CGParticleSystemInstance::Unload()
{
    // An active instance is deactivated first: its draws and block go before the material they use.
    ErrCode first = Deactivate();
    // The system was bound to m_source by address in Activate, so it lets go before the source
    // drops its curves and definition.
    m_system.Detach();
    if (HasMaterial())
    {
        const ErrCode code = m_material.Unload(1);
        if (first == kOk)
            first = code;
    }
    m_source.Unload();
    return first;
}

ErrCode CGParticleSystemInstance::Activate()
{
    if (m_source.GetDefinition() == nullptr)
        return ZYR_RAISE(kCodeError, "Particle system instance activated before its definition was loaded");
    m_system.Bind(&m_source);
    if (HasMaterial())
    {
        if (const ErrCode code = m_material.Activate(); code != kOk)
            return code;
        m_doubleSided = (m_material.Get()->GetFlags() & kMaterialFlagDoubleSided) != 0;
        // Quads face the camera whichever way they are wound: they go to the lists the passes draw unculled.
        m_drawList = m_material.Get()->GetType() == kMaterialTypeLowResTransparent ? kDrawListLowresParticles
                                                                                   : kDrawListParticles;
        m_constants.CreateConstantBuffer(kParticleConstantBytes, 1, 0, 3, nullptr, "Procedural_ParticleSystem");
        if (m_constants.buffer == nullptr)
        {
            (void)m_material.Deactivate();
            // The material is deactivated by hand because m_active is still false, and Deactivate
            // would return early without doing it.
            return ZYR_RAISE(kCodeError, "Particle system instance: the device refused its constant block");
        }
    }
    m_system.Restart(true, true);

    // The look vertex generation reads comes from the definition: its flag word and orientation mode (a mode
    // past the known ones faces the camera).
    const CParticleDef def(m_source.GetDefinition());
    m_look = {};
    // The cast keeps the low 32 of 64 flag bits; the highest named flag, bit 31, still fits.
    m_look.flags = static_cast<u32>(def.Flags());
    const u32 mode = def.U32(NParticleDef::kOrientationMode);
    m_look.orientation = mode <= kParticleOwnRotation ? mode : kParticleFaceCamera;
    m_gridSide = 4;
    // Set last, so an activation that fails earlier leaves the instance inactive.
    m_active = true;
    return kOk;
}

ErrCode CGParticleSystemInstance::Deactivate()
{
    // Repeated calls end here, which lets Unload and the destructor call this without checking the
    // state.
    if (!m_active)
        return kOk;
    m_active = false;
    ErrCode first = kOk;
    if (HasMaterial())
        first = m_material.Deactivate();
    // Bindings hold the constant block by address from QueueParticleDraw, so they are released
    // before m_constants.
    for (auto& draw : m_draws)
        (void)draw->Release();
    m_draws.clear();
    m_drawsUsed = 0;
    m_constants.Release();
    m_system.ReleaseCycle();
    return first;
}

void CGParticleSystemInstance::Update(SParticleUpdateSync& sync, f32 seconds, const CMatrix44& parent)
{
    // Last frame's draw lists have run: their bindings are free again.
    m_drawsUsed = 0;
    SGParticleSystemUpdateJob job{};
    job.system = this;
    job.parent = parent;
    job.local = local;
    job.seconds = seconds;
    UpdateParticleSystem(sync, job);
}

void CGParticleSystemInstance::SetWorldTransform(const CMatrix44& world)
{
    // Packs a 4 × 4 matrix into 4 rows of 3 by skipping the fourth column. For example, row 3,
    // column 1 moves from m[13] to transform[10].
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 3; ++c)
            m_system.transform[r * 3 + c] = world.m[r * 4 + c];
}

void CGParticleSystemInstance::Update(f32 seconds, const CMatrix44&, const CMatrix44&)
{
    // Both matrices go unused: the placement is the one SetWorldTransform stored in the system.
    m_system.Update(seconds);
}

void CGParticleSystemInstance::PostUpdate()
{
    m_system.FinishUpdate();
}

bool CGParticleSystemInstance::PrepareDraw(CGProceduralParticleRenderer& renderer, CGDrawCollector& collector,
                                           const CMatrix44& world, const SGParticleView& view,
                                           const CMatrix44& projection)
{
    // With row vectors the translation sits in the fourth row, so elements 12 to 14 are the
    // camera's position.
    for (u32 i = 0; i < 3; ++i)
        m_camera[i] = view.cameraToWorld.m[12 + i];
    CMatrix44 transform = world;
    if (!IsWorldSpace())
        CMatrix44::Multiply(&transform, local, world);
    if (m_constants.buffer != nullptr)
    {
        // The grids' vertices stay in the particles' space: the block takes them to clip space (the renderer
        // orients the quads with the same model-view).
        CMatrix44 particlesToClip;
        // World-space particles already hold world positions; applying the instance's transform
        // would move them a second time.
        if (IsWorldSpace())
            CMatrix44::Multiply(&particlesToClip, view.view, projection);
        else
        {
            CMatrix44::Multiply(&particlesToClip, transform, view.view);
            CMatrix44::Multiply(&particlesToClip, particlesToClip, projection);
        }
        if (void* block = m_constants.MapDiscard(); block != nullptr)
        {
            // Clears all 136 bytes because a discarding map does not preserve the old contents.
            // The matrix then fills the first 64, leaving 72 zero.
            std::memset(block, 0, kParticleConstantBytes);
            std::memcpy(block, particlesToClip.m, sizeof particlesToClip.m);
            m_constants.Unmap();
        }
    }
    return renderer.Submit(collector, *this, transform, view);
}

const f32* CGParticleSystemInstance::GetParticleStates(u64* stateCount) const
{
    // The cast below exposes the states as plain floats, so a state must be exactly
    // kParticleStateWords floats with no padding.
    static_assert(sizeof(SParticleState) == kParticleStateWords * sizeof(f32));
    const SParticleCycle* cycle = m_system.GetCycle();
    if (cycle == nullptr || cycle->states.empty())
    {
        *stateCount = 0;
        return nullptr;
    }
    *stateCount = cycle->states.size();
    // Points into the cycle's own vector, so it is valid only while that cycle lives and its
    // states are not resized.
    return reinterpret_cast<const f32*>(cycle->states.data());
}

bool CGParticleSystemInstance::IsWorldSpace() const
{
    const u8* definition = m_source.GetDefinition();
    return definition != nullptr && (CParticleDef(definition).Flags() & kParticleDefWorldSpace) != 0;
}

void CGParticleSystemInstance::QueueParticleDraw(CGDrawCollector& collector, const SGParticleDrawJob& job)
{
    if (job.ringVertices == nullptr || job.drawnCount == 0 || !HasMaterial() || m_constants.buffer == nullptr)
        return;
    CGShaderSetInstance* set = m_material.FindPermutation(kParticleDrawPermutation);
    if (set == nullptr)
        return;
    // The pool grows only when every binding is in use: with 3 bindings and 3 used, a fourth is
    // added. Holding them by unique_ptr keeps their addresses fixed when the vector reallocates,
    // which matters because the collector is given a pointer.
    if (m_drawsUsed == m_draws.size())
        m_draws.push_back(std::make_unique<CGDrawBinding>());
    CGDrawBinding& binding = *m_draws[m_drawsUsed];
    (void)binding.Release();
    CGDrawPacket packet;
    packet.inputs[0] = job.vertexInput;
    packet.indexBuffer = job.indexBuffer;
    packet.indexCount = job.indexCount;
    packet.material = &m_material;
    packet.shaderSet = set;
    packet.materialBlend = 1;
    ErrCode code = binding.Prepare(packet);
    if (code != kOk)
    {
        // One job's failed draw costs that draw only; the error is dropped here with it.
        ReleaseError(&code);
        return;
    }
    // Leaving before the count advances means the next job takes this same slot, and the collector
    // never sees the incomplete binding.
    if (!binding.AddSharedConstantBuffer(&m_constants, kStageBitVertex))
        return;
    ++m_drawsUsed;
    collector.Add(static_cast<u16>(m_drawList), &binding, 0xFFFFu, 0, 0xFFFFFFFFu);
}
} // namespace NZyrEngine
