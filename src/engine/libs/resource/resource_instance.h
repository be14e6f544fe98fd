#pragma once

#include "base/types.h"
#include "containers/error.h"
#include "containers/symbol64.h"
#include "resource/asset_types.h"
#include "resource/resource.h"
#include "resource/resource_loader.h"

namespace NZyrEngine
{
// Instance flag bits.
constexpr u32 kInstanceLoaded = 1u << 0;
constexpr u32 kInstanceActivated = 1u << 1;

// A user's handle on a shared resource, embedded in its owner, with a load /
// activate life cycle: unloaded → Load → loaded → Activate → loaded and
// activated, and back through Deactivate and Unload. An owner deactivates and
// unloads an instance before destroying it: the destructor releases nothing.
// Subclasses implement Load and end in FinishLoad; those with sub-instances
// override the other operations and end in the common bodies here. An instance
// is used by one thread at a time.
class CResourceInstance
{
public:
    CResourceInstance() = default;
    // Releases nothing.
    virtual ~CResourceInstance() = default;
    CResourceInstance(const CResourceInstance&) = delete;
    CResourceInstance& operator=(const CResourceInstance&) = delete;

    // Resolves and references the resource of asset; a non-zero flags also loads the sub-instances. 0 or an error.
    virtual ErrCode Load(CSymbol64 asset, u32 flags) = 0;
    // Gives the resource's reference back (when held) and clears the loaded bit; flags is for sub-instances. 0.
    virtual ErrCode Unload(u32 flags);
    // Sets the activated bit; 0.
    virtual ErrCode Activate();
    // Clears the activated bit; 0.
    virtual ErrCode Deactivate();

    // Load(asset, 1), then Activate when the load succeeded; the first error code.
    ErrCode LoadAndActivate(CSymbol64 asset);
    // Deactivate when activated, then Unload(1) when loaded (stopping at the first error), then forgets the
    // resource; 0 or the first error code.
    ErrCode DeactivateAndUnload();

    // The resource held, null when not loaded.
    CResource* GetResource() const { return m_resource; }
    // The flag bits (kInstanceLoaded, kInstanceActivated).
    u32 GetFlags() const { return m_flags; }
    bool IsLoaded() const { return (m_flags & kInstanceLoaded) != 0; }
    bool IsActivated() const { return (m_flags & kInstanceActivated) != 0; }

protected:
    // The common end of every Load: sets the loaded bit; 0.
    ErrCode FinishLoad();
    // Holds resource from now on, giving back the reference of a resource held before.
    void SetResource(CResource* resource);

private:
    CResource* m_resource = nullptr;
    u32 m_flags = 0;
};

// Raises the error of a resource class without a primary asset type, naming the class.
ErrCode RaiseNoPrimaryAssetType(CSymbol64 cls);

// The instance of resource class T (declared with ZYR_PRESENCE_TYPE and
// ZYR_RESOURCE_ASSET_TYPES): Load acquires T's resource of an asset through
// the resource loader.
template <class T> class CResourceInstanceT : public CResourceInstance
{
public:
    // Acquires the T of asset (with T's asset types and own type record) and ends in FinishLoad. A class without a
    // primary asset type gives "Invalid primary asset type for resource class %s"; errors leave the instance as it
    // was.
    ErrCode Load(CSymbol64 asset, u32) override
    {
        const SAssetTypes types = {{T::GetFileTypeOf(kAssetVariantPrimary), T::GetFileTypeOf(kAssetVariantGpu)}};
        if (types.types[kAssetVariantPrimary].IsEmpty())
            return RaiseNoPrimaryAssetType(T::kTypeSymbol);
        CResource* resource = nullptr;
        const ErrCode code = CResourceLoader::Acquire(&resource, SResourceKey{T::kTypeSymbol, asset}, types, nullptr);
        if (code != kOk)
            return code;
        SetResource(resource);
        return FinishLoad();
    }

    // The resource held as a T, null when not loaded.
    T* Get() const { return static_cast<T*>(GetResource()); }
};
} // namespace NZyrEngine
