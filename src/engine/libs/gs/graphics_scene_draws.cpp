// CGScene's draws: the meshes of its mesh list (activation step 4), the static instance set of a level (step 5) and
// the per-viewport visibility arrays (step 7), and their release.
#include "containers/error.h"
#include "gs/graphics_scene.h"
#include "gs/render_settings.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace NZyrEngine
{
namespace
{
// The handle table holds this many views per entry, so entry 3 starts at handle 15. The defaults
// come in the same number because SetLightMaps gets a bare pointer either way.
constexpr u32 kLightMapSlots = 5;

// The default light-map views, one slot each.
IGsView* const* DefaultLightMaps()
{
    // Static storage keeps the returned pointer valid after the call; every call fetches the
    // handles again into the same array.
    static IGsView* slots[kLightMapSlots];
    for (u32 k = 0; k < kLightMapSlots; ++k)
        slots[k] = GetDefaultLightMapHandle(k);
    return slots;
}
} // namespace

// The meshes are handed the scene's materials, shader sets, constant buffers and light-map table,
// so these have to be in place before this runs.
ErrCode CGScene::BuildMeshes()
{
    if (!m_meshList.IsLoaded())
        return kOk;
    const u64 count = m_meshList.Get()->GetData().meshes.Count();
    m_drawMeshes.reset(count != 0 ? new (std::nothrow) CGMesh[count] : nullptr);
    if (count != 0 && m_drawMeshes == nullptr)
        return ZYR_RAISE(kDataError, "No memory for %llu scene meshes", static_cast<unsigned long long>(count));
    // Set before the first Setup, so ReleaseDraws still walks the whole array when a mesh fails
    // partway.
    m_drawMeshCount = count;
    SGMeshSetupDesc desc;
    desc.meshList = m_meshList.Get();
    desc.packetValue = static_cast<u32>(m_drawFlag);
    desc.materials = m_materials.get();
    desc.materialCount = m_materialCount;
    desc.shaderSets = m_shaderSets.get();
    desc.shaderSetCount = m_shaderSetCount;
    desc.ownerBuffer = &m_objectConstants.GetObjectBuffer();
    desc.lightingBuffer = &m_objectConstants.GetLightingBuffer();
    desc.vertexBinding = &m_objectConstants.GetProbeBuffer();
    for (u64 i = 0; i < count; ++i)
    {
        desc.meshIndex = i;
        if (const ErrCode code = m_drawMeshes[i].Setup(desc); code != kOk)
            return code;
        // Light maps by the mesh's entry, the defaults past the table.
        const SGMesh* record = m_drawMeshes[i].GetRecord();
        // A mesh without a record gets ~0, which fails the test against the entry count and so
        // ends at the defaults.
        const u64 entry = record != nullptr ? record->U32(NMeshRecord::kLightMapIndex) : ~0ull;
        const bool listed = entry < m_lightMapTable.entries;
        m_drawMeshes[i].SetLightMaps(listed ? m_lightMapTable.handles.get() + kLightMapSlots * entry
                                            : DefaultLightMaps());
    }
    return kOk;
}

ErrCode CGScene::BuildStaticInstances()
{
    if (m_actor != 0 || !m_staticInstances.IsLoaded() || !m_staticInstances.Get()->HasInstances())
        return kOk;
    SGStaticMeshEntryDesc entry;
    entry.mesh.packetValue = static_cast<u32>(m_drawFlag);
    entry.mesh.materials = m_materials.get();
    entry.mesh.materialCount = m_materialCount;
    entry.mesh.shaderSets = m_shaderSets.get();
    entry.mesh.shaderSetCount = m_shaderSetCount;
    entry.mesh.ownerBuffer = &m_objectConstants.GetObjectBuffer();
    entry.mesh.vertexBinding = &m_objectConstants.GetProbeBuffer();
    entry.lightMaps = m_lightMapTable.handles.get();
    entry.lightMapCount = m_lightMapTable.entries;
    entry.defaultLightMaps = DefaultLightMaps();
    m_staticInstanceSet.SetEntryTemplate(entry);
    // Setup may need several calls to make the set ready; only an error leaves the loop early.
    while (m_staticInstanceSet.GetState() != CGStaticInstanceSet::kStateReady)
        if (ErrCode code = m_staticInstanceSet.Setup(*m_staticInstances.Get()); code != kOk)
        {
            // Instance arrays that fail their check are refused: the level draws without its static instances.
            if (m_staticInstanceSet.GetState() == CGStaticInstanceSet::kStateNew)
            {
                // The error ends here and no caller will get it, so its code has to be released.
                ReleaseError(&code);
                return kOk;
            }
            return code;
        }
    return kOk;
}

// Runs after BuildMeshes and BuildStaticInstances, whose counts size the rows and place the class
// bases.
ErrCode CGScene::CreateVisibilityArrays()
{
    SGSceneVisibilityArrays& v = m_visibilityArrays;
    v = {};
    const SGVisibilityData* data = m_visibility.IsLoaded() ? &m_visibility.Get()->GetData() : nullptr;
    v.viewports = GetMaxViewportCount();
    v.frustumWords = data != nullptr ? SGVisibilityData::WordsA(*data) : 0;
    // The classes' first indices: the data's counts when it has cells, else the scene's own, one class after
    // another (data without cells sees everything, so its numbering is the scene's to choose).
    const bool cells = data != nullptr && data->volumes.Count() != 0;
    const SGSceneData& scene = Get()->GetData();
    const u64 own[kSceneVisibilityClassCount] = {
        m_drawMeshCount,
        scene.lights.Count(),
        scene.volumetriclights.Count(),
        scene.particlesystems.Count(),
        scene.gpuparticleeffects.Count(),
        scene.decals.Count() + scene.texturedecals.Count() + scene.effectdecals.Count(),
        m_staticInstanceSet.GetInstanceCount(),
        data != nullptr ? data->items.Count() : 0};
    // With 100 meshes and 20 lights the first bases are 0, 100 and 120; a sum that would overflow
    // sticks at the largest u64.
    u64 next = 0;
    for (u32 k = 0; k < kSceneVisibilityClassCount; ++k)
    {
        m_visibilityBases[k] = static_cast<u32>(std::min<u64>(next, 0xFFFFFFFFu));
        const u64 count = cells ? LoadStored<u64>(data->header, 8ull * k) : own[k];
        next = count > ~0ull - next ? ~0ull : next + count;
    }
    // Rounded up to whole words: 120 indices take (120 + 31) / 32 = 4. The scene's own need is
    // capped at 2^19 words, and TestBit reads an index past the row as not visible.
    v.frustumWords = std::max<u64>(v.frustumWords, std::min<u64>((next + 31) / 32, 1ull << 19));
    v.frustum.assign(v.viewports * v.frustumWords, 0);
    // Actors stop at the frustum rows: their meshes and lights are tested without potentially
    // visible sets.
    if (m_actor != 0)
        return kOk;
    v.secondaryWords = data != nullptr ? SGVisibilityData::WordsB(*data) : 0;
    v.secondary.assign(v.viewports * v.secondaryWords, 0);
    // One row for the whole scene, not one per viewport; ComputeLevelVisibility fills it for
    // viewport 0.
    v.extra.assign(data != nullptr ? SGVisibilityData::WordsC(*data) : 0, 0);
    v.potentiallyVisible.assign(v.viewports * v.frustumWords, 0);
    const u64 items = data != nullptr ? data->items.Count() : 0;
    v.instanceWords = (items + 31) / 32;
    v.instanceBits.assign(v.viewports * v.instanceWords, 0);
    v.meshFades = m_drawMeshCount;
    v.meshFadeFactors.assign(v.viewports * v.meshFades, 0.0f);
    // Rounded up to a multiple of four floats, 5 to 8 for example, so that with the first row on a
    // 16-byte boundary the others are too.
    v.instanceFades = (m_staticInstanceSet.GetArrays().fadeValueCount + 3) / 4 * 4;
    const u64 fades = v.viewports * v.instanceFades;
    v.instanceFadeStorage.assign(fades != 0 ? fades + 3 : 0, 0.0f);
    if (fades != 0)
    {
        const uintptr_t address = reinterpret_cast<uintptr_t>(v.instanceFadeStorage.data());
        // The three spare floats make room for this shift: an address 4 past a 16-byte boundary
        // moves on by 12 bytes, or 3 floats. The pointer leads into the storage, which must not be
        // resized afterwards.
        v.instanceFadeFactors = v.instanceFadeStorage.data() + ((16 - address % 16) % 16) / sizeof(f32);
    }
    return kOk;
}

ErrCode CGScene::ReleaseDraws()
{
    // A failed release returns before the array is freed, so the meshes and their count stay in
    // place.
    if (const ErrCode code = m_staticInstanceSet.Release(); code != kOk)
        return code;
    for (u64 i = 0; i < m_drawMeshCount; ++i)
        if (const ErrCode code = m_drawMeshes[i].Release(); code != kOk)
            return code;
    m_drawMeshes.reset();
    m_drawMeshCount = 0;
    m_visibilityArrays = {};
    return kOk;
}
} // namespace NZyrEngine
