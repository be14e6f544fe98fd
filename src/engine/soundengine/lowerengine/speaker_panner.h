#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// Energies of a point source for the angles 0-256 (front to rear on the left, in 512ths of a turn): the share of
// the speaker below the angle and of the speaker above it.
struct AuPannerEntry
{
    f32 lower;
    f32 upper;
};
constexpr u32 kAuPannerEntries = 257;

// Fills table for the speakers of mask (centre and LFE aside from the pairs) at angles (front, side, back pairs,
// in units): segments between neighbouring speakers with sine-law energies; with no speaker beyond 90 degrees a
// source behind pans like its mirror image in front.
void BuildPannerTable(u32 mask, const u32* angles, AuPannerEntry* table);

// sin^2(i x pi / 256) for i = 0..128.
f32 AuSineSquared(u32 index);

// An output device's 3-D panning state: its speaker angles, the smallest gap between them, its panning rule
// (1 = headphone law on stereo) and the panner tables it made, per speaker mask, kept with the device.
class CAuSpeakerPanner
{
public:
    // Sets angles (front, side, back, in units), the reciprocal of their smallest gap and the rule; drops the
    // tables made for the old angles.
    void SetAngles(const u32* units, u32 smallestGap, u32 rule);
    // The table for mask (centre and LFE included as given), made on first use: null when no slot is left.
    const AuPannerEntry* Table(u32 mask);
    // Makes sure the tables for layout's panning exist (with and without the centre): 1, or 2 when out of slots.
    AuResult Prepare(AuChannelLayout layout);

    const u32* Angles() const { return m_angles; }
    f32 ReciprocalGap() const { return m_reciprocalGap; }
    u32 Rule() const { return m_rule; }

private:
    static constexpr u32 kSlots = 6;
    u32 m_angles[3] = {43, 156, 203};
    f32 m_reciprocalGap = 1.0f / 43.0f;
    u32 m_rule = 0;
    u32 m_masks[kSlots]{};
    bool m_used[kSlots]{};
    AuPannerEntry m_tables[kSlots][kAuPannerEntries]{};
};

// Adds the speaker energies of a point at angle (units, positive to the left) to energies (one per output of out),
// blending x (0-1) of the front towards the centre speaker. The panner's tables must be prepared for out.
void AddPointEnergy(i32 angle, f32 x, AuChannelLayout out, CAuSpeakerPanner& panner, f32* energies);

// Gains (square roots of the energies) of one direction, azimuth in radians (positive to the right), for each output
// of out: 1, or 2 when the panner has no room for the layout's tables.
AuResult ComputeDirectionGains(f32 azimuth, AuChannelLayout out, f32 x, CAuSpeakerPanner& panner, f32* gains);

// The 3-D pan matrix of in's channels spread over an arc of spread (0-100 % of half a turn) around azimuth, each
// channel a cluster of points drawn together by focus (0-100): 1, or the panner's failure. An input with only an
// LFE gets only its LFE row.
AuResult Compute3DPanMatrix(f32 azimuth, f32 x, f32 spread, f32 focus, AuChannelLayout in, AuChannelLayout out,
                            CAuSpeakerPanner& panner, f32* matrix);
} // namespace NZyrEngine
