#include "physics/ph_dispatch.h"

#include "os/thread.h"

namespace NZyrEngine
{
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
