/*
 * Stores the points, scaling and enabled flag of six curves; the first curve of each group goes
 * through a level conversion, the others are stored as given.
 */
#include "engine/soundengine/core/environment_curves.h"

#include "engine/soundengine/core/au_array.h"

namespace NZyrEngine
{
AuResult CAuEnvironmentCurves::Init()
{
    Term();
    return kAuSuccess;
}

void CAuEnvironmentCurves::Term()
{
    for (u32 i = 0; i < kCount; ++i)
    {
        m_curves[i].Term();
        m_enabled[i] = 0;
    }
}

AuResult CAuEnvironmentCurves::SetCurve(u32 index, bool enabled, u32 scaling, const AuCurvePoint* points, u32 count)
{
    if (index >= kCount)
        return kAuInvalidParameter;
    m_enabled[index] = enabled ? 1 : 0;
    CAuCurve& curve = m_curves[index];
    if (!points || count == 0)
    {
        curve.Term();
        return kAuSuccess;
    }
    // Indexes 0 and 3 start a group and fall through to the level conversion below.
    if (index % kPerGroup != 0)
        return curve.SetPoints(points, count, scaling);
    return AuSetLevelCurve(curve, scaling, points, count);
}
} // namespace NZyrEngine
