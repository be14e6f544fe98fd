/*
 * Maps a particle definition record from the asset's primary stream and keeps only a pointer into
 * it, without copying.
 */
#include "gs/particle_system_resource.h"

#include "io/mem_stream.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CParticleSystemResource)

void CParticleSystemResource::Unload()
{
    m_definition = nullptr;
}

ErrCode CParticleSystemResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    void* mapped = nullptr;
    if (const ErrCode code = streams[kAssetVariantPrimary].Map(&mapped, kParticleDefBytes); code != kOk)
        return code;
    // Assigned only after the map succeeded for all 1,592 bytes.
    m_definition = static_cast<const u8*>(mapped);
    return kOk;
}

} // namespace NZyrEngine
