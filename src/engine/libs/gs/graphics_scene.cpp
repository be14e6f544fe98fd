/*
 * Loads a scene asset together with the assets that belong to it, places it in the world and hands
 * its per-frame state to the renderer. Load takes the scene asset first, because the placements
 * and material effects are read from its data; Unload gives that asset back last. SetTransform and
 * SetLocalBounds keep the world matrices and the bounding sphere current for the frame calls.
 * SelectMainLightSlot picks the slot that QueueObjectConstants passes on, and PublishJobResult
 * shows a scene job's outcome to other threads.
 */
#include "gs/graphics_scene.h"

#include "containers/error.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/light_instance.h"
#include "gs/shape_list.h"

#include <cmath>
#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
// Byte offsets in a stored placement: the matrix fills bytes 0 to 63, the asset symbol 64 to 71
// and the visibility index 76 to 79. Bytes 72 to 75 are not read.
constexpr u64 kPlacementMatrix = 0;
constexpr u64 kPlacementAsset = 64;
constexpr u64 kPlacementVisibility = 76;

// One placement per stored record; effects keep their decomposed transform as current and previous.
ErrCode MakePlacements(const CArray<SStoredRecord<kScenePlacementBytes>>& records, CArray<SGScenePlacement>& out,
                       bool decompose)
{
    if (!out.Reset(records.Count()))
        return ZYR_RAISE(kDataError, "No memory for %llu scene placements",
                         static_cast<unsigned long long>(records.Count()));
    for (u64 i = 0; i < records.Count(); ++i)
    {
        SGScenePlacement& placement = out[i];
        const u8* record = records[i].bytes;
        std::memcpy(placement.matrix.m, record + kPlacementMatrix, sizeof placement.matrix.m);
        placement.asset = CSymbol64(LoadStored<u64>(record, kPlacementAsset));
        placement.visibilityIndex = LoadStored<u32>(record, kPlacementVisibility);
        // Without decomposition the rotation, translation and scale pairs are not written, so a
        // reader must check the flag before using them.
        if (!decompose)
        {
            placement.flags |= kScenePlacementMatrix;
            continue;
        }
        DecomposeTransform(placement.matrix, &placement.rotation[0], &placement.translation[0], &placement.scale[0]);
        placement.rotation[1] = placement.rotation[0];
        placement.translation[1] = placement.translation[0];
        placement.scale[1] = placement.scale[0];
        placement.flags |= kScenePlacementDecomposed;
    }
    return kOk;
}

// Unloads an instance; a failure is kept as the first error.
void UnloadInto(CResourceInstance& instance, ErrCode* first)
{
    // Once one unload has failed, the remaining instances are left alone, so a repeated Unload can
    // pick them up. That repeat, and a scene loaded with flags 0, also bring instances here that
    // are not loaded, which DeactivateAndUnload has to accept.
    if (*first != kOk)
        return;
    *first = instance.DeactivateAndUnload();
}
} // namespace

void DecomposeTransform(const CMatrix44& rows, CVector4* rotation, CVector3* translation, CVector3* scale)
{
    // Rows (2,0,0), (0,3,0), (0,0,1) and (5,6,7) give scale (2,3,1), unit rows equal to the
    // identity and translation (5,6,7). A zero or NaN length fails the test for greater than 0, so
    // its row becomes a multiple of 0 instead of a division by zero.
    CMatrix33 unit{};
    f32 lengths[3];
    for (int r = 0; r < 3; ++r)
    {
        const CVector3 row{rows.m[r * 4], rows.m[r * 4 + 1], rows.m[r * 4 + 2]};
        lengths[r] = Length(row);
        const f32 inverse = lengths[r] > 0.0f ? 1.0f / lengths[r] : 0.0f;
        unit.m[r * 3] = row.x * inverse;
        unit.m[r * 3 + 1] = row.y * inverse;
        unit.m[r * 3 + 2] = row.z * inverse;
    }
    *scale = {lengths[0], lengths[1], lengths[2]};
    *translation = {rows.m[12], rows.m[13], rows.m[14]};
    // A placement flattened along an axis has no rotation to speak of.
    if (!(lengths[0] > 0.0f && lengths[1] > 0.0f && lengths[2] > 0.0f))
    {
        *rotation = {0.0f, 0.0f, 0.0f, 1.0f};
        return;
    }
    QuatFromMatrix33(rotation, unit);
    // A row with an infinite component passes the length test above, but infinity times its
    // inverse of 0 is NaN. A norm spoiled that way falls back to the identity rotation.
    const f32 norm = std::sqrt(Dot4(*rotation, *rotation));
    if (norm > 0.0f && std::isfinite(norm))
        *rotation = {rotation->x / norm, rotation->y / norm, rotation->z / norm, rotation->w / norm};
    else
        *rotation = {0.0f, 0.0f, 0.0f, 1.0f};
}

const u8* FindBoxShape(const SShapeData& list, i64 index)
{
    return CShapeList::GetShape(list, index, kShapeKindBox);
}

CGScene::CGScene()
    : m_world(IdentityMatrix44()), m_inverseWorld(IdentityMatrix44()), m_previousWorld(IdentityMatrix44())
{
}

CGScene::~CGScene()
{
    SSceneBVH::Destroy(&m_rayCasts);
}

ErrCode CGScene::Load(CSymbol64 asset, u32 flags)
{
    if (const ErrCode code = CResourceInstanceT<CGSceneResource>::Load(asset, 0); code != kOk)
        return code;
    if (flags == 0)
        return kOk;
    return LoadCompanions(asset);
}

ErrCode CGScene::LoadCompanions(CSymbol64 asset)
{
    const SGSceneData& data = Get()->GetData();
    if (const ErrCode code = MakePlacements(data.particlesystems, m_particleSystems, false); code != kOk)
        return code;
    if (const ErrCode code = MakePlacements(data.gpuparticleeffects, m_gpuParticleEffects, true); code != kOk)
        return code;
    if (const ErrCode code = LoadGpuEffects(); code != kOk)
        return code;
    for (CResourceInstance* instance :
         {static_cast<CResourceInstance*>(&m_textureStreaming), static_cast<CResourceInstance*>(&m_meshList),
          static_cast<CResourceInstance*>(&m_visibility), static_cast<CResourceInstance*>(&m_lightMap)})
        if (const ErrCode code = instance->LoadAndActivate(asset); code != kOk)
            return code;
    if (m_actor != 0)
        return kOk;
    const u64 count = data.materialfx.Count();
    if (count != 0)
    {
        m_materialFx.reset(new (std::nothrow) CGMaterialFX[count]);
        if (m_materialFx == nullptr)
            return ZYR_RAISE(kDataError, "No memory for %llu material effects", static_cast<unsigned long long>(count));
        // Counted before the loads, so that after a failure part way UnloadCompanions still visits
        // the whole block.
        m_materialFxCount = count;
    }
    for (u64 i = 0; i < count; ++i)
        if (const ErrCode code = m_materialFx[i].LoadAndActivate(CSymbol64(data.materialfx[i].U64(0))); code != kOk)
            return code;
    // A level without reflection probes still loads.
    if (ErrCode code = m_probes.LoadAndActivate(asset); code != kOk)
        ReleaseError(&code);
    return m_staticInstances.LoadAndActivate(asset);
}

ErrCode CGScene::LoadGpuEffects()
{
    const u64 count = m_gpuParticleEffects.Count();
    if (count == 0)
        return kOk;
    m_gpuEffects.reset(new (std::nothrow) CGGPUParticleEffectInstance[count]);
    if (m_gpuEffects == nullptr)
        return ZYR_RAISE(kDataError, "No memory for %llu GPU particle effects", static_cast<unsigned long long>(count));
    m_gpuEffectCount = count;
    for (u64 i = 0; i < count; ++i)
    {
        const SGScenePlacement& placement = m_gpuParticleEffects[i];
        CGGPUParticleEffectInstance& effect = m_gpuEffects[i];
        if (const ErrCode code = effect.LoadAndActivate(placement.asset); code != kOk)
            return code;
        // This is the placement alone, in scene space; the world matrix comes in with the first
        // UpdateGpuParticleEffects.
        CTransformRTS transform;
        transform.rotation = placement.rotation[0];
        transform.translation = placement.translation[0];
        transform.scale = placement.scale[0];
        effect.SetPlacement(transform);
        effect.visibilityIndex = placement.visibilityIndex;
    }
    return kOk;
}

CGGPUParticleEffectInstance& CGScene::GetGpuEffect(u64 i) const
{
    return m_gpuEffects[i];
}

void CGScene::UpdateGpuParticleEffects(f32 dt, const CVector3* cameras, u32 cameraCount, CGGPUParticleManager* manager)
{
    for (u64 i = 0; i < m_gpuEffectCount; ++i)
    {
        CMatrix44 placed;
        // Translations sit in the last row, so the left matrix applies first: the placement, then
        // the world. An effect placed at x = 1 in a scene moved by 10 along x ends at 11.
        CMatrix44::Multiply(&placed, m_gpuParticleEffects[i].matrix, m_world);
        CTransformRTS transform;
        DecomposeTransform(placed, &transform.rotation, &transform.translation, &transform.scale);
        CGGPUParticleEffectInstance& effect = m_gpuEffects[i];
        effect.viewportMask = m_viewportMask;
        effect.UpdateFrame(dt, transform, cameras, cameraCount);
    }
    for (u64 i = 0; i < m_gpuEffectCount; ++i)
        m_gpuEffects[i].AttachToSimulation(manager);
}

ErrCode CGScene::UnloadCompanions()
{
    ErrCode first = kOk;
    for (u64 i = 0; i < m_gpuEffectCount; ++i)
        UnloadInto(m_gpuEffects[i], &first);
    // Destroying the block while an effect is still loaded would lose its reference, so the block,
    // its count and the placements survive a failure. The material effects below follow the same
    // rule.
    if (first != kOk)
        return first;
    m_gpuEffects.reset();
    m_gpuEffectCount = 0;
    for (CArray<SGScenePlacement>* placements : {&m_gpuParticleEffects, &m_particleSystems})
        placements->Free();
    for (CResourceInstance* instance :
         {static_cast<CResourceInstance*>(&m_visibility), static_cast<CResourceInstance*>(&m_textureStreaming),
          static_cast<CResourceInstance*>(&m_meshList), static_cast<CResourceInstance*>(&m_lightMap)})
        UnloadInto(*instance, &first);
    for (u64 i = 0; i < m_materialFxCount; ++i)
        UnloadInto(m_materialFx[i], &first);
    if (first == kOk)
    {
        m_materialFx.reset();
        m_materialFxCount = 0;
    }
    UnloadInto(m_probes, &first);
    UnloadInto(m_staticInstances, &first);
    return first;
}

ErrCode CGScene::Unload(u32 flags)
{
    // Companions loaded by an earlier Load with flags are given back even by an Unload without flags: their
    // references would otherwise never return.
    if (const ErrCode code = UnloadCompanions(); code != kOk)
        return code;
    // Reached only when the companions are gone, so after a failure the scene data is still there
    // and Unload can be called again.
    return CResourceInstanceT<CGSceneResource>::Unload(flags);
}

void CGScene::SetTransform(const CMatrix44& world, bool teleport)
{
    // The old world has to be saved before the next line overwrites it. A teleport stores the new
    // one twice, so the scene shows no movement between the two matrices.
    m_previousWorld = teleport ? world : m_world;
    m_world = world;
    CMatrix44::Inverse(world, &m_inverseWorld);
    UpdateWorldSphere();
}

void CGScene::FindIrradiance(const CVector3& point, f32* distance, f32* weight, i32* index) const
{
    m_irradianceVolumes.Find(point, distance, weight, index);
}

void CGScene::GetIrradiance(i32 index, SGLightingRecord* record) const
{
    m_irradianceVolumes.GetRecord(index, nullptr, m_irradianceVolumes.GetCopiedLightSlot(), record);
}

void CGScene::SetLocalBounds(const CSphere& local)
{
    m_localSphere = local;
    UpdateWorldSphere();
}

void CGScene::UpdateWorldSphere()
{
    CMatrix44::TransformPoint(&m_worldSphere.centre, m_localSphere.centre, m_world);
    f32 largest = 0.0f;
    // The longest row sets the radius: a local radius of 2 under row lengths 1, 3 and 0.5 gives 6.
    // With rows at right angles the sphere then still encloses the stretched contents, where an
    // average would cut them off.
    for (int r = 0; r < 3; ++r)
    {
        const f32 length = Length(CVector3{m_world.m[r * 4], m_world.m[r * 4 + 1], m_world.m[r * 4 + 2]});
        largest = length > largest ? length : largest;
    }
    m_worldSphere.radius = m_localSphere.radius * largest;
}
void CGScene::SelectMainLightSlot(CGRenderer* renderer, const CVector3* mainLight)
{
    // An absolute tolerance per axis. Above 8, neighbouring 32-bit floats lie further apart than
    // this, so there the coordinates must be equal.
    constexpr f32 kSameSpot = 4.7683716e-7f;
    // The light constants have elements 0 to 6, so 7 names none of them. It also stays when
    // mainLight is null, even if any slot would do.
    m_lightSlot = 7;
    const SGSceneData* data = GetData();
    if (mainLight != nullptr && data != nullptr)
        for (u64 i = 0; i < data->records12.Count(); ++i)
        {
            // A record is skipped only when lightorder names a valid light without the candidate
            // flag; an index past the lights leaves the record a candidate.
            if (i < data->lightorder.Count())
            {
                const u32 light = data->lightorder[i].U32(0);
                if (light < data->lights.Count() &&
                    (data->lights[light].U32(kLightFlags) & kLightFlagMainCandidate) == 0)
                    continue;
            }
            const u8* position = data->records12[i].bytes;
            const bool same = std::fabs(LoadStored<f32>(position, 0) - mainLight->x) <= kSameSpot &&
                              std::fabs(LoadStored<f32>(position, 4) - mainLight->y) <= kSameSpot &&
                              std::fabs(LoadStored<f32>(position, 8) - mainLight->z) <= kSameSpot;
            // With candidates at (0,0,0) and (1,2,3) and the main light at (1,2,3), the slot is 1;
            // with m_mainLightAnySlot set it is 0, whatever the positions.
            if (same || m_mainLightAnySlot != 0)
            {
                m_lightSlot = static_cast<i32>(i);
                break;
            }
        }
    QueueObjectConstants(renderer);
}

void CGScene::QueueObjectConstants(CGRenderer* renderer)
{
    m_objectConstants.SetTransforms(m_world, m_previousWorld, m_lightSlot);
    // The renderer gets the address of the member, not a copy, so the scene must stay alive and in
    // place while the renderer holds it. Without a renderer the transforms are still set.
    if (renderer != nullptr)
        renderer->AddFrameUpdateObject(&m_objectConstants);
}
void CGScene::PublishJobResult()
{
    // One byte per value, masked so that none spills into the next: flags 3, activation state 10
    // and deactivation state 0 pack to 0x000A03.
    const u32 result =
        (GetFlags() & 0xFFu) | ((m_activationState & 0xFFu) << 8) | ((m_deactivationState & 0xFFu) << 16);
    // The release order pairs with the acquire load in GetJobResult: an owner that sees this value
    // also sees what the job wrote before it. The call must therefore come after the job's last
    // write to the scene.
    m_jobResult.store(result, std::memory_order_release);
}
} // namespace NZyrEngine
