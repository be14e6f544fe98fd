#pragma once

// The dynamic instance packers' SIMD kernels, inline so that the manager's transform write packs in its caller's
// loop (the functions of dynamic_instance_data.h are built on them).
#include "gs/dynamic_instance_data.h"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

namespace NZyrEngine::NDynInstancePack
{
// The packers' constants as whole vectors in memory. Each is loaded through an empty asm statement that hides its
// value, so that the compiler keeps it in a register across a loop of writes rather than rebuilding it as a
// broadcast of a scalar (two instructions) at every use.
template <class T> struct alignas(16) SLanes
{
    T lanes[16 / sizeof(T)];
};
inline constexpr SLanes<u32> kMagnitude{{0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}};
inline constexpr u32 kHalfRebias = 0x38000000 - (0x400 << 13);
inline constexpr SLanes<u32> kRebias{{kHalfRebias, kHalfRebias, kHalfRebias, kHalfRebias}};
inline constexpr SLanes<u16> kBelowSmallest{{0x3FF, 0x3FF, 0x3FF, 0x3FF, 0x3FF, 0x3FF, 0x3FF, 0x3FF}};
inline constexpr SLanes<u16> kOffset{{0x400, 0x400, 0x400, 0x400, 0x400, 0x400, 0x400, 0x400}};
inline constexpr SLanes<u16> kSign{{0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000}};
inline constexpr SLanes<f32> kMinusOne{{-1.0f, -1.0f, -1.0f, -1.0f}};
inline constexpr SLanes<f32> kOne{{1.0f, 1.0f, 1.0f, 1.0f}};
inline constexpr SLanes<f32> kQuaternionScale{{32767.0f, 32767.0f, 32767.0f, 32767.0f}};

template <class T> inline __attribute__((always_inline)) __m128i Ints(const SLanes<T>& constant)
{
    __m128i value = _mm_load_si128(reinterpret_cast<const __m128i*>(constant.lanes));
    asm("" : "+x"(value));
    return value;
}
inline __attribute__((always_inline)) __m128 Floats(const SLanes<f32>& constant)
{
    __m128 value = _mm_load_ps(constant.lanes);
    asm("" : "+x"(value));
    return value;
}

// Eight floats (a's four, then b's four) as truncated halves, as FloatToHalf converts each: ±65504 from 65536 up, 0
// below 2^-15, else the rebiased exponent and the top ten mantissa bits. The magnitude's bits less the rebias,
// shifted into place, are offset by 0x400 so that the saturating narrowing to 16 bits clamps them at 0x7BFF + 0x400
// (65536 and up, infinities and NaNs); an offset value below 0x400 is a magnitude below 2^-15, which packs as 0.
inline __attribute__((always_inline)) __m128i HalvesOf(__m128 a, __m128 b)
{
    const __m128i aBits = _mm_castps_si128(a);
    const __m128i bBits = _mm_castps_si128(b);
    const __m128i magnitude = Ints(kMagnitude);
    const __m128i rebias = Ints(kRebias);
    const __m128i offset = _mm_packs_epi32(_mm_srai_epi32(_mm_sub_epi32(_mm_and_si128(aBits, magnitude), rebias), 13),
                                           _mm_srai_epi32(_mm_sub_epi32(_mm_and_si128(bBits, magnitude), rebias), 13));
    const __m128i kept = _mm_cmpgt_epi16(offset, Ints(kBelowSmallest));
    // A negative float's bits narrow (saturating) to a negative 16-bit value: the top bit is the sign.
    const __m128i sign = _mm_and_si128(_mm_packs_epi32(aBits, bBits), Ints(kSign));
    return _mm_and_si128(kept, _mm_or_si128(_mm_sub_epi16(offset, Ints(kOffset)), sign));
}

inline constexpr u64 kSourceRotation = offsetof(SGDynInstanceSource, rotation);
inline constexpr u64 kSourcePosition = offsetof(SGDynInstanceSource, position);
inline constexpr u64 kSourceScale = offsetof(SGDynInstanceSource, scale);
inline constexpr u64 kSourceTint = offsetof(SGDynInstanceSource, tint);

inline __attribute__((always_inline)) __m128 LoadFloats(const u8* at)
{
    return _mm_loadu_ps(reinterpret_cast<const float*>(at));
}

// A transform as the records hold it: bytes 12-27 (the quaternion words, the scale halves and, in the last u16, the
// half of the source's word after the scale, which callers replace) and the tint halves (the high 64 bits).
struct SPackedTransform
{
    __m128i middle;
    __m128i halves;
};

inline __attribute__((always_inline)) SPackedTransform PackTransform(const u8* source, const f32* tint)
{
    // Clamped to [-1, 1] (NaN to 0), scaled and truncated; the saturating pack cannot change the clamped values.
    const __m128 q = LoadFloats(source + kSourceRotation);
    const __m128 clamped = _mm_and_ps(_mm_min_ps(_mm_max_ps(q, Floats(kMinusOne)), Floats(kOne)), _mm_cmpord_ps(q, q));
    const __m128i words = _mm_cvttps_epi32(_mm_mul_ps(clamped, Floats(kQuaternionScale)));
    // The scale's fourth lane reads the source's next word (inside the record).
    const __m128i halves =
        HalvesOf(LoadFloats(source + kSourceScale),
                 LoadFloats(tint != nullptr ? reinterpret_cast<const u8*>(tint) : source + kSourceTint));
    return {_mm_unpacklo_epi64(_mm_packs_epi32(words, words), halves), halves};
}

// Bytes 0-27 of a record: the position, then the packed middle with extra as its last u16.
inline __attribute__((always_inline)) void StoreTransform(u8* out, const u8* source, __m128i middle, i32 extra)
{
    // The position's floats one by one: callers often write a transform just before handing it over, and a load
    // as wide as each pending store takes its value from the store, where a wider one waits for them to reach the
    // cache.
    for (u32 i = 0; i < 3; ++i)
    {
        u32 p;
        std::memcpy(&p, source + kSourcePosition + 4 * i, 4);
        std::memcpy(out + 4 * i, &p, 4);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_insert_epi16(middle, extra, 7));
}

inline __attribute__((always_inline)) void PackData(SGDynInstanceData* out, const u8* source, u32 drawByte, u32 high,
                                                    u32 mid, i32 extraIndex, const f32* tint, u32 word)
{
    u8* bytes = reinterpret_cast<u8*>(out->words);
    const SPackedTransform packed = PackTransform(source, tint);
    StoreTransform(bytes, source, packed.middle, extraIndex == -1 ? 0 : static_cast<u16>(extraIndex));
    out->words[7] = (high & 0xFFFFu) << 16 | (mid & 0xFFu) << 8 | (drawByte & 0xFFu);
    _mm_storeh_pd(reinterpret_cast<double*>(bytes + 32), _mm_castsi128_pd(packed.halves));
    out->words[10] = word;
}

inline constexpr SLanes<u16> kNoExtraIndex{{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0}};

// A write of an instance record that carries no extra index (0): the transform and tint packed over the record's
// (bytes 28-31 and the last word kept). With keepPrevious the record's former transform (its first 28 bytes)
// becomes the previous-transform record, else the new one does.
inline __attribute__((always_inline)) void PackMotion(SGDynInstanceData* data, SGDynInstancePrevTransform* previous,
                                                      const u8* source, bool keepPrevious)
{
    u8* bytes = reinterpret_cast<u8*>(data->words);
    u8* previousBytes = reinterpret_cast<u8*>(previous->words);
    const __m128i oldLow = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i oldMiddle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 12));
    const SPackedTransform packed = PackTransform(source, nullptr);
    const __m128i middle = _mm_and_si128(packed.middle, Ints(kNoExtraIndex));
    // The position's floats one by one (the other fields are read four at a time): a caller moving an instance
    // often writes just its position before handing the transform over, and a load as wide as each pending store
    // takes its value from the store, where a wider one waits for them to reach the cache.
    const __m128 p0 = _mm_load_ss(reinterpret_cast<const float*>(source + kSourcePosition));
    const __m128 p1 = _mm_load_ss(reinterpret_cast<const float*>(source + kSourcePosition + 4));
    const __m128 p2 = _mm_load_ss(reinterpret_cast<const float*>(source + kSourcePosition + 8));
    const __m128i position = _mm_castps_si128(_mm_movelh_ps(_mm_unpacklo_ps(p0, p1), p2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), position);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 12), middle);
    _mm_storeh_pd(reinterpret_cast<double*>(bytes + 32), _mm_castsi128_pd(packed.halves));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(previousBytes), keepPrevious ? oldLow : position);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(previousBytes + 12), keepPrevious ? oldMiddle : middle);
}
} // namespace NZyrEngine::NDynInstancePack
