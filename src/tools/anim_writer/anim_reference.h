#pragma once

#include "base/types.h"
#include "tools/anim_writer/anim_writer.h"

#include <array>
#include <vector>

namespace NZyrEngine::NAnimWriter
{
// A sample request as the reference takes it (see the engine's clip sample request).
struct SReferenceRequest
{
    u32 rig = 0;
    std::array<u32, 13> skips = {};
    u32 mode = 1;
    u32 frame = 0;
    u32 nextFrame = 0;
    u16 curveFrame = 0;
    f64 fraction = 0.0;
};

// Expected channel values of a sampled pose, with a written flag per channel (per part for transforms: all three
// parts are written together here).
struct SReferencePose
{
    std::vector<f64> reals;
    std::vector<std::array<f64, 8>> transforms;
    std::vector<std::array<f64, 10>> transformNUs;
    std::vector<u64> symbols;
    std::vector<bool> realWritten;
    std::vector<bool> transformWritten;
    std::vector<bool> transformNUWritten;
    std::vector<bool> symbolWritten;
};

// Samples clip in double precision from its description into a pose of the given channel counts, by the
// decoding rules of the three encodings.
SReferencePose ReferenceSample(const SClip& clip, const SReferenceRequest& request, size_t reals, size_t transforms,
                               size_t transformNUs, size_t symbols);
// The value of a 16-bit float by IEEE rules (normal numbers only are used by the fixtures).
f64 HalfValue(u16 half);
} // namespace NZyrEngine::NAnimWriter
