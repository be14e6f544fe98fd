#pragma once

#include <chrono>
#include <thread>

namespace NZyrEngine
{
// How long a test waits for something another thread should bring about (a callback, a queued transfer, a flag)
// before it gives up and fails instead of hanging. The limit is far above any normal run, sanitizers and a busy
// machine included; it is a guard against hangs, never a measurement.
inline constexpr std::chrono::seconds kAuTestWaitLimit{60};

// Calls step until check holds or the wait limit passes; returns whether check held.
template <typename Check, typename Step> bool AuWaitUntil(Check check, Step step)
{
    const auto deadline = std::chrono::steady_clock::now() + kAuTestWaitLimit;
    while (!check())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        step();
    }
    return true;
}

// Yields until check holds or the wait limit passes; returns whether check held.
template <typename Check> bool AuWaitUntil(Check check)
{
    return AuWaitUntil(check, [] { std::this_thread::yield(); });
}
} // namespace NZyrEngine
