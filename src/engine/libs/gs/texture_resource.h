#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "gs/texture_image.h"
#include "resource/resource.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
class CFile;

// The header record of a texture asset (232 bytes, stored first in its primary data). Mip 0 is the smallest mip
// (1 texel wide), mip count − 1 the full-size image. Offsets count from byte 4 of the texture's raw packfile.
struct STextureHeaderRecord
{
    u32 mipOffsets[kDdsMaxMips];
    // Bytes of each mip as stored in the packfile (what a streamed read takes).
    u32 storedMipSizes[kDdsMaxMips];
    // Bytes of each mip in the image.
    u32 mipSizes[kDdsMaxMips];
    u32 failed;
    u32 width;
    u32 height;
    u32 mipCount;
    u32 arraySize;
    u32 cube;
    // Device (DXGI-numbered) format.
    u32 format;
    u32 reserved;
    u16 arrayView;
    u16 pad0;
    u16 kept;
    u16 pad1;
};
static_assert(sizeof(STextureHeaderRecord) == 232);

// Bytes of a texture asset's primary data: the header record, six u32 values of the initial image (width,
// height, mip count, byte size, linear size, one unused) and two 16-byte values.
constexpr u64 kTexturePrimaryBytes = sizeof(STextureHeaderRecord) + 6 * 4 + 32;
// Bytes at the start of a raw texture packfile before the offsets count.
constexpr u64 kRawPackfilePrefixBytes = 4;

// Texture loading settings, process-wide: streaming on or off (off by default) and whether a texture whose
// missing mips cannot be read fails its load (by default it does). The game sets both off at start-up.
void SetTextureStreaming(u32 enabled, u32 failOnLoadError);
bool IsTextureStreamingEnabled();
bool IsTextureLoadErrorFatal();

// Construction record of a texture resource made around an existing view (null: an ordinary texture).
class CGTextureResourceInit : public CPresenceInit
{
public:
    // A record of the texture class around view (one reference is taken by the resource made from it).
    explicit CGTextureResourceInit(IGsView* existing);
    IGsView* view = nullptr;
};

// A texture: the header record of its whole mip chain and a GPU texture with a shader-resource view. Loading
// copies the asset's initial image (a DDS image of the smallest mips, from the GPU data) into a block of the GPU
// memory pool and makes the texture from it; with streaming off the missing mips are then read from the
// texture's raw packfile at once and the block is given back. Every value of the asset is checked before use:
// a mip count over 16, an initial image whose size or shape disagrees with the header record, packfile ranges
// past the file, and a pool that cannot give the block fail with a data error; nothing made from the asset stays.
class CGTextureResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGTextureResource, CResource, false, "CGTextureResource")
    ZYR_RESOURCE_ASSET_TYPES(4440421228ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGTextureResource(const CPresenceInit& init = GetInit());
    ~CGTextureResource() override;

    // Gives the image block back to the pool and releases the view; image size 0.
    void Unload() override;
    // Loads the texture from the stream pair (nothing for a texture made around a view); 0 or an error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
    // Brings the texture to its full mip count from its raw packfile; 0 or an error (nothing changed then).
    ErrCode LoadAllMips();
    // Frees the current image and view, then takes those of image: resident mips, edges and sizes; complete 0.
    void InstallImage(const SGTextureImage& image);

    // Marks the header failed: the texture keeps its mips and is never streamed again.
    void MarkStreamingFailed() { m_header.failed = 1; }
    // The shader-resource view, null until made.
    IGsView* GetView() const { return m_view; }
    // The address of the view field (what material effects hand out).
    IGsView** GetViewPlace() { return &m_view; }
    // The header record as loaded (null before).
    const STextureHeaderRecord* GetHeader() const { return m_headerRecord != nullptr ? &m_header : nullptr; }
    // The image block (kept only while streaming is on) and its bytes with the header area.
    u8* GetImage() const { return m_image; }
    u64 GetImageSize() const { return m_imageSize; }
    u32 GetResidentMips() const { return m_residentMips; }
    u32 GetWidth() const { return m_width; }
    u32 GetHeight() const { return m_height; }
    bool IsComplete() const { return m_complete != 0; }
    // The two 16-byte values of the asset.
    const u8* GetValueA() const { return m_valueA; }
    const u8* GetValueB() const { return m_valueB; }

private:
    // Steps 2-7 of a load: header, initial image, GPU texture. 0 or an error, nothing kept on failure.
    ErrCode LoadInitialImage(CMemStream (&streams)[kAssetVariantCount]);
    // Reads the missing mips of the open raw packfile into a grown image and installs it.
    ErrCode AddMissingMips(CFile& file);

    u8* m_headerRecord = nullptr;
    STextureHeaderRecord m_header{};
    IGsView* m_view = nullptr;
    u8* m_image = nullptr;
    u32 m_residentMips = 0;
    u32 m_width = 0;
    u32 m_height = 0;
    u64 m_imageSize = 0;
    u32 m_loaded = 1;
    u32 m_complete = 0;
    u8 m_valueA[16] = {};
    u8 m_valueB[16] = {};
};

// A user's texture. Loading the empty asset holds no resource and only marks the instance loaded.
class CGTexture : public CResourceInstanceT<CGTextureResource>
{
public:
    ErrCode Load(CSymbol64 asset, u32 flags) override;
    // The texture's view, null without a resource.
    IGsView* GetView() const { return Get() != nullptr ? Get()->GetView() : nullptr; }
};
} // namespace NZyrEngine
