/*
 * Keeps the process-wide feature factory pointer and the default load, unload and swap operations
 * of a feature.
 */
#include "nodes/model_feature.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
constinit std::atomic<IModelFeatureFactory*> g_featureFactory{nullptr};
} // namespace

IModelFeatureFactory* GetModelFeatureFactory()
{
    return g_featureFactory.load(std::memory_order_acquire);
}

void SetModelFeatureFactory(IModelFeatureFactory* factory)
{
    g_featureFactory.store(factory, std::memory_order_release);
}

ErrCode CModelFeature::Load(const CModelLoadOptions&)
{
    // Loading is repeated until this bit is set, so an override that never sets it never finishes.
    m_flags |= kFlagLoaded;
    return kOk;
}

ErrCode CModelFeature::Unload()
{
    return kOk;
}

ErrCode CModelFeature::OnSwap(const CModelLoadOptions&)
{
    return kOk;
}
} // namespace NZyrEngine
