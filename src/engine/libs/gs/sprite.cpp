#include "gs/sprite.h"

#include "containers/error.h"
#include "gs/graphics_globals.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
CGSprite::~CGSprite()
{
    // Deactivate cannot fail: it only gives references back.
    [[maybe_unused]] const ErrCode code = Deactivate();
}

ErrCode CGSprite::Load(CSymbol64, u32)
{
    return kOk;
}

ErrCode CGSprite::Unload(u32)
{
    return kOk;
}

ErrCode CGSprite::Activate()
{
    return kOk;
}

ErrCode CGSprite::Deactivate()
{
    if (CGSpriteRenderer* renderer = GetSpriteRenderer(); renderer != nullptr)
        for (u64 slot : materialSlots)
            renderer->ReleaseMaterial(slot);
    groups.Clear();
    primitiveCodes.Clear();
    materialSlots.Clear();
    vertices.Clear();
    return kOk;
}

void CGSprite::Reset()
{
    if (const ErrCode code = Deactivate(); code != kOk)
        ReportError(code, kLogError);
    if (const ErrCode code = Activate(); code != kOk)
        ReportError(code, kLogError);
}

u32 CGSprite::AddGroup(CSymbol64 material, u32 primitiveCode, u32 vertexCount, bool text)
{
    const u32 first = static_cast<u32>(vertices.Count());
    const SGSpriteGroup group{first, first + vertexCount};
    CGSpriteRenderer* renderer = GetSpriteRenderer();
    const u64 slot = renderer != nullptr ? renderer->AcquireMaterial(material, text) : ~0ull;
    groups.Add(&group);
    primitiveCodes.Add(&primitiveCode);
    materialSlots.Add(&slot);
    if (SGSpriteVertex* added = vertices.AppendUnwritten(vertexCount); added != nullptr)
        std::memset(static_cast<void*>(added), 0, sizeof(SGSpriteVertex) * vertexCount);
    return static_cast<u32>(groups.Count() - 1);
}

u32 CGSprite::AddQuads(CSymbol64 material, u32 quadCount, bool text)
{
    return AddGroup(material, kPrimitiveQuads, 6 * quadCount, text);
}

void CGSprite::SetQuad(u32 group, u32 quad, const SGSpriteRect& rect, const SGSpriteRect& texture, u32 colour)
{
    if (group >= groups.Count() || static_cast<u64>(quad) * 6 + 6 > groups[group].end - groups[group].first)
        return;
    SGSpriteVertex* v = &vertices[groups[group].first + quad * 6];
    const f32 corners[6][4] = {
        {rect.x0, rect.y0, texture.x0, texture.y0}, {rect.x1, rect.y0, texture.x1, texture.y0},
        {rect.x1, rect.y1, texture.x1, texture.y1}, {rect.x1, rect.y1, texture.x1, texture.y1},
        {rect.x0, rect.y1, texture.x0, texture.y1}, {rect.x0, rect.y0, texture.x0, texture.y0},
    };
    for (u32 i = 0; i < 6; ++i)
        v[i] = SGSpriteVertex{corners[i][0], corners[i][1], 0.0f, corners[i][2], corners[i][3], colour};
    bounds[0] = std::min({bounds[0], rect.x0, rect.x1});
    bounds[1] = std::min({bounds[1], rect.y0, rect.y1});
    bounds[2] = std::max({bounds[2], rect.x0, rect.x1});
    bounds[3] = std::max({bounds[3], rect.y0, rect.y1});
}
} // namespace NZyrEngine
