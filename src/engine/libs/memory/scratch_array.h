#pragma once

#include "base/types.h"
#include "memory/allocator.h"

namespace NZyrEngine
{
// A fixed-capacity array over aligned storage from an allocator the caller
// chooses (typically the thread's stack allocator), for temporary work.
template <class T> class CScratchArray
{
public:
    CAllocator* allocator = nullptr;
    T* data = nullptr;
    u64 count = 0;
    u64 capacity = 0;

    CScratchArray() = default;
    ~CScratchArray() { Release(); }
    CScratchArray(const CScratchArray&) = delete;
    CScratchArray& operator=(const CScratchArray&) = delete;

    // Takes storage for n elements from owner, then frees the previous storage; false (unchanged) on failure.
    bool Reset(CAllocator* owner, u64 n)
    {
        u64 bytes = 0;
        if (owner == nullptr || __builtin_mul_overflow(n, sizeof(T), &bytes))
            return false;
        T* storage = n != 0 ? static_cast<T*>(owner->AllocateAligned(alignof(T), bytes)) : nullptr;
        if (n != 0 && storage == nullptr)
            return false;
        Release();
        allocator = owner;
        data = storage;
        capacity = n;
        count = 0;
        return true;
    }
    // Appends a copy of value when room is left; the element or null.
    T* Push(const T& value)
    {
        if (count >= capacity)
            return nullptr;
        data[count] = value;
        return &data[count++];
    }
    T& operator[](u64 i) { return data[i]; }
    const T& operator[](u64 i) const { return data[i]; }
    // Gives the storage back to its allocator and clears every field.
    void Release()
    {
        if (allocator != nullptr && data != nullptr)
            allocator->FreeAligned(data);
        allocator = nullptr;
        data = nullptr;
        count = 0;
        capacity = 0;
    }
};
} // namespace NZyrEngine
