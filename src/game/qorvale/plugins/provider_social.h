#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The net-service provider's social object (friends, presence, party) as
// the game sees it. The provider owns the interface; the game calls only the
// operation in slot 3 once at start-up and the one in slot 5 once at
// shutdown, so the other slots keep their places without meaning here.
class CQorProviderSocial
{
public:
    // Slots 0 to 2 and 4: the provider's own operations.
    virtual void ProviderOperation0() = 0;
    virtual void ProviderOperation1() = 0;
    virtual void ProviderOperation2() = 0;
    // Slot 3: starts the social services with the game's flags word; 0 or an error code.
    virtual ErrCode Start(u32 flags) = 0;
    virtual void ProviderOperation4() = 0;
    // Slot 5: releases the social services at shutdown.
    virtual void Release() = 0;

protected:
    ~CQorProviderSocial() = default;
};
} // namespace NZyrEngine
