#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "gs/texture_resource.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
class IGsView;

// A light volume record (112 bytes, read in place): fields by byte offset.
namespace NLightVolumeRecord
{
constexpr u64 kBytes = 112;
constexpr u64 kFirstTexture = 24; // u64: index in the data's texture list
constexpr u64 kSlotMode = 44;     // i32: 1 slot mask, 2 fixed slot
constexpr u64 kSlotValue = 48;    // u32: mask of light slots 0-6, or a slot number
constexpr u64 kSize = 52;         // f32[3]: the priority is 1 / (x · y · z)
constexpr u64 kType = 64;         // u32: 0-6
constexpr u64 kPosition = 68;     // f32[3]
constexpr u64 kOrientation = 80;  // f32[4]: quaternion x, y, z, w
constexpr u64 kHalfExtents = 96;  // f32[3]
} // namespace NLightVolumeRecord

// Textures of a volume type (0-6) and how many of them a binding holds.
constexpr u32 kLightVolumeTypeCount = 7;
constexpr u32 kLightVolumeTextureCounts[kLightVolumeTypeCount] = {4, 9, 5, 6, 9, 12, 12};
constexpr u32 kLightVolumeBindingSlots = 9;
// Light slots a volume can be tied to.
constexpr u32 kLightSlotCount = 7;

// The light-volume section of a scene: the volume records, the texture references of all volumes (each volume's
// consecutive from its first index), one second and one third texture per volume; a third texture equal to
// noThirdTexture means none.
struct SGLightVolumeData
{
    const u8* volumes = nullptr;
    u64 volumeCount = 0;
    // Lists of u64 asset symbols, read in place at any alignment.
    const u8* textures = nullptr;
    u64 textureCount = 0;
    const u8* secondTextures = nullptr;
    const u8* thirdTextures = nullptr;
    u64 noThirdTexture = ~0ull;
};
// The section as stored: u64 volume count, u64 texture count, u64 the "no third texture" symbol, the volume
// records, the texture list, the second and the third textures (u64 asset symbols). Fills out over the bytes
// (which must stay alive); a data error when the sizes do not add up or a count passes 65,536 volumes or 2^20
// textures.
ErrCode ParseLightVolumeData(const u8* bytes, u64 size, SGLightVolumeData* out);
// A data error for a volume whose type is above 6 or whose textures run past the texture list.
ErrCode ValidateLightVolumeData(const SGLightVolumeData& data);

// The textures one volume binds: its set (slots past its count hold the default texture), its second and its
// third texture (null: none).
struct SGLightVolumeBinding
{
    IGsView* slots[kLightVolumeBindingSlots] = {};
    IGsView* second = nullptr;
    IGsView* third = nullptr;
};

// The parameters of one light slot: three float4 of light data.
struct SGLightSlotParams
{
    CVector4 v[3];
};

// What a draw that picked a volume binds.
struct SGLightVolumeDrawInfo
{
    CMatrix44 matrix;
    SGLightSlotParams slotParams;
    u32 type;
    u32 textureCount;
    // The volume's slot mode (Lookup) or the slot result (FillDrawInfo: 0 none, 1 mask, 2 fixed).
    u32 slotMode;
    u32 slot;
    u64 volumeIndex;
    const SGLightVolumeBinding* binding;
};

// A volume handed to the lighting manager as a volume directional light.
struct SGLightVolumeLight
{
    IGsView* textureA = nullptr;
    IGsView* textureB = nullptr;
    CMatrix44 transform{};
    f32 parameters[12] = {};
    f32 extent[3] = {};
    f32 priority = 0.0f;
    i32 flagA = 0;
    i32 flagB = 0;
};
// Where RegisterVolumeLights sends its lights (the lighting manager's AddVolumeDirLight).
class ILightVolumeLightSink
{
public:
    virtual ~ILightVolumeLightSink() = default;
    virtual void AddVolumeDirLight(const SGLightVolumeLight& light) = 0;
};

// The default texture every unused slot and the default binding hold (the renderer installs its 1 × 1 texture
// before scenes load; not while they are queried).
void SetLightVolumeDefaultTexture(IGsView* view);
// The binding of scenes without volumes: every slot the default texture.
const SGLightVolumeBinding* GetDefaultLightVolumeBinding();

// parent × the inverse of the volume's rigid transform × a scale by 1 / half extents: with the identity as parent,
// world points map into the volume's box [-1, 1]³ (row vectors).
CMatrix44 LightVolumeMatrix(const u8* volume, const CMatrix44& parent);

// A scene's light volumes at run time: their textures, the bindings built from them, priorities and world-to-box
// matrices; nearest-volume queries for draws and per-frame registration as volume directional lights.
class CGLightVolumeSet
{
public:
    CGLightVolumeSet() = default;
    ~CGLightVolumeSet() { (void)Release(); }
    CGLightVolumeSet(const CGLightVolumeSet&) = delete;
    CGLightVolumeSet& operator=(const CGLightVolumeSet&) = delete;

    // Release, Attach, then every volume's textures (types 5 and 6 the first 9), its second texture and its third
    // unless none, and the bindings. The first failure is returned; nothing of the data is kept then.
    ErrCode Load(const SGLightVolumeData& data);
    // Release, the data validated, priorities and matrices (identity parent); bindings hold the default texture
    // until Load loads the textures. A data error keeps nothing.
    ErrCode Attach(const SGLightVolumeData& data);
    // Unloads every texture (the first failure returned after the rest) and forgets the data.
    ErrCode Release();
    // Recomputes every matrix for a new parent transform.
    void UpdateMatrices(const CMatrix44& parent);
    // The volume for a point: the nearest box (distance² in world units, 0 inside), among boxes within 2^-23 of
    // it the one of larger priority (smaller volume), on equal priority the earlier one. index −1 when none.
    void Find(const CVector3& point, f32* distance2, f32* priority, i64* index) const;
    // 1 with the found volume's record, else 0 with the default record (identity, default binding, type 1, 9
    // textures, slot mode 1, slot and index all ones).
    u32 Lookup(const CVector3& point, SGLightVolumeDrawInfo* out) const;
    // The record of volume k for light slot s: the slot result 1 (mask holds s), 2 (fixed slot) or 0, with that
    // slot's parameters when the result is not 0 and the slot below 7.
    void FillDrawInfo(u64 k, const SGLightSlotParams slotParams[kLightSlotCount], u32 lightSlot,
                      SGLightVolumeDrawInfo* out) const;
    // Registers every volume (or one default light without volumes) for the light slot.
    void RegisterVolumeLights(const CMatrix44& parent, const SGLightSlotParams slotParams[kLightSlotCount],
                              u32 lightSlot, ILightVolumeLightSink& sink) const;

    u64 GetVolumeCount() const { return m_data.volumeCount; }
    const SGLightVolumeBinding& GetBinding(u64 k) const { return m_bindings[k]; }
    f32 GetPriority(u64 k) const { return m_priorities[k]; }
    const CMatrix44& GetMatrix(u64 k) const { return m_matrices[k]; }
    u64 GetLoadedTextureCount() const { return m_textures.size(); }

private:
    // Loads one texture into the list; 0 or its error.
    ErrCode LoadTexture(u64 symbol, std::vector<std::unique_ptr<CGTexture>>* list);

    SGLightVolumeData m_data;
    std::vector<SGLightVolumeBinding> m_bindings;
    std::vector<std::unique_ptr<CGTexture>> m_textures;
    std::vector<std::unique_ptr<CGTexture>> m_secondTextures;
    // One per volume, null where the volume has none, so thirds stay aligned with their volumes.
    std::vector<std::unique_ptr<CGTexture>> m_thirdTextures;
    std::vector<f32> m_priorities;
    std::vector<CMatrix44> m_matrices;
};
} // namespace NZyrEngine
