#include "gs/context_lock.h"

namespace NZyrEngine
{
namespace
{
// Written before any second thread uses the context and read under the lock.
SGsContextThreadHooks g_threadHooks{};
} // namespace

std::mutex& GetGsContextLock()
{
    static std::mutex lock;
    return lock;
}

void SetGsContextThreadHooks(const SGsContextThreadHooks* hooks)
{
    std::lock_guard<std::mutex> hold(GetGsContextLock());
    g_threadHooks = hooks != nullptr ? *hooks : SGsContextThreadHooks{};
}

CGsContextScope::CGsContextScope() : m_hold(GetGsContextLock())
{
    if (g_threadHooks.bind != nullptr)
    {
        m_bound = g_threadHooks.bind(g_threadHooks.user);
        m_usable = m_bound;
    }
}

CGsContextScope::~CGsContextScope()
{
    if (m_bound && g_threadHooks.unbind != nullptr)
        g_threadHooks.unbind(g_threadHooks.user);
}
} // namespace NZyrEngine
