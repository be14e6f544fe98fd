// Reading the database: path lookup in tree and cached mode, the typed
// getters and member iteration.
#include "audio/sound_symbols/sound_id.h"
#include "containers/symbol_hash_table.h"
#include "containers/text.h"
#include "json/json.h"
#include "json/json_internal.h"

#include <cstdarg>

namespace NZyrEngine
{
namespace NJsonDetail
{
namespace
{
// One buffer per thread, so reporting needs no lock. The next Diagnose on the thread overwrites
// it; a later successful lookup does not clear it.
thread_local char t_diagnostic[1024];
} // namespace

void Diagnose(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VFormatString(t_diagnostic, sizeof(t_diagnostic), format, args);
    va_end(args);
}

// For "a|b[2]" this enters member a, then array b, and returns b with last->index 2 and the name
// "b"; element 2 itself is left to FindInContainer. A trailing '|' leaves an empty last name, for
// which FindInContainer gives null. The result is borrowed from the tree.
json_t* WalkToLast(json_t* root, const char* path, const char* rest, i32 report, SSegment* last, SSpan* container,
                   bool* overlong)
{
    // A null or scalar root gives null without a diagnostic, even with report set.
    if (!json_is_object(root) && !json_is_array(root))
        return nullptr;
    json_t* node = root;
    SSpan name{"<root>", 6};
    const char* text = rest;
    for (;;)
    {
        SSegment segment;
        const ESegment read = ReadSegment(node, text, &segment);
        if (read != ESegment::kOk)
        {
            if (overlong != nullptr)
                *overlong = read == ESegment::kTooLong;
            if (report != 0 && read == ESegment::kTooLong)
                Diagnose("$ json path: %s: a segment is longer than 1023 characters.", ShownPath(path));
            else if (report != 0)
                Diagnose("$ json path: invalid index for array %.*s.", static_cast<int>(name.length), name.text);
            return nullptr;
        }
        if (segment.delimiter == '\0')
        {
            *last = segment;
            *container = name;
            return node;
        }
        json_t* child = FindInContainer(node, segment, name, report);
        if (child == nullptr)
            return nullptr;
        // An index has no name to show, so the last member name is kept: in "list[3][1]" a failure
        // at the inner array is still reported against list.
        if (json_is_object(node))
            name = ShownName(segment.name);
        // The separator states the kind the child must have. ReadSegment treats everything but an
        // object as an array, so a scalar let through here would have its next segment read as an
        // index.
        if (segment.delimiter == '|' && !json_is_object(child))
        {
            if (report != 0)
                Diagnose("$ json path: %.*s is not an object.", static_cast<int>(name.length), name.text);
            return nullptr;
        }
        if (segment.delimiter == '[' && !json_is_array(child))
        {
            if (report != 0)
                Diagnose("$ json path: %.*s is not an array.", static_cast<int>(name.length), name.text);
            return nullptr;
        }
        node = child;
        text = segment.next;
    }
}

json_t* FindInContainer(json_t* container, const SSegment& last, SSpan containerName, i32 report)
{
    if (json_is_object(container))
    {
        // The span is part of a longer path and has no NUL of its own, so the key is passed with
        // its length.
        json_t* member =
            last.name.length != 0 ? json_object_getn(container, last.name.text, last.name.length) : nullptr;
        if (member == nullptr && report != 0)
        {
            const SSpan key = ShownName(last.name);
            Diagnose("$ json path: %.*s: { %.*s } not found.", static_cast<int>(containerName.length),
                     containerName.text, static_cast<int>(key.length), key.text);
        }
        return member;
    }
    json_t* element = json_array_get(container, last.index);
    if (element == nullptr && report != 0)
        Diagnose("$ json path: index %llu not found in %.*s.", static_cast<unsigned long long>(last.index),
                 static_cast<int>(containerName.length), containerName.text);
    return element;
}
} // namespace NJsonDetail

using namespace NJsonDetail;

const char* CJson::GetLastDiagnostic()
{
    return t_diagnostic;
}

// Must hash exactly as LookupCached does, or symbols made here would miss the cache. The leading
// separator is dropped, so "|a|b" and "a|b" give one symbol; null, "", "|" and "[" all give the
// symbol of "|".
CSymbol64 CJson::PathSymbol(const char* path)
{
    const char* rest = path != nullptr ? SkipLead(path) : "";
    return CSymbol64(CSymbol64::HashString(*rest != '\0' ? rest : "|", CSymbol64::kEmpty, 1));
}

json_t* CJson::FindCached(CSymbol64 pathSymbol) const
{
    return cache != nullptr ? cache->Find(pathSymbol.Value()) : nullptr;
}

// The whole text is the key and no segment is checked, so spelling matters: "a[01]" reaches
// element 1 in tree mode, but here it is hashed as different text from "a[1]".
json_t* CJson::LookupCached(const char* path, const char* rest, i32 report) const
{
    json_t* value = FindCached(CSymbol64(CSymbol64::HashString(rest, CSymbol64::kEmpty, 1)));
    if (value == nullptr && report != 0)
        Diagnose("$ json path: %s: not found in cache.", ShownPath(path));
    return value;
}

json_t* CJson::Lookup(const char* path, i32 report) const
{
    if (path == nullptr)
        return nullptr;
    const char* rest = SkipLead(path);
    if (*rest == '\0')
        return root;
    // With a cache there is no fallback to the tree: a path absent from the cache counts as
    // missing.
    if (cache != nullptr)
        return LookupCached(path, rest, report);
    SSegment last;
    SSpan container;
    json_t* parent = WalkToLast(root, path, rest, report, &last, &container);
    return parent != nullptr ? FindInContainer(parent, last, container, report) : nullptr;
}

i32 CJson::GetBool(const char* path, i32 def, i32 report) const
{
    const json_t* value = Lookup(path, report);
    if (json_is_boolean(value))
        return json_is_true(value) ? 1 : 0;
    // Replaces whatever message Lookup left, since both write the thread's single buffer.
    if (report != 0)
        Diagnose("$ json path: [%s] not found or not a boolean.", ShownPath(path));
    return def;
}

i64 CJson::GetInt(const char* path, i64 def, i32 report) const
{
    const json_t* value = Lookup(path, report);
    if (json_is_integer(value))
        return json_integer_value(value);
    if (report != 0)
        Diagnose("$ json path: [%s] not found or not an integer.", ShownPath(path));
    return def;
}

// Accepts reals only: a value stored as the integer 3 gives def, while 3.0 is returned.
f64 CJson::GetReal(const char* path, f64 def, i32 report) const
{
    const json_t* value = Lookup(path, report);
    if (json_is_real(value))
        return json_real_value(value);
    if (report != 0)
        Diagnose("$ json path: [%s] not found or not a real.", ShownPath(path));
    return def;
}

f32 CJson::GetFloat(const char* path, f32 def, i32 report) const
{
    return static_cast<f32>(GetReal(path, static_cast<f64>(def), report));
}

// The text belongs to the JSON value and lasts only as long as that value; def comes back as the
// caller's own pointer.
const char* CJson::GetString(const char* path, const char* def, i32 report) const
{
    const json_t* value = Lookup(path, report);
    if (json_is_string(value))
        return json_string_value(value);
    if (report != 0)
        Diagnose("$ json path: [%s] not found or not a string.", ShownPath(path));
    return def;
}

namespace
{
CSymbol64 SymbolOf(const json_t* value, CSymbol64 def)
{
    if (json_is_string(value))
        return CSymbol64(CSymbol64::HashString(json_string_value(value), CSymbol64::kEmpty, 1));
    // An integer is taken as a finished hash. JSON integers are signed here, so a hash with its
    // top bit set appears negative: -1 becomes 0xFFFFFFFFFFFFFFFF.
    if (json_is_integer(value))
        return CSymbol64(static_cast<u64>(json_integer_value(value)));
    return def;
}
} // namespace

CSymbol64 CJson::GetSymbol(const char* path, CSymbol64 def, i32 report) const
{
    return SymbolOf(Lookup(path, report), def);
}

u32 CJson::GetSoundId(const char* path, u32 def, i32 report) const
{
    const json_t* value = Lookup(path, report);
    if (json_is_string(value))
        return SoundIdFromName(json_string_value(value));
    // Only the low 32 bits are kept, whatever the sign: -1 gives 4294967295 and 4294967297 gives
    // 1.
    if (json_is_integer(value))
        return static_cast<u32>(static_cast<u64>(json_integer_value(value)));
    return def;
}

namespace
{
u64 CountOf(const json_t* value)
{
    if (json_is_object(value))
        return json_object_size(value);
    if (json_is_array(value))
        return json_array_size(value);
    return 0;
}
} // namespace

u64 CJson::GetCount(const char* path) const
{
    return CountOf(Lookup(path));
}

// A missing path and a JSON null both give kJsonNone; HasPath or IsNull tells them apart.
i32 CJson::GetType(const char* path) const
{
    return KindOf(Lookup(path));
}

i32 CJson::HasPath(const char* path) const
{
    return Lookup(path) != nullptr ? 1 : 0;
}

i32 CJson::IsBool(const char* path) const
{
    return json_is_boolean(Lookup(path)) ? 1 : 0;
}

i32 CJson::IsInteger(const char* path) const
{
    return json_is_integer(Lookup(path)) ? 1 : 0;
}

i32 CJson::IsReal(const char* path) const
{
    return json_is_real(Lookup(path)) ? 1 : 0;
}

i32 CJson::IsNumber(const char* path) const
{
    return json_is_number(Lookup(path)) ? 1 : 0;
}

i32 CJson::IsString(const char* path) const
{
    return json_is_string(Lookup(path)) ? 1 : 0;
}

i32 CJson::IsNull(const char* path) const
{
    return json_is_null(Lookup(path)) ? 1 : 0;
}

// Begin with a null iterator, then pass back each result until null is returned. The path is
// looked up again at each step, so it must keep naming the object the iterator came from.
void* CJson::IterateMembers(const char* path, void* iterator) const
{
    json_t* object = Lookup(path);
    if (!json_is_object(object))
        return nullptr;
    return iterator != nullptr ? json_object_iter_next(object, iterator) : json_object_iter(object);
}

const char* CJson::GetMemberKey(void* iterator)
{
    return iterator != nullptr ? json_object_iter_key(iterator) : nullptr;
}

i32 CJson::GetMemberType(void* iterator)
{
    return iterator != nullptr ? KindOf(json_object_iter_value(iterator)) : kJsonNone;
}

// The cached getters skip Lookup, so they have no root shortcut and compose no diagnostic. Without
// a cache the value counts as missing and def is returned, even if the tree holds it.
i32 CJson::GetCachedBool(CSymbol64 pathSymbol, i32 def) const
{
    const json_t* value = FindCached(pathSymbol);
    return json_is_boolean(value) ? (json_is_true(value) ? 1 : 0) : def;
}

i64 CJson::GetCachedInt(CSymbol64 pathSymbol, i64 def) const
{
    const json_t* value = FindCached(pathSymbol);
    return json_is_integer(value) ? json_integer_value(value) : def;
}

f32 CJson::GetCachedFloat(CSymbol64 pathSymbol, f32 def) const
{
    const json_t* value = FindCached(pathSymbol);
    return json_is_real(value) ? static_cast<f32>(json_real_value(value)) : def;
}

const char* CJson::GetCachedString(CSymbol64 pathSymbol, const char* def) const
{
    const json_t* value = FindCached(pathSymbol);
    return json_is_string(value) ? json_string_value(value) : def;
}

CSymbol64 CJson::GetCachedSymbol(CSymbol64 pathSymbol, CSymbol64 def) const
{
    return SymbolOf(FindCached(pathSymbol), def);
}

u32 CJson::GetCachedSoundId(CSymbol64 pathSymbol, u32 def) const
{
    const json_t* value = FindCached(pathSymbol);
    return json_is_string(value) ? SoundIdFromName(json_string_value(value)) : def;
}

u64 CJson::GetCachedCount(CSymbol64 pathSymbol) const
{
    return CountOf(FindCached(pathSymbol));
}

// An unknown symbol gives kJsonNone, and so does a cached JSON null.
i32 CJson::GetCachedType(CSymbol64 pathSymbol) const
{
    return KindOf(FindCached(pathSymbol));
}
} // namespace NZyrEngine
