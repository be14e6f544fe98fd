// Meshes: one draw data set per sub-mesh set up from the mesh source, blend shapes, and the mesh-level forms of the
// draw data set operations with visibility-layer filtering.
#include "gs/mesh.h"

#include "containers/error.h"
#include "gs/instance_resources.h"
#include "gs/material.h"
#include "gs/mesh_list_resource.h"
#include "gs/shader_set_instance.h"
#include "gs/symbol_text.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <new>

namespace NZyrEngine
{
namespace
{
// Shared by every mesh: SetBlendShapeSetFactory writes it and CreateBlendShapes reads it. The
// release store and acquire load pair up, so a thread that sees the factory also sees what was
// written before it was installed.
std::atomic<BlendShapeSetFactory> g_blendShapeFactory{nullptr};
const CSymbol64 kBlendShapeOutput(CSymbol64::HashString("k_blend_shape_output_buffer"));
constexpr f32 kWeightThreshold = 2.38418579e-7f; // 2^-22

// ANDs the two 256-bit masks word by word and counts the bits left, giving 0 to 256. For example,
// 1011 and 0110 in one word share only bit 1, so that word adds 1.
u32 SharedBits(const u64 (&a)[4], const u64 (&b)[4])
{
    u32 n = 0;
    for (u32 w = 0; w < 4; ++w)
        n += static_cast<u32>(std::popcount(a[w] & b[w]));
    return n;
}

bool LayerEntryMatches(const u64 (&entry)[4], const SGLayerMask& set)
{
    // Without this test a threshold of 0 would match everything, since any count is at least 0.
    // Setup never hands such a mask to a draw data set; it passes null, which the queue operations
    // treat as unfiltered.
    if (set.threshold == 0)
        return false;
    return SharedBits(entry, set.words) >= set.threshold;
}

// The mesh source's view of a mesh, its data and buffers; false when the index is past its meshes.
bool FindMeshView(const SGMeshSetupDesc& desc, SGMeshView* view, const SGMeshData** data, const CGMeshBuffers** buffers)
{
    if (desc.meshList != nullptr)
    {
        *data = &desc.meshList->GetData();
        *buffers = &desc.meshList->GetBuffers();
    }
    else if (desc.staticInstances != nullptr)
    {
        *data = &desc.staticInstances->GetMeshData();
        *buffers = &desc.staticInstances->GetBuffers();
    }
    else if (desc.dynamicInstance != nullptr)
    {
        *data = &desc.dynamicInstance->GetData();
        *buffers = &desc.dynamicInstance->GetBuffers();
    }
    else
        return false;
    // The view is filled only after this check. On failure the data and buffers pointers may
    // already be set, so callers must go by the return value.
    if (desc.meshIndex >= (*data)->meshes.Count())
        return false;
    (*buffers)->GetMesh(**data, desc.meshIndex, view);
    return true;
}
} // namespace

// Affects only later CreateBlendShapes calls; meshes that already own a blend-shape set keep it.
void SetBlendShapeSetFactory(BlendShapeSetFactory factory)
{
    g_blendShapeFactory.store(factory, std::memory_order_release);
}

u32 MatchLayerMasks(const SGLayerMaskTable& table, const SGLayerMask& set)
{
    u32 bits = 0;
    // The bound of 32 keeps the shift below within a u32; entries past it are ignored. With three
    // entries of which 0 and 2 match, the result is binary 101, or 5.
    for (u32 i = 0; i < table.count && i < 32; ++i)
        if (LayerEntryMatches(table.masks[i], set))
            bits |= 1u << i;
    return bits;
}

bool AnyLayerMatch(const SGLayerMaskTable& table, const SGLayerMask& set, u32 viewportMask)
{
    // The viewport bit is tested first, so the popcounts run only for viewports that were asked
    // for, and the first match ends the loop.
    for (u32 i = 0; i < table.count && i < 32; ++i)
        if ((viewportMask >> i & 1u) != 0 && LayerEntryMatches(table.masks[i], set))
            return true;
    return false;
}

ErrCode CGMesh::Setup(const SGMeshSetupDesc& desc)
{
    SGMeshView view;
    const SGMeshData* data = nullptr;
    const CGMeshBuffers* buffers = nullptr;
    if (!FindMeshView(desc, &view, &data, &buffers) || view.mesh == nullptr)
        return ZYR_RAISE(kCodeError, "Mesh %llu is not in its source", static_cast<unsigned long long>(desc.meshIndex));
    const SGMesh& record = *view.mesh;
    // A pointer is kept, not a copy: the queue operations read the sort centre and cascade mask
    // through it, so the record's memory must stay valid until Release.
    m_record = &record;
    m_meshIndex = desc.meshIndex;
    // Bit 0x40 comes from the description alone, whatever the record holds. Record flags 0x142
    // with flag40 zero give 0x102.
    m_flags = (record.U32(NMeshRecord::kFlags) & ~kMeshFlagDescription) | (desc.flag40 != 0 ? kMeshFlagDescription : 0);

    // A template for all sub-meshes: it holds what they share, and the loop below copies it and
    // adds the material, shader set and parameters of each one.
    CGDrawPacket packet;
    packet.inputs[0].layout = view.vertexStream->GetLayout();
    packet.inputs[0].streams[0] = view.vertexBuffer != nullptr ? view.vertexBuffer->buffer : nullptr;
    packet.inputs[0].counts[0] = view.vertexStream->U32(SGVertexStream::kVertexCount);
    // The second input is a copy of the first, so this has to come after input 0 is completely
    // filled.
    packet.inputs[1] = packet.inputs[0];
    packet.indexBuffer = view.indexBuffer;
    packet.indexCount = view.indexStream->U32(4);
    packet.flags = desc.packetValue;
    packet.instanced = desc.passA;
    packet.secondInstancing = desc.passB;
    packet.prepass = desc.passC;

    const u32 morphSet = record.U32(NMeshRecord::kMorphSet);
    const bool morphs = morphSet != kNoStream;
    SGDrawDataSetDesc setDesc;
    setDesc.ambientSpecular = desc.ambientSpecular;
    setDesc.noMainDraws = (m_flags & kMeshFlagNoMainDraws) != 0 ? 1 : 0;
    setDesc.castsShadows = (m_flags & kMeshFlagCastsShadows) != 0 ? 1 : 0;
    setDesc.alternateEffects = (m_flags & kMeshFlagAlternateEffects) != 0 ? 1 : 0;
    setDesc.hasMorphs = morphs ? 1 : 0;
    setDesc.secondPrepass = (m_flags & kMeshFlagSecondPrepass) != 0 ? 1 : 0;
    setDesc.queueOrder = record.U32(NMeshRecord::kQueueOrder);
    setDesc.drawDistance = record.F32(NMeshRecord::kDrawDistance);
    setDesc.ownerBuffer = desc.ownerBuffer;
    // A constant buffer belonging to the mesh itself wins over the one in the description.
    setDesc.lightingBuffer = view.constantBuffer != nullptr ? view.constantBuffer : desc.lightingBuffer;
    setDesc.defaultVertexBinding = desc.vertexBinding;

    // Static instances and mesh lists bring morph buffers; dynamic instances never get blend shapes here.
    if (morphs && desc.dynamicInstance == nullptr && morphSet < buffers->morphBuffers.count &&
        record.U32(SGMesh::kMorphIndexStream) < buffers->morphIndexBuffers.count)
        CreateBlendShapes(packet.inputs[0].counts[0], record.U32(NMeshRecord::kBlendShapeCount),
                          *buffers->morphBuffers.At(morphSet),
                          *buffers->morphIndexBuffers.At(record.U32(SGMesh::kMorphIndexStream)));

    const u64 first = record.U32(SGMesh::kFirstSubMesh);
    const u64 count = record.U32(SGMesh::kSubMeshCount);
    // Testing first on its own keeps the subtraction from wrapping. With 10 sub-meshes, first 8
    // and count 3 fails because 3 exceeds 2, while first 10 and count 0 passes as an empty range.
    if (first > data->subMeshes.Count() || count > data->subMeshes.Count() - first)
        return ZYR_RAISE(kDataError, "Mesh %llu names sub-meshes [%llu, +%llu) of %llu",
                         static_cast<unsigned long long>(desc.meshIndex), static_cast<unsigned long long>(first),
                         static_cast<unsigned long long>(count),
                         static_cast<unsigned long long>(data->subMeshes.Count()));
    m_sets.reset(count != 0 ? new (std::nothrow) CGDrawDataSet[count] : nullptr);
    m_layers.reset(count != 0 ? new (std::nothrow) SGLayerMask[count] : nullptr);
    // The count is non-zero only when both arrays exist, so loops up to m_setCount may index
    // either. A mesh without sub-meshes leaves both null and still succeeds.
    m_setCount = m_sets != nullptr && m_layers != nullptr ? count : 0;
    if (count != 0 && m_setCount == 0)
        return ZYR_RAISE(kDataError, "No memory for %llu draw data sets", static_cast<unsigned long long>(count));
    m_sorted = 0;
    // An index outside the table gives null instead of an error, which is also how the ~0 marker
    // for an absent optional shader set resolves.
    const auto shaderSet = [&desc](u32 index) -> CGShaderSetInstance* {
        return index < desc.shaderSetCount ? &desc.shaderSets[index] : nullptr;
    };
    for (u64 i = 0; i < count; ++i)
    {
        const SGSubMesh& sub = data->subMeshes[first + i];
        SGDrawDataSetDesc subDesc = setDesc;
        subDesc.sortValue = sub.F32(NSubMeshRecord::kSortValue) + desc.sortOffset;
        // The record begins with its layer mask and threshold; copied, as records lie at any byte position.
        SGLayerMask& layers = m_layers[i];
        for (u32 w = 0; w < 4; ++w)
            layers.words[w] = sub.U64(NSubMeshRecord::kLayerMask + 8 * w);
        layers.threshold = sub.U64(NSubMeshRecord::kLayerThreshold);
        // The description points into m_layers, not at a temporary, so the masks stay in place for
        // as long as the sets do. A null pointer means the set is not filtered by layers.
        subDesc.layerMask = layers.threshold != 0 ? &layers : nullptr;
        subDesc.depth = shaderSet(sub.U32(NSubMeshRecord::kOptionalShaderSets));
        subDesc.depthSecond = shaderSet(sub.U32(NSubMeshRecord::kOptionalShaderSets + 4));
        subDesc.prepass = shaderSet(sub.U32(NSubMeshRecord::kOptionalShaderSets + 8));
        subDesc.prepassSecond = shaderSet(sub.U32(NSubMeshRecord::kOptionalShaderSets + 12));
        CGDrawPacket subPacket = packet;
        const u32 material = sub.U32(NSubMeshRecord::kMaterial);
        subPacket.material = material < desc.materialCount ? &desc.materials[material] : nullptr;
        subPacket.shaderSet = shaderSet(sub.U32(NSubMeshRecord::kMainShaderSet));
        for (u32 p = 0; p < 4; ++p)
            subPacket.parameters[p] = sub.U32(NSubMeshRecord::kDrawParameters + 4 * p);
        subPacket.startIndex = 0;
        // The first failure ends the set-up. m_setCount already covers the whole array, so a later
        // Release also visits sets that were never set up.
        if (const ErrCode code = m_sets[i].Setup(subPacket, subDesc); code != kOk)
            return code;
        if (desc.levelLights != nullptr)
            m_sets[i].SetLevelDirLights(desc.levelLights);
        // Runs after the set's own Setup because it binds a buffer on that set.
        if (morphs)
            if (const ErrCode code = CheckMorphBinding(m_sets[i]); code != kOk)
                return code;
        // One set that needs sorting marks the whole mesh: if only the second of three does,
        // QueueMain still queues all three with the sort centre.
        m_sorted |= m_sets[i].NeedsSorting() ? 1u : 0u;
    }
    // Has to follow the loop, which would otherwise turn sorting back on.
    if (desc.passB != 0)
        m_sorted = 0;
    return kOk;
}

void CGMesh::CreateBlendShapes(u32 vertexCount, u32 shapeCount, const CGBuffer& morphBuffer,
                               const CGBuffer& morphIndexBuffer)
{
    const BlendShapeSetFactory factory = g_blendShapeFactory.load(std::memory_order_acquire);
    // Having no factory is not an error: the mesh goes on without blend shapes, and
    // CheckMorphBinding then accepts its sets.
    if (factory == nullptr)
        return;
    m_blendShapes.reset(factory(vertexCount, shapeCount, morphBuffer, morphIndexBuffer));
    // Weights are added only when a set was made, so without one there are no weights to drive.
    if (m_blendShapes != nullptr)
        m_weights.insert(m_weights.end(), shapeCount, 0.0f);
}

ErrCode CGMesh::CheckMorphBinding(CGDrawDataSet& set)
{
    // The order matters: without a blend-shape set nothing is bound and the check passes;
    // otherwise the result of SetBuffer decides.
    if (m_blendShapes == nullptr ||
        set.SetBuffer(kBlendShapeOutput, kBindingStageVertex, m_blendShapes->GetOutputView()))
        return kOk;
    char name[24];
    char mesh[24];
    std::snprintf(mesh, sizeof mesh, "%llu", static_cast<unsigned long long>(m_meshIndex));
    return ZYR_RAISE(kCodeError,
                     "Morphing isn't enabled on the material, but there are blend shapes on the mesh %s: cannot "
                     "setbuffer %s",
                     mesh, SymbolText(kBlendShapeOutput, name));
}

// Packs the active weights with their shape indices. Weights {0, 0.5, 0, -0.25} become the pairs
// (0.5, 1) and (-0.25, 3). When none is active the upload still happens with a count of 0, which
// replaces the previously active weights.
void CGMesh::UploadBlendWeights()
{
    if (m_blendShapes == nullptr)
        return;
    std::vector<f32> weights;
    std::vector<u32> indices;
    for (u32 i = 0; i < m_weights.size(); ++i)
        if (const f32 w = m_weights[i]; w > kWeightThreshold || w < -kWeightThreshold)
        {
            weights.push_back(w);
            indices.push_back(i);
        }
    m_blendShapes->UploadWeights(weights.data(), indices.data(), static_cast<u32>(weights.size()));
}

// The sets are released before the layer masks and blend shapes, since they were given pointers
// into the masks and the blend-shape output view. An error returns before anything is freed,
// leaving the mesh's arrays in place. After a success the count is 0, so a second call, such as
// the destructor's, finds no sets to release.
ErrCode CGMesh::Release()
{
    for (u64 i = 0; i < m_setCount; ++i)
        if (const ErrCode code = m_sets[i].Release(); code != kOk)
            return code;
    m_sets.reset();
    m_layers.reset();
    m_setCount = 0;
    m_blendShapes.reset();
    m_weights.clear();
    m_record = nullptr;
    return kOk;
}

template <class Fn> void CGMesh::ForEachSet(Fn fn)
{
    for (u64 i = 0; i < m_setCount; ++i)
        fn(m_sets[i], i);
}

bool CGMesh::SetBuffer(CSymbol64 name, u32 stage, IGsView* const* view)
{
    bool any = false;
    // The call stands left of the || so that it runs for every set; the other way round, the first
    // success would skip the rest. The result is true when at least one set accepted the buffer.
    ForEachSet([&](CGDrawDataSet& set, u64) { any = set.SetBuffer(name, stage, view) || any; });
    return any;
}

void CGMesh::SetTexture(CSymbol64 name, u32 stage, IGsView* const* view)
{
    ForEachSet([&](CGDrawDataSet& set, u64) { set.SetTexture(name, stage, view); });
}

void CGMesh::SetIndirectArgs(IGsResource* buffer, u32 offset, u32 stride, u32 size)
{
    ForEachSet([&](CGDrawDataSet& set, u64 i) {
        // Each set gets its own slot in the argument buffer. With offset 64 and stride 20, set 2
        // reads at 104.
        set.SetIndirectArgs(buffer, offset + stride * static_cast<u32>(i), size);
    });
}

void CGMesh::SetInstanceCount(u32 count, u32 secondCount)
{
    ForEachSet([&](CGDrawDataSet& set, u64) { set.SetInstanceCount(count, secondCount); });
}

void CGMesh::SetVisibilityLists(const u32* counts, u64 views)
{
    ForEachSet([&](CGDrawDataSet& set, u64) { set.SetVisibilityLists(counts, views); });
}

void CGMesh::SetIrradiance(IGsView* const* data)
{
    ForEachSet([&](CGDrawDataSet& set, u64) { set.SetIrradiance(data, false); });
}

void CGMesh::SetLightMaps(IGsView* const* data)
{
    ForEachSet([&](CGDrawDataSet& set, u64) { set.SetLightMaps(data, false); });
}

void CGMesh::SetAmbientSpecular(IGsView* const* data)
{
    ForEachSet([&](CGDrawDataSet& set, u64) { set.SetAmbientSpecular(data, false); });
}

// Narrows a viewport mask to the viewports whose layers match the set. Mask 0110 with matches 0011
// leaves 0010. If the context has no layer table or the set no mask, the viewport mask passes
// through unchanged.
u32 CGMesh::LayerFilter(const SGMeshQueueContext& context, const CGDrawDataSet& set, u32 mask) const
{
    if (context.layers == nullptr || set.GetLayerMask() == nullptr)
        return mask;
    return mask & MatchLayerMasks(*context.layers, *set.GetLayerMask());
}

void CGMesh::QueueMain(const SGMeshQueueContext& context, u32 viewportMask)
{
    CVector3 centre{0.0f, 0.0f, 0.0f};
    // The centre is worked out once for all sets, and only when sorting will use it. Without a
    // world matrix the reference point is used as it stands in mesh space.
    if (m_sorted != 0 && m_record != nullptr)
    {
        const u64 at = NMeshRecord::kReferencePoint;
        const CVector3 local{m_record->F32(at), m_record->F32(at + 4), m_record->F32(at + 8)};
        if (context.world != nullptr)
            CMatrix44::TransformPoint(&centre, local, *context.world);
        else
            centre = local;
    }
    ForEachSet([&](CGDrawDataSet& set, u64) {
        const u32 mask = LayerFilter(context, set, viewportMask);
        if (mask == 0)
            return;
        if (m_sorted != 0)
            set.QueueMain(context.queue, static_cast<u16>(mask), centre);
        else
            set.QueueMainUnsorted(context.queue, static_cast<u16>(mask));
    });
}

// Does not look at m_sorted: every set that passes the filter is queued with the given centre,
// even in a mesh that QueueMain would queue unsorted.
void CGMesh::QueueMainAt(const SGMeshQueueContext& context, u32 viewportMask, const CVector3& centre)
{
    ForEachSet([&](CGDrawDataSet& set, u64) {
        if (const u32 mask = LayerFilter(context, set, viewportMask); mask != 0)
            set.QueueMain(context.queue, static_cast<u16>(mask), centre);
    });
}

void CGMesh::QueuePass(const SGMeshQueueContext& context)
{
    // This pass takes no viewport mask, so a match in any of the first 32 table entries is enough.
    // A set with a layer mask is skipped when the table is empty.
    ForEachSet([&](CGDrawDataSet& set, u64) {
        if (context.layers == nullptr || set.GetLayerMask() == nullptr ||
            AnyLayerMatch(*context.layers, *set.GetLayerMask(), 0xFFFFFFFFu))
            set.QueuePass(context.queue, context.value, context.viewBits, context.distance);
    });
}

void CGMesh::QueueShadowCasters(const SGMeshQueueContext& context, u32 mask)
{
    if (m_record == nullptr)
        return;
    const u32 cascades = m_record->U32(NMeshRecord::kCascadeMask);
    // Bit 0x80 turns casting off, except in the all-ones mask, which means every cascade.
    if ((cascades & 0x80u) != 0 && cascades != 0xFFFFFFFFu)
        return;
    // The range test comes first because shifting a u32 by 32 or more is undefined. A mask of 5
    // lets the mesh cast into cascades 0 and 2 only.
    if (context.cascade >= 32 || (cascades >> context.cascade & 1u) == 0)
        return;
    ForEachSet([&](CGDrawDataSet& set, u64) {
        if (const u32 filtered = LayerFilter(context, set, mask); filtered != 0)
            set.QueueShadowCaster(context.queue, static_cast<u16>(filtered), context.value, context.distance,
                                  context.secondSet, context.cullRecord);
    });
}
} // namespace NZyrEngine
