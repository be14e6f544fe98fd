#pragma once
// Public interface of the embedded script language: a stack-based C API over one VM per handle.
// Stack indexes count from 1 at the bottom of the current call's frame; negative indexes count
// from the top (-1 is the top). Every allocation goes through the memory hooks below.

#include <cstddef>
#include <cstdint>

namespace NZyrEngine
{
class CSqVm;
}

using HSQUIRRELVM = NZyrEngine::CSqVm*;
using SQInteger = std::int64_t;
using SQUnsignedInteger = std::uint64_t;
using SQInt32 = std::int32_t;
using SQFloat = float;
using SQChar = char;
using SQBool = SQUnsignedInteger;
using SQUserPointer = void*;
using SQRESULT = SQInteger;

constexpr SQBool SQTrue = 1;
constexpr SQBool SQFalse = 0;
constexpr SQRESULT SQ_OK = 0;
constexpr SQRESULT SQ_ERROR = -1;
inline bool SQ_FAILED(SQRESULT res) { return res < 0; }
inline bool SQ_SUCCEEDED(SQRESULT res) { return res >= 0; }

// VM run states (sq_getvmstate).
constexpr SQInteger SQ_VMSTATE_IDLE = 0;
constexpr SQInteger SQ_VMSTATE_RUNNING = 1;
constexpr SQInteger SQ_VMSTATE_SUSPENDED = 2;

// Raw type bits and the flags that group them.
constexpr unsigned SQOBJECT_REF_COUNTED = 0x08000000;
constexpr unsigned SQOBJECT_NUMERIC = 0x04000000;
constexpr unsigned SQOBJECT_DELEGABLE = 0x02000000;
constexpr unsigned SQOBJECT_CANBEFALSE = 0x01000000;

enum SQObjectType : unsigned
{
    OT_NULL = 0x00000001 | SQOBJECT_CANBEFALSE,
    OT_INTEGER = 0x00000002 | SQOBJECT_NUMERIC | SQOBJECT_CANBEFALSE,
    OT_FLOAT = 0x00000004 | SQOBJECT_NUMERIC | SQOBJECT_CANBEFALSE,
    OT_BOOL = 0x00000008 | SQOBJECT_CANBEFALSE,
    OT_STRING = 0x00000010 | SQOBJECT_REF_COUNTED,
    OT_TABLE = 0x00000020 | SQOBJECT_REF_COUNTED | SQOBJECT_DELEGABLE,
    OT_ARRAY = 0x00000040 | SQOBJECT_REF_COUNTED,
    OT_USERDATA = 0x00000080 | SQOBJECT_REF_COUNTED | SQOBJECT_DELEGABLE,
    OT_CLOSURE = 0x00000100 | SQOBJECT_REF_COUNTED,
    OT_NATIVECLOSURE = 0x00000200 | SQOBJECT_REF_COUNTED,
    OT_GENERATOR = 0x00000400 | SQOBJECT_REF_COUNTED,
    OT_USERPOINTER = 0x00000800,
    OT_THREAD = 0x00001000 | SQOBJECT_REF_COUNTED,
    OT_FUNCPROTO = 0x00002000 | SQOBJECT_REF_COUNTED,
    OT_CLASS = 0x00004000 | SQOBJECT_REF_COUNTED,
    OT_INSTANCE = 0x00008000 | SQOBJECT_REF_COUNTED | SQOBJECT_DELEGABLE,
    OT_WEAKREF = 0x00010000 | SQOBJECT_REF_COUNTED,
    OT_OUTER = 0x00020000 | SQOBJECT_REF_COUNTED,
};

// A native function: slot 1 is `this`, then the arguments. Returns 1 when the value at the top is
// its result, 0 for null, a negative value (SQ_ERROR) after sq_throwerror.
using SQFUNCTION = SQInteger (*)(HSQUIRRELVM);
// Print and error-print hooks, printf style, called with the VM that prints.
using SQPRINTFUNCTION = void (*)(HSQUIRRELVM, const SQChar* format, ...);
// Compiler error hook: description, source name, line and column (both 1-based).
using SQCOMPILERERROR = void (*)(HSQUIRRELVM, const SQChar* desc, const SQChar* source, SQInteger line,
                                 SQInteger column);
// Memory hooks: allocate size bytes (null on failure); free a block with the size it was asked with.
using SQALLOCATEFUNC = void* (*)(SQUnsignedInteger size);
using SQFREEFUNC = void (*)(void* p, SQUnsignedInteger size);

// Memory: every byte of every VM passes these; the hooks are process-wide and set before sq_open.
void sq_setmemoryhooks(SQALLOCATEFUNC allocate, SQFREEFUNC free); // null restores the C runtime
void* sq_vm_malloc(SQUnsignedInteger size);
void* sq_vm_realloc(void* p, SQUnsignedInteger oldsize, SQUnsignedInteger size);
void sq_vm_free(void* p, SQUnsignedInteger size);

// VM.
HSQUIRRELVM sq_open(SQInteger initialstacksize); // a VM with the base library in its root table
// A thread of friendvm: its own stack, sharing everything else; pushes the thread object on
// friendvm's stack (which keeps the thread alive). Null when memory runs out.
HSQUIRRELVM sq_newthread(HSQUIRRELVM friendvm, SQInteger initialstacksize);
// Continues a suspended VM: with resumedret the value on top (popped) is what suspend() returns
// (or is raised there with throwerror); with retval the next suspend value or the end's result is
// pushed.
SQRESULT sq_wakeupvm(HSQUIRRELVM v, SQBool resumedret, SQBool retval, SQBool raiseerror, SQBool throwerror);
void sq_close(HSQUIRRELVM v); // frees every object of the VM, cycles included; ignores threads
SQInteger sq_collectgarbage(HSQUIRRELVM v);      // frees unreachable cycles; returns how many objects
// Pushes an array of the objects only unreachable cycles hold (which then live on in it), or null.
SQRESULT sq_resurrectunreachable(HSQUIRRELVM v);
void sq_setforeignptr(HSQUIRRELVM v, SQUserPointer p);
SQUserPointer sq_getforeignptr(HSQUIRRELVM v);
void sq_setsharedforeignptr(HSQUIRRELVM v, SQUserPointer p);
SQUserPointer sq_getsharedforeignptr(HSQUIRRELVM v);
void sq_seterrorhandler(HSQUIRRELVM v); // pops a closure (or null) that hears runtime errors
SQInteger sq_getvmstate(HSQUIRRELVM v);
// Where the innermost script function of v runs now: its source name, function name and line (the call being
// made, for a native asking). SQ_ERROR (outputs untouched) while no script function runs.
SQRESULT sq_getscriptlocation(HSQUIRRELVM v, const SQChar** source, const SQChar** function, SQInteger* line);
void sq_setprintfunc(HSQUIRRELVM v, SQPRINTFUNCTION printfunc, SQPRINTFUNCTION errfunc);
SQPRINTFUNCTION sq_getprintfunc(HSQUIRRELVM v);
SQPRINTFUNCTION sq_geterrorfunc(HSQUIRRELVM v);
void sq_setcompilererrorhandler(HSQUIRRELVM v, SQCOMPILERERROR f);
SQRESULT sq_throwerror(HSQUIRRELVM v, const SQChar* err); // sets the error a native returns
void sq_getlasterror(HSQUIRRELVM v);                       // pushes the last error (or null)

// Run.
SQRESULT sq_compilebuffer(HSQUIRRELVM v, const SQChar* s, SQInteger size, const SQChar* sourcename,
                          SQBool raiseerror);           // pushes the main closure
SQRESULT sq_bindenv(HSQUIRRELVM v, SQInteger idx);      // pops the environment, pushes a bound copy
SQRESULT sq_call(HSQUIRRELVM v, SQInteger params, SQBool retval, SQBool raiseerror);
// Runs the generator on top to its next yield (or its end); pushes what it gave with retval.
SQRESULT sq_resume(HSQUIRRELVM v, SQBool retval, SQBool raiseerror);

// Stack.
SQInteger sq_gettop(HSQUIRRELVM v);
void sq_settop(HSQUIRRELVM v, SQInteger newtop);
void sq_push(HSQUIRRELVM v, SQInteger idx);
void sq_pop(HSQUIRRELVM v, SQInteger nelemstopop);
void sq_poptop(HSQUIRRELVM v);
void sq_remove(HSQUIRRELVM v, SQInteger idx);
void sq_pushroottable(HSQUIRRELVM v);
void sq_pushconsttable(HSQUIRRELVM v);

// Make.
void sq_pushnull(HSQUIRRELVM v);
void sq_pushbool(HSQUIRRELVM v, SQBool b);
void sq_pushinteger(HSQUIRRELVM v, SQInteger n);
void sq_pushfloat(HSQUIRRELVM v, SQFloat f);
void sq_pushstring(HSQUIRRELVM v, const SQChar* s, SQInteger len); // negative len: up to the NUL
void sq_pushuserpointer(HSQUIRRELVM v, SQUserPointer p);
void sq_newtable(HSQUIRRELVM v);
void sq_newarray(HSQUIRRELVM v, SQInteger size);
// Pushes a new array of the count integers at values (an empty one for a count out of range).
void sq_newintegerarray(HSQUIRRELVM v, const SQInteger* values, SQInteger count);
void sq_newclosure(HSQUIRRELVM v, SQFUNCTION func, SQUnsignedInteger nfreevars); // nfreevars must be 0

// Read.
SQObjectType sq_gettype(HSQUIRRELVM v, SQInteger idx);
SQRESULT sq_getbool(HSQUIRRELVM v, SQInteger idx, SQBool* b);
SQRESULT sq_getinteger(HSQUIRRELVM v, SQInteger idx, SQInteger* i); // floats truncate toward zero
SQRESULT sq_getfloat(HSQUIRRELVM v, SQInteger idx, SQFloat* f);
SQRESULT sq_getstring(HSQUIRRELVM v, SQInteger idx, const SQChar** c); // in place, NUL-terminated
SQRESULT sq_getuserpointer(HSQUIRRELVM v, SQInteger idx, SQUserPointer* p);
SQInteger sq_getsize(HSQUIRRELVM v, SQInteger idx); // length of a string, table or array
// The identity of a reference-counted value (equal for the same object), null for other values.
const void* sq_getidentity(HSQUIRRELVM v, SQInteger idx);

// Object handles: a value held outside the stack. A handle read with sq_getstackobj holds no reference; after
// sq_addref it keeps its object alive (and counts as a reference from outside for the collector) until the
// matching sq_release. Handles must be released before the VM that made their objects is closed.
struct HSQOBJECT
{
    SQObjectType _type = OT_NULL;
    std::uint64_t _bits = 0;
};
void sq_resetobject(HSQOBJECT* po);                                  // makes it a null handle
SQRESULT sq_getstackobj(HSQUIRRELVM v, SQInteger idx, HSQOBJECT* po); // the value, no reference taken
// The value at the positive index idx, as sq_getstackobj gives it; SQ_ERROR (and null) when the frame has fewer
// values: a native's argument and whether the call passed it, in one read.
SQRESULT sq_getargobj(HSQUIRRELVM v, SQInteger idx, HSQOBJECT* po);
void sq_pushobject(HSQUIRRELVM v, HSQOBJECT obj);
void sq_addref(HSQUIRRELVM v, HSQOBJECT* po);
// Drops one reference taken by sq_addref; true when it was the handle's object's last one.
SQBool sq_release(HSQUIRRELVM v, HSQOBJECT* po);

// Containers.
SQRESULT sq_get(HSQUIRRELVM v, SQInteger idx);     // pops a key, pushes the own slot's value
SQRESULT sq_set(HSQUIRRELVM v, SQInteger idx);     // pops key and value, sets an existing slot
SQRESULT sq_newslot(HSQUIRRELVM v, SQInteger idx, SQBool bstatic); // pops key and value
SQRESULT sq_deleteslot(HSQUIRRELVM v, SQInteger idx, SQBool pushval);
SQRESULT sq_next(HSQUIRRELVM v, SQInteger idx);    // iterator on top; pushes key and value
SQRESULT sq_arrayappend(HSQUIRRELVM v, SQInteger idx); // pops a value
SQRESULT sq_arrayresize(HSQUIRRELVM v, SQInteger idx, SQInteger newsize);
// Makes room for count elements in the array at idx, so that appending up to count moves nothing; the size stays.
SQRESULT sq_arrayreserve(HSQUIRRELVM v, SQInteger idx, SQInteger count);
// Appends to the array at idx a new array of the count integers at values (an empty one for a count out of range),
// as sq_newintegerarray then sq_arrayappend would, in one step; the stack stays as it was.
SQRESULT sq_arrayappendintegerarray(HSQUIRRELVM v, SQInteger idx, const SQInteger* values, SQInteger count);
// The texts of the first count elements of the array at idx, or with inner >= 0 of element inner of each element
// (an array); null where that is not a string. The texts live while the array holds them. Returns how many
// elements were read, or SQ_ERROR when idx is not an array.
SQInteger sq_getarraystrings(HSQUIRRELVM v, SQInteger idx, SQInteger inner, const SQChar** out, SQInteger count);
// The first count elements of the array at idx as integers, def where an element is not an integer or the array
// is shorter. Returns how many elements the array gave, or SQ_ERROR when idx is not an array.
SQInteger sq_getarrayintegers(HSQUIRRELVM v, SQInteger idx, SQInteger* out, SQInteger count, SQInteger def);
SQRESULT sq_clear(HSQUIRRELVM v, SQInteger idx);
