#include "bank_fixture.h"
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/hierarchy_reader.h"
#include "engine/soundengine/hierarchy/random_sequence_container.h"
#include "tools/bank_writer/container_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

namespace NZyrEngine
{
namespace
{
class RandomSequence : public AuBankFixture
{
protected:
    void SetUp() override
    {
        AuBankFixture::SetUp();
        AuSeedRandom(777);
    }
    void TearDown() override
    {
        for (const auto& [id, data] : m_loaded)
            Unload(id, data);
        AuBankFixture::TearDown();
    }
    // Loads a container over three fresh actor-mixer children (ids base + 1..3; only the playlist items listed in
    // missing are left out of the bank). Weights default to the neutral weight.
    AuResult LoadContainer(BW::SRandomSequence container, const std::vector<u32>& weights = {},
                           const std::set<u32>& missing = {})
    {
        const u32 bankId = static_cast<u32>(m_banks.size() + 1);
        m_base = bankId * 0x1000;
        container.id = m_base;
        std::vector<BW::SItem> items;
        for (u32 i = 0; i < 3; ++i)
        {
            const u32 child = m_base + 1 + i;
            if (container.playlist.size() < 3)
                container.playlist.push_back({child, weights.empty() ? kAuDefaultItemWeight : weights[i]});
            if (missing.count(i))
                continue;
            container.children.push_back(child);
            items.push_back({BW::kItemActorMixer, BW::ActorMixerPayload({child})});
        }
        items.push_back({BW::kItemRandomSequence, BW::RandomSequencePayload(container)});
        m_banks.push_back(BW::CBankBuilder().Header(bankId).Hierarchy(items).Aligned());
        const AuResult result = Load(m_banks.back());
        if (result == kAuSuccess)
            m_loaded.push_back({bankId, m_banks.back().Data()});
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(m_base, false);
        if (found)
            found->Release();
        m_container = static_cast<CAuRandomSequenceContainer*>(found);
        return result;
    }
    // The playlist indices of count step selections for a game object (-1 for none).
    std::vector<int> Picks(CAuGameObject* object, int count)
    {
        std::vector<int> picks;
        for (int i = 0; i < count; ++i)
        {
            u16 index = 0;
            CAuHierarchyNode* child = m_container->SelectChild(object, &index);
            picks.push_back(child ? index : -1);
            if (child)
            {
                EXPECT_EQ(child->Id(), m_base + 1 + index % 3u);
                child->Release();
            }
        }
        return picks;
    }
    static CAuGameObject* Object(int which)
    {
        // Game objects are only keys here.
        static char objects[4];
        return reinterpret_cast<CAuGameObject*>(&objects[which]);
    }
    static BW::SRandomSequence Sequence(u8 flags = 0)
    {
        BW::SRandomSequence sequence;
        sequence.playMode = CAuRandomSequenceContainer::kPlaySequence;
        sequence.flags = flags;
        return sequence;
    }
    static BW::SRandomSequence Random(u16 avoidRepeat, u8 randomMode = 0)
    {
        BW::SRandomSequence random;
        random.avoidRepeat = avoidRepeat;
        random.randomMode = randomMode;
        return random;
    }
    std::deque<BW::CAlignedBank> m_banks;
    std::vector<std::pair<u32, const void*>> m_loaded;
    u32 m_base = 0;
    CAuRandomSequenceContainer* m_container = nullptr;

    // Loads a container of weights.size() children under bankId with that avoid-repeat window and checks picks
    // steps: each must be the item a walk over the weights of the items outside the history names for the draw
    // replayed from a known seed.
    void ExpectPicksFollowTheWalk(u32 bankId, const std::vector<u32>& weights, u16 avoidRepeat, u32 picks)
    {
        const u32 kItems = static_cast<u32>(weights.size());
        const bool weighted =
            std::any_of(weights.begin(), weights.end(), [](u32 w) { return w != kAuDefaultItemWeight; });
        BW::SRandomSequence random = Random(avoidRepeat);
        random.id = bankId * 0x1000;
        std::vector<BW::SItem> items;
        for (u32 i = 0; i < kItems; ++i)
        {
            const u32 child = random.id + 1 + i;
            random.children.push_back(child);
            random.playlist.push_back({child, weights[i]});
            items.push_back({BW::kItemActorMixer, BW::ActorMixerPayload({child})});
        }
        items.push_back({BW::kItemRandomSequence, BW::RandomSequencePayload(random)});
        m_banks.push_back(BW::CBankBuilder().Header(bankId).Hierarchy(items).Aligned());
        ASSERT_EQ(Load(m_banks.back()), kAuSuccess);
        m_loaded.push_back({bankId, m_banks.back().Data()});
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(random.id, false);
        ASSERT_NE(found, nullptr);
        found->Release();
        auto* container = static_cast<CAuRandomSequenceContainer*>(found);
        ASSERT_EQ(container->IsWeighted(), weighted);
        const u32 window = std::min<u32>(avoidRepeat, kItems - 1);

        std::deque<u32> history;
        for (u32 pick = 0; pick < picks; ++pick)
        {
            // The walk: the first item out of the history whose running sum of eligible weights passes the draw.
            const auto walk = [&](u64 draw, bool byWeight) {
                i64 sum = -1;
                for (u32 i = 0; i < kItems; ++i)
                {
                    if (std::find(history.begin(), history.end(), i) != history.end())
                        continue;
                    sum += byWeight ? weights[i] : 1;
                    if (sum >= static_cast<i64>(draw))
                        return static_cast<int>(i);
                }
                return -1;
            };
            u64 remaining = 0;
            for (u32 i = 0; i < kItems; ++i)
                if (std::find(history.begin(), history.end(), i) == history.end())
                    remaining += weights[i];
            const u32 seed = 1000 + pick;
            AuSeedRandom(seed);
            const u32 a = static_cast<u32>(AuRand());
            const u32 b = static_cast<u32>(AuRand());
            std::set<int> expected;
            if (weighted && remaining != 0)
            {
                // The two values' order within one draw is the compiler's: either is the walk's.
                expected.insert(walk(((a << 15) + b) % remaining, true));
                expected.insert(walk(((b << 15) + a) % remaining, true));
            }
            else
            {
                expected.insert(walk(a % (kItems - static_cast<u32>(history.size())), false));
            }
            AuSeedRandom(seed);
            u16 index = 0;
            CAuHierarchyNode* child = container->SelectChild(Object(1), &index);
            ASSERT_NE(child, nullptr);
            child->Release();
            ASSERT_TRUE(expected.count(index))
                << "pick " << pick << " of " << kItems << " took " << index << (weighted ? " weighted" : "");
            if (weighted && remaining != 0)
            {
                EXPECT_NE(weights[index], 0u) << "weight 0 is never picked";
            }
            history.push_back(index);
            if (history.size() > window)
                history.pop_front();
        }
    }
};

TEST_F(RandomSequence, SequencesStepPerObjectOrGlobally)
{
    ASSERT_EQ(LoadContainer(Sequence()), kAuSuccess);
    ASSERT_NE(m_container, nullptr);
    EXPECT_FALSE(m_container->IsGlobal());
    EXPECT_EQ(Picks(Object(0), 2), (std::vector<int>{0, 1}));
    EXPECT_EQ(Picks(Object(1), 5), (std::vector<int>{0, 1, 2, 0, 1})) << "each object has its own position";
    EXPECT_EQ(Picks(Object(0), 3), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(m_container->PositionCount(), 2u);
    m_container->ResetPlaylist(Object(0));
    EXPECT_EQ(Picks(Object(0), 1), (std::vector<int>{0}));
    EXPECT_EQ(Picks(Object(1), 1), (std::vector<int>{2}));

    ASSERT_EQ(LoadContainer(Sequence(0x04)), kAuSuccess);
    EXPECT_EQ(Picks(Object(0), 9), (std::vector<int>{0, 1, 2, 1, 0, 1, 2, 1, 0})) << "ping-pong";

    ASSERT_EQ(LoadContainer(Sequence(0x10)), kAuSuccess);
    EXPECT_EQ(Picks(Object(0), 2), (std::vector<int>{0, 1}));
    EXPECT_EQ(Picks(Object(1), 2), (std::vector<int>{2, 0})) << "global scope shares one position";
    EXPECT_EQ(m_container->PositionCount(), 0u);
}

TEST_F(RandomSequence, AChildNotLoadedIsSkipped)
{
    ASSERT_EQ(LoadContainer(Sequence(), {}, {1}), kAuSuccess);
    EXPECT_EQ(Picks(Object(0), 4), (std::vector<int>{0, 2, 0, 2}));
    ASSERT_EQ(LoadContainer(Random(0), {}, {0, 2}), kAuSuccess);
    for (int pick : Picks(Object(0), 20))
        ASSERT_EQ(pick, 1) << "a failed random pick falls back to trying the items in turn";
}

TEST_F(RandomSequence, AvoidRepeatKeepsTheLastPicksOut)
{
    struct SCase
    {
        u16 avoidRepeat;
        u32 window;               // the picks that may not come back
        std::vector<u32> weights; // none: the neutral weight, unweighted
    };
    // Weights of 1 and 2 put every draw next to an item's edge, the first item's included.
    for (const SCase& c : {SCase{0, 0, {}}, SCase{1, 1, {}}, SCase{2, 2, {}}, SCase{5, 2, {}}, SCase{1, 1, {1, 1, 1}},
                           SCase{1, 1, {1, 2, 1}}, SCase{2, 2, {2, 1, 1}}})
    {
        SCOPED_TRACE(testing::Message() << "avoid-repeat " << c.avoidRepeat << ", " << c.weights.size() << " weights");
        ASSERT_EQ(LoadContainer(Random(c.avoidRepeat), c.weights), kAuSuccess);
        EXPECT_EQ(m_container->IsWeighted(), !c.weights.empty());
        const std::vector<int> picks = Picks(Object(0), 300);
        std::set<int> seen(picks.begin(), picks.end());
        EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
        for (size_t i = 1; i < picks.size(); ++i)
            for (size_t back = 1; back <= c.window && back <= i; ++back)
                ASSERT_NE(picks[i], picks[i - back]) << "at " << i;
    }
}

TEST_F(RandomSequence, ShuffleNeverStartsACycleWithTheLastItem)
{
    ASSERT_EQ(LoadContainer(Random(0, CAuRandomSequenceContainer::kRandomShuffle)), kAuSuccess);
    const std::vector<int> picks = Picks(Object(0), 300);
    for (size_t cycle = 0; cycle + 3 <= picks.size(); cycle += 3)
    {
        const std::set<int> items(picks.begin() + cycle, picks.begin() + cycle + 3);
        ASSERT_EQ(items.size(), 3u) << "a cycle plays every item once, at " << cycle;
        if (cycle >= 3)
        {
            ASSERT_NE(picks[cycle], picks[cycle - 1]) << cycle;
        }
    }
}

TEST_F(RandomSequence, WeightsShareThePicks)
{
    ASSERT_EQ(LoadContainer(Random(0), {0, 10, 30}), kAuSuccess);
    EXPECT_TRUE(m_container->IsWeighted());
    int counts[3] = {};
    for (int pick : Picks(Object(0), 2000))
        ++counts[pick];
    EXPECT_EQ(counts[0], 0) << "weight 0 never plays";
    EXPECT_GT(counts[2], 2 * counts[1]);
    EXPECT_LT(counts[2], 4 * counts[1]);

    // Every eligible item weighing 0: the draw counts the items in place of dividing by 0.
    ASSERT_EQ(LoadContainer(Random(1), {0, 0, 0}), kAuSuccess);
    const std::vector<int> picks = Picks(Object(0), 100);
    EXPECT_EQ(std::set<int>(picks.begin(), picks.end()), (std::set<int>{0, 1, 2}));
}

TEST_F(RandomSequence, EachPickIsTheItemAWalkOverTheEligibleWeightsNames)
{
    // Many items, some weighing 0, with a long avoid-repeat window; the weighted case and the unweighted one, over
    // 40 items and over 150 (history bits past two words).
    for (const std::pair<u32, bool>& kind : {std::pair<u32, bool>{40, true}, {40, false}, {150, true}, {150, false}})
    {
        const u32 kItems = kind.first;
        const bool weighted = kind.second;
        std::vector<u32> weights;
        for (u32 i = 0; i < kItems; ++i)
            weights.push_back(!weighted ? kAuDefaultItemWeight : i % 7 == 3 ? 0 : 1 + (i * 7919) % 5000);
        ExpectPicksFollowTheWalk((weighted ? 0x71 : 0x72) + (kItems > 40 ? 2 : 0), weights, 9, 500);
    }
}

TEST_F(RandomSequence, PicksOnTheEdgesBetweenItemsFollowTheWalk)
{
    // Weights of a few units make draws land on the eligible weight before a history item, or one off it, at
    // nearly every pick; windows from one item to all but one, history items first and last, some weighing 0.
    struct SCase
    {
        std::vector<u32> weights;
        u16 avoidRepeat;
    } cases[] = {
        {{1, 2, 1, 3, 1, 2, 1}, 3},
        {{2, 0, 1, 0, 3, 1}, 2},
        {{1, 1}, 1},
        {{3, 1, 2, 1}, 3},
        {{0, 1, 2, 0, 1, 4, 0, 2, 1, 1}, 6},
    };
    u32 bankId = 0x90;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "case of " << c.weights.size() << " items, window " << c.avoidRepeat);
        ExpectPicksFollowTheWalk(bankId++, c.weights, c.avoidRepeat, 400);
    }
}

TEST_F(RandomSequence, APlainPlaylistWeighsEveryItemTheDefaultAndAWeightedOneItsOwn)
{
    CAuChildPlaylist* plain = CAuChildPlaylist::Create(true);
    CAuChildPlaylist* weighted = CAuChildPlaylist::Create(false);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(weighted, nullptr);
    for (CAuChildPlaylist* playlist : {plain, weighted})
    {
        ASSERT_EQ(playlist->Add(7, 3), kAuSuccess);
        ASSERT_EQ(playlist->Add(8, 0), kAuSuccess);
    }
    EXPECT_EQ(plain->Weight(0), kAuDefaultItemWeight);
    EXPECT_EQ(plain->Weight(1), kAuDefaultItemWeight) << "a weight of 0 given to a plain playlist is not kept";
    EXPECT_EQ(plain->TotalWeight(), 0u);
    EXPECT_EQ(weighted->Weight(0), 3u);
    EXPECT_EQ(weighted->Weight(1), 0u);
    EXPECT_EQ(weighted->TotalWeight(), 3u);
    plain->Destroy();
    weighted->Destroy();
}

TEST_F(RandomSequence, AWeightedPlaylistPicksFromItsItemsAfterWeightChangesAndRemovals)
{
    // Each row: the weights added (child ids 1, 2, ...), then a weight set and a child removed after the sums were
    // made; the sums and the first item passing each target follow the items that stay.
    struct SCase
    {
        std::vector<u32> weights;
        u16 setIndex;
        u32 setWeight;
        u32 removedChild;
    } cases[] = {
        {{1, 1, 1}, 0, 5, 3},        // the sums left behind by the removed item are below the new total
        {{1, 1, 1}, 0, 1, 1},        // the first item removed
        {{4, 0, 7, 2, 9}, 4, 1, 4},  // a middle item removed, the last made lighter
        {{3, 3}, 1, 0, 1},           // one item left, weighing 0 after the change
    };
    for (const SCase& c : cases)
    {
        CAuChildPlaylist* playlist = CAuChildPlaylist::Create(false);
        ASSERT_NE(playlist, nullptr);
        for (u32 i = 0; i < c.weights.size(); ++i)
        {
            ASSERT_EQ(playlist->Add(i + 1, c.weights[i]), kAuSuccess);
        }
        ASSERT_NE(playlist->WeightSums(), nullptr);
        (void)playlist->FirstPassing(0);
        playlist->SetWeight(c.setIndex, c.setWeight);
        playlist->Remove(c.removedChild);

        std::vector<u32> weights;
        for (u32 i = 0; i < playlist->Count(); ++i)
            weights.push_back(playlist->Weight(static_cast<u16>(i)));
        const u64 total = playlist->TotalWeight();
        const u64* sums = playlist->WeightSums();
        ASSERT_NE(sums, nullptr);
        u64 sum = 0;
        for (u32 i = 0; i < weights.size(); ++i)
        {
            sum += weights[i];
            EXPECT_EQ(sums[i], sum) << "item " << i;
        }
        for (u64 target = 0; target <= total + 1; ++target)
        {
            u32 expected = 0;
            u64 running = 0;
            while (expected < weights.size() && (running += weights[expected]) <= target)
                ++expected;
            EXPECT_EQ(playlist->FirstPassing(target), expected) << "target " << target << " of " << total;
        }
        playlist->Destroy();
    }
}

TEST_F(RandomSequence, PlaylistItemsAndSettings)
{
    ASSERT_EQ(LoadContainer(Random(0)), kAuSuccess);
    EXPECT_EQ(m_container->AddItem(m_base + 1, kAuDefaultItemWeight), kAuAlreadyInPlaylist);
    EXPECT_EQ(m_container->ItemCount(), 3u);
    ASSERT_EQ(LoadContainer(Sequence()), kAuSuccess);
    EXPECT_EQ(m_container->AddItem(m_base + 1, kAuDefaultItemWeight), kAuSuccess);
    EXPECT_EQ(m_container->ItemCount(), 4u);
    EXPECT_EQ(Picks(Object(0), 5), (std::vector<int>{0, 1, 2, 3, 0}));

    // A setting that changes forgets every position; one set to its value again does not.
    EXPECT_EQ(Picks(Object(0), 1), (std::vector<int>{1}));
    m_container->SetAvoidRepeatCount(0);
    EXPECT_EQ(Picks(Object(0), 1), (std::vector<int>{2}));
    m_container->SetAvoidRepeatCount(2);
    EXPECT_EQ(m_container->PositionCount(), 0u);
    EXPECT_EQ(Picks(Object(0), 1), (std::vector<int>{0}));

    // A bank playlist naming a child twice in a random container fails the item.
    BW::SRandomSequence twice = Random(0);
    const u32 nextBase = (static_cast<u32>(m_banks.size()) + 1) * 0x1000;
    twice.playlist = {{nextBase + 1, 1}, {nextBase + 2, 1}, {nextBase + 1, 1}};
    EXPECT_EQ(LoadContainer(twice), kAuAlreadyInPlaylist);
    EXPECT_EQ(m_container, nullptr);
}

// Picks remember the child found for each playlist item: a new playlist, or a child that leaves, must not leave
// them naming the old one.
TEST_F(RandomSequence, PicksFollowThePlaylistAndTheChildrenAsTheyChange)
{
    ASSERT_EQ(LoadContainer(Sequence()), kAuSuccess);
    EXPECT_EQ(Picks(Object(0), 3), (std::vector<int>{0, 1, 2}));
    const auto pickIds = [&](int count) {
        std::vector<u32> ids;
        for (int i = 0; i < count; ++i)
        {
            u16 index = 0;
            CAuHierarchyNode* child = m_container->SelectChild(Object(0), &index);
            ids.push_back(child ? child->Id() : 0);
            if (child)
                child->Release();
        }
        return ids;
    };
    // A new playlist in another order: item 0 is now the third child.
    ASSERT_EQ(m_container->SetPlayMode(CAuRandomSequenceContainer::kPlayRandom), kAuSuccess);
    ASSERT_EQ(m_container->SetPlayMode(CAuRandomSequenceContainer::kPlaySequence), kAuSuccess);
    ASSERT_EQ(m_container->AddItem(m_base + 3, kAuDefaultItemWeight), kAuSuccess);
    ASSERT_EQ(m_container->AddItem(m_base + 1, kAuDefaultItemWeight), kAuSuccess);
    EXPECT_EQ(pickIds(3), (std::vector<u32>{m_base + 3, m_base + 1, m_base + 3}));
    // A child detached from the container and gone from the node table is no longer picked.
    CAuIndexable* third = g_auObjectIndex->GetNodeAndAddRef(m_base + 3, false);
    ASSERT_NE(third, nullptr);
    m_container->RemoveChildById(m_base + 3);
    g_auObjectIndex->GetNodeTable(false).Remove(third);
    EXPECT_EQ(pickIds(3), (std::vector<u32>{m_base + 1, m_base + 1, m_base + 1}))
        << "the missing item is stepped over";
    g_auObjectIndex->GetNodeTable(false).Add(third);
    ASSERT_EQ(m_container->AddChild(static_cast<CAuHierarchyNode*>(third)), kAuSuccess);
    EXPECT_EQ(pickIds(2), (std::vector<u32>{m_base + 3, m_base + 1}));
}

TEST_F(RandomSequence, TransitionTimesAndLoopCounts)
{
    BW::SRandomSequence sequence = Sequence(0x02 | 0x08);
    sequence.transitionMode = CAuRandomSequenceContainer::kTransitionDelay;
    sequence.transitionMs = 100.0f;
    sequence.transitionMinMs = -200.0f;
    sequence.transitionMaxMs = -200.0f;
    sequence.loopCount = 3;
    sequence.loopMin = -1;
    sequence.loopMax = 1;
    ASSERT_EQ(LoadContainer(sequence), kAuSuccess);
    EXPECT_EQ(m_container->GetTransitionTime(Object(0)), 0.0f) << "never a negative time";
    m_container->SetTransitionTime(100.0f, 0.0f, 50.0f);
    for (int i = 0; i < 20; ++i)
    {
        const f32 time = m_container->GetTransitionTime(Object(0));
        EXPECT_GE(time, 100.0f);
        EXPECT_LE(time, 150.0f);
    }
    m_container->SetTransitionMode(CAuRandomSequenceContainer::kTransitionSampleAccurate);
    EXPECT_EQ(m_container->GetTransitionTime(Object(0)), 0.0f);

    // A continuous walk of loop count 3 with offsets -1..+1 makes 2 to 4 passes.
    std::set<u32> passes;
    for (int run = 0; run < 60; ++run)
    {
        AuLoopCounter loops = m_container->NewLoopCounter();
        CAuPlaylistState* state = nullptr;
        u32 played = 0;
        u16 index = 0;
        u32 childId = 0;
        while (CAuHierarchyNode* child =
                   m_container->SelectNextForContinuation(Object(0), &index, &childId, &state, &loops))
        {
            EXPECT_EQ(index, played % 3);
            EXPECT_EQ(childId, child->Id());
            child->Release();
            ASSERT_LT(++played, 100u);
        }
        if (state)
            state->Destroy();
        EXPECT_EQ(played % 3, 0u);
        passes.insert(played / 3);
    }
    EXPECT_EQ(passes, (std::set<u32>{2, 3, 4}));
}
} // namespace
} // namespace NZyrEngine
