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

// The view of the whole of mip 0 of a texture in its own format (the render-target and depth-stencil views made
// without a description).
inline SGsTextureViewDesc GsMipZeroViewDesc(const SGsTextureDesc& texture, u32 flags)
{
    const bool multisample = texture.sampleCount > 1;
    const bool array = texture.arraySize > 1;
    EGsViewDimension dimension = multisample ? (array ? EGsViewDimension::Texture2DMultisampleArray
                                                      : EGsViewDimension::Texture2DMultisample)
                                             : (array ? EGsViewDimension::Texture2DArray : EGsViewDimension::Texture2D);
    if (texture.dimensions == 3)
        dimension = EGsViewDimension::Texture3D;
    return SGsTextureViewDesc{texture.format, dimension, 0, 1, 0, texture.dimensions == 3 ? 1 : texture.arraySize,
                              flags};
}

// Hands an object to an out pointer with a reference for the receiver.
template <typename T, typename U>
inline void GiveReference(T* object, U** out)
{
    object->AddRef();
    *out = object;
}
} // namespace NZyrEngine
