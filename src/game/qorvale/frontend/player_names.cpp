#include "game/qorvale/frontend/player_names.h"

#include "containers/error.h"
#include "os/sys_uuid.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>

namespace NZyrEngine
{
namespace
{
// Our own table: short words that pair into readable names.
constexpr const char* kWords[] = {
    "Amber",  "Brisk",  "Cinder", "Dune",   "Ember",  "Frost",  "Gale",   "Harbor", "Iron",   "Jade",
    "Kestrel", "Lumen", "Moss",   "Nimbus", "Onyx",   "Pike",   "Quartz", "Raven",  "Slate",  "Thorn",
    "Umber",  "Vale",   "Wisp",   "Yarrow", "Zephyr", "Basalt", "Copper", "Drift",  "Flint",  "Grove",
    "Hollow", "Lark",
};
constexpr u64 kWordCount = std::size(kWords);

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
    u64 x = id + 0x9E3779B97F4A7C15ull;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

std::string MakeLobbyDisplayName(u64 lobbyId)
{
    const u64 h = MixLobbyId(lobbyId) % (kWordCount * kWordCount);
    std::string name = kWords[h / kWordCount];
    name += kWords[h % kWordCount];
    return name.substr(0, 31);
}

u64 GetNameWordCount()
{
    return kWordCount;
}

void CQorOfflineNames::Seed(u64 seed)
{
    g_offlineState.store(seed != 0 ? seed : 1, std::memory_order_relaxed);
}

std::string CQorOfflineNames::Next()
{
    return MakeLobbyDisplayName(NextXorshift() * 0x2545F4914F6CDD1Dull);
}

bool GuestAccountFromUuid(const u8 (&uuid)[16], i64* account)
{
    u64 high = 0;
    u64 low = 0;
    std::memcpy(&high, uuid, 8);
    std::memcpy(&low, uuid + 8, 8);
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
