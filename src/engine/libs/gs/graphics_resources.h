#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "gs/particle_graph_resource.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// The graphics resource classes: each is made by symbol through its factory, carries the asset types of its
// variants ("<class>Win7", and "<class>Win7GPU" for classes with GPU data) and its data version. Until a class
// reads its own data, its Load refuses with an error naming the class and it holds nothing.

// Texture image data.
class CGTextureResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGTextureResource, CResource, false, "CGTextureResource")
    ZYR_RESOURCE_ASSET_TYPES(4440421228ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGTextureResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGTextureResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A material record.
class CGMaterialResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGMaterialResource, CResource, false, "CGMaterialResource")
    ZYR_RESOURCE_ASSET_TYPES(4421411735ull, kAssetMaskPrimary)

public:
    explicit CGMaterialResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGMaterialResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A material effect.
class CGMaterialFXResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGMaterialFXResource, CResource, false, "CGMaterialFXResource")
    ZYR_RESOURCE_ASSET_TYPES(1458690891ull, kAssetMaskPrimary)

public:
    explicit CGMaterialFXResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGMaterialFXResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A compiled shader set: the permutations of one shader.
class CGShaderSetResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGShaderSetResource, CResource, false, "CGShaderSetResource")
    ZYR_RESOURCE_ASSET_TYPES(5865511717ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGShaderSetResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGShaderSetResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// One shader used directly by the canvas and the render passes.
class CGStandaloneShaderResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGStandaloneShaderResource, CResource, false, "CGStandaloneShaderResource")
    ZYR_RESOURCE_ASSET_TYPES(4447512878ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGStandaloneShaderResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGStandaloneShaderResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A scene's texture streaming data (the version of texture packfiles).
class CGTextureStreamingResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGTextureStreamingResource, CResource, false, "CGTextureStreamingResource")
    ZYR_RESOURCE_ASSET_TYPES(1386209474ull, kAssetMaskPrimary)

public:
    explicit CGTextureStreamingResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGTextureStreamingResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A mesh list: vertex and index data and sub-meshes.
class CGMeshListResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGMeshListResource, CResource, false, "CGMeshListResource")
    ZYR_RESOURCE_ASSET_TYPES(1475884277ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGMeshListResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGMeshListResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A scene's static mesh instances.
class CGStaticInstanceResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGStaticInstanceResource, CResource, false, "CGStaticInstanceResource")
    ZYR_RESOURCE_ASSET_TYPES(1475884277ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGStaticInstanceResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGStaticInstanceResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A movable mesh instance.
class CGDynamicInstanceResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGDynamicInstanceResource, CResource, false, "CGDynamicInstanceResource")
    ZYR_RESOURCE_ASSET_TYPES(1470071846ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGDynamicInstanceResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGDynamicInstanceResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A scene's reflection probes.
class CGReflectionProbeResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGReflectionProbeResource, CResource, false, "CGReflectionProbeResource")
    ZYR_RESOURCE_ASSET_TYPES(5912319788ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGReflectionProbeResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGReflectionProbeResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A scene's light maps.
class CGLightMapResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGLightMapResource, CResource, false, "CGLightMapResource")
    ZYR_RESOURCE_ASSET_TYPES(1455149371ull, kAssetMaskPrimary)

public:
    explicit CGLightMapResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGLightMapResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A lens flare definition.
class CGLensFlareResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGLensFlareResource, CResource, false, "CGLensFlareResource")
    ZYR_RESOURCE_ASSET_TYPES(1399672754ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGLensFlareResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGLensFlareResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A GPU particle effect.
class CGPUParticleEffectResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGPUParticleEffectResource, CResource, false, "CGPUParticleEffectResource")
    ZYR_RESOURCE_ASSET_TYPES(1472166083ull, kAssetMaskPrimary)

public:
    explicit CGPUParticleEffectResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGPUParticleEffectResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// Precomputed visibility.
class CGVisibilityResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGVisibilityResource, CResource, false, "CGVisibilityResource")
    ZYR_RESOURCE_ASSET_TYPES(2949617421ull, kAssetMaskPrimary)

public:
    explicit CGVisibilityResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGVisibilityResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A level's full-screen effect settings.
class CGFSEffectsResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGFSEffectsResource, CResource, false, "CGFSEffectsResource")
    ZYR_RESOURCE_ASSET_TYPES(1474498975ull, kAssetMaskPrimary)

public:
    explicit CGFSEffectsResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGFSEffectsResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// A scene.
class CGSceneResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGSceneResource, CResource, false, "CGSceneResource")
    ZYR_RESOURCE_ASSET_TYPES(13054950459ull, kAssetMaskPrimary)

public:
    explicit CGSceneResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGSceneResource() override;

    void Unload() override {}
    // Refuses with an error naming the class.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

} // namespace NZyrEngine
