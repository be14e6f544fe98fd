#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// What a source delivers: its rate, its channel word and its format word (low 6 bits: bits per sample, 16 for
// interleaved 16-bit integers, 32 for planar floats).
struct AuSourceFormat
{
    u32 sampleRate;
    AuChannelLayout layout;
    u32 formatBits;
};

// How the resampler runs: copying (step exactly 1.0), at a fixed step, or ramping from one step to another.
enum class EAuResamplerMode : u32
{
    Bypass = 0,
    Fixed = 1,
    Ramp = 2,
};

// Linear-interpolation resampler of a voice: converts source frames (16-bit interleaved or float planar) into
// planar float frames at the output rate and the sound's pitch. Positions are 16.16 fixed point measured from the
// carried last input frame (frame -1): integer part k lies between input frames k - 1 and k. A pitch change ramps
// the step linearly over 1024 / (48000 / output rate) output frames. The position is kept in 64 bits so the
// largest steps cannot wrap it.
class CAuPitchResampler
{
public:
    CAuPitchResampler() = default;
    ~CAuPitchResampler() { Term(); }
    CAuPitchResampler(const CAuPitchResampler&) = delete;
    CAuPitchResampler& operator=(const CAuPitchResampler&) = delete;

    // Prepares for a source format: 1; 2 when the carried-frame block (over 8 channels) can't be made; 7 for a
    // depth without kernels (other than 16 and 32) or no channels.
    AuResult Init(const AuSourceFormat& format, u32 outputRate);
    // Sets the pitch in cents; with ramp the step glides from the one reached so far to the new one.
    void SetPitch(f32 cents, bool ramp);
    // Sets the step at once (for skipping time), without changing the mode.
    void SetPitchForSkip(f32 cents);
    // Converts input frames (input.validFrames unconsumed, from the input offset on) into output frames from the
    // output offset until the input is used up or output.maxFrames are written. Returns 45 when the output is
    // full, 43 when more input is needed, 17 for an empty input, 2 for a format without kernels.
    AuResult Execute(AuPluginBuffer& input, AuPluginBuffer& output);
    // The playback ratio of the current step: step / 65536 / (source rate / output rate).
    f32 GetPitchRatio() const;
    // Drops the input offset (the next input buffer starts at its first frame).
    void ResetInputOffset() { m_inputOffset = 0; }
    // Frees the carried-frame block.
    void Term();

    // The 16.16 step for cents at a rate ratio: 0 becomes 1 downwards and the largest step upwards.
    static u32 StepFor(f32 cents, f32 rateRatio);

    EAuResamplerMode Mode() const { return m_mode; }
    u32 CurrentStep() const { return m_currentStep; }
    u32 TargetStep() const { return m_targetStep; }
    u64 Position() const { return m_position; }
    u32 InputOffset() const { return m_inputOffset; }
    u32 OutputOffset() const { return m_outputOffset; }
    void SetOutputOffset(u32 frames) { m_outputOffset = frames; }
    u32 RampCounter() const { return m_rampCounter; }
    u8 KernelColumn() const { return m_column; }

private:
    void SetMode();
    // The kernel of the mode for Sample (i16 interleaved or f32 planar input): one pass as Execute describes.
    template <typename Sample> AuResult RunKernel(AuPluginBuffer& input, AuPluginBuffer& output);

    alignas(16) u8 m_lastInline[32]{};
    void* m_lastFrame = m_lastInline;
    bool m_lastAllocated = false;
    u32 m_inputOffset = 0;
    u32 m_outputOffset = 0;
    u64 m_position = 65536;
    u32 m_currentStep = 0;
    u32 m_targetStep = 0;
    u32 m_rampCounter = 0;
    u32 m_rampIncrement = 1;
    EAuResamplerMode m_mode = EAuResamplerMode::Bypass;
    f32 m_rateRatio = 1.0f;
    f32 m_lastPitch = 0.0f;
    u8 m_column = 255;
    u8 m_channels = 0;
    AuChannelLayout m_layout = 0;
    bool m_recompute = true;
};

// The planar channel that interleaved channel i of layout goes to: with an LFE, the LFE (interleaved right after
// the front speakers) goes last and the channels after it move up one.
u32 AuPlanarChannel(AuChannelLayout layout, u32 i);
} // namespace NZyrEngine
