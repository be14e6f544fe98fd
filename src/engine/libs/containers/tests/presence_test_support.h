#pragma once

#include "base/spin_word.h"
#include "containers/presence.h"
#include "containers/presence_tagged.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
// Gives the test a fresh shared tag table and takes it down again afterwards.
class CTagTableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(GetPresenceReg(), nullptr) << "an earlier test left a tag table attached";
        table = AttachPresenceReg();
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override
    {
        DetachPresenceReg();
        EXPECT_EQ(GetPresenceReg(), nullptr);
    }

    CPresenceReg* table = nullptr;
};

// Destroys every presence on the deferred-delete list, as the engine's frame step does.
inline void DrainDeferredDeletes()
{
    CLinkedList<CPresence>& list = GetDeferredDeleteList();
    for (;;)
    {
        CPresence* head = nullptr;
        {
            CSpinWordGuard guard(GetDeferredDeleteLock());
            head = list.GetHead();
        }
        if (head == nullptr)
            return;
        DestroyPresence(head);
    }
}

// The number of nodes of a list, walking it from the head.
template <class T> int CountNodes(const CLinkedList<T>& list)
{
    int count = 0;
    for (T* node = list.GetHead(); node != nullptr; node = node->GetNext())
        ++count;
    return count;
}
} // namespace NZyrEngine
