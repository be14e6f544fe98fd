#include "engine/soundengine/lowerengine/vorbis_mdct.h"

#include <cmath>

#include <emmintrin.h>

namespace NZyrEngine
{
namespace
{
constexpr u32 kMaxLog2 = 13;
constexpr u32 kMaxFft = 1u << (kMaxLog2 - 2);

// Tables made once: the FFT's roots e^(-2 pi i j / kMaxFft), and per transform size n = 2^b the rotation
// e^(-i pi (k + 1/8) / (n/2)) for k < n/4.
struct STransformTables
{
    f32 rootRe[kMaxFft / 2];
    f32 rootIm[kMaxFft / 2];
    f32 rotRe[kMaxLog2 + 1][kMaxFft];
    f32 rotIm[kMaxLog2 + 1][kMaxFft];
    // Per FFT stage of length 2^s, its half-length roots interleaved (re, im), the stages one after another.
    f32 stageRoots[2 * kMaxFft];
    u32 stageAt[kMaxLog2];

    STransformTables()
    {
        const f64 pi = 3.14159265358979323846;
        for (u32 j = 0; j < kMaxFft / 2; ++j)
        {
            rootRe[j] = static_cast<f32>(std::cos(-2.0 * pi * j / kMaxFft));
            rootIm[j] = static_cast<f32>(std::sin(-2.0 * pi * j / kMaxFft));
        }
        u32 at = 0;
        for (u32 stage = 1; stage < kMaxLog2 - 1; ++stage)
        {
            const u32 half = (1u << stage) / 2;
            stageAt[stage] = at;
            for (u32 k = 0; k < half; ++k)
            {
                stageRoots[at++] = rootRe[k * (kMaxFft >> stage)];
                stageRoots[at++] = rootIm[k * (kMaxFft >> stage)];
            }
        }
        for (u32 b = 4; b <= kMaxLog2; ++b)
        {
            const u32 m = (1u << b) / 2;
            for (u32 k = 0; k < m / 2; ++k)
            {
                rotRe[b][k] = static_cast<f32>(std::cos(-pi * (k + 0.125) / m));
                rotIm[b][k] = static_cast<f32>(std::sin(-pi * (k + 0.125) / m));
            }
        }
    }
};

const STransformTables& TransformTables()
{
    static const STransformTables tables;
    return tables;
}

u32 Log2(u32 n)
{
    u32 b = 0;
    while ((1u << b) < n)
        ++b;
    return b;
}

// In-place radix-2 FFT of h points (re and im interleaved).
void Fft(f32* z, u32 h, const STransformTables& t)
{
    // Bit-reversed order.
    for (u32 i = 1, j = 0; i < h; ++i)
    {
        u32 bit = h >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
        {
            const f32 re = z[2 * i], im = z[2 * i + 1];
            z[2 * i] = z[2 * j];
            z[2 * i + 1] = z[2 * j + 1];
            z[2 * j] = re;
            z[2 * j + 1] = im;
        }
    }
    // Length 2: twiddle 1.
    for (u32 start = 0; start < h; start += 2)
    {
        f32* a = z + 2 * start;
        const f32 br = a[2], bi = a[3];
        a[2] = a[0] - br;
        a[3] = a[1] - bi;
        a[0] += br;
        a[1] += bi;
    }
    // Longer stages two butterflies at a time: (b.re w.re - b.im w.im, b.re w.im + b.im w.re) for two complex values
    // in one register.
    const __m128 signs = _mm_set_ps(1.0f, -1.0f, 1.0f, -1.0f);
    u32 stage = 2;
    for (u32 len = 4; len <= h; len <<= 1, ++stage)
    {
        const u32 half = len / 2;
        const f32* roots = t.stageRoots + t.stageAt[stage];
        for (u32 start = 0; start < h; start += len)
        {
            f32* a = z + 2 * start;
            f32* b = a + 2 * half;
            for (u32 k = 0; k < half; k += 2)
            {
                const __m128 w = _mm_loadu_ps(roots + 2 * k);
                const __m128 bv = _mm_loadu_ps(b + 2 * k);
                const __m128 re = _mm_shuffle_ps(bv, bv, _MM_SHUFFLE(2, 2, 0, 0));
                const __m128 im = _mm_shuffle_ps(bv, bv, _MM_SHUFFLE(3, 3, 1, 1));
                const __m128 swapped = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 3, 0, 1));
                const __m128 product = _mm_add_ps(_mm_mul_ps(re, w), _mm_mul_ps(_mm_mul_ps(im, swapped), signs));
                const __m128 av = _mm_loadu_ps(a + 2 * k);
                _mm_storeu_ps(b + 2 * k, _mm_sub_ps(av, product));
                _mm_storeu_ps(a + 2 * k, _mm_add_ps(av, product));
            }
        }
    }
}
} // namespace

void AuVorbisInverseMdct(const f32* spectrum, u32 n, f32 scale, f32* out, f32* scratch)
{
    const STransformTables& t = TransformTables();
    const u32 b = Log2(n);
    const u32 m = n / 2;
    const u32 h = m / 2;
    f32* z = scratch;     // h complex values
    f32* u = scratch + m; // the DCT-IV's m values
    const f32* rr = t.rotRe[b];
    const f32* ri = t.rotIm[b];
    for (u32 k = 0; k < h; ++k)
    {
        const f32 re = spectrum[2 * k], im = spectrum[m - 1 - 2 * k];
        z[2 * k] = re * rr[k] - im * ri[k];
        z[2 * k + 1] = re * ri[k] + im * rr[k];
    }
    Fft(z, h, t);
    for (u32 k = 0; k < h; ++k)
    {
        const f32 re = z[2 * k] * rr[k] - z[2 * k + 1] * ri[k];
        const f32 im = z[2 * k] * ri[k] + z[2 * k + 1] * rr[k];
        u[2 * k] = re;
        u[m - 1 - 2 * k] = -im;
    }
    // Unfold: y[i] = u[i + m/2] on the first quarter, -u[3m/2 - 1 - i] on the middle half, -u[i - 3m/2] after.
    for (u32 i = 0; i < m / 2; ++i)
        out[i] = scale * u[i + m / 2];
    for (u32 i = m / 2; i < 3 * m / 2; ++i)
        out[i] = -scale * u[3 * m / 2 - 1 - i];
    for (u32 i = 3 * m / 2; i < 2 * m; ++i)
        out[i] = -scale * u[i - 3 * m / 2];
}
} // namespace NZyrEngine
