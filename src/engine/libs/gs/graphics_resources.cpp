#include "gs/graphics_resources.h"

#include "containers/error.h"
#include "io/mem_stream.h"

#include <cstdint>

namespace NZyrEngine
{
namespace
{
ErrCode RefuseLoad(const char* className)
{
    return ZYR_RAISE(kDataError, "%s: this build cannot load its data yet", className);
}
} // namespace

ZYR_PRESENCE_TYPE_DEFINE(CGFSEffectsResource)
CGFSEffectsResource::~CGFSEffectsResource()
{
    m_params = nullptr;
}
ErrCode CGFSEffectsResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    void* mapped = nullptr;
    if (const ErrCode code = streams[kAssetVariantPrimary].Map(&mapped, sizeof(SRenderParams)); code != kOk)
        return code;
    if (reinterpret_cast<uintptr_t>(mapped) % alignof(SRenderParams) != 0)
        return ZYR_RAISE(kDataError, "CGFSEffectsResource: the parameter block at %p is not %u-byte aligned", mapped,
                         static_cast<u32>(alignof(SRenderParams)));
    m_params = static_cast<const SRenderParams*>(mapped);
    return kOk;
}

ZYR_PRESENCE_TYPE_DEFINE(CGSceneResource)
CGSceneResource::~CGSceneResource() = default;
ErrCode CGSceneResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGSceneResource");
}

} // namespace NZyrEngine
