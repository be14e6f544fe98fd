// Writing the database: the create walk that builds containers on the way,
// the setters and removal.
#include "containers/error.h"
#include "json/json.h"
#include "json/json_internal.h"

#include <cmath>

namespace NZyrEngine
{
using namespace NJsonDetail;

namespace
{
// Where a setter stores its value: a container and the last segment of the path.
struct SSlot
{
    // Borrowed from the tree, which keeps ownership, so a slot is good only until that node is
    // removed or replaced.
    json_t* container = nullptr;
    // Its name is used when the container is an object, its index when it is an array.
    SSegment last;
};

// Names the kind for Store's type-change message. Store asks only when kind is not kJsonNone, so
// the default branch stands for a string.
const char* KindName(i32 kind)
{
    switch (kind)
    {
    case kJsonBool:
        return "boolean";
    case kJsonInteger:
        return "integer";
    case kJsonReal:
        return "real";
    default:
        return "string";
    }
}

// The precision of "%.*s" must be an int, while a span counts its length in a wider type.
int Length(SSpan span)
{
    return static_cast<int>(span.length);
}

// Appends nulls until index exists; on failure the array gets its old size back.
bool PadArray(json_t* array, u64 index)
{
    // Kept for the rollback, so that a failed padding leaves no stray nulls behind.
    const u64 oldSize = json_array_size(array);
    // With 2 elements and index 4, three nulls are appended and the size becomes 5. An index that
    // already exists appends nothing.
    while (json_array_size(array) <= index)
        if (json_array_append_new(array, json_null()) != 0)
        {
            while (json_array_size(array) > oldSize)
                json_array_remove(array, json_array_size(array) - 1);
            return false;
        }
    return true;
}

ErrCode RefuseOverlong(const char* path)
{
    return ZYR_RAISE(kDataError, "$ json path: %s: a segment is longer than 1023 characters.", ShownPath(path));
}

// The member or element that must hold a container on the way: the one there, or a new one in place of an
// absent or null value.
ErrCode DescendCreating(json_t* node, const SSegment& segment, SSpan name, json_t** child)
{
    // The delimiter after a segment says what the segment must hold: in "a|b[2]" the '|' makes a
    // an object and the '[' makes b an array. CreateWalk handles the end of the path itself, so
    // '\0' does not get here.
    const bool wantObject = segment.delimiter == '|';
    if (json_is_object(node))
    {
        if (segment.name.length == 0)
            return ZYR_RAISE(kDataError,
                             wantObject ? "$ json path: adding an object to %.*s requires a key."
                                        : "$ json path: adding an array to %.*s requires a key.",
                             Length(name), name.text);
        // Borrowed, and null when the key is absent. A stored null counts as absent too, so a
        // container may take its place, while a scalar or a container of the other kind is refused
        // below.
        json_t* member = json_object_getn(node, segment.name.text, segment.name.length);
        if (member == nullptr || json_is_null(member))
        {
            member = wantObject ? json_object() : json_array();
            // The _new call takes over the reference even when it fails, so nothing is released
            // here. On success the object owns the member and the pointer stays usable as a
            // borrowed one. A key that is not valid UTF-8 also fails here.
            if (member == nullptr || json_object_setn_new(node, segment.name.text, segment.name.length, member) != 0)
                return ZYR_RAISE(kDataError,
                                 wantObject ? "$ json path: error adding object %.*s: { %.*s }"
                                            : "$ json path: error adding array %.*s: { %.*s }",
                                 Length(name), name.text, Length(segment.name), segment.name.text);
        }
        else if (wantObject ? !json_is_object(member) : !json_is_array(member))
            return ZYR_RAISE(kDataError, "$ json path: cannot change type of %.*s: { %.*s }", Length(name), name.text,
                             Length(segment.name), segment.name.text);
        *child = member;
        return kOk;
    }
    const unsigned long long index = segment.index;
    // Padding makes the index exist, as a null if it was past the end, and that null is then
    // replaced by the container below. A failed padding and a failed lookup share one error.
    json_t* element = PadArray(node, segment.index) ? json_array_get(node, segment.index) : nullptr;
    if (element == nullptr)
        return ZYR_RAISE(kDataError, "$ json path: error padding array %.*s..[%llu]", Length(name), name.text, index);
    if (json_is_null(element))
    {
        element = wantObject ? json_object() : json_array();
        // The index exists by now, so this replaces the null in place and moves no other element.
        if (element == nullptr || json_array_set_new(node, segment.index, element) != 0)
            return ZYR_RAISE(kDataError,
                             wantObject ? "$ json path: error adding object at %.*s..[%llu]"
                                        : "$ json path: error adding array at %.*s..[%llu]",
                             Length(name), name.text, index);
    }
    else if (wantObject ? !json_is_object(element) : !json_is_array(element))
        return ZYR_RAISE(kDataError, "$ json path: cannot change type of %.*s..[%llu]", Length(name), name.text, index);
    *child = element;
    return kOk;
}

// Walks path from the root, creating the containers that its segments need (and the root), up to the slot of
// the last segment; the last segment itself is not created and an array is not padded for it.
ErrCode CreateWalk(json_t** root, const char* path, SSlot* slot)
{
    // The parser reads values at most JSON_PARSER_MAX_DEPTH levels deep, the root being the first: a value set
    // deeper would give a dump that no longer parses (and a deep enough tree overflows the stack when it is
    // released), so such a path is refused before anything is made. Every segment but the first starts after
    // a '|' or '['.
    u64 segments = 1;
    // "a|b[2]" has two delimiters, so three segments: the root object, the object a and the array
    // b are levels 1 to 3 and the value is level 4, which is why one is added in the test below.
    for (const char* p = SkipLead(path); *p != '\0'; ++p)
        segments += *p == '|' || *p == '[' ? 1 : 0;
    if (segments + 1 > JSON_PARSER_MAX_DEPTH)
        return ZYR_RAISE(kDataError, "$ json path: [%.64s...] is deeper than %d levels.", path, JSON_PARSER_MAX_DEPTH);
    const char* rest = path;
    // The first character picks the kind of a missing root: "[0]" makes an array, "a" or "|a" an
    // object. An existing root is kept whatever the path starts with.
    if (*rest == '[')
    {
        ++rest;
        if (*root == nullptr)
            *root = json_array();
    }
    else
    {
        if (*rest == '|')
            ++rest;
        if (*root == nullptr)
            *root = json_object();
    }
    json_t* node = *root;
    if (node == nullptr)
        return ZYR_RAISE(kDataError, "$ json path: no memory for the root of [%s].", ShownPath(path));
    if (!json_is_object(node) && !json_is_array(node))
        return ZYR_RAISE(kDataError, "$ json path: the root is not a container: [%s].", ShownPath(path));
    // Used only in error messages: the last object key passed. Array steps do not change it, so
    // for "list[2]|x" an error at index 2 or at x still names list.
    SSpan name{"<root>", 6};
    const char* text = rest;
    for (;;)
    {
        SSegment segment;
        const ESegment read = ReadSegment(node, text, &segment);
        if (read == ESegment::kTooLong)
            return RefuseOverlong(path);
        if (read == ESegment::kInvalidIndex)
            return ZYR_RAISE(kDataError, "$ json path: invalid index for array %.*s.", Length(name), name.text);
        // Checked before anything is padded, for the last segment as well, since Store pads up to
        // that index. Without the limit, one path with a huge index could fill memory with nulls.
        if (json_is_array(node) && segment.index > kJsonMaxPaddedIndex)
            return ZYR_RAISE(kDataError, "$ json path: index %llu is too large for array %.*s.",
                             static_cast<unsigned long long>(segment.index), Length(name), name.text);
        // The path ends here. An object needs a key for the value, but the slot may name a member
        // or element that does not exist yet.
        if (segment.delimiter == '\0')
        {
            if (json_is_object(node) && segment.name.length == 0)
                return ZYR_RAISE(kDataError, "$ json path: adding a value to %.*s requires a key.", Length(name),
                                 name.text);
            *slot = {node, segment};
            return kOk;
        }
        json_t* child = nullptr;
        if (const ErrCode code = DescendCreating(node, segment, name, &child); code != kOk)
            return code;
        // Must run before node moves on to the child, because the test is about the container that
        // the segment was read in.
        if (json_is_object(node))
            name = segment.name;
        node = child;
        text = segment.next;
    }
}

// A new value of kind (kJsonNone stores null), or null when it cannot be made.
json_t* MakeValue(i32 kind, i64 integer, f64 real, const char* text)
{
    // The caller owns the result. A null pointer comes back when memory runs out, for text that is
    // not valid UTF-8, and for a real that is not finite, which Store refuses earlier.
    switch (kind)
    {
    case kJsonBool:
        return json_boolean(integer != 0);
    case kJsonInteger:
        return json_integer(integer);
    case kJsonReal:
        return json_real(real);
    case kJsonString:
        return json_string(text);
    default:
        return json_null();
    }
}
} // namespace

ErrCode CJson::RefuseCached(const char* path) const
{
    return ZYR_RAISE(kCodeError, "$ json path: %s: ERROR, json db is cached, read only.", ShownPath(path));
}

// The setters all end here. Only the argument that matches kind is read; the others are fillers.
// The arguments are checked first, then the path is walked, the old value's kind is compared, and
// only then is the new value made and placed.
ErrCode CJson::Store(const char* path, i32 kind, i64 integer, f64 real, const char* text)
{
    if (cache != nullptr)
        return RefuseCached(path);
    // Tested before the other arguments because their messages print the path.
    if (path == nullptr)
        return ZYR_RAISE(kCodeError, "$ json path: a store needs a path.");
    if (kind == kJsonString && text == nullptr)
        return ZYR_RAISE(kCodeError, "$ json path: [%s] a string store needs a text.", path);
    // JSON has no notation for NaN or infinity. Refusing them here comes before CreateWalk has
    // built containers for the path, and gives a truer message than the out-of-memory one that a
    // failed json_real would lead to.
    if (kind == kJsonReal && !std::isfinite(real))
        return ZYR_RAISE(kDataError, "$ json path: [%s] cannot hold a real that is not finite.", path);

    CJsonAllocatorScope scope;
    SSlot slot;
    if (const ErrCode code = CreateWalk(&root, path, &slot); code != kOk)
        return code;
    const bool inObject = json_is_object(slot.container);
    const SSegment& last = slot.last;
    const json_t* old = inObject ? json_object_getn(slot.container, last.name.text, last.name.length)
                                 : json_array_get(slot.container, last.index);
    // A value keeps its kind until it is nulled: with 1 at "a", SetInt may write 2 and SetString
    // is refused, but SetNull followed by SetString works. Storing null skips the test and so
    // replaces even a whole container.
    if (kind != kJsonNone && old != nullptr && !json_is_null(old) && KindOf(old) != kind)
        return ZYR_RAISE(kDataError, "$ json path: cannot change type of [%s] to %s", path, KindName(kind));

    // This reference is owned here until a _new call takes it over, which happens even if that
    // call fails. Only the branch that makes no such call has to release it.
    json_t* value = MakeValue(kind, integer, real, text);
    if (value == nullptr)
        return ZYR_RAISE(kDataError,
                         kind == kJsonString ? "$ json path: [%s] the text is not valid UTF-8 or no memory is left."
                                             : "$ json path: [%s] no memory is left for the value.",
                         path);
    // The new value takes the old one's place in one step, so a refused store keeps the old value.
    if (inObject)
    {
        if (json_object_setn_new(slot.container, last.name.text, last.name.length, value) != 0)
            return ZYR_RAISE(kDataError, "$ json path: error adding value to [%s]: { %.*s }", path, Length(last.name),
                             last.name.text);
        return kOk;
    }
    if (last.index < json_array_size(slot.container))
    {
        json_array_set_new(slot.container, last.index, value);
        return kOk;
    }
    const u64 oldSize = json_array_size(slot.container);
    // Pads up to the element before the target and then appends the value: with 2 elements and
    // index 5, nulls go to 2, 3 and 4 and the value to 5. Index 0 is tested first because 0 - 1
    // would wrap to the largest u64.
    if (last.index == 0 || PadArray(slot.container, last.index - 1))
    {
        if (json_array_append_new(slot.container, value) == 0)
            return kOk;
        // The append failed after the padding had succeeded, so the nulls are taken off again.
        // PadArray undoes its own failures.
        while (json_array_size(slot.container) > oldSize)
            json_array_remove(slot.container, json_array_size(slot.container) - 1);
    }
    else
        json_decref(value);
    return ZYR_RAISE(kDataError, "$ json path: error padding array for [%s].", path);
}

ErrCode CJson::SetBool(const char* path, i32 value)
{
    return Store(path, kJsonBool, value != 0 ? 1 : 0, 0.0, nullptr);
}

ErrCode CJson::SetInt(const char* path, i64 value)
{
    return Store(path, kJsonInteger, value, 0.0, nullptr);
}

// Stored as an ordinary integer, so the kind rule treats it like one and SetInt may replace it.
ErrCode CJson::SetSymbol(const char* path, CSymbol64 value)
{
    return Store(path, kJsonInteger, value.Signed(), 0.0, nullptr);
}

// A missing value counts as 0, so the first call creates it. A value of another kind is not
// converted; Store refuses to replace it.
ErrCode CJson::AddInt(const char* path, i64 delta)
{
    if (cache != nullptr)
        return RefuseCached(path);
    i64 sum = 0;
    // The builtin reports overflow instead of wrapping, and the old value stays because Store has
    // not been called yet.
    if (__builtin_add_overflow(GetInt(path, 0), delta, &sum))
        return ZYR_RAISE(kDataError, "$ json path: [%s] adding %lld overflows the integer.", ShownPath(path),
                         static_cast<long long>(delta));
    return Store(path, kJsonInteger, sum, 0.0, nullptr);
}

ErrCode CJson::SetReal(const char* path, f64 value)
{
    return Store(path, kJsonReal, 0, value, nullptr);
}

// Widening is exact, so the stored value is the f32's own: 0.1f is kept as about 0.100000001, not
// as the f64 nearest to 0.1.
ErrCode CJson::SetFloat(const char* path, f32 value)
{
    return Store(path, kJsonReal, 0, static_cast<f64>(value), nullptr);
}

ErrCode CJson::SetString(const char* path, const char* text)
{
    return Store(path, kJsonString, 0, 0.0, text);
}

// Unlike Remove, this keeps the member's key with a null under it, and builds missing containers
// on the way as any store does.
ErrCode CJson::SetNull(const char* path)
{
    return Store(path, kJsonNone, 0, 0.0, nullptr);
}

// Walks without creating anything, and a path that leads nowhere is a success, so removing twice
// is harmless. Only a cached database, a null path or an overlong segment gives an error.
ErrCode CJson::Remove(const char* path, i32 report)
{
    if (cache != nullptr)
        return RefuseCached(path);
    if (path == nullptr)
        return ZYR_RAISE(kCodeError, "$ json path: a removal needs a path.");
    const char* rest = SkipLead(path);
    CJsonAllocatorScope scope;
    if (*rest == '\0')
    {
        // An empty path drops the whole tree. The root must be nulled, since the next setter takes
        // a null root as the sign to build a new one.
        json_decref(root);
        root = nullptr;
        return kOk;
    }
    SSegment last;
    SSpan container;
    bool overlong = false;
    // A null parent alone means not found, which is no error here; the separate flag tells the
    // overlong segment apart from it.
    json_t* parent = WalkToLast(root, path, rest, report, &last, &container, &overlong);
    if (overlong)
        return RefuseOverlong(path);
    if (parent == nullptr || FindInContainer(parent, last, container, report) == nullptr)
        return kOk;
    // A member goes with its key, but an array element becomes null so that the later ones keep
    // their indices: removing "[1]" from [1,2,3] leaves [1,null,3].
    if (json_is_object(parent))
        json_object_deln(parent, last.name.text, last.name.length);
    else
        json_array_set_new(parent, last.index, json_null());
    return kOk;
}

// Path names the array and index the element to take out. In contrast to Remove, a missing array
// or element is an error.
ErrCode CJson::RemoveArrayElement(const char* path, u64 index, i32 report)
{
    if (cache != nullptr)
        return RefuseCached(path);
    if (path == nullptr)
        return ZYR_RAISE(kCodeError, "$ json path: a removal needs a path.");
    json_t* array = nullptr;
    if (const char* rest = SkipLead(path); *rest == '\0')
        array = root;
    else
    {
        SSegment last;
        SSpan container;
        bool overlong = false;
        json_t* parent = WalkToLast(root, path, rest, report, &last, &container, &overlong);
        if (overlong)
            return RefuseOverlong(path);
        array = parent != nullptr ? FindInContainer(parent, last, container, report) : nullptr;
    }
    // A null pointer is not an array for jansson either, so this one test covers both a path not
    // found and a value of another kind.
    if (!json_is_array(array))
    {
        if (report != 0)
            Diagnose("$ json path: [%s] not found or not an array.", ShownPath(path));
        return ZYR_RAISE(kDataError, "$ json path: [%s] not found or not an array.", ShownPath(path));
    }
    if (index >= json_array_size(array))
    {
        if (report != 0)
            Diagnose("$ json path: invalid index for array %s.", ShownPath(path));
        return ZYR_RAISE(kDataError, "$ json path: invalid index for array %s.", ShownPath(path));
    }
    CJsonAllocatorScope scope;
    // Closes the gap: taking index 1 out of [1,2,3] leaves [1,3], so indices held by the caller
    // for later elements are off by one afterwards.
    json_array_remove(array, index);
    return kOk;
}
} // namespace NZyrEngine
