/*
 * Checks lookups and record reads on a block of serialised shapes, using images built in memory by
 * the helpers of NShapeImages. The tests wrap an image in a pointer-and-size view, find a shape's
 * index by its name, read the record at that index as a given kind, and turn splines into curves.
 * Most work on the same three-shape list; the last test cuts and patches copies of it and expects
 * lookups to report absence.
 */
#include "nodes/shape_data.h"
#include "nodes/testing/shape_data_image.h"
#include "numerics/curve.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngine::NShapeImages;

namespace
{
// The view is made from the vector's own pointer and size, so the vector has to stay alive and
// unresized while the view is in use. The tests therefore keep each image in a local.
SShapeData View(const std::vector<u8>& image)
{
    return SShapeData{image.data(), image.size()};
}

// The names are deliberately out of order here: an index follows the order of this list (30 is 0,
// 10 is 1, 20 is 2), not the order of the names.
std::vector<u8> ThreeShapes()
{
    return ShapeListImage({
        {30, kShapeKindBox, BoxRecord({1, 2, 3}, {0, 0, 0, 1}, {4, 5, 6})},
        {10, kShapeKindSphere, SphereRecord({7, 8, 9}, 2.5f)},
        {20, kShapeKindSpline, SplineRecord(1, 0, {0, 0, 1, 1}, {{0, 0, 0}, {10, 0, 0}})},
    });
}

TEST(ShapeData, FindsShapesByName)
{
    const std::vector<u8> image = ThreeShapes();
    struct SCase
    {
        i64 name;
        i64 index;
    };
    // The absent names lie below the smallest (5), above the largest (35) and in a gap between two
    // present ones (15), the places where a search can end without a match.
    const SCase cases[] = {{30, 0}, {10, 1}, {20, 2}, {5, -1}, {35, -1}, {15, -1}};
    for (const SCase& c : cases)
        EXPECT_EQ(FindShapeIndex(View(image), c.name), c.index) << c.name;
}

TEST(ShapeData, ReadsRecordsOfTheKindAskedFor)
{
    const std::vector<u8> image = ThreeShapes();
    SShapeBox box;
    ASSERT_TRUE(GetBoxShape(View(image), 0, &box));
    EXPECT_EQ(box.centre.y, 2.0f);
    EXPECT_EQ(box.halfExtents.z, 6.0f);
    EXPECT_EQ(box.rotation.w, 1.0f);
    SShapeSphere sphere;
    ASSERT_TRUE(GetSphereShape(View(image), 1, &sphere));
    EXPECT_EQ(sphere.radius, 2.5f);
    EXPECT_FALSE(GetBoxShape(View(image), 1, &box)) << "a sphere asked for as a box";
    EXPECT_FALSE(GetBoxShape(View(image), 3, &box)) << "index equal to the count";
    EXPECT_FALSE(GetBoxShape(View(image), -1, &box));
    SShapeSpline spline;
    ASSERT_TRUE(GetSplineShape(View(image), 2, &spline));
    EXPECT_EQ(spline.degree, 1u);
    // A NURBS curve needs points + degree + 1 knots, here 2 + 1 + 1 = 4.
    EXPECT_EQ(spline.knotCount, 4u);
    ASSERT_EQ(spline.pointCount, 2u);
    // Points are flat floats, three to a point, so element 3 is the x of the second point.
    EXPECT_EQ(spline.points[3], 10.0f);
    CNurbsCurve curve;
    BuildCurveFromSpline(spline, &curve);
    EXPECT_EQ(curve.Validate(), kOk);
    CVector3 middle;
    // Degree 1 with knots 0, 0, 1, 1 is a straight line from x = 0 to x = 10, so parameter 0.5
    // gives x = 5.
    curve.Evaluate(0.5f, &middle);
    EXPECT_NEAR(middle.x, 5.0f, 1e-5f);
}

TEST(ShapeData, ASplineWithoutKnotsBuildsAnInvalidCurve)
{
    // Degree 2 and closure 3 with one point and no knots: the record still reads, and the failure
    // shows up only when the curve is checked.
    const std::vector<u8> image = ShapeListImage({{1, kShapeKindSpline, SplineRecord(2, 3, {}, {{0, 0, 0}})}});
    SShapeSpline spline;
    ASSERT_TRUE(GetSplineShape(View(image), 0, &spline));
    EXPECT_EQ(spline.knots, nullptr);
    EXPECT_EQ(spline.closure, 3u);
    CNurbsCurve curve;
    BuildCurveFromSpline(spline, &curve);
    EXPECT_FALSE(curve.IsValid());
}

// Offsets and counts come from outside: every cut of a good block and every bad distance reads as absent.
TEST(ShapeData, MalformedBlocksReadAsAbsent)
{
    const std::vector<u8> image = ThreeShapes();
    for (u64 size = 0; size < image.size(); ++size)
    {
        const SShapeData cut{image.data(), size};
        SShapeBox box;
        SShapeSphere sphere;
        SShapeSpline spline;
        const i64 index = FindShapeIndex(cut, 20);
        // A cut may leave enough of the block to find the name, but then the index must be the
        // right one.
        EXPECT_TRUE(index == -1 || index == 2);
        // The results are ignored because a cut can leave a record whole; what counts is that the
        // call copes with the short size.
        GetBoxShape(cut, 0, &box);
        GetSphereShape(cut, 1, &sphere);
        if (GetSplineShape(cut, 2, &spline))
        {
            CNurbsCurve curve;
            BuildCurveFromSpline(spline, &curve);
        }
    }
    // A name entry whose distance lands between two ShapeRefs finds nothing.
    std::vector<u8> skewed = image;
    // Only the offsets are wanted: a root with the same two arrays, three 24-byte refs and three
    // 16-byte names, puts its payloads where the image has them.
    SDynRootLayout layout;
    DynRootImage({std::nullopt, std::nullopt, DynArrayBlock(24, 3, std::vector<u8>(72, 0)),
                  DynArrayBlock(16, 3, std::vector<u8>(48, 0))},
                 &layout);
    // Entries start 16 bytes into the payload, and an entry's distance lies 8 bytes after its
    // name. The first entry is name 10, although that shape is second in the list.
    const u64 firstName = layout.payloads[3] + 16;
    i64 distance = 0;
    std::memcpy(&distance, skewed.data() + firstName + 8, 8);
    // Refs are 24 bytes apart, so a shift of 4 can't land on the start of another one.
    PutAt<i64>(&skewed, firstName + 8, distance + 4);
    EXPECT_EQ(FindShapeIndex(View(skewed), 10), -1);
    // A huge element count fails the bounds check instead of walking off the block.
    std::vector<u8> counted = image;
    // 65535 refs of 24 bytes would take 1572840 bytes, far beyond the image. The lookup by name
    // fails too, since it needs this array to turn an entry into an index.
    PutAt<u16>(&counted, layout.payloads[2] + 12, 0xFFFF);
    SShapeBox box;
    EXPECT_FALSE(GetBoxShape(View(counted), 0, &box));
    EXPECT_EQ(FindShapeIndex(View(counted), 30), -1);
}
} // namespace
