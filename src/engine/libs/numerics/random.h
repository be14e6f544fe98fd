#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

#include <bit>

namespace NZyrEngine
{
// A range of floats {min; max}.
struct SFloatRange
{
    f32 min;
    f32 max;
};

// The MT19937 pseudo-random generator with its distributions. An instance
// belongs to one thread and has no lock; the same seed always yields the
// reference MT19937 sequence.
class CRandom
{
public:
    static constexpr u32 kStateWords = 624;
    // The reference generator's default seed.
    static constexpr u32 kDefaultSeed = 5489;

    // A generator seeded with seed (the reference default unless given).
    explicit CRandom(u32 seed = kDefaultSeed) { Seed(seed); }

    // Restarts the sequence from a 32-bit seed; the next draw regenerates the block.
    CRandom* Seed(u32 seed);
    // Twists all 624 state words and tempers the new block of outputs.
    void Regenerate();
    // The next tempered 32-bit output.
    u32 NextU32()
    {
        if (m_index >= kStateWords)
            Regenerate();
        return m_outputs[m_index++];
    }
    // A float in [0, 1) made from the low 23 bits of the next output (never 1.0; 0.0 is possible).
    f32 NextFloat() { return std::bit_cast<f32>((NextU32() & 0x007FFFFFu) | 0x3F800000u) - 1.0f; }
    // A standard normal value (Box-Muller; the second value of a pair is kept for the next call).
    f32 Gaussian();
    // A normal value of the given mean and standard deviation.
    f32 GaussianMeanSd(f32 mean, f32 sd) { return mean + sd * Gaussian(); }
    // A uniformly distributed unit vector (normalised Gaussian triple).
    CVector3* RandomUnitVector(CVector3* out);
    // A direction within halfAngle (radians) of +Z, uniform over the spherical cap.
    CVector3* RandomConeDirection(CVector3* out, f32 halfAngle);
    // A point (two floats) of the unit disc sector [0, angleRange) (radians), uniform in area.
    f32* RandomDisc(f32 out[2], f32 angleRange);
    // A random orthonormal matrix: a uniform third row, the first two turned by up to maxAngle (radians).
    CMatrix33* RandomRotation33(CMatrix33* out, f32 maxAngle);

    // Position of the next output in the current block (624: the block is used up).
    u32 GetIndex() const { return m_index; }

private:
    u32 m_state[kStateWords];
    u32 m_outputs[kStateWords];
    u32 m_index = kStateWords;
    // Second value of the last Box-Muller pair; 0 means empty. Kept per
    // generator so that threads never share it.
    f32 m_gaussianCache = 0.0f;
};

// The calling thread's generator, null when the thread has none.
CRandom* GetThreadRandom();
// Makes a generator the calling thread's (null removes it); false when no thread slot can be had.
bool SetThreadRandom(CRandom* random);

// Uniform in [0, x) from the calling thread's generator.
f32 RandomFloat(f32 x);
// The same as RandomFloat(x); the first argument is not used.
f32 RandomScaled(f32 ignored, f32 x);
// min + u·(max − min) with u uniform in [0, 1) from the calling thread's generator; never max itself unless min = max.
f32 RandomInRange(const SFloatRange& range);
// An integer in [0, n) for n > 0, in (n, 0] for n < 0, from the calling thread's generator; the first argument is
// not used.
i32 RandomInt(i32 ignored, i32 n);
} // namespace NZyrEngine
