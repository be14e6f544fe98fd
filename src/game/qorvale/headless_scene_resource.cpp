/*
 * Defines the scene resource type and answers each load with a data error without reading the
 * streams, so the class exists while no scene data is ever held.
 */
#include "game/qorvale/headless_scene_resource.h"

#include "containers/error.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CQorHeadlessSceneResource)

CQorHeadlessSceneResource::CQorHeadlessSceneResource(const CPresenceInit& init) : CResource(init) {}

CQorHeadlessSceneResource::~CQorHeadlessSceneResource() = default;

void CQorHeadlessSceneResource::Unload() {}

ErrCode CQorHeadlessSceneResource::Load(CMemStream (&)[kAssetVariantCount])
{
    return ZYR_RAISE(kDataError, "CGSceneResource: scene data cannot be loaded, the graphics scene is not available");
}
} // namespace NZyrEngine
