/*
 * Checks UI nodes: clip sizes handed down the tree, opacity multiplied along it, children sorted
 * by key, and sprites drawn through a renderer. A fake renderer takes the place of the real one
 * and notes each draw, so the tests can compare order, layer, matrix and opacity after the fact.
 * Clips are passed on when nodes are linked or when PropagateClip is called, whereas opacity and
 * child order are settled during Render. The opacity stack is shared by the whole walk, so each
 * level entered has to be left again, and several tests check that it is back at its root level.
 */
#include "nodes/node_ui.h"
#include "nodes/tests/node_kind_test_support.h"
#include "nodes/tests/node_type_test_support.h"
#include "nodes/tests/scene_test_support.h"
#include "nodes/ui_opacity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The clip size of a node that nothing limits; taking the smaller of it and a real size leaves the
// real size.
constexpr f32 kInf = INFINITY;

// A sprite with a settable rectangle that notes its elements.
class CFakeSprite final : public IUISprite
{
public:
    // A refusal comes before anything is noted, so it leaves the lists and the index untouched.
    // Otherwise the index is the position in the lists, counted from 0: the second element gets 1.
    ErrCode AddElement(CSymbol64 texture, u32 quadCount, u32* outIndex) override
    {
        if (refuse != kOk)
            return refuse;
        textures.push_back(texture);
        quads.push_back(quadCount);
        *outIndex = static_cast<u32>(textures.size() - 1);
        return kOk;
    }
    // Counts the call even when it is set to fail, so a test can tell a failed deactivation from
    // one that never happened.
    ErrCode Deactivate() override
    {
        ++deactivations;
        return deactivateResult;
    }
    void GetRect(f32 out[4]) const override
    {
        for (int i = 0; i < 4; ++i)
            out[i] = rect[i];
    }

    std::vector<CSymbol64> textures;
    std::vector<u32> quads;
    f32 rect[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    ErrCode refuse = kOk;
    ErrCode deactivateResult = kOk;
    int deactivations = 0;
};

// One draw the renderer was given.
struct SDraw
{
    // Kept for comparison only; the sprite may be gone by the time the entry is read.
    IUISprite* sprite;
    void* context;
    i32 layer;
    // Held by value, since the caller's matrix need not live longer than the draw call.
    CMatrix44 world;
    f32 opacity;
};

// A sprite renderer that makes fake sprites and notes every draw in order.
class CFakeSpriteRenderer : public IUISpriteRenderer
{
public:
    // The renderer keeps ownership of what it makes. Returning null stands for a failed creation
    // and adds nothing to the list.
    IUISprite* CreateSprite() override
    {
        if (refuse)
            return nullptr;
        sprites.push_back(new CFakeSprite());
        return sprites.back();
    }
    // Clears the entry instead of removing it, so the other sprites keep their index and the
    // destructor does not delete this one again. The count of deactivations is saved first because
    // it goes away with the sprite.
    void DestroySprite(IUISprite* sprite) override
    {
        for (CFakeSprite*& s : sprites)
        {
            if (s == sprite)
            {
                destroyedDeactivations.push_back(s->deactivations);
                delete s;
                s = nullptr;
            }
        }
    }
    // Opacity comes as a pointer and is read at once, so the entry holds the value at the time of
    // the draw.
    void DrawSprite(void* context, IUISprite* sprite, i32 layer, const CMatrix44& world, const f32* opacity) override
    {
        draws.push_back({sprite, context, layer, world, *opacity});
    }
    // Frees the sprites no node gave back; entries already cleared are null, and deleting null
    // does nothing.
    ~CFakeSpriteRenderer()
    {
        for (CFakeSprite* s : sprites)
            delete s;
    }

    std::vector<CFakeSprite*> sprites;
    std::vector<int> destroyedDeactivations;
    std::vector<SDraw> draws;
    bool refuse = false;
};

// A UI node that notes its updates and renders into a shared log.
class CLoggedUI : public CNodeUI
{
public:
    explicit CLoggedUI(std::vector<std::string>* log, std::string name) : m_log(log), m_name(std::move(name)) {}
    // Logs before calling the base class, which goes on to the children, so a parent's name stands
    // before theirs. The log is held by pointer and must outlive the node.
    void UpdateUI(f32 dt) override
    {
        m_log->push_back("update " + m_name);
        lastDt = dt;
        CNodeUI::UpdateUI(dt);
    }
    void Render(void* context) override
    {
        m_log->push_back("render " + m_name);
        CNodeUI::Render(context);
    }
    f32 lastDt = 0.0f;

private:
    std::vector<std::string>* m_log;
    std::string m_name;
};

// The fake sprite renderer installed for the test.
class CNodeUITest : public CNodeKindTest
{
protected:
    // The base class sets up the container first. TearDown goes the other way round and removes
    // the renderer before the container is shut down.
    void SetUp() override
    {
        CNodeKindTest::SetUp();
        SetUISpriteRenderer(&m_renderer);
    }
    void TearDown() override
    {
        SetUISpriteRenderer(nullptr);
        CNodeKindTest::TearDown();
    }

    CFakeSpriteRenderer m_renderer;
};

TEST_F(CNodeUITest, TypeRecordsAndDefaults)
{
    CNodeUI node;
    CSpriteUI sprite;
    ExpectDirect3DKind(node, CNodeUI::kTypeSymbol);
    // Kinds are matched towards the base only: a sprite node is a UI node, but not the reverse.
    EXPECT_FALSE(node.IsKindOf(CNode3D::kTypeSymbol, CSpriteUI::kTypeSymbol));
    EXPECT_TRUE(sprite.IsKindOf(CNode3D::kTypeSymbol, CSpriteUI::kTypeSymbol));
    EXPECT_TRUE(sprite.IsKindOf(CNode3D::kTypeSymbol, CNodeUI::kTypeSymbol));
    EXPECT_TRUE(sprite.IsKindOf(CNode3D::kTypeSymbol, CNode3D::kTypeSymbol));
    CSymbol64 category;
    CSymbol64 cls;
    sprite.GetBaseType(&category, &cls, 0);
    EXPECT_EQ(category, CNode3D::kTypeSymbol);
    // The direct base of the sprite node is CNodeUI, although its category is still that of
    // CNode3D.
    EXPECT_EQ(cls, CNodeUI::kTypeSymbol);

    EXPECT_EQ(node.GetInheritedClip()[0], kInf);
    EXPECT_EQ(node.GetOwnClip()[1], kInf);
    EXPECT_EQ(node.GetSize()[0], 0.0f);
    EXPECT_EQ(node.GetSortKey(), 0u);
    EXPECT_EQ(node.GetOpacity(), 1.0f);
    EXPECT_EQ(node.GetEffectiveOpacity(), 1.0f);
}

TEST_F(CNodeUITest, ClipsNestDownTheTree)
{
    CNodeUI root;
    CNodeUI child;
    CNodeUI grandchild;
    root.SetOwnClip(800.0f, 600.0f);
    // SetOwnClip is followed by this call when the new size has to reach children that are already
    // linked. Here there are none yet, and linking them below hands the clip down by itself.
    root.PropagateClip();
    child.SetOwnClip(1000.0f, 200.0f);
    child.SetParent(&root);
    grandchild.SetParent(&child);
    EXPECT_EQ(root.GetInheritedClip()[0], kInf) << "no UI parent: unbounded";
    EXPECT_EQ(child.GetInheritedClip()[0], 800.0f);
    EXPECT_EQ(child.GetInheritedClip()[1], 600.0f);
    // The smaller value wins on each axis separately: from the child's inherited 800 x 600 and its
    // own 1000 x 200 the grandchild gets 800 x 200.
    EXPECT_EQ(grandchild.GetInheritedClip()[0], 800.0f);
    EXPECT_EQ(grandchild.GetInheritedClip()[1], 200.0f);

    // A resize hands the new clip to the whole subtree.
    root.SetOwnClip(640.0f, 100.0f);
    root.PropagateClip();
    EXPECT_EQ(grandchild.GetInheritedClip()[0], 640.0f);
    EXPECT_EQ(grandchild.GetInheritedClip()[1], 100.0f);

    // Under a parent that is not a UI node the clip is unbounded again, for the subtree too.
    CNode3D plain;
    // Linking is enough to refresh the whole subtree. With the child now unbounded from above, its
    // own 1000 x 200 is what remains for the grandchild.
    child.SetParent(&plain);
    EXPECT_EQ(child.GetInheritedClip()[0], kInf);
    EXPECT_EQ(grandchild.GetInheritedClip()[0], 1000.0f);
    EXPECT_EQ(grandchild.GetInheritedClip()[1], 200.0f);
    child.SetParent(nullptr);
}

TEST_F(CNodeUITest, OpacityMultipliesDownTheTreeAndIsClamped)
{
    CNodeUI root;
    CNodeUI child;
    CNodeUI grandchild;
    child.SetParent(&root);
    grandchild.SetParent(&child);
    struct SCase
    {
        f32 root, child, grandchild;
        f32 effectiveRoot, effectiveChild, effectiveGrandchild;
    };
    // Each level multiplies its own opacity with the clamped result of its parent. In the second
    // row the root's 4 is cut to 1 first, so the child gets 0.5 and not 2. In the third, 0.5 * 3 =
    // 1.5 is cut to 1, which leaves 0.5 for the grandchild.
    const SCase cases[] = {
        {1.0f, 0.5f, 0.5f, 1.0f, 0.5f, 0.25f},
        {4.0f, 0.5f, 1.0f, 1.0f, 0.5f, 0.5f},
        {0.5f, 3.0f, 0.5f, 0.5f, 1.0f, 0.5f},
        {1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 0.0f},
    };
    for (const SCase& c : cases)
    {
        root.SetOpacity(c.root);
        child.SetOpacity(c.child);
        grandchild.SetOpacity(c.grandchild);
        // The effective values are worked out here, not in the setters, so they have to be read
        // after a render.
        root.Render(nullptr);
        EXPECT_FLOAT_EQ(root.GetEffectiveOpacity(), c.effectiveRoot);
        EXPECT_FLOAT_EQ(child.GetEffectiveOpacity(), c.effectiveChild);
        EXPECT_FLOAT_EQ(grandchild.GetEffectiveOpacity(), c.effectiveGrandchild);
    }
    // Every level entered was left again.
    f32 top = 0.0f;
    GetOpacity(&top);
    EXPECT_EQ(top, 1.0f);
    // The root level of the stack cannot be popped, so the error shows that no extra level was
    // left behind.
    EXPECT_TRUE(IsError(PopOpacity(), kCodeError, "underflow"));
}

TEST_F(CNodeUITest, ATreeDeeperThanTheOpacityStackIsCutWithAnError)
{
    std::vector<TPresencePtr<CNodeUI>> chain;
    chain.push_back(MakeNode<CNodeUI>());
    for (u32 i = 1; i < kOpacityStackSize + 2; ++i)
    {
        chain.push_back(MakeNode<CNodeUI>());
        // The smart pointer in the chain already owns this node. Without the flag its parent would
        // destroy it as well.
        chain.back()->SetFlags(CNode::kFlagNotOwned);
        chain.back()->SetParent(chain[i - 1].get());
    }
    // A mark for the last node: had it been rendered, its effective opacity would be 0.5. It still
    // reads 1 below, so the walk did not get that far.
    chain.back()->SetOpacity(0.5f);
    chain[0]->Render(nullptr);
    // The levels that fit were drawn; the node past them and its subtree were not.
    EXPECT_EQ(chain[kOpacityStackSize - 2]->GetEffectiveOpacity(), 1.0f);
    EXPECT_EQ(chain.back()->GetEffectiveOpacity(), 1.0f);
    f32 top = 0.0f;
    GetOpacity(&top);
    EXPECT_EQ(top, 1.0f) << "the stack is back at its root level";
    EXPECT_TRUE(IsError(PopOpacity(), kCodeError, "underflow"));
    // The index is compared before it is lowered, so the body runs from the last node down to 1
    // and the unsigned value cannot wrap. Node 0 is left out because it has no parent.
    for (u64 i = chain.size(); i-- > 1;)
        chain[i]->SetParent(nullptr);
}

TEST_F(CNodeUITest, SortKeysOrderTheChildrenAtTheNextRender)
{
    std::vector<std::string> log;
    CLoggedUI root(&log, "root");
    CLoggedUI a(&log, "a");
    CLoggedUI b(&log, "b");
    CLoggedUI c(&log, "c");
    CNode3D plain;
    a.SetSortKey(5);
    // As an unsigned number this is very large and would sort last; compared as signed it comes
    // first.
    b.SetSortKey(static_cast<u64>(-3));
    // Its low 32 bits are all zero, so a comparison cut to 32 bits would place it level with 0,
    // ahead of the 5.
    c.SetSortKey(0x100000000ull);
    for (CNode* n :
         {static_cast<CNode*>(&a), static_cast<CNode*>(&b), static_cast<CNode*>(&plain), static_cast<CNode*>(&c)})
        n->SetParent(&root);
    EXPECT_TRUE(root.GetFlags() & CNodeUI::kFlagResort) << "adding children asks for a sort";
    root.Render(nullptr);
    EXPECT_FALSE(root.GetFlags() & CNodeUI::kFlagResort);
    // Keys compare as signed values; a child that is not a UI node sorts as 0 and is not rendered.
    std::vector<CNode*> order;
    for (CNode* n = root.GetFirstChild(); n != nullptr; n = n->GetNextSibling())
        order.push_back(n);
    // The keys in this order are -3, 0 for the plain node, 5 and 0x100000000.
    EXPECT_EQ(order, (std::vector<CNode*>{&b, &plain, &a, &c}));
    EXPECT_EQ(log, (std::vector<std::string>{"render root", "render b", "render a", "render c"}));

    // A changed key asks the parent for a sort; the same key does not.
    b.SetSortKey(b.GetSortKey());
    EXPECT_FALSE(root.GetFlags() & CNodeUI::kFlagResort);
    // Now 6, so b moves from the front to a place between a with 5 and c. That leaves the plain
    // node first.
    b.SetSortKey(6);
    EXPECT_TRUE(root.GetFlags() & CNodeUI::kFlagResort);
    root.Render(nullptr);
    EXPECT_EQ(root.GetFirstChild(), &plain);
    EXPECT_EQ(root.GetLastChild(), &c);
    EXPECT_EQ(c.GetParent(), &root);

    // Without children bit 8 stays set.
    CNodeUI lonely;
    lonely.SetFlags(CNodeUI::kFlagResort);
    lonely.Render(nullptr);
    EXPECT_TRUE(lonely.GetFlags() & CNodeUI::kFlagResort);
    for (CNode* n : order)
        n->SetParent(nullptr);
}

TEST_F(CNodeUITest, DisabledSubtreesAreNeitherUpdatedNorRenderedNorRegistered)
{
    std::vector<std::string> log;
    CLoggedUI root(&log, "root");
    CLoggedUI a(&log, "a");
    CLoggedUI b(&log, "b");
    CLoggedUI under(&log, "under b");
    a.SetSortKey(1);
    b.SetSortKey(2);
    a.SetParent(&root);
    b.SetParent(&root);
    under.SetParent(&b);
    root.AttachToRoot();
    b.SetEnabled(0);
    root.UpdateUI(0.25f);
    root.Render(nullptr);
    // Disabling b cuts off the node below it too, even though that one is still enabled itself.
    EXPECT_EQ(log, (std::vector<std::string>{"update root", "update a", "render root", "render a"}));
    EXPECT_EQ(a.lastDt, 0.25f);

    log.clear();
    b.SetEnabled(1);
    EXPECT_TRUE(b.IsEnabled());
    // Enabled and under the attached root, yet not registered: being in the tree gives these UI
    // nodes no scene slot.
    EXPECT_FALSE(b.IsRegistered());
    EXPECT_FALSE(under.IsRegistered());
    root.UpdateUI(0.5f);
    EXPECT_EQ(log, (std::vector<std::string>{"update root", "update a", "update b", "update under b"}));
    a.SetParent(nullptr);
    b.SetParent(nullptr);
    under.SetParent(nullptr);
}

TEST_F(CNodeUITest, UpdateStopsAtTheFirstChildThatIsNotA3DNode)
{
    std::vector<std::string> log;
    CLoggedUI root(&log, "root");
    CLoggedUI a(&log, "a");
    CLoggedUI b(&log, "b");
    CNode plain;
    a.SetParent(&root);
    plain.SetParent(&root);
    b.SetParent(&root);
    root.UpdateUI(0.1f);
    // The plain CNode ends the walk instead of being passed over, so b, which comes after it, is
    // not updated.
    EXPECT_EQ(log, (std::vector<std::string>{"update root", "update a"}));
    a.SetParent(nullptr);
    plain.SetParent(nullptr);
    b.SetParent(nullptr);
}

TEST_F(CNodeUITest, ASpriteIsDrawnAfterItsChildrenWithItsWorldMatrixLayerAndOpacity)
{
    CNodeUI root;
    CSpriteUI parent;
    CSpriteUI child;
    parent.SetParent(&root);
    child.SetParent(&parent);
    root.SetPosition({10.0f, 20.0f, 0.0f});
    parent.SetScale({2.0f, 2.0f, 1.0f});
    child.SetPosition({3.0f, 4.0f, 0.0f});
    // The layer is the low 32 bits of the sort key read as a signed number: 0xABCD00000007 gives
    // 7, and the child's key gives -2.
    parent.SetSortKey(0xABCD00000007ull);
    child.SetSortKey(static_cast<u64>(-2));
    parent.SetOpacity(0.5f);
    child.SetOpacity(0.5f);
    // Starts at a value that no load here returns, so the 0 expected next proves that the index
    // was written.
    u32 index = 99;
    ASSERT_EQ(parent.LoadSprite(ZYR_SYM("cursor"), 2, &index), kOk);
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(parent.LoadSprite(ZYR_SYM("shadow"), 1, &index), kOk);
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(child.LoadSprite(ZYR_SYM("glyph"), 4, &index), kOk);
    ASSERT_EQ(m_renderer.sprites.size(), 2u) << "one sprite per node, made at the first load";
    EXPECT_EQ(m_renderer.sprites[0]->quads, (std::vector<u32>{2, 1}));

    int context = 0;
    root.Render(&context);
    ASSERT_EQ(m_renderer.draws.size(), 2u);
    // A sprite node renders its children before it draws itself, so the child's draw comes first
    // although the parent is entered first.
    EXPECT_EQ(m_renderer.draws[0].sprite, child.GetSprite());
    EXPECT_EQ(m_renderer.draws[1].sprite, parent.GetSprite());
    EXPECT_EQ(m_renderer.draws[0].context, &context);
    EXPECT_EQ(m_renderer.draws[1].layer, 7);
    EXPECT_EQ(m_renderer.draws[0].layer, -2);
    EXPECT_FLOAT_EQ(m_renderer.draws[1].opacity, 0.5f);
    // The parent's 0.5 times the child's own 0.5.
    EXPECT_FLOAT_EQ(m_renderer.draws[0].opacity, 0.25f);
    // child: (3, 4) scaled by its parent's 2 and moved by the root's (10, 20).
    const CMatrix44& world = m_renderer.draws[0].world;
    EXPECT_FLOAT_EQ(world.m[0], 2.0f);
    // Elements 12 and 13 are the x and y translation: 3 * 2 + 10 = 16 and 4 * 2 + 20 = 28.
    // Elements 3, 7, 11 and 15 must read 0, 0, 0, 1, as in a matrix without perspective.
    EXPECT_FLOAT_EQ(world.m[12], 16.0f);
    EXPECT_FLOAT_EQ(world.m[13], 28.0f);
    EXPECT_EQ(world.m[3], 0.0f);
    EXPECT_EQ(world.m[7], 0.0f);
    EXPECT_EQ(world.m[11], 0.0f);
    EXPECT_EQ(world.m[15], 1.0f);
    child.SetParent(nullptr);
    parent.SetParent(nullptr);
}

TEST_F(CNodeUITest, SpriteSizeFollowsItsRectangleAndRowScale)
{
    CSpriteUI node;
    node.UpdateSize();
    EXPECT_EQ(node.GetSize()[0], 0.0f) << "no sprite yet";
    u32 index = 0;
    ASSERT_EQ(node.LoadSprite(ZYR_SYM("t"), 1, &index), kOk);
    node.SetScale({2.0f, 0.5f, 1.0f});
    struct SCase
    {
        f32 rect[4];
        f32 width, height;
    };
    // A rectangle holds left, top, right and bottom. The first case is 100 wide and 40 high, times
    // the row scale of 2 and 0.5. If either side is reversed, both sizes become 0, even though the
    // other side is in order.
    const SCase cases[] = {
        {{10.0f, 20.0f, 110.0f, 60.0f}, 200.0f, 20.0f},
        {{5.0f, 5.0f, 5.0f, 5.0f}, 0.0f, 0.0f},
        {{110.0f, 20.0f, 10.0f, 60.0f}, 0.0f, 0.0f},
        {{10.0f, 60.0f, 110.0f, 20.0f}, 0.0f, 0.0f},
    };
    for (const SCase& c : cases)
    {
        for (int i = 0; i < 4; ++i)
            m_renderer.sprites[0]->rect[i] = c.rect[i];
        // Overwrites the result of the case before, so an update that left the size alone could
        // not pass for a 0.
        node.SetSize(-1.0f, -1.0f);
        node.UpdateSize();
        EXPECT_EQ(node.GetSize()[0], c.width);
        EXPECT_EQ(node.GetSize()[1], c.height);
    }
}

TEST_F(CNodeUITest, SpriteLoadFailuresAndTeardown)
{
    {
        CSpriteUI node;
        m_renderer.refuse = true;
        u32 index = 0;
        EXPECT_TRUE(IsError(node.LoadSprite(ZYR_SYM("t"), 1, &index), kCodeError, "could not make"));
        // Lifted before the renderer is taken away, so the next error can come only from the
        // missing renderer.
        m_renderer.refuse = false;
        SetUISpriteRenderer(nullptr);
        EXPECT_TRUE(IsError(node.LoadSprite(ZYR_SYM("t"), 1, &index), kCodeError, "no sprite renderer"));
        EXPECT_EQ(node.GetSprite(), nullptr);
        // Rendering a node that never got a sprite must be harmless, even with no renderer
        // installed.
        node.Render(nullptr);
    }
    SetUISpriteRenderer(&m_renderer);
    {
        CSpriteUI node;
        u32 index = 0;
        ASSERT_EQ(node.LoadSprite(ZYR_SYM("t"), 1, &index), kOk);
        // The sprite exists by now, so this second load reaches AddElement, and its error must
        // come back to the caller as it was raised.
        m_renderer.sprites[0]->refuse = ZYR_RAISE(kDataError, "atlas full");
        EXPECT_TRUE(IsError(node.LoadSprite(ZYR_SYM("u"), 1, &index), kDataError, "atlas full"));
        // Deactivation fails: the failure is reported and the sprite is still destroyed.
        m_renderer.sprites[0]->deactivateResult = ZYR_RAISE(kDataError, "deactivate failed");
        // The renderer that made the sprite destroys it, even when another is current by then.
        SetUISpriteRenderer(nullptr);
    }
    // One entry with the value 1: the sprite was deactivated exactly once, and before it was
    // destroyed.
    EXPECT_EQ(m_renderer.destroyedDeactivations, (std::vector<int>{1}));
    EXPECT_EQ(m_renderer.sprites[0], nullptr);
}
} // namespace
