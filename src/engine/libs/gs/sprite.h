#pragma once

#include "containers/array.h"
#include "containers/symbol64.h"
#include "gs/sprite_renderer.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
// A group of a sprite: its vertices [first, end) among the sprite's vertices, its primitive code and the slot of its
// material in the sprite renderer. The size of a vertex, so that records and vertices share one block.
struct SGSpriteGroup
{
    u32 first;
    u32 end;
    u32 primitiveCode;
    u32 reserved;
    u64 materialSlot;
};
static_assert(sizeof(SGSpriteGroup) == sizeof(SGSpriteVertex));

// A quad's corners: x0, y0, x1, y1 (positions) or s0, t0, s1, t1 (texture coordinates).
struct SGSpriteRect
{
    f32 x0, y0, x1, y1;
};

// Screen-space images of the UI: groups of textured, coloured triangles in the sprite's own 2-D space, each drawn
// with a named 2-D material whose slot the process's sprite renderer shares among all sprites. Groups live until
// Deactivate, which gives their material references back. A frame's submission reads every sprite once, so all a
// sprite holds lives in one block: its group records, then its vertices (a group added later moves the vertices
// one record along). Main thread only.
class CGSprite : public CResourceInstance
{
public:
    static constexpr u64 kGrowStep = 32;
    // Primitive code of quad groups (two triangles of six vertices a quad).
    static constexpr u32 kPrimitiveQuads = kPrimitiveTriangleList;

    // min x, min y, max x, max y of every quad set.
    f32 bounds[4] = {3.4028235e38f, 3.4028235e38f, -3.4028235e38f, -3.4028235e38f};

    CGSprite() = default;
    ~CGSprite() override;
    CGSprite(const CGSprite&) = delete;
    CGSprite& operator=(const CGSprite&) = delete;

    // Sprites load nothing: 0.
    ErrCode Load(CSymbol64 asset, u32 flags) override;
    ErrCode Unload(u32 flags) override;
    ErrCode Activate() override;
    // Gives every group's material reference back and empties the groups and vertices (bounds kept). 0.
    ErrCode Deactivate() override;
    // Deactivate, then Activate; a failure of either is reported as an error.
    void Reset();

    // Appends a group of vertexCount zeroed vertices drawn with the material (its slot acquired from the sprite
    // renderer, text or not); its index.
    u32 AddGroup(CSymbol64 material, u32 primitiveCode, u32 vertexCount, bool text);
    u32 GetGroupCount() const { return m_groupCount; }
    const SGSpriteGroup* GetGroups() const { return reinterpret_cast<const SGSpriteGroup*>(m_block.Data()); }
    // The vertices of every group, group after group.
    u64 GetVertexCount() const { return m_vertexCount; }
    SGSpriteVertex* GetVertices() { return reinterpret_cast<SGSpriteVertex*>(m_block.Data() + 3ull * m_groupCount); }
    const SGSpriteVertex* GetVertices() const
    {
        return reinterpret_cast<const SGSpriteVertex*>(m_block.Data() + 3ull * m_groupCount);
    }
    // A quad group of quadCount quads (6 vertices each); its index.
    u32 AddQuads(CSymbol64 material, u32 quadCount, bool text);
    // Writes quad `quad` of a group: triangles (x0, y0), (x1, y0), (x1, y1) and (x1, y1), (x0, y1), (x0, y0) at
    // z 0 with the texture corners in the same order and the colour on all six; the bounds take both corners. A
    // quad outside the group is ignored.
    void SetQuad(u32 group, u32 quad, const SGSpriteRect& rect, const SGSpriteRect& texture, u32 colour);

private:
    // The group records, then the vertices, in 8-byte words (3 a record or a vertex).
    CArray<u64> m_block{3};
    u32 m_groupCount = 0;
    u64 m_vertexCount = 0;
};
} // namespace NZyrEngine
