#pragma once

// A writer of level shape data blocks for tests and fuzz seeds, built byte by byte from the layout, independent of
// the reader in nodes/shape_data.

#include "io/tests/in_place_writers.h"
#include "numerics/vector.h"

#include <algorithm>
#include <vector>

namespace NZyrEngine::NShapeImages
{
using NInPlaceImages::DynArrayBlock;
using NInPlaceImages::DynRootImage;
using NInPlaceImages::DynRootImageAt;
using NInPlaceImages::Put;
using NInPlaceImages::PutAt;
using NInPlaceImages::SDynRootLayout;

// One shape of the block: its name symbol, its kind (2 spline, 3 sphere, 4 box) and its record's bytes.
struct STestShape
{
    i64 name = 0;
    u32 kind = 0;
    std::vector<u8> record;
};

inline void PutVector(std::vector<u8>* image, const CVector3& v)
{
    Put<f32>(image, v.x);
    Put<f32>(image, v.y);
    Put<f32>(image, v.z);
}

// A box record: 8 zero bytes, centre, rotation quaternion (x, y, z, w), half extents.
inline std::vector<u8> BoxRecord(const CVector3& centre, const CVector4& rotation, const CVector3& half)
{
    std::vector<u8> record(8, 0);
    PutVector(&record, centre);
    Put<f32>(&record, rotation.x);
    Put<f32>(&record, rotation.y);
    Put<f32>(&record, rotation.z);
    Put<f32>(&record, rotation.w);
    PutVector(&record, half);
    return record;
}

// A sphere record: 8 zero bytes, centre, radius.
inline std::vector<u8> SphereRecord(const CVector3& centre, f32 radius)
{
    std::vector<u8> record(8, 0);
    PutVector(&record, centre);
    Put<f32>(&record, radius);
    return record;
}

// A spline record: a data root whose header sits at 24 (after the degree at 16 and the closure at 20), with the
// knots (element 0) and control points (element 1) when given.
inline std::vector<u8> SplineRecord(u32 degree, u32 closure, const std::vector<f32>& knots,
                                    const std::vector<CVector3>& points)
{
    std::vector<std::optional<std::vector<u8>>> elements(2);
    if (!knots.empty())
    {
        std::vector<u8> bytes;
        for (f32 k : knots)
            Put<f32>(&bytes, k);
        elements[0] = DynArrayBlock(4, static_cast<u16>(knots.size()), bytes);
    }
    if (!points.empty())
    {
        std::vector<u8> bytes;
        for (const CVector3& p : points)
            PutVector(&bytes, p);
        elements[1] = DynArrayBlock(12, static_cast<u16>(points.size()), bytes);
    }
    std::vector<u8> record = DynRootImageAt(elements, 24, 32);
    PutAt<u32>(&record, 16, degree);
    PutAt<u32>(&record, 20, closure);
    return record;
}

// A shape list block: elements 0 and 1 absent, the ShapeRefArray (2) in the given order and the
// ShapeNameRefArray (3) sorted by name; the records follow the root, each at an 8-byte boundary.
inline std::vector<u8> ShapeListImage(const std::vector<STestShape>& shapes)
{
    const u16 count = static_cast<u16>(shapes.size());
    SDynRootLayout layout;
    std::vector<u8> image = DynRootImage({std::nullopt, std::nullopt, DynArrayBlock(24, count, std::vector<u8>(24u * count, 0)),
                                          DynArrayBlock(16, count, std::vector<u8>(16u * count, 0))},
                                         &layout);
    const u64 refs = layout.payloads[2] + 16;
    const u64 names = layout.payloads[3] + 16;
    std::vector<u64> order(shapes.size());
    for (u64 i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](u64 a, u64 b) { return shapes[a].name < shapes[b].name; });
    for (u64 i = 0; i < shapes.size(); ++i)
    {
        image.resize((image.size() + 7) & ~7ull, 0);
        const u64 record = image.size();
        image.insert(image.end(), shapes[i].record.begin(), shapes[i].record.end());
        const u64 ref = refs + 24 * i;
        PutAt<i64>(&image, ref + 8, static_cast<i64>(record) - static_cast<i64>(ref + 8));
        PutAt<u32>(&image, ref + 16, shapes[i].kind);
    }
    for (u64 j = 0; j < order.size(); ++j)
    {
        const u64 entry = names + 16 * j;
        const u64 ref = refs + 24 * order[j];
        PutAt<i64>(&image, entry, shapes[order[j]].name);
        PutAt<i64>(&image, entry + 8, static_cast<i64>(ref) - static_cast<i64>(entry + 8));
    }
    return image;
}
} // namespace NZyrEngine::NShapeImages
