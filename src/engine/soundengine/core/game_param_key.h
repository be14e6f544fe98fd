#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CAuGameObject;
class CAuSoundInstance;

// The scope of a game-parameter value, ramp, subscription or switch value: six fields from the widest to the
// narrowest, each with its wildcard (null object, playing id 0, target 0, channel 255, note 255, null instance).
// A key whose fields are all wildcards is the global key.
struct AuGameParamKey
{
    static constexpr u32 kLevels = 6;

    CAuGameObject* gameObject = nullptr;
    u32 playingId = 0;
    u32 midiTarget = 0;
    u8 midiChannel = 255;
    u8 midiNote = 255;
    CAuSoundInstance* instance = nullptr;

    // The key {object, playing id, the rest wildcards}.
    static AuGameParamKey ForObject(CAuGameObject* object, u32 playingId = 0)
    {
        AuGameParamKey key;
        key.gameObject = object;
        key.playingId = playingId;
        return key;
    }
    // The field at level 0 (object) to 5 (instance), widened to 64 bits.
    u64 Field(u32 level) const;
    // Sets the field at a level from its 64-bit form.
    void SetField(u32 level, u64 value);
    // The wildcard of a level.
    static u64 Wildcard(u32 level) { return level == 3 || level == 4 ? 255 : 0; }
    bool IsWild(u32 level) const { return Field(level) == Wildcard(level); }
    // Whether the fields from level on are all wildcards.
    bool WildFrom(u32 level) const;
    // Sets every field from level on to its wildcard.
    void WidenFrom(u32 level);
    bool IsGlobal() const { return WildFrom(0); }
    // Whether every specific field of this key (as a pattern) equals the other key's field.
    bool Matches(const AuGameParamKey& other) const;
    bool operator==(const AuGameParamKey& other) const;
};
} // namespace NZyrEngine
