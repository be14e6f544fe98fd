// The state of one entity body as a server sends it to its clients: a 64-bit header and up to 20 quantised i32
// values. The header (bit 0 least significant): 0-43 entity id, 44-49 part (0-62 body-list index, 63 root),
// 50 awake, 51 gravity flag, 52 a raw contact mix word closes the values, 53-55 teleport counter (collectable:
// attracting player slot), 56 spawned (collectable: magnetised), 57 block pin held (collectable: vacuumed),
// 58-59 contact state (0 none, 1 asleep, 2 contact position, 3 full contact), 60-61 position level,
// 62-63 velocity level. Values in order: position, velocity, orientation rotation vector and angular velocity
// (both absent for "actor|npc|trib" categories), contact value, normal y and azimuth (state 3), contact
// position (states 2, 3), the mix word (bit 52). Each value is the nearest i32 to value / step (halves up),
// -2^31 when out of range or not a number, 0 for a zero step.
//
// Validation contract of ApplyEntityBodyUpdate: a record whose tail is not a whole number of values, is longer
// than 80 bytes, or holds fewer values than its header and the entity's category demand is refused before
// anything changes.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
struct CPhBody;
struct SQorEntity;
struct SQorEnvironment;

struct SQorEntityBodyUpdate
{
    static constexpr u32 kMaxValues = 20;
    static constexpr u64 kMaxTailBytes = kMaxValues * sizeof(i32);
    static constexpr u64 kIdMask = (1ull << 44) - 1;
    static constexpr u64 kRootPart = 63;
    static constexpr u32 kPartShift = 44;
    static constexpr u64 kAwake = 1ull << 50;
    static constexpr u64 kGravity = 1ull << 51;
    static constexpr u64 kMixWord = 1ull << 52;
    static constexpr u32 kCounterShift = 53;
    static constexpr u64 kSpawnedOrMagnetised = 1ull << 56;
    static constexpr u64 kPinnedOrVacuumed = 1ull << 57;
    static constexpr u32 kContactShift = 58;
    static constexpr u32 kPositionLevelShift = 60;
    static constexpr u32 kVelocityLevelShift = 62;

    // Appends value quantised by step.
    void PushValue(f32 value, f32 step);
    // Appends x, y, z quantised by step.
    void PushVector(const CVector3& v, f32 step);
    // Takes a received tail of little-endian i32 values; false (record unchanged) when it is longer than 80 bytes
    // or not a multiple of 4.
    bool SetTail(const void* bytes, u64 size);
    // The tail as sent: count values, 4 x count bytes.
    u64 TailBytes() const { return count * sizeof(i32); }

    u64 header = 0;
    i32 values[kMaxValues] = {};
    // Values held (set by packing and by SetTail) and the read cursor of applying.
    u64 count = 0;
    u64 cursor = 0;
};

// The i32 nearest to value / step, halves rounded up; -2^31 when that is outside the i32 range or not a number;
// 0 when step is 0.
i32 QuantiseValue(f32 value, f32 step);

// Packs the state of one body of entity on a server: part is a body-list index, 63 or more the root body;
// detail and split (each in [0, 1]) choose the position and velocity levels. False when the entity is null, its
// environment is not a server, or the body does not resolve or is fixed.
bool PackEntityBodyUpdate(SQorEntityBodyUpdate* out, SQorEntity* entity, bool wantMixWord, f32 detail, f32 split,
                          u64 part);

// Writes a received record into the newest state of the addressed body's motion target on a client, sets the
// body's sleep state and the entity's contact flags and timing. Returns the body, or null (nothing changed) when
// the environment has no client, the entity or body does not resolve, the body is fixed, or the record is
// refused (see the contract above).
CPhBody* ApplyEntityBodyUpdate(SQorEntityBodyUpdate* record, SQorEnvironment* environment);

// True when path starts with prefix (A-Z compared without case) followed by '|' or the end.
bool PathStartsWithComponent(const char* path, const char* prefix);
// True when the '|'-separated path holds name as a whole component (A-Z compared without case).
bool PathHasComponent(const char* path, const char* name);
// curve = {x0, y0, x1, y1}: t = clamp((x - x0) / (x1 - x0), 0, 1), result (1 - t) y0 + t y1.
f32 RemapClamped(f32 x, const f32 curve[4]);
} // namespace NZyrEngine
