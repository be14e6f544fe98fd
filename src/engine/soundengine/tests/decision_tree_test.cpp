/*
 * Checks how argument paths are resolved to audio nodes, first on bare decision trees and then on
 * dialogue events loaded from banks. Trees are written as flat node arrays in which an inner node
 * names its children by first index and count, and key 0 is the wildcard. Resolving walks one
 * level per argument and gives 0 when nothing matches or a probability draw fails. The bank tests
 * add sharing between banks and the refusal of damaged records, and unload what they loaded before
 * the fixture goes down.
 */
#include "bank_fixture.h"
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/decision_tree.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/dialogue_event.h"
#include "pool_fixture.h"
#include "tools/bank_writer/container_writer.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace NZyrEngine
{
namespace
{
// The leaf ids differ from one another and from 0, so a wrong leaf and a failed resolve can be
// told apart.
constexpr u32 kLeafA = 0xA0;
constexpr u32 kLeafB = 0xB0;
constexpr u32 kLeafC = 0xC0;

class DecisionTree : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        m_tree.Init();
        // A fixed seed makes the weighted and probability draws below come out the same in each
        // run.
        AuSeedRandom(12345);
    }
    void TearDown() override
    {
        // The tree gives its memory back before the pool fixture is torn down.
        m_tree.Free();
        AuPoolFixture::TearDown();
    }
    AuResult Set(const std::vector<BW::STreeNode>& nodes, u32 depth)
    {
        // These bytes are gone when Set returns, while the tests resolve afterwards, so the tree
        // has to keep its own copy.
        const std::vector<u8> bytes = BW::TreeBytes(nodes);
        return m_tree.SetTree(bytes.data(), static_cast<u32>(bytes.size()), depth);
    }
    u32 Resolve(std::initializer_list<u32> values) const
    {
        return m_tree.ResolvePath(values.begin(), static_cast<u32>(values.size()));
    }
    AuDecisionTree m_tree{};
};

TEST_F(DecisionTree, OneArgumentFallsBackToTheWildcard)
{
    // The root's children are the two nodes from index 1. Value 5 matches its own leaf, while 7
    // has none and takes the leaf with key 0.
    ASSERT_EQ(Set({BW::Inner(0, 1, 2), BW::Leaf(0, kLeafA), BW::Leaf(5, kLeafB)}, 1), kAuSuccess);
    struct SCase
    {
        u32 value;
        u32 expected;
    };
    for (const SCase& c : {SCase{5, kLeafB}, SCase{7, kLeafA}, SCase{0, kLeafA}})
        EXPECT_EQ(Resolve({c.value}), c.expected) << "value " << c.value;
    EXPECT_EQ(Resolve({5, 5}), 0u) << "a path of the wrong length";
    EXPECT_EQ(Resolve({}), 0u);
}

TEST_F(DecisionTree, FailedExactBranchFallsBackToTheWildcardOfItsLevel)
{
    // root -> {0 -> {4 -> B}, 3 -> {0 -> A}}
    ASSERT_EQ(Set({BW::Inner(0, 1, 2), BW::Inner(0, 3, 1), BW::Inner(3, 4, 1), BW::Leaf(4, kLeafB), BW::Leaf(0, kLeafA)}, 2),
              kAuSuccess);
    // The branch 0 -> 4 matches the second value exactly, but the first level decides: 3 has its
    // own branch, and the wildcard leaf in it is enough.
    EXPECT_EQ(Resolve({3, 4}), kLeafA) << "exact first level, wildcard second";
    EXPECT_EQ(Resolve({9, 4}), kLeafB);
    EXPECT_EQ(Resolve({9, 5}), 0u) << "no branch matches";
    // Without the wildcard leaf under 3, the exact branch fails and the wildcard branch of level one answers.
    ASSERT_EQ(Set({BW::Inner(0, 1, 2), BW::Inner(0, 3, 1), BW::Inner(3, 4, 1), BW::Leaf(4, kLeafB), BW::Leaf(7, kLeafA)}, 2),
              kAuSuccess);
    // Branch 3 now holds only key 7, so the walk steps back to the root and takes 0 -> 4.
    EXPECT_EQ(Resolve({3, 4}), kLeafB);
    EXPECT_EQ(Resolve({3, 7}), kLeafA);
}

TEST_F(DecisionTree, WeightedModePicksOnlyAmongFullWeightsWhenThereAreAny)
{
    // In this mode the wildcard is a candidate beside the exact key, not just a fallback: value 3
    // has its own leaf, and yet kLeafA is expected among the results.
    m_tree.mode = AuDecisionTree::kModeWeighted;
    ASSERT_EQ(Set({BW::Inner(0, 1, 3), BW::Leaf(0, kLeafA, 100), BW::Leaf(2, kLeafB, 30), BW::Leaf(3, kLeafC, 100)}, 1),
              kAuSuccess);
    std::set<u32> seen;
    for (int i = 0; i < 200; ++i)
        seen.insert(Resolve({3}));
    EXPECT_EQ(seen, (std::set<u32>{kLeafA, kLeafC})) << "the weight-30 candidate never plays";

    // Weights below 100 share by weight; a weight of 0 never plays while another weighs more.
    ASSERT_EQ(Set({BW::Inner(0, 1, 2), BW::Leaf(0, kLeafA, 0), BW::Leaf(3, kLeafC, 10)}, 1), kAuSuccess);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(Resolve({3}), kLeafC);
    // All weights 0: a uniform pick among the candidates.
    ASSERT_EQ(Set({BW::Inner(0, 1, 2), BW::Leaf(0, kLeafA, 0), BW::Leaf(3, kLeafC, 0)}, 1), kAuSuccess);
    seen.clear();
    for (int i = 0; i < 200; ++i)
        seen.insert(Resolve({3}));
    EXPECT_EQ(seen, (std::set<u32>{kLeafA, kLeafC}));
}

TEST_F(DecisionTree, ProbabilitiesDrawAgainstTreeTimesNode)
{
    // The last two numbers of a leaf are its weight and its probability.
    ASSERT_EQ(Set({BW::Inner(0, 1, 2), BW::Leaf(0, kLeafA, 50, 100), BW::Leaf(1, kLeafB, 50, 0)}, 1), kAuSuccess);
    m_tree.probability = 50;
    int played = 0;
    for (int i = 0; i < 2000; ++i)
        played += Resolve({0}) == kLeafA ? 1 : 0;
    // The chance is 50% * 100%, about 1,000 plays of 2,000. The margin of 200 is some nine
    // standard deviations, so only a wrong formula should cross it.
    EXPECT_GT(played, 800);
    EXPECT_LT(played, 1200);
    // With the tree at 100 only the node's own probability counts. The failed draw for key 1 gives
    // 0 and does not fall back to the wildcard leaf, whose probability is 100.
    m_tree.probability = 100;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(Resolve({1}), 0u) << "a node probability of 0 never plays";
}

TEST_F(DecisionTree, SingleArgumentHelpers)
{
    ASSERT_EQ(Set({BW::Inner(0, 1, 2), BW::Leaf(0, kLeafA), BW::Leaf(5, kLeafB)}, 1), kAuSuccess);
    EXPECT_EQ(m_tree.FindSingle(5), kLeafB);
    EXPECT_EQ(m_tree.FindSingle(7), 0u) << "exact keys only";
    CAuArray<AuDecisionPair> pairs(2);
    ASSERT_NE(pairs.AddLast(), nullptr);
    // Key 5 starts with a stale node id, so the call has one entry to overwrite and one, the
    // wildcard's, to append.
    pairs[0] = {5, 1};
    ASSERT_TRUE(m_tree.CollectSingle(pairs));
    ASSERT_EQ(pairs.Count(), 2u);
    EXPECT_EQ(pairs[0].audioNodeId, kLeafB) << "an existing key is overwritten";
    EXPECT_EQ(pairs[1].key, 0u);
    EXPECT_EQ(pairs[1].audioNodeId, kLeafA);

    ASSERT_EQ(Set({BW::Inner(0, 1, 1), BW::Inner(5, 2, 1), BW::Leaf(0, kLeafA)}, 2), kAuSuccess);
    EXPECT_EQ(m_tree.FindSingle(5), 0u) << "a two-argument tree";
    EXPECT_FALSE(m_tree.CollectSingle(pairs));
    pairs.Term();
}

TEST_F(DecisionTree, MalformedTreesAreRefusedAndTheOldOneKept)
{
    // This tree must survive each refusal below. Several of the bad trees also hold key 5 but lead
    // to kLeafA, so a partly applied one would show in Resolve.
    ASSERT_EQ(Set({BW::Inner(0, 1, 1), BW::Leaf(5, kLeafB)}, 1), kAuSuccess);
    struct SCase
    {
        const char* what;
        std::vector<u8> bytes;
        u32 depth;
    };
    std::vector<u8> ragged = BW::TreeBytes({BW::Inner(0, 1, 1), BW::Leaf(5, kLeafA)});
    // One byte less leaves a size that is no multiple of the node size.
    ragged.pop_back();
    const SCase cases[] = {
        {"size not a whole number of nodes", ragged, 1},
        {"child range past the end", BW::TreeBytes({BW::Inner(0, 1, 2), BW::Leaf(5, kLeafA)}), 1},
        {"child range far past the end", BW::TreeBytes({BW::Inner(0, 0xFFFF, 0xFFFF)}), 1},
        {"root listed as its own child", BW::TreeBytes({BW::Inner(0, 0, 1)}), 3},
        {"inner nodes sharing a child", BW::TreeBytes({BW::Inner(0, 1, 2), BW::Inner(1, 2, 1), BW::Inner(2, 2, 1)}),
         2},
        {"depth walking out of the array",
         BW::TreeBytes({BW::Inner(0, 1, 1), BW::Inner(1, 2, 1), BW::Leaf(2, kLeafA)}), 3},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(m_tree.SetTree(c.bytes.data(), static_cast<u32>(c.bytes.size()), c.depth), kAuInvalidFile)
            << c.what;
        EXPECT_EQ(m_tree.depth, 1u) << c.what;
        EXPECT_EQ(Resolve({5}), kLeafB) << c.what;
    }
    // A deep chain resolves without recursion and an empty tree resolves to nothing.
    std::vector<BW::STreeNode> chain;
    std::vector<u32> path;
    // Node i has node i + 1 as its only child, and the path names the keys 1 to 2,000, so each
    // level matches exactly one node.
    for (u16 i = 0; i < 2000; ++i)
    {
        chain.push_back(BW::Inner(i, static_cast<u16>(i + 1), 1));
        path.push_back(i + 1u);
    }
    chain.push_back(BW::Leaf(2000, kLeafC));
    ASSERT_EQ(Set(chain, 2000), kAuSuccess);
    EXPECT_EQ(m_tree.ResolvePath(path.data(), 2000), kLeafC);
    ASSERT_EQ(Set({}, 0), kAuSuccess);
    EXPECT_EQ(Resolve({}), 0u);
    // Depth 0: the root is the leaf.
    ASSERT_EQ(Set({BW::Leaf(0, kLeafA)}, 0), kAuSuccess);
    EXPECT_EQ(Resolve({}), kLeafA);
}

class DialogueEvents : public AuBankFixture
{
protected:
    AuResult LoadItems(u32 bankId, const std::vector<BW::SItem>& items)
    {
        m_banks.push_back(BW::CBankBuilder().Header(bankId).Hierarchy(items).Aligned());
        const AuResult result = Load(m_banks.back());
        // Only banks that loaded are noted, so TearDown does not unload one that was refused.
        if (result == kAuSuccess)
            m_loaded.push_back({bankId, m_banks.back().Data()});
        return result;
    }
    void TearDown() override
    {
        // Unloading needs the bank's id and the same data pointer it was loaded from, and has to
        // come before the base fixture shuts down.
        for (const auto& [id, data] : m_loaded)
            Unload(id, data);
        AuBankFixture::TearDown();
    }
    static CAuDialogueEvent* Find(u32 id)
    {
        CAuIndexable* found = g_auObjectIndex->Table(EAuIndexKind::DialogueEvent).GetAndAddRef(id);
        // The lookup adds a reference, which is dropped at once. The pointer returned is therefore
        // only borrowed, and good as long as a loaded bank keeps the event.
        if (found)
            found->Release();
        return static_cast<CAuDialogueEvent*>(found);
    }
    // A deque leaves its existing elements in place when another is added, so the data pointers
    // kept in m_loaded stay valid.
    std::deque<BW::CAlignedBank> m_banks;
    std::vector<std::pair<u32, const void*>> m_loaded;
};

TEST_F(DialogueEvents, LoadResolveShareAndRefuse)
{
    const std::vector<u8> tree =
        BW::TreeBytes({BW::Inner(0, 1, 2), BW::Inner(0, 3, 1), BW::Inner(3, 4, 1), BW::Leaf(4, kLeafB), BW::Leaf(0, kLeafA)});
    // Two arguments are listed, matching the two levels of the tree, so paths of length 2 resolve.
    ASSERT_EQ(LoadItems(1, {{BW::kItemDialogueEvent, BW::DialogueEventPayload(0x71, 100, {11, 12}, 0, tree)}}),
              kAuSuccess);
    CAuDialogueEvent* event = Find(0x71);
    ASSERT_NE(event, nullptr);
    const u32 exact[] = {3, 4};
    const u32 wild[] = {9, 4};
    EXPECT_EQ(event->Resolve(exact, 2), kLeafA);
    EXPECT_EQ(event->Resolve(wild, 2), kLeafB);
    EXPECT_EQ(event->Tree().probability, 100u);

    // A second bank shares the loaded event and does not read its record again.
    const std::vector<u8> other = BW::TreeBytes({BW::Leaf(0, kLeafC)});
    // The second record has the same id but no arguments and a lone leaf kLeafC. Had it been read,
    // the two-value path below would no longer give kLeafA.
    ASSERT_EQ(LoadItems(2, {{BW::kItemDialogueEvent, BW::DialogueEventPayload(0x71, 100, {}, 0, other)}}),
              kAuSuccess);
    EXPECT_EQ(Find(0x71), event);
    EXPECT_EQ(event->Resolve(exact, 2), kLeafA);

    // A tree whose child range leaves the array, or a record cut short, fails the item and leaves nothing.
    const std::vector<u8> broken = BW::TreeBytes({BW::Inner(0, 1, 4), BW::Leaf(0, kLeafA)});
    // The root claims four children from index 1, while the array holds two nodes.
    EXPECT_EQ(LoadItems(3, {{BW::kItemDialogueEvent, BW::DialogueEventPayload(0x72, 100, {11}, 0, broken)}}),
              kAuInvalidFile);
    // The refused event must not stay in the index, where a later lookup by id would find it half
    // built.
    EXPECT_EQ(Find(0x72), nullptr);
    std::vector<u8> cut = BW::DialogueEventPayload(0x73, 100, {11}, 0, tree);
    cut.resize(cut.size() - 1);
    EXPECT_EQ(LoadItems(4, {{BW::kItemDialogueEvent, cut}}), kAuInvalidFile);
    EXPECT_EQ(Find(0x73), nullptr);
}
} // namespace
} // namespace NZyrEngine
