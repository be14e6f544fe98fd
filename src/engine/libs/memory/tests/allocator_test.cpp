/*
 * Checks the parts of the allocator code that need no real memory source: the tree of parents and
 * children, the 32-bit pattern fill, the thread start and end hooks, and the per-thread current
 * allocator. The tree tests link stub allocators and read the result back through Children and the
 * link getters. Hooks and the current allocator outlive a single test, so the tests that set them
 * put null back at the end.
 */
#include "memory/allocator.h"
#include "memory/allocator_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace NZyrEngine;

namespace
{
// A minimal allocator that only takes part in the tree.
class CTreeAllocator : public CAllocator
{
public:
    void* Allocate(u64) override { return nullptr; }
    void* Reallocate(void*, u64) override { return nullptr; }
    void* AllocateZeroed(u64, u64) override { return nullptr; }
    void* ReallocateZeroed(void*, u64, u64) override { return nullptr; }
    void* AllocateAligned(u64, u64) override { return nullptr; }
    void Free(void*) override {}
    void FreeAligned(void*) override {}
    u64 GetUsedBytes() override { return 0; }
    u64 GetFreeBytes() override { return 0; }
    const char* GetStats(SAllocatorStats*) override { return m_name; }
    void Validate() override {}
};

// Follows the sibling links from the first child, so the result has the order of the list and a
// broken link shows as missing entries.
std::vector<const CAllocator*> Children(const CAllocator& parent)
{
    std::vector<const CAllocator*> result;
    for (const CAllocator* child = parent.GetFirstChild(); child != nullptr; child = child->GetNextSibling())
        result.push_back(child);
    return result;
}

TEST(AllocatorTree, ChildrenAreAppendedInLinkOrder)
{
    CTreeAllocator root, a, b, c;
    // A new allocator carries the locking flag and no other.
    EXPECT_EQ(root.GetFlags(), CAllocator::kFlagLocking);
    a.SetNameAndParent(&root, "a");
    b.SetNameAndParent(&root, "b");
    c.SetNameAndParent(&root, "c");
    EXPECT_EQ(Children(root), (std::vector<const CAllocator*>{&a, &b, &c}));
    EXPECT_STREQ(b.GetName(), "b");
    EXPECT_EQ(b.GetParent(), &root);
    // Detaching the middle child keeps the others linked.
    b.Detach();
    EXPECT_EQ(Children(root), (std::vector<const CAllocator*>{&a, &c}));
    // Detach clears the name as well as the parent link.
    EXPECT_EQ(b.GetName(), nullptr);
    EXPECT_EQ(b.GetParent(), nullptr);
}

TEST(AllocatorTree, RelinkingMovesToTheNewParent)
{
    CTreeAllocator first, second, child, other;
    child.LinkUnderParent(&first);
    other.LinkUnderParent(&second);
    // Linking without an unlink first must take the child out of the old list and append it behind
    // other in the new one.
    child.LinkUnderParent(&second);
    EXPECT_TRUE(Children(first).empty());
    EXPECT_EQ(Children(second), (std::vector<const CAllocator*>{&other, &child}));
    EXPECT_EQ(child.GetParent(), &second);
    // A null parent is ignored rather than treated as a detach, so the child stays under second.
    child.LinkUnderParent(nullptr);
    EXPECT_EQ(child.GetParent(), &second);
}

TEST(AllocatorTree, UnlinkFromAStrangerChangesNothing)
{
    CTreeAllocator parent, stranger, child;
    child.LinkUnderParent(&parent);
    child.UnlinkFromParent(&stranger);
    EXPECT_EQ(child.GetParent(), &parent);
    EXPECT_EQ(Children(parent), (std::vector<const CAllocator*>{&child}));
}

TEST(AllocatorTree, DetachWhenMissingFromParentStillClearsLinksAndSetsLocking)
{
    CTreeAllocator parent, child, sibling;
    child.LinkUnderParent(&parent);
    sibling.LinkUnderParent(&child);
    // Detaching the parent first leaves the child naming a parent whose list no longer holds it.
    parent.Detach();
    ASSERT_EQ(child.GetParent(), &parent);
    // Clears the locking flag so that the check below can only pass if Detach itself sets it.
    child.SetFlags(0);
    child.Detach();
    EXPECT_EQ(child.GetParent(), nullptr);
    EXPECT_EQ(child.GetNextSibling(), nullptr);
    EXPECT_EQ(child.GetFirstChild(), nullptr);
    EXPECT_EQ(child.GetFlags() & CAllocator::kFlagLocking, CAllocator::kFlagLocking);
    EXPECT_TRUE(Children(parent).empty());
}

TEST(FillPattern32, WholeWordsThenTheFirstBytesOfThePattern)
{
    struct SCase
    {
        u64 count;
        const char* expected;
    };
    // The byte order given here is that of a little-endian machine, where the lowest byte 0x11
    // comes first.
    const u32 pattern = 0x44332211; // bytes 11 22 33 44 in memory
    const SCase cases[] = {
        {10, "\x11\x22\x33\x44\x11\x22\x33\x44\x11\x22"},
        {3, "\x11\x22\x33"},
        {4, "\x11\x22\x33\x44"},
        {0, ""},
    };
    for (const SCase& c : cases)
    {
        // Longer than the largest count, 10, so the guard byte at buffer[c.count] lies inside the
        // buffer. For 10, two whole words fill bytes 0 to 7, the pattern's first two bytes follow,
        // and byte 10 must still be 0xEE.
        unsigned char buffer[16];
        std::memset(buffer, 0xEE, sizeof(buffer));
        EXPECT_EQ(FillPattern32(buffer, pattern, c.count), buffer);
        EXPECT_EQ(std::memcmp(buffer, c.expected, c.count), 0) << c.count;
        EXPECT_EQ(buffer[c.count], 0xEE) << "wrote past " << c.count;
    }
}

int g_hookArgument = -1;
int RecordingHook(int argument)
{
    g_hookArgument = argument;
    // Differs from the 1 that a call without a hook returns, so the tests can see that the hook's
    // own result is passed on.
    return 7;
}

TEST(ThreadHooks, DefaultToSuccessAndForwardTheArgument)
{
    // Relies on no earlier test in the process having left a hook set.
    ASSERT_EQ(GetThreadStartHook(), nullptr);
    EXPECT_EQ(CallThreadStartHook(0), 1);
    EXPECT_EQ(CallThreadEndHook(0), 1);
    SetThreadStartHook(RecordingHook);
    SetThreadEndHook(RecordingHook);
    EXPECT_EQ(GetThreadStartHook(), &RecordingHook);
    EXPECT_EQ(CallThreadStartHook(1), 7);
    EXPECT_EQ(g_hookArgument, 1);
    EXPECT_EQ(CallThreadEndHook(3), 7);
    EXPECT_EQ(g_hookArgument, 3);
    SetThreadStartHook(nullptr);
    SetThreadEndHook(nullptr);
    EXPECT_EQ(CallThreadStartHook(5), 1);
}

TEST(CurrentAllocator, PerThreadAndRestoredByScope)
{
    CTreeAllocator main, scoped;
    PublishAllocatorTlsSlot(nullptr, &main);
    ASSERT_TRUE(GetAllocatorTlsSlotRecord()->valid);
    EXPECT_EQ(GetCurrentAllocator(), &main);
    {
        CAllocatorScope scope(&scoped);
        EXPECT_EQ(GetCurrentAllocator(), &scoped);
    }
    EXPECT_EQ(GetCurrentAllocator(), &main);
    // Starts as a non-null value, so the null seen after the join must have been written by the
    // new thread, which never set an allocator of its own.
    CAllocator* seen = &main;
    std::thread([&] { seen = GetCurrentAllocator(); }).join();
    EXPECT_EQ(seen, nullptr);

    // A second module adopts the published record: same slot, one more user.
    SSharedTlsSlot published = *GetAllocatorTlsSlotRecord();
    // Read from the copy, because the call below changes the record's use count.
    const u64 users = published.useCount;
    PublishAllocatorTlsSlot(&published, &scoped);
    EXPECT_EQ(GetAllocatorTlsSlotRecord()->slot, published.slot);
    EXPECT_EQ(GetAllocatorTlsSlotRecord()->useCount, users + 1);
    EXPECT_EQ(GetCurrentAllocator(), &scoped);
    // main and scoped are locals, so the thread must not keep pointing at one of them after the
    // test returns.
    SetCurrentAllocator(nullptr);
}
} // namespace
