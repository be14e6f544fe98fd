/*
 * Checks a list of instance pointers kept in descending priority, where equal priorities are
 * ordered by sequence in a direction chosen at construction. The tests read the order back as
 * sequence numbers through Order. An instance holds its own key, so a test that changes a priority
 * must either tell the list through Reposition or call Resort afterwards.
 */
#include "engine/soundengine/lowerengine/priority_list.h"
#include "engine/soundengine/tests/pool_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace
{
struct Instance
{
    f32 priority;
    u32 sequence;
    AuPriorityKey PriorityKey() const { return {priority, sequence}; }
};

using PriorityListTest = AuPoolFixture;

std::vector<u32> Order(const CAuInstancePriorityList<Instance>& list)
{
    std::vector<u32> out;
    for (u32 i = 0; i < list.Count(); ++i)
        out.push_back(list[i]->sequence);
    return out;
}

TEST_F(PriorityListTest, EqualPrioritiesFollowTheTieOrder)
{
    Instance a{50, 1}, b{50, 2}, c{80, 3}, d{10, 4};
    for (u8 tie : {0, 1})
    {
        CAuInstancePriorityList<Instance> list(tie);
        for (Instance* i : {&a, &b, &c, &d})
            ASSERT_TRUE(list.Insert(i));
        // Both a and b have priority 50: tie 0 puts the higher sequence first (2, 1), any other
        // order of the pair belongs to tie 1.
        EXPECT_EQ(Order(list), tie == 0 ? (std::vector<u32>{3, 2, 1, 4}) : (std::vector<u32>{3, 1, 2, 4}));
        bool found = false;
        EXPECT_EQ(list.FindPosition({50, 1}, &found), tie == 0 ? 2u : 1u);
        EXPECT_TRUE(found);
        // A key that isn't listed gives the place it would take: 60 goes after the 80 at index 0.
        EXPECT_EQ(list.FindPosition({60, 9}, &found), 1u);
        EXPECT_FALSE(found);
    }
}

TEST_F(PriorityListTest, RepositionMovesOneInstanceAndResortRestoresOrder)
{
    std::vector<Instance> items;
    for (u32 i = 0; i < 6; ++i)
        items.push_back({static_cast<f32>(60 - 10 * i), i + 1});
    CAuInstancePriorityList<Instance> list;
    // The pointers are taken once the vector is full, as its growth would move the instances.
    for (Instance& i : items)
        list.Insert(&i);
    EXPECT_EQ(Order(list), (std::vector<u32>{1, 2, 3, 4, 5, 6}));
    // The last raised above all: to the front, the rest shifted by one place.
    list.Reposition({10, 6}, {99, 6}, &items[5]);
    // Written only after Reposition, which is given the old and the new key while the instance
    // still holds the old one.
    items[5].priority = 99;
    EXPECT_EQ(Order(list), (std::vector<u32>{6, 1, 2, 3, 4, 5}));
    // A neighbour swap and a move to the end.
    list.Reposition({50, 2}, {55, 2}, &items[1]);
    items[1].priority = 55;
    list.Reposition({60, 1}, {0, 1}, &items[0]);
    items[0].priority = 0;
    EXPECT_EQ(Order(list), (std::vector<u32>{6, 2, 3, 4, 5, 1}));
    // Not listed under that key: nothing changes.
    Instance stranger{30, 77};
    list.Reposition({30, 77}, {100, 77}, &stranger);
    EXPECT_EQ(Order(list), (std::vector<u32>{6, 2, 3, 4, 5, 1}));
    // Keys changed behind the list's back: Resort.
    items[3].priority = 100;
    items[5].priority = -1;
    list.Resort();
    // The priorities are now 100, 55, 40, 20, 0 and -1 for sequences 4, 2, 3, 5, 1 and 6.
    EXPECT_EQ(Order(list), (std::vector<u32>{4, 2, 3, 5, 1, 6}));
    EXPECT_TRUE(list.Remove({40, 3}));
    EXPECT_FALSE(list.Remove({40, 3}));
    EXPECT_EQ(list.Count(), 5u);
}
} // namespace
} // namespace NZyrEngine
