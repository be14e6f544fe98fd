/*
 * Draws box-shaped decals as instanced batches. Create builds one box mesh and a prepared binding
 * for each decal kind; the Add methods then collect entries in lists, and the two render methods
 * write the entries a viewport shows into a structured buffer and draw them batch by batch. The
 * lists live through all viewports of a frame and are emptied after the last one, so entries must
 * be added before the first viewport is drawn and the last viewport must come last. Emissive
 * decals have their own list, buffer and render call because they are set up for a different pass.
 */
#include "gs/decal_renderer.h"

#include "gs/light_volume_meshes.h"
#include "gs/predefined_states.h"
#include "gs/render_settings.h"
#include "gs/render_target_set.h"
#include "gs/vertex_layout.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Not owned: the destructor only clears it when it still points at the renderer being destroyed,
// so a renderer set later is left in place.
CGDecalRenderer* g_currentDecalRenderer = nullptr;

constexpr u32 kBoxVertexCount = 8;
// Six faces of two triangles with three indices each.
constexpr u32 kBoxIndexCount = 36;
constexpr u32 kIndex16 = 2;
// Blend presets of kinds 1-3 and of the emissive kind, and the pass states decals draw with.
constexpr u32 kDecalBlend = 1;
constexpr u32 kEmissiveBlend = 7;
constexpr u32 kDecalRasterizer = 1;
constexpr u32 kDecalDepthState = 4;

// Keeps the bit pattern instead of converting the number, so a float can travel in the record's
// integer words: 1.0 becomes 0x3F800000.
u32 FloatBits(f32 value)
{
    u32 bits = 0;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// A viewport's bit of a mask; viewports past the mask's 16 bits see nothing.
bool ShowsIn(u16 mask, u32 viewport)
{
    // The range test has to come first, since shifting by the width of the integer or more is
    // undefined.
    return viewport < 16 && (mask & (1u << viewport)) != 0;
}

// These overloads, with the WriteRecord pair, hide the difference between the two entry types, so
// that DrawList can be one template for both.
IGsView* const* FirstTexture(const SDecalBlended& decal)
{
    return decal.textureA;
}
IGsView* const* SecondTexture(const SDecalBlended& decal)
{
    return decal.textureB;
}
IGsView* const* FirstTexture(const SDecal& decal)
{
    return decal.texture;
}
IGsView* const* SecondTexture(const SDecal&)
{
    // A constant null never differs between entries, so for this type only the first texture can
    // split a batch.
    return nullptr;
}

void WriteRecord(const SDecalBlended& decal, EGDecalKind, SDecalGpuRecord* out)
{
    MakeDecalGpuRecord(decal, out);
}
void WriteRecord(const SDecal& decal, EGDecalKind kind, SDecalGpuRecord* out)
{
    MakeDecalGpuRecord(decal, kind, out);
}
} // namespace

CGDecalRenderer* GetCurrentDecalRenderer()
{
    return g_currentDecalRenderer;
}

void SetCurrentDecalRenderer(CGDecalRenderer* renderer)
{
    g_currentDecalRenderer = renderer;
}

void MakeDecalGpuRecord(const SDecalBlended& decal, SDecalGpuRecord* out)
{
    out->matrix = decal.matrix;
    out->inverse = decal.inverse;
    // Stored as an integer, unlike the two parameters after it, which are stored as float bits.
    out->words[0] = static_cast<u32>(decal.parameter);
    out->words[1] = FloatBits(decal.parameter1);
    out->words[2] = FloatBits(decal.parameter2);
    out->words[3] = 0;
}

void MakeDecalGpuRecord(const SDecal& decal, EGDecalKind kind, SDecalGpuRecord* out)
{
    out->matrix = decal.matrix;
    out->inverse = decal.inverse;
    // The emissive layout swaps the parameters and starts with 0: parameters 0.5 and 2 give the
    // words 0, 2, 0.5, while the other kinds give 0.5, 1, 2.
    if (kind == kDecalEmissive)
    {
        out->words[0] = 0;
        out->words[1] = FloatBits(decal.parameter2);
        out->words[2] = FloatBits(decal.parameter1);
    }
    else
    {
        out->words[0] = FloatBits(decal.parameter1);
        out->words[1] = FloatBits(1.0f);
        out->words[2] = FloatBits(decal.parameter2);
    }
    out->words[3] = 0;
}

CGDecalRenderer::~CGDecalRenderer()
{
    if (g_currentDecalRenderer == this)
        g_currentDecalRenderer = nullptr;
    // A destructor cannot return the error, so it is logged here.
    if (const ErrCode code = Release(); code != kOk)
        ReportError(code, kLogError);
}

ErrCode CGDecalRenderer::Create(const CGRenderTargetSet& decalsPass, const CGRenderTargetSet& transparentsPass)
{
    // Releasing first lets Create be called again on a renderer that is already set up, and puts
    // all slots back to -1 before the bindings are prepared.
    if (const ErrCode code = Release(); code != kOk)
        return code;
    // Set before the load is tried, so that Release also unloads a material whose loading or
    // activation failed.
    m_materialLoaded = true;
    if (const ErrCode code = m_material.LoadAndActivate(ZYR_SYM("decal")); code != kOk)
        return code;
    m_created = true;

    // The unit cube moved so that x and y span [−0.5, 0.5] around the decal's axis and z runs [0, 1].
    SGLightVolumeVertex box[kBoxVertexCount];
    u16 indices[kBoxIndexCount];
    u16 indexCursor = 0;
    u16 vertexCursor = 0;
    BuildUnitCubeMesh(indexCursor, vertexCursor, box, indices);
    // Outward faces as the fronts (see ReverseTriangleWinding): culling fronts then draws the far side of the box,
    // which passes the greater-or-equal depth test behind the surface and stays whole with the camera inside it.
    ReverseTriangleWinding(indices, kBoxIndexCount);
    for (SGLightVolumeVertex& vertex : box)
    {
        vertex.x -= 0.5f;
        vertex.y -= 0.5f;
    }
    m_boxVertices.CreateVertexBuffer(sizeof box, 0, 0, box, "Procedural_Decal");
    m_boxIndices.CreateIndexBuffer(kBoxIndexCount, kIndex16, 0, 0, indices, "Procedural_Decal");
    // Each buffer has room for the records of one draw. Longer lists work because DrawList maps
    // the buffer anew for every batch.
    for (CGBuffer& buffer : m_buffers)
        buffer.CreateStructuredBuffer(sizeof(SDecalGpuRecord), kDecalsPerDraw, 1, 0, 0, 0, 0, nullptr, "Decal buffer");

    // This packet is a template: PrepareBinding works on a copy, so the flags and shader set
    // chosen for one kind do not reach the next.
    CGDrawPacket packet;
    packet.inputs[0].layout.Clear();
    packet.inputs[0].layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    packet.inputs[0].streams[0] = m_boxVertices.buffer;
    packet.inputs[0].counts[0] = kBoxVertexCount;
    packet.indexBuffer = &m_boxIndices;
    packet.indexCount = kBoxIndexCount;
    packet.material = &m_material;
    decalsPass.DescribePipeline(packet.pipeline);
    // The states are set after DescribePipeline so that nothing it fills in can replace them.
    packet.pipeline.rasterizerState = kDecalRasterizer;
    packet.pipeline.depthStencilState = kDecalDepthState;
    packet.pipeline.blendState = kDecalBlend;
    if (const ErrCode code = PrepareBinding(kDecalBlendedHeightmap, packet, "heightmap", "blendmap", m_buffers[0]);
        code != kOk)
        return code;
    if (const ErrCode code = PrepareBinding(kDecalHeightmap, packet, "heightmap", nullptr, m_buffers[0]); code != kOk)
        return code;
    if (const ErrCode code = PrepareBinding(kDecalScorch, packet, "scorchmap", nullptr, m_buffers[0]); code != kOk)
        return code;
    // Reset so that no setting of the decals pass is carried into the description of the
    // transparents pass.
    packet.pipeline = SGPipelineState();
    transparentsPass.DescribePipeline(packet.pipeline);
    packet.pipeline.rasterizerState = kDecalRasterizer;
    packet.pipeline.depthStencilState = kDecalDepthState;
    packet.pipeline.blendState = kEmissiveBlend;
    if (const ErrCode code = PrepareBinding(kDecalEmissive, packet, "emissivemap", nullptr, m_buffers[1]); code != kOk)
        return code;

    for (u32 kind = 0; kind < kDecalKindCount; ++kind)
    {
        const SGsBlendDesc desc =
            MakeBlendDescription(kind == kDecalEmissive ? kEmissiveBlend : kDecalBlend, 0xF).ToDevice();
        // A missing blend state does not fail Create. The pointer stays null and DrawList passes
        // that null on.
        if (gContext.device == nullptr || GsFailed(gContext.device->CreateBlendState(desc, &m_kinds[kind].blend)))
            m_kinds[kind].blend = nullptr;
    }
    return kOk;
}

ErrCode CGDecalRenderer::PrepareBinding(EGDecalKind kind, const CGDrawPacket& source, const char* textureA,
                                        const char* textureB, const CGBuffer& buffer)
{
    // Picks the shader permutation of the kind, prepares the binding with it and then looks up the
    // slots by name. Any missing permutation or slot ends Create with an error.
    CGDrawPacket packet = source;
    packet.flags = kDecalPermutations[kind] | (IsVREnabled() != 0 ? kDecalVrPermutation : 0);
    packet.shaderSet = m_material.FindPermutation(packet.flags);
    if (packet.shaderSet == nullptr)
        return ZYR_RAISE(kCodeError, "Decal material doesn't have the required permutation");
    SKind& entry = m_kinds[kind];
    if (const ErrCode code = entry.binding.Prepare(packet); code != kOk)
        return code;
    const auto slotOf = [&](const char* name, u32 stage) {
        return entry.binding.FindBindingSlot(CSymbol64(CSymbol64::HashString(name)), stage);
    };
    // The assignment only runs when a name was given. Otherwise the slot keeps the -1 from
    // Release, which DrawBatch reads as no texture to override.
    if (textureA != nullptr && (entry.textureSlotA = slotOf(textureA, kBindingStagePixel)) < 0)
        return ZYR_RAISE(kCodeError, "Couldn't find texture slot to override on decal material");
    if (textureB != nullptr && (entry.textureSlotB = slotOf(textureB, kBindingStagePixel)) < 0)
        return ZYR_RAISE(kCodeError, "Couldn't find texture slot to override on decal material");
    if ((entry.vertexBufferSlot = slotOf("decalbuffer", kBindingStageVertex)) < 0)
        return ZYR_RAISE(kCodeError, "Couldn't find VS decal buffer slot to override on decal material");
    if ((entry.pixelBufferSlot = slotOf("decalbuffer", kBindingStagePixel)) < 0)
        return ZYR_RAISE(kCodeError, "Couldn't find PS decal buffer slot to override on decal material");
    // The record buffer stays the same for a kind, so both stages get it once here, while textures
    // are overridden for each batch in DrawBatch.
    entry.binding.SetTextureOverride(&buffer.srv, static_cast<u64>(entry.vertexBufferSlot), kBindingStageVertex);
    entry.binding.SetTextureOverride(&buffer.srv, static_cast<u64>(entry.pixelBufferSlot), kBindingStagePixel);
    return kOk;
}

ErrCode CGDecalRenderer::Release()
{
    // Every step runs even after one has failed, and the first error is the one returned. The flag
    // and the resets make it fit for a renderer that is only partly built or already released.
    ErrCode result = kOk;
    for (SKind& kind : m_kinds)
    {
        if (const ErrCode code = kind.binding.Release(); code != kOk && result == kOk)
            result = code;
        kind.textureSlotA = kind.textureSlotB = kind.vertexBufferSlot = kind.pixelBufferSlot = -1;
        SafeRelease(&kind.blend);
    }
    if (m_materialLoaded)
    {
        if (const ErrCode code = m_material.DeactivateAndUnload(); code != kOk && result == kOk)
            result = code;
        m_materialLoaded = false;
    }
    m_created = false;
    m_boxVertices.Release();
    m_boxIndices.Release();
    for (CGBuffer& buffer : m_buffers)
        buffer.Release();
    return result;
}

void CGDecalRenderer::AddBlendedHeightmapDecal(const CMatrix44& matrix, f32 parameter1, f32 parameter2,
                                               i32 parameter, IGsView* const* textureA, IGsView* const* textureB,
                                               u16 viewportMask)
{
    SDecalBlended decal{};
    decal.matrix = matrix;
    // The inverse is worked out only on this path. The methods that take a finished entry store it
    // unchanged, so their callers must fill in the inverse themselves.
    CMatrix44::Inverse(matrix, &decal.inverse);
    // Only the address of the view pointer is kept, so it must stay valid until the last viewport
    // has been drawn.
    decal.textureA = textureA;
    decal.textureB = textureB;
    decal.parameter = parameter;
    decal.parameter1 = parameter1;
    decal.parameter2 = parameter2;
    decal.viewportMask = viewportMask;
    m_blended.Add(decal);
}

void CGDecalRenderer::AddBlendedHeightmapDecalEntry(const SDecalBlended& decal)
{
    m_blended.Add(decal);
}

void CGDecalRenderer::AddHeightmapDecal(const SDecal& decal)
{
    m_lists[0].Add(decal);
}

void CGDecalRenderer::AddScorchDecal(const SDecal& decal)
{
    m_lists[1].Add(decal);
}

void CGDecalRenderer::AddEmissiveDecal(const SDecal& decal)
{
    m_lists[2].Add(decal);
}

u64 CGDecalRenderer::GetDecalCount(EGDecalKind kind) const
{
    if (kind == kDecalBlendedHeightmap)
        return m_blended.Count();
    // The blended kind has its own list and was handled above, so the others are shifted down by
    // one: kind 1 reads list 0 and kind 3 reads list 2.
    return kind < kDecalKindCount ? m_lists[kind - 1].Count() : 0;
}

void CGDecalRenderer::RenderDecals(CGRawInterface* raw, u32 viewport)
{
    if (m_created && raw != nullptr && raw->context != nullptr)
    {
        raw->SetRasterizerState(kDecalRasterizer, 0);
        raw->SetDepthStencilState(kDecalDepthState);
        // The constant buffers a binding brings are bound again, whatever the cache believes.
        std::memset(raw->vertexConstantBuffers, 0, sizeof raw->vertexConstantBuffers);
        std::memset(raw->pixelConstantBuffers, 0, sizeof raw->pixelConstantBuffers);
        // The three lists share one buffer, which works because each batch is unmapped and drawn
        // before the next one maps it. The call order also sets the layering: scorch decals are
        // drawn over both heightmap kinds.
        DrawList(raw, kDecalBlendedHeightmap, m_blended, m_buffers[0], viewport);
        DrawList(raw, kDecalHeightmap, m_lists[0], m_buffers[0], viewport);
        DrawList(raw, kDecalScorch, m_lists[1], m_buffers[0], viewport);
    }
    // Stands outside the test above so that the lists are emptied even when nothing could be
    // drawn; otherwise they would grow from frame to frame.
    if (viewport + 1 >= GetViewportCount())
    {
        m_blended.Clear();
        m_lists[0].Clear();
        m_lists[1].Clear();
    }
}

void CGDecalRenderer::RenderEmissiveDecals(CGRawInterface* raw, u32 viewport)
{
    if (m_created && raw != nullptr && raw->context != nullptr)
    {
        raw->SetRasterizerState(kDecalRasterizer, 0);
        raw->SetDepthStencilState(kDecalDepthState);
        std::memset(raw->vertexConstantBuffers, 0, sizeof raw->vertexConstantBuffers);
        std::memset(raw->pixelConstantBuffers, 0, sizeof raw->pixelConstantBuffers);
        DrawList(raw, kDecalEmissive, m_lists[2], m_buffers[1], viewport);
    }
    // RenderDecals leaves this list alone, so it has to be emptied here, again whether or not
    // anything was drawn.
    if (viewport + 1 >= GetViewportCount())
        m_lists[2].Clear();
}

// A batch's records go straight into the mapped decal buffer; a batch closes before an entry whose textures
// differ from the previous shown entry's and when the buffer is full, and is drawn at once.
template <typename TEntry>
void CGDecalRenderer::DrawList(CGRawInterface* raw, EGDecalKind kindIndex, const CArray<TEntry>& list,
                               const CGBuffer& buffer, u32 viewport)
{
    SKind& kind = m_kinds[kindIndex];
    raw->SetBlendStateObject(kind.blend);
    SDecalGpuRecord spare;
    SDecalGpuRecord* mapped = nullptr;
    u32 count = 0;
    IGsView* const* textureA = nullptr;
    IGsView* const* textureB = nullptr;
    for (const TEntry& decal : list)
    {
        if (!ShowsIn(decal.viewportMask, viewport))
            continue;
        // An empty batch never closes, so the first shown entry always opens one. The list is not
        // sorted: textures A, A, B, A make three batches of 2, 1 and 1, so adding decals with
        // equal textures together saves draws.
        if (count != 0 &&
            (count == kDecalsPerDraw || FirstTexture(decal) != textureA || SecondTexture(decal) != textureB))
        {
            // The buffer must be unmapped before the draw, as the device may not read it while it
            // is mapped.
            if (mapped != nullptr)
                buffer.Unmap();
            DrawBatch(raw, kind, mapped != nullptr ? count : 0, textureA, textureB);
            count = 0;
        }
        if (count == 0)
        {
            // Mapped only once an entry is shown, so a viewport without decals maps nothing.
            // Discarding gives the batch fresh memory and leaves the records of draws already
            // issued intact.
            mapped = static_cast<SDecalGpuRecord*>(buffer.MapDiscard());
            textureA = FirstTexture(decal);
            textureB = SecondTexture(decal);
        }
        // Without a mapped buffer the batch is still walked, into a spare record, and not drawn.
        WriteRecord(decal, kindIndex, mapped != nullptr ? mapped + count : &spare);
        // Counted even without a mapped buffer, so the batches split at the same entries and a
        // later batch can try to map again.
        ++count;
    }
    // The loop only draws a batch when another entry follows it, so the last one is closed here.
    if (count != 0)
    {
        if (mapped != nullptr)
            buffer.Unmap();
        DrawBatch(raw, kind, mapped != nullptr ? count : 0, textureA, textureB);
    }
}

void CGDecalRenderer::DrawBatch(CGRawInterface* raw, SKind& kind, u32 count, IGsView* const* textureA,
                                IGsView* const* textureB)
{
    // A count of 0 stands for a batch whose buffer could not be mapped; the binding is then left
    // untouched.
    if (count == 0)
        return;
    // One instance of the box is drawn per record, so the count must match the records written
    // since the last map.
    kind.binding.SetInstanceCount(count);
    if (kind.textureSlotA >= 0)
        kind.binding.SetTextureOverride(textureA, static_cast<u64>(kind.textureSlotA), kBindingStagePixel);
    if (kind.textureSlotB >= 0)
        kind.binding.SetTextureOverride(textureB, static_cast<u64>(kind.textureSlotB), kBindingStagePixel);
    // Comes last because the instance count and texture overrides set above have to be in the
    // binding when it is applied.
    kind.binding.Apply(raw, 0, -1);
}
} // namespace NZyrEngine
