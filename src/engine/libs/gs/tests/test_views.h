#pragma once

// Views that culling tests look through.
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The view-projection of a view from the origin down +z (yaw 0) or down -z (yaw pi), 1 to 100 units deep.
inline CMatrix44 ViewDown(bool backwards)
{
    CMatrix33 look{};
    look.m[0] = backwards ? -1.0f : 1.0f;
    look.m[4] = 1.0f;
    look.m[8] = backwards ? -1.0f : 1.0f;
    CMatrix44 view;
    MakeViewMatrix(&view, look, CVector3{0.0f, 0.0f, 0.0f});
    CMatrix44 projection;
    MakePerspectiveFov(&projection, 1.0f, 1.0f, 1.0f, 100.0f);
    CMatrix44 out;
    CMatrix44::Multiply(&out, view, projection);
    return out;
}
} // namespace NZyrEngine
