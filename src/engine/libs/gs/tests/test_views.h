#pragma once

// Views that culling tests look through.
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The view and the square projection of a camera at the origin looking down +z (yaw 0) or down -z (yaw pi), fovY
// radians wide, 1 to 100 units deep, as the engine makes them (view x is mirrored into clip x).
inline void LookFromOrigin(bool backwards, f32 fovY, CMatrix44* view, CMatrix44* projection)
{
    CMatrix33 look{};
    look.m[0] = backwards ? -1.0f : 1.0f;
    look.m[4] = 1.0f;
    look.m[8] = backwards ? -1.0f : 1.0f;
    MakeViewMatrix(view, look, CVector3{0.0f, 0.0f, 0.0f});
    MakePerspectiveFov(projection, fovY, 1.0f, 1.0f, 100.0f);
}

// The view-projection of a view from the origin down +z (yaw 0) or down -z (yaw pi), 1 to 100 units deep.
inline CMatrix44 ViewDown(bool backwards)
{
    CMatrix44 view, projection;
    LookFromOrigin(backwards, 1.0f, &view, &projection);
    CMatrix44 out;
    CMatrix44::Multiply(&out, view, projection);
    return out;
}
} // namespace NZyrEngine
