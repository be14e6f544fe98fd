#pragma once

#include "base/types.h"

#include <atomic>

// Ray queries over a prebuilt two-wide bounding-volume hierarchy whose blocks lie in place in loaded scene data.
//
// Node block: a node sits at byte 8 × identifier (a multiple of 16) and its first 56 bytes are read: three rows of
// four f32 bounds (x, y, z; lanes child 0 lower, child 1 lower, child 0 upper, child 1 upper), then the i32
// identifiers of child 0 and child 1. Identifier ≥ 0 is an inner node; < 0 is a leaf whose value v = id ^
// 0x80000000 holds the block count in bits 0-4 and the first block in bits 5-30. 0x80000000 is the empty tree.
// Triangle block (224 bytes, four lanes per 16-byte row): P0 x, y, z; E1 = P0 − P1 x, y, z; E2 = P2 − P0 x, y, z;
// N = E1 × E2 x, y, z; key low; key high. A lane with a zero normal is never hit; a triangle is hit only by a ray
// that arrives from the side its normal points to.
//
// The kernels read the blocks with unaligned four-lane loads (SSE2), so the data may lie at any address; they keep
// their stack on the caller's frame and only read the hierarchy, so concurrent queries are safe.
namespace NZyrEngine::raykernel
{
constexpr i32 kEmptyRoot = static_cast<i32>(0x80000000u);
// Entries of the traversal stack: a wired hierarchy has at most this many inner nodes on any path.
constexpr u32 kStackEntries = 36;
constexpr u64 kTriangle4Bytes = 224;
// Bytes of a node that the kernels read.
constexpr u64 kNodeReadBytes = 56;

// Byte offsets of the rows of a triangle block.
struct Triangle4
{
    static constexpr u64 kP0 = 0;
    static constexpr u64 kE1 = 48;
    static constexpr u64 kE2 = 96;
    static constexpr u64 kNormal = 144;
    static constexpr u64 kKeyLow = 192;
    static constexpr u64 kKeyHigh = 208;
};

// Reference-counted base. Release deletes the object through its allocator when the count drops from 1 to 0 and
// deleteOnLastRelease is set.
class RefCount
{
public:
    virtual ~RefCount() = default;
    // Raises the count by one.
    virtual void AddRef();
    // Lowers the count by one (deleting the object as above).
    virtual void Release();

    // Allocation goes through the calling thread's current allocator.
    static void* operator new(size_t size);
    static void operator delete(void* block);
    static void* operator new(size_t, void* place) { return place; }
    static void operator delete(void*, void*) {}

    u8 deleteOnLastRelease = 1;
    std::atomic<i64> count{0};
};

// A ray: origin, direction and reciprocal direction (fourth lanes unused), and the [near, far] range of t.
struct STraversalRay
{
    f32 origin[4];
    f32 direction[4];
    f32 reciprocal[4];
    f32 nearT;
    f32 farT;
};

// The nearest hit: keys of the triangle, barycentric u (weight of P1), v (weight of P2), t, and its lane's rows.
struct STraversalHit
{
    i32 keyLow;
    i32 keyHigh;
    f32 u, v, t;
    f32 normal[3];
    f32 p0[3];
    f32 e1[3];
    f32 e2[3];
};

class Intersector : public RefCount
{
public:
    // Nearest hit within [near, far]; hit.keyHigh is left as it was when nothing is hit.
    virtual void Intersect(const STraversalRay& ray, STraversalHit& hit) = 0;
    // Whether anything is hit within [near, far].
    virtual bool Occluded(const STraversalRay& ray) = 0;
};

// The hierarchy: root identifier and the two blocks it reads (borrowed while wired).
template <class TBlock> class BVH2 : public RefCount
{
public:
    ~BVH2() override;

    i32 root = kEmptyRoot;
    const u8* nodes = nullptr;
    u64 nodeBytes = 0;
    const u8* triangles = nullptr;
    u64 triangleBytes = 0;
    u8 reserved = 1;
    u32 reservedWords[3] = {};
};

// Walks a hierarchy that CheckHierarchy accepted; holds a reference to it.
class BVH2Traverser : public Intersector
{
public:
    explicit BVH2Traverser(BVH2<Triangle4>* bvh);
    ~BVH2Traverser() override;

    void Intersect(const STraversalRay& ray, STraversalHit& hit) override;
    bool Occluded(const STraversalRay& ray) override;

private:
    BVH2<Triangle4>* m_bvh;
};

// Checks a hierarchy once before it is walked: the triangle block a multiple of 224 bytes, every node at a
// multiple of 16 with its first 56 bytes inside the node block, every leaf's blocks inside the triangle block, no
// cycle and at most 36 inner nodes on any path. 0 when sound, else a data error naming the fault.
ErrCode CheckHierarchy(i32 root, const u8* nodes, u64 nodeBytes, u64 triangleBytes);

// Returns a block whose i32 just before it gives the distance back to the start of its C-heap allocation.
void AlignedFree(void* block);
// Releases the held object when there is one.
void ReleaseHeldReference(RefCount* held);
} // namespace NZyrEngine::raykernel
