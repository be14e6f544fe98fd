#pragma once

#include "base/types.h"
#include "containers/mem_block.h"
#include "memory/allocator_set.h"
#include "memory/scratch_array.h"

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace NZyrEngine
{
constexpr u32 kArrayFixedStorage = 1u << 0;
constexpr u32 kArrayExternalView = 1u << 1;
constexpr u32 kArrayNeedsSort = 1u << 2;
constexpr u32 kArrayLentStorage = kArrayFixedStorage | kArrayExternalView;
constexpr u64 kDefaultArrayGrowStep = 32;

// Construction parameters of an array: initial capacity and grow step in
// elements, and the owning allocator (the current one when null).
struct SArrayParams
{
    u64 initialCapacity = 0;
    u64 growStep = kDefaultArrayGrowStep;
    CAllocator* allocator = nullptr;
};

// The engine's growable array over a CMemBlock. It can also borrow storage
// that it does not own (kArrayFixedStorage, kArrayExternalView). Elements are
// relocated with byte moves, so T must not point into itself.
template <class T> class CArray
{
    static constexpr bool kTrivial = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>;

public:
    CMemBlock block;
    u64 expand;
    u64 iallocated = 0;
    u64 iused = 0;
    u32 flags = 0;
    u32 padding = 0;

    // An empty array with the given grow step, owned by the current allocator.
    explicit CArray(u64 growStep = kDefaultArrayGrowStep) : expand(growStep) {}
    // An array with storage for params.initialCapacity elements already taken.
    explicit CArray(const SArrayParams& params) : block(params.allocator), expand(params.growStep)
    {
        if (params.initialCapacity != 0)
        {
            u64 bytes = 0;
            if (!__builtin_mul_overflow(params.initialCapacity, sizeof(T), &bytes))
                block.Reset(bytes);
            iallocated = block.HasStorage() ? params.initialCapacity : 0;
        }
    }
    CArray(const CArray& other) : block(other.block.allocator), expand(other.expand) { CopyFrom(other); }
    CArray(CArray&& other) noexcept
        : block(other.block.allocator), expand(other.expand), iallocated(other.iallocated), iused(other.iused),
          flags(other.flags)
    {
        block.mem = other.block.mem;
        block.size = other.block.size;
        other.block.mem = nullptr;
        other.block.size = 0;
        other.expand = other.iallocated = other.iused = 0;
        other.flags = 0;
    }
    ~CArray()
    {
        DestroyElements(0, iused);
        iused = 0;
        if (flags & kArrayLentStorage)
        {
            block.mem = nullptr;
            block.size = 0;
        }
    }
    CArray& operator=(const CArray& other)
    {
        if (&other != this)
            CopyFrom(other);
        return *this;
    }
    CArray& operator=(CArray&& other) noexcept
    {
        if (&other != this)
        {
            this->~CArray();
            new (this) CArray(std::move(other));
        }
        return *this;
    }

    T* Data() { return static_cast<T*>(block.mem); }
    const T* Data() const { return static_cast<const T*>(block.mem); }
    u64 Count() const { return iused; }
    u64 Capacity() const { return iallocated; }
    bool IsEmpty() const { return iused == 0; }
    CAllocator* GetAllocator() const { return block.allocator; }
    T& operator[](u64 i) { return Data()[i]; }
    const T& operator[](u64 i) const { return Data()[i]; }
    T* begin() { return iused ? Data() : nullptr; }
    T* end() { return iused ? Data() + iused : nullptr; }
    const T* begin() const { return iused ? Data() : nullptr; }
    const T* end() const { return iused ? Data() + iused : nullptr; }
    T& Last() { return Data()[iused - 1]; }

    // Makes room for k more elements by the growth rule; false when the storage cannot grow (array unchanged).
    bool Reserve(u64 k)
    {
        // Compared as the room left, so that a request near the u64 limit cannot wrap round to "fits".
        if (k == 0 || (iused <= iallocated && k <= iallocated - iused))
            return true;
        if (flags & kArrayLentStorage)
            return false;
        u64 step = expand;
        if (iallocated > step)
            step = iallocated;
        if (k > step)
            step = k;
        u64 capacity = 0;
        u64 bytes = 0;
        if (__builtin_add_overflow(iallocated, step, &capacity) || __builtin_mul_overflow(capacity, sizeof(T), &bytes))
            return false;
        if (!block.Resize(bytes))
            return false;
        iallocated = capacity;
        return true;
    }

    // Appends one element (a copy of *value, or as the storage holds it when null); the new element or null on failure.
    T* Add(const T* value)
    {
        const u64 own = IndexOf(value);
        if (!Reserve(1))
            return nullptr;
        if (own != kNotOwn)
            value = Data() + own;
        T* slot = Data() + iused;
        ConstructAt(slot, value);
        ++iused;
        return slot;
    }
    // Appends a copy of value; the new element or null on failure.
    T* Add(const T& value) { return Add(&value); }

    // Appends n copies of *value (or n untouched elements when null); false on failure.
    bool AppendCopies(const T* value, u64 n)
    {
        if (n == 0)
            return true;
        const u64 own = IndexOf(value);
        if (!Reserve(n))
            return false;
        if (own != kNotOwn)
            value = Data() + own;
        if constexpr (kTrivial && sizeof(T) == 1)
        {
            // Byte arrays (queues of records, text) fill in one pass; a null value leaves them unwritten.
            if (value != nullptr)
            {
                u8 byte;
                std::memcpy(&byte, static_cast<const void*>(value), 1);
                std::memset(static_cast<void*>(Data() + iused), byte, n);
            }
        }
        else
            for (u64 j = 0; j < n; ++j)
                ConstructAt(Data() + iused + j, value);
        iused += n;
        return true;
    }

    // Puts n more elements in use without writing them and returns the first (trivial element types only; the
    // caller writes them); null (array unchanged) when the room cannot be had.
    T* AppendUnwritten(u64 n)
    {
        static_assert(kTrivial, "only elements that need no construction may be left unwritten");
        if (!Reserve(n))
            return nullptr;
        T* first = Data() + iused;
        iused += n;
        return first;
    }
    // Inserts n copies of *value before index i (appends when i >= count); false on failure.
    bool InsertAt(u64 i, const T* value, u64 n)
    {
        if (i >= iused)
            return AppendCopies(value, n);
        if (n == 0)
            return true;
        const u64 own = IndexOf(value);
        if (!Reserve(n))
            return false;
        std::memmove(static_cast<void*>(Data() + i + n), static_cast<const void*>(Data() + i), (iused - i) * sizeof(T));
        // A value that is one of the elements is read where growing and the shift have put it.
        if (own != kNotOwn)
            value = Data() + (own < i ? own : own + n);
        if constexpr (!kTrivial)
        {
            // The opened gap holds stale bytes: build fresh elements there.
            for (u64 j = 0; j < n; ++j)
                ConstructAt(Data() + i + j, value);
        }
        else if (value != nullptr)
        {
            for (u64 j = 0; j < n; ++j)
                Data()[i + j] = *value;
        }
        iused += n;
        return true;
    }
    // Inserts one element at i <= count, keeping order; false on failure.
    bool InsertAt(u64 i, const T& value)
    {
        if (i > iused)
            i = iused;
        return InsertAt(i, &value, 1);
    }

    // Removes up to n elements from index i, keeping the order; out-of-range indexes do nothing.
    void RemoveAt(u64 i, u64 n = 1)
    {
        if (i >= iused)
            return;
        const u64 k = n < iused - i ? n : iused - i;
        DestroyElements(i, i + k);
        if (i + k < iused)
            std::memmove(static_cast<void*>(Data() + i), static_cast<const void*>(Data() + i + k),
                         (iused - i - k) * sizeof(T));
        iused -= k;
    }

    // Moves the last element over element i and drops the last slot; order is not kept.
    void RemoveSwap(u64 i)
    {
        if (iused == 0 || i >= iused)
            return;
        DestroyElements(i, i + 1);
        if (i != iused - 1)
            std::memcpy(static_cast<void*>(Data() + i), static_cast<const void*>(Data() + iused - 1), sizeof(T));
        --iused;
    }

    // Sets elements [start, min(start + n, count)) to *value.
    void Fill(u64 start, const T* value, u64 n)
    {
        if (value == nullptr)
            return;
        for (u64 j = start; j < iused && j - start < n; ++j)
            Data()[j] = *value;
    }

    // Empties the array, destroying its elements; storage and capacity stay.
    void Clear()
    {
        DestroyElements(0, iused);
        iused = 0;
    }

    // Empties the array and gives up its storage (lent storage is only forgotten).
    void Free()
    {
        Clear();
        if (flags & kArrayLentStorage)
        {
            block.mem = nullptr;
            block.size = 0;
            iallocated = 0;
            flags &= ~kArrayLentStorage;
            return;
        }
        ShrinkToFit();
    }

    // Sizes the array to exactly max(n, reserve) capacity with n elements in use; false on failure (array empty).
    bool Reset(u64 n, u64 reserve = 0)
    {
        Clear();
        if (flags & kArrayLentStorage)
        {
            Free();
            return n == 0;
        }
        const u64 m = n > reserve ? n : reserve;
        if (m == 0)
        {
            ShrinkToFit();
            return true;
        }
        const u64 savedExpand = expand;
        expand = 1;
        const bool grown = Reserve(m);
        expand = savedExpand;
        if (!grown)
            return false;
        iused = m;
        ShrinkToFit();
        iused = 0;
        for (u64 j = 0; j < n; ++j)
            ConstructAt(Data() + j, nullptr);
        iused = n;
        return true;
    }

    // Trims owned storage to the elements in use; returns the bytes given back.
    u64 ShrinkToFit()
    {
        if (flags & kArrayLentStorage)
            return 0;
        const u64 needed = iused * sizeof(T);
        if (needed >= block.size)
            return 0;
        const u64 before = block.size;
        if (!block.Resize(needed))
            return 0;
        iallocated = iused;
        return before - block.size;
    }

    // Lends the array n elements of empty storage at p, to be filled up to n.
    void AttachFixed(T* p, u64 n)
    {
        Free();
        block.mem = p;
        block.size = n * sizeof(T);
        block.allocator = GetCurrentAllocator();
        iallocated = n;
        iused = 0;
        expand = 0;
        flags |= kArrayFixedStorage;
    }

    // Makes the array a view of n elements at p that it neither owns nor destroys.
    void AttachExternal(T* p, u64 n)
    {
        Free();
        block.mem = p;
        block.size = n * sizeof(T);
        block.allocator = GetCurrentAllocator();
        iallocated = n;
        iused = n;
        flags |= kArrayExternalView;
    }

private:
    static constexpr u64 kNotOwn = ~0ull;

    // The index of the element that value points at, or kNotOwn when it is not one of this array's elements.
    u64 IndexOf(const T* value) const
    {
        if (value == nullptr || iused == 0)
            return kNotOwn;
        const auto address = reinterpret_cast<uintptr_t>(value);
        const auto base = reinterpret_cast<uintptr_t>(Data());
        if (address < base || address - base >= iused * sizeof(T))
            return kNotOwn;
        return (address - base) / sizeof(T);
    }

    void ConstructAt(T* slot, const T* value)
    {
        if constexpr (kTrivial)
        {
            if (value != nullptr)
                std::memcpy(static_cast<void*>(slot), static_cast<const void*>(value), sizeof(T));
        }
        else
        {
            CAllocatorScope scope(block.allocator);
            if (value != nullptr)
                new (slot) T(*value);
            else
                new (slot) T();
        }
    }

    void DestroyElements(u64 from, u64 to)
    {
        if constexpr (!std::is_trivially_destructible_v<T>)
        {
            if ((flags & kArrayExternalView) || from >= to)
                return;
            CAllocatorScope scope(block.allocator);
            for (u64 j = from; j < to; ++j)
                Data()[j].~T();
        }
        else
        {
            (void)from;
            (void)to;
        }
    }

    void CopyFrom(const CArray& other)
    {
        Clear();
        if (flags & kArrayLentStorage)
            Free();
        if constexpr (kTrivial)
        {
            block.Assign(other.block);
            iallocated = block.HasStorage() ? other.iallocated : 0;
            iused = block.HasStorage() ? other.iused : 0;
        }
        else
        {
            if (!Reserve(other.iused))
                return;
            for (u64 j = 0; j < other.iused; ++j)
                ConstructAt(Data() + j, other.Data() + j);
            iused = other.iused;
        }
        expand = other.expand;
    }
};
} // namespace NZyrEngine
