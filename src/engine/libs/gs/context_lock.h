#pragma once

#include <mutex>

namespace NZyrEngine
{
// The lock of the device's immediate context. A thread other than the main thread that calls into the context
// (the VR submission thread's copy and present) holds it for the whole of its calls, and so does the main thread
// around context work that may run while such a thread is busy; the context itself is not thread-safe.
std::mutex& GetGsContextLock();

// What a device whose context is current on one thread at a time (OpenGL) installs: bind makes the context
// current on the calling thread (false when it cannot), unbind lets go of it. Both run with the lock held.
struct SGsContextThreadHooks
{
    bool (*bind)(void* user);
    void (*unbind)(void* user);
    void* user;
};

// Installs the hooks (null: none, a context any thread may use under the lock).
void SetGsContextThreadHooks(const SGsContextThreadHooks* hooks);

// Holds the context lock and, with thread hooks installed, the context current on this thread for its lifetime.
class CGsContextScope
{
public:
    CGsContextScope();
    ~CGsContextScope();
    CGsContextScope(const CGsContextScope&) = delete;
    CGsContextScope& operator=(const CGsContextScope&) = delete;

    // False when the hooks could not make the context current here (nothing may be called then).
    bool IsUsable() const { return m_usable; }

private:
    std::lock_guard<std::mutex> m_hold;
    bool m_bound = false;
    bool m_usable = true;
};
} // namespace NZyrEngine
