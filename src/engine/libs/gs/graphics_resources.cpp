#include "gs/graphics_resources.h"

#include "containers/error.h"
#include "io/mem_stream.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CGFSEffectsResource)
CGFSEffectsResource::~CGFSEffectsResource()
{
    Unload();
}
void CGFSEffectsResource::Unload()
{
    m_params = nullptr;
    m_copy.reset();
}
ErrCode CGFSEffectsResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    void* mapped = nullptr;
    if (const ErrCode code = streams[kAssetVariantPrimary].Map(&mapped, sizeof(SRenderParams)); code != kOk)
        return code;
    if (reinterpret_cast<uintptr_t>(mapped) % alignof(SRenderParams) == 0)
    {
        m_params = static_cast<const SRenderParams*>(mapped);
        return kOk;
    }
    // Assets start at any byte position; a block the typed reads cannot use in place is read from a copy.
    m_copy.reset(new (std::nothrow) SRenderParams);
    if (m_copy == nullptr)
        return ZYR_RAISE(kDataError, "CGFSEffectsResource: no memory for a copy of the parameter block");
    std::memcpy(static_cast<void*>(m_copy.get()), mapped, sizeof(SRenderParams));
    m_params = m_copy.get();
    return kOk;
}


} // namespace NZyrEngine
