#include "game/qorvale/server/rules/vector_angle.h"

#include <cmath>

namespace NZyrEngine
{
f32 AngleBetween(const CVector3& a, const CVector3& b)
{
    const f32 la = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    const f32 lb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    // A NaN length fails both comparisons and is treated like a zero one.
    if (!(la > 0.0f) || !(lb > 0.0f))
        return 0.0f;
    const f32 ra = 1.0f / la;
    const f32 rb = 1.0f / lb;
    f32 d = (a.x * ra) * (b.x * rb) + (a.y * ra) * (b.y * rb) + (a.z * ra) * (b.z * rb);
    d = d < -1.0f ? -1.0f : d;
    d = d > 1.0f ? 1.0f : d;
    return std::acos(d);
}
} // namespace NZyrEngine
