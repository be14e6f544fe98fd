// A fiber round trip (resume into the body, yield back) against the same
// round trip on bare Boost.Context: a raw fcontext jump pair, and the
// callcc-style boost::context::fiber.

#include "os/fiber.h"

#include <benchmark/benchmark.h>
#include <boost/context/detail/fcontext.hpp>
#include <boost/context/fiber.hpp>

#include <utility>

using namespace NZyrEngine;

namespace
{
namespace fctx = boost::context::detail;

// A body that yields back on every pass.
class CPingFiber : public CFiber
{
public:
    void Run() override
    {
        for (;;)
        {
            ++m_passes;
            Yield(true);
        }
    }
    u64 m_passes = 0;
};

void BM_EngineFiberRoundTrip(benchmark::State& state)
{
    CPingFiber fiber;
    if (fiber.Create() != 0)
    {
        state.SkipWithError("fiber creation failed");
        return;
    }
    for (auto _ : state)
        fiber.Resume();
    benchmark::DoNotOptimize(fiber.m_passes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineFiberRoundTrip);

// The raw fcontext body: jumps back to whoever entered it, for ever.
void RawEntry(fctx::transfer_t from)
{
    u64* passes = static_cast<u64*>(from.data);
    for (;;)
    {
        ++*passes;
        from = fctx::jump_fcontext(from.fctx, nullptr);
    }
}

void BM_RawFcontextRoundTrip(benchmark::State& state)
{
    constexpr u64 kStackBytes = 65536;
    alignas(64) static char stack[kStackBytes];
    u64 passes = 0;
    fctx::fcontext_t context = fctx::make_fcontext(stack + kStackBytes, kStackBytes, &RawEntry);
    for (auto _ : state)
        context = fctx::jump_fcontext(context, &passes).fctx;
    benchmark::DoNotOptimize(passes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFcontextRoundTrip);

void BM_BoostFiberRoundTrip(benchmark::State& state)
{
    namespace ctx = boost::context;
    u64 passes = 0;
    bool stop = false;
    ctx::fiber body{[&passes, &stop](ctx::fiber&& owner)
                    {
                        while (!stop)
                        {
                            ++passes;
                            owner = std::move(owner).resume();
                        }
                        return std::move(owner);
                    }};
    for (auto _ : state)
        body = std::move(body).resume();
    stop = true;
    body = std::move(body).resume();
    benchmark::DoNotOptimize(passes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoostFiberRoundTrip);
} // namespace
