/*
 * Tests the base object of the type system, its deferred deletion and the table of tagged objects.
 * A presence remembers the allocator that was current when it was built and is destroyed through
 * it, either directly or by draining a global queue filled by DeferDelete. A tagged presence also
 * takes an entry in the attached table and is named by a handle of tag and serial; the tag is
 * reused after destruction but the serial changes, so an old handle resolves to null. The table
 * tests get a table from their fixture, while the other tests run without one.
 */
#include "containers/presence.h"
#include "containers/presence_tagged.h"
#include "containers/tests/presence_test_support.h"

#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr CSymbol64 kPresence = CPresence::kTypeSymbol;
constexpr CSymbol64 kTagged = CPresenceTagged::kTypeSymbol;
constexpr CSymbol64 kEmpty;

// A presence that notes which allocator was current while it was destroyed.
class CNotingPresence : public CPresence
{
public:
    explicit CNotingPresence(CAllocator** seen) : m_seen(seen) {}
    // Writes through a pointer to a variable of the test, because a member could not be read after
    // the object is gone.
    ~CNotingPresence() override { *m_seen = GetCurrentAllocator(); }

private:
    CAllocator** m_seen;
};

TEST(Presence, ConstructionCopiesTheTypePairAndCapturesTheCurrentAllocator)
{
    CTestAllocator allocator;
    CAllocatorScope scope(&allocator);
    const CPresenceInit init(ZYR_SYM("CResource"), ZYR_SYM("CFontResource"));
    CPresence presence(init);
    EXPECT_EQ(presence.GetCategory(), ZYR_SYM("CResource"));
    EXPECT_EQ(presence.GetClass(), ZYR_SYM("CFontResource"));
    EXPECT_EQ(presence.GetAllocator(), &allocator);
    EXPECT_FALSE(presence.IsLinked());
    // Without an init pair, a presence reports its own type.
    EXPECT_EQ(CPresence().GetCategory(), kPresence);
}

TEST(Presence, TypeTestsComparePairsWhole)
{
    CPresence plain;
    CPresenceTagged tagged;
    const struct
    {
        CSymbol64 category;
        CSymbol64 cls;
        bool plainAnswer;
        bool taggedAnswer;
    } cases[] = {
        {kPresence, kPresence, true, true}, {kTagged, kTagged, false, true}, {kTagged, kPresence, false, false},
        {kPresence, kTagged, false, false}, {kEmpty, kEmpty, false, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(plain.IsKindOf(c.category, c.cls), c.plainAnswer);
        EXPECT_EQ(tagged.IsKindOf(c.category, c.cls), c.taggedAnswer);
        EXPECT_EQ(CPresenceTagged::IsKindOfType(c.category, c.cls), c.taggedAnswer);
    }
}

TEST(Presence, BaseTypesEndInTheEmptyPair)
{
    CPresence plain;
    CPresenceTagged tagged;
    for (u64 depth = 0; depth < 4; ++depth)
    {
        // Starts from values that are not empty, which proves that GetBaseType writes both outputs
        // even past the end of the chain.
        CSymbol64 category(1), cls(2);
        plain.GetBaseType(&category, &cls, depth);
        EXPECT_EQ(category, kEmpty);
        EXPECT_EQ(cls, kEmpty);
        tagged.GetBaseType(&category, &cls, depth);
        // Depth 0 is the first base, not the type itself. A plain presence has no base and gives
        // the empty pair at once.
        EXPECT_EQ(category, depth == 0 ? kPresence : kEmpty);
        EXPECT_EQ(cls, depth == 0 ? kPresence : kEmpty);
    }
}

TEST(Presence, DestroyPresenceUsesTheCapturedAllocator)
{
    CTestAllocator owner;
    CTestAllocator other;
    CAllocator* seen = nullptr;
    CNotingPresence* presence = nullptr;
    {
        CAllocatorScope scope(&owner);
        presence = NewPresence<CNotingPresence>(&seen);
    }
    ASSERT_NE(presence, nullptr);
    EXPECT_EQ(presence->GetAllocator(), &owner);
    {
        CAllocatorScope scope(&other);
        // Another allocator is current at this point, so freeing through the current one would hit
        // the wrong heap. The captured allocator must be used, and the current one must be back in
        // place afterwards.
        DestroyPresence(presence);
        EXPECT_EQ(GetCurrentAllocator(), &other);
    }
    // The owner was made current while the destructor ran, so memory handled there also goes
    // through it.
    EXPECT_EQ(seen, &owner);
    EXPECT_EQ(owner.live, 0);
    EXPECT_EQ(other.Calls(), 0u);

    CAllocatorScope scope(&owner);
    presence = NewPresence<CNotingPresence>(&seen);
    ASSERT_NE(presence, nullptr);
    // With the argument 1 the object's memory is released as well, as the live count shows.
    presence->DeleteThis(1);
    EXPECT_EQ(owner.live, 0);
}

TEST(Presence, NewPresenceFailsCleanlyWithoutMemory)
{
    CTestAllocator allocator;
    allocator.failAllocate = true;
    CAllocatorScope scope(&allocator);
    EXPECT_EQ(NewPresence<CPresence>(), nullptr);
    // Having no current allocator at all gives null, just like a failed allocation.
    CAllocatorScope none(nullptr);
    EXPECT_EQ(NewPresence<CPresence>(), nullptr);
}

TEST(DeferDelete, LeavesTheOtherListWhateverThePosition)
{
    // Positions 0 to 2 defer the head, the middle and the tail of a three-node list, and position
    // 3 defers the sole node of a list. These are the distinct cases of unlinking.
    for (int position = 0; position < 4; ++position)
    {
        SCOPED_TRACE(position);
        CLinkedList<CPresence> list;
        const int count = position == 3 ? 1 : 3;
        std::vector<CPresence*> presences;
        for (int i = 0; i < count; ++i)
        {
            presences.push_back(NewPresence<CPresence>());
            list.PushBack(presences.back());
        }
        CPresence* deferred = presences[position == 3 ? 0 : position];
        // The object is still linked in the list, so deferring must first unlink it there, since
        // it can be in one list at a time.
        deferred->DeferDelete();
        EXPECT_EQ(deferred->GetList(), &GetDeferredDeleteList());
        EXPECT_EQ(CountNodes(list), count - 1);
        if (count == 1)
        {
            EXPECT_EQ(list.GetHead(), nullptr);
            EXPECT_EQ(list.GetTail(), nullptr);
        }
        else
        {
            EXPECT_EQ(list.GetHead()->GetPrev(), nullptr);
            EXPECT_EQ(list.GetTail()->GetNext(), nullptr);
            EXPECT_NE(list.GetHead(), deferred);
            EXPECT_NE(list.GetTail(), deferred);
        }
        // Deferring the rest empties the local list before it goes out of scope. The object
        // already queued is just queued again.
        for (CPresence* presence : presences)
            presence->DeferDelete();
        DrainDeferredDeletes();
    }
}

TEST(DeferDelete, QueuesInOrderAndMovesARequeuedObjectToTheTail)
{
    CPresence* a = NewPresence<CPresence>();
    CPresence* b = NewPresence<CPresence>();
    a->DeferDelete();
    b->DeferDelete();
    EXPECT_EQ(GetDeferredDeleteList().GetHead(), a);
    // The queue goes from a, b to b, a: queuing again moves the object and does not duplicate it.
    a->DeferDelete();
    EXPECT_EQ(GetDeferredDeleteList().GetHead(), b);
    EXPECT_EQ(GetDeferredDeleteList().GetTail(), a);
    EXPECT_EQ(CountNodes(GetDeferredDeleteList()), 2);
    // Destroying a queued object directly takes it off the queue.
    DestroyPresence(b);
    EXPECT_EQ(GetDeferredDeleteList().GetHead(), a);
    // b has already left the queue, so the drain destroys a alone and does not touch freed memory.
    DrainDeferredDeletes();
    EXPECT_TRUE(GetDeferredDeleteList().IsEmpty());
}

TEST(DeferDelete, ThreadsQueueEveryObjectOnce)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::vector<CPresence*>> made(kThreads);
    // Made before the threads start, so the threads compete for nothing but the queue.
    for (auto& presences : made)
        for (int i = 0; i < kEach; ++i)
            presences.push_back(NewPresence<CPresence>());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (CPresence* presence : made[t])
                    presence->DeferDelete();
                // Queue half of them a second time: each still appears once.
                for (int i = 0; i < kEach; i += 2)
                    made[t][i]->DeferDelete();
            });
    for (std::thread& thread : threads)
        thread.join();
    std::set<CPresence*> seen;
    // Walked after the threads have joined. A node linked twice would make the insert report
    // false.
    for (CPresence* node = GetDeferredDeleteList().GetHead(); node != nullptr; node = node->GetNext())
        EXPECT_TRUE(seen.insert(node).second);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    DrainDeferredDeletes();
}

TEST(TaggedPresence, WithoutATableAPresenceHasNoTag)
{
    // The test needs a process without a table, so it stops here if an earlier test left one
    // attached.
    ASSERT_EQ(GetPresenceReg(), nullptr);
    CPresenceTagged presence;
    EXPECT_EQ(presence.GetTag(), kNoTag);
    EXPECT_EQ(presence.GetSerial(), kNoTag);
}

using TagTable = CTagTableTest;

TEST_F(TagTable, TagsCountFromOneAndAReusedTagCarriesANewSerial)
{
    auto first = std::make_unique<CPresenceTagged>();
    auto second = std::make_unique<CPresenceTagged>();
    EXPECT_EQ(first->GetTag(), 1u);
    EXPECT_EQ(second->GetTag(), 2u);
    EXPECT_NE(first->GetSerial(), second->GetSerial());
    EXPECT_EQ(table->Resolve(first->GetHandle()), first.get());
    EXPECT_EQ(table->GetLiveCount(), 2u);

    // Copied out now, because the handle must outlive the object it names.
    const SPresenceHandle old = first->GetHandle();
    first.reset();
    EXPECT_EQ(table->GetLiveCount(), 1u);
    EXPECT_EQ(table->Resolve(old), nullptr);

    CPresenceTagged third;
    EXPECT_EQ(third.GetTag(), 1u);
    // The tag is 1 again, so the larger serial is all that keeps the old handle from resolving to
    // the new object.
    EXPECT_GT(third.GetSerial(), old.serial);
    EXPECT_EQ(table->Resolve(old), nullptr);
    EXPECT_EQ(table->Resolve(third.GetHandle()), &third);
    // Reusing the freed entry did not lengthen the table.
    EXPECT_EQ(table->GetEntryCount(), 2u);
}

TEST_F(TagTable, FreedEntriesAreReusedMostRecentFirst)
{
    std::vector<std::unique_ptr<CPresenceTagged>> presences;
    for (int i = 0; i < 5; ++i)
        presences.push_back(std::make_unique<CPresenceTagged>());
    // Tags count from one, so these two objects free tags 2 and then 4. The next objects get 4,
    // then 2, and then the new tag 6.
    presences[1].reset();
    presences[3].reset();
    CPresenceTagged a, b, c;
    EXPECT_EQ(a.GetTag(), 4u);
    EXPECT_EQ(b.GetTag(), 2u);
    EXPECT_EQ(c.GetTag(), 6u);
}

TEST_F(TagTable, TagsOutsideTheTableResolveToNothing)
{
    CPresenceTagged presence;
    // The table has the single tag 1. The first five handles name tags without a live entry, up to
    // values near the top of the range, and the last two have the right tag with a wrong serial.
    const SPresenceHandle handles[] = {
        {0, presence.GetSerial()},
        {2, presence.GetSerial()},
        {5000, presence.GetSerial()},
        {kNoTag, presence.GetSerial()},
        {kNoTag - 1, presence.GetSerial()},
        {presence.GetTag(), kNoTag},
        {presence.GetTag(), presence.GetSerial() + 1},
    };
    for (const SPresenceHandle& handle : handles)
        EXPECT_EQ(table->Resolve(handle), nullptr) << handle.tag << " " << handle.serial;
    EXPECT_EQ(table->Resolve(presence.GetHandle()), &presence);
}

TEST_F(TagTable, RemovingATagTwiceOrPastTheTableChangesNothing)
{
    auto doomed = std::make_unique<CPresenceTagged>();
    CPresenceTagged keeper;
    // Read before the object dies, since its destructor already removes the tag and the call below
    // is the second removal.
    const u32 tag = doomed->GetTag();
    doomed.reset();
    table->Remove(tag);
    table->Remove(9999);
    table->Remove(0);
    EXPECT_EQ(table->GetLiveCount(), 1u);
    // A doubly freed entry would be handed to both of these.
    CPresenceTagged a, b;
    EXPECT_NE(a.GetTag(), b.GetTag());
    EXPECT_EQ(table->Resolve(a.GetHandle()), &a);
    EXPECT_EQ(table->Resolve(b.GetHandle()), &b);
    EXPECT_EQ(table->Resolve(keeper.GetHandle()), &keeper);
}

TEST_F(TagTable, APresenceWithoutATagDoesNotTouchTheTableWhenDestroyed)
{
    // The object has to be built while no table is attached, and it then outlives the attaching of
    // a new one.
    DetachPresenceReg();
    auto untagged = std::make_unique<CPresenceTagged>();
    EXPECT_EQ(untagged->GetTag(), kNoTag);
    // The fixture's pointer must follow the new table, since the old one was detached.
    table = AttachPresenceReg();
    CPresenceTagged tagged;
    EXPECT_EQ(tagged.GetTag(), 1u);
    // Its tag is kNoTag, so its destruction must leave the live entry of the other object alone.
    untagged.reset();
    EXPECT_EQ(table->GetLiveCount(), 1u);
    EXPECT_EQ(table->Resolve(tagged.GetHandle()), &tagged);
}

TEST_F(TagTable, TheTableGrowsPastItsFirstBlock)
{
    std::vector<std::unique_ptr<CPresenceTagged>> presences;
    // Ten objects more than one growth step, so the table has to grow while earlier entries are in
    // use.
    for (u64 i = 0; i < CPresenceReg::kGrowStep + 10; ++i)
        presences.push_back(std::make_unique<CPresenceTagged>());
    for (u64 i = 0; i < presences.size(); ++i)
    {
        ASSERT_EQ(presences[i]->GetTag(), i + 1);
        // Checked after all the growth, so entries made before it must still resolve.
        ASSERT_EQ(table->Resolve(presences[i]->GetHandle()), presences[i].get());
    }
    presences.clear();
    EXPECT_EQ(table->GetLiveCount(), 0u);
}

TEST_F(TagTable, ThreadsShareTheTableAndNeverShareASerial)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    constexpr int kEach = 20;
    std::vector<std::vector<u32>> serials(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    // Destroyed at the end of each round, which frees its tags for the other
                    // threads to reuse while they are creating objects.
                    std::vector<std::unique_ptr<CPresenceTagged>> mine;
                    for (int i = 0; i < kEach; ++i)
                        mine.push_back(std::make_unique<CPresenceTagged>());
                    for (const auto& presence : mine)
                    {
                        serials[t].push_back(presence->GetSerial());
                        // The object is alive and owned by this thread, so its handle must resolve
                        // whatever the other threads do. Failures are counted atomically and
                        // checked after the join.
                        if (GetPresenceReg()->Resolve(presence->GetHandle()) != presence.get())
                            ++failures;
                    }
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<u32> all;
    for (const auto& list : serials)
        all.insert(list.begin(), list.end());
    // 4 * 50 * 20 = 4000 objects were made. Tags repeat among them, but a single repeated serial
    // would make the set smaller.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kRounds * kEach));
    EXPECT_EQ(table->GetLiveCount(), 0u);
}
} // namespace
