/*
 * Connects the sound engine's audio input source to the registered providers. The constructor
 * publishes the registry in a file-level pointer and installs two static callbacks, which reach
 * the registry through that pointer. Each callback holds the registry's lock from its lookup to
 * its last use of the entry.
 */
#include "audio/aural/aural_audio_input.h"

#include "engine/soundengine/plugins/audio_input_source.h"

#include <cstring>

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CAuralAudioInputCallbackRegistry)

namespace
{
CAuralAudioInputCallbackRegistry* g_registry = nullptr;
}

CAuralAudioInputCallbackRegistry* GetAuralAudioInputRegistry()
{
    return g_registry;
}

CAuralAudioInputCallbackRegistry::CAuralAudioInputCallbackRegistry(const CPresenceInit& init)
    : CAudioInputCallbackRegistry(init)
{
    // Set before the callbacks are installed, so a call that comes at once already finds the
    // registry.
    g_registry = this;
    AU::SoundEngine::SetAudioInputCallbacks(&Execute, &GetFormat, nullptr);
}

CAuralAudioInputCallbackRegistry::~CAuralAudioInputCallbackRegistry()
{
    // A registry constructed later has replaced the pointer, and destroying the older one must not
    // clear it.
    if (g_registry == this)
        g_registry = nullptr;
}

void CAuralAudioInputCallbackRegistry::Execute(u32 playingId, AuPluginBuffer* buffer)
{
    // Failure is the starting answer, so a missing registry, an unknown id or an empty function
    // needs no further handling.
    buffer->validFrames = 0;
    buffer->state = kAuFail;
    CAuralAudioInputCallbackRegistry* registry = g_registry;
    if (!registry)
        return;
    registry->GetLock().Lock();
    if (SAudioInputCallback* record = registry->FindCallback(playingId); record && record->function)
    {
        // The lock stays held during the call because record points into the table, which
        // Unregister could otherwise shift.
        const u32 written = record->function(record, buffer->data, buffer->maxFrames);
        // A provider that claims more than the buffer holds filled it at most.
        const u16 frames = static_cast<u16>(written < buffer->maxFrames ? written : buffer->maxFrames);
        buffer->validFrames = frames;
        buffer->state = frames != 0 ? kAuDataReady : kAuNoDataReady;
    }
    registry->GetLock().Unlock();
}

void CAuralAudioInputCallbackRegistry::GetFormat(u32 playingId, AuPcmFormat* format)
{
    CAuralAudioInputCallbackRegistry* registry = g_registry;
    if (!registry)
        return;
    registry->GetLock().Lock();
    if (const SAudioInputFormat* entry = registry->FindFormat(playingId))
    {
        u32 rate = 0, bits = 0, type = 0;
        std::memcpy(&rate, entry->bytes, 4);
        std::memcpy(&bits, entry->bytes + 4, 4);
        std::memcpy(&type, entry->bytes + 8, 4);
        format->sampleRate = rate;
        format->layout = AuStandardLayout(kAuSpeakerCentre);
        // Packs bits per sample into bits 0-5, bytes per frame into 6-15 and sample type into
        // 16-17; bit 18 is cleared and higher bits are kept. For 16 bits and type 0 the fields
        // give 16 + (2 << 6) = 144.
        format->sampleBits =
            (format->sampleBits & ~0x7FFFFu) | (bits & 0x3F) | (((bits / 8) & 0x3FF) << 6) | ((type & 3) << 16);
        registry->MarkFormatDelivered(playingId);
    }
    registry->GetLock().Unlock();
}
} // namespace NZyrEngine
