#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/banks/loaded_bank.h"
#include "engine/soundengine/core/au_array.h"
#include "os/sync.h"

namespace NZyrEngine
{
// The cookies of bank requests that still expect a callback, each with a count of its pending requests. A
// callback is delivered only while its cookie is registered, and never under the registry's lock; callbacks in
// progress are counted, so that undoing a registration can wait for them to return.
class CAuBankCallbackRegistry
{
public:
    AuResult Init();
    void Term();
    // Counts one more pending request for cookie: 1, or 52.
    AuResult Register(void* cookie);
    // Undoes one registration; waits for a callback in progress unless called on the bank thread.
    void Unregister(void* cookie, bool onBankThread);
    // Calls callback for one pending request of cookie, if the cookie is registered; nothing for a null callback.
    void Notify(AuBankCallback callback, u32 bankId, const void* memory, AuResult result, AuPoolId pool,
                void* cookie);

private:
    struct SEntry
    {
        void* cookie;
        u32 pending;
    };
    bool Drop(void* cookie);
    CCriticalSection m_lock;
    CAuArray<SEntry> m_entries{1};
    CSysCondition m_idle;
    u32 m_running = 0;
};
} // namespace NZyrEngine
