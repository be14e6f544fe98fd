// The engine's per-frame and per-thread overheads: an empty frame with
// graphics off after a real Init (small capacities, the committed "_data"
// tree found from the executable's build folder), and a thread started and
// joined with the engine's per-thread hooks installed, against a plain thread
// of the thread layer (no hooks) and a bare std::thread.

#include "containers/error_db.h"
#include "containers/logging.h"
#include "engine/engine.h"
#include "engine/testing/engine_test_capacities.h"
#include "engine/thread_hooks.h"
#include "os/sys_os.h"
#include "os/thread.h"

#include <benchmark/benchmark.h>

#include <thread>

using namespace NZyrEngine;

namespace
{
// The main thread's error database and logging data, as a host's main function brings them.
class CBenchProcess
{
public:
    CBenchProcess()
    {
        CSysOs::Startup();
        CreateThreadErrorDb();
        AttachLoggingData(1, nullptr);
        m_capacities = SmallEngineCapacities();
        SetEngineCapacities(&m_capacities);
    }
    ~CBenchProcess()
    {
        SetEngineCapacities(nullptr);
        ReleaseLoggingData();
        ReleaseThreadErrorDb();
        CSysOs::Shutdown();
    }
    CBenchProcess(const CBenchProcess&) = delete;
    CBenchProcess& operator=(const CBenchProcess&) = delete;

private:
    SEngineCapacities m_capacities;
};

void EnsureProcess()
{
    static CBenchProcess process;
}

// An engine started with graphics off and its per-thread hooks on, shut down at the end of the scope.
class CBenchEngine
{
public:
    CBenchEngine()
    {
        EnsureProcess();
        SEngineSettings settings;
        settings.modeFlags = kEngineModeThreadHooks;
        settings.workerCap = 2;
        m_error = m_engine.Init(&settings, 0);
    }
    ~CBenchEngine() { ReportError(m_engine.Shutdown()); }
    CBenchEngine(const CBenchEngine&) = delete;
    CBenchEngine& operator=(const CBenchEngine&) = delete;

    bool IsRunning() const { return m_error == kOk && m_engine.IsRunning(); }
    CEngine& Get() { return m_engine; }

private:
    CEngine m_engine;
    ErrCode m_error = kOk;
};

// A thread of the thread layer whose body only notes whether the start hook gave it its resources.
class CEmptyThread : public CThread
{
public:
    void Run() override { hooked = IsThreadHooked(); }
    bool hooked = false;
};

void BM_EngineEmptyFrame(benchmark::State& state)
{
    CBenchEngine engine;
    if (!engine.IsRunning())
    {
        state.SkipWithError("the engine did not start (is the committed _data tree there?)");
        return;
    }
    for (auto _ : state)
        engine.Get().RunFrameSteps();
}
BENCHMARK(BM_EngineEmptyFrame)->Unit(benchmark::kMicrosecond);

// Starts and joins one thread per iteration; every thread must have been hooked, or none.
void StartAndJoinThreads(benchmark::State& state, bool hooked)
{
    for (auto _ : state)
    {
        CEmptyThread thread;
        if (!thread.Start())
        {
            state.SkipWithError("the thread did not start");
            return;
        }
        thread.Stop(true);
        if (thread.hooked != hooked)
        {
            state.SkipWithError(hooked ? "the start hook did not run" : "a start hook ran");
            return;
        }
    }
}

void BM_HookedThreadStartJoin(benchmark::State& state)
{
    CBenchEngine engine;
    if (!engine.IsRunning())
    {
        state.SkipWithError("the engine did not start (is the committed _data tree there?)");
        return;
    }
    StartAndJoinThreads(state, true);
}
BENCHMARK(BM_HookedThreadStartJoin)->Unit(benchmark::kMicrosecond);

void BM_PlainThreadStartJoin(benchmark::State& state)
{
    EnsureProcess();
    StartAndJoinThreads(state, false);
}
BENCHMARK(BM_PlainThreadStartJoin)->Unit(benchmark::kMicrosecond);

void BM_BareStdThreadStartJoin(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::thread thread([] {});
        thread.join();
    }
}
BENCHMARK(BM_BareStdThreadStartJoin)->Unit(benchmark::kMicrosecond);
} // namespace
