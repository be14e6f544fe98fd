#pragma once

#include "gs/stored_fields.h"
#include "gs/texture_resource.h"
#include "resource/resource.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
// The stored material-effect record (584 bytes, attached in place): offsets of its arrays and groups.
namespace NMaterialFXRecord
{
constexpr u64 kInheritance = 0;   // array of u64
constexpr u64 kSoundAttrs = 56;   // 8-byte entries
constexpr u64 kSounds = 112;      // 24-byte entries
constexpr u64 kParticles = 168;   // 16-byte entries
constexpr u64 kDamage = 224;      // 32-byte entries: heightmapid u64, layerblendmapid u64, four u32
constexpr u64 kScorch = 280;      // 24-byte entries: scorchmapid u64, four u32
constexpr u64 kPhysics = 336;     // 24-byte entries
constexpr u64 kBallisticsCategory = 392;
constexpr u64 kEffCollision = 400; // 40-byte entries
constexpr u64 kEffDestruction = 456;
constexpr u64 kEffDamage = 464;    // eight u32 entry indices
constexpr u64 kEffSound = 496;
constexpr u64 kEffFootprint = 520;
constexpr u64 kAssets = 528;       // 24-byte entries
constexpr u64 kBytes = 584;
constexpr u64 kDamageEntryBytes = 32;
constexpr u64 kScorchEntryBytes = 24;
} // namespace NMaterialFXRecord

// The effect table of a surface material: what the game plays when the surface is hit, scraped or destroyed.
class CGMaterialFXResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGMaterialFXResource, CResource, false, "CGMaterialFXResource")
    ZYR_RESOURCE_ASSET_TYPES(1458690891ull, kAssetMaskPrimary)

public:
    explicit CGMaterialFXResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGMaterialFXResource() override;

    // Forgets the record.
    void Unload() override;
    // Attaches the 584-byte record and its arrays' blocks (size check included). 0 or an error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    const u8* GetRecord() const { return m_record; }
    // An array of the record by its offset.
    SStoredArray GetArray(u64 offset) const;

private:
    u8* m_record = nullptr;
};

// Bytes of a lens flare record.
constexpr u64 kLensFlareRecordBytes = 2776;

// One lens flare definition, read in place by the renderer's flare pass.
class CGLensFlareResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGLensFlareResource, CResource, false, "CGLensFlareResource")
    ZYR_RESOURCE_ASSET_TYPES(1399672754ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGLensFlareResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGLensFlareResource() override;

    // Forgets the record.
    void Unload() override;
    // Maps the first 2,776 bytes of the primary stream (bytes after them are ignored). 0 or the stream's error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    const u8* GetRecord() const { return m_record; }

private:
    u8* m_record = nullptr;
};

// A user's material effect: the eight textures the effect names (bullet hit, shotgun hit, four scorches).
class CGMaterialFX : public CResourceInstanceT<CGMaterialFXResource>
{
public:
    static constexpr u32 kTextureCount = 8;

    // Acquires the effect; with non-zero flags checks the effdamage indices against damage and scorch (a data error
    // naming the field) and loads the textures with flags 1, the first error ending it. 0 or an error.
    ErrCode Load(CSymbol64 asset, u32 flags) override;
    // With non-zero flags unloads the textures (flag 1; the first error ends it), then the common unload.
    ErrCode Unload(u32 flags) override;
    // Activates the eight textures in order (the first error ends it), then the common activate.
    ErrCode Activate() override;
    // Deactivates them likewise, then the common deactivate.
    ErrCode Deactivate() override;

    // The record, null when not loaded.
    const u8* GetRecord() const { return Get() != nullptr ? Get()->GetRecord() : nullptr; }
    // For which 0 the view places of textures 0 and 1 (bullet hit), for 1 those of 2 and 3 (shotgun hit); other
    // values change nothing. A place is null for a texture without a resource.
    void GetHitTextures(u32 which, IGsView*** first, IGsView*** second);
    // The view place of scorch texture i (0-3), null otherwise.
    IGsView** GetScorchTexture(u32 i);
    CGTexture& GetTexture(u32 i) { return m_textures[i]; }

private:
    IGsView** PlaceOf(u32 texture);

    CGTexture m_textures[kTextureCount];
};
} // namespace NZyrEngine
