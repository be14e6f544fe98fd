#pragma once

#include "base/types.h"
#include "gs/light_volume_set.h"
#include "gs/lighting_record.h"
#include "gs/scene_record_block.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The irradiance volumes of a level: oriented boxes that light the objects standing in them, read from the scene
// data's volume section. The section's layout is ours:
//   records  one 112-byte volume record per volume, laid out as a light volume (NLightVolumeRecord: first texture
//            index, slot mode and value, size, type, position, orientation, half extents);
//   list1    the texture symbols of all volumes (each volume's from its first index, as many as its type needs);
//   list2    one second texture symbol per volume;
//   list3    one third texture symbol per volume, all ones for none;
//   blocks   not read (kept as stored).
// A section is refused (a data error, nothing kept) when list2 or list3 does not hold one symbol per volume, a
// count passes 65,536 volumes or 2^20 textures, a type is above 6, a volume's textures run past list1, or a volume
// is no box (half extents not positive and finite, a position or orientation not finite, a zero orientation). An
// empty section is sound: a level without volumes.
//
// The set answers the renderer's irradiance lookups for objects outside the level's static data: the volume for a
// point (nearest box, then the smallest) and the lighting record of a volume, whose irradiance is the level's
// light constants of the volume's light slot.
class CGIrradianceVolumeSet
{
public:
    // The light volume data over a section, validated; a data error for a section the layout above refuses.
    static ErrCode ReadVolumeData(const SGSceneRecordBlock& section, SGLightVolumeData* out);

    // Release, then the section's volumes with their textures loaded (through the resource loader) and their
    // matrices for the identity transform. The first error is returned; nothing is kept then.
    ErrCode Build(const SGSceneRecordBlock& section);
    // As Build without loading textures: every binding holds the default texture (readers and tools).
    ErrCode Attach(const SGSceneRecordBlock& section);
    // Unloads every texture (the first failure after the rest) and forgets the volumes and the copied constants.
    ErrCode Release();
    // Recomputes the world-to-box matrices for the level's inverse world matrix (world points map into the
    // volumes' boxes).
    void Update(const CMatrix44& inverseWorld);
    // Keeps a copy of the level's seven GPU lights (7 × 48 bytes, after the constants' header) and its light slot
    // for GetRecord's callers that do not hold the constants.
    void CopyLightConstants(const u8* lights, i32 lightSlot);
    // The volume for a world point: its squared distance from the box (0 inside), its weight (1 / volume size:
    // smaller volumes weigh more) and its index; distance the largest f32, weight 0 and index −1 without volumes
    // or when every box is farther than the largest f32 reaches.
    void Find(const CVector3& point, f32* distance, f32* weight, i32* index) const;
    // The lighting record of volume index for light slot: the volume's world-to-box matrix, a := its type,
    // b := its texture count, light mode := 1 when its slot mask holds lightSlot, 2 for a fixed slot, else 0; the
    // environment index := the slot it took; with a mode and a slot of at most 6 the irradiance vectors are that
    // slot's 48 bytes of lights (7 × 48 bytes; the copied constants when null); the irradiance texture handle is the
    // volume's texture binding. An index outside the set leaves the record untouched.
    void GetRecord(i32 index, const u8* lights, i32 lightSlot, SGLightingRecord* record) const;

    u64 GetVolumeCount() const { return m_volumes.GetVolumeCount(); }
    u64 GetLoadedTextureCount() const { return m_volumes.GetLoadedTextureCount(); }
    i32 GetCopiedLightSlot() const { return m_lightSlot; }
    const CGLightVolumeSet& GetVolumes() const { return m_volumes; }

private:
    CGLightVolumeSet m_volumes;
    SGLightSlotParams m_lights[kLightSlotCount] = {};
    i32 m_lightSlot = -1;
};
} // namespace NZyrEngine
