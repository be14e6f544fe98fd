#pragma once

#include "base/types.h"
#include "nodes/model_feature.h"

namespace NZyrEngine
{
// The engine's maker of model features: the animation feature for slot 0,
// the physics feature for slot 1, the skinning feature for slot 2 and the
// attachment feature for slot 3. The engine installs one as the
// process's feature factory after the physics world and the animation
// system exist and removes it before they go.
class CModelFeatureFactory final : public IModelFeatureFactory
{
public:
    // A new feature of the slot's kind from the current allocator; null for a kind not made here.
    CModelFeature* CreateFeature(u32 slot, CModel* model) override;
    // The skinning feature's test (CSkinningFeature::NeedsSkinning).
    bool NeedsSkinning(const CModel& model) override;

    // Makes factory the process's feature factory.
    static void Install(CModelFeatureFactory* factory);
    // Removes factory when it is the process's feature factory.
    static void Uninstall(CModelFeatureFactory* factory);
};
} // namespace NZyrEngine
