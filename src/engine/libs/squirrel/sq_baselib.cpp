// Base functions of the root table and the default delegates of the built-in types.
#include "squirrel/sq_native.h"
#include "squirrel/sq_vm.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace NZyrEngine
{
namespace
{
using namespace NSqNative;

// Calls fn with `this` and args; the result lands in out.
bool CallWith(CSqVm* v, const SSqValue& fn, const SSqValue& self, std::initializer_list<SSqValue> args, SSqValue& out)
{
    // Reserve room for `this` plus the arguments before the pushes, since they write to the stack
    // directly and check nothing.
    if (!v->Reserve(static_cast<SQInteger>(args.size()) + 1))
        return false;
    // An index rather than a pointer, taken before the pushes, so it names the slot of `this` and
    // the arguments follow it. With two arguments Invoke is told 3.
    SQInteger base = v->m_top;
    v->m_stack[v->m_top++] = self;
    for (const SSqValue& a : args)
        v->m_stack[v->m_top++] = a;
    return v->Invoke(fn, base, static_cast<SQInteger>(args.size()) + 1, false, out);
}

// Start and end of a slice with negative positions counted from the end.
bool SliceRange(CSqVm* v, SQInteger length, SQInteger& start, SQInteger& end)
{
    // Arity counts the script's arguments without `this`, while ArgCount includes it. That is why
    // an end position is present only when ArgCount is above 2.
    if (!Arity(v, 1, 2) || !IntegerArg(v, 1, start))
        return false;
    end = length;
    if (ArgCount(v) > 2 && !IntegerArg(v, 2, end))
        return false;
    // On a length of 5, slice(-3, -1) becomes start 2 and end 4, which is two elements. The shift
    // is made once, so -6 becomes -1 and fails the check below.
    if (start < 0)
        start += length;
    if (end < 0)
        end += length;
    // Start and end may be equal, even at the length itself, and give an empty slice. A negative
    // end needs no test of its own: with start at least 0 it fails start > end.
    if (start < 0 || end > length || start > end)
    {
        v->Raise("slice out of range");
        return false;
    }
    return true;
}

// ---- base functions

// Prints the text of the argument through one of the shared print hooks.
SQInteger PrintThrough(HSQUIRRELVM v, SQPRINTFUNCTION hook)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    // Held in a local so that the characters stay alive while the hook reads them.
    SSqValue s = v->ToString(Arg(v, 1));
    // The text goes in as an argument of "%s", never as the format, so a percent sign in a
    // script's string prints as it stands. Without a hook the text is dropped and the call still
    // succeeds.
    if (hook)
        hook(v, "%s", s.m_string->m_chars);
    return 0;
}
// The hook is read from the shared state on each call, so a hook replaced by the host takes effect
// at the next print.
SQInteger BasePrint(HSQUIRRELVM v) { return PrintThrough(v, v->m_shared->m_print); }
SQInteger BaseError(HSQUIRRELVM v) { return PrintThrough(v, v->m_shared->m_errorPrint); }

SQInteger BaseType(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    return Return(v, v->m_shared->String(SqTypeName(Arg(v, 1).m_type)));
}

SQInteger BaseArray(HSQUIRRELVM v)
{
    SQInteger size;
    if (!Arity(v, 1, 2) || !IntegerArg(v, 1, size))
        return SQ_ERROR;
    // Both limits are tested before the array is made, so a bad size never reaches the allocation.
    if (size < 0)
        return Error(v, "negative size");
    if (size > kSqMaxArraySize)
        return Error(v, "array too big");
    SSqArray* a = SSqArray::Make(v->m_shared, size);
    // The array is owned by a value from here on, before anything else is done with it.
    SSqValue result(a);
    // Relies on Arg giving null for an argument that was not passed, so array(3) holds three
    // nulls.
    SSqValue fill = Arg(v, 2);
    // Every slot gets the same value. With a table as the fill, array(3, t) holds three references
    // to one table, not three tables.
    for (SSqValue& item : a->m_items)
        item = fill;
    return Return(v, result);
}

// Returns no value when the condition holds. Otherwise the error is the caller's message or a
// fixed text.
SQInteger BaseAssert(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 2))
        return SQ_ERROR;
    if (Arg(v, 1).IsTrue())
        return 0;
    if (ArgCount(v) > 2)
    {
        // The message may have any type, as it is turned into a string first. That happens only on
        // failure, so a passing assert does not pay for it.
        v->RaiseValue(v->ToString(Arg(v, 2)));
        return SQ_ERROR;
    }
    return Error(v, "assertion failed");
}

SQInteger BaseGetRootTable(HSQUIRRELVM v) { return Return(v, v->m_shared->m_root); }
SQInteger BaseGetConstTable(HSQUIRRELVM v) { return Return(v, v->m_shared->m_consts); }

// Compiles the text and returns the resulting closure without calling it; the script runs it when
// it wants to.
SQInteger BaseCompileString(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 2))
        return SQ_ERROR;
    SSqValue source = Arg(v, 1);
    SSqValue name = Arg(v, 2);
    if (source.m_type != OT_STRING)
        return Error(v, "compilestring needs a string");
    SSqValue closure;
    // The buffer name is optional and not enforced: a missing one, or one that is not a string,
    // falls back to "unnamedbuffer" instead of raising an error.
    if (!v->Compile(source.m_string->m_chars, source.m_string->m_length,
                    name.m_type == OT_STRING ? name.m_string->m_chars : "unnamedbuffer", false, closure))
        return SQ_ERROR;
    return Return(v, closure);
}

// ---- shared by several types

SQInteger ToStringAny(HSQUIRRELVM v) { return Return(v, v->ToString(Arg(v, 0))); }

// A string's integer is the number its text starts with, in decimal ("12abc" is 12, "0x1f" is 0, "1e3" is 1);
// one with a decimal point is read as a float and truncated ("2.9e1" is 29). Past the integer range it stops at the
// nearest end. A text that starts with no number cannot convert.
SQInteger ToIntegerAny(HSQUIRRELVM v)
{
    // The scan below only decides which parser applies. The chosen parser then reads again from
    // the start of the text, so it sees the leading spaces and the sign too.
    SSqValue self = Arg(v, 0);
    if (self.m_type == OT_STRING)
    {
        const char* s = self.m_string->m_chars;
        const char* p = s;
        // The cast matters here and in the calls below: the ctype functions are undefined for a
        // negative char, which bytes above 127 can be.
        while (std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '+' || *p == '-')
            ++p;
        // Marks the place after the sign, so p == digits later means that no digit was read, as in
        // "" or "-".
        const char* digits = p;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p;
        // A point counts only with a digit on at least one side: "5." and ".5" are floats, while
        // "." alone goes on to the error below. "-2.9" is read as -2.9 and truncated to -2.
        if (*p == '.' && (p > digits || std::isdigit(static_cast<unsigned char>(p[1]))))
            return Return(v, SSqValue::Integer(SqFloatToInteger(std::strtod(s, nullptr))));
        if (p == digits)
            return Error(v, "cannot convert the string");
        // strtoll stops at the first character that is no digit and clamps to the ends of the long
        // long range on overflow.
        return Return(v, SSqValue::Integer(std::strtoll(s, nullptr, 10)));
    }
    return Return(v, SSqValue::Integer(self.ToInteger()));
}

// Stricter than tointeger for strings: the text must be a number up to its end, so "12abc" fails
// here but gives 12 there. Exponents count, so "1e3" is 1000 here and 1 there.
SQInteger ToFloatAny(HSQUIRRELVM v)
{
    SSqValue self = Arg(v, 0);
    if (self.m_type == OT_STRING)
    {
        const char* s = self.m_string->m_chars;
        char* end = nullptr;
        double d = std::strtod(s, &end);
        // end == s means that nothing was read, as with an empty text. Any character left over is
        // an error as well, even a trailing space, though strtod skips leading ones.
        if (end == s || *end != 0)
            return Error(v, "cannot convert the string");
        return Return(v, SSqValue::Float(static_cast<SQFloat>(d)));
    }
    return Return(v, SSqValue::Float(self.ToFloat()));
}

// Serves strings, tables and arrays alike, and is registered without On. The switch is the type
// check, so a script calling it on another type gets an error.
SQInteger LengthAny(HSQUIRRELVM v)
{
    SSqValue self = Arg(v, 0);
    switch (self.m_type)
    {
    case OT_STRING: return Return(v, SSqValue::Integer(self.m_string->m_length));
    case OT_TABLE: return Return(v, SSqValue::Integer(self.m_table->m_count));
    case OT_ARRAY: return Return(v, SSqValue::Integer(static_cast<SQInteger>(self.m_array->m_items.size())));
    default: return Error(v, "the object has no length");
    }
}

// Empties the object in place, so every holder of the same table or array sees it empty. Returns
// `this` for chaining; a value of another type comes back unchanged.
SQInteger ClearAny(HSQUIRRELVM v)
{
    SSqValue self = Arg(v, 0);
    if (self.m_type == OT_TABLE)
        self.m_table->Clear();
    else if (self.m_type == OT_ARRAY)
        self.m_array->m_items.clear();
    return Return(v, self);
}

// ---- strings

SQInteger StringSlice(HSQUIRRELVM v)
{
    SSqValue self = Arg(v, 0);
    SQInteger start, end;
    if (!SliceRange(v, self.m_string->m_length, start, end))
        return SQ_ERROR;
    // The second number is a length, not an end: "hello".slice(1, 3) copies 2 characters from
    // offset 1 and gives "el".
    return Return(v, v->m_shared->String(self.m_string->m_chars + start, end - start));
}

// Returns the index of the first match at or after start, counted from the beginning of the string
// and not from start. A negative start is an error here, unlike in slice.
SQInteger StringFind(HSQUIRRELVM v)
{
    SSqValue self = Arg(v, 0);
    SSqValue needle = Arg(v, 1);
    SQInteger start = 0;
    if (!Arity(v, 1, 2) || (ArgCount(v) > 2 && !IntegerArg(v, 2, start)))
        return SQ_ERROR;
    if (needle.m_type != OT_STRING)
        return Error(v, "find needs a string");
    SQInteger length = self.m_string->m_length;
    SQInteger n = needle.m_string->m_length;
    if (start < 0 || start > length)
        return Error(v, "invalid start index");
    // The bound i + n <= length keeps memcmp inside the string. "banana".find("an", 2) fails at 2
    // and matches at 3. An empty needle matches at start at once, even when start is the length.
    for (SQInteger i = start; i + n <= length; ++i)
        if (std::memcmp(self.m_string->m_chars + i, needle.m_string->m_chars, n) == 0)
            return Return(v, SSqValue::Integer(i));
    // Zero is the number of results, not an index: a miss returns no value, while a match at the
    // front returns the integer 0.
    return 0;
}

// Works on a copy, so the string held by `this` keeps its text. Conversion goes byte by byte, so a
// character made of several bytes is not treated as one letter.
SQInteger StringCase(HSQUIRRELVM v, bool upper)
{
    SSqValue self = Arg(v, 0);
    SqVec<char> text(self.m_string->m_chars, self.m_string->m_chars + self.m_string->m_length);
    for (char& c : text)
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
    return Return(v, v->m_shared->String(text.data(), static_cast<SQInteger>(text.size())));
}
SQInteger StringToLower(HSQUIRRELVM v) { return StringCase(v, false); }
SQInteger StringToUpper(HSQUIRRELVM v) { return StringCase(v, true); }

// ---- tables

SQInteger TableRawGet(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    SSqValue key = Arg(v, 1);
    // Find gives a pointer to the stored value, or null when the key is absent. A key stored with
    // a null value is therefore found and does not raise the error.
    SSqValue* found = Arg(v, 0).m_table->Find(key);
    if (!found)
    {
        char buffer[64];
        v->Raise("the index '%s' does not exist", v->KeyText(key, buffer, sizeof buffer));
        return SQ_ERROR;
    }
    // Copied out of the slot first, so the value returned does not depend on the table's storage.
    SSqValue copy = *found;
    return Return(v, copy);
}

SQInteger TableRawSet(HSQUIRRELVM v)
{
    if (!Arity(v, 2, 2))
        return SQ_ERROR;
    SSqValue self = Arg(v, 0);
    // The write goes through the VM's NewSlot, which can fail; that failure is passed on. On
    // success the table itself is returned, so calls can be chained.
    if (!v->NewSlot(self, Arg(v, 1), Arg(v, 2)))
        return SQ_ERROR;
    return Return(v, self);
}

SQInteger TableRawDelete(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    SSqValue removed;
    // Deleting an absent key is no error and returns no value, unlike rawget, which raises. A key
    // that was present gives back the value it held.
    if (!Arg(v, 0).m_table->Remove(Arg(v, 1), &removed))
        return 0;
    return Return(v, removed);
}

SQInteger TableRawIn(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    // Tests the slot and not its value, so a key holding null counts as present.
    return Return(v, SSqValue::Bool(Arg(v, 0).m_table->Find(Arg(v, 1)) != nullptr));
}

// ---- arrays

SqVec<SSqValue>& Items(CSqVm* v) { return v->m_stack[v->m_stackBase].m_array->m_items; }

SQInteger ArrayAppend(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    SSqValue self = Arg(v, 0);
    // Tested before the push: an array already at the limit is refused and stays as it was.
    if (static_cast<SQInteger>(self.m_array->m_items.size()) >= kSqMaxArraySize)
        return Error(v, "array too big");
    self.m_array->m_items.push_back(Arg(v, 1));
    return 0;
}

SQInteger ArrayExtend(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    SSqValue self = Arg(v, 0);
    SSqValue other = Arg(v, 1);
    if (other.m_type != OT_ARRAY)
        return Error(v, "extend needs an array");
    // The sum is tested before anything is added, so an array that would grow too big is left
    // untouched.
    if (static_cast<SQInteger>(self.m_array->m_items.size() + other.m_array->m_items.size()) > kSqMaxArraySize)
        return Error(v, "array too big");
    // The copy makes a.extend(a) work: pushing while walking the same vector would invalidate the
    // iteration. [1, 2] extended with itself becomes [1, 2, 1, 2].
    SqVec<SSqValue> copy = other.m_array->m_items;
    for (SSqValue& item : copy)
        self.m_array->m_items.push_back(item);
    return Return(v, self);
}

SQInteger ArrayPop(HSQUIRRELVM v)
{
    SSqValue self = Arg(v, 0);
    if (self.m_array->m_items.empty())
        return Error(v, "pop on an empty array");
    // Moved out before pop_back, which destroys the slot it came from.
    SSqValue last = static_cast<SSqValue&&>(self.m_array->m_items.back());
    self.m_array->m_items.pop_back();
    return Return(v, last);
}

SQInteger ArrayTop(HSQUIRRELVM v)
{
    SSqValue self = Arg(v, 0);
    if (self.m_array->m_items.empty())
        return Error(v, "top of an empty array");
    // Copied and not moved, because top leaves the element in the array.
    SSqValue last = self.m_array->m_items.back();
    return Return(v, last);
}

SQInteger ArrayInsert(HSQUIRRELVM v)
{
    SQInteger index;
    if (!Arity(v, 2, 2) || !IntegerArg(v, 1, index))
        return SQ_ERROR;
    SSqValue self = Arg(v, 0);
    SqVec<SSqValue>& items = self.m_array->m_items;
    // An index equal to the size is allowed and appends; remove below refuses it, since no element
    // is there.
    if (index < 0 || index > static_cast<SQInteger>(items.size()))
        return Error(v, "index out of range");
    items.insert(items.begin() + index, Arg(v, 2));
    return 0;
}

SQInteger ArrayRemove(HSQUIRRELVM v)
{
    SQInteger index;
    if (!Arity(v, 1, 1) || !IntegerArg(v, 1, index))
        return SQ_ERROR;
    SSqValue self = Arg(v, 0);
    SqVec<SSqValue>& items = self.m_array->m_items;
    if (index < 0 || index >= static_cast<SQInteger>(items.size()))
        return Error(v, "index out of range");
    // Taken before erase, which shifts the later elements down and would leave another value at
    // this index.
    SSqValue removed = items[index];
    items.erase(items.begin() + index);
    return Return(v, removed);
}

SQInteger ArrayResize(HSQUIRRELVM v)
{
    SQInteger size;
    if (!Arity(v, 1, 2) || !IntegerArg(v, 1, size))
        return SQ_ERROR;
    // The sign must be tested before resize, whose size is unsigned: a negative number would turn
    // into a huge one.
    if (size < 0)
        return Error(v, "negative size");
    if (size > kSqMaxArraySize)
        return Error(v, "array too big");
    SSqValue self = Arg(v, 0);
    SSqValue fill = Arg(v, 2);
    // The fill goes only into slots added by growing; existing elements keep their values and
    // shrinking drops the tail. If no fill was given, new slots are null.
    self.m_array->m_items.resize(size, fill);
    return 0;
}

SQInteger ArrayReverse(HSQUIRRELVM v)
{
    SqVec<SSqValue>& items = Items(v);
    // j stays one past the right-hand element, so an empty array gives j = 0 and ends at once
    // without an unsigned wrap. Five items swap 0 with 4 and 1 with 3, then stop at i = 2, j = 3.
    for (std::size_t i = 0, j = items.size(); i + 1 < j; ++i, --j)
        std::swap(items[i], items[j - 1]);
    return 0;
}

SQInteger ArraySlice(HSQUIRRELVM v)
{
    SSqValue self = Arg(v, 0);
    SQInteger start, end;
    if (!SliceRange(v, static_cast<SQInteger>(self.m_array->m_items.size()), start, end))
        return SQ_ERROR;
    SSqArray* part = SSqArray::Make(v->m_shared);
    SSqValue result(part);
    // SliceRange has ensured 0 <= start <= end <= size, which makes both iterators valid. Only the
    // values are copied, so a table in the slice is still the same table as in the source.
    part->m_items.assign(self.m_array->m_items.begin() + start, self.m_array->m_items.begin() + end);
    return Return(v, result);
}

// Orders two values for sort: through the script comparator when given.
bool SortCompare(CSqVm* v, const SSqValue& compare, const SSqValue& a, const SSqValue& b, int& result)
{
    // Without a comparator the VM's own ordering decides. It can fail too, so callers must look at
    // the returned bool before they use result.
    if (compare.IsNull())
        return v->Compare(a, b, result);
    SSqValue r;
    // The comparator runs with the root table as `this` and gets the pair in the order (a, b).
    if (!CallWith(v, compare, v->m_shared->m_root, {a, b}, r))
        return false;
    // The sign of the number orders the pair (a float's too, so differences below 1 count; NaN is equal).
    if (r.m_type == OT_INTEGER)
        result = r.m_int < 0 ? -1 : (r.m_int > 0 ? 1 : 0);
    else if (r.m_type == OT_FLOAT)
        result = r.m_float < 0 ? -1 : (r.m_float > 0 ? 1 : 0);
    else
        return v->Raise("numeric value expected as return value of the compare function");
    return true;
}

SQInteger ArraySort(HSQUIRRELVM v)
{
    if (!Arity(v, 0, 1))
        return SQ_ERROR;
    SSqValue self = Arg(v, 0);
    SSqValue compare = Arg(v, 1);
    // Checked up front, so a wrong argument is reported even for arrays of 0 or 1 elements, which
    // never reach a comparison.
    if (!compare.IsNull() && !compare.IsCallable())
        return Error(v, "sort needs a function");
    // Bottom-up merge sort over a copy: any comparator, even an inconsistent one or one that
    // changes the array, leaves memory sound; the result is written back on success only.
    SqVec<SSqValue> items = self.m_array->m_items;
    // Full size from the start, because the merge writes by index and does not push.
    SqVec<SSqValue> scratch(items.size());
    std::size_t n = items.size();
    // Each pass merges neighbouring sorted runs of width elements, then doubles the width. Five
    // elements take three passes, with widths 1, 2 and 4.
    for (std::size_t width = 1; width < n; width *= 2)
    {
        for (std::size_t lo = 0; lo < n; lo += 2 * width)
        {
            // Both ends are clamped to n, so a last run without a partner is just copied. With n =
            // 5, width 2 and lo = 4, mid and hi are both 5.
            std::size_t mid = lo + width < n ? lo + width : n;
            std::size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            std::size_t i = lo, j = mid, o = lo;
            while (i < mid && j < hi)
            {
                int c;
                // Asks whether the right element sorts before the left one. Leaving here on an
                // error drops the local copies, so the script's array keeps the contents it had.
                if (!SortCompare(v, compare, items[j], items[i], c))
                    return SQ_ERROR;
                // The right element is taken only when strictly smaller. On a tie the left goes
                // first, which keeps equal elements in their original order.
                scratch[o++] = c < 0 ? items[j++] : items[i++];
            }
            while (i < mid)
                scratch[o++] = items[i++];
            while (j < hi)
                scratch[o++] = items[j++];
        }
        // The merged pass becomes the input of the next one. After the last pass the sorted data
        // is therefore in items, not in scratch.
        items.swap(scratch);
    }
    // Replaces the whole contents, so changes the comparator made to the array during the sort are
    // lost.
    self.m_array->m_items = static_cast<SqVec<SSqValue>&&>(items);
    return 0;
}

enum class EEach
{
    Map,    // a new array of fn(value)
    Apply,  // each element replaced by fn(value), in place
    Filter, // a new array of the values for which fn(index, value) is true
};

// Calls fn on every element (the array is `this`) and builds the result the mode asks for.
SQInteger ArrayEach(HSQUIRRELVM v, EEach mode)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    SSqValue self = Arg(v, 0);
    SSqValue fn = Arg(v, 1);
    // Apply returns the array it works on. The other modes collect into a new one, held by a value
    // while script code runs.
    SSqValue result = mode == EEach::Apply ? self : SSqValue(SSqArray::Make(v->m_shared));
    SqVec<SSqValue>& items = self.m_array->m_items;
    // The size is read again on each pass because the callback can reach the array through `this`.
    // Elements it appends are visited too.
    for (std::size_t i = 0; i < items.size(); ++i)
    {
        SSqValue r;
        // A copy and not a reference: the callback may make the vector reallocate. Filter
        // therefore keeps the value as it was before the call.
        SSqValue item = items[i];
        bool ok = mode == EEach::Filter
                      ? CallWith(v, fn, self, {SSqValue::Integer(static_cast<SQInteger>(i)), item}, r)
                      : CallWith(v, fn, self, {item}, r);
        // The first failing call ends the loop. In Apply mode the elements replaced so far stay
        // replaced.
        if (!ok)
            return SQ_ERROR;
        if (mode == EEach::Map)
            result.m_array->m_items.push_back(r);
        else if (mode == EEach::Filter && r.IsTrue())
            result.m_array->m_items.push_back(item);
        else if (mode == EEach::Apply && i < items.size()) // the callback may have shrunk the array
            items[i] = r;
    }
    return Return(v, result);
}
SQInteger ArrayMap(HSQUIRRELVM v) { return ArrayEach(v, EEach::Map); }
SQInteger ArrayApply(HSQUIRRELVM v) { return ArrayEach(v, EEach::Apply); }
SQInteger ArrayFilter(HSQUIRRELVM v) { return ArrayEach(v, EEach::Filter); }

SQInteger ArrayReduce(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    SSqValue self = Arg(v, 0);
    SSqValue fn = Arg(v, 1);
    // An empty array has nothing to start from, so it returns no value. With a single element that
    // element is the result and fn is never called.
    if (self.m_array->m_items.empty())
        return 0;
    SSqValue acc = self.m_array->m_items[0];
    // The first element is the starting value, so the loop begins at 1. Adding up [1, 2, 3, 4]
    // takes acc through 1, 3, 6 and 10.
    for (std::size_t i = 1; i < self.m_array->m_items.size(); ++i)
    {
        SSqValue r;
        SSqValue item = self.m_array->m_items[i];
        if (!CallWith(v, fn, self, {acc, item}, r))
            return SQ_ERROR;
        acc = r;
    }
    return Return(v, acc);
}

SQInteger ArrayFind(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    SqVec<SSqValue>& items = Items(v);
    SSqValue wanted = Arg(v, 1);
    // Returns the index of the first equal element. A miss returns no value, so scripts can tell
    // it from index 0.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (CSqVm::IsEqual(items[i], wanted))
            return Return(v, SSqValue::Integer(static_cast<SQInteger>(i)));
    return 0;
}

// ---- closures

SQInteger CallWithArgs(HSQUIRRELVM v, bool fromArray, bool raise)
{
    // `this` is the closure to be called. The callee's own `this` is the first entry of args, so
    // args must hold at least one value, and its size goes to Invoke without the +1 seen in
    // CallWith.
    SSqValue self = Arg(v, 0);
    SqVec<SSqValue> args;
    if (fromArray)
    {
        if (!Arity(v, 1, 1))
            return SQ_ERROR;
        SSqValue list = Arg(v, 1);
        if (list.m_type != OT_ARRAY || list.m_array->m_items.empty())
            return Error(v, "acall needs an array holding at least the environment");
        // The list is copied, so the call does not depend on the script's array staying unchanged.
        args = list.m_array->m_items;
    }
    else
    {
        if (!Arity(v, 1, 255))
            return SQ_ERROR;
        // Index 0 is the closure itself, so the arguments to forward start at 1, the environment
        // first.
        for (SQInteger i = 1; i < ArgCount(v); ++i)
            args.push_back(Arg(v, i));
    }
    if (!v->Reserve(static_cast<SQInteger>(args.size())))
        return SQ_ERROR;
    SQInteger base = v->m_top;
    for (SSqValue& a : args)
        v->m_stack[v->m_top++] = a;
    SSqValue result;
    // The flag goes straight to Invoke: call and acall pass true, pcall and pacall false. A failed
    // call returns SQ_ERROR in both cases.
    if (!v->Invoke(self, base, static_cast<SQInteger>(args.size()), raise, result))
        return SQ_ERROR;
    return Return(v, result);
}
SQInteger ClosureCall(HSQUIRRELVM v) { return CallWithArgs(v, false, true); }
SQInteger ClosureACall(HSQUIRRELVM v) { return CallWithArgs(v, true, true); }
SQInteger ClosurePCall(HSQUIRRELVM v) { return CallWithArgs(v, false, false); }
SQInteger ClosurePACall(HSQUIRRELVM v) { return CallWithArgs(v, true, false); }

SQInteger ClosureBindEnv(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    SSqValue bound;
    if (!v->BindEnv(Arg(v, 0), Arg(v, 1), bound))
        return SQ_ERROR;
    return Return(v, bound);
}

SQInteger GeneratorGetStatus(HSQUIRRELVM v)
{
    if (!Arity(v, 0, 0))
        return SQ_ERROR;
    return Return(v, v->m_shared->String(Arg(v, 0).m_generator->StateName()));
}
SQInteger BaseCollectGarbage(HSQUIRRELVM v)
{
    if (!Arity(v, 0, 0))
        return SQ_ERROR;
    return Return(v, SSqValue::Integer(v->m_shared->CollectGarbage()));
}

SQInteger BaseResurrectUnreachable(HSQUIRRELVM v)
{
    if (!Arity(v, 0, 0))
        return SQ_ERROR;
    return Return(v, v->Resurrect());
}
// suspend([value]): the VM leaves its loop; value is what the host's call gets.
SQInteger BaseSuspend(HSQUIRRELVM v)
{
    if (!Arity(v, 0, 1))
        return SQ_ERROR;
    // Only a request: this function still returns in the normal way, and the value travels as its
    // result.
    v->m_suspendRequested = true;
    return Return(v, Arg(v, 1));
}

SQInteger BaseNewThread(HSQUIRRELVM v)
{
    if (!Arity(v, 1, 1))
        return SQ_ERROR;
    if (!Arg(v, 1).IsCallable())
        return Error(v, "newthread needs a function");
    // Creates the thread without running it. The function is only stored here, and ThreadCall
    // reads it when the script starts the thread.
    SSqValue thread(v->NewThread(1024));
    thread.m_thread->m_function = Arg(v, 1);
    return Return(v, thread);
}

// The outcome of a run in a thread, seen from the calling VM.
SQInteger ThreadOutcome(HSQUIRRELVM v, CSqVm* t, bool ok, const SSqValue& result)
{
    if (!ok)
    {
        // The error was recorded on the thread's VM, so it is raised again on the calling VM,
        // where the script that started the thread can see it.
        v->RaiseValue(t->m_lastError);
        return SQ_ERROR;
    }
    return Return(v, result);
}

// Each VM bounds its own native call depth; a thread run from a script counts the levels of the VMs
// waiting below it, so threads calling threads cannot exhaust the native stack.
class CThreadNesting
{
  public:
    explicit CThreadNesting(CSqVm* v) : m_vm(v) {}
    // m_added is 0 until Enter succeeds, so leaving after a refused Enter takes nothing off the
    // shared counter.
    ~CThreadNesting() { m_vm->m_shared->m_threadNesting -= m_added; }
    // A copy would subtract the same levels a second time when destroyed.
    CThreadNesting(const CThreadNesting&) = delete;
    CThreadNesting& operator=(const CThreadNesting&) = delete;
    // Adds the calling VM's levels; false (with the error raised) when the threads nest too deep.
    bool Enter()
    {
        constexpr int kMaxNesting = 64;
        // The levels already counted and the caller's own depth are added up: 40 counted and a
        // depth of 23 pass and make the counter 63, while a depth of 24 reaches 64 and is refused.
        if (m_vm->m_shared->m_threadNesting + m_vm->m_nativeDepth >= kMaxNesting)
            return m_vm->Raise("native stack overflow");
        // The amount is remembered because the destructor must take off exactly what was added,
        // whatever the depth is by then.
        m_added = m_vm->m_nativeDepth;
        m_vm->m_shared->m_threadNesting += m_added;
        return true;
    }

  private:
    CSqVm* m_vm;
    int m_added = 0;
};

// thread.call(args...): runs the thread's function with the root as `this`.
SQInteger ThreadCall(HSQUIRRELVM v)
{
    SSqValue self = Arg(v, 0);
    CSqVm* t = self.m_thread->m_vm;
    // Only an idle thread can be started; a suspended one is continued through wakeup.
    if (t->m_state != SQ_VMSTATE_IDLE)
        return Error(v, "the thread is not idle");
    // Must live until the function returns, as the levels have to stay counted while the thread
    // runs.
    CThreadNesting nesting(v);
    if (!nesting.Enter())
        return SQ_ERROR;
    SQInteger n = ArgCount(v) - 1;
    // Two slots beyond the arguments: the function and `this`. For call(5, 7) n is 2 and four
    // slots are reserved: function, root, 5, 7. Invoke then gets 3, as the function's slot lies
    // below base.
    if (!t->Reserve(n + 2))
        return ThreadOutcome(v, t, false, SSqValue());
    t->Push(self.m_thread->m_function);
    SQInteger base = t->m_top;
    t->Push(v->m_shared->m_root);
    for (SQInteger a = 1; a <= n; ++a)
        t->Push(Arg(v, a));
    SSqValue result;
    bool ok = t->Invoke(self.m_thread->m_function, base, n + 1, false, result);
    // A suspended run still needs its stack, so the slot stays and ThreadWakeup drops it once the
    // function finishes. A finished or failed run drops it here.
    if (t->m_state != SQ_VMSTATE_SUSPENDED)
        t->Pop(1); // the function's slot
    return ThreadOutcome(v, t, ok, result);
}

// thread.wakeup([value]): continues a suspended thread; value is what its suspend() returns.
SQInteger ThreadWakeup(HSQUIRRELVM v)
{
    if (!Arity(v, 0, 1))
        return SQ_ERROR;
    CSqVm* t = Arg(v, 0).m_thread->m_vm;
    SSqValue result;
    CThreadNesting nesting(v);
    if (!nesting.Enter())
        return SQ_ERROR;
    bool ok = t->Wakeup(Arg(v, 1), false, false, result);
    // Counterpart of the skipped pop in ThreadCall. If the thread suspended again, the slot stays
    // for the next wakeup.
    if (ok && t->m_state == SQ_VMSTATE_IDLE && t->m_top > 0)
        t->Pop(1); // the finished function's slot
    return ThreadOutcome(v, t, ok, result);
}

SQInteger ThreadGetStatus(HSQUIRRELVM v)
{
    if (!Arity(v, 0, 0))
        return SQ_ERROR;
    // Indexed by m_state, so the order must follow the numeric values of the SQ_VMSTATE constants.
    // A new state needs a name here.
    static const char* const kNames[] = {"idle", "running", "suspended"};
    return Return(v, v->m_shared->String(kNames[Arg(v, 0).m_thread->m_vm->m_state]));
}

// A default delegate's function that reads `this` as its delegate's type: a script can take the
// function and call it on any value, so the type is checked before it runs.
template <SQObjectType kType, SQFUNCTION kFunction>
SQInteger On(HSQUIRRELVM v)
{
    // The wrapped functions read the pointer for their type straight from `this` without a test of
    // their own. Both template arguments are fixed at compile time, so each pair yields a plain
    // function that can be put in a delegate table.
    SQObjectType type = Arg(v, 0).m_type;
    if (type != kType)
    {
        v->Raise("parameter 0 has an invalid type '%s' ; expected: '%s'", SqTypeName(type), SqTypeName(kType));
        return SQ_ERROR;
    }
    return kFunction(v);
}
} // namespace

// Fills the root table and builds one delegate table for each built-in type, all in the shared
// state, so every VM using that state sees them. The root must already be a table when this runs.
void SqRegisterBaseLibrary(CSqVm* v)
{
    SSqShared* s = v->m_shared;
    // The last argument makes MakeTable add to the existing root table; the calls below leave it
    // out and keep the table they get back.
    MakeTable(v,
              {{"print", BasePrint},
               {"error", BaseError},
               {"type", BaseType},
               {"array", BaseArray},
               {"assert", BaseAssert},
               {"getroottable", BaseGetRootTable},
               {"getconsttable", BaseGetConstTable},
               {"compilestring", BaseCompileString},
               {"collectgarbage", BaseCollectGarbage},
               {"suspend", BaseSuspend},
               {"newthread", BaseNewThread},
               {"resurrectunreachable", BaseResurrectUnreachable}},
              s->m_root.m_table);
    s->m_numberDelegate = MakeTable(v, {{"tostring", ToStringAny}, {"tointeger", ToIntegerAny}, {"tofloat", ToFloatAny}});
    // Functions that work on several types are listed bare because they look at the type
    // themselves. Those that read the string directly must go through On.
    s->m_stringDelegate = MakeTable(v, {{"tostring", ToStringAny},
                                        {"tointeger", ToIntegerAny},
                                        {"tofloat", ToFloatAny},
                                        {"len", LengthAny},
                                        {"slice", On<OT_STRING, StringSlice>},
                                        {"find", On<OT_STRING, StringFind>},
                                        {"tolower", On<OT_STRING, StringToLower>},
                                        {"toupper", On<OT_STRING, StringToUpper>}});
    s->m_tableDelegate = MakeTable(v, {{"len", LengthAny},
                                       {"rawget", On<OT_TABLE, TableRawGet>},
                                       {"rawset", On<OT_TABLE, TableRawSet>},
                                       {"rawdelete", On<OT_TABLE, TableRawDelete>},
                                       {"rawin", On<OT_TABLE, TableRawIn>},
                                       {"clear", ClearAny},
                                       {"tostring", ToStringAny}});
    // append and push are two names for the same function.
    s->m_arrayDelegate = MakeTable(v, {{"len", LengthAny},
                                       {"append", On<OT_ARRAY, ArrayAppend>},
                                       {"push", On<OT_ARRAY, ArrayAppend>},
                                       {"extend", On<OT_ARRAY, ArrayExtend>},
                                       {"pop", On<OT_ARRAY, ArrayPop>},
                                       {"top", On<OT_ARRAY, ArrayTop>},
                                       {"insert", On<OT_ARRAY, ArrayInsert>},
                                       {"remove", On<OT_ARRAY, ArrayRemove>},
                                       {"resize", On<OT_ARRAY, ArrayResize>},
                                       {"sort", On<OT_ARRAY, ArraySort>},
                                       {"reverse", On<OT_ARRAY, ArrayReverse>},
                                       {"slice", On<OT_ARRAY, ArraySlice>},
                                       {"clear", ClearAny},
                                       {"map", On<OT_ARRAY, ArrayMap>},
                                       {"apply", On<OT_ARRAY, ArrayApply>},
                                       {"reduce", On<OT_ARRAY, ArrayReduce>},
                                       {"filter", On<OT_ARRAY, ArrayFilter>},
                                       {"find", On<OT_ARRAY, ArrayFind>},
                                       {"tostring", ToStringAny}});
    s->m_generatorDelegate =
        MakeTable(v, {{"getstatus", On<OT_GENERATOR, GeneratorGetStatus>}, {"tostring", ToStringAny}});
    s->m_threadDelegate = MakeTable(v, {{"call", On<OT_THREAD, ThreadCall>},
                                        {"wakeup", On<OT_THREAD, ThreadWakeup>},
                                        {"getstatus", On<OT_THREAD, ThreadGetStatus>},
                                        {"tostring", ToStringAny}});
    // Listed without On: `this` goes on to Invoke or BindEnv with whatever type it has.
    s->m_closureDelegate = MakeTable(v, {{"call", ClosureCall},
                                         {"acall", ClosureACall},
                                         {"pcall", ClosurePCall},
                                         {"pacall", ClosurePACall},
                                         {"bindenv", ClosureBindEnv},
                                         {"tostring", ToStringAny}});
}
} // namespace NZyrEngine
