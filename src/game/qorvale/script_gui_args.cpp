/*
 * Finds gui native bodies by name, ties gui scopes to script locations and gives direct access to
 * array arguments on the Squirrel stack. CGuiScopeStamp sets the location while scopes are opened;
 * after a close, ReportNewScopeMismatch passes a located mismatch through ScopeMismatchHook to the
 * observer. The single-element reads of CGuiArgArray go through Push, which leaves exactly one
 * value for the caller to pop. Its writes try the element in place first and fall back to the
 * script's path writer.
 */
#include "game/qorvale/script_gui_args.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
ScopeMismatchObserver g_scopeMismatchObserver = nullptr;
}

SQFUNCTION FindGuiNativeBody(const char* name)
{
    // The tables are searched in this order and the first match wins, so a name present in two
    // tables resolves to the earlier one. The compare is by strcmp, so name must not be null.
    for (std::span<const SGuiNativeBody> table :
         {GuiStateBodies(), GuiWidgetBodies(), GuiLayoutBodies(), GuiDrawBodies(), GuiPadBodies()})
        for (const SGuiNativeBody& body : table)
            if (std::strcmp(body.name, name) == 0)
                return body.function;
    return nullptr;
}

void ScopeMismatchHook(const char* source, i64 line, const char* function)
{
    if (g_scopeMismatchObserver != nullptr)
        g_scopeMismatchObserver(source, line, function);
}

void SetScopeMismatchObserver(ScopeMismatchObserver observer)
{
    g_scopeMismatchObserver = observer;
}

CGuiScopeStamp::CGuiScopeStamp(HSQUIRRELVM vm)
{
    const SQChar* source = nullptr;
    const SQChar* function = nullptr;
    SQInteger line = -1;
    // Without a known location the old one is cleared, so that new scopes are not blamed on an
    // earlier script line.
    if (vm != nullptr && SQ_SUCCEEDED(sq_getscriptlocation(vm, &source, &function, &line)))
        NZyrGui::SetScopeLocation(source, function, static_cast<i64>(line));
    else
        NZyrGui::ClearScopeLocation();
}

CGuiScopeStamp::~CGuiScopeStamp()
{
    // The location is cleared, not set back to a previous one, so stamps are not meant to be
    // nested.
    NZyrGui::ClearScopeLocation();
}

void ReportNewScopeMismatch()
{
    if (!NZyrGui::HasNewScopeMismatch())
        return;
    const char* source = nullptr;
    const char* function = nullptr;
    i64 line = -1;
    NZyrGui::GetScopeMismatch(&source, &function, &line);
    // Mismatches without a source text or with line -1 are dropped. The function name is not
    // tested, so an observer has to cope with a null one.
    if (source != nullptr && source[0] != '\0' && line != -1)
        ScopeMismatchHook(source, line, function);
}

// Slot 1 of a native's stack holds the environment object, so argument 1 is in slot 2. The slot
// counts from the bottom and therefore stays right while Push puts values on top.
CGuiArgArray::CGuiArgArray(CSquirrelScript* script, i64 n)
    : m_script(script), m_vm(script->GetVm()), m_n(n), m_slot(static_cast<SQInteger>(n + 1))
{
    // In all other cases the size stays 0 and reads give their defaults. It is taken once, so
    // growth through a later write does not show in Size.
    if (n >= 1 && m_slot <= sq_gettop(m_vm) && sq_gettype(m_vm, m_slot) == OT_ARRAY)
        m_size = static_cast<u64>(sq_getsize(m_vm, m_slot));
}

bool CGuiArgArray::Push(u64 i, u64 inner) const
{
    if (i >= m_size)
        return false;
    sq_pushinteger(m_vm, static_cast<SQInteger>(i));
    // sq_get replaces the pushed key with the element, or on failure removes the key, so nothing
    // is left to pop here.
    if (SQ_FAILED(sq_get(m_vm, m_slot)))
        return false;
    if (inner == kNone)
        return true;
    if (sq_gettype(m_vm, -1) != OT_ARRAY || inner >= static_cast<u64>(sq_getsize(m_vm, -1)))
    {
        sq_pop(m_vm, 1);
        return false;
    }
    sq_pushinteger(m_vm, static_cast<SQInteger>(inner));
    if (SQ_FAILED(sq_get(m_vm, -2)))
    {
        sq_pop(m_vm, 1);
        return false;
    }
    // Takes the outer array out from under the inner element. Push(2, 0) goes from array 2, to
    // array 2 and its element 0, to that element alone, so callers pop one value in either form.
    sq_remove(m_vm, -2);
    return true;
}

// The text is lent by the VM and must not be kept once the element may have been replaced or the
// array released.
const char* CGuiArgArray::String(u64 i, bool nested) const
{
    const char* text = "";
    if (!Push(i, nested ? 0 : kNone))
        return text;
    // The array keeps the text alive after the pop.
    if (sq_gettype(m_vm, -1) == OT_STRING)
        (void)sq_getstring(m_vm, -1, &text);
    sq_pop(m_vm, 1);
    return text;
}

u64 CGuiArgArray::Strings(const char** texts, u64 count, bool nested) const
{
    if (m_size == 0)
        return 0;
    // Inner index -1 stands for the elements themselves. The smaller of count and size is
    // requested: count 5 on an array of 3 asks for 3.
    const SQInteger read = sq_getarraystrings(m_vm, m_slot, nested ? 0 : -1, texts,
                                              static_cast<SQInteger>(count < m_size ? count : m_size));
    if (read < 0)
        return 0;
    for (SQInteger i = 0; i < read; ++i)
        if (texts[i] == nullptr)
            texts[i] = "";
    return static_cast<u64>(read);
}

i64 CGuiArgArray::Integer(u64 i, i64 def) const
{
    if (!Push(i, kNone))
        return def;
    SQInteger value = def;
    // sq_getinteger would also convert a real, so the type test is what makes 2.0 give def instead
    // of 2.
    if (sq_gettype(m_vm, -1) == OT_INTEGER)
        (void)sq_getinteger(m_vm, -1, &value);
    sq_pop(m_vm, 1);
    return value;
}

f32 CGuiArgArray::Real(u64 i, u64 inner, f32 def) const
{
    if (!Push(i, inner))
        return def;
    SQFloat value = def;
    // An integer element gives def too: a script list has to hold 1.0, not 1, to be read as a
    // real.
    if (sq_gettype(m_vm, -1) == OT_FLOAT)
        (void)sq_getfloat(m_vm, -1, &value);
    sq_pop(m_vm, 1);
    return static_cast<f32>(value);
}

bool CGuiArgArray::Bool(u64 i, bool def) const
{
    if (!Push(i, kNone))
        return def;
    SQBool value = def;
    if (sq_gettype(m_vm, -1) == OT_BOOL)
        (void)sq_getbool(m_vm, -1, &value);
    sq_pop(m_vm, 1);
    return value != 0;
}

void CGuiArgArray::SetInteger(u64 i, i64 value)
{
    if (i < m_size && Push(i, kNone))
    {
        // Only an element that already is an integer is replaced in place, so a list keeps its
        // kinds. The old value is popped before the key and the new value are pushed for sq_set.
        const bool same = sq_gettype(m_vm, -1) == OT_INTEGER;
        sq_pop(m_vm, 1);
        if (same)
        {
            sq_pushinteger(m_vm, static_cast<SQInteger>(i));
            sq_pushinteger(m_vm, static_cast<SQInteger>(value));
            if (SQ_SUCCEEDED(sq_set(m_vm, m_slot)))
                return;
        }
    }
    // Builds the path form of the same element, "$1[7]" for argument 1 and index 7. The longest
    // path has 43 characters, so 48 bytes suffice.
    char path[48];
    std::snprintf(path, sizeof(path), "$%lld[%llu]", static_cast<long long>(m_n), static_cast<unsigned long long>(i));
    (void)m_script->SetInteger(path, value);
}

void CGuiArgArray::SetReal(u64 i, f32 value)
{
    if (i < m_size && Push(i, kNone))
    {
        // An integer element is not overwritten with a real here but left to the path writer.
        const bool same = sq_gettype(m_vm, -1) == OT_FLOAT;
        sq_pop(m_vm, 1);
        if (same)
        {
            sq_pushinteger(m_vm, static_cast<SQInteger>(i));
            sq_pushfloat(m_vm, static_cast<SQFloat>(value));
            if (SQ_SUCCEEDED(sq_set(m_vm, m_slot)))
                return;
        }
    }
    char path[48];
    std::snprintf(path, sizeof(path), "$%lld[%llu]", static_cast<long long>(m_n), static_cast<unsigned long long>(i));
    (void)m_script->SetFloat(path, value);
}

void WriteArgVec2(CSquirrelScript* script, i64 n, NZyrGui::SVec2 value)
{
    char path[32];
    std::snprintf(path, sizeof(path), "$%lld[0]", static_cast<long long>(n));
    (void)script->SetFloat(path, value.x);
    std::snprintf(path, sizeof(path), "$%lld[1]", static_cast<long long>(n));
    (void)script->SetFloat(path, value.y);
}

void WriteArgVec4(CSquirrelScript* script, i64 n, const f32 (&values)[4])
{
    script->SetArgReal4(n, values[0], values[1], values[2], values[3]);
}
} // namespace NZyrEngine
