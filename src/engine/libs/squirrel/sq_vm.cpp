/*
 * Runs compiled script on a stack of tagged values and gives natives and the host the same object
 * access, arithmetic and calls that the script uses. A call from native code pushes a frame marked
 * as a boundary and enters Run; calls from script to script push further frames in that same loop,
 * which goes back to native code when the boundary frame returns, yields, suspends or fails.
 * Failure travels as a false result with the error value in m_lastError, and Run either unwinds to
 * a trap or hands the failure to its caller. The code relies on slots above m_top holding no
 * reference, so pushes there skip the release of old contents. While Run executes it keeps the top
 * in a local, so m_top is current only where the loop has written it back, and raw slot pointers
 * go stale whenever the stack grows.
 */
#include "squirrel/sq_vm.h"

#include "squirrel/sq_compiler.h"
#include "squirrel/sq_native.h"
#include "squirrel/sq_opcodes.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr SQInteger kMaxStack = 1 << 20;     // value slots of one VM (frames keep their base in 32 bits)
constexpr std::size_t kMaxFrames = 20000;    // nested script calls
// Each level is a real recursion on the machine's stack: a native calling script enters another
// Run. Calls from script to script stay inside one Run and are bounded by kMaxFrames instead.
constexpr int kMaxNativeDepth = 64;          // natives calling back into script
// Frames narrow their base to 32 bits when they are pushed; the second half of this check is what
// makes that cast lossless.
static_assert(sizeof(CSqVm::SFrame) == 32 && kMaxStack <= INT32_MAX);
// Run pushes without testing for room, so the code that enters a frame reserves the function's own
// stack size plus this margin beforehand.
constexpr SQInteger kStackMargin = 16;       // slots kept free above a frame for natives

// Serves the arithmetic error text of Arith. The bitwise operators get a message without a symbol
// there, so a failing `a & b` does not come through here.
const char* OpText(int op)
{
    switch (op)
    {
    case OP_ADD: return "+";
    case OP_SUB: return "-";
    case OP_MUL: return "*";
    case OP_DIV: return "/";
    case OP_MOD: return "%";
    case OP_BITAND: return "&";
    case OP_BITOR: return "|";
    case OP_BITXOR: return "^";
    case OP_SHL: return "<<";
    case OP_SHR: return ">>";
    case OP_USHR: return ">>>";
    default: return "?";
    }
}

// The sum or difference of two integers, wrapping around as the language defines.
inline SQInteger WrapAddSub(bool add, SQInteger a, SQInteger b)
{
    // Signed overflow is undefined in C++, so the work is done on unsigned words: the largest
    // integer plus 1 comes out as the smallest one.
    const std::uint64_t x = static_cast<std::uint64_t>(a);
    const std::uint64_t y = static_cast<std::uint64_t>(b);
    return static_cast<SQInteger>(add ? x + y : x - y);
}

// Whether the conditional jump jcmp (OP_JCMP) is taken when its two operands are the integers a and b. The
// comparison's outcomes are bits by the sign of a - b (less, equal, greater): no branch on which one it is.
inline bool IntegerJumpTaken(const SSqInstruction& jcmp, SQInteger a, SQInteger b)
{
    // Indexed by opcode minus OP_EQ; bit 0 stands for less, bit 1 for equal, bit 2 for greater.
    // For 3 < 5 the sign is -1, the shift 0, and OP_LT's 0b001 gives 1; OP_GE's 0b110 gives 0 for
    // the same operands. OP_CMP3 sits in the middle of the range but is no condition, hence its
    // zero entry.
    static constexpr std::uint8_t kHoldsBySign[] = {0b010, 0b101, 0, 0b001, 0b100, 0b011, 0b110};
    // The table above depends on this exact opcode order; reordering the opcodes stops the build
    // here instead of silently changing what jumps do.
    static_assert(OP_NE == OP_EQ + 1 && OP_CMP3 == OP_EQ + 2 && OP_LT == OP_EQ + 3 && OP_GT == OP_EQ + 4 &&
                  OP_LE == OP_EQ + 5 && OP_GE == OP_EQ + 6);
    // Built from two comparisons, since a plain a - b could overflow for operands far apart.
    const int sign = (a > b) - (a < b);
    const unsigned holds = (kHoldsBySign[(jcmp.m_b & 0xff) - OP_EQ] >> (sign + 1)) & 1u;
    // Without kSqJumpWhenHolds the jump is taken when the comparison fails, so the outcome is
    // compared with the flag: 3 < 5 without the flag gives holds 1 against 0, and execution falls
    // through.
    return holds == ((jcmp.m_b & kSqJumpWhenHolds) ? 1u : 0u);
}

// Copies v into the stack slot just above the top. Slots above the top hold no reference (popping
// clears references; plain values may stay), so the slot's old contents need no release.
inline void SqPushIntoEmpty(SSqValue* slot, const SSqValue& v)
{
#ifndef NDEBUG
    if (slot->IsRef()) // a reference left above the top would leak here
        std::abort();
#endif
    // The payload is copied through m_int whatever the type is, which counts on m_int spanning the
    // payload of each type. The reference is added by hand because this bypasses the assignment
    // operator.
    slot->m_type = v.m_type;
    slot->m_int = v.m_int;
    if (v.IsRef())
        v.m_ref->AddRef();
}

// (o -> method o) for a table o on top and a method it holds: the table moves up into the free slot above the top as
// it is, its reference with it (so the method it holds stays alive), and the method takes its place with a reference
// of its own.
inline void SqPushOwnMethod(SSqValue*& sp, const SSqValue& method)
{
    // The table's payload has to move up before its slot is overwritten with the method. Its
    // reference count does not change, as one slot gives up the reference the other takes. Since
    // the method may live inside that very table, dropping the table even for a moment could free
    // the method before it is copied.
    SSqValue& o = sp[-1];
    sp->m_type = OT_TABLE;
    sp->m_int = o.m_int;
    o.m_type = method.m_type;
    o.m_int = method.m_int;
    if (o.IsRef())
        o.m_ref->AddRef();
    ++sp;
}
} // namespace

// Builds a VM with its own shared state. Returns null when memory runs out on the way, with
// whatever was already made freed again. The requested stack size is clamped: 10 becomes 64, and
// 2000000 becomes 1048576.
CSqVm* CSqVm::Open(SQInteger stackSize)
{
    // Declared outside the try so that the handler can tell how far construction got.
    CSqVm* v = nullptr;
    try
    {
        v = SqNew<CSqVm>();
        v->m_shared = SqNew<SSqShared>();
        // Made before the tables and libraries, so that RaiseOutOfMemory has its value ready
        // without allocating.
        v->m_shared->m_outOfMemory = v->m_shared->String("out of memory");
        // Grow enlarges the stack by doubling its size, so it must start above zero; the lower
        // limit sees to that.
        v->m_stack.resize(stackSize < 64 ? 64 : (stackSize > kMaxStack ? kMaxStack : stackSize));
        v->m_shared->m_root = SSqValue(SSqTable::Make(v->m_shared));
        v->m_shared->m_consts = SSqValue(SSqTable::Make(v->m_shared));
        // Registered last, once the stack, the root table and the constant table exist.
        SqRegisterBaseLibrary(v);
        return v;
    }
    catch (const std::bad_alloc&)
    {
        // With the shared state in place the full Close can run; without it there is only the bare
        // VM object to delete, as Close goes through m_shared.
        if (v && v->m_shared)
            v->Close();
        else if (v)
            SqDelete(v);
        return nullptr;
    }
}

// Tears down a VM together with its shared state; for a thread, which only borrows that state,
// CloseThread is the counterpart. The VM's own references go first, then the objects, then the
// shared state, because releasing a value still needs the shared state to free it. The VM pointer
// is dead afterwards.
void CSqVm::Close()
{
    // Must come before the stack is emptied, since closing an outer copies its value out of a
    // stack slot.
    CloseOuters(0);
    // Swapping with an empty vector releases the values and gives the storage back as well, where
    // clear() would keep the capacity.
    SqVec<SSqValue>().swap(m_stack);
    SqVec<SFrame>().swap(m_frames);
    SqVec<STrap>().swap(m_traps);
    m_errorHandler.SetNull();
    m_lastError.SetNull();
    m_scratch.SetNull();
    // Kept in a local while the state is emptied and then deleted; the VM itself goes last.
    SSqShared* shared = m_shared;
    shared->FreeEverything();
    SqDelete(shared);
    SqDelete(this);
}

// ---- stack

bool CSqVm::Grow(SQInteger need)
{
    // need counts slots from the bottom of the stack, not additional ones. On success the slots
    // may have moved, so pointers and references into m_stack taken earlier must be fetched again.
    if (need > kMaxStack)
        return Raise("stack overflow");
    SQInteger size = static_cast<SQInteger>(m_stack.size());
    while (size < need)
        size *= 2;
    // Doubling can overshoot the limit when the starting size was no power of two: from 1000 slots
    // a need of 1030000 doubles up to 2048000, which is cut to 1048576 and still covers the need.
    m_stack.resize(size < kMaxStack ? size : kMaxStack);
    return true;
}

// Counts the new slot in m_top before returning it, so the caller must fill it. Null means the
// stack is at its limit and the error has been raised.
SSqValue* CSqVm::PushSlotGrowing()
{
    if (!Reserve(1))
        return nullptr;
    return &m_stack[m_top++];
}

// The value is first moved into a local because v may itself be a stack slot, and making room can
// move the stack from under it. If there is no room the value is dropped and only the raised error
// tells of it.
void CSqVm::PushGrowing(SSqValue&& v)
{
    SSqValue value = static_cast<SSqValue&&>(v);
    if (SSqValue* slot = PushSlotGrowing())
        *slot = static_cast<SSqValue&&>(value);
}

// Gives up a suspended call for good: popping its frames closes their outers and kills their
// generators. With the state back to idle, a later Wakeup reports that the VM is not suspended.
// Values in the slots are left alone, because the host may by now be using them for its next call.
void CSqVm::AbandonSuspended()
{
    while (!m_frames.empty())
        PopFrame();
    DropTraps(0);
    m_suspendTop = 0;
    m_state = SQ_VMSTATE_IDLE;
}

// Empties the slots from `from` - 1 down to keep and makes keep the new top: from 10 and keep 7
// clear slots 9, 8 and 7. Plain values are left in place, as only references must not remain above
// the top.
void CSqVm::PopReleasing(SQInteger from, SQInteger keep)
{
    // Releasing an object runs no script code, so the slots are cleared through a local view.
    SSqValue* const stk = m_stack.data();
    for (SQInteger slot = from; slot > keep;)
        if (stk[--slot].IsRef())
            stk[slot].SetNull();
    m_top = keep;
}

// The returned 1 follows the convention CallNative reads: a positive count means the value on top
// is the result, 0 means null, and a negative one means an error.
SQInteger NSqNative::Return(CSqVm* v, const SSqValue& r)
{
    v->Push(r);
    return 1;
}

// ---- errors

bool CSqVm::Raise(const char* format, ...)
{
    // Longer messages are cut to 511 characters. The text is complete in the buffer before
    // m_lastError is replaced, so the arguments may point into the old error's string.
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    m_lastError = m_shared->String(buffer);
    // Marks the error as new, so that ReportError will call the handler for it.
    m_errorReported = false;
    // The result is a constant false, which lets callers write `return Raise(...)`.
    return false;
}

// Hands out the string made in Open instead of going through Raise, which would have to allocate
// one just when memory is gone.
bool CSqVm::RaiseOutOfMemory()
{
    RaiseValue(m_shared->m_outOfMemory);
    return false;
}

// Stores a value of any type as the error, as a script's throw may use tables or numbers. Clearing
// the flag gives the new error its own turn with the handler.
void CSqVm::RaiseValue(const SSqValue& error)
{
    m_lastError = error;
    m_errorReported = false;
}

// Returns the key's own characters, the caller's buffer or a type name, so the result is only good
// while both key and buffer live. The integer 42 gives "42" in the buffer; a table gives just the
// name of its type.
const char* CSqVm::KeyText(const SSqValue& key, char* buffer, std::size_t size)
{
    switch (key.m_type)
    {
    case OT_STRING: return key.m_string->m_chars;
    case OT_INTEGER: std::snprintf(buffer, size, "%lld", static_cast<long long>(key.m_int)); return buffer;
    case OT_FLOAT: std::snprintf(buffer, size, "%g", static_cast<double>(key.m_float)); return buffer;
    default: return SqTypeName(key.m_type);
    }
}

// Calls the error handler at most once for each raised error, since several nested calls may each
// try to report the same one. Without a handler it does nothing, and the error stays in
// m_lastError.
void CSqVm::ReportError()
{
    if (m_errorReported || m_errorHandler.IsNull())
        return;
    m_errorReported = true;
    // Both are copied because the handler runs script, which can replace the handler or raise
    // errors of its own.
    SSqValue handler = m_errorHandler;
    SSqValue error = m_lastError;
    if (!Reserve(2 + kStackMargin))
        return;
    // The handler gets the root table as its `this` and the error as its argument. It is invoked
    // without reporting, so an error inside the handler does not call the handler again.
    SQInteger base = m_top;
    m_stack[m_top++] = m_shared->m_root;
    m_stack[m_top++] = error;
    SSqValue ignored;
    Invoke(handler, base, 2, false, ignored);
    // Puts back the original error, which the handler's own calls may have replaced; the host
    // should find the error that was reported.
    m_lastError = error;
}

// Makes a new closure over the same code with env as its fixed `this`, and leaves the target
// untouched. The binding takes effect at call time: EnterFrameGeneral and CallNative overwrite the
// first argument slot with m_env, whatever the caller passed there.
bool CSqVm::BindEnv(const SSqValue& target, const SSqValue& env, SSqValue& bound)
{
    if (!target.IsCallable())
        return Raise("the target is not a closure");
    if (env.m_type != OT_TABLE && env.m_type != OT_ARRAY && env.m_type != OT_USERDATA && env.m_type != OT_INSTANCE &&
        env.m_type != OT_CLASS)
        return Raise("invalid environment");
    if (target.m_type == OT_CLOSURE)
    {
        SSqClosure* copy = SqNew<SSqClosure>(m_shared);
        // Owned by `bound` at once, because copying the vectors below can throw, and an object
        // with no owner would then be lost.
        bound = SSqValue(copy);
        copy->m_proto = target.m_closure->m_proto;
        // The copy refers to the same outers as the target, so both closures see each other's
        // changes to captured variables.
        copy->m_outers = target.m_closure->m_outers;
        copy->m_defaults = target.m_closure->m_defaults;
        copy->m_env = env;
        copy->m_base = target.m_closure->m_base; // a method keeps its `base`
    }
    else
    {
        SSqNativeClosure* copy = SqNew<SSqNativeClosure>(m_shared, target.m_native->m_function);
        bound = SSqValue(copy);
        copy->m_env = env;
    }
    return true;
}

// ---- object access

bool CSqVm::Get(const SSqValue& o, const SSqValue& key, SSqValue& out)
{
    // Looks in the object itself first and then, for types that have one, in the shared delegate
    // table. Instances and classes have no delegate here; an instance's class may supply an index
    // hook instead. The result is copied to out, so it stays valid when the object changes later.
    const SSqValue* delegate = nullptr;
    switch (o.m_type)
    {
    case OT_TABLE:
        if (SSqValue* v = o.m_table->Find(key))
        {
            out = *v;
            return true;
        }
        delegate = &m_shared->m_tableDelegate;
        break;
    case OT_ARRAY:
        // A numeric key only ever means a position: one outside the array raises at once, with no
        // look into the delegate.
        if (key.IsNumeric())
        {
            SQInteger i = key.ToInteger();
            if (i >= 0 && i < static_cast<SQInteger>(o.m_array->m_items.size()))
            {
                out = o.m_array->m_items[i];
                return true;
            }
            char buffer[64];
            return Raise("the index '%s' does not exist", KeyText(key, buffer, sizeof buffer));
        }
        delegate = &m_shared->m_arrayDelegate;
        break;
    case OT_STRING:
        if (key.IsNumeric())
        {
            SQInteger i = key.ToInteger();
            if (i >= 0 && i < o.m_string->m_length)
            {
                // Bytes are read as signed, so the byte 0xE9 comes out as -23 rather than 233.
                // ForeachStep does the same, which keeps indexing and iterating in agreement.
                out = SSqValue::Integer(static_cast<signed char>(o.m_string->m_chars[i]));
                return true;
            }
            char buffer[64];
            return Raise("the index '%s' does not exist", KeyText(key, buffer, sizeof buffer));
        }
        delegate = &m_shared->m_stringDelegate;
        break;
    case OT_INTEGER:
    case OT_FLOAT:
    // Booleans share the delegate of the numbers.
    case OT_BOOL: delegate = &m_shared->m_numberDelegate; break;
    case OT_CLOSURE:
    case OT_NATIVECLOSURE: delegate = &m_shared->m_closureDelegate; break;
    case OT_GENERATOR: delegate = &m_shared->m_generatorDelegate; break;
    case OT_THREAD: delegate = &m_shared->m_threadDelegate; break;
    case OT_INSTANCE:
        if (SSqValue* v = o.m_instance->Member(key))
        {
            out = *v;
            return true;
        }
        // The hook is asked only after the instance's own members, and its answer is final: when
        // it fails, it is the one that must have raised the error.
        if (SqIndexGetHook hook = o.m_instance->Class()->m_indexGet)
            return hook(this, o.m_instance, key, out);
        break;
    case OT_CLASS:
        if (SSqValue* v = ClassMember(o.m_class, key))
        {
            out = *v;
            return true;
        }
        break;
    default: break;
    }
    // A delegate that is not a table counts as absent. Only this one table is searched; there is
    // no chain to follow from it.
    if (delegate && delegate->m_type == OT_TABLE)
        if (SSqValue* v = delegate->m_table->Find(key))
        {
            out = *v;
            return true;
        }
    char buffer[64];
    return Raise("the index '%s' does not exist", KeyText(key, buffer, sizeof buffer));
}

// Overwrites what already exists and does not create anything; new slots are the work of NewSlot.
// Delegates are not looked at either, so assigning to a default method's name on a table raises an
// error instead of changing the shared delegate.
bool CSqVm::Set(const SSqValue& o, const SSqValue& key, const SSqValue& v)
{
    char buffer[64];
    if (o.m_type == OT_TABLE)
    {
        if (SSqValue* slot = o.m_table->Find(key))
        {
            *slot = v;
            return true;
        }
        return Raise("the index '%s' does not exist", KeyText(key, buffer, sizeof buffer));
    }
    if (o.m_type == OT_ARRAY)
    {
        if (!key.IsNumeric())
            return Raise("indexing array with '%s'", SqTypeName(key.m_type));
        SQInteger i = key.ToInteger();
        if (i < 0 || i >= static_cast<SQInteger>(o.m_array->m_items.size()))
            return Raise("the index '%s' does not exist", KeyText(key, buffer, sizeof buffer));
        o.m_array->m_items[i] = v;
        return true;
    }
    if (o.m_type == OT_INSTANCE)
    {
        // The class maps the key to a code that tells fields from methods and carries the index.
        // Field values live in each instance, while methods sit in the class and are shared by its
        // instances, which is why they cannot be set through one of them.
        SQInteger code;
        if (!o.m_instance->Class()->Find(key, code))
        {
            // A key unknown to the class goes to the class's setter hook if there is one, so a
            // declared member takes precedence over the hook.
            if (SqIndexSetHook hook = o.m_instance->Class()->m_indexSet)
                return hook(this, o.m_instance, key, v);
            return Raise("the index '%s' does not exist", KeyText(key, buffer, sizeof buffer));
        }
        if (!SSqClass::IsField(code))
            return Raise("cannot set the method '%s' of an instance", KeyText(key, buffer, sizeof buffer));
        o.m_instance->m_fields[SSqClass::IndexOf(code)] = v;
        return true;
    }
    if (o.m_type == OT_CLASS)
    {
        SSqValue* slot = ClassMember(o.m_class, key);
        if (!slot)
            return Raise("the index '%s' does not exist", KeyText(key, buffer, sizeof buffer));
        // Once instances exist, their methods and constructor stay what they were made with.
        if (o.m_class->m_locked && (slot->m_type == OT_CLOSURE || slot->m_type == OT_NATIVECLOSURE))
            return Raise("trying to set 'class'");
        *slot = v;
        // Instantiate and the call instruction read m_constructor instead of looking the name up,
        // so this copy has to follow the slot.
        if (key.m_type == OT_STRING && std::strcmp(key.m_string->m_chars, "constructor") == 0)
            o.m_class->m_constructor = v; // what calling the class runs
        return true;
    }
    return Raise("trying to set '%s'", SqTypeName(o.m_type));
}

// Creates a slot in a table or a member in a class. An array falls back to Set, so only positions
// that exist can be written and the array does not grow this way. No hook is called and no script
// runs on these paths, which is why Run can use it without writing its stack top back.
bool CSqVm::NewSlot(const SSqValue& o, const SSqValue& key, const SSqValue& v)
{
    if (o.m_type == OT_CLASS)
        return NewClassSlot(o.m_class, key, v, false);
    if (o.m_type != OT_TABLE)
    {
        if (o.m_type == OT_ARRAY)
            return Set(o, key, v);
        return Raise("trying to create a slot in a '%s'", SqTypeName(o.m_type));
    }
    if (key.IsNull())
        return Raise("null cannot be used as index");
    // NaN is unequal even to itself, so a slot stored under it could not be found again by
    // comparison.
    if (key.m_type == OT_FLOAT && std::isnan(key.m_float))
        return Raise("NaN cannot be used as index");
    o.m_table->Insert(key, v);
    return true;
}

// Returns null on a miss without raising, as callers word the error differently or go on
// searching. The pointer leads into one of the class's vectors, so adding a member can invalidate
// it.
SSqValue* CSqVm::ClassMember(SSqClass* cls, const SSqValue& key)
{
    SQInteger code;
    if (!cls->Find(key, code))
        return nullptr;
    return SSqClass::IsField(code) ? &cls->m_fields[SSqClass::IndexOf(code)]
                                   : &cls->m_methods[SSqClass::IndexOf(code)];
}

bool CSqVm::NewClassSlot(SSqClass* cls, const SSqValue& key, const SSqValue& v, bool isStatic)
{
    // Instances keep their field values in a vector indexed by the class's codes. A field added
    // after they were made would have an index beyond the end of those vectors.
    if (cls->m_locked)
        return Raise("trying to modify a class that has already been instantiated");
    if (key.IsNull())
        return Raise("null cannot be used as index");
    if (key.m_type == OT_FLOAT && std::isnan(key.m_float))
        return Raise("NaN cannot be used as index");
    cls->AddMember(key, v, isStatic);
    return true;
}

// Expects the arguments at base with the slot for `this` first and counted in nargs. The new
// instance goes both into that slot, for the constructor, and into `instance`, for the caller. On
// success the top is back at base.
bool CSqVm::Instantiate(SSqClass* cls, SQInteger base, SQInteger nargs, SSqValue& instance)
{
    instance = SSqValue(SSqInstance::Make(m_shared, cls));
    m_stack[base] = instance;
    if (cls->m_constructor.IsNull())
    {
        // The single argument allowed here is `this`; calling such a class with one value of its
        // own makes nargs 2 and fails.
        if (nargs != 1)
            return Raise("wrong number of parameters");
        // No call runs on this path to consume the arguments, so the slots are emptied by hand.
        while (m_top > base)
            m_stack[--m_top].SetNull();
        return true;
    }
    // What the constructor returns is thrown away, as the value of the whole call is the instance.
    SSqValue ignored;
    SSqValue constructor = cls->m_constructor;
    return Invoke(constructor, base, nargs, false, ignored);
}

// Moves the slot's value into `removed`, because a delete expression gives the value it took out.
// Only tables qualify, and only their own slots, not those of the delegate.
bool CSqVm::Delete(const SSqValue& o, const SSqValue& key, SSqValue& removed)
{
    if (o.m_type != OT_TABLE)
        return Raise("cannot delete a slot from %s", SqTypeName(o.m_type));
    if (!o.m_table->Remove(key, &removed))
    {
        char buffer[64];
        return Raise("the index '%s' does not exist", KeyText(key, buffer, sizeof buffer));
    }
    return true;
}

// ---- arithmetic

SSqValue CSqVm::ToString(const SSqValue& v)
{
    // 64 bytes hold any 64-bit integer, whose longest form has 20 characters with its sign. Floats
    // print with six significant digits, so 1234567.0 reads 1.23457e+06.
    char buffer[64];
    switch (v.m_type)
    {
    case OT_STRING: return v;
    case OT_NULL: return m_shared->String("null");
    case OT_BOOL: return m_shared->String(v.m_bool ? "true" : "false");
    case OT_INTEGER: std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v.m_int)); break;
    case OT_FLOAT: std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(v.m_float)); break;
    case OT_USERPOINTER: std::snprintf(buffer, sizeof buffer, "(userpointer : %p)", v.m_pointer); break;
    // Objects show their type and address, which tells two live objects of the same type apart.
    default: std::snprintf(buffer, sizeof buffer, "(%s : %p)", SqTypeName(v.m_type), static_cast<void*>(v.m_ref)); break;
    }
    return m_shared->String(buffer);
}

// Computes one binary operator without touching the stack or running script. The operands stay as
// they are and out is written only on success, so a caller can leave its slots in place until the
// result is known.
bool CSqVm::Arith(int op, const SSqValue& a, const SSqValue& b, SSqValue& out)
{
    if (a.m_type == OT_INTEGER && b.m_type == OT_INTEGER)
    {
        // Sum, difference, product and left shift work on these unsigned copies, so overflow wraps
        // instead of being undefined.
        std::uint64_t x = static_cast<std::uint64_t>(a.m_int);
        std::uint64_t y = static_cast<std::uint64_t>(b.m_int);
        SQInteger r;
        switch (op)
        {
        case OP_ADD: r = static_cast<SQInteger>(x + y); break;
        case OP_SUB: r = static_cast<SQInteger>(x - y); break;
        case OP_MUL: r = static_cast<SQInteger>(x * y); break;
        case OP_DIV:
            if (b.m_int == 0)
                return Raise("division by zero");
            // The smallest integer divided by -1 has no representable result, and on common
            // processors the division itself traps. Negating as unsigned wraps back to the
            // smallest integer.
            r = b.m_int == -1 ? static_cast<SQInteger>(0 - x) : a.m_int / b.m_int;
            break;
        case OP_MOD:
            if (b.m_int == 0)
                return Raise("division by zero");
            // Any integer leaves remainder 0 with -1; answering directly avoids the same overflow
            // as in the division.
            r = b.m_int == -1 ? 0 : a.m_int % b.m_int;
            break;
        case OP_BITAND: r = static_cast<SQInteger>(x & y); break;
        case OP_BITOR: r = static_cast<SQInteger>(x | y); break;
        case OP_BITXOR: r = static_cast<SQInteger>(x ^ y); break;
        // The count is taken modulo 64, since shifting by the full width or more is undefined: 1
        // << 65 acts as 1 << 1 and gives 2.
        case OP_SHL: r = static_cast<SQInteger>(x << (y & 63)); break;
        // This shift repeats the sign bit, so -8 >> 1 is -4; the unsigned variant below fills with
        // zeros instead.
        case OP_SHR: r = a.m_int >> (y & 63); break;
        case OP_USHR: r = static_cast<SQInteger>(x >> (y & 63)); break;
        default: return Raise("invalid operator");
        }
        out = SSqValue::Integer(r);
        return true;
    }
    // One string operand is enough to make this a concatenation: 1 + "a" gives "1a". sa and sb
    // hold both texts alive while they are copied, since a converted number exists nowhere else.
    if (op == OP_ADD && (a.m_type == OT_STRING || b.m_type == OT_STRING))
    {
        SSqValue sa = ToString(a);
        SSqValue sb = ToString(b);
        SQInteger la = sa.m_string->m_length;
        SQInteger lb = sb.m_string->m_length;
        // The extra element keeps the buffer non-empty when both strings are, so data() has
        // something to point at.
        SqVec<char> joined(static_cast<std::size_t>(la + lb) + 1);
        std::memcpy(joined.data(), sa.m_string->m_chars, la);
        std::memcpy(joined.data() + la, sb.m_string->m_chars, lb);
        out = m_shared->String(joined.data(), la + lb);
        return true;
    }
    // At least one operand is a float by now, and the other is converted. The bound on op counts
    // on the five arithmetic opcodes coming before the bitwise ones. Dividing by 0.0 raises
    // nothing here, unlike the integer case.
    if (a.IsNumeric() && b.IsNumeric() && op <= OP_MOD)
    {
        SQFloat x = a.ToFloat();
        SQFloat y = b.ToFloat();
        SQFloat r;
        switch (op)
        {
        case OP_ADD: r = x + y; break;
        case OP_SUB: r = x - y; break;
        case OP_MUL: r = x * y; break;
        case OP_DIV: r = x / y; break;
        // Only OP_MOD is left at this point. fmod keeps the sign of the dividend: -7.5 modulo 2.0
        // is -1.5.
        default: r = std::fmod(x, y); break;
        }
        out = SSqValue::Float(r);
        return true;
    }
    // Relies on the same opcode order: from OP_BITAND upwards are the operators that accept
    // integers only, which get their own wording.
    if (op >= OP_BITAND)
        return Raise("bitwise op between '%s' and '%s'", SqTypeName(a.m_type), SqTypeName(b.m_type));
    return Raise("arith op %s on between '%s' and '%s'", OpText(op), SqTypeName(a.m_type), SqTypeName(b.m_type));
}

// Cannot fail, unlike Compare: values of unrelated types are simply unequal. An integer and a
// float are compared as floats, so 1 == 1.0 holds.
bool CSqVm::IsEqual(const SSqValue& a, const SSqValue& b)
{
    if (a.m_type == b.m_type)
        return a.RawEquals(b);
    if (a.IsNumeric() && b.IsNumeric())
        return a.ToFloat() == b.ToFloat();
    return false;
}

// Sets result to -1, 0 or 1 for less, equal or greater. When the types have no order it raises and
// leaves result unset, so callers must check the return value first.
bool CSqVm::Compare(const SSqValue& a, const SSqValue& b, int& result)
{
    if (a.m_type == OT_INTEGER && b.m_type == OT_INTEGER)
    {
        result = a.m_int < b.m_int ? -1 : (a.m_int > b.m_int ? 1 : 0);
        return true;
    }
    if (a.IsNumeric() && b.IsNumeric())
    {
        SQFloat x = a.ToFloat();
        SQFloat y = b.ToFloat();
        result = x < y ? -1 : (x > y ? 1 : 0);
        return true;
    }
    if (a.m_type == OT_STRING && b.m_type == OT_STRING)
    {
        SQInteger la = a.m_string->m_length;
        SQInteger lb = b.m_string->m_length;
        int c = std::memcmp(a.m_string->m_chars, b.m_string->m_chars, static_cast<std::size_t>(la < lb ? la : lb));
        // The common prefix decides first, then the length: "ab" comes before "abc", while "b"
        // comes after both. Lengths are explicit, so zero bytes inside a string take part as well.
        result = c < 0 ? -1 : (c > 0 ? 1 : (la < lb ? -1 : (la > lb ? 1 : 0)));
        return true;
    }
    // Null equals null and false comes before true. Both are compared through m_int, which counts
    // on a bool's payload being set in full.
    if (a.m_type == b.m_type && (a.m_type == OT_NULL || a.m_type == OT_BOOL))
    {
        result = a.m_int < b.m_int ? -1 : (a.m_int > b.m_int ? 1 : 0);
        return true;
    }
    return Raise("comparison between '%s' and '%s'", SqTypeName(a.m_type), SqTypeName(b.m_type));
}

// ---- outers

SSqOuter* CSqVm::OpenOuter(SQInteger slot)
{
    // The open list is ordered from the highest slot down. With outers at slots 9, 5 and 2, asking
    // for 5 returns the existing one, and asking for 7 inserts a new one between 9 and 5. Walking
    // by link address makes insertion at the head no special case.
    SSqOuter** link = &m_openOuters;
    while (*link && (*link)->m_slot > slot)
        link = &(*link)->m_nextOpen;
    // Closures capturing the same variable must share one outer, or a write through one would not
    // be seen by the other.
    if (*link && (*link)->m_slot == slot)
        return *link;
    SSqOuter* o = SqNew<SSqOuter>(m_shared);
    // Refers to the stack vector and a slot number instead of a slot's address, so the outer stays
    // right when the stack grows and moves.
    o->m_stack = &m_stack;
    o->m_slot = slot;
    o->m_nextOpen = *link;
    o->AddRef(); // the open list's reference
    *link = o;
    return o;
}

// Detaches the outers at or above level from the stack by giving each its own copy of the value.
// Because the list runs from high to low, the loop can stop at the first slot below level. It has
// to run before those slots are cleared or reused; afterwards the closures would capture whatever
// is there.
void CSqVm::CloseOuters(SQInteger level)
{
    while (m_openOuters && m_openOuters->m_slot >= level)
    {
        SSqOuter* o = m_openOuters;
        // Unlinked before the list's reference goes at the end of the loop, as that release may
        // free the outer.
        m_openOuters = o->m_nextOpen;
        o->m_closed = m_stack[o->m_slot];
        o->m_stack = nullptr;
        o->m_slot = -1;
        o->m_nextOpen = nullptr;
        o->Release();
    }
}

// ---- calls

bool CSqVm::Compile(const char* source, SQInteger size, const char* name, bool raise, SSqValue& closure)
{
    // The compiler reports errors by throwing; they are turned into the VM's own error here so
    // that no exception leaves this method for them. The resulting closure holds just the compiled
    // function, with no outers, defaults or environment.
    try
    {
        CSqCompiler compiler(m_shared, source, size, name);
        SSqValue proto = compiler.Compile();
        SSqClosure* cl = SqNew<SSqClosure>(m_shared);
        closure = SSqValue(cl);
        cl->m_proto = proto;
        return true;
    }
    catch (const SSqCompileError& e)
    {
        // The host's callback gets the exact position, but only when reporting is asked for; the
        // VM's error is raised either way.
        if (raise && m_shared->m_compileError)
            m_shared->m_compileError(this, e.m_message, name ? name : "", e.m_line, e.m_column);
        char buffer[256];
        std::snprintf(buffer, sizeof buffer, "%s (line %lld, column %lld)", e.m_message,
                      static_cast<long long>(e.m_line), static_cast<long long>(e.m_column));
        // The text goes through "%s" because it may quote source code, and a percent sign in it
        // would otherwise be read as a format.
        return Raise("%s", buffer);
    }
    catch (const std::bad_alloc&)
    {
        return RaiseOutOfMemory();
    }
}

// Most calls pass exactly the parameters, to a closure with no rest array and no bound environment, with room
// left on the stack and in the frame list: those enter here, inline at the call sites; the rest take
// EnterFrameGeneral.
inline bool CSqVm::EnterFrame(SSqClosure* closure, SQInteger base, SQInteger nargs, bool boundary)
{
    // The checks cover what the short path cannot do. For example, with 64 slots, base 10, 3
    // arguments and a stack size of 40, 13 + 40 + 16 is 69, so the general path must grow the
    // stack first. A frame list at its capacity is sent there too, so the push below does not
    // reallocate.
    SSqProto* p = closure->Proto();
    const SQInteger top = base + nargs;
    if (nargs != p->m_params || p->m_varargs || !closure->m_env.IsNull() ||
        top + p->m_stackSize + kStackMargin > static_cast<SQInteger>(m_stack.size()) ||
        m_frames.size() == m_frames.capacity() || m_frames.size() >= kMaxFrames) [[unlikely]]
        return EnterFrameGeneral(closure, base, nargs, boundary);
    m_top = top;
    // The frame keeps a plain pointer to the closure, with no reference. Something else has to
    // keep it alive while the frame exists: the callee's slot just below base, or the copy held in
    // InvokeInline.
    m_frames.push_back({closure, p->m_code.data(), nullptr, static_cast<std::int32_t>(base), boundary, false});
    return true;
}

// Calls any callable with nargs values starting at base, `this` first. The callee need not be on
// the stack, so a reference to it is held during the call.
bool CSqVm::Invoke(const SSqValue& callee, SQInteger base, SQInteger nargs, bool raise, SSqValue& result)
{
    return InvokeInline(callee, base, nargs, raise, result, true);
}

// params counts `this`, and the callee lies just below the arguments. On success the arguments are
// gone, the callee stays, and the result is pushed on top of it if retval asks for it.
SQRESULT CSqVm::CallFromHost(SQInteger params, SQBool retval, SQBool raise)
{
    // One value more than params is needed, for the callee: a call with 2 parameters needs 3
    // values above the caller's own stack base.
    if (params < 1 || params >= m_top - m_stackBase) [[unlikely]]
    {
        Raise("not enough values on the stack for the call");
        return SQ_ERROR;
    }
    // With the top at 10 and 2 parameters, the arguments start at slot 8 and the callee is in slot
    // 7.
    const SQInteger base = m_top - params;
    if (base - 1 < m_suspendTop) [[unlikely]] // the call takes slots of the suspended call as its own
        AbandonSuspended();
    // The callee's slot is below the call's frame, where nothing the call runs can reach: it keeps the callee alive,
    // and the callee is read before the stack can move.
    SSqValue result;
    if (!InvokeInline(m_stack[base - 1], base, params, raise != 0, result, false))
        return SQ_ERROR;
    if (retval != 0)
        Push(static_cast<SSqValue&&>(result));
    return SQ_OK;
}

// The common body of Invoke and CallFromHost. After a success the top is back at base, unless the
// call suspended, in which case its frames and slots stay. After a failure the slots from base up
// are emptied, so the caller finds the same layout either way.
inline __attribute__((always_inline)) bool CSqVm::InvokeInline(const SSqValue& callee, SQInteger base, SQInteger nargs,
                                                               bool raise, SSqValue& result, bool holdCallee)
{
    bool ok;
    if (m_nativeDepth >= kMaxNativeDepth)
        ok = Raise("native stack overflow");
    else
    {
        ++m_nativeDepth;
        // Remembered because calls nest: when script called from a native ends, the VM is still
        // running the outer script.
        SQInteger savedState = m_state;
        m_state = SQ_VMSTATE_RUNNING;
        if (callee.m_type == OT_CLOSURE)
        {
            SSqValue hold = holdCallee ? callee : SSqValue();
            // This count and the two values after it are what UnwindOutOfMemory needs, as an
            // exception skips the code that would normally restore them.
            std::size_t entryFrames = m_frames.size();
            int entryDepth = m_nativeDepth;
            SQInteger entryStackBase = m_stackBase;
            try
            {
                SSqClosure* entry = callee.m_closure;
                // The frame is marked as a boundary, so its return leaves Run instead of carrying
                // on in the frame below, which belongs to an outer loop.
                if (!EnterFrame(entry, base, nargs, true))
                    ok = false;
                else if (entry->Proto()->m_generator)
                {
                    // Calling a generator function runs none of its body. The frame just entered,
                    // with its arguments in place, is parked in a generator object, and that
                    // object is the result.
                    result = MakeGenerator();
                    ok = true;
                }
                else
                    ok = Run(entryFrames, base, result);
            }
            catch (const std::bad_alloc&)
            {
                ok = UnwindOutOfMemory(entryFrames, entryDepth, entryStackBase);
            }
        }
        else if (callee.m_type == OT_NATIVECLOSURE)
        {
            SSqValue hold = callee;
            ok = CallNative(callee.m_native, base, nargs, result);
        }
        else if (callee.m_type == OT_CLASS)
        {
            SSqValue hold = callee;
            ok = Instantiate(callee.m_class, base, nargs, result);
        }
        else
            ok = Raise("attempt to call '%s'", SqTypeName(callee.m_type));
        // Run sets m_justSuspended when it leaves with its frames kept; otherwise the state of the
        // surrounding call returns.
        m_state = m_justSuspended ? SQ_VMSTATE_SUSPENDED : savedState;
        m_justSuspended = false;
        // The loop clears this request when it handles a suspend. If it is still set here, the
        // native was called directly and not by a loop that could suspend, so there is nothing to
        // wake up later.
        if (m_suspendRequested)
        {
            m_suspendRequested = false;
            ok = Raise("cannot suspend through native calls");
        }
        --m_nativeDepth;
    }
    if (!ok)
    {
        // Values are dropped from the top down and m_top moves along with them, so no cleared slot
        // is counted and no counted slot is skipped.
        while (m_top > base)
            m_stack[--m_top].SetNull();
        if (raise)
            ReportError();
    }
    return ok;
}

// The general way to run a native, with room checks and a bound environment; Run has a shorter
// copy of it for the usual case. Counting the native depth is left to the caller.
bool CSqVm::CallNative(SSqNativeClosure* native, SQInteger base, SQInteger nargs, SSqValue& result)
{
    if (!Reserve(kStackMargin))
        return false;
    // A bound environment replaces whatever `this` the caller passed.
    if (!native->m_env.IsNull())
        m_stack[base] = native->m_env;
    // The native's view of the stack starts at m_stackBase. It is put back below on failure too,
    // so the caller's own positions stay right.
    SQInteger savedBase = m_stackBase;
    m_stackBase = base;
    m_top = base + nargs;
    SQInteger r;
    try
    {
        r = native->m_function(this);
    }
    catch (const std::bad_alloc&)
    {
        // Caught here rather than further out, so that the slots and the stack base are still put
        // in order below.
        r = SQ_ERROR;
        RaiseOutOfMemory();
    }
    if (r > 0)
    {
        // A native may claim a result after popping everything it had; that counts as null instead
        // of reading the slot below its own.
        if (m_top > base)
            result = static_cast<SSqValue&&>(m_stack[m_top - 1]);
        else
            result.SetNull();
    }
    else if (r == 0)
        result.SetNull();
    else if (m_lastError.IsNull())
        Raise("unknown error");
    // Objects released here run no script code, so the slots are cleared through a local view; plain
    // values may stay above the top.
    SSqValue* slots = m_stack.data();
    for (SQInteger slot = m_top; slot > base;)
        if (slots[--slot].IsRef())
            slots[slot].SetNull();
    m_top = base;
    m_stackBase = savedBase;
    return r >= 0;
}

// Each trap records how many frames existed when it was set. With frames at 2, a trap recorded at
// 3 goes and one recorded at 2 stays. Traps are pushed in frame order, so checking from the back
// is enough.
void CSqVm::DropTraps(std::size_t frames)
{
    while (!m_traps.empty() && m_traps.back().m_frames > frames)
        m_traps.pop_back();
}

bool CSqVm::EnterFrameGeneral(SSqClosure* closure, SQInteger base, SQInteger nargs, bool boundary)
{
    // Handles what EnterFrame passes on: defaults, rest arguments, a bound environment, and growth
    // of the stack or the frame list. The conditions for an ordinary call also pass through here
    // unchanged.
    SSqProto* p = closure->Proto();
    if (m_frames.size() >= kMaxFrames)
        return Raise("stack overflow");
    // Counts include `this`. With 3 parameters of which 1 has a default, 2 or 3 arguments are
    // accepted; with a rest array, any number from 2 up.
    if (nargs < p->m_params - p->m_defaults || (nargs > p->m_params && !p->m_varargs))
        return Raise("wrong number of parameters");
    // Set first because Reserve measures the room from m_top, and the arguments must be counted as
    // used.
    m_top = base + nargs;
    if (!Reserve(p->m_stackSize + kStackMargin))
        return false;
    // Defaults belong to the last parameters. With 4 parameters and 2 defaults, m_defaults[0] is
    // for parameter 2 and m_defaults[1] for parameter 3; a call with 3 arguments therefore fills
    // only parameter 3, from m_defaults[1].
    for (SQInteger i = nargs; i < p->m_params; ++i)
        m_stack[base + i] = closure->m_defaults[i - (p->m_params - p->m_defaults)];
    if (p->m_varargs)
    {
        // With 2 parameters and 5 arguments, 3 values move from slots base + 2 to base + 4 into
        // the array, which then takes slot base + 2, and the top becomes base + 3. Without extra
        // arguments the array is empty, but its slot is still filled.
        SQInteger extra = nargs > p->m_params ? nargs - p->m_params : 0;
        SSqArray* rest = SSqArray::Make(m_shared, extra);
        SSqValue restValue(rest);
        for (SQInteger i = 0; i < extra; ++i)
        {
            // Moved, not copied: two of the three slots in that example end up above the new top,
            // where no reference may remain.
            rest->m_items[i] = static_cast<SSqValue&&>(m_stack[base + p->m_params + i]);
        }
        m_stack[base + p->m_params] = restValue;
        m_top = base + p->m_params + 1;
    }
    else
        m_top = base + p->m_params;
    if (!closure->m_env.IsNull())
        m_stack[base] = closure->m_env;
    // Pushed last, so that a failure above leaves no frame behind for the caller to remove.
    m_frames.push_back({closure, p->m_code.data(), nullptr, static_cast<std::int32_t>(base), boundary, false});
    return true;
}

bool CSqVm::Increment(SSqValue& target, int flags, SSqValue& result)
{
    // Bit 1 of flags asks for the old value as the result (postfix), bit 2 for subtraction. A
    // target of 5 with flags 3 becomes 4 and gives 5; with flags 2 it becomes 4 and gives 4.
    SSqValue one = SSqValue::Integer(1);
    SSqValue updated;
    // Tested beforehand because Arith would take a string operand and append "1" to it.
    if (!target.IsNumeric())
        return Raise("arith op %s on between '%s' and 'integer'", (flags & 2) ? "-" : "+", SqTypeName(target.m_type));
    if (!Arith((flags & 2) ? OP_SUB : OP_ADD, target, one, updated))
        return false;
    // Taken before the target changes. Working through `updated` also leaves the target as it was
    // when the arithmetic fails.
    result = (flags & 1) ? target : updated;
    target = updated;
    return true;
}

// Resolves a bare name: first the members of `this`, then the root table. Delegates and index
// hooks are not asked. The returned pointer leads into the container and must be used before
// anything can change it. Null means the error is already raised; its text reads m_string
// directly, so the key has to be a string on that path.
SSqValue* CSqVm::FindName(const SSqValue& self, const SSqValue& key)
{
    SSqValue* found = nullptr;
    if (self.m_type == OT_TABLE)
        found = self.m_table->Find(key);
    else if (self.m_type == OT_INSTANCE)
        found = self.m_instance->Member(key);
    else if (self.m_type == OT_CLASS)
        found = ClassMember(self.m_class, key);
    if (!found)
        found = m_shared->m_root.m_table->Find(key);
    if (!found)
        Raise("the index '%s' does not exist", key.m_string->m_chars);
    return found;
}

bool CSqVm::ForeachStep(SQInteger slot, bool& done)
{
    // The key and value slots are the loop's own variables, not each pass's: closures made in the body share them
    // and see the last values once the loop ends.
    SSqValue& container = m_stack[slot];
    // The loop owns four slots: the container, the position, the key and the value. A null
    // position marks a loop that has not started yet.
    SQInteger position = m_stack[slot + 1].IsNull() ? 0 : m_stack[slot + 1].m_int;
    // The end of the loop is reported through done with a true return, so false is left to mean an
    // error.
    done = false;
    switch (container.m_type)
    {
    case OT_TABLE:
    {
        SSqValue key, value;
        // Next moves position on to where the following step continues, and that number is stored
        // as it is; for tables it is not the key.
        if (!container.m_table->Next(position, key, value))
            break;
        m_stack[slot + 1] = SSqValue::Integer(position);
        m_stack[slot + 2] = static_cast<SSqValue&&>(key);
        m_stack[slot + 3] = static_cast<SSqValue&&>(value);
        return true;
    }
    case OT_ARRAY:
        if (position >= static_cast<SQInteger>(container.m_array->m_items.size()))
            break;
        // The key is the index of this item and the stored position is that of the next: the first
        // pass writes key 0 and position 1.
        m_stack[slot + 2] = SSqValue::Integer(position);
        m_stack[slot + 3] = container.m_array->m_items[position];
        m_stack[slot + 1] = SSqValue::Integer(position + 1);
        return true;
    case OT_STRING:
        if (position >= container.m_string->m_length)
            break;
        m_stack[slot + 2] = SSqValue::Integer(position);
        m_stack[slot + 3] = SSqValue::Integer(static_cast<signed char>(container.m_string->m_chars[position]));
        m_stack[slot + 1] = SSqValue::Integer(position + 1);
        return true;
    case OT_GENERATOR:
    {
        SSqValue generator = container; // the stack may move while it runs
        // A generator that has already ended makes a loop with no passes, where resuming it would
        // raise.
        if (generator.m_generator->m_state == ESqGeneratorState::Dead)
            break;
        SSqValue value;
        if (!Resume(generator, false, value))
            return false;
        if (generator.m_generator->m_state == ESqGeneratorState::Dead)
            break; // what it returned at its end is not an item
        // The key counts the values yielded so far, starting at 0. The slots are reached through
        // m_stack again, because `container` refers to storage that running the generator may have
        // replaced.
        m_stack[slot + 2] = SSqValue::Integer(position);
        m_stack[slot + 3] = static_cast<SSqValue&&>(value);
        m_stack[slot + 1] = SSqValue::Integer(position + 1);
        return true;
    }
    default: return Raise("cannot iterate %s", SqTypeName(container.m_type));
    }
    done = true;
    return true;
}

SSqValue CSqVm::MakeGenerator()
{
    // Expects the generator function's frame to be on top, entered but not yet run. The object
    // takes its own reference to the closure, because the callee's slot that kept it alive is
    // about to be overwritten with the generator.
    SSqGenerator* g = SqNew<SSqGenerator>(m_shared);
    SSqValue made(g);
    g->m_closure = SSqValue(m_frames.back().m_closure);
    SuspendFrame(g);
    return made;
}

void CSqVm::SuspendFrame(SSqGenerator* g)
{
    // Moves the top frame out of the stack into g, with everything that depends on its place made
    // relative, since it may be resumed at a different base. The top ends at the frame's base and
    // the frame is gone.
    const SFrame& f = m_frames.back();
    const SSqInstruction* code = f.m_closure->Proto()->m_code.data();
    // Kept as an index into the code, from which ResumeFrame works out the instruction pointer
    // again.
    g->m_pc = static_cast<std::int32_t>(f.m_ip - code);
    // Has to happen before the slots are moved away, as the outers copy their values from them.
    CloseOuters(f.m_base);
    g->m_slots.clear();
    // Moving leaves the slots null, so the top can drop to the base without releasing anything.
    for (SQInteger slot = f.m_base; slot < m_top; ++slot)
        g->m_slots.push_back(static_cast<SSqValue&&>(m_stack[slot]));
    m_top = f.m_base;
    // The frame's traps are the last ones in the list, since deeper frames are gone. With 3 frames
    // and traps recorded at 1, 3 and 3, first ends at 1 and the last two are taken.
    std::size_t first = m_traps.size();
    while (first > 0 && m_traps[first - 1].m_frames == m_frames.size())
        --first;
    g->m_traps.clear();
    // A trap depth of 25 in a frame based at 20 is stored as 5; if the generator is resumed at
    // base 40, the trap comes back as 45.
    for (std::size_t t = first; t < m_traps.size(); ++t)
        g->m_traps.push_back({m_traps[t].m_top - f.m_base, static_cast<std::int32_t>(m_traps[t].m_handler - code)});
    m_traps.resize(first);
    g->m_state = ESqGeneratorState::Suspended;
    // Only now, as f refers to this entry and was needed up to here.
    m_frames.pop_back();
}

bool CSqVm::ResumeFrame(SSqGenerator* g, SQInteger base, bool boundary)
{
    // This state is met when a generator, directly or through something it calls, tries to resume
    // itself: its frame is already on the stack.
    if (g->m_state == ESqGeneratorState::Running)
        return Raise("resuming an active generator");
    if (g->m_state == ESqGeneratorState::Dead)
        return Raise("resuming a dead generator");
    if (m_frames.size() >= kMaxFrames)
        return Raise("stack overflow");
    SSqClosure* cl = g->m_closure.m_closure;
    SSqProto* p = cl->Proto();
    // Expects base to be the current top, so this drops nothing. If the reservation below fails,
    // no slot has been moved yet and the generator can still be resumed later.
    m_top = base;
    if (!Reserve(static_cast<SQInteger>(g->m_slots.size()) + p->m_stackSize + kStackMargin))
        return false;
    for (SSqValue& slot : g->m_slots)
        m_stack[m_top++] = static_cast<SSqValue&&>(slot);
    g->m_slots.clear();
    // Unlike an ordinary call, the frame carries its generator, which is how a yield finds where
    // to save itself and how a return marks it dead.
    m_frames.push_back({cl, p->m_code.data() + g->m_pc, g, static_cast<std::int32_t>(base), boundary, false});
    // Comes after the push on purpose: m_frames.size() now counts the resumed frame, so the traps
    // belong to it and not to its caller.
    for (const SSqGenerator::STrap& t : g->m_traps)
        m_traps.push_back({m_frames.size(), base + t.m_top, p->m_code.data() + t.m_handler});
    g->m_traps.clear();
    g->m_state = ESqGeneratorState::Running;
    return true;
}

// Resumes a generator from native code, such as a foreach step, and so costs a native level and a
// Run of its own. A resume written in script goes through the instruction instead and stays in the
// running loop.
bool CSqVm::Resume(const SSqValue& generator, bool raise, SSqValue& result)
{
    SSqValue hold = generator;
    bool ok;
    if (generator.m_type != OT_GENERATOR)
        ok = Raise("trying to resume a '%s'", SqTypeName(generator.m_type));
    else if (m_nativeDepth >= kMaxNativeDepth)
        ok = Raise("native stack overflow");
    else if (!Reserve(1))
        ok = false;
    else
    {
        m_stack[m_top++] = generator; // the slot the result would land in
        SQInteger base = m_top;
        // Counted before the generator's frame is pushed, so Run and the unwinding below know
        // which frames are theirs.
        std::size_t entryFrames = m_frames.size();
        ++m_nativeDepth;
        SQInteger savedState = m_state;
        m_state = SQ_VMSTATE_RUNNING;
        int entryDepth = m_nativeDepth;
        SQInteger entryStackBase = m_stackBase;
        try
        {
            ok = ResumeFrame(generator.m_generator, base, true) && Run(entryFrames, base, result);
        }
        catch (const std::bad_alloc&)
        {
            ok = UnwindOutOfMemory(entryFrames, entryDepth, entryStackBase);
        }
        m_state = savedState;
        --m_nativeDepth;
        // Goes one slot further than base, to remove the generator pushed above: with base 11 the
        // top ends at 10.
        while (m_top >= base)
            m_stack[--m_top].SetNull();
    }
    if (!ok && raise)
        ReportError();
    return ok;
}

SSqValue CSqVm::Resurrect()
{
    // Puts the unreachable objects into an array, which makes them reachable again through it,
    // instead of freeing them. Gives null when there are none. The array is made after the search,
    // so it cannot turn up in its own list.
    SqVec<SSqCollectable*> unreachable;
    m_shared->FindUnreachable(unreachable);
    if (unreachable.empty())
        return SSqValue();
    SSqValue list(SSqArray::Make(m_shared, static_cast<SQInteger>(unreachable.size())));
    for (std::size_t i = 0; i < unreachable.size(); ++i)
        list.m_array->m_items[i] = SSqValue(unreachable[i]);
    return list;
}

// The new VM borrows the shared state and starts with this VM's error handler, but has a stack and
// frames of its own. The returned object owns the VM and frees it when it dies.
SSqThread* CSqVm::NewThread(SQInteger stackSize)
{
    CSqVm* t = SqNew<CSqVm>();
    SSqThread* object;
    try
    {
        t->m_shared = m_shared;
        t->m_isThread = true;
        t->m_stack.resize(stackSize < 64 ? 64 : (stackSize > kMaxStack ? kMaxStack : stackSize));
        t->m_errorHandler = m_errorHandler;
        object = SqNew<SSqThread>(m_shared, t);
    }
    catch (const std::bad_alloc&)
    {
        // The thread object that would own the VM could not be made, so the VM is freed here
        // before the exception goes on.
        t->CloseThread();
        throw;
    }
    return object;
}

void CSqVm::ClearValues()
{
    // Unlike CloseOuters this saves no values: the outers are merely cut loose from the stack. A
    // caller that wants surviving closures to keep their variables must close the outers first, as
    // SSqThread::Delete does.
    while (m_openOuters)
    {
        SSqOuter* o = m_openOuters;
        m_openOuters = o->m_nextOpen;
        o->m_stack = nullptr;
        o->m_slot = -1;
        o->m_nextOpen = nullptr;
        o->Release();
    }
    SqVec<SFrame>().swap(m_frames);
    SqVec<STrap>().swap(m_traps);
    // Covers the whole stack, not just the part below the top. The slots themselves remain, so the
    // VM keeps its stack size.
    for (SSqValue& v : m_stack)
        v.SetNull();
    m_top = 0;
    m_stackBase = 0;
    m_errorHandler.SetNull();
    m_lastError.SetNull();
    m_scratch.SetNull();
    m_state = SQ_VMSTATE_IDLE;
    m_suspendTop = 0;
}

void CSqVm::CloseAllOuters() { CloseOuters(0); }

void CSqVm::CloseThread()
{
    // Frees the VM but not the shared state, which belongs to the VM family. The pointer is dead
    // afterwards.
    ClearValues();
    SqVec<SSqValue>().swap(m_stack);
    SqDelete(this);
}

bool CSqVm::Wakeup(const SSqValue& value, bool throwError, bool raise, SSqValue& result)
{
    // Continues a suspended call with its kept frames, either giving value as the result of the
    // script's suspend call or throwing it there. The call may finish, fail or suspend again.
    bool ok;
    if (m_state != SQ_VMSTATE_SUSPENDED)
        ok = Raise("the vm is not suspended");
    else if (m_frames.empty() || m_top < m_suspendTop)
        ok = Raise("the suspended stack was cut");
    else
    {
        while (m_top > m_suspendTop) // what queued calls left
            m_stack[--m_top].SetNull();
        // The outermost frame's base is where the whole suspended call began, so that is how far
        // the stack is emptied if it fails.
        SQInteger entryBase = m_frames.front().m_base;
        // The top slot is the one the suspend call left for its result. When throwing it stays
        // empty, and Run goes to its error path before the first instruction, so a try block
        // around the suspend call can catch the value.
        if (throwError)
        {
            RaiseValue(value);
            m_throwOnEntry = true;
        }
        else
            m_stack[m_suspendTop - 1] = value;
        m_suspendTop = 0; // the frames run again: their slots are theirs to drop
        m_state = SQ_VMSTATE_RUNNING;
        ++m_nativeDepth;
        int entryDepth = m_nativeDepth;
        SQInteger entryStackBase = m_stackBase;
        try
        {
            // Zero entry frames makes this loop the outermost one, which is the condition for
            // suspending again.
            ok = Run(0, entryBase, result);
        }
        catch (const std::bad_alloc&)
        {
            ok = UnwindOutOfMemory(0, entryDepth, entryStackBase);
        }
        --m_nativeDepth;
        // The state before was suspended, so there is no older one to restore: either the call
        // suspended once more or the VM is idle.
        m_state = m_justSuspended ? SQ_VMSTATE_SUSPENDED : SQ_VMSTATE_IDLE;
        m_justSuspended = false;
        if (!ok)
            while (m_top > entryBase)
                m_stack[--m_top].SetNull();
    }
    if (!ok && raise)
        ReportError();
    return ok;
}

bool CSqVm::UnwindOutOfMemory(std::size_t entryFrames, int entryDepth, SQInteger entryStackBase)
{
    // Memory ran out inside the loop: unwind its frames as an error would.
    while (m_frames.size() > entryFrames)
        PopFrame();
    // The popped frames' traps must go as well; otherwise a later frame at the same depth would
    // jump to a handler in foreign code.
    DropTraps(entryFrames);
    // An exception passes over the lines that lower the depth and restore the base, so both return
    // to the values recorded at entry.
    m_nativeDepth = entryDepth;
    m_stackBase = entryStackBase;
    return RaiseOutOfMemory();
}

void CSqVm::PopFrame()
{
    // Removes a frame that did not return by itself. Its variables are saved for the closures that
    // captured them, and a generator that ends this way is dead and cannot be resumed. The values
    // stay in their slots; the caller clears them, and must do so only after this.
    SFrame& f = m_frames.back();
    CloseOuters(f.m_base);
    if (f.m_generator)
        f.m_generator->m_state = ESqGeneratorState::Dead;
    m_frames.pop_back();
}

bool CSqVm::Run(std::size_t entryFrames, SQInteger entryBase, SSqValue& result)
{
    // Runs the top frame until the boundary frame above entryFrames is done. True means a result,
    // a yielded value or a suspension; false means an uncaught error in m_lastError, with the
    // stack emptied to entryBase. The current frame's closure, code position, base and constants
    // are held in locals, which must be written back or reloaded whenever the frame changes.
    SSqClosure* closure = m_frames.back().m_closure;
    SSqProto* proto = closure->Proto();
    const SSqInstruction* ip = m_frames.back().m_ip;
    SQInteger base = m_frames.back().m_base;
    SSqValue* k = proto->m_constants.data();
    // The base of the native (or host) that entered the loop: every call the loop makes restores it, so it holds at
    // each instruction, and a native called inline gets it back from here.
    const SQInteger outerStackBase = m_stackBase;
    // The stack as the loop sees it, kept in locals: its first slot, one past the top value and the
    // frame's first slot. m_top is written back (SAVE) before anything outside the loop can look at
    // it, and the three are read again (LOAD) after anything that can move the stack or its top.
    SSqValue* stk = m_stack.data();
    SSqValue* sp = stk + m_top;
    SSqValue* fb = stk + base;

// Gives the number of values in use. A method that reads or changes m_top needs this first, or it
// would overwrite live values or miss them.
#define SAVE() (m_top = sp - stk)
// Uses the current value of `base`, so it is right only while the same frame runs; after a change
// of frame RELOAD has to follow.
#define LOAD() (stk = m_stack.data(), sp = stk + m_top, fb = stk + base)
// Runs a call that may look at the stack, grow it or change its top: true when it succeeded.
#define OUTSIDE(call) (SAVE(), calledOk = (call), LOAD(), calledOk)
// Counted from 1: TOP(1) is the top value and TOP(2) the one below. A store finds its value in
// TOP(1), the key in TOP(2) and the container in TOP(3).
#define TOP(i) (sp[-(i)])
// Local 0 is `this`; parameters and variables come after it.
#define LOCAL(i) (fb[i])
// Drops the top value and puts out in place of the one below it.
#define COLLAPSE(out)                                                                                              \
    do                                                                                                             \
    {                                                                                                              \
        (--sp)->SetNull();                                                                                         \
        TOP(1) = static_cast<SSqValue&&>(out);                                                                     \
    } while (0)
// Drops key and value of a store, leaving the stored value where the container was.
#define STORED()                                                                                                   \
    do                                                                                                             \
    {                                                                                                              \
        TOP(3) = static_cast<SSqValue&&>(TOP(1));                                                                  \
        TOP(2).SetNull();                                                                                          \
        sp -= 2;                                                                                                   \
    } while (0)
// Makes the frame now on top the running one. It computes fb from stk, so where the stack may have
// moved, LOAD has to run too. Since ip comes from the frame, a caller's position must have been
// stored there before it made the call.
#define RELOAD()                                                                                                   \
    do                                                                                                             \
    {                                                                                                              \
        SFrame& f = m_frames.back();                                                                               \
        closure = f.m_closure;                                                                                     \
        proto = closure->Proto();                                                                                  \
        ip = f.m_ip;                                                                                               \
        base = f.m_base;                                                                                           \
        fb = stk + base;                                                                                           \
        k = proto->m_constants.data();                                                                             \
    } while (0)

    // Threaded dispatch: every instruction ends by jumping straight to the next one's code.
#define ZYR_SQ_LABEL(name) &&L_##name,
    // Generated from the same list as the opcodes, so entry n belongs to opcode n, and an opcode
    // without a handler does not compile because its label is missing. Taking a label's address is
    // an extension of GCC and Clang.
    static const void* const kLabels[OP_COUNT] = {ZYR_SQ_OPCODES(ZYR_SQ_LABEL)};
#undef ZYR_SQ_LABEL
// The running instruction's operands are read where a handler needs them, not decoded at every dispatch.
#define DISPATCH() goto* kLabels[(ip++)->m_op]
// Dispatch has already moved ip past the instruction, hence the -1. These operands are therefore
// lost as soon as a handler assigns ip, and must be read before or in the same expression.
#define IOP (ip[-1].m_op)
#define IA (ip[-1].m_a)
#define IB (ip[-1].m_b)
    // Scratch values of the instructions live out here: an indirect jump may leave no scope that
    // holds a value with a destructor. Both are empty at every DISPATCH.
    SSqValue scratch;
    SSqValue scratch2;
    bool calledOk;
    try
    {
        // Set by Wakeup to throw into the suspended script. Cleared at once, so that loops entered
        // later start normally.
        if (m_throwOnEntry)
        {
            m_throwOnEntry = false;
            goto error;
        }
        DISPATCH();
        {
        // The pushes have no room check: entering the frame reserved the function's full stack
        // size.
        L_LOADNULL: SqPushIntoEmpty(sp++, SSqValue()); DISPATCH();
        L_LOADBOOL: SqPushIntoEmpty(sp++, SSqValue::Bool(IA != 0)); DISPATCH();
        L_LOADINT: SqPushIntoEmpty(sp++, SSqValue::Integer(IA)); DISPATCH();
        L_LOADK: SqPushIntoEmpty(sp++, k[IA]); DISPATCH();
        L_LOADROOT: SqPushIntoEmpty(sp++, m_shared->m_root); DISPATCH();
        L_GETLOCAL: SqPushIntoEmpty(sp++, LOCAL(IA)); DISPATCH();
        L_GETLOCAL2:
            SqPushIntoEmpty(sp, LOCAL(IA));
            SqPushIntoEmpty(sp + 1, LOCAL(IB));
            sp += 2;
            DISPATCH();
        // Here the local's index is in operand b and the integer in a, the other way round from
        // what the push order suggests.
        L_GETLOCALINT:
            SqPushIntoEmpty(sp, LOCAL(IB));
            SqPushIntoEmpty(sp + 1, SSqValue::Integer(IA));
            sp += 2;
            DISPATCH();
        L_ADDLOCAL:
        L_SUBLOCAL:
        {
            // Two integers are handled in place. Otherwise Arith writes to the scratch first, so
            // the variable keeps its old value if the operation raises.
            SSqValue& target = LOCAL(IA);
            const SSqValue& source = LOCAL(IB);
            if (target.m_type == OT_INTEGER && source.m_type == OT_INTEGER)
            {
                target.m_int = WrapAddSub(IOP == OP_ADDLOCAL, target.m_int, source.m_int);
                DISPATCH();
            }
            SSqValue& out = scratch;
            if (!Arith(IOP == OP_ADDLOCAL ? OP_ADD : OP_SUB, target, source, out))
                goto error;
            LOCAL(IA) = static_cast<SSqValue&&>(out);
            DISPATCH();
        }
        L_ADDLOCALINT:
        L_SUBLOCALINT:
        {
            SSqValue& target = LOCAL(IB);
            if (target.m_type == OT_INTEGER)
            {
                target.m_int = WrapAddSub(IOP == OP_ADDLOCALINT, target.m_int, IA);
                DISPATCH();
            }
            SSqValue& out = scratch;
            if (!Arith(IOP == OP_ADDLOCALINT ? OP_ADD : OP_SUB, target, SSqValue::Integer(IA), out))
                goto error;
            LOCAL(IB) = static_cast<SSqValue&&>(out);
            DISPATCH();
        }
        L_ADDSETLOCAL:
        L_SUBSETLOCAL:
        {
            // One instruction for adding or subtracting the top two values and storing the result
            // in a local; nothing is left on the stack.
            SSqValue& a = TOP(2);
            SSqValue& b = TOP(1);
            if (a.m_type == OT_INTEGER && b.m_type == OT_INTEGER)
            {
                const SQInteger sum = WrapAddSub(IOP == OP_ADDSETLOCAL, a.m_int, b.m_int);
                SSqValue& target = LOCAL(IA);
                // The fields are written directly below, which would lose a reference the variable
                // held before.
                if (target.IsRef())
                    target.SetNull();
                target.m_type = OT_INTEGER;
                target.m_int = sum;
                sp -= 2; // integers hold no reference
                DISPATCH();
            }
            SSqValue& out = scratch;
            if (!Arith(IOP == OP_ADDSETLOCAL ? OP_ADD : OP_SUB, a, b, out))
                goto error;
            (--sp)->SetNull();
            (--sp)->SetNull();
            LOCAL(IA) = static_cast<SSqValue&&>(out);
            DISPATCH();
        }
        L_ADDINT:
        L_SUBINT:
        {
            SSqValue& a = TOP(1);
            if (a.m_type == OT_INTEGER)
            {
                a.m_int = WrapAddSub(IOP == OP_ADDINT, a.m_int, IA);
                DISPATCH();
            }
            SSqValue& out = scratch;
            if (!Arith(IOP == OP_ADDINT ? OP_ADD : OP_SUB, a, SSqValue::Integer(IA), out))
                goto error;
            TOP(1) = static_cast<SSqValue&&>(out);
            DISPATCH();
        }
        // Leaves the value on the stack, because an assignment is itself an expression; the
        // variant below is for when nobody uses it.
        L_SETLOCAL: LOCAL(IA) = TOP(1); DISPATCH();
        L_SETLOCALPOP:
            --sp;
            LOCAL(IA) = static_cast<SSqValue&&>(*sp);
            DISPATCH();
        // Goes through the outer at each access, so changes made by the enclosing function or by
        // other closures over the variable are seen.
        L_GETOUTER: SqPushIntoEmpty(sp++, closure->m_outers[IA].m_outer->Value()); DISPATCH();
        L_SETOUTER: closure->m_outers[IA].m_outer->Value() = TOP(1); DISPATCH();
        L_GETNAME:
        {
            // A table `this` and then the root, inline; other selves and misses take FindName. The name is a
            // constant: where it was last found, in `this` or the root, is known while that table's layout holds.
            const SSqValue& self = LOCAL(0);
            SSqValue* found = nullptr;
            if (self.m_type == OT_TABLE)
            {
                SSqTable* const table = self.m_table;
                // One comparison proves that this is the same table with its slots where they
                // were, so the remembered pointer can be used without a search. It works because
                // layout tokens are drawn from one shared counter.
                SSqNameCache& cache = proto->m_nameCaches[IA];
                if (cache.m_layout == table->m_layout) [[likely]]
                {
                    SqPushIntoEmpty(sp++, *cache.m_slot);
                    DISPATCH();
                }
                if (const SSqValue& name = k[IA]; name.m_type == OT_STRING) [[likely]]
                {
                    SSqTable* where = table;
                    // When the entry describes the root table, the test above fails for any other
                    // `this`, and `this` must still be searched first: it may have gained a slot
                    // that hides the root's.
                    if (!(found = table->Find(name)))
                    {
                        // Not in `this` (looked up first whatever the cache holds): the root's slot.
                        where = m_shared->m_root.m_table;
                        found = cache.m_layout == where->m_layout ? cache.m_slot : where->FindProbing(name.m_string);
                    }
                    if (found)
                    {
                        // Both fields are written together, as the pointer means something only
                        // along with the layout it was found under.
                        cache.m_layout = where->m_layout;
                        cache.m_slot = found;
                    }
                }
                else
                    found = table->Find(name);
            }
            // FindName searches `this` and the root, and raises the error when both fail.
            if (!found && !(found = FindName(self, k[IA])))
                goto error;
            SqPushIntoEmpty(sp++, *found);
            DISPATCH();
        }
        L_SETNAME:
        {
            // Only an existing name can be assigned; a miss raises in FindName. The value remains
            // on the stack as the result of the assignment.
            SSqValue* found = FindName(LOCAL(0), k[IA]);
            if (!found)
                goto error;
            *found = TOP(1);
            DISPATCH();
        }
        L_NEWSLOTNAME:
            // Creates the slot in `this` even if the root has one of that name, and leaves the
            // value on the stack.
            if (!NewSlot(LOCAL(0), k[IA], TOP(1)))
                goto error;
            DISPATCH();
        L_GET:
        {
            // An index hook may run inside Get and move the stack, so the result is collected in
            // the scratch and not in a slot.
            SSqValue& out = scratch;
            if (!OUTSIDE(Get(TOP(2), TOP(1), out)))
                goto error;
            COLLAPSE(out);
            DISPATCH();
        }
        L_GETK:
        {
            SSqValue& out = scratch;
            if (!OUTSIDE(Get(TOP(1), k[IA], out)))
                goto error;
            TOP(1) = static_cast<SSqValue&&>(out);
            DISPATCH();
        }
        L_SET:
            // Needs the top written back for the same reason as reading: an instance's setter hook
            // may run.
            if (!OUTSIDE(Set(TOP(3), TOP(2), TOP(1))))
                goto error;
            STORED();
            DISPATCH();
        L_NEWSLOT:
            // No OUTSIDE here, since NewSlot neither calls hooks nor uses the stack.
            if (!NewSlot(TOP(3), TOP(2), TOP(1)))
                goto error;
            STORED();
            DISPATCH();
        L_TABLESLOT:
            // Differs from the instruction above in what remains: the container stays on top,
            // ready for the next slot.
            if (!NewSlot(TOP(3), TOP(2), TOP(1)))
                goto error;
            TOP(1).SetNull();
            TOP(2).SetNull();
            sp -= 2;
            DISPATCH();
        L_DELETE:
        {
            SSqValue& removed = scratch;
            if (!Delete(TOP(2), TOP(1), removed))
                goto error;
            COLLAPSE(removed);
            DISPATCH();
        }
        L_GETMETHOD:
        {
            // Turns (o key) into (method o): the method goes where a callee is expected, with the
            // object above it as the first argument, `this`.
            SSqValue& out = scratch;
            if (!OUTSIDE(Get(TOP(2), TOP(1), out)))
                goto error;
            TOP(1) = static_cast<SSqValue&&>(TOP(2));
            TOP(2) = static_cast<SSqValue&&>(out);
            DISPATCH();
        }
        L_GETMETHODK:
        {
            // A table's own string-keyed slot inline; anything else (delegates, instances, errors) takes Get.
            SSqValue& o = TOP(1);
            if (o.m_type == OT_TABLE)
            {
                // Where a string constant was last found, while the table's layout holds.
                SSqTable* const table = o.m_table;
                SSqNameCache& cache = proto->m_nameCaches[IA];
                // The same check as for names: the layout proves that the remembered slot is still
                // the right one.
                if (cache.m_layout == table->m_layout) [[likely]]
                {
                    SqPushOwnMethod(sp, *cache.m_slot);
                    DISPATCH();
                }
                const SSqValue& name = k[IA];
                if (SSqValue* found = table->Find(name))
                {
                    // Only string constants are remembered; other keys are searched for each time.
                    if (name.m_type == OT_STRING)
                    {
                        cache.m_layout = table->m_layout;
                        cache.m_slot = found;
                    }
                    SqPushOwnMethod(sp, *found);
                    DISPATCH();
                }
            }
            SSqValue& out = scratch;
            if (!OUTSIDE(Get(TOP(1), k[IA], out)))
                goto error;
            // The result moves into the free slot above the top (which holds no reference), written out.
            sp->m_type = out.m_type;
            sp->m_int = out.m_int;
            out.m_type = OT_NULL;
            out.m_int = 0;
            // (o -> o[k] o): the method below its `this`.
            SSqValue& self = sp[-1];
            // Swapping turns [o, method] into [method, o] without touching a reference count, as
            // both values merely change places.
            std::swap(self.m_type, sp->m_type);
            std::swap(self.m_int, sp->m_int);
            ++sp;
            DISPATCH();
        }
        L_ARRAYPUSH:
            // Moves the item into the array, which leaves its slot null, so lowering the top is
            // all that remains to do.
            TOP(2).m_array->m_items.push_back(static_cast<SSqValue&&>(TOP(1)));
            --sp;
            DISPATCH();
        // The top is raised only after the object exists: if making it throws, no slot is counted
        // that was not filled.
        L_NEWTABLE: *sp = SSqValue(SSqTable::Make(m_shared, IA)); ++sp; DISPATCH();
        L_NEWARRAY: *sp = SSqValue(SSqArray::Make(m_shared)); ++sp; DISPATCH();
        L_ADD:
        L_SUB:
        {
            // Two integers are finished here. For any other operands control runs on into the
            // general arithmetic below, so these two handlers must stay directly in front of it.
            SSqValue& a = TOP(2);
            SSqValue& b = TOP(1);
            if (a.m_type == OT_INTEGER && b.m_type == OT_INTEGER)
            {
                a.m_int = WrapAddSub(IOP == OP_ADD, a.m_int, b.m_int);
                --sp; // an integer holds no reference: its slot needs no clearing
                DISPATCH();
            }
        }
        L_MUL:
        L_DIV:
        L_MOD:
        L_BITAND:
        L_BITOR:
        L_BITXOR:
        L_SHL:
        L_SHR:
        L_USHR:
        {
            SSqValue& out = scratch;
            // The operands stay on the stack until the result is known; if this raises, the error
            // path is what drops them.
            if (!Arith(IOP, TOP(2), TOP(1), out))
                goto error;
            COLLAPSE(out);
            DISPATCH();
        }
        L_EQ:
        L_NE:
        {
            bool eq = IsEqual(TOP(2), TOP(1));
            SSqValue& r = scratch;
            r = SSqValue::Bool(IOP == OP_EQ ? eq : !eq);
            COLLAPSE(r);
            DISPATCH();
        }
        L_LT:
        L_GT:
        L_LE:
        L_GE:
        L_CMP3:
        {
            int c;
            SSqValue& a = TOP(2);
            SSqValue& b = TOP(1);
            // Two integers are compared on the spot, which saves the call for what most loops and
            // counters do.
            if (a.m_type == OT_INTEGER && b.m_type == OT_INTEGER)
                c = a.m_int < b.m_int ? -1 : (a.m_int > b.m_int ? 1 : 0);
            else if (!Compare(a, b, c))
                goto error;
            SSqValue& r = scratch;
            switch (IOP)
            {
            case OP_LT: r = SSqValue::Bool(c < 0); break;
            case OP_GT: r = SSqValue::Bool(c > 0); break;
            case OP_LE: r = SSqValue::Bool(c <= 0); break;
            case OP_GE: r = SSqValue::Bool(c >= 0); break;
            // Only OP_CMP3 is left, which gives the -1, 0 or 1 itself.
            default: r = SSqValue::Integer(c); break;
            }
            COLLAPSE(r);
            DISPATCH();
        }
        L_NEG:
        {
            SSqValue& a = TOP(1);
            // Negated as unsigned, so the smallest integer wraps to itself instead of overflowing.
            if (a.m_type == OT_INTEGER)
                a.m_int = static_cast<SQInteger>(0 - static_cast<std::uint64_t>(a.m_int));
            else if (a.m_type == OT_FLOAT)
                a.m_float = -a.m_float;
            else
            {
                Raise("attempt to negate a %s", SqTypeName(a.m_type));
                goto error;
            }
            DISPATCH();
        }
        L_NOT: TOP(1) = SSqValue::Bool(!TOP(1).IsTrue()); DISPATCH();
        L_BNOT:
            if (TOP(1).m_type != OT_INTEGER)
            {
                Raise("attempt to perform a bitwise op on a %s", SqTypeName(TOP(1).m_type));
                goto error;
            }
            TOP(1).m_int = ~TOP(1).m_int;
            DISPATCH();
        L_TYPEOF: TOP(1) = m_shared->String(SqTypeName(TOP(1).m_type)); DISPATCH();
        L_CLONE:
        {
            // The copy is shallow: nested tables and arrays are shared with the original. Strings
            // and plain values stay as they are, since a copy could not be told from the original;
            // other objects refuse.
            SSqValue& a = TOP(1);
            if (a.m_type == OT_TABLE)
                a = SSqValue(a.m_table->Clone());
            else if (a.m_type == OT_ARRAY)
            {
                SSqArray* copy = SSqArray::Make(m_shared);
                SSqValue& hold = scratch;
                // Held before the items are copied, as that allocates and may throw while the new
                // array has no other owner.
                hold = SSqValue(copy);
                copy->m_items = a.m_array->m_items;
                a = static_cast<SSqValue&&>(hold);
            }
            else if (a.m_type == OT_INSTANCE)
            {
                // Only the fields and the native bytes are copied; the constructor does not run
                // for a clone.
                SSqInstance* copy = SSqInstance::Make(m_shared, a.m_instance->Class());
                SSqValue& hold = scratch;
                hold = SSqValue(copy);
                copy->m_fields = a.m_instance->m_fields;
                copy->m_bytes = a.m_instance->m_bytes;
                a = static_cast<SSqValue&&>(hold);
            }
            else if (a.IsRef() && a.m_type != OT_STRING)
            {
                Raise("cannot clone %s", SqTypeName(a.m_type));
                goto error;
            }
            DISPATCH();
        }
        L_IN:
        {
            // The key lies below the container, in the order of `key in o`. This asks only for the
            // object's own contents: delegates and hooks are ignored, so a default method's name
            // is not found in a table.
            SSqValue& key = TOP(2);
            SSqValue& o = TOP(1);
            bool found;
            if (o.m_type == OT_TABLE)
                found = o.m_table->Find(key) != nullptr;
            else if (o.m_type == OT_ARRAY)
                found = key.IsNumeric() && key.ToInteger() >= 0 &&
                        key.ToInteger() < static_cast<SQInteger>(o.m_array->m_items.size());
            else if (o.m_type == OT_STRING)
                found = key.IsNumeric() && key.ToInteger() >= 0 && key.ToInteger() < o.m_string->m_length;
            else if (o.m_type == OT_INSTANCE || o.m_type == OT_CLASS)
            {
                SQInteger code;
                // An instance is looked up through its class, so methods count as well as fields.
                found = (o.m_type == OT_INSTANCE ? o.m_instance->Class() : o.m_class)->Find(key, code);
            }
            else
            {
                Raise("cannot look up a key in %s", SqTypeName(o.m_type));
                goto error;
            }
            SSqValue& r = scratch;
            r = SSqValue::Bool(found);
            COLLAPSE(r);
            DISPATCH();
        }
        L_INSTANCEOF:
        {
            if (TOP(1).m_type != OT_CLASS)
            {
                Raise("instanceof needs a class");
                goto error;
            }
            SSqValue& r = scratch;
            // A left side that is no instance gives false, while a right side that is no class
            // raised above.
            r = SSqValue::Bool(TOP(2).m_type == OT_INSTANCE &&
                               TOP(2).m_instance->Class()->InstanceOf(TOP(1).m_class));
            COLLAPSE(r);
            DISPATCH();
        }
        L_INCLOCAL:
        {
            SSqValue& target = LOCAL(IA);
            // Bit 4 says that nobody uses the result, so an integer can be changed in place.
            // Adding all ones is the same as subtracting 1: 5 plus that wraps to 4.
            if (target.m_type == OT_INTEGER && (IB & 4))
            {
                target.m_int = static_cast<SQInteger>(static_cast<std::uint64_t>(target.m_int) +
                                                      ((IB & 2) ? ~std::uint64_t(0) : 1));
                DISPATCH();
            }
            // Also reached by an integer whose result is needed, which is then pushed below.
            SSqValue& r = scratch;
            if (!Increment(target, IB, r))
                goto error;
            if (!(IB & 4))
                *sp++ = static_cast<SSqValue&&>(r);
            else
                r.SetNull();
            DISPATCH();
        }
        L_INCOUTER:
        {
            SSqValue& r = scratch;
            if (!Increment(closure->m_outers[IA].m_outer->Value(), IB, r))
                goto error;
            *sp++ = static_cast<SSqValue&&>(r);
            DISPATCH();
        }
        L_INCNAME:
        {
            SSqValue* found = FindName(LOCAL(0), k[IA]);
            if (!found)
                goto error;
            SSqValue& r = scratch;
            if (!Increment(*found, IB, r))
                goto error;
            *sp++ = static_cast<SSqValue&&>(r);
            DISPATCH();
        }
        L_INCINDEX:
        {
            // Reads the element into a copy, changes the copy and stores it back, so an instance's
            // getter and setter hooks both take part. It needs the second scratch, because the
            // first one holds the expression's result at the same time.
            SSqValue& current = scratch2;
            if (!OUTSIDE(Get(TOP(2), TOP(1), current)))
                goto error;
            SSqValue& r = scratch;
            if (!Increment(current, IB, r) || !OUTSIDE(Set(TOP(2), TOP(1), current)))
                goto error;
            COLLAPSE(r);
            current.SetNull();
            DISPATCH();
        }
        L_DUP2:
            // Both reads happen before sp moves, so TOP still counts from the old top: (a b)
            // becomes (a b a b).
            SqPushIntoEmpty(sp, TOP(2));
            SqPushIntoEmpty(sp + 1, TOP(1));
            sp += 2;
            DISPATCH();
        L_POP: (--sp)->SetNull(); DISPATCH();
        L_POPN:
            for (std::int32_t n = 0; n < IA; ++n)
                (--sp)->SetNull();
            DISPATCH();
        // Jump operands are absolute positions in the function's code, not distances from the
        // current instruction.
        L_JMP: ip = proto->m_code.data() + IA; DISPATCH();
        L_JZ:
        {
            // A bool (what comparisons and most natives' tests give) holds no reference: it stays above the top.
            if (TOP(1).m_type == OT_BOOL)
            {
                --sp;
                if (!sp->m_bool)
                    ip = proto->m_code.data() + IA;
                DISPATCH();
            }
            bool t = TOP(1).IsTrue();
            (--sp)->SetNull();
            if (!t)
                ip = proto->m_code.data() + IA;
            DISPATCH();
        }
        L_JCMP:
        {
            SSqValue& a = TOP(2);
            SSqValue& b = TOP(1);
            bool holds;
            if (a.m_type == OT_INTEGER && b.m_type == OT_INTEGER)
            {
                // Only the count drops; a and b still refer to the two slots, whose plain values
                // can be read from above the top.
                sp -= 2; // integers hold no reference
                if (IntegerJumpTaken(ip[-1], a.m_int, b.m_int))
                    ip = proto->m_code.data() + IA;
                DISPATCH();
            }
            else
            {
                // The low byte of operand b is the opcode of the comparison; kSqJumpWhenHolds is a
                // flag kept outside that byte.
                int compare = IB & 0xff;
                int c;
                // Equality is decided apart from the ordering, because Compare raises for types
                // without an order, while == and != accept any pair.
                if (compare == OP_EQ || compare == OP_NE)
                    holds = IsEqual(a, b) == (compare == OP_EQ);
                else if (!Compare(a, b, c))
                    goto error;
                else
                    holds = compare == OP_LT ? c < 0 : compare == OP_GT ? c > 0 : compare == OP_LE ? c <= 0 : c >= 0;
                (--sp)->SetNull();
                (--sp)->SetNull();
            }
            // The flag chooses the sense: set, the jump is taken when the comparison holds; clear,
            // when it does not.
            if (holds == ((IB & kSqJumpWhenHolds) != 0))
                ip = proto->m_code.data() + IA;
            DISPATCH();
        }
        L_JCMPLI:
        {
            const SSqValue& a = LOCAL(IB);
            if (a.m_type == OT_INTEGER)
            {
                // Read before ip moves on to the JCMP, as the operand macros look at the
                // instruction just before ip.
                const SQInteger b = IA;
                // The JCMP that follows is consumed here and only supplies the comparison and the
                // target, so integers need neither a push nor a second dispatch.
                const SSqInstruction& jcmp = *ip++;
                if (IntegerJumpTaken(jcmp, a.m_int, b))
                    ip = proto->m_code.data() + jcmp.m_a;
                DISPATCH();
            }
            // Anything else: load the operands and let the JCMP that follows compare them.
            SqPushIntoEmpty(sp, a);
            SqPushIntoEmpty(sp + 1, SSqValue::Integer(IA));
            sp += 2;
            DISPATCH();
        }
        L_JCMPLL:
        {
            const SSqValue& a = LOCAL(IA);
            const SSqValue& b = LOCAL(IB);
            if (a.m_type == OT_INTEGER && b.m_type == OT_INTEGER)
            {
                // As with the integer constant above: on the integer path the JCMP's operands are
                // used and the instruction itself is skipped.
                const SSqInstruction& jcmp = *ip++;
                if (IntegerJumpTaken(jcmp, a.m_int, b.m_int))
                    ip = proto->m_code.data() + jcmp.m_a;
                DISPATCH();
            }
            SqPushIntoEmpty(sp, a);
            SqPushIntoEmpty(sp + 1, b);
            sp += 2;
            DISPATCH();
        }
        L_JNZ:
        {
            bool t = TOP(1).IsTrue();
            (--sp)->SetNull();
            if (t)
                ip = proto->m_code.data() + IA;
            DISPATCH();
        }
        L_AND:
            // When the left side decides, it stays on the stack as the value of the whole
            // expression: `false && x` jumps with false on top. Otherwise it is dropped and the
            // right side takes its place.
            if (!TOP(1).IsTrue())
                ip = proto->m_code.data() + IA;
            else
                (--sp)->SetNull();
            DISPATCH();
        L_OR:
            // The mirror case: a true left side is kept as the result and skips the right side.
            if (TOP(1).IsTrue())
                ip = proto->m_code.data() + IA;
            else
                (--sp)->SetNull();
            DISPATCH();
        L_CALL:
        {
            // The stack holds the callee and then IA arguments with `this` first. With the top at
            // 12 and 2 arguments, the callee is in slot 9 and callBase is 10. The index outlives a
            // move of the stack; the callee pointer does not.
            SSqValue* callee = sp - IA - 1;
            SQInteger callBase = callee + 1 - stk;
            if (callee->m_type == OT_NATIVECLOSURE)
            {
                // The callee's slot keeps the native alive while it runs: natives see only the
                // slots from callBase up, so nothing writes that slot before the call returns.
                m_frames.back().m_ip = ip;
                SSqNativeClosure* native = callee->m_native;
                // The rare cases in one test: natives nested too deep, a bound environment, a stack near its end
                // (stacks hold 64 or more). The room left is measured in bytes up to the stack's end, which costs
                // one load where the slot count would cost two and a subtraction.
                if (m_nativeDepth >= kMaxNativeDepth || !native->m_env.IsNull() ||
                    reinterpret_cast<std::uintptr_t>(sp) + kStackMargin * sizeof(SSqValue) >
                        reinterpret_cast<std::uintptr_t>(std::to_address(m_stack.end()))) [[unlikely]]
                {
                    if (m_nativeDepth >= kMaxNativeDepth)
                    {
                        Raise("native stack overflow");
                        goto error;
                    }
                    // A bound environment or a stack near its end: the general path.
                    SSqValue& out = scratch;
                    // CallNative leaves the depth to its caller, so it is counted around the call.
                    ++m_nativeDepth;
                    SAVE();
                    bool ok = CallNative(native, callBase, IA, out);
                    LOAD();
                    --m_nativeDepth;
                    if (!ok)
                        goto error;
                    // Addressed from callBase, because `callee` may point into storage the
                    // native's call has replaced.
                    stk[callBase - 1] = static_cast<SSqValue&&>(out);
                }
                else
                {
                    // The common case, inline: the native sees the slots from callBase up.
                    m_stackBase = callBase;
                    ++m_nativeDepth;
                    m_top = callBase + IA; // SAVE(), known without a division: the arguments end the stack
                    SQInteger r;
                    try
                    {
                        r = native->m_function(this);
                    }
                    catch (const std::bad_alloc&)
                    {
                        // Caught right at the call, so the depth and the stack base below are
                        // restored before the error is handled.
                        r = SQ_ERROR;
                        RaiseOutOfMemory();
                    }
                    --m_nativeDepth;
                    m_stackBase = outerStackBase;
                    // The frame's pointers change only where the native moved the stack (by growing it, or by a
                    // call back into script that grew it); otherwise the top alone is read again.
                    if (m_stack.data() != stk) [[unlikely]]
                        LOAD();
                    else
                        sp = stk + m_top;
                    SSqValue* const callSlots = stk + callBase;
                    if (r < 0) [[unlikely]]
                    {
                        // Only the arguments are dropped; the callee's slot still holds the native
                        // and goes with the rest of the unwinding.
                        for (; sp > callSlots; --sp)
                            if (sp[-1].IsRef())
                                sp[-1].SetNull();
                        // A native can return a failure without raising one; the script still
                        // needs an error value to catch.
                        if (m_lastError.IsNull())
                            Raise("unknown error");
                        goto error;
                    }
                    // The result (or null) replaces the callee, which is still the native (see above): its
                    // reference goes once the slots above are cleared. The moves written out, as calls would cost
                    // more than themselves; the slot a result leaves keeps a plain payload, no reference.
                    SSqValue& resultSlot = callSlots[-1];
                    if (r > 0 && sp > callSlots)
                    {
                        --sp;
                        resultSlot.m_type = sp->m_type;
                        resultSlot.m_int = sp->m_int;
                        // The value has moved to the result slot together with its reference, so
                        // this copy must stop counting as one.
                        sp->m_type = OT_NULL;
                    }
                    else
                    {
                        resultSlot.m_type = OT_NULL;
                        resultSlot.m_int = 0;
                    }
                    // The slots above go: a reference is dropped with its type alone, as the payload left above the
                    // top is never read.
                    for (; sp > callSlots; --sp)
                        if (sp[-1].IsRef())
                        {
                            // The slot is marked null before the release, so it does not show a
                            // freed object while the release is going on.
                            SSqRefCounted* const held = sp[-1].m_ref;
                            sp[-1].m_type = OT_NULL;
                            held->Release();
                        }
                    // Balances the reference of the callee's slot, which was overwritten field by
                    // field and so not released there.
                    native->Release();
                }
                if (m_suspendRequested)
                {
                    // suspend(): leave the loop with every frame kept; waking up puts its result in
                    // the call's slot and continues after it. Only the outermost loop can leave.
                    m_suspendRequested = false;
                    // Only this loop can be left and entered again. With frames below it or a
                    // second native level, native code would be waiting for a return that does not
                    // come; a generator as the first frame is refused as well.
                    if (entryFrames != 0 || m_nativeDepth != 1 || m_frames.front().m_generator)
                    {
                        Raise("cannot suspend through native calls");
                        goto error;
                    }
                    // What suspend() was given becomes the result of the host's call. The slot it
                    // leaves is the top one: with callBase 10 the top is 10, and Wakeup later
                    // writes its value into slot 9.
                    result = static_cast<SSqValue&&>(stk[callBase - 1]);
                    SAVE();
                    m_suspendTop = m_top;
                    // Tells the code around Run that this true return is a suspension, so the
                    // state is set accordingly and the frames are expected to be kept.
                    m_justSuspended = true;
                    return true;
                }
                DISPATCH();
            }
            if (callee->m_type == OT_CLOSURE)
            {
                // Stored before the new frame goes on top; the return instruction continues the
                // caller from here.
                m_frames.back().m_ip = ip;
                if (!OUTSIDE(EnterFrame(callee->m_closure, callBase, IA, false)))
                    goto error;
                if (m_frames.back().m_closure->Proto()->m_generator) // callee may have moved with the stack
                {
                    SSqValue& made = scratch2;
                    // MakeGenerator takes the slots from the frame's base up to m_top, so the top
                    // must be written back for it.
                    SAVE();
                    made = MakeGenerator();
                    LOAD();
                    // The generator's frame is gone again and the caller is back on top, so the
                    // locals of the loop are still right and no RELOAD is needed.
                    stk[callBase - 1] = static_cast<SSqValue&&>(made);
                    DISPATCH();
                }
                RELOAD();
                DISPATCH();
            }
            if (callee->m_type == OT_CLASS)
            {
                SSqClass* cls = callee->m_class;
                if (cls->m_constructor.m_type == OT_CLOSURE)
                {
                    // The constructor runs as a frame of this loop; returning gives its `this`.
                    stk[callBase] = SSqValue(SSqInstance::Make(m_shared, cls));
                    m_frames.back().m_ip = ip;
                    if (!OUTSIDE(EnterFrame(cls->m_constructor.m_closure, callBase, IA, false)))
                        goto error;
                    // Set after entering, because the flag belongs to the frame just pushed. It
                    // makes the return hand back local 0, whatever the constructor returns.
                    m_frames.back().m_construct = true;
                    RELOAD();
                    DISPATCH();
                }
                m_frames.back().m_ip = ip;
                SSqValue& out = scratch;
                SSqValue& held = scratch2;
                // Keeps the class alive by itself while its constructor may run other code and
                // move the stack; no constructor or a native one both come this way.
                held = *callee;
                if (!OUTSIDE(Instantiate(cls, callBase, IA, out)))
                    goto error;
                while (sp > stk + callBase) // Instantiate leaves the top at callBase; no-op then
                    (--sp)->SetNull();
                stk[callBase - 1] = static_cast<SSqValue&&>(out);
                held.SetNull();
                DISPATCH();
            }
            Raise("attempt to call '%s'", SqTypeName(callee->m_type));
            goto error;
        }
        L_CLOSURE:
        {
            SSqProto* inner = proto->m_protos[IA].m_proto;
            SSqClosure* cl = SqNew<SSqClosure>(m_shared);
            SSqValue& made = scratch;
            // Owned before anything below allocates, so an exception does not lose the new
            // closure.
            made = SSqValue(cl);
            cl->m_proto = proto->m_protos[IA];
            cl->m_outers.reserve(inner->m_outers.size());
            for (const SSqOuterInfo& info : inner->m_outers)
            {
                // A variable of the running function is captured by its stack slot, and closures
                // made from the same variable share its outer. One from further out has been
                // captured by the running closure already, so its outer is passed on.
                if (info.m_fromLocal)
                    cl->m_outers.push_back(SSqValue(OpenOuter(base + info.m_index)));
                else
                    cl->m_outers.push_back(closure->m_outers[info.m_index]);
            }
            // The defaults lie on the stack in order. With 2 of them, d = 0 takes TOP(2) and d = 1
            // takes TOP(1), so they arrive in parameter order.
            for (std::int32_t d = 0; d < IB; ++d)
                cl->m_defaults.push_back(static_cast<SSqValue&&>(TOP(IB - d)));
            sp -= IB;
            *sp++ = static_cast<SSqValue&&>(made);
            DISPATCH();
        }
        L_RETURN:
        L_RETURNNULL:
        {
            // Returning to native code, the value goes straight to the caller's result.
            SFrame& frame = m_frames.back();
            // Copied because the frame entry is popped before this decides where to go.
            const bool boundary = frame.m_boundary;
            SSqValue& value = boundary ? result : scratch;
            if (frame.m_construct)
                value = LOCAL(0);
            else if (IOP == OP_RETURN)
                value = static_cast<SSqValue&&>(TOP(1));
            else
                value.SetNull(); // the scratch is empty already; the caller's result may not be
            // Must precede the clearing below, or closures would keep nulls instead of the
            // variables. The check of the first open outer is enough, as the list starts with the
            // highest slot.
            if (m_openOuters && m_openOuters->m_slot >= base)
                CloseOuters(base);
            while (sp > fb)
            {
                --sp;
                if (sp->IsRef())
                    sp->SetNull();
            }
            if (frame.m_generator)
                frame.m_generator->m_state = ESqGeneratorState::Dead;
            // Traps of the ending frame are recorded with the current frame count, so keeping one
            // less drops exactly those.
            if (!m_traps.empty())
                DropTraps(m_frames.size() - 1); // a return from inside try blocks
            m_frames.pop_back();
            if (boundary)
            {
                SAVE();
                return true;
            }
            // The slot below the frame held the callee and now takes the result, which is then the
            // caller's top value: with base 10 the result is in slot 9 and the top is 10. This may
            // free the closure that just ran, so its code and constants must not be used until
            // RELOAD has switched to the caller.
            fb[-1] = static_cast<SSqValue&&>(value);
            RELOAD();
            DISPATCH();
        }
        // Ends a scope inside the function: closures that captured locals from IA up keep their
        // values, and the slots can be used again for other variables.
        L_CLOSE: CloseOuters(base + IA); DISPATCH();
        L_FOREACH:
        {
            // An array's next item inline: the same slots ForeachStep writes.
            SSqValue* loop = fb + IB;
            // Position types other than integer and null are left to the general step.
            if (loop->m_type == OT_ARRAY && (loop[1].m_type == OT_INTEGER || loop[1].m_type == OT_NULL))
            {
                const SQInteger position = loop[1].m_type == OT_NULL ? 0 : loop[1].m_int;
                const auto& items = loop->m_array->m_items;
                // The size is read anew at each pass, so the loop ends properly when its body
                // shortens the array.
                if (position >= static_cast<SQInteger>(items.size()))
                {
                    ip = proto->m_code.data() + IA;
                    DISPATCH();
                }
                // The position and key slots hold integers after the first pass: written in place.
                if (loop[2].IsRef())
                    loop[2].SetNull();
                loop[2].m_type = OT_INTEGER;
                loop[2].m_int = position;
                // The value slot takes the item, written out: the new reference first, then the old one goes
                // (the container holds its items, and releasing runs no script code).
                const SSqValue& item = items[static_cast<std::size_t>(position)];
                SSqValue& value = loop[3];
                SSqRefCounted* const old = value.IsRef() ? value.m_ref : nullptr;
                if (item.IsRef())
                    item.m_ref->AddRef();
                value.m_type = item.m_type;
                value.m_int = item.m_int;
                if (old != nullptr)
                    old->Release();
                loop[1].m_type = OT_INTEGER;
                loop[1].m_int = position + 1;
                DISPATCH();
            }
            bool done;
            // ForeachStep may run a generator, which can move the stack, so `loop` must not be
            // used after it.
            if (!OUTSIDE(ForeachStep(base + IB, done)))
                goto error;
            if (done)
                ip = proto->m_code.data() + IA;
            DISPATCH();
        }
        L_THROW:
            RaiseValue(TOP(1));
            goto error;
        L_PUSHTRAP:
            // Remembers the frame count, the stack depth and the handler. The depth is a slot
            // number and not a pointer, so it survives a move of the stack.
            m_traps.push_back({m_frames.size(), sp - stk, proto->m_code.data() + IA});
            DISPATCH();
        L_POPTRAP:
            // Removes several at once, as a jump can leave more than one nested try block.
            m_traps.resize(m_traps.size() - static_cast<std::size_t>(IA));
            DISPATCH();
        L_NEWCLASS:
        {
            // Null stands for a class without a parent. The parent's slot then takes the new
            // class.
            SSqValue& parent = TOP(1);
            if (!parent.IsNull() && parent.m_type != OT_CLASS)
            {
                Raise("trying to inherit from a %s", SqTypeName(parent.m_type));
                goto error;
            }
            SSqValue& made = scratch;
            made = SSqValue(SSqClass::Make(m_shared, parent.IsNull() ? nullptr : parent.m_class));
            TOP(1) = static_cast<SSqValue&&>(made);
            DISPATCH();
        }
        L_CLASSSLOT:
            // Operand b tells a static member from an ordinary one. The class stays on the stack
            // for its next member.
            if (!NewClassSlot(TOP(3).m_class, TOP(2), TOP(1), IB != 0))
                goto error;
            TOP(1).SetNull();
            TOP(2).SetNull();
            sp -= 2;
            DISPATCH();
        L_LOADBASE: SqPushIntoEmpty(sp++, closure->m_base); DISPATCH();
        L_YIELD:
        {
            SSqGenerator* g = m_frames.back().m_generator;
            // A generator's frame is the only kind that carries a generator object to save itself
            // in.
            if (!g)
            {
                Raise("cannot yield outside a generator");
                goto error;
            }
            SSqValue& value = scratch;
            // Taken off the stack first, so that it is not saved among the generator's own slots.
            value = static_cast<SSqValue&&>(TOP(1));
            --sp;
            m_frames.back().m_ip = ip;
            // This and the base are copied because SuspendFrame pops the frame they come from.
            bool boundary = m_frames.back().m_boundary;
            SQInteger frameBase = base;
            SAVE();
            SuspendFrame(g);
            LOAD();
            // A generator resumed from native code gives its value through result and ends this
            // loop; one resumed by script continues below in the frame that resumed it.
            if (boundary)
            {
                result = static_cast<SSqValue&&>(value);
                return true;
            }
            // The resuming instruction left the generator in this slot, just below the frame, and
            // the yielded value replaces it.
            stk[frameBase - 1] = static_cast<SSqValue&&>(value); // may free the generator
            RELOAD();
            DISPATCH();
        }
        L_RESUME:
            if (TOP(1).m_type != OT_GENERATOR)
            {
                Raise("trying to resume a '%s'", SqTypeName(TOP(1).m_type));
                goto error;
            }
            m_frames.back().m_ip = ip;
            // The frame starts right above the generator's slot, so yield and return find it at
            // base - 1, like a callee. No native level is used.
            if (!OUTSIDE(ResumeFrame(TOP(1).m_generator, sp - stk, false)))
                goto error;
            RELOAD();
            DISPATCH();
        }
    error:
        // From here on the work is done through m_top and m_stack, so the loop's top has to be
        // written back before values are dropped.
        SAVE();
        scratch.SetNull();
        scratch2.SetNull();
        m_frames.back().m_ip = ip;
        // Traps of frames below this loop are left alone. With 2 entry frames, a trap recorded at
        // 2 belongs to an outer loop, which gets its chance after this one returns false.
        if (!m_traps.empty() && m_traps.back().m_frames > entryFrames)
        {
            // A try block of a frame this loop runs catches it: unwind to that frame and depth,
            // and continue in the handler with the error pushed.
            STrap trap = m_traps.back();
            m_traps.pop_back();
            // Frames called from within the try block go; the frame that set the trap has the
            // recorded count and stays.
            while (m_frames.size() > trap.m_frames)
                PopFrame();
            // Variables declared inside the try block may have been captured, so their values are
            // saved before the slots are cleared.
            CloseOuters(trap.m_top);
            while (m_top > trap.m_top)
                m_stack[--m_top].SetNull();
            m_stack[m_top++] = static_cast<SSqValue&&>(m_lastError);
            // The error now belongs to the handler. Leaving nothing here lets a later native
            // failure without an error of its own be recognised.
            m_lastError.SetNull();
            RELOAD();
            LOAD();
            // Comes after RELOAD, which sets ip to where the frame had stopped.
            ip = trap.m_handler;
            DISPATCH();
        }
        // Uncaught here: unwind every frame this loop entered; the caller drops what is left above
        // its base.
        while (m_frames.size() > entryFrames)
            PopFrame();
        // Only values are dropped here; m_lastError stays for the caller to report or pass on.
        while (m_top > entryBase)
            m_stack[--m_top].SetNull();
        return false;
    }
    catch (const std::bad_alloc&)
    {
        // The caller unwinds from m_top: it must cover every value the loop had pushed.
        const SQInteger mine = sp - stk;
        // m_top can already be ahead of the loop's own top, for example when the exception came
        // from a call that had just raised it, so the larger of the two is kept.
        if (mine > m_top)
            m_top = mine;
        throw;
    }
#undef SAVE
#undef LOAD
#undef OUTSIDE
#undef TOP
#undef LOCAL
#undef RELOAD
#undef COLLAPSE
#undef STORED
#undef DISPATCH
#undef IOP
#undef IA
#undef IB
}
} // namespace NZyrEngine
