/*
 * Adds the graphics resource classes and two file types without a class to the resource system,
 * and takes them out again. Each step is a template that makes its calls for every class of a type
 * list; the same classes stand in all four lists, so a new class must be entered in each. Whether
 * the classes count as installed is read from the texture class's installer alone, and
 * InstallGraphicsResourceClasses and AddGraphicsIgnoredAssetTypes both return early on it. The
 * file types have a flag of their own, since no installer stands for them.
 */
#include "gs/graphics_resource_install.h"

#include "archive/archive_toc.h"
#include "gs/graphics_resources.h"
#include "gs/particle_system_resource.h"
#include "resource/resource_type_install.h"

namespace NZyrEngine
{
namespace
{
bool g_fileTypesAdded = false;

// The file types texture streaming reads directly.
CSymbol64 TexturePackfileType()
{
    return CSymbol64(CSymbol64::HashString("TexturePackfile"));
}
CSymbol64 RawTexturePackfileType()
{
    return CSymbol64(CSymbol64::HashString("RawTexturePackfile"));
}

template <class... Ts> void InstallFactories()
{
    (InstallFactoryOf<Ts>(), ...);
}
template <class... Ts> void RegisterTypes()
{
    (RegisterTypesOf<Ts>(), ...);
}
template <class... Ts> void IgnorePrimaryTypes()
{
    (AddIgnoredAssetType(Ts::GetFileTypeOf(kAssetVariantPrimary)), ...);
}
// The first fold finishes before the second starts, so every class still has its factory while the
// asset types are given back.
template <class... Ts> void UninstallFactories()
{
    (UnregisterTypesOf<Ts>(), ...);
    (UninstallFactoryOf<Ts>(), ...);
}
} // namespace

bool AreGraphicsResourceClassesInstalled()
{
    // If the texture class's installer could not be made, this stays false and a later
    // InstallGraphicsResourceClasses walks its whole lists again.
    return SResourceTypeSlot<CGTextureResource>::installer != nullptr;
}

void AddGraphicsIgnoredAssetTypes()
{
    if (AreGraphicsResourceClassesInstalled())
        return;
    IgnorePrimaryTypes<CGTextureResource, CGMaterialResource, CGLensFlareResource, CGMaterialFXResource,
                       CGParticleGraphResource, CGPUParticleEffectResource, CGSceneResource, CGFSEffectsResource,
                       CGMeshListResource, CGVisibilityResource, CGReflectionProbeResource, CGTextureStreamingResource,
                       CGShaderSetResource, CGStaticInstanceResource, CGDynamicInstanceResource, CGLightMapResource,
                       CGStandaloneShaderResource, CParticleSystemResource>();
}

void InstallGraphicsResourceClasses()
{
    if (AreGraphicsResourceClassesInstalled())
        return;
    InstallFactories<CGTextureResource, CGSceneResource, CGParticleGraphResource, CGPUParticleEffectResource,
                     CGMaterialResource, CGMeshListResource, CGVisibilityResource, CGReflectionProbeResource,
                     CGTextureStreamingResource, CGFSEffectsResource, CGLensFlareResource, CGMaterialFXResource,
                     CGShaderSetResource, CGStaticInstanceResource, CGDynamicInstanceResource, CGLightMapResource,
                     CGStandaloneShaderResource, CParticleSystemResource>();
    RegisterTypes<CGTextureResource, CGMaterialResource, CGLensFlareResource, CGMaterialFXResource,
                  CGParticleGraphResource, CGPUParticleEffectResource, CGSceneResource, CGFSEffectsResource,
                  CGMeshListResource, CGVisibilityResource, CGReflectionProbeResource, CGTextureStreamingResource,
                  CGShaderSetResource, CGStaticInstanceResource, CGDynamicInstanceResource, CGLightMapResource,
                  CGStandaloneShaderResource, CParticleSystemResource>();
    // Tested separately because the lists above can run again while the file types are already in.
    if (!g_fileTypesAdded)
    {
        const bool packfile = AddAssetTypePaths(TexturePackfileType(), kAssetVariantPrimary, kTexturePackfileVersion);
        const bool raw = AddAssetTypePaths(RawTexturePackfileType(), kAssetVariantPrimary, kRawTexturePackfileVersion);
        g_fileTypesAdded = packfile && raw;
        // With only the packfile type added the flag stays false and
        // UninstallGraphicsResourceClasses would pass the type over, so it is given back at once.
        if (!g_fileTypesAdded && packfile)
            ReleaseAssetTypePaths(TexturePackfileType(), kAssetVariantPrimary);
    }
}

void UninstallGraphicsResourceClasses()
{
    // Runs without asking AreGraphicsResourceClassesInstalled, so the other classes are removed
    // even when the texture class's installer is missing.
    UninstallFactories<CGLightMapResource, CGStaticInstanceResource, CGDynamicInstanceResource, CGTextureResource,
                       CGSceneResource, CGParticleGraphResource, CGPUParticleEffectResource, CGMaterialResource,
                       CGMeshListResource, CGVisibilityResource, CGReflectionProbeResource, CGTextureStreamingResource,
                       CGFSEffectsResource, CGLensFlareResource, CGMaterialFXResource, CGShaderSetResource,
                       CGStandaloneShaderResource, CParticleSystemResource>();
    if (g_fileTypesAdded)
    {
        ReleaseAssetTypePaths(TexturePackfileType(), kAssetVariantPrimary);
        ReleaseAssetTypePaths(RawTexturePackfileType(), kAssetVariantPrimary);
        g_fileTypesAdded = false;
    }
}
} // namespace NZyrEngine
