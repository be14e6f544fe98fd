/*
 * Attaches stored material-effect and lens-flare records in place and loads the eight textures a
 * material effect needs. CGMaterialFX::Load follows indices in the record's effdamage group to
 * entries of the damage and scorch arrays, and loads the texture symbols at the start of those
 * entries into m_textures. The later stages walk that array, and the getters find a texture by
 * fixed position, so the order of kSources decides which texture each getter returns.
 */
#include "gs/material_fx.h"

#include "containers/error.h"
#include "io/binary_stream_attach.h"
#include "io/mem_stream.h"

namespace NZyrEngine
{
namespace
{

constexpr SAttachField kMaterialFXFields[] = {
    {NMaterialFXRecord::kInheritance, 8, nullptr},       {NMaterialFXRecord::kSoundAttrs, 8, nullptr},  {NMaterialFXRecord::kSounds, 24, nullptr},
    {NMaterialFXRecord::kParticles, 16, nullptr},        {NMaterialFXRecord::kDamage, NMaterialFXRecord::kDamageEntryBytes, nullptr}, {NMaterialFXRecord::kScorch, NMaterialFXRecord::kScorchEntryBytes, nullptr},
    {NMaterialFXRecord::kPhysics, 24, nullptr},          {NMaterialFXRecord::kEffCollision, 40, nullptr}, {NMaterialFXRecord::kAssets, 24, nullptr},
};
constexpr SAttachLayout kMaterialFXLayout = {NMaterialFXRecord::kBytes, kMaterialFXFields, std::size(kMaterialFXFields)};

// The effdamage fields the instance loads textures of: field name, index in the group, array and textures.
struct STextureSource
{
    const char* field;
    u32 index;
    bool damage;
};
// Damage sources take two texture places and scorch sources one, filled in this order: 0-1
// bullethit, 2-3 shotgunhit, 4-7 the scorches. GetHitTextures and GetScorchTexture count on these
// positions. The index is a word within effdamage, so shotgunhit is read at kEffDamage + 8.
constexpr STextureSource kSources[] = {
    {"bullethit", 0, true},   {"shotgunhit", 2, true},         {"largescorch", 4, false},
    {"smallscorch", 5, false}, {"thermitecloudscorch", 6, false}, {"triplebarrelscorch", 7, false},
};
} // namespace

ZYR_PRESENCE_TYPE_DEFINE(CGMaterialFXResource)

CGMaterialFXResource::~CGMaterialFXResource() = default;

void CGMaterialFXResource::Unload()
{
    m_record = nullptr;
}

ErrCode CGMaterialFXResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    u8* record = nullptr;
    if (const ErrCode code = AttachRecordBytes(&streams[kAssetVariantPrimary], kMaterialFXLayout, &record);
        code != kOk)
        return code;
    m_record = record;
    return kOk;
}

SStoredArray CGMaterialFXResource::GetArray(u64 offset) const
{
    return m_record != nullptr ? LoadStoredArray(m_record, offset) : SStoredArray{};
}

ZYR_PRESENCE_TYPE_DEFINE(CGLensFlareResource)

CGLensFlareResource::~CGLensFlareResource() = default;

void CGLensFlareResource::Unload()
{
    m_record = nullptr;
}

ErrCode CGLensFlareResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    void* record = nullptr;
    if (const ErrCode code = streams[kAssetVariantPrimary].Map(&record, kLensFlareRecordBytes); code != kOk)
        return code;
    m_record = static_cast<u8*>(record);
    return kOk;
}

ErrCode CGMaterialFX::Load(CSymbol64 asset, u32 flags)
{
    if (const ErrCode code = CResourceInstanceT<CGMaterialFXResource>::Load(asset, flags); code != kOk)
        return code;
    if (flags != 0)
    {
        const CGMaterialFXResource& fx = *Get();
        const SStoredArray damage = fx.GetArray(NMaterialFXRecord::kDamage);
        const SStoredArray scorch = fx.GetArray(NMaterialFXRecord::kScorch);
        // Every index is checked before any texture is loaded.
        for (const STextureSource& source : kSources)
        {
            const u32 entry = LoadStored<u32>(fx.GetRecord(), NMaterialFXRecord::kEffDamage + 4 * source.index);
            const u64 count = source.damage ? damage.count : scorch.count;
            // The last valid entry is count - 1, so an empty array rejects even index 0.
            if (entry >= count)
                return ZYR_RAISE(kDataError, "Material effect %016llx: effdamage.%s (%u) is past %s (%llu entries)",
                                 static_cast<unsigned long long>(asset.Value()), source.field, entry,
                                 source.damage ? "damage" : "scorch", static_cast<unsigned long long>(count));
        }
        // Runs on across both loops, since a damage source advances it by two.
        u32 texture = 0;
        for (const STextureSource& source : kSources)
        {
            const u32 entry = LoadStored<u32>(fx.GetRecord(), NMaterialFXRecord::kEffDamage + 4 * source.index);
            const u8* at = source.damage ? damage.At(entry, NMaterialFXRecord::kDamageEntryBytes) : scorch.At(entry, NMaterialFXRecord::kScorchEntryBytes);
            const u32 symbols = source.damage ? 2 : 1;
            // The symbols are consecutive 8-byte values at the start of the entry. An error
            // returns at once, which leaves the textures loaded so far in place and FinishLoad not
            // called.
            for (u32 s = 0; s < symbols; ++s, ++texture)
                if (const ErrCode code = m_textures[texture].Load(CSymbol64(LoadStored<u64>(at, 8 * s)), 1);
                    code != kOk)
                    return code;
        }
    }
    return FinishLoad();
}

ErrCode CGMaterialFX::Unload(u32 flags)
{
    // Non-zero flags have to be passed here if Load had them; otherwise the textures are not
    // unloaded.
    if (flags != 0)
        for (CGTexture& texture : m_textures)
            if (const ErrCode code = texture.Unload(1); code != kOk)
                return code;
    return CResourceInstance::Unload(flags);
}

ErrCode CGMaterialFX::Activate()
{
    // The textures are activated before the instance itself; an error in one returns with the
    // earlier ones still active.
    for (CGTexture& texture : m_textures)
        if (const ErrCode code = texture.Activate(); code != kOk)
            return code;
    return CResourceInstance::Activate();
}

ErrCode CGMaterialFX::Deactivate()
{
    for (CGTexture& texture : m_textures)
        if (const ErrCode code = texture.Deactivate(); code != kOk)
            return code;
    return CResourceInstance::Deactivate();
}

IGsView** CGMaterialFX::PlaceOf(u32 texture)
{
    // Null without a resource; otherwise a pointer to the place of the view, so the caller
    // dereferences once more to reach the view.
    CGTextureResource* resource = m_textures[texture].Get();
    return resource != nullptr ? resource->GetViewPlace() : nullptr;
}

void CGMaterialFX::GetHitTextures(u32 which, IGsView*** first, IGsView*** second)
{
    // Neither output is written in this case, so callers have to set both beforehand. A which of 1
    // gives places 2 and 3.
    if (which > 1)
        return;
    *first = PlaceOf(2 * which);
    *second = PlaceOf(2 * which + 1);
}

IGsView** CGMaterialFX::GetScorchTexture(u32 i)
{
    // The scorch textures follow the four hit textures, so i = 3 reads place 7, the last.
    return i < 4 ? PlaceOf(4 + i) : nullptr;
}
} // namespace NZyrEngine
