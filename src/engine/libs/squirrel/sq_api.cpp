// The C interface over CSqVm: index translation, argument checks and result codes.
#include "squirrel/sq_vm.h"

#include <cstring>

using NZyrEngine::CSqVm;
using NZyrEngine::SSqArray;
using NZyrEngine::SSqClosure;
using NZyrEngine::SSqNativeClosure;
using NZyrEngine::SSqTable;
using NZyrEngine::SSqValue;

namespace
{
using NZyrEngine::kSqMaxArraySize;

SQRESULT Fail(HSQUIRRELVM v, const char* message)
{
    v->Raise("%s", message);
    return SQ_ERROR;
}

// Pushes what a call gave; the result's reference moves onto the stack.
void PushResult(HSQUIRRELVM v, SSqValue& result)
{
    v->Push(static_cast<SSqValue&&>(result));
}
} // namespace

HSQUIRRELVM sq_open(SQInteger initialstacksize) { return CSqVm::Open(initialstacksize); }

void sq_close(HSQUIRRELVM v)
{
    if (v && !v->m_isThread) // a thread belongs to its object, which its VM's close frees
        v->Close();
}

void sq_setforeignptr(HSQUIRRELVM v, SQUserPointer p) { v->m_foreign = p; }
SQUserPointer sq_getforeignptr(HSQUIRRELVM v) { return v->m_foreign; }
void sq_setsharedforeignptr(HSQUIRRELVM v, SQUserPointer p) { v->m_shared->m_foreign = p; }
SQUserPointer sq_getsharedforeignptr(HSQUIRRELVM v) { return v->m_shared->m_foreign; }
SQInteger sq_getvmstate(HSQUIRRELVM v) { return v->m_state; }

SQInteger sq_getarraystrings(HSQUIRRELVM v, SQInteger idx, SQInteger inner, const SQChar** out, SQInteger count)
{
    const SSqValue& o = v->At(idx);
    if (o.m_type != OT_ARRAY)
        return SQ_ERROR;
    const auto& items = o.m_array->m_items;
    const SQInteger n = count < static_cast<SQInteger>(items.size()) ? count : static_cast<SQInteger>(items.size());
    for (SQInteger i = 0; i < n; ++i)
    {
        const SSqValue* item = &items[static_cast<std::size_t>(i)];
        if (inner >= 0)
            item = item->m_type == OT_ARRAY && inner < static_cast<SQInteger>(item->m_array->m_items.size())
                       ? &item->m_array->m_items[static_cast<std::size_t>(inner)]
                       : nullptr;
        out[i] = item != nullptr && item->m_type == OT_STRING ? item->m_string->m_chars : nullptr;
    }
    return n < 0 ? 0 : n;
}

SQInteger sq_getarrayintegers(HSQUIRRELVM v, SQInteger idx, SQInteger* out, SQInteger count, SQInteger def)
{
    // Hosts read a few elements (an entity reference is three) at every call: the slot is read in place (a bad
    // index is no array, so the scratch value At gives is not needed), then one plain loop over the elements held
    // and one filling the rest.
    const SQInteger slot = v->SlotOfIndex(idx);
    if (idx == 0 || slot < v->m_stackBase || slot >= v->m_top)
        return SQ_ERROR;
    const SSqValue& o = v->m_stack.data()[slot];
    if (o.m_type != OT_ARRAY)
        return SQ_ERROR;
    const SSqValue* items = o.m_array->m_items.data();
    const SQInteger size = static_cast<SQInteger>(o.m_array->m_items.size());
    if (count == 3 && size >= 3) [[likely]]
    {
        // An entity reference, which hosts read at every call: straight-line selects, no loop.
        const SQInteger a = items[0].m_int, b = items[1].m_int, c = items[2].m_int;
        out[0] = items[0].m_type == OT_INTEGER ? a : def;
        out[1] = items[1].m_type == OT_INTEGER ? b : def;
        out[2] = items[2].m_type == OT_INTEGER ? c : def;
        return 3;
    }
    if (count <= size)
    {
        // Every element asked for is held: one loop, no filling.
        for (SQInteger i = 0; i < count; ++i)
            out[i] = items[i].m_type == OT_INTEGER ? items[i].m_int : def;
        return count < 0 ? 0 : count;
    }
    const SQInteger n = size;
    SQInteger i = 0;
    for (; i < n; ++i)
        out[i] = items[i].m_type == OT_INTEGER ? items[i].m_int : def;
    for (; i < count; ++i)
        out[i] = def;
    return n < 0 ? 0 : n;
}

SQRESULT sq_getscriptlocation(HSQUIRRELVM v, const SQChar** source, const SQChar** function, SQInteger* line)
{
    if (v == nullptr || v->m_frames.empty())
        return SQ_ERROR;
    const CSqVm::SFrame& frame = v->m_frames.back();
    if (frame.m_closure == nullptr)
        return SQ_ERROR;
    const NZyrEngine::SSqProto* proto = frame.m_closure->Proto();
    // The saved instruction pointer is past the instruction that made the call.
    std::int32_t pc = 0;
    if (frame.m_ip != nullptr && frame.m_ip > proto->m_code.data())
        pc = static_cast<std::int32_t>(frame.m_ip - proto->m_code.data()) - 1;
    *source = proto->m_source.m_type == OT_STRING ? proto->m_source.m_string->m_chars : "";
    *function = proto->m_name.m_type == OT_STRING ? proto->m_name.m_string->m_chars : "";
    *line = proto->LineOf(pc);
    return SQ_OK;
}

void sq_seterrorhandler(HSQUIRRELVM v)
{
    SSqValue& top = v->At(-1);
    if (top.IsNull() || top.IsCallable())
        v->m_errorHandler = top;
    v->Pop(1);
}

void sq_setprintfunc(HSQUIRRELVM v, SQPRINTFUNCTION printfunc, SQPRINTFUNCTION errfunc)
{
    v->m_shared->m_print = printfunc;
    v->m_shared->m_errorPrint = errfunc;
}

SQPRINTFUNCTION sq_getprintfunc(HSQUIRRELVM v) { return v->m_shared->m_print; }
SQPRINTFUNCTION sq_geterrorfunc(HSQUIRRELVM v) { return v->m_shared->m_errorPrint; }
void sq_setcompilererrorhandler(HSQUIRRELVM v, SQCOMPILERERROR f) { v->m_shared->m_compileError = f; }

SQRESULT sq_throwerror(HSQUIRRELVM v, const SQChar* err)
{
    v->Raise("%s", err ? err : "");
    return SQ_ERROR;
}

void sq_getlasterror(HSQUIRRELVM v) { v->Push(v->m_lastError); }

SQRESULT sq_compilebuffer(HSQUIRRELVM v, const SQChar* s, SQInteger size, const SQChar* sourcename,
                          SQBool raiseerror)
{
    if (!s || size < 0)
        return Fail(v, "invalid source buffer");
    SSqValue closure;
    if (!v->Compile(s, size, sourcename, raiseerror != 0, closure))
        return SQ_ERROR;
    v->Push(closure);
    return SQ_OK;
}

SQRESULT sq_bindenv(HSQUIRRELVM v, SQInteger idx)
{
    SSqValue target = v->At(idx);
    SSqValue env = v->At(-1);
    SSqValue bound;
    if (!v->BindEnv(target, env, bound))
        return SQ_ERROR;
    v->Pop(1);
    v->Push(bound);
    return SQ_OK;
}

SQRESULT sq_call(HSQUIRRELVM v, SQInteger params, SQBool retval, SQBool raiseerror)
{
    return v->CallFromHost(params, retval, raiseerror);
}

// ---- stack

SQInteger sq_gettop(HSQUIRRELVM v) { return v->m_top - v->m_stackBase; }

namespace
{
// sq_settop above the current top, out of line: hosts mostly drop values.
__attribute__((noinline)) void RaiseTop(HSQUIRRELVM v, SQInteger top, SQInteger newtop)
{
    for (; top < newtop; ++top)
        if (SSqValue* slot = v->PushSlot())
            *slot = SSqValue();
}
} // namespace

void sq_settop(HSQUIRRELVM v, SQInteger newtop)
{
    const SQInteger top = v->m_top - v->m_stackBase;
    if (newtop < top)
    {
        if (newtop >= 0)
            v->PopTo(v->m_stackBase + newtop);
    }
    else if (newtop > top)
        RaiseTop(v, top, newtop);
}

void sq_push(HSQUIRRELVM v, SQInteger idx)
{
    SSqValue copy = v->At(idx);
    v->Push(copy);
}

void sq_pop(HSQUIRRELVM v, SQInteger nelemstopop) { v->Pop(nelemstopop); }
void sq_poptop(HSQUIRRELVM v) { v->Pop(1); }

void sq_remove(HSQUIRRELVM v, SQInteger idx)
{
    if (!v->ValidIndex(idx))
        return;
    const SQInteger slot = v->SlotOfIndex(idx);
    if (slot < v->m_suspendTop)
        v->AbandonSuspended();
    for (SQInteger i = slot; i + 1 < v->m_top; ++i)
        v->m_stack[i] = static_cast<SSqValue&&>(v->m_stack[i + 1]);
    v->m_stack[--v->m_top].SetNull();
}

void sq_pushroottable(HSQUIRRELVM v) { v->Push(v->m_shared->m_root); }
void sq_pushconsttable(HSQUIRRELVM v) { v->Push(v->m_shared->m_consts); }

// ---- make

void sq_pushnull(HSQUIRRELVM v) { v->PushPlain(OT_NULL, 0); }
void sq_pushbool(HSQUIRRELVM v, SQBool b) { v->PushPlain(OT_BOOL, b != 0 ? 1 : 0); }
void sq_pushinteger(HSQUIRRELVM v, SQInteger n) { v->PushPlain(OT_INTEGER, n); }
void sq_pushfloat(HSQUIRRELVM v, SQFloat f) { v->PushPlain(OT_FLOAT, SSqValue::Float(f).m_int); }
void sq_pushuserpointer(HSQUIRRELVM v, SQUserPointer p) { v->PushPlain(OT_USERPOINTER, SSqValue::UserPointer(p).m_int); }

namespace
{
// sq_pushstring of a text whose entry in the host text cache does not match, or onto a full stack: out of line,
// so that the common push keeps almost nothing in registers.
__attribute__((noinline)) void PushStringGeneral(HSQUIRRELVM v, const SQChar* s, SQInteger len)
{
    NZyrEngine::SSqString* string = v->m_shared->ApiString(s, len);
    SSqValue* slot = v->PushSlot();
    if (!slot)
    {
        // A string made for this push goes again.
        if (string->m_refs == 0)
        {
            string->AddRef();
            string->Release();
        }
        return;
    }
    string->AddRef();
    slot->m_type = OT_STRING;
    slot->m_string = string;
}
} // namespace

void sq_pushstring(HSQUIRRELVM v, const SQChar* s, SQInteger len)
{
    if (!s) [[unlikely]]
    {
        v->Push(SSqValue());
        return;
    }
    if (len < 0)
        len = static_cast<SQInteger>(std::strlen(s));
    // A text pushed before, onto a stack with room: the string goes straight into the new top slot.
    NZyrEngine::SSqString* string = v->m_shared->ApiStringCached(s, len);
    if (!string || v->m_top >= static_cast<SQInteger>(v->m_stack.size())) [[unlikely]]
        return PushStringGeneral(v, s, len);
    string->AddRef();
    SSqValue& slot = v->m_stack[v->m_top++];
    slot.m_type = OT_STRING;
    slot.m_string = string;
}

void sq_newtable(HSQUIRRELVM v) { v->Push(SSqValue(SSqTable::Make(v->m_shared))); }

void sq_newarray(HSQUIRRELVM v, SQInteger size)
{
    if (size < 0 || size > kSqMaxArraySize)
        size = 0;
    v->Push(SSqValue(SSqArray::Make(v->m_shared, size)));
}

// A new array of the count integers at values; an empty one for a count out of range.
static SSqValue MakeIntegerArray(HSQUIRRELVM v, const SQInteger* values, SQInteger count)
{
    if (count < 0 || count > kSqMaxArraySize || values == nullptr)
        count = 0;
    SSqValue made(SSqArray::Make(v->m_shared, count));
    SSqValue* items = made.m_array->m_items.data();
    for (SQInteger i = 0; i < count; ++i)
        items[i] = SSqValue::Integer(values[i]);
    return made;
}

void sq_newintegerarray(HSQUIRRELVM v, const SQInteger* values, SQInteger count)
{
    v->Push(MakeIntegerArray(v, values, count));
}

void sq_newclosure(HSQUIRRELVM v, SQFUNCTION func, SQUnsignedInteger nfreevars)
{
    (void)nfreevars; // free variables are not carried at this level
    v->Push(SSqValue(NZyrEngine::SqNew<SSqNativeClosure>(v->m_shared, func)));
}

// ---- read

SQObjectType sq_gettype(HSQUIRRELVM v, SQInteger idx) { return v->At(idx).m_type; }

SQRESULT sq_getbool(HSQUIRRELVM v, SQInteger idx, SQBool* b)
{
    SSqValue& o = v->At(idx);
    if (o.m_type != OT_BOOL)
        return SQ_ERROR;
    *b = o.m_bool ? SQTrue : SQFalse;
    return SQ_OK;
}

// Natives read their arguments through these at every call: the value of the wanted type is read inline, the
// conversions out of line.
SQRESULT sq_getinteger(HSQUIRRELVM v, SQInteger idx, SQInteger* i)
{
    const SSqValue& o = v->At(idx);
    if (o.m_type == OT_INTEGER) [[likely]]
    {
        *i = o.m_int;
        return SQ_OK;
    }
    if (!o.IsNumeric() && o.m_type != OT_BOOL)
        return SQ_ERROR;
    *i = o.ToInteger();
    return SQ_OK;
}

SQRESULT sq_getfloat(HSQUIRRELVM v, SQInteger idx, SQFloat* f)
{
    const SSqValue& o = v->At(idx);
    if (o.m_type == OT_FLOAT) [[likely]]
    {
        *f = o.m_float;
        return SQ_OK;
    }
    if (!o.IsNumeric())
        return SQ_ERROR;
    *f = o.ToFloat();
    return SQ_OK;
}

SQRESULT sq_getstring(HSQUIRRELVM v, SQInteger idx, const SQChar** c)
{
    SSqValue& o = v->At(idx);
    if (o.m_type != OT_STRING)
        return SQ_ERROR;
    *c = o.m_string->m_chars;
    return SQ_OK;
}

SQRESULT sq_getuserpointer(HSQUIRRELVM v, SQInteger idx, SQUserPointer* p)
{
    SSqValue& o = v->At(idx);
    if (o.m_type != OT_USERPOINTER)
        return SQ_ERROR;
    *p = o.m_pointer;
    return SQ_OK;
}

SQInteger sq_getsize(HSQUIRRELVM v, SQInteger idx)
{
    SSqValue& o = v->At(idx);
    switch (o.m_type)
    {
    case OT_STRING: return o.m_string->m_length;
    case OT_TABLE: return o.m_table->m_count;
    case OT_ARRAY: return static_cast<SQInteger>(o.m_array->m_items.size());
    case OT_CLASS:
    case OT_INSTANCE: return 0; // the size of native user data, which script classes have none of
    default: return Fail(v, "the object has no size");
    }
}

HSQUIRRELVM sq_newthread(HSQUIRRELVM friendvm, SQInteger initialstacksize)
{
    try
    {
        NZyrEngine::SSqThread* t = friendvm->NewThread(initialstacksize);
        friendvm->Push(SSqValue(t));
        return t->m_vm;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

SQRESULT sq_wakeupvm(HSQUIRRELVM v, SQBool resumedret, SQBool retval, SQBool raiseerror, SQBool throwerror)
{
    SSqValue value;
    if (resumedret && v->m_top > v->m_stackBase)
    {
        value = v->At(-1);
        v->Pop(1);
    }
    SSqValue result;
    if (!v->Wakeup(value, throwerror != 0, raiseerror != 0, result))
        return SQ_ERROR;
    if (retval)
        PushResult(v, result);
    return SQ_OK;
}

SQInteger sq_collectgarbage(HSQUIRRELVM v) { return v->m_shared->CollectGarbage(); }

SQRESULT sq_resurrectunreachable(HSQUIRRELVM v)
{
    v->Push(v->Resurrect());
    return SQ_OK;
}

SQRESULT sq_resume(HSQUIRRELVM v, SQBool retval, SQBool raiseerror)
{
    SSqValue generator = v->At(-1);
    SSqValue result;
    if (!v->Resume(generator, raiseerror != 0, result))
        return SQ_ERROR;
    if (retval)
        PushResult(v, result);
    return SQ_OK;
}

// ---- containers

const void* sq_getidentity(HSQUIRRELVM v, SQInteger idx)
{
    const SSqValue& o = v->At(idx);
    return o.IsRef() ? static_cast<const void*>(o.m_ref) : nullptr;
}

// ---- object handles

void sq_resetobject(HSQOBJECT* po)
{
    po->_type = OT_NULL;
    po->_bits = 0;
}

namespace
{
// The value in stack slot `slot` of the current frame, no reference taken; null and false for a slot outside it.
inline bool ReadFrameSlot(HSQUIRRELVM v, SQInteger slot, HSQOBJECT* po)
{
    if (slot < v->m_stackBase || slot >= v->m_top)
    {
        po->_type = OT_NULL;
        po->_bits = 0;
        return false;
    }
    const SSqValue& o = v->m_stack[slot];
    po->_type = o.m_type;
    std::memcpy(&po->_bits, &o.m_int, sizeof(po->_bits));
    return true;
}
} // namespace

SQRESULT sq_getargobj(HSQUIRRELVM v, SQInteger idx, HSQOBJECT* po)
{
    return ReadFrameSlot(v, idx >= 1 ? v->m_stackBase + idx - 1 : -1, po) ? SQ_OK : SQ_ERROR;
}

SQRESULT sq_getstackobj(HSQUIRRELVM v, SQInteger idx, HSQOBJECT* po)
{
    // Natives read their arguments through here: the index is checked once, and a bad one reads as null.
    ReadFrameSlot(v, idx != 0 ? v->SlotOfIndex(idx) : -1, po);
    return SQ_OK;
}

namespace
{
// Writes a handle's value into a free slot, which takes its own reference.
inline void WriteObject(SSqValue& slot, const HSQOBJECT& obj)
{
    slot.m_type = obj._type;
    std::memcpy(&slot.m_int, &obj._bits, sizeof(obj._bits));
    if (slot.IsRef())
        slot.m_ref->AddRef();
}

// sq_pushobject onto a full stack, out of line.
__attribute__((noinline)) void PushObjectGrowing(HSQUIRRELVM v, HSQOBJECT obj)
{
    if (SSqValue* slot = v->PushSlot())
        WriteObject(*slot, obj);
}
} // namespace

void sq_pushobject(HSQUIRRELVM v, HSQOBJECT obj)
{
    if (v->m_top >= static_cast<SQInteger>(v->m_stack.size())) [[unlikely]]
        return PushObjectGrowing(v, obj);
    WriteObject(v->m_stack[v->m_top++], obj);
}

void sq_addref(HSQUIRRELVM, HSQOBJECT* po)
{
    if ((po->_type & SQOBJECT_REF_COUNTED) != 0)
        reinterpret_cast<NZyrEngine::SSqRefCounted*>(static_cast<std::uintptr_t>(po->_bits))->AddRef();
}

SQBool sq_release(HSQUIRRELVM, HSQOBJECT* po)
{
    if ((po->_type & SQOBJECT_REF_COUNTED) == 0)
        return SQFalse;
    NZyrEngine::SSqRefCounted* object = reinterpret_cast<NZyrEngine::SSqRefCounted*>(static_cast<std::uintptr_t>(po->_bits));
    const bool last = object->m_refs == 1;
    object->Release();
    return last ? SQTrue : SQFalse;
}

namespace
{
// sq_get for everything but a key found in a table: out of line, so that the common read keeps no registers.
__attribute__((noinline)) SQRESULT GetGeneral(HSQUIRRELVM v, SQInteger idx)
{
    SSqValue o = v->At(idx);
    SSqValue key = v->At(-1);
    v->Pop(1);
    if (o.m_type == OT_TABLE)
    {
        if (SSqValue* found = o.m_table->Find(key))
        {
            v->Push(*found);
            return SQ_OK;
        }
        return Fail(v, "the index does not exist");
    }
    if (o.m_type == OT_ARRAY)
    {
        if (!key.IsNumeric())
            return Fail(v, "indexing array with a non-number");
        SQInteger i = key.ToInteger();
        if (i < 0 || i >= static_cast<SQInteger>(o.m_array->m_items.size()))
            return Fail(v, "the index does not exist");
        v->Push(o.m_array->m_items[i]);
        return SQ_OK;
    }
    if (o.m_type == OT_INSTANCE || o.m_type == OT_CLASS)
    {
        SSqValue* found = o.m_type == OT_INSTANCE ? o.m_instance->Member(key) : v->ClassMember(o.m_class, key);
        if (!found)
            return Fail(v, "the index does not exist");
        v->Push(*found);
        return SQ_OK;
    }
    return Fail(v, "sq_get needs a table, an array, a class or an instance");
}
} // namespace

SQRESULT sq_get(HSQUIRRELVM v, SQInteger idx)
{
    const SQInteger top = v->m_top;
    const SQInteger slot = v->SlotOfIndex(idx);
    if (idx != 0 && slot >= v->m_stackBase && slot < top - 1)
    {
        // A table below a string key that is in it: the value takes the key's place on top, without a pop and a
        // push. The key's reference is dropped in place when it is not its string's last one, so the read makes
        // no call and keeps nothing in registers.
        SSqValue* stk = v->m_stack.data();
        const SSqValue& o = stk[slot];
        SSqValue& key = stk[top - 1];
        if (o.m_type == OT_TABLE && key.m_type == OT_STRING && key.m_string->m_refs > 1)
            if (SSqValue* found = o.m_table->FindHinted(key.m_string))
            {
                --key.m_string->m_refs;
                if (found->IsRef())
                    found->m_ref->AddRef();
                key.m_type = found->m_type;
                key.m_int = found->m_int;
                return SQ_OK;
            }
        // An array below an integer index inside it: the element takes the index's place the same way (an
        // integer holds no reference to drop).
        if (o.m_type == OT_ARRAY && key.m_type == OT_INTEGER && key.m_int >= 0 &&
            key.m_int < static_cast<SQInteger>(o.m_array->m_items.size()))
        {
            const SSqValue& found = o.m_array->m_items[static_cast<std::size_t>(key.m_int)];
            if (found.IsRef())
                found.m_ref->AddRef();
            key.m_type = found.m_type;
            key.m_int = found.m_int;
            return SQ_OK;
        }
    }
    return GetGeneral(v, idx);
}

SQRESULT sq_set(HSQUIRRELVM v, SQInteger idx)
{
    SSqValue o = v->At(idx);
    SSqValue key = v->At(-2);
    SSqValue value = v->At(-1);
    v->Pop(2);
    return v->Set(o, key, value) ? SQ_OK : SQ_ERROR;
}

SQRESULT sq_newslot(HSQUIRRELVM v, SQInteger idx, SQBool bstatic)
{
    SSqValue o = v->At(idx);
    SSqValue key = v->At(-2);
    SSqValue value = v->At(-1);
    v->Pop(2);
    if (o.m_type == OT_CLASS)
        return v->NewClassSlot(o.m_class, key, value, bstatic != 0) ? SQ_OK : SQ_ERROR;
    if (o.m_type != OT_TABLE)
        return Fail(v, "sq_newslot needs a table or a class");
    return v->NewSlot(o, key, value) ? SQ_OK : SQ_ERROR;
}

SQRESULT sq_deleteslot(HSQUIRRELVM v, SQInteger idx, SQBool pushval)
{
    SSqValue o = v->At(idx);
    SSqValue key = v->At(-1);
    v->Pop(1);
    SSqValue removed;
    if (!v->Delete(o, key, removed))
        return SQ_ERROR;
    if (pushval)
        v->Push(removed);
    return SQ_OK;
}

SQRESULT sq_next(HSQUIRRELVM v, SQInteger idx)
{
    SSqValue o = v->At(idx);
    SSqValue& iterator = v->At(-1);
    SQInteger position = iterator.m_type == OT_INTEGER ? iterator.m_int : 0;
    if (o.m_type == OT_TABLE)
    {
        SSqValue key, value;
        if (!o.m_table->Next(position, key, value))
            return SQ_ERROR;
        iterator = SSqValue::Integer(position);
        v->Push(key);
        v->Push(value);
        return SQ_OK;
    }
    if (o.m_type == OT_ARRAY)
    {
        if (position < 0 || position >= static_cast<SQInteger>(o.m_array->m_items.size()))
            return SQ_ERROR;
        iterator = SSqValue::Integer(position + 1);
        SSqValue value = o.m_array->m_items[position];
        v->Push(SSqValue::Integer(position));
        v->Push(value);
        return SQ_OK;
    }
    return Fail(v, "sq_next needs a table or an array");
}

SQRESULT sq_arrayappend(HSQUIRRELVM v, SQInteger idx)
{
    const SSqValue& o = v->At(idx);
    if (o.m_type != OT_ARRAY)
        return Fail(v, "sq_arrayappend needs an array");
    SSqArray* array = o.m_array;
    if (static_cast<SQInteger>(array->m_items.size()) >= kSqMaxArraySize)
        return Fail(v, "array too big");
    // The value moves from the top slot into the array (o may be that slot: the array then holds itself).
    array->m_items.push_back(static_cast<SSqValue&&>(v->At(-1)));
    v->Pop(1);
    return SQ_OK;
}

SQRESULT sq_arrayappendintegerarray(HSQUIRRELVM v, SQInteger idx, const SQInteger* values, SQInteger count)
{
    const SSqValue& o = v->At(idx);
    if (o.m_type != OT_ARRAY)
        return Fail(v, "sq_arrayappendintegerarray needs an array");
    SSqArray* array = o.m_array;
    if (static_cast<SQInteger>(array->m_items.size()) >= kSqMaxArraySize)
        return Fail(v, "array too big");
    array->m_items.push_back(MakeIntegerArray(v, values, count));
    return SQ_OK;
}

SQRESULT sq_arrayreserve(HSQUIRRELVM v, SQInteger idx, SQInteger count)
{
    const SSqValue& o = v->At(idx);
    if (o.m_type != OT_ARRAY)
        return Fail(v, "sq_arrayreserve needs an array");
    if (count < 0 || count > kSqMaxArraySize)
        return Fail(v, "invalid array size");
    o.m_array->m_items.reserve(static_cast<std::size_t>(count));
    return SQ_OK;
}

SQRESULT sq_arrayresize(HSQUIRRELVM v, SQInteger idx, SQInteger newsize)
{
    SSqValue o = v->At(idx);
    if (o.m_type != OT_ARRAY)
        return Fail(v, "sq_arrayresize needs an array");
    if (newsize < 0 || newsize > kSqMaxArraySize)
        return Fail(v, "invalid array size");
    o.m_array->m_items.resize(newsize);
    return SQ_OK;
}

SQRESULT sq_clear(HSQUIRRELVM v, SQInteger idx)
{
    SSqValue o = v->At(idx);
    if (o.m_type == OT_TABLE)
        o.m_table->Clear();
    else if (o.m_type == OT_ARRAY)
        o.m_array->m_items.clear();
    else
        return Fail(v, "sq_clear needs a table or an array");
    return SQ_OK;
}
