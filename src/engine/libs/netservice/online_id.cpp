/*
 * Translates between provider symbols, display names and provider words through one table, and
 * decides when two online identities count as the same.
 */
#include "netservice/online_id.h"

namespace NZyrEngine
{
namespace
{
struct SProviderRow
{
    CSymbol64 symbol;
    const char* name;
    u64 word;
};

constexpr SProviderRow kProviders[] = {
    {ZYR_SYM("Steam"), "Steam", kProviderSteam}, {ZYR_SYM("PS4"), "PS4", kProviderPs4},
    {ZYR_SYM("XB1"), "XB1", kProviderXb1},       {ZYR_SYM("ZYR"), "ZYR", kProviderZyr},
    {ZYR_SYM("Demo"), "Demo", kProviderDemo},    {ZYR_SYM("Guest"), "Guest", kProviderGuestBit},
};
} // namespace

bool SNSOnlineId::Matches(const SNSOnlineId& other) const
{
    if (account != other.account)
        return false;
    const bool bothGuests = (provider & kProviderGuestBit) != 0 && (other.provider & kProviderGuestBit) != 0;
    // With equal accounts, a Steam guest (9) matches a PS4 guest (10) through the guest bits, and
    // also a plain Steam user (1), because the guest bit is masked out of the kind.
    return bothGuests || (provider & kProviderKindMask) == (other.provider & kProviderKindMask);
}

u64 ProviderFlagsFromSymbol(CSymbol64 symbol)
{
    for (const SProviderRow& row : kProviders)
        if (row.symbol == symbol)
            return row.word;
    return 0;
}

const char* ProviderName(CSymbol64 symbol)
{
    for (const SProviderRow& row : kProviders)
        if (row.symbol == symbol)
            return row.name;
    return "Unknown";
}

CSymbol64 ProviderSymbolOfWord(u64 providerWord)
{
    // Tested first because a guest word may carry a kind: 9 would otherwise come out as Steam.
    if ((providerWord & kProviderGuestBit) != 0)
        return ZYR_SYM("Guest");
    const u64 kind = providerWord & kProviderKindMask;
    for (const SProviderRow& row : kProviders)
        if (row.word == kind && kind != 0)
            return row.symbol;
    return CSymbol64();
}
} // namespace NZyrEngine
