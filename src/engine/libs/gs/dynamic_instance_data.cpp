/*
 * Writes the packed instance and previous-transform records from a source transform. The
 * single-record functions go through the shared PackData; the two-record functions pack the
 * instance record once and derive the previous transform from its leading words, so both hold
 * identical position, rotation and scale.
 */
#include "gs/dynamic_instance_data.h"

#include "gs/dynamic_instance_pack.h"

#include <cstddef>
#include <cstring>

namespace NZyrEngine
{
using namespace NDynInstancePack;

static_assert(sizeof(SGDynInstanceData) == 44 && sizeof(SGDynInstancePrevTransform) == 28);
// The four-float load of scale starts at byte 28 and ends at 44, inside the 64-byte source.
static_assert(offsetof(SGDynInstanceSource, scale) + 16 <= sizeof(SGDynInstanceSource));

i16 PackQuaternionComponent(f32 q)
{
    // NaN compares false both ways and packs as 0.
    const f32 clamped = q > 1.0f ? 1.0f : (q < -1.0f ? -1.0f : (q == q ? q : 0.0f));
    // The cast truncates: 0.5 gives 16383.5 and is stored as 16383.
    return static_cast<i16>(clamped * 32767.0f);
}

void PackDynInstanceData(SGDynInstanceData* out, const SGDynInstanceSource& source, u32 drawByte, u32 high, u32 mid,
                         i32 extraIndex, const f32* tint, u32 word)
{
    PackData(out, reinterpret_cast<const u8*>(&source), drawByte, high, mid, extraIndex, tint, word);
}

void PackDynInstanceDataFrom(SGDynInstanceData* out, const void* sourceBytes, u32 drawByte, u32 high, u32 mid,
                             i32 extraIndex, u32 word)
{
    PackData(out, static_cast<const u8*>(sourceBytes), drawByte, high, mid, extraIndex, nullptr, word);
}

void PackDynInstancePrevTransform(SGDynInstancePrevTransform* out, const SGDynInstanceSource& source)
{
    SGDynInstanceData data;
    // Extra index −1 stores 0 in the upper half of word 6, so the 28 bytes copied next end in the
    // zero u16.
    PackData(&data, reinterpret_cast<const u8*>(&source), 0, 0, 0, -1, nullptr, 0);
    std::memcpy(out->words, data.words, 28);
}
} // namespace NZyrEngine

namespace NZyrEngine
{
void PackDynInstanceRecords(SGDynInstanceData* data, SGDynInstancePrevTransform* previous,
                            const SGDynInstanceSource& source, u32 drawByte, u32 high, u32 mid, i32 extraIndex,
                            const f32* tint, u32 word)
{
    PackDynInstanceData(data, source, drawByte, high, mid, extraIndex, tint, word);
    // The previous transform is the same 26 bytes followed by a zero u16.
    std::memcpy(previous->words, data->words, 24);
    // Word 6 holds the last scale half in its low 16 bits and the extra index above: 0x00053C00
    // becomes 0x00003C00.
    previous->words[6] = data->words[6] & 0xFFFFu;
}

void PackDynInstanceRecordsFrom(SGDynInstanceData* data, SGDynInstancePrevTransform* previous, const void* sourceBytes,
                                u32 drawByte, u32 high, u32 mid, i32 extraIndex, u32 word)
{
    PackDynInstanceDataFrom(data, sourceBytes, drawByte, high, mid, extraIndex, word);
    std::memcpy(previous->words, data->words, 24);
    previous->words[6] = data->words[6] & 0xFFFFu;
}
} // namespace NZyrEngine
