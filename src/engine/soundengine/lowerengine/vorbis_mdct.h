#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The inverse MDCT of n/2 coefficients into n samples, unnormalised and multiplied by scale:
// y[i] = scale x sum over k of X[k] cos(2 pi / n (i + 1/2 + n/4)(k + 1/2)), for n a power of two from 16 to 8192.
// It is a DCT-IV of n/2 points (a complex FFT of n/4 points between a pre- and a post-rotation), unfolded by the
// transform's symmetries. scratch holds n floats.
void AuVorbisInverseMdct(const f32* spectrum, u32 n, f32 scale, f32* out, f32* scratch);
} // namespace NZyrEngine
