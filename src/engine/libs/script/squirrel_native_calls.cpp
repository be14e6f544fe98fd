// The native side of script calls: positional argument readers, result pushers, and calls queued into a script
// for its next run.
#include "script/squirrel_script.h"
#include "script/squirrel_stack_scope.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Slots count from 1, and slot 1 holds the call's "this", so argument n sits in slot n + 1.
// Squirrel also accepts negative slots relative to the top; those are refused here.
bool HasSlot(HSQUIRRELVM vm, i64 slot)
{
    return slot >= 1 && slot <= sq_gettop(vm);
}

// An integer, or a real truncated toward zero. Type and payload come from one stack read, as
// natives read their arguments at every call.
bool ReadInteger(HSQUIRRELVM vm, SQInteger slot, i64* out)
{
    // An integer's payload is copied straight out of the stack object. Only a real goes on to
    // sq_getinteger, so -2.7 gives -2, while other types, bools included, fail and leave *out
    // unchanged.
    HSQOBJECT value;
    (void)sq_getstackobj(vm, slot, &value);
    if (value._type == OT_INTEGER)
    {
        std::memcpy(out, &value._bits, sizeof(*out));
        return true;
    }
    SQInteger truncated = 0;
    if (value._type != OT_FLOAT || SQ_FAILED(sq_getinteger(vm, slot, &truncated)))
        return false;
    *out = truncated;
    return true;
}

// A real, or an integer converted.
bool ReadFloat(HSQUIRRELVM vm, SQInteger slot, f32* out)
{
    HSQOBJECT value;
    (void)sq_getstackobj(vm, slot, &value);
    if (value._type == OT_FLOAT)
    {
        static_assert(sizeof(SQFloat) == sizeof(f32));
        std::memcpy(out, &value._bits, sizeof(*out));
        return true;
    }
    if (value._type != OT_INTEGER)
        return false;
    // An f32 holds whole numbers exactly only up to 16,777,216, so 16,777,217 comes out as
    // 16,777,216.
    i64 integer = 0;
    std::memcpy(&integer, &value._bits, sizeof(integer));
    *out = static_cast<f32>(integer);
    return true;
}
} // namespace

// Strict about type: an integer 1 or 0 is not taken as a bool and yields def.
bool CSquirrelScript::GetArgBool(i64 n, bool def)
{
    const i64 slot = n + 1;
    SQBool value = 0;
    if (!HasSlot(m_vm, slot) || sq_gettype(m_vm, slot) != OT_BOOL || SQ_FAILED(sq_getbool(m_vm, slot, &value)))
        return def;
    return value != 0;
}

i64 CSquirrelScript::GetStackNumber(i64 slot, i64 def)
{
    // A slot past the top reads as null, so only the bottom bound needs a test of its own.
    i64 value = 0;
    return slot >= 1 && ReadInteger(m_vm, slot, &value) ? value : def;
}

f64 CSquirrelScript::GetStackReal(i64 slot, f64 def)
{
    f32 value = 0;
    // The default is narrowed to f32 as well, so both outcomes have the same precision: a default
    // of 0.1 returns as about 0.100000001.
    return HasSlot(m_vm, slot) && ReadFloat(m_vm, slot, &value) ? static_cast<f64>(value)
                                                               : static_cast<f64>(static_cast<f32>(def));
}

f32 CSquirrelScript::GetArgFloat(i64 n, f32 def)
{
    return static_cast<f32>(GetStackReal(n + 1, static_cast<f64>(def)));
}

// The returned text belongs to the VM and is valid only while the VM keeps that string, so copy it
// to hold it longer. Numbers are not converted to text; they yield def.
const char* CSquirrelScript::GetArgString(i64 n, const char* def)
{
    const i64 slot = n + 1;
    const SQChar* text = nullptr;
    if (!HasSlot(m_vm, slot) || sq_gettype(m_vm, slot) != OT_STRING || SQ_FAILED(sq_getstring(m_vm, slot, &text)))
        return def;
    return text;
}

// A string is hashed to its symbol, and a number is taken as the symbol's 64-bit value itself. A
// missing slot gives a default-constructed symbol, whereas a present value that is not a number
// falls back to -1, which is all bits set.
CSymbol64 CSquirrelScript::GetStackSymbol(i64 slot)
{
    if (!HasSlot(m_vm, slot))
        return CSymbol64();
    if (sq_gettype(m_vm, slot) == OT_STRING)
    {
        const SQChar* text = nullptr;
        if (SQ_FAILED(sq_getstring(m_vm, slot, &text)))
            return CSymbol64();
        return CSymbol64(CSymbol64::HashString(text));
    }
    return CSymbol64(static_cast<u64>(GetStackInteger(slot, -1)));
}

CSymbol64 CSquirrelScript::GetArgSymbol(i64 n)
{
    return GetStackSymbol(n + 1);
}

// Fills values from the front of the array. Elements past its end, or of a type read does not
// accept, leave their entry as it was, so callers should preset defaults: with count 4 and a
// 2-element array, values[2] and values[3] are unchanged. The slot must be counted from the
// bottom, since the iteration pushes onto the stack.
template <class T, class TRead> void CSquirrelScript::ReadStackArray(i64 slot, u64 count, T* values, TRead read)
{
    if (!HasSlot(m_vm, slot) || sq_gettype(m_vm, slot) != OT_ARRAY)
        return;
    SSquirrelAllocatorScope allocator;
    // With 3 values on the stack, the iterator goes to slot 4, and each sq_next puts the key in 5
    // and the element in 6, hence iterator + 2 below. Cutting back to the iterator readies the
    // next step, and the last cut removes it too.
    const SQInteger iterator = sq_gettop(m_vm) + 1;
    sq_pushnull(m_vm);
    for (u64 i = 0; i < count; ++i)
    {
        if (SQ_FAILED(sq_next(m_vm, slot)))
            break;
        read(static_cast<SQInteger>(iterator + 2), &values[i]);
        sq_settop(m_vm, iterator);
    }
    sq_settop(m_vm, iterator - 1);
}

void CSquirrelScript::GetStackFloatArray(i64 slot, u64 count, f32* values)
{
    ReadStackArray(slot, count, values, [this](SQInteger element, f32* out) {
        f32 value = 0;
        if (ReadFloat(m_vm, element, &value))
            *out = value;
    });
}

void CSquirrelScript::GetStackIntArray(i64 slot, u64 count, i32* values)
{
    ReadStackArray(slot, count, values, [this](SQInteger element, i32* out) {
        i64 value = 0;
        // Keeps the low 32 bits, so 4,294,967,297 becomes 1. GetStackInt64Array keeps the full
        // value.
        if (ReadInteger(m_vm, element, &value))
            *out = static_cast<i32>(value);
    });
}

void CSquirrelScript::GetStackInt64Array(i64 slot, u64 count, i64* values)
{
    ReadStackArray(slot, count, values, [this](SQInteger element, i64* out) {
        i64 value = 0;
        if (ReadInteger(m_vm, element, &value))
            *out = value;
    });
}

void CSquirrelScript::GetArgFloatArray(i64 n, u64 count, f32* values)
{
    GetStackFloatArray(n + 1, count, values);
}

void CSquirrelScript::GetArgIntArray(i64 n, u64 count, i32* values)
{
    GetStackIntArray(n + 1, count, values);
}

void CSquirrelScript::GetArgInt64Array(i64 n, u64 count, i64* values)
{
    GetStackInt64Array(n + 1, count, values);
}

// Pushes of plain values need no allocator scope: the VM's own memory goes to the Fast Heap through its hooks.
void CSquirrelScript::PushBool(bool value)
{
    sq_pushbool(m_vm, value ? SQTrue : SQFalse);
}

void CSquirrelScript::PushFloat(f32 value)
{
    sq_pushfloat(m_vm, value);
}

void CSquirrelScript::PushString(const char* text)
{
    SSquirrelAllocatorScope allocator;
    // sq_pushstring pushes a null for a null pointer, so the text is replaced first and the script
    // gets a string either way. The -1 makes Squirrel measure the length itself.
    sq_pushstring(m_vm, text != nullptr ? text : "", -1);
}

// Squirrel stores the bare address and does not free it, so whatever it points to must outlive the
// script's use of it.
void CSquirrelScript::PushUserPointer(void* pointer)
{
    sq_pushuserpointer(m_vm, pointer);
}

// The 1 tells Squirrel that the value on top of the stack is the native's result, so nothing may
// be pushed between this and the native's return.
SQInteger CSquirrelScript::ReturnBool(bool value)
{
    sq_pushbool(m_vm, value ? SQTrue : SQFalse);
    return 1;
}

SQInteger CSquirrelScript::ReturnFloat(f32 value)
{
    PushFloat(value);
    return 1;
}

SQInteger CSquirrelScript::ReturnString(const char* text)
{
    PushString(text);
    return 1;
}

// Builds a call record that stays on the VM stack: the function, an array whose element 0 is the
// argument count, then the "this" object. Arguments follow through AddCallArgument. On failure the
// stack is cut back to where it was and the pending fields are not changed.
bool CSquirrelScript::BeginCallOn(const char* functionPath, const char* thisPath, bool report)
{
    SSquirrelAllocatorScope allocator;
    const SQInteger top = sq_gettop(m_vm);
    PushSelf();
    if (!PushPathValue(functionPath, report))
    {
        sq_settop(m_vm, top);
        return false;
    }
    const SQObjectType type = sq_gettype(m_vm, -1);
    if (type == OT_GENERATOR)
    {
        // A generator takes neither "this" nor arguments, so its record is the generator alone.
        m_pendingCount = 0;
    }
    else if (type == OT_CLOSURE || type == OT_NATIVECLOSURE || type == OT_CLASS)
    {
        // The count starts at 1 because Squirrel counts "this" as the first parameter of a call.
        sq_newarray(m_vm, 0);
        sq_pushinteger(m_vm, 1);
        (void)sq_arrayappend(m_vm, -2);
        PushSelf();
        if (!PushPathValue(thisPath, report) || !(sq_gettype(m_vm, -1) == OT_TABLE || sq_gettype(m_vm, -1) == OT_INSTANCE))
        {
            sq_settop(m_vm, top);
            return false;
        }
        m_pendingCount = 1;
    }
    else
    {
        sq_settop(m_vm, top);
        return false;
    }
    // -1 means no record is waiting. Only the first one sets the base; later records pile up above
    // it.
    if (m_pendingBase == -1)
        m_pendingBase = top + 1;
    return true;
}

bool CSquirrelScript::BeginCall(const char* functionPath, bool report)
{
    return BeginCallOn(functionPath, "", report);
}

// Call this after pushing the argument, as the slot arithmetic counts it. With the array in slot 8
// and "this" in 9, the first argument makes the top 10 and the count 2, and 10 - 2 is 8. For a
// generator that slot holds no array, so no count is written.
void CSquirrelScript::AddCallArgument()
{
    SSquirrelAllocatorScope allocator;
    m_pendingCount += 1;
    // The record's array sits pending count + 1 slots below the top.
    const SQInteger arraySlot = sq_gettop(m_vm) - m_pendingCount;
    if (sq_gettype(m_vm, arraySlot) != OT_ARRAY)
        return;
    sq_pushinteger(m_vm, 0);
    sq_pushinteger(m_vm, m_pendingCount);
    (void)sq_set(m_vm, arraySlot);
}
// Writes into the array the script passed as argument n, which the caller sees because Squirrel
// arrays are shared by reference. For n = 2 the paths run from "$2[0]" to "$2[3]".
void CSquirrelScript::SetArgReal4(i64 n, f32 a, f32 b, f32 c, f32 d)
{
    const f32 values[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
    {
        char path[64];
        std::snprintf(path, sizeof(path), "$%lld[%d]", static_cast<long long>(n), i);
        (void)SetReal(path, values[i]);
    }
}
} // namespace NZyrEngine
