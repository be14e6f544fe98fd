/*
 * Checks the cube, cone and sphere meshes that bound light volumes, by counts, edge direction and
 * geometry. Each builder appends to buffers the caller owns: it starts at the two cursors, writes
 * from there and moves them past what it wrote, so a test sizes its buffers first and reads the
 * cursors back afterwards. The cone and sphere also report the factor by which the flat-sided mesh
 * is enlarged to enclose the round shape.
 */
#include "gs/light_volume_meshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr f32 kPi = 3.14159265358979f;

// Measures from +y towards +x, so (1, 0) gives 90. Negative angles wrap into 0 to 360, but the
// 0.001 slack leaves rounding noise just below zero alone, which would otherwise become almost 360
// and fail a comparison with 0.
f32 AzimuthDegrees(const SGLightVolumeVertex& v)
{
    f32 degrees = std::atan2(v.x, v.y) * 180.0f / kPi;
    return degrees < -0.001f ? degrees + 360.0f : degrees;
}

// Distance of a triangle's plane from the origin (the reference computes in double).
double PlaneDistance(const SGLightVolumeVertex& a, const SGLightVolumeVertex& b, const SGLightVolumeVertex& c)
{
    // The cross product of two edges is the plane's normal n, and |n · a| / |n| is the distance. A
    // triangle of exactly zero area gives 0 / 0, a NaN, which std::min in the sphere test passes
    // over because NaN compares false.
    const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    return std::fabs(nx * a.x + ny * a.y + nz * a.z) / std::sqrt(nx * nx + ny * ny + nz * nz);
}

TEST(LightVolumeMeshes, ACubeAfterOtherGeometryCountsFromItsFirstVertex)
{
    std::vector<SGLightVolumeVertex> vertices(16);
    std::vector<u16> indices(72, 0xFFFF);
    u16 vertexCursor = 8;
    u16 indexCursor = 36;
    // The cube takes the index cursor first, the cone and sphere the vertex cursor first; both are
    // u16, so a swapped pair still compiles.
    BuildUnitCubeMesh(indexCursor, vertexCursor, vertices.data(), indices.data());
    EXPECT_EQ(vertexCursor, 16u);
    EXPECT_EQ(indexCursor, 72u);
    EXPECT_EQ(indices[35], 0xFFFF) << "nothing before the cursor is written";
    std::set<u16> used(indices.begin() + 36, indices.end());
    EXPECT_EQ(used, (std::set<u16>{8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(indices[36], 8u);
    EXPECT_EQ(indices[37], 11u);
    EXPECT_EQ(indices[38], 15u);
    // Every vertex is a unit cube corner, each corner once.
    std::set<std::vector<f32>> corners;
    for (u32 v = 8; v < 16; ++v)
        corners.insert({vertices[v].x, vertices[v].y, vertices[v].z});
    EXPECT_EQ(corners.size(), 8u);
    // Closed: every edge is shared by exactly two triangles, in opposite directions.
    std::multiset<std::pair<u16, u16>> edges;
    // Twelve triangles give 36 directed edges. A hole or a flipped triangle leaves some (a, b)
    // without its single (b, a).
    for (u32 t = 36; t < 72; t += 3)
        for (u32 e = 0; e < 3; ++e)
            edges.insert({indices[t + e], indices[t + (e + 1) % 3]});
    for (const auto& [a, b] : edges)
        EXPECT_EQ(edges.count({b, a}), 1u) << a << "-" << b;
}

TEST(LightVolumeMeshes, TheConeRingCoversTwentyStepsAndEnclosesTheRoundCone)
{
    std::vector<SGLightVolumeVertex> vertices(32);
    std::vector<u16> indices(160);
    u16 vertexCursor = 0;
    u16 indexCursor = 0;
    f32 scale = 0.0f;
    BuildConeMesh(vertexCursor, indexCursor, vertices.data(), indices.data(), &scale);
    EXPECT_EQ(vertexCursor, 22u);
    EXPECT_EQ(indexCursor, 120u);
    // Twenty sides are 18 degrees apart, so an edge midpoint lies 9 degrees from its ends, and 1 /
    // cos 9° = 1.01247 pushes it out to radius 1.
    EXPECT_EQ(scale, 1.0f / std::cos(0.31415927f / 2.0f));
    EXPECT_NEAR(scale, 1.0124651f, 1e-6f);
    EXPECT_NEAR(AzimuthDegrees(vertices[1]), 0.0f, 1e-3f);
    EXPECT_NEAR(AzimuthDegrees(vertices[20]), 342.0f, 1e-3f);
    for (u32 v = 1; v <= 20; ++v)
    {
        EXPECT_NEAR(std::hypot(vertices[v].x, vertices[v].y), scale, 1e-5f);
        EXPECT_EQ(vertices[v].z, scale);
    }
    EXPECT_EQ(vertices[21].z, 1.0f);
    // Each side's edge midpoint lies on the unit circle at the ring's depth: the polygon encloses the circle.
    for (u32 v = 1; v <= 20; ++v)
    {
        const SGLightVolumeVertex& a = vertices[v];
        const SGLightVolumeVertex& b = vertices[v == 20 ? 1 : v + 1];
        EXPECT_NEAR(std::hypot((a.x + b.x) / 2, (a.y + b.y) / 2), 1.0f, 1e-5f);
    }
    EXPECT_EQ(indices[57], 0u);
    EXPECT_EQ(indices[58], 20u);
    EXPECT_EQ(indices[59], 1u);
    EXPECT_EQ(indices[117], 1u);
    EXPECT_EQ(indices[118], 20u);
    EXPECT_EQ(indices[119], 21u);
    // Without the reset the second cone would start at vertex 22 and end at 44, past the 32
    // allocated.
    vertexCursor = indexCursor = 0;
    BuildConeMesh(vertexCursor, indexCursor, vertices.data(), indices.data(), nullptr); // no scale asked
    EXPECT_EQ(vertexCursor, 22u);
}

TEST(LightVolumeMeshes, TheSphereEnclosesTheUnitSphereWithItsNearestFaceAtOne)
{
    EXPECT_EQ(SphereMeshVertexCount(8), 18u);
    EXPECT_EQ(SphereMeshIndexCount(8), 96u);
    for (u32 n : {8u, 12u, 16u})
    {
        std::vector<SGLightVolumeVertex> vertices(SphereMeshVertexCount(n) + 1);
        std::vector<u16> indices(SphereMeshIndexCount(n) + 1);
        u16 vertexCursor = 0;
        u16 indexCursor = 0;
        f32 scale = 0.0f;
        BuildSphereMesh(vertexCursor, indexCursor, vertices.data(), indices.data(), &scale, n);
        ASSERT_EQ(vertexCursor, SphereMeshVertexCount(n));
        ASSERT_EQ(indexCursor, SphereMeshIndexCount(n));
        EXPECT_GT(scale, 1.0f);
        EXPECT_NEAR(vertices[0].y, scale, 1e-6f) << "the top pole";
        EXPECT_NEAR(vertices[vertexCursor - 1].y, -scale, 1e-5f) << "the bottom pole";
        double nearest = 1e9;
        for (u32 t = 0; t < indexCursor; t += 3)
        {
            ASSERT_LT(indices[t], vertexCursor);
            nearest = std::min(nearest, PlaneDistance(vertices[indices[t]], vertices[indices[t + 1]],
                                                      vertices[indices[t + 2]]));
        }
        // A face plane nearer than 1 would cut into the unit sphere; one farther out would make
        // the mesh larger than needed.
        EXPECT_NEAR(nearest, 1.0, 1e-5) << n;
        EXPECT_GE(nearest, 1.0 - 1e-5) << n;
    }
}
} // namespace
