/*
 * Holds one list of the seven engine resource classes as a template pack and expands it for both
 * installing and uninstalling, so a class added to the list takes part in both.
 */
#include "resource/engine_resource_types.h"

#include "resource/attributes_resource.h"
#include "resource/passthrough_resource.h"
#include "resource/quantizer_resource.h"
#include "resource/resource_type_install.h"
#include "resource/vo_resource.h"

namespace NZyrEngine
{
namespace
{
template <class... Ts> struct SResourceTypeSet
{
    static void Install()
    {
        (InstallFactoryOf<Ts>(), ...);
        (RegisterTypesOf<Ts>(), ...);
    }
    // Undoes the two steps of Install in reverse: types go before factories, while the classes
    // within each step still go in list order.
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
