#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "physics/resource_data.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// A loaded physics asset: its descriptor set, read in place from the asset's
// primary stream (a writable memory image in map mode that the loader keeps
// for the resource's life). Unload empties the set; a failed load leaves it
// for the loader's Unload.
//
// The skinning bone count is what a skinned model's bone matrices must hold for the bodies to write theirs: one
// past the highest entry any body writes (its collision particles from its skin slot on, its root slot, its
// particle groups' slots, its triangle frames' entries), 0 when no body skins. Entries at or past
// kMaxSkinningBones are not counted: the bodies skip entries past the count when they write.
class CPhysicsResource : public CResource
{
    ZYR_PRESENCE_TYPE(CPhysicsResource, CResource, false, "CPhysicsResource")
    ZYR_RESOURCE_ASSET_TYPES(0x104EE6E7Full, kAssetMaskPrimary)

public:
    static constexpr u64 kMaxSkinningBones = 0x10000;

    // An empty descriptor set.
    explicit CPhysicsResource(const CPresenceInit& init = GetInit());
    ~CPhysicsResource() override;

    // Empties the descriptor set.
    void Unload() override;
    // Reads the descriptor set from the primary stream; 0 or the reader's first error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    // The descriptor set.
    SPhResourceData& GetData() { return m_data; }
    const SPhResourceData& GetData() const { return m_data; }
    // The bone entries the bodies skin (see the class); 0 while not loaded.
    u64 GetSkinningBoneCount() const { return m_skinningBones; }
    // The same count over a descriptor set.
    static u64 CountSkinningBones(const SPhResourceData& data);

private:
    SPhResourceData m_data;
    u64 m_skinningBones = 0;
};

// Installs the physics resource's factory (an installer from the thread's current allocator) and registers its
// asset types in the process's path database. Nothing when it is installed already; reports nothing (the class
// then has no factory). Main thread, while no resource loads.
void InstallPhysicsResourceType();
// Gives back the asset types and the installer; the factory leaves the registry with its last installer.
void UninstallPhysicsResourceType();
// The factory held by the installed type, null when none is installed.
class CFactoryBase* GetPhysicsResourceFactory();
} // namespace NZyrEngine
