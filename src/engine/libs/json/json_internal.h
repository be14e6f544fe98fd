#pragma once

// Pieces shared by the database's source files: the JSON allocator scope, the
// path grammar and the per-thread diagnostic.
#include "base/types.h"
#include "memory/allocator_set.h"
#include "memory/fast_allocator.h"
#include "json/json.h"

#include <jansson.h>

namespace NZyrEngine
{
namespace NJsonDetail
{
// The fast heap while one is installed, else null.
CFastAllocator* FastHeap();

// Makes the JSON allocator the thread's current allocator for the scope: the
// fast heap when installed, otherwise the one already current.
class CJsonAllocatorScope
{
public:
    CJsonAllocatorScope() : m_heap(FastHeap())
    {
        if (m_heap != nullptr)
        {
            m_previous = GetCurrentAllocator();
            SetCurrentAllocator(m_heap);
        }
    }
    ~CJsonAllocatorScope()
    {
        if (m_heap != nullptr)
            SetCurrentAllocator(m_previous);
    }
    CJsonAllocatorScope(const CJsonAllocatorScope&) = delete;
    CJsonAllocatorScope& operator=(const CJsonAllocatorScope&) = delete;

private:
    CFastAllocator* m_heap;
    CAllocator* m_previous = nullptr;
};

// The kind code of a value (null pointer and JSON null give kJsonNone).
inline i32 KindOf(const json_t* value)
{
    switch (value != nullptr ? json_typeof(value) : JSON_NULL)
    {
    case JSON_OBJECT:
        return kJsonObject;
    case JSON_ARRAY:
        return kJsonArray;
    case JSON_STRING:
        return kJsonString;
    case JSON_INTEGER:
        return kJsonInteger;
    case JSON_REAL:
        return kJsonReal;
    case JSON_TRUE:
    case JSON_FALSE:
        return kJsonBool;
    default:
        return kJsonNone;
    }
}

// The path after its one optional leading '|' or '['.
inline const char* SkipLead(const char* path)
{
    return *path == '|' || *path == '[' ? path + 1 : path;
}

// A run of path text that is not NUL-terminated.
struct SSpan
{
    const char* text = nullptr;
    u64 length = 0;
};

// The name that diagnostics show for a span: "<unknown>" when empty.
inline SSpan ShownName(SSpan name)
{
    return name.length != 0 ? name : SSpan{"<unknown>", 9};
}

// What reading one segment gave.
enum class ESegment
{
    kOk,
    // Missing digits, a non-digit, a missing ']', an overflow, or something other than '|', '[' or the end after it.
    kInvalidIndex,
    // Longer than kJsonMaxSegmentLength characters.
    kTooLong,
};

// One segment of a path: a name (in an object) or an index (in an array), the
// character that ends it ('|', '[' or NUL) and where the next segment starts.
struct SSegment
{
    SSpan name;
    u64 index = 0;
    char delimiter = '\0';
    const char* next = nullptr;
};

// Reads a name segment at text: everything up to '|', '[' or the end.
inline ESegment ReadName(const char* text, SSegment* segment)
{
    const char* end = text;
    while (*end != '\0' && *end != '|' && *end != '[')
        ++end;
    segment->name = {text, static_cast<u64>(end - text)};
    segment->index = 0;
    segment->delimiter = *end;
    segment->next = *end != '\0' ? end + 1 : end;
    return segment->name.length > kJsonMaxSegmentLength ? ESegment::kTooLong : ESegment::kOk;
}

// Reads an index segment at text: decimal digits, ']', then '|', '[' or the end.
inline ESegment ReadIndex(const char* text, SSegment* segment)
{
    const char* p = text;
    u64 index = 0;
    bool overflow = false;
    while (*p >= '0' && *p <= '9')
    {
        if (static_cast<u64>(p - text) >= kJsonMaxSegmentLength)
            return ESegment::kTooLong;
        overflow = overflow || __builtin_mul_overflow(index, 10u, &index) ||
                   __builtin_add_overflow(index, static_cast<u64>(*p - '0'), &index);
        ++p;
    }
    segment->name = {text, static_cast<u64>(p - text)};
    if (p == text || *p != ']' || overflow)
        return ESegment::kInvalidIndex;
    ++p;
    if (*p != '\0' && *p != '|' && *p != '[')
        return ESegment::kInvalidIndex;
    segment->index = index;
    segment->delimiter = *p;
    segment->next = *p != '\0' ? p + 1 : p;
    return ESegment::kOk;
}

// Reads the segment at text as the container's kind asks: a name in an object, an index in an array.
inline ESegment ReadSegment(const json_t* container, const char* text, SSegment* segment)
{
    return json_is_object(container) ? ReadName(text, segment) : ReadIndex(text, segment);
}

// Composes the thread's diagnostic (at most 1,023 characters).
void Diagnose(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A key that no path can address: empty, too long, or holding a path separator.
inline bool IsUnaddressableKey(const char* key, u64 length)
{
    if (length == 0 || length > kJsonMaxSegmentLength)
        return true;
    for (u64 i = 0; i < length; ++i)
        if (key[i] == '|' || key[i] == '[')
            return true;
    return false;
}

// Walks every segment of rest but the last, which it reads into *last; returns the container that holds it,
// or null (composing a diagnostic with report). *container gets the name diagnostics show for that container;
// *overlong (when given) is set when the walk stopped at a segment longer than kJsonMaxSegmentLength.
json_t* WalkToLast(json_t* root, const char* path, const char* rest, i32 report, SSegment* last, SSpan* container,
                   bool* overlong = nullptr);

// The value that the last segment names in its container, or null (composing a diagnostic with report).
json_t* FindInContainer(json_t* container, const SSegment& last, SSpan containerName, i32 report);

// The path as diagnostics show it: "<unknown>" for null or empty text.
inline const char* ShownPath(const char* path)
{
    return path != nullptr && *path != '\0' ? path : "<unknown>";
}
} // namespace NJsonDetail
} // namespace NZyrEngine
