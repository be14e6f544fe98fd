/*
 * Checks the node tree itself: link order, refused loops, ownership at destruction, and the walks
 * that update or broadcast to children. The named nodes write to a log shared by the test, so
 * comparing the log checks both which nodes were reached and in what order. Some of them also
 * change the tree from inside their own update, while the parent's walk over its children is still
 * under way. Nodes that the tree or the test destroys come from NewPresence; those on the stack
 * are unlinked before their scope ends.
 */
#include "nodes/node.h"
#include "nodes/tests/scene_test_support.h"

#include "containers/presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A node that notes its name when it is destroyed, updated or broadcast to.
class CNamedNode : public CNode
{
public:
    // Keeps the pointer to the log, and the destructor still writes through it. The log must
    // therefore outlive the node, which is why the tests declare it first. It may be null only for
    // a node that is neither updated nor broadcast to.
    CNamedNode(std::vector<std::string>* log, const char* name) : m_log(log), m_name(name) {}
    ~CNamedNode() override
    {
        if (m_log != nullptr)
            m_log->push_back("~" + m_name);
    }
    // The order matters: the name is logged first, then the tree is changed while the parent is
    // still walking its children, and last the base class goes on to this node's own children.
    void Update(void* context, u32 mask, f32 dt) override
    {
        m_log->push_back("update " + m_name);
        if (detachOnUpdate)
            SetParent(nullptr);
        if (moveOnUpdate != nullptr)
            moveOnUpdate->SetParent(moveTo);
        if (deferOnUpdate != nullptr)
            deferOnUpdate->DeferDelete();
        CNode::Update(context, mask, dt);
    }
    void Broadcast(uintptr_t value) override
    {
        m_log->push_back("broadcast " + m_name + " " + std::to_string(value));
        CNode::Broadcast(value);
    }

    bool detachOnUpdate = false;
    // A sibling that this node moves under moveTo, or queues for deletion, when it is updated.
    CNode* moveOnUpdate = nullptr;
    // Read together with moveOnUpdate; null here would detach the sibling instead of moving it.
    CNode* moveTo = nullptr;
    CNode* deferOnUpdate = nullptr;

private:
    std::vector<std::string>* m_log;
    std::string m_name;
};

// Follows the sibling links from the first child, so the result shows the actual order of the
// list.
std::vector<const CNode*> Children(const CNode* node)
{
    std::vector<const CNode*> out;
    for (const CNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
        out.push_back(c);
    return out;
}

TEST(Node, StartsDetachedAndEnabledWithTheConstructionBit)
{
    CNode node;
    EXPECT_EQ(node.GetFlags(), 0x3u);
    EXPECT_EQ(node.GetParent(), nullptr);
    EXPECT_EQ(node.GetFirstChild(), nullptr);
    node.SetEnabled(0);
    EXPECT_EQ(node.GetFlags(), 0x2u);
    // A value other than 0 or 1 must count as plain true. If 7 were merged into the flags as it
    // is, they would read 0x7 and not 0x3.
    node.SetEnabled(7);
    EXPECT_EQ(node.GetFlags(), 0x3u);
}

TEST(Node, OpensItsOwnCategory)
{
    CNode node;
    EXPECT_EQ(node.GetCategory(), CNode::kTypeSymbol);
    EXPECT_TRUE(node.IsKindOf(CNode::kTypeSymbol, CNode::kTypeSymbol));
    EXPECT_TRUE(node.IsKindOf(CPresenceTagged::kTypeSymbol, CPresenceTagged::kTypeSymbol));
    EXPECT_TRUE(node.IsKindOf(CPresence::kTypeSymbol, CPresence::kTypeSymbol));
    // Both symbols exist, but not as a pair: CPresenceTagged is filed under its own category, not
    // under that of CNode.
    EXPECT_FALSE(node.IsKindOf(CNode::kTypeSymbol, CPresenceTagged::kTypeSymbol));
    CSymbol64 category;
    CSymbol64 cls;
    node.GetBaseType(&category, &cls, 0);
    EXPECT_EQ(category, CPresenceTagged::kTypeSymbol);
    EXPECT_EQ(cls, CPresenceTagged::kTypeSymbol);
    node.GetBaseType(&category, &cls, 1);
    EXPECT_EQ(category, CPresence::kTypeSymbol);
}

TEST(Node, SetParentKeepsOrderForTheSameParentAndAppendsOnAMove)
{
    CNode a;
    CNode b;
    CNode x;
    CNode y;
    CNode z;
    x.SetParent(&a);
    y.SetParent(&a);
    z.SetParent(&b);
    // Naming the current parent again changes nothing. An unlink followed by an append would put x
    // behind y.
    x.SetParent(&a);
    EXPECT_EQ(Children(&a), (std::vector<const CNode*>{&x, &y}));
    // A real move appends: x comes after z, which was already there.
    x.SetParent(&b);
    EXPECT_EQ(Children(&a), (std::vector<const CNode*>{&y}));
    EXPECT_EQ(Children(&b), (std::vector<const CNode*>{&z, &x}));
    EXPECT_EQ(x.GetParent(), &b);
    x.SetParent(nullptr);
    y.SetParent(nullptr);
    z.SetParent(nullptr);
    EXPECT_EQ(a.GetFirstChild(), nullptr);
    EXPECT_EQ(b.GetFirstChild(), nullptr);
}

TEST(Node, RefusesAParentInsideItsOwnSubtree)
{
    CNode a;
    CNode b;
    CNode c;
    b.SetParent(&a);
    c.SetParent(&b);
    // c lies below a, so accepting this would close a loop that no walk could leave. The call is
    // refused and leaves the tree as it was, and so is the next one, with the node as its own
    // parent.
    a.SetParent(&c);
    a.SetParent(&a);
    EXPECT_EQ(a.GetParent(), nullptr);
    EXPECT_EQ(Children(&c).size(), 0u);
    c.SetParent(nullptr);
    b.SetParent(nullptr);
}

TEST(Node, DestructionDestroysOwnedChildrenDepthFirstAndDetachesTheOthers)
{
    std::vector<std::string> log;
    CNamedNode* root = NewPresence<CNamedNode>(&log, "root");
    CNamedNode* a = NewPresence<CNamedNode>(&log, "a");
    CNamedNode* a1 = NewPresence<CNamedNode>(&log, "a1");
    CNamedNode* kept = NewPresence<CNamedNode>(&log, "kept");
    CNamedNode* b = NewPresence<CNamedNode>(&log, "b");
    a->SetParent(root);
    a1->SetParent(a);
    kept->SetParent(a);
    // Set after linking and still honoured, so ownership is decided when the parent is destroyed
    // and not when the child is added.
    kept->SetFlags(CNode::kFlagNotOwned);
    b->SetParent(root);
    DestroyPresence(root);
    // A parent's name comes before its children's because the derived destructor body runs first
    // and the children are destroyed after it.
    EXPECT_EQ(log, (std::vector<std::string>{"~root", "~a", "~a1", "~b"}));
    EXPECT_EQ(kept->GetParent(), nullptr);
    EXPECT_FALSE(kept->IsLinked());
    // Its parent did not destroy it, so the test has to.
    DestroyPresence(kept);
}

TEST(Node, UpdateSkipsDisabledSubtreesAndSurvivesAChildThatDetachesItself)
{
    std::vector<std::string> log;
    CNamedNode root(&log, "root");
    CNamedNode first(&log, "first");
    CNamedNode off(&log, "off");
    CNamedNode offChild(&log, "offChild");
    CNamedNode last(&log, "last");
    first.SetParent(&root);
    off.SetParent(&root);
    offChild.SetParent(&off);
    last.SetParent(&root);
    off.SetEnabled(0);
    first.detachOnUpdate = true;
    // The qualified call bypasses the override, so the root does not log itself and only the
    // children show up.
    root.CNode::Update(nullptr, 0, 0.5f);
    EXPECT_EQ(log, (std::vector<std::string>{"update first", "update last"}));
    EXPECT_EQ(first.GetParent(), nullptr);

    log.clear();
    // A broadcast pays no heed to the enabled bit: off and its child are reached although the
    // update skipped them. The first node is missing because it detached itself.
    root.CNode::Broadcast(9);
    EXPECT_EQ(log, (std::vector<std::string>{"broadcast off 9", "broadcast offChild 9", "broadcast last 9"}));
    offChild.SetParent(nullptr);
    off.SetParent(nullptr);
    last.SetParent(nullptr);
}

TEST(Node, UpdateGoesOnWithTheRemainingChildrenWhenTheNextOneLeavesMeanwhile)
{
    // The sibling after the one being updated is queued for deletion, or moved under another parent: the walk
    // neither follows it into the deferred-delete list or the other parent's children nor stops early.
    for (const bool defer : {true, false})
    {
        SCOPED_TRACE(defer ? "deferred" : "moved");
        std::vector<std::string> log;
        CNamedNode root(&log, "root");
        CNamedNode other(&log, "other");
        CNamedNode first(&log, "first");
        // Made with NewPresence because it ends in DestroyPresence, which must not be given a node
        // on the stack.
        CNamedNode* second = NewPresence<CNamedNode>(&log, "second");
        CNamedNode third(&log, "third");
        CNamedNode stranger(&log, "stranger");
        first.SetParent(&root);
        second->SetParent(&root);
        third.SetParent(&root);
        // Gives the other parent a child of its own, so a walk that strays into that list can be
        // noticed in the log.
        stranger.SetParent(&other);
        if (defer)
            first.deferOnUpdate = second;
        else
        {
            first.moveOnUpdate = second;
            first.moveTo = &other;
        }
        root.CNode::Update(nullptr, 0, 0.5f);
        EXPECT_EQ(log, (std::vector<std::string>{"update first", "update third"}));

        log.clear();
        first.deferOnUpdate = nullptr;
        first.moveOnUpdate = nullptr;
        // The second round runs with the hooks cleared and shows that second is gone from the
        // root's list, not merely passed over once.
        root.CNode::Update(nullptr, 0, 0.5f);
        EXPECT_EQ(log, (std::vector<std::string>{"update first", "update third"}));
        // Works from either place the node may be in by now, the deferred-delete list or the other
        // parent's children.
        DestroyPresence(second);
        first.SetParent(nullptr);
        third.SetParent(nullptr);
        stranger.SetParent(nullptr);
    }
}

TEST(Node, DeferDeleteLeavesTheParentAtOnceAndDestroysLater)
{
    std::vector<std::string> log;
    CNamedNode parent(&log, "parent");
    CNamedNode* child = NewPresence<CNamedNode>(&log, "child");
    child->SetParent(&parent);
    // Leaving the parent and being destroyed are two steps: the node moves to the deferred-delete
    // list at once, while the empty log shows that its destructor has not run.
    child->DeferDelete();
    EXPECT_EQ(parent.GetFirstChild(), nullptr);
    EXPECT_EQ(child->GetParent(), nullptr);
    EXPECT_EQ(child->GetList(), &GetDeferredDeleteList());
    EXPECT_TRUE(log.empty());
    // Destroying the node also takes it off the list, so nothing there points to a dead node.
    DestroyPresence(child);
    EXPECT_EQ(log, (std::vector<std::string>{"~child"}));
    EXPECT_TRUE(GetDeferredDeleteList().IsEmpty());
}
} // namespace
