/*
 * Adapts the UI's sprite interfaces to the graphics layer: each UI sprite forwards to the graphics
 * sprite it holds, and drawing submits that sprite to the collector passed as the draw context.
 */
#include "engine/ui_sprites.h"

#include "gs/graphics_globals.h"
#include "gs/render_work_records.h"

namespace NZyrEngine
{
ErrCode CEngineUISprite::AddElement(CSymbol64 texture, u32 quadCount, u32* outIndex)
{
    const u32 group = m_sprite.AddQuads(texture, quadCount, false);
    if (outIndex != nullptr)
        *outIndex = group;
    return kOk;
}

ErrCode CEngineUISprite::Deactivate()
{
    return m_sprite.Deactivate();
}

void CEngineUISprite::GetRect(f32 out[4]) const
{
    for (u32 i = 0; i < 4; ++i)
        out[i] = m_sprite.bounds[i];
}

IUISprite* CEngineUISpriteRenderer::CreateSprite()
{
    return new CEngineUISprite;
}

void CEngineUISpriteRenderer::DestroySprite(IUISprite* sprite)
{
    // The cast is unchecked, so the sprite must come from CreateSprite; null is harmless.
    delete static_cast<CEngineUISprite*>(sprite);
}

void CEngineUISpriteRenderer::DrawSprite(void* drawContext, IUISprite* sprite, i32 layer, const CMatrix44& world,
                                         const f32* opacity)
{
    CGSpriteRenderer* renderer = GetSpriteRenderer();
    // Without a sprite renderer the draw is silently dropped.
    if (renderer == nullptr || drawContext == nullptr || sprite == nullptr)
        return;
    // The context must really point to a CGDrawCollector, since void* carries no type; a null
    // opacity draws at 1.0.
    renderer->SubmitSprite(static_cast<CGDrawCollector*>(drawContext), static_cast<CEngineUISprite*>(sprite)->Sprite(),
                           layer, world, opacity != nullptr ? *opacity : 1.0f, false);
}

CEngineUISpriteRenderer* GetEngineUISpriteRenderer()
{
    // Built on the first call and shared by later ones, so callers must not delete it.
    static CEngineUISpriteRenderer renderer;
    return &renderer;
}
} // namespace NZyrEngine
