/*
 * Stateless rules for granting slots, choosing the next platform and naming providers. Slot
 * granting counts alliances first and then walks the slots; the platform draw relies on
 * ScaleRandom for its index.
 */
#include "game/qorvale/frontend/lobby_slot_rules.h"

namespace NZyrEngine
{
namespace
{
constexpr i64 kAllianceCount = 8;
} // namespace

// With alliances 0, 1, 1, 2, all eligible, and n = 3, alliance 1 wins with two slots and leaves an
// allowance of one. Slot 0 uses it up, then slots 1 and 2 follow, giving {0, 1, 2}.
std::vector<u64> BuildHostSlotList(const std::vector<i64>& alliances, const std::vector<bool>& eligible, u64 n)
{
    const u64 slots = alliances.size() < eligible.size() ? alliances.size() : eligible.size();
    u64 counts[kAllianceCount] = {};
    i64 firstReached[kAllianceCount];
    for (i64& at : firstReached)
        at = -1;
    for (u64 i = 0; i < slots; ++i)
    {
        const i64 alliance = alliances[i];
        if (!eligible[i] || alliance < 0 || alliance >= kAllianceCount)
            continue;
        if (counts[alliance]++ == 0)
            firstReached[alliance] = static_cast<i64>(i);
    }
    i64 winner = -1;
    for (i64 a = 0; a < kAllianceCount; ++a)
    {
        if (counts[a] == 0)
            continue;
        if (winner < 0 || counts[a] > counts[winner] ||
            (counts[a] == counts[winner] && firstReached[a] < firstReached[winner]))
            winner = a;
    }
    const u64 winnerCount = winner >= 0 ? counts[winner] : 0;
    u64 allowance = n > winnerCount ? n - winnerCount : 0;
    std::vector<u64> taken;
    for (u64 i = 0; i < slots && taken.size() < n; ++i)
    {
        if (!eligible[i])
            continue;
        if (alliances[i] == winner)
            taken.push_back(i);
        else if (allowance > 0)
        {
            --allowance;
            taken.push_back(i);
        }
    }
    return taken;
}

u64 ScaleRandom(u32 r, u64 count)
{
    // Only the upper 16 bits are used: r = 0x80000000 with count 5 gives 32768 * 5 >> 16 = 2. The
    // result stays below a nonzero count.
    return ((static_cast<u64>(r) >> 16) * count) >> 16;
}

CSymbol64 PickNextPlatform(const std::vector<CSymbol64>& candidates, CSymbol64 previous, u32 (*random)(void*),
                           void* context)
{
    if (candidates.empty())
        return CSymbol64();
    CSymbol64 chosen = candidates[ScaleRandom(random(context), candidates.size())];
    // Drawn again only once, so a single candidate cannot loop forever, and the previous platform
    // can still come up.
    if (chosen == previous)
        chosen = candidates[ScaleRandom(random(context), candidates.size())];
    return chosen;
}

CSymbol64 ParsePlatformKey(const char* key)
{
    if (key == nullptr || key[0] != '#' || key[1] == '\0')
        return CSymbol64();
    u64 value = 0;
    for (const char* c = key + 1; *c != '\0'; ++c)
    {
        if (*c < '0' || *c > '9')
            return CSymbol64();
        const u64 digit = static_cast<u64>(*c - '0');
        // Tested before multiplying, so the value cannot wrap: 18446744073709551615 is accepted,
        // and one more gives the empty symbol.
        if (value > (~0ull - digit) / 10)
            return CSymbol64();
        value = value * 10 + digit;
    }
    return CSymbol64(value);
}

const char* EntrantProviderName(u64 providerWord)
{
    // The guest bit outranks the provider bits: 9 is "Guest", not "Steam".
    if ((providerWord & 8) != 0)
        return "Guest";
    switch (providerWord & 7)
    {
    case 1:
        return "Steam";
    case 2:
        return "PS4";
    case 3:
        return "XB1";
    case 4:
        return "ZYR";
    case 5:
        return "Demo";
    default:
        return "";
    }
}
} // namespace NZyrEngine
