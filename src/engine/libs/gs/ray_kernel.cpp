#include "gs/ray_kernel.h"

#include "containers/error.h"
#include "memory/allocator_set.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace NZyrEngine::raykernel
{
namespace
{
// Rows of a triangle block or a node, four lanes each, read without any alignment.
inline __m128 Row(const u8* base, u64 offset)
{
    return _mm_loadu_ps(reinterpret_cast<const float*>(base + offset));
}

inline __m128 Dot(__m128 ax, __m128 ay, __m128 az, __m128 bx, __m128 by, __m128 bz)
{
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(ax, bx), _mm_mul_ps(ay, by)), _mm_mul_ps(az, bz));
}

inline i32 LoadI32(const u8* at)
{
    i32 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The per-ray constants of both kernels: broadcast origin and direction, the reciprocal direction, and for each
// axis whether the near planes are the upper bounds (a strictly negative direction component).
struct SRayLanes
{
    __m128 org[3];
    __m128 dir[3];
    __m128 rcp[3];
    bool upperNear[3];
    __m128 nearT;

    explicit SRayLanes(const STraversalRay& ray)
    {
        for (int a = 0; a < 3; ++a)
        {
            org[a] = _mm_set1_ps(ray.origin[a]);
            dir[a] = _mm_set1_ps(ray.direction[a]);
            rcp[a] = _mm_set1_ps(ray.reciprocal[a]);
            upperNear[a] = ray.direction[a] < 0.0f;
        }
        nearT = _mm_set1_ps(ray.nearT);
    }
};

// Both children of a node against the ray: bit i of the result is set when child i is hit; tnear[i] is its entry.
inline int TestNode(const SRayLanes& lanes, const u8* node, f32 farT, f32 tnear[4])
{
    __m128 t[3];
    for (int a = 0; a < 3; ++a)
    {
        __m128 row = Row(node, 16ull * a);
        // Lanes: child 0 near, child 1 near, child 0 far, child 1 far.
        if (lanes.upperNear[a])
            row = _mm_shuffle_ps(row, row, _MM_SHUFFLE(1, 0, 3, 2));
        t[a] = _mm_mul_ps(_mm_sub_ps(row, lanes.org[a]), lanes.rcp[a]);
    }
    const __m128 entry = _mm_max_ps(_mm_max_ps(_mm_max_ps(t[0], t[1]), t[2]), lanes.nearT);
    __m128 exit = _mm_min_ps(_mm_min_ps(t[0], t[1]), t[2]);
    exit = _mm_min_ps(_mm_shuffle_ps(exit, exit, _MM_SHUFFLE(3, 2, 3, 2)), _mm_set1_ps(farT));
    _mm_storeu_ps(tnear, entry);
    return _mm_movemask_ps(_mm_cmple_ps(entry, exit)) & 3;
}

// The lanes of one triangle block that the ray hits within [near, bound]: a mask of valid lanes, with T, U, V and
// the absolute denominator A of each lane.
struct SBlockTest
{
    int valid = 0;
    __m128 T, U, V, A;
};

inline SBlockTest TestBlock(const SRayLanes& lanes, const u8* block, f32 bound)
{
    SBlockTest out;
    const __m128 nx = Row(block, Triangle4::kNormal), ny = Row(block, Triangle4::kNormal + 16),
                 nz = Row(block, Triangle4::kNormal + 32);
    const __m128 den = Dot(nx, ny, nz, lanes.dir[0], lanes.dir[1], lanes.dir[2]);
    const __m128 facing = _mm_cmplt_ps(den, _mm_setzero_ps());
    if (_mm_movemask_ps(facing) == 0)
        return out;
    const __m128 cx = _mm_sub_ps(Row(block, Triangle4::kP0), lanes.org[0]);
    const __m128 cy = _mm_sub_ps(Row(block, Triangle4::kP0 + 16), lanes.org[1]);
    const __m128 cz = _mm_sub_ps(Row(block, Triangle4::kP0 + 32), lanes.org[2]);
    const __m128 rx = _mm_sub_ps(_mm_mul_ps(lanes.dir[1], cz), _mm_mul_ps(lanes.dir[2], cy));
    const __m128 ry = _mm_sub_ps(_mm_mul_ps(lanes.dir[2], cx), _mm_mul_ps(lanes.dir[0], cz));
    const __m128 rz = _mm_sub_ps(_mm_mul_ps(lanes.dir[0], cy), _mm_mul_ps(lanes.dir[1], cx));
    const __m128 signBit = _mm_set1_ps(-0.0f);
    const __m128 sign = _mm_and_ps(den, signBit);
    out.A = _mm_andnot_ps(signBit, den);
    out.U = _mm_xor_ps(
        Dot(rx, ry, rz, Row(block, Triangle4::kE2), Row(block, Triangle4::kE2 + 16), Row(block, Triangle4::kE2 + 32)),
        sign);
    out.V = _mm_xor_ps(
        Dot(rx, ry, rz, Row(block, Triangle4::kE1), Row(block, Triangle4::kE1 + 16), Row(block, Triangle4::kE1 + 32)),
        sign);
    out.T = _mm_xor_ps(Dot(nx, ny, nz, cx, cy, cz), sign);
    const __m128 zero = _mm_setzero_ps();
    const __m128 w = _mm_sub_ps(_mm_sub_ps(out.A, out.U), out.V);
    __m128 ok = _mm_and_ps(facing, _mm_cmpge_ps(_mm_min_ps(_mm_min_ps(out.U, out.V), w), zero));
    ok = _mm_and_ps(ok, _mm_cmpge_ps(out.T, _mm_mul_ps(lanes.nearT, out.A)));
    ok = _mm_and_ps(ok, _mm_cmple_ps(out.T, _mm_mul_ps(_mm_set1_ps(bound), out.A)));
    out.valid = _mm_movemask_ps(ok);
    return out;
}

// A leaf identifier's first block and block count.
inline void DecodeLeaf(i32 id, u64* first, u32* count)
{
    const u32 v = static_cast<u32>(id) ^ 0x80000000u;
    *count = v & 31u;
    *first = (v >> 5) & ((1u << 26) - 1);
}

inline f32 Lane(__m128 v, int lane)
{
    alignas(16) f32 values[4];
    _mm_store_ps(values, v);
    return values[lane];
}

// The nearest valid lanes of every block of a leaf, written into the hit.
void IntersectLeaf(const SRayLanes& lanes, const u8* triangles, i32 leaf, STraversalHit& hit)
{
    u64 first = 0;
    u32 count = 0;
    DecodeLeaf(leaf, &first, &count);
    for (u32 b = 0; b < count; ++b)
    {
        const u8* block = triangles + (first + b) * kTriangle4Bytes;
        const SBlockTest test = TestBlock(lanes, block, hit.t);
        if (test.valid == 0)
            continue;
        // One reciprocal per block, refined by a Newton-Raphson step.
        const __m128 r0 = _mm_rcp_ps(test.A);
        const __m128 r = _mm_sub_ps(_mm_add_ps(r0, r0), _mm_mul_ps(_mm_mul_ps(r0, r0), test.A));
        alignas(16) f32 t[4];
        _mm_store_ps(t, _mm_mul_ps(test.T, r));
        int best = -1;
        for (int lane = 0; lane < 4; ++lane)
            if ((test.valid >> lane & 1) && (best < 0 || t[lane] < t[best]))
                best = lane;
        hit.t = t[best];
        hit.u = Lane(_mm_mul_ps(test.U, r), best);
        hit.v = Lane(_mm_mul_ps(test.V, r), best);
        hit.keyLow = LoadI32(block + Triangle4::kKeyLow + 4ull * best);
        hit.keyHigh = LoadI32(block + Triangle4::kKeyHigh + 4ull * best);
        for (int a = 0; a < 3; ++a)
        {
            const u64 lane = 4ull * best + 16ull * a;
            std::memcpy(&hit.normal[a], block + Triangle4::kNormal + lane, 4);
            std::memcpy(&hit.p0[a], block + Triangle4::kP0 + lane, 4);
            std::memcpy(&hit.e1[a], block + Triangle4::kE1 + lane, 4);
            std::memcpy(&hit.e2[a], block + Triangle4::kE2 + lane, 4);
        }
    }
}

// The height (inner nodes on the longest path) below id, memoised per node; a data error for a fault.
struct SHierarchyCheck
{
    const u8* nodes;
    u64 nodeBytes;
    u64 triangleBytes;
    // Per node slot (offset / 16): 0 unvisited, kBusy on the current path, else height + 1.
    std::vector<u8> state;
    static constexpr u8 kBusy = 0xFF;

    ErrCode Height(i32 id, u32 level, u32* height)
    {
        if (id < 0)
        {
            u64 first = 0;
            u32 count = 0;
            DecodeLeaf(id, &first, &count);
            if ((first + count) * kTriangle4Bytes > triangleBytes)
                return ZYR_RAISE(kDataError, "Ray hierarchy leaf %08x reads past the triangle block (%llu bytes)",
                                 static_cast<u32>(id), static_cast<unsigned long long>(triangleBytes));
            *height = 0;
            return kOk;
        }
        const u64 offset = 8ull * static_cast<u64>(id);
        if (offset % 16 != 0 || offset + kNodeReadBytes > nodeBytes)
            return ZYR_RAISE(kDataError, "Ray hierarchy node %d lies outside the node block (%llu bytes)", id,
                             static_cast<unsigned long long>(nodeBytes));
        if (level > kStackEntries)
            return ZYR_RAISE(kDataError, "Ray hierarchy is deeper than %u nodes", kStackEntries);
        u8& slot = state[offset / 16];
        if (slot == kBusy)
            return ZYR_RAISE(kDataError, "Ray hierarchy node %d is its own descendant", id);
        if (slot == 0)
        {
            slot = kBusy;
            u32 below = 0;
            for (int child = 0; child < 2; ++child)
            {
                u32 h = 0;
                if (const ErrCode code = Height(LoadI32(nodes + offset + 48 + 4 * child), level + 1, &h); code != kOk)
                    return code;
                below = h > below ? h : below;
            }
            slot = static_cast<u8>(below + 2);
        }
        // The longest path through this node: the inner nodes above it, itself and the longest path below.
        if (level + (slot - 2u) > kStackEntries)
            return ZYR_RAISE(kDataError, "Ray hierarchy is deeper than %u nodes", kStackEntries);
        *height = slot - 1u;
        return kOk;
    }
};
} // namespace

void RefCount::AddRef()
{
    count.fetch_add(1, std::memory_order_relaxed);
}

void RefCount::Release()
{
    // acq_rel: the last releaser sees every write made by the other holders before it deletes.
    if (count.fetch_sub(1, std::memory_order_acq_rel) == 1 && deleteOnLastRelease != 0)
        delete this;
}

void* RefCount::operator new(size_t size)
{
    return GetCurrentAllocator()->Allocate(size);
}

void RefCount::operator delete(void* block)
{
    GetCurrentAllocator()->Free(block);
}

template <class TBlock> BVH2<TBlock>::~BVH2()
{
    if (nodes != nullptr)
        AlignedFree(const_cast<u8*>(nodes));
    if (triangles != nullptr)
        AlignedFree(const_cast<u8*>(triangles));
    nodes = nullptr;
    triangles = nullptr;
    nodeBytes = 0;
    triangleBytes = 0;
}
template class BVH2<Triangle4>;

BVH2Traverser::BVH2Traverser(BVH2<Triangle4>* bvh) : m_bvh(bvh)
{
    m_bvh->AddRef();
}

BVH2Traverser::~BVH2Traverser()
{
    ReleaseHeldReference(m_bvh);
}

void BVH2Traverser::Intersect(const STraversalRay& ray, STraversalHit& hit)
{
    const SRayLanes lanes(ray);
    const u8* nodes = m_bvh->nodes;
    hit.t = ray.farT;
    f32 farT = ray.farT;
    struct SEntry
    {
        i32 id;
        f32 entry;
    } stack[kStackEntries];
    u32 top = 0;
    i32 id = m_bvh->root;
    for (;;)
    {
        while (id >= 0)
        {
            const u8* node = nodes + 8ull * static_cast<u64>(id);
            alignas(16) f32 tnear[4];
            const int hits = TestNode(lanes, node, farT, tnear);
            if (hits == 0)
                break;
            const i32 child0 = LoadI32(node + 48), child1 = LoadI32(node + 52);
            if (hits == 3)
            {
                // The nearer child first; a tie goes to child 1.
                const bool firstIsOne = tnear[0] >= tnear[1];
                // A wired hierarchy never fills the stack (it was checked); an unchecked one loses the far child.
                if (top < kStackEntries)
                    stack[top++] = firstIsOne ? SEntry{child0, tnear[0]} : SEntry{child1, tnear[1]};
                id = firstIsOne ? child1 : child0;
            }
            else
                id = hits == 1 ? child0 : child1;
        }
        if (id < 0)
        {
            IntersectLeaf(lanes, m_bvh->triangles, id, hit);
            farT = hit.t;
        }
        // Pop the next entry that still lies within the nearest hit.
        for (;;)
        {
            if (top == 0)
                return;
            const SEntry entry = stack[--top];
            if (farT < entry.entry)
                continue;
            id = entry.id;
            break;
        }
    }
}

bool BVH2Traverser::Occluded(const STraversalRay& ray)
{
    const SRayLanes lanes(ray);
    const u8* nodes = m_bvh->nodes;
    i32 stack[kStackEntries];
    u32 top = 0;
    i32 id = m_bvh->root;
    for (;;)
    {
        while (id >= 0)
        {
            const u8* node = nodes + 8ull * static_cast<u64>(id);
            alignas(16) f32 tnear[4];
            const int hits = TestNode(lanes, node, ray.farT, tnear);
            if (hits == 0)
                break;
            const i32 child0 = LoadI32(node + 48), child1 = LoadI32(node + 52);
            if (hits == 3)
            {
                const bool firstIsOne = tnear[0] >= tnear[1];
                if (top < kStackEntries)
                    stack[top++] = firstIsOne ? child0 : child1;
                id = firstIsOne ? child1 : child0;
            }
            else
                id = hits == 1 ? child0 : child1;
        }
        if (id < 0)
        {
            u64 first = 0;
            u32 count = 0;
            DecodeLeaf(id, &first, &count);
            for (u32 b = 0; b < count; ++b)
                if (TestBlock(lanes, m_bvh->triangles + (first + b) * kTriangle4Bytes, ray.farT).valid != 0)
                    return true;
        }
        if (top == 0)
            return false;
        id = stack[--top];
    }
}

ErrCode CheckHierarchy(i32 root, const u8* nodes, u64 nodeBytes, u64 triangleBytes)
{
    if (triangleBytes % kTriangle4Bytes != 0)
        return ZYR_RAISE(kDataError, "Ray hierarchy triangle block of %llu bytes is not whole blocks of %llu",
                         static_cast<unsigned long long>(triangleBytes), static_cast<unsigned long long>(kTriangle4Bytes));
    SHierarchyCheck check{nodes, nodeBytes, triangleBytes, {}};
    if (root >= 0)
        check.state.assign(nodeBytes / 16 + 1, 0);
    u32 height = 0;
    return check.Height(root, 1, &height);
}

void AlignedFree(void* block)
{
    i32 distance = 0;
    std::memcpy(&distance, static_cast<u8*>(block) - sizeof distance, sizeof distance);
    std::free(static_cast<u8*>(block) - distance);
}

void ReleaseHeldReference(RefCount* held)
{
    if (held != nullptr)
        held->Release();
}
} // namespace NZyrEngine::raykernel
