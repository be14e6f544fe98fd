#include "physics/ph_dispatch.h"

#include "os/thread.h"

namespace NZyrEngine
{
namespace
{
// A hook and its context. The context is stored first and the hook published with release, so a reader that
// sees the hook sees its context.
struct SHookSlot
{
    std::atomic<TPhTraceHook> hook{nullptr};
    std::atomic<void*> context{nullptr};

    void Set(TPhTraceHook h, void* c)
    {
        context.store(c, std::memory_order_relaxed);
        hook.store(h, std::memory_order_release);
    }
    void Show(const char* text) const
    {
        if (const TPhTraceHook h = hook.load(std::memory_order_acquire))
            h(context.load(std::memory_order_relaxed), text);
    }
};

SHookSlot gTrace;
SHookSlot gWork;
} // namespace

void SetPhTraceHook(TPhTraceHook hook, void* context)
{
    gTrace.Set(hook, context);
}

void PhTrace(const char* text)
{
    gTrace.Show(text);
}

void SetPhWorkTraceHook(TPhTraceHook hook, void* context)
{
    gWork.Set(hook, context);
}

void PhTraceWork(const char* label)
{
    gWork.Show(label);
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
