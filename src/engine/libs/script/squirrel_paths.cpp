// Data tree paths of a script: typed readers and writers, delete, evaluation, constants and JSON copies.
#include "containers/text_string.h"
#include "json/json.h"
#include "script/squirrel_script.h"
#include "audio/sound_symbols/sound_id.h"
#include "script/squirrel_stack_scope.h"
#include "squirrel/sqstdlib.h"

#include <jansson.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// Reads, writes and deletes values in a Squirrel VM by text paths such as "world|rooms[3]|name",
// where '|' enters a table or instance and '[n]' an array. Work goes through the VM stack: a
// container is pushed, each step pushes the next value above it, and a stack scope or an explicit
// sq_settop drops what was left. Reads of native call arguments ("$n") first try a short route
// straight to the argument slot, then fall back to the general walk, which also produces the
// messages. Writes run in a fixed order: resolve the parent (creating missing containers), prepare
// the leaf, push the value, commit. Evaluating a text and defining constants use the same stack
// but take no path.
constexpr u64 kElementCapacity = 1024;
using CElement = char[kElementCapacity];

// Instances take named members just as tables do, so path steps treat the two alike.
bool IsTableLike(SQObjectType type)
{
    return type == OT_TABLE || type == OT_INSTANCE;
}

const char* OrUnknown(const char* name)
{
    return name != nullptr && name[0] != '\0' ? name : "<unknown>";
}

// The NUL counts as a stop, so a scan that ends on IsStop cannot run past the end of the path.
bool IsStop(char c)
{
    return c == '|' || c == '[' || c == '\0';
}

// A non-empty run of decimal digits up to end (or the NUL) that fits maxValue.
bool ParseDigits(const char* text, const char* end, u64 maxValue, u64* value)
{
    // Rejecting an empty run here makes "[]", "#" and a bare "$" invalid rather than reading them
    // as 0.
    if (text == end || *text == '\0')
        return false;
    u64 n = 0;
    for (const char* c = text; c != end && *c != '\0'; ++c)
    {
        if (*c < '0' || *c > '9')
            return false;
        const u64 digit = static_cast<u64>(*c - '0');
        // Tests before multiplying, so n never overflows. With maxValue 2^64-1 and n =
        // 1844674407370955161, a digit 5 passes because (maxValue - 5) / 10 equals n, while a
        // digit 6 gives a limit one lower and is refused.
        if (n > (maxValue - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    *value = n;
    return true;
}

// Copies one element up to '|', '[' or the end and moves *p to that stop; false when it does not fit.
bool CopyElement(const char** p, CElement& out)
{
    u64 length = 0;
    const char* c = *p;
    while (!IsStop(*c))
    {
        // Keeps one byte for the NUL, so the longest element has 1023 characters. On failure *p is
        // left where it was.
        if (length + 1 >= kElementCapacity)
            return false;
        out[length++] = *c++;
    }
    out[length] = '\0';
    *p = c;
    return true;
}

// Copies a NUL-terminated name into out, cut to fit; only its own bytes are copied (paths are read on every
// frame, so a whole element's capacity is not).
void CopyName(CElement& out, const char* name)
{
    // strnlen stops at 1023 bytes, so an overlong name is cut instead of overrunning out. Names
    // cut here serve messages; a path key was already bounded by CopyElement.
    const u64 length = strnlen(name, kElementCapacity - 1);
    std::memcpy(out, name, length);
    out[length] = '\0';
}

// Writes "$n", the name of argument n in messages.
void ArgName(CElement& out, u64 n)
{
    char digits[24];
    u64 count = 0;
    // Digits come out lowest first and are written back reversed: 12 is stored as '2', '1' and
    // becomes "$12". The do-while makes 0 give one digit, and 24 bytes hold the 20 digits of the
    // largest u64.
    do
    {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    out[0] = '$';
    for (u64 i = 0; i < count; ++i)
        out[1 + i] = digits[count - 1 - i];
    out[1 + count] = '\0';
}

// With *p just after '[': the index up to ']', followed by '|', '[' or the end; *p moves past ']'.
bool ParseArrayIndex(const char** p, u64* index)
{
    const char* close = std::strchr(*p, ']');
    // The character after ']' must end the step, so "[3]|x" and "[3][0]" go on while "[3]x" is
    // refused.
    if (close == nullptr || !IsStop(close[1]))
        return false;
    if (!ParseDigits(*p, close, CSquirrelScript::kMaxArrayIndex, index))
        return false;
    *p = close + 1;
    return true;
}

// "#n" with n a non-empty run of digits up to 2^64-1; n names the integer key with the same 64 bits (symbols
// are written unsigned, so half of them read back as negative integers).
bool ParseHashKey(const char* key, u64* value)
{
    // There is no end pointer, so the digits must reach the NUL and "#12a" fails.
    // "#18446744073709551615" gives the value that PushKey casts to the integer key -1.
    return key[0] == '#' && ParseDigits(key + 1, nullptr, ~0ull, value);
}

// The "$n" of a path starting with '$': the number and the rest after it; false when not all digits.
bool ParseArgIndex(const char* path, u64* n, const char** rest)
{
    const char* c = path + 1;
    while (!IsStop(*c))
        ++c;
    *rest = c;
    return ParseDigits(path + 1, c, 1u << 20, n);
}

// A run of decimal digits up to maxValue at *p, moved past it; false when there is none or it does not fit.
bool ParseLeadingDigits(const char** p, u64 maxValue, u64* value)
{
    const char* c = *p;
    u64 n = 0;
    for (; *c >= '0' && *c <= '9'; ++c)
    {
        n = n * 10 + static_cast<u64>(*c - '0');
        // Checked after every digit, so n is at most maxValue before the next multiplication. This
        // holds only for limits well below 2^64 / 10, which is why ParseDigits uses a different
        // test for full-width values.
        if (n > maxValue)
            return false;
    }
    if (c == *p)
        return false;
    *p = c;
    *value = n;
    return true;
}

// Natives read their arguments at every call, mostly as "$n" or "$n[i]": such a path is read here straight from
// the call's stack (top: the stack's top now). Gives the stack index of the value (the argument's own slot, or the
// array element pushed on top), or 0 for any other path and for one that does not resolve; the general walk then
// reads it, with its messages, so both ways give the same value.
SQInteger ArgValueIndex(HSQUIRRELVM vm, SQInteger top, const char* path)
{
    if (path == nullptr || path[0] != '$')
        return 0;
    const char* c = path + 1;
    u64 n = 0;
    if (!ParseLeadingDigits(&c, 1u << 20, &n))
        return 0;
    // Slot 1 of a native call holds `this`, so argument n sits in slot n + 1 and "$1" reads slot
    // 2.
    const SQInteger slot = static_cast<SQInteger>(n) + 1;
    if (slot > top)
        return 0;
    if (*c == '\0')
        return slot;
    u64 index = 0;
    ++c;
    // c has already moved past the '[', hence c[-1]. The order matters: the slot must be known to
    // be an array before its size is asked, and the index must be parsed before it is compared.
    // Anything after the ']' leaves the path to the general walk.
    if (c[-1] != '[' || sq_gettype(vm, slot) != OT_ARRAY ||
        !ParseLeadingDigits(&c, CSquirrelScript::kMaxArrayIndex, &index) || c[0] != ']' || c[1] != '\0' ||
        index >= static_cast<u64>(sq_getsize(vm, slot)))
        return 0;
    sq_pushinteger(vm, static_cast<SQInteger>(index));
    // sq_get replaces the pushed index by the element, which therefore lands at top + 1. The
    // caller must restore the stack, since an index above top means something was pushed.
    return SQ_SUCCEEDED(sq_get(vm, slot)) ? top + 1 : 0;
}

// True when path is "$n" for an argument the call does not have: the path walk finds nothing there either and
// says nothing, so an unreported read gives its default at once.
bool IsMissingArg(HSQUIRRELVM vm, const char* path)
{
    if (path == nullptr || path[0] != '$')
        return false;
    const char* c = path + 1;
    u64 n = 0;
    // Must be called before the root table is pushed, because it compares with the argument count
    // that sq_gettop gives at that moment.
    return ParseLeadingDigits(&c, 1u << 20, &n) && *c == '\0' && static_cast<SQInteger>(n) + 1 > sq_gettop(vm);
}

// The number n of a path "$1".."$9", which natives read at every call; 0 for any other path.
SQInteger ShortArgNumber(const char* path)
{
    // The tests run left to right and stop at the first mismatch, so a shorter path is never read
    // beyond its NUL. "$0" and "$10" give 0 and take the longer way.
    return path != nullptr && path[0] == '$' && path[1] >= '1' && path[1] <= '9' && path[2] == '\0' ? path[1] - '0'
                                                                                                     : 0;
}

// A read of "$1".."$9" straight from the call's stack: kFound with the argument, kMissing when the call has fewer
// arguments, kOther for any other path.
enum class EShortArg
{
    kOther,
    kMissing,
    kFound,
};
EShortArg ReadShortArg(HSQUIRRELVM vm, const char* path, HSQOBJECT* out)
{
    const SQInteger n = ShortArgNumber(path);
    // Zero doubles as "not a short path", which works because "$0" is not matched.
    if (n == 0)
        return EShortArg::kOther;
    return SQ_SUCCEEDED(sq_getargobj(vm, n + 1, out)) ? EShortArg::kFound : EShortArg::kMissing;
}

// The value of ArgValueIndex in one read, the stack left as it was; false when it gives none. Only values that
// hold no reference (integers, reals) may be used after the stack is restored.
bool PeekArgValue(HSQUIRRELVM vm, const char* path, HSQOBJECT* out)
{
    const SQInteger top = sq_gettop(vm);
    // "$1".."$9", which natives read at every call: the argument's slot at once.
    if (path != nullptr && path[0] == '$' && path[1] >= '1' && path[1] <= '9' && path[2] == '\0')
    {
        const SQInteger slot = static_cast<SQInteger>(path[1] - '0') + 1;
        return slot <= top && SQ_SUCCEEDED(sq_getstackobj(vm, slot, out));
    }
    const SQInteger index = ArgValueIndex(vm, top, path);
    if (index != 0)
        (void)sq_getstackobj(vm, index, out);
    // Only an array element lies above top; a plain argument keeps its own slot and needs no
    // restoring. After this, the copy in out holds no reference, so the element's type may still
    // be used but not a pointer taken from it.
    if (index > top)
        sq_settop(vm, top);
    return index != 0;
}

// Elements of the table, instance or array at index; 0 otherwise.
u64 SizeOf(HSQUIRRELVM vm, SQInteger index)
{
    const SQObjectType type = sq_gettype(vm, index);
    if (type != OT_TABLE && type != OT_ARRAY && type != OT_INSTANCE)
        return 0;
    const SQInteger size = sq_getsize(vm, index);
    // A negative size becomes 0 here; cast directly it would turn into a huge u64.
    return size > 0 ? static_cast<u64>(size) : 0;
}

// read(index) of the value ArgValueIndex finds when it has the wanted type; the stack is left as it was.
template <class TRead> bool ReadArgTyped(HSQUIRRELVM vm, const char* path, SQObjectType wanted, TRead read)
{
    const SQInteger top = sq_gettop(vm);
    const SQInteger index = ArgValueIndex(vm, top, path);
    // The read must happen before sq_settop, as the value may be an element that exists on the
    // stack only until then. A wrong type gives false without a message, so the caller falls back
    // to the walk, which reports it.
    const bool done = index != 0 && sq_gettype(vm, index) == wanted && read(index);
    sq_settop(vm, top);
    return done;
}
} // namespace

// Types without a code of their own, among them null, classes and script closures, give kTypeNone.
// PrepareLeaf relies on this: it treats such a value as free to be overwritten.
i32 CSquirrelScript::TypeCodeOf(SQObjectType type)
{
    switch (type)
    {
    case OT_STRING:
        return kTypeString;
    case OT_INTEGER:
        return kTypeInteger;
    case OT_FLOAT:
        return kTypeReal;
    case OT_BOOL:
        return kTypeBool;
    case OT_ARRAY:
        return kTypeArray;
    case OT_TABLE:
        return kTypeTable;
    case OT_USERDATA:
        return kTypeUserData;
    case OT_USERPOINTER:
        return kTypeUserPointer;
    case OT_NATIVECLOSURE:
        return kTypeNativeClosure;
    case OT_INSTANCE:
        return kTypeInstance;
    default:
        return kTypeNone;
    }
}

// Turns a path element into a Squirrel key. On true exactly one value has been pushed, on false
// nothing, so callers can use fixed offsets for the container below it.
bool CSquirrelScript::PushKey(const char* key)
{
    if (key[0] == '#')
    {
        u64 value = 0;
        if (!ParseHashKey(key, &value))
        {
            // With literal keys on, a name such as "#abc" that is no number is kept as a string
            // key; a valid "#12" still becomes the integer 12.
            if (m_literalKeys)
            {
                sq_pushstring(m_vm, key, -1);
                return true;
            }
            ReportError("invalid #n integer key");
            return false;
        }
        sq_pushinteger(m_vm, static_cast<SQInteger>(value));
        return true;
    }
    sq_pushstring(m_vm, key, -1);
    return true;
}

// Expects the container on the top of the stack and leaves the member above it. The container is
// not removed; the caller's scope or PushPathValue clears the chain later.
bool CSquirrelScript::GetMember(const char* parentName, const char* key, bool report)
{
    // An empty key comes from paths such as "a||b" or "a|" and is refused here, since
    // ParsePathStep lets it through.
    if (!IsTableLike(sq_gettype(m_vm, -1)) || key[0] == '\0')
    {
        if (report)
            ReportError("{ %s::%s } not found", OrUnknown(parentName), key);
        return false;
    }
    if (!PushKey(key))
        return false;
    if (SQ_FAILED(sq_get(m_vm, -2)))
    {
        if (report)
            ReportError("{ %s::%s } not found", OrUnknown(parentName), key);
        return false;
    }
    return true;
}

// Reads one step and checks that the container on the top suits it, without touching the stack.
// For an index step only *index is filled and key stays unset; for a name step it is the other way
// round. *p ends on the next '|', '[' or NUL, which the caller uses to tell what follows.
bool CSquirrelScript::ParsePathStep(const char** p, const char* containerName, bool report, bool* isIndex,
                                   u64* index, CElement& key)
{
    if (**p == '[')
    {
        ++*p;
        *isIndex = true;
        if (sq_gettype(m_vm, -1) != OT_ARRAY)
        {
            if (report)
                ReportError("%s is not an array", OrUnknown(containerName));
            return false;
        }
        if (!ParseArrayIndex(p, index))
        {
            if (report)
                ReportError("invalid index for array %s", OrUnknown(containerName));
            return false;
        }
        return true;
    }
    *isIndex = false;
    if (!IsTableLike(sq_gettype(m_vm, -1)))
    {
        if (report)
            ReportError("%s is not a table", OrUnknown(containerName));
        return false;
    }
    if (!CopyElement(p, key))
    {
        if (report)
            ReportError("invalid path");
        return false;
    }
    return true;
}

// For "players|list[2]|name" the loop fetches players, skips '|', fetches list, leaves '[' for the
// next step, fetches element 2, skips '|' and fetches name. Each container stays on the stack
// under the next value, so the result is on the top but not alone.
bool CSquirrelScript::WalkPath(const char* p, const char* parentName, bool report)
{
    CElement name;
    // Holds the last named container for messages. Index steps do not change it, so a failure in
    // "list[2][0]" is reported as list[0].
    CopyName(name, parentName);
    for (;;)
    {
        bool isIndex = false;
        u64 index = 0;
        CElement element;
        if (!ParsePathStep(&p, name, report, &isIndex, &index, element))
            return false;
        if (isIndex)
        {
            sq_pushinteger(m_vm, static_cast<SQInteger>(index));
            if (SQ_FAILED(sq_get(m_vm, -2)))
            {
                if (report)
                    ReportError("%s[%llu] not found", OrUnknown(name), static_cast<unsigned long long>(index));
                return false;
            }
        }
        else
        {
            if (!GetMember(name, element, report))
                return false;
            CopyName(name, element);
        }
        if (*p == '\0')
            return true;
        // Only '|' is skipped. A '[' must stay, because ParsePathStep recognises an index step by
        // it.
        if (*p == '|')
            ++p;
    }
}

bool CSquirrelScript::PushArgPath(const char* path, bool report)
{
    u64 n = 0;
    const char* rest = nullptr;
    if (!ParseArgIndex(path, &n, &rest))
    {
        // A malformed number is reported even when report is false; an argument the call does not
        // have fails below without a message in either case.
        ReportError("invalid $n lookup index");
        return false;
    }
    const SQInteger slot = static_cast<SQInteger>(n) + 1;
    // The root table was pushed on top of the arguments, so the last slot is not an argument. With
    // `this`, two arguments and the root the top is 4: "$2" is slot 3 and passes, "$3" would be
    // slot 4, the root itself, and is refused.
    if (slot >= sq_gettop(m_vm))
        return false;
    sq_push(m_vm, slot);
    if (*rest == '\0')
        return true;
    CElement name;
    ArgName(name, n);
    // A '|' after the number is a separator and is dropped, while '[' already starts the first
    // step.
    return WalkPath(*rest == '|' ? rest + 1 : rest, name, report);
}

// Needs the root table on the top of the stack, normally from PushSelf. On failure the values
// pushed so far remain, so the caller must restore the stack.
bool CSquirrelScript::PushPath(const char* path, bool report)
{
    if (path == nullptr)
    {
        if (report)
            ReportError("invalid path");
        return false;
    }
    if (sq_gettype(m_vm, -1) != OT_TABLE)
    {
        if (report)
            ReportError("invalid root table");
        return false;
    }
    if (path[0] == '$')
        return PushArgPath(path, report);
    // A leading '|' is optional: "|a" and "a" name the same value. What is then empty means the
    // root, which is already on the top.
    if (path[0] == '|')
        ++path;
    if (path[0] == '\0')
        return true;
    return WalkPath(path, "global", report);
}

// Replaces the container on the top by the value at path. On failure the container is dropped too,
// so the stack ends one lower than at entry.
bool CSquirrelScript::PushPathValue(const char* path, bool report)
{
    const SQInteger selfSlot = sq_gettop(m_vm);
    if (!PushPath(path, report))
    {
        sq_settop(m_vm, selfSlot - 1);
        return false;
    }
    // Removing at selfSlot shifts the rest down until only the value is left. With the container
    // at 4, one intermediate at 5 and the value at 6, two removals bring the value to slot 4. An
    // empty path removes nothing, as the container is itself the result.
    while (sq_gettop(m_vm) > selfSlot)
        sq_remove(m_vm, selfSlot);
    return true;
}

// Shared body of the typed getters. It leaves its values on the stack, so each caller opens a
// stack scope first. report silences only a failed lookup: a value that exists with another type
// is reported regardless, and there is no conversion between types.
template <class TRead>
bool CSquirrelScript::ReadTyped(const char* path, bool report, SQObjectType wanted, const char* expected, TRead read)
{
    PushSelf();
    if (!PushPath(path, report))
        return false;
    if (sq_gettype(m_vm, -1) != wanted)
    {
        ReportError("expected %s to be %s", path, expected);
        return false;
    }
    if (!read())
    {
        ReportError("failed to read %s", path);
        return false;
    }
    return true;
}

// The argument route comes first; when it gives false for whatever reason, the full walk repeats
// the read and decides between the value, a message and def.
bool CSquirrelScript::GetBool(const char* path, bool def, bool report)
{
    SQBool value = 0;
    if (ReadArgTyped(m_vm, path, OT_BOOL, [&](SQInteger i) { return SQ_SUCCEEDED(sq_getbool(m_vm, i, &value)); }))
        return value != 0;
    SSquirrelStackScope scope(this);
    if (!ReadTyped(path, report, OT_BOOL, "a boolean", [&] { return SQ_SUCCEEDED(sq_getbool(m_vm, -1, &value)); }))
        return def;
    return value != 0;
}

i64 CSquirrelScript::GetInteger(const char* path, i64 def, bool report)
{
    // Left unset on purpose of the read below: it may be used only after kFound or a true
    // PeekArgValue.
    HSQOBJECT arg;
    // "$1".."$9" in one read: an integer argument, or the default for a missing one read unreported (the walk
    // below finds nothing there either and says nothing). Natives read these at every call, so the walk is kept
    // out of line: this path then saves and restores next to nothing.
    const EShortArg shortArg = ReadShortArg(m_vm, path, &arg);
    // A found argument of another type is not answered here; it goes on to ReadTyped, which
    // reports the mismatch and yields def.
    if (shortArg == EShortArg::kFound && arg._type == OT_INTEGER)
    {
        i64 integer = 0;
        std::memcpy(&integer, &arg._bits, sizeof(integer));
        return integer;
    }
    if (shortArg == EShortArg::kMissing && !report)
        return def;
    return [&]() __attribute__((noinline)) -> i64 {
        // Handles paths such as "$12" or "$1[3]". Short paths skip it, since ReadShortArg has
        // already settled what they hold. Copying the bits after the stack was restored is fine
        // for an integer, which refers to no object.
        if (shortArg == EShortArg::kOther && PeekArgValue(m_vm, path, &arg) && arg._type == OT_INTEGER)
        {
            i64 integer = 0;
            std::memcpy(&integer, &arg._bits, sizeof(integer));
            return integer;
        }
        if (!report && shortArg == EShortArg::kOther && IsMissingArg(m_vm, path))
            return def;
        SQInteger value = 0;
        SSquirrelStackScope scope(this);
        if (!ReadTyped(path, report, OT_INTEGER, "an integer",
                       [&] { return SQ_SUCCEEDED(sq_getinteger(m_vm, -1, &value)); }))
            return def;
        return value;
    }();
}

f64 CSquirrelScript::GetReal(const char* path, f64 def, bool report)
{
    HSQOBJECT arg;
    // "$1".."$9" in one read, the walk out of line, as GetInteger.
    const EShortArg shortArg = ReadShortArg(m_vm, path, &arg);
    // The real is copied out as four bytes, so a build with a double SQFloat must fail here
    // instead of reading half a value.
    static_assert(sizeof(SQFloat) == sizeof(f32));
    if (shortArg == EShortArg::kFound && arg._type == OT_FLOAT)
    {
        f32 real = 0.0f;
        std::memcpy(&real, &arg._bits, sizeof(real));
        return static_cast<f64>(real);
    }
    // The default is narrowed to f32 and widened again so that it has the precision of a stored
    // real: a def of 0.1 comes back as about 0.10000000149, just as it would after SetReal.
    if (shortArg == EShortArg::kMissing && !report)
        return static_cast<f64>(static_cast<f32>(def));
    return [&]() __attribute__((noinline)) -> f64 {
        if (shortArg == EShortArg::kOther && PeekArgValue(m_vm, path, &arg) && arg._type == OT_FLOAT)
        {
            f32 real = 0.0f;
            std::memcpy(&real, &arg._bits, sizeof(real));
            return static_cast<f64>(real);
        }
        if (!report && shortArg == EShortArg::kOther && IsMissingArg(m_vm, path))
            return static_cast<f64>(static_cast<f32>(def));
        SQFloat value = 0;
        SSquirrelStackScope scope(this);
        if (!ReadTyped(path, report, OT_FLOAT, "a real",
                       [&] { return SQ_SUCCEEDED(sq_getfloat(m_vm, -1, &value)); }))
            return static_cast<f64>(static_cast<f32>(def));
        return static_cast<f64>(value);
    }();
}

f32 CSquirrelScript::GetFloat(const char* path, f32 def, bool report)
{
    // Going through f64 loses nothing, because every f32 value has an exact f64 form.
    return static_cast<f32>(GetReal(path, static_cast<f64>(def), report));
}

// The returned pointer refers to the string's own memory in the VM, not to a copy. It stays valid
// only while something, such as the argument slot or the table, still holds that string, so
// callers that keep the text must copy it.
const char* CSquirrelScript::GetString(const char* path, const char* def, bool report)
{
    const SQChar* value = nullptr;
    // An element's text stays alive in its array once the element is popped.
    if (ReadArgTyped(m_vm, path, OT_STRING, [&](SQInteger i) { return SQ_SUCCEEDED(sq_getstring(m_vm, i, &value)); }))
        return value;
    SSquirrelStackScope scope(this);
    if (!ReadTyped(path, report, OT_STRING, "a string", [&] { return SQ_SUCCEEDED(sq_getstring(m_vm, -1, &value)); }))
        return def;
    return value;
}

void* CSquirrelScript::GetUserPointer(const char* path, void* def, bool report)
{
    SSquirrelStackScope scope(this);
    SQUserPointer value = nullptr;
    if (!ReadTyped(path, report, OT_USERPOINTER, "a userpointer",
                   [&] { return SQ_SUCCEEDED(sq_getuserpointer(m_vm, -1, &value)); }))
        return def;
    return value;
}

// A string is hashed into a symbol and an integer is taken as its 64 bits, so a negative integer
// maps back to the large unsigned value. The type is looked up first; any other type, or a missing
// value, gives def without reaching a typed read.
CSymbol64 CSquirrelScript::GetSymbol(const char* path, CSymbol64 def, bool report)
{
    switch (GetType(path))
    {
    case kTypeString:
        return CSymbol64(CSymbol64::HashString(GetString(path, "", report)));
    case kTypeInteger:
        return CSymbol64(static_cast<u64>(GetInteger(path, 0, report)));
    default:
        return def;
    }
}

u32 CSquirrelScript::GetSoundSymbol(const char* path, u32 def, bool report)
{
    // Unlike GetSymbol, an integer is not accepted here and gives def.
    if (GetType(path) != kTypeString)
        return def;
    return SoundIdFromName(GetString(path, "", report));
}

// A missing path and a stored null both give kTypeNone, so this cannot tell one from the other.
i32 CSquirrelScript::GetType(const char* path)
{
    // Only the type tag is used, which remains correct after PeekArgValue has dropped an array
    // element from the stack.
    if (HSQOBJECT arg; PeekArgValue(m_vm, path, &arg))
        return TypeCodeOf(arg._type);
    SSquirrelStackScope scope(this);
    PushSelf();
    if (!PushPath(path, false))
        return kTypeNone;
    return TypeCodeOf(sq_gettype(m_vm, -1));
}

u64 CSquirrelScript::GetSize(const char* path)
{
    const SQInteger top = sq_gettop(m_vm);
    if (const SQInteger index = ArgValueIndex(m_vm, top, path); index != 0)
    {
        // Measured before the stack is restored, as the container may be an array element pushed
        // just for this read.
        const u64 size = SizeOf(m_vm, index);
        sq_settop(m_vm, top);
        return size;
    }
    SSquirrelStackScope scope(this);
    PushSelf();
    if (!PushPath(path, false))
        return 0;
    return SizeOf(m_vm, -1);
}

// The result points into the blob's own buffer, so it must not be used after the blob is released
// or resized. *size is cleared first, which makes every failure return a null pointer with size 0.
void* CSquirrelScript::GetBlob(const char* path, u64* size, bool report)
{
    SSquirrelStackScope scope(this);
    *size = 0;
    PushSelf();
    if (!PushPath(path, report))
        return nullptr;
    SQUserPointer data = nullptr;
    const SQInteger length = sqstd_getblobsize(m_vm, -1);
    if (length < 0 || SQ_FAILED(sqstd_getblob(m_vm, -1, &data)))
    {
        ReportError("failed to get blob %s", path);
        return nullptr;
    }
    *size = static_cast<u64>(length);
    return data;
}

// Leaves the child container of the one on the top above it, creating it when it is absent or
// null. An existing value of another type is never replaced. wantArray comes from the character
// after the step: '[' asks for an array, anything else for a table, where an instance will do as
// well.
bool CSquirrelScript::EnsureContainer(const char* parentName, const char* key, u64 index, bool inArray,
                                      bool wantArray)
{
    const char* what = wantArray ? "an array" : "a table";
    auto fits = [wantArray](SQObjectType type) { return wantArray ? type == OT_ARRAY : IsTableLike(type); };
    if (!inArray)
    {
        if (!IsTableLike(sq_gettype(m_vm, -1)))
        {
            ReportError("%s is not a table", OrUnknown(parentName));
            return false;
        }
        if (key[0] == '\0')
        {
            ReportError("adding %s to %s requires a key", what, OrUnknown(parentName));
            return false;
        }
        if (!PushKey(key))
            return false;
        if (SQ_SUCCEEDED(sq_get(m_vm, -2)))
        {
            const SQObjectType type = sq_gettype(m_vm, -1);
            if (fits(type))
                return true;
            if (type != OT_NULL)
            {
                ReportError("cannot change type of { %s::%s }", OrUnknown(parentName), key);
                return false;
            }
            // A null member counts as absent. It is popped so that the parent is on the top again,
            // as it is after a failed sq_get, and both cases share the code below.
            sq_poptop(m_vm);
        }
        if (wantArray)
            sq_newarray(m_vm, 0);
        else
            sq_newtable(m_vm);
        (void)PushKey(key);
        // The stack is now parent, new container, key, new container, so the parent is at -4.
        // sq_newslot consumes the key and the second reference, leaving the new container on the
        // top for the next step.
        sq_push(m_vm, -2);
        if (SQ_FAILED(sq_newslot(m_vm, -4, SQFalse)))
        {
            ReportError("error adding { %s::%s }", OrUnknown(parentName), key);
            return false;
        }
        return true;
    }
    if (sq_gettype(m_vm, -1) != OT_ARRAY)
    {
        ReportError("%s is not an array", OrUnknown(parentName));
        return false;
    }
    sq_pushinteger(m_vm, static_cast<SQInteger>(index));
    if (SQ_SUCCEEDED(sq_get(m_vm, -2)))
    {
        const SQObjectType type = sq_gettype(m_vm, -1);
        if (fits(type))
            return true;
        if (type != OT_NULL)
        {
            ReportError("cannot change type of %s[%llu]", OrUnknown(parentName), static_cast<unsigned long long>(index));
            return false;
        }
        sq_poptop(m_vm);
    }
    else if (SQ_FAILED(sq_arrayresize(m_vm, -1, static_cast<SQInteger>(index) + 1)))
    {
        ReportError("error adding %s[%llu]", OrUnknown(parentName), static_cast<unsigned long long>(index));
        return false;
    }
    if (wantArray)
        sq_newarray(m_vm, 0);
    else
        sq_newtable(m_vm);
    sq_pushinteger(m_vm, static_cast<SQInteger>(index));
    sq_push(m_vm, -2);
    // Same layout as for a member: array, new container, index, new container. sq_set is enough
    // here because the slot exists after the resize.
    if (SQ_FAILED(sq_set(m_vm, -4)))
    {
        ReportError("error adding %s[%llu]", OrUnknown(parentName), static_cast<unsigned long long>(index));
        return false;
    }
    return true;
}

// The head of a path under the container on the top: "$n" pushes argument n of the current native call and names
// it; any other path starts at that container, named "global". `rest` is what follows the head.
bool CSquirrelScript::ResolvePathHead(const char* path, CElement& name, const char** rest)
{
    if (path == nullptr)
    {
        ReportError("invalid path");
        return false;
    }
    if (!IsTableLike(sq_gettype(m_vm, -1)))
    {
        ReportError("invalid root");
        return false;
    }
    const char* p = path;
    if (path[0] == '$')
    {
        u64 n = 0;
        if (!ParseArgIndex(path, &n, &p))
        {
            ReportError("invalid $n lookup index");
            return false;
        }
        const SQInteger slot = static_cast<SQInteger>(n) + 1;
        // The container was pushed above the arguments, so its own slot must not pass as an
        // argument.
        if (slot >= sq_gettop(m_vm))
        {
            ReportError("out-of-bounds $n lookup index");
            return false;
        }
        // A write needs a container to write into, and the argument slot itself is none. "$1|name"
        // is accepted and changes the caller's own table, as tables are passed by reference.
        if (*p == '\0')
        {
            ReportError("$n is immutable");
            return false;
        }
        sq_push(m_vm, slot);
        ArgName(name, n);
    }
    else
        CopyName(name, "global");
    *rest = p;
    return true;
}

// Walks to the container that holds the last step and returns that step without reading it. For
// "world|rooms[3]|name" it ensures world as a table, rooms as an array and element 3 as a table,
// then gives the key name with element 3 on the top. Containers made on the way stay in the tree
// even if a later step fails.
bool CSquirrelScript::ResolveParent(const char* path, CElement& leafKey, u64* leafIndex, bool* leafIsIndex)
{
    CElement name;
    const char* p = nullptr;
    if (!ResolvePathHead(path, name, &p))
        return false;
    if (*p == '|')
        ++p;
    for (;;)
    {
        bool isIndex = false;
        u64 index = 0;
        CElement element;
        if (!ParsePathStep(&p, name, true, &isIndex, &index, element))
            return false;
        if (*p == '\0')
        {
            *leafIsIndex = isIndex;
            if (isIndex)
                *leafIndex = index;
            else
                CopyName(leafKey, element);
            return true;
        }
        if (!EnsureContainer(name, isIndex ? nullptr : element, index, isIndex, *p == '['))
            return false;
        if (!isIndex)
            CopyName(name, element);
        if (*p == '|')
            ++p;
    }
}

// Makes sure the leaf exists and may take a value of type kind, with the container back on the top
// when it succeeds. A value's type is fixed once set: SetReal on a path holding an integer fails,
// but after SetNull it goes through.
bool CSquirrelScript::PrepareLeaf(const char* path, const char* leafKey, u64 leafIndex, bool leafIsIndex, i32 kind)
{
    const SQObjectType containerType = sq_gettype(m_vm, -1);
    if (containerType == OT_ARRAY)
    {
        if (!leafIsIndex)
        {
            ReportError("invalid leaf %s", path);
            return false;
        }
        sq_pushinteger(m_vm, static_cast<SQInteger>(leafIndex));
        // Growing to leafIndex + 1 fills the new slots with null, so there is no old type to check
        // and the result can be returned at once.
        if (SQ_FAILED(sq_get(m_vm, -2)))
            return SQ_SUCCEEDED(sq_arrayresize(m_vm, -1, static_cast<SQInteger>(leafIndex) + 1));
    }
    else if (IsTableLike(containerType) && !leafIsIndex)
    {
        if (leafKey[0] == '\0')
        {
            ReportError("invalid leaf %s", path);
            return false;
        }
        if (!PushKey(leafKey))
            return false;
        if (SQ_FAILED(sq_get(m_vm, -2)))
        {
            // An instance cannot gain members at run time, so no slot is made; the later sq_set
            // decides whether the name is accepted.
            if (containerType == OT_INSTANCE)
                return true;
            (void)PushKey(leafKey);
            // sq_set changes only slots that exist, so a missing key is first created with null.
            sq_pushnull(m_vm);
            return SQ_SUCCEEDED(sq_newslot(m_vm, -3, SQFalse));
        }
    }
    else
    {
        ReportError("invalid leaf %s", path);
        return false;
    }
    const i32 code = TypeCodeOf(sq_gettype(m_vm, -1));
    // kTypeNone on either side opens the way: an empty leaf takes any kind, and SetNull may clear
    // a leaf of any type.
    if (code == kTypeNone || code == kind || kind == kTypeNone)
    {
        sq_poptop(m_vm);
        return true;
    }
    ReportError("cannot change type of %s", path);
    return false;
}

// On success the container and the leaf key are the top two values. The caller must push exactly
// one value and then call CommitSet; on failure the stack is left for the caller's scope to
// restore.
bool CSquirrelScript::PrepareSet(const char* path, i32 kind)
{
    CElement leafKey = {};
    u64 leafIndex = 0;
    bool leafIsIndex = false;
    if (!ResolveParent(path, leafKey, &leafIndex, &leafIsIndex))
        return false;
    if (!PrepareLeaf(path, leafKey, leafIndex, leafIsIndex, kind))
        return false;
    if (leafIsIndex)
    {
        sq_pushinteger(m_vm, static_cast<SQInteger>(leafIndex));
        return true;
    }
    return PushKey(leafKey);
}

bool CSquirrelScript::CommitSet(const char* path)
{
    // Container, key and value lie at -3, -2 and -1, the order PrepareSet and the pushed value
    // produce.
    if (SQ_FAILED(sq_set(m_vm, -3)))
    {
        ReportError("error setting %s", path);
        return false;
    }
    return true;
}

namespace
{
// One writer: preparation, the pushed value, the commit; "error setting %s" after a failed preparation.
template <class TPush> bool SetWith(CSquirrelScript* script, const char* path, i32 kind, TPush push)
{
    SSquirrelStackScope scope(script);
    script->PushSelf();
    if (!script->PrepareSet(path, kind))
    {
        script->ReportError("error setting %s", path != nullptr ? path : "");
        return false;
    }
    push(script->GetVm());
    return script->CommitSet(path);
}
} // namespace

// Stores null but keeps the key, and creates missing parents like the other setters; Delete is
// what removes a key.
bool CSquirrelScript::SetNull(const char* path)
{
    return SetWith(this, path, kTypeNone, [](HSQUIRRELVM vm) { sq_pushnull(vm); });
}

bool CSquirrelScript::SetString(const char* path, const char* value)
{
    return SetWith(this, path, kTypeString, [value](HSQUIRRELVM vm) { sq_pushstring(vm, value != nullptr ? value : "", -1); });
}

bool CSquirrelScript::SetInteger(const char* path, i64 value)
{
    return SetWith(this, path, kTypeInteger, [value](HSQUIRRELVM vm) { sq_pushinteger(vm, value); });
}

bool CSquirrelScript::SetReal(const char* path, f64 value)
{
    // SQFloat is a 32-bit float here, so an f64 is rounded when stored.
    return SetWith(this, path, kTypeReal, [value](HSQUIRRELVM vm) { sq_pushfloat(vm, static_cast<SQFloat>(value)); });
}

bool CSquirrelScript::SetFloat(const char* path, f32 value)
{
    return SetReal(path, static_cast<f64>(value));
}

bool CSquirrelScript::SetBool(const char* path, bool value)
{
    return SetWith(this, path, kTypeBool, [value](HSQUIRRELVM vm) { sq_pushbool(vm, value ? SQTrue : SQFalse); });
}

bool CSquirrelScript::SetSymbol(const char* path, CSymbol64 value)
{
    // Stored as a signed integer with the symbol's bits, which GetSymbol casts back to u64.
    return SetInteger(path, value.Signed());
}

bool CSquirrelScript::SetNativeFunction(const char* path, SQFUNCTION function)
{
    return SetWith(this, path, kTypeNativeClosure, [function](HSQUIRRELVM vm) { sq_newclosure(vm, function, 0); });
}

// Prepares the target before looking up the class, so container and key already lie below the
// instance when it is committed. A target that holds an instance is replaced; one holding another
// typed value is refused.
bool CSquirrelScript::InstantiateClass(const char* targetPath, const char* classPath)
{
    SSquirrelStackScope scope(this);
    PushSelf();
    if (!PrepareSet(targetPath, kTypeInstance))
    {
        ReportError("error setting %s", targetPath != nullptr ? targetPath : "");
        return false;
    }
    const SQInteger top = sq_gettop(m_vm);
    PushSelf();
    if (!PushPath(classPath, true) || sq_gettype(m_vm, -1) != OT_CLASS)
    {
        ReportError("path %s is not a class", classPath != nullptr ? classPath : "");
        return false;
    }
    PushSelf();
    // The only argument is `this`, so the constructor is called without parameters.
    if (SQ_FAILED(sq_call(m_vm, 1, SQTrue, SQFalse)))
    {
        ReportError("failed to instance %s", classPath);
        return false;
    }
    // Drops the root and the class from between the key and the instance. With the key at 4, root
    // at 5, class at 6 and instance at 7, slot 5 is removed twice and the instance ends at 5,
    // where CommitSet expects the value.
    while (sq_gettop(m_vm) > top + 1)
        sq_remove(m_vm, top + 1);
    return CommitSet(targetPath);
}

// Follows existing containers only, so unlike a setter it creates nothing when a step is missing.
bool CSquirrelScript::Delete(const char* path)
{
    SSquirrelStackScope scope(this);
    PushSelf();
    CElement name;
    const char* p = nullptr;
    if (!ResolvePathHead(path, name, &p))
        return false;
    // An argument path with nothing after the number was already refused by ResolvePathHead, so
    // only "" and "|" can mean the whole root.
    if (path[0] != '$')
    {
        if (*p == '|')
            ++p;
        if (*p == '\0')
        {
            if (SQ_FAILED(sq_clear(m_vm, -1)))
            {
                ReportError("failed to clear the root");
                return false;
            }
            // Clearing the root also removed the global that AddSelfGlobal sets up, so it is put
            // back.
            return AddSelfGlobal();
        }
    }
    if (*p == '|')
        ++p;
    for (;;)
    {
        bool isIndex = false;
        u64 index = 0;
        CElement element;
        if (!ParsePathStep(&p, name, true, &isIndex, &index, element))
            return false;
        const bool leaf = *p == '\0';
        if (isIndex)
        {
            if (leaf)
            {
                // An array element is set to null instead of being removed, so the elements after
                // it keep their indexes. An index past the end is an error and does not grow the
                // array.
                if (static_cast<SQInteger>(index) >= sq_getsize(m_vm, -1))
                {
                    ReportError("%s[%llu] could not be cleared", OrUnknown(name), static_cast<unsigned long long>(index));
                    return false;
                }
                sq_pushinteger(m_vm, static_cast<SQInteger>(index));
                sq_pushnull(m_vm);
                return SQ_SUCCEEDED(sq_set(m_vm, -3));
            }
            sq_pushinteger(m_vm, static_cast<SQInteger>(index));
            if (SQ_FAILED(sq_get(m_vm, -2)))
            {
                ReportError("%s[%llu] not found", OrUnknown(name), static_cast<unsigned long long>(index));
                return false;
            }
        }
        else
        {
            if (leaf)
            {
                if (!PushKey(element))
                    return false;
                if (SQ_FAILED(sq_deleteslot(m_vm, -2, SQFalse)))
                {
                    ReportError("{ %s::%s } could not be deleted", OrUnknown(name), element);
                    return false;
                }
                return true;
            }
            if (!GetMember(name, element, true))
                return false;
            CopyName(name, element);
        }
        if (*p == '|')
            ++p;
    }
}

// Runs text as the right side of an assignment and leaves one value on the stack: the result, or
// null when compiling or running fails. The returned 1 is the count of results a native reports to
// Squirrel. No stack scope is used, since it would drop that value.
SQInteger CSquirrelScript::Eval(const char* text)
{
    SSquirrelAllocatorScope allocator;
    // For "5 + 3" the source is "value <- 5 + 3", and a null text leaves the assignment
    // incomplete, so it fails to compile and gives null.
    const std::string source = std::string("value <- ") + (text != nullptr ? text : "");
    const SQInteger top = sq_gettop(m_vm);
    bool ok = SQ_SUCCEEDED(sq_compilebuffer(m_vm, source.c_str(), static_cast<SQInteger>(source.size()), "__return",
                                            SQTrue));
    if (ok)
    {
        // Stack: function, its table, the function bound to the table.
        sq_newtable(m_vm);
        sq_push(m_vm, top + 2);
        // Binding the function to a fresh table makes "value" a slot of that table and keeps it
        // out of the root. sq_bindenv consumes the pushed copy; the table itself must stay at top
        // + 2, because the result is read from it after the call.
        ok = SQ_SUCCEEDED(sq_bindenv(m_vm, top + 1));
        if (ok)
        {
            sq_push(m_vm, top + 2);
            ok = SQ_SUCCEEDED(sq_call(m_vm, 1, SQFalse, SQTrue));
        }
        if (ok)
        {
            sq_pushstring(m_vm, "value", -1);
            ok = SQ_SUCCEEDED(sq_get(m_vm, top + 2));
        }
    }
    if (ok)
    {
        // Removes the function, table and bound function from below, so only the result remains at
        // top + 1.
        while (sq_gettop(m_vm) > top + 1)
            sq_remove(m_vm, top + 1);
    }
    else
    {
        sq_settop(m_vm, top);
        sq_pushnull(m_vm);
    }
    return 1;
}

// Expects the constant table, the name and the value as the top three. Squirrel resolves constants
// while compiling, so a script must be compiled after this call to see the new value.
bool CSquirrelScript::CommitConst(const char* name)
{
    if (SQ_FAILED(sq_newslot(m_vm, -3, SQFalse)))
    {
        ReportError("error creating const <const>|%s", name);
        return false;
    }
    return true;
}

bool CSquirrelScript::SetConstInteger(const char* name, i64 value)
{
    SSquirrelStackScope scope(this);
    sq_pushconsttable(m_vm);
    // The name is pushed as it stands and not through PushKey, so '|', '[' and '#' have no special
    // meaning in it.
    sq_pushstring(m_vm, name, -1);
    sq_pushinteger(m_vm, value);
    return CommitConst(name);
}

bool CSquirrelScript::SetConstFloat(const char* name, f32 value)
{
    SSquirrelStackScope scope(this);
    sq_pushconsttable(m_vm);
    sq_pushstring(m_vm, name, -1);
    sq_pushfloat(m_vm, value);
    return CommitConst(name);
}

bool CSquirrelScript::SetConstString(const char* name, const char* value)
{
    SSquirrelStackScope scope(this);
    sq_pushconsttable(m_vm);
    sq_pushstring(m_vm, name, -1);
    sq_pushstring(m_vm, value, -1);
    return CommitConst(name);
}
} // namespace NZyrEngine
