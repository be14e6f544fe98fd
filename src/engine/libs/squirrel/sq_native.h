#pragma once
// Helpers of native library functions: arguments of the running call, results and errors.

#include "squirrel/sq_vm.h"

#include <initializer_list>

namespace NZyrEngine
{
namespace NSqNative
{
// Argument i of the running native: 0 is `this`.
inline SSqValue Arg(CSqVm* v, SQInteger i)
{
    SQInteger slot = v->m_stackBase + i;
    return slot < v->m_top ? v->m_stack[slot] : SSqValue();
}
inline SQInteger ArgCount(CSqVm* v) { return v->m_top - v->m_stackBase; } // with `this`
// Pushes a native's result; out of line, as the library natives are not the hot path.
SQInteger Return(CSqVm* v, const SSqValue& r);
inline SQInteger Error(CSqVm* v, const char* message)
{
    v->Raise("%s", message);
    return SQ_ERROR;
}
// Checks the count of arguments after `this`.
inline bool Arity(CSqVm* v, SQInteger least, SQInteger most)
{
    SQInteger n = ArgCount(v) - 1;
    if (n < least || n > most)
    {
        v->Raise("wrong number of parameters");
        return false;
    }
    return true;
}
inline bool IntegerArg(CSqVm* v, SQInteger i, SQInteger& out)
{
    SSqValue a = Arg(v, i);
    if (!a.IsNumeric())
    {
        v->Raise("parameter %lld has an invalid type '%s' ; expected: 'integer'", static_cast<long long>(i),
                 SqTypeName(a.m_type));
        return false;
    }
    out = a.ToInteger();
    return true;
}

inline bool FloatArg(CSqVm* v, SQInteger i, SQFloat& out)
{
    SSqValue a = Arg(v, i);
    if (!a.IsNumeric())
    {
        v->Raise("parameter %lld has an invalid type '%s' ; expected: 'float'", static_cast<long long>(i),
                 SqTypeName(a.m_type));
        return false;
    }
    out = a.ToFloat();
    return true;
}
inline bool StringArg(CSqVm* v, SQInteger i, SSqString*& out)
{
    SQInteger slot = v->m_stackBase + i;
    if (slot >= v->m_top || v->m_stack[slot].m_type != OT_STRING)
    {
        v->Raise("parameter %lld has an invalid type '%s' ; expected: 'string'", static_cast<long long>(i),
                 SqTypeName(slot < v->m_top ? v->m_stack[slot].m_type : OT_NULL));
        return false;
    }
    out = v->m_stack[slot].m_string; // kept alive by its argument slot
    return true;
}

struct SEntry
{
    const char* m_name;
    SQFUNCTION m_function;
};

// A table of native functions by name (or those functions added to into).
inline SSqValue MakeTable(CSqVm* v, std::initializer_list<SEntry> entries, SSqTable* into = nullptr)
{
    SSqValue table = into ? SSqValue(into) : SSqValue(SSqTable::Make(v->m_shared));
    for (const SEntry& e : entries)
        table.m_table->Insert(v->m_shared->String(e.m_name),
                              SSqValue(SqNew<SSqNativeClosure>(v->m_shared, e.m_function)));
    return table;
}
// A native class with these methods (a "constructor" entry is its constructor).
inline SSqValue MakeNativeClass(CSqVm* v, std::initializer_list<SEntry> methods)
{
    SSqValue cls(SSqClass::Make(v->m_shared, nullptr));
    for (const SEntry& e : methods)
        cls.m_class->AddMember(v->m_shared->String(e.m_name),
                               SSqValue(SqNew<SSqNativeClosure>(v->m_shared, e.m_function)), false);
    return cls;
}

// The table on top of the stack that a library registers into; null (with an error) otherwise.
inline SSqTable* LibraryTarget(CSqVm* v, const char* library)
{
    SSqValue& target = v->At(-1);
    if (target.m_type != OT_TABLE)
    {
        v->Raise("the %s library needs a table", library);
        return nullptr;
    }
    return target.m_table;
}
} // namespace NSqNative
} // namespace NZyrEngine
