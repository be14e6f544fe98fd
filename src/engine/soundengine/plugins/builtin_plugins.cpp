/*
 * Lists the engine's built-in plug-ins in one constant table and registers them with the sound
 * engine. Each row carries a type, an id, two factory functions and the text of the registration
 * call it stands for. AuBuiltinPlugins hands out the table for callers that register rows
 * themselves, while AuRegisterBuiltinPlugins walks it in order and stops at the first failure.
 * Adding a plug-in therefore means adding a row.
 */
#include "engine/soundengine/plugins/builtin_plugins.h"

#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/lowerengine/vorbis_source.h"
#include "engine/soundengine/plugins/audio_input_source.h"
#include "engine/soundengine/plugins/compressor.h"
#include "engine/soundengine/plugins/flanger.h"
#include "engine/soundengine/plugins/guitar_distortion.h"
#include "engine/soundengine/plugins/harmonizer.h"
#include "engine/soundengine/plugins/meter.h"
#include "engine/soundengine/plugins/parametric_eq.h"
#include "engine/soundengine/plugins/peak_limiter.h"
#include "engine/soundengine/plugins/room_reverb.h"
#include "engine/soundengine/plugins/silence_source.h"
#include "engine/soundengine/plugins/sine_source.h"
#include "engine/soundengine/plugins/tone_source.h"
#include "engine/soundengine/plugins/tremolo.h"

namespace NZyrEngine
{
namespace
{
// The registry's untyped factories over the typed ones: the allocator comes in as a pointer, the object goes out
// as a pointer to its interface.
template <auto Factory> void* Untyped(void* allocator)
{
    // The typed pointer turns into void* here, so the receiver must cast back to exactly the
    // interface the factory returns, such as CAuEffectPlugin*, and not to a derived class. The
    // allocator is dereferenced and must not be null.
    return Factory(*static_cast<CAuPluginAllocator*>(allocator));
}

// The call text is made from the same tokens as the function pointers, so the two can't drift
// apart. The name must be a string literal, since it is joined to its neighbours.
#define AU_EFFECT(name, id, create, createParams)                                                                      \
    {name, kAuPluginTypeEffectKey, id,                                                                                 \
     "AU::SoundEngine::RegisterPlugin(AuPluginTypeEffect, AUCOMPANYID_BUILTIN, " name ", " #create ", " #createParams ")", \
     &Untyped<&create>, &Untyped<&createParams>}
#define AU_SOURCE(name, id, create, createParams)                                                                      \
    {name, kAuPluginTypeSourceKey, id,                                                                                 \
     "AU::SoundEngine::RegisterPlugin(AuPluginTypeSource, AUCOMPANYID_BUILTIN, " name ", " #create ", " #createParams ")", \
     &Untyped<&create>, &Untyped<&createParams>}

// The decoder row is written out because its functions already have the untyped signature. The ids
// are part of the lookup key: AuPluginKey(3, 0, 105) finds the parametric EQ, so changing one
// breaks such lookups.
const AuBuiltinPluginEntry kPlugins[] = {
    {"Vorbis decoder", kAuPluginTypeDecoderKey, 4,
     "AU::SoundEngine::RegisterCodec(AUCOMPANYID_BUILTIN, (4), CreateVorbisFilePlugin, CreateVorbisBankPlugin)",
     &AuCreateVorbisFileSource, &AuCreateVorbisBankSource},
    AU_SOURCE("AUSOURCEID_SILENCE", 101, CreateSilenceSource, CreateSilenceSourceParams),
    AU_SOURCE("AUSOURCEID_SINE", 100, CreateSineSource, CreateSineSourceParams),
    AU_SOURCE("AUSOURCEID_TONE", 102, CreateToneSource, CreateToneSourceParams),
    AU_EFFECT("AUEFFECTID_COMPRESSOR", 108, CreateCompressorFX, CreateCompressorFXParams),
    AU_EFFECT("AUEFFECTID_METER", 129, CreateMeterFX, CreateMeterFXParams),
    AU_EFFECT("AUEFFECTID_PARAMETRICEQ", 105, CreateParametricEQFX, CreateParametricEQFXParams),
    AU_EFFECT("AUEFFECTID_PEAKLIMITER", 110, CreatePeakLimiterFX, CreatePeakLimiterFXParams),
    AU_EFFECT("AUEFFECTID_ROOMVERB", 118, CreateRoomReverbFX, CreateRoomReverbFXParams),
    AU_EFFECT("AUEFFECTID_TREMOLO", 131, CreateTremoloFX, CreateTremoloFXParams),
    AU_EFFECT("AUEFFECTID_FLANGER", 125, CreateFlangerFX, CreateFlangerFXParams),
    AU_EFFECT("AUEFFECTID_GUITARDISTORTION", 126, CreateGuitarDistortionFX, CreateGuitarDistortionFXParams),
    AU_EFFECT("AUEFFECTID_HARMONIZER", 138, CreateHarmonizerFX, CreateHarmonizerFXParams),
    AU_SOURCE("AUSOURCEID_AUDIOINPUT", 200, CreateAudioInputSource, CreateAudioInputSourceParams),
};
#undef AU_EFFECT
#undef AU_SOURCE
} // namespace

const AuBuiltinPluginEntry* AuBuiltinPlugins(u32* count)
{
    *count = static_cast<u32>(sizeof(kPlugins) / sizeof(kPlugins[0]));
    // Points at static storage, which the caller must not free.
    return kPlugins;
}

AuResult AuRegisterBuiltinPlugins(AuRegistrationReport report)
{
    for (const AuBuiltinPluginEntry& entry : kPlugins)
    {
        // A row without a create function is skipped and doesn't count as a failure.
        if (!entry.create)
            continue;
        // A decoder's two functions make its streamed and its in-memory sources.
        const AuResult result =
            entry.type == kAuPluginTypeDecoderKey
                ? AU::SoundEngine::RegisterCodec(kAuCompanyBuiltin, entry.id, entry.create, entry.createParams)
                : AU::SoundEngine::RegisterPlugin(entry.type, kAuCompanyBuiltin, entry.id, entry.create,
                                                  entry.createParams);
        if (result != kAuSuccess)
        {
            // The report is optional; the result is returned either way. Rows registered before
            // the failing one stay registered.
            if (report)
                report(entry.call, result);
            return result;
        }
    }
    return kAuSuccess;
}
} // namespace NZyrEngine
