#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Largest value of a byte-wide figure and of a message count of the frame statistics sample.
constexpr u8 kFrameStatsFigureCap = 99;
constexpr u16 kFrameStatsCountCap = 65535;

// The raw figures of one frame, as their sources give them.
struct SQorFrameStatsInputs
{
    u64 graphicsFrameMicroseconds = 0;
    u64 clientZoneMicroseconds = 0;
    u64 serverZoneMicroseconds = 0;
    u64 engineMicroseconds[4] = {};
    i64 roundTimeMilliseconds = 0;
    u64 broadcasterMicroseconds[2] = {};
    u64 messageCounts[8] = {};
};

// The statistics sample of one frame that the client records: byte-wide figures in milliseconds (or counts)
// capped at 99, then eight message counts capped at 65,535, in this order.
struct SQorFrameStatsSample
{
    u8 graphicsFrame = 0;
    u8 clientZone = 0;
    u8 serverZone = 0;
    u8 engine[4] = {};
    u8 roundTime = 0;
    u8 broadcaster[2] = {};
    u16 messageCounts[8] = {};
};

// Fills a sample from raw figures: times become milliseconds (microseconds / 1000), a negative round time
// counts as 0, and every figure is capped.
void FillFrameStatsSample(const SQorFrameStatsInputs& inputs, SQorFrameStatsSample* sample);
} // namespace NZyrEngine
