// Each benchmark runs 2,000 frames of an empty frame paced to 65 fps and reports the frame period's p50, p99 and
// max in microseconds, its p99 error against the ideal period, and the process CPU time per frame.
#include "game/qorvale/frame_pacer.h"
#include "game/qorvale/frontend/frame_waits.h"
#include "os/time_source.h"

#include <SDL.h>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <ctime>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr int kFrames = 2000;
constexpr i64 kFps = 65;
// Integer division gives 15,384, the same truncated period that the pacer derives from this cap.
constexpr u64 kPeriodMicroseconds = 1000000 / kFps;

f64 CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<f64>(t.tv_sec) + static_cast<f64>(t.tv_nsec) * 1e-9;
}

// Times frameEnd alone, as the frames do no other work. Each iteration overwrites the counters, so
// they describe the last one; the benchmarks below run a single iteration.
template <typename FFrameEnd>
void Measure(benchmark::State& state, FFrameEnd frameEnd)
{
    for (auto _ : state)
    {
        std::vector<f64> periods;
        // Reserved up front so that no push_back reallocates inside the timed loop.
        periods.reserve(kFrames);
        const f64 cpuStart = CpuSeconds();
        u64 last = GetTimeMicroseconds();
        for (int frame = 0; frame < kFrames; ++frame)
        {
            frameEnd();
            const u64 now = GetTimeMicroseconds();
            periods.push_back(static_cast<f64>(now - last));
            last = now;
        }
        // Read before the sorting below, which would otherwise count as frame cost.
        const f64 cpu = CpuSeconds() - cpuStart;
        // Sorted apart from the periods, because the absolute value puts early and late frames in
        // one ranking. With 2,000 frames the p99 index is 1980, leaving 19 larger values.
        std::vector<f64> errors(periods.size());
        std::transform(periods.begin(), periods.end(), errors.begin(),
                       [](f64 p) { return std::fabs(p - static_cast<f64>(kPeriodMicroseconds)); });
        std::sort(periods.begin(), periods.end());
        std::sort(errors.begin(), errors.end());
        state.counters["p50_us"] = periods[periods.size() / 2];
        state.counters["p99_us"] = periods[periods.size() * 99 / 100];
        state.counters["max_us"] = periods.back();
        state.counters["p99_err_us"] = errors[errors.size() * 99 / 100];
        state.counters["cpu_us_per_frame"] = cpu * 1e6 / kFrames;
    }
}

void BM_LimiterMode(benchmark::State& state)
{
    // The first Pace call only starts the cadence and returns without waiting, so the first period
    // measured is close to zero.
    CQorFramePacer pacer(nullptr, &FrontEndFrameWait);
    const i32 mode = static_cast<i32>(state.range(0));
    Measure(state, [&] { (void)pacer.Pace(mode, kFps); });
}
BENCHMARK(BM_LimiterMode)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SdlDelayLoop(benchmark::State& state)
{
    u64 last = GetTimeMicroseconds();
    Measure(state, [&] {
        const u64 now = GetTimeMicroseconds();
        const u64 elapsed = now - last;
        // SDL_Delay takes whole milliseconds: with nothing elapsed, 15,384 / 1000 asks for 15 ms
        // and drops 384 microseconds.
        if (elapsed < kPeriodMicroseconds)
            SDL_Delay(static_cast<Uint32>((kPeriodMicroseconds - elapsed) / 1000));
        // Restarts from the actual wake-up time, so an overshoot is not made up by the next frame.
        last = GetTimeMicroseconds();
    });
}
BENCHMARK(BM_SdlDelayLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AbsoluteNanosleepLoop(benchmark::State& state)
{
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    Measure(state, [&] {
        // Advances the previous deadline rather than the current time, so a late wake-up shortens
        // the next wait and does not shift the cadence.
        next.tv_nsec += static_cast<long>(kPeriodMicroseconds * 1000);
        // tv_nsec must stay below one second; clock_nanosleep rejects a larger value, and the
        // retry loop below would then never end.
        while (next.tv_nsec >= 1000000000L)
        {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        // A signal can end the sleep early with a nonzero result. The deadline is absolute, so
        // retrying with the same value does not lengthen the wait.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0)
        {
        }
    });
}
BENCHMARK(BM_AbsoluteNanosleepLoop)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
