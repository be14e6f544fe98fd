#pragma once

#include "engine/soundengine/lowerengine/media_source.h"
#include "engine/soundengine/lowerengine/pitch_resampler.h"

namespace NZyrEngine
{
// A sound's 2-D placement: x from 0 (left) to 1 (right), y from 0 (rear) to 1 (front), the centre share of mono
// sources, and whether panning is on (off: the plain downmix).
struct AuVoicePan
{
    f32 x;
    f32 y;
    f32 centre;
    bool enabled;
};

// One playing sound on its way to a device: its media source, the pitch resampler that brings it to the output
// rate and pitch, and the gain matrix of its connection to the device's mix, ramped from the last frame's to this
// frame's. Each frame it pulls source buffers through the resampler until it has a whole output buffer (or the
// source ends, or has nothing ready) and mixes that into the mix buffer. Its output storage and matrices are made
// once, from the lower engine's pool; the voice owns its source.
class CAuVoice
{
public:
    // A voice playing source (prepared here) for playback, at volumeDb, panned by pan onto outputs of layout: the
    // voice, or null with *result the failure (the source's, 52 without memory); the source is destroyed then.
    static CAuVoice* Create(CAuMediaSource* source, AuSourcePlayback* playback, f32 volumeDb, f32 pitchCents,
                            const AuVoicePan& pan, AuChannelLayout outLayout, AuResult* result);
    // Destroys the voice and its source.
    static void Destroy(CAuVoice* voice);

    // Renders one frame into mix (planar, the device's layout); false once the voice has played its last frame or
    // failed.
    bool RenderFrame(AuPluginBuffer& mix);
    // Sets the volume in dB and the pitch for the next frames.
    void SetVolume(f32 volumeDb) { m_volumeDb = volumeDb; }
    void SetPitch(f32 cents) { m_pitchCents = cents; }

    // Output frames produced so far.
    u64 FramesProduced() const { return m_produced; }
    AuResult LastState() const { return m_state; }
    CAuVoice* next = nullptr;

private:
    CAuVoice() = default;
    ~CAuVoice();
    // Pulls until the output buffer is full: the resampler's last result, 17 at the end, 46 when starving, 2.
    AuResult FillOutput();

    CAuMediaSource* m_source = nullptr;
    AuSourcePlayback* m_playback = nullptr;
    CAuPitchResampler m_resampler;
    AuSourceBuffer m_input{};
    AuPluginBuffer m_inputView{};
    bool m_inputHeld = false;
    bool m_sourceEnded = false;
    AuPluginBuffer m_output{};
    f32* m_matrices = nullptr;
    u32 m_matrixFloats = 0;
    bool m_firstFrame = true;
    f32 m_previousGain = 0.0f;
    f32 m_volumeDb = 0.0f;
    f32 m_pitchCents = 0.0f;
    AuVoicePan m_pan{};
    AuChannelLayout m_outLayout = 0;
    u64 m_produced = 0;
    AuResult m_state = kAuNeedsMore;
};
} // namespace NZyrEngine
