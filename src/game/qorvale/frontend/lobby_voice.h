// A lobby slot's voice: the samples that wait for playback and the rules of who is heard.
//
// CQorVoiceBuffer holds 16-bit mono samples of one slot. The main thread appends decoded voice; the sound engine's
// audio thread takes samples through Feed. Both hold the buffer's spin lock (compare-and-swap 0 to 1, released by
// storing 0; acquire on taking, release on giving back, so the copied bytes are seen by the other side) only for
// the copy. The buffer keeps at most its capacity (two seconds of samples at the VoIP rate): what does not fit is
// dropped, so a sender that talks faster than the slot plays cannot grow it without bound. Its storage is reserved
// at construction, so neither side allocates.
#pragma once

#include "base/types.h"

#include <atomic>
#include <vector>

namespace NZyrEngine
{
class CAudioInputCallbackRegistry;

// Seconds of samples a slot's buffer keeps.
constexpr u32 kQorVoiceBufferSeconds = 2;

class CQorVoiceBuffer
{
public:
    // A buffer for kQorVoiceBufferSeconds of 16-bit samples at sampleRate (Hz).
    explicit CQorVoiceBuffer(u32 sampleRate);
    CQorVoiceBuffer(const CQorVoiceBuffer&) = delete;
    CQorVoiceBuffer& operator=(const CQorVoiceBuffer&) = delete;

    // Appends size bytes; returns the bytes kept (the rest is dropped when the buffer is full).
    u64 Append(const void* data, u64 size);
    // The audio side: copies min(2 x frames, buffered) bytes to out, moves the rest to the front and returns the
    // bytes copied / 2 (whole samples).
    u64 Feed(void* out, u64 frames);
    // Drops every buffered sample.
    void Clear();
    u64 GetBufferedBytes() const;
    u64 GetCapacityBytes() const { return m_bytes.size(); }

private:
    void Lock() const;
    void Unlock() const;

    std::vector<u8> m_bytes;
    u64 m_used = 0;
    mutable std::atomic<u32> m_lock{0};
};

// A slot's voice as an audio input of the sound engine: registers buffer's feed under id with the format (the VoIP
// rate, 16-bit mono) in registry, so that the audio thread pulls the slot's samples; Unregister removes it.
void RegisterVoiceInput(CAudioInputCallbackRegistry* registry, u32 id, CQorVoiceBuffer* buffer, u32 sampleRate);
void UnregisterVoiceInput(CAudioInputCallbackRegistry* registry, u32 id);

// Voice modes of a profile's "options|audio|voicemode".
constexpr i64 kQorVoiceOff = 0;
constexpr i64 kQorVoiceListenOnly = 1;
constexpr i64 kQorVoicePushToTalk = 2;
constexpr i64 kQorVoiceOpenMic = 3;

// What decides whether a slot talks: its voice mode and the push actions held (the in-game or in-lobby variant as
// the match asks, and the plain one).
struct SQorTalkInput
{
    i64 voiceMode = kQorVoiceOff;
    bool pushToTalk = false;
    bool pushToTalkVariant = false;
};

// True when a local slot records: open microphone always, push to talk while a push action is held, never in
// the other modes (listen only hears but never records).
bool IsTalkingMode(const SQorTalkInput& input);

// The slots this side hears: bit i (0-7) unless voice is muted, or slot i is muted, free or local.
u32 ComputeAudibleMask(bool voiceMuted, const bool (&muted)[8], const bool (&occupied)[8], const bool (&local)[8]);
} // namespace NZyrEngine
