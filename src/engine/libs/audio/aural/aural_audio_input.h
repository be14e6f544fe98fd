#pragma once

#include "audio/audio_input_registry.h"
#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// The sound-engine back-end's audio input table: it installs the audio input source's two callbacks and answers
// them from the registrations game code made by input id (the playing id of the audio input voice).
class CAuralAudioInputCallbackRegistry : public CAudioInputCallbackRegistry
{
    ZYR_PRESENCE_TYPE(CAuralAudioInputCallbackRegistry, CAudioInputCallbackRegistry, false,
                      "CAuralAudioInputCallbackRegistry")

    explicit CAuralAudioInputCallbackRegistry(const CPresenceInit& init = GetInit());
    ~CAuralAudioInputCallbackRegistry() override;

    // Fills one frame's buffer from the input's provider: the frames it wrote (at most the buffer's maximum) with
    // state 45, or 46 when it wrote none; 0 frames and state 2 for an input nobody registered.
    static void Execute(u32 playingId, AuPluginBuffer* buffer);
    // Describes the input's data: its rate, one channel (front centre), its bits per sample, block align and sample
    // type; an unknown input leaves the format as it was.
    static void GetFormat(u32 playingId, AuPcmFormat* format);
};

// The running registry, or null.
CAuralAudioInputCallbackRegistry* GetAuralAudioInputRegistry();
} // namespace NZyrEngine
