#pragma once

#include "engine/soundengine/lowerengine/insert_effect.h"
#include "engine/soundengine/lowerengine/mix_bus.h"
#include "engine/soundengine/lowerengine/pitch_resampler.h"
#include "engine/soundengine/lowerengine/voice_filter.h"
#include "engine/soundengine/lowerengine/voice_instance.h"

namespace NZyrEngine
{
class CAuOutputDevice;

// Voice states: made (waiting for its play command), playing, paused, and done.
enum class EAuVoiceState : u8
{
    Created = 0,
    Playing = 1,
    Paused = 2,
    Stopped = 3,
};

// One playing sound on its way to a device: its media source, the pitch resampler that brings it to the output
// rate and pitch, up to four insert effects (whose tails play on after the source ended), its low-pass and
// high-pass filter, and the gain matrix of its connection to the device's mix, ramped from the last frame's to this
// frame's. Each frame it pulls source buffers through the resampler until it has a whole output buffer (or the
// source ends, or has nothing ready) and mixes that into the mix buffer. A voice of a sample-accurate sequence
// carries the next instance's source and goes on with it inside the same buffer when the current one ends (same
// channels required). Its output storage and matrices are made once, from the lower engine's pool; the voice owns
// its sources.
class CAuVoice : public CAuMixerInputContext
{
public:
    // A voice playing source (prepared here) for playback, at volumeDb and pitchCents, panned by pan onto outputs
    // of layout: the voice, or null with *result the failure (the source's, 52 without memory); the source is
    // destroyed then.
    static CAuVoice* Create(CAuMediaSource* source, AuSourcePlayback* playback, f32 volumeDb, f32 pitchCents,
                            const AuVoicePan& pan, AuChannelLayout outLayout, AuResult* result);
    // A voice for an instance, its source made and prepared: *result 1 (ready), 63 (the source isn't ready yet:
    // the voice waits), or the failure with null: 3 when the instance is inaudible and its behaviour kills it, 2
    // without a source or memory, the source's failure. A virtual-behaviour instance inaudible at start is told
    // so. The instance points at the voice.
    static CAuVoice* CreateFor(CAuVoiceInstance* instance, AuChannelLayout outLayout, AuResult* result);
    // Destroys the voice and its sources (the instances no longer point at it).
    static void Destroy(CAuVoice* voice);

    // Tries the source again: 1 ready, 63 not yet, or the failure.
    AuResult RetryPrepare();
    // Takes next's source as the one to go on with when the current one ends: 1, 63 (retried when needed), or the
    // failure (nothing kept).
    AuResult AttachNext(CAuVoiceInstance* next);

    // Renders one frame into mix (planar, the device's layout); false once the voice has played its last frame or
    // failed. A virtual voice comes back first as its instance's queue behaviour says.
    bool RenderFrame(AuPluginBuffer& mix);
    // Spends one frame virtual (inaudible): nothing is mixed, the source skips the frames the frame would have
    // read at the voice's pitch. False once the source has ended.
    bool RenderVirtual();
    bool IsVirtual() const { return m_virtual; }
    void SetVolume(f32 volumeDb) { m_volumeDb = volumeDb; }
    // The voice's level this frame in dB (its volume with its bus's), for HDR, and the HDR gain to apply.
    f32 PeakDb();
    void SetHdrGain(f32 gain) { m_hdrGain = gain; }
    void SetPitch(f32 cents) { m_pitchCents = cents; }
    // Plays the current loop pass to its end.
    void StopLooping();
    // Moves the source to the instance's pending seek, dropping the input it held.
    void SeekToInstancePosition();

    // Connects the voice to a bus context (it counts as one of the context's inputs); null disconnects it.
    void ConnectTo(CAuMixBus* bus);
    CAuMixBus* Bus() const { return m_bus; }

    EAuVoiceState State() const { return m_state; }
    void SetState(EAuVoiceState state) { m_state = state; }
    CAuVoiceInstance* Instance() const { return m_instance; }
    CAuVoiceInstance* NextInstance() const { return m_nextInstance; }
    // The length the current source is heard for in ms (its loops counted): 0 when it loops forever or is not
    // made yet.
    f32 SourceDurationMs() const;
    bool Ready() const { return m_output.data != nullptr; }
    // Output frames produced so far.
    u64 FramesProduced() const { return m_produced; }
    AuResult LastState() const { return m_lastResult; }
    const CAuVoiceFilter& Filter() const { return m_filter; }
    const CAuInsertEffect& Effect(u32 slot) const { return m_effects[slot]; }
    CAuVoice* next = nullptr;

    // As an input of a bus's mixer plug-in: its 2-D placement and its gain matrices.
    u32 GetInputId() const override { return 0; }
    bool HasPanning() const override { return m_pan.enabled; }
    f32 GetCenterPercentage() const override { return m_pan.centre; }
    void GetPanning(f32* x, f32* y, f32* z) const override;
    u32 MatrixFloats() const override { return m_matrixFloats; }
    void GetVolumeMatrices(f32* current, f32* previous) const override;

private:
    CAuVoice() = default;
    ~CAuVoice() override;
    static CAuVoice* Allocate(CAuMediaSource* source, AuSourcePlayback* playback, AuChannelLayout outLayout);
    // Makes the output storage and matrices and starts the resampler for the prepared source: 1 or the failure.
    AuResult Setup();
    // Pulls until target is full: the resampler's last result, 17 at the end, 46 when starving, 2.
    AuResult FillOutput(AuPluginBuffer& target);
    // With an out-of-place effect: stage buffers from the source through the effects before it, and the effect
    // filling the output: 45 full, 43 not yet, 17 the effect ended, 46 starving, 2.
    AuResult FillOutOfPlace();
    bool AllocateStage(AuChannelLayout layout);
    // This frame's gain matrix of the voice's channels onto its outputs, and the attenuation of the direct path
    // (the one ray's gain, 1 when several rays' gains are in the matrix, 0 when no ray reaches the device).
    f32 ComputeMatrix(f32* matrix);
    // The matrix of one ray onto the device's speakers.
    void ComputeRayMatrix(const AuVoiceRay& ray, CAuOutputDevice* device, f32* matrix) const;
    // Takes the instance's aux sends and mixes the output into each send's bus context, its level ramped from the
    // last frame's; a send that is gone fades out over one frame and its context is let go at the next.
    void MixAuxSends(f32 previousGain, f32 gain, const f32* previous, const f32* current, u16 frames);
public:
    // Bus contexts the aux sends reach, by bus id.
    struct AuxConnection
    {
        u32 busId;
        CAuMixBus* bus;
    };
    u32 AuxConnectionCount() const { return m_auxConnectionCount; }

private:
    // Keeps the earlier of the voice's stop offset and the one the instance asks for now.
    void TakeStop();
    // Goes on with the next source (inside target's buffer): true when it did.
    bool SwitchToNext(const AuPluginBuffer& target);
    // Starts the instance's insert effects for the voice's format (a slot that fails stays empty).
    void SetUpEffects(AuChannelLayout layout);
    // Runs the effects on the output: false when there are none, else whether the last of them ended.
    bool RunEffects(bool inputDone, bool* ended);
    void ResetEffects();

    CAuMediaSource* m_source = nullptr;
    AuSourcePlayback* m_playback = nullptr;
    CAuMixBus* m_bus = nullptr;
    CAuAuxSendList m_aux;
    AuxConnection m_auxConnections[CAuAuxSendList::kMaxSends]{};
    u32 m_auxConnectionCount = 0;
    CAuVoiceInstance* m_instance = nullptr;
    CAuMediaSource* m_nextSource = nullptr;
    CAuVoiceInstance* m_nextInstance = nullptr;
    bool m_nextReady = false;
    CAuPitchResampler m_resampler;
    CAuInsertEffect m_effects[kAuMaxInsertEffects];
    // The out-of-place effect's slot (kAuMaxInsertEffects: none) and its input, read from m_stageOffset on.
    u32 m_outOfPlaceSlot = kAuMaxInsertEffects;
    AuPluginBuffer m_stage{nullptr, 0, 0, 0, 0};
    u32 m_stageOffset = 0;
    CAuVoiceFilter m_filter;
    AuSourceBuffer m_input{};
    AuPluginBuffer m_inputView{};
    bool m_inputHeld = false;
    bool m_sourceEnded = false;
    AuPluginBuffer m_output{};
    f32* m_matrices = nullptr;
    u32 m_matrixFloats = 0;
    bool m_firstFrame = true;
    // Frames of silence still to come before the first sample (a start offset longer than a buffer); -1 until
    // the instance's start offset was taken.
    i64 m_lead = -1;
    // Frames still to play before a stop the instance asked for (-1: none).
    i32 m_stopOffset = -1;
    bool m_virtual = false;
    f32 m_previousGain = 0.0f;
    // The level without the rays' attenuation (the sends' base), and the rays' game-aux and user-aux gains.
    f32 m_previousLevel = 0.0f;
    f32 m_auxRayGain[2] = {1.0f, 1.0f};
    f32 m_previousAuxRayGain[2] = {1.0f, 1.0f};
    f32 m_hdrGain = 1.0f;
    f32 m_volumeDb = 0.0f;
    f32 m_pitchCents = 0.0f;
    AuVoicePan m_pan{};
    AuChannelLayout m_outLayout = 0;
    u64 m_produced = 0;
    AuResult m_lastResult = kAuNeedsMore;
    EAuVoiceState m_state = EAuVoiceState::Created;
};
} // namespace NZyrEngine
