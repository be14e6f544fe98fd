#include "containers/testing/test_support.h"
#include "gs/scene_bvh.h"
#include "gs/tests/png_writer.h"
#include "io/mem_stream.h"
#include "tools/gfx_writer/ray_hierarchy_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
SGfxRayTriangle Tri(std::initializer_list<f32> xyz, i32 keyLow, i32 keyHigh)
{
    SGfxRayTriangle t{};
    auto it = xyz.begin();
    for (auto& p : t.p)
        for (f32& c : p)
            c = *it++;
    t.keyLow = keyLow;
    t.keyHigh = keyHigh;
    return t;
}

// A triangle in the plane z = depth around the z axis, facing +z (its normal points at a ray coming down -z).
SGfxRayTriangle FacingUp(f32 depth, i32 key, f32 size = 1.0f)
{
    // E1 × E2 must point to +z: (P0 − P1) × (P2 − P0).
    return Tri({-size, -size, depth, 0.0f, size, depth, size, -size, depth}, key, key);
}

// A section held in a 16-byte aligned buffer at a chosen misalignment, read and wired.
class SceneBvhTest : public CErrorDbTest
{
protected:
    void TearDown() override
    {
        SSceneBVH::Destroy(&m_holder);
        CErrorDbTest::TearDown();
    }

    ErrCode Load(const CGfxBytes& section, u64 shift = 0)
    {
        m_buffer.assign(section.size() + shift + 16, 0);
        if (!section.empty())
            std::memcpy(m_buffer.data() + shift, section.data(), section.size());
        m_stream.Bind(m_buffer.data() + shift, section.size(), true);
        m_data = SSceneBVHData{};
        if (const ErrCode code = SSceneBVHData::Read(m_data, m_stream); code != kOk)
            return code;
        if (m_holder == nullptr)
            SSceneBVH::Create(&m_holder);
        return SSceneBVH::Wire(&m_holder, m_data);
    }
    ErrCode Load(const std::vector<SGfxRayTriangle>& triangles, u64 shift = 0)
    {
        return Load(WriteRayHierarchySection(BuildRayHierarchy(triangles)), shift);
    }
    int Cast(CVector3 origin, CVector3 direction, SSceneRayHit* hit)
    {
        return SSceneBVH::CastRay(&m_holder, SSceneRay{origin, direction}, hit);
    }
    u32 KeyLow(const SSceneRayHit& hit)
    {
        u32 low;
        std::memcpy(&low, hit.key.bytes, 4);
        return low;
    }

    void BruteForceRun(u32 triangleCount, u32 rayCount);

    std::vector<u8> m_buffer;
    CMemStream m_stream;
    SSceneBVHData m_data;
    SSceneBVH* m_holder = nullptr;
};

TEST_F(SceneBvhTest, RaysAgainstOneTriangle)
{
    ASSERT_EQ(Load({FacingUp(0.0f, 7)}), kOk);
    struct SCase
    {
        const char* name;
        CVector3 origin, direction;
        int hits;
        f32 t;
    };
    const SCase cases[] = {
        {"unit direction: t is the distance", {0.1f, 0.1f, 5.0f}, {0, 0, -1}, 1, 5.0f},
        {"segment (0, 0, -3) hit halfway", {0.1f, 0.1f, 1.5f}, {0, 0, -3}, 1, 0.5f},
        {"segment too short", {0.1f, 0.1f, 5.0f}, {0, 0, -3}, 0, 0},
        {"from behind", {0.1f, 0.1f, -5.0f}, {0, 0, 1}, 0, 0},
        {"beside the triangle", {3.0f, 0.0f, 5.0f}, {0, 0, -1}, 0, 0},
        {"oblique unit ray", {-3.0f, 0.0f, 4.0f}, {0.6f, 0.0f, -0.8f}, 1, 5.0f},
        {"pointing away", {0.1f, 0.1f, 5.0f}, {0, 0, 1}, 0, 0},
    };
    for (const SCase& c : cases)
    {
        SSceneRayHit hit{};
        hit.t = -99.0f;
        EXPECT_EQ(Cast(c.origin, c.direction, &hit), c.hits) << c.name;
        if (c.hits == 0)
        {
            EXPECT_EQ(hit.t, -99.0f) << c.name << ": a miss leaves the output untouched";
            continue;
        }
        EXPECT_NEAR(hit.t, c.t, 1e-5f) << c.name;
        EXPECT_FALSE(std::isnan(hit.u) || std::isnan(hit.v)) << c.name;
        EXPECT_EQ(KeyLow(hit), 7u);
        EXPECT_NEAR(hit.normal.z, 1.0f, 1e-6f);
        // The vertices come back as written and the barycentrics rebuild the hit point.
        EXPECT_EQ(hit.vertices[1].y, 1.0f);
        EXPECT_EQ(hit.vertices[2].x, 1.0f);
        const f32 w = 1.0f - hit.u - hit.v;
        const f32 x = w * hit.vertices[0].x + hit.u * hit.vertices[1].x + hit.v * hit.vertices[2].x;
        const f32 y = w * hit.vertices[0].y + hit.u * hit.vertices[1].y + hit.v * hit.vertices[2].y;
        EXPECT_NEAR(x, c.origin.x + hit.t * c.direction.x, 1e-5f) << c.name;
        EXPECT_NEAR(y, c.origin.y + hit.t * c.direction.y, 1e-5f) << c.name;
    }
}

TEST_F(SceneBvhTest, EqualDistancesInOneBlockGoToTheLowerLane)
{
    // Four coplanar triangles in one leaf; lanes 1 and 2 both cover the ray's point.
    ASSERT_EQ(Load({FacingUp(0.0f, 10, 0.1f), FacingUp(0.0f, 11), FacingUp(0.0f, 12), FacingUp(0.0f, 13, 0.1f)}), kOk);
    SSceneRayHit hit{};
    ASSERT_EQ(Cast({0.5f, -0.5f, 2.0f}, {0, 0, -1}, &hit), 1);
    EXPECT_EQ(KeyLow(hit), 11u);
}

TEST_F(SceneBvhTest, EqualEntriesVisitChildOneFirst)
{
    // Hand-made: one node whose two children have the same flat box, each a leaf of one triangle in that plane.
    // The ray starts on the plane, so every entry and both hits are exactly 0: the later leaf replaces a hit at
    // the same distance, and the key tells which child went last.
    const SGfxRayTriangle a = FacingUp(0.0f, 100), b = FacingUp(0.0f, 200);
    CGfxByteWriter blocks, nodes;
    WriteTriangleBlock(&a, 1, blocks);
    WriteTriangleBlock(&b, 1, blocks);
    const f32 lower[2][3] = {{-1, -1, 0}, {-1, -1, 0}}, upper[2][3] = {{1, 1, 0}, {1, 1, 0}};
    WriteRayNode(lower, upper, static_cast<i32>(0x80000001u), static_cast<i32>(0x80000021u), nodes);
    SGfxRayHierarchy h;
    h.triangles = blocks.bytes;
    h.nodes = nodes.bytes;
    h.root = 0;
    ASSERT_EQ(Load(WriteRayHierarchySection(h)), kOk);
    SSceneRayHit hit{};
    ASSERT_EQ(Cast({0.1f, 0.1f, 0.0f}, {0, 0, -1}, &hit), 1);
    EXPECT_EQ(hit.t, 0.0f);
    EXPECT_EQ(KeyLow(hit), 100u) << "child 1 entered first, child 0 popped after it";
}

TEST_F(SceneBvhTest, KeyHighOfMinusOneIsAMiss)
{
    ASSERT_EQ(Load({Tri({-1, -1, 0, 1, -1, 0, 0, 1, 0}, 5, -1)}), kOk);
    SSceneRayHit hit{};
    EXPECT_EQ(Cast({0.1f, 0.1f, 3.0f}, {0, 0, -1}, &hit), 0);
}

TEST_F(SceneBvhTest, EmptyUnwiredAndZeroSizeHierarchiesMiss)
{
    SSceneRayHit hit{};
    SSceneBVH::Create(&m_holder);
    EXPECT_EQ(m_holder->bvh.root, raykernel::kEmptyRoot);
    EXPECT_EQ(Cast({0, 0, 3}, {0, 0, -1}, &hit), 0) << "never wired";
    ASSERT_EQ(Load(std::vector<SGfxRayTriangle>{}), kOk);
    EXPECT_EQ(Cast({0, 0, 3}, {0, 0, -1}, &hit), 0) << "no triangles";
    ASSERT_EQ(Load({FacingUp(0.0f, 1)}), kOk);
    ASSERT_EQ(Cast({0.1f, 0.1f, 3}, {0, 0, -1}, &hit), 1);
    SSceneBVH::Unwire(&m_holder);
    EXPECT_EQ(Cast({0.1f, 0.1f, 3}, {0, 0, -1}, &hit), 0) << "unwired";
    ASSERT_EQ(Load({FacingUp(0.0f, 1)}), kOk) << "wiring again after unwiring";
    EXPECT_EQ(Cast({0.1f, 0.1f, 3}, {0, 0, -1}, &hit), 1);
    // The holder is destroyed still wired (TearDown): the borrowed blocks must not be freed.
}

TEST(SceneSurfaceKeyTest, SetAndSlots)
{
    SSceneSurfaceKey key;
    SSceneSurfaceKey::Clear(key);
    EXPECT_EQ(SSceneSurfaceKey::IsSet(key), 0);
    key.bytes[7] = 0xFE;
    EXPECT_EQ(SSceneSurfaceKey::IsSet(key), 1);
    EXPECT_EQ(SSceneSurfaceKey::GetNarrowSlot(key, 1), 0xFEu);
    EXPECT_EQ(SSceneSurfaceKey::GetNarrowSlot(key, 0), 0xFFu);
    const u8 bytes[8] = {0x34, 0x12, 0xFE, 0xFF, 0x02, 0x01, 0x09, 0x0A};
    std::memcpy(key.bytes, bytes, 8);
    EXPECT_EQ(SSceneSurfaceKey::GetWideSlot(key, 0), 0x1234u);
    EXPECT_EQ(SSceneSurfaceKey::GetWideSlot(key, 1), 0xFFFEu);
    EXPECT_EQ(SSceneSurfaceKey::GetWideSlot(key, 2), 0x0102u);
    EXPECT_EQ(SSceneSurfaceKey::GetNarrowSlot(key, 0), 9u);
}

// The nearest front-facing hit by testing every triangle in double precision (Möller-Trumbore with back faces
// culled by the stored normal's side).
bool BruteForce(const std::vector<SGfxRayTriangle>& triangles, const f64 o[3], const f64 d[3], f64* bestT,
                i32* bestKey)
{
    bool found = false;
    for (const SGfxRayTriangle& tri : triangles)
    {
        f64 e1[3], e2[3];
        for (int a = 0; a < 3; ++a)
        {
            e1[a] = f64(tri.p[1][a]) - tri.p[0][a];
            e2[a] = f64(tri.p[2][a]) - tri.p[0][a];
        }
        const f64 n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        // The stored normal is the opposite of (P1 − P0) × (P2 − P0): a front hit has d · n > 0 here.
        if (n[0] * d[0] + n[1] * d[1] + n[2] * d[2] <= 0)
            continue;
        const f64 p[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
        const f64 det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
        const f64 s[3] = {o[0] - tri.p[0][0], o[1] - tri.p[0][1], o[2] - tri.p[0][2]};
        const f64 u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) / det;
        const f64 q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
        const f64 v = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) / det;
        const f64 t = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
        if (u < 0 || v < 0 || u + v > 1 || t < 0)
            continue;
        if (!found || t < *bestT)
        {
            *bestT = t;
            *bestKey = tri.keyLow;
            found = true;
        }
    }
    return found;
}

std::vector<SGfxRayTriangle> RandomSoup(u32 count, u32 seed)
{
    std::mt19937 rng(seed);
    // The same density of triangles whatever their count.
    const f32 range = 50.0f * std::cbrt(count / 10000.0f);
    std::uniform_real_distribution<f32> centre(-range, range), edge(-2.0f, 2.0f);
    std::vector<SGfxRayTriangle> triangles(count);
    for (u32 i = 0; i < count; ++i)
    {
        const f32 c[3] = {centre(rng), centre(rng), centre(rng)};
        for (auto& p : triangles[i].p)
            for (int a = 0; a < 3; ++a)
                p[a] = c[a] + edge(rng);
        triangles[i].keyLow = static_cast<i32>(i);
        triangles[i].keyHigh = 0;
    }
    return triangles;
}

TEST_F(SceneBvhTest, RandomRaysAgreeWithBruteForce)
{
    BruteForceRun(2000, 2000);
}

TEST_F(SceneBvhTest, LongTenThousandRaysAgreeWithBruteForceOnTenThousandTriangles)
{
    BruteForceRun(10000, 10000);
}

// Random rays, some along axes, against a brute-force caster: same key, t within 1e-5 relative.
void SceneBvhTest::BruteForceRun(u32 triangleCount, u32 rayCount)
{
    const std::vector<SGfxRayTriangle> triangles = RandomSoup(triangleCount, 86);
    const SGfxRayHierarchy h = BuildRayHierarchy(triangles);
    EXPECT_LE(h.depth, 36u);
    // One byte off any alignment: the kernels read unaligned.
    ASSERT_EQ(Load(WriteRayHierarchySection(h), 1), kOk);
    std::mt19937 rng(7);
    const f32 range = 60.0f * std::cbrt(triangleCount / 10000.0f);
    std::uniform_real_distribution<f32> pos(-range, range), dir(-1.0f, 1.0f);
    u32 hits = 0, mismatches = 0;
    for (u32 r = 0; r < rayCount; ++r)
    {
        f32 d[3] = {dir(rng), dir(rng), dir(rng)};
        // Some rays run along an axis, with exact zero components.
        if (r % 10 == 0)
            d[0] = d[1] = 0.0f;
        const f32 len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (len < 1e-3f)
            continue;
        for (f32& c : d)
            c /= len;
        const CVector3 origin{pos(rng), pos(rng), pos(rng)};
        const f64 o64[3] = {origin.x, origin.y, origin.z}, d64[3] = {d[0], d[1], d[2]};
        f64 t = 0;
        i32 key = -1;
        const bool expected = BruteForce(triangles, o64, d64, &t, &key);
        SSceneRayHit hit{};
        const int got = Cast(origin, {d[0], d[1], d[2]}, &hit);
        // A unit ray is cast as a ray only when its length is within 2^-22 of 1; renormalised floats can miss that.
        const bool unbounded = std::fabs(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) - 1.0f) <= 2.384185791015625e-07f;
        if (!unbounded)
            continue;
        hits += expected ? 1 : 0;
        if (got != (expected ? 1 : 0) || (expected && (static_cast<i32>(KeyLow(hit)) != key ||
                                                        std::fabs(hit.t - t) > 1e-5 * std::max(1.0, t))))
            ++mismatches;
    }
    EXPECT_GT(hits, rayCount / 20) << "the scene is dense enough to test anything";
    EXPECT_EQ(mismatches, 0u);
}

// A section with the given blocks, hand-made.
CGfxBytes Section(const CGfxBytes& triangles, const CGfxBytes& nodes, i32 root)
{
    SGfxRayHierarchy h;
    h.triangles = triangles;
    h.nodes = nodes;
    h.root = root;
    return WriteRayHierarchySection(h);
}

// A chain of inner nodes, each with a leaf and the next node as children.
CGfxBytes Chain(u32 length, i32 lastChild)
{
    CGfxByteWriter nodes;
    const f32 lower[2][3] = {{-1, -1, -1}, {-1, -1, -1}}, upper[2][3] = {{1, 1, 1}, {1, 1, 1}};
    for (u32 i = 0; i < length; ++i)
    {
        const i32 next = i + 1 < length ? static_cast<i32>(8 * (i + 1)) : lastChild;
        WriteRayNode(lower, upper, static_cast<i32>(0x80000001u), next, nodes);
    }
    return nodes.bytes;
}

TEST_F(SceneBvhTest, WiringRefusesABadHierarchy)
{
    CGfxByteWriter oneBlock;
    const SGfxRayTriangle t = FacingUp(0.0f, 1);
    WriteTriangleBlock(&t, 1, oneBlock);
    const i32 leaf = static_cast<i32>(0x80000001u);
    ASSERT_EQ(Load(Section(oneBlock.bytes, Chain(36, leaf), 0)), kOk) << "36 levels are within the stack";
    CGfxBytes shortBlock = oneBlock.bytes;
    shortBlock.resize(223);
    CGfxBytes truncatedNode = Chain(2, leaf);
    truncatedNode.resize(64 + 55);
    struct SCase
    {
        const char* name;
        CGfxBytes section;
        const char* fragment;
    };
    const SCase cases[] = {
        {"37 levels", Section(oneBlock.bytes, Chain(37, leaf), 0), "deeper"},
        {"node past the block", Section(oneBlock.bytes, Chain(1, 80), 0), "outside the node block"},
        {"node cut short", Section(oneBlock.bytes, truncatedNode, 0), "outside the node block"},
        {"node off 16 bytes", Section(oneBlock.bytes, Chain(2, leaf), 1), "outside the node block"},
        {"negative-free root past the block", Section(oneBlock.bytes, {}, 0), "outside the node block"},
        {"leaf past the triangles", Section(oneBlock.bytes, {}, static_cast<i32>(0x80000022u)), "past the triangle"},
        {"leaf of two blocks", Section(oneBlock.bytes, {}, static_cast<i32>(0x80000002u)), "past the triangle"},
        {"triangle block of 223 bytes", Section(shortBlock, {}, leaf), "whole blocks"},
        {"a cycle", Section(oneBlock.bytes, Chain(3, 0), 0), "own descendant"},
    };
    SSceneRayHit hit{};
    for (const SCase& c : cases)
    {
        ErrCode code = Load(c.section);
        EXPECT_TRUE(IsError(code, kDataError, c.fragment)) << c.name;
        ReleaseError(&code);
        EXPECT_EQ(m_holder->traverser, nullptr) << c.name;
        EXPECT_EQ(Cast({0.1f, 0.1f, 3}, {0, 0, -1}, &hit), 0) << c.name;
    }
}

TEST_F(SceneBvhTest, ReadingStopsAtTheFirstStreamError)
{
    const CGfxBytes whole = WriteRayHierarchySection(BuildRayHierarchy({FacingUp(0, 1)}));
    ASSERT_EQ(whole.size(), 16u + 224u + 16u + 16u);
    for (u64 cut : {u64{0}, u64{3}, u64{16}, u64{100}, u64{240}, u64{255}, u64{260}, whole.size() - 1})
    {
        CGfxBytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
        ErrCode code = Load(part);
        EXPECT_GT(code, 0) << "cut at " << cut;
        ReleaseError(&code);
    }
    // A stream that cannot lend its memory refuses to attach the blocks.
    CGfxBytes copy = whole;
    CMemStream stream;
    stream.Bind(copy.data(), copy.size(), false);
    SSceneBVHData data;
    ErrCode code = SSceneBVHData::Read(data, stream);
    EXPECT_GT(code, 0);
    ReleaseError(&code);
    // Clear forgets the blocks and keeps the root.
    ASSERT_EQ(Load(whole), kOk);
    SSceneBVHData::Clear(m_data);
    EXPECT_EQ(m_data.triangles.mem, nullptr);
    EXPECT_EQ(m_data.nodes.size, 0u);
    EXPECT_EQ(m_data.root, static_cast<i32>(0x80000001u));
}

// A small room of boxes cast one ray per pixel from a pinhole camera; the depth image goes to a PNG to look at.
TEST_F(SceneBvhTest, DepthImageOfATestScene)
{
    std::vector<SGfxRayTriangle> triangles;
    auto quad = [&](const f32 a[3], const f32 b[3], const f32 c[3], const f32 d[3], i32 key) {
        // Two triangles facing the side from which a, b, c run clockwise.
        triangles.push_back(Tri({a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]}, key, 0));
        triangles.push_back(Tri({a[0], a[1], a[2], c[0], c[1], c[2], d[0], d[1], d[2]}, key, 0));
    };
    auto box = [&](f32 x0, f32 y0, f32 z0, f32 x1, f32 y1, f32 z1, i32 key) {
        const f32 v[8][3] = {{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0},
                             {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}};
        // Faces seen from outside; both windings so that the box shows from inside too.
        const int faces[6][4] = {{0, 1, 2, 3}, {4, 7, 6, 5}, {0, 4, 5, 1}, {3, 2, 6, 7}, {0, 3, 7, 4}, {1, 5, 6, 2}};
        for (const auto& f : faces)
        {
            quad(v[f[0]], v[f[1]], v[f[2]], v[f[3]], key);
            quad(v[f[3]], v[f[2]], v[f[1]], v[f[0]], key);
        }
    };
    box(-10, -10, -10, 10, 10, 10, 1);
    box(-3, -3, -2, 0, 0, 1, 2);
    box(2, -1, -6, 5, 4, -3, 3);
    ASSERT_EQ(Load(triangles), kOk);
    const u32 size = 256;
    std::vector<u8> texels(size * size * 4);
    u32 hitCount = 0;
    for (u32 y = 0; y < size; ++y)
        for (u32 x = 0; x < size; ++x)
        {
            CVector3 d{(x + 0.5f) / size * 2 - 1, 1 - (y + 0.5f) / size * 2, -1.5f};
            const f32 len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            d = {d.x / len, d.y / len, d.z / len};
            SSceneRayHit hit{};
            u8 shade = 0;
            if (Cast({0, 0, 8}, d, &hit) == 1)
            {
                ++hitCount;
                shade = static_cast<u8>(255.0f * std::max(0.0f, 1.0f - hit.t / 30.0f));
            }
            u8* px = &texels[(y * size + x) * 4];
            px[0] = px[1] = px[2] = shade;
            px[3] = 255;
        }
    // Inside a closed room every ray hits something (unless its length is not unit within 2^-22: a segment).
    EXPECT_GT(hitCount, size * size * 9 / 10);
    EXPECT_TRUE(WriteRgbaPng(::testing::TempDir() + "scene_bvh_depth.png", size, size, texels));
}
} // namespace
