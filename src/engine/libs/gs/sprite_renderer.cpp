#include "gs/sprite_renderer.h"

#include <vector>

namespace NZyrEngine
{
void CGSpriteRenderer::Init()
{
    layout.Clear();
    layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    layout.AddElement(kVertexTexCoord, kVertexFormatFloat, 2, 0, 0, 0);
    layout.AddElement(kVertexColor, kVertexFormatUnorm8, 4, 0, 0, 0);

    std::vector<u16> values(kSpriteIndexCount);
    for (u32 i = 0; i < kSpriteIndexCount; ++i)
        values[i] = static_cast<u16>(i);
    indexBuffer.CreateIndexBuffer(kSpriteIndexCount, 2, 0, 0, values.data(), "Procedural_Sprite");
    indices = indexBuffer.buffer != nullptr ? SGIndexBinding{&indexBuffer, 0, kSpriteIndexCount} : SGIndexBinding{};
}

void CGSpriteRenderer::Release()
{
    batches.Free();
    indices = SGIndexBinding{};
    indexBuffer.Release();
}
} // namespace NZyrEngine
