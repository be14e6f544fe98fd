#pragma once

#include "containers/array.h"
#include "gs/shader_set_instance.h"
#include "gs/stored_fields.h"
#include "resource/resource_instance.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
// The stored material record (360 bytes, attached in place): offsets of its fields.
namespace NMaterialRecord
{
constexpr u64 kMaterialFx = 0;            // u64 asset symbol
constexpr u64 kMaterialSwf = 8;           // u64
constexpr u64 kBakeColor = 16;            // 4 × f32
constexpr u64 kBakeEmissiveColor = 32;    // 4 × f32
constexpr u64 kBlendMode = 48;            // u16
constexpr u64 kMatType = 50;              // u16
constexpr u64 kFlags = 52;                // u32: bit 1 casts shadows
constexpr u64 kShadowFadeDist = 56;       // f32
constexpr u64 kMaterialProps = 64;        // array of 4-byte words: the parameter block
constexpr u64 kMaterialPropOffsets = 120; // sorted table of {u64 name, u32 byte offset, pad}, signed keys
constexpr u64 kUvSets = 184;              // array of 8-byte entries
constexpr u64 kPermutations = 240;        // sorted table of {u32 key, pad, u64 shader-set asset}, unsigned keys
constexpr u64 kAuxillaryInputs = 304;     // array of 32-byte input entries
constexpr u64 kBytes = 360;
constexpr u64 kTableEntryBytes = 16;
} // namespace NMaterialRecord

constexpr u32 kMaterialFlagCastsShadows = 1u << 1;
constexpr u32 kMaterialTypeCount = 17;
// The "Low-Res Transparent" material type.
constexpr u32 kMaterialTypeLowResTransparent = 3;
// The types a mesh may be drawn with: 0-4 and 9-16.
constexpr u32 kMeshMaterialTypeMask = 0x1FE1F;

// Material types: their names and which passes draw them; every predicate is false past type 16.
const char* GetMaterialTypeName(u32 type);
bool IsMainPassMaterialType(u32 type);
bool IsPrepassMaterialType(u32 type);
bool IsShadowMaterialType(u32 type);
bool IsTransparentMaterialType(u32 type);
// 4 for transparent types, 2 for "Alpha Tested", 1 for every other type.
u32 ShadowKindOfMaterialType(u32 type);

// A material asset: type, blend mode, flags, the parameter block with its name table, and the shader set of
// each permutation.
class CGMaterialResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGMaterialResource, CResource, false, "CGMaterialResource")
    ZYR_RESOURCE_ASSET_TYPES(4421411735ull, kAssetMaskPrimary)

public:
    explicit CGMaterialResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGMaterialResource() override;

    // Forgets the record.
    void Unload() override;
    // Attaches the 360-byte record (size check included). 0 or an error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    const u8* GetRecord() const { return m_record; }
    // The parameter block's words.
    SStoredArray GetMaterialProps() const;
    // The permutation table's entries (16 bytes each).
    SStoredArray GetPermutations() const;
    // The name → byte offset table's entries (16 bytes each).
    SStoredArray GetPropertyOffsets() const;
    u32 GetType() const;
    u32 GetFlags() const;

private:
    u8* m_record = nullptr;
};

// A user's instance of a material: its own copy of the parameter block and one shader-set instance per
// permutation, in the order of the permutation table.
class CGMaterial : public CResourceInstanceT<CGMaterialResource>
{
public:
    CGMaterial() = default;
    ~CGMaterial() override = default;

    // Acquires the material; with non-zero flags loads and activates one shader-set instance per permutation
    // (the first error ends it; instances made before stay). 0 or an error.
    ErrCode Load(CSymbol64 asset, u32 flags) override;
    // With non-zero flags deactivates, unloads and destroys the permutation instances (the first error ends it),
    // then the common unload.
    ErrCode Unload(u32 flags) override;
    // Takes the record's blend mode and a fresh copy of its parameter block, then the common activate.
    ErrCode Activate() override;

    // The shader-set instance of a permutation key (binary search of the table by unsigned key), or null.
    CGShaderSetInstance* FindPermutation(u32 key) const;
    // The instance's parameter block and its bytes; null and 0 when empty.
    const u32* GetParameterData(u64* size) const;
    // The record's name → offset table.
    SStoredArray GetParameterOffsets() const;
    // Writes value at the offset the name table gives name (signed 64-bit keys) in this instance's block only;
    // false, nothing written, for a name not listed or an offset past the block.
    bool SetParameter(CSymbol64 name, f32 value);
    // The byte offset the name table gives name (signed 64-bit keys, binary search); -1 for a name not listed.
    i64 FindParameterOffset(CSymbol64 name) const;
    // Writes a 32-bit value at byteOffset of this instance's block; false, nothing written, past the block.
    bool WriteParameterWord(u64 byteOffset, u32 value);
    f32 GetShadowFadeDistance() const;
    // True when flags bit 1 is set and the type is 0-4, 9 or 12.
    bool CastsShadows() const;
    u32 GetBlendMode() const { return m_blendMode; }
    // Replaces the blend-state index the asset gave (a pass that draws the material with its own blend).
    void SetBlendMode(u32 mode) { m_blendMode = mode; }
    u64 GetPermutationCount() const { return m_permutations.size(); }
    CGShaderSetInstance* GetPermutation(u64 i) const { return m_permutations[i].get(); }

private:
    u32 m_blendMode = 0;
    CArray<u32> m_parameters{32};
    std::vector<std::unique_ptr<CGShaderSetInstance>> m_permutations;
};

// 0 when the material's type has its bit set in allowedMask; else a code error with the message
// Material type "<name>" is invalid (the number in place of a name past type 16).
ErrCode CheckMaterialType(const CGMaterial& material, u32 allowedMask);
// CheckMaterialType with the mesh types' mask.
ErrCode CheckMeshMaterialType(const CGMaterial& material);
} // namespace NZyrEngine
