// The interaction lists: fresh carries and exceptions, and pruning every entry that names an entity.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Adds nothing to CQorEnvTest: each test builds its own CTestCommon, so no list entry carries over
// from one test to the next.
class QorInteractionLists : public CQorEnvTest
{
};

// Sorts the collected keys, so a comparison checks which entries are left and not where they stand
// in the list. Duplicates are kept, so an entry left in twice still shows.
template <class T, class Key> std::vector<u64> Keys(const CArray<T>& list, Key key)
{
    std::vector<u64> out;
    for (const T& entry : list)
        out.push_back(key(entry));
    std::sort(out.begin(), out.end());
    return out;
}
} // namespace

TEST_F(QorInteractionLists, NewEntriesStartWithoutIdsAndGrowingKeepsTheOrder)
{
    CTestCommon common(1, 0);
    SQorCollisionException* first = common.AddException(2);
    ASSERT_NE(first, nullptr);
    // Only the ids are set here. The time and kind checked below are what AddException itself
    // left, the kind being its argument.
    first->firstId = 10;
    first->secondId = 11;
    EXPECT_TRUE(std::isinf(first->time)) << "an exception whose caller sets only the ids has no time limit";
    EXPECT_EQ(first->kind, 2);
    // The returned pointer is used within its own statement and then dropped, so the test does not
    // rely on an entry staying in place while the list grows.
    for (u64 i = 0; i < 100; ++i)
        common.AddCarry()->carrierId = i;
    ASSERT_EQ(common.carries.Count(), 100u);
    for (u64 i = 0; i < 100; ++i)
        EXPECT_EQ(common.carries[i].carrierId, i);
    const SQorCarry& last = common.carries[99];
    // Only carrierId was written, so this is the initial carriedId: all bits set, where a zero
    // could be mistaken for a real id.
    EXPECT_EQ(last.carriedId, ~0ull);
    EXPECT_TRUE(std::all_of(last.fields, last.fields + 40, [](u8 b) { return b == 0; }));
}

TEST_F(QorInteractionLists, PruningRemovesEveryEntryNamingTheIdTheLastOneIncluded)
{
    CTestCommon common(1, 0);
    // Id 7 three times, once last; carried or carrier alike.
    const u64 pairs[][2] = {{7, 1}, {2, 3}, {4, 7}, {5, 6}, {7, 8}};
    for (const auto& p : pairs)
    {
        SQorCarry* carry = common.AddCarry();
        carry->carrierId = p[0];
        carry->carriedId = p[1];
        // A mark made from both ids, 23 for the pair {2, 3} and 56 for {5, 6}. After pruning it
        // shows whether an entry's contents moved together with its ids.
        carry->fields[0] = static_cast<u8>(p[0] * 10 + p[1]);
        SQorCollisionException* exception = common.AddException(1);
        // The exception takes the pair the other way round, so 7 is met in both id fields here
        // too, and reading secondId below gives the same {2, 5}.
        exception->firstId = p[1];
        exception->secondId = p[0];
        SQorChargeCollision* attack = common.AddChargeCollision();
        attack->startTime = SQorChargeCollision::kOver;
        attack->idA = p[0];
        attack->idB = p[1];
    }
    common.RemoveCarriesOf(7);
    common.RemoveExceptionsOf(7);
    common.RemovePendingAttacksOf(7);
    EXPECT_EQ(Keys(common.carries, [](const SQorCarry& c) { return c.carrierId; }), (std::vector<u64>{2, 5}));
    for (const SQorCarry& c : common.carries)
        EXPECT_EQ(c.fields[0], c.carrierId * 10 + c.carriedId) << "the rest keep their contents";
    EXPECT_EQ(Keys(common.collisionExceptions, [](const SQorCollisionException& e) { return e.secondId; }),
              (std::vector<u64>{2, 5}));
    EXPECT_EQ(Keys(common.chargeCollisions, [](const SQorChargeCollision& a) { return a.idA; }),
              (std::vector<u64>{2, 5}))
        << "whatever their state";
}

TEST_F(QorInteractionLists, AnAttachPairGoesWithTheNoCollisionPairOfItsBodies)
{
    CTestCommon common(1, 0);
    CCubeMaker cubes;
    SQorEntity* host = AddBodyEntity(&common, cubes.Make(common.GetZone(), {0, 0, 0}, true));
    SQorEntity* stuck = AddBodyEntity(&common, cubes.Make(common.GetZone(), {3, 0, 0}, true));
    CPhZone* zone = common.GetZone();
    const SPhItemHandle hostBody = host->GetRootBodyHandle();
    const SPhItemHandle stuckBody = stuck->GetRootBodyHandle();
    ASSERT_EQ(zone->exceptionSet.AddPair(stuckBody, hostBody, 0xFFFF, 0.0f), kOk);
    // Makes sure the pair is really there, so that its absence at the end shows a removal.
    ASSERT_TRUE(zone->exceptionSet.HasPair(stuckBody, hostBody, 0xFFFF));
    SQorAttachPair* pair = common.AddAttachPair();
    pair->idA = host->id;
    pair->idB = stuck->id;
    // A pair whose attached entity is gone is dropped without touching the pair set.
    SQorAttachPair* orphan = common.AddAttachPair();
    orphan->idA = host->id;
    orphan->idB = 424242;
    // A pair where the id is the attached one stays.
    SQorAttachPair* other = common.AddAttachPair();
    other->idA = stuck->id;
    other->idB = host->id;

    // Two of the three entries have the host as idA and go. The third names it only as idB.
    common.RemoveAttachPairsOf(host->id);
    ASSERT_EQ(common.attachPairs.Count(), 1u);
    EXPECT_EQ(common.attachPairs[0].idA, stuck->id);
    EXPECT_FALSE(zone->exceptionSet.HasPair(stuckBody, hostBody, 0xFFFF));
}
