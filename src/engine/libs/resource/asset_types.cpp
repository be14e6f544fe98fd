/*
 * Derives asset type symbols by continuing a class symbol over a suffix, and adds or releases the
 * matching folder aliases in the path database. The "_cache" twin is recomputed from the type each
 * time, so a caller needs to keep only the type to release both aliases. RegisterAssetTypePaths
 * also links the pair to the class, while AddAssetTypePaths stops once they are added.
 */
#include "resource/asset_types.h"

#include "containers/fixed_string.h"
#include "os/path_db.h"

namespace NZyrEngine
{
namespace
{
constexpr const char* kVariantSuffixes[kAssetVariantCount] = {"Win7", "Win7GPU"};
constexpr const char* kVariantFolders[kAssetVariantCount] = {"primary", "gpu"};

// Adds the alias of type and its "_cache" twin; false without a database or for an unknown variant.
bool AddTypeAliases(CPathDb* db, CSymbol64 type, u64 version, u32 variant)
{
    if (db == nullptr || variant >= kAssetVariantCount)
        return false;
    char name[kPathCapacity];
    // For variant 1, type 0xAB and version 7 the name is gpu/00000000000000ab/v7; both aliases
    // share it and differ in their root.
    FormatString512(name, "%s/%016llx/v%llu", kVariantFolders[variant], static_cast<unsigned long long>(type.Value()),
                    static_cast<unsigned long long>(version));
    db->AddAlias(type, db->GetDataWin7Root(), name, version, "");
    db->AddAlias(MakeAssetTypeCacheSymbol(type), db->GetNetCacheWin7Root(), name, version, "");
    return true;
}
} // namespace

CSymbol64 MakeAssetTypeSymbol(CSymbol64 cls, u32 variant)
{
    if (variant >= kAssetVariantCount)
        return CSymbol64();
    return CSymbol64::Extend(cls, kVariantSuffixes[variant]);
}

SAssetTypes MakeAssetTypes(CSymbol64 cls, u32 variantMask)
{
    SAssetTypes types;
    // A mask of 2 fills types[1] alone; bits at or above kAssetVariantCount are ignored.
    for (u32 variant = 0; variant < kAssetVariantCount; ++variant)
        if ((variantMask & (1u << variant)) != 0)
            types.types[variant] = MakeAssetTypeSymbol(cls, variant);
    return types;
}

CSymbol64 MakeAssetTypeCacheSymbol(CSymbol64 type)
{
    return CSymbol64::Extend(type, "_cache");
}

bool RegisterAssetTypePaths(CSymbol64 cls, CSymbol64 type, u64 version, u32 variant)
{
    CPathDb* db = GetPathDb();
    if (!AddTypeAliases(db, type, version, variant))
        return false;
    // AddTypeAliases has already refused a null db, so it can be used here.
    db->LinkSymbol(type, cls.Value());
    db->LinkSymbol(MakeAssetTypeCacheSymbol(type), cls.Value());
    return true;
}

void UnregisterAssetTypePaths(CSymbol64 type)
{
    CPathDb* db = GetPathDb();
    if (db == nullptr)
        return;
    db->ReleaseAlias(type);
    db->ReleaseAlias(MakeAssetTypeCacheSymbol(type));
}

bool AddAssetTypePaths(CSymbol64 cls, u32 variant, u64 version)
{
    return AddTypeAliases(GetPathDb(), MakeAssetTypeSymbol(cls, variant), version, variant);
}

void ReleaseAssetTypePaths(CSymbol64 cls, u32 variant)
{
    // An unknown variant would yield the empty symbol, and the release would then run on that
    // symbol and its twin.
    if (variant < kAssetVariantCount)
        UnregisterAssetTypePaths(MakeAssetTypeSymbol(cls, variant));
}
} // namespace NZyrEngine
