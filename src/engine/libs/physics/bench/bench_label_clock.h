#pragma once

#include "base/types.h"
#include "physics/ph_dispatch.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace NZyrEngine
{
// Where a zone step goes on the calling thread, by zone job label: each label gets the span from its dispatch (or
// wait) to the next one, so serial work after a loop counts to that loop's label. Labels the workers dispatch from
// their jobs are left out (they fall within the calling thread's spans, and the map is the calling thread's alone).
// Installed as the physics trace hook for its lifetime.
class CPhLabelClock
{
public:
    using TClock = std::chrono::steady_clock;

    CPhLabelClock() { SetPhTraceHook(&CPhLabelClock::Hook, this); }
    ~CPhLabelClock() { SetPhTraceHook(nullptr, nullptr); }
    CPhLabelClock(const CPhLabelClock&) = delete;
    CPhLabelClock& operator=(const CPhLabelClock&) = delete;

    // Closes the span running at the end of a step, so the time between steps counts to no label.
    void EndStep()
    {
        Hook(this, "");
        m_current.clear();
    }
    // Puts the costliest labels (at most most of them) into the benchmark's counters, in milliseconds per step.
    void Report(benchmark::State& state, u64 most) const
    {
        std::vector<std::pair<f64, std::string>> costs;
        for (const auto& [label, total] : m_seconds)
            costs.push_back({total, label});
        std::sort(costs.rbegin(), costs.rend());
        for (u64 k = 0; k < costs.size() && k < most; ++k)
            state.counters[costs[k].second] = costs[k].first * 1000.0 / static_cast<f64>(state.iterations());
    }

private:
    static void Hook(void* context, const char* text)
    {
        auto* self = static_cast<CPhLabelClock*>(context);
        if (std::this_thread::get_id() != self->m_caller)
            return;
        const TClock::time_point now = TClock::now();
        if (!self->m_current.empty())
            self->m_seconds[self->m_current] += std::chrono::duration<f64>(now - self->m_since).count();
        self->m_current = text;
        self->m_since = now;
    }

    std::map<std::string, f64> m_seconds;
    std::string m_current;
    TClock::time_point m_since;
    std::thread::id m_caller = std::this_thread::get_id();
};
} // namespace NZyrEngine
