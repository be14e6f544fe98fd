/*
 * Runs the UI tree from its root: updating and drawing recurse through enabled UI children, and
 * clip extents are handed down from parent to child. Drawing sorts a node's children if
 * kFlagResort is set, opens an opacity level that covers the subtree, renders the children and
 * closes the level; a sprite node then draws its own sprite. A new child or a changed key just
 * sets the flag, so many changes cost one sort. The current sprite renderer is a process-wide
 * pointer, and a sprite node keeps the one that made its sprite for drawing and destruction.
 */
#include "nodes/node_ui.h"

#include "containers/error.h"
#include "containers/sort.h"
#include "memory/allocator_set.h"
#include "memory/scratch_array.h"
#include "memory/stack_allocator.h"
#include "nodes/ui_opacity.h"

#include <atomic>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Infinity is neutral for Smaller: an unbounded parent and an own extent of 200 give 200.
constexpr f32 kUnbounded = std::numeric_limits<f32>::infinity();

std::atomic<IUISpriteRenderer*> g_spriteRenderer{nullptr};

// One child to order and its key.
struct SSortEntry
{
    CNode* child;
    i64 key;
};

f32 Smaller(f32 a, f32 b)
{
    return b < a ? b : a;
}
} // namespace

IUISpriteRenderer* GetUISpriteRenderer()
{
    return g_spriteRenderer.load(std::memory_order_acquire);
}

void SetUISpriteRenderer(IUISpriteRenderer* renderer)
{
    // Release here and acquire in the getter let a thread that sees the new pointer also see what
    // was written to the renderer before this store.
    g_spriteRenderer.store(renderer, std::memory_order_release);
}

CNodeUI::CNodeUI(const CPresenceInit& init)
    : CNode3D(init), m_inheritedClip{kUnbounded, kUnbounded}, m_ownClip{kUnbounded, kUnbounded}
{
}

CNodeUI::~CNodeUI() = default;

void CNodeUI::AddChild(CNode* child)
{
    CNode::AddChild(child);
    m_flags |= kFlagResort;
}

void CNodeUI::SetParent(CNode* parent)
{
    CNode3D::SetParent(parent);
    InheritClip();
}

void CNodeUI::SetEnabled(u32 flag)
{
    CNode::SetEnabled(flag);
}

void CNodeUI::UpdateUI(f32 dt)
{
    CNode* child = GetFirstChild();
    while (child != nullptr && As3D(child) != nullptr)
    {
        // The sibling is read before the update, because UpdateUI may unlink the child.
        CNode* next = child->GetNextSibling();
        if (CNodeUI* ui = AsUI(child); ui != nullptr && ui->IsEnabled())
            ui->UpdateUI(dt);
        child = NextInWalk(child, next);
    }
}

void CNodeUI::Render(void* drawContext)
{
    ReportError(RenderTree(drawContext));
}

ErrCode CNodeUI::RenderTree(void* drawContext)
{
    if (m_flags & kFlagResort)
        SortChildren();
    // A failed push has opened no level, so this return skips PopOpacity.
    if (const ErrCode error = PushOpacity(); error != kOk)
        return error;
    // The factor multiplies the level just opened, and the product is read back before the
    // children open theirs: 0.5 under 0.5 leaves 0.25 here.
    MultiplyOpacity(&m_opacity);
    ::NZyrEngine::GetOpacity(&m_effectiveOpacity);
    for (CNode* child = GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    {
        if (CNodeUI* ui = AsUI(child); ui != nullptr && ui->IsEnabled())
            ui->Render(drawContext);
    }
    return PopOpacity();
}

void CNodeUI::UpdateSize() {}

void CNodeUI::InheritClip()
{
    if (const CNodeUI* parent = AsUI(m_parent))
    {
        m_inheritedClip[0] = Smaller(parent->m_inheritedClip[0], parent->m_ownClip[0]);
        m_inheritedClip[1] = Smaller(parent->m_inheritedClip[1], parent->m_ownClip[1]);
    }
    else
    {
        m_inheritedClip[0] = kUnbounded;
        m_inheritedClip[1] = kUnbounded;
    }
    PropagateClip();
}

void CNodeUI::PropagateClip()
{
    const f32 x = Smaller(m_inheritedClip[0], m_ownClip[0]);
    const f32 y = Smaller(m_inheritedClip[1], m_ownClip[1]);
    for (CNode* child = GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    {
        if (CNodeUI* ui = AsUI(child))
        {
            ui->m_inheritedClip[0] = x;
            ui->m_inheritedClip[1] = y;
            ui->PropagateClip();
        }
    }
}

void CNodeUI::SetSortKey(u64 key)
{
    if (key == m_sortKey)
        return;
    m_sortKey = key;
    if (CNodeUI* parent = AsUI(m_parent))
        parent->m_flags |= kFlagResort;
}

void CNodeUI::SortChildren()
{
    u64 count = 0;
    for (CNode* child = GetFirstChild(); child != nullptr; child = child->GetNextSibling())
        ++count;
    if (count == 0)
        return;
    CAllocator* scratch = GetThreadStackAllocator();
    if (scratch == nullptr)
        scratch = GetCurrentAllocator();
    CScratchArray<SSortEntry> entries;
    if (!entries.Reset(scratch, count))
    {
        // The order stays as it is and the sort is tried again at the next render.
        ReportError(ZYR_RAISE(kCodeError, "No scratch memory to sort %llu UI children",
                              static_cast<unsigned long long>(count)));
        return;
    }
    for (CNode* child = GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    {
        // Keys compare as signed: one with the top bit set, such as 0xFFFFFFFFFFFFFFFF, becomes -1
        // and comes before the 0 given to children that are not UI nodes.
        const CNodeUI* ui = AsUI(child);
        entries.Push({child, ui != nullptr ? static_cast<i64>(ui->m_sortKey) : 0});
    }
    SortRecordsByKey(entries.data, entries.count, [](const SSortEntry& entry) { return entry.key; });
    // The children are already in the list, so this relies on PushBack moving each one to the end;
    // keys 5, 1, 3 end up as 1, 3, 5.
    for (u64 i = 0; i < entries.count; ++i)
        m_children.PushBack(entries[i].child);
    m_flags &= ~kFlagResort;
}

CSpriteUI::CSpriteUI(const CPresenceInit& init) : CNodeUI(init) {}

CSpriteUI::~CSpriteUI()
{
    if (m_sprite == nullptr)
        return;
    ReportError(m_sprite->Deactivate());
    m_spriteRenderer->DestroySprite(m_sprite);
    m_sprite = nullptr;
    m_spriteRenderer = nullptr;
}

ErrCode CSpriteUI::LoadSprite(CSymbol64 texture, u32 count, u32* outIndex)
{
    if (m_sprite == nullptr)
    {
        IUISpriteRenderer* renderer = GetUISpriteRenderer();
        if (renderer == nullptr)
            return ZYR_RAISE(kCodeError, "A UI sprite cannot load: no sprite renderer exists");
        m_sprite = renderer->CreateSprite();
        if (m_sprite == nullptr)
            return ZYR_RAISE(kCodeError, "The sprite renderer could not make a sprite");
        // Set together with a non-null m_sprite, so having a sprite implies having its renderer;
        // after a failed creation both stay null and the next load tries again.
        m_spriteRenderer = renderer;
    }
    return m_sprite->AddElement(texture, count, outIndex);
}

void CSpriteUI::Render(void* drawContext)
{
    if (const ErrCode error = RenderTree(drawContext); error != kOk)
    {
        ReportError(error);
        return;
    }
    if (m_sprite == nullptr)
        return;
    CMatrix34 world = {{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f}};
    MulWorldMatrix(this, &world);
    CMatrix44 world44;
    // Rows of three become rows of four with a last column of 0, 0, 0, 1; the translation moves
    // from elements 9 to 11 into 12 to 14.
    for (int r = 0; r < 4; ++r)
    {
        for (int c = 0; c < 3; ++c)
            world44.m[r * 4 + c] = world.m[r * 3 + c];
        world44.m[r * 4 + 3] = r == 3 ? 1.0f : 0.0f;
    }
    // A key of 0x0000000200000005 draws at layer 5; the upper half affects the order among
    // siblings alone.
    const i32 layer = static_cast<i32>(static_cast<u32>(m_sortKey & 0xFFFFFFFFu));
    m_spriteRenderer->DrawSprite(drawContext, m_sprite, layer, world44, &m_effectiveOpacity);
}

void CSpriteUI::UpdateSize()
{
    f32 rect[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (m_sprite != nullptr)
        m_sprite->GetRect(rect);
    // The negated test also turns a rectangle with NaN edges into size (0, 0).
    if (m_sprite == nullptr || !(rect[0] <= rect[2] && rect[1] <= rect[3]))
    {
        SetSize(0.0f, 0.0f);
        return;
    }
    const CTransformRTS* row = GetLocalTransform();
    const f32 sx = row != nullptr ? row->scale.x : 1.0f;
    const f32 sy = row != nullptr ? row->scale.y : 1.0f;
    // A rectangle of (10, 20, 110, 70) with scale (2, 1) gives 200 by 50.
    SetSize(sx * (rect[2] - rect[0]), sy * (rect[3] - rect[1]));
}

ZYR_PRESENCE_TYPE_DEFINE(CNodeUI)
ZYR_PRESENCE_TYPE_DEFINE(CSpriteUI)
} // namespace NZyrEngine
