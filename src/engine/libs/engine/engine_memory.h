// Making and destroying the engine's own objects and sub-heaps through an explicit allocator.
#pragma once

#include "base/types.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"

#include <new>
#include <utility>

namespace NZyrEngine
{
class CHeapMgrAllocator;

// Slot of the allocator set that holds the paged-system allocator.
constexpr u32 kPagedSystemAllocatorSlot = 5;

// Makes a T from allocator into object and publishes it with publish (called with object); false, with object
// null and nothing published, when memory runs out.
template <class T, class TPublish, class... TArgs>
bool MakePublished(T*& object, TPublish publish, CAllocator* allocator, TArgs&&... args)
{
    object = NewWith<T>(allocator, std::forward<TArgs>(args)...);
    if (object == nullptr)
        return false;
    publish(object);
    return true;
}

// Withdraws object from the process-wide pointer that current reads and publish writes when it still names
// object, then deletes object through allocator; object becomes null. Null is ignored.
template <class T, class TCurrent, class TPublish>
void DeletePublished(T*& object, TCurrent current, TPublish publish, CAllocator* allocator)
{
    if (object == nullptr)
        return;
    if (current() == object)
        publish(nullptr);
    DeleteWith(allocator, object);
    object = nullptr;
}

// A heap-manager heap named name over bytes taken from parent; the allocator object comes from the default
// allocator. Null with an error code in *error when the memory or the heap cannot be had (nothing is kept).
CHeapMgrAllocator* CreateSubHeap(CAllocator* parent, u64 bytes, const char* name, ErrCode* error);
// Shuts a heap made by CreateSubHeap down, returns its memory to parent and deletes it; null is ignored.
void DestroySubHeap(CHeapMgrAllocator* heap, CAllocator* parent);
} // namespace NZyrEngine
