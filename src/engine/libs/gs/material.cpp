/*
 * Attaches a stored material record in place and gives each user of it a separate, writable
 * instance. CGMaterialResource reads fields straight out of the record; CGMaterial copies the
 * parameter block and blend mode in Activate and, with non-zero flags, builds one shader set per
 * permutation in Load. Look-ups by name or key share a binary search over the record's sorted
 * 16-byte entries. Type tests are bit masks indexed by the material type, and CheckMaterialType
 * turns a failed one into an error.
 */
#include "gs/material.h"

#include "containers/error.h"
#include "containers/sorted_table.h"
#include "io/binary_stream_attach.h"
#include "io/mem_stream.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{

constexpr SAttachField kMaterialFields[] = {
    {NMaterialRecord::kMaterialProps, 4, nullptr}, {NMaterialRecord::kMaterialPropOffsets, NMaterialRecord::kTableEntryBytes, nullptr}, {NMaterialRecord::kUvSets, 8, nullptr},
    {NMaterialRecord::kPermutations, NMaterialRecord::kTableEntryBytes, nullptr}, {NMaterialRecord::kAuxillaryInputs, 32, nullptr},
};
constexpr SAttachLayout kMaterialLayout = {NMaterialRecord::kBytes, kMaterialFields, std::size(kMaterialFields)};

const char* const kTypeNames[kMaterialTypeCount] = {
    "Deferred Opaque", "Forward Opaque", "Forward Transparent", "Low-Res Transparent", "Solid Transparent",
    "Full Screen Effect", "Particles", "2D", "Debug", "Alpha Tested", "Skirt", "Refraction", "Hair", "Skydome",
    "Outline", "Outline Depth Fail", "Transparent (Post AA)",
};

// The range test comes first because a missing record gives type ~0u, and shifting a 32-bit value
// by 32 or more is undefined.
bool MaterialTypeBit(u32 mask, u32 type)
{
    return type < kMaterialTypeCount && ((mask >> type) & 1u) != 0;
}

// Index of the first table entry whose key is not below key (keys compared as Key), and whether it matches.
template <class Key> u64 TableLowerBound(const SStoredArray& table, Key key, bool* found)
{
    // Key sets the sort order as well as the width. As i64, a name with its top bit set is
    // negative and sorts before 0; compared as u64 it would sort last, and the search could miss
    // it.
    const auto keyAt = [&table](u64 i) { return LoadStored<Key>(table.At(i, NMaterialRecord::kTableEntryBytes), 0); };
    const u64 at = SortedLowerBound(table.count, key, keyAt);
    *found = at < table.count && keyAt(at) == key;
    return at;
}
} // namespace

const char* GetMaterialTypeName(u32 type)
{
    return type < kMaterialTypeCount ? kTypeNames[type] : nullptr;
}

bool IsMainPassMaterialType(u32 type)
{
    // 0x1FE1E has bits 1-4 and 9-16 set, so type 0 is left out.
    return MaterialTypeBit(0x1FE1E, type);
}

bool IsPrepassMaterialType(u32 type)
{
    // 0x1213 sets bits 0, 1, 4, 9 and 12; type 4 passes here although IsTransparentMaterialType
    // also holds for it.
    return MaterialTypeBit(0x1213, type);
}

bool IsShadowMaterialType(u32 type)
{
    // 0x121F sets bits 0-4, 9 and 12. CGMaterial::CastsShadows repeats the mask, so the two have
    // to change together.
    return MaterialTypeBit(0x121F, type);
}

bool IsTransparentMaterialType(u32 type)
{
    return MaterialTypeBit(0x10C1C, type);
}

u32 ShadowKindOfMaterialType(u32 type)
{
    if (IsTransparentMaterialType(type))
        return 4;
    return type == 9 ? 2 : 1;
}

ZYR_PRESENCE_TYPE_DEFINE(CGMaterialResource)

CGMaterialResource::~CGMaterialResource() = default;

void CGMaterialResource::Unload()
{
    m_record = nullptr;
}

ErrCode CGMaterialResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    u8* record = nullptr;
    if (const ErrCode code = AttachRecordBytes(&streams[kAssetVariantPrimary], kMaterialLayout, &record); code != kOk)
        return code;
    // Set only on success. The pointer refers to the stream's own bytes, so those must stay in
    // place while the resource is used.
    m_record = record;
    return kOk;
}

SStoredArray CGMaterialResource::GetMaterialProps() const
{
    return m_record != nullptr ? LoadStoredArray(m_record, NMaterialRecord::kMaterialProps) : SStoredArray{};
}

SStoredArray CGMaterialResource::GetPermutations() const
{
    return m_record != nullptr ? LoadStoredArray(m_record, NMaterialRecord::kPermutations) : SStoredArray{};
}

SStoredArray CGMaterialResource::GetPropertyOffsets() const
{
    return m_record != nullptr ? LoadStoredArray(m_record, NMaterialRecord::kMaterialPropOffsets) : SStoredArray{};
}

u32 CGMaterialResource::GetType() const
{
    return m_record != nullptr ? LoadStored<u16>(m_record, NMaterialRecord::kMatType) : ~0u;
}

u32 CGMaterialResource::GetFlags() const
{
    return m_record != nullptr ? LoadStored<u32>(m_record, NMaterialRecord::kFlags) : 0;
}

ErrCode CGMaterial::Load(CSymbol64 asset, u32 flags)
{
    if (const ErrCode code = CResourceInstanceT<CGMaterialResource>::Load(asset, flags); code != kOk)
        return code;
    if (flags != 0)
    {
        const SStoredArray table = Get()->GetPermutations();
        m_permutations.reserve(table.count);
        for (u64 i = 0; i < table.count; ++i)
        {
            // The instance is stored before it loads, so its index equals the table index that
            // FindPermutation uses, and one that fails to load stays in the vector too.
            m_permutations.push_back(std::make_unique<CGShaderSetInstance>());
            const u64 shaderSet = LoadStored<u64>(table.At(i, NMaterialRecord::kTableEntryBytes), 8);
            if (const ErrCode code = m_permutations.back()->LoadAndActivate(CSymbol64(shaderSet)); code != kOk)
                return code;
        }
    }
    return FinishLoad();
}

ErrCode CGMaterial::Unload(u32 flags)
{
    if (flags != 0)
    {
        for (auto& permutation : m_permutations)
            if (const ErrCode code = permutation->DeactivateAndUnload(); code != kOk)
                return code;
        // Reached only when each instance unloaded without error. Emptying the vector keeps a
        // later Load from appending behind old entries and shifting the indices.
        m_permutations.clear();
    }
    return CResourceInstance::Unload(flags);
}

ErrCode CGMaterial::Activate()
{
    if (const CGMaterialResource* resource = Get(); resource != nullptr && resource->GetRecord() != nullptr)
    {
        // Activation overwrites what SetBlendMode, SetParameter and WriteParameterWord changed, so
        // such changes have to be made again after it.
        m_blendMode = LoadStored<u16>(resource->GetRecord(), NMaterialRecord::kBlendMode);
        const SStoredArray props = resource->GetMaterialProps();
        m_parameters.Clear();
        if (props.count != 0 && m_parameters.Reserve(props.count))
            for (u64 i = 0; i < props.count; ++i)
                m_parameters.Add(LoadStored<u32>(props.data, 4 * i));
    }
    return CResourceInstance::Activate();
}

CGShaderSetInstance* CGMaterial::FindPermutation(u32 key) const
{
    if (Get() == nullptr)
        return nullptr;
    const SStoredArray table = Get()->GetPermutations();
    if (table.count == 0)
        return nullptr;
    bool found = false;
    const u64 index = TableLowerBound<u32>(table, key, &found);
    // After a Load with zero flags the vector is empty while the table still has keys, hence the
    // size test.
    return found && index < m_permutations.size() ? m_permutations[index].get() : nullptr;
}

const u32* CGMaterial::GetParameterData(u64* size) const
{
    *size = m_parameters.Count() * sizeof(u32);
    return m_parameters.IsEmpty() ? nullptr : m_parameters.Data();
}

SStoredArray CGMaterial::GetParameterOffsets() const
{
    return Get() != nullptr ? Get()->GetPropertyOffsets() : SStoredArray{};
}

bool CGMaterial::SetParameter(CSymbol64 name, f32 value)
{
    const i64 offset = FindParameterOffset(name);
    u32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return offset >= 0 && WriteParameterWord(static_cast<u64>(offset), bits);
}

i64 CGMaterial::FindParameterOffset(CSymbol64 name) const
{
    const SStoredArray table = GetParameterOffsets();
    bool found = false;
    const u64 index = TableLowerBound<i64>(table, name.Signed(), &found);
    if (!found)
        return -1;
    // The unsigned offset widens to i64, so even 0xFFFFFFFF stays positive and cannot be mistaken
    // for the -1 of a missing name.
    return LoadStored<u32>(table.At(index, NMaterialRecord::kTableEntryBytes), 8);
}

bool CGMaterial::WriteParameterWord(u64 byteOffset, u32 value)
{
    const u64 bytes = m_parameters.Count() * sizeof(u32);
    // Testing byteOffset first keeps the subtraction from wrapping. In a 12-byte block, offset 8
    // leaves 4 bytes and fits, 10 leaves 2 and fails, and 16 fails the first test.
    if (byteOffset > bytes || bytes - byteOffset < sizeof value)
        return false;
    std::memcpy(reinterpret_cast<u8*>(m_parameters.Data()) + byteOffset, &value, sizeof value);
    return true;
}

f32 CGMaterial::GetShadowFadeDistance() const
{
    return Get() != nullptr && Get()->GetRecord() != nullptr ? LoadStored<f32>(Get()->GetRecord(), NMaterialRecord::kShadowFadeDist)
                                                             : 0.0f;
}

bool CGMaterial::CastsShadows() const
{
    if (Get() == nullptr)
        return false;
    return (Get()->GetFlags() & kMaterialFlagCastsShadows) != 0 && MaterialTypeBit(0x121F, Get()->GetType());
}

ErrCode CheckMaterialType(const CGMaterial& material, u32 allowedMask)
{
    // Without a resource the type is ~0u, which passes no mask, and the message shows 4294967295.
    const u32 type = material.Get() != nullptr ? material.Get()->GetType() : ~0u;
    if (MaterialTypeBit(allowedMask, type))
        return kOk;
    char message[256];
    if (const char* name = GetMaterialTypeName(type); name != nullptr)
        std::snprintf(message, sizeof message, "Material type \"%s\" is invalid", name);
    else
        std::snprintf(message, sizeof message, "Material type \"%u\" is invalid", type);
    return ZYR_RAISE(kCodeError, "%s", message);
}

ErrCode CheckMeshMaterialType(const CGMaterial& material)
{
    return CheckMaterialType(material, kMeshMaterialTypeMask);
}
} // namespace NZyrEngine
