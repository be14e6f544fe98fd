/*
 * Keeps the ownership rules of events and posts: an event holds a reference to each of its
 * actions, and a post's external sources live in one reference-counted block, whose reference a
 * pending action gives up when it is destroyed.
 */
#include "engine/soundengine/core/action.h"

#include "engine/soundengine/core/game_object.h"

#include <cstring>

namespace NZyrEngine
{
CAuEvent::~CAuEvent()
{
    for (void* action : m_actions)
        static_cast<CAuAction*>(action)->Release();
    m_actions.Term();
}

AuResult CAuEvent::AddAction(CAuAction* action)
{
    // The slot is taken before the reference, so a failed growth returns with the action's count
    // unchanged.
    void** slot = m_actions.AddLast();
    if (!slot)
        return kAuInsufficientMemory;
    action->AddRef();
    *slot = action;
    return kAuSuccess;
}

AuPostSourceArray* AuPostSourceArray::Create(const AuExternalSource* sources, u32 count)
{
    // The struct already holds one entry, so 3 sources add room for 2 more, and 0 sources add none
    // instead of wrapping below zero.
    const u64 bytes = sizeof(AuPostSourceArray) + u64{count ? count - 1 : 0} * sizeof(AuExternalSource);
    auto* array = static_cast<AuPostSourceArray*>(AU::MemoryMgr::Malloc(AuDefaultPool(), bytes));
    if (!array)
        return nullptr;
    array->refCount = 1;
    // Counts only the entries copied so far, so the Release after a failed name allocation frees
    // just those names.
    array->count = 0;
    for (u32 i = 0; i < count; ++i)
    {
        AuExternalSource entry = sources[i];
        if (entry.fileName)
        {
            u64 length = 0;
            while (entry.fileName[length])
                ++length;
            auto* name = static_cast<char16_t*>(AU::MemoryMgr::Malloc(AuDefaultPool(), (length + 1) * sizeof(char16_t)));
            if (!name)
            {
                array->Release();
                return nullptr;
            }
            std::memcpy(name, entry.fileName, (length + 1) * sizeof(char16_t));
            entry.fileName = name;
        }
        array->entries[array->count++] = entry;
    }
    return array;
}

void AuPostSourceArray::Release()
{
    if (--refCount > 0)
        return;
    for (u32 i = 0; i < count; ++i)
        AU::MemoryMgr::Free(AuDefaultPool(), const_cast<char16_t*>(entries[i].fileName));
    AU::MemoryMgr::Free(AuDefaultPool(), this);
}

AuPendingAction::~AuPendingAction()
{
    if (gameObject)
        gameObject->Release();
    if (custom.sources)
        custom.sources->Release();
}
} // namespace NZyrEngine
