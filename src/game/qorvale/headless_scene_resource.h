#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "resource/factory_installer.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// Data version of the scene asset class's assets.
constexpr u64 kSceneResourceVersion = 0x30A22BC3Bull;

// The scene asset class "CGSceneResource" in a run without graphics. The
// graphics scene is not part of this program yet, so this stand-in carries
// the class's type and asset types, so that its factory and loose-asset
// folders can be installed, and refuses to load scene data.
class CQorHeadlessSceneResource : public CResource
{
    ZYR_PRESENCE_TYPE(CQorHeadlessSceneResource, CResource, false, "CGSceneResource")
    ZYR_RESOURCE_ASSET_TYPES(kSceneResourceVersion, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CQorHeadlessSceneResource(const CPresenceInit& init = GetInit());
    ~CQorHeadlessSceneResource() override;

    // Nothing is held.
    void Unload() override;
    // Refuses: the graphics scene that reads scene data is not available; an error code.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
};

// The game's installer of the scene asset factory in a run without graphics.
using CQorSceneFactoryInstaller = CFactoryInstaller<CQorHeadlessSceneResource, CFactory>;
} // namespace NZyrEngine
