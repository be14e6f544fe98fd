#pragma once

#include "base/types.h"
#include "os/asset_selection.h"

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
    void Resume();
    // Resume under a time budget in seconds: non-forced yields switch out only once it is used up.
    void ResumeFor(f32 budgetSeconds);
    // From inside any fiber body: switches back to the thread when forced, when the fiber has no budget left, or
    // when its budget has run out; does nothing outside a fiber, while yields are disabled or while held.
    static void Yield(bool force);
    // Yield applied to this fiber, for code that knows it runs inside it.
    void YieldFrom(bool force);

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

    // Entry of every OS fiber: runs the body, marks it finished and hands control back for good.
    static void RunBody(CFiber* fiber) noexcept;
    // The yield decision for this fiber: true when a yield with force should switch back to the thread.
    bool ShouldSwitchOut(bool force) const;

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
} // namespace NZyrEngine
