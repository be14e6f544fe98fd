/*
 * Draws a CPU-written triangle mesh through up to four prepared bindings: main, prepass, shadow
 * map and cascade shadow. Create makes the GPU buffers, loads the material, picks the draw lists
 * from the material's type and prepares a binding for each list in use. Draw must run before the
 * shadow submissions of a frame, because it uploads the data and sets the input of every prepared
 * binding. The bindings share one object constant buffer, so a single upload of the transform
 * serves them all. Release takes the mesh back to a state from which Create can start again.
 */
#include "gs/dynamic_mesh.h"

#include "containers/error.h"
#include "gs/draw_data_set.h"
#include "gs/object_constant_set.h"
#include "gs/symbol_text.h"
#include "numerics/matrix.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kMainPermutation = 8;
constexpr u8 kVertexPixelStages = kStageBitVertex | kStageBitPixel;
// A list number picks both the pipeline preset when a binding is prepared and the list its draw
// item joins, so the two uses must take the same number.
constexpr u32 kListDynamicTransparentsNoDepth = 13;
constexpr u32 kListPrepassDynamicOpaques = 27;
constexpr u32 kListDynamicOpaques = 28;
constexpr u32 kListDynamicTransparents = 29;
constexpr u32 kTypeForwardOpaque = 1;
constexpr u32 kTypeForwardTransparent = 2;
constexpr u32 kTriangleList = 4;

// Indexes m_prepared. The bindings array in Draw must keep this order, or a flag would be tested
// for the wrong binding.
enum EBinding : u32
{
    kMain = 0,
    kShadowMap = 1,
    kCascade = 2,
    kPrepass = 3,
};
} // namespace

SGVertexLayout* MakeFullDynamicMeshLayout(SGVertexLayout* layout)
{
    // Elements left from an earlier use of the layout are dropped first. The sizes then add up to
    // 12 + 12 + 8 + 4 = 36 bytes.
    layout->Clear();
    layout->AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    layout->AddElement(kVertexNormal, kVertexFormatFloat, 3, 0, 0, 0);
    layout->AddElement(kVertexTexCoord, kVertexFormatFloat, 2, 0, 0, 0);
    layout->AddElement(kVertexColor, kVertexFormatUnorm8, 4, 0, 0, 0);
    return layout;
}

SGVertexLayout* MakePositionTexcoordLayout(SGVertexLayout* layout)
{
    layout->Clear();
    layout->AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    layout->AddElement(kVertexTexCoord, kVertexFormatFloat, 2, 0, 0, 0);
    return layout;
}

// Ties a material and shader set to a list's pipeline preset, the vertex layout and the shared
// object constants. m_layout and m_objectConstants must be set up beforehand. The caller sets the
// m_prepared flag only after kOk.
ErrCode CGDynamicMesh::PrepareBinding(CGDrawBinding& binding, CGMaterial* material, CGShaderSetInstance* set, u32 list,
                                      bool probe)
{
    CGDrawPacket packet;
    packet.inputs[0].layout = m_layout;
    packet.material = material;
    packet.shaderSet = set;
    packet.flags = 8;
    // Only the mesh's own material can give 1 here; the shared depth and prepass materials get 0.
    packet.materialBlend = material == &m_material && material->GetResource() != nullptr &&
                                   m_material.Get()->GetType() == kTypeForwardTransparent
                               ? 1
                               : 0;
    packet.pipeline = *GetPipelineStatePreset(list);
    if (const ErrCode code = binding.PrepareSrt(packet); code != kOk)
        return code;
    if (!binding.AddSharedConstantBuffer(&m_objectConstants, kVertexPixelStages))
        return ZYR_RAISE(kCodeError, "Dynamic mesh: no constant-buffer slot for the object constants");
    if (probe)
    {
        // Probe index 0, mesh tag 1, 0, −1.
        const i32 probeConstants[4] = {0, 1, 0, -1};
        if (binding.AddConstantBuffer(6, sizeof probeConstants, 0, probeConstants, kVertexPixelStages) < 0)
            return ZYR_RAISE(kCodeError, "Dynamic mesh: the probe constants could not be made");
    }
    return kOk;
}

ErrCode CGDynamicMesh::Create(const SGVertexLayout& layout, const SGDynamicMeshDesc& desc)
{
    (void)Release();
    // Set before the first step that can fail: Release returns at once while this is false, so a
    // half-made mesh could not be given back otherwise.
    m_created = true;
    m_layout = layout;
    // Capacities are cut to 32 bits before they are stored, so the CPU copies and the clamps in
    // Draw go by the same counts as the GPU buffers.
    m_vertexCapacity = static_cast<u32>(desc.vertexCapacity);
    m_indexCapacity = static_cast<u32>(desc.indexCapacity);
    // Any size other than 2 becomes 4, so 0 also gives 32-bit indices.
    m_indexSize = desc.indexSize == 2 ? 2 : 4;
    m_noDepthTest = desc.noDepthTest;
    m_stride = layout.GetStride(0);
    m_vertexBuffer.CreateVertexBuffer(static_cast<u32>(m_stride * m_vertexCapacity), 1, 0, nullptr,
                                      "Procedural_DynamicMesh");
    m_indexBuffer.CreateIndexBuffer(static_cast<u32>(m_indexCapacity), m_indexSize == 2 ? kIndexFormat16 : 4, 1, 0,
                                    nullptr, "Procedural_DynamicMesh");
    m_objectConstants.CreateConstantBuffer(kObjectConstantBytes, 1, 0, 3, nullptr, "Procedural_DynamicMesh");
    // Writing through a buffer the device refused would write nowhere: such a mesh is not made.
    if ((m_vertexCapacity != 0 && m_vertexBuffer.buffer == nullptr) ||
        (m_indexCapacity != 0 && m_indexBuffer.buffer == nullptr) || m_objectConstants.buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Dynamic mesh: the device refused its buffers");

    if (const ErrCode code = m_material.LoadAndActivate(desc.material); code != kOk)
        return code;
    const u32 type = m_material.Get()->GetType();
    if (type == kTypeForwardOpaque)
    {
        // Only opaque materials get a prepass list. For transparent ones m_prepassList stays
        // kDrawListNone, which skips the prepass block further down.
        m_prepassList = kListPrepassDynamicOpaques;
        m_mainList = kListDynamicOpaques;
    }
    else if (type == kTypeForwardTransparent)
        m_mainList = m_noDepthTest != 0 ? kListDynamicTransparentsNoDepth : kListDynamicTransparents;
    else
    {
        const char* name = GetMaterialTypeName(type);
        // A u32 has at most 10 digits, so 16 bytes hold it with its terminator.
        char number[16];
        std::snprintf(number, sizeof number, "%u", type);
        return RaiseError(__FILE__, __LINE__, "CGDynamicMesh",
                          "Dynamic meshes don't support %s materials, only basic opaque and transparent materials",
                          name != nullptr ? name : number);
    }
    m_mainPermutation = m_material.FindPermutation(kMainPermutation);
    if (m_mainPermutation == nullptr)
    {
        char text[24];
        return ZYR_RAISE(kCodeError, "Dynamic mesh material %s doesn't have main permutation",
                         SymbolText(desc.material, text));
    }
    if (const ErrCode code = PrepareBinding(m_main, &m_material, m_mainPermutation, m_mainList, true); code != kOk)
        return code;
    m_prepared[kMain] = true;

    const SGDrawDefaultMaterials& defaults = GetDrawDefaultMaterials();
    if (desc.castsShadows != 0)
    {
        // Shadows draw with the shared depth material, not the mesh's own, and one shader set
        // serves both shadow bindings.
        CGMaterial* depth = defaults.depth;
        CGShaderSetInstance* set = depth != nullptr ? depth->FindPermutation(kMainPermutation) : nullptr;
        if (set == nullptr)
            return ZYR_RAISE(kCodeError, "Dynamic mesh: no depth-only material for its shadows");
        m_shadowMapList = GetShadowMapList(true, false);
        if (const ErrCode code = PrepareBinding(m_shadowMap, depth, set, m_shadowMapList, false); code != kOk)
            return code;
        m_prepared[kShadowMap] = true;
        m_cascadeList = GetCascadeShadowList(true, false);
        if (const ErrCode code = PrepareBinding(m_cascade, depth, set, m_cascadeList, false); code != kOk)
            return code;
        m_prepared[kCascade] = true;
    }
    if (m_prepassList != kDrawListNone)
    {
        CGMaterial* prepass = defaults.opaquePrepass;
        CGShaderSetInstance* set = prepass != nullptr ? prepass->FindPermutation(kMainPermutation) : nullptr;
        if (set == nullptr)
            return ZYR_RAISE(kCodeError, "Dynamic mesh: no prepass material");
        if (const ErrCode code = PrepareBinding(m_prepass, prepass, set, kListPrepassDynamicOpaques, false);
            code != kOk)
            return code;
        m_prepared[kPrepass] = true;
    }
    // Set only once all bindings are ready. The shadow submissions test it, so they do nothing
    // after a failed Create.
    m_castsShadows = desc.castsShadows;
    // At least one byte is allocated, so a zero capacity still gives a non-null pointer, which
    // Draw takes as the sign of a finished Create. A 36-byte stride and 100 vertices make 3600
    // bytes, zeroed by make_unique.
    m_vertices = std::make_unique<u8[]>(std::max<u64>(1, m_stride * m_vertexCapacity));
    m_indices = std::make_unique<u8[]>(std::max<u64>(1, m_indexSize * m_indexCapacity));
    return kOk;
}

void CGDynamicMesh::Draw(CGDrawJob* job, u64 vertexCount, u64 indexCount, const CMatrix44& transform)
{
    if (!m_prepared[kMain] || m_vertices == nullptr)
        return;
    // The counts are the caller's: never past what the buffers hold.
    vertexCount = std::min(vertexCount, m_vertexCapacity);
    indexCount = std::min(indexCount, m_indexCapacity);
    // Discarding gives up the old contents, so all counted vertices are copied again even if only
    // one changed.
    if (void* mapped = m_vertexBuffer.MapDiscard())
    {
        std::memcpy(mapped, m_vertices.get(), vertexCount * m_stride);
        m_vertexBuffer.Unmap();
    }
    const u64 indexBytes = m_indexSize;
    if (void* mapped = m_indexBuffer.MapDiscard())
    {
        std::memcpy(mapped, m_indices.get(), indexCount * indexBytes);
        m_indexBuffer.Unmap();
    }
    CGDrawPacket packet;
    packet.indexBuffer = &m_indexBuffer;
    packet.startIndex = 0;
    packet.indexCount = static_cast<u32>(indexCount);
    CGVertexInput input;
    input.layout = m_layout;
    input.streams[0] = m_vertexBuffer.buffer;
    input.counts[0] = static_cast<u32>(vertexCount);
    CGDrawBinding* bindings[4] = {&m_main, &m_shadowMap, &m_cascade, &m_prepass};
    // The shadow bindings get this frame's buffers and counts here too, so their submissions need
    // no upload of their own.
    for (u32 b = 0; b < 4; ++b)
        if (m_prepared[b])
            (void)bindings[b]->CreateInputLayoutChecked(packet, input, kTriangleList);
    if (auto* constants = static_cast<u8*>(m_objectConstants.MapDiscard()))
    {
        // The transform goes to byte 0 and again to byte 64, followed by −1 at 128 and 0 at 132.
        std::memcpy(constants, transform.m, 64);
        std::memcpy(constants + 64, transform.m, 64);
        const i32 objectId = -1;
        const u32 zero = 0;
        std::memcpy(constants + 128, &objectId, 4);
        std::memcpy(constants + 132, &zero, 4);
        m_objectConstants.Unmap();
    }
    // A null job still leaves the uploads and input layouts done, so the shadow submissions can
    // follow without the main draws.
    if (job == nullptr)
        return;
    if (m_prepared[kPrepass])
        (void)AddDrawItem(job, {&m_prepass, static_cast<u16>(m_prepassList), 0xFFFF, 0, 0xFFFFFFFFu});
    (void)AddDrawItem(job, {&m_main, static_cast<u16>(m_mainList), 0xFFFF, 0, 0xFFFFFFFFu});
}

// Hands back the job it was given whether or not a draw was added.
CGDrawJob* CGDynamicMesh::SubmitCascadeShadow(CGDrawJob* job)
{
    if (m_castsShadows != 0 && m_prepared[kCascade] && job != nullptr)
        (void)AddDrawItem(job, {&m_cascade, static_cast<u16>(m_cascadeList), 0xFFFF, 0, 0xFFFFFFFFu});
    return job;
}

CGDrawJob* CGDynamicMesh::SubmitShadowMap(CGDrawJob* job, u32 key)
{
    // The caller's key takes the place of the 0xFFFFFFFF that the other draws pass.
    if (m_castsShadows != 0 && m_prepared[kShadowMap] && job != nullptr)
        (void)AddDrawItem(job, {&m_shadowMap, static_cast<u16>(m_shadowMapList), 0xFFFF, 0, key});
    return job;
}

// Stops at the first failure with m_created still true, so another call goes through the steps
// again. The layout, stride and index size keep their values because the next Create overwrites
// them.
ErrCode CGDynamicMesh::Release()
{
    if (!m_created)
        return kOk;
    // Bindings go before the material and the buffers they were prepared with.
    for (CGDrawBinding* binding : {&m_main, &m_prepass, &m_shadowMap, &m_cascade})
        if (const ErrCode code = binding->Release(); code != kOk)
            return code;
    if (m_material.GetResource() != nullptr)
        if (const ErrCode code = m_material.DeactivateAndUnload(); code != kOk)
            return code;
    m_vertexBuffer.Release();
    m_indexBuffer.Release();
    m_objectConstants.Release();
    m_mainPermutation = nullptr;
    m_vertexCapacity = 0;
    m_indexCapacity = 0;
    m_vertices.reset();
    m_indices.reset();
    std::fill(std::begin(m_prepared), std::end(m_prepared), false);
    m_mainList = m_prepassList = m_shadowMapList = m_cascadeList = kDrawListNone;
    m_castsShadows = 0;
    m_created = false;
    return kOk;
}
} // namespace NZyrEngine
