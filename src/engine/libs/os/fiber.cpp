#include "os/fiber.h"

#include "os/asset_selection_slot.h"

#include "base/debug.h"
#include "containers/date_time.h"
#include "containers/error.h"
#include "memory/allocator_set.h"
#include "os/sys_file.h"
#include "os/time_source.h"

#include <boost/context/detail/fcontext.hpp>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#ifdef ZYR_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace NZyrEngine
{
namespace fctx = boost::context::detail;

// An OS fiber: where it stopped and, for a fiber made by CFiber::Create, the
// mapping that holds its guard page, its stack and, at the top, this record.
// A thread's own fiber has no mapping and no owner.
struct SOsFiber
{
    fctx::fcontext_t context;
    CFiber* owner;
    void* mapping;
    u64 mappingSize;
    // Lowest usable stack address and usable bytes, for the address sanitizer.
    const void* stackBottom;
    u64 stackSize;
    // The sanitizer's fake stack of the fiber while it is switched out.
    void* fakeStack;
};

namespace
{
// The calling thread's fibers: its own fiber (once converted) and the running one.
struct SThreadFibers
{
    SOsFiber own;
    SOsFiber* ownFiber;
    SOsFiber* running;
};

thread_local SThreadFibers t_fibers;

std::atomic<i32> g_fiberYieldDisabled{0};

// Bytes at the top of every fiber mapping that hold its SOsFiber record.
constexpr u64 kRecordBytes = (sizeof(SOsFiber) + 63) & ~u64{63};

// The calling thread's record, looked up afresh on every call: after a switch
// a fiber may continue on another thread, so no caller may keep the address of
// the previous thread's record across one.
#if defined(__clang__)
__attribute__((noinline, optnone))
#else
__attribute__((noipa))
#endif
SThreadFibers*
ThreadFibers()
{
    return &t_fibers;
}

// Makes the calling thread a fiber when it is not one yet; returns its own fiber.
SOsFiber* ConvertThread(SThreadFibers* thread)
{
    if (thread->ownFiber == nullptr)
    {
        thread->own = SOsFiber{};
        thread->ownFiber = &thread->own;
        thread->running = &thread->own;
    }
    return thread->ownFiber;
}
} // namespace

// Reaches the private switch and entry of CFiber from this file's helpers and the fiber entry point.
class CFiberEntry
{
public:
    // Completes the switch into a new fiber and runs its body.
    static void Enter(SOsFiber* self, boost::context::detail::transfer_t from) noexcept
    {
        CFiber::CompleteSwitch(self, from);
        CFiber::RunBody(self->owner);
    }
    // The switch of the calling thread from self (its running fiber) to target; sets the thread's running fiber.
    static CFiber::SSwitch Plan(SThreadFibers* thread, SOsFiber* self, SOsFiber* target)
    {
        thread->running = target;
#ifdef ZYR_ASAN
        return {target->context, self, &self->fakeStack, target->stackBottom, target->stackSize};
#else
        return {target->context, self};
#endif
    }
    // Switches the calling thread from self to target. From the jump on, this code may run on another thread
    // than before it: thread is stale after it.
    static void Switch(SThreadFibers* thread, SOsFiber* self, SOsFiber* target)
    {
        CFiber::Jump(Plan(thread, self, target));
    }
};

// CFiber::CompleteSwitch writes a record's context through the record's address.
static_assert(offsetof(SOsFiber, context) == 0);

#ifdef ZYR_ASAN
void CFiber::CompleteSanitizedSwitch(SOsFiber* self, fctx::transfer_t from)
{
    SOsFiber* source = static_cast<SOsFiber*>(from.data);
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(self->fakeStack, &bottom, &size);
    // A thread's own stack is known only from the switches that leave it.
    if (source->mapping == nullptr)
    {
        source->stackBottom = bottom;
        source->stackSize = size;
    }
    source->context = from.fctx;
}
#endif

namespace
{
// The running fiber when it is not the thread's own one, else null.
inline SOsFiber* RunningFiber(const SThreadFibers* thread)
{
    return thread->running != thread->ownFiber ? thread->running : nullptr;
}

bool SameSelection(const SAssetSelection& a, const SAssetSelection& b)
{
    return a.archive == b.archive && a.resourceTable == b.resourceTable;
}

// The first code of every fiber made by CFiber::Create; it never returns.
void FiberEntry(fctx::transfer_t from)
{
    SOsFiber* self = ThreadFibers()->running;
    CFiberEntry::Enter(self, from);
}
} // namespace

CFiber::CFiber() = default;

CFiber::~CFiber()
{
    DeleteOsFiber(m_osFiber);
    m_osFiber = nullptr;
}

void CFiber::Run() {}

ErrCode CFiber::Create()
{
    ConvertThread(ThreadFibers());
    if (m_osFiber != nullptr)
    {
        // Re-creating from inside the fiber would free the stack it runs on.
        if (m_osFiber == ThreadFibers()->running)
            return ZYR_RAISE(kCodeError, "A fiber cannot re-create itself from its own body");
        DeleteOsFiber(m_osFiber);
        m_osFiber = nullptr;
    }

    const u64 page = static_cast<u64>(::sysconf(_SC_PAGESIZE));
    const u64 mappingSize = page + kFiberStackSize + kRecordBytes;
    void* mapping = ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return CSysFile::MapSystemError(nullptr, CSysFile::SystemErrorFromErrno(errno));
    if (::mprotect(mapping, page, PROT_NONE) != 0)
    {
        const int error = errno;
        ::munmap(mapping, mappingSize);
        return CSysFile::MapSystemError(nullptr, CSysFile::SystemErrorFromErrno(error));
    }

    char* stackBottom = static_cast<char*>(mapping) + page;
    SOsFiber* fiber = new (stackBottom + kFiberStackSize) SOsFiber{};
    fiber->owner = this;
    fiber->mapping = mapping;
    fiber->mappingSize = mappingSize;
    fiber->stackBottom = stackBottom;
    fiber->stackSize = kFiberStackSize;
    fiber->context = fctx::make_fcontext(stackBottom + kFiberStackSize, kFiberStackSize, &FiberEntry);

    m_osFiber = fiber;
    m_contextSaved = 0;
    m_finished = 0;
    return kOk;
}

void CFiber::Finish()
{
    DeleteOsFiber(m_osFiber);
    m_osFiber = nullptr;
}

// BeginResume and BeginYield end before the switch and are never inlined into a frame that spans one, so they
// may reach the thread's record directly.
__attribute__((noinline)) CFiber::SSwitch CFiber::BeginResume(SOwnerContext* owner)
{
    SThreadFibers* thread = &t_fibers;
    SOsFiber* running = thread->running;
    if (m_osFiber == nullptr || m_finished != 0 || running == m_osFiber)
        return {};
    if (running != thread->ownFiber && g_fiberYieldDisabled.load(std::memory_order_relaxed) != 0)
        return {};
    // A thread that never made a fiber becomes one here instead of switching from nowhere.
    if (running == nullptr)
        running = ConvertThread(thread);
    const SSwitch to = CFiberEntry::Plan(thread, running, m_osFiber);

    // The allocator's slot is the one shared with plug-in modules, which may write it directly, so it is read at
    // each switch rather than mirrored. Each value is written only when it differs: most fibers share their
    // owner's allocator and assets.
    owner->allocator = GetCurrentAllocator();
    SAssetSelection& assets = AssetSelectionDetail::t_assetSelection;
    owner->assets = assets;
    if (m_contextSaved != 0)
    {
        if (m_savedAllocator != owner->allocator)
            SetCurrentAllocator(m_savedAllocator);
        if (!SameSelection(m_savedAssets, owner->assets))
            assets = m_savedAssets;
    }
    return to;
}

// Kept out of line: it begins after the switch and reaches the thread's asset selection directly.
__attribute__((noinline)) void CFiber::EndResume(SOsFiber* self, fctx::transfer_t from, const SOwnerContext& owner)
{
    CompleteSwitch(self, from);
    m_savedAllocator = GetCurrentAllocator();
    SAssetSelection& assets = AssetSelectionDetail::t_assetSelection;
    m_savedAssets = assets;
    if (m_savedAllocator != owner.allocator)
        SetCurrentAllocator(owner.allocator);
    if (!SameSelection(m_savedAssets, owner.assets))
        assets = owner.assets;
    m_contextSaved = 1;
}

void CFiber::ResumeFor(f32 budgetSeconds)
{
    m_budget = budgetSeconds;
    m_startTick = static_cast<u64>(GetPerformanceCounter());
    Resume();
    m_budget = -1.0f;
}

// The clock is read only in BeginYieldOnBudget, so the common yield calls nothing on its way.
__attribute__((noinline)) CFiber::SSwitch CFiber::BeginYield(CFiber* fiber, bool force)
{
    SThreadFibers* thread = &t_fibers;
    SOsFiber* running = RunningFiber(thread);
    if (running == nullptr)
        return {};
    CFiber* deciding = fiber != nullptr ? fiber : running->owner;
    if (deciding == nullptr)
        return {};
    switch (deciding->DecideYield(force))
    {
    case EYieldDecision::kStay:
        return {};
    case EYieldDecision::kCheckBudget:
        return deciding->BeginYieldOnBudget(running);
    case EYieldDecision::kSwitchOut:
        break;
    }
    return CFiberEntry::Plan(thread, running, thread->ownFiber);
}

__attribute__((noinline)) CFiber::SSwitch CFiber::BeginYieldOnBudget(SOsFiber* running) const
{
    if (TimerElapsedSeconds(static_cast<i64>(m_startTick)) <= m_budget)
        return {};
    SThreadFibers* thread = &t_fibers;
    return CFiberEntry::Plan(thread, running, thread->ownFiber);
}

inline CFiber::EYieldDecision CFiber::DecideYield(bool force) const
{
    if (g_fiberYieldDisabled.load(std::memory_order_relaxed) != 0)
        return EYieldDecision::kStay;
    if (m_finished != 0)
        return EYieldDecision::kSwitchOut;
    if (m_hold != 0)
        return EYieldDecision::kStay;
    if (force || m_budget <= 0.0f)
        return EYieldDecision::kSwitchOut;
    return EYieldDecision::kCheckBudget;
}

void CFiber::RunBody(CFiber* fiber) noexcept
{
    fiber->Run();
    fiber->m_finished = 1;
    // A finished fiber always goes back, even while yields are disabled: nothing
    // else on this thread could enable them again while it waited here.
    LeaveFinished();
}

#ifdef ZYR_ASAN
// Uninstrumented, so that its switch record lives on the fiber's real stack: the first switch out tells the address
// sanitizer the fiber is done, which frees its fake stack (else kept with the fiber's record and lost when the
// mapping goes); a later switch out, should anything switch back in, keeps the fresh fake stack as usual.
__attribute__((no_sanitize("address")))
#endif
void CFiber::LeaveFinished()
{
#ifdef ZYR_ASAN
    bool first = true;
#endif
    for (;;)
    {
        SThreadFibers* thread = ThreadFibers();
        SOsFiber* running = RunningFiber(thread);
        if (running == nullptr)
            continue;
        SSwitch to = CFiberEntry::Plan(thread, running, thread->ownFiber);
#ifdef ZYR_ASAN
        if (first)
            to.fakeStack = nullptr;
        first = false;
#endif
        Jump(to);
    }
}

CFiber* CFiber::GetCurrent()
{
    SOsFiber* running = RunningFiber(ThreadFibers());
    return running != nullptr ? running->owner : nullptr;
}

SOsFiber* CFiber::GetCurrentOsFiber()
{
    return RunningFiber(ThreadFibers());
}

void CFiber::SwitchToOsFiber(SOsFiber* target)
{
    SThreadFibers* thread = ThreadFibers();
    SOsFiber* self = thread->running != nullptr ? thread->running : ConvertThread(thread);
    if (target != nullptr && target != self)
        CFiberEntry::Switch(thread, self, target);
}

void CFiber::SwitchToThreadFiber()
{
    SThreadFibers* thread = ThreadFibers();
    SOsFiber* running = RunningFiber(thread);
    if (running != nullptr)
        CFiberEntry::Switch(thread, running, thread->ownFiber);
}

void CFiber::DeleteOsFiber(SOsFiber* fiber)
{
    if (fiber == nullptr || fiber->mapping == nullptr)
        return;
    // Freeing the stack that runs this code is a programming error.
    if (fiber == ThreadFibers()->running)
    {
        ZYR_DEBUG_BREAK();
        return;
    }
    void* mapping = fiber->mapping;
    const u64 mappingSize = fiber->mappingSize;
#ifdef ZYR_ASAN
    // Frames that never returned leave poison behind; a later mapping at the same address must start clean.
    const u64 page = static_cast<u64>(::sysconf(_SC_PAGESIZE));
    __asan_unpoison_memory_region(static_cast<char*>(mapping) + page, mappingSize - page);
#endif
    ::munmap(mapping, mappingSize);
}

void SetFiberYieldDisabled(i32 disabled)
{
    g_fiberYieldDisabled.store(disabled, std::memory_order_relaxed);
}

i32 IsFiberYieldDisabled()
{
    return g_fiberYieldDisabled.load(std::memory_order_relaxed);
}
} // namespace NZyrEngine
