#include "resource/engine_resource_types.h"

#include "memory/allocator_set.h"
#include "os/path_db.h"
#include "resource/asset_types.h"
#include "resource/attributes_resource.h"
#include "resource/factory_installer.h"
#include "resource/passthrough_resource.h"
#include "resource/quantizer_resource.h"
#include "resource/vo_resource.h"

#include <memory>
#include <new>

namespace NZyrEngine
{
namespace
{
// The installation state of one class: its installer, the allocator that made it, and whether its asset types
// were registered.
template <class T> struct SEngineTypeSlot
{
    static inline CFactoryInstaller<T>* installer = nullptr;
    static inline CAllocator* allocator = nullptr;
    static inline bool registered = false;
};

template <class T> void InstallFactoryOf()
{
    using TSlot = SEngineTypeSlot<T>;
    if (TSlot::installer != nullptr)
        return;
    CAllocator* allocator = GetCurrentAllocator();
    void* memory = allocator != nullptr ? allocator->Allocate(sizeof(CFactoryInstaller<T>)) : nullptr;
    if (memory == nullptr)
        return;
    TSlot::installer = new (memory) CFactoryInstaller<T>();
    TSlot::allocator = allocator;
}

template <class T> void RegisterTypesOf()
{
    using TSlot = SEngineTypeSlot<T>;
    if (TSlot::registered || GetPathDb() == nullptr)
        return;
    RegisterResourceAssetTypes<T>();
    TSlot::registered = true;
}

template <class T> void UnregisterTypesOf()
{
    using TSlot = SEngineTypeSlot<T>;
    if (!TSlot::registered)
        return;
    UnregisterResourceAssetTypes<T>();
    TSlot::registered = false;
}

template <class T> void UninstallFactoryOf()
{
    using TSlot = SEngineTypeSlot<T>;
    if (TSlot::installer == nullptr)
        return;
    std::destroy_at(TSlot::installer);
    TSlot::allocator->Free(TSlot::installer);
    TSlot::installer = nullptr;
    TSlot::allocator = nullptr;
}

template <class... Ts> struct SResourceTypeSet
{
    static void Install()
    {
        (InstallFactoryOf<Ts>(), ...);
        (RegisterTypesOf<Ts>(), ...);
    }
    static void Uninstall()
    {
        (UnregisterTypesOf<Ts>(), ...);
        (UninstallFactoryOf<Ts>(), ...);
    }
};

using TEngineResourceTypes = SResourceTypeSet<CQuantizerResource, CLensResource, CLensConfigResource, CHitFXResource,
                                              CPOIConfigResource, CVOResource, CPassthroughResource>;
} // namespace

void InstallEngineResourceTypes()
{
    TEngineResourceTypes::Install();
}

void UninstallEngineResourceTypes()
{
    TEngineResourceTypes::Uninstall();
}
} // namespace NZyrEngine
