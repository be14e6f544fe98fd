#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// Linear gain to dB by the fast logarithm of the float's exponent and mantissa (m in [1, 2), h = (m - 1)/(m + 1):
// ln = (E - 127) ln 2 + 2h (1 + h^2 / 3)).
f32 AuFastLinearToDb(f32 x);

// The HDR window of a bus: each frame the loudest voice peak P above the bus's volume V and threshold T sets a
// target g = T + (P - V - T) x (1 - 1/ratio) (T when below); the window top follows a rising target at once and
// falls towards it with the release coefficient (per frame), in dB or as a linear gain. Voices routed through the
// bus are attenuated by (top - V) dB. A ratio that is not positive and finite compresses nothing.
class CAuHdrWindow
{
public:
    // Threshold (dB), ratio, release time (s; 0 follows at once), dB-domain release, frames per buffer.
    void Configure(f32 thresholdDb, f32 ratio, f32 releaseSeconds, bool dbRelease, u32 frames);
    // Raises this frame's peak to peakDb.
    void RaisePeak(f32 peakDb) { m_framePeak = peakDb > m_framePeak ? peakDb : m_framePeak; }
    // Ends the frame for bus volume V: updates the top and resets the peak. Returns true while the window is
    // still releasing by 0.5 dB or more (the bus is kept alive).
    bool Update(f32 busVolumeDb);
    // The window top relative to the bus volume (dB) and absolute (dB).
    f32 TopDb() const { return m_topDb; }
    f32 TopAbsoluteDb() const { return m_topAbsolute; }
    // The attenuation of a voice whose peak is peakDb: FastPow10((V - top) x 0.05), top the larger of the voice's
    // compressed level and the window top.
    f32 VoiceAttenuation(f32 peakDb, f32 busVolumeDb) const;
    f32 CompressionFactor() const { return m_factor; }

private:
    f32 m_threshold = 0.0f;
    f32 m_factor = 0.0f;
    f32 m_release = 0.0f;
    bool m_dbRelease = true;
    f32 m_framePeak = -4096.0f;
    f32 m_top = -4096.0f;
    f32 m_topDb = -4096.0f;
    f32 m_topAbsolute = -4096.0f;
};

// A voice's aux sends: up to 8 {level, previous level, bus id, kind (1 game-defined, 2 user-defined)}.
struct AuVoiceAuxSend
{
    f32 level;
    f32 previousLevel;
    u32 busId;
    u32 kind;
};

class CAuAuxSendList
{
public:
    static constexpr u32 kMaxSends = 8;
    // Takes the instance's sends for this frame: new ones ramp from 0 (from their own level on the first merge),
    // kept ones from their old level, and a send that is gone fades out over one frame (level 0, previous the old
    // level) before it is dropped at the next merge.
    void Merge(const AuVoiceAuxSend* sends, u32 count);
    u32 Count() const { return m_count; }
    const AuVoiceAuxSend& operator[](u32 i) const { return m_sends[i]; }
    // The summed level of the sends to busId: false when none goes there (the connection goes).
    bool LevelFor(u32 busId, f32* level) const;

private:
    AuVoiceAuxSend m_sends[kMaxSends]{};
    u32 m_count = 0;
    bool m_mergedOnce = false;
};

// Audibility of a voice from its connections' inaudible flags this frame and the last: a voice is heard unless
// every connection was inaudible last frame and is now (so one that just went silent is mixed once, fading out).
// The first time, only this frame counts.
bool AuVoiceAudible(const bool* inaudibleNow, const bool* inaudibleBefore, u32 connections, bool firstTime);
} // namespace NZyrEngine
