// The platform's keyframe tracks: a lift, a path in the horizontal plane or a turn about the vertical axis, one key
// per value, built from a peer's message (every value is checked before any key is made).
#include "containers/error.h"
#include "game/qorvale/environment/qor_common.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Tracks shorter than this are treated as empty, which also keeps the speed divisions away from a
// zero duration.
constexpr f32 kShortestTrack = 0x1p-22f;

// False (reported) when a start, duration or value is not finite.
bool AllFinite(f32 start, f32 duration, const f32* values, u64 count)
{
    // Null values are accepted only with a count of zero. The loop tests finite before each read,
    // so a refused null pointer is not followed.
    bool finite = std::isfinite(start) && std::isfinite(duration) && (count == 0 || values != nullptr);
    for (u64 i = 0; finite && i < count; ++i)
        finite = std::isfinite(values[i]);
    if (!finite)
        ReportError(ZYR_RAISE(kCodeError, "Platform track refused: a start, duration or value is not finite"),
                    kLogError);
    return finite;
}
} // namespace

// Stops the old track before checking, so a refused message also leaves the platform without one.
// False means a value was not finite; an empty or too short track is a valid message that simply
// stops the platform's track.
bool CQorCommon::SetVerticalTrack(f32 start, f32 duration, const f32* values, u64 count)
{
    StopPlatformTrack();
    if (!AllFinite(start, duration, values, count))
        return false;
    if (count == 0 || duration < kShortestTrack || !platformKeys.Reserve(count))
        return true;
    platformTrackTime[0] = start;
    platformTrackTime[1] = duration;
    const f32 n = static_cast<f32>(count);
    for (u64 i = 0; i < count; ++i)
    {
        SQorPlatformKey key;
        key.position = {0.0f, values[i], 0.0f};
        // Distance to the next key over the length of a segment, duration / n. With 4 values over
        // 2 seconds, a rise from 1 to 3 gives 2 * 4 / 2 = 4 units per second. The last key holds
        // still, hence 0.
        key.speed = i + 1 < count ? (values[i + 1] - values[i]) * n / duration : 0.0f;
        platformKeys.Add(key);
    }
    return true;
}

// The values are x, z pairs. An odd one at the end is ignored: 5 values make 2 keys, and a single
// value makes no track.
bool CQorCommon::SetPathTrack(f32 start, f32 duration, const f32* values, u64 count)
{
    StopPlatformTrack();
    if (!AllFinite(start, duration, values, count))
        return false;
    const u64 keys = count / 2;
    if (count <= 1 || duration < kShortestTrack || !platformKeys.Reserve(keys))
        return true;
    platformTrackTime[0] = start;
    platformTrackTime[1] = duration;
    for (u64 i = 0; i < keys; ++i)
    {
        SQorPlatformKey key;
        key.position = {values[2 * i], 0.0f, values[2 * i + 1]};
        if (i + 1 < keys)
        {
            const f32 dx = values[2 * i + 2] - values[2 * i];
            const f32 dz = values[2 * i + 3] - values[2 * i + 1];
            key.speed = std::sqrt(dx * dx + dz * dz) * static_cast<f32>(count) / duration;
        }
        platformKeys.Add(key);
    }
    return true;
}

// The values are angles in degrees, converted to radians for the quaternions.
bool CQorCommon::SetRotationTrack(f32 start, f32 duration, const f32* values, u64 count)
{
    StopPlatformTrack();
    if (!AllFinite(start, duration, values, count))
        return false;
    if (count == 0 || duration < kShortestTrack || !platformKeys.Reserve(count))
        return true;
    platformTrackTime[0] = start;
    platformTrackTime[1] = duration;
    const f32 n = static_cast<f32>(count);
    for (u64 i = 0; i < count; ++i)
    {
        SQorPlatformKey key;
        QuatFromAxisAngle(&key.rotation, values[i] * 0.017453292f, kUnitY);
        platformKeys.Add(key);
    }
    // A second pass, because each speed needs the rotation of the key after it.
    for (u64 i = 0; i + 1 < count; ++i)
    {
        CVector4 turn;
        QuatMultiply(&turn, platformKeys[i + 1].rotation, QuatConjugate(platformKeys[i].rotation));
        f32 angle;
        CVector3 axis;
        QuatToAxisAngle(turn, &angle, &axis);
        // In degrees per second: keys at 0, 30 and 60 over 1.5 seconds give 30 * 3 / 1.5 = 60.
        platformKeys[i].speed = angle * n / duration * 57.29578f;
    }
    return true;
}

void CQorCommon::SetPlayerOutState(u64 slot)
{
    SQorEntity* form = GetPlayerEntity(slot);
    if (form == nullptr)
        return;
    const SQorPlayerState* state = GetPlayerState(slot);
    const u32 word = state != nullptr ? state->words[0] : 0;
    // Either of the two state bits is enough. Without a state the word is 0, and the missing
    // active entity alone decides.
    const bool out = (word & ((1u << 15) | (1u << 25))) != 0 || GetActivePlayerEntity(slot) == nullptr;
    form->SetRandomShapeLevel(out ? 1.0f : 0.0f);
}
} // namespace NZyrEngine
