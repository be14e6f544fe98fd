/*
 * Turns a feature slot number into a newly made feature and sets or clears the process-wide
 * factory that models use; the slot alone decides the kind, and a slot outside the four yields
 * null.
 */
#include "features/model_feature_factory.h"

#include "features/animation_feature.h"
#include "features/attachment_feature.h"
#include "features/physics_feature.h"
#include "features/skinning_feature.h"

namespace NZyrEngine
{
CModelFeature* CModelFeatureFactory::CreateFeature(u32 slot, CModel*)
{
    switch (slot)
    {
    case kModelFeatureAnimation:
        return NewModelFeature<CAnimationFeature>();
    case kModelFeaturePhysics:
        return NewModelFeature<CPhysicsFeature>();
    case kModelFeatureSkinning:
        return NewModelFeature<CSkinningFeature>();
    case kModelFeatureAttachment:
        return NewModelFeature<CAttachmentFeature>();
    default:
        return nullptr;
    }
}

bool CModelFeatureFactory::NeedsSkinning(const CModel& model)
{
    return CSkinningFeature::NeedsSkinning(model);
}

void CModelFeatureFactory::Install(CModelFeatureFactory* factory)
{
    SetModelFeatureFactory(factory);
}

void CModelFeatureFactory::Uninstall(CModelFeatureFactory* factory)
{
    // The comparison keeps a late uninstall of one factory from removing another that was
    // installed after it.
    if (GetModelFeatureFactory() == factory)
        SetModelFeatureFactory(nullptr);
}
} // namespace NZyrEngine
