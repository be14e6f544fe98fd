#pragma once

#include "base/types.h"
#include "engine/soundengine/core/lower_engine.h"

namespace NZyrEngine
{
// A deterministic stand-in for the voice pipeline and output: it makes the lower engine's pool, always opens the
// timer-driven output (whatever the kind mask asks for: this machine has no device outputs of those kinds), keeps
// the listener records, counts what the core asks of it and logs voice commands. Tests install it before Init.
struct SAuNullPipelineStats
{
    u32 initCalls;
    u32 termCalls;
    u64 framesRendered;
    u32 keepAliveStarts;
    u32 outputStarts;
    u32 deviceChanges;
    u32 listenerMaskChanges;
    u32 panningRule;
    u64 panningKey;
    u32 openedKindMask;
};

// The null pipeline's entry-point table.
const SAuLowerEngineTable* AuNullPipeline();
// Sets single step (each render step renders one frame) and the flag that cancels it; both start as set / clear.
void AuNullPipelineSetSingleStep(bool singleStep, bool cancel);
// Turns the timer output off (true restores it): the output then wants no frames at all.
void AuNullPipelineSetTimerMode(bool timerMode);
// The wait the output asks of the audio thread in ms (kWaitInfinite, the default: wait until woken).
void AuNullPipelineSetWaitMs(u32 ms);
// Makes init fail with result (1 restores success).
void AuNullPipelineFailInit(AuResult result);
// What the pipeline has seen since the last reset.
const SAuNullPipelineStats& AuNullPipelineStats();
void AuNullPipelineResetStats();

class CAuNullVoices;
// Voices the timer output renders each frame (null: none); the engine's play path reaches them when they are also
// the voice command sink.
void AuNullPipelineSetVoices(CAuNullVoices* voices);

// Voice commands: 0 play, 1 play paused, 2 pause, 3 resume, 4 break loop, 5 seek.
struct SAuVoiceCommand
{
    const void* instance;
    u32 batch;
    u8 kind;
};
// Appends a command to the log: 1, or 2 when the log's limit of 256 is reached.
AuResult AuNullPipelinePostVoiceCommand(u8 kind, const void* instance);
// The logged commands.
u32 AuNullPipelineVoiceCommandCount();
const SAuVoiceCommand& AuNullPipelineVoiceCommand(u32 index);
} // namespace NZyrEngine
