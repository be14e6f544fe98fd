#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// Asset variants: the primary data, read in place while the resource lives, and the GPU data, handed to the
// graphics device while the resource loads and released afterwards.
constexpr u32 kAssetVariantPrimary = 0;
constexpr u32 kAssetVariantGpu = 1;
constexpr u32 kAssetVariantCount = 2;
// Variant mask bits of a class's asset types.
constexpr u32 kAssetMaskPrimary = 1u << kAssetVariantPrimary;
constexpr u32 kAssetMaskGpu = 1u << kAssetVariantGpu;

// The asset type of each variant of a resource class; the empty symbol where the class has no such variant.
struct SAssetTypes
{
    CSymbol64 types[kAssetVariantCount];
};

// The asset type of class cls for a variant: the class symbol continued over "Win7", then "GPU" for the GPU
// variant, so that it equals the symbol of the class name followed by those letters.
CSymbol64 MakeAssetTypeSymbol(CSymbol64 cls, u32 variant);
// The asset types of cls for the variants whose bit is set in variantMask; the others stay empty.
SAssetTypes MakeAssetTypes(CSymbol64 cls, u32 variantMask);
// The symbol of the net-cache twin of an asset type's folder alias: the type continued over "_cache".
CSymbol64 MakeAssetTypeCacheSymbol(CSymbol64 type);

// Registers the loose-asset folders of one asset type of cls in the process's path database: the alias type under
// the data platform root and its "_cache" twin under the net-cache platform root, both named
// "<primary|gpu>/<type as 16 hex digits>/v<version>" with the version as their value, and links both to cls. A
// second registration counts one more reference. False when there is no path database.
bool RegisterAssetTypePaths(CSymbol64 cls, CSymbol64 type, u64 version, u32 variant);
// Gives back one registration made by RegisterAssetTypePaths for type: one reference of each of its two aliases;
// an alias goes with its last reference. Nothing without a path database.
void UnregisterAssetTypePaths(CSymbol64 type);
// Adds the two aliases of MakeAssetTypeSymbol(cls, variant), without linking them to cls; false without a database.
bool AddAssetTypePaths(CSymbol64 cls, u32 variant, u64 version);
// Releases one reference of each of the two aliases of MakeAssetTypeSymbol(cls, variant).
void ReleaseAssetTypePaths(CSymbol64 cls, u32 variant);

// Registers the asset types of resource class T (its static GetFileTypeOf and GetVersionOf), every variant whose
// type is not empty, as an installation does.
template <class T> void RegisterResourceAssetTypes()
{
    for (u32 variant = 0; variant < kAssetVariantCount; ++variant)
        if (const CSymbol64 type = T::GetFileTypeOf(variant); !type.IsEmpty())
            RegisterAssetTypePaths(T::kTypeSymbol, type, T::GetVersionOf(), variant);
}
// Gives back what RegisterResourceAssetTypes<T> registered, as a removal does.
template <class T> void UnregisterResourceAssetTypes()
{
    for (u32 variant = 0; variant < kAssetVariantCount; ++variant)
        if (const CSymbol64 type = T::GetFileTypeOf(variant); !type.IsEmpty())
            UnregisterAssetTypePaths(type);
}
} // namespace NZyrEngine
