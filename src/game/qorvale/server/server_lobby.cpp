// Provider words of online ids.
#include "game/qorvale/server/server_lobby.h"

namespace NZyrEngine
{
u64 ProviderFlagsFromSymbol(CSymbol64 provider)
{
    struct SProvider
    {
        CSymbol64 symbol;
        u64 word;
    };
    static constexpr SProvider kProviders[] = {
        {ZYR_SYM("Steam"), 1}, {ZYR_SYM("PS4"), 2},  {ZYR_SYM("XB1"), 3},
        {ZYR_SYM("ZYR"), 4},   {ZYR_SYM("Demo"), 5}, {ZYR_SYM("Guest"), SNSOnlineId::kGuest},
    };
    if (provider.IsEmpty())
        return 0;
    for (const SProvider& p : kProviders)
        if (p.symbol == provider)
            return p.word;
    return 0;
}
} // namespace NZyrEngine
