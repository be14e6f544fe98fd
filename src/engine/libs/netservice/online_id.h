#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// Provider word bits of an online identity: the low three bits are the provider kind, bit 3 marks a guest.
constexpr u64 kProviderKindMask = 7;
constexpr u64 kProviderNone = 0;
constexpr u64 kProviderSteam = 1;
constexpr u64 kProviderPs4 = 2;
constexpr u64 kProviderXb1 = 3;
constexpr u64 kProviderZyr = 4;
constexpr u64 kProviderDemo = 5;
constexpr u64 kProviderGuestBit = 8;

// An online identity as it travels in messages: 16 bytes, the provider word then the account id (-1 = none).
struct SNSOnlineId
{
    static constexpr u64 kProviderMask = kProviderKindMask;
    static constexpr u64 kGuest = kProviderGuestBit;

    u64 provider = 0;
    i64 account = -1;

    // Equal accounts, and equal provider kinds or both guests.
    bool Matches(const SNSOnlineId& other) const;
    bool operator==(const SNSOnlineId& other) const { return Matches(other); }
    // A provider kind and an account (a bare guest word is no identity).
    bool IsValid() const { return (provider & kProviderKindMask) != 0 && account != -1; }
};
static_assert(sizeof(SNSOnlineId) == 16);

// The provider word of a provider symbol (Steam 1, PS4 2, XB1 3, ZYR 4, Demo 5, Guest the guest bit), 0 otherwise.
u64 ProviderFlagsFromSymbol(CSymbol64 symbol);
// The display text of a provider symbol; "Unknown" for any other symbol.
const char* ProviderName(CSymbol64 symbol);
// The provider symbol of a provider word: Guest when the guest bit is set, else by kind; the empty symbol else.
CSymbol64 ProviderSymbolOfWord(u64 providerWord);
} // namespace NZyrEngine
