#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CLevel;
class CSoundPortal;
class CSoundVolume;

// A fixed sound source of a level's scene data (40 bytes): rotation quaternion, position, a gap, the event and
// four more bytes.
struct SLevelSoundSource
{
    CVector4 rotation;
    CVector3 position;
    u32 reserved0;
    u32 eventId;
    u32 reserved1;
};
static_assert(sizeof(SLevelSoundSource) == 40);

// A ray: origin and direction (world or level space).
struct SAcousticRay
{
    CVector3 origin = {0.0f, 0.0f, 0.0f};
    CVector3 direction = {0.0f, 0.0f, 0.0f};
};

// A hit of a level scene's ray traversal: three 16-bit and two 8-bit layer indices (all -2 in a fresh query,
// all -1 for no hit), then the distance along the ray.
struct SAcousticHit
{
    i16 layers16[3] = {-2, -2, -2};
    i8 layers8[2] = {-2, -2};
    f32 distance = 0.0f;

    // A fresh query record: every layer index -2.
    static SAcousticHit Fresh() { return SAcousticHit{}; }
    // Sets every layer index to -1 (no hit).
    void Reset()
    {
        layers16[0] = layers16[1] = layers16[2] = -1;
        layers8[0] = layers8[1] = -1;
    }
    // False only when every layer index is -1.
    bool IsValid() const
    {
        return !(layers16[0] == -1 && layers16[1] == -1 && layers16[2] == -1 && layers8[0] == -1 &&
                 layers8[1] == -1);
    }
};

// What the audio layer reads of a loaded level: the acoustic structures the
// level loader made, the fixed sound sources and the acoustic ray queries of
// the level's scene. The level loader (the graphics scene) installs one;
// without it levels bring no acoustics. Main thread.
class ISoundLevelSource
{
public:
    virtual ~ISoundLevelSource() = default;
    // The level's volumes and portals, in the level's order; *count receives the count (0: none).
    virtual CSoundVolume* const* GetVolumes(CLevel* level, u64* count) = 0;
    virtual CSoundPortal* const* GetPortals(CLevel* level, u64* count) = 0;
    // The level's fixed sound sources; null (count 0) when the level has no scene.
    virtual const SLevelSoundSource* GetSoundSources(CLevel* level, u64* count) = 0;
    // Casts a ray given in the level's own space against its scene; true on a hit, with *hit filled.
    virtual bool CastRay(CLevel* level, const SAcousticRay& ray, SAcousticHit* hit) = 0;
    // The material index of a hit (layer key 0), -1 when none or the hit is not valid.
    virtual i32 FindHitMaterial(CLevel* level, const SAcousticHit& hit) = 0;
    // The switch group and state of a material's acoustic property for a selector (0..3); false when it has none.
    virtual bool GetAcousticProperty(CLevel* level, i32 material, u32 selector, u32* group, u32* state) = 0;
};

// The installed level source, null when none.
ISoundLevelSource* GetSoundLevelSource();
// Installs source (null removes it).
void SetSoundLevelSource(ISoundLevelSource* source);
} // namespace NZyrEngine
