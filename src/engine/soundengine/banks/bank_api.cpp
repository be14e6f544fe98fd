/*
 * Checks a caller's load or unload of a sound bank and hands it to the global bank manager as a
 * request, whose outcome then travels through the callback.
 */
#include "engine/soundengine/banks/bank_api.h"

#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/core/sound_engine.h"

#include <cstring>

namespace NZyrEngine::AU::SoundEngine
{
AuResult LoadBank(const void* memory, u32 size, AuBankCallback callback, void* cookie, u32* outBankId)
{
    // The 28 bytes are the 8-byte chunk header plus the 20 bytes of header fields that
    // CAuBankManager::LoadChunks insists on.
    if (!memory || (reinterpret_cast<uintptr_t>(memory) & 15) != 0 || size < 28)
        return kAuInvalidParameter;
    u32 bankId = 0;
    std::memcpy(&bankId, static_cast<const u8*>(memory) + 12, 4);
    // Filled before the engine check, so the caller has the id even when kAuFail comes back.
    if (outBankId)
        *outBankId = bankId;
    if (!IsInitialized() || !g_auBankManager)
        return kAuFail;
    return g_auBankManager->QueueRequest(
        AuBankRequest{kAuBankRequestLoad, callback, cookie, kAuBankSourceMemory, bankId, kAuNoPool, memory, size, 0, 0, 0, 0, 0});
}

AuResult UnloadBank(u32 bankId, const void* memory, AuBankCallback callback, void* cookie)
{
    if (!IsInitialized() || !g_auBankManager)
        return kAuFail;
    return g_auBankManager->QueueRequest(AuBankRequest{kAuBankRequestUnload, callback, cookie,
                                                       memory ? kAuBankSourceMemory : kAuBankSourceFileById, bankId,
                                                       kAuNoPool, memory, 0, 0, 0, 0, 0, 0});
}
} // namespace NZyrEngine::AU::SoundEngine
