// CGScene's activation and deactivation: the state machines that turn a loaded scene's data into GPU objects,
// material and texture instances, lights and masks, and release them again.
#include "containers/error.h"
#include "gs/graphics_scene.h"
#include "gs/render_settings.h"
#include "gs/shape_list.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
// Builds a loaded scene's run-time objects in numbered steps and tears them down in a second
// numbered sequence, each with its own state counter in the scene. ActivateWith first releases
// whatever an earlier run left, then repeats ActivateStep until the state is kSceneActive;
// Deactivate does the same with DeactivateStep until kSceneDeactivated. An activation step moves
// its counter on only after its work succeeded, so an error leaves the counter at the step that
// failed. Later steps depend on members filled by earlier ones, and a scene whose m_actor is 0
// gets additional probes, light constants, textures and decal bindings.
constexpr u64 kLightConstantsBytes = 4 + kSceneLightConstantCount * kGpuLightBytes;
// Byte offset of the flags inside a cull cell; FinishActivation tests bit 0 there.
constexpr u64 kCullCellFlags = 12;
constexpr u32 kMaxSceneSetViewports = 32;
// Byte offset, the same in all three kinds of decal record, of the 64-bit word that BindDecals
// decodes.
constexpr u64 kDecalBindingWord = 128;

// An array of count default instances, or a data error.
template <class T> ErrCode MakeInstances(std::unique_ptr<T[]>& out, u64* outCount, u64 count, const char* what)
{
    // The old array is destroyed here without being unloaded, so callers must have released its
    // instances first. Array and count are cleared together, and the count is set only once the
    // allocation worked, so a failure leaves null and 0.
    out.reset();
    *outCount = 0;
    if (count == 0)
        return kOk;
    out.reset(new (std::nothrow) T[count]);
    if (out == nullptr)
        return ZYR_RAISE(kDataError, "No memory for %llu scene %s", static_cast<unsigned long long>(count), what);
    *outCount = count;
    return kOk;
}

// Unloads every instance (the first error kept), then drops them all when none failed.
template <class T> ErrCode ReleaseInstances(std::unique_ptr<T[]>& instances, u64* count)
{
    ErrCode first = kOk;
    // Stops at the first failure and keeps both array and count, so a retry starts again at index
    // 0 and calls instances that were already unloaded. With a count of 0 the array is not touched
    // and may be null.
    for (u64 i = 0; i < *count && first == kOk; ++i)
        first = instances[i].DeactivateAndUnload();
    if (first != kOk)
        return first;
    instances.reset();
    *count = 0;
    return kOk;
}

// The empty marker is all bits set; a symbol of 0 counts as a real one.
bool IsEmptySymbol(u64 symbol)
{
    return symbol == ~0ull;
}
} // namespace

IGsView* GetDefaultLightMapHandle(u32)
{
    return nullptr;
}

// Runs the whole activation in one call. On an error the objects already made stay in place until
// the next ReleaseActivation or Deactivate.
ErrCode CGScene::ActivateWith(i32 drawFlag, f32 streamingArgument)
{
    // A run after a failed one starts clean: what the failed run made holds references and device objects.
    if (const ErrCode code = ReleaseActivation(); code != kOk)
        return code;
    m_activationState = 0;
    m_drawFlag = drawFlag;
    // Kept in a member because the steps take no arguments; step 6 hands it to
    // StartTextureStreaming.
    m_streamingArgument = streamingArgument;
    while (m_activationState != kSceneActive)
        if (const ErrCode code = ActivateStep(); code != kOk)
            return code;
    return kOk;
}

ErrCode CGScene::ActivateStep()
{
    switch (m_activationState)
    {
    case 0:
        // Rearms deactivation: after a completed one the counter stays at kSceneDeactivated, where
        // Deactivate does nothing.
        m_deactivationState = 0;
        m_activationState = 1;
        return kOk;
    case 1:
    {
        m_objectConstants.CreateBuffers(true, true);
        if (!m_sceneSets.Reset(GetMaxViewportCount()))
            return ZYR_RAISE(kDataError, "No memory for the scene-set masks");
        // FinishActivation only ORs bits into these masks, so they must start at zero.
        for (u64 v = 0; v < m_sceneSets.Count(); ++v)
            m_sceneSets[v] = {};
        if (m_actor == 0)
        {
            // The result of the bind is discarded, so a probe set that fails to bind does not stop
            // the activation.
            if (m_probes.IsLoaded())
                (void)m_probeSet.Bind(*m_probes.Get());
            if (const ErrCode code = m_irradianceVolumes.Build(Get()->GetData().volumeset); code != kOk)
                return code;
            m_irradianceVolumes.Update(m_inverseWorld);
            if (const ErrCode code = CreateLightConstants(); code != kOk)
                return code;
        }
        m_activationState = 2;
        return kOk;
    }
    case 2:
        if (const ErrCode code = LoadMaterials(); code != kOk)
            return code;
        m_activationState = 3;
        return kOk;
    case 3:
        if (const ErrCode code = BuildLightMapTable(); code != kOk)
            return code;
        m_activationState = 4;
        return kOk;
    case 4:
        if (const ErrCode code = BuildMeshes(); code != kOk)
            return code;
        m_activationState = 5;
        return kOk;
    case 5:
        if (const ErrCode code = BuildStaticInstances(); code != kOk)
            return code;
        m_activationState = 6;
        return kOk;
    case 6:
        ApplyBounds();
        if (m_textureStreaming.IsLoaded())
            if (const ErrCode code = StartTextureStreaming(m_streamingArgument); code != kOk)
                return code;
        m_activationState = 7;
        return kOk;
    case 7:
        if (const ErrCode code = CreateVisibilityArrays(); code != kOk)
            return code;
        m_activationState = 8;
        return kOk;
    case 8:
        if (const ErrCode code = CreateLights(); code != kOk)
            return code;
        m_activationState = 9;
        return kOk;
    case 9:
        if (const ErrCode code = FinishActivation(); code != kOk)
            return code;
        m_activationState = kSceneActive;
        return kOk;
    default:
        return ZYR_RAISE(kCodeError, "Scene activation cannot continue from state %u", m_activationState);
    }
}

// Keeps a zeroed CPU copy, a 4-byte header followed by kSceneLightConstantCount elements of
// kGpuLightBytes each, and creates the structured buffer from it. The buffer gets the data from
// offset 4, so the header stays on the CPU side. Failure is detected from the buffer pointer still
// being null after the create call.
ErrCode CGScene::CreateLightConstants()
{
    m_lightConstants.reset(new (std::nothrow) u8[kLightConstantsBytes]());
    if (m_lightConstants == nullptr)
        return ZYR_RAISE(kDataError, "No memory for the scene's light constants");
    StoreStored<u32>(m_lightConstants.get(), 0, kSceneLightConstantsHeader);
    m_lightConstantBuffer.CreateStructuredBuffer(static_cast<u16>(kGpuLightBytes), kSceneLightConstantCount, 1, 0, 0, 0,
                                                 0, m_lightConstants.get() + 4, nullptr);
    if (m_lightConstantBuffer.buffer == nullptr)
        return ZYR_RAISE(kDataError, "The device refused the scene's light constant buffer");
    return kOk;
}

// Both arrays are allocated at full size before anything is loaded, so after a failure halfway the
// counts also cover instances that were never loaded, and the release code will unload those too.
// Each material must also pass the check against kSceneMaterialTypes before the next one is
// loaded.
ErrCode CGScene::LoadMaterials()
{
    const SGSceneData& data = Get()->GetData();
    if (const ErrCode code = MakeInstances(m_materials, &m_materialCount, data.materials.Count(), "materials");
        code != kOk)
        return code;
    if (const ErrCode code = MakeInstances(m_shaderSets, &m_shaderSetCount, data.shadersets.Count(), "shader sets");
        code != kOk)
        return code;
    for (u64 i = 0; i < m_materialCount; ++i)
    {
        if (const ErrCode code = m_materials[i].LoadAndActivate(CSymbol64(data.materials[i].U64(0))); code != kOk)
            return code;
        if (const ErrCode code = CheckMaterialType(m_materials[i], kSceneMaterialTypes); code != kOk)
            return code;
    }
    for (u64 i = 0; i < m_shaderSetCount; ++i)
        if (const ErrCode code = m_shaderSets[i].LoadAndActivate(CSymbol64(data.shadersets[i].U64(0))); code != kOk)
            return code;
    return kOk;
}

// Fills a flat table with kSceneLightMapSlots places per record, holding a texture and its view at
// the same index. A scene without a loaded light map leaves the table as it is and succeeds.
ErrCode CGScene::BuildLightMapTable()
{
    if (!m_lightMap.IsLoaded())
        return kOk;
    const CArray<SStoredRecord<40>>& records = m_lightMap.Get()->GetRecords();
    u64 entries = records.Count();
    if (entries == 1)
    {
        // A single record with every slot empty is treated as no light map at all. With two or
        // more records this test is skipped, and empty slots are handled one by one below.
        bool allEmpty = true;
        for (u32 k = 0; k < kSceneLightMapSlots; ++k)
            allEmpty = allEmpty && IsEmptySymbol(records[0].U64(8 * k));
        if (allEmpty)
            entries = 0;
    }
    SGSceneLightMapTable& table = m_lightMapTable;
    // Borrowed from the light map resource, not copied; ReleaseLightMapTable sets it back to null.
    table.data = &records;
    table.entries = entries;
    if (entries == 0)
        return kOk;
    table.textures.reset(new (std::nothrow) CGTexture[entries * kSceneLightMapSlots]);
    table.handles.reset(new (std::nothrow) IGsView*[entries * kSceneLightMapSlots]());
    if (table.textures == nullptr || table.handles == nullptr)
        return ZYR_RAISE(kDataError, "No memory for %llu light map entries", static_cast<unsigned long long>(entries));
    for (u64 e = 0; e < entries; ++e)
        for (u32 k = 0; k < kSceneLightMapSlots; ++k)
        {
            // Slots of one record lie side by side: record 2, slot 1 is at 2 * kSceneLightMapSlots
            // + 1.
            const u64 at = e * kSceneLightMapSlots + k;
            // Slots 1 and 2 are one pair: an empty slot 1 gives both their defaults.
            const u32 decidingSlot = k == 2 ? 1 : k;
            const u64 symbol = records[e].U64(8 * k);
            if (IsEmptySymbol(records[e].U64(8 * decidingSlot)))
            {
                table.handles[at] = GetDefaultLightMapHandle(k);
                continue;
            }
            if (const ErrCode code = table.textures[at].LoadAndActivate(CSymbol64(symbol)); code != kOk)
                return code;
            table.handles[at] = table.textures[at].GetView();
        }
    return kOk;
}

void CGScene::ApplyBounds()
{
    const SGSceneData& data = Get()->GetData();
    f32 radius = 0.0f;
    // The radius is stored as the raw bits of a float, so it is copied rather than converted: a
    // word of 0x3F800000 gives 1.0, where a cast would give 1065353216.
    std::memcpy(&radius, &data.boundsword, sizeof radius);
    CSphere local{{data.bounds[0], data.bounds[1], data.bounds[2]}, radius};
    // With an actor, a box shape named by the scene data replaces the stored sphere by one
    // computed from the box. If the index is kSceneNoBoundsShape or no box is found, the stored
    // sphere stays.
    if (m_actor != 0 && data.boundsshape != kSceneNoBoundsShape)
        if (const u8* body = FindBoxShape(data.GetShapeList(), data.boundsshape); body != nullptr)
        {
            COrientedBox box;
            // The box fields are packed one after the other: centre at bytes 8 to 19, orientation
            // at 20 to 35, half extents at 36 to 47.
            std::memcpy(&box.centre, body + 8, 12);
            std::memcpy(&box.orientation, body + 20, 16);
            std::memcpy(&box.halfExtents, body + 36, 12);
            CSphere::FromOrientedBox(&local, box);
        }
    SetLocalBounds(local);
}

// Makes one writable record and one light for each stored light, keeping the stored order, so
// index j means the same light in both arrays and in the scene data. The volumetric lights are
// created last, once every light exists.
ErrCode CGScene::CreateLights()
{
    const SGSceneData& data = Get()->GetData();
    const u64 count = data.lights.Count();
    if (!m_lightRecords.Reset(count))
        return ZYR_RAISE(kDataError, "No memory for %llu light records", static_cast<unsigned long long>(count));
    if (const ErrCode code = MakeInstances(m_lights, &m_lightCount, count, "lights"); code != kOk)
        return code;
    for (u64 j = 0; j < count; ++j)
    {
        u8* record = m_lightRecords[j].bytes;
        InitDefaultLightRecord(record);
        ApplyLightRecordDefaults(record);
        // Must come after the two default calls, since it overwrites the first kLightRecordBytes
        // bytes with the stored light.
        std::memcpy(record, data.lights[j].bytes, kLightRecordBytes);
        StoreStored<u32>(record, kLightRecordBytes, 0);
        // Two extra words follow the stored part: a zero, then bit 9 of the light's flags as 0 or
        // 1. Flags of 0x200 give 1, flags of 0x1FF give 0.
        StoreStored<u32>(record, kLightRecordBytes + 4, (LoadStored<u32>(record, kLightFlags) >> 9) & 1u);
        if (const ErrCode code = m_lights[j].Create(record); code != kOk)
            return code;
        m_lights[j].owner = this;
    }
    return CreateVolumetricLights();
}

ErrCode CGScene::FinishActivation()
{
    const SGSceneData& data = Get()->GetData();
    if (m_actor == 0)
    {
        // lightorder lists light indices by slot, and this inverts it: if entry 3 holds 7, light 7
        // gets slot 3. Indices beyond the light count are skipped, and a light listed twice keeps
        // the later slot.
        for (u64 i = 0; i < data.lightorder.Count(); ++i)
        {
            const u32 light = data.lightorder[i].U32(0);
            if (light < m_lightCount)
                m_lights[light].lightSlot = static_cast<i32>(i);
        }
        if (const ErrCode code = WireRayCasts(); code != kOk)
            return code;
        // The textures must be loaded before BindDecals, which takes the texture decals' bindings
        // from them.
        if (const ErrCode code = MakeInstances(m_textures, &m_textureCount, data.textures.Count(), "textures");
            code != kOk)
            return code;
        for (u64 i = 0; i < m_textureCount; ++i)
            if (const ErrCode code = m_textures[i].LoadAndActivate(CSymbol64(data.textures[i].U64(0))); code != kOk)
                return code;
        if (const ErrCode code = BindDecals(); code != kOk)
            return code;
    }
    const u64 viewports = m_sceneSets.Count() < kMaxSceneSetViewports ? m_sceneSets.Count() : kMaxSceneSetViewports;
    const u64 cells = data.cullcells.cells.Count();
    // Sets the bit of each flagged cell in every viewport's mask. Cell 70 is bit 6 of word 1. The
    // limit of 256 keeps the word index between 0 and 3; cells beyond it get no bit.
    for (u32 i = 0; i < cells && i < 256; ++i)
        if ((data.cullcells.cells[i].bytes[kCullCellFlags] & 1u) != 0)
            for (u64 v = 0; v < viewports; ++v)
                m_sceneSets[v].words[i / 64] |= 1ull << (i % 64);
    // The base class is activated last, when everything above has succeeded.
    return CResourceInstance::Activate();
}

// Sizes one binding array per decal kind and fills it index for index with the stored decals. Each
// binding is cleared first, so a decal with an index out of range ends up with an empty binding
// rather than an error.
ErrCode CGScene::BindDecals()
{
    // The stored records are shared by every scene over the same loaded asset, so they keep their indices and
    // each scene resolves its own bindings.
    const SGSceneData& data = Get()->GetData();
    if (!m_decalBindings.Reset(data.decals.Count()) || !m_effectDecalBindings.Reset(data.effectdecals.Count()) ||
        !m_textureDecalBindings.Reset(data.texturedecals.Count()))
        return ZYR_RAISE(kDataError, "No memory for the scene's decal bindings");
    for (u64 i = 0; i < data.decals.Count(); ++i)
    {
        const u64 word = data.decals[i].U64(kDecalBindingWord);
        // The low half of the word picks the material effect and the high half is passed to it:
        // 0x0000000200000005 means effect 5 with argument 2.
        const u64 index = word & 0xFFFFFFFFu;
        m_decalBindings[i] = {};
        if (index < m_materialFxCount)
            m_materialFx[index].GetHitTextures(static_cast<u32>(word >> 32), &m_decalBindings[i].first,
                                               &m_decalBindings[i].second);
    }
    for (u64 i = 0; i < data.effectdecals.Count(); ++i)
    {
        const u64 word = data.effectdecals[i].U64(kDecalBindingWord);
        const u64 index = word & 0xFFFFFFFFu;
        const u64 kind = word >> 32;
        m_effectDecalBindings[i] = {};
        if (index < m_materialFxCount && kind < 4)
            m_effectDecalBindings[i].first = m_materialFx[index].GetScorchTexture(static_cast<u32>(kind));
    }
    for (u64 i = 0; i < data.texturedecals.Count(); ++i)
    {
        // Here the whole 64-bit word is the index into m_textures, with no second value in its
        // high half.
        const u64 index = data.texturedecals[i].U64(kDecalBindingWord);
        m_textureDecalBindings[i] = {};
        if (index < m_textureCount && m_textures[index].Get() != nullptr)
            m_textureDecalBindings[i].first = m_textures[index].Get()->GetViewPlace();
    }
    return kOk;
}

ErrCode CGScene::ReleaseLightMapTable()
{
    SGSceneLightMapTable& table = m_lightMapTable;
    for (u64 i = 0; i < table.entries * kSceneLightMapSlots; ++i)
        if (const ErrCode code = table.textures[i].DeactivateAndUnload(); code != kOk)
            return code;
    table.textures.reset();
    table.handles.reset();
    table.entries = 0;
    table.data = nullptr;
    return kOk;
}

// Performs one release step. A failing step is run again from its start on the next call, so what
// it has already released is visited with null pointers, zero counts or instances unloaded before.
// In the final state it does nothing and succeeds.
ErrCode CGScene::DeactivateStep()
{
    switch (m_deactivationState)
    {
    case 0:
        m_deactivationState = 1;
        [[fallthrough]];
    case 1:
        if (const ErrCode code = StopTextureStreaming(); code != kOk)
            return code;
        m_deactivationState = 2;
        return kOk;
    case 2:
        if (m_rayCasts != nullptr)
            SSceneBVH::Unwire(&m_rayCasts);
        if (const ErrCode code = m_irradianceVolumes.Release(); code != kOk)
            return code;
        if (const ErrCode code = m_probeSet.Release(); code != kOk)
            return code;
        // The bindings were obtained from the textures and material effects, so they are dropped
        // before the textures are unloaded.
        m_decalBindings.Free();
        m_effectDecalBindings.Free();
        m_textureDecalBindings.Free();
        if (const ErrCode code = ReleaseInstances(m_textures, &m_textureCount); code != kOk)
            return code;
        m_lightConstantBuffer.Release();
        m_lightConstants.reset();
        m_deactivationState = 3;
        return kOk;
    case 3:
        if (const ErrCode code = ReleaseDraws(); code != kOk)
            return code;
        m_objectConstants.Release();
        m_deactivationState = 4;
        return kOk;
    case 4:
        if (const ErrCode code = ReleaseLightMapTable(); code != kOk)
            return code;
        // The array and count are kept until every light is released. The records go afterwards,
        // because each light was created from a pointer to its record.
        for (u64 i = 0; i < m_lightCount; ++i)
            if (const ErrCode code = m_lights[i].Release(); code != kOk)
                return code;
        m_lights.reset();
        m_lightCount = 0;
        m_lightRecords.Free();
        if (const ErrCode code = ReleaseVolumetricLights(); code != kOk)
            return code;
        m_sceneSets.Free();
        m_deactivationState = 5;
        return kOk;
    case 5:
        // Materials and shader sets are unloaded last, after the draws, lights and light map have
        // been released in earlier steps.
        if (const ErrCode code = ReleaseInstances(m_materials, &m_materialCount); code != kOk)
            return code;
        if (const ErrCode code = ReleaseInstances(m_shaderSets, &m_shaderSetCount); code != kOk)
            return code;
        m_activationState = 0;
        m_deactivationState = kSceneDeactivated;
        return CResourceInstance::Deactivate();
    default:
        return kOk;
    }
}

// Calling this again after a completed run does nothing, until activation or ReleaseActivation
// sets the counter back to 0.
ErrCode CGScene::Deactivate()
{
    while (m_deactivationState != kSceneDeactivated)
        if (const ErrCode code = DeactivateStep(); code != kOk)
            return code;
    return kOk;
}

ErrCode CGScene::ReleaseActivation()
{
    // Forces the full release sequence even when the counter says it already ran, which matters
    // after an activation that failed halfway. The second reset, done on failure as well, makes
    // the next Deactivate start from the first step again.
    m_deactivationState = 0;
    const ErrCode code = Deactivate();
    m_deactivationState = 0;
    return code;
}
} // namespace NZyrEngine
