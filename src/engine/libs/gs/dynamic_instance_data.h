#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The packed GPU records of dynamic instances. Rotations are signed 16-bit quaternions (each component clamped to
// [-1, 1], times 32767, truncated toward zero, so -1 packs to -32767), scales and tints half floats (mantissa
// truncated, ±65504 from 65536 up, 0 below 2^-15).

// Words of one instance data record with n extra word pairs: 2n + 11 (every record here has none).
constexpr u32 DynInstanceDataWords(u32 extraPairs)
{
    return 2 * extraPairs + 11;
}
constexpr u32 kDynInstanceDataWords = DynInstanceDataWords(0);
constexpr u32 kDynInstancePrevTransformWords = 7;

// The manager's per-instance transform as the packers read it: quaternion, position, scale, two words not read
// here, tint.
struct SGDynInstanceSource
{
    // Read four floats at a time: scale with the word after it.
    f32 rotation[4];
    f32 position[3];
    f32 scale[3];
    u32 unused[2];
    f32 tint[4];
};

// The 44-byte instance record: position f32[3]; quaternion i16[4]; scale f16[3]; extra index u16 (0 for -1);
// (high << 16) | (mid byte << 8) | draw byte; tint f16[4]; the caller's word.
struct SGDynInstanceData
{
    u32 words[kDynInstanceDataWords];
};

// The 28-byte previous-transform record: position f32[3]; quaternion i16[4]; scale f16[3]; u16 0.
struct SGDynInstancePrevTransform
{
    u32 words[kDynInstancePrevTransformWords];
};

// A quaternion component as stored.
i16 PackQuaternionComponent(f32 q);
// Writes one instance record (see SGDynInstanceData): mid and the draw byte are taken as bytes, high as 16 bits;
// extraIndex -1 stores 0; tint null uses the source's.
void PackDynInstanceData(SGDynInstanceData* out, const SGDynInstanceSource& source, u32 drawByte, u32 high, u32 mid,
                         i32 extraIndex, const f32* tint, u32 word);
// The same from the bytes of a record laid out as SGDynInstanceSource, read in place (a copy into a source record
// first would make the packer's four-float loads wait on the copy's narrower stores).
void PackDynInstanceDataFrom(SGDynInstanceData* out, const void* sourceBytes, u32 drawByte, u32 high, u32 mid,
                             i32 extraIndex, u32 word);
// Both records of an instance at once (the manager writes both for every live instance), the transform packed once.
void PackDynInstanceRecords(SGDynInstanceData* data, SGDynInstancePrevTransform* previous,
                            const SGDynInstanceSource& source, u32 drawByte, u32 high, u32 mid, i32 extraIndex,
                            const f32* tint, u32 word);
// Both records from the bytes of a record laid out as SGDynInstanceSource.
void PackDynInstanceRecordsFrom(SGDynInstanceData* data, SGDynInstancePrevTransform* previous, const void* sourceBytes,
                                u32 drawByte, u32 high, u32 mid, i32 extraIndex, u32 word);
// Writes one previous-transform record.
void PackDynInstancePrevTransform(SGDynInstancePrevTransform* out, const SGDynInstanceSource& source);
} // namespace NZyrEngine
