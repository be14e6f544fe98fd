#pragma once

#include "engine/soundengine/core/au_array.h"

#include <cstddef>
#include <new>
#include <utility>

namespace NZyrEngine
{
// Constructs a T in a block of the given pool (at T's alignment when it is above the largest fundamental one); null
// when the pool has no room.
template <typename T, typename... Args> T* AuNewIn(AuPoolId pool, Args&&... args)
{
    void* memory = nullptr;
    if constexpr (alignof(T) > alignof(std::max_align_t))
        memory = AU::MemoryMgr::MallocAligned(pool, sizeof(T), alignof(T));
    else
        memory = AU::MemoryMgr::Malloc(pool, sizeof(T));
    return memory ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

// Destroys a T made by AuNewIn and returns its block to the pool; null is ignored.
template <typename T> void AuDeleteIn(AuPoolId pool, T* object)
{
    if (!object)
        return;
    object->~T();
    AU::MemoryMgr::Free(pool, object);
}

// The same in the default pool.
template <typename T, typename... Args> T* AuNew(Args&&... args)
{
    return AuNewIn<T>(AuDefaultPool(), std::forward<Args>(args)...);
}
template <typename T> void AuDelete(T* object) { AuDeleteIn(AuDefaultPool(), object); }
} // namespace NZyrEngine
