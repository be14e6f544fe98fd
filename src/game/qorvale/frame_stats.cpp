/*
 * Reduces one frame's raw timings and counts to the narrow fields of the sample, clamping each
 * value before it is narrowed so that large inputs saturate instead of wrapping.
 */
#include "game/qorvale/frame_stats.h"

namespace NZyrEngine
{
namespace
{
u8 CapFigure(u64 value)
{
    // Compared at full width: 300 gives 99, where casting first would give 44.
    return value > kFrameStatsFigureCap ? kFrameStatsFigureCap : static_cast<u8>(value);
}

u8 MillisecondsFigure(u64 microseconds)
{
    // The division drops the fraction, so 16,667 becomes 16 and 999 becomes 0.
    return CapFigure(microseconds / 1000);
}
} // namespace

void FillFrameStatsSample(const SQorFrameStatsInputs& inputs, SQorFrameStatsSample* sample)
{
    sample->graphicsFrame = MillisecondsFigure(inputs.graphicsFrameMicroseconds);
    sample->clientZone = MillisecondsFigure(inputs.clientZoneMicroseconds);
    sample->serverZone = MillisecondsFigure(inputs.serverZoneMicroseconds);
    for (u32 i = 0; i < 4; ++i)
        sample->engine[i] = MillisecondsFigure(inputs.engineMicroseconds[i]);
    // Tested before the cast, since -1 as u64 would be huge and come out as 99.
    sample->roundTime =
        inputs.roundTimeMilliseconds < 0 ? 0 : CapFigure(static_cast<u64>(inputs.roundTimeMilliseconds));
    for (u32 i = 0; i < 2; ++i)
        sample->broadcaster[i] = MillisecondsFigure(inputs.broadcasterMicroseconds[i]);
    for (u32 i = 0; i < 8; ++i)
        sample->messageCounts[i] = inputs.messageCounts[i] > kFrameStatsCountCap
                                       ? kFrameStatsCountCap
                                       : static_cast<u16>(inputs.messageCounts[i]);
}
} // namespace NZyrEngine
