#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "nodes/node3d.h"
#include "numerics/matrix.h"

namespace NZyrEngine
{
// A node of the screen-space UI tree. Its position is in pixels of the
// window; it adds a clip extent that nests down the tree, a content size, a
// sort key that orders it among its siblings when drawn and an opacity that
// multiplies down the tree. UI nodes are never registered in a node table:
// the engine drives the tree from its root with UpdateUI and Render. Flag
// kFlagResort asks for the children to be re-sorted before the next render.
class CNodeUI : public CNode3D
{
    ZYR_PRESENCE_TYPE(CNodeUI, CNode3D, false, "CNodeUI")

    // The children must be re-sorted before the next render.
    static constexpr u32 kFlagResort = kFlagClassDefined;

    // A node with unbounded clips, no size, sort key 0 and opacity 1.
    explicit CNodeUI(const CPresenceInit& init = GetInit());
    // The 3-D node's destructor.
    ~CNodeUI() override;

    // Appends child as the node part does and asks for a re-sort.
    void AddChild(CNode* child) override;
    // Moves the node as the 3-D node does, then takes the clip of the new parent.
    void SetParent(CNode* parent) override;
    // Sets or clears the enabled bit only: UI nodes are never registered.
    void SetEnabled(u32 flag) override;

    // Advances the subtree by dt seconds: every enabled UI child, in order, until the first child that is not a
    // 3-D node.
    virtual void UpdateUI(f32 dt);
    // Draws the subtree with drawContext: re-sorts the children when asked, enters an opacity level multiplied by
    // the node's opacity and renders every enabled UI child in order.
    virtual void Render(void* drawContext);
    // Recomputes the content size from the node's content; nothing for a plain UI node.
    virtual void UpdateSize();
    // Takes the clip extent from the parent UI node (unbounded without one) and hands it to the subtree.
    virtual void InheritClip();
    // Hands the smaller of the inherited and the own clip extent to every UI child and its subtree.
    virtual void PropagateClip();

    // Sets the sort key; a changed key asks the parent UI node for a re-sort.
    void SetSortKey(u64 key);
    // Sets the node's own clip extent in pixels; callers then call PropagateClip.
    void SetOwnClip(f32 x, f32 y)
    {
        m_ownClip[0] = x;
        m_ownClip[1] = y;
    }
    // Sets the content size in pixels.
    void SetSize(f32 width, f32 height)
    {
        m_size[0] = width;
        m_size[1] = height;
    }
    // Sets the node's own opacity factor.
    void SetOpacity(f32 opacity) { m_opacity = opacity; }

    u64 GetSortKey() const { return m_sortKey; }
    const f32* GetInheritedClip() const { return m_inheritedClip; }
    const f32* GetOwnClip() const { return m_ownClip; }
    const f32* GetSize() const { return m_size; }
    f32 GetOpacity() const { return m_opacity; }
    // The product of the opacities from the root to this node, clamped to [0, 1], as the last render left it.
    f32 GetEffectiveOpacity() const { return m_effectiveOpacity; }

    // The node as a UI node, else null.
    static CNodeUI* AsUI(CNode* node)
    {
        return node != nullptr && node->IsKindOf(CNode3D::kTypeSymbol, kTypeSymbol) ? static_cast<CNodeUI*>(node)
                                                                                    : nullptr;
    }

protected:
    // The render without what a subclass draws; an error code, for the caller to report, when no opacity level is
    // left (the subtree is not drawn).
    ErrCode RenderTree(void* drawContext);
    // Orders the children by sort key and clears kFlagResort; nothing without children.
    void SortChildren();

    f32 m_inheritedClip[2];
    f32 m_ownClip[2];
    f32 m_size[2] = {0.0f, 0.0f};
    u64 m_sortKey = 0;
    f32 m_opacity = 1.0f;
    f32 m_effectiveOpacity = 1.0f;
};

// A sprite as the UI needs it: elements that each draw quads with one texture, and a rectangle.
class IUISprite
{
public:
    // Appends an element of quadCount quads (4 vertices and 6 indices each) with the texture the sprite renderer
    // finds for texture, writing its index; an error code on failure.
    virtual ErrCode AddElement(CSymbol64 texture, u32 quadCount, u32* outIndex) = 0;
    // Releases the element textures and empties the sprite; an error code on failure.
    virtual ErrCode Deactivate() = 0;
    // The sprite's rectangle in pixels: left, top, right, bottom.
    virtual void GetRect(f32 out[4]) const = 0;

protected:
    ~IUISprite() = default;
};

// The sprite renderer: makes sprites and draws them.
class IUISpriteRenderer
{
public:
    // A new, empty sprite; null when none can be made.
    virtual IUISprite* CreateSprite() = 0;
    // Destroys a sprite this renderer made.
    virtual void DestroySprite(IUISprite* sprite) = 0;
    // Submits sprite with drawContext at draw depth layer, placed by world, with the opacity at *opacity.
    virtual void DrawSprite(void* drawContext, IUISprite* sprite, i32 layer, const CMatrix44& world,
                            const f32* opacity) = 0;

protected:
    ~IUISpriteRenderer() = default;
};

// The sprite renderer, null while there is none.
IUISpriteRenderer* GetUISpriteRenderer();
// Makes renderer (or null) the sprite renderer.
void SetUISpriteRenderer(IUISpriteRenderer* renderer);

// The UI node that draws a sprite, after its children; the low 32 bits of its sort key are the sprite's draw
// layer. The sprite is made on the first LoadSprite by the sprite renderer of that time.
class CSpriteUI : public CNodeUI
{
    ZYR_PRESENCE_TYPE(CSpriteUI, CNodeUI, false, "CSpriteUI")

    // A UI node without a sprite.
    explicit CSpriteUI(const CPresenceInit& init = GetInit());
    // Deactivates the sprite (a failure is reported), destroys it, then the UI node part.
    ~CSpriteUI() override;

    // Renders the children as the UI node does, then draws the sprite with the node's world matrix.
    void Render(void* drawContext) override;
    // Size := the sprite's rectangle scaled by the row's x and y scale; (0, 0) for an inverted rectangle or no sprite.
    void UpdateSize() override;

    // Appends to the sprite an element of count quads drawn with the texture named texture and writes its index;
    // an error code without a sprite renderer or when the sprite refuses.
    ErrCode LoadSprite(CSymbol64 texture, u32 count, u32* outIndex);
    // The sprite, null before the first LoadSprite.
    IUISprite* GetSprite() const { return m_sprite; }

private:
    IUISprite* m_sprite = nullptr;
    IUISpriteRenderer* m_spriteRenderer = nullptr;
};
} // namespace NZyrEngine
