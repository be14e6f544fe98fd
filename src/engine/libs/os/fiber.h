#pragma once

#include "base/types.h"
#include "os/asset_selection.h"

#include <boost/context/detail/fcontext.hpp>

#ifdef ZYR_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace NZyrEngine
{
class CAllocator;
struct SOsFiber;

// Usable stack of every fiber, in bytes; a guard page below it stops overflows.
constexpr u64 kFiberStackSize = 2097152;

// A long job that runs cooperatively on a fiber of its own: the owner resumes
// it, the body runs until it yields, and control comes back to the owner at
// the point of the resume. While the body runs, the thread's current
// allocator, archive and resource table are the fiber's own; they are swapped
// in and out at every switch. Exceptions never leave the body: one that
// escapes Run ends the process.
class CFiber
{
public:
    CFiber();
    CFiber(const CFiber&) = delete;
    CFiber& operator=(const CFiber&) = delete;

    // The job; the base does nothing.
    virtual void Run();
    // Deletes the OS fiber if one exists; never call it from the fiber's own body.
    virtual ~CFiber();
    // Makes the OS fiber (kFiberStackSize bytes of stack, entry calls Run), converting the calling thread first
    // when needed, and clears the context-saved and finished flags. 0, or an error code with no fiber made.
    virtual ErrCode Create();
    // Deletes the OS fiber (the body does not get to finish) and clears the handle.
    virtual void Finish();

    // Runs the body until it yields; returns at once without an OS fiber, on the fiber itself, from inside
    // another fiber while yields are disabled, or once the body has finished.
    inline void Resume();
    // Resume under a time budget in seconds: non-forced yields switch out only once it is used up.
    void ResumeFor(f32 budgetSeconds);
    // From inside any fiber body: switches back to the thread when forced, when the fiber has no budget left, or
    // when its budget has run out; does nothing outside a fiber, while yields are disabled or while held.
    static inline void Yield(bool force);
    // Yield applied to this fiber, for code that knows it runs inside it.
    inline void YieldFrom(bool force);

    // The CFiber whose body runs on the calling thread, null on a thread's own stack.
    static CFiber* GetCurrent();
    // The running OS fiber, null on a thread's own fiber or on a thread never converted.
    static SOsFiber* GetCurrentOsFiber();
    // Switches the calling thread from the running fiber to target; returns when something switches back.
    static void SwitchToOsFiber(SOsFiber* target);
    // Switches from the running fiber back to the thread's own fiber.
    static void SwitchToThreadFiber();
    // Frees an OS fiber and its stack; it must not be running. Null is ignored.
    static void DeleteOsFiber(SOsFiber* fiber);

    // The OS fiber, null until Create and after Finish.
    SOsFiber* GetOsFiber() const { return m_osFiber; }
    // True once the body has returned.
    bool IsFinished() const { return m_finished != 0; }
    // True once the fiber has yielded and carries an allocator and asset selection of its own.
    bool IsContextSaved() const { return m_contextSaved != 0; }
    // The time budget in seconds, -1.0 when none.
    f32 GetBudget() const { return m_budget; }
    // While hold is non-zero, every yield except the final one after the body returned does nothing.
    void SetHold(i32 hold) { m_hold = hold; }
    // The hold flag.
    i32 GetHold() const { return m_hold; }

private:
    friend class CFiberEntry;

    // One switch as the inline halves of Resume and Yield make it: where to go, what the running fiber records
    // there, and the target stack for the address sanitizer. The switch itself stays in the caller's frame, so no
    // function call is left open across it and the processor's return predictions stay right on both sides.
    struct SSwitch
    {
        boost::context::detail::fcontext_t target;
        SOsFiber* self;
#ifdef ZYR_ASAN
        void** fakeStack;
        const void* stackBottom;
        u64 stackSize;
#endif
    };
    // What a resume keeps of the owner's context across the switch, to put back once the fiber yields.
    struct SOwnerContext
    {
        CAllocator* allocator;
        SAssetSelection assets;
    };
    // Jumps to the switch's target; returns where it stopped when something switches back to self (the switch is
    // then still to be completed).
    static inline boost::context::detail::transfer_t JumpOnly(const SSwitch& to);
    // Jumps to the switch's target and completes the switch back to self.
    static inline void Jump(const SSwitch& to);
    // Runs on the stack a switch entered: records where the fiber it came from stopped.
    static inline void CompleteSwitch(SOsFiber* self, boost::context::detail::transfer_t from);
#ifdef ZYR_ASAN
    // CompleteSwitch with the address sanitizer told of the stack it now runs on.
    static void CompleteSanitizedSwitch(SOsFiber* self, boost::context::detail::transfer_t from);
#endif
    // Before a resume: the checks, the owner's context kept in owner, the fiber's allocator and assets swapped in,
    // the thread's running fiber set. The switch to make; a null target when none is to be made.
    SSwitch BeginResume(SOwnerContext* owner);
    // After a resume: the switch back completed, the fiber's allocator and assets saved, the owner's put back.
    void EndResume(SOsFiber* self, boost::context::detail::transfer_t from, const SOwnerContext& owner);
    // Before a yield of fiber (the running one when null): the decision and the thread's running fiber set back to
    // the thread's own. The switch to make; a null target when none is to be made.
    static SSwitch BeginYield(CFiber* fiber, bool force);

    // Entry of every OS fiber: runs the body, marks it finished and hands control back for good.
    static void RunBody(CFiber* fiber) noexcept;
    // The end of a finished fiber: switches back to the thread's own fiber, again whenever something switches in.
    static void LeaveFinished();
    // The yield decision for this fiber as far as it goes without reading the clock.
    enum class EYieldDecision
    {
        kStay,
        kSwitchOut,
        kCheckBudget,
    };
    EYieldDecision DecideYield(bool force) const;
    // The end of BeginYield when the decision rests on the time budget: the switch back to the thread's own fiber
    // from running once the budget is used up.
    SSwitch BeginYieldOnBudget(SOsFiber* running) const;

    SOsFiber* m_osFiber = nullptr;
    CAllocator* m_savedAllocator = nullptr;
    SAssetSelection m_savedAssets;
    i32 m_contextSaved = 0;
    i32 m_finished = 0;
    f32 m_budget = -1.0f;
    i32 m_hold = 0;
    u64 m_startTick = 0;
};

// Sets the process-wide switch that turns every yield into nothing and stops resumes from inside fibers.
void SetFiberYieldDisabled(i32 disabled);
// The process-wide yield-disabled switch.
i32 IsFiberYieldDisabled();

inline boost::context::detail::transfer_t CFiber::JumpOnly(const SSwitch& to)
{
#ifdef ZYR_ASAN
    __sanitizer_start_switch_fiber(to.fakeStack, to.stackBottom, to.stackSize);
#endif
    return boost::context::detail::jump_fcontext(to.target, to.self);
}

inline void CFiber::CompleteSwitch(SOsFiber* self, boost::context::detail::transfer_t from)
{
#ifdef ZYR_ASAN
    CompleteSanitizedSwitch(self, from);
#else
    (void)self;
    // The record of the fiber the switch came from begins with its saved context.
    *static_cast<boost::context::detail::fcontext_t*>(from.data) = from.fctx;
#endif
}

inline void CFiber::Jump(const SSwitch& to)
{
    CompleteSwitch(to.self, JumpOnly(to));
}

inline void CFiber::Resume()
{
    SOwnerContext owner;
    const SSwitch to = BeginResume(&owner);
    if (to.target != nullptr)
        EndResume(to.self, JumpOnly(to), owner);
}

inline void CFiber::Yield(bool force)
{
    const SSwitch to = BeginYield(nullptr, force);
    if (to.target != nullptr)
        Jump(to);
}

inline void CFiber::YieldFrom(bool force)
{
    const SSwitch to = BeginYield(this, force);
    if (to.target != nullptr)
        Jump(to);
}
} // namespace NZyrEngine
