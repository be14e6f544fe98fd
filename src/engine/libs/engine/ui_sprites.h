#pragma once

#include "gs/sprite.h"
#include "nodes/node_ui.h"

namespace NZyrEngine
{
// A UI node's sprite: a sprite of the graphics layer whose elements are quad groups drawn with a 2-D material
// (the element's texture symbol names it). New quads are white, opaque and empty until set.
class CEngineUISprite final : public IUISprite
{
public:
    CEngineUISprite() = default;
    ~CEngineUISprite() = default;
    CEngineUISprite(const CEngineUISprite&) = delete;
    CEngineUISprite& operator=(const CEngineUISprite&) = delete;

    // A quad group of quadCount quads with the material named texture; its index into *outIndex. 0.
    ErrCode AddElement(CSymbol64 texture, u32 quadCount, u32* outIndex) override;
    // Gives the groups' materials back and empties the sprite. 0.
    ErrCode Deactivate() override;
    // The sprite's bounds: left, top, right, bottom (inverted while no quad is set).
    void GetRect(f32 out[4]) const override;

    CGSprite& Sprite() { return m_sprite; }
    const CGSprite& Sprite() const { return m_sprite; }

private:
    CGSprite m_sprite;
};

// The UI's sprite renderer over the graphics layer's: sprites are CEngineUISprite, and a sprite is drawn by
// submitting it (SubmitSprite) into the draw collector the UI draw passes as its context, at the node's layer,
// placed by its world matrix, its alpha scaled by the node's opacity. Main thread only.
class CEngineUISpriteRenderer final : public IUISpriteRenderer
{
public:
    IUISprite* CreateSprite() override;
    void DestroySprite(IUISprite* sprite) override;
    void DrawSprite(void* drawContext, IUISprite* sprite, i32 layer, const CMatrix44& world,
                    const f32* opacity) override;
};

// The process's adapter, installed as the UI's sprite renderer while the graphics output exists.
CEngineUISpriteRenderer* GetEngineUISpriteRenderer();
} // namespace NZyrEngine
