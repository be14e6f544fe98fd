#include "engine/soundengine/core/environment_curves.h"

#include "engine/soundengine/core/au_array.h"

#include <cstring>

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
    curve.Term();
    if (!points || count == 0)
        return kAuSuccess;
    const bool volume = index % kPerGroup == 0;
    if (!volume || (scaling != 0 && scaling != kAuScaleLinToDb))
        return curve.SetPoints(points, count, scaling);
    if (scaling == 0)
        return curve.SetPoints(points, count, kAuScaleDbToLin);
    // Linear-to-dB volume curves hold y - 1 ... 0: shifted up by 1 they are linear factors.
    auto* shifted = static_cast<AuCurvePoint*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{count} * sizeof(AuCurvePoint)));
    if (!shifted)
        return kAuInsufficientMemory;
    std::memcpy(shifted, points, u64{count} * sizeof(AuCurvePoint));
    for (u32 i = 0; i < count; ++i)
        shifted[i].y += 1.0f;
    const AuResult result = curve.SetPoints(shifted, count, 0);
    AU::MemoryMgr::Free(AuDefaultPool(), shifted);
    return result;
}
} // namespace NZyrEngine
