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

ZYR_PRESENCE_TYPE_DEFINE(CGTextureResource)
CGTextureResource::~CGTextureResource() = default;
ErrCode CGTextureResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGTextureResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGMaterialResource)
CGMaterialResource::~CGMaterialResource() = default;
ErrCode CGMaterialResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGMaterialResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGMaterialFXResource)
CGMaterialFXResource::~CGMaterialFXResource() = default;
ErrCode CGMaterialFXResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGMaterialFXResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGShaderSetResource)
CGShaderSetResource::~CGShaderSetResource() = default;
ErrCode CGShaderSetResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGShaderSetResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGStandaloneShaderResource)
CGStandaloneShaderResource::~CGStandaloneShaderResource() = default;
ErrCode CGStandaloneShaderResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGStandaloneShaderResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGTextureStreamingResource)
CGTextureStreamingResource::~CGTextureStreamingResource() = default;
ErrCode CGTextureStreamingResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGTextureStreamingResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGMeshListResource)
CGMeshListResource::~CGMeshListResource() = default;
ErrCode CGMeshListResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGMeshListResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGStaticInstanceResource)
CGStaticInstanceResource::~CGStaticInstanceResource() = default;
ErrCode CGStaticInstanceResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGStaticInstanceResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGDynamicInstanceResource)
CGDynamicInstanceResource::~CGDynamicInstanceResource() = default;
ErrCode CGDynamicInstanceResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGDynamicInstanceResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGReflectionProbeResource)
CGReflectionProbeResource::~CGReflectionProbeResource() = default;
ErrCode CGReflectionProbeResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGReflectionProbeResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGLightMapResource)
CGLightMapResource::~CGLightMapResource() = default;
ErrCode CGLightMapResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGLightMapResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGLensFlareResource)
CGLensFlareResource::~CGLensFlareResource() = default;
ErrCode CGLensFlareResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGLensFlareResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGPUParticleEffectResource)
CGPUParticleEffectResource::~CGPUParticleEffectResource() = default;
ErrCode CGPUParticleEffectResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGPUParticleEffectResource");
}

ZYR_PRESENCE_TYPE_DEFINE(CGVisibilityResource)
CGVisibilityResource::~CGVisibilityResource() = default;
ErrCode CGVisibilityResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return RefuseLoad("CGVisibilityResource");
}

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
