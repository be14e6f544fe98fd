/*
 * Buffers a slot's voice between the appending side and the audio callback, and decides who
 * records and who is heard. Samples enter through Append and leave in order through Feed, which
 * the registered callback reaches by the pointer stored in its record. A spin lock guards the fill
 * level and the bytes.
 */
#include "game/qorvale/frontend/lobby_voice.h"

#include "audio/audio_input_registry.h"

#include <cstring>

namespace NZyrEngine
{
// Two bytes per sample: 16000 Hz for two seconds gives 64000 bytes.
CQorVoiceBuffer::CQorVoiceBuffer(u32 sampleRate) : m_bytes(static_cast<u64>(sampleRate) * 2 * kQorVoiceBufferSeconds)
{
}

void CQorVoiceBuffer::Lock() const
{
    u32 expected = 0;
    // A failed exchange stores the value it saw in expected, so it must be reset to 0 or the next
    // try could succeed on a lock that is held.
    while (!m_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        expected = 0;
}

void CQorVoiceBuffer::Unlock() const
{
    m_lock.store(0, std::memory_order_release);
}

u64 CQorVoiceBuffer::Append(const void* data, u64 size)
{
    Lock();
    const u64 room = m_bytes.size() - m_used;
    // Whole samples only, so a cut never splits one.
    const u64 kept = (size < room ? size : room) & ~1ull;
    if (kept != 0)
        std::memcpy(m_bytes.data() + m_used, data, kept);
    m_used += kept;
    Unlock();
    return kept;
}

u64 CQorVoiceBuffer::Feed(void* out, u64 frames)
{
    Lock();
    const u64 wanted = frames * 2;
    const u64 copied = wanted < m_used ? wanted : m_used;
    if (copied != 0)
    {
        std::memcpy(out, m_bytes.data(), copied);
        // The ranges may overlap, which memmove allows and memcpy does not.
        std::memmove(m_bytes.data(), m_bytes.data() + copied, m_used - copied);
        m_used -= copied;
    }
    Unlock();
    return copied / 2;
}

void CQorVoiceBuffer::Clear()
{
    Lock();
    m_used = 0;
    Unlock();
}

u64 CQorVoiceBuffer::GetBufferedBytes() const
{
    Lock();
    const u64 used = m_used;
    Unlock();
    return used;
}

namespace
{
u32 FeedVoiceInput(SAudioInputCallback* record, void* buffer, u32 frames)
{
    // The record carries only the raw address, so the buffer must outlive its registration.
    return static_cast<u32>(reinterpret_cast<CQorVoiceBuffer*>(record->userData[0])->Feed(buffer, frames));
}
} // namespace

void RegisterVoiceInput(CAudioInputCallbackRegistry* registry, u32 id, CQorVoiceBuffer* buffer, u32 sampleRate)
{
    if (registry == nullptr)
        return;
    SAudioInputCallback callback;
    callback.userData[0] = reinterpret_cast<u64>(buffer);
    callback.function = &FeedVoiceInput;
    // The format: rate (Hz), bits per sample, channels.
    SAudioInputFormat format;
    const u32 layout[3] = {sampleRate, 16, 1};
    std::memcpy(format.bytes, layout, sizeof(layout));
    registry->Register(id, callback, format);
}

void UnregisterVoiceInput(CAudioInputCallbackRegistry* registry, u32 id)
{
    if (registry != nullptr)
        registry->Unregister(id);
}

bool IsTalkingMode(const SQorTalkInput& input)
{
    if (input.voiceMode == kQorVoiceOpenMic)
        return true;
    if (input.voiceMode == kQorVoicePushToTalk)
        return input.pushToTalk || input.pushToTalkVariant;
    return false;
}

// With slots 0, 1 and 3 occupied, slot 0 local and none muted, the mask is binary 1010, or 10.
u32 ComputeAudibleMask(bool voiceMuted, const bool (&muted)[8], const bool (&occupied)[8], const bool (&local)[8])
{
    if (voiceMuted)
        return 0;
    u32 mask = 0;
    for (u32 i = 0; i < 8; ++i)
        if (!muted[i] && occupied[i] && !local[i])
            mask |= 1u << i;
    return mask;
}
} // namespace NZyrEngine
