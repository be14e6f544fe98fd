/*
 * Turns a draw packet and its shader set into a binding that can be drawn repeatedly. Prepare and
 * PrepareSrt both run PrepareCommon, which fills per-stage arrays indexed by bind slot from the
 * shader set's records, keeps a copy for undoing overrides and makes the material constant buffer.
 * The owner then adds constant buffers, overrides and instance counts; Apply binds the result,
 * submits the draw and unbinds tessellation and geometry shaders. The prepared flag gates drawing,
 * and a failed preparation or Release clears it. Preparing again drops the own constant buffers
 * and rebuilds the arrays it resolves.
 */
#include "gs/draw_binding.h"

#include "gs/device_object_cache.h"
#include "gs/material.h"
#include "gs/render_target_pool.h"
#include "gs/shader_set_instance.h"
#include "gs/symbol_text.h"
#include "memory/allocator_set.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The fields of a binding record (a shader set's 32-byte input entry).
struct SBindingRecord
{
    CSymbol64 name;
    // Compared only by FindBindingSlot, and there only after no first name matched.
    CSymbol64 secondName;
    u16 kind;
    // Not 0 sends a texture record to the render-target pool before the material's texture is
    // tried.
    u16 named;
    u16 slot;
};

SBindingRecord ReadBindingRecord(const u8* entry)
{
    SBindingRecord record;
    record.name = CSymbol64(LoadStored<u64>(entry, offsetof(SGShaderInputEntry, inputName)));
    record.secondName = CSymbol64(LoadStored<u64>(entry, offsetof(SGShaderInputEntry, textureAssetId)));
    record.kind = LoadStored<u16>(entry, offsetof(SGShaderInputEntry, type));
    record.named = LoadStored<u16>(entry, offsetof(SGShaderInputEntry, engineResource));
    record.slot = LoadStored<u16>(entry, offsetof(SGShaderInputEntry, slot));
    return record;
}

// Indexed by the kBindingStage… constants for error texts, so the order must follow theirs.
const char* const kStageNames[kShaderSetStageCount] = {"vertex", "hull", "domain", "geometry", "pixel"};

// The set's name for error texts; the empty symbol while its data are not loaded.
CSymbol64 SetName(const CGShaderSetInstance& set)
{
    return CSymbol64(set.GetData() != nullptr ? set.GetData()->GetAssetId() : CSymbol64::kEmpty);
}

// Takes storage for n zeroed entries; a raised error when it cannot be had.
template <class T> ErrCode ResetZeroed(CScratchArray<T>* array, CAllocator* allocator, u64 n, CSymbol64 set)
{
    // A stage without records is no error; storage of an earlier preparation is given back.
    if (n == 0)
    {
        array->Release();
        return kOk;
    }
    if (!array->Reset(allocator, n))
    {
        char text[24];
        return ZYR_RAISE(kCodeError, "Out of memory preparing the draw binding of shader set %s", SymbolText(set, text));
    }
    // Slots that no record fills must read as "nothing bound", so the whole array starts as null.
    std::fill(array->data, array->data + n, nullptr);
    array->count = n;
    return kOk;
}

// A stage's bind slot past its records would be written outside the arrays sized by those records.
ErrCode RaiseSlotOutOfRange(CSymbol64 set, u32 stage, const char* what, u32 slot, u64 records)
{
    char text[24];
    return ZYR_RAISE(kDataError, "Shader set %s: %s stage %s slot %u is outside its %llu records",
                     SymbolText(set, text), kStageNames[stage], what, slot, static_cast<unsigned long long>(records));
}

// The graphics stages of a stage mask (0xFF: all of them).
u32 StageBits(u8 mask)
{
    return mask & (kStageBitVertex | kStageBitHull | kStageBitDomain | kStageBitGeometry | kStageBitPixel);
}
} // namespace

// Walks the stage's records and writes each one's view place at its bind slot, not at its record
// index. textureCount ends as the highest used slot plus 1: five records of which two have slots 0
// and 3 and the rest none give five live entries and a count of 4, with slots 1 and 2 null.
ErrCode CGPrecomputedDraw::ResolveTextureBindings(const CGShaderSetInstance& set, u32 stage, CAllocator* allocator)
{
    textureCount = 0;
    // Unloaded data count as a stage without records, so the arrays are emptied and the result is
    // kOk.
    const SStoredArray records = set.GetData() != nullptr ? set.GetData()->GetInputs(stage) : SStoredArray{};
    if (const ErrCode code = ResetZeroed(&live, allocator, records.count, SetName(set)); code != kOk)
        return code;
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    const auto& materialTextures = set.GetBindings(stage);
    for (u64 j = 0; j < records.count; ++j)
    {
        const SBindingRecord record = ReadBindingRecord(records.At(j, sizeof(SGShaderInputEntry)));
        if (record.slot == kBindingNoSlot)
            continue;
        // The live array has one entry per record, so a slot equal to the record count is already
        // past its end.
        if (record.slot >= records.count)
            return RaiseSlotOutOfRange(SetName(set), stage, "binding", record.slot, records.count);
        IGsView* const* entry = nullptr;
        if (record.kind < kBindingKindFirstBuffer)
        {
            // A named texture the pool does not know falls through to the material's texture for
            // the same record.
            if (record.named != 0 && pool != nullptr)
                entry = pool->FindTextureSlot(record.name);
            // The material's bindings run parallel to the records, so they are read at the record
            // index j and not at the bind slot.
            if (entry == nullptr && j < materialTextures.size())
                if (CGTextureResource* texture = materialTextures[j]->texture.Get(); texture != nullptr)
                    entry = texture->GetViewPlace();
        }
        else if (record.kind <= kBindingKindLastBuffer && pool != nullptr)
            entry = pool->FindBufferSlot(record.name);
        // A null entry is stored and counted too: a texture or buffer that was not found leaves
        // its slot empty without failing the preparation. When two records share a slot, the later
        // one wins.
        live[record.slot] = entry;
        textureCount = std::max<u64>(textureCount, record.slot + 1u);
    }
    return kOk;
}

// Resets and resolves textures first, then samplers. Unlike texture entries, samplers are stored
// as the state objects themselves, so a state replaced in the pool is picked up only by preparing
// again.
ErrCode CGPrecomputedDraw::PrepareBindings(const CGShaderSetInstance& set, u32 stage, CAllocator* allocator)
{
    if (const ErrCode code = ResolveTextureBindings(set, stage, allocator); code != kOk)
        return code;
    const CSymbol64 setName = SetName(set);
    const SStoredArray descs = set.GetData() != nullptr ? set.GetData()->GetSamplers(stage) : SStoredArray{};
    samplerCount = 0;
    if (const ErrCode code = ResetZeroed(&samplers, allocator, descs.count, setName); code != kOk)
        return code;
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    for (u64 j = 0; j < descs.count; ++j)
    {
        SGSamplerDesc desc;
        std::memcpy(&desc, descs.At(j, sizeof(SGSamplerDesc)), sizeof desc);
        // Samplers have no "no slot" value, so each description must name a slot below the
        // description count.
        if (desc.slot >= descs.count)
            return RaiseSlotOutOfRange(setName, stage, "sampler", desc.slot, descs.count);
        IGsState* state = nullptr;
        if (desc.engineSampler != 0)
        {
            IGsState* const* found = pool != nullptr ? pool->FindSampler(CSymbol64(desc.name)) : nullptr;
            // A missing named sampler ends the preparation, also when there is no current pool,
            // whereas a missing texture only leaves its slot null.
            if (found == nullptr)
            {
                char samplerText[24];
                char setText[24];
                return ZYR_RAISE(kCodeError, "Couldn't find sampler %s on shader %s",
                                 SymbolText(CSymbol64(desc.name), samplerText), SymbolText(setName, setText));
            }
            state = *found;
        }
        else if (gContext.objectcache != nullptr)
            state = gContext.objectcache->GetSamplerState(desc, nullptr);
        samplers[desc.slot] = state;
        samplerCount = std::max<u64>(samplerCount, desc.slot + 1u);
    }
    char text[24];
    // Both counts are the highest slot plus 1, so the limit is on the slot number: a texture at
    // slot 56 gives 57 and passes, one at slot 57 gives 58 and fails even if lower slots are
    // empty.
    if (textureCount > kBindingMaxTextures)
        return ZYR_RAISE(kCodeError, "Too many textures in material %s", SymbolText(setName, text));
    if (samplerCount > kBindingMaxSamplers)
        return ZYR_RAISE(kCodeError, "Too many samplers in material %s", SymbolText(setName, text));
    return kOk;
}

// Reads the vertex stage's records whichever object it is called on, so it belongs on the vertex
// draw. It has to run after PrepareBindings, which rebuilds the live array, and before
// SnapshotBindings, so that the buffer is part of what a removed override restores.
bool CGPrecomputedDraw::BindNamedBuffer(const CGShaderSetInstance& set, CSymbol64 name, IGsView* const* slot)
{
    const SStoredArray records = set.GetData() != nullptr ? set.GetData()->GetInputs(kBindingStageVertex) : SStoredArray{};
    for (u64 j = 0; j < records.count; ++j)
    {
        const SBindingRecord record = ReadBindingRecord(records.At(j, sizeof(SGShaderInputEntry)));
        if (record.name != name)
            continue;
        // Slots were checked against the records when the stage was resolved.
        if (record.slot == kBindingNoSlot || record.slot >= live.count)
            return false;
        live[record.slot] = slot;
        // Resolving the same set already counted this slot, so the count cannot grow past the
        // limit checked there.
        textureCount = std::max<u64>(textureCount, record.slot + 1u);
        return true;
    }
    return false;
}

// Copies the entries, which are addresses of view slots, and not the views behind them; a view
// replaced in its slot is therefore seen through the copy as well.
bool CGPrecomputedDraw::SnapshotBindings(CAllocator* allocator)
{
    if (live.count == 0)
        resolved.Release();
    else
    {
        if (!resolved.Reset(allocator, live.count))
            return false;
        std::copy(live.data, live.data + live.count, resolved.data);
        resolved.count = live.count;
    }
    owner = this;
    return true;
}

// The shader pointers, boneCache and owner keep their values.
void CGPrecomputedDraw::Clear()
{
    live.Release();
    samplers.Release();
    resolved.Release();
    textureCount = 0;
    samplerCount = 0;
    overrideMask = 0;
}

CGDrawBinding::~CGDrawBinding()
{
    // Release leaves the arrays of the vertex and pixel stages in place, so they are cleared
    // separately below.
    if (const ErrCode code = Release(); code != kOk)
        ReportError(code, kLogError);
    m_vertex.Clear();
    m_pixel.Clear();
}

ErrCode CGDrawBinding::Prepare(const CGDrawPacket& packet)
{
    return FinishPreparation(PrepareCommon(packet, false));
}

// The pipeline state is stored on this path only; Prepare leaves m_pipeline as it was.
ErrCode CGDrawBinding::PrepareSrt(const CGDrawPacket& packet)
{
    m_pipeline = packet.pipeline;
    return FinishPreparation(PrepareCommon(packet, true));
}

// PrepareCommon sets the prepared flag at its start, before anything is resolved, so its result
// has to pass through here before the binding may be used.
ErrCode CGDrawBinding::FinishPreparation(ErrCode code)
{
    // A binding whose preparation failed halfway must not draw with what it holds.
    if (code != kOk)
        m_flags &= static_cast<u8>(~kDrawBindingPrepared);
    return code;
}

// Rebuilds flags and pointers from the packet, then resolves the stages in an order that matters:
// the vertex stage and the hull draw must exist before the input assembly, which depends on both.
// An error returns at once and leaves the later steps undone.
ErrCode CGDrawBinding::PrepareCommon(const CGDrawPacket& packet, bool srt)
{
    // Buffers of an earlier preparation would otherwise be lost with their count.
    for (CGBuffer& buffer : m_ownBuffers)
        buffer.Release();
    // The owner has to add its own constant buffers again after this; shared ones stay until
    // Release.
    m_ownCount = 0;
    // Only the double-instances flag outlives a new preparation; once set it stays until Release.
    // An indexed packet with flag 0x40 and nothing else gives 0x01 | 0x02 | 0x08 = 0x0B.
    m_flags = static_cast<u8>((m_flags & kDrawBindingDoubleInstances) | kDrawBindingPrepared);
    m_flags |= (packet.flags & kDrawPacketFlag40) != 0 ? kDrawBindingPacket40 : 0;
    m_flags |= (packet.flags & kDrawPacketFlag4000) != 0 ? kDrawBindingPacket4000 : 0;
    m_flags |= (packet.flags & kDrawPacketFlag100) != 0 ? kDrawBindingPacket100 : 0;
    m_flags |= packet.indexBuffer != nullptr ? kDrawBindingIndexed : 0;
    m_flags |= packet.doubleInstances != 0 ? kDrawBindingDoubleInstances : 0;
    // The pointer is kept and read at each per-view draw, so the values must stay alive as long as
    // the binding draws.
    m_perIndexValues = packet.perIndexValues;
    if (m_perIndexValues != nullptr)
    {
        m_flags |= kDrawBindingPerIndexValues;
        if ((packet.flags & kDrawPacketValuesReplaceCount) != 0)
            m_flags |= kDrawBindingValuesReplaceCount;
    }
    m_shaderSet = packet.shaderSet;
    m_packetFlags = packet.flags;
    m_material = packet.material;
    // The stage arrays take their storage from this allocator, so it has to outlast them.
    m_allocator = packet.allocators[1] != nullptr ? packet.allocators[1] : GetCurrentAllocator();

    const CGShaderSetData* data = m_shaderSet != nullptr ? m_shaderSet->GetData() : nullptr;
    if (data == nullptr)
        return ZYR_RAISE(kCodeError, "A draw binding was prepared without a loaded shader set");
    // Only Prepare refuses a set that requires SRT data; PrepareSrt accepts sets of both kinds.
    if (!srt && data->RequiresSrt())
        return ZYR_RAISE(kCodeError, "Trying to use non-SRT draw data with an SRT shader set");
    const CGShaderSetInstance& set = *m_shaderSet;
    char text[24];

    // Vertex stage, with the bone caches of a skinned shader.
    if (const ErrCode code = m_vertex.PrepareBindings(set, kBindingStageVertex, m_allocator); code != kOk)
        return code;
    // Points into the shader set's data, which must therefore stay loaded while the binding is in
    // use.
    m_vertex.vertexShader = &data->GetStage(kBindingStageVertex).vertex;
    m_vertex.boneCache = 0;
    if (data->IsVertexSkinned() && packet.skinning != nullptr)
    {
        m_vertex.boneCache = 1;
        // The results are ignored on purpose of the contract: a skinned shader that lacks one of
        // the three names simply goes without that buffer.
        m_vertex.BindNamedBuffer(set, ZYR_SYM("k_bone_cache_curr"), packet.skinning->GetCurrentView());
        m_vertex.BindNamedBuffer(set, ZYR_SYM("k_bone_cache_prev"), packet.skinning->GetPreviousView());
        m_vertex.BindNamedBuffer(set, ZYR_SYM("k_bone_cache_vect"), packet.skinning->GetVectorView());
    }
    if (!m_vertex.SnapshotBindings(m_allocator))
        return ZYR_RAISE(kCodeError, "Out of memory preparing the draw binding of shader set %s",
                         SymbolText(SetName(set), text));

    if (!srt)
    {
        // Hull, domain and geometry stages; the hull stage reads no textures or samplers.
        const u32 optional[3] = {kBindingStageHull, kBindingStageDomain, kBindingStageGeometry};
        std::unique_ptr<CGPrecomputedDraw>* draws[3] = {&m_hull, &m_domain, &m_geometry};
        for (u32 i = 0; i < 3; ++i)
        {
            const SGShaderSetStage& stage = data->GetStage(optional[i]);
            if (stage.created == 0 || stage.shader == nullptr)
                continue;
            *draws[i] = std::make_unique<CGPrecomputedDraw>();
            // The draw is newly made, so nothing of an earlier preparation of this stage is left
            // in it.
            CGPrecomputedDraw& draw = **draws[i];
            draw.shader = stage.shader;
            // The hull draw skips this, so its arrays stay empty and Apply binds zero views and
            // samplers for it.
            if (optional[i] != kBindingStageHull)
                if (const ErrCode code = draw.PrepareBindings(set, optional[i], m_allocator); code != kOk)
                    return code;
            if (!draw.SnapshotBindings(m_allocator))
                return ZYR_RAISE(kCodeError, "Out of memory preparing the draw binding of shader set %s",
                                 SymbolText(SetName(set), text));
        }
    }

    // −1 makes Apply leave the device's blend state as the previous draw set it.
    m_blendState = packet.materialBlend != 0 ? GetMaterialBlendState() : -1;

    const SGShaderSetStage& pixel = data->GetStage(kBindingStagePixel);
    // Null is a valid outcome: for a set without a pixel stage Apply unbinds the pixel shader and
    // skips that stage's views and samplers.
    m_pixelShader = nullptr;
    if (pixel.created != 0 && pixel.shader != nullptr)
    {
        if (const ErrCode code = m_pixel.PrepareBindings(set, kBindingStagePixel, m_allocator); code != kOk)
            return code;
        if (!m_pixel.SnapshotBindings(m_allocator))
            return ZYR_RAISE(kCodeError, "Out of memory preparing the draw binding of shader set %s",
                             SymbolText(SetName(set), text));
        m_pixelShader = pixel.shader;
    }

    if (!srt)
    {
        const SGIndexInput indices{packet.indexBuffer, packet.startIndex, packet.indexCount};
        // Uses the packet's first vertex input only. The hull argument is known only now, after
        // the loop over the optional stages.
        if (const ErrCode code = PrepareInputAssembly(&m_assembly, packet.inputs[0], &indices, packet.topology,
                                                      m_hull != nullptr, *m_vertex.vertexShader,
                                                      data->GetPermutationKey());
            code != kOk)
            return code;
    }
    return PrepareMaterialConstants();
}

// Makes the buffer only, sized by the material's parameters as they are now; Apply copies the
// values in at each draw. No material or an empty parameter block leaves no buffer, and Apply then
// skips the step.
ErrCode CGDrawBinding::PrepareMaterialConstants()
{
    m_materialConstants.Release();
    if (m_material == nullptr)
        return kOk;
    u64 size = 0;
    m_material->GetParameterData(&size);
    if (size == 0)
        return kOk;
    m_materialConstants.CreateConstantBuffer(size, 1, 0, kMaterialConstantSlot, nullptr, "Material Constants");
    if (m_materialConstants.buffer == nullptr)
        return ZYR_RAISE(kCodeError, "The material constant buffer of %llu bytes could not be made",
                         static_cast<unsigned long long>(size));
    return kOk;
}

// Needs the vertex shader and shader set of an earlier preparation. On failure the detailed error
// is reported here, and a second one that names the shader set is returned.
ErrCode CGDrawBinding::CreateInputLayoutChecked(const CGDrawPacket& packet, const CGVertexInput& vertices,
                                                u32 topology)
{
    if (m_vertex.vertexShader == nullptr || m_shaderSet == nullptr || m_shaderSet->GetData() == nullptr)
        return ZYR_RAISE(kCodeError, "A draw binding's input layout was asked for before its preparation");
    const SGIndexInput indices{packet.indexBuffer, packet.startIndex, packet.indexCount};
    const ErrCode code = PrepareInputAssembly(&m_assembly, vertices, &indices, topology, false, *m_vertex.vertexShader,
                                              m_shaderSet->GetData()->GetPermutationKey());
    if (code == kOk)
        return kOk;
    ReportError(code, kLogError);
    char text[24];
    return ZYR_RAISE(kCodeError, "The draw binding of shader set %s has no input layout",
                     SymbolText(SetName(*m_shaderSet), text));
}

// The index is also the place in m_ownMasks, and the count moves only on success, so a refused
// buffer leaves its place for the next call. Successive calls return 0, 1, 2, 3 and then −1.
i32 CGDrawBinding::AddConstantBuffer(u8 slot, u64 size, u32 usage, const void* data, u8 stageMask)
{
    if (m_ownCount >= kConstantBufferSlots)
        return -1;
    CGBuffer& buffer = m_ownBuffers[m_ownCount];
    buffer.CreateConstantBuffer(size, usage != 0 ? 1 : 0, 0, slot, data, "Draw Binding Constants");
    if (buffer.buffer == nullptr)
        return -1;
    m_ownMasks[m_ownCount] = static_cast<u8>(StageBits(stageMask));
    return m_ownCount++;
}

bool CGDrawBinding::AddSharedConstantBuffer(const CGBuffer* buffer, u8 stageMask)
{
    if (m_sharedCount >= kConstantBufferSlots || buffer == nullptr)
        return false;
    // Only the pointer is kept, so the buffer must live until Release or the end of the binding.
    m_sharedBuffers[m_sharedCount] = buffer;
    m_sharedMasks[m_sharedCount] = static_cast<u8>(StageBits(stageMask));
    ++m_sharedCount;
    return true;
}

// The vertex and pixel draws exist at all times; the other three are null when the shader set
// lacks the stage, so callers check the result.
CGPrecomputedDraw* CGDrawBinding::StageDraw(u32 stage)
{
    switch (stage)
    {
    case kBindingStageVertex:
        return &m_vertex;
    case kBindingStageHull:
        return m_hull.get();
    case kBindingStageDomain:
        return m_domain.get();
    case kBindingStageGeometry:
        return m_geometry.get();
    case kBindingStagePixel:
        return &m_pixel;
    default:
        return nullptr;
    }
}

const CGPrecomputedDraw* CGDrawBinding::GetStageDraw(u32 stage) const
{
    // StageDraw changes nothing; the cast only lets both versions share one switch.
    return const_cast<CGDrawBinding*>(this)->StageDraw(stage);
}

// Works on the arrays that preparation sized, so it changes nothing before it, and overrides have
// to be set again after the stage is prepared anew. Overriding slot 3 sets bit 0x8 of the mask,
// and a null view clears that bit and copies resolved[3] back.
void CGDrawBinding::SetTextureOverride(IGsView* const* view, u64 slot, u32 stage)
{
    CGPrecomputedDraw* draw = StageDraw(stage);
    if (draw == nullptr || slot >= draw->live.count)
        return;
    if (view != nullptr)
    {
        draw->live[slot] = view;
        draw->overrideMask |= 1ull << slot;
    }
    else
    {
        draw->live[slot] = slot < draw->resolved.count ? draw->resolved[slot] : nullptr;
        draw->overrideMask &= ~(1ull << slot);
    }
    // An override may bind a slot past the records preparation resolved.
    draw->textureCount = std::max<u64>(draw->textureCount, slot + 1);
}

bool CGDrawBinding::OverrideTextureByName(IGsView* const* view, CSymbol64 name, u32 stage)
{
    const i64 slot = FindBindingSlot(name, stage);
    if (slot < 0)
        return false;
    SetTextureOverride(view, static_cast<u64>(slot), stage);
    return true;
}

// Searches the shader set's records and not the arrays, so it also answers for a stage that has no
// draw object.
i64 CGDrawBinding::FindBindingSlot(CSymbol64 name, u32 stage) const
{
    if (m_shaderSet == nullptr || m_shaderSet->GetData() == nullptr || stage >= kShaderSetStageCount)
        return -1;
    const SStoredArray records = m_shaderSet->GetData()->GetInputs(stage);
    // Two passes let a first name beat a second name wherever they stand: if record 0 has the name
    // as its second and record 1 as its first, record 1 is found.
    for (u32 pass = 0; pass < 2; ++pass)
        for (u64 j = 0; j < records.count; ++j)
        {
            const SBindingRecord record = ReadBindingRecord(records.At(j, sizeof(SGShaderInputEntry)));
            // The first match ends the search, even when it has no slot and the answer is −1.
            if ((pass == 0 ? record.name : record.secondName) == name)
                return record.slot == kBindingNoSlot ? -1 : record.slot;
        }
    return -1;
}

i32 CGDrawBinding::GetMaterialBlendState() const
{
    return m_material != nullptr ? static_cast<i32>(m_material->GetBlendMode()) : -1;
}

// The three setters each choose the draw mode, so the last one called decides. Neither preparing
// again nor Release resets the mode or its values.
void CGDrawBinding::SetInstanceCount(u32 count)
{
    m_drawMode = kDrawModeDirect;
    m_instanceCount = count;
}

void CGDrawBinding::SetPerViewCounts(const u32* counts, u64 countEntries)
{
    m_drawMode = kDrawModePerView;
    // The array is not copied; it is read at each draw, so it must stay alive, and changed counts
    // take effect without another call. Null counts as zero entries and draws nothing.
    m_perViewCounts = counts;
    m_perViewEntries = counts != nullptr ? countEntries : 0;
}

void CGDrawBinding::SetIndirect(IGsResource* arguments, u32 base, u32 stride)
{
    m_drawMode = kDrawModeIndirect;
    m_arguments = arguments;
    m_argumentBase = base;
    m_argumentStride = stride;
}

// Direct mode ignores both indices. In per-view mode the count is picked by countIndex and the
// per-index value by viewIndex. With a count of 10 and a value of 3 the result is 7, or 3 when
// values replace the count; doubling comes last and makes these 14 and 6.
u32 CGDrawBinding::GetInstanceCount(u32 viewIndex, i32 countIndex) const
{
    u32 count = m_instanceCount;
    if (m_drawMode == kDrawModePerView)
    {
        // A loop without a count index (cascade draws pass −1) has no count to read.
        if (countIndex < 0 || static_cast<u64>(countIndex) >= m_perViewEntries)
            return 0;
        count = m_perViewCounts[countIndex];
        if ((m_flags & kDrawBindingPerIndexValues) != 0 && m_perIndexValues != nullptr)
        {
            const u32 value = m_perIndexValues[viewIndex];
            if ((m_flags & kDrawBindingValuesReplaceCount) != 0)
                count = value;
            else
                count = count > value ? count - value : 0;
        }
    }
    if ((m_flags & kDrawBindingDoubleInstances) != 0)
        count *= 2;
    return count;
}

void CGDrawBinding::ApplyStage(CGRawInterface* raw, EGsStage stage, const CGPrecomputedDraw& draw)
{
    // Passes the count up to the highest used slot, not the array's size, so trailing empty
    // records are not bound.
    raw->boundState.ApplyShaderResources(raw->context, stage, draw.live.data, draw.textureCount);
    raw->boundState.ApplySamplers(raw->context, stage, draw.samplers.data, draw.samplerCount);
}

// Binds constant buffers, shaders with their views and samplers, blend state and material
// constants, then draws. Without a successful preparation, or without a device context, it returns
// before it touches anything.
void CGDrawBinding::Apply(CGRawInterface* raw, u32 viewIndex, i32 countIndex)
{
    if ((m_flags & kDrawBindingPrepared) == 0 || m_vertex.vertexShader == nullptr || raw == nullptr ||
        raw->context == nullptr)
        return;
    SGBoundStateCache& cache = raw->boundState;
    for (u32 i = 0; i < m_ownCount; ++i)
        m_ownBuffers[i].BindConstantBuffer(raw, m_ownMasks[i]);
    for (u32 i = 0; i < m_sharedCount; ++i)
        m_sharedBuffers[i]->BindConstantBuffer(raw, m_sharedMasks[i]);

    const bool tessellated = m_hull != nullptr && m_domain != nullptr;
    if (tessellated)
    {
        raw->SetTessellationShaders(m_vertex.vertexShader, m_hull->shader, m_domain->shader);
        ApplyStage(raw, EGsStage::Vertex, m_vertex);
        ApplyStage(raw, EGsStage::Hull, *m_hull);
        ApplyStage(raw, EGsStage::Domain, *m_domain);
        // The tessellated path sets the vertex shader past the cache. Forgetting the cached one
        // makes the next plain draw set its own instead of trusting a stale match.
        cache.vertexShader = nullptr;
    }
    else
    {
        // A null cache entry means that the bound shader is unknown, so it is set even if this
        // shader's data pointer is null too.
        if (m_vertex.vertexShader->data != cache.vertexShader || cache.vertexShader == nullptr)
        {
            cache.vertexShader = m_vertex.vertexShader->data;
            raw->SetVertexShader(m_vertex.vertexShader);
        }
        ApplyStage(raw, EGsStage::Vertex, m_vertex);
    }
    if (m_geometry != nullptr)
    {
        raw->SetGeometryShader(m_geometry->shader);
        ApplyStage(raw, EGsStage::Geometry, *m_geometry);
    }
    if (m_pixelShader != cache.pixelShader)
    {
        cache.pixelShader = m_pixelShader;
        raw->SetPixelShader(m_pixelShader);
    }
    if (m_blendState != -1)
        raw->SetBlendState(static_cast<u32>(m_blendState));
    if (m_pixelShader != nullptr)
        ApplyStage(raw, EGsStage::Pixel, m_pixel);

    if (m_materialConstants.buffer != nullptr && m_material != nullptr)
    {
        u64 size = 0;
        const u32* parameters = m_material->GetParameterData(&size);
        if (void* mapped = m_materialConstants.MapDiscard(); mapped != nullptr)
        {
            // The buffer was sized at preparation, while the parameters are read afresh. With a
            // count of 4 there is room for 64 bytes, so parameters that have grown to 80 are cut
            // at 64 instead of written past the mapping.
            const u64 room = static_cast<u64>(m_materialConstants.count) * 16;
            if (parameters != nullptr)
                std::memcpy(mapped, parameters, std::min(size, room));
            m_materialConstants.Unmap();
        }
        m_materialConstants.BindConstantBuffer(raw, kStageBitVertex | kStageBitPixel);
    }

    SGDrawCall call;
    if (m_drawMode == kDrawModeIndirect)
    {
        call.mode = EGDrawMode::Indirect;
        // Without a count index there is no argument record to choose, so no argument buffer is
        // passed.
        call.arguments = countIndex >= 0 ? m_arguments : nullptr;
        call.argumentOffset = m_argumentBase;
        call.argumentStride = m_argumentStride;
    }
    else
        call.instanceCount = GetInstanceCount(viewIndex, countIndex);
    SubmitDraw(m_assembly, raw, call, countIndex >= 0 ? static_cast<u32>(countIndex) : 0);

    // A plain draw never unbinds these stages itself, so left bound they would also run for the
    // draws that follow.
    if (tessellated)
        raw->ClearTessellationShaders();
    if (m_geometry != nullptr)
        raw->ClearGeometryShader();
}

// Submits with the state the last Apply left bound and takes only the instance count and the input
// assembly afresh.
void CGDrawBinding::ApplyAgain(CGRawInterface* raw, u32 viewIndex, i32 countIndex)
{
    // Those stages are unbound after each draw, the constants are mapped per draw and the arguments are per slot.
    if (m_hull != nullptr || m_domain != nullptr || m_geometry != nullptr || m_materialConstants.buffer != nullptr ||
        m_drawMode == kDrawModeIndirect)
    {
        Apply(raw, viewIndex, countIndex);
        return;
    }
    if ((m_flags & kDrawBindingPrepared) == 0 || m_vertex.vertexShader == nullptr || raw == nullptr ||
        raw->context == nullptr)
        return;
    SGDrawCall call;
    call.instanceCount = GetInstanceCount(viewIndex, countIndex);
    SubmitDraw(m_assembly, raw, call, countIndex >= 0 ? static_cast<u32>(countIndex) : 0);
}

void CGDrawBinding::SetVertexRange(u32 stream, IGsResource* buffer, u32 offset, u32 startVertex, u32 vertexCount,
                                   u32 indexCount)
{
    if (stream >= kVertexLayoutMaxStreams)
        return;
    // Stream and offset belong to one stream, but the start vertex and both counts are shared, so
    // with several streams the last call's values hold. Prepare and Release overwrite the input
    // assembly, so this is called after preparation.
    m_assembly.streams[stream] = buffer;
    m_assembly.offsets[stream] = offset;
    m_assembly.startVertex = startVertex;
    m_assembly.vertexCount = vertexCount;
    m_assembly.indexCount = indexCount;
}

// Leaves the arrays of the vertex and pixel stages, the shader set and the instance parameters in
// place; the zeroed flags are what stops Apply from drawing with them.
ErrCode CGDrawBinding::Release()
{
    for (CGBuffer& buffer : m_ownBuffers)
        buffer.Release();
    m_ownCount = 0;
    m_sharedCount = 0;
    m_flags = 0;
    m_materialConstants.Release();
    m_vertex.owner = nullptr;
    m_vertex.overrideMask = 0;
    m_vertex.boneCache = 0;
    for (std::unique_ptr<CGPrecomputedDraw>* draw : {&m_hull, &m_domain, &m_geometry})
        draw->reset();
    m_pixel.owner = nullptr;
    m_pixel.overrideMask = 0;
    m_assembly = SGInputAssembly{};
    return kOk;
}
} // namespace NZyrEngine
