#pragma once

#include "numerics/vector.h"

namespace NZyrEngine
{
// The component of v along axis (0 x, 1 y, 2 z; any other value reads z).
inline f32 VectorAxis(const CVector3& v, u32 axis)
{
    return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

// Sets the component of v along axis (0 x, 1 y, 2 z; any other value writes z) to value.
inline void SetVectorAxis(CVector3* v, u32 axis, f32 value)
{
    (axis == 0 ? v->x : (axis == 1 ? v->y : v->z)) = value;
}
} // namespace NZyrEngine
