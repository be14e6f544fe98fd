#pragma once
// The virtual machine: a value stack, call frames and the interpreter loop. Script-to-script
// calls push a frame and stay in the same loop; only natives that call back into script (and the
// API) enter the loop again, up to a fixed depth.

#include "squirrel/sq_class.h"
#include "squirrel/sq_generator.h"
#include "squirrel/sq_thread.h"
#include "squirrel/sq_object.h"
#include "squirrel/sq_shared.h"

#include <cstdarg>
#include <cstdlib>

namespace NZyrEngine
{
// Elements one array may hold; larger requests are script errors, not allocations.
constexpr SQInteger kSqMaxArraySize = SQInteger(1) << 24;

class CSqVm
{
  public:
    // 32 bytes, so that the frame count is a shift away: it is checked at every call.
    struct SFrame
    {
        SSqClosure* m_closure;
        const SSqInstruction* m_ip;
        SSqGenerator* m_generator; // the generator this frame runs, or null
        std::int32_t m_base;       // a stack holds at most 2^20 slots
        bool m_boundary;           // entered from native code: returning leaves the loop
        bool m_construct;          // a constructor called by calling a class: returns its `this`
    };

    // A VM with a fresh shared state and the base library; null when memory runs out.
    static CSqVm* Open(SQInteger stackSize);
    // Frees the VM, its shared state and every object in it.
    void Close();
    // A thread of this VM: its own stack of stackSize slots, the same shared state, error handler
    // and hooks. The returned object owns it.
    SSqThread* NewThread(SQInteger stackSize);
    void ClearValues(); // drops every value of a thread VM (its outers lose their link)
    void CloseThread(); // frees a thread VM
    void CloseAllOuters(); // the closures' outers on this VM's stack keep their variables' values
    // Continues a suspended VM: value becomes the result of the suspending call (or is raised
    // there with throwError); result is what the VM gives at its next suspension or its end.
    bool Wakeup(const SSqValue& value, bool throwError, bool raise, SSqValue& result);

    // Stack slot by absolute position.
    SSqValue& StackAt(SQInteger slot) { return m_stack[slot]; }
    // Stack slot by API index (1-based from the frame base, negative from the top); a bad index
    // reads as a scratch null.
    // These run at every API call, so they are defined here to be inlined.
    SSqValue& At(SQInteger idx)
    {
        if (!ValidIndex(idx))
        {
            m_scratch.SetNull();
            return m_scratch;
        }
        return m_stack[SlotOfIndex(idx)];
    }
    bool ValidIndex(SQInteger idx) const
    {
        const SQInteger slot = SlotOfIndex(idx);
        return idx != 0 && slot >= m_stackBase && slot < m_top;
    }
    // The stack slot an API index names, unchecked.
    SQInteger SlotOfIndex(SQInteger idx) const { return idx > 0 ? m_stackBase + idx - 1 : m_top + idx; }
    // The slot just above the top, which becomes the top value; null (with an error set) when the stack cannot
    // grow. Slots above the top hold no reference (every pop clears them; plain values may stay), so the caller
    // writes the slot whole without releasing what it held.
    SSqValue* PushSlot()
    {
        if (m_top >= static_cast<SQInteger>(m_stack.size())) [[unlikely]]
            return PushSlotGrowing();
        SSqValue* slot = &m_stack[m_top++];
#ifndef NDEBUG
        if (slot->IsRef()) // a reference left above the top would leak here
            std::abort();
#endif
        if (slot == nullptr) // a slot of a stack with room: callers' null checks fold away
            __builtin_unreachable();
        return slot;
    }
    // PushSlot on a full stack, out of line: host pushes past the limit are refused rather than written out of
    // bounds.
    SSqValue* PushSlotGrowing();
    // Pushes a copy of v, which may be a slot of this stack.
    void Push(const SSqValue& v)
    {
        if (m_top >= static_cast<SQInteger>(m_stack.size())) [[unlikely]]
            return PushGrowing(SSqValue(v));
        SSqValue* slot = PushSlot();
        if (v.IsRef())
            v.m_ref->AddRef();
        slot->m_type = v.m_type;
        slot->m_int = v.m_int;
    }
    // Pushes v, leaving it null; v may be a slot of this stack.
    void Push(SSqValue&& v)
    {
        if (m_top >= static_cast<SQInteger>(m_stack.size())) [[unlikely]]
            return PushGrowing(static_cast<SSqValue&&>(v));
        SSqValue* slot = PushSlot();
        slot->m_type = v.m_type;
        slot->m_int = v.m_int;
        v.m_type = OT_NULL;
        v.m_int = 0;
    }
    // Pushes a value without a reference (null, a bool, a number, a user pointer) given as its type and payload
    // word, written straight into the slot: natives push their results this way at every call.
    void PushPlain(SQObjectType type, SQInteger payload)
    {
        if (m_top >= static_cast<SQInteger>(m_stack.size())) [[unlikely]]
        {
            SSqValue value;
            value.m_type = type;
            value.m_int = payload;
            return PushGrowing(static_cast<SSqValue&&>(value));
        }
        SSqValue& slot = m_stack[m_top++];
#ifndef NDEBUG
        if (slot.IsRef()) // a reference left above the top would leak here
            std::abort();
#endif
        slot.m_type = type;
        slot.m_int = payload;
    }
    // Push onto a full stack, out of line. Growing moves the stack, so a value in one of its slots is taken out of
    // it first.
    void PushGrowing(SSqValue&& v);
    // Drops up to n values above the frame base (none when n is not positive); only the references among them need
    // clearing.
    void Pop(SQInteger n)
    {
        if (n > 0)
            PopTo(m_top - m_stackBase > n ? m_top - n : m_stackBase);
    }
    // Drops the values from the top down to slot keep, which is at or above the frame base; keep becomes the top.
    void PopTo(SQInteger keep)
    {
        if (keep < m_suspendTop) [[unlikely]]
            AbandonSuspended();
        // A reference that is not its object's last is dropped here with no call, so a pop keeps nothing in
        // registers across one; the first value whose object would go hands the rest to PopReleasing.
        SSqValue* const stop = m_stack.data() + keep;
        for (SSqValue* value = m_stack.data() + m_top; value > stop;)
        {
            --value;
            if (!value->IsRef())
                continue;
            if (value->m_ref->m_refs == 1) [[unlikely]]
                return PopReleasing(value - m_stack.data() + 1, keep);
            --value->m_ref->m_refs;
            value->m_type = OT_NULL;
            value->m_int = 0;
        }
        m_top = keep;
    }
    // Gives up the suspended call whose slots the host is cutting into: its frames go (their outers keep their
    // variables' values) and the VM is idle, as the functions and values the frames use may go with the slots.
    void AbandonSuspended();
    // The rest of a pop, from slot from - 1 down to keep, where objects may be freed; the top becomes keep.
    void PopReleasing(SQInteger from, SQInteger keep);
    // Makes room for n more slots above the top; false (with an error set) past the limit.
    bool Reserve(SQInteger n)
    {
        return m_top + n <= static_cast<SQInteger>(m_stack.size()) || Grow(m_top + n);
    }
    // Grows the stack to hold need slots; false (with an error set) past the limit.
    bool Grow(SQInteger need);

    // Calls callee with the nargs values at base.. (the first is `this`); afterwards the top is
    // base. On failure the error is in m_lastError and, with raise, was passed to the handler.
    bool Invoke(const SSqValue& callee, SQInteger base, SQInteger nargs, bool raise, SSqValue& result);
    // sq_call: calls the value below the params values on top (the first is `this`); afterwards the callee is on
    // top, then the result with retval. The host's calls take this one step rather than Invoke's two.
    SQRESULT CallFromHost(SQInteger params, SQBool retval, SQBool raise);
    // Runs source text: compiles it into a closure (false with the error set on failure).
    bool Compile(const char* source, SQInteger size, const char* name, bool raise, SSqValue& closure);

    // Object access with the language's rules (delegates for built-in types).
    bool Get(const SSqValue& o, const SSqValue& key, SSqValue& out);
    bool Set(const SSqValue& o, const SSqValue& key, const SSqValue& v);
    bool NewSlot(const SSqValue& o, const SSqValue& key, const SSqValue& v);
    bool Delete(const SSqValue& o, const SSqValue& key, SSqValue& removed);
    // The slot of a class member (field default or method); null when absent.
    SSqValue* ClassMember(SSqClass* cls, const SSqValue& key);
    // Adds a member to a class that has no instance yet.
    bool NewClassSlot(SSqClass* cls, const SSqValue& key, const SSqValue& v, bool isStatic);
    // Makes an instance and runs the constructor with the nargs values at base (base becomes the
    // instance); afterwards the top is base.
    // An array of the objects of unreachable cycles (which it keeps alive), or null when none.
    SSqValue Resurrect();
    // Continues the generator in the slot below base (the result goes there); false with an error
    // when it is not suspended. With boundary, returning or yielding leaves the loop.
    bool ResumeFrame(SSqGenerator* generator, SQInteger base, bool boundary);
    // Runs a suspended generator to its next yield or its end from native code.
    bool Resume(const SSqValue& generator, bool raise, SSqValue& result);
    bool Instantiate(SSqClass* cls, SQInteger base, SQInteger nargs, SSqValue& instance);
    bool Arith(int op, const SSqValue& a, const SSqValue& b, SSqValue& out);
    bool Compare(const SSqValue& a, const SSqValue& b, int& result);
    static bool IsEqual(const SSqValue& a, const SSqValue& b);
    SSqValue ToString(const SSqValue& v);
    // Sets the error to a formatted message; returns false for use in returns.
    bool Raise(const char* format, ...);
    void RaiseValue(const SSqValue& error);
    bool RaiseOutOfMemory(); // sets the prepared "out of memory" error
    const char* KeyText(const SSqValue& key, char* buffer, std::size_t size);
    // A copy of a closure or native closure whose `this` is always env.
    bool BindEnv(const SSqValue& target, const SSqValue& env, SSqValue& bound);

    SSqShared* m_shared = nullptr;
    SqVec<SSqValue> m_stack;
    SQInteger m_top = 0;
    SQInteger m_stackBase = 0;
    SqVec<SFrame> m_frames;
    // A try block in progress: the frame count with its function's frame on top, the stack top
    // where its handler's error goes, and the handler's first instruction.
    struct STrap
    {
        std::size_t m_frames;
        SQInteger m_top;
        const SSqInstruction* m_handler;
    };
    SqVec<STrap> m_traps;
    SSqOuter* m_openOuters = nullptr;
    SSqValue m_errorHandler;
    SSqValue m_lastError;
    bool m_errorReported = false;
    SQUserPointer m_foreign = nullptr;
    int m_nativeDepth = 0;
    SQInteger m_state = SQ_VMSTATE_IDLE;
    bool m_isThread = false;         // made by NewThread: owned by its thread object
    bool m_suspendRequested = false; // set by the suspend function for the call that made it
    bool m_justSuspended = false;    // the loop left because the VM suspended
    bool m_throwOnEntry = false;     // the loop starts by raising m_lastError
    // Stack top at the suspension, 0 when the VM is not suspended; the slot below gets the result. Cutting the
    // stack below it gives up the suspended call.
    SQInteger m_suspendTop = 0;
    SSqValue m_scratch;

  private:
    // Invoke's body, inlined into Invoke and CallFromHost; holdCallee when nothing else is sure to keep the callee
    // alive through the call.
    bool InvokeInline(const SSqValue& callee, SQInteger base, SQInteger nargs, bool raise, SSqValue& result,
                      bool holdCallee);
    // Runs the loop from the top frame until a boundary frame returns or yields.
    bool Run(std::size_t entryFrames, SQInteger entryBase, SSqValue& result);
    // Moves the top frame into its generator and pops it.
    void SuspendFrame(SSqGenerator* generator);
    // The generator of a function frame just entered, which it takes over.
    SSqValue MakeGenerator();
    // Pushes the frame of a call of closure with the nargs values at base; false with an error set when the
    // arguments do not fit its parameters or the stack or frame list is full.
    bool EnterFrame(SSqClosure* closure, SQInteger base, SQInteger nargs, bool boundary);
    bool EnterFrameGeneral(SSqClosure* closure, SQInteger base, SQInteger nargs, bool boundary);
    bool CallNative(SSqNativeClosure* native, SQInteger base, SQInteger nargs, SSqValue& result);
    void CloseOuters(SQInteger level);
    void DropTraps(std::size_t frames); // the traps of frames above that count
    void PopFrame(); // drops the top frame as an error unwinds it
    // After memory ran out in a loop entered above entryFrames: restores that entry; returns false
    // with the out-of-memory error set.
    bool UnwindOutOfMemory(std::size_t entryFrames, int entryDepth, SQInteger entryStackBase);
    SSqOuter* OpenOuter(SQInteger slot);
    void ReportError();
    bool Increment(SSqValue& target, int flags, SSqValue& result);
    bool ForeachStep(SQInteger slot, bool& done);
    // A name seen from a function: `this` (when a table), then the root; null with an error set.
    SSqValue* FindName(const SSqValue& self, const SSqValue& key);
};

// Registers the base functions in the root table and builds the default delegates.
void SqRegisterBaseLibrary(CSqVm* v);
} // namespace NZyrEngine
