/*
 * Helpers for synthesised sources: a gain glide, a speaker layout fallback, conversions of seconds
 * and decibels, plane copying and random values. The glide is started once and then retargeted
 * from wherever its gain stands. The conversions give NaN and oversized inputs a defined result.
 */
#include "engine/soundengine/plugins/source_common.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace NZyrEngine
{
void AuGainSmoother::Start(u32 sampleRate, f32 gain)
{
    step = 1.0f / (static_cast<f32>(sampleRate) * 0.1f);
    signedStep = -step;
    target = gain;
    current = gain;
    counter = 0;
    length = 0;
}

void AuGainSmoother::Retarget(f32 newTarget)
{
    target = newTarget;
    counter = 0;
    // From 1 to 0.5 at 48000 Hz is 2400 frames; the fraction cut off below is made up when Next
    // assigns the target.
    const double frames = std::fabs(static_cast<double>(target) - static_cast<double>(current)) / step;
    // A rate of 0 (an infinite step), or a target that is not finite, jumps at once.
    length = frames >= 0.0 && frames < 4294967295.0 ? static_cast<u32>(frames) : 0;
    signedStep = target - current > 0.0f ? step : -step;
}

AuChannelLayout AuSynthLayout(u32 mask)
{
    const AuChannelLayout layout = AuStandardLayout(mask);
    return mask != 0 && AuSourceLayoutAccepted(layout) ? layout : AuStandardLayout(kAuSpeakerCentre);
}

u32 AuFramesOfSeconds(u32 sampleRate, f32 seconds)
{
    // The product in single precision, as every duration parameter is kept: 48,000 x 0.01 is 480 frames.
    const f32 frames = static_cast<f32>(sampleRate) * seconds;
    // Written as a negation so that NaN takes this branch too.
    if (!(frames > 0.0f))
        return 0;
    return frames < 4294967040.0f ? static_cast<u32>(frames) : 0xFFFFFFFFu;
}

void AuCopyFirstPlane(AuPluginBuffer& buffer, u32 frames)
{
    for (u32 c = 1; c < buffer.Channels(); ++c)
        std::memcpy(buffer.Plane(c), buffer.Plane(0), frames * sizeof(f32));
}

f32 AuDbToGain(f32 db)
{
    // Also true for NaN, which then gives 0; 120 dB is a gain of 1e6.
    if (!(db <= 120.0f))
        return db > 120.0f ? 1e6f : 0.0f;
    return std::pow(10.0f, db * 0.05f);
}

f32 AuRandomInRange(f32 minimum, f32 maximum)
{
    // The factor is 1/32767, so a draw of 32767 gives the maximum.
    const f32 r = static_cast<f32>(std::rand()) * 3.0518509e-5f;
    return r * (maximum - minimum) + minimum;
}
} // namespace NZyrEngine
