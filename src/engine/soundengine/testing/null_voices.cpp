/*
 * Stands in for real audio voices: each voice is a countdown of silent samples, or a stream whose
 * bytes are taken and ignored. PostVoiceCommand creates, holds and releases entries in m_voices;
 * RenderFrame then moves them forward by one frame, logs them and queues an instance's destruction
 * when its voice runs out. An ended voice stays in the list, marked as ended, until DropInstance
 * removes it. The list keeps its creation order, and the items of a sample-accurate chain depend
 * on that order to join without a gap.
 */
#include "engine/soundengine/testing/null_voices.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/hierarchy/sound_node.h"
#include "engine/soundengine/streaming/automatic_stream.h"
#include "engine/soundengine/streaming/stream_mgr.h"

#include <algorithm>

namespace NZyrEngine
{
CAuNullVoices::~CAuNullVoices()
{
    for (SVoice& voice : m_voices)
        CloseStream(voice);
}

CAuNullVoices::SVoice* CAuNullVoices::Find(const CAuSoundInstance* instance)
{
    for (SVoice& voice : m_voices)
        if (voice.instance == instance)
            return &voice;
    return nullptr;
}

// Node lengths are tried before playing id lengths, and within each list the first match wins, so
// setting a length again for an id that already has one changes nothing.
u32 CAuNullVoices::LengthFor(const CAuSoundInstance& instance) const
{
    for (const auto& [id, frames] : m_nodeLengths)
        if (instance.Node() && instance.Node()->Id() == id)
            return frames;
    for (const auto& [id, frames] : m_lengths)
        if (id == instance.PlayingId())
            return frames;
    return m_defaultLength;
}

void CAuNullVoices::SetLength(u32 playingId, u32 frames)
{
    m_lengths.emplace_back(playingId, frames);
}

AuResult CAuNullVoices::PostVoiceCommand(CAuSoundInstance* instance, AuVoiceCommand command, u32)
{
    if (m_refused & (1u << command))
        return kAuFail;
    ++m_commandCounts[command];
    SVoice* voice = Find(instance);
    switch (command)
    {
    case AuVoiceCommand_Play:
    case AuVoiceCommand_PlayPaused:
        // A sound whose media no source can read ends at once (value 1); an instance without a node is a test's
        // and gets a silent voice.
        if (!voice && instance->Node() && instance->SourceKind() == EAuSourceKind::None)
        {
            instance->QueueDestroy(1);
            break;
        }
        if (!voice)
        {
            const u32 length = LengthFor(*instance);
            const CAuSoundInstance* after = nullptr;
            if (const u32 chain = instance->SampleAccurateChain())
            {
                // Finds the tail of the chain: a voice with the same chain number that has not
                // ended and that no other voice waits for. With A playing and B waiting for A, a
                // new C skips A, because B follows it, and waits for B.
                for (const SVoice& playing : m_voices)
                {
                    const bool followed = std::any_of(m_voices.begin(), m_voices.end(),
                                                      [&](const SVoice& v) { return v.after == playing.instance; });
                    if (!playing.ended && playing.instance->SampleAccurateChain() == chain && !followed)
                        after = playing.instance;
                }
            }
            m_voices.push_back(SVoice{instance, length, length, command == AuVoiceCommand_PlayPaused, false, false});
            m_voices.back().after = after;
            const EAuSourceKind kind = instance->SourceKind();
            // The entry is stored before its stream is opened so that the stream pointer lands in
            // the list itself. When the open fails the entry is taken out again and the instance
            // is queued for destruction, while the command still returns kAuSuccess.
            if ((kind == EAuSourceKind::StreamedPcm || kind == EAuSourceKind::StreamedAdpcm) &&
                !OpenStream(m_voices.back()))
            {
                m_voices.pop_back();
                instance->QueueDestroy(1);
            }
        }
        break;
    case AuVoiceCommand_Pause:
        if (voice)
        {
            voice->paused = true;
            instance->MarkVoicePaused();
        }
        break;
    case AuVoiceCommand_Resume:
        if (voice && voice->paused)
        {
            voice->paused = false;
            instance->MarkVoiceRunning();
        }
        break;
    case AuVoiceCommand_BreakLoop:
    case AuVoiceCommand_Seek:
    case AuVoiceCommand_ReleaseEnvelope:
        break;
    }
    return kAuSuccess;
}

bool CAuNullVoices::OpenStream(SVoice& voice)
{
    CAuStreamManager* manager = CAuStreamManager::Instance();
    if (!manager)
        return false;
    // The instance's own media: a sound's source, or a music clip's.
    const AuMediaSource* media = voice.instance->MediaSource();
    if (!media)
        return false;
    const u32 fileId = media->fileId;
    AuFileOpenFlags flags{};
    flags.cacheId = fileId;
    // Mono 16-bit at the output rate, a little ahead.
    const f32 bytesPerMs = static_cast<f32>(AuEngine().sampleRate ? AuEngine().sampleRate : 48000) * 2.0f / 1000.0f;
    const AuAutoStreamHeuristics heuristics{bytesPerMs, 0, 0, 2, 50};
    if (manager->CreateAutomaticStream(fileId, &flags, heuristics, nullptr, &voice.stream, true) != kAuSuccess)
        return false;
    voice.stream->Start();
    return true;
}

// Reads across buffer borders without looking at the data. With 300 bytes left and 1,024 wanted it
// takes 300, releases the buffer, gets the next one and takes the other 724 there if it holds that
// many.
bool CAuNullVoices::TakeStreamed(SVoice& voice, u32 bytes)
{
    while (bytes > 0)
    {
        if (voice.leftInBuffer == 0)
        {
            voice.stream->ReleaseBuffer();
            void* data = nullptr;
            u32 size = 0;
            const AuResult result = voice.stream->GetBuffer(&data, &size, true);
            voice.leftInBuffer = size;
            // An empty buffer means the end unless the result is kAuDataReady; then the loop asks
            // again. Bytes taken earlier in the call stay counted.
            if (size == 0 && result != kAuDataReady)
                return false;
        }
        const u32 taken = bytes < voice.leftInBuffer ? bytes : voice.leftInBuffer;
        voice.leftInBuffer -= taken;
        voice.streamedBytes += taken;
        bytes -= taken;
    }
    return true;
}

void CAuNullVoices::CloseStream(SVoice& voice)
{
    if (voice.stream)
        voice.stream->Destroy();
    // Clearing the pointer lets this run twice on one voice: once when it ends and again when it
    // is dropped.
    voice.stream = nullptr;
}

void CAuNullVoices::DropInstance(CAuSoundInstance* instance)
{
    // A voice waiting for this one is let go first, otherwise it would wait for an instance that
    // is no longer in the list. It then starts with its own start offset.
    for (SVoice& voice : m_voices)
        if (voice.after == instance)
            voice.after = nullptr;
    for (size_t i = 0; i < m_voices.size(); ++i)
    {
        if (m_voices[i].instance == instance)
        {
            CloseStream(m_voices[i]);
            m_voices.erase(m_voices.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// Walks the list by reference, so nothing called from here may add or drop a voice.
void CAuNullVoices::RenderFrame(u32 frame, u32 samplesPerFrame)
{
    for (SVoice& voice : m_voices)
    {
        // A waiting voice is skipped until the one before it runs out, but if its own instance is
        // stopped it goes through, so that it can end.
        if (voice.ended || (voice.after && !voice.instance->IsStopped()))
            continue;
        CAuSoundInstance& instance = *voice.instance;
        instance.ComputeParameters();
        const AuParameterBlock& block = instance.Parameters().Block();
        // The start offset delays the voice within its first frame; a joined item starts where the one before ended.
        i32 offset = instance.TakePendingStartOffset();
        if (voice.joinOffset >= 0)
        {
            offset = voice.joinOffset;
            voice.joinOffset = -1;
        }
        if (m_logging)
            m_log.push_back(SAuNullVoiceFrame{frame, instance.PlayingId(), instance.Node(),
                                              instance.Parameters().Volume(), block.gain * instance.ExtraGain(),
                                              block.pitch + instance.ExtraPitchCents(), instance.IsVirtual(), offset,
                                              voice.streamedBytes});
        if (offset > 0)
            voice.framesLeft += static_cast<u32>(offset);
        // A pause without a command (the end of a pause fade, or a running voice paused at once) holds the voice
        // through the instance's own state.
        const bool stopped = instance.IsStopped();
        // A stopped instance passes by this hold, or a paused voice could not end. Once set here,
        // voice.paused stays until a resume command clears it, even if the instance leaves its
        // paused state by itself.
        if (!stopped && (voice.paused || instance.IsPaused()))
        {
            if (!voice.paused)
                instance.MarkVoicePaused();
            voice.paused = true;
            continue;
        }
        if (!voice.reported && !stopped)
        {
            voice.reported = true;
            const u32 rate = AuEngine().sampleRate ? AuEngine().sampleRate : 48000;
            instance.ReportDuration(static_cast<f32>(voice.length) * 1000.0f / static_cast<f32>(rate));
        }
        // A sample-accurate stop ends the voice in this frame.
        const i32 stopAt = instance.TakeStopFrames();
        if (m_logging && stopAt >= 0)
            m_log.back().stopOffset = stopAt;
        // A stopped instance's voice ends at once; otherwise when its silence runs out in this frame, or for a
        // streamed voice when its stream has no more.
        if (stopAt >= 0 && static_cast<u32>(stopAt) < samplesPerFrame)
        {
            voice.framesLeft = 0;
        }
        else if (voice.stream)
        {
            // A streamed voice uses framesLeft only as a flag: any value but 0 keeps it going.
            voice.framesLeft = !stopped && TakeStreamed(voice, samplesPerFrame) ? samplesPerFrame + 1 : 0;
            if (m_logging)
                m_log.back().streamedBytes = voice.streamedBytes;
        }
        else
        {
            const u32 before = voice.framesLeft;
            voice.framesLeft = voice.framesLeft > samplesPerFrame && !stopped ? voice.framesLeft - samplesPerFrame : 0;
            // The item that follows in the same voice takes over where this one ran out.
            if (voice.framesLeft == 0)
            {
                for (SVoice& next : m_voices)
                {
                    if (next.after != voice.instance)
                        continue;
                    next.after = nullptr;
                    // The follower sits later in the list, so this same pass still reaches it.
                    // With 704 samples left in a frame of 1,024, a follower of 4,800 starts at
                    // 704: 4,800 + 704 - 1,024 leaves 4,480, so it has played 320 samples in this
                    // frame.
                    next.joinOffset = stopped ? 0 : static_cast<i32>(before);
                }
            }
        }
        if (voice.framesLeft == 0)
        {
            CloseStream(voice);
            voice.ended = true;
            instance.MarkVoiceStopped();
            instance.QueueDestroy(stopped ? 0 : 1);
        }
    }
}
} // namespace NZyrEngine
