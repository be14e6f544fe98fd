// Particle render records and their vertex grids on the CPU: state conversion, the far-to-near sort against
// std::sort, and grid vertices, normals and texture coordinates against values worked out by hand.
#include "gs/particle_records.h"
#include "gs/particle_vertices.h"

#include "numerics/vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <random>
#include <vector>

namespace NZyrEngine
{
namespace
{
namespace S = NParticleState;

// Only the fields set here differ from zero. The y coordinate is twice x, so a mix-up of the two
// axes shows, and the default quaternion is the identity.
std::vector<f32> State(f32 x, u32 colour, f32 size, CVector4 q = {0, 0, 0, 1})
{
    std::vector<f32> s(kParticleStateWords, 0.0f);
    s[S::kPosition] = x;
    s[S::kPosition + 1] = 2.0f * x;
    // The state is an array of floats, but this slot holds the raw bits of the colour. An
    // assignment would convert the integer to a float value and change those bits.
    std::memcpy(&s[S::kColour], &colour, 4);
    s[S::kSize] = size;
    s[S::kRectMax] = s[S::kRectMax + 1] = 1.0f;
    s[S::kRectScale] = 1.0f;
    s[S::kRotation] = q.x;
    s[S::kRotation + 1] = q.y;
    s[S::kRotation + 2] = q.z;
    s[S::kRotation + 3] = q.w;
    return s;
}

// The previous state goes first and the current one second, the order in which the conversion
// reads them.
std::vector<f32> Pair(const std::vector<f32>& a, const std::vector<f32>& b)
{
    std::vector<f32> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(ParticleRecords, ConversionTakesTheCurrentStateAtOneAndBlendsBetween)
{
    // The sine and cosine of 45 degrees are equal, so (0, 0, s45, s45) is a turn of 90 degrees
    // about z.
    const f32 s45 = std::sin(0.25f * 3.14159265f);
    const std::vector<f32> states =
        Pair(State(1.0f, 0x10203040u, 2.0f), State(3.0f, 0xFFA0B0C1u, 4.0f, {0, 0, s45, s45}));
    SGParticleRenderRecord r{};
    // The key is set before the conversion to prove that it survives; a conversion that cleared
    // the record would lose it.
    r.sortKey = 42.0f;
    // The count is in states, not particles: 2 states make 1 record. Factor 1 must give exactly
    // the second state, hence the exact comparisons.
    ASSERT_EQ(ConvertParticleStates(1.0f, states.data(), 2, &r), 1u);
    EXPECT_EQ(r.colour, 0xFFA0B0C1u);
    EXPECT_EQ(r.size, 4.0f);
    EXPECT_EQ(r.position[0], 3.0f);
    EXPECT_EQ(r.sortKey, 42.0f) << "the key is the task's";
    ASSERT_EQ(ConvertParticleStates(0.5f, states.data(), 2, &r), 1u);
    EXPECT_EQ(r.colour, 0x87607080u) << "bytes truncated: (0x10 + 0xFF) / 2 = 135.5 -> 0x87, (0x40 + 0xC1) / 2 -> 0x80";
    // The y values are 2 and 6, as State doubles x, and their middle is 4.
    EXPECT_FLOAT_EQ(r.position[1], 4.0f);
    EXPECT_FLOAT_EQ(r.size, 3.0f);
    // Halfway from the identity to 90 degrees about z: 45 degrees.
    EXPECT_NEAR(r.rotation[2], std::sin(0.125f * 3.14159265f), 1e-5f);
    EXPECT_NEAR(r.rotation[3], std::cos(0.125f * 3.14159265f), 1e-5f);

    // An odd last state is ignored (the buffer holds exactly three states).
    std::vector<f32> odd = Pair(states, State(9.0f, 0, 1.0f));
    odd.resize(3 * kParticleStateWords);
    // Building a new vector from the range leaves no fourth state behind the third, so there is
    // nothing valid to pair the odd one with.
    std::vector<f32> exact(odd.begin(), odd.end());
    SGParticleRenderRecord two[2]{};
    EXPECT_EQ(ConvertParticleStates(1.0f, exact.data(), 3, two), 1u);
    // The second record was zeroed beforehand, so a size of 0 shows that nothing was written past
    // the one record returned.
    EXPECT_EQ(two[1].size, 0.0f);
}

std::vector<SGParticleRenderRecord> Keyed(const std::vector<f32>& keys)
{
    std::vector<SGParticleRenderRecord> out(keys.size());
    for (u64 i = 0; i < keys.size(); ++i)
    {
        out[i] = {};
        out[i].sortKey = keys[i];
        // The colour carries the original index, so a test can tell after sorting where each
        // record came from, even when keys are equal.
        out[i].colour = static_cast<u32>(i);
    }
    return out;
}

TEST(ParticleRecords, SortIsFarthestFirst)
{
    std::vector<SGParticleRenderRecord> r = Keyed({1, 9, 4});
    SortParticleRecords(r.data(), r.size());
    EXPECT_EQ(r[0].sortKey, 9.0f);
    EXPECT_EQ(r[1].sortKey, 4.0f);
    EXPECT_EQ(r[2].sortKey, 1.0f);
    EXPECT_EQ(r[0].colour, 1u) << "whole records move";
    std::vector<SGParticleRenderRecord> one = Keyed({5});
    SortParticleRecords(one.data(), 1);
    EXPECT_EQ(one[0].sortKey, 5.0f);
    // With a count of 0 the pointer may be null, and the call has to return without reading it.
    SortParticleRecords(nullptr, 0);

    // A NaN key (a particle at a NaN position) must not trap the sort; the other records stay whole.
    std::vector<f32> withNan(40);
    // Indices 3, 10, 17, 24, 31 and 38 get a NaN, 6 of the 40 keys.
    for (u64 i = 0; i < withNan.size(); ++i)
        withNan[i] = i % 7 == 3 ? std::nanf("") : static_cast<f32>(i);
    std::vector<SGParticleRenderRecord> nanRecords = Keyed(withNan);
    SortParticleRecords(nanRecords.data(), nanRecords.size());
    // A NaN compares false with everything, so no order is checked here. The sorted indices must
    // be 0 to 39 once each, which shows that no record was lost or doubled.
    std::vector<u32> ids;
    for (const SGParticleRenderRecord& record : nanRecords)
        ids.push_back(record.colour);
    std::sort(ids.begin(), ids.end());
    for (u32 i = 0; i < ids.size(); ++i)
        ASSERT_EQ(ids[i], i);

    // The fixed seed makes every run sort the same keys, so a failure can be repeated.
    std::mt19937 random(7);
    for (u64 n : {u64(2), u64(16), u64(17), u64(1000), u64(100000)})
        for (int pattern = 0; pattern < 4; ++pattern)
        {
            std::vector<f32> keys(n);
            for (u64 i = 0; i < n; ++i)
                keys[i] = pattern == 0   ? static_cast<f32>(random() % 1000000)
                          : pattern == 1 ? static_cast<f32>(random() % 3) // mostly equal keys
                          : pattern == 2 ? static_cast<f32>(i)           // ascending
                                         : static_cast<f32>(n - i);      // already descending
            std::vector<SGParticleRenderRecord> records = Keyed(keys);
            SortParticleRecords(records.data(), n);
            // Equal keys leave the order of their records open, as in the pattern with only three
            // values. So the keys are compared by position, and each record is then matched to its
            // own key through the index in its colour.
            std::vector<f32> expected = keys;
            std::sort(expected.begin(), expected.end(), std::greater<f32>());
            std::vector<u32> seen(n, 0);
            for (u64 i = 0; i < n; ++i)
            {
                ASSERT_EQ(records[i].sortKey, expected[i]) << n << " " << pattern << " at " << i;
                ASSERT_EQ(keys[records[i].colour], records[i].sortKey) << "a record kept its own key";
                seen[records[i].colour]++;
            }
            // Every index must have been seen exactly once; a record copied over another would
            // leave one count at 2 and one at 0.
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1u), static_cast<i64>(n)) << "a permutation";
        }
}

// The remaining fields make a neutral particle: the full texture rectangle from 0 to 1 and the
// identity rotation. A test then changes only what it is about.
SGParticleRenderRecord Particle(CVector3 p, f32 size)
{
    SGParticleRenderRecord r{};
    r.position[0] = p.x;
    r.position[1] = p.y;
    r.position[2] = p.z;
    r.size = size;
    r.colour = 0xAABBCCDDu;
    r.rectMax[0] = r.rectMax[1] = 1.0f;
    r.rectScale = 1.0f;
    r.rotation[3] = 1.0f;
    return r;
}

// Owns both the input records and the output vertices, while the context only points at them. A
// copy of a grid would keep a context that points into the source's vectors, so build each grid in
// place.
struct SGrid
{
    std::vector<SGProceduralVertex> v;
    SGParticleGenContext c;
    explicit SGrid(std::vector<SGParticleRenderRecord> records, SGParticleEmitterLook look = {}, u32 side = 4)
        : m_records(std::move(records))
    {
        // Each record gets side × side vertices, and the output must have its final size before
        // its address goes into the context, since a later resize could move it.
        v.resize(m_records.size() * side * side);
        c.side = side;
        c.look = look;
        c.records = m_records.data();
        c.count = m_records.size();
        c.out = v.data();
    }
    void Run() { GenerateParticleVertices(c); }
    CVector3 Pos(u64 i) const { return {v[i].position[0], v[i].position[1], v[i].position[2]}; }
    CVector3 Nrm(u64 i) const { return {v[i].normal[0], v[i].normal[1], v[i].normal[2]}; }

private:
    std::vector<SGParticleRenderRecord> m_records;
};

void ExpectNear(const CVector3& a, const CVector3& b, f32 tolerance = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST(ParticleVertices, CameraFacingGridWithFlatNormals)
{
    SGParticleEmitterLook look;
    look.widthScale = 2.0f;
    look.heightScale = 3.0f;
    SGrid grid({Particle({1, 2, 3}, 0.5f)}, look);
    grid.Run();
    ASSERT_EQ(grid.v.size(), 16u);
    // X = (-1, 0, 0), Y = (0, 1, 0): vertex 0 at position + (size·sw, −size·sh, 0), the last at the opposite.
    ExpectNear(grid.Pos(0), {2.0f, 0.5f, 3.0f});
    // Vertex 3 ends the first row: the width axis points to −x, so x falls from 2 to 0 while y
    // stays at 0.5.
    ExpectNear(grid.Pos(3), {0.0f, 0.5f, 3.0f});
    ExpectNear(grid.Pos(15), {0.0f, 3.5f, 3.0f});
    // Vertex 5 is column 1 of row 1. The width 2 · 0.5 · 2 = 2 is cut in three, so x = 2 − 2/3 =
    // 4/3. The height 3 gives steps of 1, so y = 0.5 + 1 = 1.5.
    ExpectNear(grid.Pos(5), {1.0f + 1.0f / 3.0f, 1.5f, 3.0f}, 1e-5f);
    for (u64 i = 0; i < 16; ++i)
    {
        ExpectNear(grid.Nrm(i), {0, 0, -1});
        EXPECT_EQ(grid.v[i].colour, 0xAABBCCDDu);
        EXPECT_EQ(grid.v[i].tangent[3], 0.0f);
    }
    // Texture: vertex 0 takes BL (0, 1), the last TR (1, 0).
    EXPECT_EQ(grid.v[0].texCoord[0], 0.0f);
    EXPECT_EQ(grid.v[0].texCoord[1], 1.0f);
    EXPECT_EQ(grid.v[15].texCoord[0], 1.0f);
    EXPECT_EQ(grid.v[15].texCoord[1], 0.0f);
}

TEST(ParticleVertices, BentNormalsMirrorAcrossTheAxes)
{
    SGParticleEmitterLook look;
    look.normalMode = 1; // f = 0.75
    // Size 0 puts all four corners on one point. The normals must still come out the same, so they
    // can't be derived from the vertex positions.
    for (f32 size : {1.0f, 0.0f})
    {
        // With side 2 the vertices are just the four corners, numbered row by row, so each normal
        // belongs to one quadrant.
        SGrid grid({Particle({0, 0, 0}, size)}, look, 2);
        grid.Run();
        // nD = normalise(0.75 (0, 0, −1) + 0.25 (−0.7071, 0.7071, 0)), |·| = √0.625.
        const f32 k = 1.0f / std::sqrt(0.625f);
        const CVector3 nD{-0.1767767f * k, 0.1767767f * k, -0.75f * k};
        ExpectNear(grid.Nrm(3), nD);
        ExpectNear(grid.Nrm(1), {nD.x, -nD.y, nD.z}); // nB: across Y
        ExpectNear(grid.Nrm(2), {-nD.x, nD.y, nD.z}); // nC: across X
        ExpectNear(grid.Nrm(0), {-nD.x, -nD.y, nD.z});
        if (size == 0.0f)
            for (u64 i = 0; i < 4; ++i)
                ExpectNear(grid.Pos(i), {0, 0, 0});
    }
}

TEST(ParticleVertices, TextureRectangleRotationAndRepeat)
{
    SGParticleRenderRecord r = Particle({0, 0, 0}, 1.0f);
    r.rectAngle = 1.5707963f;
    SGrid rotated({r}, {}, 2);
    rotated.Run();
    // BL (0, 1) turns to (1, 1) by −90 degrees about the centre.
    EXPECT_NEAR(rotated.v[0].texCoord[0], 1.0f, 1e-5f);
    EXPECT_NEAR(rotated.v[0].texCoord[1], 1.0f, 1e-5f);

    r = Particle({0, 0, 0}, 1.0f);
    r.rectMax[0] = 0.5f;
    r.repeatLength = 1.3f;
    SGrid repeated({r}, {}, 2);
    repeated.Run();
    EXPECT_FLOAT_EQ(repeated.v[0].repeat[0], 0.5f);
    // The rectangle spans 0.5, so length 1.3 holds 1.3 / 0.5 = 2.6 repeats, of which the fraction
    // 0.6 is kept.
    EXPECT_NEAR(repeated.v[0].repeat[1], 0.6f, 1e-5f);

    // An empty rectangle: span 0, fraction 0, no rotation, nothing NaN.
    r = Particle({0, 0, 0}, 1.0f);
    // Both spans are 0, so a plain division by the span would give infinity. The rectangle is one
    // point, and every vertex must land on it in spite of the angle.
    r.rectMin[0] = r.rectMax[0] = 0.25f;
    r.rectMin[1] = r.rectMax[1] = 0.75f;
    r.rectAngle = 0.5f;
    r.repeatLength = 2.0f;
    SGrid empty({r}, {}, 2);
    empty.Run();
    for (const SGProceduralVertex& v : empty.v)
    {
        EXPECT_EQ(v.repeat[0], 0.0f);
        EXPECT_EQ(v.repeat[1], 0.0f);
        EXPECT_EQ(v.texCoord[0], 0.25f);
        EXPECT_EQ(v.texCoord[1], 0.75f);
    }
}

TEST(ParticleVertices, OrientationModes)
{
    const struct
    {
        u32 mode;
        u32 flags;
        CVector3 vector; // record slots 12-14
        CVector3 x;      // unit width axis expected (vertex 1 − vertex 0 over 2·size)
        CVector3 y;
    } cases[] = {
        {kParticleHorizontal, 0, {0, 0, 0}, {1, 0, 0}, {0, 0, -1}},
        {kParticleVertical, 0, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        // Locked to y, viewed along −z: X = y × (0, 0, −1) = (−1, 0, 0).
        {kParticleAxisLocked, 0, {0, 0, 0}, {-1, 0, 0}, {0, 1, 0}},
        // Stretched along x with k = 0: Y = (1, 0, 0), X = Y × (0, 0, −1) = (0, 1, 0).
        {kParticleStretched, 0, {3, 0, 0}, {0, 1, 0}, {1, 0, 0}},
        // Stretched along the view direction: the cross product vanishes, X falls back to mode 0's (−1, 0, 0).
        {kParticleStretched, 0, {0, 0, 5}, {-1, 0, 0}, {0, 0, 1}},
        // Facing the camera position with the camera on the particle (d = 0): the same fallback.
        {kParticleAxisLocked, kParticleFlagFaceCameraPosition, {0, 0, 0}, {-1, 0, 0}, {0, 1, 0}},
    };
    for (const auto& c : cases)
    {
        SGParticleEmitterLook look;
        look.orientation = c.mode;
        look.flags = c.flags;
        SGParticleRenderRecord r = Particle({0, 0, 0}, 1.0f);
        // The orientation vector shares the first three rotation slots, so the identity rotation
        // is overwritten for every mode, also with zeros.
        r.rotation[0] = c.vector.x;
        r.rotation[1] = c.vector.y;
        r.rotation[2] = c.vector.z;
        SGrid grid({r}, look, 2);
        grid.Run();
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " flags " << c.flags);
        // At size 1 an edge is 2 units long, so half of it is the unit axis. The stretch vector of
        // length 3 must therefore be normalised, or the edge would come out longer.
        ExpectNear((grid.Pos(1) - grid.Pos(0)) * 0.5f, c.x);
        ExpectNear((grid.Pos(2) - grid.Pos(0)) * 0.5f, c.y);
    }
}

TEST(ParticleVertices, GridIndices)
{
    // A grid of side 2 has one cell of two triangles, 6 indices. The second particle repeats the
    // pattern shifted by its 4 vertices.
    std::vector<u16> indices(6 * 2);
    BuildParticleGridIndices(2, 2, indices.data());
    EXPECT_EQ(indices, (std::vector<u16>{0, 1, 3, 3, 2, 0, 4, 5, 7, 7, 6, 4}));
    // Side 4 means 3 × 3 = 9 cells of 6 indices each, 54 in all.
    std::vector<u16> side4(54);
    BuildParticleGridIndices(4, 1, side4.data());
    // The ninth cell starts at index 8 · 6 = 48.
    EXPECT_EQ(side4[48], 10);  // last cell: TL = 4·2 + 2
    // The corner across the cell from 10 is one row and one column on: 10 + 4 + 1 = 15.
    EXPECT_EQ(side4[50], 15);
    // Vertices run from 0 to 4 · 4 − 1, so a larger index would reach into the next particle.
    EXPECT_EQ(*std::max_element(side4.begin(), side4.end()), 15);
}
} // namespace
} // namespace NZyrEngine
