/*
 * Keeps lists of input callbacks by change code and hands each dispatched change to the entries
 * registered for its device index. The registry in use is published through an atomic pointer. On
 * top of it, RegisterInputListener adapts a simpler handler and context pair: ForwardToListener is
 * the registered callback, and its user pointer leads back to the pair. A registry must therefore
 * be set before listeners can register.
 */
#include "engine/input_change_registry.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace NZyrEngine
{
namespace
{
std::atomic<CInputChangeRegistry*> g_registry{nullptr};

bool ValidCode(i32 code)
{
    return code >= 0 && code < kInputChangeCodeCount;
}

// A handler and its context, the user pointer of its registry entry.
struct SEventListener
{
    InputEventHandler handler;
    void* context;
};
// The listeners, owned here so that their entries' user pointers stay valid (main thread only).
std::vector<std::unique_ptr<SEventListener>> g_eventListeners;

void ForwardToListener(const SInputChange& change)
{
    const SEventListener* listener = static_cast<const SEventListener*>(change.user);
    // The context is read before the handler runs and the listener is not touched afterwards, so a
    // handler may unregister itself.
    listener->handler(SInputEvent{change.value, change.control}, listener->context);
}

std::vector<std::unique_ptr<SEventListener>>::iterator FindListener(InputEventHandler handler, void* context)
{
    return std::find_if(g_eventListeners.begin(), g_eventListeners.end(), [&](const auto& listener) {
        return listener->handler == handler && listener->context == context;
    });
}
} // namespace

bool RegisterInputListener(InputEventHandler handler, void* context)
{
    CInputChangeRegistry* registry = GetInputChangeRegistry();
    if (registry == nullptr || handler == nullptr)
        return false;
    auto found = FindListener(handler, context);
    if (found == g_eventListeners.end())
    {
        // Each listener has its own allocation, so growth of the vector does not move what the
        // registry entries point to.
        g_eventListeners.push_back(std::make_unique<SEventListener>(SEventListener{handler, context}));
        found = g_eventListeners.end() - 1;
    }
    // One entry per pair, whichever registry it was made in before.
    registry->Unregister(&ForwardToListener, found->get(), 0, kInputChangeMouse);
    return registry->Register(&ForwardToListener, found->get(), 0, kInputChangeMouse);
}

void UnregisterInputListener(InputEventHandler handler, void* context)
{
    const auto found = FindListener(handler, context);
    if (found == g_eventListeners.end())
        return;
    // The entry goes before the listener is freed, because its user pointer leads there.
    if (CInputChangeRegistry* registry = GetInputChangeRegistry())
        registry->Unregister(&ForwardToListener, found->get(), 0, kInputChangeMouse);
    g_eventListeners.erase(found);
}

bool CInputChangeRegistry::Register(InputChangeCallback callback, void* user, u64 deviceIndex, i32 code)
{
    if (!ValidCode(code) || callback == nullptr)
        return false;
    // Duplicates are not checked: the same triple registered twice is called twice, and a single
    // Unregister removes both. Null callbacks are refused above because Dispatch calls without
    // testing.
    m_lists[code].push_back({callback, user, deviceIndex});
    return true;
}

void CInputChangeRegistry::Unregister(InputChangeCallback callback, void* user, u64 deviceIndex, i32 code)
{
    if (!ValidCode(code))
        return;
    std::erase_if(m_lists[code], [&](const SListener& entry)
                  { return entry.callback == callback && entry.user == user && entry.deviceIndex == deviceIndex; });
}

void CInputChangeRegistry::Dispatch(SInputChange change) const
{
    if (!ValidCode(change.code))
        return;
    // A callback may register or unregister; walk by position over the list as it is at each step.
    const std::vector<SListener>& list = m_lists[change.code];
    // The size is read again at each step, so an entry that a callback appends to this list is
    // reached in the same dispatch if its device index matches. Iterators would not survive the
    // list growing.
    for (u64 i = 0; i < list.size(); ++i)
        if (list[i].deviceIndex == change.deviceIndex)
        {
            change.user = list[i].user;
            list[i].callback(change);
        }
}

u64 CInputChangeRegistry::CountListeners(i32 code) const
{
    return ValidCode(code) ? m_lists[code].size() : 0;
}

CInputChangeRegistry* GetInputChangeRegistry()
{
    return g_registry.load(std::memory_order_acquire);
}

void SetInputChangeRegistry(CInputChangeRegistry* registry)
{
    // Only the pointer is stored: the caller keeps ownership and must keep the registry alive
    // while it is set.
    g_registry.store(registry, std::memory_order_release);
}
} // namespace NZyrEngine
