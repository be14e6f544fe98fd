#pragma once

#include "engine/soundengine/core/plugin_registry.h"

namespace NZyrEngine
{
// Company id of the engine's own plug-ins.
constexpr u32 kAuCompanyBuiltin = 0;
// Plug-in types of the registration keys (the low four bits).
constexpr u32 kAuPluginTypeDecoderKey = 1;
constexpr u32 kAuPluginTypeSourceKey = 2;
constexpr u32 kAuPluginTypeEffectKey = 3;

// One built-in plug-in or decoder as the audio layer registers it: its name, type, id, the text of its
// registration call (reported when it fails) and its factories (for a
// decoder, the streamed and the in-memory source's creators).
struct AuBuiltinPluginEntry
{
    const char* name;
    u32 type;
    u32 id;
    const char* call;
    AuPluginCreate create;
    AuPluginCreate createParams;
};

// The built-in plug-ins and the Vorbis decoder in their order of registration.
const AuBuiltinPluginEntry* AuBuiltinPlugins(u32* count);

// Called with the failing registration's call text and its result.
using AuRegistrationReport = void (*)(const char* call, AuResult result);

// Registers, in table order, every built-in plug-in that is built, through the running sound engine; the first
// failure is reported and stops the sequence. Returns 1 or that failure.
AuResult AuRegisterBuiltinPlugins(AuRegistrationReport report);
} // namespace NZyrEngine
