#include "gs/dynamic_instance_data.h"

#include "gs/half_vectors.h"

#include <cstring>

namespace NZyrEngine
{
static_assert(sizeof(SGDynInstanceData) == 44 && sizeof(SGDynInstancePrevTransform) == 28);

i16 PackQuaternionComponent(f32 q)
{
    // NaN compares false both ways and packs as 0.
    const f32 clamped = q > 1.0f ? 1.0f : (q < -1.0f ? -1.0f : (q == q ? q : 0.0f));
    return static_cast<i16>(clamped * 32767.0f);
}

namespace
{
// Position, quaternion and scale: the first 26 bytes both records share.
void PackTransform(u8* out, const SGDynInstanceSource& source)
{
    std::memcpy(out, source.position, 12);
    i16 q[4];
    for (u32 i = 0; i < 4; ++i)
        q[i] = PackQuaternionComponent(source.rotation[i]);
    std::memcpy(out + 12, q, 8);
    const u16 s[3] = {FloatToHalf(source.scale[0]), FloatToHalf(source.scale[1]), FloatToHalf(source.scale[2])};
    std::memcpy(out + 20, s, 6);
}
} // namespace

void PackDynInstanceData(SGDynInstanceData* out, const SGDynInstanceSource& source, u32 drawByte, u32 high, u32 mid,
                         i32 extraIndex, const f32* tint, u32 word)
{
    u8* bytes = reinterpret_cast<u8*>(out->words);
    PackTransform(bytes, source);
    const u16 extra = extraIndex == -1 ? 0 : static_cast<u16>(extraIndex);
    std::memcpy(bytes + 26, &extra, 2);
    out->words[7] = (high & 0xFFFFu) << 16 | (mid & 0xFFu) << 8 | (drawByte & 0xFFu);
    const f32* t = tint != nullptr ? tint : source.tint;
    const u16 h[4] = {FloatToHalf(t[0]), FloatToHalf(t[1]), FloatToHalf(t[2]), FloatToHalf(t[3])};
    std::memcpy(bytes + 32, h, 8);
    out->words[10] = word;
}

void PackDynInstancePrevTransform(SGDynInstancePrevTransform* out, const SGDynInstanceSource& source)
{
    u8* bytes = reinterpret_cast<u8*>(out->words);
    PackTransform(bytes, source);
    const u16 zero = 0;
    std::memcpy(bytes + 26, &zero, 2);
}
} // namespace NZyrEngine
