/*
 * Checks a table of reference-counted item pairs, each found by two handles and a number. Adding a
 * pair that is already there raises its count, and the entry goes away when the count is used up.
 * Freed slots inside the table are kept for reuse, while a freed last slot shortens it. The
 * fixture calls Reset before a test adds anything and Release at the end; two tests also call
 * Reset midway to start again from an empty table.
 */
#include "physics/pair_set.h"

#include "containers/testing/test_support.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
// No pool stands behind these handles, so the set can work only from their fields.
SPhItemHandle Handle(u32 index, u32 serial = 1)
{
    SPhItemHandle h;
    h.kind = kPhKindBody;
    h.index = index;
    h.serial = serial;
    h.zone = 0;
    return h;
}

class CPairSetTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_TRUE(set.Reset());
    }
    void TearDown() override
    {
        set.Release();
        CErrorDbTest::TearDown();
    }
    CPhPairSet set;
};
} // namespace

TEST_F(CPairSetTest, EitherOrderIsOneEntryCountedTwice)
{
    const SPhItemHandle a = Handle(3), b = Handle(9);
    ASSERT_EQ(set.AddPair(a, b, 7, 1.5f), kOk);
    ASSERT_EQ(set.AddPair(b, a, 7, 99.0f), kOk);
    ASSERT_EQ(set.GetEntries().Count(), 1u);
    const SPhPairEntry& e = set.GetEntries()[0];
    EXPECT_EQ(e.references, 2u);
    EXPECT_EQ(e.itemA.index, 3u) << "stored with the smaller index first";
    EXPECT_EQ(e.value, 1.5f) << "the second add keeps the first value";
    // The count falls from 2 to 1, so the entry stays until the second removal, whichever order
    // the handles are given in.
    set.RemovePair(a, b, 7);
    EXPECT_TRUE(set.HasPair(b, a, 7));
    set.RemovePair(b, a, 7);
    EXPECT_FALSE(set.HasPair(a, b, 7));
    EXPECT_EQ(set.GetEntries().Count(), 0u) << "the last slot shrinks the table";
}

TEST_F(CPairSetTest, KindsSerialsAndEqualIndicesAreExact)
{
    const SPhItemHandle a = Handle(4), b = Handle(5);
    ASSERT_EQ(set.AddPair(a, b, 3, 0.0f), kOk);
    // 0xFFFF is matched exactly like any other number: it does not find the entry stored under 3,
    // and adding it makes a second entry.
    EXPECT_FALSE(set.HasPair(a, b, 0xFFFF));
    ASSERT_EQ(set.AddPair(a, b, 0xFFFF, 0.0f), kOk);
    EXPECT_EQ(set.GetEntries().Count(), 2u);
    EXPECT_TRUE(set.HasPair(a, b, 3));
    // A recycled pool slot (same index, new serial) is another item.
    EXPECT_FALSE(set.HasPair(Handle(4, 2), b, 3));
    // Equal pool indices keep the caller's order, so the swapped lookup misses.
    const SPhItemHandle x = Handle(6, 1), y = Handle(6, 2);
    ASSERT_EQ(set.AddPair(x, y, 1, 0.0f), kOk);
    EXPECT_TRUE(set.HasPair(x, y, 1));
    EXPECT_FALSE(set.HasPair(y, x, 1));
    // The zone index takes no part in equality.
    SPhItemHandle otherZone = a;
    otherZone.zone = 5;
    EXPECT_TRUE(set.HasPair(otherZone, b, 3));
}

TEST_F(CPairSetTest, FreedMiddleSlotsAreReusedLastFreedFirst)
{
    for (u32 i = 0; i < 4; ++i)
        ASSERT_EQ(set.AddPair(Handle(i), Handle(100 + i), 0, 0.0f), kOk);
    // Slot 3 stays live, so slots 1 and 2 cannot be trimmed and go on the free list instead. Slot
    // 2 was freed last and heads the list, so the next two adds take 2 and then 1.
    set.RemovePair(Handle(1), Handle(101), 0);
    set.RemovePair(Handle(2), Handle(102), 0);
    EXPECT_EQ(set.GetFreeCount(), 2);
    EXPECT_EQ(set.GetFreeHead(), 2u);
    ASSERT_EQ(set.AddPair(Handle(50), Handle(60), 0, 0.0f), kOk);
    EXPECT_EQ(set.GetEntries()[2].itemA.index, 50u);
    ASSERT_EQ(set.AddPair(Handle(51), Handle(61), 0, 0.0f), kOk);
    EXPECT_EQ(set.GetEntries()[1].itemA.index, 51u);
    // The count covers free slots too, so it was 4 throughout and the reuse adds none.
    EXPECT_EQ(set.GetEntries().Count(), 4u);
    EXPECT_TRUE(set.HasPair(Handle(3), Handle(103), 0)) << "chains survive the reuse";
    ASSERT_TRUE(set.Reset());
    EXPECT_FALSE(set.HasPair(Handle(3), Handle(103), 0));
    ASSERT_EQ(set.AddPair(Handle(7), Handle(8), 0, 0.0f), kOk);
    EXPECT_EQ(set.FindPair(Handle(7), Handle(8), 0), 0u) << "after Reset the next add takes slot 0";
}

TEST_F(CPairSetTest, RefusesAnAddBeyondTheLiveSlotsAndSaturatesReferences)
{
    // Neighbouring indices make each pair distinct, so every add takes a new slot instead of
    // raising a count.
    for (u32 i = 0; i < CPhPairSet::kMaxSlots; ++i)
        ASSERT_EQ(set.AddPair(Handle(i), Handle(i + 1), 0, 0.0f), kOk);
    // A refused add must leave the table as it was, which the next three checks confirm.
    EXPECT_TRUE(IsError(set.AddPair(Handle(70000), Handle(70001), 0, 0.0f), kCodeError, "live slots"));
    EXPECT_EQ(set.GetEntries().Count(), CPhPairSet::kMaxSlots);
    EXPECT_FALSE(set.HasPair(Handle(70000), Handle(70001), 0));
    EXPECT_TRUE(set.HasPair(Handle(65534), Handle(65535), 0)) << "earlier pairs stay";

    ASSERT_TRUE(set.Reset());
    // 70000 adds pass the 16-bit top of 65535; a count that wrapped would read 4464 instead.
    for (u32 i = 0; i < 70000; ++i)
        ASSERT_EQ(set.AddPair(Handle(1), Handle(2), 0, 0.0f), kOk);
    EXPECT_EQ(set.GetEntries()[0].references, 0xFFFFu) << "the count stops at its top, never wraps to 0";
    set.RemovePair(Handle(1), Handle(2), 0);
    EXPECT_TRUE(set.HasPair(Handle(1), Handle(2), 0));
}
