#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "resource/resource.h"

namespace NZyrEngine
{
class CAllocator;
class CMemStream;

// The type record of the attribute resources: their type pair and an initial
// blob (pointer and size in bytes) that a resource built from the record takes
// over and frees through the allocator current at its construction. The records
// the classes make for themselves hold no blob.
class CAttributesResourceInit : public CPresenceInit
{
public:
    CAttributesResourceInit(CSymbol64 categorySymbol, CSymbol64 classSymbol, void* blobData = nullptr, u64 blobSize = 0)
        : CPresenceInit(categorySymbol, classSymbol), data(blobData), size(blobSize)
    {
    }

    void* data;
    u64 size;
};

// An opaque block of bytes held by a resource. A blob loaded from an asset is
// mapped in place from the primary stream, whose memory belongs to the resource
// loader and is never freed here; only a blob adopted from a type record is
// owned, and it is freed through allocator when it is dropped.
class CResourceBlob
{
public:
    // No blob: data is the empty-block marker, size 0, allocator the thread's current one.
    CResourceBlob();
    // Frees an owned blob; a mapped one is only forgotten.
    ~CResourceBlob();
    CResourceBlob(const CResourceBlob&) = delete;
    CResourceBlob& operator=(const CResourceBlob&) = delete;

    // Takes over bytes bytes at blob (null is ignored), to be freed through the thread's current allocator.
    void Adopt(void* blob, u64 bytes);
    // Reads a u32 byte count, then maps that many bytes of stream in place; bytes after them are not read. A
    // count of 0 leaves data as it was with size 0. 0 or the stream's error: a failed count leaves the blob as it
    // was, a failed map leaves size 0.
    ErrCode Load(CMemStream& stream);
    // Forgets the blob (data null, size 0), freeing it when owned.
    void Unload();
    // True when the blob was adopted and is freed by this object.
    bool IsOwned() const { return m_owned; }

    // Address of the first byte; the empty-block marker before a blob was taken, null after Unload.
    void* data;
    // Bytes in the blob; 0 when there is none.
    u64 size;
    // The allocator an owned blob is freed through.
    CAllocator* allocator;

private:
    // Frees an owned blob and clears the ownership.
    void ReleaseOwned();

    bool m_owned = false;
};

// The common base of the attribute resources: one opaque blob that the engine
// does not interpret, mapped in place from the asset (a u32 byte count, then
// the bytes). Users read blob.data and blob.size. Never installed itself.
class CAttributesResource : public CResource
{
    ZYR_PRESENCE_TYPE(CAttributesResource, CResource, false, "CAttributesResource")
    ZYR_RESOURCE_ASSET_TYPES(1416450647, kAssetMaskPrimary)

public:
    // An empty blob; a CAttributesResourceInit record with a blob gives its blob to the resource.
    explicit CAttributesResource(const CPresenceInit& init = GetInit());
    // Frees an adopted blob, then the resource part.
    ~CAttributesResource() override;

    // Forgets the blob: data null, size 0.
    void Unload() override;
    // Maps the blob from the primary stream; 0 or the stream's error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    CResourceBlob blob;
};

// Hit-effect attributes; shares its base's data version.
class CHitFXResource : public CAttributesResource
{
    ZYR_PRESENCE_TYPE(CHitFXResource, CAttributesResource, false, "CHitFXResource")
    ZYR_RESOURCE_ASSET_TYPES(CAttributesResource::kAssetVersion, kAssetMaskPrimary)

public:
    explicit CHitFXResource(const CPresenceInit& init = GetInit()) : CAttributesResource(init) {}
};

// Lens configuration attributes.
class CLensConfigResource : public CAttributesResource
{
    ZYR_PRESENCE_TYPE(CLensConfigResource, CAttributesResource, false, "CLensConfigResource")
    ZYR_RESOURCE_ASSET_TYPES(2840305369, kAssetMaskPrimary)

public:
    explicit CLensConfigResource(const CPresenceInit& init = GetInit()) : CAttributesResource(init) {}
};

// Lens attributes.
class CLensResource : public CAttributesResource
{
    ZYR_PRESENCE_TYPE(CLensResource, CAttributesResource, false, "CLensResource")
    ZYR_RESOURCE_ASSET_TYPES(2840317841, kAssetMaskPrimary)

public:
    explicit CLensResource(const CPresenceInit& init = GetInit()) : CAttributesResource(init) {}
};

// Point-of-interest configuration attributes.
class CPOIConfigResource : public CAttributesResource
{
    ZYR_PRESENCE_TYPE(CPOIConfigResource, CAttributesResource, false, "CPOIConfigResource")
    ZYR_RESOURCE_ASSET_TYPES(2806086448, kAssetMaskPrimary)

public:
    explicit CPOIConfigResource(const CPresenceInit& init = GetInit()) : CAttributesResource(init) {}
};
} // namespace NZyrEngine
