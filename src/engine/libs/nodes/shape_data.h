#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CNurbsCurve;

// A level's shape data: a self-relative data block whose root (at data) holds
// the elements SimpleShapeList (0), SplineList (1), ShapeRefArray (2) and
// ShapeNameRefArray (3). Arrays start with a header whose u16 at byte 8 is
// the distance to the first element, u16 at 10 the stride and u16 at 12 the
// count. A ShapeNameRef (16 bytes) is a name symbol (sorted ascending as
// signed numbers) and a self-relative i64 distance to its ShapeRef; a ShapeRef
// (24 bytes) holds at 8 a self-relative distance to its shape record and at 16
// the kind (2 spline, 3 sphere, 4 box). The block comes from outside: every
// distance, count and record is checked against the block's size, and
// anything that points outside it reads as absent.
struct SShapeData
{
    const u8* data = nullptr;
    u64 size = 0;
};

// Shape kinds of a ShapeRef.
constexpr u32 kShapeKindSpline = 2;
constexpr u32 kShapeKindSphere = 3;
constexpr u32 kShapeKindBox = 4;

// A box record (kind 4): centre at 8, rotation quaternion (x, y, z, w) at 20, half extents at 36.
struct SShapeBox
{
    CVector3 centre;
    CVector4 rotation;
    CVector3 halfExtents;
};
// A sphere record (kind 3): centre at 8, radius at 20.
struct SShapeSphere
{
    CVector3 centre;
    f32 radius;
};
// A spline record (kind 2): a data root with the knots (0, f32), the control points (1, three f32 each) and two
// optional point arrays (2, 3); the degree at byte 16 and the closure kind (2 or 3: closed) at 20. Views into the
// block; counts 0 and null pointers where an array is absent.
struct SShapeSpline
{
    const f32* knots = nullptr;
    u64 knotCount = 0;
    const f32* points = nullptr;
    u64 pointCount = 0;
    const f32* samples = nullptr;
    u64 sampleCount = 0;
    const f32* derivatives = nullptr;
    u64 derivativeCount = 0;
    u32 degree = 0;
    u32 closure = 0;
};

// The ShapeRefArray index of the shape named name; -1 when the name is absent or the data is malformed.
i64 FindShapeIndex(const SShapeData& shapes, i64 name);
// The record of the ShapeRefArray entry at index when it is of the kind asked for; false otherwise (index out of
// range, other kind, absent or malformed record), *out untouched.
bool GetBoxShape(const SShapeData& shapes, i64 index, SShapeBox* out);
// The address of the record of the ShapeRefArray entry at index when it is of the kind asked for (2, 3 or 4) and
// its whole record lies in the block; null otherwise.
const u8* GetShapeRecord(const SShapeData& shapes, i64 index, u32 kind);
bool GetSphereShape(const SShapeData& shapes, i64 index, SShapeSphere* out);
bool GetSplineShape(const SShapeData& shapes, i64 index, SShapeSpline* out);
// Initialises curve from a spline (closed for closure 2 or 3) and attaches its optional arrays; the arrays stay
// owned by the block.
void BuildCurveFromSpline(const SShapeSpline& spline, CNurbsCurve* curve);
} // namespace NZyrEngine
