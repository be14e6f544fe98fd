#pragma once

#include "base/types.h"
#include "engine/soundengine/banks/loaded_bank.h"

namespace NZyrEngine::AU::SoundEngine
{
// Queues the load of a bank held in memory (16-byte aligned, kept untouched until its unload has called back):
// 31 for a null or misaligned pointer or fewer than 28 bytes; the bank's id (the u32 at byte 12) goes to
// outBankId; 1 when queued (or run, without the bank thread), 2 when the engine is not running. The outcome reaches
// the callback.
AuResult LoadBank(const void* memory, u32 size, AuBankCallback callback, void* cookie, u32* outBankId);
// Queues the unload of a bank loaded from memory (null: loaded by id). The callback hears of it once, after the
// audio thread has let go of the bank.
AuResult UnloadBank(u32 bankId, const void* memory, AuBankCallback callback, void* cookie);
} // namespace NZyrEngine::AU::SoundEngine
