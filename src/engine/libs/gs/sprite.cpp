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
        for (u32 g = 0; g < m_groupCount; ++g)
            renderer->ReleaseMaterial(GetGroups()[g].materialSlot);
    m_block.Clear();
    m_groupCount = 0;
    m_vertexCount = 0;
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
    constexpr u64 kWords = sizeof(SGSpriteVertex) / sizeof(u64);
    CGSpriteRenderer* renderer = GetSpriteRenderer();
    const u64 slot = renderer != nullptr ? renderer->AcquireMaterial(material, text) : ~0ull;
    SGSpriteGroup group{static_cast<u32>(m_vertexCount), static_cast<u32>(m_vertexCount), primitiveCode, 0, slot};
    // The record goes after the others, in front of the vertices; then the group's zeroed vertices at the end. A
    // block that cannot grow keeps the sprite as it was (the record: without vertices). Room for both is asked for
    // at once, so that a sprite of one group takes no more than its record and vertices.
    (void)m_block.Reserve(kWords * (1ull + vertexCount));
    if (!m_block.InsertAt(kWords * m_groupCount, nullptr, kWords))
    {
        if (renderer != nullptr)
            renderer->ReleaseMaterial(slot);
        ReportError(ZYR_RAISE(kCodeError, "Out of memory for a sprite group of %u vertices", vertexCount), kLogError);
        return ~0u;
    }
    if (u64* added = m_block.AppendUnwritten(kWords * vertexCount); added != nullptr)
    {
        std::memset(static_cast<void*>(added), 0, sizeof(SGSpriteVertex) * vertexCount);
        group.end += vertexCount;
        m_vertexCount += vertexCount;
    }
    std::memcpy(m_block.Data() + kWords * m_groupCount, &group, sizeof group);
    return m_groupCount++;
}

u32 CGSprite::AddQuads(CSymbol64 material, u32 quadCount, bool text)
{
    return AddGroup(material, kPrimitiveQuads, 6 * quadCount, text);
}

void CGSprite::SetQuad(u32 group, u32 quad, const SGSpriteRect& rect, const SGSpriteRect& texture, u32 colour)
{
    if (group >= m_groupCount)
        return;
    const SGSpriteGroup& record = GetGroups()[group];
    if (static_cast<u64>(quad) * 6 + 6 > record.end - record.first)
        return;
    SGSpriteVertex* v = GetVertices() + record.first + static_cast<u64>(quad) * 6;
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
