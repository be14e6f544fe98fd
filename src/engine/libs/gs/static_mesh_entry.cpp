/*
 * Sets up one instanced static mesh and queues its main, depth-only and shadow draws. Setup
 * decides whether the mesh needs its own lighting constants, sets the mesh up with them, then
 * binds the instance buffers, light maps and ambient specular on it. The queue methods read the
 * draw sets held by the mesh, so Setup has to succeed first. The entry stores pointers to the
 * caller's buffers and does not own them.
 */
#include "gs/static_mesh_entry.h"

#include "gs/instance_resources.h"
#include "gs/render_work_records.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
const CSymbol64 kSpecCubemaps(CSymbol64::HashString("k_ambient_spec_cubemaps"));
const CSymbol64 kSpecBoxes(CSymbol64::HashString("k_ambient_spec_boxes"));
constexpr u16 kListSecondSetInstanced = 34;

// Whether any sub-mesh of the mesh is lit per instance.
bool IsLitPerInstance(const SGMeshSetupDesc& desc)
{
    if (desc.staticInstances == nullptr)
        return false;
    const SGMeshData& data = desc.staticInstances->GetMeshData();
    if (desc.meshIndex >= data.meshes.Count())
        return false;
    const SGMesh& record = data.meshes[desc.meshIndex];
    const u64 first = record.U32(SGMesh::kFirstSubMesh), count = record.U32(SGMesh::kSubMeshCount);
    // Two bounds apply, so a record reaching past the table is cut off: first 10 and count 4 in a
    // table of 12 tests only 10 and 11.
    for (u64 i = first; i < first + count && i < data.subMeshes.Count(); ++i)
        if ((data.subMeshes[i].U32(NSubMeshRecord::kFlags) & SGStaticMeshEntry::kLitPerInstance) != 0)
            return true;
    return false;
}
} // namespace

ErrCode SGStaticMeshEntry::Setup(const SGStaticMeshEntryDesc& desc)
{
    // Copied so that the lighting buffer can be filled in without changing the caller's
    // description.
    SGMeshSetupDesc meshDesc = desc.mesh;
    if (IsLitPerInstance(desc.mesh))
    {
        // Cleared first, so without an evaluate function the constants are all zero.
        std::memset(irradiance, 0, sizeof irradiance);
        if (desc.irradiance.evaluate != nullptr)
            desc.irradiance.evaluate(desc.irradiance.context, desc.referencePosition, irradiance);
        // The 80-byte record fills the front of the block; the other 48 bytes stay zero.
        u8 block[kInstanceLightingBytes] = {};
        std::memcpy(block, irradiance, sizeof irradiance);
        lighting.CreateConstantBuffer(kInstanceLightingBytes, 0, 0, 0, block, "Static Instance Lighting");
        if (lighting.buffer != nullptr)
            meshDesc.lightingBuffer = &lighting;
    }
    // On an error the lighting buffer created above is kept until Release.
    if (const ErrCode code = mesh.Setup(meshDesc); code != kOk)
        return code;
    instanceTypeData = desc.instanceTypeData;
    value = desc.value;
    visibleIndices = desc.visibleIndices;
    instanceData = desc.instanceData;
    lodFadeAmounts = desc.lodFadeAmounts;
    lodFadeOffsets = desc.lodFadeOffsets;
    const struct
    {
        CSymbol64 name;
        IGsView* const* view;
    } bound[] = {{NInstanceInputs::kVisibleIndices, visibleIndices != nullptr ? &visibleIndices->srv : nullptr},
                 {NInstanceInputs::kInstanceData, instanceData != nullptr ? &instanceData->srv : nullptr},
                 {NInstanceInputs::kInstanceTypeData, instanceTypeData},
                 {NInstanceInputs::kLodFadeAmounts, lodFadeAmounts != nullptr ? &lodFadeAmounts->srv : nullptr},
                 {NInstanceInputs::kLodFadeOffsets, lodFadeOffsets != nullptr ? &lodFadeOffsets->srv : nullptr}};
    // Absent buffers are skipped, and a failed bind does not fail Setup.
    for (const auto& b : bound)
        if (b.view != nullptr)
            (void)mesh.SetBuffer(b.name, kBindingStageVertex, b.view);
    // A mesh without a record gets ~0u, which fails the range test below and selects the default
    // slots. Index 3 selects slots 15 to 19.
    const u32 lightMap = mesh.GetRecord() != nullptr ? mesh.GetRecord()->U32(NMeshRecord::kLightMapIndex) : ~0u;
    mesh.SetLightMaps(lightMap < desc.lightMapCount && desc.lightMaps != nullptr ? desc.lightMaps + 5ull * lightMap
                                                                                 : desc.defaultLightMaps);
    if (desc.mesh.ambientSpecular != nullptr)
    {
        // The caller supplies two adjacent slots: cubemaps, then boxes.
        mesh.SetTexture(kSpecCubemaps, kBindingStagePixel, desc.mesh.ambientSpecular);
        (void)mesh.SetBuffer(kSpecBoxes, kBindingStagePixel, desc.mesh.ambientSpecular + 1);
    }
    return kOk;
}

void SGStaticMeshEntry::QueueMain(const SGMeshQueueContext& context, u32 viewportMask)
{
    mesh.QueueMainAt(context, viewportMask, CVector3{0.0f, 0.0f, 0.0f});
}

void SGStaticMeshEntry::QueuePass(const SGMeshQueueContext& context)
{
    for (u64 i = 0; i < mesh.GetSetCount(); ++i)
    {
        CGDrawDataSet& set = mesh.GetSet(i);
        CGDrawBinding* binding = set.GetExtra(set.GetDepthOnlyIndex());
        if (binding != nullptr && (set.GetCascadeMask() & context.viewBits) != 0)
            context.queue->Add(set.GetDepthOnlyList(), binding, 0xFFFF, 0, context.value);
    }
}

void SGStaticMeshEntry::QueueShadowCasters(const SGMeshQueueContext& context, u32 mask)
{
    for (u64 i = 0; i < mesh.GetSetCount(); ++i)
    {
        CGDrawDataSet& set = mesh.GetSet(i);
        CGDrawBinding* binding = set.GetExtra(set.GetShadowCasterIndex());
        if ((set.GetFlags() & kDrawSetDepthOnly) == 0 || binding == nullptr)
            continue;
        const u16 list = context.secondSet != 0 ? kListSecondSetInstanced : set.GetCascadeList();
        // Only the low 16 bits of mask survive the cast.
        context.queue->Add(list, binding, static_cast<u16>(mask), 0, 0);
    }
}

ErrCode SGStaticMeshEntry::Release()
{
    instanceTypeData = nullptr;
    // The mesh goes first because its setup was given the address of lighting; if its release
    // fails, lighting stays alive and Release can be called again.
    if (const ErrCode code = mesh.Release(); code != kOk)
        return code;
    lighting.Release();
    return kOk;
}
} // namespace NZyrEngine
