/*
 * Makes display names for lobbies and offline players, and account ids for local guests. Next
 * advances one process-wide state and passes its product to MakeLobbyDisplayName, so both kinds of
 * names come from the same source. The state changes only through atomic operations, and 0 in it
 * means not yet seeded.
 */
#include "game/qorvale/frontend/player_names.h"

#include "containers/error.h"
#include "game/qorvale/game_utility.h"
#include "os/sys_uuid.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace NZyrEngine
{
namespace
{
std::atomic<u64> g_offlineState{0};

u64 NextXorshift()
{
    u64 x = g_offlineState.load(std::memory_order_relaxed);
    if (x == 0)
    {
        // First use: seed from the clock; a concurrent first use keeps whichever seed landed first.
        u64 seed = static_cast<u64>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        if (seed == 0)
            seed = 1;
        u64 expected = 0;
        g_offlineState.compare_exchange_strong(expected, seed, std::memory_order_relaxed);
        x = g_offlineState.load(std::memory_order_relaxed);
    }
    // Each shift and XOR is reversible, so a non-zero state never becomes 0; state 1 becomes
    // 0x2000001. If another thread advanced the state first, the exchange fails, loads the new
    // value into x and the step is redone.
    for (;;)
    {
        u64 next = x;
        next ^= next >> 12;
        next ^= next << 25;
        next ^= next >> 27;
        if (g_offlineState.compare_exchange_weak(x, next, std::memory_order_relaxed))
            return next;
    }
}
} // namespace

u64 MixLobbyId(u64 id)
{
    return MixNameSeed(id);
}

// The lobby's name is the game's random name of its id.
std::string MakeLobbyDisplayName(u64 lobbyId)
{
    char name[32];
    return MakeRandomName(lobbyId, name);
}

u64 GetNameWordCount()
{
    return kRandomNameWordCount;
}

void CQorOfflineNames::Seed(u64 seed)
{
    g_offlineState.store(seed != 0 ? seed : 1, std::memory_order_relaxed);
}

std::string CQorOfflineNames::Next()
{
    // The multiplier is odd, so different states still give different products modulo 2^64.
    return MakeLobbyDisplayName(NextXorshift() * 0x2545F4914F6CDD1Dull);
}

bool GuestAccountFromUuid(const u8 (&uuid)[16], i64* account)
{
    u64 high = 0;
    u64 low = 0;
    std::memcpy(&high, uuid, 8);
    std::memcpy(&low, uuid + 8, 8);
    // Halves that are each other's complement give -1 and are refused with *account unwritten;
    // equal halves give 0, which is accepted.
    const i64 id = static_cast<i64>(high ^ low);
    if (id == -1 || account == nullptr)
        return false;
    *account = id;
    return true;
}

bool MakeGuestAccount(i64* account)
{
    u8 uuid[16];
    ErrCode code = CSysUuid::Create(uuid);
    if (code != kOk)
    {
        ReportError(code, kLogWarning);
        return false;
    }
    return GuestAccountFromUuid(uuid, account);
}
} // namespace NZyrEngine
