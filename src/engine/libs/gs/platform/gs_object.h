#pragma once

#include "gs/platform/gs_api.h"

#include <atomic>

namespace NZyrEngine
{
// Reference counting of a device object: made with one reference, destroyed by the last Release.
template <typename TInterface>
class TGsRefCounted : public TInterface
{
public:
    u32 AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    u32 Release() override
    {
        // acq_rel: the thread that destroys the object sees every write made before the other releases.
        const u32 left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<u32> m_refs{1};
};

// Hands an object to an out pointer with a reference for the receiver.
template <typename T, typename U>
inline void GiveReference(T* object, U** out)
{
    object->AddRef();
    *out = object;
}
} // namespace NZyrEngine
