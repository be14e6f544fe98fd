// Copies between JSON documents and a script's data tree. Member names travel as literal keys, never pasted into
// paths, so a name holding '|', '[' or ']' stays one key; integer keys travel as "#n". Names longer than a path
// element and nesting deeper than kMaxCopyDepth are refused with a message; a script container met again on
// its own copy path (a cycle) is left out.
#include "containers/error.h"
#include "containers/text_string.h"
#include "json/json.h"
#include "script/squirrel_script.h"
#include "script/squirrel_stack_scope.h"

#include <jansson.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// The limit counts the terminating NUL, so the longest member name that fits has 1,023 bytes.
// StoreJsonChild and FillJson both refuse anything longer.
constexpr u64 kKeyCapacity = 1024;

bool IsContainer(const json_t* value)
{
    return json_is_object(value) || json_is_array(value);
}

// Meant for containers only: json_array_size gives 0 for a scalar, which would then pass for
// empty. Both callers test IsContainer first.
bool IsEmptyContainer(const json_t* value)
{
    return json_is_object(value) ? json_object_size(value) == 0 : json_array_size(value) == 0;
}

// The kind code a JSON value is stored as.
i32 KindOf(const json_t* value)
{
    switch (json_typeof(value))
    {
    case JSON_STRING:
        return CSquirrelScript::kTypeString;
    case JSON_INTEGER:
        return CSquirrelScript::kTypeInteger;
    case JSON_REAL:
        return CSquirrelScript::kTypeReal;
    case JSON_TRUE:
    case JSON_FALSE:
        return CSquirrelScript::kTypeBool;
    case JSON_ARRAY:
        return CSquirrelScript::kTypeArray;
    case JSON_OBJECT:
        return CSquirrelScript::kTypeTable;
    default:
        return CSquirrelScript::kTypeNone;
    }
}

// The default case stands for true and false. A JSON null would come out as false here, so
// StoreJsonChild drops nulls before calling. Strings go in with their stored length, which keeps a
// NUL inside them.
void PushJsonScalar(HSQUIRRELVM vm, const json_t* value)
{
    switch (json_typeof(value))
    {
    case JSON_STRING:
        sq_pushstring(vm, json_string_value(value), static_cast<SQInteger>(json_string_length(value)));
        break;
    case JSON_INTEGER:
        sq_pushinteger(vm, json_integer_value(value));
        break;
    case JSON_REAL:
        sq_pushfloat(vm, static_cast<SQFloat>(json_real_value(value)));
        break;
    default:
        sq_pushbool(vm, json_is_true(value) ? SQTrue : SQFalse);
        break;
    }
}

// Sets index of a JSON array, padding with nulls; false for indexes past the JSON layer's limit.
bool SetArrayElement(json_t* array, u64 index, json_t* value)
{
    if (index > kJsonMaxPaddedIndex)
    {
        json_decref(value);
        return false;
    }
    // Pads up to and including index, as json_array_set_new only replaces an element that exists.
    // With 2 elements and index 5, nulls fill 2 to 5 and the last of them is then replaced.
    while (json_array_size(array) <= index)
        json_array_append_new(array, json_null());
    return json_array_set_new(array, index, value) == 0;
}

// True for a path that is one argument and nothing more ("$1", "$12").
bool IsWholeArgument(const char* path)
{
    if (path[0] != '$' || path[1] < '0' || path[1] > '9')
        return false;
    const char* digit = path + 1;
    while (*digit >= '0' && *digit <= '9')
        ++digit;
    return *digit == '\0';
}

// The child container of a JSON object or array under key (or index): kept when of the wanted kind, else new.
json_t* EnsureJsonChild(json_t* parent, const char* key, u64 index, bool wantArray)
{
    // An object parent uses key and an array parent uses index, so the caller supplies both. The
    // result is borrowed, since the parent owns it. A kept child retains its members, so a copy
    // merges into it, while a child of another kind is released when the new one takes its place.
    json_t* existing = json_is_object(parent) ? json_object_get(parent, key) : json_array_get(parent, index);
    if (existing != nullptr && (wantArray ? json_is_array(existing) : json_is_object(existing)))
        return existing;
    json_t* fresh = wantArray ? json_array() : json_object();
    if (fresh == nullptr)
        return nullptr;
    const bool stored = json_is_object(parent) ? json_object_set_new(parent, key, fresh) == 0
                                               : SetArrayElement(parent, index, fresh);
    return stored ? fresh : nullptr;
}
} // namespace

// Stores one member into the container on top of the VM stack and leaves the stack as it found it,
// so that the next sibling meets the same container. It recurses with FillFromJson. CopyFromJson
// keeps m_literalKeys set meanwhile, which is what lets key be used whole.
void CSquirrelScript::StoreJsonChild(const json_t* child, const char* key, u64 index, bool isIndex,
                                     const char* where, u32 depth)
{
    // A null is skipped rather than stored, so whatever the script already has under that key
    // stays.
    if (json_is_null(child))
        return;
    if (!isIndex && std::strlen(key) >= kKeyCapacity)
    {
        ReportError("key too long in %s", where);
        return;
    }
    if (IsContainer(child))
    {
        // An empty object or array neither creates a container in the script nor clears one that
        // is there.
        if (IsEmptyContainer(child))
            return;
        const SQInteger top = sq_gettop(m_vm);
        // EnsureContainer leaves the child container on top of the stack, where FillFromJson
        // expects it. The child is made before the depth test in FillFromJson, so a container one
        // level too deep still appears in the script, but nothing is copied into it.
        if (EnsureContainer(where, key, index, isIndex, json_is_array(child)))
            FillFromJson(child, where, depth + 1);
        sq_settop(m_vm, top);
        return;
    }
    const SQInteger top = sq_gettop(m_vm);
    // The kind is passed ahead of the value so that the slot can be checked before anything is
    // written. Key first, then value, is the order in which Squirrel's slot-setting calls expect
    // them on the stack.
    if (PrepareLeaf(where, key, index, isIndex, KindOf(child)))
    {
        if (isIndex)
            sq_pushinteger(m_vm, static_cast<SQInteger>(index));
        else
            (void)PushKey(key);
        PushJsonScalar(m_vm, child);
        (void)CommitSet(where);
    }
    // Drops what a refused or failed store left behind. Without it the next sibling would find
    // something other than its parent on top.
    sq_settop(m_vm, top);
}

// Fills the container on top of the VM stack from value. Members the script has and the JSON lacks
// are left alone, so this is a merge, not a replacement.
void CSquirrelScript::FillFromJson(const json_t* value, const char* where, u32 depth)
{
    // The outermost container counts as depth 1, so exactly kMaxCopyDepth nested levels are
    // filled.
    if (depth > kMaxCopyDepth)
    {
        ReportError("JSON copy deeper than %u levels at %s", kMaxCopyDepth, where);
        return;
    }
    if (json_is_array(value))
    {
        const u64 count = json_array_size(value);
        for (u64 i = 0; i < count; ++i)
        {
            // Elements up to and including kMaxArrayIndex are already stored when this stops the
            // copy, and they stay.
            if (i > kMaxArrayIndex)
            {
                ReportError("invalid index for array %s", where);
                return;
            }
            StoreJsonChild(json_array_get(value, i), nullptr, i, true, where, depth);
        }
        return;
    }
    const char* key = nullptr;
    json_t* child = nullptr;
    // The const_cast is there because jansson's iteration macro takes a non-const pointer. The
    // loop only reads the object, and changing its members here would upset the iteration.
    json_object_foreach(const_cast<json_t*>(value), key, child)
    {
        StoreJsonChild(child, key, 0, false, where, depth);
    }
}

// A missing or null JSON value leaves the script untouched. Scalars go through the typed setters,
// which parse scriptPath themselves. A container is first found or made on the VM stack and then
// filled member by member.
void CSquirrelScript::CopyFromJson(const CJson& json, const char* jsonPath, const char* scriptPath)
{
    const json_t* value = json.Lookup(jsonPath != nullptr ? jsonPath : "");
    if (value == nullptr || json_is_null(value))
        return;
    if (!IsContainer(value))
    {
        switch (KindOf(value))
        {
        case kTypeString:
            (void)SetString(scriptPath, json_string_value(value));
            break;
        case kTypeInteger:
            (void)SetInteger(scriptPath, json_integer_value(value));
            break;
        case kTypeReal:
            (void)SetReal(scriptPath, static_cast<f32>(json_real_value(value)));
            break;
        // Only true and false arrive here: null returned above and containers are handled below.
        default:
            (void)SetBool(scriptPath, json_is_true(value));
            break;
        }
        return;
    }
    if (IsEmptyContainer(value))
        return;
    SSquirrelStackScope scope(this);
    // This is member state that the path helpers share, and the scope object does not restore it.
    // Every way out from here has to pass the reset at the end, so do not add an early return in
    // between.
    m_literalKeys = true;
    PushSelf();
    const char* where = scriptPath != nullptr ? scriptPath : "";
    const char* rest = where[0] == '|' ? where + 1 : where;
    bool ready = false;
    // The path is empty or a lone '|', which means the script's own self. That is a table and
    // cannot be swapped for an array, so only a JSON object is accepted.
    if (rest[0] == '\0')
    {
        ready = json_is_object(value) || (ReportError("cannot change type of %s", where), false);
    }
    else if (IsWholeArgument(where))
    {
        // An argument cannot be replaced, but the caller holds the table or array it names: fill that in place.
        const SQObjectType wanted = json_is_array(value) ? OT_ARRAY : OT_TABLE;
        ready = PushPathValue(where, false) && sq_gettype(m_vm, -1) == wanted;
        if (!ready)
            ReportError("cannot change type of %s", where);
    }
    else
    {
        char leafKey[1024] = {};
        u64 leafIndex = 0;
        bool leafIsIndex = false;
        // scriptPath comes from the caller, and its separators must be parsed, so literal keys are
        // off while it is split. They go on again for leafKey, which is already a single element
        // and may hold any character.
        m_literalKeys = false;
        ready = ResolveParent(where, leafKey, &leafIndex, &leafIsIndex);
        m_literalKeys = true;
        ready = ready && EnsureContainer(where, leafKey, leafIndex, leafIsIndex, json_is_array(value));
    }
    if (ready)
        FillFromJson(value, where, 1);
    m_literalKeys = false;
}

void CSquirrelScript::CopyFromJsonText(const char* text, const char* jsonPath, const char* scriptPath,
                                       bool stripComments)
{
    if (text == nullptr)
        return;
    CJson json;
    // ParseBuffer gets this private, writable copy, so the caller's text is not touched. The plain
    // branch parses text itself and uses the copy only for its length.
    std::string copy(text);
    ErrCode error = stripComments ? json.ParseBuffer(copy.data(), copy.size(), 1) : json.ParseText(text, copy.size());
    if (error != kOk)
    {
        ReportError("failed to parse JSON for %s", scriptPath != nullptr ? scriptPath : "");
        ReleaseError(&error);
    }
    CopyFromJson(json, jsonPath, scriptPath);
}

// Expects the script container on top of the stack and target to be the JSON container of the same
// kind. Existing members of target stay unless the script has a value of the same name.
void CSquirrelScript::FillJson(json_t* target, u32 depth, const void* const* path)
{
    // path[0 .. depth) are the containers being copied above this one; one of them met again is a cycle
    // (self.global is the root, which holds every script's self) and is not followed.
    if (depth > kMaxCopyDepth)
    {
        ReportError("JSON copy deeper than %u levels", kMaxCopyDepth);
        return;
    }
    const SQInteger container = sq_gettop(m_vm);
    const void* seen[kMaxCopyDepth + 1];
    // Copies depth - 1 ancestors and then adds this container. At depth 1 nothing is read from
    // path, which is why CopyToJson may pass null. At depth 3, entries 0 and 1 come from path and
    // this container becomes seen[2].
    for (u32 i = 0; i + 1 < depth; ++i)
        seen[i] = path[i];
    seen[depth - 1] = sq_getidentity(m_vm, container);
    const bool fromArray = sq_gettype(m_vm, container) == OT_ARRAY;
    // The null starts Squirrel's iteration and lives in slot container + 1. Each sq_next puts the
    // key and value above it, at -2 and -1. Cutting the stack back to container + 1 after each
    // member keeps the iterator for the next step.
    sq_pushnull(m_vm);
    while (SQ_SUCCEEDED(sq_next(m_vm, container)))
    {
        char key[kKeyCapacity] = {};
        u64 index = 0;
        const SQObjectType keyType = sq_gettype(m_vm, -2);
        if (keyType == OT_STRING)
        {
            const SQChar* text = nullptr;
            (void)sq_getstring(m_vm, -2, &text);
            const u64 length = static_cast<u64>(sq_getsize(m_vm, -2));
            // A name cut to fit, or cut at a NUL inside it, would land on another member's name: refused, as the
            // copy in refuses names that do not fit.
            if (text == nullptr || length >= sizeof(key) || std::strlen(text) != length)
            {
                // The message shows at most the first 63 bytes of the refused name.
                std::snprintf(key, 64, "%s", text != nullptr ? text : "");
                ReportError("key too long in JSON copy: %s...", key);
                sq_settop(m_vm, container + 1);
                continue;
            }
            std::memcpy(key, text, length + 1);
        }
        else
        {
            SQInteger n = 0;
            if (keyType == OT_INTEGER || keyType == OT_FLOAT)
                (void)sq_getinteger(m_vm, -2, &n);
            // Both forms are needed: an array target is addressed by index, an object target by
            // the text. A table's integer key 7 becomes the member "#7", while element 7 of an
            // array stays element 7. The text also names the member in messages.
            index = static_cast<u64>(n);
            std::snprintf(key, sizeof(key), "#%" PRIu64, index);
        }
        const SQObjectType type = sq_gettype(m_vm, -1);
        json_t* leaf = nullptr;
        switch (type)
        {
        case OT_STRING:
        {
            const SQChar* text = nullptr;
            (void)sq_getstring(m_vm, -1, &text);
            // A string is any bytes to the VM; JSON holds text only, and one string that is not would make the
            // whole document fail to dump.
            leaf = json_stringn(text, static_cast<size_t>(sq_getsize(m_vm, -1)));
            if (leaf == nullptr)
                ReportError("string %s is not UTF-8 text", key);
            break;
        }
        case OT_INTEGER:
        {
            SQInteger n = 0;
            (void)sq_getinteger(m_vm, -1, &n);
            leaf = json_integer(n);
            break;
        }
        case OT_FLOAT:
        {
            SQFloat f = 0;
            (void)sq_getfloat(m_vm, -1, &f);
            leaf = json_real(static_cast<double>(f));
            // JSON has no infinities and no NaN.
            if (leaf == nullptr)
                ReportError("real %s is not a finite number", key);
            break;
        }
        case OT_BOOL:
        {
            SQBool b = 0;
            (void)sq_getbool(m_vm, -1, &b);
            leaf = json_boolean(b != 0);
            break;
        }
        case OT_ARRAY:
        case OT_TABLE:
        {
            const void* identity = sq_getidentity(m_vm, -1);
            bool cycle = false;
            // Only containers on the current path count. A table held by two siblings is therefore
            // no cycle and is written out twice, once under each. For a real cycle leaf stays
            // null, so the member is left out.
            for (u32 i = 0; i < depth; ++i)
                cycle = cycle || seen[i] == identity;
            if (cycle)
                break;
            // The value is still on top of the stack, which is where the recursive call looks for
            // its container.
            if (json_t* child = EnsureJsonChild(target, key, index, type == OT_ARRAY))
                FillJson(child, depth + 1, seen);
            else
                ReportError("cannot store %s in JSON", key);
            break;
        }
        // Nulls, functions, instances and other kinds without a JSON form are skipped, and a
        // member already in target under that name is kept.
        default:
            break;
        }
        if (leaf != nullptr)
        {
            // Both setters take over the reference to leaf even when they fail, so it must not be
            // released here.
            const bool stored = fromArray && json_is_array(target) ? SetArrayElement(target, index, leaf)
                                                                    : json_object_set_new(target, key, leaf) == 0;
            // A member name that is not UTF-8 text (or an index past the JSON layer's limit) is refused.
            if (!stored)
                ReportError("cannot store %s in JSON", key);
        }
        sq_settop(m_vm, container + 1);
    }
    sq_settop(m_vm, container);
}

// Does nothing when scriptPath does not resolve. A container already at jsonPath is filled in
// place if it is of the same kind, so its other members survive; otherwise it is replaced by a
// fresh one.
void CSquirrelScript::CopyToJson(CJson* json, const char* scriptPath, const char* jsonPath)
{
    if (json == nullptr)
        return;
    SSquirrelStackScope scope(this);
    PushSelf();
    if (!PushPath(scriptPath, false))
        return;
    const char* path = jsonPath != nullptr ? jsonPath : "";
    ErrCode error = kOk;
    switch (sq_gettype(m_vm, -1))
    {
    case OT_STRING:
    {
        const SQChar* text = nullptr;
        (void)sq_getstring(m_vm, -1, &text);
        error = json->SetString(path, text);
        break;
    }
    case OT_INTEGER:
    {
        SQInteger n = 0;
        (void)sq_getinteger(m_vm, -1, &n);
        error = json->SetInt(path, n);
        break;
    }
    case OT_FLOAT:
    {
        SQFloat f = 0;
        (void)sq_getfloat(m_vm, -1, &f);
        error = json->SetFloat(path, f);
        break;
    }
    case OT_BOOL:
    {
        SQBool b = 0;
        (void)sq_getbool(m_vm, -1, &b);
        error = json->SetBool(path, b != 0 ? 1 : 0);
        break;
    }
    case OT_ARRAY:
    case OT_TABLE:
    {
        const bool wantArray = sq_gettype(m_vm, -1) == OT_ARRAY;
        json_t* target = json->Lookup(path);
        if (target == nullptr || (wantArray ? !json_is_array(target) : !json_is_object(target)))
        {
            target = nullptr;
            const char* rest = path[0] == '|' ? path + 1 : path;
            if (rest[0] == '\0')
            {
                // The root has no parent to store a replacement through, so the old document is
                // released and the new container becomes the root directly.
                json_decref(json->root);
                json->root = wantArray ? json_array() : json_object();
                target = json->root;
            }
            else if ((error = json->SetNull(path)) == kOk)
            {
                // Replace the null just made through its parent.
                std::string parentPath(path);
                // For "a|b[3]" the cut falls on '[': last is "3]", the parent is "a|b", and
                // strtoull stops at ']' to give 3. For "a|b" the parent is "a" and last is "b".
                // With no separator at all, last is the whole path.
                const u64 cut = parentPath.find_last_of("|[");
                const bool underArray = path[std::strlen(path) - 1] == ']' && cut != std::string::npos &&
                                        parentPath[cut] == '[';
                std::string last = cut == std::string::npos ? parentPath : parentPath.substr(cut + 1);
                parentPath = cut == std::string::npos ? "" : parentPath.substr(0, cut);
                json_t* parent = json->Lookup(parentPath.c_str());
                if (parent != nullptr)
                {
                    const u64 index = underArray ? std::strtoull(last.c_str(), nullptr, 10) : 0;
                    target = EnsureJsonChild(parent, last.c_str(), index, wantArray);
                }
            }
        }
        if (target != nullptr)
            FillJson(target, 1, nullptr);
        break;
    }
    default:
        break;
    }
    // Collects failures of the scalar setters and of SetNull. When SetNull fails, target stays
    // null and no container is filled.
    if (error != kOk)
    {
        ReportError("failed to write JSON %s", path);
        ReleaseError(&error);
    }
}

void CSquirrelScript::CopyToJsonText(CString* out, const char* scriptPath, const char* jsonPath)
{
    CJson json;
    CopyToJson(&json, scriptPath, jsonPath);
    ErrCode error = json.Dump(out, 1, 1, 1);
    ReleaseError(&error);
}
} // namespace NZyrEngine
