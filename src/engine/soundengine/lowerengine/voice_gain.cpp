/*
 * Holds the level arithmetic of a voice: the fast dB conversion, the HDR window of a bus, the
 * merging of aux sends and the audibility test. For the window, voices raise the frame peak,
 * Update turns it into a new top and clears it, and VoiceAttenuation reads that top. The send list
 * likewise carries state from one frame to the next, so that each level has a previous one to ramp
 * from.
 */
#include "engine/soundengine/lowerengine/voice_gain.h"

#include "engine/soundengine/core/curve.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
// The sign bit is ignored, and 0 gives about -765 dB rather than minus infinity. For 2.0 the
// exponent is 128 and h is 0, giving 6.02 dB.
f32 AuFastLinearToDb(f32 x)
{
    u32 bits;
    std::memcpy(&bits, &x, 4);
    const i32 exponent = static_cast<i32>((bits >> 23) & 0xFF);
    const u32 mantissaBits = (bits & 0x7FFFFF) | 0x3F800000;
    f32 m;
    std::memcpy(&m, &mantissaBits, 4);
    const f32 h = (m - 1.0f) / (m + 1.0f);
    return (static_cast<f32>(exponent - 127) * 0.6931472f + 2.0f * h * (1.0f + h * h * 0.33333334f)) * 0.4342945f *
           20.0f;
}

void CAuHdrWindow::Configure(f32 thresholdDb, f32 ratio, f32 releaseSeconds, bool dbRelease, u32 frames)
{
    m_threshold = thresholdDb;
    // A ratio of 0, below, or not finite (a game parameter may drive it) compresses nothing.
    m_factor = ratio > 0.0f && std::isfinite(ratio) ? 1.0f - 1.0f / ratio : 0.0f;
    // The share of the old top kept per buffer, at 48 kHz: 1,024 frames and 0.5 s give
    // exp(-0.0427), about 0.958.
    m_release = releaseSeconds > 0.0f ? std::exp(-static_cast<f32>(frames) / (releaseSeconds * 48000.0f)) : 0.0f;
    m_dbRelease = dbRelease;
}

bool CAuHdrWindow::Update(f32 busVolumeDb)
{
    // With V = 0, T = -10, ratio 4 and a peak of 10, over is 20 and the target is -10 + 20 x 0.75
    // = 5 dB.
    const f32 over = m_framePeak - busVolumeDb - m_threshold;
    f32 g = over > 0.0f ? m_threshold + over * m_factor : m_threshold;
    bool keep = false;
    if (m_dbRelease)
    {
        if (g >= m_top)
            m_top = g;
        else
        {
            m_top = (1.0f - m_release) * g + m_release * m_top;
            keep = m_top - g >= 0.5f;
            g = m_top;
        }
    }
    else
    {
        // In this mode m_top holds a linear gain, so it is converted back to dB before the 0.5 dB
        // test and before it is published.
        const f32 linear = AuFastPow10(g * 0.05f);
        if (linear >= m_top)
            m_top = linear;
        else
        {
            m_top = (1.0f - m_release) * linear + m_release * m_top;
            const f32 h = AuFastLinearToDb(m_top);
            keep = h - g >= 0.5f;
            g = h;
        }
    }
    m_topDb = g;
    m_topAbsolute = g + busVolumeDb;
    m_framePeak = -4096.0f;
    return keep;
}

f32 CAuHdrWindow::VoiceAttenuation(f32 peakDb, f32 busVolumeDb) const
{
    f32 level = busVolumeDb + m_threshold;
    if (peakDb - level > 0.0f)
        level = (peakDb - level) * m_factor + level;
    // Voices below the window top share its attenuation: a top of 5 dB over V = 0 gives about
    // 0.56. With a negative threshold the result can exceed 1.
    const f32 top = level > m_topAbsolute ? level : m_topAbsolute;
    return AuFastPow10((busVolumeDb - top) * 0.05f);
}

void CAuAuxSendList::Merge(const AuVoiceAuxSend* sends, u32 count)
{
    // Copied first because m_sends is overwritten in place; sends at level 0 have finished their
    // fade and are dropped here.
    AuVoiceAuxSend kept[kMaxSends];
    u32 keptCount = 0;
    for (u32 i = 0; i < m_count; ++i)
    {
        if (m_sends[i].level > 0.0f)
            kept[keptCount++] = m_sends[i];
    }
    const bool first = !m_mergedOnce;
    m_count = count < kMaxSends ? count : kMaxSends;
    bool matched[kMaxSends]{};
    for (u32 i = 0; i < m_count; ++i)
        m_sends[i] = {sends[i].level, first ? sends[i].level : 0.0f, sends[i].busId, sends[i].kind};
    for (u32 k = 0; k < keptCount; ++k)
    {
        bool found = false;
        for (u32 i = 0; i < m_count && !found; ++i)
        {
            // The matched flags stop two old sends to one bus from both claiming the same incoming
            // send.
            if (!matched[i] && m_sends[i].busId == kept[k].busId)
            {
                matched[i] = true;
                m_sends[i].previousLevel = kept[k].level;
                found = true;
            }
        }
        // Gone from the list: it fades out over this frame.
        if (!found && m_count < kMaxSends)
            m_sends[m_count++] = {0.0f, kept[k].level, kept[k].busId, kept[k].kind};
    }
    m_mergedOnce = true;
}

// A send that is fading out still counts, so its bus answers true with level 0 for that frame.
bool CAuAuxSendList::LevelFor(u32 busId, f32* level) const
{
    bool any = false;
    f32 sum = 0.0f;
    for (u32 i = 0; i < m_count; ++i)
    {
        if (m_sends[i].busId == busId)
        {
            sum += m_sends[i].level;
            any = true;
        }
    }
    *level = sum;
    return any;
}

// With no connections the voice is inaudible. Even the first time, inaudibleBefore is read and
// must be a valid array.
bool AuVoiceAudible(const bool* inaudibleNow, const bool* inaudibleBefore, u32 connections, bool firstTime)
{
    bool allNow = true;
    bool allBefore = true;
    for (u32 i = 0; i < connections; ++i)
    {
        allNow = allNow && inaudibleNow[i];
        allBefore = allBefore && inaudibleBefore[i];
    }
    return firstTime ? !allNow : !(allNow && allBefore);
}
} // namespace NZyrEngine
