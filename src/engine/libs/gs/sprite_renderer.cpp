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

// Draws are far apart in memory and each is touched once in a frame's submission and once in its drawing: asking
// for their lines this many draws ahead hides most of the waiting. Drawing asks in two steps: the draw itself, and
// nearer its use the tables its binding points at.
constexpr u64 kPrefetchDistance = 16;
constexpr u64 kPrefetchTablesDistance = 4;
constexpr u64 kCacheLine = 64;

// The lines of a draw that submission writes: its head and its vertex range.
void PrefetchForSubmit(SGSpriteDraw* draw)
{
    __builtin_prefetch(draw, 1);
    __builtin_prefetch(&draw->vertices.streams[0], 1);
    __builtin_prefetch(&draw->vertices.counts[0], 1);
}

// The lines of a draw that drawing reads: its head, its vertex range and its binding.
void PrefetchForDraw(const SGSpriteDraw* draw)
{
    __builtin_prefetch(draw);
    __builtin_prefetch(&draw->vertices.streams[0]);
    __builtin_prefetch(&draw->vertices.counts[0]);
    // The binding's parts that applying it reads: the counts and flags just before its stage tables, the tables,
    // the pixel shader and blend state after them, the material constants and the input assembly.
    const CGDrawBinding& binding = draw->binding;
    const auto* vertex = reinterpret_cast<const char*>(&binding.GetVertexDraw());
    const auto* pixel = reinterpret_cast<const char*>(&binding.GetPixelDraw());
    __builtin_prefetch(vertex - kCacheLine);
    __builtin_prefetch(vertex);
    __builtin_prefetch(pixel);
    __builtin_prefetch(pixel + sizeof(CGPrecomputedDraw));
    __builtin_prefetch(&binding.GetMaterialConstants());
    __builtin_prefetch(&binding.GetInputAssembly());
    __builtin_prefetch(reinterpret_cast<const char*>(&binding.GetInputAssembly()) + kCacheLine);
}

// The views and samplers tables of a draw's binding (its lines asked for earlier).
void PrefetchBindingTables(const SGSpriteDraw* draw)
{
    for (const CGPrecomputedDraw* stage : {&draw->binding.GetVertexDraw(), &draw->binding.GetPixelDraw()})
    {
        __builtin_prefetch(stage->live.data);
        __builtin_prefetch(stage->samplers.data);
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
    for (u32 i = 0; i < kSpriteDrawsPerSlot; ++i)
    {
        SGSpriteDraw* draw = CreateSpriteDraw(slot.material, slot.drawList);
        slot.draws.Add(&draw);
    }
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
    for (SGSpriteDraw* draw : slot.draws)
        delete draw;
    slot.draws.Free();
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

SGSpriteDraw* CGSpriteRenderer::CreateSpriteDraw(CGMaterial* material, u32 drawList)
{
    auto* draw = new SGSpriteDraw;
    draw->vertices.layout = layout;
    draw->material = material;
    draw->pipelinePreset = drawList;
    draw->program = material != nullptr ? material->FindPermutation(kSpritePermutation) : nullptr;
    if (draw->program == nullptr)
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
    // The sprite's arrays are blocks of their own: ask for all of them at once.
    __builtin_prefetch(sprite.groups.Data());
    __builtin_prefetch(sprite.materialSlots.Data());
    __builtin_prefetch(sprite.primitiveCodes.Data());
    __builtin_prefetch(sprite.vertices.Data());
    CMatrix44 matrix = transform;
    matrix.m[14] = -std::fabs(std::clamp(static_cast<f32>(layer) * kLayerDepthStep, -1.0f, 1.0f));
    const f32* m = matrix.m;
    // A scale of 1 keeps every alpha as it is (trunc(a × 1) = a for a byte): the colours are copied.
    const bool keepAlpha = colourScale == 1.0f;
    for (u64 g = 0; g < sprite.groups.Count(); ++g)
    {
        const SGSpriteGroup& group = sprite.groups[g];
        const u32 count = group.end - group.first;
        const u64 slotIndex = sprite.materialSlots[g];
        if (count == 0 || slotIndex >= slots.Count() || slots[slotIndex].references == 0)
            continue;
        IGsResource* stream = nullptr;
        u32 streamOffset = 0;
        auto* out = static_cast<SGSpriteVertex*>(ring->Allocate(vertexStride, count, 1, &stream, &streamOffset));
        // A group the frame's ring cannot hold is not drawn this frame.
        if (out == nullptr)
            continue;
        const SGSpriteVertex* in = sprite.vertices.Data() + group.first;
        for (u32 i = 0; i < count; ++i)
        {
            const SGSpriteVertex& v = in[i];
            SGSpriteVertex& w = out[i];
            w.x = v.x * m[0] + v.y * m[4] + v.z * m[8] + m[12];
            w.y = v.x * m[1] + v.y * m[5] + v.z * m[9] + m[13];
            w.z = v.x * m[2] + v.y * m[6] + v.z * m[10] + m[14];
            w.u = v.u;
            w.v = v.v;
            w.colour = keepAlpha ? v.colour : ScaleSpriteAlpha(v.colour, colourScale);
        }
        SGSpriteMaterialSlot& slot = slots[slotIndex];
        const u32 bucket = text ? kDrawListText : slot.drawList == kDrawListTransparents2D ? kDrawListTransparents2D
                                                                                          : kDrawListOpaques2D;
        // Groups longer than the index buffer are drawn in pieces of whole quads.
        for (u32 done = 0; done < count;)
        {
            const u32 piece = std::min(count - done, kSpriteDrawMaxVertices);
            if (slot.usedThisFrame == slot.draws.Count())
            {
                SGSpriteDraw* more = CreateSpriteDraw(slot.material, slot.drawList);
                if (slot.draws.Add(&more) == nullptr)
                {
                    delete more;
                    break;
                }
            }
            // The draw's layout is the sprite layout from its making: only the stream and counts change.
            SGSpriteDraw* draw = slot.draws[slot.usedThisFrame];
            if (slot.usedThisFrame + kPrefetchDistance < slot.draws.Count())
                PrefetchForSubmit(slot.draws[slot.usedThisFrame + kPrefetchDistance]);
            draw->vertices.streams[0] = stream;
            draw->vertices.streamValues[0] = streamOffset + done * vertexStride;
            draw->vertices.counts[0] = piece;
            draw->vertices.counts[1] = 0;
            draw->indices = SGIndexBinding{indices.buffer, 0, piece};
            draw->primitiveCode = sprite.primitiveCodes[g];
            queue->Add(static_cast<u16>(bucket), draw, 0xFFFF, 0, 0xFFFFFFFFu);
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
    if (raw == nullptr || draw.program == nullptr || draw.program->GetData() == nullptr || draw.material == nullptr)
        return;
    if (draw.preparedPrimitive != draw.primitiveCode)
    {
        // The layout, program and indices are the draw's own for good: one preparation serves every later frame.
        draw.preparedPrimitive = draw.primitiveCode;
        CGDrawPacket& packet = draw.packet;
        packet.material = draw.material;
        packet.shaderSet = draw.program;
        packet.inputs[0] = draw.vertices;
        packet.indexBuffer = draw.indices.buffer;
        packet.startIndex = draw.indices.first;
        packet.indexCount = draw.indices.count;
        packet.topology = draw.primitiveCode;
        packet.materialBlend = 1;
        if (const ErrCode code = draw.binding.Prepare(packet); code != kOk)
        {
            ReportError(code, kLogError);
            return;
        }
    }
    draw.binding.SetVertexRange(0, draw.vertices.streams[0], draw.vertices.streamValues[0], draw.vertices.counts[0],
                                draw.indices.count);
    draw.binding.Apply(raw, 0, -1);
}

void CGSpriteRenderer::DrawList(CGRawInterface* raw, const CGDrawList& list) const
{
    BeginDraws(raw);
    const CArray<u32>& order = *list.currentOrder;
    for (u64 k = 0; k < order.Count(); ++k)
    {
        if (k + kPrefetchDistance < order.Count() && order[k + kPrefetchDistance] < list.items.Count())
            if (const void* ahead = list.items[order[k + kPrefetchDistance]]; ahead != nullptr)
                PrefetchForDraw(static_cast<const SGSpriteDraw*>(ahead));
        if (k + kPrefetchTablesDistance < order.Count() && order[k + kPrefetchTablesDistance] < list.items.Count())
            if (const void* ahead = list.items[order[k + kPrefetchTablesDistance]]; ahead != nullptr)
                PrefetchBindingTables(static_cast<const SGSpriteDraw*>(ahead));
        if (auto* draw = static_cast<SGSpriteDraw*>(list.items[order[k]]); draw != nullptr)
            Draw(raw, *draw);
    }
}
} // namespace NZyrEngine
