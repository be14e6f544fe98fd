#pragma once

#include "vr/vr_runtime_api.h"

// A headset runtime for tests: a module that exports the runtime's entry points over fixed answers. Its chain
// textures are made on the device it is given; every call is logged; any entry point can be made to fail; the
// submission can be delayed or held until released. Besides the runtime's entries it exports the controls below.
namespace NZyrEngine
{
struct SVrSimConfig
{
    SVrFovPort fov[2];
    // Eye texture sizes at pixel density 1 (scaled by the density, truncated).
    SVrSize eyeSize[2];
    i32 chainLength;
    SVrVector3 eyeOffset[2];
    // Every call of this entry name (without the "ovr_" prefix) answers failResult ("" for none).
    char failCall[48];
    i32 failResult;
    // Milliseconds each ovr_SubmitFrame takes.
    u32 submitDelayMs;
    // Non-zero: the first ovr_SubmitFrame waits until zyrsim_ReleaseHeld.
    u32 holdFirstSubmission;
    // The audio device string; "" makes the query fail.
    char audioDevice[64];
};

// A headset of two 1344 × 1600 eyes, all tangents 1, a 3-buffer chain, offsets ±0.032 m, nothing failing.
inline SVrSimConfig MakeDefaultSimConfig()
{
    SVrSimConfig config{};
    for (i32 e = 0; e < 2; ++e)
    {
        config.fov[e] = {1.0f, 1.0f, 1.0f, 1.0f};
        config.eyeSize[e] = {1344, 1600};
    }
    config.chainLength = 3;
    config.eyeOffset[0] = {-0.032f, 0.0f, 0.0f};
    config.eyeOffset[1] = {0.032f, 0.0f, 0.0f};
    return config;
}
} // namespace NZyrEngine

extern "C"
{
// Resets the log and state and takes a configuration.
using ZyrSimConfigureFn = void (*)(const NZyrEngine::SVrSimConfig* config);
// Calls of an entry name (without "ovr_") so far.
using ZyrSimCallCountFn = NZyrEngine::u32 (*)(const char* name);
// The entry names called so far, in order, separated by spaces (SubmitFrame's end logged as "SubmitFrameEnd").
using ZyrSimCallLogFn = NZyrEngine::u32 (*)(char* out, NZyrEngine::u32 capacity);
// Frame index of the nth ovr_SubmitFrame (0-based), -1 past the last.
using ZyrSimSubmittedIndexFn = NZyrEngine::i64 (*)(NZyrEngine::u32 n);
// Lets a held submission go on.
using ZyrSimReleaseHeldFn = void (*)();
// Chains and sessions alive.
using ZyrSimLiveFn = NZyrEngine::u32 (*)();
}
