/*
 * Forwards the renderer's headset calls through one shared table of function pointers. Each
 * wrapper tests its own pointer on every call, so a partly filled table works too.
 */
#include "gs/vr_hooks.h"

#include "gs/render_settings.h"

namespace NZyrEngine
{
namespace
{
SGVRHooks g_vrHooks;
} // namespace

void InstallVRHooks(const SGVRHooks* hooks)
{
    // The table is copied, so the caller's struct need not outlive the call.
    g_vrHooks = hooks != nullptr ? *hooks : SGVRHooks{};
}

ErrCode CreateVREyeTargets(void* output)
{
    return g_vrHooks.createEyeTargets != nullptr ? g_vrHooks.createEyeTargets(output) : kOk;
}

void WaitVRSubmission()
{
    if (g_vrHooks.waitSubmission != nullptr)
        g_vrHooks.waitSubmission();
}

void ReleaseVREyeTargets()
{
    if (g_vrHooks.releaseEyeTargets != nullptr)
        g_vrHooks.releaseEyeTargets();
}

CGRenderTarget* GetVREyeTarget()
{
    return g_vrHooks.getEyeTarget != nullptr ? g_vrHooks.getEyeTarget() : nullptr;
}

void GetVREyeSize(u32 eye, i32* width, i32* height)
{
    if (g_vrHooks.getEyeSize != nullptr)
    {
        g_vrHooks.getEyeSize(eye, width, height);
        return;
    }
    // The casts truncate: a scale of 0.5 gives 664 × 802.
    const f32 scale = GetVREyeScale();
    *width = static_cast<i32>(static_cast<f32>(kFallbackEyeWidth) * scale);
    *height = static_cast<i32>(static_cast<f32>(kFallbackEyeHeight) * scale);
}
} // namespace NZyrEngine
