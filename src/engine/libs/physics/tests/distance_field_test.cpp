#include "physics/distance_field.h"

#include "physics/item_descriptors.h"

#include "containers/error.h"
#include "containers/testing/test_support.h"
#include "io/mem_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

// A field of n x n x n samples on a unit lattice whose sample (x, y, z) lies at position (x - 1, y - 1, z - 1)
// (boundsMin 0, invCell 1, so u = p + 1), answering directly inside [0, n - 2).
class CDistanceFieldTest : public CErrorDbTest
{
protected:
    // Fills the samples with value(position) in the brick layout, computed here independently of the field.
    template <class F> void Build(i32 n, F value)
    {
        std::memset(&field, 0, sizeof(field));
        field.size[0] = field.size[1] = field.size[2] = n;
        field.invCell = {1, 1, 1};
        field.boundsMin = {0, 0, 0};
        const f32 top = static_cast<f32>(n - 2);
        field.boundsMax = {top, top, top};
        const u32 b = static_cast<u32>((n + 1) / 2);
        samples.assign(8ull * b * b * b, 0.0f);
        for (u32 z = 0; z < static_cast<u32>(n); ++z)
            for (u32 y = 0; y < static_cast<u32>(n); ++y)
                for (u32 x = 0; x < static_cast<u32>(n); ++x)
                {
                    const u32 brick = x / 2 + b * (y / 2 + b * (z / 2));
                    const u32 within = (z & 1) * 4 + (y & 1) * 2 + (x & 1);
                    samples[8 * brick + within] =
                        value(static_cast<f32>(x) - 1.0f, static_cast<f32>(y) - 1.0f, static_cast<f32>(z) - 1.0f);
                }
        field.samples = samples.data();
        field.sampleCount = static_cast<u32>(samples.size());
    }

    SPhDistanceField field;
    std::vector<f32> samples;
};

TEST_F(CDistanceFieldTest, SamplesInterpolateTrilinearlyAndTheLastPlaneUsesItsOwnSamples)
{
    // A field linear in each axis is reproduced exactly by trilinear interpolation.
    Build(5, [](f32 x, f32 y, f32 z) { return x + 2.0f * y - 0.5f * z; });
    EXPECT_FLOAT_EQ(field.Sample({0.25f, 0.5f, 1.75f}), 0.25f + 1.0f - 0.875f);
    // On the last sample plane (u = n - 1): f = 1 between the last two samples, so exactly the last one.
    EXPECT_FLOAT_EQ(field.Sample({3.0f, 0.0f, 0.0f}), 3.0f);
    // Beyond the lattice the position is clamped onto it.
    EXPECT_FLOAT_EQ(field.Sample({9.0f, -4.0f, 0.0f}), 3.0f - 2.0f);
}

TEST_F(CDistanceFieldTest, InsideTheBoxTheGradientGivesDirectionAndDistance)
{
    Build(6, [](f32 x, f32, f32) { return x - 1.5f; });
    for (bool central : {true, false})
    {
        CVector3 dir;
        const f32 d = field.Distance({1.0f, 2.0f, 0.5f}, &dir, central);
        EXPECT_NEAR(d, -0.5f, 1e-5f);
        EXPECT_NEAR(dir.x, 1.0f, 1e-4f);
        EXPECT_NEAR(dir.y, 0.0f, 1e-4f);
    }
}

TEST_F(CDistanceFieldTest, OutsideTheBoxTheWalkExtendsTheDistance)
{
    // A sphere of radius 1 around (2, 2, 2); the box is [0, 4)^3.
    Build(6, [](f32 x, f32 y, f32 z)
          { return std::sqrt((x - 2) * (x - 2) + (y - 2) * (y - 2) + (z - 2) * (z - 2)) - 1.0f; });
    CVector3 dir;
    const f32 d = field.Distance({7.0f, 2.0f, 2.0f}, &dir, true);
    // The box face is 2 units from the centre (1 from the surface); the point is 3 further out.
    EXPECT_NEAR(d, 4.0f, 0.05f);
    EXPECT_NEAR(dir.x, 1.0f, 1e-3f);
    EXPECT_NEAR(dir.y, 0.0f, 1e-3f);
}

TEST_F(CDistanceFieldTest, AFlatFieldAnswersInfinityWithAZeroDirection)
{
    Build(4, [](f32, f32, f32) { return 0.75f; });
    for (bool central : {true, false})
    {
        CVector3 dir = {9, 9, 9};
        EXPECT_EQ(field.Distance({0.5f, 0.5f, 0.5f}, &dir, central), kInf);
        EXPECT_EQ(dir.x, 0.0f);
        EXPECT_EQ(dir.y, 0.0f);
        EXPECT_EQ(dir.z, 0.0f);
    }
    // Outside, the walk has no gradient to follow: it stays on the box and adds the way to the point.
    CVector3 outward;
    EXPECT_FLOAT_EQ(field.Distance({5.0f, 0.5f, 0.5f}, &outward, true), 0.75f + 3.0f);
    EXPECT_FLOAT_EQ(outward.x, 1.0f);
    // The gradient on its own reports the same.
    CVector3 dir;
    f32 d = 0;
    field.Gradient({0.5f, 0.5f, 0.5f}, &dir, &d, false);
    EXPECT_EQ(d, kInf);
}

TEST_F(CDistanceFieldTest, AttachSamplesChecksTheCountAgainstTheSizes)
{
    std::vector<f32> stored(64, 1.0f);
    struct SCase
    {
        i32 size[3];
        u32 count;
        bool ok;
    };
    const SCase cases[] = {
        {{4, 4, 4}, 64, true},  // 2 x 2 x 2 bricks
        {{3, 3, 3}, 64, true},  // odd sizes still need whole bricks
        {{4, 4, 4}, 63, false}, // short of the last brick
        {{1, 4, 4}, 64, false}, // fewer than 2 samples on an axis
        {{4, -2, 4}, 64, false}, {{0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, 64, false},
    };
    for (const SCase& c : cases)
    {
        CMemStream stream;
        stream.Bind(stored.data(), stored.size() * sizeof(f32), true);
        CArray<SPhAlignedCopy> copies(1);
        CPhAssetMapper in(&stream, &copies);
        SPhDistanceField f;
        std::memset(&f, 0, sizeof(f));
        std::memcpy(f.size, c.size, sizeof(f.size));
        f.sampleCount = c.count;
        ErrCode code = f.AttachSamples(in);
        EXPECT_EQ(code == kOk, c.ok) << c.size[0] << " " << c.size[1] << " " << c.count;
        EXPECT_EQ(f.samples == stored.data(), c.ok);
        if (!c.ok)
        {
            EXPECT_TRUE(IsError(code, kDataError, "Distance field"));
        }
        ReleaseError(&code);
    }
}
} // namespace
