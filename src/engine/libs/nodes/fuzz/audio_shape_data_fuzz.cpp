// Fuzz target for level shape data read in place: the input is the block, its last 8 bytes the name looked up.
// The lookup, the three record getters (at the found index and the first few) and the curve built from a spline
// must stay inside the block; a curve that validates is evaluated at its ends.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "nodes/shape_data.h"
#include "numerics/curve.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    const SShapeData shapes{data, size};
    i64 name = 0;
    if (size >= sizeof(name))
        std::memcpy(&name, data + size - sizeof(name), sizeof(name));
    const i64 found = FindShapeIndex(shapes, name);
    FuzzCheck(found >= -1);
    const i64 indexes[] = {found, 0, 1, 2, 3};
    for (i64 index : indexes)
    {
        SShapeBox box;
        SShapeSphere sphere;
        SShapeSpline spline;
        GetBoxShape(shapes, index, &box);
        GetSphereShape(shapes, index, &sphere);
        if (!GetSplineShape(shapes, index, &spline))
            continue;
        FuzzCheck(spline.knots == nullptr || reinterpret_cast<const u8*>(spline.knots) >= data);
        FuzzCheck(spline.knots == nullptr ||
                  reinterpret_cast<const u8*>(spline.knots + spline.knotCount) <= data + size);
        FuzzCheck(spline.points == nullptr ||
                  reinterpret_cast<const u8*>(spline.points + 3 * spline.pointCount) <= data + size);
        CNurbsCurve curve;
        BuildCurveFromSpline(spline, &curve);
        ErrCode code = curve.Validate();
        if (code != kOk)
        {
            ReleaseError(&code);
            continue;
        }
        if (!curve.IsValid())
            continue;
        CVector3 point;
        curve.Evaluate(curve.GetStartParameter(), &point);
        curve.Evaluate(curve.GetEndParameter(), &point);
    }
    return 0;
}
