/*
 * Produces Mersenne Twister numbers in blocks of 624 and shapes them into normal values,
 * directions, disc points and rotations. The distributions draw through NextFloat, which refills
 * the block through Regenerate when it is used up, so results depend on the seed and on the order
 * of calls. The free functions use the calling thread's generator, which SetThreadRandom must have
 * installed first. The slot record behind it is shared by all threads and is published under a
 * spin lock.
 */
#include "numerics/random.h"

#include "base/debug.h"
#include "base/spin_word.h"
#include "containers/shared_registry.h"
#include "containers/symbol64.h"

#include <atomic>
#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u32 kMiddle = 397;
constexpr u32 kMatrixA = 0x9908B0DFu;
constexpr u32 kUpperMask = 0x80000000u;
constexpr u32 kLowerMask = 0x7FFFFFFFu;

constexpr CSymbol64 kRandomSymbol = ZYR_SYM("CRandom");
// This module's record of the per-thread generator slot; another module's
// record published under the same symbol is adopted on first use.
SSharedTlsSlot g_randomSlot = {0, 0, 0};
std::atomic<u32> g_randomSlotLock{0};
std::atomic<bool> g_randomSlotReady{false};

// Joins the top bit of upper to the low 31 bits of lower and shifts the word right by one;
// kMatrixA is mixed in when the bit shifted out was 1.
u32 Twist(u32 upper, u32 lower, u32 middle)
{
    const u32 y = (upper & kUpperMask) | (lower & kLowerMask);
    return middle ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u);
}

u32 Temper(u32 y)
{
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

// The calling thread's generator; drawing on a thread without one is a programming error.
CRandom& ThreadRandom()
{
    CRandom* random = GetThreadRandom();
    ZYR_ASSERT(random != nullptr);
    return *random;
}
} // namespace

CRandom* CRandom::Seed(u32 seed)
{
    m_state[0] = seed;
    for (u32 i = 1; i < kStateWords; ++i)
        m_state[i] = 1812433253u * (m_state[i - 1] ^ (m_state[i - 1] >> 30)) + i;
    // Marks the block as used up, so the first draw twists the new state instead of returning
    // outputs of the old seed. The cached normal value is dropped for the same reason.
    m_index = kStateWords;
    m_gaussianCache = 0.0f;
    return this;
}

void CRandom::Regenerate()
{
    u32 i = 0;
    for (; i < kStateWords - kMiddle; ++i)
        m_state[i] = Twist(m_state[i], m_state[i + 1], m_state[i + kMiddle]);
    // The update is in place: from i = 227 on, the middle word has wrapped round to one already
    // renewed in this pass (227 reads word 0), so the ascending order is part of the sequence.
    for (; i < kStateWords - 1; ++i)
        m_state[i] = Twist(m_state[i], m_state[i + 1], m_state[i + kMiddle - kStateWords]);
    m_state[kStateWords - 1] = Twist(m_state[kStateWords - 1], m_state[0], m_state[kMiddle - 1]);
    // Tempered copies go to a separate array because the next twist needs the untempered state.
    for (u32 k = 0; k < kStateWords; ++k)
        m_outputs[k] = Temper(m_state[k]);
    m_index = 0;
}

f32 CRandom::Gaussian()
{
    if (m_gaussianCache != 0.0f)
    {
        const f32 cached = m_gaussianCache;
        m_gaussianCache = 0.0f;
        return cached;
    }
    // NextFloat can return 0 but not 1; the subtraction turns this into (0, 1], which keeps the
    // logarithm finite.
    const f32 u1 = 1.0f - NextFloat();
    const f32 angle = kTwoPi * NextFloat();
    const f32 r = std::sqrt(-2.0f * std::log(u1));
    m_gaussianCache = r * std::sin(angle);
    return r * std::cos(angle);
}

CVector3* CRandom::RandomUnitVector(CVector3* out)
{
    f32 g1, g2, g3, len;
    do
    {
        g1 = Gaussian();
        g2 = Gaussian();
        g3 = Gaussian();
        len = std::sqrt(g1 * g1 + g2 * g2 + g3 * g3);
    } while (len <= kEps23);
    *out = {g3 / len, g2 / len, g1 / len};
    return out;
}

CVector3* CRandom::RandomConeDirection(CVector3* out, f32 halfAngle)
{
    const f32 phi = kTwoPi * NextFloat();
    const f32 x = std::sin(phi);
    const f32 y = std::cos(phi);
    const f32 u = NextFloat();
    // z runs evenly from 1 down to cos(halfAngle), and equal steps in z cover equal areas of a
    // sphere. With a half angle of 90 degrees, u = 0.25 gives z = 0.75.
    const f32 z = std::cos(halfAngle) * u + (1.0f - u);
    const f32 r = std::sqrt(std::fmin(std::fmax(1.0f - z * z, 0.0f), 1.0f));
    *out = {r * x, r * y, z};
    return out;
}

f32* CRandom::RandomDisc(f32 out[2], f32 angleRange)
{
    const f32 a = angleRange * NextFloat();
    // The square root evens out the area: a draw of 0.25 gives r = 0.5, and the inner half radius
    // holds a quarter of the disc.
    const f32 r = std::sqrt(NextFloat());
    out[0] = r * std::cos(a);
    out[1] = r * std::sin(a);
    return out;
}

CMatrix33* CRandom::RandomRotation33(CMatrix33* out, f32 maxAngle)
{
    CVector3 v;
    RandomConeDirection(&v, kPi);
    f32 c = v.x * v.x + v.y * v.y;
    // v lies on the Z axis, where 1 / rc below would divide by zero.
    if (c <= 0.0f)
    {
        v = kUnitX;
        c = 1.0f;
    }
    const f32 rc = std::sqrt(c);
    const f32 k = 1.0f / rc;
    // p is perpendicular to v in the XY plane and n is v × p, so the three are orthonormal.
    // Turning v and p about n by alpha keeps the rows a proper rotation.
    const CVector3 p = {k * v.y, -k * v.x, 0.0f};
    const CVector3 n = {k * v.x * v.z, k * v.y * v.z, -rc};
    const f32 alpha = maxAngle * NextFloat();
    const f32 s = std::sin(alpha);
    const f32 t = std::cos(alpha);
    const CVector3 rows[3] = {v * t + p * s, p * t - v * s, n};
    for (int i = 0; i < 3; ++i)
    {
        out->m[i * 3 + 0] = rows[i].x;
        out->m[i * 3 + 1] = rows[i].y;
        out->m[i * 3 + 2] = rows[i].z;
    }
    return out;
}

CRandom* GetThreadRandom()
{
    // The acquire pairs with the release in SetThreadRandom, so a thread that sees the flag also
    // sees the filled slot record.
    if (!g_randomSlotReady.load(std::memory_order_acquire))
        return nullptr;
    return static_cast<CRandom*>(GetSharedTlsValue(g_randomSlot));
}

bool SetThreadRandom(CRandom* random)
{
    // The slot is published again when its last user released it since (the engine's thread hooks delete the
    // OS slot with the last thread that held a generator).
    if (!g_randomSlotReady.load(std::memory_order_acquire) || !g_randomSlot.valid)
    {
        CSpinWordGuard guard(g_randomSlotLock);
        // Checked again under the lock: a thread that waited while another published the slot
        // skips this block and sets its own value below.
        if (!g_randomSlotReady.load(std::memory_order_relaxed) || !g_randomSlot.valid)
        {
            if (!PublishSharedTlsSlot(kRandomSymbol, &g_randomSlot, random))
                return false;
            g_randomSlotReady.store(true, std::memory_order_release);
            return true;
        }
    }
    SetSharedTlsValue(g_randomSlot, random);
    return true;
}

f32 RandomFloat(f32 x)
{
    return ThreadRandom().NextFloat() * x;
}

f32 RandomScaled(f32, f32 x)
{
    return RandomFloat(x);
}

f32 RandomInRange(const SFloatRange& range)
{
    const f32 value = range.min + ThreadRandom().NextFloat() * (range.max - range.min);
    // The sum can round onto max when the range is a few ulps wide; the range is half-open, open at max whichever
    // side of min it lies on.
    if ((value >= range.max && range.max > range.min) || (value <= range.max && range.max < range.min))
        return std::nextafter(range.max, range.min);
    return value;
}

i32 RandomInt(i32, i32 n)
{
    // The cast drops the fraction towards zero: a draw of 0.5 gives 3 for n = 6 and -3 for n = -6.
    // NextFloat has 2^23 distinct values, so a larger n leaves some integers out of reach.
    return static_cast<i32>(ThreadRandom().NextFloat() * static_cast<f32>(n));
}
} // namespace NZyrEngine
