#pragma once

#include "gs/particle_system_def.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// A CPU particle-system definition asset: the 1,592-byte record mapped from the primary stream and used in place.
class CParticleSystemResource : public CResource
{
    ZYR_PRESENCE_TYPE(CParticleSystemResource, CResource, false, "CParticleSystemResource")
    ZYR_RESOURCE_ASSET_TYPES(0x546BE81Dull, kAssetMaskPrimary)

public:
    explicit CParticleSystemResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CParticleSystemResource() override = default;

    // Forgets the record.
    void Unload() override;
    // Maps the record from the primary stream; a short stream gives its error and keeps nothing.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    // The record, null until loaded.
    const u8* GetDefinition() const { return m_definition; }

private:
    const u8* m_definition = nullptr;
};
} // namespace NZyrEngine
