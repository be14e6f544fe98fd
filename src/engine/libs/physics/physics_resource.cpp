#include "physics/physics_resource.h"

#include "io/mem_stream.h"
#include "resource/resource_type_install.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CPhysicsResource)

CPhysicsResource::CPhysicsResource(const CPresenceInit& init) : CResource(init) {}

CPhysicsResource::~CPhysicsResource() = default;

void CPhysicsResource::Unload()
{
    m_data.Reset();
}

ErrCode CPhysicsResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return m_data.Read(&streams[kAssetVariantPrimary]);
}

void InstallPhysicsResourceType()
{
    InstallFactoryOf<CPhysicsResource>();
    RegisterTypesOf<CPhysicsResource>();
}

void UninstallPhysicsResourceType()
{
    UnregisterTypesOf<CPhysicsResource>();
    UninstallFactoryOf<CPhysicsResource>();
}

CFactoryBase* GetPhysicsResourceFactory()
{
    CFactoryInstaller<CPhysicsResource>* installer = SResourceTypeSlot<CPhysicsResource>::installer;
    return installer != nullptr ? installer->GetFactory() : nullptr;
}
} // namespace NZyrEngine
