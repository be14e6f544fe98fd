/*
 * Copies one JSON value onto another by path, recursively. Visit asks the source for the kind of
 * value at a path and hands both paths to the visitor for that kind: scalar visitors store into
 * the destination, while array and object visitors build child paths and call Visit again. A
 * destination of another kind is removed first; one of the same kind stays, so containers merge.
 * Traverse sets both databases before the first visit. The derived classes redefine single
 * visitors to keep existing scalars, replace marked members or close gaps in arrays.
 */
#include "json/json_traversal.h"

#include "containers/error.h"
#include "containers/text_string.h"
#include "os/fiber.h"
#include "json/json.h"
#include "json/json_internal.h"

#include <cstring>

namespace NZyrEngine
{
using namespace NJsonDetail;

namespace
{
constexpr char kNewKeyPrefix[] = "#new ";
constexpr u64 kNewKeyPrefixLength = sizeof(kNewKeyPrefix) - 1;

// Visits never fail: a refused store or removal leaves the destination as it was.
void Drop(ErrCode code)
{
    ReleaseError(&code);
}

const char* SkipBar(const char* path)
{
    return *path == '|' ? path + 1 : path;
}
} // namespace

void CJsonTraversal::Traverse(CJson* destination, CJson* source, const char* dstPath, const char* srcPath)
{
    m_destination = destination;
    m_source = source;
    Visit(dstPath, srcPath);
}

void CJsonTraversal::TraverseSamePath(CJson* destination, CJson* source, const char* path)
{
    Traverse(destination, source, path, path);
}

void CJsonTraversal::TraverseInPlace(CJson* database, const char* path)
{
    Traverse(database, database, path, path);
}

void CJsonTraversal::SetYield(u64 flag)
{
    m_flags = (m_flags & ~1ull) | (flag & 1ull);
}

void CJsonTraversal::Visit(const char* dstPath, const char* srcPath)
{
    if (m_destination == nullptr || m_source == nullptr || dstPath == nullptr || srcPath == nullptr)
        return;
    dstPath = SkipBar(dstPath);
    srcPath = SkipBar(srcPath);
    switch (m_source->GetType(srcPath))
    {
    case kJsonString:
        VisitString(dstPath, srcPath);
        break;
    case kJsonInteger:
        VisitInteger(dstPath, srcPath);
        break;
    case kJsonReal:
        VisitReal(dstPath, srcPath);
        break;
    case kJsonBool:
        VisitBool(dstPath, srcPath);
        break;
    case kJsonArray:
        VisitArray(dstPath, srcPath);
        break;
    case kJsonObject:
        VisitObject(dstPath, srcPath);
        break;
    // A missing source path has the same kind code as JSON null, so both end here; the base
    // visitor then leaves the destination as it is.
    default:
        VisitNull(dstPath, srcPath);
        break;
    }
    // The yield follows the value's own work, so a container yields after its children have, and
    // other fibers can run while the destination is partly merged.
    if ((m_flags & 1) != 0)
        CFiber::Yield(false);
}

// A missing destination gives kJsonNone, so removal is asked for then too and its error is
// dropped. In place, the kinds at equal paths match, which keeps the source value from being
// removed before it is read.
void CJsonTraversal::RemoveUnlessKind(const char* dstPath, i32 kind)
{
    if (m_destination->GetType(dstPath) != kind)
        Drop(m_destination->Remove(dstPath, 0));
}

void CJsonTraversal::VisitBool(const char* dstPath, const char* srcPath)
{
    RemoveUnlessKind(dstPath, kJsonBool);
    Drop(m_destination->SetBool(dstPath, m_source->GetBool(srcPath, 0)));
}

void CJsonTraversal::VisitInteger(const char* dstPath, const char* srcPath)
{
    RemoveUnlessKind(dstPath, kJsonInteger);
    Drop(m_destination->SetInt(dstPath, m_source->GetInt(srcPath, 0)));
}

void CJsonTraversal::VisitReal(const char* dstPath, const char* srcPath)
{
    RemoveUnlessKind(dstPath, kJsonReal);
    Drop(m_destination->SetFloat(dstPath, m_source->GetFloat(srcPath, 0.0f)));
}

void CJsonTraversal::VisitString(const char* dstPath, const char* srcPath)
{
    RemoveUnlessKind(dstPath, kJsonString);
    Drop(m_destination->SetString(dstPath, m_source->GetString(srcPath, "")));
}

void CJsonTraversal::VisitNull(const char*, const char*) {}

// Merges by index and does not shorten the destination: [1, 2, 3] visited with a source of [9]
// keeps its 2 and 3.
void CJsonTraversal::VisitArray(const char* dstPath, const char* srcPath)
{
    RemoveUnlessKind(dstPath, kJsonArray);
    const u64 count = m_source->GetCount(srcPath);
    CString dstChild;
    CString srcChild;
    for (u64 i = 0; i < count; ++i)
    {
        const auto index = static_cast<unsigned long long>(i);
        if (dstChild.Format("%s[%llu]", dstPath, index) < 0 || srcChild.Format("%s[%llu]", srcPath, index) < 0)
            continue;
        Visit(dstChild.CStr(), srcChild.CStr());
    }
}

void CJsonTraversal::VisitObject(const char* dstPath, const char* srcPath)
{
    RemoveUnlessKind(dstPath, kJsonObject);
    VisitMembers(dstPath, srcPath, false);
}

void CJsonTraversal::VisitMembers(const char* dstPath, const char* srcPath, bool newKeysReplace)
{
    json_t* object = m_source->Lookup(srcPath);
    if (!json_is_object(object))
        return;
    // The object stays alive while its members are visited, even if a visit takes it out of its tree.
    json_incref(object);
    CString dstChild;
    CString srcChild;
    for (void* it = json_object_iter(object); it != nullptr; it = json_object_iter_next(object, it))
    {
        const char* key = json_object_iter_key(it);
        // Such a key would be misread as part of a path: "a|b" would name member b inside a.
        if (IsUnaddressableKey(key, json_object_iter_key_len(it)))
            continue;
        // "#new size" loses its 5-character prefix in the destination path, so the old size is
        // removed and replaced; the source path keeps the full key, where the value is.
        const bool replaces = newKeysReplace && std::strncmp(key, kNewKeyPrefix, kNewKeyPrefixLength) == 0;
        const char* name = replaces ? key + kNewKeyPrefixLength : key;
        if (dstChild.Format("%s|%s", dstPath, name) < 0 || srcChild.Format("%s|%s", srcPath, key) < 0)
            continue;
        if (replaces)
            Drop(m_destination->Remove(dstChild.CStr(), 0));
        Visit(dstChild.CStr(), srcChild.CStr());
    }
    CJsonAllocatorScope scope;
    json_decref(object);
}

// A destination that already holds a boolean keeps it, whatever the source says. A value of
// another kind counts as missing and is replaced; the three visitors below work alike.
void CJsonAddIfMissing::VisitBool(const char* dstPath, const char* srcPath)
{
    if (m_destination->GetType(dstPath) != kJsonBool)
        CJsonTraversal::VisitBool(dstPath, srcPath);
}

void CJsonAddIfMissing::VisitInteger(const char* dstPath, const char* srcPath)
{
    if (m_destination->GetType(dstPath) != kJsonInteger)
        CJsonTraversal::VisitInteger(dstPath, srcPath);
}

void CJsonAddIfMissing::VisitReal(const char* dstPath, const char* srcPath)
{
    if (m_destination->GetType(dstPath) != kJsonReal)
        CJsonTraversal::VisitReal(dstPath, srcPath);
}

void CJsonAddIfMissing::VisitString(const char* dstPath, const char* srcPath)
{
    if (m_destination->GetType(dstPath) != kJsonString)
        CJsonTraversal::VisitString(dstPath, srcPath);
}

void CJsonOverwriteTraversal::VisitObject(const char* dstPath, const char* srcPath)
{
    RemoveUnlessKind(dstPath, kJsonObject);
    VisitMembers(dstPath, srcPath, true);
}

// In place, [null, 4, null, 6] moves 4 to index 0 and 6 to index 1; kept ends at 2, and the last
// loop removes indices 3 and 2, leaving [4, 6].
void CJsonOptimizeArrays::VisitArray(const char* dstPath, const char* srcPath)
{
    RemoveUnlessKind(dstPath, kJsonArray);
    u64 count = m_source->GetCount(srcPath);
    if (count == 0)
        return;
    // In place, the element an entry moves to holds null or a copy already moved down: the moved value
    // must replace it, not merge into it.
    const bool inPlace = m_destination == m_source && std::strcmp(dstPath, srcPath) == 0;
    CString dstChild;
    CString srcChild;
    u64 kept = 0;
    for (u64 k = 0; k < count; ++k)
    {
        if (srcChild.Format("%s[%llu]", srcPath, static_cast<unsigned long long>(k)) < 0 ||
            m_source->IsNull(srcChild.CStr()) != 0)
            continue;
        if (dstChild.Format("%s[%llu]", dstPath, static_cast<unsigned long long>(kept)) < 0)
            continue;
        // With kept equal to k the entry is already in its place, and removing it would destroy
        // the value before Visit reads it.
        if (inPlace && kept != k)
            Drop(m_destination->Remove(dstChild.CStr(), 0));
        Visit(dstChild.CStr(), srcChild.CStr());
        ++kept;
    }
    // Runs from the end down, so a removal does not shift the elements still to go.
    while (count > kept)
    {
        --count;
        Drop(m_destination->RemoveArrayElement(dstPath, count, 0));
    }
}
} // namespace NZyrEngine
