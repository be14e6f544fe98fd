/*
 * Keeps a resource's bytes as one blob that is either adopted, and freed here, or mapped from a
 * stream and merely pointed at. m_owned tells the two apart, and ReleaseOwned runs before data is
 * replaced, so an adopted block is not lost. CAttributesResource forwards its loading and
 * unloading to the blob.
 */
#include "resource/attributes_resource.h"

#include "containers/mem_block.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAttributesResource)
ZYR_PRESENCE_TYPE_DEFINE(CHitFXResource)
ZYR_PRESENCE_TYPE_DEFINE(CLensConfigResource)
ZYR_PRESENCE_TYPE_DEFINE(CLensResource)
ZYR_PRESENCE_TYPE_DEFINE(CPOIConfigResource)

CResourceBlob::CResourceBlob() : data(EmptyBlockMarker()), size(0), allocator(GetCurrentAllocator()) {}

CResourceBlob::~CResourceBlob()
{
    ReleaseOwned();
}

void CResourceBlob::Adopt(void* blob, u64 bytes)
{
    if (blob == nullptr)
        return;
    ReleaseOwned();
    data = blob;
    size = bytes;
    // Remembered because another allocator may be current when ReleaseOwned frees the blob.
    allocator = GetCurrentAllocator();
    m_owned = true;
}

ErrCode CResourceBlob::Load(CMemStream& stream)
{
    u32 count = 0;
    if (const ErrCode code = stream.Read(sizeof(count), &count); code != kOk)
        return code;
    size = count;
    if (count == 0)
        return kOk;
    void* mapped = nullptr;
    if (const ErrCode code = stream.Map(&mapped, count); code != kOk)
    {
        // size already held count; data and m_owned are untouched, so an adopted blob is still
        // freed later.
        size = 0;
        return code;
    }
    // The mapped bytes replace an adopted blob, which would otherwise be lost.
    ReleaseOwned();
    data = mapped;
    return kOk;
}

void CResourceBlob::Unload()
{
    ReleaseOwned();
    data = nullptr;
    size = 0;
}

void CResourceBlob::ReleaseOwned()
{
    if (!m_owned)
        return;
    // With the flag cleared, the destructor running after Unload frees nothing a second time.
    m_owned = false;
    if (allocator != nullptr)
        allocator->Free(data);
}

CAttributesResource::CAttributesResource(const CPresenceInit& init) : CResource(init)
{
    if (const auto* record = dynamic_cast<const CAttributesResourceInit*>(&init); record != nullptr)
        blob.Adopt(record->data, record->size);
}

CAttributesResource::~CAttributesResource() = default;

void CAttributesResource::Unload()
{
    blob.Unload();
}

ErrCode CAttributesResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return blob.Load(streams[kAssetVariantPrimary]);
}
} // namespace NZyrEngine
