#include "physics/ph_dispatch.h"

#include "os/thread.h"

namespace NZyrEngine
{
namespace
{
std::atomic<TPhTraceHook> gTraceHook{nullptr};
std::atomic<void*> gTraceContext{nullptr};
} // namespace

void SetPhTraceHook(TPhTraceHook hook, void* context)
{
    gTraceContext.store(context, std::memory_order_relaxed);
    gTraceHook.store(hook, std::memory_order_release);
}

void PhTrace(const char* text)
{
    if (const TPhTraceHook hook = gTraceHook.load(std::memory_order_acquire))
        hook(gTraceContext.load(std::memory_order_relaxed), text);
}

namespace NPhDispatchDetail
{
void WaitForJobs(CTaskScheduler* scheduler, const std::atomic<u64>* counter, const char* label)
{
    CTaskKernel* kernel = GetThreadTaskKernel();
    if (kernel != nullptr && scheduler != nullptr && kernel->GetScheduler() == scheduler)
    {
        kernel->WaitForCounter(counter, label);
        return;
    }
    // A thread without a context of this kernel cannot help: it waits for the workers.
    while (counter->load(std::memory_order_acquire) != 0)
        CSysThread::YieldSlice();
}

CTaskScheduler* ActiveScheduler()
{
    return UsableScheduler(GetTaskScheduler());
}

CTaskScheduler* UsableScheduler(CTaskScheduler* scheduler)
{
    return scheduler != nullptr && scheduler->IsInitialised() ? scheduler : nullptr;
}
} // namespace NPhDispatchDetail
} // namespace NZyrEngine
