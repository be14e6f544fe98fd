#include "engine/input_change_registry.h"

#include <algorithm>
#include <atomic>

namespace NZyrEngine
{
namespace
{
std::atomic<CInputChangeRegistry*> g_registry{nullptr};

bool ValidCode(i32 code)
{
    return code >= 0 && code < kInputChangeCodeCount;
}
} // namespace

bool CInputChangeRegistry::Register(InputChangeCallback callback, void* user, u64 deviceIndex, i32 code)
{
    if (!ValidCode(code) || callback == nullptr)
        return false;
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
    g_registry.store(registry, std::memory_order_release);
}
} // namespace NZyrEngine
