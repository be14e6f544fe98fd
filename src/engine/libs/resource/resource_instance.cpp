/*
 * Tracks an instance's loaded and activated states as flag bits and gives its resource reference
 * back through CResourceLoader::Release. SetResource stores the pointer and FinishLoad sets the
 * loaded flag; the combined calls run their steps in order and stop at the first error.
 */
#include "resource/resource_instance.h"

namespace NZyrEngine
{
ErrCode CResourceInstance::Unload(u32)
{
    if (m_resource != nullptr)
    {
        // On failure the pointer and the loaded flag stay as they were, so the instance still
        // counts as loaded.
        const ErrCode code = CResourceLoader::Release(m_resource);
        if (code != kOk)
            return code;
    }
    m_resource = nullptr;
    m_flags &= ~kInstanceLoaded;
    return kOk;
}

ErrCode CResourceInstance::Activate()
{
    m_flags |= kInstanceActivated;
    return kOk;
}

ErrCode CResourceInstance::Deactivate()
{
    m_flags &= ~kInstanceActivated;
    return kOk;
}

ErrCode CResourceInstance::LoadAndActivate(CSymbol64 asset)
{
    const ErrCode code = Load(asset, 1);
    if (code != kOk)
        return code;
    return Activate();
}

ErrCode CResourceInstance::DeactivateAndUnload()
{
    if (IsActivated())
    {
        const ErrCode code = Deactivate();
        if (code != kOk)
            return code;
    }
    // A failed Deactivate has already returned, so the resource is not released while the instance
    // is still activated.
    if (IsLoaded())
    {
        const ErrCode code = Unload(1);
        if (code != kOk)
            return code;
    }
    m_resource = nullptr;
    return kOk;
}

ErrCode CResourceInstance::FinishLoad()
{
    m_flags |= kInstanceLoaded;
    return kOk;
}

void CResourceInstance::SetResource(CResource* resource)
{
    // A load over a loaded instance must not keep the old reference: it would never be given back.
    CResource* previous = m_resource;
    // The new pointer is in place before the old reference goes; a release error can only be
    // reported, since nothing is returned.
    m_resource = resource;
    if (previous != nullptr)
        ReportError(CResourceLoader::Release(previous));
}

ErrCode RaiseNoPrimaryAssetType(CSymbol64 cls)
{
    return ZYR_RAISE(kCodeError, "Invalid primary asset type for resource class %s", CSymbol64::ToString(cls));
}
} // namespace NZyrEngine
