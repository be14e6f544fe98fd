/*
 * Checks a doubly linked list whose links live inside the nodes, so a node is in one list at a
 * time and linking it elsewhere moves it. The list does not own its nodes: the tests hold them as
 * locals or in unique_ptr, and destroying a linked one takes it out. Names walks a list after the
 * changes and compares the back links, the owner and the tail with what it passed on the way.
 */
#include "containers/linked_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The node base takes the item type as its parameter, so the links lead straight to SItem without
// a cast.
struct SItem : CLinkedNode<SItem>
{
    explicit SItem(char name) : name(name) {}
    char name;
};

// The list's names from head to tail, after checking that the links agree in both directions.
std::string Names(const CLinkedList<SItem>& list)
{
    std::string forward;
    SItem* previous = nullptr;
    for (SItem* node = list.GetHead(); node != nullptr; node = node->GetNext())
    {
        // The lists here hold at most 26 nodes, so more than 100 names means broken links. Without
        // this stop a cycle would keep the walk running forever.
        if (forward.size() > 100)
        {
            ADD_FAILURE() << "the links form a cycle";
            break;
        }
        EXPECT_EQ(node->GetPrev(), previous) << "at " << node->name;
        EXPECT_EQ(node->GetList(), &list) << "at " << node->name;
        forward += node->name;
        previous = node;
    }
    // For an empty list previous is still null, so the tail has to be null too.
    EXPECT_EQ(list.GetTail(), previous);
    return forward;
}

void ExpectUnlinked(const SItem& item)
{
    EXPECT_EQ(item.GetPrev(), nullptr);
    EXPECT_EQ(item.GetNext(), nullptr);
    EXPECT_EQ(item.GetList(), nullptr);
    EXPECT_FALSE(item.IsLinked());
}

TEST(LinkedList, UnlinkingTheOnlyNodeEmptiesTheList)
{
    CLinkedList<SItem> list;
    SItem a('a');
    list.PushBack(&a);
    EXPECT_EQ(Names(list), "a");
    a.Unlink();
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_EQ(list.GetTail(), nullptr);
    EXPECT_TRUE(list.IsEmpty());
    ExpectUnlinked(a);
    a.Unlink();
    ExpectUnlinked(a);
}

TEST(LinkedList, UnlinkingAnyPositionKeepsTheRestConsistent)
{
    const struct
    {
        char removed;
        const char* rest;
    } cases[] = {{'a', "bc"}, {'b', "ac"}, {'c', "ab"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.removed);
        CLinkedList<SItem> list;
        SItem items[] = {SItem('a'), SItem('b'), SItem('c')};
        for (SItem& item : items)
            list.PushBack(&item);
        SItem& removed = items[c.removed - 'a'];
        removed.Unlink();
        ExpectUnlinked(removed);
        EXPECT_EQ(Names(list), c.rest);
        EXPECT_EQ(list.GetHead()->GetPrev(), nullptr);
        EXPECT_EQ(list.GetTail()->GetNext(), nullptr);
        for (SItem& item : items)
            item.Unlink();
    }
}

TEST(LinkedList, PushBackMovesANodeOutOfItsOtherList)
{
    CLinkedList<SItem> first;
    CLinkedList<SItem> second;
    SItem a('a'), b('b'), c('c');
    first.PushBack(&a);
    first.PushBack(&b);
    second.PushBack(&c);
    second.PushBack(&a);
    EXPECT_EQ(Names(first), "b");
    EXPECT_EQ(Names(second), "ca");
    // Pushing the tail again leaves the order as it is.
    second.PushBack(&a);
    EXPECT_EQ(Names(second), "ca");
    // c is the head here, so this push moves a node from the front to the back of its own list.
    second.PushBack(&c);
    EXPECT_EQ(Names(second), "ac");
}

TEST(LinkedList, InsertBeforeLinksAtTheRightPlace)
{
    CLinkedList<SItem> list;
    SItem a('a'), b('b'), x('x'), y('y');
    list.PushBack(&a);
    list.PushBack(&b);
    list.InsertBefore(&x, &a);
    EXPECT_EQ(list.GetHead(), &x);
    EXPECT_EQ(Names(list), "xab");
    list.InsertBefore(&y, &b);
    EXPECT_EQ(Names(list), "xayb");
    // Moving a node within its own list.
    list.InsertBefore(&b, &x);
    EXPECT_EQ(Names(list), "bxay");
}

TEST(LinkedList, InsertBeforeItselfOrAForeignTargetChangesNothing)
{
    CLinkedList<SItem> list;
    CLinkedList<SItem> other;
    SItem a('a'), b('b'), c('c');
    list.PushBack(&a);
    list.PushBack(&b);
    other.PushBack(&c);
    list.InsertBefore(&a, &a);
    EXPECT_EQ(Names(list), "ab");
    // c is in other and cannot serve as a target in list. b must keep its place, so it may not be
    // unlinked before the target has been checked.
    list.InsertBefore(&b, &c);
    EXPECT_EQ(Names(list), "ab");
    EXPECT_EQ(Names(other), "c");
}

TEST(LinkedList, DestroyingAListedObjectRemovesIt)
{
    CLinkedList<SItem> list;
    SItem a('a'), c('c');
    list.PushBack(&a);
    {
        auto b = std::make_unique<SItem>('b');
        list.PushBack(b.get());
        list.PushBack(&c);
        EXPECT_EQ(Names(list), "abc");
    }
    EXPECT_EQ(Names(list), "ac");
    a.Unlink();
    c.Unlink();
}

TEST(LinkedList, ManyMovesBetweenListsKeepEveryLinkConsistent)
{
    // Declared before the items, so the items are destroyed first, while the lists they may still
    // be linked in exist.
    CLinkedList<SItem> lists[3];
    std::vector<std::unique_ptr<SItem>> items;
    for (int i = 0; i < 26; ++i)
        items.push_back(std::make_unique<SItem>(static_cast<char>('a' + i)));
    // The fixed seed and wrapping unsigned arithmetic give the same 2000 steps in each run, so a
    // failure can be repeated.
    unsigned state = 12345;
    for (int step = 0; step < 2000; ++step)
    {
        state = state * 1103515245u + 12345u;
        // The choices are taken from higher bits because the lowest bits of such a generator
        // repeat after a few steps.
        SItem* item = items[(state >> 8) % items.size()].get();
        CLinkedList<SItem>& list = lists[(state >> 16) % 3];
        switch ((state >> 20) % 3)
        {
        case 0:
            list.PushBack(item);
            break;
        case 1:
            // An empty list has no tail to insert before. The item may be that tail itself or sit
            // in another list, so self-targets and moves between lists occur as well.
            if (list.GetHead() != nullptr)
                list.InsertBefore(item, list.GetTail());
            break;
        default:
            item->Unlink();
            break;
        }
    }
    // Names counts the nodes reached from the heads, IsLinked those that claim to be in a list. A
    // node lost from its chain makes the totals differ.
    size_t linked = 0;
    for (const CLinkedList<SItem>& list : lists)
        linked += Names(list).size();
    size_t expected = 0;
    for (const auto& item : items)
        expected += item->IsLinked() ? 1 : 0;
    EXPECT_EQ(linked, expected);
}
} // namespace
