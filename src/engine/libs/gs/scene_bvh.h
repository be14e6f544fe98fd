#pragma once

#include "base/types.h"
#include "gs/ray_kernel.h"
#include "io/stream.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The 8-byte surface key of a triangle: key low (bytes 0-3) then key high (bytes 4-7), read as three u16 wide
// slots (bytes 0-5) and two u8 narrow slots (bytes 6, 7). A wide slot 0xFFFE or a narrow slot 0xFE is empty; all
// eight bytes 0xFF is no surface.
struct SSceneSurfaceKey
{
    u8 bytes[8];

    // Sets all eight bytes to 0xFF.
    static void Clear(SSceneSurfaceKey& key);
    // 0 only when both words are 0xFFFFFFFF.
    static int IsSet(const SSceneSurfaceKey& key);
    // The u16 at bytes 2i, 2i + 1 (i < 3).
    static u32 GetWideSlot(const SSceneSurfaceKey& key, u32 i);
    // The u8 at byte 6 + j (j < 2).
    static u32 GetNarrowSlot(const SSceneSurfaceKey& key, u32 j);
};

// A ray query: a unit direction casts an unbounded ray (t is a distance); any other length casts the segment from
// origin to origin + direction (t is a fraction of it).
struct SSceneRay
{
    CVector3 origin;
    CVector3 direction;
};

// The nearest hit: its surface key, barycentric u and v, t, the triangle's three vertices and unit normal.
struct SSceneRayHit
{
    SSceneSurfaceKey key;
    f32 u, v, t;
    CVector3 vertices[3];
    CVector3 normal;
};

// A block that the section borrows from the loaded data (allocator left as constructed).
struct SSceneBVHBlock
{
    void* mem = nullptr;
    u64 size = 0;
    void* allocator = nullptr;
};

// The ray-query section of a scene's data. Stored form: u32 triangle bytes T, 12 skipped bytes, T bytes; u32 node
// bytes N, 12 skipped, N bytes; i32 root, 12 skipped. Both blocks are attached in place.
struct SSceneBVHData
{
    SSceneBVHBlock triangles;
    SSceneBVHBlock nodes;
    i32 root = raykernel::kEmptyRoot;

    // Reads the section from the stream; the first stream error is returned (blocks read so far stay set).
    static ErrCode Read(SSceneBVHData& data, CStream& stream);
    // Forgets both blocks (the root stays).
    static void Clear(SSceneBVHData& data);
};

// A scene's ray-query holder: the traverser while wired and the hierarchy it walks. Create, Wire, Unwire and
// Destroy use the calling thread's current allocator; a query on an unwired holder misses.
struct SSceneBVH
{
    raykernel::BVH2Traverser* traverser = nullptr;
    raykernel::BVH2<raykernel::Triangle4> bvh;

    // A new empty holder.
    static void Create(SSceneBVH** out);
    // Checks the section's hierarchy and wires it (borrowing its blocks); a bad hierarchy is refused with a data
    // error and leaves the holder unwired. Wiring a wired holder rewires it.
    static ErrCode Wire(SSceneBVH** holder, const SSceneBVHData& data);
    // Forgets the blocks and frees the traverser.
    static void Unwire(SSceneBVH** holder);
    // Unwires, then frees the holder (never a borrowed block); *holder is null afterwards.
    static void Destroy(SSceneBVH** holder);
    // 1 and the nearest hit, or 0 with hit untouched.
    static int CastRay(SSceneBVH** holder, const SSceneRay& ray, SSceneRayHit* hit);
};
} // namespace NZyrEngine
