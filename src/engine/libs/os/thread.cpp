#include "os/thread.h"

#include "containers/date_time.h"
#include "containers/fixed_string.h"
#include "containers/text.h"
#include "memory/allocator_set.h"
#include "os/crash_reporter.h"
#include "os/sys_os.h"

#include <cerrno>
#include <cxxabi.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace NZyrEngine
{
namespace
{
// The lowest priority (highest nice value) of ordinary Linux threads.
constexpr int kLowestNice = 19;

// What a new thread needs from its creator; the creator waits until the thread has copied it.
struct SThreadStart
{
    ThreadEntryFn entry;
    void* parameter;
    const char* name;
    std::atomic<u64> threadId;
};

// The CThread whose body runs on the calling thread, if any.
thread_local CThread* t_currentThread = nullptr;

void* ThreadTrampoline(void* argument)
{
    SThreadStart* start = static_cast<SThreadStart*>(argument);
    const ThreadEntryFn entry = start->entry;
    void* parameter = start->parameter;
    // The thread names itself before its entry runs, so that the body and every tool see the name at once.
    const u64 id = CSysThread::GetCurrentId();
    CSysThread::SetName(id, start->name);
    start->threadId.store(id, std::memory_order_release);
    start->threadId.notify_one();
    const u32 code = entry(parameter);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}
} // namespace

bool CSysThread::CreateThread(u64* outHandle, u64* outThreadId, ThreadEntryFn entry, void* parameter, const char* name,
                              u64 stackSize)
{
    *outHandle = 0;
    *outThreadId = kNoThreadId;
    u64 size = stackSize != 0 ? stackSize : kDefaultThreadStackSize;
    if (size < static_cast<u64>(PTHREAD_STACK_MIN))
        size = PTHREAD_STACK_MIN;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0)
        return false;
    ::pthread_attr_setstacksize(&attributes, size);
    SThreadStart start{entry, parameter, name, {0}};
    pthread_t thread;
    const int created = ::pthread_create(&thread, &attributes, ThreadTrampoline, &start);
    ::pthread_attr_destroy(&attributes);
    if (created != 0)
        return false;
    u64 id = 0;
    while ((id = start.threadId.load(std::memory_order_acquire)) == 0)
        start.threadId.wait(0, std::memory_order_acquire);
    *outHandle = static_cast<u64>(thread);
    *outThreadId = id;
    return true;
}

void CSysThread::SetName(u64 threadId, const char* name)
{
    char shortName[kMaxThreadNameLength + 1];
    CopyFixedString(shortName, sizeof(shortName), name);
    if (threadId == GetCurrentId())
    {
        ::pthread_setname_np(::pthread_self(), shortName);
        return;
    }
    char path[64];
    FormatString64(path, "/proc/self/task/%llu/comm", static_cast<unsigned long long>(threadId));
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const ssize_t written = ::write(fd, shortName, StrLengthN(shortName, sizeof(shortName)));
    (void)written;
    ::close(fd);
}

void CSysThread::Join(u64* handleSlot)
{
    if (*handleSlot == 0)
        return;
    ::pthread_join(static_cast<pthread_t>(*handleSlot), nullptr);
    *handleSlot = 0;
}

bool CSysThread::SetAffinity(const u64* handleSlot, u64 mask)
{
    if (*handleSlot == 0)
        return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (u32 cpu = 0; cpu < 64; ++cpu)
        if (mask & (1ull << cpu))
            CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(static_cast<pthread_t>(*handleSlot), sizeof(set), &set) == 0;
}

u64 CSysThread::GetCurrentId(u64* outId)
{
    const u64 id = static_cast<u64>(::gettid());
    if (outId != nullptr)
        *outId = id;
    return id;
}

void CSysThread::YieldSlice()
{
    ::sched_yield();
}

void CSysThread::SpinWait(i64 startTick, i64 ticksPerSecond, i64 ticksToWait)
{
    const i64 margin = ticksPerSecond * 100 / 1000000;
    for (;;)
    {
        const i64 elapsed = GetPerformanceCounter() - startTick;
        if (elapsed >= ticksToWait)
            return;
        if (elapsed + margin < ticksToWait)
            YieldSlice();
    }
}

const char* CThread::GetName() const
{
    return "CThread: Unnamed";
}

u32 CThread::ThreadProc(void* parameter)
{
    CThread* self = static_cast<CThread*>(parameter);
    // Crashes of the body go to the crash reporter; the guard also gives the thread an alternate signal stack.
    CCrashGuard crashGuard(kCrashRoutingTools, kCrashDisplayTools);
    // The thread records itself before anything else, so that a body that stops itself at once finds its id.
    self->m_handle.store(static_cast<u64>(::pthread_self()), std::memory_order_release);
    self->m_threadId.store(CSysThread::GetCurrentId(), std::memory_order_release);
    if (CallThreadStartHook(0) == 0)
    {
        // The starter learns of the failure from this flag; the object is not touched afterwards.
        self->m_startFailed.store(1, std::memory_order_release);
        return static_cast<u32>(-1);
    }
    if (GetCurrentAllocator() == nullptr)
    {
        const SAllocatorSet* set = GetAllocatorSet();
        if (set != nullptr && set->allocators[0] != nullptr)
            SetCurrentAllocator(set->allocators[0]);
    }
    t_currentThread = self;
    self->m_started.store(1, std::memory_order_release);
    try
    {
        self->Run();
    }
    catch (abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        CrashReporter::HandleEscapedException(kCrashRoutingTools, kCrashDisplayTools);
    }
    self->m_keepRunning.store(0, std::memory_order_release);
    const int ended = CallThreadEndHook(0);
    t_currentThread = nullptr;
    self->m_stopped.store(1, std::memory_order_release);
    return ended != 0 ? 0u : static_cast<u32>(-1);
}

void CThread::JoinUnlessSelf()
{
    u64 handle = m_handle.load(std::memory_order_acquire);
    if (t_currentThread == this)
    {
        // A thread that stops itself cannot wait for its own end; it releases its resources when it ends.
        if (handle != 0)
            ::pthread_detach(::pthread_self());
    }
    else
        CSysThread::Join(&handle);
    m_handle.store(0, std::memory_order_release);
}

bool CThread::Start(u64 affinityMask)
{
    if (t_currentThread == this)
        return false;
    if (m_threadId.load(std::memory_order_acquire) != kNoThreadId)
    {
        m_keepRunning.store(0, std::memory_order_release);
        JoinUnlessSelf();
        m_threadId.store(kNoThreadId, std::memory_order_release);
    }
    // Also covers a thread that stopped itself and may still be finishing its end hook.
    WaitUntilStopped();

    m_stopped.store(0, std::memory_order_release);
    m_keepRunning.store(1, std::memory_order_release);
    m_started.store(0, std::memory_order_release);
    m_startFailed.store(0, std::memory_order_release);

    u64 handle = 0;
    u64 id = kNoThreadId;
    // On success the new thread has already stored its handle and id in this object.
    CSysThread::CreateThread(&handle, &id, ThreadProc, this, GetName(), 0);
    if (handle != 0 && affinityMask != 0)
        CSysThread::SetAffinity(&handle, affinityMask);
    if (handle == 0)
    {
        m_keepRunning.store(0, std::memory_order_release);
        m_stopped.store(1, std::memory_order_release);
        return false;
    }
    for (;;)
    {
        if (IsStarted())
            return true;
        if (m_startFailed.load(std::memory_order_acquire) != 0)
        {
            CSysThread::Join(&handle);
            m_handle.store(0, std::memory_order_release);
            m_threadId.store(kNoThreadId, std::memory_order_release);
            m_keepRunning.store(0, std::memory_order_release);
            m_stopped.store(1, std::memory_order_release);
            return false;
        }
        Sleep(1);
    }
}

void CThread::Stop(bool wait)
{
    if (m_threadId.load(std::memory_order_acquire) == kNoThreadId)
        return;
    m_keepRunning.store(0, std::memory_order_release);
    JoinUnlessSelf();
    m_threadId.store(kNoThreadId, std::memory_order_release);
    if (wait && t_currentThread != this)
        WaitUntilStopped();
}

void CThread::WaitUntilStopped() const
{
    while (!IsStopped())
        CSysThread::YieldSlice();
}

void CThread::SetLowestPriority()
{
    const u64 id = m_threadId.load(std::memory_order_acquire);
    if (id != kNoThreadId)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(id), kLowestNice);
}

void CThread::Sleep(u32 milliseconds)
{
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}
} // namespace NZyrEngine
