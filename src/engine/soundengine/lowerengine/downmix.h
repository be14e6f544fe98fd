#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// Volume matrices are input-major: one row per input channel in pipeline order (the LFE last), each row one gain
// per output channel padded with zeros to a multiple of 4 floats (AuMatrixRowFloats).

// Bit numbers of the speakers in a channel mask.
namespace AuSpeakerBits
{
constexpr u32 kFL = 0, kFR = 1, kFC = 2, kBL = 4, kBR = 5, kBC = 8, kSL = 9, kSR = 10;
} // namespace AuSpeakerBits

// The pipeline index of speaker bit in layout (its non-LFE channels in bit order), or -1 when it lacks it.
i32 AuSpeakerOutputIndex(AuChannelLayout layout, u32 bit);

// The plain downmix from in to out with a centre percentage (0-1) for mono sources: fixed tables per output
// speaker set, extra speakers from bit 11 up passed to the same speaker, LFE only to LFE. Different layout kinds
// give silence, anonymous layouts the identity; other kinds leave the matrix alone.
void ComputeDownmixMatrix(AuChannelLayout in, AuChannelLayout out, f32 centre, f32* matrix);

// The 2-D panner: x from 0 (left) to 1 (right), y from 0 (rear) to 1 (front), with a centre percentage. Disabled
// panning or a single output channel falls back to the downmix.
void Compute2DPanMatrix(f32 x, f32 y, f32 centre, bool enabled, AuChannelLayout in, AuChannelLayout out, f32* matrix);

// A layout with exactly one of the back-left and side-left speakers uses the side pair for its rear pair.
AuChannelLayout NormalizeRearPair(AuChannelLayout layout);

// The mixer plug-ins' 2-D pan: both layouts' rear pairs normalised, x and y given in [-1, 1] (clamped) and mapped
// to [0, 1].
void ComputeMixerPanMatrix(f32 x, f32 y, f32 centre, bool enabled, AuChannelLayout in, AuChannelLayout out,
                           f32* matrix);

// The speaker angles a device starts with, in degrees: front, side and back pairs, and the height.
struct AuSpeakerAnglesDegrees
{
    f32 front;
    f32 side;
    f32 back;
    f32 height;
};
AuSpeakerAnglesDegrees GetDefaultSpeakerAngles(AuChannelLayout layout);

// Degrees to units of 360/512 degree, rounded, with the smallest gap between neighbours (the first angle, each
// difference, and twice the distance of the last to the rear): 1, or 2 when an angle reaches 256 units, the first
// reaches 128, or the angles do not rise by 1-255 units each (outputs untouched).
AuResult ConvertSpeakerAngles(const f32* degrees, u32 count, u32* units, u32* smallestGap);
// Units back to degrees.
void SpeakerAnglesToDegrees(const u32* units, u32 count, f32* degrees);
} // namespace NZyrEngine
