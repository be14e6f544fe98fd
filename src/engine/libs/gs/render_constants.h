#pragma once

#include "gs/gpu_buffer.h"

namespace NZyrEngine
{
// Bytes of the renderer's shared shader constants.
constexpr u32 kRenderConstantBytes = 1040;
// Bytes of one view's shader constants.
constexpr u32 kViewConstantBytes = 1548;

// The renderer's per-frame shader constants (register 0) with their GPU copy; constructed with the block's
// defaults (frame_constants.h), rebuilt from the render parameters every frame.
struct SGFrameConstants
{
    alignas(16) u8 values[kRenderConstantBytes];
    CGBuffer buffer;

    SGFrameConstants();
};
using SGRenderConstants = SGFrameConstants;

// One view's shader constants, zero until the renderer fills them.
struct SGViewConstants
{
    u8 values[kViewConstantBytes] = {};
};
static_assert(sizeof(SGViewConstants) == kViewConstantBytes);
} // namespace NZyrEngine
