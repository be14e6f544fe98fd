#pragma once

#include "base/types.h"
#include "io/serializer.h"
#include "numerics/geometry.h"
#include "numerics/transform.h"
#include "numerics/vector.h"

// Shared inspectors of the math value types. Reals are visited in a fixed
// order under the symbols of their names; while raw blocks are enabled the
// whole value moves as its packed bytes instead, which is the same image.

namespace NZyrEngine
{
// "x", "y", "z".
ErrCode Inspect(CSerializer* serializer, CVector3* value);
// "x", "y", "z", "w" (also quaternions).
ErrCode Inspect(CSerializer* serializer, CVector4* value);
// "c" (a CVector3), "r".
ErrCode Inspect(CSerializer* serializer, CSphere* value);
// "center" (a CVector3), "ori" (a CVector4), "halfdims" (a CVector3).
ErrCode Inspect(CSerializer* serializer, COrientedBox* value);
// "R" (a CVector4), "T" (a CVector3), "S" (a real).
ErrCode Inspect(CSerializer* serializer, CTransform* value);
} // namespace NZyrEngine
