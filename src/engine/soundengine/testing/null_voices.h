#pragma once

#include "base/types.h"
#include "engine/soundengine/hierarchy/sound_instance.h"

#include <vector>

namespace NZyrEngine
{
// One line of the per-frame voice log.
struct SAuNullVoiceFrame
{
    u32 frame;
    u32 playingId;
    const CAuHierarchyNode* node;
    f32 volumeDb;
    f32 gain;
    f32 pitchCents;
    bool isVirtual;
    i32 startOffset; // samples of silence before the voice in its first frame; -1 in later frames
    u64 streamedBytes; // bytes a streamed voice has taken from its stream so far
    i32 stopOffset = -1; // samples the voice still plays in this frame before a sample-accurate stop; -1 none
};

// The null pipeline's voices: one per playback instance. A play of a sound that no source class can read queues the
// instance's destruction with value 1 and makes no voice. A play command starts a voice that produces silence for
// its length in frames (given per playing id, else the default) after the instance's start offset, reports the length in ms at its first frame, and
// at the frame that consumes its last sample stops: the instance is queued for destruction with value 1. Pause (the
// command, or the instance's paused state) and resume hold and release the voice; the instance's voice notices
// follow. A stopped instance's voice ends in the next frame. A streamed sound's voice instead opens an automatic
// stream on its file and takes one frame's samples of bytes from it each frame, until the stream has no more. Each rendered frame computes the instance's parameters
// and gain and logs every voice. A refused command kind gives 2. Audio thread only.
class CAuNullVoices : public IAuVoiceCommandSink
{
public:
    CAuNullVoices() = default;
    // Closes the streams of voices still open.
    ~CAuNullVoices();
    CAuNullVoices(const CAuNullVoices&) = delete;
    CAuNullVoices& operator=(const CAuNullVoices&) = delete;
    AuResult PostVoiceCommand(CAuSoundInstance* instance, AuVoiceCommand command, u32 batch) override;
    void DropInstance(CAuSoundInstance* instance) override;

    // Renders one frame of samplesPerFrame samples for every voice.
    void RenderFrame(u32 frame, u32 samplesPerFrame);
    // Length of the voices of a playing id, and of every other one.
    void SetLength(u32 playingId, u32 frames);
    void SetDefaultLength(u32 frames) { m_defaultLength = frames; }
    // Length of the voices of a sound node id (before the playing ids' lengths).
    void SetNodeLength(u32 nodeId, u32 frames) { m_nodeLengths.emplace_back(nodeId, frames); }
    // Keeps (default) or skips the per-frame log (long runs).
    void SetLogging(bool on) { m_logging = on; }
    // Refuses commands of a kind from now on (2).
    void Refuse(AuVoiceCommand command) { m_refused |= 1u << command; }

    u32 VoiceCount() const { return static_cast<u32>(m_voices.size()); }
    // Voices held by a pause.
    u32 PausedCount() const
    {
        u32 count = 0;
        for (const SVoice& voice : m_voices)
            count += voice.paused && !voice.ended ? 1u : 0u;
        return count;
    }
    const std::vector<SAuNullVoiceFrame>& Log() const { return m_log; }
    u32 CommandCount(AuVoiceCommand command) const { return m_commandCounts[command]; }

private:
    struct SVoice
    {
        CAuSoundInstance* instance;
        u32 framesLeft;
        u32 length;
        bool paused;
        bool reported;
        bool ended;
        class CAuAutomaticStream* stream = nullptr;
        u32 leftInBuffer = 0;
        u64 streamedBytes = 0;
        // An item of a sample-accurate chain waits for the voice of the item before it, then starts where that one
        // ended within the frame.
        const CAuSoundInstance* after = nullptr;
        i32 joinOffset = -1;
    };
    SVoice* Find(const CAuSoundInstance* instance);
    // Opens the stream of a streamed sound's voice: false when it can't be had.
    static bool OpenStream(SVoice& voice);
    // Takes up to bytes from the voice's stream: false once the stream has no more.
    static bool TakeStreamed(SVoice& voice, u32 bytes);
    static void CloseStream(SVoice& voice);
    u32 LengthFor(const CAuSoundInstance& instance) const;

    std::vector<SVoice> m_voices;
    std::vector<std::pair<u32, u32>> m_lengths;
    std::vector<std::pair<u32, u32>> m_nodeLengths;
    std::vector<SAuNullVoiceFrame> m_log;
    u32 m_commandCounts[7] = {};
    u32 m_defaultLength = 4800;
    u32 m_refused = 0;
    bool m_logging = true;
};
} // namespace NZyrEngine
