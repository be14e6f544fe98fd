#include "gs/graphics_resources.h"

#include "containers/error.h"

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
CGFSEffectsResource::~CGFSEffectsResource() = default;
ErrCode CGFSEffectsResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGFSEffectsResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGSceneResource)
CGSceneResource::~CGSceneResource() = default;
ErrCode CGSceneResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGSceneResource");
}

} // namespace NZyrEngine
