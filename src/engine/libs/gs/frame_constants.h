#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CRandom;
struct SGFrameConstants;
struct SGViewData;
struct SRenderParams;

// The per-frame constant block's parameter-derived fields. BuildFrameConstants writes them from a clamped
// render-parameter set and the render settings: ambient and fog colours scaled by their intensities, depth of
// field (scaled by the resolution scale and limited), tone mapping with the curve's value at its white point,
// exposure, bloom, lens effects, each alternate group's values when its flag is set (else the main ones), the
// alternate-effects flags at 600 and 604, four signed random values (kept while the simulation is paused) and
// last the outline fields. Fields the renderer writes (time, output size, VR, light counts, shadow constant,
// the main light) are left alone.

// Writes the block's construction values into a 1,040-byte block (all else zero).
void SetFrameConstantDefaults(u8* block);
// Rebuilds the parameter-derived fields of the frame block; paused keeps the random values of the last frame.
void BuildFrameConstants(SGFrameConstants* constants, const SRenderParams& params, bool paused);
// The tone-mapping curve F(x) = ((A x + C B) x + D/100) / ((A x + B) x + 0.3 D) − 1/30 of curve values
// A, B, C, D; 1.0 when the denominator is 0 (all of A, B, D zero, or x where it vanishes).
f32 ToneMappingCurve(f32 a, f32 b, f32 c, f32 d, f32 x);
// The sRGB decoding of one channel in [0, 1].
f32 SrgbToLinear(f32 c);
// A signed random value in [−1, 0) or (0, 1] from the next output of the generator.
f32 RandomSigned(CRandom* random);
// Writes far/(far − near) at 1496 and −near·far/(far − near) at 1500 of the view's block from the near and far
// distances stored at 1488 and 1492; a view whose far equals its near (or either is not finite) keeps the
// previous values.
void UpdateViewDepthConstants(SGViewData* view);
} // namespace NZyrEngine
