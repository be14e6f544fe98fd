/*
 * Passes loading and unloading straight to the blob, which maps the primary stream's bytes in
 * place, so that stream's memory must outlive its use.
 */
#include "resource/passthrough_resource.h"

#include "io/mem_stream.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CPassthroughResource)

CPassthroughResource::CPassthroughResource(const CPresenceInit& init) : CResource(init) {}

CPassthroughResource::~CPassthroughResource() = default;

void CPassthroughResource::Unload()
{
    blob.Unload();
}

ErrCode CPassthroughResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return blob.Load(streams[kAssetVariantPrimary]);
}
} // namespace NZyrEngine
