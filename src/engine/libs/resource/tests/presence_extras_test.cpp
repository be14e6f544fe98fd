/*
 * Covers three sides of presences: the type records behind GetInit, IsKindOf and GetBaseType, the
 * queue of deferred deletes, and handles resolved while their target is being destroyed. The type
 * tests compare whole (category, class) pairs along the ancestor chain. The delete tests share one
 * queue, so their fixture demands that it is empty before each test and drains it afterwards. The
 * threaded tests race queueing against flushing and resolving against deleting, then check the
 * totals once the threads have been joined.
 */
#include "base/spin_word.h"
#include "containers/deferred_delete.h"
#include "containers/key_array.h"
#include "containers/presence_type.h"
#include "containers/tests/presence_test_support.h"
#include "memory/testing/test_allocator.h"
#include "resource/factory_registry.h"
#include "resource/tests/resource_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A presence that counts its destruction and may queue another presence from its destructor.
class CCountedPresence : public CPresence
{
public:
    explicit CCountedPresence(std::atomic<int>* destroyed, CPresence* queueOnDestroy = nullptr)
        : m_destroyed(destroyed), m_queueOnDestroy(queueOnDestroy)
    {
    }
    ~CCountedPresence() override
    {
        ++*m_destroyed;
        // The other presence is only queued here, not deleted, so a chain of these objects is
        // taken apart by the flush one at a time.
        if (m_queueOnDestroy != nullptr)
            m_queueOnDestroy->DeferDelete();
    }

private:
    // Borrowed. The counter must outlive each queued instance, so tests flush the queue before
    // their local counter goes away.
    std::atomic<int>* m_destroyed;
    CPresence* m_queueOnDestroy;
};

// A tagged class that stays in its parent's category.
class CTaggedThing : public CPresenceTagged
{
    // The class symbol comes from the string, not from the C++ name: this class is known as
    // "TaggedThing", without the leading C.
    ZYR_PRESENCE_TYPE(CTaggedThing, CPresenceTagged, false, "TaggedThing")

public:
    explicit CTaggedThing(const CPresenceInit& init = GetInit()) : CPresenceTagged(init) {}
};
ZYR_PRESENCE_TYPE_DEFINE(CTaggedThing)

// A tagged class that opens a category of its own, and a member of it.
class CTaggedRoot : public CPresenceTagged
{
    // With true the class's own symbol becomes the category, so its records hold (CTaggedRoot,
    // CTaggedRoot). CTaggedLeaf passes false and inherits that category.
    ZYR_PRESENCE_TYPE(CTaggedRoot, CPresenceTagged, true, "CTaggedRoot")

public:
    explicit CTaggedRoot(const CPresenceInit& init = GetInit()) : CPresenceTagged(init) {}
};
ZYR_PRESENCE_TYPE_DEFINE(CTaggedRoot)

class CTaggedLeaf : public CTaggedRoot
{
    ZYR_PRESENCE_TYPE(CTaggedLeaf, CTaggedRoot, false, "CTaggedLeaf")

public:
    explicit CTaggedLeaf(const CPresenceInit& init = GetInit()) : CTaggedRoot(init) {}
};
ZYR_PRESENCE_TYPE_DEFINE(CTaggedLeaf)

constexpr CSymbol64 kEmpty;
constexpr CSymbol64 kPresence = CPresence::kTypeSymbol;
constexpr CSymbol64 kTagged = CPresenceTagged::kTypeSymbol;
constexpr CSymbol64 kResource = ZYR_SYM("CResource");
constexpr CSymbol64 kTest = ZYR_SYM("CTestResource");
constexpr CSymbol64 kTestU = ZYR_SYM("CTestResourceU");

TEST(PresenceType, TypeRecordsCarryTheCategoryAndTheTypeName)
{
    // The record type follows the branch of the hierarchy: tagged classes carry a
    // CPresenceTaggedInit, plain ones a CPresenceInit.
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(CTaggedThing::GetInit())>, CPresenceTaggedInit>);
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(CTestResourceU::GetInit())>, CPresenceInit>);
    EXPECT_EQ(CTaggedThing::GetInit().category, kTagged);
    EXPECT_EQ(CTaggedThing::GetInit().cls, ZYR_SYM("TaggedThing"));
    EXPECT_EQ(CTaggedLeaf::GetInit().category, ZYR_SYM("CTaggedRoot"));
    EXPECT_EQ(CTestResourceU::GetInit().category, kResource);
    // Each call returns the same record, so a reference to it can be kept.
    EXPECT_EQ(&CTestResourceU::GetInit(), &CTestResourceU::GetInit());

    CTestResourceU resource;
    EXPECT_EQ(resource.GetCategory(), kResource);
    EXPECT_EQ(resource.GetClass(), kTestU);
    CTaggedLeaf leaf;
    EXPECT_EQ(leaf.GetCategory(), ZYR_SYM("CTaggedRoot"));
}

TEST(PresenceType, IsKindOfWalksTheAncestorsAndComparesPairsWhole)
{
    const CTestResourceU resource;
    const CTaggedLeaf leaf;
    // Both symbols must match at the same ancestor. (kResource, kPresence) fails although each
    // symbol occurs in the chain, because no single ancestor has that pair. Likewise (kTagged,
    // CTaggedLeaf) fails because the leaf belongs to the CTaggedRoot category.
    const struct
    {
        const CPresence* object;
        CSymbol64 category;
        CSymbol64 cls;
        bool expected;
    } cases[] = {
        {&resource, kResource, kTestU, true},
        {&resource, kResource, kTest, true},
        {&resource, kResource, kResource, true},
        {&resource, kPresence, kPresence, true},
        {&resource, kResource, kPresence, false},
        {&resource, kTest, kTest, false},
        {&resource, kResource, ZYR_SYM("CTestResourceV"), false},
        {&leaf, ZYR_SYM("CTaggedRoot"), ZYR_SYM("CTaggedLeaf"), true},
        {&leaf, ZYR_SYM("CTaggedRoot"), ZYR_SYM("CTaggedRoot"), true},
        {&leaf, kTagged, kTagged, true},
        {&leaf, kPresence, kPresence, true},
        {&leaf, kTagged, ZYR_SYM("CTaggedLeaf"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.object->IsKindOf(c.category, c.cls), c.expected) << c.category.Value() << " " << c.cls.Value();
    // The same walk without an object, and only upwards: CTestResourceU is a kind of
    // CTestResource, but not the reverse.
    EXPECT_TRUE(CTestResourceU::IsKindOfType(kResource, kTest));
    EXPECT_FALSE(CTestResource::IsKindOfType(kResource, kTestU));
}

TEST(PresenceType, BaseTypesClimbToTheRootAndEndInTheEmptyPair)
{
    const CTestResourceU resource;
    // Indexed by depth, where 0 is the direct parent and not the class itself. CPresence is
    // reached at depth 2, and each depth beyond it gives the empty pair.
    const CSymbol64 expected[][2] = {
        {kResource, kTest}, {kResource, kResource}, {kPresence, kPresence}, {kEmpty, kEmpty}, {kEmpty, kEmpty}};
    for (u64 depth = 0; depth < 5; ++depth)
    {
        // Starts with non-empty values, so a call that left its outputs untouched past the root
        // would be noticed.
        CSymbol64 category(1), cls(2);
        resource.GetBaseType(&category, &cls, depth);
        EXPECT_EQ(category, expected[depth][0]) << depth;
        EXPECT_EQ(cls, expected[depth][1]) << depth;
    }
    const CTaggedLeaf leaf;
    CSymbol64 category, cls;
    leaf.GetBaseType(&category, &cls, 0);
    EXPECT_EQ(category, ZYR_SYM("CTaggedRoot"));
    EXPECT_EQ(cls, ZYR_SYM("CTaggedRoot"));
    leaf.GetBaseType(&category, &cls, 1);
    EXPECT_EQ(category, kTagged);
    EXPECT_EQ(cls, kTagged);
    // The registry's own category type is a presence too, with a key class as its recorded parent.
    CFactoryCategory factoryCategory;
    factoryCategory.GetBaseType(&category, &cls, 0);
    EXPECT_EQ(category, CKeyT<CSymbol64>::kTypeSymbol);
    EXPECT_EQ(cls, CKeyT<CSymbol64>::kTypeSymbol);
    EXPECT_TRUE(factoryCategory.IsKindOf(CKeyT<CSymbol64>::kTypeSymbol, CKeyT<CSymbol64>::kTypeSymbol));
    EXPECT_TRUE(factoryCategory.IsKindOf(ZYR_SYM("CFactoryCategory"), ZYR_SYM("CFactoryCategory")));
}

class DeferredDeletes : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(GetDeferredDeleteList().IsEmpty()); }
    void TearDown() override
    {
        // Also drains what a test that stopped early left queued, so the next SetUp finds the
        // queue empty.
        FlushDeferredDeletes(kDeferredDeleteNoLimit);
        EXPECT_TRUE(GetDeferredDeleteList().IsEmpty());
    }
};

TEST_F(DeferredDeletes, AnEmptyQueueReturnsAtOnce)
{
    FlushDeferredDeletes(0);
    FlushDeferredDeletes(kDeferredDeleteNoLimit);
    EXPECT_TRUE(GetDeferredDeleteList().IsEmpty());
}

TEST_F(DeferredDeletes, AZeroBudgetStillDeletesTheOldestAndEachUnderItsOwnAllocator)
{
    CTestAllocator first;
    CTestAllocator second;
    std::atomic<int> destroyed{0};
    CPresence* a = nullptr;
    CPresence* b = nullptr;
    {
        // Each presence is made under a different allocator, and the flush later runs under a
        // third, so a delete through the wrong one shows up in the counts.
        CAllocatorScope scope(&first);
        a = NewPresence<CCountedPresence>(&destroyed);
    }
    {
        CAllocatorScope scope(&second);
        b = NewPresence<CCountedPresence>(&destroyed);
    }
    a->DeferDelete();
    b->DeferDelete();
    CTestAllocator current;
    {
        CAllocatorScope scope(&current);
        FlushDeferredDeletes(0);
        // The flush has to switch allocators to free each presence, and must put the caller's back
        // before it returns.
        EXPECT_EQ(GetCurrentAllocator(), &current);
    }
    // A zero budget still deletes one presence. Whether b goes as well depends on timing, so only
    // the oldest, a, is required to be gone.
    EXPECT_GE(destroyed.load(), 1);
    EXPECT_NE(GetDeferredDeleteList().GetHead(), a);
    EXPECT_EQ(first.live, 0);
    FlushDeferredDeletes(kDeferredDeleteNoLimit);
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_EQ(second.live, 0);
    // No call at all reached the allocator that was current around the first flush.
    EXPECT_EQ(current.Calls(), 0u);
}

TEST_F(DeferredDeletes, PresencesQueuedByADestructorGoInTheSameUnlimitedFlush)
{
    std::atomic<int> destroyed{0};
    // Built back to front, since each presence needs the one that its destructor will queue: first
    // queues middle, and middle queues last.
    CPresence* last = NewPresence<CCountedPresence>(&destroyed);
    CPresence* middle = NewPresence<CCountedPresence>(&destroyed, last);
    CPresence* first = NewPresence<CCountedPresence>(&destroyed, middle);
    CLinkedList<CPresence> owner;
    // Two presences start out in another list. DeferDelete has to take them out of it, which is
    // why owner ends up empty.
    owner.PushBack(middle);
    owner.PushBack(last);
    // Only the first is queued by hand. The flush must look at the queue again after each
    // destructor to reach all three.
    first->DeferDelete();
    FlushDeferredDeletes(kDeferredDeleteNoLimit);
    EXPECT_EQ(destroyed.load(), 3);
    EXPECT_TRUE(owner.IsEmpty());
    EXPECT_TRUE(GetDeferredDeleteList().IsEmpty());
}

TEST_F(DeferredDeletes, OtherThreadsMayQueueWhileAFlushRuns)
{
    constexpr int kThreads = 3;
    constexpr int kEach = 400;
    std::atomic<int> destroyed{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&]
            {
                // These presences are freed by the flushing main thread, so their allocator must
                // bear use from several threads at once.
                CAllocatorScope scope(GetStandardAllocator(0));
                for (int i = 0; i < kEach; ++i)
                    NewPresence<CCountedPresence>(&destroyed)->DeferDelete();
                // Counted down only after this thread's last DeferDelete, so the loop below cannot
                // end while presences are still to be queued.
                --running;
            });
    while (running.load() != 0)
        FlushDeferredDeletes(kDeferredDeleteNoLimit);
    for (std::thread& thread : threads)
        thread.join();
    // Needed because presences may have been queued after the loop's last flush and before it saw
    // the count reach zero. The total must be 3 * 400 = 1200.
    FlushDeferredDeletes(kDeferredDeleteNoLimit);
    EXPECT_EQ(destroyed.load(), kThreads * kEach);
}

using TaggedResolve = CTagTableTest;

TEST_F(TaggedResolve, ResolvingWhileTheTargetIsDestroyedNeverTouchesFreedMemory)
{
    constexpr int kRounds = 20000;
    // Tag in the upper 32 bits, serial in the lower: tag 5 with serial 9 is 0x0000000500000009.
    // One atomic load thus gives a matching pair, where two separate values could mix the tag of
    // one presence with the serial of another.
    std::atomic<u64> published{~0ull};
    std::atomic<bool> done{false};
    std::atomic<int> resolved{0};
    std::thread reader(
        [&]
        {
            while (!done.load())
            {
                const u64 packed = published.load();
                const SPresenceHandle handle = {static_cast<u32>(packed >> 32), static_cast<u32>(packed)};
                // The pointer is only compared with null, since the writer may delete the presence
                // right after it was resolved.
                if (GetPresenceReg()->Resolve(handle) != nullptr)
                    ++resolved;
            }
        });
    for (int round = 0; round < kRounds; ++round)
    {
        auto* presence = new CPresenceTagged();
        // The handle stays published after the delete, so the reader goes on resolving a stale
        // handle until the next round replaces it.
        published.store(static_cast<u64>(presence->GetTag()) << 32 | presence->GetSerial());
        delete presence;
    }
    // Must come before the join, because the reader loops until it sees this flag.
    done.store(true);
    reader.join();
    EXPECT_EQ(table->GetLiveCount(), 0u);
}
} // namespace
