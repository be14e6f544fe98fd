#pragma once
// Standard-library allocator that takes every block through the script memory hooks, so the
// containers of the VM and the compiler are counted with the objects.

#include "squirrel/squirrel.h"

#include <new>
#include <vector>

namespace NZyrEngine
{
template <typename T> struct SSqAllocator
{
    using value_type = T;
    SSqAllocator() = default;
    template <typename U> SSqAllocator(const SSqAllocator<U>&) {}
    // Allocates n elements; throws std::bad_alloc when the hook fails.
    T* allocate(std::size_t n)
    {
        void* p = sq_vm_malloc(n * sizeof(T));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) { sq_vm_free(p, n * sizeof(T)); }
    template <typename U> bool operator==(const SSqAllocator<U>&) const { return true; }
};

template <typename T> using SqVec = std::vector<T, SSqAllocator<T>>;

// Constructs a T in a block from the hooks.
template <typename T, typename... A> T* SqNew(A&&... args)
{
    void* p = sq_vm_malloc(sizeof(T));
    if (!p)
        throw std::bad_alloc();
    try
    {
        return new (p) T(static_cast<A&&>(args)...);
    }
    catch (...)
    {
        sq_vm_free(p, sizeof(T));
        throw;
    }
}

// Destroys a T made by SqNew and returns its block.
template <typename T> void SqDelete(T* p)
{
    p->~T();
    sq_vm_free(p, sizeof(T));
}
} // namespace NZyrEngine
