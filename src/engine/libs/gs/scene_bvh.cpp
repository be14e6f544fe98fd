/*
 * Turns a stored ray-query section into something rays can be cast against. The section's triangle
 * and node blocks are mapped in the stream's data rather than copied, then checked and lent to a
 * hierarchy inside a heap-allocated holder, which a separately allocated traverser walks. The
 * mapped data must therefore outlive the wiring, and a holder has to be created before it is
 * wired. Queries return the nearest triangle with its 8-byte surface key, and a few helpers take
 * that key apart.
 */
#include "gs/scene_bvh.h"

#include "memory/allocator_set.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace NZyrEngine
{
namespace
{
// The 12 bytes after each stored word; read rather than sought so that a section cut short fails.
ErrCode SkipPadding(CStream& stream)
{
    u8 padding[12];
    return stream.Read(sizeof padding, padding);
}

// One stored block header: u32 size, 12 skipped bytes, then the block mapped in place.
ErrCode ReadBlock(CStream& stream, SSceneBVHBlock& block)
{
    u32 size = 0;
    if (const ErrCode code = stream.Read(sizeof size, &size); code != kOk)
        return code;
    if (const ErrCode code = SkipPadding(stream); code != kOk)
        return code;
    // An empty block has no bytes to map, so the next header follows directly and the block keeps
    // the values it had, null and 0 in a fresh section.
    if (size == 0)
        return kOk;
    void* mem = nullptr;
    if (const ErrCode code = stream.Map(&mem, size); code != kOk)
        return code;
    // The block is set only after the mapping succeeds, so a failed read never leaves a size
    // without memory.
    block.mem = mem;
    block.size = size;
    return kOk;
}

// The reciprocal of a direction component; a zero of either sign becomes the smallest normal float so that
// (plane − origin) × reciprocal never multiplies infinity by zero.
f32 SafeReciprocal(f32 d)
{
    // The comparison also matches −0, so both zeros give +2^126, which is large but still finite.
    return 1.0f / (d == 0.0f ? std::numeric_limits<f32>::min() : d);
}

// Drops the pointers without freeing, because the blocks belong to the loaded data. The root goes
// back to empty so that it cannot index nodes that are gone.
void ForgetBlocks(raykernel::BVH2<raykernel::Triangle4>& bvh)
{
    bvh.triangles = nullptr;
    bvh.triangleBytes = 0;
    bvh.nodes = nullptr;
    bvh.nodeBytes = 0;
    bvh.root = raykernel::kEmptyRoot;
}
} // namespace

void SSceneSurfaceKey::Clear(SSceneSurfaceKey& key)
{
    std::memset(key.bytes, 0xFF, sizeof key.bytes);
}

int SSceneSurfaceKey::IsSet(const SSceneSurfaceKey& key)
{
    u32 low = 0, high = 0;
    std::memcpy(&low, key.bytes, 4);
    std::memcpy(&high, key.bytes + 4, 4);
    // One word of all ones is not enough: a key with low 0xFFFFFFFF and high 0 still counts as
    // set.
    return low == 0xFFFFFFFFu && high == 0xFFFFFFFFu ? 0 : 1;
}

u32 SSceneSurfaceKey::GetWideSlot(const SSceneSurfaceKey& key, u32 i)
{
    // Copied bytewise because the key has only byte alignment; i = 2 reads bytes 4 and 5, which
    // straddle into the key's high word.
    u16 slot = 0;
    std::memcpy(&slot, key.bytes + 2 * i, 2);
    return slot;
}

u32 SSceneSurfaceKey::GetNarrowSlot(const SSceneSurfaceKey& key, u32 j)
{
    return key.bytes[6 + j];
}

ErrCode SSceneBVHData::Read(SSceneBVHData& data, CStream& stream)
{
    if (const ErrCode code = ReadBlock(stream, data.triangles); code != kOk)
        return code;
    if (const ErrCode code = ReadBlock(stream, data.nodes); code != kOk)
        return code;
    if (const ErrCode code = stream.Read(sizeof data.root, &data.root); code != kOk)
        return code;
    return SkipPadding(stream);
}

void SSceneBVHData::Clear(SSceneBVHData& data)
{
    data.triangles.mem = nullptr;
    data.triangles.size = 0;
    data.nodes.mem = nullptr;
    data.nodes.size = 0;
}

void SSceneBVH::Create(SSceneBVH** out)
{
    // Placement new on allocator memory means plain delete must not be used: Destroy runs the
    // destructor by hand and frees through the allocator current at that time.
    void* mem = GetCurrentAllocator()->Allocate(sizeof(SSceneBVH));
    *out = new (mem) SSceneBVH();
}

ErrCode SSceneBVH::Wire(SSceneBVH** holder, const SSceneBVHData& data)
{
    SSceneBVH& self = **holder;
    // Unwiring before the check frees an earlier traverser and ensures that a refused hierarchy
    // leaves nothing of the old wiring behind.
    Unwire(holder);
    const auto* nodes = static_cast<const u8*>(data.nodes.mem);
    if (const ErrCode code = raykernel::CheckHierarchy(data.root, nodes, data.nodes.size, data.triangles.size);
        code != kOk)
        return code;
    raykernel::BVH2<raykernel::Triangle4>& bvh = self.bvh;
    // The hierarchy is a member of the holder, so losing its last reference must not delete it.
    bvh.deleteOnLastRelease = 0;
    bvh.triangles = static_cast<const u8*>(data.triangles.mem);
    bvh.triangleBytes = data.triangles.size;
    bvh.nodes = nodes;
    bvh.nodeBytes = data.nodes.size;
    bvh.root = data.root;
    // A temporary reference while the traverser takes its own: the hierarchy ends with the traverser's only.
    bvh.AddRef();
    self.traverser = new raykernel::BVH2Traverser(&bvh);
    // Unwire deletes the traverser explicitly, so its reference count must not do so too.
    self.traverser->deleteOnLastRelease = 0;
    bvh.Release();
    return kOk;
}

void SSceneBVH::Unwire(SSceneBVH** holder)
{
    SSceneBVH& self = **holder;
    ForgetBlocks(self.bvh);
    if (self.traverser != nullptr)
        delete self.traverser;
    // Nulling the pointer lets Unwire run again, as Wire and Destroy both do, without a second
    // delete; CastRay also takes null as unwired.
    self.traverser = nullptr;
}

void SSceneBVH::Destroy(SSceneBVH** holder)
{
    if (*holder == nullptr)
        return;
    // Unwiring first: the hierarchy's destructor frees only blocks it owns, never the borrowed ones.
    Unwire(holder);
    (*holder)->~SSceneBVH();
    GetCurrentAllocator()->Free(*holder);
    *holder = nullptr;
}

// Fills a kernel ray, lets the traverser find the nearest hit and converts that to the engine's
// form. The holder itself must exist, but it may be unwired.
int SSceneBVH::CastRay(SSceneBVH** holder, const SSceneRay& query, SSceneRayHit* out)
{
    SSceneBVH& self = **holder;
    raykernel::STraversalRay ray{};
    const f32 d[3] = {query.direction.x, query.direction.y, query.direction.z};
    const f32 o[3] = {query.origin.x, query.origin.y, query.origin.z};
    for (int a = 0; a < 3; ++a)
    {
        ray.origin[a] = o[a];
        ray.direction[a] = d[a];
        ray.reciprocal[a] = SafeReciprocal(d[a]);
    }
    ray.nearT = 0.0f;
    ray.farT = std::numeric_limits<f32>::infinity();
    // The direction is passed on unnormalised, so t counts in multiples of it. Direction (3, 0, 0)
    // has length 3 and becomes a segment: a hit 1.5 units away reports t = 0.5. Direction (0, 0,
    // 1) keeps the infinite far end.
    const f32 length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A non-unit direction is a segment: t runs from 0 to 1 along it.
    if (std::fabs(length - 1.0f) > 2.384185791015625e-07f)
        ray.farT = 1.0f;
    raykernel::STraversalHit hit{};
    hit.keyLow = -1;
    hit.keyHigh = -1;
    if (self.bvh.triangleBytes == 0 || self.traverser == nullptr)
        return 0;
    self.traverser->Intersect(ray, hit);
    // The key was preset to −1, so a high word still at −1 means that no triangle was recorded,
    // and out is left alone.
    if (hit.keyHigh == -1)
        return 0;
    std::memcpy(out->key.bytes, &hit.keyLow, 4);
    std::memcpy(out->key.bytes + 4, &hit.keyHigh, 4);
    out->u = hit.u;
    out->v = hit.v;
    out->t = hit.t;
    // The kernel's edges have opposite senses, e1 = p0 − p1 and e2 = p2 − p0, hence the
    // subtraction for the second vertex and the addition for the third.
    out->vertices[0] = {hit.p0[0], hit.p0[1], hit.p0[2]};
    out->vertices[1] = {hit.p0[0] - hit.e1[0], hit.p0[1] - hit.e1[1], hit.p0[2] - hit.e1[2]};
    out->vertices[2] = {hit.p0[0] + hit.e2[0], hit.p0[1] + hit.e2[1], hit.p0[2] + hit.e2[2]};
    const f32 n = std::sqrt(hit.normal[0] * hit.normal[0] + hit.normal[1] * hit.normal[1] +
                            hit.normal[2] * hit.normal[2]);
    out->normal = {hit.normal[0] / n, hit.normal[1] / n, hit.normal[2] / n};
    return 1;
}
} // namespace NZyrEngine
