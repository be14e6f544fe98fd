#include "gs/sprite_renderer.h"

#include "containers/error.h"
#include "gs/draw_lists.h"
#include "gs/draw_submission.h"
#include "gs/material.h"
#include "gs/predefined_states.h"
#include "gs/raw_interface.h"
#include "gs/shader_set_instance.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/render_work_records.h"
#include "gs/sprite.h"
#include "numerics/matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kMaterialType2D = 7;
constexpr f32 kLayerDepthStep = 0.0002f;

void Report(ErrCode code)
{
    if (code != kOk)
        ReportError(code, kLogError);
}

// Four floats operated on together; the fourth lane of a matrix row is carried along and never stored.
using SGFloat4 = f32 __attribute__((vector_size(16)));

SGFloat4 SpriteMatrixRow(const f32* m, u32 first)
{
    SGFloat4 row;
    std::memcpy(&row, m + first, sizeof row);
    return row;
}

// Writes count vertices through the matrix rows (row vectors: x r0 + y r1 + z r2 + r3, added in that order, so
// each component is the sum written out one by one), texture coordinates kept, colours copied or alpha-scaled.
void TransformSpriteVertices(const SGSpriteVertex* __restrict in, SGSpriteVertex* __restrict out, u32 count,
                             const SGFloat4 rows[4], bool keepAlpha, f32 colourScale)
{
    const SGFloat4 r0 = rows[0], r1 = rows[1], r2 = rows[2], r3 = rows[3];
    for (u32 i = 0; i < count; ++i)
    {
        const SGSpriteVertex& v = in[i];
        const SGFloat4 position = ((v.x * r0 + v.y * r1) + v.z * r2) + r3;
        // x, y, z and a lane over u, which the texture coordinates then overwrite.
        std::memcpy(static_cast<void*>(&out[i]), &position, sizeof position);
        out[i].u = v.u;
        out[i].v = v.v;
        out[i].colour = keepAlpha ? v.colour : ScaleSpriteAlpha(v.colour, colourScale);
    }
}
} // namespace

u32 ScaleSpriteAlpha(u32 colour, f32 scale)
{
    const f32 product = static_cast<f32>(colour >> 24) * scale;
    // NaN fails both comparisons and lands at 0 with the negatives.
    const u32 alpha = product >= 255.0f ? 255u : product > 0.0f ? static_cast<u32>(product) : 0u;
    return (colour & 0x00FFFFFFu) | (alpha << 24);
}

CGSpriteDrawPool& CGSpriteDrawPool::operator=(const CGSpriteDrawPool& other)
{
    if (this == &other)
        return *this;
    Free();
    for (u64 i = 0; i < other.m_count; ++i)
        if (Add(other[i]) == nullptr)
            break;
    return *this;
}

SGSpriteDraw* CGSpriteDrawPool::Add(const SGSpriteDraw& draw)
{
    const u32 block = BlockOf(m_count);
    if (block >= kMaxBlocks)
        return nullptr;
    if (m_blocks[block] == nullptr)
    {
        m_blocks[block] = new (std::nothrow) SGSpriteDraw[kFirstBlock << block];
        if (m_blocks[block] == nullptr)
            return nullptr;
    }
    SGSpriteDraw* added = &m_blocks[block][m_count - BlockStart(block)];
    *added = draw;
    ++m_count;
    return added;
}

void CGSpriteDrawPool::Free()
{
    for (SGSpriteDraw*& block : m_blocks)
    {
        delete[] block;
        block = nullptr;
    }
    m_count = 0;
}

CGSpriteRenderer::~CGSpriteRenderer()
{
    Release();
}

void CGSpriteRenderer::Init()
{
    layout.Clear();
    layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    layout.AddElement(kVertexTexCoord, kVertexFormatFloat, 2, 0, 0, 0);
    layout.AddElement(kVertexColor, kVertexFormatUnorm8, 4, 0, 0, 0);
    vertexStride = layout.GetStride(0);

    std::vector<u16> values(kSpriteIndexCount);
    for (u32 i = 0; i < kSpriteIndexCount; ++i)
        values[i] = static_cast<u16>(i);
    indexBuffer.CreateIndexBuffer(kSpriteIndexCount, 2, 0, 0, values.data(), "Procedural_Sprite");
    indices = indexBuffer.buffer != nullptr ? SGIndexBinding{&indexBuffer, 0, kSpriteIndexCount} : SGIndexBinding{};
}

void CGSpriteRenderer::Release()
{
    for (SGSpriteMaterialSlot& slot : slots)
        FreeSlot(slot);
    slots.Free();
    indices = SGIndexBinding{};
    indexBuffer.Release();
}

void CGSpriteRenderer::BeginFrame()
{
    for (SGSpriteMaterialSlot& slot : slots)
        slot.usedThisFrame = 0;
}

u64 CGSpriteRenderer::AcquireMaterial(CSymbol64 name, bool text)
{
    for (u64 i = 0; i < slots.Count(); ++i)
        if (slots[i].references != 0 && slots[i].name == name)
        {
            ++slots[i].references;
            return i;
        }
    u64 index = 0;
    while (index < slots.Count() && slots[index].references != 0)
        ++index;
    if (index == slots.Count())
    {
        const SGSpriteMaterialSlot fresh;
        if (slots.Add(&fresh) == nullptr)
            return ~0ull;
    }
    SGSpriteMaterialSlot& slot = slots[index];
    slot.name = name;
    slot.usedThisFrame = 0;
    slot.references = 1;
    slot.material = new CGMaterial;
    ErrCode code = slot.material->Load(name, 1);
    if (code == kOk)
        code = slot.material->Activate();
    Report(code);
    Report(CheckMaterialType(*slot.material, 1u << kMaterialType2D));
    slot.drawList = text ? kDrawListText
                         : slot.material->GetBlendMode() != 0 ? kDrawListTransparents2D : kDrawListOpaques2D;
    slot.bindings = new SGSpriteBindings;
    const SGSpriteDraw draw = CreateSpriteDraw(slot.material, slot.drawList, slot.bindings);
    for (u32 i = 0; i < kSpriteDrawsPerSlot; ++i)
        slot.draws.Add(draw);
    return index;
}

void CGSpriteRenderer::ReleaseMaterial(u64 index)
{
    if (index >= slots.Count() || slots[index].references == 0)
        return;
    if (--slots[index].references == 0)
        FreeSlot(slots[index]);
}

void CGSpriteRenderer::FreeSlot(SGSpriteMaterialSlot& slot)
{
    slot.draws.Free();
    if (slot.bindings != nullptr)
    {
        for (const std::unique_ptr<SGSpriteBinding>& entry : slot.bindings->byCode)
            Report(entry->binding.Release());
        delete slot.bindings;
        slot.bindings = nullptr;
    }
    if (slot.material != nullptr)
    {
        Report(slot.material->DeactivateAndUnload());
        delete slot.material;
        slot.material = nullptr;
    }
    slot.references = 0;
    slot.usedThisFrame = 0;
    slot.name = CSymbol64();
}

SGSpriteDraw CGSpriteRenderer::CreateSpriteDraw(CGMaterial* material, u32 drawList, SGSpriteBindings* shared)
{
    SGSpriteDraw draw;
    draw.shared = shared;
    draw.material = material;
    draw.pipelinePreset = drawList;
    draw.program = material != nullptr ? material->FindPermutation(kSpritePermutation) : nullptr;
    if (draw.program == nullptr)
    {
        // The slot holding the material names it, also when its asset could not be loaded.
        CSymbol64 name;
        for (const SGSpriteMaterialSlot& slot : slots)
            if (slot.material == material)
                name = slot.name;
        Report(ZYR_RAISE(kCodeError, "Sprite material %s doesn't have main permutation", CSymbol64::ToString(name)));
    }
    return draw;
}

void CGSpriteRenderer::SubmitSprite(CGDrawCollector* queue, const CGSprite& sprite, i32 layer,
                                    const CMatrix44& transform, f32 colourScale, bool text)
{
    if (queue == nullptr || ring == nullptr)
        return;
    CMatrix44 matrix = transform;
    matrix.m[14] = -std::fabs(std::clamp(static_cast<f32>(layer) * kLayerDepthStep, -1.0f, 1.0f));
    const SGFloat4 rows[4] = {SpriteMatrixRow(matrix.m, 0), SpriteMatrixRow(matrix.m, 4), SpriteMatrixRow(matrix.m, 8),
                              SpriteMatrixRow(matrix.m, 12)};
    // A scale of 1 keeps every alpha as it is (trunc(a × 1) = a for a byte): the colours are copied.
    const bool keepAlpha = colourScale == 1.0f;
    const SGSpriteGroup* groups = sprite.GetGroups();
    const SGSpriteVertex* vertices = sprite.GetVertices();
    for (u32 g = 0; g < sprite.GetGroupCount(); ++g)
    {
        const SGSpriteGroup& group = groups[g];
        const u32 count = group.end - group.first;
        const u64 slotIndex = group.materialSlot;
        if (count == 0 || slotIndex >= slots.Count() || slots[slotIndex].references == 0)
            continue;
        IGsResource* stream = nullptr;
        u32 streamOffset = 0;
        auto* out = static_cast<SGSpriteVertex*>(ring->Allocate(vertexStride, count, 1, &stream, &streamOffset));
        // A group the frame's ring cannot hold is not drawn this frame.
        if (out == nullptr)
            continue;
        TransformSpriteVertices(vertices + group.first, out, count, rows, keepAlpha, colourScale);
        SGSpriteMaterialSlot& slot = slots[slotIndex];
        const u32 bucket = text ? kDrawListText : slot.drawList == kDrawListTransparents2D ? kDrawListTransparents2D
                                                                                          : kDrawListOpaques2D;
        // Groups longer than the index buffer are drawn in pieces of whole quads.
        for (u32 done = 0; done < count;)
        {
            const u32 piece = std::min(count - done, kSpriteDrawMaxVertices);
            // A frame past the slot's draws adds one like the others (they differ only in what a frame gives them).
            if (slot.usedThisFrame == slot.draws.Count() &&
                slot.draws.Add(slot.draws.Count() != 0 ? slot.draws[0]
                                                       : CreateSpriteDraw(slot.material, slot.drawList, slot.bindings)) ==
                    nullptr)
                break;
            // The draw's layout is the sprite layout from its making: only the stream and counts change.
            SGSpriteDraw& draw = slot.draws[slot.usedThisFrame];
            draw.vertices.streams[0] = stream;
            draw.vertices.streamValues[0] = streamOffset + done * vertexStride;
            draw.vertices.counts[0] = piece;
            draw.vertices.counts[1] = 0;
            draw.indices = SGIndexBinding{indices.buffer, 0, piece};
            draw.primitiveCode = group.primitiveCode;
            queue->Add(static_cast<u16>(bucket), &draw, 0xFFFF, 0, 0xFFFFFFFFu);
            ++slot.usedThisFrame;
            done += piece;
        }
    }
}

void CGSpriteRenderer::BeginDraws(CGRawInterface* raw) const
{
    if (raw == nullptr)
        return;
    raw->InvalidateStateCache();
    raw->SetPixelSampler(0, gSamplerLinearClamp);
    raw->SetRasterizerState(2, 0);
    raw->SetDepthStencilState(0);
}

void CGSpriteRenderer::Draw(CGRawInterface* raw, SGSpriteDraw& draw) const
{
    (void)DrawAfter(raw, draw, nullptr);
}

const CGDrawBinding* CGSpriteRenderer::DrawAfter(CGRawInterface* raw, SGSpriteDraw& draw,
                                                 const CGDrawBinding* applied) const
{
    if (raw == nullptr || draw.program == nullptr || draw.program->GetData() == nullptr || draw.material == nullptr ||
        draw.shared == nullptr)
        return nullptr;
    SGSpriteBindings& shared = *draw.shared;
    SGSpriteBinding* entry = shared.last;
    if (entry == nullptr || entry->primitiveCode != draw.primitiveCode)
    {
        entry = nullptr;
        for (const std::unique_ptr<SGSpriteBinding>& known : shared.byCode)
            if (known->primitiveCode == draw.primitiveCode)
                entry = known.get();
        if (entry == nullptr)
        {
            // The layout, program and indices are the material's for good: one preparation per primitive code
            // serves every draw of every later frame.
            auto made = std::make_unique<SGSpriteBinding>();
            made->primitiveCode = draw.primitiveCode;
            CGDrawPacket& packet = made->packet;
            packet.material = draw.material;
            packet.shaderSet = draw.program;
            packet.inputs[0].layout = layout;
            packet.inputs[0].streams[0] = draw.vertices.streams[0];
            packet.inputs[0].streamValues[0] = draw.vertices.streamValues[0];
            packet.inputs[0].counts[0] = draw.vertices.counts[0];
            packet.indexBuffer = draw.indices.buffer;
            packet.startIndex = draw.indices.first;
            packet.indexCount = draw.indices.count;
            packet.topology = draw.primitiveCode;
            packet.materialBlend = 1;
            const ErrCode code = made->binding.Prepare(packet);
            made->prepared = code == kOk;
            Report(code);
            shared.byCode.push_back(std::move(made));
            entry = shared.byCode.back().get();
        }
        shared.last = entry;
    }
    draw.binding = &entry->binding;
    if (!entry->prepared)
        return nullptr;
    // The ring hands out whole vertices from its buffers' starts: the draw reads its buffer from 0 and starts at its
    // first vertex, so a run of draws in one ring buffer binds the stream once.
    const u32 offset = draw.vertices.streamValues[0];
    const bool whole = vertexStride != 0 && offset % vertexStride == 0;
    entry->binding.SetVertexRange(0, draw.vertices.streams[0], whole ? 0 : offset, whole ? offset / vertexStride : 0,
                                  draw.vertices.counts[0], draw.indices.count);
    // A run of draws of one binding binds its states once and then only draws.
    if (applied == &entry->binding)
        entry->binding.ApplyAgain(raw, 0, -1);
    else
        entry->binding.Apply(raw, 0, -1);
    return &entry->binding;
}

bool CGSpriteRenderer::Follows(const SGSpriteDraw& run, u32 runCount, const SGSpriteDraw& next) const
{
    const u32 count = next.vertices.counts[0];
    // Only whole triangles of a list go on drawing unchanged from where the vertices before them stopped.
    return next.shared == run.shared && next.primitiveCode == kPrimitiveTriangleList &&
           run.primitiveCode == kPrimitiveTriangleList && next.program == run.program &&
           next.material == run.material && next.vertices.streams[0] == run.vertices.streams[0] &&
           next.vertices.streamValues[0] == run.vertices.streamValues[0] + static_cast<u64>(runCount) * vertexStride &&
           count % 3 == 0 && next.indices.buffer == run.indices.buffer && next.indices.first == 0 &&
           next.indices.count == count && runCount + static_cast<u64>(count) <= kSpriteDrawMaxVertices;
}

void CGSpriteRenderer::DrawList(CGRawInterface* raw, const CGDrawList& list) const
{
    BeginDraws(raw);
    const CArray<u32>& order = *list.currentOrder;
    const CGDrawBinding* applied = nullptr;
    for (u64 k = 0; k < order.Count();)
    {
        auto* first = static_cast<SGSpriteDraw*>(list.items[order[k]]);
        ++k;
        if (first == nullptr)
            continue;
        // The draws after it that continue its triangles in the same buffer with the same binding join it: the
        // run reads the shared indices 0 … n − 1 from its first vertex, the draws' triangles in their order.
        u32 runCount = first->vertices.counts[0];
        const u64 runStart = k;
        const bool joinable = first->program != nullptr && first->shared != nullptr &&
                              first->primitiveCode == kPrimitiveTriangleList && runCount % 3 == 0 &&
                              indices.buffer != nullptr && first->indices.buffer == indices.buffer &&
                              first->indices.first == 0 && first->indices.count == runCount && vertexStride != 0 &&
                              first->vertices.streamValues[0] % vertexStride == 0;
        while (joinable && k < order.Count())
        {
            const auto* next = static_cast<const SGSpriteDraw*>(list.items[order[k]]);
            if (next == nullptr || !Follows(*first, runCount, *next))
                break;
            runCount += next->vertices.counts[0];
            ++k;
        }
        if (k == runStart)
        {
            applied = DrawAfter(raw, *first, applied);
            continue;
        }
        SGSpriteDraw run = *first;
        run.vertices.counts[0] = runCount;
        run.indices.count = runCount;
        applied = DrawAfter(raw, run, applied);
        first->binding = run.binding;
        for (u64 j = runStart; j < k; ++j)
            static_cast<SGSpriteDraw*>(list.items[order[j]])->binding = run.binding;
    }
}
} // namespace NZyrEngine
