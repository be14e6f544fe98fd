/*
 * Gives the six fields of a key one 64-bit form by level, so that the wildcard tests, widening and
 * comparisons can be plain loops from wide to narrow. Field and SetField have to map each level to
 * the same field.
 */
#include "engine/soundengine/core/game_param_key.h"

namespace NZyrEngine
{
u64 AuGameParamKey::Field(u32 level) const
{
    switch (level)
    {
    case 0:
        return reinterpret_cast<uintptr_t>(gameObject);
    case 1:
        return playingId;
    case 2:
        return midiTarget;
    case 3:
        return midiChannel;
    case 4:
        return midiNote;
    default:
        return reinterpret_cast<uintptr_t>(instance);
    }
}

void AuGameParamKey::SetField(u32 level, u64 value)
{
    switch (level)
    {
    case 0:
        gameObject = reinterpret_cast<CAuGameObject*>(static_cast<uintptr_t>(value));
        break;
    case 1:
        playingId = static_cast<u32>(value);
        break;
    case 2:
        midiTarget = static_cast<u32>(value);
        break;
    case 3:
        midiChannel = static_cast<u8>(value);
        break;
    case 4:
        midiNote = static_cast<u8>(value);
        break;
    default:
        instance = reinterpret_cast<CAuSoundInstance*>(static_cast<uintptr_t>(value));
        break;
    }
}

bool AuGameParamKey::WildFrom(u32 level) const
{
    for (u32 l = level; l < kLevels; ++l)
        if (!IsWild(l))
            return false;
    return true;
}

void AuGameParamKey::WidenFrom(u32 level)
{
    // WidenFrom(1) on a key with object A and playing id 7 leaves just object A.
    for (u32 l = level; l < kLevels; ++l)
        SetField(l, Wildcard(l));
}

bool AuGameParamKey::Matches(const AuGameParamKey& other) const
{
    // The test runs one way: a pattern with just object A matches A with playing id 7, but that
    // key as a pattern doesn't match the wider one.
    for (u32 l = 0; l < kLevels; ++l)
        if (!IsWild(l) && Field(l) != other.Field(l))
            return false;
    return true;
}

bool AuGameParamKey::operator==(const AuGameParamKey& other) const
{
    for (u32 l = 0; l < kLevels; ++l)
        if (Field(l) != other.Field(l))
            return false;
    return true;
}
} // namespace NZyrEngine
