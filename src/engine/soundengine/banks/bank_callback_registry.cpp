/*
 * Keeps a count per cookie of callbacks still owed: Register raises it, Notify or Unregister
 * lowers it, and a callback whose cookie has no count left is not delivered.
 */
#include "engine/soundengine/banks/bank_callback_registry.h"

namespace NZyrEngine
{
AuResult CAuBankCallbackRegistry::Init() { return kAuSuccess; }

void CAuBankCallbackRegistry::Term()
{
    CCriticalSectionScope hold(m_lock);
    m_entries.Term();
}

AuResult CAuBankCallbackRegistry::Register(void* cookie)
{
    CCriticalSectionScope hold(m_lock);
    for (SEntry& entry : m_entries)
    {
        if (entry.cookie == cookie)
        {
            ++entry.pending;
            return kAuSuccess;
        }
    }
    SEntry* entry = m_entries.AddLast();
    if (!entry)
        return kAuInsufficientMemory;
    *entry = SEntry{cookie, 1};
    return kAuSuccess;
}

// The caller holds m_lock. False means no registration was left for the cookie.
bool CAuBankCallbackRegistry::Drop(void* cookie)
{
    for (u32 i = 0; i < m_entries.Count(); ++i)
    {
        if (m_entries[i].cookie == cookie)
        {
            if (--m_entries[i].pending == 0)
                m_entries.RemoveAt(i);
            return true;
        }
    }
    return false;
}

void CAuBankCallbackRegistry::Unregister(void* cookie, bool onBankThread)
{
    CCriticalSectionScope hold(m_lock);
    Drop(cookie);
    // m_running counts callbacks of all cookies, so this waits for every one; on the bank thread
    // the wait could be for the very callback that is calling.
    while (!onBankThread && m_running != 0)
        m_idle.Wait(&m_lock, kWaitInfinite);
}

void CAuBankCallbackRegistry::Notify(AuBankCallback callback, u32 bankId, const void* memory, AuResult result,
                                     AuPoolId pool, void* cookie)
{
    if (!callback)
        return;
    {
        CCriticalSectionScope hold(m_lock);
        if (!Drop(cookie))
            return;
        // Raised in the same lock hold as the drop, so Unregister cannot miss a callback about to
        // start.
        ++m_running;
    }
    callback(bankId, memory, result, pool, cookie);
    CCriticalSectionScope hold(m_lock);
    --m_running;
    m_idle.WakeAll();
}
} // namespace NZyrEngine
