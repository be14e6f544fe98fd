// Linking two bodies through a pin.
#include "memory/allocator_set.h"
#include "physics/ph_body.h"
#include "physics/ph_world_link.h"

namespace NZyrEngine
{
bool CPhBody::LinkPair(const SPhItemHandle& pin, const SPhItemHandle& a, const SPhItemHandle& b)
{
    CPhBody* bodies[2] = {PhGetBody(a), PhGetBody(b)};
    if (bodies[0] == nullptr || bodies[1] == nullptr)
        return false;
    const SPhItemHandle* others[2] = {&b, &a};
    for (u32 k = 0; k < 2; ++k)
    {
        CPhBody* body = bodies[k];
        CAllocatorScope scope(body->storageAllocator != nullptr ? body->storageAllocator : GetCurrentAllocator());
        // Room first, so that a link is either recorded on both lists or on none.
        if (!body->linkedItems.Reserve(1))
            continue;
        u32 expected = 0;
        while (!body->lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            expected = 0;
        const bool linked = body->linkedBodies.Add(*others[k]) != nullptr;
        body->lock.store(0, std::memory_order_release);
        if (!linked)
            continue;
        body->linkedItems.Add(pin);
        ++body->linkCount;
    }
    return true;
}
} // namespace NZyrEngine
