#include "engine/soundengine/lowerengine/vorbis_mdct.h"

#include <cmath>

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

    STransformTables()
    {
        const f64 pi = 3.14159265358979323846;
        for (u32 j = 0; j < kMaxFft / 2; ++j)
        {
            rootRe[j] = static_cast<f32>(std::cos(-2.0 * pi * j / kMaxFft));
            rootIm[j] = static_cast<f32>(std::sin(-2.0 * pi * j / kMaxFft));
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
    for (u32 len = 2; len <= h; len <<= 1)
    {
        const u32 half = len / 2;
        const u32 stride = kMaxFft / len;
        for (u32 start = 0; start < h; start += len)
            for (u32 k = 0; k < half; ++k)
            {
                const f32 wr = t.rootRe[k * stride], wi = t.rootIm[k * stride];
                f32* a = z + 2 * (start + k);
                f32* b = z + 2 * (start + k + half);
                const f32 br = b[0] * wr - b[1] * wi;
                const f32 bi = b[0] * wi + b[1] * wr;
                b[0] = a[0] - br;
                b[1] = a[1] - bi;
                a[0] += br;
                a[1] += bi;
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
