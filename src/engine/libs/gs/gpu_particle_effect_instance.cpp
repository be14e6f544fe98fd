/*
 * Builds a running effect from its asset and drives its emitters frame by frame. Load fills curve,
 * texture and mesh arrays first, because the emitters set up last take raw pointers into the first
 * two, into the asset's records and to this object's multipliers. Each frame Update folds in the
 * node's time factor and calls UpdateFrame, which measures the view distances and steps the
 * emitters; AttachToSimulation then registers the live ones with the manager. The manager holds
 * emitter pointers, so each path that frees or deactivates emitters unregisters them first.
 */
#include "gs/gpu_particle_effect_instance.h"

#include "gs/dynamic_instance_instance.h"
#include "gs/exposure.h"
#include "gs/gpu_particle_manager.h"
#include "gs/object_constant_set.h"
#include "gs/render_settings.h"
#include "gs/renderer.h"
#include "gs/stored_fields.h"
#include "gs/texture_resource.h"
#include "numerics/random.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u32 kNoParent = 0xFFFFFFFFu;

CMatrix44 Identity44()
{
    return CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
}

// p under t: scaled per axis, rotated, translated.
CVector3 TransformPoint(const CTransformRTS& t, const CVector3& p)
{
    CVector3 r;
    QuatRotateVector(&r, MulComponents(p, t.scale), t.rotation);
    return r + t.translation;
}
} // namespace

CGGPUParticleEffectInstance::CGGPUParticleEffectInstance() = default;

// Only the manager's pointers are withdrawn here, before the member array that holds the emitters
// is destroyed. Unload is not called, so its error codes and explicit unload calls are up to the
// owner.
CGGPUParticleEffectInstance::~CGGPUParticleEffectInstance()
{
    if (m_manager != nullptr)
        for (u64 i = 0; i < m_emitterCount; ++i)
            m_manager->UnregisterEffect(&m_emitters[i]);
}

CGDynamicInstanceInstance& CGGPUParticleEffectInstance::GetMeshInstance(u64 i)
{
    return m_meshes[i];
}

CVector3 CGGPUParticleEffectInstance::GetReferencePoint() const
{
    const CGPUParticleEffectResource* resource = m_resource.Get();
    if (resource == nullptr || resource->GetData().effectRecord == nullptr)
        return {0.0f, 0.0f, 0.0f};
    // The 24-byte effect record is six floats: the reference point at bytes 0 to 11, the extent at
    // bytes 12 to 23.
    const u8* r = resource->GetData().effectRecord;
    return {LoadStored<f32>(r, 0), LoadStored<f32>(r, 4), LoadStored<f32>(r, 8)};
}

CVector3 CGGPUParticleEffectInstance::GetExtent() const
{
    const CGPUParticleEffectResource* resource = m_resource.Get();
    if (resource == nullptr || resource->GetData().effectRecord == nullptr)
        return {0.0f, 0.0f, 0.0f};
    const u8* r = resource->GetData().effectRecord;
    return {LoadStored<f32>(r, 12), LoadStored<f32>(r, 16), LoadStored<f32>(r, 20)};
}

// Each count and array is set before its loading loop starts. When curve 2 of 5 fails, the count
// is already 5, so a later Unload passes over all five entries, loaded or not, and the stages
// after the curves still have their old counts.
ErrCode CGGPUParticleEffectInstance::Load(CSymbol64 asset, u32)
{
    if (ErrCode code = m_resource.Load(asset, 0); code != kOk)
        return code;
    const SGPUParticleEffectData& data = m_resource.Get()->GetData();

    m_curveCount = data.curves.Count();
    m_curves = std::make_unique<CGParticleCurveInstance[]>(m_curveCount);
    m_curvePointers = std::make_unique<const CQuantizer*[]>(m_curveCount);
    for (u64 i = 0; i < m_curveCount; ++i)
    {
        m_curvePointers[i] = nullptr;
        if (ErrCode code = m_curves[i].Load(CSymbol64(LoadStored<u64>(data.curves[i].bytes, 0)), 1); code != kOk)
            return code;
        m_curvePointers[i] = m_curves[i].Get()->GetQuantizer();
    }

    m_textureCount = data.textures.Count();
    m_textures = std::make_unique<CGTexture[]>(m_textureCount);
    m_texturePointers = std::make_unique<CGTexture*[]>(m_textureCount);
    for (u64 i = 0; i < m_textureCount; ++i)
    {
        // The address of the array element stays valid until Unload, since the array is allocated
        // once at its full size.
        m_texturePointers[i] = &m_textures[i];
        if (ErrCode code = m_textures[i].Load(CSymbol64(LoadStored<u64>(data.textures[i].bytes, 0)), 1); code != kOk)
            return code;
    }

    m_meshCount = data.dynamicInstances.Count();
    m_meshes = std::make_unique<CGDynamicInstanceInstance[]>(m_meshCount);
    for (u64 i = 0; i < m_meshCount; ++i)
        if (ErrCode code = m_meshes[i].LoadAndActivate(CSymbol64(LoadStored<u64>(data.dynamicInstances[i].bytes, 0)));
            code != kOk)
            return code;
    if (m_meshCount != 0)
    {
        m_objectConstants = std::make_unique<CGObjectConstantSet>();
        m_objectConstants->CreateBuffers(true, true);
    }

    m_emitterCount = data.emitters.Count();
    m_emitters = std::make_unique<SGPUEmitter[]>(m_emitterCount);
    const SGParticleCurveList curveList{m_curvePointers.get(), static_cast<u32>(m_curveCount)};
    CRandom* random = GetThreadRandom();
    for (u64 l = 0; l < m_emitterCount; ++l)
    {
        const u8* def = data.emitters[l].bytes;
        // A parent index past the list, or one naming the emitter itself or a later one, means none: parents
        // are set up first, so the child's capacity estimate can read theirs.
        const u32 parentIndex = LoadStored<u32>(def, kGEmitParent);
        SGPUEmitter* parent = parentIndex != kNoParent && parentIndex < l ? &m_emitters[parentIndex] : nullptr;
        // Without a thread generator the seed comes from the index, so emitters still differ but
        // repeat on each load: index 0 gives 0, index 1 gives 0x9E3779B9, index 2 wraps to
        // 0x3C6EF372.
        const u32 seed = random != nullptr ? random->NextU32() : static_cast<u32>(l * 0x9E3779B9u);
        // The emitter keeps the address of multipliers, so later changes to them take effect
        // without another Init, and Reset has to assign into the same object rather than replace
        // it.
        m_emitters[l].Init(this, def, curveList, m_texturePointers.get(), static_cast<u32>(m_textureCount),
                           static_cast<u32>(m_meshCount), &multipliers, seed, parent);
    }
    return FinishLoad();
}

// Carries on after a failure so that everything is given back, and remembers only the first error.
// Counts return to zero with their arrays, which makes the loops of a second call empty.
ErrCode CGGPUParticleEffectInstance::Unload(u32 flags)
{
    ErrCode first = kOk;
    if (m_manager != nullptr)
        for (u64 i = 0; i < m_emitterCount; ++i)
            m_manager->UnregisterEffect(&m_emitters[i]);
    m_manager = nullptr;
    // Emitters go before the curves, textures and asset because they hold raw pointers into all
    // three.
    m_emitters.reset();
    m_emitterCount = 0;
    for (u64 i = 0; i < m_curveCount; ++i)
        if (const ErrCode code = m_curves[i].Unload(1); code != kOk && first == kOk)
            first = code;
    m_curves.reset();
    m_curvePointers.reset();
    m_curveCount = 0;
    for (u64 i = 0; i < m_textureCount; ++i)
        if (const ErrCode code = m_textures[i].Unload(1); code != kOk && first == kOk)
            first = code;
    m_textures.reset();
    m_texturePointers.reset();
    m_textureCount = 0;
    if (m_objectConstants != nullptr)
    {
        m_objectConstants->Release();
        m_objectConstants.reset();
    }
    for (u64 i = 0; i < m_meshCount; ++i)
        if (const ErrCode code = m_meshes[i].DeactivateAndUnload(); code != kOk && first == kOk)
            first = code;
    m_meshes.reset();
    m_meshCount = 0;
    if (const ErrCode code = m_resource.Unload(0); code != kOk && first == kOk)
        first = code;
    if (const ErrCode code = CResourceInstance::Unload(flags); code != kOk && first == kOk)
        first = code;
    return first;
}

// Mesh instances are missing here because Load already activated them; they stay active until
// Unload. An error returns at once and leaves the earlier curves and textures activated.
ErrCode CGGPUParticleEffectInstance::Activate()
{
    timeScale = 1.0f;
    elapsed = 0.0f;
    for (u64 i = 0; i < m_curveCount; ++i)
        if (ErrCode code = m_curves[i].Activate(); code != kOk)
            return code;
    for (u64 i = 0; i < m_textureCount; ++i)
        if (ErrCode code = m_textures[i].Activate(); code != kOk)
            return code;
    if (ErrCode code = CResourceInstance::Activate(); code != kOk)
        return code;
    Reset(false);
    return kOk;
}

ErrCode CGGPUParticleEffectInstance::Deactivate()
{
    if (m_manager != nullptr)
    {
        for (u64 i = 0; i < m_emitterCount; ++i)
        {
            m_manager->UnregisterEffect(&m_emitters[i]);
            // All ones clears the handle of the ended registration. The emitters themselves stay
            // set up, so a later Activate and hand-over can use them again.
            m_emitters[i].simulationHandle = ~0ull;
        }
        m_manager = nullptr;
    }
    for (u64 i = 0; i < m_curveCount; ++i)
        if (ErrCode code = m_curves[i].Deactivate(); code != kOk)
            return code;
    for (u64 i = 0; i < m_textureCount; ++i)
        if (ErrCode code = m_textures[i].Deactivate(); code != kOk)
            return code;
    return CResourceInstance::Deactivate();
}

void CGGPUParticleEffectInstance::Reset(bool remark)
{
    timeScale = 1.0f;
    elapsed = 0.0f;
    // The velocity is set from outside the effect's own factors and survives the restart; the
    // other multipliers return to their defaults.
    const CVector3 velocity = multipliers.velocity;
    multipliers = SGPUEffectMultipliers{};
    multipliers.velocity = velocity;
    for (u64 i = 0; i < m_emitterCount; ++i)
        m_emitters[i].Restart();
    if (remark)
        MarkEmitterSlots();
    firstFrame = 1;
}

void CGGPUParticleEffectInstance::Update(f32 dt, const STransformRow& transform)
{
    if (reset != 0)
    {
        firstFrame = 1;
        reset = 0;
    }
    previousTransform = currentTransform;
    currentTransform = transform;
    // The node's factor applies to this one step and is taken out again afterwards, otherwise it
    // would compound each frame. With timeScale 1, timeFactor 0.5 and dt 0.02 the emitters advance
    // 0.01, while elapsed still gains the full 0.02.
    const f32 savedScale = timeScale;
    timeScale = savedScale * timeFactor;
    UpdateFrame(dt, transform.transform);
    timeScale = savedScale;
}

void CGGPUParticleEffectInstance::UpdateFrame(f32 dt, const CTransformRTS& transform, const CVector3* cameras,
                                              u32 cameraCount)
{
    m_previous = m_current;
    m_current = transform;
    const CVector3 centre = TransformPoint(m_current, GetReferencePoint());
    // Distances are compared squared, and the roots are taken once at the end. With no camera at
    // all, nearest stays FLT_MAX and farthest 0, which closes the distance gate of emitters with
    // ordinary limits.
    f32 nearest2 = FLT_MAX, farthest2 = 0.0f;
    const auto take = [&](const CVector3& camera) {
        const f32 d2 = LengthSquared(camera - centre);
        nearest2 = std::min(nearest2, d2);
        farthest2 = std::max(farthest2, d2);
    };
    if (cameras != nullptr)
    {
        for (u32 v = 0; v < cameraCount; ++v)
            take(cameras[v]);
    }
    else if (const CGRenderer* renderer = GetCurrentRenderer(); renderer != nullptr)
    {
        for (u32 v = 0, n = GetViewportCount(); v < n; ++v)
            if (const CMatrix44* m = renderer->GetCameraMatrix(v, 2); m != nullptr)
                take({m->m[12], m->m[13], m->m[14]});
    }
    // FLT_MAX is passed through as it is: its root, about 1.8e19, would look like a real distance
    // to an emitter with a larger limit.
    const f32 nearest = nearest2 == FLT_MAX ? FLT_MAX : std::sqrt(nearest2);
    const f32 farthest = std::sqrt(farthest2);
    // List order matters: a parent has a lower index than its child, so the child's capacity
    // estimate reads the value its parent computed in this same frame.
    for (u64 i = 0; i < m_emitterCount; ++i)
        m_emitters[i].Update(dt * timeScale, m_current, firstFrame != 0, nearest, farthest);
    firstFrame = 0;
    elapsed += dt;
}

void CGGPUParticleEffectInstance::AttachToSimulation(CGGPUParticleManager* manager)
{
    if (manager == nullptr)
        manager = GetGPUParticleManager();
    if (manager == nullptr)
        return;
    // A change of manager must first withdraw the emitters from the old one, or it would keep
    // pointers this effect no longer tracks.
    if (m_manager != nullptr && m_manager != manager)
        for (u64 i = 0; i < m_emitterCount; ++i)
            m_manager->UnregisterEffect(&m_emitters[i]);
    m_manager = manager;
    for (u64 i = 0; i < m_emitterCount; ++i)
    {
        SGPUEmitter& e = m_emitters[i];
        // Emitters that have emitted nothing yet are left out. The result is dropped, since the
        // next call offers each living emitter again.
        if (e.alive != 0 && e.remaining != kGEmitterNeverEmitted)
            (void)manager->RegisterEffect(&e);
    }
}

void CGGPUParticleEffectInstance::RequestWarmUp(f32 seconds)
{
    // Written as a negated comparison so that NaN is turned away together with zero and negative
    // times.
    if (!(seconds > 0.0f) || !std::isfinite(seconds))
        return;
    seconds = std::fmin(seconds, 3600.0f);
    for (u64 i = 0; i < m_emitterCount; ++i)
    {
        SGPUEmitter& e = m_emitters[i];
        // A rate of 10 with an emission multiplier of 0.5 over 3 seconds asks for 15 particles. A
        // count that is not finite, or reaches the capacity with margin, takes that capacity,
        // which also keeps the cast to u32 in range.
        const f32 count = std::ceil(std::fabs(e.GetEmissionRate() * multipliers.emission) * seconds);
        const u32 capped = std::isfinite(count) && count < static_cast<f32>(e.capacityWithMargin)
                               ? static_cast<u32>(count)
                               : e.capacityWithMargin;
        e.warmUpTime = seconds;
        e.warmUpCount = capped;
    }
}

void CGGPUParticleEffectInstance::MarkEmitterSlots()
{
    if (m_manager == nullptr)
        return;
    for (u64 i = 0; i < m_emitterCount; ++i)
        m_manager->RequestRestart(&m_emitters[i]);
}

// Touches only the enable bit: a disabled emitter still runs its clocks and ages what it has
// emitted. Restart sets the bit again, so a Reset after switching off turns emission back on.
void CGGPUParticleEffectInstance::SetEmittersEnabled(bool on)
{
    for (u64 i = 0; i < m_emitterCount; ++i)
    {
        if (on)
            m_emitters[i].flags |= kGEmitterEnabled;
        else
            m_emitters[i].flags &= ~kGEmitterEnabled;
    }
}

void CGGPUParticleEffectInstance::ResetObjectConstants(CGRenderer& renderer)
{
    if (m_objectConstants == nullptr)
        return;
    const CMatrix44 identity = Identity44();
    m_objectConstants->SetTransforms(identity, identity, -1);
    // The renderer receives a plain pointer; ownership stays with this effect.
    renderer.AddFrameUpdateObject(m_objectConstants.get());
}

void CGGPUParticleEffectInstance::SubmitExposureSpheres(CGExposure& exposure) const
{
    // Both bits are needed: a value of 1 or 2 submits nothing.
    if ((visibility & 3u) != 3u)
        return;
    for (u64 i = 0; i < m_emitterCount; ++i)
    {
        const SGParticleParamEvaluator* values = m_emitters[i].state.scalars + SGEmitterStateView::kExposure;
        exposure.AddSphere(m_emitters[i].frame.position, values[0].result, values[1].result);
    }
}

bool CGGPUParticleEffectInstance::NeedsMeshLighting() const
{
    if (m_meshCount != 0)
        return true;
    for (u64 i = 0; i < m_emitterCount; ++i)
    {
        // These are the stored type numbers, one above the particle type: the mesh type is 3 here
        // and 2 in the emitter. For billboards, slot 3 is the third of their own five textures.
        const u32 type = m_emitters[i].DefU32(kGEmitType);
        if (type == 3 || ((type == 2 || type == 4) && m_emitters[i].textures[3] != nullptr))
            return true;
    }
    return false;
}

CGpuParticleEffectBase* CGGPUParticleEffectFactory::CreateEffect()
{
    return new CGGPUParticleEffectInstance();
}

// Counterpart of CreateEffect: the object came from new, and the virtual destructor lets it be
// deleted through the base pointer.
void CGGPUParticleEffectFactory::DestroyEffect(CGpuParticleEffectBase* effect)
{
    delete effect;
}

CGGPUParticleEffectFactory& CGGPUParticleEffectFactory::Get()
{
    static CGGPUParticleEffectFactory factory;
    return factory;
}
} // namespace NZyrEngine
