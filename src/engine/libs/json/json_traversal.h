#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CJson;

// Walks a source database from a path and writes what it finds into a
// destination database at a corresponding path, one virtual visit per value
// kind. The base class is a deep overlay copy: objects merge member by member,
// scalars of the same path are overwritten (a value of another kind replaces
// the old one), a null in the source leaves the destination as it is, and
// reals pass through f32. Built on the caller's stack and run once; the two
// databases may be the same one.
class CJsonTraversal
{
public:
    CJsonTraversal() = default;
    CJsonTraversal(const CJsonTraversal&) = delete;
    CJsonTraversal& operator=(const CJsonTraversal&) = delete;

    // Visits the source's value at srcPath into the destination at dstPath.
    void Traverse(CJson* destination, CJson* source, const char* dstPath, const char* srcPath);
    // Traverse with one path for both sides.
    void TraverseSamePath(CJson* destination, CJson* source, const char* path);
    // Traverse with one database as source and destination and one path.
    void TraverseInPlace(CJson* database, const char* path);
    // With bit 0 of flag set, yields the current fiber (not forced) after every value visited.
    void SetYield(u64 flag);
    // Dispatches on the kind of the source's value at srcPath (one leading '|' of each path is skipped).
    void Visit(const char* dstPath, const char* srcPath);

    // Slot 0: a boolean.
    virtual void VisitBool(const char* dstPath, const char* srcPath);
    // Slot 1: an integer.
    virtual void VisitInteger(const char* dstPath, const char* srcPath);
    // Slot 2: a real, narrowed to f32 on the way.
    virtual void VisitReal(const char* dstPath, const char* srcPath);
    // Slot 3: a string.
    virtual void VisitString(const char* dstPath, const char* srcPath);
    // Slot 4: null or no value; changes nothing.
    virtual void VisitNull(const char* dstPath, const char* srcPath);
    // Slot 5: an array, element by element; destination elements past the source's count are kept.
    virtual void VisitArray(const char* dstPath, const char* srcPath);
    // Slot 6: an object, member by member in the source's order; members the source lacks are kept.
    virtual void VisitObject(const char* dstPath, const char* srcPath);
    // After the visits, so that they keep slots 0 to 6.
    virtual ~CJsonTraversal() = default;

protected:
    // Removes the destination's value at dstPath unless it has the given kind code.
    void RemoveUnlessKind(const char* dstPath, i32 kind);
    // Visits every member of the source object at srcPath under the same key in the destination; with
    // newKeysReplace, a key "#new " + name goes to the member name, which is removed first.
    void VisitMembers(const char* dstPath, const char* srcPath, bool newKeysReplace);

    CJson* m_destination = nullptr;
    CJson* m_source = nullptr;
    // Bit 0: yield the fiber after every value.
    u64 m_flags = 0;
};

// Fills in what the destination lacks: a scalar is written only where the
// destination has no value of the same kind.
class CJsonAddIfMissing : public CJsonTraversal
{
public:
    void VisitBool(const char* dstPath, const char* srcPath) override;
    void VisitInteger(const char* dstPath, const char* srcPath) override;
    void VisitReal(const char* dstPath, const char* srcPath) override;
    void VisitString(const char* dstPath, const char* srcPath) override;
};

// An overlay in which a source member keyed "#new " + name replaces the
// destination's member name whole instead of merging into it.
class CJsonOverwriteTraversal : public CJsonTraversal
{
public:
    void VisitObject(const char* dstPath, const char* srcPath) override;
};

// An overlay that drops the null elements of arrays: the source's non-null
// elements fill the destination array from index 0 in their order, and the
// destination elements from there up to the source's count are removed. Run
// in place, it compacts every array of the tree.
class CJsonOptimizeArrays : public CJsonTraversal
{
public:
    void VisitArray(const char* dstPath, const char* srcPath) override;
};
} // namespace NZyrEngine
