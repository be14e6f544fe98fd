#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CGRenderTarget;

// The calls the renderer makes into the VR headset layer, filled by that layer when it starts. Until it does,
// every hook is a stand-in: no eye targets, nothing to wait for, the fallback eye size.
struct SGVRHooks
{
    // Makes the headset's eye targets for the canvas's output; an error code on failure.
    ErrCode (*createEyeTargets)(void* output) = nullptr;
    // Waits until the submission thread has let go of the eye targets.
    void (*waitSubmission)() = nullptr;
    // Releases the eye targets.
    void (*releaseEyeTargets)() = nullptr;
    // The eye target the frame renders into, or null.
    CGRenderTarget* (*getEyeTarget)() = nullptr;
    // One eye's texture size in pixels.
    void (*getEyeSize)(u32 eye, i32* width, i32* height) = nullptr;
};

// Eye size the stand-in answers (before the eye scale).
constexpr i32 kFallbackEyeWidth = 1329;
constexpr i32 kFallbackEyeHeight = 1605;

// Installs the headset layer's hooks (null restores the stand-ins).
void InstallVRHooks(const SGVRHooks* hooks);

ErrCode CreateVREyeTargets(void* output);
void WaitVRSubmission();
void ReleaseVREyeTargets();
CGRenderTarget* GetVREyeTarget();
// Eye 0 (left) or 1 (right) texture size: the headset's answer, or the fallback size times the eye scale.
void GetVREyeSize(u32 eye, i32* width, i32* height);
} // namespace NZyrEngine
