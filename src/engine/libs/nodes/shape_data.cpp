// Reading a level's shape data in place. Every read goes through Read, which refuses bytes outside the block, so a
// malformed block (distances, counts or strides pointing outside it) gives "absent" instead of a wild read.
#include "nodes/shape_data.h"

#include "numerics/curve.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kNameRefSize = 16;
constexpr u64 kShapeRefSize = 24;
constexpr u64 kBoxRecordSize = 48;
constexpr u64 kSphereRecordSize = 24;
constexpr u64 kSplineRecordSize = 24;
// The data root's elements read here, by index.
constexpr u64 kElementShapeRefs = 2;
constexpr u64 kElementNameRefs = 3;

bool InBlock(const SShapeData& shapes, u64 offset, u64 bytes)
{
    return offset <= shapes.size && bytes <= shapes.size - offset;
}

template <class T> bool Read(const SShapeData& shapes, u64 offset, T* out)
{
    if (shapes.data == nullptr || !InBlock(shapes, offset, sizeof(T)))
        return false;
    std::memcpy(out, shapes.data + offset, sizeof(T));
    return true;
}

// The offset that a self-relative i64 distance stored at `at` leads to; false for 0, an overflow or a place
// outside the block.
bool Follow(const SShapeData& shapes, u64 at, u64* target)
{
    i64 distance = 0;
    if (!Read(shapes, at, &distance) || distance == 0)
        return false;
    i64 result = 0;
    if (__builtin_add_overflow(static_cast<i64>(at), distance, &result) || result < 0 ||
        static_cast<u64>(result) >= shapes.size)
        return false;
    *target = static_cast<u64>(result);
    return true;
}

// The payload offset of element index of the data root at root.
bool RootElement(const SShapeData& shapes, u64 root, u64 index, u64* payload)
{
    u64 header = 0;
    u16 count = 0;
    u16 tableDistance = 0;
    if (!Follow(shapes, root, &header) || !Read(shapes, header, &count) || !Read(shapes, header + 2, &tableDistance))
        return false;
    if (index >= count)
        return false;
    u64 record = 0;
    if (!Follow(shapes, root + tableDistance + 8 * index, &record))
        return false;
    if (!InBlock(shapes, record, 8))
        return false;
    *payload = record + 8;
    return true;
}

// An array block: where its elements start, their stride and count, checked to lie in the block with at least
// elementSize bytes each.
struct SArrayView
{
    u64 first = 0;
    u64 stride = 0;
    u64 count = 0;
};

bool ArrayAt(const SShapeData& shapes, u64 block, u64 elementSize, SArrayView* out)
{
    u16 first = 0;
    u16 stride = 0;
    u16 count = 0;
    if (!Read(shapes, block + 8, &first) || !Read(shapes, block + 10, &stride) || !Read(shapes, block + 12, &count))
        return false;
    if (count != 0 && stride < elementSize)
        return false;
    const u64 start = block + first;
    if (count != 0 && !InBlock(shapes, start, static_cast<u64>(count - 1) * stride + elementSize))
        return false;
    *out = SArrayView{start, stride, count};
    return true;
}

bool RootArray(const SShapeData& shapes, u64 root, u64 index, u64 elementSize, SArrayView* out)
{
    u64 payload = 0;
    return RootElement(shapes, root, index, &payload) && ArrayAt(shapes, payload, elementSize, out);
}

// The shape record offset of the ShapeRefArray entry at index when its kind matches.
bool ShapeRecord(const SShapeData& shapes, i64 index, u32 kind, u64 recordSize, u64* record)
{
    SArrayView refs;
    if (index < 0 || !RootArray(shapes, 0, kElementShapeRefs, kShapeRefSize, &refs) ||
        static_cast<u64>(index) >= refs.count)
        return false;
    const u64 ref = refs.first + static_cast<u64>(index) * refs.stride;
    u32 refKind = 0;
    if (!Read(shapes, ref + 16, &refKind) || refKind != kind)
        return false;
    return Follow(shapes, ref + 8, record) && InBlock(shapes, *record, recordSize);
}

// A float array of a spline root element as a view, when present, aligned and in the block.
void SplineArray(const SShapeData& shapes, u64 root, u64 index, u64 floats, const f32** out, u64* count)
{
    *out = nullptr;
    *count = 0;
    SArrayView view;
    if (!RootArray(shapes, root, index, floats * sizeof(f32), &view) || view.count == 0 ||
        view.stride != floats * sizeof(f32))
        return;
    const u8* at = shapes.data + view.first;
    if (reinterpret_cast<uintptr_t>(at) % alignof(f32) != 0)
        return;
    *out = reinterpret_cast<const f32*>(at);
    *count = view.count;
}
} // namespace

i64 FindShapeIndex(const SShapeData& shapes, i64 name)
{
    SArrayView names;
    SArrayView refs;
    if (!RootArray(shapes, 0, kElementNameRefs, kNameRefSize, &names) ||
        !RootArray(shapes, 0, kElementShapeRefs, kShapeRefSize, &refs) || refs.count == 0)
        return -1;
    u64 low = 0;
    u64 high = names.count;
    while (low < high)
    {
        const u64 middle = low + (high - low) / 2;
        const u64 entry = names.first + middle * names.stride;
        i64 entryName = 0;
        if (!Read(shapes, entry, &entryName))
            return -1;
        if (entryName < name)
        {
            low = middle + 1;
            continue;
        }
        if (entryName > name)
        {
            high = middle;
            continue;
        }
        u64 ref = 0;
        if (!Follow(shapes, entry + 8, &ref) || ref < refs.first)
            return -1;
        const u64 distance = ref - refs.first;
        if (distance % refs.stride != 0 || distance / refs.stride >= refs.count)
            return -1;
        return static_cast<i64>(distance / refs.stride);
    }
    return -1;
}

const u8* GetShapeRecord(const SShapeData& shapes, i64 index, u32 kind)
{
    u64 size = 0;
    if (kind == kShapeKindBox)
        size = kBoxRecordSize;
    else if (kind == kShapeKindSphere)
        size = kSphereRecordSize;
    else if (kind == kShapeKindSpline)
        size = kSplineRecordSize;
    u64 record = 0;
    if (size == 0 || !ShapeRecord(shapes, index, kind, size, &record))
        return nullptr;
    return shapes.data + record;
}

bool GetBoxShape(const SShapeData& shapes, i64 index, SShapeBox* out)
{
    u64 record = 0;
    if (!ShapeRecord(shapes, index, kShapeKindBox, kBoxRecordSize, &record))
        return false;
    SShapeBox box;
    Read(shapes, record + 8, &box.centre);
    Read(shapes, record + 20, &box.rotation);
    Read(shapes, record + 36, &box.halfExtents);
    *out = box;
    return true;
}

bool GetSphereShape(const SShapeData& shapes, i64 index, SShapeSphere* out)
{
    u64 record = 0;
    if (!ShapeRecord(shapes, index, kShapeKindSphere, kSphereRecordSize, &record))
        return false;
    SShapeSphere sphere;
    Read(shapes, record + 8, &sphere.centre);
    Read(shapes, record + 20, &sphere.radius);
    *out = sphere;
    return true;
}

bool GetSplineShape(const SShapeData& shapes, i64 index, SShapeSpline* out)
{
    u64 record = 0;
    if (!ShapeRecord(shapes, index, kShapeKindSpline, kSplineRecordSize, &record))
        return false;
    SShapeSpline spline;
    Read(shapes, record + 16, &spline.degree);
    Read(shapes, record + 20, &spline.closure);
    SplineArray(shapes, record, 0, 1, &spline.knots, &spline.knotCount);
    SplineArray(shapes, record, 1, 3, &spline.points, &spline.pointCount);
    SplineArray(shapes, record, 2, 3, &spline.samples, &spline.sampleCount);
    SplineArray(shapes, record, 3, 3, &spline.derivatives, &spline.derivativeCount);
    *out = spline;
    return true;
}

void BuildCurveFromSpline(const SShapeSpline& spline, CNurbsCurve* curve)
{
    curve->Init(spline.degree, spline.knots, spline.knotCount, spline.points, spline.closure);
    // The curve reads m - p - 1 control points: fewer in the data leave it without knots, so it is invalid.
    if (spline.knotCount != 0 &&
        (spline.knotCount <= static_cast<u64>(spline.degree) + 1 ||
         spline.pointCount < spline.knotCount - spline.degree - 1))
        curve->Init(spline.degree, nullptr, 0, nullptr, spline.closure);
    if (spline.sampleCount != 0)
        curve->SetSamples(spline.samples, spline.sampleCount);
    // Derivative control points are read m - p - 2 at a time: attached only when the data hold that many.
    if (spline.derivativeCount != 0 && spline.knotCount > static_cast<u64>(spline.degree) + 2 &&
        spline.derivativeCount >= spline.knotCount - spline.degree - 2)
        curve->SetDerivativePoints(spline.derivatives);
}
} // namespace NZyrEngine
