#pragma once

#include "gs/canvas.h"
#include "gs/graphics_globals.h"
#include "gs/render_constants.h"
#include "io/render_params.h"

#include <cstring>

namespace NZyrEngine
{
// A value of the active render parameters by its byte offset in the block (the defaults without an active block).
template <typename T> T RenderParamAt(u32 offset)
{
    static const SRenderParams kDefaults;
    const SRenderParams* params = GetCurrentRenderParams();
    T value{};
    std::memcpy(&value, reinterpret_cast<const u8*>(params != nullptr ? params : &kDefaults) + offset, sizeof value);
    return value;
}

// A value of the renderer's frame constants by its byte offset (zero without them).
template <typename T> T FrameConstantAt(u32 offset)
{
    T value{};
    if (const SGRenderConstants* constants = GetRenderConstants(); constants != nullptr)
        std::memcpy(&value, constants->values + offset, sizeof value);
    return value;
}
} // namespace NZyrEngine
