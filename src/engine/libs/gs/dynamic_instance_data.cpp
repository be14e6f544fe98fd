#include "gs/dynamic_instance_data.h"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

namespace NZyrEngine
{
static_assert(sizeof(SGDynInstanceData) == 44 && sizeof(SGDynInstancePrevTransform) == 28);
static_assert(offsetof(SGDynInstanceSource, scale) + 16 <= sizeof(SGDynInstanceSource));

i16 PackQuaternionComponent(f32 q)
{
    // NaN compares false both ways and packs as 0.
    const f32 clamped = q > 1.0f ? 1.0f : (q < -1.0f ? -1.0f : (q == q ? q : 0.0f));
    return static_cast<i16>(clamped * 32767.0f);
}

namespace
{
// Four floats as truncated halves in the low 64 bits, as FloatToHalf converts each: ±65504 from 65536 up, 0 below
// 2^-15, else the rebiased exponent and the top ten mantissa bits.
inline __attribute__((always_inline)) __m128i HalvesOf(__m128 values)
{
    const __m128i bits = _mm_castps_si128(values);
    const __m128i sign = _mm_and_si128(_mm_srli_epi32(bits, 16), _mm_set1_epi32(0x8000));
    const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF));
    const __m128i big = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x477FFFFF));
    const __m128i small = _mm_cmplt_epi32(magnitude, _mm_set1_epi32(0x38000000));
    const __m128i normal =
        _mm_srli_epi32(_mm_add_epi32(_mm_slli_epi32(magnitude, 3), _mm_set1_epi32(0x40000000)), 16);
    __m128i half = _mm_or_si128(_mm_and_si128(big, _mm_set1_epi32(0x7BFF)), _mm_andnot_si128(big, normal));
    half = _mm_andnot_si128(small, _mm_or_si128(half, sign));
    // The low word of each lane, packed into the low 64 bits.
    half = _mm_shufflelo_epi16(half, _MM_SHUFFLE(3, 3, 2, 0));
    half = _mm_shufflehi_epi16(half, _MM_SHUFFLE(3, 3, 2, 0));
    return _mm_shuffle_epi32(half, _MM_SHUFFLE(3, 3, 2, 0));
}

constexpr u64 kSourceRotation = offsetof(SGDynInstanceSource, rotation);
constexpr u64 kSourcePosition = offsetof(SGDynInstanceSource, position);
constexpr u64 kSourceScale = offsetof(SGDynInstanceSource, scale);
constexpr u64 kSourceTint = offsetof(SGDynInstanceSource, tint);

// One f32 of a source record, read on its own.
inline __attribute__((always_inline)) f32 LoadF32(const u8* at)
{
    f32 value;
    std::memcpy(&value, at, 4);
    return value;
}

// Four f32 of a source record as one vector, each read on its own. Callers write a transform float by float just
// before handing it over: a load as wide as each pending store takes its value from the store, while one wider
// load over several of them waits until they have all reached the cache (a stall of a dozen cycles or more).
inline __attribute__((always_inline)) __m128 LoadFloats(const u8* at)
{
    const __m128 low = _mm_unpacklo_ps(_mm_load_ss(reinterpret_cast<const float*>(at)),
                                       _mm_load_ss(reinterpret_cast<const float*>(at + 4)));
    const __m128 high = _mm_unpacklo_ps(_mm_load_ss(reinterpret_cast<const float*>(at + 8)),
                                        _mm_load_ss(reinterpret_cast<const float*>(at + 12)));
    return _mm_movelh_ps(low, high);
}

// Position, quaternion and scale: the first 26 bytes both records share, from a source record's bytes.
inline __attribute__((always_inline)) void PackTransform(u8* out, const u8* source)
{
    // Word by word, for the same reason as LoadFloats.
    for (u32 i = 0; i < 3; ++i)
    {
        const f32 p = LoadF32(source + kSourcePosition + 4 * i);
        std::memcpy(out + 4 * i, &p, 4);
    }
    // Clamped to [-1, 1] (NaN to 0), scaled and truncated; the saturating pack cannot change the clamped values.
    const __m128 q = LoadFloats(source + kSourceRotation);
    const __m128 clamped = _mm_and_ps(_mm_min_ps(_mm_max_ps(q, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f)),
                                      _mm_cmpord_ps(q, q));
    const __m128i words = _mm_cvttps_epi32(_mm_mul_ps(clamped, _mm_set1_ps(32767.0f)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), _mm_packs_epi32(words, words));
    // The fourth lane reads the source's next word (inside the record) and is dropped.
    u16 scale[4];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(scale),
                     HalvesOf(LoadFloats(source + kSourceScale)));
    std::memcpy(out + 20, scale, 6);
}

inline __attribute__((always_inline)) void PackData(SGDynInstanceData* out, const u8* source, u32 drawByte, u32 high,
                                                    u32 mid, i32 extraIndex, const f32* tint, u32 word)
{
    u8* bytes = reinterpret_cast<u8*>(out->words);
    PackTransform(bytes, source);
    const u16 extra = extraIndex == -1 ? 0 : static_cast<u16>(extraIndex);
    std::memcpy(bytes + 26, &extra, 2);
    out->words[7] = (high & 0xFFFFu) << 16 | (mid & 0xFFu) << 8 | (drawByte & 0xFFu);
    const u8* t = tint != nullptr ? reinterpret_cast<const u8*>(tint) : source + kSourceTint;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 32), HalvesOf(LoadFloats(t)));
    out->words[10] = word;
}
} // namespace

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

void PackDynInstanceMotionFrom(SGDynInstanceData* data, SGDynInstancePrevTransform* previous, const void* sourceBytes)
{
    std::memcpy(previous->words, data->words, 24);
    previous->words[6] = data->words[6] & 0xFFFFu;
    u8* bytes = reinterpret_cast<u8*>(data->words);
    const u8* source = static_cast<const u8*>(sourceBytes);
    // Bytes 0-25: the extra index at 26 is not touched.
    PackTransform(bytes, source);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 32), HalvesOf(LoadFloats(source + kSourceTint)));
}

void PackDynInstancePrevTransform(SGDynInstancePrevTransform* out, const SGDynInstanceSource& source)
{
    u8* bytes = reinterpret_cast<u8*>(out->words);
    PackTransform(bytes, reinterpret_cast<const u8*>(&source));
    const u16 zero = 0;
    std::memcpy(bytes + 26, &zero, 2);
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
    previous->words[6] = data->words[6] & 0xFFFFu;
}

void PackDynInstanceRecordsFrom(SGDynInstanceData* data, SGDynInstancePrevTransform* previous,
                                const void* sourceBytes, u32 drawByte, u32 high, u32 mid, i32 extraIndex, u32 word)
{
    PackDynInstanceDataFrom(data, sourceBytes, drawByte, high, mid, extraIndex, word);
    std::memcpy(previous->words, data->words, 24);
    previous->words[6] = data->words[6] & 0xFFFFu;
}
} // namespace NZyrEngine
