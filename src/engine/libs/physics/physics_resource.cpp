/*
 * Loads a physics asset's descriptor set and, once the read succeeds, counts the bone entries its
 * bodies write. CountSkinningBones passes every entry range through Cover, which raises one
 * running maximum, so the order of bodies and the gaps between entries do not matter. The install
 * functions at the end tie the class to its factory and asset types.
 */
#include "physics/physics_resource.h"

#include "io/mem_stream.h"
#include "physics/body_descriptor.h"
#include "resource/resource_type_install.h"

#include <algorithm>

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CPhysicsResource)

CPhysicsResource::CPhysicsResource(const CPresenceInit& init) : CResource(init) {}

CPhysicsResource::~CPhysicsResource() = default;

namespace
{
constexpr u32 kNoSkinSlot = 0xFFFFFFFFu;

// Grows count to cover entries [first, first + n) that lie below the cap.
void Cover(u64 first, u64 n, u64* count)
{
    // Without this test an empty range would still raise the count to first. Near the cap a range
    // is cut: first 65530 with n 10 gives 65536.
    if (n == 0 || first >= CPhysicsResource::kMaxSkinningBones)
        return;
    *count = std::max(*count, std::min(first + n, CPhysicsResource::kMaxSkinningBones));
}
} // namespace

void CPhysicsResource::Unload()
{
    m_data.Reset();
    m_skinningBones = 0;
}

ErrCode CPhysicsResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    // Cleared before the read, so a failed load reports no bones.
    m_skinningBones = 0;
    const ErrCode code = m_data.Read(&streams[kAssetVariantPrimary]);
    if (code == kOk)
        m_skinningBones = CountSkinningBones(m_data);
    return code;
}

u64 CPhysicsResource::CountSkinningBones(const SPhResourceData& data)
{
    u64 count = 0;
    for (u64 b = 0; b < data.bodies.Count(); ++b)
    {
        const SPhBodyParams& params = data.bodies[b].params;
        if (params.rootSlot != kNoSkinSlot)
            Cover(params.rootSlot, 1, &count);
        const SPhMeshDesc* mesh = params.meshDescriptor;
        if (mesh == nullptr)
            continue;
        if (params.skinSlot != kNoSkinSlot)
        {
            Cover(params.skinSlot, mesh->collisionParticleCount, &count);
            for (u32 r = 0; r < mesh->triangleFrames.count; ++r)
                if (mesh->triangleFrames.data[r].entry != SPhTriangleFrameRecord::kNoEntry)
                    Cover(mesh->triangleFrames.data[r].entry, 1, &count);
        }
        // Groups carry slots of their own, so they count even when the body has no skin slot; a
        // negative slot means none.
        for (u32 g = 0; g < mesh->groups.count; ++g)
            if (mesh->groups.data[g].skinSlot >= 0)
                Cover(static_cast<u64>(mesh->groups.data[g].skinSlot), 1, &count);
    }
    return count;
}

void InstallPhysicsResourceType()
{
    InstallFactoryOf<CPhysicsResource>();
    RegisterTypesOf<CPhysicsResource>();
}

void UninstallPhysicsResourceType()
{
    // Takes the two steps of the install back in reverse.
    UnregisterTypesOf<CPhysicsResource>();
    UninstallFactoryOf<CPhysicsResource>();
}

CFactoryBase* GetPhysicsResourceFactory()
{
    CFactoryInstaller<CPhysicsResource>* installer = SResourceTypeSlot<CPhysicsResource>::installer;
    return installer != nullptr ? installer->GetFactory() : nullptr;
}
} // namespace NZyrEngine
