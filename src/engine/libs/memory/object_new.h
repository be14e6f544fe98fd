// Building and destroying objects in the memory of an engine allocator.
#pragma once

#include "memory/allocator_set.h"

#include <new>
#include <utility>

namespace NZyrEngine
{
// Classes aligned beyond the allocators' plain 16 bytes take aligned blocks.
template <class T> constexpr bool kNeedsAlignedBlock = alignof(T) > 16;

// A T built from args in memory of allocator, with allocator current while it is built (objects that capture the
// current allocator capture it); null when allocator is null or has no memory.
template <class T, class... TArgs> T* NewWith(CAllocator* allocator, TArgs&&... args)
{
    void* memory = nullptr;
    if (allocator != nullptr)
        memory =
            kNeedsAlignedBlock<T> ? allocator->AllocateAligned(alignof(T), sizeof(T)) : allocator->Allocate(sizeof(T));
    if (memory == nullptr)
        return nullptr;
    CAllocatorScope scope(allocator);
    return new (memory) T(std::forward<TArgs>(args)...);
}

// Destroys object with allocator current and frees it through allocator; null is ignored.
template <class T> void DeleteWith(CAllocator* allocator, T* object)
{
    if (object == nullptr)
        return;
    CAllocatorScope scope(allocator);
    object->~T();
    if constexpr (kNeedsAlignedBlock<T>)
        allocator->FreeAligned(object);
    else
        allocator->Free(object);
}

// A T built from args in memory of the thread's current allocator; null when there is none or it has no memory.
template <class T, class... TArgs> T* NewFromCurrent(TArgs&&... args)
{
    return NewWith<T>(GetCurrentAllocator(), std::forward<TArgs>(args)...);
}

// Destroys an object made by NewFromCurrent through the thread's current allocator; null is ignored.
template <class T> void DeleteFromCurrent(T* object)
{
    DeleteWith(GetCurrentAllocator(), object);
}
} // namespace NZyrEngine
